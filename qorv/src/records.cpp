// Decoding of the document's record types from row objects, their serialised JSON form, and the two
// helpers every row decoder shares: the lenient flag rule and the description of a found value.
#include "qorv/records.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/text.hpp"
#include "row_fields.hpp"

namespace qorv {

namespace {

using row_fields::invalid_type;
using row_fields::Misfit;

// A text field takes a JSON string only.
Misfit store(const Json& v, std::string& out) {
    return row_fields::fit_text(v, out);
}
// The same from a row that is consumed: the text is moved, not copied.
Misfit store(Json& v, std::string& out) {
    if (!v.is_string())
        return invalid_type(v, "a string");
    out = std::move(v.get_ref<std::string&>());
    return std::nullopt;
}

// An integer field takes a JSON integer within the signed 64-bit range; a float never fits, even a whole one.
Misfit store(const Json& v, std::int64_t& out) {
    return row_fields::fit_i64(v, out);
}

// A float field takes any JSON number; an integer becomes the nearest double.
Misfit store(const Json& v, double& out) {
    if (v.is_number_unsigned()) {
        out = static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
    } else if (v.is_number_integer()) {
        out = static_cast<double>(v.get_ref<const Json::number_integer_t&>());
    } else if (v.is_number_float()) {
        out = v.get_ref<const Json::number_float_t&>();
    } else {
        return invalid_type(v, "f64");
    }
    return std::nullopt;
}

// A JSON-value field takes any value unchanged, null included.
Misfit store(const Json& v, Json& out) {
    out = v;
    return std::nullopt;
}
Misfit store(Json& v, Json& out) {
    out = std::move(v);
    return std::nullopt;
}

// A flag takes any value, read by the lenient rule.
Misfit store(const Json& v, bool& out) {
    out = lenient_bool(v);
    return std::nullopt;
}

// An optional field: null leaves it absent; any other value must fit the field's own type.
template <class Src, class T>
Misfit store(Src& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (auto misfit = store(v, value))
        return misfit;
    out = std::move(value);
    return std::nullopt;
}

// The serialised form of one field's value: floats that are NaN or infinite become null.
Json put(const std::string& v) {
    return Json(v);
}
Json put(std::int64_t v) {
    return base::json_integer(v);
}
Json put(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}
Json put(const Json& v) {
    return v;
}
Json put(bool v) {
    return Json(v);
}
template <class T>
Json put(const std::optional<T>& v) {
    return v ? put(*v) : Json(nullptr);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Where a field lives in a record: one member pointer per field type. A field held in an std::optional is
// optional; every other field is required.
template <class R>
using Slot =
    std::variant<std::string R::*, std::optional<std::string> R::*, std::int64_t R::*, std::optional<std::int64_t> R::*,
                 double R::*, std::optional<double> R::*, Json R::*, std::optional<Json> R::*, bool R::*>;

// One field of a record type: its name (also the column name and the serialised key) and its member.
template <class R>
struct Field {
    std::string_view name;
    Slot<R> slot;
};

// Decodes a row object into a record whose fields are listed, in field order, by `fields`: members in the
// row's order, unknown names skipped, the first misfit wins, then the first missing required field. A row
// given as `Json` (not const) is consumed: its texts and values are moved into the record.
template <class R, class Row>
tl::expected<R, std::string> decode(Row& row, std::span<const Field<R>> fields) {
    if (!row.is_object())
        return tl::unexpected(invalid_type(row, "a row object"));
    R rec{};
    std::vector<bool> seen(fields.size(), false);
    for (auto it = row.begin(); it != row.end(); ++it) {
        auto& value = it.value();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != it.key())
                continue;
            seen[i] = true;
            Misfit misfit = std::visit([&](auto member) { return store(value, rec.*member); }, fields[i].slot);
            if (misfit)
                return tl::unexpected(std::move(*misfit));
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i])
            continue;
        bool optional = std::visit(
            [&](auto member) { return IsOptional<std::remove_cvref_t<decltype(rec.*member)>>::value; }, fields[i].slot);
        if (!optional)
            return tl::unexpected(fmt::format("missing field `{}`", fields[i].name));
    }
    return rec;
}

// The serialised form of a record: every field as a member, in field order.
template <class R>
Json encode(const R& rec, std::span<const Field<R>> fields) {
    Json out = Json::object();
    for (const auto& field : fields) {
        out[std::string(field.name)] = std::visit([&](auto member) { return put(rec.*member); }, field.slot);
    }
    return out;
}

const Field<Document> kDocumentFields[] = {
    {"id", &Document::id},
    {"kind", &Document::kind},
    {"metadata", &Document::metadata},
    {"source_sha256", &Document::source_sha256},
    {"source_ref", &Document::source_ref},
    {"mime", &Document::mime},
    {"bytes", &Document::bytes},
    {"unit_count", &Document::unit_count},
    {"duration", &Document::duration},
    {"created", &Document::created},
    {"updated", &Document::updated},
    {"title", &Document::title},
    {"authors", &Document::authors},
    {"year", &Document::year},
    {"language", &Document::language},
    {"rights", &Document::rights},
};

const Field<Unit> kUnitFields[] = {
    {"id", &Unit::id},           {"document", &Unit::document},
    {"ord", &Unit::ord},         {"anchor", &Unit::anchor},
    {"text", &Unit::text},       {"notes", &Unit::notes},
    {"header", &Unit::header},   {"footer", &Unit::footer},
    {"image", &Unit::image},     {"thumbnail", &Unit::thumbnail},
    {"reader", &Unit::reader},   {"confidence", &Unit::confidence},
    {"printed", &Unit::printed}, {"t0", &Unit::t0},
    {"t1", &Unit::t1},           {"words", &Unit::words},
};

const Field<Section> kSectionFields[] = {
    {"id", &Section::id},           {"document", &Section::document}, {"parent", &Section::parent},
    {"level", &Section::level},     {"title", &Section::title},       {"unit_from", &Section::unit_from},
    {"unit_to", &Section::unit_to}, {"summary", &Section::summary},
};

const Field<Fragment> kFragmentFields[] = {
    {"n", &Fragment::n},
    {"id", &Fragment::id},
    {"document", &Fragment::document},
    {"unit", &Fragment::unit},
    {"ord", &Fragment::ord},
    {"text", &Fragment::text},
    {"context", &Fragment::context},
    {"section", &Fragment::section},
    {"anchor", &Fragment::anchor},
    {"anchor_end", &Fragment::anchor_end},
    {"search_text", &Fragment::search_text},
};

const Field<Figure> kFigureFields[] = {
    {"id", &Figure::id},         {"document", &Figure::document}, {"unit", &Figure::unit},
    {"image", &Figure::image},   {"caption", &Figure::caption},   {"description", &Figure::description},
    {"anchor", &Figure::anchor},
};

const Field<Provenance> kProvenanceFields[] = {
    {"document", &Provenance::document},
    {"stage", &Provenance::stage},
    {"provider", &Provenance::provider},
    {"model", &Provenance::model},
    {"detail", &Provenance::detail},
    {"ms", &Provenance::ms},
    {"at", &Provenance::at},
};

const Field<Extension> kExtensionFields[] = {
    {"name", &Extension::name},
    {"version", &Extension::version},
    {"required", &Extension::required},
};

// A found text as a message shows it: between double quotes, with quotes and backslashes escaped, common
// control characters as \n, \r, \t, other control characters as \u00XX, and ill-formed UTF-8 replaced.
// Only its first few hundred bytes are shown, with "…" after the quotes when it was cut: a value read from a
// file or a request may be as long as the file, and the message would cost several times that.
std::string quote_text(std::string_view text) {
    bool cut = false;
    const std::string_view shown = base::clip_for_message(text, base::kQuotedBytes, &cut);
    std::string out = "\"";
    for (char c : base::lossy_utf8(shown)) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{:04x}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    if (cut)
        out += "\u2026";
    return out;
}

}  // namespace

tl::expected<Document, std::string> Document::from_row(const Json& row) {
    return decode<Document>(row, kDocumentFields);
}
tl::expected<Document, std::string> Document::take_row(Json&& row) {
    return decode<Document>(row, kDocumentFields);
}
tl::expected<Unit, std::string> Unit::from_row(const Json& row) {
    return decode<Unit>(row, kUnitFields);
}
tl::expected<Unit, std::string> Unit::take_row(Json&& row) {
    return decode<Unit>(row, kUnitFields);
}
tl::expected<Section, std::string> Section::from_row(const Json& row) {
    return decode<Section>(row, kSectionFields);
}
tl::expected<Section, std::string> Section::take_row(Json&& row) {
    return decode<Section>(row, kSectionFields);
}
tl::expected<Fragment, std::string> Fragment::from_row(const Json& row) {
    return decode<Fragment>(row, kFragmentFields);
}
tl::expected<Fragment, std::string> Fragment::take_row(Json&& row) {
    return decode<Fragment>(row, kFragmentFields);
}
tl::expected<Figure, std::string> Figure::from_row(const Json& row) {
    return decode<Figure>(row, kFigureFields);
}
tl::expected<Figure, std::string> Figure::take_row(Json&& row) {
    return decode<Figure>(row, kFigureFields);
}
tl::expected<Provenance, std::string> Provenance::from_row(const Json& row) {
    return decode<Provenance>(row, kProvenanceFields);
}
tl::expected<Provenance, std::string> Provenance::take_row(Json&& row) {
    return decode<Provenance>(row, kProvenanceFields);
}
tl::expected<Extension, std::string> Extension::from_row(const Json& row) {
    return decode<Extension>(row, kExtensionFields);
}
tl::expected<Extension, std::string> Extension::take_row(Json&& row) {
    return decode<Extension>(row, kExtensionFields);
}

Json to_json(const Document& r) {
    return encode<Document>(r, kDocumentFields);
}
Json to_json(const Unit& r) {
    return encode<Unit>(r, kUnitFields);
}
Json to_json(const Section& r) {
    return encode<Section>(r, kSectionFields);
}
Json to_json(const Fragment& r) {
    return encode<Fragment>(r, kFragmentFields);
}
Json to_json(const Figure& r) {
    return encode<Figure>(r, kFigureFields);
}
Json to_json(const Provenance& r) {
    return encode<Provenance>(r, kProvenanceFields);
}
Json to_json(const Extension& r) {
    return encode<Extension>(r, kExtensionFields);
}

bool lenient_bool(const Json& value) {
    if (value.is_boolean())
        return value.get_ref<const Json::boolean_t&>();
    if (value.is_number_unsigned())
        return value.get_ref<const Json::number_unsigned_t&>() != 0;
    if (value.is_number_integer())
        return value.get_ref<const Json::number_integer_t&>() != 0;
    if (value.is_number_float())
        return value.get_ref<const Json::number_float_t&>() != 0.0;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return text == "1" || base::ascii_iequals(text, "true");
    }
    return false;
}

std::string describe_found(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get_ref<const Json::boolean_t&>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get_ref<const Json::number_unsigned_t&>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get_ref<const Json::number_integer_t&>());
        case Json::value_t::number_float: {
            double d = value.get_ref<const Json::number_float_t&>();
            return fmt::format("floating point `{}`", std::isnan(d) ? std::string("NaN") : base::shortest_double(d));
        }
        case Json::value_t::string:
            return "string " + quote_text(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            return "discarded value";
    }
    return "unknown value";
}

}  // namespace qorv
