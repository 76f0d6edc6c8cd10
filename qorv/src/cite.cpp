// Author-date citations: who (from the CSL authors, else the short title or the title), year (from the
// first date part of `issued`), and a locator built from the anchor's type and members.
#include "qorv/cite.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qorv/canon.hpp"
#include "qorv/space.hpp"
#include "qorv/writer.hpp"

namespace qorv {

namespace {

using base::find_member;
using base::Json;

// Whether a member is there and not JSON null.
bool present(const Json* value) {
    return value != nullptr && !value->is_null();
}

// A non-empty text member, or null.
const std::string* nonempty_text(const Json* value) {
    if (value == nullptr || !value->is_string())
        return nullptr;
    const std::string& s = value->get_ref<const std::string&>();
    return s.empty() ? nullptr : &s;
}

// The text of a counting member (`n`, `paragraph`, rows, lines): an integer in the signed 64-bit range in
// plain decimal, a double or a larger unsigned integer by format_number, a text unchanged, anything else
// (or no member) empty.
std::string member_text(const Json* value) {
    if (value == nullptr)
        return {};
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_number_unsigned()) {
        const std::uint64_t u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return format_number(static_cast<double>(u));
        return fmt::format("{}", u);
    }
    if (value->is_number_integer())
        return fmt::format("{}", value->get<std::int64_t>());
    if (value->is_number_float())
        return format_number(value->get<double>());
    return {};
}

// The printed page label of an anchor: a number as the JSON writer writes it (5.0 stays "5.0"), a text
// unchanged, in brackets when `source` is "inferred"; empty (no brackets) for no label or any other kind.
std::string printed_text(const Json& anchor) {
    const Json* printed = find_member(&anchor, "printed");
    std::string text;
    if (printed != nullptr && printed->is_string())
        text = printed->get<std::string>();
    else if (printed != nullptr && printed->is_number())
        text = json_text(*printed);
    else
        return {};
    const Json* source = find_member(&anchor, "source");
    if (source != nullptr && source->is_string() && source->get_ref<const std::string&>() == "inferred")
        return "[" + text + "]";
    return text;
}

// Any JSON number as a double; none for anything else.
std::optional<double> number_value(const Json* value) {
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

// "m:ss", or "h:mm:ss" from an hour on, of the whole seconds of x (0 for zero, negative and non-finite x).
std::string clock_text(double x) {
    std::uint64_t s = 0;
    if (std::isfinite(x) && x > 0)
        s = x >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x);
    const std::uint64_t h = s / 3600, m = (s % 3600) / 60, r = s % 60;
    if (s >= 3600)
        return fmt::format("{}:{:02}:{:02}", h, m, r);
    return fmt::format("{}:{:02}", m, r);
}

// The year from a date-part text: trimmed of white space, an optional '+' or '-', then only ASCII digits,
// within the signed 64-bit range. None otherwise. (The citation key reads years by a stricter rule of its
// own that refuses '+'; the two are kept apart on purpose.)
std::optional<std::int64_t> year_from_text(std::string_view text) {
    std::string_view s = base::trim_white_space(text);
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // A '-' is read with the digits so that the smallest value fits; a '+' is left out.
    std::string_view number = s.front() == '-' ? s : digits;
    std::int64_t year = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), year);
    if (ec != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return year;
}

// The year of the metadata: the first element of the first array of `issued`'s `date-parts`, a number
// (truncated and saturated) or a text (read by year_from_text). None for anything else.
std::optional<std::int64_t> citation_year(const Json& metadata) {
    const Json* parts = find_member(find_member(&metadata, "issued"), "date-parts");
    if (parts == nullptr || !parts->is_array() || parts->empty())
        return std::nullopt;
    const Json& first = (*parts)[0];
    if (!first.is_array() || first.empty())
        return std::nullopt;
    const Json& y = first[0];
    if (y.is_number())
        return saturating_int64(y);
    if (y.is_string())
        return year_from_text(y.get_ref<const std::string&>());
    return std::nullopt;
}

// The year text: a positive year in decimal, others as the era "BC" / "a. C." of the negated year, and
// "n.d." / "s. f." for none.
std::string year_text(std::optional<std::int64_t> year, bool english) {
    if (!year)
        return english ? "n.d." : "s. f.";
    if (*year >= 1)
        return fmt::format("{}", *year);
    // Negated in unsigned arithmetic: the smallest signed year has no signed negation.
    const std::uint64_t before = std::uint64_t{0} - static_cast<std::uint64_t>(*year);
    return fmt::format("{} {}", before, english ? "BC" : "a. C.");
}

// Whether the Spanish conjunction before a name is "e" rather than "y": the lower-cased name starts with
// "i", "í", "hi" or "hí", and what follows that is not a vowel (the name may end there).
bool spanish_e_before(const std::string& name) {
    const std::string lower = base::lower_case(name);
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < lower.size() && chars.size() < 3;)
        chars.push_back(base::next_code_point(lower, pos));
    auto is_i = [](char32_t c) { return c == U'i' || c == U'í'; };
    std::size_t prefix = 0;
    if (chars.size() >= 2 && chars[0] == U'h' && is_i(chars[1]))
        prefix = 2;
    else if (!chars.empty() && is_i(chars[0]))
        prefix = 1;
    else
        return false;
    if (chars.size() == prefix)
        return true;
    static constexpr std::u32string_view kVowels = U"aeiouáéíóúü";
    return kVowels.find(chars[prefix]) == std::u32string_view::npos;
}

// Who is cited: the author names (one, two joined by the conjunction, or the first "et al."), else the
// non-empty `title-short`, else the `title` up to its first ':' and trimmed (possibly empty).
std::string citation_who(const Json& metadata, bool english) {
    std::vector<std::string> names;
    const Json* authors = find_member(&metadata, "author");
    if (authors != nullptr && authors->is_array()) {
        for (const Json& a : *authors) {
            if (auto name = citation_name(a))
                names.push_back(std::move(*name));
        }
    }
    if (names.size() == 1)
        return names[0];
    if (names.size() == 2) {
        const char* conjunction = english ? "and" : spanish_e_before(names[1]) ? "e" : "y";
        return fmt::format("{} {} {}", names[0], conjunction, names[1]);
    }
    if (names.size() >= 3)
        return fmt::format("{} et al.", names[0]);
    if (const std::string* short_title = nonempty_text(find_member(&metadata, "title-short")))
        return *short_title;
    const Json* title = find_member(&metadata, "title");
    if (title == nullptr || !title->is_string())
        return {};
    std::string_view text = title->get_ref<const std::string&>();
    text = text.substr(0, text.find(':'));
    return std::string(base::trim_white_space(text));
}

// The singular and plural labels of an anchor's foliation: columns, leaves, or pages.
std::pair<const char*, const char*> folio_labels(const Json& anchor) {
    const Json* foliation = find_member(&anchor, "foliation");
    if (foliation != nullptr && foliation->is_string()) {
        const std::string& f = foliation->get_ref<const std::string&>();
        if (f == "column")
            return {"col.", "cols."};
        if (f == "leaf")
            return {"fol.", "fols."};
    }
    return {"p.", "pp."};
}

// The section locator: "§ " and the last heading of `path`, then the paragraph; none when neither is there.
std::optional<std::string> section_locator(const Json& anchor, bool english) {
    std::vector<std::string> parts;
    const Json* path = find_member(&anchor, "path");
    if (path != nullptr && path->is_array() && !path->empty()) {
        const Json& last = path->back();
        parts.push_back("§ " + (last.is_string() ? last.get<std::string>() : std::string()));
    }
    const Json* paragraph = find_member(&anchor, "paragraph");
    if (present(paragraph))
        parts.push_back(fmt::format("{} {}", english ? "para." : "párr.", member_text(paragraph)));
    if (parts.empty())
        return std::nullopt;
    return fmt::format("{}", fmt::join(parts, ", "));
}

// The time locator: the clock text of the anchor's `t0`, and of the end anchor's `t1` (else its `t0`) after
// "-" when the end anchor is a time anchor.
std::string time_locator(const Json& anchor, const Json* end) {
    std::string text = clock_text(number_value(find_member(&anchor, "t0")).value_or(0.0));
    const Json* end_type = find_member(end, "type");
    if (end_type != nullptr && end_type->is_string() && end_type->get_ref<const std::string&>() == "time") {
        auto to = number_value(find_member(end, "t1"));
        if (!to)
            to = number_value(find_member(end, "t0"));
        text += "-" + clock_text(to.value_or(0.0));
    }
    return text;
}

// The sheet locator: the sheet name, then one row or a range of rows.
std::string sheet_locator(const Json& anchor, bool english) {
    const Json* sheet = find_member(&anchor, "sheet");
    const std::string name = sheet != nullptr && sheet->is_string() ? sheet->get<std::string>() : std::string();
    const std::string from = member_text(find_member(&anchor, "row_from"));
    const std::string to = member_text(find_member(&anchor, "row_to"));
    if (from != to)
        return fmt::format("{}, {} {}-{}", name, english ? "rows" : "filas", from, to);
    return fmt::format("{}, {} {}", name, english ? "row" : "fila", from);
}

// The verse locator: "v. 3", or "vv. 3-7" when a different last line is given.
std::string verse_locator(const Json& anchor) {
    const std::string from = member_text(find_member(&anchor, "line_from"));
    const Json* line_to = find_member(&anchor, "line_to");
    if (present(line_to)) {
        const std::string to = member_text(line_to);
        if (to != from)
            return fmt::format("vv. {}-{}", from, to);
    }
    return fmt::format("v. {}", from);
}

// Equality as JSON values with number kinds kept apart (12 and 12.0 differ), where an integer is the same
// value whether it is held signed or unsigned.
bool same_value(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer() && a.is_number_unsigned() != b.is_number_unsigned()) {
        const Json& s = a.is_number_unsigned() ? b : a;
        const Json& u = a.is_number_unsigned() ? a : b;
        return s.get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return json_equal_strict(a, b);
}

// The end anchor when one is given: a null pointer and JSON null both mean none.
const Json* given_end(const Json* end) {
    return end != nullptr && !end->is_null() ? end : nullptr;
}

}  // namespace

bool spanish_forms(std::string_view language_tag) {
    const std::string_view primary = language_tag.substr(0, language_tag.find_first_of("-_"));
    return base::ascii_iequals(primary, "es");
}

std::optional<std::string> citation_name(const Json& author) {
    if (!author.is_object())
        return std::nullopt;
    if (const std::string* literal = nonempty_text(find_member(&author, "literal")))
        return *literal;
    if (const std::string* family = nonempty_text(find_member(&author, "family"))) {
        if (const std::string* particle = nonempty_text(find_member(&author, "non-dropping-particle")))
            return fmt::format("{} {}", *particle, *family);
        return *family;
    }
    if (const std::string* given = nonempty_text(find_member(&author, "given")))
        return *given;
    return std::nullopt;
}

std::string page_locator(const Json& anchor, const Json* end, bool english) {
    end = given_end(end);
    // The anchor, and the end anchor when its type equals the anchor's (both absent counts as equal).
    std::vector<const Json*> labelled;
    auto keep_when_printed = [&](const Json& a) {
        if (present(find_member(&a, "printed")))
            labelled.push_back(&a);
    };
    keep_when_printed(anchor);
    if (end != nullptr) {
        const Json* type = find_member(&anchor, "type");
        const Json* end_type = find_member(end, "type");
        const bool same_type = type == nullptr || end_type == nullptr ? type == end_type : same_value(*type, *end_type);
        if (same_type)
            keep_when_printed(*end);
    }
    if (labelled.empty())
        return english ? "n. pag." : "s. p.";
    const Json& first = *labelled.front();
    const Json& last = *labelled.back();
    const auto [first_one, first_many] = folio_labels(first);
    if (labelled.size() == 2 && !same_value(*find_member(&first, "printed"), *find_member(&last, "printed"))) {
        const auto [last_one, last_many] = folio_labels(last);
        if (std::string_view(first_one) == last_one && std::string_view(first_many) == last_many)
            return fmt::format("{} {}-{}", first_many, printed_text(first), printed_text(last));
        return fmt::format("{} {}-{} {}", first_one, printed_text(first), last_one, printed_text(last));
    }
    return fmt::format("{} {}", first_one, printed_text(first));
}

std::optional<std::string> citation_locator(const Json& anchor, const Json* end, bool english) {
    end = given_end(end);
    const Json* type_member = find_member(&anchor, "type");
    if (type_member == nullptr || !type_member->is_string())
        return std::nullopt;
    const std::string& type = type_member->get_ref<const std::string&>();
    if (type == "page")
        return page_locator(anchor, end, english);
    if (type == "section" || type == "web") {
        if (present(find_member(&anchor, "printed")))
            return page_locator(anchor, end, english);
        return section_locator(anchor, english);
    }
    if (type == "time")
        return time_locator(anchor, end);
    if (type == "slide")
        return fmt::format("{} {}", english ? "slide" : "diap.", member_text(find_member(&anchor, "n")));
    if (type == "sheet")
        return sheet_locator(anchor, english);
    if (type == "verse")
        return verse_locator(anchor);
    if (type == "canonical") {
        const Json* ref = find_member(&anchor, "ref");
        return ref != nullptr && ref->is_string() ? ref->get<std::string>() : std::string();
    }
    return std::nullopt;
}

std::string short_citation(const Json& anchor, const Json* end, const Json& metadata, bool english) {
    std::string text = "(" + citation_who(metadata, english) + ", " + year_text(citation_year(metadata), english);
    if (auto locator = citation_locator(anchor, end, english))
        text += ", " + *locator;
    return text + ")";
}

}  // namespace qorv
