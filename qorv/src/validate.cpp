// The validator: opens a file, recognises it, and runs the structure, record and integrity checks over it in
// one pass, turning every fault it meets into a coded finding. It never fails and never writes to the file.
#include "qorv/validate.hpp"

#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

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

// The typed readers the rest of the system reads a document through: a file they cannot read is not valid,
// whatever the other checks found. A missing document row is reported by its own check.
void check_typed_reads(const Reader& reader, IssueSink& sink) {
    auto report = [&](const auto& result, std::string_view table) {
        if (!result)
            sink.error("E001", result.error().to_string(), table);
    };
    if (auto doc = reader.document(); !doc && doc.error().kind() != QorvError::Kind::NotFound) {
        report(doc, "documents");
    }
    report(reader.units(), "units");
    report(reader.sections(), "sections");
    report(reader.fragments(), "fragments");
    report(reader.figures(), "figures");
    report(reader.spaces(), "spaces");
    report(reader.provenance(), "provenance");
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

// The working state of one run over a 5.x file, and its steps in pass order.
class FullPass {
public:
    FullPass(const Reader& reader, IssueSink& sink, std::vector<UnsafeObject> unsafe)
        : reader_(reader), sink_(sink), db_(reader.connection()), unsafe_(std::move(unsafe)) {
        for (const UnsafeObject& object : unsafe_) {
            if (object.kind != UnsafeObject::Kind::Trigger)
                covered_.insert(object.name);
        }
    }

    ValidationReport run(bool gzip) && {
        const std::int64_t uv = reader_.schema().user_version;
        const std::string version = fmt::format("{}.{}", uv / 100, (uv % 100) / 10);
        if (gzip)
            sink_.warning("E003", "QORV 5.0 files must not be gzip-wrapped", "container");
        if (version != "5.0") {
            sink_.warning("W105", fmt::format("newer minor version {}", version), "header");
            // A newer minor version may bring anchor types and dtypes this validator does not know.
            sink_.set_downgrade({"E041", "E032"});
        }
        for (const UnsafeObject& object : unsafe_) {
            const std::string item = object.text();
            sink_.error("E020", fmt::format("{} is not allowed", item), item);
        }
        check_tables();
        check_meta();
        check_documents();
        check_extensions();
        check_units();
        check_fragments();
        check_figures();
        check_spaces();
        check_vectors();
        check_fts_integrity();
        check_blobs();
        check_typed_reads(reader_, sink_);
        check_seal();
        if (has("units", {"id", "ord", "anchor"}) && has("fragments", {"id", "unit", "anchor", "anchor_end"})) {
            check_fragment_crossings(reader_, sink_);
        }
        check_profile();
        return std::move(sink_).finish(version, std::move(profile_));
    }

private:
    // Whether the column listing holds `table` with every one of `columns`.
    bool has(std::string_view table, std::initializer_list<std::string_view> columns) const {
        auto it = columns_.find(std::string(table));
        if (it == columns_.end())
            return false;
        for (std::string_view c : columns) {
            if (!it->second.contains(std::string(c)))
                return false;
        }
        return true;
    }

    // The column names of a table, or an empty list when any part of the listing fails.
    std::set<std::string> list_columns(std::string_view table) const {
        auto st = Statement::prepare(db_, "SELECT name FROM pragma_table_info(?1)");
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
    void check_tables() {
        const SchemaListing& schema = reader_.schema();
        for (const CheckedTable& t : kCurrentTables) {
            const std::string name(t.name);
            if (covered_.contains(name))
                continue;
            if (!schema.tables.contains(name)) {
                sink_.error("E010", fmt::format("missing table `{}`", name), name);
                continue;
            }
            std::set<std::string>& columns = columns_[name] = list_columns(name);
            if (t.def == nullptr)
                continue;
            for (std::string_view column : column_names(*t.def)) {
                if (columns.contains(std::string(column)))
                    continue;
                const std::string at = fmt::format("{}.{}", name, column);
                sink_.error("E011", fmt::format("missing column `{}`", at), at);
            }
        }
    }

    void check_meta() {
        if (!has("qorv_meta", {"key", "value"}))
            return;
        for_each_row(db_, "SELECT key, value FROM qorv_meta", [&](const Statement& st) {
            auto key = optional_text(st, 0);
            auto value = text_or_empty(st, 1);
            if (!key || !value)
                return;
            meta_[std::move(*key)] = std::move(*value);
        });
        for (std::string_view key : kRequiredMeta) {
            if (!meta_.contains(std::string(key))) {
                sink_.error("E012", fmt::format("missing qorv_meta key `{}`", key), key);
            }
        }
        if (auto it = meta_.find("profile"); it != meta_.end())
            profile_ = split_words(it->second);
    }

    void check_documents() {
        if (!has("documents", {"id", "metadata"}))
            return;
        const bool full = has("documents", {"rights", "unit_count"});
        for_each_row(db_,
                     full ? "SELECT id, metadata, rights, unit_count FROM documents"
                          : "SELECT id, metadata, NULL, NULL FROM documents",
                     [&](const Statement& st) {
                         auto id = text_or_empty(st, 0);
                         if (!id)
                             return;
                         documents_.push_back(DocumentRow{std::move(*id), optional_text(st, 1), optional_text(st, 2),
                                                          optional_integer(st, 3)});
                     });
        if (documents_.size() != 1) {
            sink_.error("E013", fmt::format("documents has {} rows, expected 1", documents_.size()), "documents");
        }
        for (const DocumentRow& doc : documents_) {
            std::optional<Json> metadata;
            if (doc.metadata) {
                if (auto parsed = base::parse_json(*doc.metadata))
                    metadata = std::move(*parsed);
            }
            if (!metadata) {
                sink_.error("E050", "metadata is not valid JSON", doc.id);
            } else {
                auto text_member = [&](const char* name) {
                    auto it = metadata->find(name);
                    return it != metadata->end() && it->is_string();
                };
                if (!metadata->is_object() || !text_member("type") || !text_member("title")) {
                    sink_.error("E051", "metadata needs a string `type` and `title`", doc.id);
                }
            }
            if (doc.rights && !is_valid_json(doc.rights))
                sink_.error("E050", "rights is not valid JSON", doc.id);
        }
    }

    void check_extensions() {
        if (!has("extensions", {"name", "required"}))
            return;
        auto extensions = reader_.extensions();
        if (!extensions)
            return;
        // The validator understands no extension: every required one is reported.
        for (const Extension& ext : *extensions) {
            if (ext.required)
                sink_.error("E060", fmt::format("unknown required extension `{}`", ext.name), ext.name);
        }
    }

    void check_units() {
        if (!has("units", {"id", "ord", "anchor", "text"}))
            return;
        struct UnitRow {
            std::string id;
            std::optional<std::int64_t> ord;
            std::optional<std::string> anchor;
            std::string text;
        };
        std::vector<UnitRow> units;
        for_each_row(db_, "SELECT id, ord, anchor, text FROM units ORDER BY ord, id", [&](const Statement& st) {
            auto id = text_or_empty(st, 0);
            if (!id)
                return;
            units.push_back(UnitRow{std::move(*id), optional_integer(st, 1), optional_text(st, 2),
                                    optional_text(st, 3).value_or(std::string())});
        });
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (units[i].ord != static_cast<std::int64_t>(i + 1)) {
                sink_.error("E090", "units.ord is not 1..N", "units");
                break;
            }
        }
        if (documents_.size() == 1 && documents_.front().unit_count &&
            *documents_.front().unit_count != static_cast<std::int64_t>(units.size())) {
            sink_.warning("W102",
                          fmt::format("unit_count {} but {} units", *documents_.front().unit_count, units.size()),
                          "documents.unit_count");
        }
        for (UnitRow& unit : units) {
            check_anchor_text(sink_, unit.anchor, unit.text, "units/" + unit.id);
            unit_texts_[std::move(unit.id)] = std::move(unit.text);
        }
    }

    // The text of the unit with id `unit`, as the unit check read it, or none.
    std::optional<std::string> unit_text(const std::string& unit) const {
        auto it = unit_texts_.find(unit);
        if (it == unit_texts_.end())
            return std::nullopt;
        return it->second;
    }

    void check_fragments() {
        if (!has("fragments", {"id", "unit", "anchor"}))
            return;
        for_each_row(db_,
                     has("fragments", {"anchor_end"}) ? "SELECT id, unit, anchor, anchor_end FROM fragments ORDER BY n"
                                                      : "SELECT id, unit, anchor, NULL FROM fragments ORDER BY n",
                     [&](const Statement& st) {
                         auto id = text_or_empty(st, 0);
                         auto unit = text_or_empty(st, 1);
                         if (!id || !unit)
                             return;
                         const std::string where = "fragments/" + *id;
                         check_anchor_text(sink_, optional_text(st, 2), unit_text(*unit), where);
                         if (auto end = optional_text(st, 3))
                             check_anchor_text(sink_, end, std::nullopt, where + "/anchor_end");
                     });
    }

    void check_figures() {
        if (!has("figures", {"id", "unit", "anchor"}))
            return;
        for_each_row(db_, "SELECT id, unit, anchor FROM figures ORDER BY id", [&](const Statement& st) {
            auto id = text_or_empty(st, 0);
            auto unit = text_or_empty(st, 1);
            if (!id || !unit)
                return;
            check_anchor_text(sink_, optional_text(st, 2), unit_text(*unit), "figures/" + *id);
        });
    }

    void check_spaces() {
        if (!has("spaces", {"id", "dims", "dtype"}))
            return;
        for_each_row(db_, "SELECT id, dims, dtype FROM spaces ORDER BY id", [&](const Statement& st) {
            auto id = text_or_empty(st, 0);
            if (!id)
                return;
            const std::int64_t dims = optional_integer(st, 1).value_or(0);
            std::string dtype = optional_text(st, 2).value_or(std::string());
            if (dtype_width(dtype) == 0)
                sink_.error("E032", fmt::format("unknown dtype `{}`", dtype), *id);
            spaces_[std::move(*id)] = {dims, std::move(dtype)};
        });
    }

    void check_vectors() {
        if (!has("vectors", {"target", "id", "space", "data"}))
            return;
        // Only the storage class and the length of each vector are read, never its data.
        for_each_row(
            db_, "SELECT target, id, space, typeof(data), length(data) FROM vectors ORDER BY space, target, id",
            [&](const Statement& st) {
                auto target = text_or_empty(st, 0);
                auto id = text_or_empty(st, 1);
                auto space = text_or_empty(st, 2);
                if (!target || !id || !space)
                    return;
                ++vectors_seen_;
                const std::string storage = optional_text(st, 3).value_or(std::string());
                const std::int64_t length = optional_integer(st, 4).value_or(0);
                const std::string where = fmt::format("vectors/{}/{}/{}", *space, *target, *id);
                auto it = spaces_.find(*space);
                if (it == spaces_.end()) {
                    sink_.error("E031", fmt::format("unknown space `{}`", *space), where);
                    return;
                }
                const auto& [dims, dtype] = it->second;
                const std::int64_t width = dtype_width(dtype);
                if (width == 0)
                    return;  // already reported as E032
                // dims × width computed without overflow: a product beyond any length simply differs.
                const bool fits = dims >= 0 && dims <= std::numeric_limits<std::int64_t>::max() / width;
                if (storage != "blob" || !fits || length != dims * width) {
                    sink_.error("E030", fmt::format("vector length {} != {} x {}", length, dims, width), where);
                }
            });
    }

    // The full-text engine's own integrity check, on a private writable copy: the reading connection is
    // read-only and the command must not touch the file.
    void check_fts_integrity() {
        const SchemaListing& schema = reader_.schema();
        if (!schema.tables.contains("fragments_fts"))
            return;
        // An index reads the content table its declaration names, which could be any listed object (a view or
        // a foreign virtual table): with one in the file, no index is examined.
        if (!covered_.empty())
            return;
        auto fail = [&](const QorvError& e) {
            sink_.error("E070", fmt::format("FTS index out of sync: {}", e.detail()), "fragments_fts");
        };
        // The copy keeps the reading connection's length limit.
        const int limit = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1);
        auto copy = open_writable_copy(db_, static_cast<std::uint64_t>(limit > 0 ? limit : 0));
        if (!copy)
            return fail(copy.error());
        for (std::string_view table : kFtsTables) {
            if (!schema.tables.contains(std::string(table)))
                continue;
            // The names come from the fixed list above.
            const std::string sql =
                fmt::format("INSERT INTO \"{0}\"(\"{0}\", rank) VALUES('integrity-check', 1)", table);
            if (auto done = exec(copy->get(), sql); !done)
                return fail(done.error());
        }
    }

    void check_blobs() {
        if (!has("blobs", {"key", "sha256", "data"}))
            return;
        std::unordered_map<std::string, std::string> stored;
        if (auto list = reader_.blob_list()) {
            for (BlobInfo& info : *list)
                stored[std::move(info.key)] = std::move(info.sha256);
        }
        auto digests = reader_.blob_digests();
        if (!digests)
            return;
        for (const BlobDigest& digest : *digests) {
            auto it = stored.find(digest.key);
            if (it == stored.end() || it->second != digest.sha256)
                sink_.error("E080", "blob sha256 mismatch", digest.key);
        }
    }

    // The content hash and the signature, only for a file without errors so far: a damaged file is not
    // dumped.
    void check_seal() {
        auto declared = meta_.find("content_sha256");
        if (declared == meta_.end() || !sink_.errors().empty())
            return;
        auto dump = reader_.dump();
        const std::string hash = dump ? content_hash(*dump) : dump.error().to_string();
        if (hash != declared->second) {
            sink_.error("E081", "content_sha256 does not match the canonical dump", "qorv_meta.content_sha256");
            return;
        }
        auto signature = meta_.find("signature");
        if (signature == meta_.end())
            return;
        auto signer = meta_.find("signer");
        if (!verify_signature(hash, signature->second, signer == meta_.end() ? std::string() : signer->second)) {
            sink_.error("E082", "signature does not verify", "qorv_meta.signature");
        }
    }

    void check_profile() {
        for (const std::string& word : profile_) {
            if (word != "semantic")
                continue;
            if (vectors_seen_ == 0)
                sink_.warning("W100", "profile `semantic` without vectors", "qorv_meta.profile");
            break;
        }
        for (const std::string& word : profile_) {
            if (word != "media")
                continue;
            if (has("units", {"anchor"}) && !has_time_anchor()) {
                sink_.warning("W101", "profile `media` without time anchors", "qorv_meta.profile");
            }
            break;
        }
    }

    // Whether some unit's anchor is a JSON object of type "time" (false when the units cannot be read).
    bool has_time_anchor() const {
        bool found = false;
        for_each_row(db_, "SELECT anchor FROM units", [&](const Statement& st) {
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

    const Reader& reader_;
    IssueSink& sink_;
    sqlite3* db_;
    std::vector<UnsafeObject> unsafe_;
    std::set<std::string> covered_;                         // names of the listed views and virtual tables
    std::map<std::string, std::set<std::string>> columns_;  // the column listing
    std::map<std::string, std::string> meta_;
    std::vector<std::string> profile_;
    std::vector<DocumentRow> documents_;
    std::unordered_map<std::string, std::string> unit_texts_;
    std::unordered_map<std::string, std::pair<std::int64_t, std::string>> spaces_;  // id to (dims, dtype)
    std::uint64_t vectors_seen_ = 0;
};

// The short pass of a legacy 4.x file: its version, missing tables and unsafe objects.
ValidationReport legacy_pass(const Reader& reader, IssueSink sink, const std::vector<UnsafeObject>& unsafe) {
    sink.warning("W110", fmt::format("legacy QORV {} file", reader.version()), "header");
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
        const std::string item = object.text();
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
    return FullPass(*reader, sink, std::move(unsafe)).run(opened.gzip);
}

ValidationReport validate_file(const std::string& path, const ReaderOptions& options) {
    ReaderOptions opening = options;
    opening.ignore_required_extensions = true;
    IssueSink sink;
    auto opened = open_file_connection(path, opening);
    if (!opened) {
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
