// An incremental read of one blob kept open from one piece to the next, so that a long stream finds each
// next piece without walking the blob's chain of overflow pages from its start again.
#pragma once

#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "qorv/reader.hpp"

struct sqlite3_blob;

namespace qorv {

// Reads pieces of the blob an extent describes. Every call, the destructor included, must be made while the
// caller holds whatever guards the Reader (the document's lock), like every other use of the Reader; the
// Reader must outlive the cursor.
class BlobCursor {
public:
    BlobCursor(const Reader& reader, BlobExtent blob) : reader_(&reader), blob_(std::move(blob)) {}
    BlobCursor(const BlobCursor&) = delete;
    BlobCursor& operator=(const BlobCursor&) = delete;
    ~BlobCursor();

    // The bytes [offset, offset + out.size()), as Reader::read_blob_range gives them; the incremental-read
    // handle is opened on first use and kept.
    tl::expected<void, QorvError> read(std::uint64_t offset, std::span<char> out);

private:
    const Reader* reader_;
    BlobExtent blob_;
    sqlite3_blob* handle_ = nullptr;
};

}  // namespace qorv
