// The display text of operating-system error numbers and the folder faults they stand for.
#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/bounded_read.hpp"

namespace base {

std::string os_error_text(int err) {
    // The bounded reader's own refusals have no system error number.
    if (err == kNotRegularFile || err == kFileTooLarge)
        return read_error_text(err);
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

std::optional<FolderReason> folder_reason(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
            return FolderReason::NoSpace;
        case EROFS:
            return FolderReason::ReadOnly;
        case EACCES:
        case EPERM:
            return FolderReason::Forbidden;
        case ENOENT:
        case ENOTDIR:
            return FolderReason::Missing;
        default:
            return std::nullopt;
    }
}

}  // namespace base
