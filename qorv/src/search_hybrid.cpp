// Hybrid search: reciprocal-rank fusion of the lexical and vector rankings of one document's fragments.
#include "qorv/search_hybrid.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "qorv/reader.hpp"
#include "qorv/search_lexical.hpp"

namespace qorv {

namespace {

// Candidates each ranking gives at the least, whatever the limit.
constexpr std::uint64_t kMinPool = 50;

// One fused fragment.
struct Fused {
    std::int64_t n = 0;
    double score = 0;
    bool in_lexical = false;
    bool in_vector = false;
};

// The contribution of ranking place `r`, counted from 1.
double place_score(std::size_t r) { return 1.0 / static_cast<double>(r + 10); }

}  // namespace

tl::expected<std::vector<Hit>, QorvError> hybrid_search(const Reader& reader, std::string_view query,
                                                        std::span<const float> query_vector,
                                                        std::string_view space_id, std::uint64_t limit,
                                                        const VectorScoring& scoring) {
    return hybrid_search(reader, prepare_query(query), query_vector, space_id, limit, scoring);
}

tl::expected<std::vector<Hit>, QorvError> hybrid_search(const Reader& reader, const PreparedQuery& query,
                                                        std::span<const float> query_vector, std::string_view space_id,
                                                        std::uint64_t limit, const VectorScoring& scoring) {
    const std::uint64_t pool = std::max(limit, kMinPool);
    auto lexical = lexical_ranked(reader, query, pool);
    if (!lexical)
        return tl::unexpected(std::move(lexical.error()));
    auto vector = vector_best(reader, space_id, query_vector, Target::Fragment, pool, scoring);
    if (!vector)
        return tl::unexpected(std::move(vector.error()));
    // Read once per Reader and kept: the map does not change while the document is open.
    auto numbers = reader.fragment_number_map();
    if (!numbers)
        return tl::unexpected(std::move(numbers.error()));
    const auto& number_of = **numbers;

    std::vector<Fused> fused;
    std::unordered_map<std::int64_t, std::size_t> slot;  // n to its place in `fused`
    auto entry = [&](std::int64_t n) -> Fused& {
        auto [it, added] = slot.try_emplace(n, fused.size());
        if (added)
            fused.push_back(Fused{n});
        return fused[it->second];
    };
    for (std::size_t i = 0; i < lexical->size(); ++i) {
        Fused& f = entry((*lexical)[i].n);
        f.score += place_score(i + 1);
        f.in_lexical = true;
    }
    // An id without a fragment number adds nothing but still takes its place.
    for (std::size_t i = 0; i < vector->size(); ++i) {
        auto it = number_of.find((*vector)[i].id);
        if (it == number_of.end())
            continue;
        Fused& f = entry(it->second);
        f.score += place_score(i + 1);
        f.in_vector = true;
    }

    // Fused score descending, then n ascending; only the kept entries are put in order.
    auto before = [](const Fused& a, const Fused& b) {
        if (a.score > b.score)
            return true;
        if (b.score > a.score)
            return false;
        return a.n < b.n;
    };
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, fused.size()));
    std::partial_sort(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(kept), fused.end(), before);
    fused.resize(kept);

    std::vector<std::int64_t> ns;
    ns.reserve(kept);
    for (const Fused& f : fused) ns.push_back(f.n);
    auto fragments = reader.fragments_by_n(ns);
    if (!fragments)
        return tl::unexpected(std::move(fragments.error()));
    const std::string label = document_label(reader);

    std::vector<Hit> hits;
    hits.reserve(kept);
    for (const Fused& f : fused) {
        auto it = fragments->find(f.n);
        if (it == fragments->end())
            continue;
        std::vector<std::string> via;
        if (f.in_lexical)
            via.emplace_back("lexical");
        if (f.in_vector)
            via.emplace_back("vector");
        hits.push_back(fragment_hit(it->second, label, f.score, std::move(via)));
    }
    return hits;
}

}  // namespace qorv
