// The descriptor of an embedding space: which engine made a document's vectors, their shape, and when a
// query vector from another engine may be compared with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace qorv {

struct Space {
    std::string id;
    std::string provider;
    std::string model;
    std::optional<std::string> version;
    std::int64_t dims = 0;
    std::string dtype = "f32";
    bool normalized = true;
    std::optional<std::int64_t> truncated_from;
    base::Json modalities;
    std::optional<base::Json> task_prefixes;
    std::optional<std::string> created;

    // Decodes one row object of table `spaces`.
    static tl::expected<Space, std::string> from_row(const base::Json& row);
    // A new space produced by an embedding engine: id "{model}@{dims}", f32, normalized, text only.
    static Space make(std::string provider, std::string model, std::uint64_t dims);
    // Whether vectors of this space may be compared with vectors of `other`.
    bool compatible_with(const Space& other) const;

    bool operator==(const Space&) const = default;
};

// The serialised form: the eleven fields in order, absent optional fields as null.
base::Json to_json(const Space& s);

// Equality of JSON values by kind as well as value: 1, -1 and 1.0 are three kinds; object member order
// is ignored.
bool json_equal_strict(const base::Json& a, const base::Json& b);

}  // namespace qorv
