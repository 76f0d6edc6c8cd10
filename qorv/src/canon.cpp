// Canonical JSON values and texts, the decimal rounding of doubles and the Number-to-String rule. Numbers
// are written and read with std::to_chars / std::from_chars only, so no locale can change them.
#include "qorv/canon.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/text.hpp"

namespace qorv {

namespace {

using base::Json;

// 2^53: from here on every double is whole and the rounding leaves it alone.
constexpr double kTwo53 = 9007199254740992.0;

// The first UTF-16 code unit of a code point: the code point itself, or its high surrogate above U+FFFF.
std::uint32_t first_unit(char32_t c) {
    return c > 0xFFFF ? 0xD800 + ((static_cast<std::uint32_t>(c) - 0x10000) >> 10) : static_cast<std::uint32_t>(c);
}

// Whether a byte continues a multi-byte UTF-8 sequence.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends an integer in plain decimal (a minus sign for negatives).
template <class Int>
void append_integer(Int v, std::string& out) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Appends the canonical text of a JSON number; "null" for anything else. Unsigned is tested first, as a
// non-negative integer is stored unsigned and is_number_integer() is true for both integer kinds.
void append_number(const Json& v, std::string& out) {
    if (v.is_number_unsigned()) {
        append_integer(v.get<std::uint64_t>(), out);
    } else if (v.is_number_integer()) {
        append_integer(v.get<std::int64_t>(), out);
    } else if (v.is_number_float()) {
        double x = v.get<double>();
        out += format_number(std::isfinite(x) ? round6(x) : x);
    } else {
        out += "null";
    }
}

// The members of an object in cmp_utf16 order of their keys, as pointers into the object.
std::vector<const Json::object_t::value_type*> sorted_members(const Json::object_t& object) {
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(object.size());
    for (const auto& member : object)
        members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return cmp_utf16(a->first, b->first) < 0; });
    return members;
}

// The canonical value of a double: rounded, then an integer when whole and below 2^53, null when not finite.
Json canonical_double(double x) {
    double y = std::isfinite(x) ? round6(x) : x;
    if (std::fabs(y) < kTwo53 && y == std::trunc(y)) {
        if (y >= 0)
            return Json(static_cast<std::uint64_t>(y));
        return Json(static_cast<std::int64_t>(y));
    }
    if (!std::isfinite(y))
        return Json(nullptr);
    return Json(y);
}

}  // namespace

std::strong_ordering cmp_utf16(std::string_view a, std::string_view b) {
    // Skip the bytes both texts share, backed up to where no character spans the boundary in either text;
    // decoding from there goes exactly as it would from the start.
    std::size_t pos = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    while (pos > 0 && ((pos < a.size() && is_continuation(a[pos])) || (pos < b.size() && is_continuation(b[pos])))) {
        --pos;
    }
    std::size_t i = pos, j = pos;
    while (i < a.size() && j < b.size()) {
        char32_t ca = base::next_code_point(a, i);
        char32_t cb = base::next_code_point(b, j);
        if (ca == cb)
            continue;
        // The first different character decides: by its first unit, and within one high surrogate by the
        // low surrogate, which orders as the code point does.
        std::uint32_t ua = first_unit(ca), ub = first_unit(cb);
        if (ua != ub)
            return ua <=> ub;
        return ca <=> cb;
    }
    if (i < a.size())
        return std::strong_ordering::greater;
    if (j < b.size())
        return std::strong_ordering::less;
    // The same characters: equal for equal texts, else ill-formed bytes differed and the bytes decide.
    return a.compare(b) <=> 0;
}

double round_decimals(double x, int digits) {
    if (!std::isfinite(x) || digits < 0 || digits > 20)
        return x;
    // Sign, up to 309 integer digits, the point and the fraction digits.
    char buf[400];
    auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
    if (written.ec != std::errc())
        return x;
    double y = 0;
    auto read = std::from_chars(buf, written.ptr, y);
    if (read.ec != std::errc() || read.ptr != written.ptr)
        return x;
    return y == 0 ? 0.0 : y;
}

double round6(double x) {
    return round_decimals(x, 6);
}

std::string format_number(double x) {
    if (!std::isfinite(x))
        return "null";
    if (x == 0)
        return "0";
    // Shortest round-trip digits in scientific form: "d", "d.ddd", then "e", a sign and the exponent.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    if (e > 1)
        digits.append(sci.substr(2, e - 2));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const char* exp_begin = sci.data() + e + 1;
    if (*exp_begin == '+')
        ++exp_begin;
    int exponent = 0;
    std::from_chars(exp_begin, res.ptr, exponent);

    // |x| = 0.digits × 10^n, with k digits.
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    std::string out;
    if (x < 0)
        out += '-';
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        append_integer(std::abs(n - 1), out);
    }
    return out;
}

std::optional<std::int64_t> saturating_int64(const base::Json& number) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (number.is_number_unsigned()) {
        const std::uint64_t u = number.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (number.is_number_integer())
        return number.get<std::int64_t>();
    if (!number.is_number_float())
        return std::nullopt;
    const double x = number.get<double>();
    if (std::isnan(x))
        return 0;
    if (x >= kTwo63)
        return INT64_MAX;
    if (x <= -kTwo63)
        return INT64_MIN;
    return static_cast<std::int64_t>(x);  // in range: the cast truncates toward zero
}

std::string write_canonical_number(const base::Json& number) {
    std::string out;
    append_number(number, out);
    return out;
}

void write_canonical_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain_from = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
        }
    }
    out.append(text.substr(plain_from));
    out += '"';
}

void write_canonical(const base::Json& value, std::string& out) {
    if (value.is_boolean()) {
        out += value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
        append_number(value, out);
    } else if (value.is_string()) {
        write_canonical_string(value.get_ref<const std::string&>(), out);
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            write_canonical(element, out);
        }
        out += ']';
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto* member : sorted_members(value.get_ref<const Json::object_t&>())) {
            if (!first)
                out += ',';
            first = false;
            write_canonical_string(member->first, out);
            out += ':';
            write_canonical(member->second, out);
        }
        out += '}';
    } else {
        // Null, and the kinds no JSON text holds (binary, discarded).
        out += "null";
    }
}

base::Json canonicalize(const base::Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        const auto sorted = sorted_members(value.get_ref<const Json::object_t&>());
        members.reserve(sorted.size());
        // Appended directly: the keys are already unique, so the map's own lookup on insert is not needed.
        for (const auto* member : sorted)
            members.emplace_back(member->first, canonicalize(member->second));
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        elements.reserve(value.size());
        for (const auto& element : value)
            elements.push_back(canonicalize(element));
        return out;
    }
    if (value.is_number_float())
        return canonical_double(value.get<double>());
    return value;
}

}  // namespace qorv
