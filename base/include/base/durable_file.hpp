// Durable whole-file writes: the bytes reach the target name only complete, through a temporary file in the
// same folder, so a crash or power loss leaves the old file or the new one, never a torn one.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace base {

// A failed durable write: the system's error number and the step that failed ("unlink", "open", "write",
// "fsync", "close", "rename", "fsync folder").
struct FileError {
    int err = 0;
    std::string step;
};

// The folder holding `path` ("." for a bare name, "/" for a name in the root).
std::string folder_of(const std::string& path);

// Writes all bytes to a descriptor, resuming after short writes and interrupted calls; gives 0 or the error
// number.
int write_all(int fd, std::string_view bytes);

// Flushes a folder's entry list so a rename into it survives a power loss; gives 0 or the error number.
int fsync_folder(const std::string& folder);

// Writes `bytes` to `target`: a stale `temporary` is unlinked, the temporary is created afresh (exclusive,
// never through a symbolic link), written fully, flushed to disk, renamed over `target`, and the folder of
// `target` is flushed. On any failure before the rename the temporary is removed and `target` is untouched.
// `temporary` must be in the same folder as `target`.
tl::expected<void, FileError> write_file_durably(const std::string& target, const std::string& temporary,
                                                 std::string_view bytes);

}  // namespace base
