// The `cite` and `export` subcommands of the `qorv` tool: the author-date citation of a place in a
// document, and the document's reference as BibTeX or CSL-JSON.
#pragma once

#include <span>
#include <string_view>

// Runs `qorv cite FILE ANCHOR [END] [--lang TAG]`: prints the citation of the anchor (and end anchor), both
// given as JSON text, with the document's metadata; Spanish forms when TAG's primary subtag is "es", English
// otherwise (also without --lang). Returns 0, 1 when the document or an anchor cannot be read, -1 when the
// arguments do not fit.
int run_cite(std::span<const std::string_view> args);

// Runs `qorv export FILE --format bibtex|csl`: prints the document's BibTeX entry, or its CSL-JSON array
// pretty-printed. Returns 0, 1 when the document cannot be read, -1 when the arguments do not fit.
int run_export(std::span<const std::string_view> args);
