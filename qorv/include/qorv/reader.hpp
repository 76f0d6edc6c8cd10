// Opening a QORV document and reading it: hardened read-only connections from files and byte images,
// recognition of the dialect and version, refusal of unsafe schemas, the table map of both dialects, the
// generic row reader, the typed record readers, vectors and blobs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/text.hpp"
#include "qorv/error.hpp"
#include "qorv/records.hpp"
#include "qorv/space.hpp"
#include "qorv/sqlite.hpp"
#include "qorv/vectors.hpp"

namespace qorv {

using base::hex_lower;

class KeptStatement;

// ---------------------------------------------------------------------------------------------------------
// Opening

struct ReaderOptions {
    std::vector<std::string> supported_extensions;  // extensions the caller understands
    std::uint64_t max_value_bytes = 536870912;      // largest text or blob value (SQLite length limit)
    std::uint64_t max_inflated_bytes = 4294967296;  // largest gzip-inflated (or in-memory) image
    std::uint64_t vector_cache_bytes = 268435456;   // budget of the decoded-vector cache
    bool ignore_required_extensions = false;        // skip the required-extension check
    // How error texts name the file, when the path opened is not the name its user knows (a private copy of
    // it, say); the path itself when absent.
    std::optional<std::string> shown_as;
};

struct OpenedConnection {
    Connection connection;
    bool gzip = false;  // the file started with the gzip magic bytes
};

// Opens a document file as a hardened read-only connection (in place, or, when it is gzip-wrapped or in
// write-ahead-log mode, from an unlinked copy in the image folder, see set_image_folders; a folder without
// room for the image gives way to the next). When none can take it, it fails naming each folder: "not enough
// space in {folder} for the document's image: {n} bytes needed, {m} available" ({m} its real free space), or
// "cannot make a temporary image of the document in {folder}: {reason}".
// The connection reads the very file whose header was checked
// (else "the file changed while it was being opened"); `expected_file`, when given, is the file the path
// must lead to (one the caller has already read, such as a file hashed before it is opened).
tl::expected<OpenedConnection, QorvError> open_file_connection(
    const std::string& path, const ReaderOptions& options,
    std::optional<base::FileIdentity> expected_file = std::nullopt);

// Sets the folders document images are written to, tried in order (a folder on tmpfs only when none of the
// others takes the file); none restores the default: the cache folder ($XDG_CACHE_HOME, else ~/.cache, with
// "qorv" added, made private when missing), /var/tmp, then the system's temporary folder ($TMPDIR, else /tmp).
// Images are never held in memory by the file system where a folder on disk can be had.
void set_image_folders(std::optional<std::vector<std::string>> folders);

// Opens a byte image (unwrapping one level of gzip) as a hardened read-only in-memory connection, which
// reads the image in place and keeps it until it closes.
tl::expected<Connection, QorvError> open_bytes_connection(std::string image, std::uint64_t max_value_bytes,
                                                          std::uint64_t max_inflated_bytes);

// Whether a hardened connection may write. Every connection on a document is query only; the one exception
// is the private in-memory copy the validator runs the full-text integrity command on.
enum class Access : std::uint8_t { QueryOnly, PrivateWritable };

// Locks a freshly opened connection down: defensive, no triggers, views, extensions or attached databases,
// a length limit, no memory mapping, cell size checks, and (unless `access` says otherwise) query only.
tl::expected<void, QorvError> harden_connection(sqlite3* db, std::uint64_t max_value_bytes,
                                                Access access = Access::QueryOnly);

// A private writable copy of the main database of `source`, hardened like a reading connection except that
// it may be written: a file in a new private folder (mode 0700) of an image folder, whose name and folder
// are removed as soon as it is open. `source` is only read. Each image folder is tried in turn, as for a
// document's image: one that runs out of room or cannot take the folder gives way to the next. When every
// folder tried failed for a fault of its own (no room, read-only, forbidden, missing), the error carries the
// first of them (`QorvError::unfit_folder`, its free space read once the partial copy is gone).
tl::expected<Connection, QorvError> open_writable_copy(sqlite3* source, std::uint64_t max_value_bytes);

// The database's user_version pragma.
tl::expected<std::int64_t, QorvError> read_user_version(sqlite3* db);

// ---------------------------------------------------------------------------------------------------------
// Schema, dialect and the table map

enum class Dialect : std::uint8_t { Current, Legacy4, Unknown };

struct SchemaTable {
    std::string sql;            // the CREATE statement, "" when SQLite stores none
    std::int64_t rootpage = 0;  // 0 for virtual tables
};

struct SchemaListing {
    std::vector<std::pair<std::string, std::string>> triggers;  // (trigger, table), schema order
    std::vector<std::string> views;                             // schema order
    std::map<std::string, SchemaTable> tables;                  // every object of type table, by name (bytewise)
    std::int64_t application_id = 0;
    std::int64_t user_version = 0;
};

struct ColumnDef {
    std::string_view logical;
    std::string_view legacy;  // "" when the legacy dialect lacks the column
};

struct TableDef {
    std::string_view logical;
    std::string_view legacy;  // "" when the legacy dialect lacks the table
    std::span<const ColumnDef> columns;
};

// The eleven logical tables, in resolution order.
namespace tables {
extern const TableDef qorv_meta;
extern const TableDef documents;
extern const TableDef units;
extern const TableDef sections;
extern const TableDef fragments;
extern const TableDef figures;
extern const TableDef spaces;
extern const TableDef vectors;
extern const TableDef blobs;
extern const TableDef provenance;
extern const TableDef extensions;
}  // namespace tables

// All eleven, in resolution order.
std::span<const TableDef* const> all_tables();

// The logical column names of a table, in the table map's order (the order of its records' fields).
std::span<const std::string_view> column_names(const TableDef& def);

// A table present in the file: its actual name and its column names as declared.
struct ResolvedTable {
    std::string name;
    std::set<std::string> columns;
};

// The fixed WHERE condition of a row read, with values bound to ?1, ?2, ... in order. Conditions are texts
// of this library only; no caller's text becomes SQL.
struct RowFilter {
    std::string condition;
    std::vector<std::variant<std::string, std::int64_t>> values;
    // The condition's text changes from call to call (values written into it): its statement is prepared
    // for the one call and not kept among the Reader's prepared statements.
    bool one_off = false;
};

// The stored objects of a document.
struct Blob {
    std::string key;
    std::string mime;
    std::string data;
    bool operator==(const Blob&) const = default;
};

struct BlobInfo {
    std::string key;
    std::string mime;
    std::string sha256;  // as stored (computed for legacy files)
    std::int64_t bytes = 0;
    bool operator==(const BlobInfo&) const = default;
};

// Where a blob's bytes lie, found without reading them: its key, MIME type and length, and the row that
// incremental reading opens.
struct BlobExtent {
    std::string key;
    std::string mime;
    std::uint64_t bytes = 0;
    // The row of the blobs table; none when the bytes are read through the whole value instead (a table
    // without rowid, or a value that is neither text nor blob).
    std::optional<std::int64_t> rowid;
    bool operator==(const BlobExtent&) const = default;
};

struct BlobDigest {
    std::string key;
    std::string mime;
    std::uint64_t bytes = 0;
    std::string sha256;  // computed from the data
    bool operator==(const BlobDigest&) const = default;
};

tl::expected<SchemaListing, QorvError> read_schema(sqlite3* db);
Dialect classify_dialect(const SchemaListing& schema);

// One object a document may not contain: a trigger, a view, or a virtual table other than the allowed
// full-text indexes (disguised ones included).
struct UnsafeObject {
    enum class Kind : std::uint8_t { Trigger, View, VirtualTable };
    Kind kind = Kind::Trigger;
    std::string name;
    // "trigger t", "view v" or "virtual table x".
    std::string text() const;
};

// The objects the document may not contain: triggers, then views, in schema order, then virtual tables in
// name order.
std::vector<UnsafeObject> unsafe_schema_objects(const SchemaListing& schema, Dialect dialect);
// Their texts, in the same order ("trigger t", "view v", "virtual table x").
std::vector<std::string> unsafe_schema_items(const SchemaListing& schema, Dialect dialect);

// Whether a CREATE statement's first three white-space separated words are "create", "virtual", "table"
// (ASCII case ignored).
bool declares_virtual_table(std::string_view sql);

// The module named by a CREATE VIRTUAL TABLE statement (the token after USING, comments and white space
// skipped, quotes removed), or none when the text is not such a statement.
std::optional<std::string> virtual_table_module(std::string_view sql);

// ---------------------------------------------------------------------------------------------------------
// The open document

// Fragment id to fragment number. The ids are the document's: keyed hash.
using FragmentNumberMap = std::unordered_map<std::string, std::int64_t, base::TextHash, std::equal_to<>>;

// Threads: a Reader is used by one thread at a time. Its connection is opened without SQLite's mutex, and
// what it keeps between calls on that connection (the row readers' prepared statements, the blob handles of
// a private image) relies on it; whoever shares a Reader guards it with a lock of its own, and builds with
// assertions stop when two threads use it at once. Three parts may be reached by several threads all the
// same: the vector cache (a lock of its own: the vector search fills it), the blob-key set (filled once) and
// the blob handles of a file read in place (a lock of their own: a closer thread ends their reads after a
// second without one).
class Reader {
public:
    // Opens the file at `path` with the default options; `expected_file` as for open_file_connection.
    static tl::expected<Reader, QorvError> open(const std::string& path,
                                                std::optional<base::FileIdentity> expected_file = std::nullopt);
    // Opens a copy of a byte image.
    static tl::expected<Reader, QorvError> from_bytes(std::string_view image, const ReaderOptions& options);
    // Recognises, checks and wraps a hardened connection.
    static tl::expected<Reader, QorvError> from_connection(Connection connection, const ReaderOptions& options);
    // Resolves the tables and derives the version; no safety or version checks, but a table listed by
    // unsafe_schema_objects is never resolved (nothing is run on it, not even its column listing).
    static tl::expected<Reader, QorvError> build(Connection connection, SchemaListing schema, Dialect dialect);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    const std::string& version() const { return version_; }
    Dialect dialect() const { return dialect_; }
    const SchemaListing& schema() const { return schema_; }
    sqlite3* connection() const { return connection_.get(); }
    // The file the document was read from (device and inode), when it came from a file.
    const std::optional<base::FileIdentity>& file() const { return connection_.file(); }
    // The state of the file read in place when it was opened; none for a private image.
    const std::optional<FileStamp>& file_stamp() const { return connection_.stamp(); }

    const ResolvedTable* table(std::string_view logical) const;
    // `"column"` when the file's table has the column (legacy name in a legacy file), else NULL.
    std::string column_expr(const TableDef& def, std::string_view column) const;
    bool has_trigram_index() const;
    bool has_extensions_table() const;

    tl::expected<std::map<std::string, std::string>, QorvError> meta() const;
    tl::expected<std::vector<Extension>, QorvError> extensions() const;

    // Receives one row object of each_row; an error ends the read with it.
    using RowVisitor = std::function<tl::expected<void, QorvError>(Json& row)>;
    // The generic row reader one row at a time: each row object, as rows() builds it, goes to `visit`. Legacy
    // units are not renumbered here (that needs the whole list): read them with rows().
    tl::expected<void, QorvError> each_row(const TableDef& def, std::span<const std::string_view> columns,
                                           const RowFilter* filter, std::string_view order,
                                           const RowVisitor& visit) const;
    // The generic row reader: one JSON object per row keyed by the logical column names.
    tl::expected<std::vector<Json>, QorvError> rows(const TableDef& def, std::span<const std::string_view> columns,
                                                    const RowFilter* filter, std::string_view order) const;
    // The number of rows of a logical table, counted by the database without reading them (0 when the file
    // has no such table): the length of the list rows() would give.
    tl::expected<std::uint64_t, QorvError> count_rows(const TableDef& def) const;

    // Typed record readers.
    tl::expected<std::optional<Json>, QorvError> document_row() const;
    tl::expected<Document, QorvError> document() const;
    tl::expected<std::vector<Unit>, QorvError> units() const;
    tl::expected<std::vector<Section>, QorvError> sections() const;
    tl::expected<std::vector<Fragment>, QorvError> fragments() const;
    tl::expected<std::vector<Figure>, QorvError> figures() const;
    tl::expected<std::vector<Space>, QorvError> spaces() const;
    tl::expected<std::vector<Provenance>, QorvError> provenance() const;
    tl::expected<std::optional<Unit>, QorvError> unit_by_ord(std::int64_t ord) const;
    tl::expected<std::optional<Fragment>, QorvError> fragment(std::string_view id) const;
    // Whether each of the ids names at most one row of the fragments table, so that `fragment` of each gives the
    // one row of that id (false when the table has no id column; true when it has no fragments table).
    tl::expected<bool, QorvError> fragment_ids_unique(std::span<const std::string> ids) const;
    tl::expected<std::unordered_map<std::int64_t, Fragment>, QorvError> fragments_by_n(
        std::span<const std::int64_t> numbers) const;
    tl::expected<std::optional<Space>, QorvError> space(std::string_view id) const;

    // The stored vectors of one space, ordered by target text then id.
    tl::expected<std::vector<VectorRow>, QorvError> vectors_of_space(std::string_view space_id) const;

    // Blobs.
    tl::expected<std::optional<Blob>, QorvError> blob(std::string_view key) const;
    // The blob stored under exactly `key` (no prefix removed), or none.
    tl::expected<std::optional<Blob>, QorvError> blob_exact(std::string_view key) const;
    tl::expected<std::optional<Blob>, QorvError> blob_by_uri(std::string_view reference) const;
    // The blob a reference names, as blob_by_uri finds it, without its bytes: the same references name it and
    // the same values are refused (a value longer than the length limit too, with the same error). A file
    // read in place that changed since it was opened fails as read_blob_range does.
    tl::expected<std::optional<BlobExtent>, QorvError> blob_extent_by_uri(std::string_view reference) const;
    // Copies the blob's bytes from `offset` into `out` (out.size() bytes) through SQLite's incremental blob
    // reading, or through the whole value where the extent has no row. A few handles stay open for later
    // reads: while the Reader lives on a private image; on a file read in place, until a second passes
    // without a read (so no read transaction of ours holds that file while nothing is read). Fails when the
    // range passes the end, when the stored value no longer has the extent's length, and when a file read in
    // place changed since it was opened ("the file changed since it was opened: {path}").
    tl::expected<void, QorvError> read_blob_range(const BlobExtent& blob, std::uint64_t offset,
                                                  std::span<char> out) const;
    tl::expected<std::vector<BlobDigest>, QorvError> blob_digests() const;
    tl::expected<std::vector<BlobInfo>, QorvError> blob_list() const;
    // The set of blob keys, built once on first use (failures leave it as far as it got).
    const std::set<std::string>& blob_keys() const;

    // The whole logical content as one canonical JSON value (see dump.hpp for the content hash).
    tl::expected<Json, QorvError> dump() const;

    // The map from fragment id to fragment number (an id met twice keeps its later number), read on first
    // use and then kept for the Reader's life; a reading error is returned and the next call reads again.
    tl::expected<std::shared_ptr<const FragmentNumberMap>, QorvError> fragment_number_map() const;

    // The decoded-vector cache, behind a lock that stays unusable once a holder failed.
    base::Guarded<VectorCache>& vector_cache() const;
    // Frees what the connection's page cache holds now (pages it read stay in the file, to be read again):
    // a reader kept open between uses then holds little more than its schema and statements.
    void release_cache_memory() const;
    std::uint64_t vector_cache_bytes() const { return vector_cache_bytes_; }

private:
    Reader() = default;
    struct Shared;
    friend class KeptStatement;  // a row reader's statement, taken from and given back to `Shared`

    std::string version_;
    SchemaListing schema_;
    Connection connection_;
    std::map<std::string, ResolvedTable, std::less<>> tables_;
    std::unique_ptr<Shared> shared_;  // blob-key set and vector cache; stable across moves
    std::uint64_t vector_cache_bytes_ = 0;
    Dialect dialect_ = Dialect::Current;
};

// The version gate: legacy versions must start "4."; current files need the QORV application id and a
// user_version from 500 to 599.
tl::expected<void, QorvError> check_version(const Reader& reader);

// Decodes the rows of one table, read in `order` a row at a time, into records (`decode` takes each row object
// and gives the record or a message), and hands each record to `use`, which returns nothing or an error. The
// result is that of reading the whole list first and then using it: a failed step wins, then the first row
// that does not decode ("bad {word} row: {message}"), then the first error of `use`; after a failure no record
// is used, but the rows are still read to the end. Legacy units, which are numbered over the whole list, are
// not read through here.
template <class Decode, class Use>
tl::expected<void, QorvError> for_each_record(const Reader& reader, const TableDef& def, std::string_view order,
                                              std::string_view word, Decode decode, Use use) {
    std::optional<QorvError> bad_row;
    std::optional<QorvError> failed_use;
    auto read =
        reader.each_row(def, column_names(def), nullptr, order, [&](Json& row) -> tl::expected<void, QorvError> {
            if (bad_row)
                return {};
            auto record = decode(std::move(row));
            if (!record) {
                bad_row = QorvError(QorvError::Kind::InvalidData, fmt::format("bad {} row: {}", word, record.error()));
            } else if (!failed_use) {
                if (auto used = use(*record); !used)
                    failed_use = std::move(used.error());
            }
            return {};
        });
    if (!read)
        return read;
    if (bad_row)
        return tl::unexpected(std::move(*bad_row));
    if (failed_use)
        return tl::unexpected(std::move(*failed_use));
    return {};
}

}  // namespace qorv
