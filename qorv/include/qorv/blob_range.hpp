// Piece-by-piece reading of one blob: each piece goes through the incremental-read handle the Reader keeps
// open for the blob, so that a long stream, or a range far into the blob, never walks the blob's chain of
// overflow pages from its start again.
#pragma once

#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "qorv/reader.hpp"

namespace qorv {

// Reads pieces of the blob an extent describes. Every call must be made while the caller holds whatever
// guards the Reader (the document's lock), like every other use of the Reader; the Reader must outlive the
// cursor.
class BlobCursor {
public:
    BlobCursor(const Reader& reader, BlobExtent blob) : reader_(&reader), blob_(std::move(blob)) {}
    BlobCursor(const BlobCursor&) = delete;
    BlobCursor& operator=(const BlobCursor&) = delete;
    ~BlobCursor() = default;

    // The bytes [offset, offset + out.size()), as Reader::read_blob_range gives them.
    tl::expected<void, QorvError> read(std::uint64_t offset, std::span<char> out);

private:
    const Reader* reader_;
    BlobExtent blob_;
};

}  // namespace qorv
