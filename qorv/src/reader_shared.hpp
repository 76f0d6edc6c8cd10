// The part of a Reader that must stay put while the Reader value moves: the one-time blob-key set, the
// fragment-number map, the vector cache and the kept blob handles. Private to the library's sources.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/guarded.hpp"
#include "blob_handles.hpp"
#include "qorv/reader.hpp"
#include "qorv/vectors.hpp"

namespace qorv {

struct Reader::Shared {
    std::once_flag blob_keys_once;
    std::set<std::string> blob_keys;
    base::Guarded<VectorCache> vector_cache;
    // The fragment-number map, set once it has been read whole (a failed read leaves it null).
    std::mutex fragment_map_mutex;
    std::shared_ptr<const std::unordered_map<std::string, std::int64_t>> fragment_map;
    // Incremental-read handles of blobs, closed with this part, before the Reader's connection.
    KeptBlobHandles blob_handles;
};

}  // namespace qorv
