// An owned file descriptor, and the identity (device and inode) that tells whether two names or descriptors
// lead to the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace base {

// A file descriptor, closed when dropped.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now (a second call does nothing); the error number of close, or 0.
    int close();

private:
    int fd_;
};

// Which file a name or a descriptor leads to.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file open on `fd`, or none when it cannot be read.
std::optional<FileIdentity> identity_of(int fd);
// The identity of the file `path` names, links followed as open() follows them; none when there is none.
std::optional<FileIdentity> identity_at(const std::string& path);
// The identity of the directory entry `path` itself, a symbolic link not followed; none when there is none.
std::optional<FileIdentity> identity_of_entry(const std::string& path);

}  // namespace base
