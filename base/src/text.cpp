// Hexadecimal, UTF-8, lower-case, message-quoting and number-text helpers. None of them looks at the
// process's locale (lower case follows ICU's root locale).
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <unicode/ucasemap.h>

namespace base {

// Each byte becomes two digits, high nibble first: 0xAF gives "af", so the result is exactly twice
// the input's length.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    // Reading the chars as unsigned bytes keeps values from 0x80 up indexing digits 8 to f.
    return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when it is ill-formed; `bad_len` then holds
// the length of the maximal subpart to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t& bad_len, char32_t& cp) {
    // The cast matters: the lead and continuation checks compare byte values 0x80 to 0xFF, which a
    // signed char would make negative.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(pos);
    // A lone bad lead byte is a maximal subpart of length one, so one U+FFFD replaces just that
    // byte.
    bad_len = 1;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    const Utf8Lead lead = utf8_lead(c0);
    const std::size_t need = lead.continuations;
    if (need == 0)
        return 0;
    // The lead keeps 5, 4 or 3 payload bits for a two-, three- or four-byte sequence; for a
    // three-byte E2 82 AC it keeps 2, and 0x02 then 0x2C shifted in give 0x20AC.
    cp = c0 & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    const auto lo = static_cast<unsigned char>(lead.low), hi = static_cast<unsigned char>(lead.high);
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text is ill-formed; bad_len then covers the bytes
        // that were accepted, so "\xE2\x82" at the end becomes one U+FFFD, not two.
        if (pos + k >= s.size())
            return 0;
        unsigned char ck = b(pos + k);
        // Only the first continuation byte takes the lead's own range; every later one may be any
        // of 0x80 to 0xBF.
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (ck < l || ck > h)
            return 0;
        cp = (cp << 6) | (ck & 0x3F);
        // Grows with each accepted byte, so on a failure it counts the lead plus every
        // continuation byte that passed.
        bad_len = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0, bad = 0;
    char32_t cp;
    while (pos < bytes.size()) {
        // Fast path for ASCII runs, eight bytes at a time.
        if (pos + 8 <= bytes.size()) {
            std::uint64_t word;
            // memcpy reads the eight bytes whatever their alignment; the mask tests the top bit of
            // each one.
            std::memcpy(&word, bytes.data() + pos, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        // Single ASCII bytes are taken here when fewer than eight bytes remain or when a word held
        // a non-ASCII byte further on.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t n = utf8_sequence(bytes, pos, bad, cp);
        if (n == 0)
            return false;
        pos += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Valid input is returned as a plain copy, and the slower rebuilding loop runs only for text
    // with a fault.
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0, bad = 0;
    char32_t cp;
    while (pos < bytes.size()) {
        std::size_t n = utf8_sequence(bytes, pos, bad, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // bad is at least 1, so the loop always advances; each maximal ill-formed subpart
            // costs exactly one U+FFFD.
            pos += bad;
        } else {
            out.append(bytes.data() + pos, n);
            pos += n;
        }
    }
    return out;
}

namespace {

// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // An escape needs two characters after the percent sign; a percent sign without two hex
        // digits after it, as in "%zz" or a trailing "%4", is kept as text.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        bytes.push_back(text[i++]);
    }
    // Decoded bytes need not be UTF-8: "%C3%A9" gives é, but a lone "%FF" becomes U+FFFD.
    return lossy_utf8(bytes);
}

// The returned view points into text, so text must outlive it.
std::string_view clip_for_message(std::string_view text, std::size_t max_bytes, bool* cut) {
    if (cut != nullptr)
        *cut = text.size() > max_bytes;
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    // Back to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string clipped(std::string_view text, std::size_t max_bytes) {
    bool cut = false;
    std::string out(clip_for_message(text, max_bytes, &cut));
    // The ellipsis adds three bytes, so a clipped result may be up to max_bytes + 3 bytes long.
    if (cut)
        out += "\u2026";
    return out;
}

std::string clipped_end(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return std::string(text);
    // Keeps at most the last max_bytes bytes; moving start forward drops a partly kept character,
    // so the tail may come out shorter.
    std::size_t start = text.size() - max_bytes;
    // On to the start of a UTF-8 sequence.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        ++start;
    return "\u2026" + std::string(text.substr(start));
}

void append_lower_case(std::string_view text, std::string& out) {
    // Bytes handed to ICU in one piece at most.
    constexpr std::size_t kPieceBytes = std::size_t{1} << 28;
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root locale, so the process locale plays no part; if the
    // map cannot be opened the text is appended unchanged.
    const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                                   ucasemap_close);
    if (U_FAILURE(status)) {
        out.append(text);
        return;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + kPieceBytes);
        // Each piece is extended past continuation bytes so no character is split between two ICU
        // calls; a piece of at most 2^28 bytes plus three fits ICU's int32_t lengths.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        const auto length = static_cast<int32_t>(end - start);
        const std::size_t at = out.size();
        // Lower case is most often no longer than the text; when it is, ICU says how long, and the call is made
        // again.
        out.resize(at + static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        int32_t written =
            ucasemap_utf8ToLower(map.get(), out.data() + at, length, text.data() + start, length, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs; the buffer grows to exactly that and
            // the piece is converted again.
            out.resize(at + static_cast<std::size_t>(written));
            status = U_ZERO_ERROR;
            written = ucasemap_utf8ToLower(map.get(), out.data() + at, written, text.data() + start, length, &status);
        }
        if (U_FAILURE(status)) {
            // Any other failure drops the partial output and appends that piece as it came, while
            // earlier pieces stay lowered.
            out.resize(at);
            out.append(text.data() + start, end - start);
        } else {
            out.resize(at + static_cast<std::size_t>(written));
        }
        start = end;
    }
}

std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lower_case(text, out);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Only A to Z change; bytes from 0x80 up are left alone, so UTF-8 input stays valid.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Different byte lengths can never match, since only ASCII letters are folded.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
    // Returns 0 at or past the end and also for an ill-formed sequence, so callers cannot tell
    // these apart by the result.
    if (pos >= bytes.size())
        return 0;
    std::size_t bad = 0;
    char32_t cp = 0;
    return utf8_sequence(bytes, pos, bad, cp);
}

bool is_unfinished_utf8(std::string_view bytes) {
    if (bytes.empty() || utf8_lead(static_cast<unsigned char>(bytes[0])).continuations == 0)
        return false;
    // Ill-formed from the start with every byte there a valid part: only the end cut it short.
    std::size_t valid_part = 0;
    char32_t cp = 0;
    // "\xE2\x82" gives true (both bytes accepted, then the end); "\xE2\x28" gives false because
    // only one byte was a valid part; a complete sequence returns nonzero and gives false.
    return utf8_sequence(bytes, 0, valid_part, cp) == 0 && valid_part == bytes.size();
}

void append_utf8(std::string& out, char32_t c) {
    // The byte count follows the value's range: U+00E9 gives C3 A9 and U+20AC gives E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    std::size_t bad = 0;
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text, pos, bad, cp);
    // An ill-formed byte advances only one position here, unlike lossy_utf8, which skips the whole
    // maximal subpart.
    if (n == 0) {
        pos += 1;
        return 0xFFFD;
    }
    pos += n;
    return cp;
}

bool is_unicode_white_space(char32_t c) {
    // Exactly the code points of Unicode's White_Space property, including the line and paragraph
    // separators.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // begin starts at the size so the first non-space code point can be recognised; end marks the
    // end of the last one seen.
    std::size_t begin = text.size(), end = 0, pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (!is_unicode_white_space(next_code_point(text, pos))) {
            if (begin == text.size())
                begin = start;
            end = pos;
        }
    }
    // Empty or all-space text gives an empty view; since decoding is per code point, multi-byte
    // spaces such as U+3000 are trimmed too.
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string shortest_double(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, res.ptr);
    // Integral values keep a fractional part: 3 gives "3.0", while "1e+21" already has an
    // exponent; inf and nan stay as to_chars writes them.
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

namespace {

// Lays out a number given in std::to_chars' scientific form ("-8e-01", "1.5e+21") as JSON numbers are written.
std::string json_layout(std::string_view sci) {
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.')
            digits += c;
    int exp = 0;
    std::string_view exp_text = e_at == std::string_view::npos ? std::string_view() : sci.substr(e_at + 1);
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const int n = static_cast<int>(digits.size());
    // Worked: "1.2345e+02" gives digits 12345 and point 3, so "123.45"; "1e+02" gives point 3 past
    // one digit, so "100.0".
    const int point = exp + 1;  // digits before the decimal point
    if (exp >= 0 && exp < 16) {
        if (point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        }
    } else if (exp < 0 && exp >= -5) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // Exponents of 16 and up or below -5 stay scientific without a plus sign: "1.5e+21"
        // becomes "1.5e21".
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exp);
    }
    return out;
}

// The JSON layout of a float or a double over its own shortest round-trip digits; "null" when not finite.
template <typename Number>
std::string json_number(Number value) {
    if (!std::isfinite(value))
        return "null";
    char buf[64];
    // Scientific to_chars without a precision gives the shortest digits that round-trip in the
    // value's own type, so 0.1f lays out as "0.1", not as the wider double's digits.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return json_layout(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

}  // namespace

std::string json_double(double value) {
    return json_number(value);
}

std::string shortest_float(float value) {
    return json_number(value);
}

}  // namespace base
