// Search hits: the document label and the builders that turn a fragment, unit or figure into a hit with its
// anchor URI. Pure functions apart from the one read of the document row.
#include "qorv/hits.hpp"

#include <cmath>
#include <utility>

#include "qorv/anchors.hpp"
#include "qorv/reader.hpp"
#include "qorv/records.hpp"

namespace qorv {

std::string document_label(const Reader& reader) {
    auto document = reader.document();
    if (!document)
        return "unknown";
    return sha256_id(document->source_sha256);
}

Hit fragment_hit(const Fragment& fragment, std::string_view label, double score, std::vector<std::string> via) {
    // An end anchor of JSON null means the fragment has none.
    const base::Json* end = nullptr;
    if (fragment.anchor_end && !fragment.anchor_end->is_null())
        end = &*fragment.anchor_end;
    Hit hit;
    hit.id = fragment.id;
    hit.via = std::move(via);
    hit.anchor_uri = write_anchor_uri(Locator::from_anchor(fragment.anchor, end), label);
    hit.anchor = fragment.anchor;
    hit.score = score;
    hit.target = Target::Fragment;
    return hit;
}

Hit record_hit(Target target, std::string_view id, const base::Json& anchor, std::string_view label, double score) {
    Hit hit;
    hit.id = std::string(id);
    hit.via = {"vector"};
    hit.anchor_uri = write_anchor_uri(Locator::from_anchor(anchor), label);
    hit.anchor = anchor;
    hit.score = score;
    hit.target = target;
    return hit;
}

base::Json to_json(const Hit& hit) {
    base::Json out = base::Json::object();
    out["id"] = hit.id;
    out["via"] = hit.via;
    out["anchor_uri"] = hit.anchor_uri;
    out["anchor"] = hit.anchor;
    out["score"] = std::isfinite(hit.score) ? base::Json(hit.score) : base::Json(nullptr);
    out["target"] = std::string(target_text(hit.target));
    return out;
}

}  // namespace qorv
