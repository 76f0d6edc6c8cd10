// The bounded reader of whole files: open without blocking, check the kind, read up to a bound.
#include "base/bounded_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

std::string read_error_text(int err) {
    if (err == kNotRegularFile)
        return "not a regular file";
    if (err == kFileTooLarge)
        return "file too large";
    return std::strerror(err);
}

tl::expected<Descriptor, int> open_regular_at(int dir, const std::string& name, Links links) {
    // A NUL would end the name early at the system call, which would then open another file.
    if (name.find('\0') != std::string::npos)
        return tl::unexpected(EINVAL);
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
    Descriptor fd(::openat(dir, name.c_str(), flags));
    if (!fd.valid())
        return tl::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return tl::unexpected(errno);
    if (!S_ISREG(st.st_mode))
        return tl::unexpected(kNotRegularFile);
    if (const int now = ::fcntl(fd.get(), F_GETFL); now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
        return tl::unexpected(errno);
    return fd;
}

tl::expected<Descriptor, int> open_regular(const std::string& path, Links links) {
    return open_regular_at(AT_FDCWD, path, links);
}

tl::expected<std::string, int> read_open_file(int fd, std::size_t bound) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return tl::unexpected(errno);
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > bound)
        return tl::unexpected(kFileTooLarge);
    // One byte past the bound is what tells that the file holds more.
    const std::size_t past = bound == SIZE_MAX ? bound : bound + 1;
    std::string out;
    // The size read now, plus one byte so that the end is seen without growing the buffer.
    out.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            // The file grew while it was read: still held to the bound.
            if (have > bound)
                return tl::unexpected(kFileTooLarge);
            out.resize(std::min<std::size_t>(past, std::max<std::size_t>(out.size() * 2, 65536)));
        }
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(errno);
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
        if (have > bound)
            return tl::unexpected(kFileTooLarge);
    }
    out.resize(have);
    return out;
}

tl::expected<std::string, int> read_file_bounded_at(int dir, const std::string& name, std::size_t bound,
                                                    Links links) {
    auto fd = open_regular_at(dir, name, links);
    if (!fd)
        return tl::unexpected(fd.error());
    return read_open_file(fd->get(), bound);
}

tl::expected<std::string, int> read_file_bounded(const std::string& path, std::size_t bound, Links links) {
    return read_file_bounded_at(AT_FDCWD, path, bound, links);
}

}  // namespace base
