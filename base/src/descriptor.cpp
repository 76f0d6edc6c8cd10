// The owned file descriptor and file identities from fstat, stat and lstat.
#include "base/descriptor.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

FileIdentity identity(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// Closes the descriptor once; a close interrupted by a signal has still released it, so it is not retried.
int Descriptor::close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    return identity(st);
}

std::optional<FileIdentity> identity_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return identity(st);
}

std::optional<FileIdentity> identity_of_entry(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return identity(st);
}

}  // namespace base
