// The building of a JSON value from parser events in time linear in the text: each open object past a few
// members gets an index of its keys by a keyed hash (`text_hash`), so that a repeated key is found without a
// walk over the members, and keys built to collide cost what others cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace base {

// Builds one value into `root` as a SAX parser reports it, as nlohmann's DOM builder does, but without its
// linear search of an ordered object for every key. A key given twice keeps the place of its first
// occurrence and takes the last value, unless the caller refuses repeats (`key` then says so).
class JsonBuilder {
public:
    explicit JsonBuilder(Json& root) : root_(root) {}

    // Puts a finished value (a number, a string, a literal) at the current place.
    void value(Json&& v) { place(std::move(v)); }
    // Opens an array or an object at the current place.
    void start_array() { open(Json::value_t::array); }
    void start_object() { open(Json::value_t::object); }
    // Names the next member of the open object: true when the key is new in the object, false when it was
    // given before (its value is then replaced, unless the caller stops).
    bool key(std::string& name);
    // The position, among the members of the innermost open object, of the member `key` just named (its
    // first place when the key was given before).
    std::size_t key_position() const { return key_position_; }
    // Closes the innermost open array or object.
    void end();

private:
    // The keys of one open object, by hash: each slot holds the upper half of a key's hash and its member's
    // position plus one in the lower half; 0 when empty.
    struct KeyIndex {
        std::vector<std::uint64_t> slots;
        std::size_t used = 0;
    };
    // An open array or object. An object's members are gathered with keys that can move, and go into its
    // ordered map (whose keys are constant, so that growing it would copy every member) when it closes.
    struct Open {
        Json* value;
        std::vector<std::pair<std::string, Json>> members;
        KeyIndex index;  // empty until the object has more than a few members
    };

    Json* place(Json&& v);
    void open(Json::value_t kind);
    // The position of `name` among the members of the innermost object, or the member count when absent.
    std::size_t find_key(Open& o, const std::string& name);
    void index_add(Open& o, std::size_t position);
    void index_grow(Open& o);

    Json& root_;
    std::vector<Open> stack_;
    Json* member_ = nullptr;        // the value of the member just named
    std::size_t key_position_ = 0;  // and its position in its object
};

}  // namespace base
