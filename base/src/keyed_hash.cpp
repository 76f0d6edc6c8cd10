// SipHash (Aumasson and Bernstein) over a text, and the per-process random key of the tables keyed by text.
#include "base/keyed_hash.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

namespace base {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// Eight bytes read little-endian.
std::uint64_t load_le(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m, int c) {
        v3 ^= m;
        for (int i = 0; i < c; ++i)
            round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash(std::string_view text, const HashKey& key, int c, int d) {
    State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
            key.k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole = text.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8)
        s.block(load_le(p + i), c);
    // The last block: the remaining bytes, and the length's low byte at the top.
    std::uint64_t last = static_cast<std::uint64_t>(text.size() & 0xff) << 56;
    for (std::size_t i = text.size(); i > whole; --i)
        last |= static_cast<std::uint64_t>(p[i - 1]) << (8 * (i - 1 - whole));
    s.block(last, c);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

HashKey random_hash_key() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            std::abort();  // no random source: a table keyed by outside text cannot be made safe
    }
    HashKey key;
    key.k0 = load_le(bytes);
    key.k1 = load_le(bytes + 8);
    return key;
}

const HashKey& process_hash_key() {
    static const HashKey key = random_hash_key();
    return key;
}

}  // namespace base
