// The media document of the resource benchmarks: one video blob of random bytes, inserted through SQLite so
// that no image of it is ever held whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace bench {

// Writes the document with a blob "medio" of `bytes` bytes to `path`; the error text, or "" on success.
inline std::string make_media_document(const std::string& path, std::uint64_t bytes) {
    auto w = qorv::Writer::create();
    if (!w)
        return w.error().to_string();
    qorv::Document d = testkit::document_record("medio", std::string(64, 'c'));
    d.kind = "video";
    d.source_ref = "blob:medio";
    d.mime = "video/mp4";
    if (!w->set_document(d))
        return "cannot build the document";
    if (auto saved = w->save(path); !saved)
        return saved.error().to_string();
    testkit::make_db(path, fmt::format("INSERT INTO blobs VALUES ('medio', 'video/mp4', '', randomblob({}));", bytes));
    return {};
}

}  // namespace bench
