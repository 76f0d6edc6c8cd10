// The dump of a document: its whole logical content as one canonical JSON value, and the content hash
// computed from it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "qorv/error.hpp"
#include "qorv/reader.hpp"

namespace qorv {

// The `vectors` member of a dump: per space with vector rows, its row count and the digest of its data.
tl::expected<base::Json, QorvError> vectors_summary(const Reader& reader);

// For each row, in order: its canonical text and canonical value, both without the `document` member.
std::vector<std::pair<std::string, base::Json>> rows_without_document(const std::vector<base::Json>& rows);

// The content hash of a dump: the SHA-256 (64 lower-case hex digits) of its canonical text without the
// seal members of its meta map.
std::string content_hash(const base::Json& dump);

}  // namespace qorv
