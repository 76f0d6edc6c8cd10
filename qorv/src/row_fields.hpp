// The field checks shared by the record decoders: whether a JSON value fits a text or a 64-bit integer
// field, and the message when it does not. Private to the library's sources.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"
#include "qorv/records.hpp"

namespace qorv::row_fields {

// The message of a value that does not fit a field, or nothing when it fits.
using Misfit = std::optional<std::string>;

// "invalid type: {found}, expected {expected}".
inline std::string invalid_type(const base::Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

// A text field takes a JSON string only.
inline Misfit fit_text(const base::Json& v, std::string& out) {
    if (!v.is_string())
        return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return std::nullopt;
}

// An integer field takes a JSON integer within the signed 64-bit range; a float never fits, even a whole one.
inline Misfit fit_i64(const base::Json& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        auto u = v.get_ref<const base::Json::number_unsigned_t&>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fmt::format("invalid value: {}, expected i64", describe_found(v));
        out = static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        out = v.get_ref<const base::Json::number_integer_t&>();
        return std::nullopt;
    }
    return invalid_type(v, "i64");
}

}  // namespace qorv::row_fields
