// What an operating-system error number means to the program: the text every message shows of it, and the fault
// of a folder it stands for. One home for both, so the page, which reads these texts, meets one shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace base {

// The display text of an error number: the system's message followed by the number, "No such file or directory
// (os error 2)"; the bounded reader's own refusals (kNotRegularFile, kFileTooLarge), which have no system
// number, as `read_error_text` gives them.
std::string os_error_text(int err);

// Why a folder could not take a file the program needed to write there: no room in it (or over the user's
// quota), a read-only file system, no permission to write in it, or no such folder.
enum class FolderReason : std::uint8_t { NoSpace, ReadOnly, Forbidden, Missing };

// The folder's fault a system error number stands for, none when the number is no fault of the folder.
std::optional<FolderReason> folder_reason(int err);

}  // namespace base
