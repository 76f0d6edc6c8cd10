// The catalogue's lookups: an entry by id, the runnable entries, and the recommendation walk.
#include "qorv/infer/catalog.hpp"

namespace qorv::infer {

const CatalogEntry* entry(const Catalog& catalog, std::string_view id) {
    for (const CatalogEntry& e : catalog.models)
        if (e.id == id)
            return &e;
    return nullptr;
}

std::vector<CatalogEntry> runnable_entries(const Catalog& catalog) {
    std::vector<CatalogEntry> out;
    for (const CatalogEntry& e : catalog.models)
        if (e.engine == "llama.cpp" || e.engine == "server")
            out.push_back(e);
    return out;
}

// Walks the candidates in order, skipping unknown ids and entries that are not published "llama.cpp" ones.
std::optional<CatalogEntry> recommended(const Catalog& catalog, ModelKind kind, Platform platform,
                                        std::uint64_t memory) {
    const auto per_platform = catalog.recommendations.find(platform_name(platform));
    if (per_platform == catalog.recommendations.end())
        return std::nullopt;
    const auto candidates = per_platform->second.find(std::string(kind_name(kind)));
    if (candidates == per_platform->second.end())
        return std::nullopt;

    const std::uint64_t budget_mb = memory >> 21;  // half the memory, in MiB
    const CatalogEntry* last_eligible = nullptr;
    for (const std::string& id : candidates->second) {
        const CatalogEntry* e = entry(catalog, id);
        if (e == nullptr || e->engine != "llama.cpp" || !e->published)
            continue;
        if (memory == 0 || e->min_memory_mb <= budget_mb)
            return *e;
        last_eligible = e;
    }
    if (last_eligible == nullptr)
        return std::nullopt;
    return *last_eligible;
}

}  // namespace qorv::infer
