// Durable whole-file writes through a temporary file, with fsync of the file and of its folder.
#include "base/durable_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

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

// Unlink stale, create exclusively, write, fsync, rename, fsync the folder; remove the temporary on failure.
tl::expected<void, FileError> write_file_durably(const std::string& target, const std::string& temporary,
                                                 std::string_view bytes) {
    // A temporary left by an earlier crash (or planted as a link) is removed first; unlink never follows a
    // symbolic link, and the exclusive, no-follow create below refuses whatever could not be removed.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return tl::unexpected(FileError{errno, "unlink"});
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return tl::unexpected(FileError{errno, "open"});

    // From here on the temporary is ours: any failure removes it and leaves the target as it was.
    auto fail = [&](int err, const char* step, bool open) {
        if (open)
            ::close(fd);
        ::unlink(temporary.c_str());
        return tl::unexpected(FileError{err, step});
    };
    if (int err = write_all(fd, bytes); err != 0)
        return fail(err, "write", true);
    if (::fsync(fd) != 0)
        return fail(errno, "fsync", true);
    if (::close(fd) != 0)
        return fail(errno, "close", false);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(errno, "rename", false);
    // The new file is in place; a failing folder flush is still reported, as durability is not assured.
    if (int err = fsync_folder(folder_of(target)); err != 0)
        return tl::unexpected(FileError{err, "fsync folder"});
    return {};
}

}  // namespace base
