// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): encoding, and a strict decoder that
// accepts only the canonical text and says what is wrong with anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace base {

// The bytes in standard base64, padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// Why a text is not canonical base64. `offset` is the 0-based position, in the text given, of the
// character at fault (for InvalidPadding the first "="; for InvalidLength the text's length) and `symbol`
// that character (0 for InvalidLength).
struct Base64Error {
    enum class Kind : std::uint8_t {
        InvalidSymbol,      // a character outside the alphabet and not "=" (white space included)
        InvalidLength,      // the text is not a multiple of four characters long
        InvalidLastSymbol,  // the last symbol before the padding has stray low bits set
        InvalidPadding,     // "=" before the last group's end, or more than two of them
    };

    Kind kind;
    std::size_t offset = 0;
    unsigned char symbol = 0;

    // The description, e.g. "invalid symbol '-' at offset 43" or "invalid length 43 (not a multiple of 4)".
    std::string to_string() const;

    bool operator==(const Base64Error&) const = default;
};

// Decodes canonical standard base64 only: the RFC 4648 alphabet, "=" padding to a multiple of four
// characters (one or two "=", only at the end), zero unused bits in the last symbol, no white space or
// line breaks. The empty text is the empty byte string. Every other text is refused with the first fault.
tl::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace base

template <>
struct fmt::formatter<base::Base64Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const base::Base64Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
