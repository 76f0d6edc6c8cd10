// Author-date citations of a place in a document: "(who, year, locator)" in English or Spanish forms, from
// the document's CSL-JSON metadata and the anchor (and optional end anchor) of the place. Pure functions:
// whatever is missing or mistyped yields a fallback text, never an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qorv {

// Whether a language tag asks for Spanish forms: its primary subtag (the text up to the first '-' or '_',
// or the whole tag) is "es" in any ASCII letter case, as in "es", "ES", "es-ES", "es_MX". Every other tag,
// the empty one included, asks for English.
bool spanish_forms(std::string_view language_tag);

// The whole citation: "(" who ", " year [", " locator] ")". `end` is the end anchor of a cited range (a null
// pointer or a JSON null for none); `metadata` is the document's CSL-JSON object (anything else gives an
// empty who and no year); `english` picks the English forms, else the Spanish ones.
std::string short_citation(const base::Json& anchor, const base::Json* end, const base::Json& metadata, bool english);

// The locator of an anchor by its `type` (page, section, web, time, slide, sheet, verse, canonical), or none
// when the anchor is not an object, has no text `type`, or its type yields no locator.
std::optional<std::string> citation_locator(const base::Json& anchor, const base::Json* end, bool english);

// The page locator from the printed labels of the anchor and of an end anchor of the same type: "p. 12",
// "pp. 12-14", "col. 3", "fols. 3r-4v", "p. 12-col. 3", "p. [iv]" for an inferred label, and "n. pag." /
// "s. p." when neither carries a label.
std::string page_locator(const base::Json& anchor, const base::Json* end, bool english);

// The cited name of one element of a CSL `author` array: `literal`, else `family` (after a
// `non-dropping-particle`), else `given`, each only when a non-empty text; none otherwise.
std::optional<std::string> citation_name(const base::Json& author);

}  // namespace qorv
