// Durable whole-file writes through a locked temporary file, with fsync of the file and of its folder.
#include "base/durable_file.hpp"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/test_control.hpp"

namespace base {

// The folder holding `path` ("." for a bare name, "/" for a name in the root).
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

namespace {

// How often a temporary that moved between opening and locking is opened again before giving up.
constexpr int kOpenAttempts = 100;

// Takes the exclusive lock without waiting; 0 or the error number (EWOULDBLOCK: another holder).
int lock_now(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

}  // namespace

// Writes all bytes, resuming after short writes and interrupted calls; gives 0 or the error number.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int copy_rest(int from, int to) {
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        if (int err = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); err != 0)
            return err;
    }
}

// Flushes the folder's entry list so the rename itself survives a power loss; gives 0 or the error number.
int fsync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    if (::fsync(fd) != 0)
        err = errno;
    ::close(fd);
    return err;
}

namespace {

// A file opened for writing by `open_writable`, with what fstat said of it on the descriptor.
struct Writable {
    Descriptor fd;
    struct stat st {};
};

// Opens `path` for writing with `access` (O_WRONLY or O_RDWR, with O_APPEND where asked), creating it when
// absent, never through a symbolic link and never truncating; gives the descriptor once fstat on it says it
// is a regular file (else kNotRegularFile), left blocking. Its link count is the caller's to judge.
tl::expected<Writable, int> open_writable(const std::string& path, int access, unsigned mode) {
    // A NUL would end the name early at the system call, which would then open another file.
    if (path.find('\0') != std::string::npos)
        return tl::unexpected(EINVAL);
    // Non-blocking and no controlling terminal, so that a FIFO or a device planted at the name cannot hold
    // the open; it is refused just below.
    Writable out{Descriptor(::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                                   static_cast<mode_t>(mode))),
                 {}};
    if (!out.fd.valid())
        return tl::unexpected(errno);
    if (::fstat(out.fd.get(), &out.st) != 0)
        return tl::unexpected(errno);
    if (!S_ISREG(out.st.st_mode))
        return tl::unexpected(kNotRegularFile);
    if (const int now = ::fcntl(out.fd.get(), F_GETFL);
        now < 0 || ::fcntl(out.fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
        return tl::unexpected(errno);
    return out;
}

// Whether a file is the user's own: another user's file at a name the program writes would stay theirs, with
// what the program put in it.
bool owned_by_user(const struct stat& st) {
    return st.st_uid == ::geteuid();
}

// Brings a file of the user's own down to `mode` when it grants more (a file left with 0666 at a name the
// program writes): the program's files never stay more open than it makes them. 0 or the error number.
int limit_mode(int fd, const struct stat& st, unsigned mode) {
    const mode_t now = st.st_mode & 07777;
    if ((now & ~static_cast<mode_t>(mode)) == 0)
        return 0;
    return ::fchmod(fd, now & static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

}  // namespace

tl::expected<Descriptor, int> open_own_file(const std::string& path, OwnContent content, unsigned mode) {
    auto opened = open_writable(path, O_WRONLY | (content == OwnContent::append ? O_APPEND : 0), mode);
    if (!opened)
        return tl::unexpected(opened.error());
    // A hard link planted at the name shares its bytes with a file elsewhere: writing here would write there.
    if (opened->st.st_nlink != 1)
        return tl::unexpected(kOtherNames);
    if (!owned_by_user(opened->st))
        return tl::unexpected(kNotOwned);
    if (int err = limit_mode(opened->fd.get(), opened->st, mode); err != 0)
        return tl::unexpected(err);
    if (content == OwnContent::empty && opened->st.st_size != 0 && ::ftruncate(opened->fd.get(), 0) != 0)
        return tl::unexpected(errno);
    return std::move(opened->fd);
}

std::string own_file_error_text(int err) {
    if (err == kOtherNames)
        return "the file there has other names (hard links)";
    if (err == kNotOwned)
        return "the file there belongs to another user";
    return read_error_text(err);
}

// Open (no truncation, no link followed), lock, check the name, refuse the input, truncate; again from the
// start whenever the name turned out to lead elsewhere than the locked file.
tl::expected<SaveTemporary, FileError> SaveTemporary::open(std::string path, std::optional<FileIdentity> input) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        auto opened = open_writable(path, O_RDWR, 0644);
        // Anything but a regular file at the name is not a temporary of ours: the name is taken.
        if (!opened)
            return tl::unexpected(FileError{opened.error() == kNotRegularFile ? EEXIST : opened.error(), "open"});
        Descriptor fd = std::move(opened->fd);
        const struct stat st = opened->st;
        // A temporary another save holds is left entirely alone: that save owns it until it renames it.
        if (int err = lock_now(fd.get()); err != 0)
            return tl::unexpected(FileError{err, "lock"});
        (void)test_control::at(test_control::Point::temporary_locked, path);

        // Between the open and the lock the file may have been renamed into place (or removed) by the save
        // that held it: then the name now leads to another file, or to none, and is opened again.
        const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        if (identity_of_entry(path) != identity)
            continue;
        // Saving over the very file being saved from would destroy the content before it is read.
        if (input && *input == identity)
            return tl::unexpected(FileError{EEXIST, "input"});
        // A temporary with another name (a hard link) is not truncated in place, which would change that other
        // file; one of another user's would become the target still theirs, for them to read and rewrite. The
        // name is removed, as the lock makes it no live save's, and a file of its own is made.
        if (st.st_nlink != 1 || !owned_by_user(st)) {
            if (::unlink(path.c_str()) != 0)
                return tl::unexpected(FileError{errno, "open"});
            continue;
        }
        // A stale one of the user's own left more open than a new one is brought down before a byte is written.
        if (int err = limit_mode(fd.get(), st, 0644); err != 0)
            return tl::unexpected(FileError{err, "open"});
        // A stale temporary left by a save that stopped is reused from its start.
        if (::ftruncate(fd.get(), 0) != 0)
            return tl::unexpected(FileError{errno, "truncate"});
        return SaveTemporary(std::move(path), std::move(fd), identity);
    }
    return tl::unexpected(FileError{EAGAIN, "open"});
}

namespace {

// Links the unnamed file open on `fd` in at `path`; 0 or the error number (EEXIST when the name is taken).
int link_unnamed(int fd, const std::string& path) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    // AT_EMPTY_PATH needs a capability most processes lack; the descriptor's name under /proc does not.
    if (errno != ENOENT && errno != EPERM && errno != EINVAL)
        return errno;
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    return errno;
}

}  // namespace

// An unnamed file locked (and recorded by the caller) before it is linked in; else an exclusive create locked
// (and recorded) at once.
tl::expected<SaveTemporary, FileError> SaveTemporary::create(
    std::string path, unsigned mode, const std::function<int(int fd, bool named)>& before_named) {
    const std::string folder = folder_of(path);
    Descriptor fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.valid()) {
        if (int err = lock_now(fd.get()); err != 0)
            return tl::unexpected(FileError{err, "lock"});
        if (before_named) {
            if (int err = before_named(fd.get(), false); err != 0)
                return tl::unexpected(FileError{err, "record"});
        }
        if (int err = link_unnamed(fd.get(), path); err != 0) {
            if (err == EEXIST)
                return tl::unexpected(FileError{err, "open"});
            // No way to name it here: the plain road below (which records the file it makes anew).
            fd.close();
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return tl::unexpected(FileError{errno, "open"});
    }
    bool named_here = false;
    if (!fd.valid()) {
        fd = Descriptor(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
        if (!fd.valid())
            return tl::unexpected(FileError{errno, "open"});
        if (int err = lock_now(fd.get()); err != 0)
            return tl::unexpected(FileError{err, "lock"});
        named_here = true;
    }
    auto identity = identity_of(fd.get());
    if (!identity)
        return tl::unexpected(FileError{errno, "open"});
    SaveTemporary held(std::move(path), std::move(fd), *identity);
    // Named by someone else meanwhile (only possible on the plain road): not ours to write.
    if (auto named = held.check_name(); !named) {
        held.placed_ = true;
        return tl::unexpected(std::move(named.error()));
    }
    // A file that could not be recorded is removed by `held` as it goes.
    if (named_here && before_named) {
        if (int err = before_named(held.fd(), true); err != 0)
            return tl::unexpected(FileError{err, "record"});
    }
    return held;
}

SaveTemporary::SaveTemporary(SaveTemporary&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      identity_(other.identity_),
      placed_(std::exchange(other.placed_, true)) {}

// Removes a temporary that was not put in place, but only while its name still names the locked file: a name
// that leads elsewhere belongs to someone else.
SaveTemporary::~SaveTemporary() {
    if (fd_.valid() && !placed_ && identity_of_entry(path_) == identity_)
        ::unlink(path_.c_str());
    fd_.close();
}

tl::expected<void, FileError> SaveTemporary::check_name() const {
    if (identity_of_entry(path_) != identity_)
        return tl::unexpected(FileError{ESTALE, "check"});
    return {};
}

tl::expected<void, FileError> SaveTemporary::commit(const std::string& target) {
    return place(target, true);
}

tl::expected<void, FileError> SaveTemporary::commit_new(const std::string& target) {
    return place(target, false);
}

// fsync, check the name, rename (the lock still held; without replacing when asked: renameat2's NOREPLACE,
// or a hard link, which fails on an existing name, and the removal of the old name), close, fsync the folder.
tl::expected<void, FileError> SaveTemporary::place(const std::string& target, bool replace) {
    if (::fsync(fd_.get()) != 0)
        return tl::unexpected(FileError{errno, "fsync"});
    if (auto named = check_name(); !named)
        return named;
    if (replace) {
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return tl::unexpected(FileError{errno, "rename"});
    } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return tl::unexpected(FileError{errno, "rename"});
        if (::link(path_.c_str(), target.c_str()) != 0)
            return tl::unexpected(FileError{errno, "rename"});
        ::unlink(path_.c_str());
    }
    placed_ = true;
    // The bytes are on disk already; closing releases the lock.
    fd_.close();
    // The new file is in place; a failing folder flush is still reported, as durability is not assured.
    int err = test_control::at(test_control::Point::folder_flush, target);
    if (err == 0)
        err = fsync_folder(folder_of(target));
    if (err != 0)
        return tl::unexpected(FileError{err, "fsync folder"});
    return {};
}

bool remove_stale_temporary(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A live writer holds its lock until its temporary is renamed or removed.
    if (lock_now(fd.get()) != 0)
        return false;
    const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (identity_of_entry(path) != identity)
        return false;
    return ::unlink(path.c_str()) == 0;
}

namespace {

// The temporary of a save opened and filled by `fill` (0 or an error number), then flushed to disk.
tl::expected<SaveTemporary, FileError> prepare_filled(const std::string& target, const std::string& temporary,
                                                      const std::function<int(int fd)>& fill) {
    auto file = SaveTemporary::open(temporary);
    if (!file)
        return tl::unexpected(std::move(file.error()));
    if (int err = test_control::at(test_control::Point::write, target); err != 0)
        return tl::unexpected(FileError{err, "write"});
    if (int err = fill(file->fd()); err != 0)
        return tl::unexpected(FileError{err, "write"});
    // A full disk can show only here, when the file system allocates the blocks it deferred.
    if (::fsync(file->fd()) != 0)
        return tl::unexpected(FileError{errno, "fsync"});
    return file;
}

}  // namespace

tl::expected<SaveTemporary, FileError> prepare_file_durably(const std::string& target, const std::string& temporary,
                                                            std::string_view bytes) {
    return prepare_filled(target, temporary, [bytes](int fd) { return write_all(fd, bytes); });
}

tl::expected<SaveTemporary, FileError> prepare_copy_durably(const std::string& target, const std::string& temporary,
                                                            int source) {
    return prepare_filled(target, temporary, [source](int fd) { return copy_rest(source, fd); });
}

tl::expected<void, FileError> write_file_durably(const std::string& target, const std::string& temporary,
                                                 std::string_view bytes) {
    auto file = prepare_file_durably(target, temporary, bytes);
    if (!file)
        return tl::unexpected(std::move(file.error()));
    return file->commit(target);
}

}  // namespace base
