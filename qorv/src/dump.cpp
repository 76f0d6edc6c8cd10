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
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row)
            return tl::unexpected(has_row.error());
        if (!*has_row)
            break;
        auto space = stmt->column_utf8_or_empty(0);
        if (!space)
            return tl::unexpected(space.error());
        auto target = stmt->column_utf8_or_empty(1);
        if (!target)
            return tl::unexpected(target.error());
        auto id = stmt->column_utf8_or_empty(2);
        if (!id)
            return tl::unexpected(id.error());
        SummaryRow row{legacy ? legacy_target(*target) : std::move(*target), std::move(*id), stmt->column_data(3)};
        groups[std::move(*space)].push_back(std::move(row));
    }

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
        out[space] = std::move(summary);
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

    Json meta_object = Json::object();
    for (const auto& [key, value] : *meta)
        meta_object[key] = value;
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

}  // namespace qorv
