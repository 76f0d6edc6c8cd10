// The dump of a document (its logical content as one canonical JSON value, independent of how SQLite stores
// it), the summary of its vectors, the full-text settings read from the schema, and the content hash.
#include "qorv/dump.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "qorv/canon.hpp"
#include "qorv/legacy.hpp"
#include "qorv/sqlite.hpp"

namespace qorv {

namespace {

using base::Json;

// The meta members that seal a document; the content hash leaves them out.
constexpr std::string_view kSealMembers[] = {"content_sha256", "signature", "signer"};

// The white space of a full-text option text: space, TAB, LF, FF and CR (not VT).
bool is_option_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether a byte is an ASCII letter, digit or underscore.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The CREATE statement of the virtual table called `name`, or none when the schema has no such virtual table.
// A table is virtual when SQLite gives it no root page or when its statement declares it so.
std::optional<std::string_view> virtual_table_sql(const SchemaListing& schema, const std::string& name) {
    auto it = schema.tables.find(name);
    if (it == schema.tables.end() || (it->second.rootpage != 0 && !declares_virtual_table(it->second.sql)))
        return std::nullopt;
    return std::string_view(it->second.sql);
}

// The value of the option whose name ends just before `pos` in `sql`: "=" after optional white space, then
// a quoted text (a doubled quote standing for one) or a run of letters, digits and underscores. None when
// the text there is not of that form.
std::optional<std::string> option_value(std::string_view sql, std::size_t pos) {
    while (pos < sql.size() && is_option_space(sql[pos]))
        ++pos;
    if (pos >= sql.size() || sql[pos] != '=')
        return std::nullopt;
    ++pos;
    while (pos < sql.size() && is_option_space(sql[pos]))
        ++pos;
    if (pos >= sql.size())
        return std::nullopt;

    char first = sql[pos];
    if (first == '\'' || first == '"') {
        std::string value;
        for (std::size_t i = pos + 1; i < sql.size(); ++i) {
            if (sql[i] != first) {
                value += sql[i];
            } else if (i + 1 < sql.size() && sql[i + 1] == first) {
                value += first;
                ++i;
            } else {
                return value;
            }
        }
        return std::nullopt;  // no closing quote
    }
    if (!is_word_byte(first))
        return std::nullopt;
    std::size_t end = pos;
    while (end < sql.size() && is_word_byte(sql[end]))
        ++end;
    return std::string(sql.substr(pos, end - pos));
}

// The text split at Unicode white space and joined again with single spaces, without leading or trailing
// white space. Bytes that do not form UTF-8 are kept as they are.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = base::next_code_point(text, pos);
        if (base::is_unicode_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// The tokenizer named by a full-text CREATE statement: the first "tokenize" option (ASCII case ignored)
// whose value can be read, its white space collapsed; "unicode61" when no occurrence gives a value.
std::string fts_tokenizer(std::string_view sql) {
    static constexpr std::string_view kOption = "tokenize";
    std::string lower = base::ascii_lower(sql);
    for (std::size_t at = lower.find(kOption); at != std::string::npos; at = lower.find(kOption, at + 1)) {
        if (auto value = option_value(sql, at + kOption.size()))
            return collapse_white_space(*value);
    }
    return "unicode61";
}

// The `fts` member: the tokenizer of the full-text index (null without one) and whether the trigram index
// is there.
Json fts_member(const Reader& reader) {
    const SchemaListing& schema = reader.schema();
    std::string index = reader.dialect() == Dialect::Legacy4 ? "fragmentos_fts" : "fragments_fts";
    Json tokenizer = nullptr;
    if (auto sql = virtual_table_sql(schema, index))
        tokenizer = fts_tokenizer(*sql);
    bool trigram = reader.has_trigram_index() && virtual_table_sql(schema, "fragments_fts_trigram").has_value();
    Json fts = Json::object();
    fts["tokenizer"] = std::move(tokenizer);
    fts["trigram"] = trigram;
    return fts;
}

// The rows of one table in the given order, as an array; with `drop_document` each row loses its
// `document` member.
tl::expected<Json, QorvError> table_rows(const Reader& reader, const TableDef& def,
                                         std::span<const std::string_view> columns, std::string_view order,
                                         bool drop_document) {
    auto rows = reader.rows(def, columns, nullptr, order);
    if (!rows)
        return tl::unexpected(rows.error());
    Json out = Json::array();
    for (Json& row : *rows) {
        if (drop_document && row.is_object())
            row.erase("document");
        out.push_back(std::move(row));
    }
    return out;
}

// One stored vector row as the summary reads it.
struct SummaryRow {
    std::string target;
    std::string id;
    std::string data;
};

}  // namespace

// The `vectors` member: every vector row read in one statement, grouped by space, each group ordered by
// target then id (bytewise, legacy targets in format-5 words) and reduced to its row count and the digest
// of its data bytes concatenated in that order.
tl::expected<Json, QorvError> vectors_summary(const Reader& reader) {
    Json out = Json::object();
    const ResolvedTable* table = reader.table(tables::vectors.logical);
    if (table == nullptr)
        return out;

    // Column expressions and the table name come from the fixed table map; nothing from outside is bound.
    std::string sql = "SELECT " + reader.column_expr(tables::vectors, "space") + ", " +
                      reader.column_expr(tables::vectors, "target") + ", " + reader.column_expr(tables::vectors, "id") +
                      ", " + reader.column_expr(tables::vectors, "data") + " FROM \"" + table->name + "\"";
    auto stmt = Statement::prepare(reader.connection(), sql);
    if (!stmt)
        return tl::unexpected(stmt.error());

    const bool legacy = reader.dialect() == Dialect::Legacy4;
    std::map<std::string, std::vector<SummaryRow>> groups;
    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto space = row.column_utf8_or_empty(0);
        if (!space)
            return tl::unexpected(space.error());
        auto target = row.column_utf8_or_empty(1);
        if (!target)
            return tl::unexpected(target.error());
        auto id = row.column_utf8_or_empty(2);
        if (!id)
            return tl::unexpected(id.error());
        SummaryRow summary{legacy ? legacy_target(*target) : std::move(*target), std::move(*id), row.column_data(3)};
        groups[std::move(*space)].push_back(std::move(summary));
        return {};
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));

    for (auto& [space, rows] : groups) {
        std::stable_sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
            if (a.target != b.target)
                return a.target < b.target;
            return a.id < b.id;
        });
        base::Sha256 hash;
        for (const SummaryRow& row : rows)
            hash.update(row.data);
        Json summary = Json::object();
        summary["count"] = static_cast<std::uint64_t>(rows.size());
        summary["sha256"] = base::hex_lower(hash.finish());
        // The map's keys are distinct: appended, not looked up (an object's operator[] walks its members).
        out.get_ref<Json::object_t&>().emplace_back(space, std::move(summary));
    }
    return out;
}

// Each row without its `document` member in canonical form, with its canonical text; the order is kept.
std::vector<std::pair<std::string, Json>> rows_without_document(const std::vector<Json>& rows) {
    std::vector<std::pair<std::string, Json>> out;
    out.reserve(rows.size());
    for (const Json& row : rows) {
        Json copy = row;
        if (copy.is_object())
            copy.erase("document");
        Json canonical = canonicalize(copy);
        std::string text;
        write_canonical(canonical, text);
        out.emplace_back(std::move(text), std::move(canonical));
    }
    return out;
}

// The dump: meta, version, full-text settings and every table's rows in fixed orders, vectors and blobs
// reduced to digests, the whole made canonical. The first failing read ends it with its error.
tl::expected<Json, QorvError> Reader::dump() const {
    auto meta = this->meta();
    if (!meta)
        return tl::unexpected(meta.error());

    Json dump = Json::object();
    if (dialect_ == Dialect::Legacy4) {
        dump["qorv_version"] = version_;
        dump["legacy"] = true;
    } else {
        auto it = meta->find("qorv_version");
        dump["qorv_version"] = it == meta->end() ? Json(nullptr) : Json(it->second);
    }

    // The map's keys are distinct: appended, not looked up (an object's operator[] walks its members, which
    // made a meta table of n rows cost n²).
    Json meta_object = Json::object();
    for (const auto& [key, value] : *meta)
        meta_object.get_ref<Json::object_t&>().emplace_back(key, value);
    dump["meta"] = std::move(meta_object);
    dump["fts"] = fts_member(*this);

    auto document = document_row();
    if (!document)
        return tl::unexpected(document.error());
    dump["document"] = *document ? std::move(**document) : Json(nullptr);

    struct Listed {
        const char* member;
        const TableDef& def;
        std::span<const std::string_view> columns;
        std::string_view order;
        bool drop_document;
    };
    const Listed listed[] = {
        {"units", tables::units, column_names(tables::units), "ord, id", true},
        {"sections", tables::sections, column_names(tables::sections), "id", true},
        {"fragments", tables::fragments, column_names(tables::fragments), "n", true},
        {"figures", tables::figures, column_names(tables::figures), "id", true},
        {"spaces", tables::spaces, column_names(tables::spaces), "id", false},
    };
    for (const Listed& t : listed) {
        auto rows = table_rows(*this, t.def, t.columns, t.order, t.drop_document);
        if (!rows)
            return tl::unexpected(rows.error());
        dump[t.member] = std::move(*rows);
    }

    auto vectors = vectors_summary(*this);
    if (!vectors)
        return tl::unexpected(vectors.error());
    dump["vectors"] = std::move(*vectors);

    auto digests = blob_digests();
    if (!digests)
        return tl::unexpected(digests.error());
    Json blobs = Json::array();
    for (BlobDigest& d : *digests) {
        Json entry = Json::object();
        entry["key"] = std::move(d.key);
        entry["mime"] = std::move(d.mime);
        entry["bytes"] = d.bytes;
        entry["sha256"] = std::move(d.sha256);
        blobs.push_back(std::move(entry));
    }
    dump["blobs"] = std::move(blobs);

    // Provenance has no key to order by: its rows are ordered by their canonical texts, bytewise.
    auto provenance = rows(tables::provenance, column_names(tables::provenance), nullptr, "");
    if (!provenance)
        return tl::unexpected(provenance.error());
    auto pairs = rows_without_document(*provenance);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json provenance_rows = Json::array();
    for (auto& pair : pairs)
        provenance_rows.push_back(std::move(pair.second));
    dump["provenance"] = std::move(provenance_rows);

    if (has_extensions_table()) {
        auto extensions = table_rows(*this, tables::extensions, column_names(tables::extensions), "name", false);
        if (!extensions)
            return tl::unexpected(extensions.error());
        dump["extensions"] = std::move(*extensions);
    } else {
        dump["extensions"] = Json::array();
    }

    return canonicalize(dump);
}

// SHA-256 of the canonical text of the dump with `content_sha256`, `signature` and `signer` taken out of its
// meta object, so sealing and re-signing leave the hash unchanged.
std::string content_hash(const Json& dump) {
    std::string text;
    auto meta = dump.is_object() ? dump.find("meta") : dump.end();
    bool sealed = false;
    if (meta != dump.end() && meta->is_object()) {
        for (std::string_view member : kSealMembers)
            sealed = sealed || meta->contains(member);
    }
    if (sealed) {
        Json copy = dump;
        Json& copy_meta = copy["meta"];
        for (std::string_view member : kSealMembers)
            copy_meta.erase(std::string(member));
        write_canonical(copy, text);
    } else {
        write_canonical(dump, text);
    }
    return base::sha256_hex(text);
}

namespace {

// The canonical text of a dump on its way to a sink, gathered into pieces of about a mebibyte.
class DumpText {
public:
    explicit DumpText(const TextSink& sink) : sink_(sink) {}
    std::string& buffer() { return buffer_; }
    // Appends a text and hands a full buffer on.
    void put(std::string_view text) {
        buffer_.append(text);
        spill();
    }
    // Hands the buffer on once it holds a mebibyte or more.
    void spill() {
        if (buffer_.size() >= (1u << 20))
            flush();
    }
    void flush() {
        if (!buffer_.empty())
            sink_(buffer_);
        buffer_.clear();
    }

private:
    const TextSink& sink_;
    std::string buffer_;
};

// Writes `"name":` after a comma unless it is the first member.
void member_name(DumpText& out, std::string_view name, bool first) {
    if (!first)
        out.put(",");
    write_canonical_string(name, out.buffer());
    out.put(":");
}

// The rows of one table as a canonical array, one row at a time; with `drop_document` each row loses its
// `document` member. Legacy units go through the whole-list reader, which numbers them.
tl::expected<void, QorvError> write_table(const Reader& reader, DumpText& out, const TableDef& def,
                                          std::string_view order, bool drop_document) {
    out.put("[");
    bool first = true;
    auto one = [&](Json& row) -> tl::expected<void, QorvError> {
        if (drop_document && row.is_object())
            row.erase("document");
        if (!first)
            out.put(",");
        first = false;
        write_canonical(row, out.buffer());
        out.spill();
        return {};
    };
    if (reader.dialect() == Dialect::Legacy4 && def.logical == tables::units.logical) {
        auto rows = reader.rows(def, column_names(def), nullptr, order);
        if (!rows)
            return tl::unexpected(rows.error());
        for (Json& row : *rows)
            one(row);
    } else if (auto r = reader.each_row(def, column_names(def), nullptr, order, one); !r) {
        return r;
    }
    out.put("]");
    return {};
}

// The SQL ordering key of a vector target: legacy targets in format-5 words, NULL as the empty text.
std::string target_key(const Reader& reader, const std::string& target) {
    if (reader.dialect() != Dialect::Legacy4)
        return "ifnull(" + target + ", '')";
    return "CASE ifnull(" + target +
           ", '') WHEN 'unidad' THEN 'unit' WHEN 'fragmento' THEN 'fragment' WHEN 'figura' "
           "THEN 'figure' ELSE ifnull(" +
           target + ", '') END";
}

// The `vectors` member computed from rows the database orders by space, target and id (bytewise, ties in
// stored order), so that only one row's data is held at a time. None when the table cannot be read in that
// order (a table without rowids): the caller then uses vectors_summary.
std::optional<tl::expected<Json, QorvError>> streamed_vectors_summary(const Reader& reader) {
    const ResolvedTable* table = reader.table(tables::vectors.logical);
    if (table == nullptr)
        return tl::expected<Json, QorvError>(Json::object());
    const std::string space = reader.column_expr(tables::vectors, "space");
    const std::string target = reader.column_expr(tables::vectors, "target");
    const std::string id = reader.column_expr(tables::vectors, "id");
    // Column expressions and the table name come from the fixed table map; nothing from outside is bound.
    const std::string sql = "SELECT " + space + ", " + target + ", " + id + ", " +
                            reader.column_expr(tables::vectors, "data") + " FROM \"" + table->name +
                            "\" ORDER BY ifnull(" + space + ", '') COLLATE BINARY, " + target_key(reader, target) +
                            " COLLATE BINARY, ifnull(" + id + ", '') COLLATE BINARY, rowid";
    auto stmt = Statement::prepare(reader.connection(), sql);
    if (!stmt)
        return std::nullopt;

    Json out = Json::object();
    std::optional<std::string> current;
    std::uint64_t count = 0;
    std::optional<base::Sha256> hash;
    auto close_group = [&] {
        if (!current)
            return;
        Json summary = Json::object();
        summary["count"] = count;
        summary["sha256"] = base::hex_lower(hash->finish());
        // The rows come ordered by space, so each group's space is new: appended, not looked up.
        out.get_ref<Json::object_t&>().emplace_back(*current, std::move(summary));
    };
    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto space_text = row.column_utf8_or_empty(0);
        if (!space_text)
            return tl::unexpected(space_text.error());
        // Target and id are read only to apply the same type rule as the whole-value summary.
        if (auto t = row.column_utf8_or_empty(1); !t)
            return tl::unexpected(t.error());
        if (auto i = row.column_utf8_or_empty(2); !i)
            return tl::unexpected(i.error());
        if (current != *space_text) {
            close_group();
            current = std::move(*space_text);
            count = 0;
            hash.emplace();
        }
        ++count;
        hash->update(row.column_data(3));
        return {};
    });
    if (!read)
        return tl::expected<Json, QorvError>(tl::unexpect, read.error());
    close_group();
    return tl::expected<Json, QorvError>(std::move(out));
}

// The members of the dump, written in canonical member order.
tl::expected<void, QorvError> write_members(const Reader& reader, DumpText& out, bool without_seal) {
    auto meta = reader.meta();
    if (!meta)
        return tl::unexpected(meta.error());

    // blobs
    auto digests = reader.blob_digests();
    if (!digests)
        return tl::unexpected(digests.error());
    member_name(out, "blobs", true);
    out.put("[");
    for (std::size_t i = 0; i < digests->size(); ++i) {
        BlobDigest& d = (*digests)[i];
        Json entry = Json::object();
        entry["key"] = std::move(d.key);
        entry["mime"] = std::move(d.mime);
        entry["bytes"] = d.bytes;
        entry["sha256"] = std::move(d.sha256);
        if (i > 0)
            out.put(",");
        write_canonical(entry, out.buffer());
    }
    out.put("]");

    // document
    auto document = reader.document_row();
    if (!document)
        return tl::unexpected(document.error());
    member_name(out, "document", false);
    write_canonical(*document ? **document : Json(nullptr), out.buffer());

    // extensions
    member_name(out, "extensions", false);
    if (reader.has_extensions_table()) {
        if (auto r = write_table(reader, out, tables::extensions, "name", false); !r)
            return r;
    } else {
        out.put("[]");
    }

    member_name(out, "figures", false);
    if (auto r = write_table(reader, out, tables::figures, "id", true); !r)
        return r;
    member_name(out, "fragments", false);
    if (auto r = write_table(reader, out, tables::fragments, "n", true); !r)
        return r;

    member_name(out, "fts", false);
    write_canonical(fts_member(reader), out.buffer());
    if (reader.dialect() == Dialect::Legacy4) {
        member_name(out, "legacy", false);
        out.put("true");
    }

    member_name(out, "meta", false);
    Json meta_object = Json::object();
    for (const auto& [key, value] : *meta) {
        if (without_seal && std::find(std::begin(kSealMembers), std::end(kSealMembers), key) != std::end(kSealMembers))
            continue;
        // The map's keys are distinct: appended, not looked up.
        meta_object.get_ref<Json::object_t&>().emplace_back(key, value);
    }
    write_canonical(meta_object, out.buffer());

    // provenance: its rows have no key to order by, so they are ordered by their canonical texts, bytewise.
    std::vector<std::string> provenance;
    auto read = reader.each_row(tables::provenance, column_names(tables::provenance), nullptr, "",
                                [&](Json& row) -> tl::expected<void, QorvError> {
                                    if (row.is_object())
                                        row.erase("document");
                                    std::string text;
                                    write_canonical(row, text);
                                    provenance.push_back(std::move(text));
                                    return {};
                                });
    if (!read)
        return read;
    std::stable_sort(provenance.begin(), provenance.end());
    member_name(out, "provenance", false);
    out.put("[");
    for (std::size_t i = 0; i < provenance.size(); ++i) {
        if (i > 0)
            out.put(",");
        out.put(provenance[i]);
    }
    out.put("]");

    member_name(out, "qorv_version", false);
    if (reader.dialect() == Dialect::Legacy4) {
        write_canonical_string(reader.version(), out.buffer());
    } else if (auto it = meta->find("qorv_version"); it != meta->end()) {
        write_canonical_string(it->second, out.buffer());
    } else {
        out.put("null");
    }

    member_name(out, "sections", false);
    if (auto r = write_table(reader, out, tables::sections, "id", true); !r)
        return r;
    member_name(out, "spaces", false);
    if (auto r = write_table(reader, out, tables::spaces, "id", false); !r)
        return r;
    member_name(out, "units", false);
    if (auto r = write_table(reader, out, tables::units, "ord, id", true); !r)
        return r;

    auto vectors = streamed_vectors_summary(reader);
    if (!vectors)
        vectors = vectors_summary(reader);
    if (!*vectors)
        return tl::unexpected(vectors->error());
    member_name(out, "vectors", false);
    write_canonical(**vectors, out.buffer());
    return {};
}

}  // namespace

// The dump's canonical text, member by member and row by row.
tl::expected<void, QorvError> write_dump(const Reader& reader, const TextSink& sink, bool without_seal) {
    DumpText out(sink);
    out.put("{");
    if (auto r = write_members(reader, out, without_seal); !r)
        return r;
    out.put("}");
    out.flush();
    return {};
}

// SHA-256 over the streamed text without the seal members.
tl::expected<std::string, QorvError> document_content_hash(const Reader& reader) {
    base::Sha256 hash;
    auto written = write_dump(
        reader, [&](std::string_view piece) { hash.update(piece); }, true);
    if (!written)
        return tl::unexpected(written.error());
    return base::hex_lower(hash.finish());
}

}  // namespace qorv
