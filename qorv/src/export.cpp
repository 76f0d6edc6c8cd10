// Bibliography export: citation keys, CSL-JSON items and BibTeX entries built from CSL-JSON metadata.
#include "qorv/export.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qorv/canon.hpp"
#include "qorv/writer.hpp"

namespace qorv {

namespace {

using base::find_member;
using base::Json;

// A member that is a non-empty text or a number, as text (a number as its JSON text); none otherwise.
std::optional<std::string> text_or_number(const Json* value) {
    if (value == nullptr)
        return std::nullopt;
    if (value->is_string()) {
        if (value->get_ref<const std::string&>().empty())
            return std::nullopt;
        return value->get<std::string>();
    }
    if (value->is_number())
        return json_text(*value);
    return std::nullopt;
}

// The key year of a date-part text: trimmed of white space, an optional '-', then only ASCII digits, within
// the signed 64-bit range. A '+' is refused here, unlike in the citation's year.
std::optional<std::int64_t> key_year_from_text(std::string_view text) {
    const std::string_view s = base::trim_white_space(text);
    const std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::int64_t year = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), year);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return year;
}

// The BibTeX entry type of a CSL `type`.
const char* bibtex_type(const Json& item) {
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {"book", "book"},
        {"article-journal", "article"},
        {"article-magazine", "article"},
        {"article-newspaper", "article"},
        {"chapter", "incollection"},
        {"paper-conference", "inproceedings"},
        {"thesis", "phdthesis"},
        {"report", "techreport"},
    };
    const Json* type = find_member(item, "type");
    if (type != nullptr && type->is_string()) {
        for (const auto& [csl, bib] : kTypes) {
            if (type->get_ref<const std::string&>() == csl)
                return bib;
        }
    }
    return "misc";
}

// The plain fields taken over from CSL members, in the order they are written. Addresses keep the lighter
// escaping.
struct PlainField {
    const char* csl;
    const char* bibtex;
    bool address;
};
constexpr PlainField kPlainFields[] = {
    {"publisher", "publisher", false},
    {"publisher-place", "address", false},
    {"collection-title", "series", false},
    {"volume", "volume", false},
    {"issue", "number", false},
    {"page", "pages", false},
    {"edition", "edition", false},
    {"DOI", "doi", true},
    {"ISBN", "isbn", false},
    {"URL", "url", true},
    {"language", "language", false},
    {"note", "note", false},
};

// The suffix of the k-th occurrence (k from 1) of a repeated key: k in bijective base 26, "a" to "z".
std::string key_suffix(std::size_t k) {
    std::string reversed;
    while (k > 0) {
        --k;
        reversed += static_cast<char>('a' + k % 26);
        k /= 26;
    }
    return std::string(reversed.rbegin(), reversed.rend());
}

// Appends a JSON value as indented text: two spaces per level, one member or element per line.
void append_pretty(const Json& value, std::size_t depth, std::string& out) {
    const bool is_array = value.is_array();
    if ((!is_array && !value.is_object()) || value.empty()) {
        out += json_text(value);
        return;
    }
    out += is_array ? "[\n" : "{\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first)
            out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        if (!is_array) {
            out += json_text(Json(it.key()));
            out += ": ";
        }
        append_pretty(*it, depth + 1, out);
    }
    out += '\n';
    out.append(2 * depth, ' ');
    out += is_array ? ']' : '}';
}

}  // namespace

std::vector<Json> csl_items(std::span<const Document> documents) {
    std::vector<Json> items;
    items.reserve(documents.size());
    for (const Document& doc : documents) {
        const Json& meta = doc.metadata;
        Json item = Json::object();
        if (meta.is_object()) {
            // Copy the members; the last one takes the place of "qorv" when that is present. The keys are
            // unique already, so each member is appended: inserting by key searches the ordered object's
            // members before each one, which costs the square of their number on a document of many keys.
            auto& members = item.get_ref<Json::object_t&>();
            members.reserve(meta.size());
            auto internal = meta.find("qorv");
            auto last = meta.end();
            if (internal != meta.end())
                --last;
            for (auto it = meta.begin(); it != last; ++it) {
                const auto& from = it == internal ? last : it;
                members.emplace_back(from.key(), from.value());
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string key_letters(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    std::string decomposed;
    if (U_SUCCESS(status)) {
        icu::UnicodeString normal = nfkd->normalize(icu::UnicodeString::fromUTF8(text), status);
        if (U_SUCCESS(status))
            normal.toUTF8String(decomposed);
    }
    if (U_FAILURE(status))
        decomposed = std::string(text);  // only without ICU's data: the ASCII letters are kept all the same
    std::string letters;
    for (char c : decomposed) {
        if (c >= 'a' && c <= 'z')
            letters += c;
        else if (c >= 'A' && c <= 'Z')
            letters += static_cast<char>(c - 'A' + 'a');
    }
    return letters;
}

std::optional<std::string> key_year(const Json& item) {
    const Json* issued = find_member(item, "issued");
    const Json* parts = issued != nullptr ? find_member(*issued, "date-parts") : nullptr;
    if (parts == nullptr || !parts->is_array() || parts->empty())
        return std::nullopt;
    const Json& first = (*parts)[0];
    if (!first.is_array() || first.empty())
        return std::nullopt;
    const Json& y = first[0];
    std::optional<std::int64_t> year;
    if (y.is_number())
        year = saturating_int64(y);
    else if (y.is_string())
        year = key_year_from_text(y.get_ref<const std::string&>());
    if (!year)
        return std::nullopt;
    return fmt::format("{}", *year);
}

std::string citation_key_base(const Json& item) {
    std::string name;
    const Json* authors = find_member(item, "author");
    if (authors != nullptr && authors->is_array() && !authors->empty() && (*authors)[0].is_object()) {
        for (const char* key : {"family", "literal", "given"}) {
            if (auto text = text_or_number(find_member((*authors)[0], key))) {
                name = key_letters(*text);
                break;
            }
        }
    }
    if (name.empty()) {
        auto title = text_or_number(find_member(item, "title-short"));
        if (!title) {
            const Json* full = find_member(item, "title");
            if (full != nullptr && (full->is_string() || full->is_number()))
                title = full->is_string() ? full->get<std::string>() : json_text(*full);
        }
        // The first word only: the first run of characters that are not white space.
        const std::string& t = title ? *title : std::string();
        std::size_t pos = 0, begin = t.size(), end = t.size();
        while (pos < t.size()) {
            const std::size_t at = pos;
            const bool blank = base::is_unicode_white_space(base::next_code_point(t, pos));
            if (!blank && begin == t.size())
                begin = at;
            if (blank && begin != t.size()) {
                end = at;
                break;
            }
        }
        name = key_letters(std::string_view(t).substr(begin, end - begin));
    }
    if (name.empty())
        name = "anon";
    return name + key_year(item).value_or("nd");
}

std::vector<std::string> citation_keys(std::span<const Json> items) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    std::map<std::string, std::size_t> total;
    for (const Json& item : items) {
        keys.push_back(citation_key_base(item));
        ++total[keys.back()];
    }
    std::map<std::string, std::size_t> seen;
    for (std::string& key : keys) {
        if (total[key] > 1) {
            const std::size_t k = ++seen[key];
            key += key_suffix(k);
        }
    }
    return keys;
}

Json to_csl_json(std::span<const Document> documents) {
    std::vector<Json> items = csl_items(documents);
    const std::vector<std::string> keys = citation_keys(items);
    Json out = Json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i]["id"] = keys[i];  // an existing member keeps its place
        out.push_back(std::move(items[i]));
    }
    return out;
}

std::string csl_json_text(const Json& items) {
    std::string out;
    append_pretty(items, 0, out);
    return out;
}

std::optional<std::string> field_text(const Json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
        (value.is_array() && value.empty()))
        return std::nullopt;
    if (value.is_string())
        return value.get<std::string>();
    return json_text(value);
}

namespace {

// Which braces of a text have a partner in it ('{' before its '}', nested as usual). BibTeX counts every
// brace, escaped or not, when it looks for the end of a field, so a brace without a partner must not be
// written as a brace at all: it would end the field early or run it into the next entry.
std::vector<bool> paired_braces(std::string_view text) {
    std::vector<bool> paired(text.size(), false);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            open.push_back(i);
        } else if (text[i] == '}' && !open.empty()) {
            paired[open.back()] = paired[i] = true;
            open.pop_back();
        }
    }
    return paired;
}

// A brace as TeX text: escaped when it has a partner, else by its name.
void append_brace(std::string& out, char brace, bool paired) {
    if (paired) {
        out += '\\';
        out += brace;
    } else {
        out += brace == '{' ? "\\textbraceleft{}" : "\\textbraceright{}";
    }
}

// The text as one line of printable characters: every line break (CR LF, CR, LF or NEL) and each line or
// paragraph separator (U+2028, U+2029) made one space, and the other C0 controls but the tab, DEL and the C1
// controls (U+0080 to U+009F) dropped. A break inside a field ends TeX's line (a blank line is a paragraph break
// where none may be), and a raw NUL, DEL, form feed or C1 control (U+009B is a terminal's escape) is read
// differently by each BibTeX reader, or ends the text.
std::string fold_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        if (c == '\r' || c == '\n') {
            out += ' ';
        } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            out += ' ';
            i += 2;
        } else if (c == 0xc2 && i + 1 < text.size() && text[i + 1] == '\x85') {
            // NEL, the next-line control, which readers also take for a line break.
            out += ' ';
            i += 1;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            i += 1;  // another C1 control, two bytes in UTF-8
        } else if ((c >= 0x20 && c != 0x7f) || c == '\t') {
            out += text[i];
        }
    }
    return out;
}

// Whether a name part must be braced to stay one part of one name: BibTeX splits a name list at the word
// "and" (in any letter case) between white space, and a name at each comma, so a family name such as "Smith
// and Jones" would be read as two authors and "Smith, Jr" as a family name and a suffix.
bool name_part_needs_braces(std::string_view part) {
    if (part.find(',') != std::string_view::npos)
        return true;
    // The word is looked for between any white space, a no-break or em space among it: a reader that splits
    // at Unicode white space would split there too.
    bool after_blank = true;
    std::size_t pos = 0;
    while (pos < part.size()) {
        const std::size_t at = pos;
        const bool blank = base::is_unicode_white_space(base::next_code_point(part, pos));
        if (!blank && after_blank && at + 3 <= part.size() && (part[at] | 0x20) == 'a' &&
            (part[at + 1] | 0x20) == 'n' && (part[at + 2] | 0x20) == 'd') {
            std::size_t next = at + 3;
            if (next == part.size() || base::is_unicode_white_space(base::next_code_point(part, next)))
                return true;
        }
        after_blank = blank;
    }
    return false;
}

// A name part of a "family, given" name (controls already dropped): escaped, and braced when it holds what
// would split it.
std::string bibtex_name_part(const std::string& part) {
    const std::string escaped = bibtex_escape(part);
    return name_part_needs_braces(part) ? "{" + escaped + "}" : escaped;
}

// Whether the byte is a hexadecimal digit, in either letter case.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether an address may hold the byte raw: the unreserved characters and the delimiters of RFC 3986 ('%'
// only as the start of an escape, decided by the caller), but '$', which TeX reads as a switch to mathematics
// where a style prints the address as it stands.
bool allowed_in_address(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-._~:/?#[]@!&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string bibtex_escape(std::string_view text) {
    // TeX reads these as commands, parameters, math, comments or active characters; written plainly, a
    // metadata text such as "^^5cinput" would run TeX code where the bibliography is typeset.
    const std::string folded = fold_controls(text);
    const std::vector<bool> paired = paired_braces(folded);
    std::string out;
    out.reserve(folded.size());
    for (std::size_t i = 0; i < folded.size(); ++i) {
        const char c = folded[i];
        switch (c) {
            case '\\':
                out += "\\textbackslash{}";
                break;
            case '{':
            case '}':
                append_brace(out, c, paired[i]);
                break;
            case '#':
            case '$':
            case '%':
            case '&':
            case '_':
                out += '\\';
                out += c;
                break;
            case '^':
                out += "\\textasciicircum{}";
                break;
            case '~':
                out += "\\textasciitilde{}";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string bibtex_escape_address(std::string_view text) {
    // A style prints an address as it stands (a TeX escape such as "\textbraceright{}" would show literally),
    // and TeX reads "^^5c" as a backslash and a bare '%' as a comment: every byte an address may not hold raw
    // is percent-encoded instead, which keeps its meaning and leaves TeX nothing to read.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool escape_kept =
            c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]);
        if (escape_kept || allowed_in_address(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

std::string bibtex_title(std::string_view title) {
    const std::string folded = fold_controls(title);
    const std::string_view text = folded;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        if (base::is_unicode_white_space(base::next_code_point(text, pos))) {
            out.append(text.substr(at, pos - at));
            continue;
        }
        // A word: up to the next white space, noting whether it holds an upper-case letter.
        const std::size_t begin = at;
        bool upper = false;
        pos = at;
        while (pos < text.size()) {
            at = pos;
            const char32_t c = base::next_code_point(text, pos);
            if (base::is_unicode_white_space(c)) {
                pos = at;
                break;
            }
            upper = upper || u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER;
        }
        const std::string escaped = bibtex_escape(text.substr(begin, pos - begin));
        out += upper ? "{" + escaped + "}" : escaped;
    }
    return out;
}

std::optional<std::string> bibtex_names(const Json& names) {
    if (!names.is_array())
        return std::nullopt;
    std::vector<std::string> written;
    for (const Json& n : names) {
        if (!n.is_object())
            continue;
        // Each part is read as it will be written, without controls, and a part of controls or white space
        // alone (a tab, a no-break or an em space among it) counts as absent: BibTeX trims a name's parts, so
        // it would read an empty name, or a name without its family part.
        auto blank_as_none = [](std::string text) {
            return base::trim_white_space(text).empty() ? std::string() : text;
        };
        auto part = [&](const char* key) {
            return blank_as_none(fold_controls(text_or_number(find_member(n, key)).value_or("")));
        };
        if (const std::string literal = part("literal"); !literal.empty()) {
            written.push_back("{" + bibtex_escape(literal) + "}");
            continue;
        }
        const Json* family_member = find_member(n, "family");
        std::string family;
        if (family_member != nullptr && family_member->is_string())
            family = blank_as_none(fold_controls(family_member->get<std::string>()));
        else if (family_member != nullptr && family_member->is_number())
            family = json_text(*family_member);
        const std::string given = part("given");
        if (!family.empty()) {
            if (const std::string particle = part("non-dropping-particle"); !particle.empty())
                family = particle + " " + family;
        }
        if (!family.empty() && !given.empty())
            written.push_back(bibtex_name_part(family) + ", " + bibtex_name_part(given));
        else if (!family.empty())
            written.push_back("{" + bibtex_escape(family) + "}");
        else if (!given.empty())
            written.push_back("{" + bibtex_escape(given) + "}");
    }
    if (written.empty())
        return std::nullopt;
    return fmt::format("{}", fmt::join(written, " and "));
}

std::string bibtex_entry(const Json& item, std::optional<std::string_view> key) {
    const char* type = bibtex_type(item);
    std::vector<std::pair<std::string_view, std::string>> fields;
    auto text_of = [&](const char* name) -> std::optional<std::string> {
        const Json* value = find_member(item, name);
        return value != nullptr ? field_text(*value) : std::nullopt;
    };
    auto names_of = [&](const char* name) -> std::optional<std::string> {
        const Json* value = find_member(item, name);
        return value != nullptr ? bibtex_names(*value) : std::nullopt;
    };
    if (auto v = names_of("author"))
        fields.emplace_back("author", std::move(*v));
    if (auto v = names_of("editor"))
        fields.emplace_back("editor", std::move(*v));
    if (auto v = text_of("title"))
        fields.emplace_back("title", bibtex_title(*v));
    if (auto v = key_year(item))
        fields.emplace_back("year", std::move(*v));
    if (auto v = text_of("container-title"))
        fields.emplace_back(std::string_view(type) == "article" ? "journal" : "booktitle", bibtex_title(*v));
    for (const PlainField& f : kPlainFields) {
        if (auto v = text_of(f.csl))
            fields.emplace_back(f.bibtex, f.address ? bibtex_escape_address(*v) : bibtex_escape(*v));
    }

    std::string out = fmt::format("@{}{{", type);
    if (key)
        out += *key;
    else
        out += citation_key_base(item);
    out += ",\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += ",\n";
        out += fmt::format("  {} = {{{}}}", fields[i].first, fields[i].second);
    }
    out += "\n}\n";
    return out;
}

std::string to_bibtex(std::span<const Document> documents) {
    const std::vector<Json> items = csl_items(documents);
    const std::vector<std::string> keys = citation_keys(items);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += bibtex_entry(items[i], keys[i]);
    }
    return out;
}

}  // namespace qorv
