// The rules of a JSON string's inside (RFC 8259, as the JSON parser applies them), for the readers that look at
// a string before the parser does or instead of it: the argument decoder and the JSON file reader's look-ahead.
// Each reads its bytes through a function `byte(k)` that gives the byte at offset k, or a negative number where
// there is none (the text's end, or a read that could not be made).
#pragma once

#include <cstddef>

#include "base/text.hpp"

namespace base {

// Whether a byte stands for itself inside a string: printable ASCII but the quote and the backslash.
constexpr bool json_string_plain(int c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(int c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// The value of the four hexadecimal digits from `at` on, or -1 when one is missing or not a digit.
template <class Byte>
long hex4_at(Byte&& byte, std::size_t at) {
    long v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const int d = hex_digit_value(byte(k));
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// One element of a string's inside that is not a plain byte: its length (0 when the parser refuses it) and,
// for an escape, the character it stands for (`kCopied` for a UTF-8 sequence, which stands for itself).
struct JsonStringElement {
    static constexpr char32_t kCopied = 0xFFFFFFFF;
    std::size_t length = 0;
    char32_t value = kCopied;
};

// Reads the element at `at` whose first byte is not plain (and not the closing quote): an escape ("\n",
// "\u00e9", a surrogate pair "\ud83d\ude00") or a well-formed UTF-8 sequence. A control character, an unknown
// escape, a lone or unpaired surrogate, an ill-formed UTF-8 sequence and one cut short by the end are refused.
template <class Byte>
JsonStringElement json_string_element(Byte&& byte, std::size_t at) {
    const int c = byte(at);
    if (c == '\\') {
        const int e = byte(at + 1);
        switch (e) {
            case '"':
            case '\\':
            case '/':
                return {2, static_cast<char32_t>(e)};
            case 'b':
                return {2, U'\b'};
            case 'f':
                return {2, U'\f'};
            case 'n':
                return {2, U'\n'};
            case 'r':
                return {2, U'\r'};
            case 't':
                return {2, U'\t'};
            case 'u':
                break;
            default:
                return {};
        }
        const long high = hex4_at(byte, at + 2);
        if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF))
            return {};
        if (high < 0xD800 || high > 0xDBFF)
            return {6, static_cast<char32_t>(high)};
        if (byte(at + 6) != '\\' || byte(at + 7) != 'u')
            return {};
        const long low = hex4_at(byte, at + 8);
        if (low < 0xDC00 || low > 0xDFFF)
            return {};
        return {12, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00)};
    }
    if (c < 0x80)
        return {};  // a control character (or no byte at all)
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(c));
    for (std::size_t k = 1; k <= lead.continuations; ++k) {
        const int ck = byte(at + k);
        if (ck < (k == 1 ? lead.low : 0x80) || ck > (k == 1 ? lead.high : 0xBF))
            return {};
    }
    return lead.continuations == 0 ? JsonStringElement{} : JsonStringElement{lead.continuations + 1};
}

}  // namespace base
