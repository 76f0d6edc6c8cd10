// A keyed hash of text (SipHash) for hash tables indexed by text from outside: with a per-process random key,
// keys built to collide under one key do not collide under another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// A SipHash key: 128 bits.
struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// SipHash-c-d of `text` under `key`: `c` compression rounds per 8-byte block and `d` finalisation rounds.
// SipHash-2-4 is the reference form; tables use the cheaper SipHash-1-3.
std::uint64_t siphash(std::string_view text, const HashKey& key, int c, int d);

// A new key from the system's random source (getrandom).
HashKey random_hash_key();

// The key of this process: drawn from the system's random source at its first use, the same afterwards.
const HashKey& process_hash_key();

// The hash for tables keyed by outside text: SipHash-1-3 under the process key.
inline std::uint64_t text_hash(std::string_view text) {
    return siphash(text, process_hash_key(), 1, 3);
}

// The hasher of unordered containers keyed by outside text: `text_hash` of the key. Transparent, so with
// `std::equal_to<>` a table keyed by std::string is searched with a std::string_view and no copy. Not
// noexcept on purpose: libstdc++ then keeps each node's hash, as it does for std::hash<std::string>, so a
// rehash or a walk along a bucket does not hash the keys again.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return static_cast<std::size_t>(text_hash(text)); }
};

}  // namespace base
