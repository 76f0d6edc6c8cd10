// Hexadecimal, UTF-8 and number-text helpers. None of them looks at the locale.
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace base {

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
    return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when it is ill-formed; `bad_len` then holds
// the length of the maximal subpart to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t& bad_len, char32_t& cp) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(pos);
    bad_len = 1;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        if (c0 == 0xE0)
            lo = 0xA0;
        if (c0 == 0xED)
            hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0)
            lo = 0x90;
        if (c0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size())
            return 0;
        unsigned char ck = b(pos + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (ck < l || ck > h)
            return 0;
        cp = (cp << 6) | (ck & 0x3F);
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
            std::memcpy(&word, bytes.data() + pos, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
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
    return lossy_utf8(bytes);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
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
    if (pos >= bytes.size())
        return 0;
    std::size_t bad = 0;
    char32_t cp = 0;
    return utf8_sequence(bytes, pos, bad, cp);
}

void append_utf8(std::string& out, char32_t c) {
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
    if (n == 0) {
        pos += 1;
        return 0xFFFD;
    }
    pos += n;
    return cp;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size(), end = 0, pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (!is_unicode_white_space(next_code_point(text, pos))) {
            if (begin == text.size())
                begin = start;
            end = pos;
        }
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string shortest_double(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, res.ptr);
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
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const int n = static_cast<int>(digits.size());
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
