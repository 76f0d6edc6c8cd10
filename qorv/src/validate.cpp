// The validator: opens a file, recognises it, and runs the structure, record and integrity checks over it in
// one pass, turning every fault it meets into a coded finding. It never fails and never writes to the file.
#include "qorv/validate.hpp"

#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/keyed_hash.hpp"
#include "base/text.hpp"
#include "qorv/dump.hpp"
#include "qorv/seal.hpp"
#include "validate_cells.hpp"

namespace qorv {

namespace {

using base::Json;
using validation::for_each_row;
using validation::optional_integer;
using validation::optional_text;
using validation::text_or_empty;

// The tables of format 5.x in check order, with the table map entry whose columns each must have (none
// for the full-text index).
struct CheckedTable {
    std::string_view name;
    const TableDef* def;
};
const CheckedTable kCurrentTables[] = {
    {"qorv_meta", &tables::qorv_meta}, {"documents", &tables::documents},   {"units", &tables::units},
    {"sections", &tables::sections},   {"fragments", &tables::fragments},   {"fragments_fts", nullptr},
    {"figures", &tables::figures},     {"spaces", &tables::spaces},         {"vectors", &tables::vectors},
    {"blobs", &tables::blobs},         {"provenance", &tables::provenance}, {"extensions", &tables::extensions},
};

// The tables of a legacy file, in check order.
constexpr std::string_view kLegacyTables[] = {"qorv", "documentos", "unidades", "fragmentos", "fragmentos_fts"};

// The meta keys every 5.x file must have, in check order.
constexpr std::string_view kRequiredMeta[] = {"qorv_version", "profile", "created", "generator", "document_id"};

// The full-text indexes the integrity check examines, in order.
constexpr std::string_view kFtsTables[] = {"fragments_fts", "fragments_fts_trigram"};

// A text of the document quoted in a finding (a name, a dtype, an id): at most a few hundred bytes of it, with
// an ellipsis, so that a report never carries a document's long texts.
std::string quoted_text(std::string_view text) {
    return base::clipped(text);
}

// A place in the document: a fixed prefix, then an id of the document, quoted.
std::string place(std::string_view prefix, std::string_view id) {
    return std::string(prefix) + quoted_text(id);
}

// Bytes per stored component of a known dtype; 0 for any other text.
std::int64_t dtype_width(std::string_view dtype) {
    if (dtype == "f32")
        return 4;
    if (dtype == "f16")
        return 2;
    if (dtype == "i8")
        return 1;
    return 0;
}

// Whether a text is one valid JSON value (white space around it allowed, nothing after it), parsed by the
// bounded parser.
bool is_valid_json(const std::optional<std::string>& text) {
    return text && base::parse_json(*text).has_value();
}

// The words of a text split at Unicode white space, empty words dropped.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = base::next_code_point(text, pos);
        if (base::is_unicode_white_space(c)) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(start, pos - start));
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// Decodes every row of one table, in the typed reader's order, a row at a time and without keeping them; the
// result is the typed reader's.
template <class Decode>
tl::expected<void, QorvError> decode_each(const Reader& reader, const TableDef& def, std::string_view order,
                                          std::string_view word, Decode decode) {
    return for_each_record(reader, def, order, word, decode,
                           [](const auto&) -> tl::expected<void, QorvError> { return {}; });
}

// The typed readers the rest of the system reads a document through: a file they cannot read is not valid,
// whatever the other checks found. A missing document row is reported by its own check. Each table is decoded
// a row at a time; legacy units go through their reader, which numbers them first.
void check_typed_reads(const Reader& reader, IssueSink& sink) {
    auto report = [&](const auto& result, std::string_view table) {
        if (!result)
            sink.error("E001", result.error().to_string(), table);
    };
    if (auto doc = reader.document(); !doc && doc.error().kind() != QorvError::Kind::NotFound) {
        report(doc, "documents");
    }
    if (reader.dialect() == Dialect::Legacy4)
        report(reader.units(), "units");
    else
        report(decode_each(reader, tables::units, "ord, id", "unit", &Unit::take_row), "units");
    report(decode_each(reader, tables::sections, "id", "section", &Section::take_row), "sections");
    report(decode_each(reader, tables::fragments, "n", "fragment", &Fragment::take_row), "fragments");
    report(decode_each(reader, tables::figures, "id", "figure", &Figure::take_row), "figures");
    report(decode_each(reader, tables::spaces, "id", "space", [](Json&& row) { return Space::from_row(row); }),
           "spaces");
    report(decode_each(reader, tables::provenance, "at, stage, provider, model, detail, ms", "provenance",
                       &Provenance::take_row),
           "provenance");
    report(reader.extensions(), "extensions");
    report(reader.blob_list(), "blobs");
}

// One row of table documents as the document check reads it.
struct DocumentRow {
    std::string id;
    std::optional<std::string> metadata;
    std::optional<std::string> rights;
    std::optional<std::int64_t> unit_count;
};

// The working state of one run over a 5.x file, built step by step, and the look-ups its checks share.
struct PassState {
    PassState(const Reader& r, IssueSink& s, std::vector<UnsafeObject> listed)
        : reader(r), sink(s), db(r.connection()), unsafe(std::move(listed)) {
        for (const UnsafeObject& object : unsafe) {
            if (object.kind != UnsafeObject::Kind::Trigger)
                covered.insert(object.name);
        }
    }

    // Whether the column listing holds `table` with every one of `names`.
    bool has(std::string_view table, std::initializer_list<std::string_view> names) const {
        auto it = columns.find(std::string(table));
        if (it == columns.end())
            return false;
        for (std::string_view c : names) {
            if (!it->second.contains(std::string(c)))
                return false;
        }
        return true;
    }

    // The code points of the text of the unit with id `unit` (of several rows with that id, the last in ord, id
    // order), or none: counted once per unit by the unit check, so that a fragment or figure costs a look-up
    // and not a read of its unit (a full scan for an id with a repaired character, and a count of the whole
    // text, per fragment, made n fragments of one long unit cost n times its text).
    std::optional<std::uint64_t> unit_points(const std::string& unit) const {
        if (!units_checked)
            return std::nullopt;
        auto it = unit_code_points.find(unit);
        if (it == unit_code_points.end())
            return std::nullopt;
        return it->second;
    }

    const Reader& reader;
    IssueSink& sink;
    sqlite3* db;
    std::vector<UnsafeObject> unsafe;
    std::set<std::string> covered;                         // names of the listed views and virtual tables
    std::map<std::string, std::set<std::string>> columns;  // the column listing
    std::map<std::string, std::string> meta;
    std::vector<std::string> profile;
    std::vector<DocumentRow> documents;
    bool units_checked = false;  // whether the unit check ran, so unit texts can be looked up
    // unit id to the code points of its text; the ids are the document's: keyed hash
    std::unordered_map<std::string, std::uint64_t, base::TextHash, std::equal_to<>> unit_code_points;
    // id to (dims, dtype); the ids are the document's: keyed hash
    std::unordered_map<std::string, std::pair<std::int64_t, std::string>, base::TextHash, std::equal_to<>> spaces;
    std::uint64_t vectors_seen = 0;
};

// The column names of a table, or an empty list when any part of the listing fails.
std::set<std::string> list_columns(sqlite3* db, std::string_view table) {
    auto st = Statement::prepare(db, "SELECT name FROM pragma_table_info(?1)");
    if (!st || !st->bind_text(1, table))
        return {};
    std::set<std::string> names;
    for (;;) {
        auto row = st->step();
        if (!row)
            return {};
        if (!*row)
            break;
        auto name = optional_text(*st, 0);
        if (!name)
            return {};
        names.insert(std::move(*name));
    }
    return names;
}

// Tables and columns. A table named by an object the safety check lists is neither reported nor
// listed: its E020 covers it, and listing the columns of a foreign virtual table would run its code.
void check_tables(PassState& p) {
    const SchemaListing& schema = p.reader.schema();
    for (const CheckedTable& t : kCurrentTables) {
        const std::string name(t.name);
        if (p.covered.contains(name))
            continue;
        if (!schema.tables.contains(name)) {
            p.sink.error("E010", fmt::format("missing table `{}`", name), name);
            continue;
        }
        std::set<std::string>& columns = p.columns[name] = list_columns(p.db, name);
        if (t.def == nullptr)
            continue;
        for (std::string_view column : column_names(*t.def)) {
            if (columns.contains(std::string(column)))
                continue;
            const std::string at = fmt::format("{}.{}", name, column);
            p.sink.error("E011", fmt::format("missing column `{}`", at), at);
        }
    }
}

// Meta: the map read once, the required keys, the profile words.
void check_meta(PassState& p) {
    if (!p.has("qorv_meta", {"key", "value"}))
        return;
    for_each_row(p.db, "SELECT key, value FROM qorv_meta", [&](const Statement& st) {
        auto key = optional_text(st, 0);
        auto value = text_or_empty(st, 1);
        if (!key || !value)
            return;
        p.meta[std::move(*key)] = std::move(*value);
    });
    for (std::string_view key : kRequiredMeta) {
        if (!p.meta.contains(std::string(key))) {
            p.sink.error("E012", fmt::format("missing qorv_meta key `{}`", key), key);
        }
    }
    if (auto it = p.meta.find("profile"); it != p.meta.end())
        p.profile = split_words(it->second);
}

// The document row: exactly one, with metadata and rights that are JSON.
void check_documents(PassState& p) {
    if (!p.has("documents", {"id", "metadata"}))
        return;
    const bool full = p.has("documents", {"rights", "unit_count"});
    for_each_row(p.db,
                 full ? "SELECT id, metadata, rights, unit_count FROM documents"
                      : "SELECT id, metadata, NULL, NULL FROM documents",
                 [&](const Statement& st) {
                     auto id = text_or_empty(st, 0);
                     if (!id)
                         return;
                     p.documents.push_back(DocumentRow{std::move(*id), optional_text(st, 1), optional_text(st, 2),
                                                       optional_integer(st, 3)});
                 });
    if (p.documents.size() != 1) {
        p.sink.error("E013", fmt::format("documents has {} rows, expected 1", p.documents.size()), "documents");
    }
    for (const DocumentRow& doc : p.documents) {
        std::optional<Json> metadata;
        if (doc.metadata) {
            if (auto parsed = base::parse_json(*doc.metadata))
                metadata = std::move(*parsed);
        }
        if (!metadata) {
            p.sink.error("E050", "metadata is not valid JSON", quoted_text(doc.id));
        } else {
            auto text_member = [&](const char* name) {
                auto it = metadata->find(name);
                return it != metadata->end() && it->is_string();
            };
            if (!metadata->is_object() || !text_member("type") || !text_member("title")) {
                p.sink.error("E051", "metadata needs a string `type` and `title`", quoted_text(doc.id));
            }
        }
        if (doc.rights && !is_valid_json(doc.rights))
            p.sink.error("E050", "rights is not valid JSON", quoted_text(doc.id));
    }
}

// Declared extensions: every required one is unknown to the validator.
void check_extensions(PassState& p) {
    if (!p.has("extensions", {"name", "required"}))
        return;
    auto extensions = p.reader.extensions();
    if (!extensions)
        return;
    // The validator understands no extension: every required one is reported.
    for (const Extension& ext : *extensions) {
        if (ext.required)
            p.sink.error("E060", fmt::format("unknown required extension `{}`", quoted_text(ext.name)),
                         quoted_text(ext.name));
    }
}

// Structure: tables and columns, meta keys, the document row, declared extensions.
void check_structure(PassState& p) {
    check_tables(p);
    check_meta(p);
    check_documents(p);
    check_extensions(p);
}

// Units in two statements over the same rows: ids and numbers first (numbering and count), then anchors
// with their texts, so that no unit is kept after its row.
void check_units(PassState& p) {
    if (!p.has("units", {"id", "ord", "anchor", "text"}))
        return;
    p.units_checked = true;
    std::size_t count = 0;
    bool numbered = true;
    for_each_row(p.db, "SELECT id, ord FROM units ORDER BY ord, id", [&](const Statement& st) {
        if (!text_or_empty(st, 0))
            return;
        ++count;
        if (numbered && optional_integer(st, 1) != static_cast<std::int64_t>(count)) {
            p.sink.error("E090", "units.ord is not 1..N", "units");
            numbered = false;
        }
    });
    if (p.documents.size() == 1 && p.documents.front().unit_count &&
        *p.documents.front().unit_count != static_cast<std::int64_t>(count)) {
        p.sink.warning("W102", fmt::format("unit_count {} but {} units", *p.documents.front().unit_count, count),
                       "documents.unit_count");
    }
    for_each_row(p.db, "SELECT id, anchor, text FROM units ORDER BY ord, id", [&](const Statement& st) {
        auto id = text_or_empty(st, 0);
        if (!id)
            return;
        const std::uint64_t points = qorv::unit_code_points(optional_text(st, 2).value_or(std::string()));
        check_anchor_text(p.sink, optional_text(st, 1), points, place("units/", *id));
        p.unit_code_points.insert_or_assign(std::move(*id), points);
    });
}

// Fragment anchors and end anchors, in n order, each start checked against its unit's text.
void check_fragments(PassState& p) {
    if (!p.has("fragments", {"id", "unit", "anchor"}))
        return;
    for_each_row(p.db,
                 p.has("fragments", {"anchor_end"}) ? "SELECT id, unit, anchor, anchor_end FROM fragments ORDER BY n"
                                                    : "SELECT id, unit, anchor, NULL FROM fragments ORDER BY n",
                 [&](const Statement& st) {
                     auto id = text_or_empty(st, 0);
                     auto unit = text_or_empty(st, 1);
                     if (!id || !unit)
                         return;
                     const std::string where = place("fragments/", *id);
                     check_anchor_text(p.sink, optional_text(st, 2), p.unit_points(*unit), where);
                     if (auto end = optional_text(st, 3))
                         check_anchor_text(p.sink, end, std::nullopt, where + "/anchor_end");
                 });
}

// Figure anchors, each checked against its unit's text.
void check_figures(PassState& p) {
    if (!p.has("figures", {"id", "unit", "anchor"}))
        return;
    for_each_row(p.db, "SELECT id, unit, anchor FROM figures ORDER BY id", [&](const Statement& st) {
        auto id = text_or_empty(st, 0);
        auto unit = text_or_empty(st, 1);
        if (!id || !unit)
            return;
        check_anchor_text(p.sink, optional_text(st, 2), p.unit_points(*unit), place("figures/", *id));
    });
}

// Spaces: known dtypes, and the map of dims and dtype the vector check uses.
void check_spaces(PassState& p) {
    if (!p.has("spaces", {"id", "dims", "dtype"}))
        return;
    for_each_row(p.db, "SELECT id, dims, dtype FROM spaces ORDER BY id", [&](const Statement& st) {
        auto id = text_or_empty(st, 0);
        if (!id)
            return;
        const std::int64_t dims = optional_integer(st, 1).value_or(0);
        std::string dtype = optional_text(st, 2).value_or(std::string());
        if (dtype_width(dtype) == 0)
            p.sink.error("E032", fmt::format("unknown dtype `{}`", quoted_text(dtype)), quoted_text(*id));
        p.spaces[std::move(*id)] = {dims, std::move(dtype)};
    });
}

// Vectors: a known space and a blob of dims x width bytes.
void check_vectors(PassState& p) {
    if (!p.has("vectors", {"target", "id", "space", "data"}))
        return;
    // Only the storage class and the length of each vector are read, never its data.
    for_each_row(p.db, "SELECT target, id, space, typeof(data), length(data) FROM vectors ORDER BY space, target, id",
                 [&](const Statement& st) {
                     auto target = text_or_empty(st, 0);
                     auto id = text_or_empty(st, 1);
                     auto space = text_or_empty(st, 2);
                     if (!target || !id || !space)
                         return;
                     ++p.vectors_seen;
                     const std::string storage = optional_text(st, 3).value_or(std::string());
                     const std::int64_t length = optional_integer(st, 4).value_or(0);
                     const std::string where =
                         fmt::format("vectors/{}/{}/{}", quoted_text(*space), quoted_text(*target), quoted_text(*id));
                     auto it = p.spaces.find(*space);
                     if (it == p.spaces.end()) {
                         p.sink.error("E031", fmt::format("unknown space `{}`", quoted_text(*space)), where);
                         return;
                     }
                     const auto& [dims, dtype] = it->second;
                     const std::int64_t width = dtype_width(dtype);
                     if (width == 0)
                         return;  // already reported as E032
                     // dims × width computed without overflow: a product beyond any length simply differs.
                     const bool fits = dims >= 0 && dims <= std::numeric_limits<std::int64_t>::max() / width;
                     if (storage != "blob" || !fits || length != dims * width) {
                         p.sink.error("E030", fmt::format("vector length {} != {} x {}", length, dims, width), where);
                     }
                 });
}

// Records: units with their anchors, fragment and figure anchors (each reading its unit's text when it
// needs it), spaces and vectors; one statement per table, a row at a time.
void check_records(PassState& p) {
    check_units(p);
    check_fragments(p);
    check_figures(p);
    check_spaces(p);
    check_vectors(p);
}

// The reason a check was not run, for `what` it would have checked: the folder its working copy could not be
// made in, and why.
std::string not_run_text(std::string_view what, const UnfitFolder& unfit) {
    const std::string folder = base::lossy_utf8(unfit.folder);
    switch (unfit.reason) {
        case FolderReason::NoSpace:
            return fmt::format(
                "{} not checked: not enough space in {} for the validator's working copy ({} bytes "
                "available)",
                what, folder, unfit.available);
        case FolderReason::ReadOnly:
            return fmt::format("{} not checked: {} is read-only, so the validator's working copy cannot be made there",
                               what, folder);
        case FolderReason::Forbidden:
            return fmt::format("{} not checked: no permission to write the validator's working copy in {}", what,
                               folder);
        case FolderReason::Missing:
            return fmt::format("{} not checked: {}, the folder for the validator's working copy, does not exist", what,
                               folder);
    }
    return std::string(what) + " not checked";
}

// The full-text engine's own integrity check, on a private writable copy: the reading connection is
// read-only and the command must not touch the file.
void check_fts_integrity(PassState& p) {
    const SchemaListing& schema = p.reader.schema();
    if (!schema.tables.contains("fragments_fts"))
        return;
    // An index reads the content table its declaration names, which could be any listed object (a view or
    // a foreign virtual table): with one in the file, no index is examined.
    if (!p.covered.empty())
        return;
    auto fail = [&](const QorvError& e) {
        p.sink.error("E070", fmt::format("FTS index out of sync: {}", e.detail()), "fragments_fts");
    };
    // A folder unfit for the copy (full, read-only, forbidden, missing) is no finding about the document: the
    // check does not run, and the report says so and which folder and why, instead of E070 (a fault it never
    // saw) or nothing (a pass).
    auto not_run = [&](UnfitFolder unfit) {
        std::string message = not_run_text("FTS index", unfit);
        p.sink.not_run("E070", message, std::move(unfit));
    };
    // The copy keeps the reading connection's length limit. Room is wanted only while the copy is made: the
    // check itself reads the copy and changes no page of it (the journal is off, and a transaction that
    // changed nothing writes nothing at its end), and a sound document's content table is read in the order
    // of its rowid, with no sorter to spill to a temporary file.
    const int limit = sqlite3_limit(p.db, SQLITE_LIMIT_LENGTH, -1);
    auto copy = open_writable_copy(p.db, static_cast<std::uint64_t>(limit > 0 ? limit : 0));
    if (!copy) {
        if (const auto& unfit = copy.error().unfit_folder())
            return not_run(*unfit);
        return fail(copy.error());
    }
    for (std::string_view table : kFtsTables) {
        if (!schema.tables.contains(std::string(table)))
            continue;
        // The names come from the fixed list above.
        const std::string sql = fmt::format("INSERT INTO \"{0}\"(\"{0}\", rank) VALUES('integrity-check', 1)", table);
        if (auto done = exec(copy->get(), sql); !done)
            return fail(done.error());
    }
}

// Blobs: each stored digest against the digest of the data.
void check_blobs(PassState& p) {
    if (!p.has("blobs", {"key", "sha256", "data"}))
        return;
    std::unordered_map<std::string, std::string, base::TextHash, std::equal_to<>> stored;  // the document's keys
    if (auto list = p.reader.blob_list()) {
        for (BlobInfo& info : *list)
            stored[std::move(info.key)] = std::move(info.sha256);
    }
    auto digests = p.reader.blob_digests();
    if (!digests)
        return;
    for (const BlobDigest& digest : *digests) {
        auto it = stored.find(digest.key);
        if (it == stored.end() || it->second != digest.sha256)
            p.sink.error("E080", "blob sha256 mismatch", quoted_text(digest.key));
    }
}

// The content hash and the signature, only for a file without errors so far: a damaged file is not
// dumped.
void check_seal(PassState& p) {
    auto declared = p.meta.find("content_sha256");
    if (declared == p.meta.end() || !p.sink.errors().empty())
        return;
    // Computed over the streamed dump, so the document is never held whole.
    auto computed = document_content_hash(p.reader);
    const std::string hash = computed ? *computed : computed.error().to_string();
    if (hash != declared->second) {
        p.sink.error("E081", "content_sha256 does not match the canonical dump", "qorv_meta.content_sha256");
        return;
    }
    auto signature = p.meta.find("signature");
    if (signature == p.meta.end())
        return;
    auto signer = p.meta.find("signer");
    if (!verify_signature(hash, signature->second, signer == p.meta.end() ? std::string() : signer->second)) {
        p.sink.error("E082", "signature does not verify", "qorv_meta.signature");
    }
}

// Integrity: the full-text indexes, blob digests, the typed readers, then the content hash and signature.
void check_integrity(PassState& p) {
    check_fts_integrity(p);
    check_blobs(p);
    check_typed_reads(p.reader, p.sink);
    check_seal(p);
}

// Whether some unit's anchor is a JSON object of type "time" (false when the units cannot be read).
bool has_time_anchor(const PassState& p) {
    bool found = false;
    for_each_row(p.db, "SELECT anchor FROM units", [&](const Statement& st) {
        auto text = optional_text(st, 0);
        if (!text)
            return true;
        auto anchor = base::parse_json(*text);
        if (!anchor || !anchor->is_object())
            return true;
        auto type = anchor->find("type");
        found = type != anchor->end() && type->is_string() && type->get_ref<const std::string&>() == "time";
        return !found;
    });
    return found;
}

// Profile claims: vectors for "semantic", a time anchor for "media".
void check_profile(PassState& p) {
    for (const std::string& word : p.profile) {
        if (word != "semantic")
            continue;
        if (p.vectors_seen == 0)
            p.sink.warning("W100", "profile `semantic` without vectors", "qorv_meta.profile");
        break;
    }
    for (const std::string& word : p.profile) {
        if (word != "media")
            continue;
        if (p.has("units", {"anchor"}) && !has_time_anchor(p)) {
            p.sink.warning("W101", "profile `media` without time anchors", "qorv_meta.profile");
        }
        break;
    }
}

// The full pass over a 5.x file: header findings, then each family of checks in pass order.
ValidationReport full_pass(const Reader& reader, IssueSink& sink, std::vector<UnsafeObject> unsafe, bool gzip) {
    PassState p(reader, sink, std::move(unsafe));
    const std::int64_t uv = reader.schema().user_version;
    const std::string version = fmt::format("{}.{}", uv / 100, (uv % 100) / 10);
    if (gzip)
        sink.warning("E003", "QORV 5.0 files must not be gzip-wrapped", "container");
    if (version != "5.0") {
        sink.warning("W105", fmt::format("newer minor version {}", version), "header");
        // A newer minor version may bring anchor types and dtypes this validator does not know.
        sink.set_downgrade({"E041", "E032"});
    }
    for (const UnsafeObject& object : p.unsafe) {
        const std::string item = quoted_text(object.text());
        sink.error("E020", fmt::format("{} is not allowed", item), item);
    }
    check_structure(p);
    check_records(p);
    check_integrity(p);
    if (p.has("units", {"id", "ord", "anchor"}) && p.has("fragments", {"id", "unit", "anchor", "anchor_end"})) {
        check_fragment_crossings(reader, sink);
    }
    check_profile(p);
    return std::move(sink).finish(version, std::move(p.profile));
}

// The short pass of a legacy 4.x file: its version, missing tables and unsafe objects.
ValidationReport legacy_pass(const Reader& reader, IssueSink sink, const std::vector<UnsafeObject>& unsafe) {
    sink.warning("W110", fmt::format("legacy QORV {} file", quoted_text(reader.version())), "header");
    std::set<std::string> covered;
    for (const UnsafeObject& object : unsafe) {
        if (object.kind != UnsafeObject::Kind::Trigger)
            covered.insert(object.name);
    }
    for (std::string_view table : kLegacyTables) {
        const std::string name(table);
        if (!reader.schema().tables.contains(name) && !covered.contains(name)) {
            sink.error("E010", fmt::format("missing legacy table `{}`", name), name);
        }
    }
    for (const UnsafeObject& object : unsafe) {
        const std::string item = quoted_text(object.text());
        sink.error("E020", fmt::format("{} is not allowed", item), item);
    }
    check_typed_reads(reader, sink);
    return std::move(sink).finish(reader.version(), {});
}

// The code of a file that cannot be opened, by the kind of the error.
std::string_view open_failure_code(QorvError::Kind kind) {
    switch (kind) {
        case QorvError::Kind::Unsupported:
            return "E002";
        case QorvError::Kind::UnsafeSchema:
            return "E020";
        case QorvError::Kind::UnknownRequiredExtension:
            return "E060";
        case QorvError::Kind::InvalidAnchor:
            return "E040";
        case QorvError::Kind::Vector:
            return "E030";
        default:
            return "E001";
    }
}

}  // namespace

ValidationReport validate(OpenedConnection opened, IssueSink sink) {
    auto schema = read_schema(opened.connection.get());
    if (!schema) {
        sink.error("E001", fmt::format("cannot read the SQLite schema: {}", schema.error().to_string()),
                   "sqlite_master");
        return std::move(sink).finish(std::nullopt, {});
    }
    const Dialect dialect = classify_dialect(*schema);
    if (dialect == Dialect::Unknown) {
        sink.error("E002",
                   fmt::format("not an QORV database (application_id {}, user_version {})", schema->application_id,
                               schema->user_version),
                   "header");
        return std::move(sink).finish(std::nullopt, {});
    }
    // Known before anything is read through the schema, so that nothing runs on a listed object; they are
    // reported later, in their place in the pass.
    std::vector<UnsafeObject> unsafe = unsafe_schema_objects(*schema, dialect);
    auto reader = Reader::build(std::move(opened.connection), std::move(*schema), dialect);
    if (!reader) {
        sink.error("E001", reader.error().to_string(), "sqlite");
        return std::move(sink).finish(std::nullopt, {});
    }
    if (auto ok = check_version(*reader); !ok) {
        sink.error("E002", ok.error().to_string(), "header");
        return std::move(sink).finish(std::nullopt, {});
    }
    if (dialect == Dialect::Legacy4)
        return legacy_pass(*reader, std::move(sink), unsafe);
    return full_pass(*reader, sink, std::move(unsafe), opened.gzip);
}

ValidationReport validate_file(const std::string& path, const ReaderOptions& options) {
    ReaderOptions opening = options;
    opening.ignore_required_extensions = true;
    IssueSink sink;
    auto opened = open_file_connection(path, opening);
    if (!opened) {
        // No folder could take the image a gzip or write-ahead-log file is read from: nothing of the
        // document was checked, so no finding is made of it.
        if (const auto& unfit = opened.error().unfit_folder()) {
            sink.not_run(open_failure_code(opened.error().kind()), not_run_text("document", *unfit), *unfit);
            return std::move(sink).finish(std::nullopt, {});
        }
        sink.error(open_failure_code(opened.error().kind()), opened.error().to_string(), base::lossy_utf8(path));
        return std::move(sink).finish(std::nullopt, {});
    }
    return validate(std::move(*opened), std::move(sink));
}

ValidationReport validate_file(const std::string& path) {
    ReaderOptions options;  // the default limits; no supported extensions
    return validate_file(path, options);
}

}  // namespace qorv
