// Searching one document by words and meaning together: the lexical and the vector rankings fused by
// reciprocal rank, each fragment scoring 1/(r + 10) for its place r (from 1) in each ranking that found it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/error.hpp"
#include "qorv/hits.hpp"
#include "qorv/search_lexical.hpp"
#include "qorv/search_vector.hpp"

namespace qorv {

class Reader;

// The hybrid search: the first max(limit, 50) entries of the lexical ranking of `query` and of the vector
// ranking of fragments against `query_vector` in space `space_id`, fused by reciprocal rank, best first
// (fused score descending, then fragment number), at most `limit` fragment hits with via "lexical" and/or
// "vector" in that order. The first error of the steps is returned: the lexical ranking's, the vector
// ranking's, the fragment-number map's, then the fragment reading's; a limit of 0 still reports them.
tl::expected<std::vector<Hit>, QorvError> hybrid_search(const Reader& reader, std::string_view query,
                                                        std::span<const float> query_vector,
                                                        std::string_view space_id, std::uint64_t limit,
                                                        const VectorScoring& scoring = {});
// The same for a query made ready before.
tl::expected<std::vector<Hit>, QorvError> hybrid_search(const Reader& reader, const PreparedQuery& query,
                                                        std::span<const float> query_vector, std::string_view space_id,
                                                        std::uint64_t limit, const VectorScoring& scoring = {});

}  // namespace qorv
