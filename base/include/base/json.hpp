// JSON values with member order, and the one bounded parser every JSON text from outside goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace base {

// A JSON value whose objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parses; one level more is refused.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Most values (numbers, strings, literals, arrays and objects, each counting one) a parsed text may hold;
// one more is refused.
inline constexpr std::size_t kMaxJsonElements = 1000000;

// A failed parse: the parser's message and, when it has one, the 1-based position. The message quotes at most
// a few hundred bytes of the text. `read_error` is set when reading a file failed rather than its parse: the
// system's error number, or `kFileTooLarge` (bounded_read.hpp) for a file past its bound.
struct JsonError {
    std::string message;
    bool has_position = false;
    std::size_t line = 0;
    std::size_t column = 0;
    int read_error = 0;

    // The message, followed by " at line {} column {}" when the error has a position.
    std::string to_string() const;
};

// Parses one JSON text (RFC 8259, white space around the value allowed), in time linear in its length however
// many members its objects have. Refuses nesting deeper than `max_depth` arrays or objects, more than
// `kMaxJsonElements` values, a number longer than 4,096 characters, invalid UTF-8 and anything after the value.
// A key given twice in one object keeps its first place and its last value, unless `refuse_duplicate_keys` is
// set: then the text is refused with "duplicate key \"{key}\"" at the second occurrence. A refusal is the
// parser's own words and the place it names, without the text it read.
tl::expected<Json, JsonError> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                         bool refuse_duplicate_keys = false);

// The same for the rest of an open regular file of at most `bound` bytes, read through a small buffer: the
// text is never held whole, so a file costs the parsed value and the parser's copies of its longest token,
// not its own size besides. The value or the refusal is the same as `parse_json` gives for the file's text;
// what the parser would refuse of a long string or number is found ahead of it (the file is read ahead
// there), so that no token is built whole only to be refused. A file that holds more than `bound` bytes, or
// grows past them while it is read, fails with `read_error` kFileTooLarge.
tl::expected<Json, JsonError> parse_json_file(int fd, std::size_t bound, std::size_t max_depth = kMaxJsonDepth,
                                              bool refuse_duplicate_keys = false);

// A signed integer as a JSON number of the kind a parser gives it: unsigned when it is not negative.
inline Json json_integer(std::int64_t v) {
    return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
}

// Compact JSON text of a value; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string compact_json(const Json& value);

// The member `key` of a value, or null when the value is not an object or has no such member.
inline const Json* find_member(const Json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}
inline const Json* find_member(const Json* value, std::string_view key) {
    return value == nullptr ? nullptr : find_member(*value, key);
}

}  // namespace base
