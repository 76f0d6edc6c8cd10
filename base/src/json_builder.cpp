// The linear-time JSON value builder: members appended in order, repeated keys found through a per-object
// hash index once an object outgrows a short linear search.
#include "base/json_builder.hpp"

#include "base/keyed_hash.hpp"

namespace base {

namespace {

// Up to this many members an object's keys are compared one by one; past it they are indexed.
constexpr std::size_t kLinearMembers = 8;

// The keys come from outside: keyed by the process's random key, keys built to share a hash (or a bucket)
// cannot make one long probe run of the index and every insertion a walk over it.
std::size_t hash_of(const std::string& key) {
    return static_cast<std::size_t>(text_hash(key));
}

std::uint64_t upper(std::size_t hash) {
    return static_cast<std::uint64_t>(hash) >> 32;
}

// Puts a member's position in the first free slot from its hash on.
void put(std::vector<std::uint64_t>& slots, std::size_t hash, std::size_t position) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash & mask;
    while (slots[i] != 0)
        i = (i + 1) & mask;
    slots[i] = (upper(hash) << 32) | static_cast<std::uint64_t>(position + 1);
}

}  // namespace

// Puts `v` at the current place: the root, the end of the open array, or the member just named.
Json* JsonBuilder::place(Json&& v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
        auto& elements = top.get_ref<Json::array_t&>();
        elements.push_back(std::move(v));
        return &elements.back();
    }
    *member_ = std::move(v);
    return member_;
}

// A new container at the current place becomes the innermost open one. Its place does not move while it is
// open: nothing is added to its parent until it is closed.
void JsonBuilder::open(Json::value_t kind) {
    Json* v = place(Json(kind));
    stack_.push_back(Open{v, {}, {}});
}

// An object's members move into it, in their order; its key index goes first, so that it never stands beside
// both copies of the members.
void JsonBuilder::end() {
    Open& o = stack_.back();
    if (o.value->is_object()) {
        std::vector<std::uint64_t>().swap(o.index.slots);
        auto& object = o.value->get_ref<Json::object_t&>();
        object.reserve(o.members.size());
        for (auto& [key, value] : o.members)
            object.emplace_back(std::move(key), std::move(value));
    }
    stack_.pop_back();
}

// Looks the key up (by hash once the object is indexed) and appends it when it is new.
bool JsonBuilder::key(std::string& name) {
    Open& o = stack_.back();
    auto& members = o.members;
    const std::size_t found = find_key(o, name);
    key_position_ = found;
    if (found < members.size()) {
        member_ = &members[found].second;
        return false;
    }
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    if (!o.index.slots.empty() || members.size() > kLinearMembers)
        index_add(o, members.size() - 1);
    return true;
}

std::size_t JsonBuilder::find_key(Open& o, const std::string& name) {
    const auto& members = o.members;
    if (o.index.slots.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i)
            if (members[i].first == name)
                return i;
        return members.size();
    }
    const std::size_t hash = hash_of(name);
    const std::size_t mask = o.index.slots.size() - 1;
    for (std::size_t i = hash & mask; o.index.slots[i] != 0; i = (i + 1) & mask) {
        // The member is looked at only when the upper halves of the hashes agree.
        const std::uint64_t slot = o.index.slots[i];
        if ((slot >> 32) != upper(hash))
            continue;
        const std::size_t position = (slot & 0xffffffffu) - 1;
        if (members[position].first == name)
            return position;
    }
    return members.size();
}

// Records the member at `position`; the table is rebuilt twice as large before it is half full.
void JsonBuilder::index_add(Open& o, std::size_t position) {
    if ((o.index.used + 1) * 2 > o.index.slots.size()) {
        index_grow(o);  // takes in every member, the new one too
        return;
    }
    put(o.index.slots, hash_of(o.members[position].first), position);
    ++o.index.used;
}

void JsonBuilder::index_grow(Open& o) {
    std::size_t size = 32;
    while (size < 4 * o.members.size())
        size *= 2;
    o.index.slots.assign(size, 0);
    for (std::size_t position = 0; position < o.members.size(); ++position)
        put(o.index.slots, hash_of(o.members[position].first), position);
    o.index.used = o.members.size();
}

}  // namespace base
