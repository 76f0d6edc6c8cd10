// Small text helpers shared by the libraries: hexadecimal, UTF-8 checks and repair, number texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Bytes as lower-case hexadecimal, two digits per byte, most significant first; "" for no bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at `pos`, or 0 when it is ill-formed or cut off by the end.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

// Appends one code point (a scalar value) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart, as standard lossy decoding does.
std::string lossy_utf8(std::string_view bytes);

// Percent-decodes a text once ("%" and two hexadecimal digits of either case give that byte; every other byte,
// a "%" without two digits too, stays) and reads the bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// ASCII lower case of a text; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Whether two texts are equal ignoring ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Decodes one code point at `pos` (advancing it); ill-formed input yields U+FFFD and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at both ends; ill-formed UTF-8 counts as text, not as white space.
std::string_view trim_white_space(std::string_view text);

// The shortest decimal text that reads back as the same double, written by std::to_chars; a whole number
// keeps a zero fraction ("2.0"), the exponent form stays as to_chars writes it ("1e+300"). Never locale-bound.
std::string shortest_double(double value);

// The shortest decimal text that reads back as the same 32-bit float, laid out as JSON numbers are written
// across the project: plain decimal for decimal exponents -5 to 15, a whole number with ".0" ("1.0"), and
// otherwise one digit, the rest after a point and "e" with the exponent's plain decimal ("1e-7", "1.5e21").
// A value that is not finite gives "null".
std::string shortest_float(float value);

// The same layout for a double: the shortest text that reads back as the same double ("0.1", "2.0", "1e-7").
std::string json_double(double value);

}  // namespace base
