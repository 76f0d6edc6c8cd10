// The table map of both dialects, the schema listing, dialect recognition, the list of objects a document
// may not contain, and the version gate.
#include <sqlite3.h>

#include "base/bounded_read.hpp"
#include "qorv/reader.hpp"

namespace qorv {

// ---------------------------------------------------------------------------------------------------------
// The table map: every logical (English) table and column with its legacy (Spanish) name.

namespace {

// Each entry pairs the logical name with the legacy name, and column_names yields the logical
// names in the order they are listed here. Some entries here and below leave the legacy name
// empty.
constexpr ColumnDef kMetaColumns[] = {{"key", "clave"}, {"value", "valor"}};
constexpr ColumnDef kDocumentColumns[] = {
    {"id", "id"},         {"kind", "tipo"},         {"metadata", "metadatos"}, {"source_sha256", "huella"},
    {"source_ref", "original"}, {"mime", "mime"},   {"bytes", "bytes"},        {"unit_count", "unidades"},
    {"duration", "duracion"},   {"created", "creado"}, {"updated", "actualizado"}, {"title", "titulo"},
    {"authors", "autores"},     {"year", "anio"},   {"language", "idioma"},    {"rights", ""},
};
constexpr ColumnDef kUnitColumns[] = {
    {"id", "id"},          {"document", "documento"}, {"ord", "orden"},        {"anchor", "ancla"},
    {"text", "texto"},     {"notes", "notas"},        {"header", "cabecera"},  {"footer", "pie"},
    {"image", "imagen"},   {"thumbnail", "miniatura"}, {"reader", "lector"},   {"confidence", "confianza"},
    {"printed", "impresa"}, {"t0", "t0"},             {"t1", "t1"},            {"words", "palabras"},
};
constexpr ColumnDef kSectionColumns[] = {
    {"id", "id"},       {"document", "documento"},    {"parent", "padre"},        {"level", "nivel"},
    {"title", "titulo"}, {"unit_from", "unidad_desde"}, {"unit_to", "unidad_hasta"}, {"summary", "resumen"},
};
constexpr ColumnDef kFragmentColumns[] = {
    {"n", "n"},           {"id", "id"},           {"document", "documento"}, {"unit", "unidad"},
    {"ord", "orden"},     {"text", "texto"},      {"context", "contexto"},   {"section", "seccion"},
    {"anchor", "ancla"},  {"anchor_end", "ancla_fin"}, {"search_text", "texto_busqueda"},
};
constexpr ColumnDef kFigureColumns[] = {
    {"id", "id"},       {"document", "documento"}, {"unit", "unidad"}, {"image", "imagen"},
    {"caption", "pie"}, {"description", "descripcion"}, {"anchor", "ancla"},
};
constexpr ColumnDef kSpaceColumns[] = {
    {"id", "id"},     {"provider", "proveedor"}, {"model", "modelo"},         {"version", "version"},
    {"dims", "dims"}, {"dtype", ""},             {"normalized", "normalizado"}, {"truncated_from", ""},
    {"modalities", "modalidades"}, {"task_prefixes", ""}, {"created", "creado"},
};
constexpr ColumnDef kVectorColumns[] = {
    {"target", "objetivo"}, {"id", "id"}, {"space", "espacio"}, {"document", "documento"}, {"data", "valores"},
};
// The blobs table keeps the same name in both dialects (see tables::blobs), unlike every other
// table except the meta table's columns.
constexpr ColumnDef kBlobColumns[] = {{"key", "clave"}, {"mime", "mime"}, {"sha256", ""}, {"data", "datos"}};
constexpr ColumnDef kProvenanceColumns[] = {
    {"document", "documento"}, {"stage", "fase"}, {"provider", "proveedor"}, {"model", ""},
    {"detail", "detalle"},     {"ms", "ms"},      {"at", "cuando"},
};
// Every column of the extensions table has an empty legacy name, and so does the table itself in
// tables::extensions.
constexpr ColumnDef kExtensionColumns[] = {{"name", ""}, {"version", ""}, {"required", ""}};

}  // namespace

namespace tables {
// Each TableDef holds the logical table name, the legacy table name and its column array.
const TableDef qorv_meta{"qorv_meta", "qorv", kMetaColumns};
const TableDef documents{"documents", "documentos", kDocumentColumns};
const TableDef units{"units", "unidades", kUnitColumns};
const TableDef sections{"sections", "secciones", kSectionColumns};
const TableDef fragments{"fragments", "fragmentos", kFragmentColumns};
const TableDef figures{"figures", "figuras", kFigureColumns};
const TableDef spaces{"spaces", "espacios", kSpaceColumns};
const TableDef vectors{"vectors", "vectores", kVectorColumns};
const TableDef blobs{"blobs", "blobs", kBlobColumns};
const TableDef provenance{"provenance", "procedencia", kProvenanceColumns};
const TableDef extensions{"extensions", "", kExtensionColumns};
}  // namespace tables

// The array is a function-local static, so the returned span stays valid for the whole run. It
// lists the eleven tables of the namespace in a fixed order, and column_names only knows the
// tables named here.
std::span<const TableDef* const> all_tables() {
    static const TableDef* const kAll[] = {
        &tables::qorv_meta, &tables::documents, &tables::units,  &tables::sections,   &tables::fragments,
        &tables::figures,   &tables::spaces,    &tables::vectors, &tables::blobs,     &tables::provenance,
        &tables::extensions,
    };
    return kAll;
}

// The lookup goes by the address of the TableDef, not its content. Only the objects in namespace
// tables are found; a copy of one of them gets an empty span. For example,
// column_names(tables::qorv_meta) yields {"key", "value"}. The views point into the constexpr
// literals, so they never dangle.
std::span<const std::string_view> column_names(const TableDef& def) {
    // Built once from the table map, so the names are written in one place only.
    static const auto kNames = [] {
        std::map<const TableDef*, std::vector<std::string_view>> names;
        for (const TableDef* t : all_tables()) {
            for (const ColumnDef& c : t->columns) names[t].push_back(c.logical);
        }
        return names;
    }();
    auto it = kNames.find(&def);
    // A TableDef not listed by all_tables gets an empty span rather than an error.
    if (it == kNames.end()) return {};
    return it->second;
}

// ---------------------------------------------------------------------------------------------------------
// Schema listing and dialect

namespace {

constexpr std::int64_t kQorvApplicationId = 1364152918;  // "QORV" as a big-endian 32-bit number

// Runs a pragma that returns one integer row.
tl::expected<std::int64_t, QorvError> pragma_int(sqlite3* db, std::string_view sql) {
    auto st = Statement::prepare(db, sql);
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(QorvError::sqlite_text("Query returned no rows", SQLITE_ERROR));
    return st->column_int64(0);
}

}  // namespace

// Makes one pass over sqlite_master. Tables are keyed by name with their SQL and root page, views
// keep their name, and triggers keep their name with their table. Any other type, such as an
// index, is skipped. Then application_id and user_version are read. The first failing step ends
// the listing with its error.
tl::expected<SchemaListing, QorvError> read_schema(sqlite3* db) {
    SchemaListing out;
    // COALESCE turns a NULL sql column into empty text, so column_utf8 always has text to read for
    // the fourth column.
    auto st = Statement::prepare(db, "SELECT type, name, tbl_name, COALESCE(sql, ''), rootpage FROM sqlite_master");
    if (!st) return tl::unexpected(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        auto type = st->column_utf8(0);
        auto name = st->column_utf8(1);
        auto table = st->column_utf8(2);
        auto sql = st->column_utf8(3);
        // All four columns are read before any is checked; the first one that failed is the error
        // returned.
        if (!type) return tl::unexpected(type.error());
        if (!name) return tl::unexpected(name.error());
        if (!table) return tl::unexpected(table.error());
        if (!sql) return tl::unexpected(sql.error());
        if (*type == "table") {
            // rootpage 0 marks a virtual table whatever its SQL text says.
            std::int64_t rootpage = st->column_type(4) == SQLITE_NULL ? 0 : st->column_int64(4);
            out.tables[*name] = SchemaTable{std::move(*sql), rootpage};
        } else if (*type == "view") {
            out.views.push_back(std::move(*name));
        } else if (*type == "trigger") {
            // The trigger's table is kept so that unsafe_schema_objects can let through the legacy
            // index triggers only on fragmentos.
            out.triggers.emplace_back(std::move(*name), std::move(*table));
        }
    }
    auto app = pragma_int(db, "PRAGMA application_id");
    if (!app) return tl::unexpected(app.error());
    out.application_id = *app;
    auto uv = read_user_version(db);
    if (!uv) return tl::unexpected(uv.error());
    out.user_version = *uv;
    return out;
}

// Order matters: either mark of the current dialect wins even when legacy tables are also present.
// For example, a schema with both qorv_meta and documentos is Current. Legacy4 needs both qorv and
// documentos.
Dialect classify_dialect(const SchemaListing& schema) {
    if (schema.tables.contains("qorv_meta")) return Dialect::Current;
    if (schema.application_id == kQorvApplicationId) return Dialect::Current;
    if (schema.tables.contains("qorv") && schema.tables.contains("documentos")) return Dialect::Legacy4;
    return Dialect::Unknown;
}

// ---------------------------------------------------------------------------------------------------------
// Unsafe schema objects

namespace {

// One token of SQL text as SQLite's tokenizer sees it: a word or quoted name (unquoted), or one
// punctuation character. Comments and white space are skipped.
struct SqlToken {
    // A default token is End, which next() returns both at the end of the text and for an
    // unterminated quote.
    enum Kind { Word, Quoted, Punct, End } kind = End;
    std::string text;
};

class SqlTokenizer {
public:
    explicit SqlTokenizer(std::string_view sql) : s_(sql) {}

    // For example, "a""b" yields one Quoted token with text a"b. With [a]] the bracket closes at
    // the first ], giving Quoted a, and the next call gives Punct ].
    SqlToken next() {
        skip_space_and_comments();
        SqlToken t;
        if (pos_ >= s_.size()) return t;
        char c = s_[pos_];
        if (c == '"' || c == '\'' || c == '`' || c == '[') {
            char close = c == '[' ? ']' : c;
            t.kind = SqlToken::Quoted;
            ++pos_;
            while (pos_ < s_.size()) {
                if (s_[pos_] == close) {
                    // A doubled quote stands for itself (not inside brackets).
                    if (close != ']' && pos_ + 1 < s_.size() && s_[pos_ + 1] == close) {
                        t.text += close;
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    return t;
                }
                t.text += s_[pos_++];
            }
            // Callers test for Word or Quoted, so an End here fails their match just as the end of
            // text does.
            t.kind = SqlToken::End;  // unterminated quote
            return t;
        }
        // Digits count as word characters, so 12abc is one Word token.
        if (is_word_char(c)) {
            t.kind = SqlToken::Word;
            while (pos_ < s_.size() && is_word_char(s_[pos_])) t.text += s_[pos_++];
            return t;
        }
        // Any other single byte becomes punctuation, for example '(' or '.' or ';'. Bytes of 0x80
        // and above never land here.
        t.kind = SqlToken::Punct;
        t.text = std::string(1, c);
        ++pos_;
        return t;
    }

private:
    // Bytes of 0x80 and above count as word characters, so a multi-byte UTF-8 name stays one Word.
    static bool is_word_char(char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
               u >= 0x80;
    }
    void skip_space_and_comments() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
                ++pos_;
            } else if (c == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '-') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                std::size_t end = s_.find("*/", pos_ + 2);
                pos_ = end == std::string_view::npos ? s_.size() : end + 2;
            } else {
                break;
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// Only unquoted words match a keyword, compared ASCII case-insensitively; a quoted "create" is a
// name, not the keyword. is_name accepts either kind.
bool is_word(const SqlToken& t, std::string_view w) { return t.kind == SqlToken::Word && base::ascii_iequals(t.text, w); }
bool is_name(const SqlToken& t) { return t.kind == SqlToken::Word || t.kind == SqlToken::Quoted; }

}  // namespace

// Whether the SQL's first three white-space separated words are "create", "virtual", "table" (ASCII case
// ignored, each of exactly that length).
bool declares_virtual_table(std::string_view sql) {
    static constexpr std::string_view kWords[] = {"create", "virtual", "table"};
    std::size_t pos = 0;
    for (std::string_view want : kWords) {
        // Skip white space.
        while (pos < sql.size()) {
            std::size_t next = pos;
            char32_t c = base::next_code_point(sql, next);
            if (!base::is_unicode_white_space(c)) break;
            pos = next;
        }
        std::size_t start = pos;
        while (pos < sql.size()) {
            std::size_t next = pos;
            char32_t c = base::next_code_point(sql, next);
            if (base::is_unicode_white_space(c)) break;
            pos = next;
        }
        // A missing word, as in "create virtual" alone, leaves start equal to pos and gives false.
        if (start == pos || !base::ascii_iequals(sql.substr(start, pos - start), want)) return false;
    }
    return true;
}

std::optional<std::string> virtual_table_module(std::string_view sql) {
    SqlTokenizer tok(sql);
    if (!is_word(tok.next(), "create") || !is_word(tok.next(), "virtual") || !is_word(tok.next(), "table")) {
        return std::nullopt;
    }
    SqlToken t = tok.next();
    // if must be followed by not exists; otherwise there is no module.
    if (is_word(t, "if")) {
        if (!is_word(tok.next(), "not") || !is_word(tok.next(), "exists")) return std::nullopt;
        t = tok.next();
    }
    if (!is_name(t)) return std::nullopt;
    t = tok.next();
    if (t.kind == SqlToken::Punct && t.text == ".") {
        if (!is_name(tok.next())) return std::nullopt;
        t = tok.next();
    }
    if (!is_word(t, "using")) return std::nullopt;
    t = tok.next();
    if (!is_name(t)) return std::nullopt;
    return t.text;
}

// A kind outside the three cases falls through to the bare name.
std::string UnsafeObject::text() const {
    switch (kind) {
        case Kind::Trigger: return "trigger " + name;
        case Kind::View: return "view " + name;
        case Kind::VirtualTable: return "virtual table " + name;
    }
    return name;
}

// Lists every trigger except the three legacy full-text triggers, every view, and every virtual
// table that is not an allowed full-text table. The order is triggers, views, then virtual tables.
// Ordinary tables are never listed.
std::vector<UnsafeObject> unsafe_schema_objects(const SchemaListing& schema, Dialect dialect) {
    std::vector<UnsafeObject> items;
    for (const auto& [name, table] : schema.triggers) {
        // Both the name and the table must match, so a trigger named fragmentos_ai on another
        // table is still listed. In the current dialect no trigger is let through.
        bool legacy_index_trigger = dialect == Dialect::Legacy4 && table == "fragmentos" &&
                                    (name == "fragmentos_ai" || name == "fragmentos_ad" || name == "fragmentos_au");
        if (!legacy_index_trigger) items.push_back({UnsafeObject::Kind::Trigger, name});
    }
    for (const auto& view : schema.views) items.push_back({UnsafeObject::Kind::View, view});

    for (const auto& [name, table] : schema.tables) {
        // A table is virtual when SQLite gives it no root page, or when its text declares it so; the text
        // alone can be disguised.
        if (table.rootpage != 0 && !declares_virtual_table(table.sql)) continue;
        // Any dialect other than Legacy4, Unknown included, allows the two current names. A
        // Legacy4 document with fragments_fts therefore has that table listed.
        bool allowed_name = dialect == Dialect::Legacy4 ? name == "fragmentos_fts"
                                                        : (name == "fragments_fts" || name == "fragments_fts_trigram");
        // Only the full-text module may run inside a document: its module is read as SQLite reads it
        // (comments skipped, quotes removed), so no disguise gets another module past this test.
        auto module = virtual_table_module(table.sql);
        // An allowed name whose text yields no module is listed. Module names compare ASCII
        // case-insensitively, so FTS5 passes and fts5vocab does not.
        bool allowed = allowed_name && module && base::ascii_iequals(*module, "fts5");
        if (!allowed) items.push_back({UnsafeObject::Kind::VirtualTable, name});
    }
    return items;
}

// Gives the same list as text, for example "trigger x" or "view v".
std::vector<std::string> unsafe_schema_items(const SchemaListing& schema, Dialect dialect) {
    std::vector<std::string> items;
    for (const UnsafeObject& object : unsafe_schema_objects(schema, dialect)) items.push_back(object.text());
    return items;
}

// A legacy document passes on its version text alone, needing "4." at its start: "4.2" passes,
// while "4" and "40.1" fail. Any other dialect, Unknown included, needs the QORV application_id
// and a user_version from 500 to 599 inclusive. So 512 passes and 600 fails.
tl::expected<void, QorvError> check_version(const Reader& reader) {
    const std::string& version = reader.version();
    if (reader.dialect() == Dialect::Legacy4) {
        if (version.size() < 2 || version.compare(0, 2, "4.") != 0) {
            return tl::unexpected(QorvError(QorvError::Kind::Unsupported,
                                            fmt::format("legacy version {} is not 4.x", base::clipped(version))));
        }
        return {};
    }
    const SchemaListing& schema = reader.schema();
    if (schema.application_id != kQorvApplicationId) {
        return tl::unexpected(QorvError(QorvError::Kind::Unsupported,
                                        fmt::format("application_id {} is not QORV ({})", schema.application_id,
                                                    kQorvApplicationId)));
    }
    if (schema.user_version < 500 || schema.user_version > 599) {
        return tl::unexpected(QorvError(QorvError::Kind::Unsupported,
                                        fmt::format("user_version {} is not 5.x", schema.user_version)));
    }
    return {};
}

}  // namespace qorv
