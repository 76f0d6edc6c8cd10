// Searching one document by meaning: the records of one kind ranked by their similarity to a query vector
// computed in one of the document's embedding spaces, over the stored f32, f16 and i8 vectors and the
// Reader's byte-budgeted cache of decoded sets, and the vector-only search that turns the best into hits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/error.hpp"
#include "qorv/hits.hpp"
#include "qorv/vectors.hpp"
#include "qorv/writer.hpp"

namespace qorv {

class Reader;

// One ranked record: its id and its similarity to the query.
struct VectorEntry {
    std::string id;
    double similarity = 0;

    bool operator==(const VectorEntry&) const = default;
};

// Best first: similarity descending (IEEE total order, so a NaN with the sign bit clear ranks above every
// number and one with the sign bit set below), then the record's key (fragment `n`, unit `ord`) ascending,
// then the id ascending by bytes.
using VectorRanking = std::vector<VectorEntry>;

// How the scoring runs; no setting changes a result.
struct VectorScoring {
    unsigned threads = 0;  // threads that score one set; 0 gives one per core
};

// The dot product of a query and a stored vector, and the stored vector's sum of squares.
struct DotNorm {
    double dot = 0;
    double vn2 = 0;
};

// The value of one stored component as a double: f32 and f16 (through single precision) widened, an i8
// byte as a signed integer divided by 127.0.
double decode_component(const unsigned char* bytes, Dtype dtype);

// The plain loop over one stored vector of `query.size()` components in `dtype`: every component decoded,
// dot += query[i] × component and vn2 += component × component in index order, in double precision.
DotNorm dot_and_norm(std::span<const double> query, std::string_view stored, Dtype dtype);

// The similarity of a stored vector with dot product `dot` and sum of squares `vn2` to a query with sum of
// squares `qn2`: the dot product in a normalized space; else 0 when either norm is 0, else the cosine.
double similarity_of(double dot, double vn2, double qn2, bool normalized);

// The similarities of `count` vectors stored back to back in `data` (`query.size()` components each), in
// order. Each equals the plain loop's bit for bit: several stored vectors are scored at once, one SIMD lane
// each, and the sets are split between threads, but no vector's sums are ever reordered.
std::vector<double> score_vectors(std::string_view data, std::size_t count, Dtype dtype,
                                  std::span<const double> query, bool normalized, const VectorScoring& scoring = {});

// Whether similarity `a` of a record with key `key_a` and id `id_a` ranks before similarity `b` of record
// (`key_b`, `id_b`): the strict order of VectorRanking.
bool ranks_before(double a, std::int64_t key_a, std::string_view id_a, double b, std::int64_t key_b,
                  std::string_view id_b);

// The ranking of every stored vector of kind `target` in space `space_id` against `query`, or the first
// error met: the space's reading error; Vector "unknown space `{}`", "unknown dtype `{}`", "negative dims",
// "query has {} dimensions, space `{}` has {}"; the key map's reading error; the vectors statement's Sqlite
// error; Vector "vector `{}` has {} bytes, expected {}". No vectors table or no rows give an empty ranking.
// A set is decoded once and kept in the Reader's cache while the budget allows; a set over the budget is
// scored while it is read, in bounded memory.
tl::expected<VectorRanking, QorvError> vector_ranked(const Reader& reader, std::string_view space_id,
                                                     std::span<const float> query, Target target,
                                                     const VectorScoring& scoring = {});

// The first min(count, all) entries of vector_ranked, in its order and with its errors, selected without
// sorting the rest.
tl::expected<VectorRanking, QorvError> vector_best(const Reader& reader, std::string_view space_id,
                                                   std::span<const float> query, Target target, std::uint64_t count,
                                                   const VectorScoring& scoring = {});

// The vector-only search: the best `limit` records of kind `target` as hits with via "vector" and their
// similarity as the score, in rank order. Ranked ids without a record are skipped; a limit of 0 gives no
// hits but still reports the ranking's errors. Record reading errors are returned unchanged.
tl::expected<std::vector<Hit>, QorvError> vector_search(const Reader& reader, std::string_view space_id,
                                                        std::span<const float> query, Target target,
                                                        std::uint64_t limit, const VectorScoring& scoring = {});

}  // namespace qorv
