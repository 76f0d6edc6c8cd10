// Bibliography export: BibTeX entries and CSL-JSON items from the documents' CSL-JSON metadata, each with a
// citation key unique within the exported list, in the order given. Pure functions that cannot fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "qorv/records.hpp"

namespace qorv {

// The CSL items of the documents: a copy of each metadata object (an empty object for metadata of any other
// kind) without its internal member "qorv"; removing it moves the last member into its place.
std::vector<base::Json> csl_items(std::span<const Document> documents);

// The lower-case ASCII letters of a text after compatibility decomposition: "García" gives "garcia",
// "O'Brien" "obrien"; digits, marks, punctuation and other scripts are dropped.
std::string key_letters(std::string_view text);

// The year part of a key: the first date part of `issued` as a decimal integer (a number truncated and
// saturated to 64 bits; a text trimmed, with an optional '-' and digits only, so "0050" gives "50" and
// "+2020" none). None when the item has no such year.
std::optional<std::string> key_year(const base::Json& item);

// The key before any suffix: the first author's letters (else the first word of the short title or title,
// else "anon") followed by key_year, or "nd" without a year.
std::string citation_key_base(const base::Json& item);

// One key per item: the base key, and for a base key that several items share, a suffix counting its
// occurrences in bijective base 26 ("a" .. "z", "aa", "ab", ...), the first occurrence included.
std::vector<std::string> citation_keys(std::span<const base::Json> items);

// The CSL items of the documents, each with its member `id` set to its key (kept in place when present,
// else added last), as one JSON array.
base::Json to_csl_json(std::span<const Document> documents);

// The CSL-JSON array as pretty-printed JSON text with two-space indentation, numbers written as the JSON
// writer writes them (see json_text).
std::string csl_json_text(const base::Json& items);

// The value text of a field: none for null, an empty text or an empty array; a text itself; any other
// value its compact JSON text.
std::optional<std::string> field_text(const base::Json& value);

// A text made safe for a BibTeX field read by TeX: '\' becomes "\textbackslash{}", braces "\{" and "\}",
// '#', '$', '%', '&' and '_' get a backslash, '^' becomes "\textasciicircum{}" and '~'
// "\textasciitilde{}"; every line break (CR LF, CR, LF or NEL) and line or paragraph separator becomes one
// space, and the other C0 and C1 controls but the tab, and DEL, are dropped. Everything else is kept.
std::string bibtex_escape(std::string_view text);

// An address (the `url` and `doi` fields) as it may stand in a field that styles print as an address:
// every byte RFC 3986 does not allow raw (white space and line breaks, '^', '\', braces, '<', '>', '"', a
// '%' not followed by two hexadecimal digits, every byte of a non-ASCII character, ...) and '$', which TeX
// reads as mathematics, percent-encoded, so it decodes back to the stored value and holds nothing TeX reads.
std::string bibtex_escape_address(std::string_view text);

// A title for BibTeX: each word (a run of non-white-space characters) escaped, and wrapped in braces when
// it holds an upper-case letter so that styles keep its capitals; white space kept as it is, except that
// each line break becomes one space.
std::string bibtex_title(std::string_view title);

// The names of a CSL name array joined with " and ": "family, given", or a lone literal, family or given
// name in braces; a part of controls or white space alone counts as absent. None when the value is not an
// array or yields no name.
std::optional<std::string> bibtex_names(const base::Json& names);

// One BibTeX entry of a CSL item under `key` (the item's base key when none is given), ending in a line
// feed.
std::string bibtex_entry(const base::Json& item, std::optional<std::string_view> key = std::nullopt);

// The BibTeX entries of the documents, in order, joined with a line feed; empty text for no documents.
std::string to_bibtex(std::span<const Document> documents);

}  // namespace qorv
