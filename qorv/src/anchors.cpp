// Parsing anchors into Locators and writing Locators as anchor URIs; pure functions with no state.
#include "qorv/anchors.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "qorv/canon.hpp"

namespace qorv {

namespace {

using base::find_member;
using base::Json;

// The type of an anchor: its `type` when that is a text, else the empty text (also for no anchor).
std::string_view anchor_type(const Json* anchor) {
    const Json* type = find_member(anchor, "type");
    return type != nullptr && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                                : std::string_view();
}

// Plain decimal of an integer.
template <class Int>
std::string decimal(Int v) {
    // Twenty-four bytes hold the longest 64-bit decimal (twenty digits, plus a sign for the most
    // negative value), so to_chars always succeeds here and res.ptr marks the end of the digits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// The text of a member: a text as it is; a number as the JSON writer prints it (integers in decimal, other
// numbers in the shortest round-trip form keeping ".0" on whole doubles); none for any other kind, for no
// member, and for an infinite or NaN double (which the JSON writer prints as null).
std::optional<std::string> member_text(const Json* value) {
    if (value == nullptr)
        return std::nullopt;
    if (value->is_string())
        return value->get<std::string>();
    // The unsigned test comes first because the JSON library also reports unsigned numbers as
    // integers; reading them as int64 would wrap values above the signed maximum.
    if (value->is_number_unsigned())
        return decimal(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return decimal(value->get<std::int64_t>());
    if (value->is_number_float()) {
        double x = value->get<double>();
        if (!std::isfinite(x))
            return std::nullopt;
        return base::shortest_double(x);
    }
    return std::nullopt;
}

// Any JSON number as a double (integers converted); none for anything else.
std::optional<double> number_value(const Json* value) {
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned())
        return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return static_cast<double>(value->get<std::int64_t>());
    if (value->is_number_float())
        return value->get<double>();
    return std::nullopt;
}

// Appends parts joined by `sep`.
void append_joined(std::string& out, const std::vector<std::string>& parts, char sep) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += sep;
        out += parts[i];
    }
}

// A time in the URI: rounded to six decimals, then the Number-to-String text.
std::string time_text(double seconds) {
    return format_number(round6(seconds));
}

// A region value in the URI: the fraction in percent rounded to four decimals, then the Number-to-String
// text ("null" when the product overflows).
std::string percent_text(double fraction) {
    return format_number(round_decimals(fraction * 100.0, 4));
}

}  // namespace

// Unsigned integers pass as they are; a signed integer or a double counts only when it is
// non-negative and has no fraction, so 3.0 gives 3, while -1, 2.5 and NaN give none.
std::optional<std::uint64_t> whole_number(const base::Json* value) {
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (!value->is_number_integer() && !value->is_number_float())
        return std::nullopt;
    double x = value->is_number_float() ? value->get<double>() : static_cast<double>(value->get<std::int64_t>());
    // NaN fails the first test; infinity passes both and saturates below.
    if (!(x >= 0) || x != std::trunc(x))
        return std::nullopt;
    // This constant is 2^64 as a double: anything at or above it, infinity included, is clamped to
    // the maximum because converting it to uint64 would be undefined.
    if (x >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// Only the members that belong to the anchor's type are read, and every other Locator field stays
// empty; a non-object anchor gives an empty Locator. The end anchor supplies only page ends, a
// time's stop, and a section's or web anchor's end folio.
Locator Locator::from_anchor(const base::Json& anchor, const base::Json* end) {
    Locator loc;
    if (!anchor.is_object())
        return loc;
    const Json* a = &anchor;
    const std::string_view type = anchor_type(a);
    const std::string_view end_type = anchor_type(end);

    if (type == "page") {
        loc.page = whole_number(find_member(a, "physical"));
        loc.folio = member_text(find_member(a, "printed"));
        // A page end is recorded only when it differs from the start: physical 4 to 4 gives page 4
        // alone, while 4 to 6 gives page 4 and page_end 6. Folios follow the same rule.
        if (end_type == "page") {
            auto page_end = whole_number(find_member(end, "physical"));
            if (page_end && loc.page != page_end)
                loc.page_end = page_end;
            auto folio_end = member_text(find_member(end, "printed"));
            if (folio_end && loc.folio != folio_end)
                loc.folio_end = std::move(folio_end);
        }
    } else if (type == "time") {
        double start = number_value(find_member(a, "t0")).value_or(0.0);
        // The stop comes from the end's t1 when the end is a time anchor, otherwise from the
        // anchor's own t1. A missing t0 reads as 0. For example, t0 1.5 with an end t1 of 3 gives
        // {1.5, 3}, and no t1 at all gives {1.5}.
        auto stop = number_value(find_member(end_type == "time" ? end : a, "t1"));
        loc.times = stop ? std::vector<double>{start, *stop} : std::vector<double>{start};
    } else if (type == "slide") {
        loc.slide = whole_number(find_member(a, "n"));
    } else if (type == "sheet") {
        loc.sheet = member_text(find_member(a, "sheet"));
        auto from = whole_number(find_member(a, "row_from"));
        auto to = whole_number(find_member(a, "row_to"));
        // Rows are set only when both bounds are whole numbers; a single bound is dropped.
        if (from && to)
            loc.rows = std::pair(*from, *to);
    } else if (type == "verse") {
        if (auto from = whole_number(find_member(a, "line_from"))) {
            auto to = whole_number(find_member(a, "line_to"));
            // A verse collapses to one line when line_to is absent or equals line_from: 12 to 12
            // gives {12}, and 12 to 15 gives {12, 15}. Without a whole line_from, no lines are set
            // at all.
            loc.lines = to && *to != *from ? std::vector<std::uint64_t>{*from, *to} : std::vector<std::uint64_t>{*from};
        }
        loc.folio = member_text(find_member(a, "printed"));
    } else if (type == "section" || type == "web") {
        const Json* path = find_member(a, "path");
        if (path != nullptr && path->is_array() && !path->empty()) {
            std::vector<std::string> elements;
            elements.reserve(path->size());
            for (const auto& element : *path) {
                // Non-text path elements become empty texts rather than being skipped, so the path
                // keeps its depth.
                elements.push_back(element.is_string() ? element.get<std::string>() : std::string());
            }
            loc.section_path = std::move(elements);
        }
        loc.paragraph = whole_number(find_member(a, "paragraph"));
        loc.folio = member_text(find_member(a, "printed"));
        // Any end object supplies the end folio here, whatever its type.
        if (loc.folio && end != nullptr && end->is_object()) {
            auto folio_end = member_text(find_member(end, "printed"));
            if (folio_end && *folio_end != *loc.folio)
                loc.folio_end = std::move(folio_end);
        }
    } else if (type == "canonical") {
        auto scheme = member_text(find_member(a, "scheme"));
        auto ref = member_text(find_member(a, "ref"));
        // Both scheme and ref must be present (texts or numbers) for a reference to be set.
        if (scheme && ref)
            loc.reference = std::pair(std::move(*scheme), std::move(*ref));
    }

    // Whatever the type: the character range and the region, from the anchor only.
    const Json* chars = find_member(a, "chars");
    // Only the first two elements are read and extra ones are ignored; a negative or fractional
    // bound drops the whole range.
    if (chars != nullptr && chars->is_array() && chars->size() >= 2) {
        auto start = whole_number(&(*chars)[0]);
        auto stop = whole_number(&(*chars)[1]);
        if (start && stop)
            loc.chars = std::pair(*start, *stop);
    }
    const Json* region = find_member(a, "region");
    if (region != nullptr && region->is_object()) {
        // Missing or non-number members read as 0, so a region giving only x and y gets a width
        // and height of 0.
        loc.region = std::array<double, 4>{
            number_value(find_member(region, "x")).value_or(0.0),
            number_value(find_member(region, "y")).value_or(0.0),
            number_value(find_member(region, "w")).value_or(0.0),
            number_value(find_member(region, "h")).value_or(0.0),
        };
    }
    return loc;
}

// The parts follow one fixed order, whichever anchor type filled the Locator, and a Locator with
// nothing set gives the bare "qorv:" plus label with no '#'. For example, page 4 with folio "iv"
// gives qorv:label#p=4&f=iv.
std::string write_anchor_uri(const Locator& loc, std::string_view label) {
    std::string uri = "qorv:" + percent_encode(label);
    std::vector<std::string> parts;
    if (loc.page)
        parts.push_back("p=" + decimal(*loc.page));
    if (loc.page_end)
        parts.push_back("pe=" + decimal(*loc.page_end));
    if (loc.folio)
        parts.push_back("f=" + percent_encode(*loc.folio));
    if (loc.folio_end)
        parts.push_back("fe=" + percent_encode(*loc.folio_end));
    if (loc.times) {
        std::string part = "t=";
        for (std::size_t i = 0; i < loc.times->size(); ++i) {
            if (i > 0)
                part += ',';
            // Times are joined by commas, so {1.5, 3} becomes t=1.5,3 after each is rounded to six
            // decimals.
            part += time_text((*loc.times)[i]);
        }
        parts.push_back(std::move(part));
    }
    if (loc.section_path) {
        std::string part = "s=";
        for (std::size_t i = 0; i < loc.section_path->size(); ++i) {
            if (i > 0)
                part += '/';
            // Each element is encoded separately, so a '/' inside an element becomes %2F and
            // cannot be confused with the separator.
            part += percent_encode((*loc.section_path)[i]);
        }
        parts.push_back(std::move(part));
    }
    if (loc.paragraph)
        parts.push_back("para=" + decimal(*loc.paragraph));
    if (loc.slide)
        parts.push_back("sl=" + decimal(*loc.slide));
    if (loc.sheet)
        parts.push_back("sh=" + percent_encode(*loc.sheet));
    if (loc.rows)
        parts.push_back("rows=" + decimal(loc.rows->first) + "-" + decimal(loc.rows->second));
    if (loc.lines) {
        std::string part = "v=";
        for (std::size_t i = 0; i < loc.lines->size(); ++i) {
            if (i > 0)
                part += '-';
            // Lines are joined by '-', so {12, 15} becomes v=12-15 and a single line becomes v=12.
            part += decimal((*loc.lines)[i]);
        }
        parts.push_back(std::move(part));
    }
    if (loc.reference) {
        // The scheme and ref are encoded separately, so a ':' within either becomes %3A and only
        // the separator stays literal.
        parts.push_back("ref=" + percent_encode(loc.reference->first) + ":" + percent_encode(loc.reference->second));
    }
    if (loc.chars)
        parts.push_back("char=" + decimal(loc.chars->first) + "," + decimal(loc.chars->second));
    if (loc.region) {
        std::string part = "xywh=percent:";
        for (std::size_t i = 0; i < loc.region->size(); ++i) {
            if (i > 0)
                part += ',';
            // Each fraction is written in percent, so x 0.25 becomes 25.
            part += percent_text((*loc.region)[i]);
        }
        parts.push_back(std::move(part));
    }
    if (!parts.empty()) {
        uri += '#';
        append_joined(uri, parts, '&');
    }
    return uri;
}

tl::expected<std::string, QorvError> anchor_uri(std::string_view label, const base::Json& anchor,
                                                const base::Json* end) {
    // Unlike from_anchor, which quietly returns an empty Locator, a non-object anchor is refused
    // here.
    if (!anchor.is_object()) {
        return tl::unexpected(QorvError(QorvError::Kind::InvalidAnchor, "anchor must be a JSON object"));
    }
    // A JSON null end is treated exactly like no end at all.
    if (end != nullptr && end->is_null())
        end = nullptr;
    return write_anchor_uri(Locator::from_anchor(anchor, end), label);
}

std::string sha256_id(std::string_view hex_digest) {
    // Lower-casing makes upper- and lower-case spellings of one digest give the same id.
    return "sha256-" + base::ascii_lower(hex_digest);
}

// Letters, digits and - . _ ~ pass through unchanged; every other byte, each byte of a multi-byte
// UTF-8 character included, becomes %XX in upper-case hex. For example, "a b" gives "a%20b".
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            // The high four bits come first, then the low four: a space, 0x20, becomes %20.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace qorv
