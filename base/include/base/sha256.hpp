// SHA-256 digests, computed by OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

using Digest256 = std::array<std::uint8_t, 32>;

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    Digest256 finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of some bytes, and the same as 64 lower-case hexadecimal digits.
Digest256 sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace base
