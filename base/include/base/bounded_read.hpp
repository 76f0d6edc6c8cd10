// The one reader of whole files the program did not just write (a notes file, a library or collection file,
// a record, a note, a script): it opens without blocking, takes only a regular file, and stops at the bound
// the caller gives for that kind of file, so no file of any size or kind can hold a thread or the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// The cutting of outside text for a message (`clipped`) lived here first; its home is text.hpp.
#include "base/text.hpp"

#include "base/descriptor.hpp"

namespace base {

// Whether a symbolic link as the last component of a path is followed: for a file the person chose, or not,
// for a file the program reads on its own account from a folder anyone may have filled.
enum class Links : std::uint8_t { follow, refuse };

// Error numbers the reader gives besides the system's own (ENOENT, EACCES, ELOOP for a refused link, ...).
inline constexpr int kNotRegularFile = -1;  // a FIFO, a device, a socket or a folder at the name
inline constexpr int kFileTooLarge = -2;    // more bytes than the bound, found before or while reading

// The text of an error number of this reader: the system's for its own, "not a regular file" and
// "file too large" for the two above.
std::string read_error_text(int err);

// Opens `name` for reading (relative to the folder descriptor `dir`, or to the working folder for AT_FDCWD):
// non-blocking and without a controlling terminal until fstat says it is a regular file, so a FIFO or a
// device answers at once. The descriptor is left in blocking mode.
tl::expected<Descriptor, int> open_regular_at(int dir, const std::string& name, Links links);
tl::expected<Descriptor, int> open_regular(const std::string& path, Links links);

// Reads the rest of `fd`, at most `bound` bytes (kFileTooLarge when it holds more, even a file that grows
// while it is read). Memory is reserved once from the file's size, so the peak is the content itself.
tl::expected<std::string, int> read_open_file(int fd, std::size_t bound);

// Opens and reads a whole file, at most `bound` bytes; a larger one is refused by its size before any byte
// is read.
tl::expected<std::string, int> read_file_bounded_at(int dir, const std::string& name, std::size_t bound,
                                                    Links links = Links::refuse);
tl::expected<std::string, int> read_file_bounded(const std::string& path, std::size_t bound,
                                                 Links links = Links::refuse);

}  // namespace base
