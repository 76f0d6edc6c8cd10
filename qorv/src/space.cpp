// The embedding-space descriptor: decoding from a row of table `spaces`, the descriptor of a freshly
// computed space, its serialised form, and the rule for comparing vectors across spaces.
#include "qorv/space.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "qorv/records.hpp"
#include "row_fields.hpp"

namespace qorv {

namespace {

using base::Json;

using row_fields::invalid_type;
using row_fields::Misfit;
constexpr auto take_text = row_fields::fit_text;
constexpr auto take_i64 = row_fields::fit_i64;

// An optional field: null leaves it absent, any other value goes through `take`.
template <class T, class Take>
Misfit take_optional(const Json& v, std::optional<T>& out, Take take) {
    // Null clears any earlier value instead of keeping it, so a null in the row always means
    // absent.
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // The value is decoded into a temporary, so when `take` fails, `out` is left as it was.
    T value{};
    if (auto misfit = take(v, value))
        return misfit;
    out = std::move(value);
    return std::nullopt;
}

// The fields that must be present in a row, in field order.
constexpr std::array<std::string_view, 6> kRequired = {"id", "provider", "model", "dims", "normalized", "modalities"};

}  // namespace

// Walks the row's keys once and sends each known key to its decoder. The first decoder that fails
// ends the call with its message. Only after the loop is each required key checked, so a bad value
// is reported before a missing key. For example, a row with id, provider, model, dims and
// normalized but no modalities yields "missing field `modalities`".
tl::expected<Space, std::string> Space::from_row(const Json& row) {
    if (!row.is_object())
        return tl::unexpected(invalid_type(row, "a row object"));
    Space s;
    s.dtype = "f32";  // a row without the key keeps this
    // Each flag matches the name at the same index in kRequired.
    std::array<bool, kRequired.size()> seen{};
    for (auto it = row.begin(); it != row.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        Misfit misfit;
        if (key == "id") {
            misfit = take_text(v, s.id);
        } else if (key == "provider") {
            misfit = take_text(v, s.provider);
        } else if (key == "model") {
            misfit = take_text(v, s.model);
        } else if (key == "version") {
            misfit = take_optional(v, s.version, take_text);
        } else if (key == "dims") {
            misfit = take_i64(v, s.dims);
        } else if (key == "dtype") {
            misfit = take_text(v, s.dtype);
        } else if (key == "normalized") {
            // No decoder runs here and misfit stays unset, so this key can never fail the row.
            s.normalized = lenient_bool(v);
        } else if (key == "truncated_from") {
            misfit = take_optional(v, s.truncated_from, take_i64);
        } else if (key == "modalities") {
            // Any JSON is kept as it is, even null, and that still counts as the key being
            // present.
            s.modalities = v;
        } else if (key == "task_prefixes") {
            // Null clears the field; any other value is stored without a type check.
            if (v.is_null()) {
                s.task_prefixes.reset();
            } else {
                s.task_prefixes = v;
            }
        } else if (key == "created") {
            misfit = take_optional(v, s.created, take_text);
        } else {
            // Skipping here also skips the required-key marking below.
            continue;  // not a field of the record
        }
        if (misfit)
            return tl::unexpected(std::move(*misfit));
        for (std::size_t i = 0; i < kRequired.size(); ++i) {
            if (kRequired[i] == key)
                seen[i] = true;
        }
    }
    // When several keys are missing, only the first in kRequired order is named.
    for (std::size_t i = 0; i < kRequired.size(); ++i) {
        if (!seen[i])
            return tl::unexpected(fmt::format("missing field `{}`", kRequired[i]));
    }
    return s;
}

// The id is built from the unclamped count: model "m" with 768 dims gives id "m@768". Counts above
// the int64 maximum are stored as that maximum, while the id still shows the original number.
// version, truncated_from, task_prefixes and created keep the values of a default-constructed
// Space.
Space Space::make(std::string provider, std::string model, std::uint64_t dims) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    Space s;
    s.id = fmt::format("{}@{}", model, dims);
    s.provider = std::move(provider);
    s.model = std::move(model);
    s.dims = static_cast<std::int64_t>(dims > kMax ? kMax : dims);
    s.dtype = "f32";
    s.normalized = true;
    s.modalities = Json::array({"text"});
    return s;
}

// Compares only the fields checked below. id, dtype, modalities and created are not compared, so
// two spaces that differ only in creation time or id are compatible.
bool Space::compatible_with(const Space& other) const {
    if (provider != other.provider)
        return false;
    if (model != other.model)
        return false;
    if (version != other.version)
        return false;  // absent differs from present, even from ""
    if (dims != other.dims)
        return false;
    if (normalized != other.normalized)
        return false;
    if (truncated_from != other.truncated_from)
        return false;
    // When exactly one side has task prefixes, the spaces differ. When neither has them, the last
    // line returns true.
    if (task_prefixes.has_value() != other.task_prefixes.has_value())
        return false;
    return !task_prefixes || json_equal_strict(*task_prefixes, *other.task_prefixes);
}

// Every field is always written, with absent optionals as null. from_row then finds all required
// keys, and it reads each null back as absent.
Json to_json(const Space& s) {
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["id"] = s.id;
    out["provider"] = s.provider;
    out["model"] = s.model;
    out["version"] = opt(s.version);
    out["dims"] = base::json_integer(s.dims);
    out["dtype"] = s.dtype;
    out["normalized"] = s.normalized;
    out["truncated_from"] = s.truncated_from ? base::json_integer(*s.truncated_from) : Json(nullptr);
    out["modalities"] = s.modalities;
    out["task_prefixes"] = opt(s.task_prefixes);
    out["created"] = opt(s.created);
    return out;
}

// Unlike the library's own `==`, which compares numbers across kinds, this requires the same type
// tag, so unsigned 1, signed 1 and 1.0 are all unequal.
bool json_equal_strict(const Json& a, const Json& b) {
    if (a.type() != b.type())
        return false;  // unsigned, signed and float numbers are three kinds
    switch (a.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return a.get_ref<const Json::boolean_t&>() == b.get_ref<const Json::boolean_t&>();
        case Json::value_t::number_unsigned:
            return a.get_ref<const Json::number_unsigned_t&>() == b.get_ref<const Json::number_unsigned_t&>();
        case Json::value_t::number_integer:
            return a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
        case Json::value_t::number_float:
            // Plain `==` on doubles: NaN never equals itself, and 0.0 equals -0.0.
            return a.get_ref<const Json::number_float_t&>() == b.get_ref<const Json::number_float_t&>();
        case Json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        // Arrays are compared element by element, so order matters.
        case Json::value_t::array: {
            if (a.size() != b.size())
                return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!json_equal_strict(a[i], b[i]))
                    return false;
            }
            return true;
        }
        case Json::value_t::object: {
            // Equal sizes, plus every key of `a` found in `b` with an equal value, mean the key
            // sets are the same.
            if (a.size() != b.size())
                return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto found = b.find(it.key());
                if (found == b.end() || !json_equal_strict(it.value(), *found))
                    return false;
            }
            return true;
        }
        case Json::value_t::binary:
            return a.get_binary() == b.get_binary();
        case Json::value_t::discarded:
            // A discarded value never compares equal, not even to itself.
            return false;
    }
    return false;
}

}  // namespace qorv
