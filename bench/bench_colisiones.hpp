// Keys of 16 bytes built to share one value of libstdc++'s unseeded string hash, and plain keys of the same
// shape, for the benchmarks of tables keyed by outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// libstdc++'s string hash on 64 bits (murmur-based `_Hash_bytes`, seed 0xc70f6907), for 16-byte keys: its
// steps are invertible, so the second block of a key can be chosen to bring any first block to one state.
namespace colision {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSemilla = 0xc70f6907ULL;

inline std::uint64_t mezcla(std::uint64_t v) {
    return v ^ (v >> 47);
}
// The inverse of an odd number modulo 2^64.
inline std::uint64_t inverso(std::uint64_t a) {
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i)
        x *= 2 - a * x;
    return x;
}
// What one 8-byte block adds to the state, and back.
inline std::uint64_t bloque(std::uint64_t b) {
    return mezcla(b * kMul) * kMul;
}
inline std::uint64_t bloque_inverso(std::uint64_t d) {
    const std::uint64_t inv = inverso(kMul);
    return mezcla(d * inv) * inv;
}
inline std::string bytes_de(std::uint64_t a, std::uint64_t b) {
    std::string s(16, '\0');
    for (int i = 0; i < 8; ++i) {
        s[i] = static_cast<char>(a >> (8 * i));
        s[8 + i] = static_cast<char>(b >> (8 * i));
    }
    return s;
}
// Whether every byte of `b` lies in [menor, mayor].
inline bool en_rango(std::uint64_t b, unsigned menor, unsigned mayor) {
    for (int i = 0; i < 8; ++i) {
        const unsigned c = (b >> (8 * i)) & 0xff;
        if (c < menor || c > mayor)
            return false;
    }
    return true;
}

}  // namespace colision

// `n` keys of 16 bytes in [menor, mayor] (mayor below 0x80), all of one hash: a first block from a counter, and
// the second block that takes the state after it to a fixed one (kept when its bytes are in range). With
// `colisionan` false, the same first blocks and a second block from another counter: plain keys.
inline std::vector<std::string> claves_de_un_hash(std::size_t n, bool colisionan, unsigned menor = 0,
                                                  unsigned mayor = 0x7f) {
    using namespace colision;
    const std::uint64_t inicio = kSemilla ^ (16 * kMul);
    const std::uint64_t meta = 0x1234567890abcdefULL;
    std::vector<std::string> out;
    for (std::uint64_t i = 0; out.size() < n; ++i) {
        // The counter's eight hexadecimal digits as the bytes 0x30 to 0x3f.
        std::uint64_t a = 0;
        for (int k = 0; k < 8; ++k)
            a |= (0x30 + ((i >> (4 * k)) & 0xf)) << (8 * k);
        const std::uint64_t b = colisionan ? bloque_inverso(meta ^ ((inicio ^ bloque(a)) * kMul))
                                           : (i * 0x9e3779b97f4a7c15ULL) & 0x7f7f7f7f7f7f7f7fULL;
        if (!en_rango(b, menor, mayor))
            continue;
        out.push_back(bytes_de(a, b));
    }
    return out;
}

}  // namespace bench
