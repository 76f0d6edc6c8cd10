// The stored vector rows of one space as the Reader gives them, the record-kind words, and the byte-budgeted
// cache of decoded vector sets.
#include "qorv/vectors.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/legacy.hpp"
#include "qorv/reader.hpp"
#include "qorv/sqlite.hpp"

namespace qorv {

// The word a record kind is stored under.
std::string_view target_text(Target t) {
    switch (t) {
        case Target::Fragment:
            return "fragment";
        case Target::Unit:
            return "unit";
        case Target::Figure:
            return "figure";
    }
    return "fragment";
}

// The set cached for (space, target), or null.
std::shared_ptr<const VectorSet> VectorCache::find(const std::string& space, Target target) const {
    auto it = sets_.find(std::pair(space, target));
    return it == sets_.end() ? nullptr : it->second;
}

// Keeps a non-empty set that still fits the budget under (space, target); the byte total only grows.
bool VectorCache::store(const std::string& space, Target target, std::shared_ptr<const VectorSet> set) {
    if (set == nullptr || set->data.empty())
        return false;
    std::uint64_t n = set->data.size();
    if (cached_bytes_ > budget_ || n > budget_ - cached_bytes_)
        return false;
    sets_[std::pair(space, target)] = std::move(set);
    cached_bytes_ += n;
    return true;
}

// The vectors stored for one space, read by typed columns in the order of target text then id; legacy kinds
// come back in format-5 words, in the order of their stored texts.
tl::expected<std::vector<VectorRow>, QorvError> Reader::vectors_of_space(std::string_view space_id) const {
    std::vector<VectorRow> out;
    const ResolvedTable* table = this->table(tables::vectors.logical);
    if (table == nullptr)
        return out;

    std::string target_expr = column_expr(tables::vectors, "target");
    std::string id_expr = column_expr(tables::vectors, "id");
    std::string sql = "SELECT " + target_expr + ", " + id_expr + ", " + column_expr(tables::vectors, "data") +
                      " FROM \"" + table->name + "\" WHERE " + column_expr(tables::vectors, "space") +
                      " = ?1 ORDER BY " + target_expr + ", " + id_expr;
    auto stmt = Statement::prepare(connection(), sql);
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind_text(1, space_id); !bound)
        return tl::unexpected(std::move(bound.error()));

    const bool legacy = dialect() == Dialect::Legacy4;
    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto target = row.column_utf8(0);
        if (!target)
            return tl::unexpected(std::move(target.error()));
        std::string data = row.column_data(2);
        auto id = row.column_utf8(1);
        if (!id)
            return tl::unexpected(std::move(id.error()));
        out.push_back(VectorRow{legacy ? legacy_target(*target) : std::move(*target), std::move(*id), std::move(data)});
        return {};
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return out;
}

}  // namespace qorv
