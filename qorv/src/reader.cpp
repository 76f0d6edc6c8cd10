// The open document: building a Reader from a hardened connection (recognition, safety and version checks,
// table resolution), its name accessors, the meta map and the extension declarations.
#include <mutex>

#include <sqlite3.h>

#include "base/bounded_read.hpp"
#include "qorv/reader.hpp"
#include "reader_shared.hpp"

namespace qorv {

Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

tl::expected<Reader, QorvError> Reader::open(const std::string& path, std::optional<base::FileIdentity> expected_file) {
    ReaderOptions options;
    auto opened = open_file_connection(path, options, expected_file);
    if (!opened)
        return tl::unexpected(opened.error());
    return from_connection(std::move(opened->connection), options);
}

tl::expected<Reader, QorvError> Reader::from_bytes(std::string_view image, const ReaderOptions& options) {
    auto conn = open_bytes_connection(std::string(image), options.max_value_bytes, options.max_inflated_bytes);
    if (!conn)
        return tl::unexpected(conn.error());
    return from_connection(std::move(*conn), options);
}

namespace {

// The names of a schema's unsafe objects for a message: each quoted at most a few hundred bytes, and the list
// cut once it is that long, so that a schema of many long names does not make a message of its whole text.
std::string listed_names(const std::vector<std::string>& names) {
    constexpr std::size_t kMaxList = 400;
    std::string out;
    for (const std::string& name : names) {
        if (out.size() > kMaxList)
            break;
        if (!out.empty())
            out += ", ";
        out += base::clipped(name);
    }
    return base::clipped(out, kMaxList);
}

}  // namespace

tl::expected<Reader, QorvError> Reader::from_connection(Connection connection, const ReaderOptions& options) {
    auto schema = read_schema(connection.get());
    if (!schema) {
        if (schema.error().kind() == QorvError::Kind::Sqlite) {
            return tl::unexpected(QorvError(QorvError::Kind::NotSqlite, schema.error().detail()));
        }
        return tl::unexpected(schema.error());
    }

    Dialect dialect = classify_dialect(*schema);
    if (dialect == Dialect::Unknown) {
        if (schema->tables.contains("metadata") && schema->tables.contains("chunks")) {
            return tl::unexpected(
                QorvError(QorvError::Kind::Unsupported,
                          "legacy QORV 1-3 (Orvenalis v1) is not supported; import it with Orvenalis first"));
        }
        return tl::unexpected(QorvError(QorvError::Kind::Unsupported, "SQLite database without the QORV schema"));
    }

    auto unsafe = unsafe_schema_items(*schema, dialect);
    if (!unsafe.empty()) {
        return tl::unexpected(QorvError(QorvError::Kind::UnsafeSchema, listed_names(unsafe)));
    }

    auto reader = build(std::move(connection), std::move(*schema), dialect);
    if (!reader)
        return tl::unexpected(reader.error());

    reader->vector_cache_bytes_ = options.vector_cache_bytes;
    if (auto cache = reader->shared_->vector_cache.lock())
        (*cache)->set_budget(options.vector_cache_bytes);

    if (auto ok = check_version(*reader); !ok)
        return tl::unexpected(ok.error());

    if (dialect == Dialect::Current && !options.ignore_required_extensions) {
        // A document whose extension declarations cannot be read is refused: opening it as if it required
        // nothing would let it past a check it may fail.
        auto exts = reader->extensions();
        if (!exts)
            return tl::unexpected(exts.error());
        for (const Extension& ext : *exts) {
            if (!ext.required)
                continue;
            bool supported = false;
            for (const auto& name : options.supported_extensions)
                supported = supported || name == ext.name;
            if (!supported)
                return tl::unexpected(QorvError(QorvError::Kind::UnknownRequiredExtension, base::clipped(ext.name)));
        }
    }
    return reader;
}

tl::expected<Reader, QorvError> Reader::build(Connection connection, SchemaListing schema, Dialect dialect) {
    Reader r;
    r.connection_ = std::move(connection);
    r.dialect_ = dialect;
    r.shared_ = std::make_unique<Shared>();
    if (const auto& stamp = r.connection_.stamp())
        r.shared_->blob_handles.emplace(
            *stamp, static_cast<std::uint64_t>(sqlite3_limit(r.connection_.get(), SQLITE_LIMIT_LENGTH, -1)));
    else
        r.shared_->blob_handles.emplace(r.connection_.get());

    // A table the safety check lists (a virtual table of another module, or one disguised as an ordinary
    // table) is never resolved: listing its columns would already run its module's code.
    std::set<std::string, std::less<>> unsafe_tables;
    for (const UnsafeObject& object : unsafe_schema_objects(schema, dialect)) {
        if (object.kind == UnsafeObject::Kind::VirtualTable)
            unsafe_tables.insert(object.name);
    }

    std::optional<Statement> columns_of;  // one statement lists the columns of every table
    for (const TableDef* def : all_tables()) {
        std::string_view name = dialect == Dialect::Legacy4 ? def->legacy : def->logical;
        if (name.empty())
            continue;
        auto it = schema.tables.find(std::string(name));
        if (it == schema.tables.end() || unsafe_tables.contains(name))
            continue;

        if (!columns_of) {
            auto st = Statement::prepare(r.connection_.get(), "SELECT name FROM pragma_table_info(?1)");
            if (!st)
                return tl::unexpected(st.error());
            columns_of.emplace(std::move(*st));
        }
        Statement* st = &*columns_of;
        st->reset();
        if (auto b = st->bind_text(1, name); !b)
            return tl::unexpected(b.error());
        ResolvedTable resolved{std::string(name), {}};
        for (;;) {
            auto row = st->step();
            if (!row)
                return tl::unexpected(row.error());
            if (!*row)
                break;
            resolved.columns.insert(std::string(st->column_bytes(0)));
        }
        r.tables_.emplace(std::string(def->logical), std::move(resolved));
    }
    r.schema_ = std::move(schema);

    // The version comes from the meta map when it has one; an unreadable map counts as empty.
    auto meta = r.meta();
    std::map<std::string, std::string> empty;
    const auto& map = meta ? *meta : empty;
    if (auto it = map.find("qorv_version"); it != map.end()) {
        r.version_ = it->second;
    } else if (dialect == Dialect::Legacy4) {
        r.version_ = r.schema_.user_version == 400 ? "4.0" : "4.1";
    } else {
        std::int64_t uv = r.schema_.user_version;
        r.version_ = fmt::format("{}.{}", uv / 100, (uv % 100) / 10);
    }
    return r;
}

const ResolvedTable* Reader::table(std::string_view logical) const {
    auto it = tables_.find(logical);
    return it == tables_.end() ? nullptr : &it->second;
}

std::string Reader::column_expr(const TableDef& def, std::string_view column) const {
    const ResolvedTable* t = table(def.logical);
    if (t == nullptr)
        return "NULL";
    std::string_view name = column;
    if (dialect_ == Dialect::Legacy4) {
        name = {};
        for (const ColumnDef& c : def.columns) {
            if (c.logical == column) {
                name = c.legacy;
                break;
            }
        }
        if (name.empty())
            return "NULL";
    }
    if (!t->columns.contains(std::string(name)))
        return "NULL";
    // Names come from the fixed table map, never from outside.
    return "\"" + std::string(name) + "\"";
}

bool Reader::has_trigram_index() const {
    return schema_.tables.contains("fragments_fts_trigram");
}
bool Reader::has_extensions_table() const {
    return table("extensions") != nullptr;
}

tl::expected<std::map<std::string, std::string>, QorvError> Reader::meta() const {
    static constexpr std::string_view kColumns[] = {"key", "value"};
    auto rows = this->rows(tables::qorv_meta, kColumns, nullptr, "");
    if (!rows)
        return tl::unexpected(rows.error());
    std::map<std::string, std::string> out;
    for (const Json& row : *rows) {
        auto key = row.find("key");
        auto value = row.find("value");
        if (key == row.end() || !key->is_string())
            continue;
        if (value == row.end() || value->is_null())
            continue;
        out[key->get_ref<const std::string&>()] =
            value->is_string() ? value->get_ref<const std::string&>() : base::compact_json(*value);
    }
    return out;
}

tl::expected<std::vector<Extension>, QorvError> Reader::extensions() const {
    if (table("extensions") == nullptr)
        return std::vector<Extension>{};
    static constexpr std::string_view kColumns[] = {"name", "version", "required"};
    auto rows = this->rows(tables::extensions, kColumns, nullptr, "name");
    if (!rows)
        return tl::unexpected(rows.error());
    return decode_rows<Extension>(std::move(*rows), "extension", &Extension::take_row);
}

base::Guarded<VectorCache>& Reader::vector_cache() const {
    return shared_->vector_cache;
}

void Reader::release_cache_memory() const {
    sqlite3_db_release_memory(connection_.get());
}

}  // namespace qorv
