// The writer's database: the format-5.0 schema, rows from records, blobs, embedding spaces and vectors,
// plus the vector encodings, the JSON text of stored values and the time stamp.
#include "qorv/writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/bounded_read.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "save_vfs.hpp"

namespace qorv {

namespace {

// Columns stored as JSON text whatever the value, in every table.
constexpr std::array<std::string_view, 10> kJsonColumns = {
    "notes", "words", "rights", "anchor", "detail", "section", "metadata", "anchor_end", "modalities", "task_prefixes"};

// Whether a column (of any table) holds JSON text.
bool is_json_column(std::string_view name) {
    for (std::string_view c : kJsonColumns)
        if (c == name)
            return true;
    return false;
}

// Appends an integer's decimal text.
template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Appends a JSON string: quote, backslash and control characters escaped, other bytes copied (invalid
// UTF-8 repaired first so the stored text stays well-formed).
void append_string(std::string& out, std::string_view text) {
    std::string repaired;
    if (!base::is_valid_utf8(text)) {
        repaired = base::lossy_utf8(text);
        text = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Appends the compact JSON text of any value.
void append_json(std::string& out, const base::Json& v) {
    switch (v.type()) {
        case base::Json::value_t::null:
            out += "null";
            break;
        case base::Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case base::Json::value_t::number_unsigned:
            append_integer(out, v.get<std::uint64_t>());
            break;
        case base::Json::value_t::number_integer:
            append_integer(out, v.get<std::int64_t>());
            break;
        case base::Json::value_t::number_float:
            out += base::json_double(v.get<double>());
            break;
        case base::Json::value_t::string:
            append_string(out, v.get_ref<const std::string&>());
            break;
        case base::Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first)
                    out += ',';
                first = false;
                append_json(out, item);
            }
            out += ']';
            break;
        }
        case base::Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first)
                    out += ',';
                first = false;
                append_string(out, it.key());
                out += ':';
                append_json(out, it.value());
            }
            out += '}';
            break;
        }
        default:
            out += "null";
            break;  // binary values and discarded parses have no JSON text
    }
}

// Binds bytes as a BLOB; an empty value is a zero-length BLOB, never NULL.
tl::expected<void, QorvError> bind_blob(Statement& stmt, sqlite3* db, int index, std::string_view data) {
    const char* p = data.data() != nullptr ? data.data() : "";
    int rc = sqlite3_bind_blob64(stmt.get(), index, p, data.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, rc));
    return {};
}

// Binds one row value by the column's conversion rule.
tl::expected<void, QorvError> bind_value(Statement& stmt, sqlite3* db, int index, std::string_view column,
                                         const base::Json& v) {
    int rc = SQLITE_OK;
    if (v.is_null()) {
        rc = sqlite3_bind_null(stmt.get(), index);
    } else if (is_json_column(column) || v.is_array() || v.is_object()) {
        return stmt.bind_text(index, json_text(v));
    } else if (v.is_boolean()) {
        rc = sqlite3_bind_int64(stmt.get(), index, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            rc = sqlite3_bind_int64(stmt.get(), index, static_cast<std::int64_t>(u));
        else
            rc = sqlite3_bind_double(stmt.get(), index, static_cast<double>(u));
    } else if (v.is_number_integer()) {
        rc = sqlite3_bind_int64(stmt.get(), index, v.get<std::int64_t>());
    } else if (v.is_number_float()) {
        rc = sqlite3_bind_double(stmt.get(), index, v.get<double>());
    } else if (v.is_string()) {
        return stmt.bind_text(index, v.get_ref<const std::string&>());
    } else {
        rc = sqlite3_bind_null(stmt.get(), index);
    }
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, rc));
    return {};
}

// Prepares, binds texts to ?1.. in order, and runs a statement that returns no rows.
tl::expected<void, QorvError> run(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> texts) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    int index = 1;
    for (std::string_view t : texts)
        if (auto bound = stmt->bind_text(index++, t); !bound)
            return bound;
    auto done = stmt->step();
    if (!done)
        return tl::unexpected(std::move(done.error()));
    return {};
}

// The error of a row that is not a JSON object.
QorvError not_an_object() {
    return QorvError(QorvError::Kind::InvalidData, "row must serialize to an object");
}

// Serialises a record and inserts it into its table.
template <class Record>
tl::expected<void, QorvError> insert_record(Writer& w, const TableDef& table, const Record& record) {
    base::Json row = to_json(record);
    if (!row.is_object())
        return tl::unexpected(not_an_object());
    return w.insert_row(table, row);
}

// Appends an integer zero-padded to `width` characters (a minus sign counts).
void append_padded(std::string& out, std::int64_t v, int width) {
    if (v < 0) {
        out += '-';
        v = -v;
        --width;
    }
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    auto len = static_cast<int>(res.ptr - buf);
    if (len < width)
        out.append(static_cast<std::size_t>(width - len), '0');
    out.append(buf, res.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Encodings

// The type of a `dtype` text; only the three exact lower-case texts parse.
tl::expected<Dtype, QorvError> parse_dtype(std::string_view text) {
    if (text == "f32")
        return Dtype::F32;
    if (text == "f16")
        return Dtype::F16;
    if (text == "i8")
        return Dtype::I8;
    return tl::unexpected(QorvError(QorvError::Kind::Vector, fmt::format("unknown dtype `{}`", base::clipped(text))));
}

// The `dtype` text of a type.
std::string_view dtype_text(Dtype dtype) {
    switch (dtype) {
        case Dtype::F32:
            return "f32";
        case Dtype::F16:
            return "f16";
        case Dtype::I8:
            return "i8";
    }
    return "f32";
}

// Bytes per component of a type.
std::size_t dtype_bytes(Dtype dtype) {
    switch (dtype) {
        case Dtype::F32:
            return 4;
        case Dtype::F16:
            return 2;
        case Dtype::I8:
            return 1;
    }
    return 4;
}

// Single to half precision by bit manipulation, rounding to nearest, ties to even.
std::uint16_t f32_to_f16(float value) {
    const auto x = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t exp = (x >> 23) & 0xffu;
    std::uint32_t mant = x & 0x7fffffu;
    if (exp == 0xff) {
        if (mant == 0)
            return sign | 0x7c00u;
        return static_cast<std::uint16_t>(sign | 0x7c00u | 0x0200u | (mant >> 13));
    }
    const int e = static_cast<int>(exp) - 127 + 15;  // the half's biased exponent
    if (e >= 31)
        return sign | 0x7c00u;
    if (e <= 0) {
        // Subnormal half (or zero): shift the full significand down, rounding to nearest even.
        if (e < -10)
            return sign;
        mant |= 0x800000u;
        const auto shift = static_cast<unsigned>(14 - e);
        std::uint32_t m = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1u);
        const std::uint32_t half = 1u << (shift - 1);
        if (rem > half || (rem == half && (m & 1u) != 0))
            ++m;  // may carry into the smallest normal, which is the right encoding
        return static_cast<std::uint16_t>(sign | m);
    }
    auto h = static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(e) << 10) | (mant >> 13));
    const std::uint32_t rem = mant & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u) != 0))
        ++h;  // a carry out of the largest finite half gives infinity, as it must
    return h;
}

// Scales by 127 in double precision, rounds half away from zero and saturates at ±127.
std::int8_t f32_to_i8(float value) {
    const double d = static_cast<double>(value) * 127.0;
    if (std::isnan(d))
        return 0;
    double r = std::floor(std::fabs(d) + 0.5);
    if (r > 127.0)
        r = 127.0;
    return static_cast<std::int8_t>(d < 0 ? -r : r);
}

// The components in order, each in the type's little-endian stored form.
std::string encode_vector(std::span<const float> values, Dtype dtype) {
    std::string out;
    out.reserve(values.size() * dtype_bytes(dtype));
    for (float v : values) {
        switch (dtype) {
            case Dtype::F32: {
                const auto bits = std::bit_cast<std::uint32_t>(v);
                for (int i = 0; i < 4; ++i)
                    out += static_cast<char>((bits >> (8 * i)) & 0xffu);
                break;
            }
            case Dtype::F16: {
                const std::uint16_t bits = f32_to_f16(v);
                out += static_cast<char>(bits & 0xffu);
                out += static_cast<char>(bits >> 8);
                break;
            }
            case Dtype::I8:
                out += static_cast<char>(f32_to_i8(v));
                break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Time stamps and JSON text

// The proleptic Gregorian UTC date and time of the instant's second.
std::string timestamp_at(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(at);
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day ymd{days};
    const hh_mm_ss hms{secs - days};
    std::string out;
    append_padded(out, static_cast<int>(ymd.year()), 4);
    out += '-';
    append_padded(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    append_padded(out, static_cast<unsigned>(ymd.day()), 2);
    out += 'T';
    append_padded(out, hms.hours().count(), 2);
    out += ':';
    append_padded(out, hms.minutes().count(), 2);
    out += ':';
    append_padded(out, hms.seconds().count(), 2);
    out += 'Z';
    return out;
}

// The system clock's current second as a time stamp.
std::string now_timestamp() {
    return timestamp_at(std::chrono::system_clock::now());
}

// The compact JSON text the writer stores for a value.
std::string json_text(const base::Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The writer

// Opens the private in-memory database, switches foreign keys on and creates the schema.
tl::expected<Writer, QorvError> Writer::create() {
    configure_sqlite();
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // The save's file layer: a journal SQLite makes beside a saved file is made by the save first.
    int rc = sqlite3_open_v2(":memory:", &raw, flags, save_vfs_name());
    Writer w;
    w.conn_ = Connection(raw);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(raw, rc));
    sqlite3* db = w.conn_.get();

    // This SQLite leaves foreign keys off by default: switch them on and make sure they are, so a unit of an
    // unknown document or a space replaced under its vectors is refused.
    int fk_on = 0;
    rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_on);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, rc));
    if (fk_on != 1)
        return tl::unexpected(QorvError::sqlite_text("foreign key enforcement could not be switched on"));

    if (auto r = exec(db, "PRAGMA page_size = 4096;"); !r)
        return tl::unexpected(std::move(r.error()));
    if (auto r = exec(db, kSchemaSql); !r)
        return tl::unexpected(std::move(r.error()));
    if (auto r = exec(db, "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"); !r)
        return tl::unexpected(std::move(r.error()));
    return w;
}

// One INSERT of the row's keys that are columns of the table, each value converted by its column's kind.
tl::expected<void, QorvError> Writer::insert_row(const TableDef& table, const base::Json& row) {
    if (!row.is_object())
        return tl::unexpected(not_an_object());
    std::vector<std::pair<std::string_view, const base::Json*>> present;
    for (const ColumnDef& col : table.columns) {
        auto it = row.find(std::string(col.logical));
        if (it != row.end())
            present.emplace_back(col.logical, &*it);
    }
    std::string names;
    std::string holes;
    for (std::size_t i = 0; i < present.size(); ++i) {
        if (i > 0) {
            names += ", ";
            holes += ", ";
        }
        names += '"';
        names += present[i].first;
        names += '"';
        holes += '?';
        append_integer(holes, i + 1);
    }
    // A row with none of the table's columns inserts the declared defaults.
    std::string sql = present.empty() ? fmt::format("INSERT INTO {} DEFAULT VALUES", table.logical)
                                      : fmt::format("INSERT INTO {} ({}) VALUES ({})", table.logical, names, holes);
    sqlite3* db = conn_.get();
    auto cached = statements_.find(sql);
    if (cached == statements_.end()) {
        auto stmt = Statement::prepare(db, sql);
        if (!stmt)
            return tl::unexpected(std::move(stmt.error()));
        cached = statements_.emplace(std::move(sql), std::move(*stmt)).first;
    }
    Statement& stmt = cached->second;
    if (auto opened = open_batch(); !opened)
        return opened;
    // Ready for the next row whatever happens here, and never left running (VACUUM refuses while one is).
    struct Reset {
        Statement& s;
        ~Reset() { s.reset(); }
    } reset{stmt};
    for (std::size_t i = 0; i < present.size(); ++i)
        if (auto bound = bind_value(stmt, db, static_cast<int>(i + 1), present[i].first, *present[i].second); !bound)
            return bound;
    auto done = stmt.step();
    if (!done) {
        // The failed statement changed nothing; the rows before it are committed as they stand, unless a
        // replacement's savepoint is open: it then rolls back its own part and the batch goes on.
        stmt.reset();
        if (!in_savepoint_)
            if (auto committed = commit_batch(); !committed)
                return committed;
        return tl::unexpected(std::move(done.error()));
    }
    return {};
}

// Opens the row inserts' transaction unless it is open.
tl::expected<void, QorvError> Writer::open_batch() {
    if (batch_open_)
        return {};
    if (auto r = exec(conn_.get(), "BEGIN"); !r)
        return r;
    batch_open_ = true;
    return {};
}

// Commits the row inserts' transaction when it is open. SQLite may itself have rolled it back after a failure
// that ends a transaction (out of memory): then there is nothing left to commit.
tl::expected<void, QorvError> Writer::commit_batch() {
    if (!batch_open_)
        return {};
    batch_open_ = false;
    if (sqlite3_get_autocommit(conn_.get()) != 0)
        return {};
    return exec(conn_.get(), "COMMIT");
}

// Replaces the document row and remembers its id for new vectors.
tl::expected<void, QorvError> Writer::set_document(const Document& record) {
    if (auto r = exec(conn_.get(), "DELETE FROM documents"); !r)
        return r;
    if (auto r = insert_record(*this, tables::documents, record); !r)
        return r;
    doc_id_ = record.id;
    return {};
}

// Adds one unit; its document must be stored.
tl::expected<void, QorvError> Writer::add_unit(const Unit& record) {
    return insert_record(*this, tables::units, record);
}

// Adds one section.
tl::expected<void, QorvError> Writer::add_section(const Section& record) {
    return insert_record(*this, tables::sections, record);
}

// Adds one fragment under its own number `n`.
tl::expected<void, QorvError> Writer::add_fragment(const Fragment& record) {
    return insert_record(*this, tables::fragments, record);
}

// Adds one figure.
tl::expected<void, QorvError> Writer::add_figure(const Figure& record) {
    return insert_record(*this, tables::figures, record);
}

// Adds one provenance record.
tl::expected<void, QorvError> Writer::add_provenance(const Provenance& record) {
    return insert_record(*this, tables::provenance, record);
}

// Adds one extension declaration (`required` stored as 1 or 0).
tl::expected<void, QorvError> Writer::add_extension(const Extension& record) {
    return insert_record(*this, tables::extensions, record);
}

// Stores a blob with its SHA-256, replacing one of the same key.
tl::expected<std::string, QorvError> Writer::add_blob(std::string_view key, std::string_view mime,
                                                      std::string_view data) {
    sqlite3* db = conn_.get();
    auto stmt =
        Statement::prepare(db, "INSERT OR REPLACE INTO blobs (key, mime, sha256, data) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind_text(1, key); !b)
        return tl::unexpected(std::move(b.error()));
    if (auto b = stmt->bind_text(2, mime); !b)
        return tl::unexpected(std::move(b.error()));
    if (auto b = stmt->bind_text(3, base::sha256_hex(data)); !b)
        return tl::unexpected(std::move(b.error()));
    if (auto b = bind_blob(*stmt, db, 4, data); !b)
        return tl::unexpected(std::move(b.error()));
    if (auto done = stmt->step(); !done)
        return tl::unexpected(std::move(done.error()));
    return "blob:" + std::string(key);
}

// Checks the type, removes a space of the same id (refused while it has vectors) and inserts the new row.
tl::expected<void, QorvError> Writer::put_space(const Space& space) {
    if (auto dtype = parse_dtype(space.dtype); !dtype)
        return tl::unexpected(std::move(dtype.error()));
    if (auto r = run(conn_.get(), "DELETE FROM spaces WHERE id = ?1", {space.id}); !r)
        return r;
    base::Json row = to_json(space);
    if (!row.is_object())
        return tl::unexpected(not_an_object());
    if (auto it = row.find("created"); it == row.end() || it->is_null())
        row["created"] = now_timestamp();
    return insert_row(tables::spaces, row);
}

// Removes the vectors of the space's id and puts the space, all inside one savepoint that is rolled back on any
// failure, so a refused space leaves the old one and its vectors in place.
tl::expected<void, QorvError> Writer::replace_space(const Space& space) {
    if (auto dtype = parse_dtype(space.dtype); !dtype)
        return tl::unexpected(std::move(dtype.error()));
    sqlite3* db = conn_.get();
    // Inside the row inserts' transaction, so that the savepoint nests in it rather than beginning one of its
    // own (a BEGIN inside it would fail), and a failed insert leaves the savepoint to undo the deletion.
    if (auto opened = open_batch(); !opened)
        return opened;
    if (auto r = run(db, "SAVEPOINT replace_space", {}); !r)
        return r;
    in_savepoint_ = true;
    auto done = run(db, "DELETE FROM vectors WHERE space = ?1", {space.id});
    if (done)
        done = put_space(space);
    in_savepoint_ = false;
    if (!done) {
        (void)run(db, "ROLLBACK TO replace_space", {});
        (void)run(db, "RELEASE replace_space", {});
        return done;
    }
    return run(db, "RELEASE replace_space", {});
}

// Inserts a space's serialised form as it is.
tl::expected<void, QorvError> Writer::insert_space_row(const Space& space) {
    return insert_record(*this, tables::spaces, space);
}

// Reads a stored space's type and size; any failure to read it names the space as unknown.
tl::expected<std::pair<Dtype, std::uint64_t>, QorvError> Writer::space_dtype_dims(std::string_view space_id) {
    auto unknown = [&] {
        return tl::unexpected(QorvError(QorvError::Kind::Vector,
                                        fmt::format("unknown space `{}`; add it first", base::clipped(space_id))));
    };
    auto stmt = Statement::prepare(conn_.get(), "SELECT dtype, dims FROM spaces WHERE id = ?1");
    if (!stmt || !stmt->bind_text(1, space_id))
        return unknown();
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(1) != SQLITE_INTEGER)
        return unknown();
    auto text = stmt->column_utf8(0);
    if (!text)
        return unknown();
    auto dtype = parse_dtype(*text);
    if (!dtype)
        return tl::unexpected(std::move(dtype.error()));
    const std::int64_t dims = stmt->column_int64(1);
    return std::pair{*dtype, dims < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(dims)};
}

// Checks the value count against the space, encodes and stores.
tl::expected<void, QorvError> Writer::add_vector(Target target, std::string_view id, std::string_view space_id,
                                                 std::span<const float> values) {
    auto space = space_dtype_dims(space_id);
    if (!space)
        return tl::unexpected(std::move(space.error()));
    if (values.size() != space->second)
        return tl::unexpected(
            QorvError(QorvError::Kind::Vector,
                      fmt::format("vector for `{}` has {} dimensions, space `{}` has {}", base::clipped(id),
                                  values.size(), base::clipped(space_id), space->second)));
    return put_vector_bytes(target, id, space_id, encode_vector(values, space->first));
}

// Checks the byte length against the space and stores under the current document id.
tl::expected<void, QorvError> Writer::put_vector_bytes(Target target, std::string_view id, std::string_view space_id,
                                                       std::string_view data) {
    auto space = space_dtype_dims(space_id);
    if (!space)
        return tl::unexpected(std::move(space.error()));
    // Computed wide: a huge stored `dims` must not wrap around to a length that matches.
    const unsigned __int128 expected =
        static_cast<unsigned __int128>(space->second) * static_cast<unsigned __int128>(dtype_bytes(space->first));
    if (static_cast<unsigned __int128>(data.size()) != expected) {
        std::string expected_text;
        if (expected <= std::numeric_limits<std::uint64_t>::max()) {
            append_integer(expected_text, static_cast<std::uint64_t>(expected));
        } else {
            // Above 64 bits: write the decimal digits by hand.
            unsigned __int128 v = expected;
            while (v > 0) {
                expected_text.insert(expected_text.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
                v /= 10;
            }
        }
        return tl::unexpected(
            QorvError(QorvError::Kind::Vector,
                      fmt::format("vector for `{}` has {} bytes, expected {}", id, data.size(), expected_text)));
    }
    return insert_vector_row(target_text(target), id, space_id, doc_id_ ? std::string_view(*doc_id_) : "", data);
}

// INSERT OR REPLACE of one vectors row, unchecked.
tl::expected<void, QorvError> Writer::insert_vector_row(std::string_view target, std::string_view id,
                                                        std::string_view space_id, std::string_view document,
                                                        std::string_view data) {
    sqlite3* db = conn_.get();
    auto stmt = Statement::prepare(
        db, "INSERT OR REPLACE INTO vectors (target, id, space, document, data) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    int index = 1;
    for (std::string_view t : {target, id, space_id, document})
        if (auto b = stmt->bind_text(index++, t); !b)
            return b;
    if (auto b = bind_blob(*stmt, db, 5, data); !b)
        return b;
    if (auto done = stmt->step(); !done)
        return tl::unexpected(std::move(done.error()));
    return {};
}

}  // namespace qorv
