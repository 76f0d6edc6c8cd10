// Search hits: what a search of one document returns (a fragment, unit or figure with its score, the
// rankings that found it, its anchor and a ready anchor URI), the document label that names the document
// inside anchor URIs, and the builders every search uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "qorv/vectors.hpp"

namespace qorv {

class Reader;
struct Fragment;

// One search result of one document.
struct Hit {
    std::string id;                // id of the fragment, unit or figure
    std::vector<std::string> via;  // the rankings that found it: "lexical", "vector", or both in that order
    std::string anchor_uri;        // "qorv:<label>#<parts>" of the record's place
    base::Json anchor;             // copy of the record's (start) anchor
    double score = 0;              // bm25 value or match count, similarity, or fused score
    Target target = Target::Fragment;

    bool operator==(const Hit&) const = default;
};

// The label naming the document inside anchor URIs: "sha256-" and the lower-cased `source_sha256` of the
// document row, or "unknown" when the row cannot be read (the error is dropped). Never fails.
std::string document_label(const Reader& reader);

// A hit for a fragment: its id, the given via labels, the anchor URI of its anchor and end anchor (an
// `anchor_end` of JSON null counts as none) under `label`, a copy of its start anchor, the score.
Hit fragment_hit(const Fragment& fragment, std::string_view label, double score, std::vector<std::string> via);

// A hit for a unit or a figure found by vector search: via "vector", the anchor URI of the anchor alone.
Hit record_hit(Target target, std::string_view id, const base::Json& anchor, std::string_view label, double score);

// A hit as one JSON object with the members, in order, "id", "via", "anchor_uri", "anchor", "score" and
// "target" (the target text "fragment", "unit" or "figure"). A score that is not finite becomes null.
base::Json to_json(const Hit& hit);

}  // namespace qorv
