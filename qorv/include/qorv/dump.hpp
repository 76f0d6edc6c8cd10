// The dump of a document: its whole logical content as one canonical JSON value, and the content hash
// computed from it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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

// Receives a text piece by piece.
using TextSink = std::function<void(std::string_view piece)>;

// Writes the canonical text of the document's dump to `sink` while it reads the document, a row at a time:
// the same text as write_canonical of Reader::dump, without holding the rows (provenance rows, the blob digests
// and the per-space vector summaries excepted). With `without_seal` the meta members content_sha256,
// signature and signer are left out: the text the content hash is computed over. A failed read ends it with
// its error, after the text written so far.
tl::expected<void, QorvError> write_dump(const Reader& reader, const TextSink& sink, bool without_seal = false);

// The content hash of the document (content_hash of its dump), computed over the streamed text.
tl::expected<std::string, QorvError> document_content_hash(const Reader& reader);

}  // namespace qorv
