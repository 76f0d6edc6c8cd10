// Vector rows as stored, the record kinds a vector belongs to, and the Reader's byte-budgeted cache of
// decoded vector sets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv {

// The kind of record a vector belongs to.
enum class Target : std::uint8_t { Fragment, Unit, Figure };

// "fragment", "unit" or "figure".
std::string_view target_text(Target t);

// One stored vector of a space, exactly as stored (legacy kinds translated).
struct VectorRow {
    std::string target;
    std::string id;
    std::string data;
    bool operator==(const VectorRow&) const = default;
};

// The decoded vectors of one (space, record kind) pair, shared by the cache and every call that scores it.
struct VectorSet {
    std::vector<std::string> ids;  // record id of each vector, in read order
    std::vector<std::int64_t> keys;  // tie-break key of each vector, parallel to ids
    std::string data;  // the vectors' bytes, concatenated in the order of ids
    std::uint64_t stride = 0;  // bytes per vector
};

// The cache itself; it lives behind the Reader's poisonable lock.
class VectorCache {
public:
    explicit VectorCache(std::uint64_t budget = 0) : budget_(budget) {}

    // The set stored under (space, target), or null.
    std::shared_ptr<const VectorSet> find(const std::string& space, Target target) const;
    // Stores a set when its data is not empty and fits the budget, replacing what that key held; gives
    // whether it was stored. The byte total grows by the set's data length and never shrinks.
    bool store(const std::string& space, Target target, std::shared_ptr<const VectorSet> set);

    std::uint64_t cached_bytes() const { return cached_bytes_; }
    std::uint64_t budget() const { return budget_; }
    void set_budget(std::uint64_t budget) { budget_ = budget; }

private:
    std::map<std::pair<std::string, Target>, std::shared_ptr<const VectorSet>> sets_;
    std::uint64_t cached_bytes_ = 0;
    std::uint64_t budget_;
};

}  // namespace qorv
