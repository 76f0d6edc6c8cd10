// Small text helpers shared by the libraries: hexadecimal, UTF-8 checks and repair, full lower case, outside
// text cut for messages, number texts.
#pragma once

#include <climits>
#include <cstddef>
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

// What the first byte of a UTF-8 sequence asks of the rest (RFC 3629): how many continuation bytes follow,
// and the range of the first of them (the others are 0x80 to 0xBF). A byte that cannot start a sequence of
// more than one byte (ASCII, a continuation byte, C0, C1, F5 to FF) asks for none.
struct Utf8Lead {
    std::size_t continuations = 0;
    int low = 0x80;
    int high = 0xBF;
};
constexpr Utf8Lead utf8_lead(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF)
        return {1};
    if (c >= 0xE0 && c <= 0xEF)
        return {2, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF};
    if (c >= 0xF0 && c <= 0xF4)
        return {3, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF};
    return {};
}

// The length of the well-formed UTF-8 sequence at `pos`, or 0 when it is ill-formed or cut off by the end.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

// Whether the bytes are the start of one UTF-8 sequence cut off by their end: a lead byte and fewer
// continuation bytes than it asks for, each in its range, so that more bytes could still make it well-formed.
bool is_unfinished_utf8(std::string_view bytes);

// Appends one code point (a scalar value) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart, as standard lossy decoding does.
std::string lossy_utf8(std::string_view bytes);

// Percent-decodes a text once ("%" and two hexadecimal digits of either case give that byte; every other byte,
// a "%" without two digits too, stays) and reads the bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The most bytes of outside text (a value read from a file or a request, a parser's token) a message quotes.
inline constexpr std::size_t kQuotedBytes = 200;
// The most bytes of a file's path a message quotes: any path the system can open is shown whole (the person
// needs all of it to find the file), and only a longer one, which names no file, is cut.
inline constexpr std::size_t kQuotedPathBytes = PATH_MAX;

// Outside text cut for a message: at most `max_bytes` bytes of its start, cut at a UTF-8 boundary; `cut` tells
// whether anything was cut.
std::string_view clip_for_message(std::string_view text, std::size_t max_bytes = kQuotedBytes, bool* cut = nullptr);

// The same with "…" appended when anything was cut.
std::string clipped(std::string_view text, std::size_t max_bytes = kQuotedBytes);

// Outside text whose end matters (a parser's token, which ends where it stopped) cut for a message: at most
// `max_bytes` bytes of its end, cut at a UTF-8 boundary, with "…" before them when anything was cut.
std::string clipped_end(std::string_view text, std::size_t max_bytes = kQuotedBytes);

// Appends UTF-8 text in full lower case by the root locale's rules (what ICU's UnicodeString::toLower gives for
// the whole text, the context of a final sigma included), without a UTF-16 copy of it: the text goes to ICU in
// pieces within its 32-bit lengths, cut at code points. A piece ICU cannot map is appended unchanged.
void append_lower_case(std::string_view text, std::string& out);

// The same as a new text.
std::string lower_case(std::string_view text);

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
