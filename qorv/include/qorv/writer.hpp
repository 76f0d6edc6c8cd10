// The document writer: builds a format-5.0 document in a private in-memory database (schema, records,
// blobs, embedding spaces, vectors), finishes it into a file image, saves it durably, and converts any
// readable document into a new writer. Also the vector encodings and the time stamp of the format.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "qorv/error.hpp"
#include "qorv/reader.hpp"
#include "qorv/records.hpp"
#include "qorv/seal.hpp"
#include "qorv/space.hpp"
#include "qorv/sqlite.hpp"
#include "qorv/vectors.hpp"

namespace qorv {

// ---------------------------------------------------------------------------------------------------------
// Vector component types and encodings

// The storage type of a space's vector components.
enum class Dtype : std::uint8_t { F32, F16, I8 };

// Parses "f32", "f16" or "i8" (exactly, lower case); anything else is Vector "unknown dtype `{}`".
tl::expected<Dtype, QorvError> parse_dtype(std::string_view text);
// The text of a type: "f32", "f16" or "i8".
std::string_view dtype_text(Dtype dtype);
// Bytes per stored component: 4, 2 or 1.
std::size_t dtype_bytes(Dtype dtype);

// One float as an IEEE half (bit pattern): nearest, ties to even; overflow to infinity; NaN kept quiet with
// its sign and top ten payload bits.
std::uint16_t f32_to_f16(float value);
// One float as a signed byte: value × 127 rounded half away from zero, clamped to ±127; NaN gives 0.
std::int8_t f32_to_i8(float value);

// The stored bytes of one vector in the given type, components in order, little-endian.
std::string encode_vector(std::span<const float> values, Dtype dtype);

// ---------------------------------------------------------------------------------------------------------
// Time stamps and JSON text

// The UTC time stamp "YYYY-MM-DDTHH:MM:SSZ" of an instant, whole seconds (the second the instant falls in).
std::string timestamp_at(std::chrono::system_clock::time_point at);
// The current time as a time stamp.
std::string now_timestamp();

// The compact JSON text of a value as the writer stores it: no whitespace, members in stored order,
// integers exact, doubles in their shortest round-trip digits (a whole number keeps ".0", exponents as
// "1e-7" / "1e21"), non-finite doubles as null.
std::string json_text(const base::Json& value);

// ---------------------------------------------------------------------------------------------------------
// The writer

// What finishing adds for integrity: only the content hash, or the content hash signed with a key.
struct Seal {
    struct HashOnly {};
    struct Sign {
        SigningKey key;  // cleared from memory when the seal is dropped
    };
    std::variant<HashOnly, Sign> kind;

    static Seal hash_only() { return Seal{HashOnly{}}; }
    static Seal sign(SigningKey key) { return Seal{Sign{std::move(key)}}; }
};

// The schema of format 5.x, the one place it is written out; the writer runs it as one batch after setting
// the page size.
inline constexpr std::string_view kSchemaSql = R"SQL(
CREATE TABLE qorv_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE documents (
  id TEXT PRIMARY KEY, kind TEXT NOT NULL, metadata TEXT NOT NULL, source_sha256 TEXT NOT NULL,
  source_ref TEXT, mime TEXT NOT NULL, bytes INTEGER NOT NULL, unit_count INTEGER NOT NULL, duration REAL,
  created TEXT NOT NULL, updated TEXT NOT NULL, title TEXT, authors TEXT, year INTEGER, language TEXT, rights TEXT);
CREATE TABLE units (
  id TEXT PRIMARY KEY, document TEXT NOT NULL REFERENCES documents(id), ord INTEGER NOT NULL,
  anchor TEXT NOT NULL, text TEXT NOT NULL DEFAULT '', notes TEXT, header TEXT, footer TEXT, image TEXT,
  thumbnail TEXT, reader TEXT NOT NULL, confidence REAL NOT NULL DEFAULT 1, printed TEXT, t0 REAL, t1 REAL,
  words TEXT);
CREATE INDEX units_doc ON units(document, ord);
CREATE INDEX units_printed ON units(document, printed);
CREATE TABLE sections (
  id TEXT PRIMARY KEY, document TEXT NOT NULL, parent TEXT, level INTEGER NOT NULL, title TEXT NOT NULL,
  unit_from TEXT NOT NULL, unit_to TEXT, summary TEXT);
CREATE TABLE fragments (
  n INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, document TEXT NOT NULL, unit TEXT NOT NULL,
  ord INTEGER NOT NULL, text TEXT NOT NULL, context TEXT NOT NULL DEFAULT '', section TEXT,
  anchor TEXT NOT NULL, anchor_end TEXT, search_text TEXT);
CREATE INDEX fragments_doc ON fragments(document, ord);
CREATE INDEX fragments_unit ON fragments(unit);
CREATE VIRTUAL TABLE fragments_fts USING fts5(text, context, section, search_text,
  content='fragments', content_rowid='n', tokenize='unicode61 remove_diacritics 2');
CREATE TABLE figures (
  id TEXT PRIMARY KEY, document TEXT NOT NULL, unit TEXT NOT NULL, image TEXT NOT NULL, caption TEXT,
  description TEXT, anchor TEXT NOT NULL);
CREATE TABLE spaces (
  id TEXT PRIMARY KEY, provider TEXT NOT NULL, model TEXT NOT NULL, version TEXT, dims INTEGER NOT NULL,
  dtype TEXT NOT NULL DEFAULT 'f32', normalized INTEGER NOT NULL DEFAULT 1, truncated_from INTEGER,
  modalities TEXT NOT NULL, task_prefixes TEXT, created TEXT);
CREATE TABLE vectors (
  target TEXT NOT NULL, id TEXT NOT NULL, space TEXT NOT NULL REFERENCES spaces(id), document TEXT NOT NULL,
  data BLOB NOT NULL, PRIMARY KEY (target, id, space));
CREATE TABLE blobs (key TEXT PRIMARY KEY, mime TEXT NOT NULL, sha256 TEXT NOT NULL, data BLOB NOT NULL);
CREATE TABLE provenance (
  document TEXT NOT NULL, stage TEXT NOT NULL, provider TEXT, model TEXT, detail TEXT, ms INTEGER,
  at TEXT NOT NULL);
CREATE TABLE extensions (name TEXT PRIMARY KEY, version TEXT NOT NULL, required INTEGER NOT NULL DEFAULT 0);
)SQL";

// The default `generator` meta value.
inline constexpr std::string_view kGenerator = "qorv-rs/0.1.0";

// Makes the file `path` that SQLite is about to make beside a database a save writes (its rollback journal),
// before SQLite opens it: an empty regular file of the caller's, reached without a link. 0, or an error number
// that fails the save.
using CompanionHook = std::function<int(const std::string& path)>;

// One document under construction. Used by one thread at a time; never shared.
class Writer {
public:
    // A new writer with the schema in place, foreign keys enforced.
    static tl::expected<Writer, QorvError> create();
    // A new writer holding the converted content of an open document.
    static tl::expected<Writer, QorvError> from_reader(const Reader& reader);

    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() = default;

    // Inserts one row object into a table: the table's columns present in the row, in column order.
    tl::expected<void, QorvError> insert_row(const TableDef& table, const base::Json& row);

    // Record adders; set_document replaces any stored document row.
    tl::expected<void, QorvError> set_document(const Document& record);
    tl::expected<void, QorvError> add_unit(const Unit& record);
    tl::expected<void, QorvError> add_section(const Section& record);
    tl::expected<void, QorvError> add_fragment(const Fragment& record);
    tl::expected<void, QorvError> add_figure(const Figure& record);
    tl::expected<void, QorvError> add_provenance(const Provenance& record);
    tl::expected<void, QorvError> add_extension(const Extension& record);

    // Stores (or replaces) a blob; returns its reference "blob:{key}".
    tl::expected<std::string, QorvError> add_blob(std::string_view key, std::string_view mime, std::string_view data);

    // Adds or replaces an embedding space for new vectors (type checked, `created` defaulted to now).
    tl::expected<void, QorvError> put_space(const Space& space);
    // Replaces an embedding space together with its vectors: every vector of that id is removed with the old
    // space row, and the new space is put as by put_space (which alone keeps refusing an id with vectors). On
    // failure nothing is changed.
    tl::expected<void, QorvError> replace_space(const Space& space);
    // Inserts a space's row unchanged (conversion).
    tl::expected<void, QorvError> insert_space_row(const Space& space);
    // The type and component count of a stored space.
    tl::expected<std::pair<Dtype, std::uint64_t>, QorvError> space_dtype_dims(std::string_view space_id);

    // Encodes and stores one vector of a stored space.
    tl::expected<void, QorvError> add_vector(Target target, std::string_view id, std::string_view space_id,
                                             std::span<const float> values);
    // Stores one vector already encoded, after checking its length against the space.
    tl::expected<void, QorvError> put_vector_bytes(Target target, std::string_view id, std::string_view space_id,
                                                   std::string_view data);
    // Inserts (or replaces) a vectors row as given, unchecked (conversion).
    tl::expected<void, QorvError> insert_vector_row(std::string_view target, std::string_view id,
                                                    std::string_view space_id, std::string_view document,
                                                    std::string_view data);

    // Fills the default meta keys and rewrites table qorv_meta from the map.
    tl::expected<void, QorvError> write_meta();
    // Completes the document (meta, full-text indexes, optional seal, compaction) and returns its image.
    tl::expected<std::string, QorvError> finish();
    // The current database image, declaring the rollback-journal format; the pending row inserts are
    // committed first.
    tl::expected<std::string, QorvError> to_bytes();
    // Completes the document and writes it to `path` durably: SQLite writes the compacted database straight
    // into the temporary file of `temporary_path`, held by this save alone, which is then renamed over `path`.
    // Fails with "another save to {path} is in progress" when a live save holds that temporary, and with "the
    // output's temporary file is the input: {temporary}" when it is the file this writer's content was read
    // from; in both cases before anything is written.
    tl::expected<void, QorvError> save(const std::string& path);
    // Finishes the document into a new, empty temporary the caller created and holds (see
    // base::SaveTemporary::create), flushed but not renamed: the caller checks it and places it itself. SQLite
    // keeps a rollback journal beside the temporary while it writes it: `companion`, when given, makes that file
    // first (see CompanionHook).
    tl::expected<void, QorvError> save_to(const base::SaveTemporary& held, const CompanionHook& companion = {});

    // The meta pairs written by write_meta, in byte-wise key order.
    std::map<std::string, std::string>& meta() { return meta_; }
    const std::map<std::string, std::string>& meta() const { return meta_; }
    // Whether finishing builds the trigram full-text table.
    bool trigram() const { return trigram_; }
    void set_trigram(bool on) { trigram_ = on; }
    // The id of the document last stored by set_document.
    const std::optional<std::string>& doc_id() const { return doc_id_; }
    // The seal finishing applies; none by default.
    const std::optional<Seal>& seal() const { return seal_; }
    void set_seal(std::optional<Seal> seal) { seal_ = std::move(seal); }

    // The writer's connection, for reading what was stored.
    sqlite3* connection() const { return conn_.get(); }
    // The file the content was read from (by from_reader), which a save never overwrites.
    const std::optional<base::FileIdentity>& source_file() const { return source_file_; }
    void set_source_file(std::optional<base::FileIdentity> file) { source_file_ = file; }

private:
    Writer() = default;
    tl::expected<void, QorvError> seal_step(Seal& seal);
    // Finishing up to its compaction: meta, full-text indexes, trigram table, seal.
    tl::expected<void, QorvError> complete();
    // Writes the completed database into a held temporary (path: the target named in errors).
    tl::expected<void, QorvError> write_into(const base::SaveTemporary& held, const std::string& path);
    // Row inserts run inside one transaction, opened by the first insert and committed before finishing or
    // taking an image, so that each row does not pay for a transaction of its own.
    tl::expected<void, QorvError> open_batch();
    tl::expected<void, QorvError> commit_batch();

    Connection conn_;
    // Insert statements by their SQL text, prepared once and reused; declared after the connection so that
    // they are finalized first.
    std::map<std::string, Statement, std::less<>> statements_;
    bool batch_open_ = false;    // whether the row inserts' transaction is open
    bool in_savepoint_ = false;  // whether a replacement's savepoint is open
    std::map<std::string, std::string> meta_;
    bool trigram_ = false;
    std::optional<std::string> doc_id_;
    std::optional<Seal> seal_;
    std::optional<base::FileIdentity> source_file_;
};

// The temporary path save writes first: the file name's extension (after its last "." unless that is the
// name's first character) replaced by "qorv.tmp", or ".qorv.tmp" appended when there is none.
std::string temporary_path(std::string_view target);

}  // namespace qorv
