// The record types of a document, one per table row, with their decoding from row objects and their
// serialised JSON form (members in field order, absent optional fields as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "qorv/error.hpp"

namespace qorv {

using base::Json;

struct Document {
    std::string id;
    std::string kind;
    Json metadata;
    std::string source_sha256;
    std::optional<std::string> source_ref;
    std::string mime;
    std::int64_t bytes = 0;
    std::int64_t unit_count = 0;
    std::optional<double> duration;
    std::string created;
    std::string updated;
    std::optional<std::string> title;
    std::optional<std::string> authors;
    std::optional<std::int64_t> year;
    std::optional<std::string> language;
    std::optional<Json> rights;

    // Decodes one row object; the message names the first misfit or missing field.
    static tl::expected<Document, std::string> from_row(const Json& row);
    // The same, consuming the row: its texts and values are moved into the record.
    static tl::expected<Document, std::string> take_row(Json&& row);
    bool operator==(const Document&) const = default;
};

struct Unit {
    std::string id;
    std::string document;
    std::int64_t ord = 0;
    Json anchor;
    std::string text;
    std::optional<Json> notes;
    std::optional<std::string> header;
    std::optional<std::string> footer;
    std::optional<std::string> image;
    std::optional<std::string> thumbnail;
    std::string reader;
    double confidence = 1.0;
    std::optional<std::string> printed;
    std::optional<double> t0;
    std::optional<double> t1;
    std::optional<Json> words;

    static tl::expected<Unit, std::string> from_row(const Json& row);
    // The same, consuming the row: its texts and values are moved into the record.
    static tl::expected<Unit, std::string> take_row(Json&& row);
    bool operator==(const Unit&) const = default;
};

struct Section {
    std::string id;
    std::string document;
    std::optional<std::string> parent;
    std::int64_t level = 0;
    std::string title;
    std::string unit_from;
    std::optional<std::string> unit_to;
    std::optional<std::string> summary;

    static tl::expected<Section, std::string> from_row(const Json& row);
    // The same, consuming the row: its texts and values are moved into the record.
    static tl::expected<Section, std::string> take_row(Json&& row);
    bool operator==(const Section&) const = default;
};

struct Fragment {
    std::int64_t n = 0;
    std::string id;
    std::string document;
    std::string unit;
    std::int64_t ord = 0;
    std::string text;
    std::string context;
    std::optional<Json> section;
    Json anchor;
    std::optional<Json> anchor_end;
    std::optional<std::string> search_text;

    static tl::expected<Fragment, std::string> from_row(const Json& row);
    // The same, consuming the row: its texts and values are moved into the record.
    static tl::expected<Fragment, std::string> take_row(Json&& row);
    bool operator==(const Fragment&) const = default;
};

struct Figure {
    std::string id;
    std::string document;
    std::string unit;
    std::string image;
    std::optional<std::string> caption;
    std::optional<std::string> description;
    Json anchor;

    static tl::expected<Figure, std::string> from_row(const Json& row);
    // The same, consuming the row: its texts and values are moved into the record.
    static tl::expected<Figure, std::string> take_row(Json&& row);
    bool operator==(const Figure&) const = default;
};

struct Provenance {
    std::string document;
    std::string stage;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<Json> detail;
    std::optional<std::int64_t> ms;
    std::string at;

    static tl::expected<Provenance, std::string> from_row(const Json& row);
    // The same, consuming the row: its texts and values are moved into the record.
    static tl::expected<Provenance, std::string> take_row(Json&& row);
    bool operator==(const Provenance&) const = default;
};

struct Extension {
    std::string name;
    std::string version;
    bool required = false;

    static tl::expected<Extension, std::string> from_row(const Json& row);
    // The same, consuming the row: its texts and values are moved into the record.
    static tl::expected<Extension, std::string> take_row(Json&& row);
    bool operator==(const Extension&) const = default;
};

// The serialised form of each record: every field as a member, in field order.
Json to_json(const Document& r);
Json to_json(const Unit& r);
Json to_json(const Section& r);
Json to_json(const Fragment& r);
Json to_json(const Figure& r);
Json to_json(const Provenance& r);
Json to_json(const Extension& r);

// A flag read from any JSON value: true for the boolean true, a non-zero number, or the text "1" or
// "true" in any ASCII letter case; false for everything else.
bool lenient_bool(const Json& value);

// How a decoding message describes a found value: null, boolean `true`, integer `3`,
// floating point `3.0`, string "x", sequence, map.
std::string describe_found(const Json& value);

// Decodes a list of row objects in order; the first failure gives InvalidData "bad {word} row: {message}"
// and no records.
template <class T, class FromRow>
tl::expected<std::vector<T>, QorvError> decode_rows(const std::vector<Json>& rows, std::string_view word,
                                                    FromRow from_row) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (const Json& row : rows) {
        auto rec = from_row(row);
        if (!rec) return tl::unexpected(QorvError(QorvError::Kind::InvalidData,
                                                  fmt::format("bad {} row: {}", word, rec.error())));
        out.push_back(std::move(*rec));
    }
    return out;
}

// The same over rows that are consumed; `take_row` receives each row as an rvalue.
template <class T, class TakeRow>
tl::expected<std::vector<T>, QorvError> decode_rows(std::vector<Json>&& rows, std::string_view word,
                                                    TakeRow take_row) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (Json& row : rows) {
        auto rec = take_row(std::move(row));
        if (!rec) return tl::unexpected(QorvError(QorvError::Kind::InvalidData,
                                                  fmt::format("bad {} row: {}", word, rec.error())));
        out.push_back(std::move(*rec));
    }
    return out;
}

}  // namespace qorv
