// Base64 encoding of stored blob values, and the strict decoder of seal texts.
#include "base/base64.hpp"

#include <array>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotSymbol = 0xff;

// The 6-bit value of each byte that is a base64 symbol, kNotSymbol for every other byte ("=" included).
constexpr std::array<std::uint8_t, 256> make_symbol_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNotSymbol);
    for (std::uint8_t v = 0; v < 64; ++v)
        values[static_cast<unsigned char>(kAlphabet[v])] = v;
    return values;
}
constexpr std::array<std::uint8_t, 256> kSymbolValues = make_symbol_values();

}  // namespace

// Three bytes to four symbols; a last group of one or two bytes is padded with "==" or "=".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto u = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = u(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (u(i) << 16) | (u(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The fault in words, naming the symbol and its offset where there is one.
std::string Base64Error::to_string() const {
    // A printable ASCII symbol is shown quoted, anything else (white space, control and non-ASCII bytes)
    // as its hexadecimal byte value.
    std::string shown = symbol > 0x20 && symbol < 0x7f ? fmt::format("'{}'", static_cast<char>(symbol))
                                                       : fmt::format("0x{:02x}", symbol);
    switch (kind) {
        case Kind::InvalidSymbol:
            return fmt::format("invalid symbol {} at offset {}", shown, offset);
        case Kind::InvalidLength:
            return fmt::format("invalid length {} (not a multiple of 4)", offset);
        case Kind::InvalidLastSymbol:
            return fmt::format("invalid last symbol {} at offset {} (unused low bits are not zero)", shown, offset);
        case Kind::InvalidPadding:
            return fmt::format("invalid padding at offset {}", offset);
    }
    return "invalid base64";
}

// Refuses anything but the one canonical text of a byte string, so that a seal has a single spelling. OpenSSL's
// decoder is not used: it is lenient (it skips white space, for one).
tl::expected<std::string, Base64Error> base64_decode(std::string_view text) {
    using Kind = Base64Error::Kind;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    // Symbols and the place of the padding: the first fault by position wins.
    std::size_t first_pad = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = at(i);
        if (c == '=') {
            if (first_pad == text.size())
                first_pad = i;
        } else if (kSymbolValues[c] == kNotSymbol) {
            return tl::unexpected(Base64Error{Kind::InvalidSymbol, i, c});
        } else if (first_pad < i) {
            // A symbol after "=": padding in the middle of the text.
            return tl::unexpected(Base64Error{Kind::InvalidPadding, first_pad, '='});
        }
    }
    if (text.size() % 4 != 0)
        return tl::unexpected(Base64Error{Kind::InvalidLength, text.size(), 0});
    std::size_t pads = text.size() - first_pad;
    if (pads > 2)
        return tl::unexpected(Base64Error{Kind::InvalidPadding, first_pad, '='});

    // Canonical form only: the bits of the last symbol that encode no byte must be zero, or two texts
    // would decode to the same bytes.
    if (pads > 0) {
        std::size_t last = first_pad - 1;
        unsigned stray_mask = pads == 2 ? 0x0f : 0x03;
        if ((kSymbolValues[at(last)] & stray_mask) != 0) {
            return tl::unexpected(Base64Error{Kind::InvalidLastSymbol, last, at(last)});
        }
    }

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            v <<= 6;
            if (i + k < first_pad)
                v |= kSymbolValues[at(i + k)];
        }
        std::size_t bytes = i + 4 <= first_pad ? 3 : 3 - pads;
        out += static_cast<char>((v >> 16) & 0xff);
        if (bytes > 1)
            out += static_cast<char>((v >> 8) & 0xff);
        if (bytes > 2)
            out += static_cast<char>(v & 0xff);
    }
    return out;
}

}  // namespace base
