// Durable whole-file writes: the bytes reach the target name only complete, through a temporary file in the
// same folder, so a crash or power loss leaves the old file or the new one, never a torn one; and two saves
// to one target never share a temporary file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/descriptor.hpp"

namespace base {

// A failed durable write: the system's error number and the step that failed ("open", "lock" (another save
// holds the temporary), "input" (the temporary is the file being saved from), "truncate", "write", "fsync",
// "check" (the temporary's name no longer names it), "record" (what a caller records of a new temporary before
// it is named failed), "rename", "fsync folder").
struct FileError {
    int err = 0;
    std::string step;
};

// The folder holding `path` ("." for a bare name, "/" for a name in the root).
std::string folder_of(const std::string& path);

// Writes all bytes to a descriptor, resuming after short writes and interrupted calls; gives 0 or the error
// number.
int write_all(int fd, std::string_view bytes);

// Copies the rest of the open file `from` into `to` through a 1 MiB buffer, so that a file of any size costs
// no more memory than that; gives 0 or the error number.
int copy_rest(int from, int to);

// Flushes a folder's entry list so a rename into it survives a power loss; gives 0 or the error number.
int fsync_folder(const std::string& folder);

// Error number of `open_own_file` besides the system's and the bounded reader's kNotRegularFile: the regular
// file at the name has another name too (a hard link), so its bytes are not the program's alone.
inline constexpr int kOtherNames = -3;
// Error number of `open_own_file`: the regular file at the name belongs to another user, so what the program
// wrote there would be theirs to read and change.
inline constexpr int kNotOwned = -4;

// What `open_own_file` does with the content of the file it opens.
enum class OwnContent : std::uint8_t {
    empty,   // truncated to nothing once the file is known to be the program's own
    append,  // every write lands at the end (O_APPEND)
};

// Opens `path`, a file the program writes in one of its own folders, for writing, creating it with `mode` when
// absent. What stands at the name is judged on the open descriptor before a byte of it changes: a symbolic
// link is never followed (ELOOP); a FIFO, a device or a socket is refused (kNotRegularFile; a folder gives
// EISDIR); so is a regular file with another name besides this one (kOtherNames), and one another user owns
// (kNotOwned). Only then is it emptied or set to append; never O_TRUNC at the open, which would cut a planted
// file before any check. A file of the program's own that grants more than `mode` is brought down to it. Non-
// blocking until the check, so that a FIFO answers at once; the descriptor is left blocking.
tl::expected<Descriptor, int> open_own_file(const std::string& path, OwnContent content, unsigned mode = 0644);

// The text of an error number of `open_own_file`: the system's, "not a regular file", for kOtherNames "the
// file there has other names (hard links)", for kNotOwned "the file there belongs to another user".
std::string own_file_error_text(int err);

// The temporary file of one save, held by that save alone until it is renamed over its target or removed.
//
// It is opened under its fixed name without truncating (created when absent, never through a symbolic
// link) and locked with flock; another live save holding it makes the open fail at step "lock", and then
// nothing of it is unlinked, truncated or renamed. Once locked, the name must still name the locked file
// (else it is opened again); a temporary that nobody holds is stale and reused, provided it is the user's
// own with no other name, and no more open than a new one (0644); any other file there (another user's, a
// hard link) is removed from the name and a new one made. Only then is it truncated.
class SaveTemporary {
public:
    // Opens, locks and empties the temporary `path`. `input`, when given, is the file the saved content was
    // read from: a temporary that is that file fails at step "input" before anything is written to it.
    static tl::expected<SaveTemporary, FileError> open(std::string path,
                                                       std::optional<FileIdentity> input = std::nullopt);

    // Creates a new, empty temporary at `path`, which must not exist (EEXIST at step "open" when it does),
    // locked from the moment it has a name: it is made unnamed (O_TMPFILE), locked, then linked in. Where the
    // file system cannot make unnamed files, it is created exclusively and locked at once; a sweeper that
    // takes the lock in that instant and removes the name makes the writer's later name check fail, never
    // its content land elsewhere.
    // `before_named`, when given, is called with the locked file's descriptor while the file has no name yet
    // (`named` false), or, where the file system cannot make unnamed files, right after the exclusive create
    // (`named` true); an error number from it fails the call at step "record" and the file is not kept. So
    // what it records of the file (its identity) is on disk before anyone can meet the file at its name.
    static tl::expected<SaveTemporary, FileError> create(
        std::string path, unsigned mode = 0644, const std::function<int(int fd, bool named)>& before_named = {});

    SaveTemporary(SaveTemporary&& other) noexcept;
    SaveTemporary& operator=(SaveTemporary&&) = delete;
    SaveTemporary(const SaveTemporary&) = delete;
    SaveTemporary& operator=(const SaveTemporary&) = delete;
    // A temporary not put in place is removed (when its name still names it) and its lock released.
    ~SaveTemporary();

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Fails at step "check" when the name no longer names the locked file (after the file was written
    // through its name, by a library that opens files by name).
    tl::expected<void, FileError> check_name() const;

    // Flushes the file, renames it over `target` (in the same folder) while still holding the lock, then
    // flushes the folder. A failure before the rename leaves the temporary to the destructor.
    tl::expected<void, FileError> commit(const std::string& target);
    // The same without replacing a file at `target`: EEXIST at step "rename" when there is one, and the
    // temporary stays held, so another name can be tried.
    tl::expected<void, FileError> commit_new(const std::string& target);

private:
    tl::expected<void, FileError> place(const std::string& target, bool replace);

    SaveTemporary(std::string path, Descriptor fd, FileIdentity identity)
        : path_(std::move(path)), fd_(std::move(fd)), identity_(identity) {}

    std::string path_;
    Descriptor fd_;
    FileIdentity identity_;
    bool placed_ = false;
};

// Writes `bytes` to `target` through the temporary `temporary` (see SaveTemporary): written fully, flushed to
// disk, renamed over `target`, and the folder of `target` flushed. On any failure `target` is untouched and a
// temporary this call held is removed. `temporary` must be in the same folder as `target`.
tl::expected<void, FileError> write_file_durably(const std::string& target, const std::string& temporary,
                                                 std::string_view bytes);

// The first half of write_file_durably: `bytes` written fully into the temporary and flushed to disk, the
// temporary held and not yet put in place. Its `commit(target)` then only renames, which needs no space; a
// result dropped uncommitted removes the temporary and leaves `target` untouched. `target` names the write
// for the test hook below.
tl::expected<SaveTemporary, FileError> prepare_file_durably(const std::string& target, const std::string& temporary,
                                                            std::string_view bytes);
// The same with the content copied from the rest of the open file `source` (`copy_rest`), never held whole.
tl::expected<SaveTemporary, FileError> prepare_copy_durably(const std::string& target, const std::string& temporary,
                                                            int source);

// Removes `path` when it is a temporary left by a writer that is gone: a regular file (a link is never
// followed) whose lock can be taken, removed while the lock is held and only while the name still names it.
// A temporary held by a live writer is kept. True when it was removed.
bool remove_stale_temporary(const std::string& path);

}  // namespace base
