// The part of a Reader that must stay put while the Reader value moves: the one-time blob-key set and
// the vector cache. Private to the library's sources.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "base/guarded.hpp"
#include "qorv/reader.hpp"
#include "qorv/vectors.hpp"

namespace qorv {

struct Reader::Shared {
    std::once_flag blob_keys_once;
    std::set<std::string> blob_keys;
    base::Guarded<VectorCache> vector_cache;
};

}  // namespace qorv
