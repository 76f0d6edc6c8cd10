// Vector ranking and the vector-only search. Stored vectors are decoded and scored several at a time, one
// SIMD lane per stored vector, so every similarity is bit for bit the plain loop's (each vector's sums run
// in index order, in double precision; this file is compiled without floating-point contraction). Sets
// are cached per Reader within its byte budget; a set that will not be cached is scored while it is read.
#include "qorv/search_vector.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "base/bounded_read.hpp"
#include "qorv/reader.hpp"
#include "qorv/search_lexical.hpp"
#include "qorv/sqlite.hpp"
#include "reader_shared.hpp"

namespace qorv {

namespace {

// Record id to tie-break key; the ids are the document's.
using KeyMap = FragmentNumberMap;

// The key of a record that has no fragment or unit of the ranked kind, and of every figure.
constexpr std::int64_t kNoKey = std::numeric_limits<std::int64_t>::max();
// Vector bytes scored at a time when a set is scored while it is read.
constexpr std::size_t kChunkBytes = std::size_t{8} << 20;
// Vector bytes below which one more thread is not worth starting.
constexpr std::size_t kBytesPerThread = std::size_t{1} << 20;
// Vector bytes a thread takes at a time.
constexpr std::size_t kBytesPerPiece = std::size_t{256} << 10;

// A little-endian IEEE half as a single-precision float (exact: subnormals, infinities and NaN payloads
// carried over).
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits = 0;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // A subnormal half is mant × 2^-24: shift the leading one up to the implicit place.
        std::uint32_t e = 113;
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mant & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

// The value of a stored component whose type is fixed at compile time.
template <Dtype D>
double decode(const unsigned char* p) {
    if constexpr (D == Dtype::F32) {
        const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        return static_cast<double>(std::bit_cast<float>(bits));
    } else if constexpr (D == Dtype::F16) {
        const auto bits = static_cast<std::uint16_t>(p[0] | p[1] << 8);
        return static_cast<double>(half_to_float(bits));
    } else {
        return static_cast<double>(static_cast<std::int8_t>(p[0])) / 127.0;
    }
}

// The plain loop for a type fixed at compile time.
template <Dtype D>
DotNorm plain_dot_and_norm(const double* query, std::size_t dims, const unsigned char* stored) {
    constexpr std::size_t kBytes = D == Dtype::F32 ? 4 : D == Dtype::F16 ? 2 : 1;
    // Local sums: the result object could alias the query in the compiler's view and stay in memory.
    double dot = 0;
    double vn2 = 0;
    for (std::size_t i = 0; i < dims; ++i) {
        const double c = decode<D>(stored + i * kBytes);
        dot += query[i] * c;
        vn2 += c * c;
    }
    return DotNorm{dot, vn2};
}

// What every scoring pass over a range of stored vectors needs.
struct ScoreJob {
    const unsigned char* base;  // the first vector's bytes
    std::size_t stride;         // bytes per vector
    std::size_t dims;
    const double* query;
    double qn2;
    bool normalized;
    double* sims;  // one output per vector
};

// Scores vectors [first, first + count) of a job one at a time with the plain loop.
template <Dtype D>
void score_plain(const ScoreJob& job, std::size_t first, std::size_t count) {
    for (std::size_t k = first; k < first + count; ++k) {
        const DotNorm dn = plain_dot_and_norm<D>(job.query, job.dims, job.base + k * job.stride);
        job.sims[k] = similarity_of(dn.dot, dn.vn2, job.qn2, job.normalized);
    }
}

#if defined(__x86_64__)

// Whether this processor has the instructions of the lane-per-vector scorer: AVX2 (with the system's
// support for its registers) and the half-precision conversions.
bool has_avx2() {
    static const bool ok = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
        return f16c && __builtin_cpu_supports("avx2");
    }();
    return ok;
}

// Four consecutive components of one stored vector as single-precision values (exact for every type).
template <Dtype D>
__attribute__((target("avx2,f16c"), always_inline)) inline __m128 load4(const unsigned char* p) {
    if constexpr (D == Dtype::F32) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else if constexpr (D == Dtype::F16) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, p, 8);
        return _mm_cvtph_ps(_mm_cvtsi64_si128(static_cast<long long>(bits)));
    } else {
        std::int32_t bits = 0;
        std::memcpy(&bits, p, 4);
        return _mm_cvtepi32_ps(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(bits)));
    }
}

// Four single-precision components (one per lane) as doubles with the type's value: i8 is divided by 127.0
// after the exact widening, as the plain loop does.
template <Dtype D>
__attribute__((target("avx2,f16c"), always_inline)) inline __m256d widen(__m128 c) {
    const __m256d d = _mm256_cvtps_pd(c);
    if constexpr (D == Dtype::I8)
        return _mm256_div_pd(d, _mm256_set1_pd(127.0));
    else
        return d;
}

// Adds one component to four lanes: dot += q × c and nn += c × c, multiply then add, as the plain loop.
__attribute__((target("avx2,f16c"), always_inline)) inline void accumulate(__m256d& dot, __m256d& nn, __m256d q,
                                                                           __m256d c) {
    dot = _mm256_add_pd(dot, _mm256_mul_pd(q, c));
    nn = _mm256_add_pd(nn, _mm256_mul_pd(c, c));
}

// Scores vectors [first, first + groups × 4G) of a job, 4G vectors at a time: lane j of accumulator h holds
// vector 4h + j of the group, and every lane adds its own vector's components in index order.
template <Dtype D, int G>
__attribute__((target("avx2,f16c"))) void score_lanes(const ScoreJob& job, std::size_t first, std::size_t groups) {
    constexpr std::size_t kBytes = D == Dtype::F32 ? 4 : D == Dtype::F16 ? 2 : 1;
    constexpr int kLanes = 4 * G;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t k0 = first + g * kLanes;
        const unsigned char* row[kLanes];
        for (int j = 0; j < kLanes; ++j)
            row[j] = job.base + (k0 + static_cast<std::size_t>(j)) * job.stride;
        __m256d dot[G];
        __m256d nn[G];
        for (int h = 0; h < G; ++h)
            dot[h] = nn[h] = _mm256_setzero_pd();

        // The next group's vectors are fetched into the cache while this group is scored.
        const bool ahead = g + 1 < groups;
        std::size_t i = 0;
        for (; i + 4 <= job.dims; i += 4) {
            const std::size_t off = i * kBytes;
            if (ahead && off % 64 == 0) {
                for (int j = 0; j < kLanes; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(row[j] + kLanes * job.stride + off), _MM_HINT_T0);
            }
            const __m256d q0 = _mm256_set1_pd(job.query[i]);
            const __m256d q1 = _mm256_set1_pd(job.query[i + 1]);
            const __m256d q2 = _mm256_set1_pd(job.query[i + 2]);
            const __m256d q3 = _mm256_set1_pd(job.query[i + 3]);
            for (int h = 0; h < G; ++h) {
                // Four components of four vectors, turned so that each register holds one component index.
                __m128 c0 = load4<D>(row[4 * h] + off);
                __m128 c1 = load4<D>(row[4 * h + 1] + off);
                __m128 c2 = load4<D>(row[4 * h + 2] + off);
                __m128 c3 = load4<D>(row[4 * h + 3] + off);
                _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
                accumulate(dot[h], nn[h], q0, widen<D>(c0));
                accumulate(dot[h], nn[h], q1, widen<D>(c1));
                accumulate(dot[h], nn[h], q2, widen<D>(c2));
                accumulate(dot[h], nn[h], q3, widen<D>(c3));
            }
        }
        for (; i < job.dims; ++i) {
            const __m256d q = _mm256_set1_pd(job.query[i]);
            for (int h = 0; h < G; ++h) {
                alignas(32) double c[4];
                for (int j = 0; j < 4; ++j)
                    c[j] = decode<D>(row[4 * h + j] + i * kBytes);
                accumulate(dot[h], nn[h], q, _mm256_load_pd(c));
            }
        }

        alignas(32) double dots[kLanes];
        alignas(32) double norms[kLanes];
        for (int h = 0; h < G; ++h) {
            _mm256_store_pd(dots + 4 * h, dot[h]);
            _mm256_store_pd(norms + 4 * h, nn[h]);
        }
        for (int j = 0; j < kLanes; ++j)
            job.sims[k0 + static_cast<std::size_t>(j)] = similarity_of(dots[j], norms[j], job.qn2, job.normalized);
    }
}

#endif

// Scores vectors [first, first + count) of a job: whole lane groups with SIMD where the processor has it,
// the rest with the plain loop.
template <Dtype D>
void score_range(const ScoreJob& job, std::size_t first, std::size_t count) {
#if defined(__x86_64__)
    constexpr int kGroups = 4;  // four registers of four lanes: sixteen vectors at a time
    if (has_avx2()) {
        const std::size_t groups = count / (4 * kGroups);
        score_lanes<D, kGroups>(job, first, groups);
        first += groups * 4 * kGroups;
        count -= groups * 4 * kGroups;
    }
#endif
    score_plain<D>(job, first, count);
}

// Scores vectors [first, first + count) of a job in its type.
void score_range(const ScoreJob& job, Dtype dtype, std::size_t first, std::size_t count) {
    switch (dtype) {
        case Dtype::F32:
            score_range<Dtype::F32>(job, first, count);
            return;
        case Dtype::F16:
            score_range<Dtype::F16>(job, first, count);
            return;
        case Dtype::I8:
            score_range<Dtype::I8>(job, first, count);
            return;
    }
}

// The squared norm of the query, summed in index order.
double squared_norm(std::span<const double> query) {
    double qn2 = 0;
    for (double v : query)
        qn2 += v * v;
    return qn2;
}

// The position of a double in the IEEE 754 total order, as a signed integer that orders the same way:
// negative values (NaN with the sign bit set included) have their magnitude bits turned around.
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The scored vectors of a set: parallel ids, keys and similarities.
struct Scored {
    const std::vector<std::string>* ids = nullptr;
    const std::vector<std::int64_t>* keys = nullptr;
    std::vector<double> sims;
};

// The first min(count, all) entries of a scored set in ranking order. The whole set is sorted only when
// all of it is asked for; otherwise a heap keeps the best `count` seen so far.
VectorRanking select_best(const Scored& scored, std::uint64_t count) {
    const std::vector<std::string>& ids = *scored.ids;
    const std::vector<std::int64_t>& keys = *scored.keys;
    const std::size_t n = scored.sims.size();
    std::vector<std::int64_t> order_key(n);
    for (std::size_t k = 0; k < n; ++k)
        order_key[k] = total_order_key(scored.sims[k]);
    // Whether vector a ranks before vector b: similarity descending, key ascending, id ascending by bytes.
    auto before = [&](std::size_t a, std::size_t b) {
        if (order_key[a] != order_key[b])
            return order_key[a] > order_key[b];
        if (keys[a] != keys[b])
            return keys[a] < keys[b];
        return std::string_view(ids[a]) < std::string_view(ids[b]);
    };

    std::vector<std::size_t> kept;
    if (count >= n) {
        kept.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            kept[k] = k;
        std::sort(kept.begin(), kept.end(), before);
    } else {
        // A heap whose top is the worst of the best `count` so far.
        kept.reserve(static_cast<std::size_t>(count));
        for (std::size_t k = 0; k < n && count > 0; ++k) {
            const std::size_t v = k;
            if (kept.size() < count) {
                kept.push_back(v);
                std::push_heap(kept.begin(), kept.end(), before);
            } else if (before(v, kept.front())) {
                std::pop_heap(kept.begin(), kept.end(), before);
                kept.back() = v;
                std::push_heap(kept.begin(), kept.end(), before);
            }
        }
        std::sort_heap(kept.begin(), kept.end(), before);
    }

    VectorRanking out;
    out.reserve(kept.size());
    for (std::size_t k : kept)
        out.push_back(VectorEntry{ids[k], scored.sims[k]});
    return out;
}

// The target text of a record kind in the document's dialect.
std::string_view stored_target_text(Dialect dialect, Target target) {
    if (dialect != Dialect::Legacy4)
        return target_text(target);
    switch (target) {
        case Target::Fragment:
            return "fragmento";
        case Target::Unit:
            return "unidad";
        case Target::Figure:
            return "figura";
    }
    return "fragmento";
}

// The checked space and query of a ranking.
struct Prepared {
    Space space;
    Dtype dtype = Dtype::F32;
    std::size_t stride = 0;
    std::vector<double> query;
};

// Looks the space up and checks its type, its dimensions and the query's length, in that order.
tl::expected<Prepared, QorvError> prepare(const Reader& reader, std::string_view space_id,
                                          std::span<const float> query) {
    auto space = reader.space(space_id);
    if (!space)
        return tl::unexpected(std::move(space.error()));
    if (!*space)
        return tl::unexpected(
            QorvError(QorvError::Kind::Vector, fmt::format("unknown space `{}`", base::clipped(space_id))));
    Prepared out;
    out.space = std::move(**space);
    auto dtype = parse_dtype(out.space.dtype);
    if (!dtype)
        return tl::unexpected(std::move(dtype.error()));
    out.dtype = *dtype;
    if (out.space.dims < 0)
        return tl::unexpected(QorvError(QorvError::Kind::Vector, "negative dims"));
    if (query.size() != static_cast<std::uint64_t>(out.space.dims)) {
        return tl::unexpected(
            QorvError(QorvError::Kind::Vector, fmt::format("query has {} dimensions, space `{}` has {}", query.size(),
                                                           base::clipped(out.space.id), out.space.dims)));
    }
    // The query exists in memory, so dims × 4 cannot overflow.
    out.stride = query.size() * dtype_bytes(out.dtype);
    out.query.assign(query.begin(), query.end());
    return out;
}

// What the cache gave for a key: the stored set, if any, and the bytes still free under the budget when
// it was looked at (0 when its lock is unusable: nothing will be stored).
struct Lookup {
    std::shared_ptr<const VectorSet> set;
    std::uint64_t room = 0;
};

Lookup look_up(const Reader& reader, const std::string& space_id, Target target) {
    Lookup out;
    auto cache = reader.vector_cache().lock();
    if (!cache)
        return out;
    out.set = (*cache)->find(space_id, target);
    const std::uint64_t total = (*cache)->cached_bytes();
    const std::uint64_t budget = (*cache)->budget();
    out.room = total > budget ? 0 : budget - total;
    return out;
}

// The tie-break keys of a record kind: fragment id to n, unit id to ord (a later unit wins), nothing for
// figures.
tl::expected<std::shared_ptr<const KeyMap>, QorvError> key_map(const Reader& reader, Target target) {
    switch (target) {
        case Target::Fragment:
            return reader.fragment_number_map();
        case Target::Unit: {
            auto units = reader.units();
            if (!units)
                return tl::unexpected(std::move(units.error()));
            auto map = std::make_shared<KeyMap>();
            map->reserve(units->size());
            for (Unit& unit : *units)
                (*map)[std::move(unit.id)] = unit.ord;
            return map;
        }
        case Target::Figure:
            break;
    }
    return std::make_shared<const KeyMap>();
}

// A set decoded on a miss: either the whole set (to be cached when it fits) or, when it outgrew the room
// the cache had, the ids and keys of every vector with the similarities scored while reading.
struct Loaded {
    std::shared_ptr<VectorSet> set;
    bool streamed = false;
    std::vector<double> sims;  // when streamed
};

// Reads the vectors of (space, target) on a miss. Rows are kept whole while they fit in `room`; past it
// the rows read so far and every later chunk of rows are scored and dropped, so memory stays bounded by
// the room and one chunk.
tl::expected<Loaded, QorvError> load(const Reader& reader, const Prepared& prep, Target target, std::uint64_t room,
                                     const VectorScoring& scoring) {
    auto keys = key_map(reader, target);
    if (!keys)
        return tl::unexpected(std::move(keys.error()));

    Loaded out;
    out.set = std::make_shared<VectorSet>();
    VectorSet& set = *out.set;
    set.stride = prep.stride;
    const ResolvedTable* table = reader.table(tables::vectors.logical);
    if (table == nullptr)
        return out;

    const std::string sql = "SELECT " + reader.column_expr(tables::vectors, "id") + ", " +
                            reader.column_expr(tables::vectors, "data") + " FROM \"" + table->name + "\" WHERE " +
                            reader.column_expr(tables::vectors, "space") + " = ?1 AND " +
                            reader.column_expr(tables::vectors, "target") + " = ?2";
    auto stmt = Statement::prepare(reader.connection(), sql);
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind_text(1, prep.space.id); !bound)
        return tl::unexpected(std::move(bound.error()));
    if (auto bound = stmt->bind_text(2, stored_target_text(reader.dialect(), target)); !bound)
        return tl::unexpected(std::move(bound.error()));

    const std::size_t stride = prep.stride;
    // One record of the kind has at most one vector in a valid document: room for that many, within the
    // cache's room, is set aside at once (pages not written cost no memory), so that the set is not copied
    // as it grows.
    if (stride > 0 && (*keys)->size() <= room / stride)
        set.data.reserve((*keys)->size() * stride);
    // Scores the rows whose bytes are in set.data (they follow the out.sims already scored), then drops them.
    auto score_and_drop = [&] {
        const std::size_t count = stride == 0 ? 0 : set.data.size() / stride;
        std::vector<double> sims =
            score_vectors(set.data, count, prep.dtype, prep.query, prep.space.normalized, scoring);
        out.sims.insert(out.sims.end(), sims.begin(), sims.end());
        set.data.clear();
    };

    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto id = row.column_utf8(0);
        if (!id)
            return tl::unexpected(std::move(id.error()));
        const std::string_view bytes = row.column_type(1) == SQLITE_BLOB ? row.column_bytes(1) : "";
        if (bytes.size() != stride) {
            return tl::unexpected(QorvError(
                QorvError::Kind::Vector,
                fmt::format("vector `{}` has {} bytes, expected {}", base::clipped(*id), bytes.size(), stride)));
        }
        auto key = (*keys)->find(*id);
        set.keys.push_back(key == (*keys)->end() ? kNoKey : key->second);
        set.ids.push_back(std::move(*id));

        if (!out.streamed && set.data.size() + stride > room) {
            // The set will not be cached: score what was kept and go on chunk by chunk.
            out.streamed = true;
            score_and_drop();
            std::string().swap(set.data);
            set.data.reserve(std::max(kChunkBytes, stride));
        }
        if (!out.streamed && set.data.size() + stride > set.data.capacity()) {
            // Grow geometrically, but never past the room the cache has.
            const std::uint64_t want = std::max<std::uint64_t>(set.data.capacity() * 2, kChunkBytes);
            set.data.reserve(
                static_cast<std::size_t>(std::max<std::uint64_t>(std::min(want, room), set.data.size() + stride)));
        }
        set.data.append(bytes);
        if (out.streamed && set.data.size() + stride > std::max(kChunkBytes, stride))
            score_and_drop();
        return {};
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    if (out.streamed) {
        score_and_drop();
        std::string().swap(set.data);
    }
    return out;
}

// The ranking shared by vector_ranked and vector_best: the first min(count, all) entries.
tl::expected<VectorRanking, QorvError> rank(const Reader& reader, std::string_view space_id,
                                            std::span<const float> query, Target target, std::uint64_t count,
                                            const VectorScoring& scoring) {
    auto prep = prepare(reader, space_id, query);
    if (!prep)
        return tl::unexpected(std::move(prep.error()));

    Lookup found = look_up(reader, prep->space.id, target);
    std::shared_ptr<const VectorSet> set = std::move(found.set);
    Scored scored;
    std::shared_ptr<VectorSet> loaded_set;
    if (set == nullptr) {
        auto loaded = load(reader, *prep, target, found.room, scoring);
        if (!loaded)
            return tl::unexpected(std::move(loaded.error()));
        loaded_set = std::move(loaded->set);
        if (loaded->streamed) {
            scored.sims = std::move(loaded->sims);
        } else {
            set = loaded_set;
            // The budget is checked again under the lock: another search may have stored a set meanwhile.
            if (auto cache = reader.vector_cache().lock())
                (*cache)->store(prep->space.id, target, set);
        }
    }
    if (set != nullptr) {
        if (count == 0)
            return VectorRanking{};
        scored.ids = &set->ids;
        scored.keys = &set->keys;
        scored.sims =
            score_vectors(set->data, set->ids.size(), prep->dtype, prep->query, prep->space.normalized, scoring);
    } else {
        scored.ids = &loaded_set->ids;
        scored.keys = &loaded_set->keys;
    }
    return select_best(scored, count);
}

}  // namespace

double decode_component(const unsigned char* bytes, Dtype dtype) {
    switch (dtype) {
        case Dtype::F32:
            return decode<Dtype::F32>(bytes);
        case Dtype::F16:
            return decode<Dtype::F16>(bytes);
        case Dtype::I8:
            return decode<Dtype::I8>(bytes);
    }
    return 0;
}

DotNorm dot_and_norm(std::span<const double> query, std::string_view stored, Dtype dtype) {
    // Only whole components that the stored bytes hold are read.
    const std::size_t dims = std::min(query.size(), stored.size() / dtype_bytes(dtype));
    const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
    switch (dtype) {
        case Dtype::F32:
            return plain_dot_and_norm<Dtype::F32>(query.data(), dims, p);
        case Dtype::F16:
            return plain_dot_and_norm<Dtype::F16>(query.data(), dims, p);
        case Dtype::I8:
            return plain_dot_and_norm<Dtype::I8>(query.data(), dims, p);
    }
    return {};
}

double similarity_of(double dot, double vn2, double qn2, bool normalized) {
    if (normalized)
        return dot;
    // A NaN norm is not 0 and goes into the division.
    if (qn2 == 0 || vn2 == 0)
        return 0;
    return dot / (std::sqrt(vn2) * std::sqrt(qn2));
}

std::vector<double> score_vectors(std::string_view data, std::size_t count, Dtype dtype, std::span<const double> query,
                                  bool normalized, const VectorScoring& scoring) {
    std::vector<double> sims(count);
    if (count == 0)
        return sims;
    const std::size_t stride = query.size() * dtype_bytes(dtype);
    // Only whole vectors that the bytes hold are scored; the others stay 0.
    if (stride > 0)
        count = std::min(count, data.size() / stride);
    const ScoreJob job{reinterpret_cast<const unsigned char*>(data.data()),
                       stride,
                       query.size(),
                       query.data(),
                       squared_norm(query),
                       normalized,
                       sims.data()};

    // The vectors are cut into pieces of about kBytesPerPiece; each thread (the caller's among them) takes
    // the next piece until none is left, so a thread that the machine slows down takes fewer.
    unsigned threads = scoring.threads != 0 ? scoring.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::size_t bytes = count * std::max<std::size_t>(stride, 1);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, bytes / kBytesPerThread)));
    // A whole number of lane groups per piece, so that only the set's last vectors take the plain loop.
    const std::size_t piece = (kBytesPerPiece / std::max<std::size_t>(stride, 1) / 64 + 1) * 64;
    std::atomic<std::size_t> next{0};
    auto work = [&job, dtype, count, piece, &next] {
        while (true) {
            const std::size_t first = next.fetch_add(piece, std::memory_order_relaxed);
            if (first >= count)
                return;
            score_range(job, dtype, first, std::min(piece, count - first));
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the others share the work
        }
    }
    work();
    for (std::thread& w : workers)
        w.join();
    return sims;
}

bool ranks_before(double a, std::int64_t key_a, std::string_view id_a, double b, std::int64_t key_b,
                  std::string_view id_b) {
    const std::int64_t ta = total_order_key(a);
    const std::int64_t tb = total_order_key(b);
    if (ta != tb)
        return ta > tb;
    if (key_a != key_b)
        return key_a < key_b;
    return id_a < id_b;
}

tl::expected<VectorRanking, QorvError> vector_ranked(const Reader& reader, std::string_view space_id,
                                                     std::span<const float> query, Target target,
                                                     const VectorScoring& scoring) {
    return rank(reader, space_id, query, target, std::numeric_limits<std::uint64_t>::max(), scoring);
}

tl::expected<VectorRanking, QorvError> vector_best(const Reader& reader, std::string_view space_id,
                                                   std::span<const float> query, Target target, std::uint64_t count,
                                                   const VectorScoring& scoring) {
    return rank(reader, space_id, query, target, count, scoring);
}

tl::expected<std::vector<Hit>, QorvError> vector_search(const Reader& reader, std::string_view space_id,
                                                        std::span<const float> query, Target target,
                                                        std::uint64_t limit, const VectorScoring& scoring) {
    auto kept = vector_best(reader, space_id, query, target, limit, scoring);
    if (!kept)
        return tl::unexpected(std::move(kept.error()));
    const std::string label = document_label(reader);
    std::vector<Hit> hits;
    hits.reserve(kept->size());

    if (target == Target::Fragment) {
        for (const VectorEntry& entry : *kept) {
            auto fragment = reader.fragment(entry.id);
            if (!fragment)
                return tl::unexpected(std::move(fragment.error()));
            if (*fragment)
                hits.push_back(fragment_hit(**fragment, label, entry.similarity, {"vector"}));
        }
        return hits;
    }

    // Units and figures are read whole and looked up by id; when two share an id, the later one wins.
    std::unordered_map<std::string_view, const Json*, base::TextHash, std::equal_to<>> anchors;
    std::vector<Unit> units;
    std::vector<Figure> figures;
    if (target == Target::Unit) {
        auto read = reader.units();
        if (!read)
            return tl::unexpected(std::move(read.error()));
        units = std::move(*read);
        for (const Unit& unit : units)
            anchors[unit.id] = &unit.anchor;
    } else {
        auto read = reader.figures();
        if (!read)
            return tl::unexpected(std::move(read.error()));
        figures = std::move(*read);
        for (const Figure& figure : figures)
            anchors[figure.id] = &figure.anchor;
    }
    for (const VectorEntry& entry : *kept) {
        auto it = anchors.find(entry.id);
        if (it != anchors.end())
            hits.push_back(record_hit(target, entry.id, *it->second, label, entry.similarity));
    }
    return hits;
}

tl::expected<std::shared_ptr<const FragmentNumberMap>, QorvError> Reader::fragment_number_map() const {
    std::lock_guard<std::mutex> lock(shared_->fragment_map_mutex);
    if (shared_->fragment_map != nullptr)
        return shared_->fragment_map;
    auto pairs = fragment_numbers(*this);
    if (!pairs)
        return tl::unexpected(std::move(pairs.error()));
    auto map = std::make_shared<FragmentNumberMap>();
    map->reserve(pairs->size());
    for (auto& [id, n] : *pairs)
        (*map)[std::move(id)] = n;  // a later pair wins
    shared_->fragment_map = map;
    return shared_->fragment_map;
}

}  // namespace qorv
