// The validator's anchor checks: every stored anchor against the anchor form (its type, the members that
// type requires, a region and a character range), and the fragments that run from one unit into another
// of a different matter or folio kind.
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/keyed_hash.hpp"
#include "qorv/canon.hpp"
#include "qorv/validate.hpp"
#include "validate_cells.hpp"

namespace qorv {

namespace {

using base::find_member;
using base::Json;
using Finding = std::pair<std::string, std::string>;

bool is_text(const Json* value) {
    return value != nullptr && value->is_string();
}
bool is_number(const Json* value) {
    return value != nullptr && value->is_number();
}

// The number of code points of a UTF-8 text.
std::uint64_t count_code_points(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// The number of code points of a (well-formed UTF-8) text once brought to Normalization Form C. Should the
// normalizer be unusable, the text is counted as it is.
std::uint64_t nfc_code_points(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr)
        return count_code_points(text);
    const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status))
        return count_code_points(text);
    status = U_ZERO_ERROR;
    std::string normalized;
    icu::StringByteSink<std::string> sink(&normalized);
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status))
        return count_code_points(text);
    return count_code_points(normalized);
}

// A whole double in plain decimal, "-" before a negative one; negative zero is written "0".
std::string whole_text(double value) {
    if (value == 0)
        return "0";
    return fmt::format("{:.0f}", value);
}

// Whether the members the anchor's type requires are present with the right kinds and bounds.
bool has_required_members(const Json& anchor, const std::string& type) {
    if (type == "page") {
        const Json* physical = find_member(anchor, "physical");
        const Json* printed = find_member(anchor, "printed");
        return is_integral_number(physical) && physical->get<double>() >= 1 && printed != nullptr &&
               (printed->is_null() || printed->is_string());
    }
    if (type == "time") {
        const Json* t0 = find_member(anchor, "t0");
        const Json* t1 = find_member(anchor, "t1");
        if (!is_number(t0) || !is_number(t1))
            return false;
        return t0->get<double>() >= 0 && t1->get<double>() >= t0->get<double>();
    }
    if (type == "slide") {
        const Json* n = find_member(anchor, "n");
        return is_integral_number(n) && n->get<double>() >= 1;
    }
    if (type == "sheet") {
        return is_text(find_member(anchor, "sheet")) && is_integral_number(find_member(anchor, "row_from")) &&
               is_integral_number(find_member(anchor, "row_to"));
    }
    if (type == "verse")
        return is_integral_number(find_member(anchor, "line_from"));
    if (type == "section") {
        const Json* path = find_member(anchor, "path");
        if (path == nullptr || !path->is_array())
            return false;
        for (const Json& element : *path) {
            if (!element.is_string())
                return false;
        }
        return true;
    }
    if (type == "canonical")
        return is_text(find_member(anchor, "scheme")) && is_text(find_member(anchor, "ref"));
    if (type == "web")
        return is_text(find_member(anchor, "url"));
    return true;  // "image" requires nothing
}

bool is_known_type(const std::string& type) {
    static constexpr std::string_view kTypes[] = {"page",    "time",      "slide", "sheet", "verse",
                                                  "section", "canonical", "web",   "image"};
    for (std::string_view t : kTypes) {
        if (type == t)
            return true;
    }
    return false;
}

// The canonical text of a value without its position members: the key anchors are compared by.
std::string position_free_text(const Json& value) {
    std::string out;
    write_canonical(strip_position(value), out);
    return out;
}

// The "id" of a unit entry as a text; "" when it has none.
std::string entry_id(const Json& entry) {
    const Json* id = entry.is_object() ? find_member(entry, "id") : nullptr;
    return is_text(id) ? id->get<std::string>() : std::string();
}

// The unit entries of a document ({"id", "anchor"}, in reading order) indexed for the crossing check, so that
// each fragment costs a few look-ups whatever the number of units: the first entry of each id, and for each
// anchor text (without its position members) the entries that hold it, in order, each with the next one of
// another id. A walk over every later unit per fragment made a document of n units and n fragments cost n².
class UnitEnds {
public:
    explicit UnitEnds(const std::vector<Json>& units) : units_(units) {
        ids_.reserve(units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            ids_.push_back(entry_id(units[i]));
            first_.try_emplace(ids_.back(), i);
        }
        for (std::size_t i = 0; i < units.size(); ++i) {
            const Json* anchor = units[i].is_object() ? find_member(units[i], "anchor") : nullptr;
            if (anchor != nullptr)
                by_anchor_[position_free_text(*anchor)].at.push_back(i);
        }
        // Each holder's next holder of another id, found from the end.
        for (auto& [text, holders] : by_anchor_) {
            const std::vector<std::size_t>& at = holders.at;
            std::vector<std::size_t>& next = holders.next_other;
            next.assign(at.size(), at.size());
            for (std::size_t k = at.size() - 1; k-- > 0;)
                next[k] = ids_[at[k + 1]] != ids_[at[k]] ? k + 1 : next[k + 1];
        }
    }

    // The first entry whose id is `id`, or null.
    const Json* first(std::string_view id) const {
        auto it = first_.find(id);
        return it == first_.end() ? nullptr : &units_[it->second];
    }

    // The id of the first entry after the first one of `unit_id` whose id differs from it and whose anchor
    // equals `end_anchor` once "chars" and "region" are removed from both; none when there is no such entry.
    std::optional<std::string> end_unit(std::string_view unit_id, const Json& end_anchor) const {
        auto start = first_.find(unit_id);
        if (start == first_.end())
            return std::nullopt;
        auto holders = by_anchor_.find(position_free_text(end_anchor));
        if (holders == by_anchor_.end())
            return std::nullopt;
        const std::vector<std::size_t>& at = holders->second.at;
        auto k = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), start->second) - at.begin());
        if (k < at.size() && ids_[at[k]] == unit_id)
            k = holders->second.next_other[k];
        if (k == at.size())
            return std::nullopt;
        return ids_[at[k]];
    }

private:
    // The entries that hold one anchor text, in order, and for each the place in that list of the next one
    // of another id (the list's size when there is none).
    struct Holders {
        std::vector<std::size_t> at;
        std::vector<std::size_t> next_other;
    };

    const std::vector<Json>& units_;
    std::vector<std::string> ids_;
    // The entries' ids and anchor texts come from the document: keyed hash.
    std::unordered_map<std::string, std::size_t, base::TextHash, std::equal_to<>> first_;
    std::unordered_map<std::string, Holders, base::TextHash, std::equal_to<>> by_anchor_;
};

// The matter of an anchor: its `matter` when that is a text, else "body".
std::string matter_of(const Json& anchor) {
    const Json* matter = anchor.is_object() ? find_member(anchor, "matter") : nullptr;
    return is_text(matter) ? matter->get<std::string>() : std::string("body");
}

bool is_page(const Json& anchor) {
    const Json* type = anchor.is_object() ? find_member(anchor, "type") : nullptr;
    return is_text(type) && type->get_ref<const std::string&>() == "page";
}

// Whether a page anchor carries a printed folio (an empty text counts as one).
bool has_folio(const Json& anchor) {
    const Json* printed = anchor.is_object() ? find_member(anchor, "printed") : nullptr;
    return printed != nullptr && !printed->is_null();
}

}  // namespace

bool is_integral_number(const Json* value) {
    if (value == nullptr || !value->is_number())
        return false;
    const double d = value->get<double>();
    return std::isfinite(d) && d == std::trunc(d);
}

Json strip_position(const Json& value) {
    Json copy = value;
    if (copy.is_object()) {
        copy.erase("chars");
        copy.erase("region");
    }
    return copy;
}

std::optional<Finding> check_anchor(const Json& anchor, bool check_range, std::uint64_t code_points) {
    if (!anchor.is_object())
        return Finding{"E040", "anchor is not an object"};
    const Json* type = find_member(anchor, "type");
    if (!is_text(type))
        return Finding{"E040", "anchor without type"};
    const std::string& type_text = type->get_ref<const std::string&>();
    if (!is_known_type(type_text))
        return Finding{"E041", fmt::format("unknown anchor type `{}`", base::clipped(type_text))};
    if (!has_required_members(anchor, type_text)) {
        return Finding{"E040", fmt::format("{} anchor misses or mistypes a required member", type_text)};
    }

    if (const Json* region = find_member(anchor, "region")) {
        bool ok = region->is_object();
        for (const char* name : {"x", "y", "w", "h"})
            ok = ok && is_number(find_member(*region, name));
        if (!ok)
            return Finding{"E040", "bad region"};
    }
    if (const Json* chars = find_member(anchor, "chars")) {
        if (!chars->is_array() || chars->size() != 2 || !is_integral_number(&(*chars)[0]) ||
            !is_integral_number(&(*chars)[1])) {
            return Finding{"E040", "bad chars"};
        }
        if (check_range) {
            const double start = (*chars)[0].get<double>();
            const double end = (*chars)[1].get<double>();
            if (!(start >= 0 && end >= start && end <= static_cast<double>(code_points))) {
                return Finding{"E042", fmt::format("chars [{},{}] out of range (unit text has {} code points)",
                                                   whole_text(start), whole_text(end), code_points)};
            }
        }
    }
    return std::nullopt;
}

std::uint64_t unit_code_points(std::string_view unit_text) {
    return nfc_code_points(unit_text);
}

void check_anchor_text(IssueSink& sink, const std::optional<std::string>& anchor,
                       std::optional<std::uint64_t> unit_code_points, std::string_view where) {
    std::optional<Json> parsed;
    if (anchor) {
        if (auto value = base::parse_json(*anchor))
            parsed = std::move(*value);
    }
    if (!parsed) {
        sink.error("E040", "anchor is not valid JSON", where);
        return;
    }
    if (auto finding = check_anchor(*parsed, unit_code_points.has_value(), unit_code_points.value_or(0))) {
        sink.error(finding->first, finding->second, where);
    }
}

std::optional<std::string> find_end_unit(const std::vector<Json>& units, std::string_view unit_id,
                                         const Json& end_anchor) {
    return UnitEnds(units).end_unit(unit_id, end_anchor);
}

void check_fragment_crossings(const Reader& reader, IssueSink& sink) {
    using validation::text_or_empty;
    sqlite3* db = reader.connection();

    // Every unit's id and parsed anchor, in reading order. A unit without a readable anchor ends the check:
    // no crossing can be judged reliably then (the anchor itself is reported by the anchor check).
    std::vector<Json> units;
    {
        auto st = Statement::prepare(db, "SELECT id, anchor FROM units ORDER BY ord, id");
        if (!st)
            return;
        for (;;) {
            auto row = st->step();
            if (!row || !*row)
                break;
            auto id = text_or_empty(*st, 0);
            const int anchor_type = st->column_type(1);
            if (!id || (anchor_type != SQLITE_TEXT && anchor_type != SQLITE_NULL))
                continue;
            if (anchor_type == SQLITE_NULL)
                return;
            auto anchor = base::parse_json(base::lossy_utf8(st->column_bytes(1)));
            if (!anchor)
                return;
            Json entry = Json::object();
            entry["id"] = std::move(*id);
            entry["anchor"] = std::move(*anchor);
            units.push_back(std::move(entry));
        }
    }

    const UnitEnds ends(units);
    auto st =
        Statement::prepare(db, "SELECT id, unit, anchor_end FROM fragments WHERE anchor_end IS NOT NULL ORDER BY n");
    if (!st)
        return;
    for (;;) {
        auto row = st->step();
        if (!row || !*row)
            break;
        auto id = text_or_empty(*st, 0);
        auto unit = text_or_empty(*st, 1);
        auto end_text = validation::optional_text(*st, 2);
        if (!id || !unit || !end_text)
            continue;
        auto end = base::parse_json(*end_text);
        if (!end)
            return;
        if (!end->is_object() || units.empty())
            continue;
        const Json* start_entry = ends.first(*unit);
        if (start_entry == nullptr)
            continue;
        auto end_id = ends.end_unit(*unit, *end);
        if (!end_id)
            continue;
        const Json* end_entry = ends.first(*end_id);
        if (end_entry == nullptr)
            continue;
        const Json& a = start_entry->at("anchor");
        const Json& b = end_entry->at("anchor");
        const bool folio_change = is_page(a) && is_page(b) && has_folio(a) != has_folio(b);
        const std::string matter_a = matter_of(a);
        const std::string matter_b = matter_of(b);
        if (matter_a != matter_b || folio_change) {
            sink.warning("W103",
                         fmt::format("fragment crosses from {} to {} matter, or between a page with a folio and one "
                                     "without",
                                     base::clipped(matter_a), base::clipped(matter_b)),
                         "fragments/" + base::clipped(*id));
        }
    }
}

}  // namespace qorv
