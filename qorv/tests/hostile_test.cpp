// Hostile documents: broken, disguised or malicious files, each opened by path and as bytes and, once open,
// read by every reader. Each must give its expected value or error; none may crash the reader.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/reader.hpp"
#include "qorv/search_vector.hpp"
#include "qorv/validate.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::QorvError;
using K = QorvError::Kind;

// ---------------------------------------------------------------------------------------------------------
// Expected outcomes

// What an opening or a read must give: success, an error of one kind (with its display form when `text` is
// not empty), or anything at all as long as it is a value or a QorvError.
struct Outcome {
    // Any accepts both a value and an error; the corrupt-page cases use it, where what SQLite
    // makes of the changed bytes is not pinned down, so only the absence of a crash is tested.
    enum { Ok, Error, Any } is = Ok;
    // Read only when is is Error; the other two outcomes leave it at Io.
    K kind = K::Io;
    // The display form; "{src}" stands for the path when opened by path and for "data" when opened as bytes.
    std::string text;
};

// The default Outcome is Ok.
Outcome ok() {
    return {};
}
// An empty text checks only the kind, for errors whose exact wording is not pinned down.
Outcome fails(K kind, std::string text = {}) {
    return {Outcome::Error, kind, std::move(text)};
}
Outcome anything() {
    return {Outcome::Any, K::Io, {}};
}

// The outcome of one reader by name; readers a case does not name must succeed.
struct Read {
    // A key of the Results map that read_everything fills; check_opened asserts the name is there,
    // so a misspelled reader fails the test instead of being ignored.
    std::string reader;
    Outcome outcome;
};

// One hostile file and what each way of opening and reading it must give; the name also names the
// temporary file and the test instance.
struct Case {
    std::string name;
    // Writes the hostile file at the given path.
    std::function<void(const std::string&)> make;
    // by_path and by_bytes differ only in gzip_inside_gzip; make_case copies one outcome into
    // both.
    Outcome by_path;
    Outcome by_bytes;
    // Readers not listed here are held to ok() by check_opened, unless the opening outcome is Any.
    std::vector<Read> reads = {};
    // Options of both openings; none means the defaults, and then the path form goes through Reader::open.
    std::optional<qorv::ReaderOptions> options = std::nullopt;
    // Further checks of the values read, run on each successfully opened Reader.
    std::function<void(const qorv::Reader&)> check = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Fixtures

std::string sample50_sql() {
    // The schema text followed by the sample's inserts: the SQL from which the sample image is
    // built.
    return std::string(testkit::kSchema50) + std::string(testkit::kSample50);
}

// The sample 5.0 document as bytes, made once.
const std::string& sample50() {
    // A function-local static, so the SQLite image is built on first use and then shared by every
    // case made from it.
    static const std::string bytes = testkit::db_bytes(sample50_sql());
    return bytes;
}

// The 5.0 schema with one piece of its text replaced; aborts when the piece is missing, so that a schema
// change cannot silently turn a hostile case into a harmless one.
std::string schema50_with(std::string_view from, std::string_view to) {
    std::string schema(testkit::kSchema50);
    auto at = schema.find(from);
    // Only the first occurrence is replaced. This runs while cases() builds the parameter list, so
    // a missing piece ends the whole program.
    if (at == std::string::npos) {
        // The precision form %.*s prints exactly the view's bytes, since a string_view need not
        // end in a null byte.
        std::fprintf(stderr, "hostile_test: schema text not found: %.*s\n", static_cast<int>(from.size()), from.data());
        std::abort();
    }
    schema.replace(at, from.size(), to);
    return schema;
}

// A maker writing fixed bytes.
std::function<void(const std::string&)> bytes_file(std::string bytes) {
    // The bytes are moved into the closure, so the maker holds its own copy and can run once for
    // each test that uses the case.
    return [bytes = std::move(bytes)](const std::string& path) { testkit::write_file(path, bytes); };
}

// A maker writing the sample document and then running `sql` on it.
std::function<void(const std::string&)> sample_then(std::string sql) {
    // make_db runs the SQL on the sample already written, so the sample's schema and data are in
    // place before the edit.
    return [sql = std::move(sql)](const std::string& path) {
        testkit::make_sample50(path);
        testkit::make_db(path, sql);
    };
}

// A maker writing the sample document and then running `sql` on it with the schema writable.
std::function<void(const std::string&)> sample_hacked(std::string sql) {
    // hack_db is used for edits of sqlite_master; the SQL given turns writable_schema on itself.
    return [sql = std::move(sql)](const std::string& path) {
        testkit::make_sample50(path);
        testkit::hack_db(path, sql);
    };
}

// A maker writing the sample data over a changed 5.0 schema, then running `sql`.
std::function<void(const std::string&)> changed_schema(std::string schema, std::string sql) {
    // The changed schema replaces the standard one, so a constraint such as NOT NULL can be
    // dropped before sql writes the bad rows that it would have refused.
    return [schema = std::move(schema), sql = std::move(sql)](const std::string& path) {
        testkit::make_db(path, schema + std::string(testkit::kSample50) + sql);
    };
}

std::string random_bytes(std::size_t n) {
    // A fixed seed gives the same bytes, and so the same test, on every run.
    std::mt19937 gen(20240611);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xff);
    // A first byte of 'R' keeps the bytes from being taken as gzip, so they are judged by the
    // SQLite header check and fail as NotSqlite.
    out[0] = 'R';  // never the gzip magic
    return out;
}

// `n` nested arrays around a number.
std::string nested_arrays(std::size_t n) {
    // Example: n 2 gives [[1]]; used for the depths 127 and 128.
    return std::string(n, '[') + "1" + std::string(n, ']');
}

// `n` nested objects {"a":{"a":...}}.
std::string nested_objects(std::size_t n) {
    // Example: n 2 gives {"a":{"a":0}}; used only for the depth of 100000, at six bytes a level.
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += "{\"a\":";
    out += "0";
    out += std::string(n, '}');
    return out;
}

// An SQL string literal of a text.
std::string sql_text(std::string_view text) {
    // Each single quote is doubled, as SQL requires inside a literal: it's becomes 'it''s'.
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// Options capping the inflated gzip bytes and a single value's bytes (1 MiB unless given), with a
// vector cache of 4096 bytes.
qorv::ReaderOptions small_limits(std::uint64_t max_inflated, std::uint64_t max_value = 1 << 20) {
    qorv::ReaderOptions o;
    o.max_inflated_bytes = max_inflated;
    o.max_value_bytes = max_value;
    o.vector_cache_bytes = 4096;
    return o;
}

// Options that let a document with unknown required extensions open.
qorv::ReaderOptions ignoring_extensions() {
    qorv::ReaderOptions o;
    o.ignore_required_extensions = true;
    return o;
}

// The sample in write-ahead-log mode whose log file, left beside it, holds a view and a meta row that the
// main file lacks.
void wal_with_log(const std::string& path) {
    // The database is built under a second name and copied, so the copy and its log are what the
    // reader sees; the connection stays open until both copies are written.
    const std::string src = path + ".src";
    testkit::make_sample50(src);
    sqlite3* db = nullptr;
    // A failed ASSERT here returns only from this maker; the test checks HasFatalFailure after
    // calling it.
    ASSERT_EQ(sqlite3_open(src.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE VIEW v AS SELECT 1; INSERT INTO qorv_meta VALUES ('from_log', '1');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Copied while the connection is open, so that the log has not been folded into the main file.
    testkit::write_file(path, testkit::read_file(src));
    // The log is copied to the database's name with -wal appended, the name SQLite gives a log, so
    // it lies where SQLite would look for it.
    testkit::write_file(path + "-wal", testkit::read_file(src + "-wal"));
    sqlite3_close(db);
}

// ---------------------------------------------------------------------------------------------------------
// Running every reader

// The first error of each reader, by name; a reader that never failed maps to none.
using Results = std::map<std::string, std::optional<QorvError>>;

// Only the first failure of a reader is kept, since readers such as blob run once per key. The
// slot is created even on success, so every reader name ends up in the map, with none or an error.
template <class T>
void note(Results& out, const std::string& reader, const tl::expected<T, QorvError>& result) {
    auto& slot = out[reader];
    if (!result && !slot)
        slot = result.error();
}

// Calls every reader, lookups with extreme arguments included, and records the first error of
// each; results are collected rather than asserted so check_opened can compare them with the case.
Results read_everything(const qorv::Reader& r) {
    Results out;
    note(out, "meta", r.meta());
    note(out, "extensions", r.extensions());
    note(out, "document_row", r.document_row());
    note(out, "document", r.document());
    note(out, "units", r.units());
    note(out, "sections", r.sections());
    note(out, "figures", r.figures());
    note(out, "provenance", r.provenance());
    note(out, "unit_by_ord", r.unit_by_ord(1));
    // The smallest int64 as an ordinal asks for a unit far outside any stored range; it must still
    // give a value or an error.
    note(out, "unit_by_ord", r.unit_by_ord(std::numeric_limits<std::int64_t>::min()));

    auto fragments = r.fragments();
    note(out, "fragments", fragments);
    // The first listed fragment's id is used when the list reads; otherwise "f1" is tried, so the
    // single lookup runs even when listing failed.
    note(out, "fragment", r.fragment(fragments && !fragments->empty() ? fragments->front().id : "f1"));
    note(out, "fragment", r.fragment("f2"));
    // Zero, negatives and both int64 limits are asked for beside the numbers of real fragments.
    const std::int64_t numbers[] = {
        1, 2, 4, -1, 0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    note(out, "fragments_by_n", r.fragments_by_n(numbers));

    // m@4 and e1 are always tried, besides any id the space list gives, so space and
    // vectors_of_space run even when listing spaces fails.
    std::set<std::string> space_ids = {"m@4", "e1"};
    auto spaces = r.spaces();
    note(out, "spaces", spaces);
    if (spaces) {
        for (const auto& s : *spaces)
            space_ids.insert(s.id);
    }
    for (const auto& id : space_ids) {
        note(out, "space", r.space(id));
        note(out, "vectors_of_space", r.vectors_of_space(id));
    }

    // Keys come from blob_keys and from blob_list; each is tried bare and with a blob: prefix, by
    // both blob and blob_by_uri.
    std::set<std::string> keys = r.blob_keys();
    auto list = r.blob_list();
    note(out, "blob_list", list);
    if (list) {
        for (const auto& b : *list)
            keys.insert(b.key);
    }
    note(out, "blob_digests", r.blob_digests());
    for (const auto& key : keys) {
        note(out, "blob", r.blob(key));
        note(out, "blob", r.blob("blob:" + key));
        note(out, "blob_by_uri", r.blob_by_uri(key));
        note(out, "blob_by_uri", r.blob_by_uri("blob:" + key));
    }
    return out;
}

// Checks one result against its expected outcome; `src` fills the "{src}" placeholder.
void expect_outcome(const Outcome& want, const std::optional<QorvError>& got, const std::string& src,
                    const std::string& what) {
    SCOPED_TRACE(what);
    switch (want.is) {
        // Any checks nothing; it only needs the call to have returned.
        case Outcome::Any:
            return;
        case Outcome::Ok:
            EXPECT_FALSE(got.has_value()) << "unexpected error: " << got->to_string();
            return;
        case Outcome::Error: {
            // This ASSERT leaves only this function, so the other readers of the case are still
            // checked.
            ASSERT_TRUE(got.has_value()) << "succeeded, but an error was expected";
            EXPECT_EQ(got->kind(), want.kind) << got->to_string();
            if (!want.text.empty()) {
                std::string text = want.text;
                // Example: with src "d.qorv", kNotSqlite becomes "not an SQLite database: d.qorv
                // does not start with the SQLite header"; 5 is the length of "{src}".
                if (auto at = text.find("{src}"); at != std::string::npos)
                    text.replace(at, 5, src);
                EXPECT_EQ(got->to_string(), text);
            }
            return;
        }
    }
}

// Checks an opening and, when it succeeded, every reader.
void check_opened(const Case& c, const tl::expected<qorv::Reader, QorvError>& opened, const Outcome& want,
                  const std::string& src, const std::string& form) {
    // A failed opening is turned into an optional error, so one expect_outcome serves both
    // openings and reads.
    std::optional<QorvError> open_error;
    if (!opened)
        open_error = opened.error();
    expect_outcome(want, open_error, src, form + ": opening");
    if (!opened)
        return;

    // The readers run even under Any, so a corrupt file is read in full and must not crash; only
    // their results go unchecked then.
    Results results = read_everything(*opened);
    if (want.is != Outcome::Any) {
        std::set<std::string> named;
        for (const auto& read : c.reads) {
            named.insert(read.reader);
            ASSERT_TRUE(results.contains(read.reader)) << "no reader " << read.reader;
            expect_outcome(read.outcome, results[read.reader], src, form + ": " + read.reader);
        }
        // Every reader the case does not name must have succeeded.
        for (const auto& [reader, error] : results) {
            if (!named.contains(reader))
                expect_outcome(ok(), error, src, form + ": " + reader);
        }
    }
    // The case's own checks run on each Reader that opened, once for each form that opened.
    if (c.check) {
        SCOPED_TRACE(form);
        c.check(*opened);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The cases

const std::string kNotSqlite = "not an SQLite database: {src} does not start with the SQLite header";
// The message for bytes names "data" where kNotSqlite names the path.
const std::string kDataNotSqlite = "not an SQLite database: data does not start with the SQLite header";

// An opening outcome the same for both forms.
struct Both {
    // Wraps one outcome so that a caller of make_case states once that both forms must give it.
    Outcome outcome;
};

// Builds a case whose path and byte openings share one outcome; reads, options and check keep
// their defaults when left out.
Case make_case(std::string name, std::function<void(const std::string&)> make, Both both, std::vector<Read> reads = {},
               std::optional<qorv::ReaderOptions> options = std::nullopt,
               std::function<void(const qorv::Reader&)> check = nullptr) {
    return Case{std::move(name),  std::move(make),    both.outcome,    both.outcome,
                std::move(reads), std::move(options), std::move(check)};
}

// Each entry becomes one instance of both parameterized tests below.
std::vector<Case> cases() {
    const std::string& s = sample50();
    // 2 << 20 is 2 MiB of zeros, twice the 1 MiB cap that the bomb cases set.
    const std::string big_zeros(2 << 20, '\0');
    // The whole sample compressed; several cases below change single bytes of it.
    std::string gz = testkit::gzip(s);
    std::vector<Case> out;

    // Well-formed documents, read in full.
    out.push_back(make_case("current_sample", testkit::make_sample50, Both{ok()}));
    out.push_back(make_case("legacy_sample", testkit::make_sample_legacy4, Both{ok()}));

    // Not SQLite at all.
    out.push_back(make_case("random_bytes", bytes_file(random_bytes(4096)), Both{fails(K::NotSqlite, kNotSqlite)}));
    out.push_back(make_case("text_file", bytes_file("This is a plain text file, not a document.\nIt has two lines.\n"),
                            Both{fails(K::NotSqlite, kNotSqlite)}));
    out.push_back(make_case("empty_file", bytes_file(""), Both{fails(K::NotSqlite, kNotSqlite)}));
    // A single byte that only begins the gzip magic is not taken as gzip and fails the SQLite
    // header check instead.
    out.push_back(make_case("one_gzip_magic_byte", bytes_file("\x1f"), Both{fails(K::NotSqlite, kNotSqlite)}));
    // 99 bytes are one short of the 100-byte SQLite header, so even the header check fails.
    out.push_back(
        make_case("header_of_99_bytes", bytes_file(testkit::truncate(s, 99)), Both{fails(K::NotSqlite, kNotSqlite)}));
    // The 16-byte magic passes the header check, but the zero bytes after it are not a database,
    // so SQLite's own message is given.
    out.push_back(make_case("magic_then_zeros",
                            bytes_file(std::string("SQLite format 3\0", 16) + std::string(4080, '\0')),
                            Both{fails(K::NotSqlite, "not an SQLite database: file is not a database")}));

    // Truncated databases: the header promises pages that are not there.
    out.push_back(make_case("first_100_bytes", bytes_file(testkit::truncate(s, 100)), Both{fails(K::NotSqlite)}));
    // Half the file keeps a valid header but loses pages the header counts; only the kind is
    // checked.
    out.push_back(make_case("first_half", bytes_file(testkit::truncate(s, s.size() / 2)), Both{fails(K::NotSqlite)}));

    // gzip: bombs, corruption, nesting.
    // A bomb of zeros is refused by its first bytes, before the cap is reached; one that starts as SQLite is
    // inflated up to the cap.
    out.push_back(
        make_case("gzip_bomb", bytes_file(testkit::gzip(big_zeros)),
                  Both{fails(K::NotSqlite, "not an SQLite database: data does not start with the SQLite header")}, {},
                  small_limits(1 << 20)));
    // Here the first bytes are a real database, so inflation goes on up to the 1 MiB cap: the
    // sample plus 2 MiB of zeros passes it, and the message quotes the cap, 1048576.
    out.push_back(make_case("gzip_bomb_after_a_database", bytes_file(testkit::gzip(s + big_zeros)),
                            Both{fails(K::TooLarge, "too large: gzip input expands beyond 1048576 bytes")}, {},
                            small_limits(1 << 20)));
    // The cap equals the inflated size, so the limit is inclusive: exactly s.size() bytes are
    // allowed.
    out.push_back(make_case("gzip_exactly_at_cap", bytes_file(gz), Both{ok()}, {}, small_limits(s.size())));
    // One byte less than the inflated size fails, and the message quotes that cap, s.size() - 1.
    out.push_back(make_case(
        "gzip_one_byte_over_cap", bytes_file(gz),
        Both{fails(K::TooLarge, "too large: gzip input expands beyond " + std::to_string(s.size() - 1) + " bytes")}, {},
        small_limits(s.size() - 1)));
    // 500 x's inflate without error but are not SQLite, so the byte form's header message is
    // given.
    out.push_back(make_case("gzip_of_text", bytes_file(testkit::gzip(std::string(500, 'x'))),
                            Both{fails(K::NotSqlite, kDataNotSqlite)}));
    // Byte 2 of a gzip header is the compression method; changing it makes the header invalid.
    out.push_back(make_case("gzip_bad_method", bytes_file(testkit::flip_byte(gz, 2, 0x01)),
                            Both{fails(K::Io, "I/O error: invalid gzip header")}));
    // The first block's type bits turned into the reserved type 3.
    out.push_back(make_case("gzip_reserved_block_type",
                            bytes_file(testkit::flip_byte(gz, 10, static_cast<std::uint8_t>(~gz[10] & 0x06))),
                            Both{fails(K::Io, "I/O error: corrupt deflate stream")}));
    // A changed byte inside the compressed data may fail in the inflater or at the checksum, so
    // only the Io kind is fixed.
    out.push_back(
        make_case("gzip_flipped_deflate_byte", bytes_file(testkit::flip_byte(gz, gz.size() / 2)), Both{fails(K::Io)}));
    // A gzip stream ends in its CRC-32 and its size, 8 bytes in all; gz.size() - 8 is the first
    // CRC byte, so the data inflates but the checksum does not match.
    out.push_back(make_case("gzip_flipped_checksum", bytes_file(testkit::flip_byte(gz, gz.size() - 8)),
                            Both{fails(K::Io, "I/O error: corrupt gzip stream does not have a matching checksum")}));
    out.push_back(make_case("gzip_truncated", bytes_file(testkit::truncate(gz, gz.size() / 2)),
                            Both{fails(K::Io, "I/O error: incomplete deflate stream")}));
    // The two magic bytes alone are taken as gzip, unlike the single byte above, and fail as an
    // incomplete stream.
    out.push_back(make_case("gzip_magic_only", bytes_file("\x1f\x8b"),
                            Both{fails(K::Io, "I/O error: incomplete deflate stream")}));
    // A file is unwrapped once by the file reader and once more by the image reader; an image only once.
    out.push_back(Case{"gzip_inside_gzip", bytes_file(testkit::gzip(gz)), ok(), fails(K::NotSqlite, kDataNotSqlite)});

    // Write-ahead-log mode: read from an in-memory copy; a log file beside it is never read.
    {
        // Bytes 18 and 19 of the SQLite header are the write and read format versions; 2 in both
        // marks the file as write-ahead-log mode, with no log beside it.
        std::string wal = s;
        wal[18] = wal[19] = 2;
        out.push_back(make_case("wal_header", bytes_file(wal), Both{ok()}));
    }
    // Had the log been read, its meta row would show, and its view would both show in the schema
    // and make the schema unsafe, as view_and_trigger does.
    out.push_back(
        make_case("wal_log_beside_the_file", wal_with_log, Both{ok()}, {}, std::nullopt, [](const qorv::Reader& r) {
            auto meta = r.meta();
            ASSERT_TRUE(meta);
            EXPECT_FALSE(meta->contains("from_log"));
            EXPECT_TRUE(r.schema().views.empty());
        }));

    // Objects able to run code or hide data.
    out.push_back(make_case("view_and_trigger",
                            sample_then("CREATE VIEW v AS SELECT 1;"
                                        "CREATE TRIGGER t AFTER INSERT ON units BEGIN SELECT 1; END;"),
                            Both{fails(K::UnsafeSchema, "unsafe schema: trigger t, view v")}));
    // FTS4 under the expected index name is still refused as a virtual table.
    out.push_back(make_case("fts4_index",
                            sample_then("DROP TABLE fragments_fts;"
                                        "CREATE VIRTUAL TABLE fragments_fts USING fts4(text, context);"),
                            Both{fails(K::UnsafeSchema, "unsafe schema: virtual table fragments_fts")}));
    out.push_back(make_case("foreign_virtual_table", sample_then("CREATE VIRTUAL TABLE extra USING rtree(id, a, b);"),
                            Both{fails(K::UnsafeSchema, "unsafe schema: virtual table extra")}));
    // This case and the two after it hide the text of the module name in a comment or a quoted
    // column name; each must still be refused, so finding that text in the SQL is not enough to
    // pass them.
    out.push_back(make_case("module_after_comment",
                            sample_then("DROP TABLE fragments_fts;"
                                        "CREATE VIRTUAL TABLE fragments_fts USING /*fts5(*/ rtree(id, a, b);"),
                            Both{fails(K::UnsafeSchema, "unsafe schema: virtual table fragments_fts")}));
    out.push_back(make_case("module_named_in_comment",
                            sample_then("DROP TABLE fragments_fts;"
                                        "CREATE VIRTUAL TABLE fragments_fts USING rtree(id, a /* using fts5( */, b);"),
                            Both{fails(K::UnsafeSchema, "unsafe schema: virtual table fragments_fts")}));
    out.push_back(make_case("module_named_in_column",
                            sample_then("DROP TABLE fragments_fts;"
                                        "CREATE VIRTUAL TABLE fragments_fts USING rtree(id, \"using fts5(\", b);"),
                            Both{fails(K::UnsafeSchema, "unsafe schema: virtual table fragments_fts")}));
    // The virtual table is created normally, then only its stored SQL is rewritten as a plain
    // CREATE TABLE; it must still be found as a virtual table.
    out.push_back(make_case(
        "virtual_table_disguised_as_table",
        [](const std::string& path) {
            testkit::make_sample50(path);
            testkit::make_db(path, "CREATE VIRTUAL TABLE sneaky USING rtree(id, a, b);");
            testkit::hack_db(path,
                             "PRAGMA writable_schema=ON;"
                             "UPDATE sqlite_master SET sql='CREATE TABLE sneaky(id, a, b)' "
                             "WHERE name='sneaky';");
        },
        Both{fails(K::UnsafeSchema, "unsafe schema: virtual table sneaky")}));
    // The sample's own fragments_fts is disguised the same way, through its stored SQL only.
    out.push_back(make_case("fts_index_disguised_as_table",
                            sample_hacked("PRAGMA writable_schema=ON;"
                                          "UPDATE sqlite_master SET sql='CREATE TABLE fragments_fts(text, context)' "
                                          "WHERE name='fragments_fts';"),
                            Both{fails(K::UnsafeSchema, "unsafe schema: virtual table fragments_fts")}));
    // A trigger given the legacy document's trigger name but attached to unidades is refused, so
    // the name alone does not make a trigger accepted.
    out.push_back(make_case(
        "legacy_index_trigger_name_on_another_table",
        [](const std::string& path) {
            testkit::make_sample_legacy4(path);
            testkit::make_db(path,
                             "DROP TRIGGER fragmentos_ai;"
                             "CREATE TRIGGER fragmentos_ai AFTER INSERT ON unidades "
                             "BEGIN SELECT 1; END;");
        },
        Both{fails(K::UnsafeSchema, "unsafe schema: trigger fragmentos_ai")}));
    // A table name holding the byte 0xFF fails the opening as NotSqlite.
    out.push_back(
        make_case("object_name_not_utf8", sample_then("CREATE TABLE [t\xff](x);"), Both{fails(K::NotSqlite)}));

    // Deep JSON: 127 levels parse, 128 stay the text as stored; far deeper text must not exhaust the stack.
    for (std::size_t depth : {127u, 128u, 100000u}) {
        // The same anchor is written to unit u1 and to fragment f1, so both readers of anchors
        // meet it.
        std::string anchor = depth == 100000u ? nested_objects(depth) : nested_arrays(depth);
        out.push_back(make_case("unit_anchor_nested_" + std::to_string(depth),
                                sample_then("UPDATE units SET anchor = " + sql_text(anchor) +
                                            " WHERE id = 'u1';"
                                            "UPDATE fragments SET anchor = " +
                                            sql_text(anchor) + " WHERE id = 'f1';"),
                                Both{ok()}, {}, std::nullopt, [anchor, depth](const qorv::Reader& r) {
                                    auto unit = r.unit_by_ord(1);
                                    ASSERT_TRUE(unit && *unit);
                                    auto fragment = r.fragment("f1");
                                    ASSERT_TRUE(fragment && *fragment);
                                    // At or below the depth limit the anchor parses to an array,
                                    // equal in both records; above it, the stored text is kept as
                                    // a JSON string.
                                    if (depth <= base::kMaxJsonDepth) {
                                        EXPECT_TRUE((*unit)->anchor.is_array());
                                        EXPECT_EQ((*fragment)->anchor, (*unit)->anchor);
                                    } else {
                                        EXPECT_EQ((*unit)->anchor, qorv::Json(anchor));
                                        EXPECT_EQ((*fragment)->anchor, qorv::Json(anchor));
                                    }
                                }));
    }

    // Ill-formed UTF-8: text columns read with U+FFFD; keys that must be exact texts fail.
    out.push_back(make_case("text_not_utf8",
                            sample_then("UPDATE units SET text = CAST(X'48FF49' AS TEXT), header = CAST(X'C3' AS TEXT),"
                                        "  anchor = CAST(X'7B2261223A2280227D' AS TEXT) WHERE id = 'u1';"
                                        "UPDATE qorv_meta SET value = CAST(X'35ED' AS TEXT) WHERE key = 'profile';"),
                            Both{ok()}, {}, std::nullopt, [](const qorv::Reader& r) {
                                auto unit = r.unit_by_ord(1);
                                ASSERT_TRUE(unit && *unit);
                                EXPECT_EQ((*unit)->text, "H\xEF\xBF\xBDI");
                                EXPECT_EQ((*unit)->header, "\xEF\xBF\xBD");
                                // JSON text is repaired before it is parsed.
                                EXPECT_EQ((*unit)->anchor, qorv::Json::parse("{\"a\":\"\xEF\xBF\xBD\"}"));
                                auto meta = r.meta();
                                ASSERT_TRUE(meta);
                                // meta values are repaired in the same way as unit text.
                                EXPECT_EQ(meta->at("profile"), "5\xEF\xBF\xBD");
                            }));
    // The bad byte in a fragment id is replaced too, so the id reads as f followed by U+FFFD.
    out.push_back(make_case("fragment_id_not_utf8",
                            sample_then("UPDATE fragments SET id = CAST(X'66FF' AS TEXT) WHERE n = 1;"), Both{ok()}, {},
                            std::nullopt, [](const qorv::Reader& r) {
                                auto fragments = r.fragments();
                                ASSERT_TRUE(fragments);
                                EXPECT_EQ(fragments->front().id, "f\xEF\xBF\xBD");
                            }));
    // A blob key that is not UTF-8 makes the two blob listings fail with an SQLite error, while
    // the other readers still succeed.
    out.push_back(make_case("blob_key_not_utf8",
                            sample_then("UPDATE blobs SET key = CAST(X'70FF' AS TEXT) WHERE key = 't1.png';"),
                            Both{ok()}, {{"blob_list", fails(K::Sqlite)}, {"blob_digests", fails(K::Sqlite)}}));

    // NULLs in required columns.
    out.push_back(make_case(
        "unit_reader_null",
        changed_schema(schema50_with("reader TEXT NOT NULL", "reader TEXT"),
                       "UPDATE units SET reader = NULL WHERE id = 'u1';"),
        Both{ok()},
        {{"units", fails(K::InvalidData, "invalid data: bad unit row: invalid type: null, expected a string")},
         {"unit_by_ord", fails(K::InvalidData, "invalid data: bad unit row: invalid type: null, expected a string")}}));
    // A NULL vector id fails vectors_of_space with an SQLite error rather than an invalid-data
    // one.
    out.push_back(make_case(
        "vector_id_null",
        changed_schema(schema50_with("target TEXT NOT NULL, id TEXT NOT NULL", "target TEXT NOT NULL, id TEXT"),
                       "UPDATE vectors SET id = NULL WHERE id = 'f2';"),
        Both{ok()}, {{"vectors_of_space", fails(K::Sqlite)}}));
    // Only the document reader fails; document_row and the other readers still succeed.
    out.push_back(make_case(
        "document_id_null",
        changed_schema(schema50_with("id TEXT PRIMARY KEY, kind", "id TEXT, kind"), "UPDATE documents SET id = NULL;"),
        Both{ok()},
        {{"document",
          fails(K::InvalidData, "invalid data: bad document row: invalid type: null, expected a string")}}));
    // Fragment 2's NULL text fails every fragment reader: the listing, the lookup of f2 and the
    // lookup by numbers, which include 2.
    out.push_back(make_case(
        "fragment_text_null",
        changed_schema(schema50_with("ord INTEGER NOT NULL, text TEXT NOT NULL, context",
                                     "ord INTEGER NOT NULL, text TEXT, context"),
                       "UPDATE fragments SET text = NULL WHERE n = 2;"),
        Both{ok()},
        {{"fragments", fails(K::InvalidData, "invalid data: bad fragment row: invalid type: null, expected a string")},
         {"fragment", fails(K::InvalidData)},
         {"fragments_by_n", fails(K::InvalidData)}}));
    // NULL mime, digest and data in every blob are read without error by every reader.
    out.push_back(make_case("blob_mime_and_data_null",
                            changed_schema(schema50_with("mime TEXT NOT NULL, sha256 TEXT NOT NULL, data BLOB NOT NULL",
                                                         "mime TEXT, sha256 TEXT, data BLOB"),
                                           "UPDATE blobs SET mime = NULL, sha256 = NULL, data = NULL;"),
                            Both{ok()}));

    // A generated column is not a stored column: it reads as absent, and its expression never runs.
    out.push_back(make_case(
        "unit_text_generated",
        sample_hacked("PRAGMA writable_schema=ON;"
                      "UPDATE sqlite_master SET sql = replace(sql, 'text TEXT NOT NULL DEFAULT ''''',"
                      "  'text TEXT GENERATED ALWAYS AS (hex(zeroblob(300000000))) VIRTUAL') WHERE name = 'units';"),
        Both{ok()},
        {{"units", fails(K::InvalidData, "invalid data: bad unit row: invalid type: null, expected a string")},
         {"unit_by_ord", fails(K::InvalidData)}},
        small_limits(1 << 20, 65536)));
    // Without a rowid the document row has no read order.
    out.push_back(make_case(
        "documents_without_rowid",
        changed_schema(schema50_with("language TEXT, rights TEXT)", "language TEXT, rights TEXT) WITHOUT ROWID"), ""),
        Both{ok()}, {{"document_row", fails(K::Sqlite)}, {"document", fails(K::Sqlite)}}));

    // A blob key stored as an integer.
    out.push_back(make_case("blob_key_integer",
                            changed_schema(schema50_with("blobs (key TEXT PRIMARY KEY", "blobs (key PRIMARY KEY"),
                                           "INSERT INTO blobs VALUES (42, 'image/png', '', X'00');"),
                            Both{ok()}, {{"blob_list", fails(K::Sqlite)}, {"blob_digests", fails(K::Sqlite)}},
                            std::nullopt, [](const qorv::Reader& r) {
                                // The integer key 42 is left out of blob_keys, which keeps only
                                // the sample's two text keys, while blob_list and blob_digests
                                // fail.
                                EXPECT_EQ(r.blob_keys(), (std::set<std::string>{"p1.png", "t1.png"}));
                            }));

    // Numbers out of shape in integer columns.
    out.push_back(make_case("dims_largest_integer", sample_then("UPDATE spaces SET dims = 9223372036854775807;"),
                            Both{ok()}, {}, std::nullopt, [](const qorv::Reader& r) {
                                // The largest int64 dimension count reads back unchanged.
                                auto space = r.space("m@4");
                                ASSERT_TRUE(space && *space);
                                EXPECT_EQ((*space)->dims, std::numeric_limits<std::int64_t>::max());
                            }));
    // Negative numbers in these integer columns are accepted by every reader.
    out.push_back(make_case("negative_numbers",
                            sample_then("UPDATE spaces SET dims = -4, truncated_from = -1;"
                                        "UPDATE units SET ord = -7 WHERE id = 'u3';"
                                        "UPDATE documents SET bytes = -1, unit_count = -3, year = -44;"
                                        "UPDATE provenance SET ms = -5;"),
                            Both{ok()}));
    // A real number in an integer column is refused rather than converted; the message quotes it
    // in exponent form.
    out.push_back(make_case(
        "dims_1e300", sample_then("UPDATE spaces SET dims = 1e300;"), Both{ok()},
        {{"spaces",
          fails(K::InvalidData, "invalid data: bad space row: invalid type: floating point `1e+300`, expected i64")},
         {"space", fails(K::InvalidData)}}));
    // A text of 20 digits does not fit in int64 and is refused.
    out.push_back(make_case("dims_overflowing_text", sample_then("UPDATE spaces SET dims = '99999999999999999999';"),
                            Both{ok()}, {{"spaces", fails(K::InvalidData)}, {"space", fails(K::InvalidData)}}));
    out.push_back(make_case(
        "unit_ord_1e300", sample_then("UPDATE units SET ord = 1e300 WHERE id = 'u2';"), Both{ok()},
        {{"units",
          fails(K::InvalidData, "invalid data: bad unit row: invalid type: floating point `1e+300`, expected i64")}}));
    // SQLite reads 1e999 as infinity; the message shows that value meeting the reader as null.
    out.push_back(make_case(
        "confidence_infinite", sample_then("UPDATE units SET confidence = 1e999 WHERE id = 'u1';"), Both{ok()},
        {{"units", fails(K::InvalidData, "invalid data: bad unit row: invalid type: null, expected f64")},
         {"unit_by_ord", fails(K::InvalidData)}}));
    out.push_back(make_case(
        "document_bytes_negative_1e300", sample_then("UPDATE documents SET bytes = -1e300;"), Both{ok()},
        {{"document", fails(K::InvalidData,
                            "invalid data: bad document row: invalid type: floating point `-1e+300`, expected i64")}}));
    // Fragment 1's ordinal fails every fragment reader, the lookup of f1 included.
    out.push_back(make_case("fragment_ord_1e300", sample_then("UPDATE fragments SET ord = 1e300 WHERE n = 1;"),
                            Both{ok()},
                            {{"fragments", fails(K::InvalidData)},
                             {"fragment", fails(K::InvalidData)},
                             {"fragments_by_n", fails(K::InvalidData)}}));
    // Legacy units are numbered by their stored number; numbers of any shape must sort without harm.
    out.push_back(make_case(
        "legacy_unit_numbers_out_of_shape",
        [](const std::string& path) {
            // The legacy units get an ordinal of 1e300, a NULL, the smallest int64 and a text, one
            // of them on a unit whose id is not UTF-8.
            testkit::make_sample_legacy4(path);
            testkit::make_db(path,
                             "UPDATE unidades SET orden = 1e300 WHERE id = 'a';"
                             "UPDATE unidades SET orden = NULL WHERE id = 'b';"
                             "INSERT INTO unidades (id, documento, orden, ancla, texto, lector,"
                             "  confianza) VALUES"
                             "  ('c', 'd4', -9223372036854775808, '{}', 'c', 'ocr', 1),"
                             "  (X'FF', 'd4', 'x', '{}', 'ff', 'ocr', 1);");
        },
        Both{ok()}, {}, std::nullopt,
        [](const qorv::Reader& r) {
            auto units = r.units();
            ASSERT_TRUE(units);
            std::vector<std::int64_t> ords;
            for (const auto& u : *units)
                ords.push_back(u.ord);
            // Whatever the stored values, the four units are numbered 1 to 4 in read order.
            EXPECT_EQ(ords, (std::vector<std::int64_t>{1, 2, 3, 4}));
        }));

    // Extension declarations.
    const std::string extension_version_nullable =
        schema50_with("version TEXT NOT NULL, required", "version TEXT, required");
    // One message serves both extension cases: a NULL version cannot be read as a string.
    const std::string bad_extension = "invalid data: bad extension row: invalid type: null, expected a string";
    // The bad row fails the opening even though the extension is not required.
    out.push_back(
        make_case("extension_version_null",
                  changed_schema(extension_version_nullable, "INSERT INTO extensions VALUES ('x-notes', NULL, 0);"),
                  Both{fails(K::InvalidData, bad_extension)}));
    // Ignoring required extensions lets the file open, but the extensions reader still meets the
    // bad row.
    out.push_back(
        make_case("extension_version_null_ignored",
                  changed_schema(extension_version_nullable, "INSERT INTO extensions VALUES ('x-notes', NULL, 1);"),
                  Both{ok()}, {{"extensions", fails(K::InvalidData, bad_extension)}}, ignoring_extensions()));
    // The error names aa-first alone, whose required flag is the text 'TRUE', although zz-later,
    // also required, was inserted first; x-optional is not required and is not named.
    out.push_back(make_case("required_extensions",
                            sample_then("INSERT INTO extensions VALUES ('zz-later', '1', 1), ('x-optional', '1', 0),"
                                        "  ('aa-first', '2', 'TRUE');"),
                            Both{fails(K::UnknownRequiredExtension, "unknown required extension: aa-first")}));
    // With required extensions ignored, an unknown required one opens and every reader succeeds.
    out.push_back(make_case("required_extension_ignored",
                            sample_then("INSERT INTO extensions VALUES ('x-sig', '1', 1);"), Both{ok()}, {},
                            ignoring_extensions()));
    {
        // Naming x-sig as supported also lets the file open, without ignoring any other required
        // extension.
        qorv::ReaderOptions supported;
        supported.supported_extensions = {"x-sig"};
        out.push_back(make_case("required_extension_supported",
                                sample_then("INSERT INTO extensions VALUES ('x-sig', '1', 1);"), Both{ok()}, {},
                                supported));
    }

    // Values over the length limit fail the read that meets them.
    out.push_back(
        make_case("value_over_length_limit",
                  sample_then("INSERT INTO blobs VALUES ('big', 'application/octet-stream', '',"
                              "  zeroblob(100000));"
                              "UPDATE units SET text = substr(hex(zeroblob(50000)), 1, 100000) WHERE id = 'u3';"),
                  Both{ok()},
                  {{"units", fails(K::Sqlite, "SQLite error: string or blob too big")},
                   {"blob", fails(K::Sqlite, "SQLite error: string or blob too big")},
                   {"blob_by_uri", fails(K::Sqlite)},
                   {"blob_digests", fails(K::Sqlite)}},
                  small_limits(1 << 20, 65536)));

    // Corrupt pages: any value or error, never a crash.
    for (std::size_t page : {1u, 2u, 5u, 9u}) {
        std::string bytes = s;
        // Page 1's changes start after the 100-byte header; other pages start at (page - 1) *
        // 4096, so page 5 starts at 16384.
        std::size_t base = page == 1 ? 100 : (page - 1) * 4096;
        // 24 bytes, 7 apart, are changed, each with its own mask counting up from 0x5a; the bound
        // stops at the end of a shorter file.
        for (std::size_t i = 0; i < 24 && base + i * 7 < bytes.size(); ++i) {
            bytes = testkit::flip_byte(std::move(bytes), base + i * 7, static_cast<std::uint8_t>(0x5a + i));
        }
        out.push_back(make_case("corrupt_page_" + std::to_string(page), bytes_file(bytes), Both{anything()}));
    }
    {
        std::string bytes = s;
        // 64 consecutive bytes from the middle of the file are changed.
        for (std::size_t i = 0; i < 64; ++i)
            bytes = testkit::flip_byte(std::move(bytes), bytes.size() / 2 + i);
        out.push_back(make_case("corrupt_middle", bytes_file(bytes), Both{anything()}));
    }
    {
        // The cell area near the end of every page but the first.
        std::string bytes = s;
        // end walks the end of each page from the second on; every 9th byte from end - 300 to end
        // - 165 is changed. Example: for page 2, end is 8192 and the first byte changed is 7892.
        for (std::size_t end = 2 * 4096; end <= bytes.size(); end += 4096) {
            for (std::size_t i = 0; i < 16; ++i)
                bytes = testkit::flip_byte(std::move(bytes), end - 300 + 9 * i);
        }
        out.push_back(make_case("corrupt_cells_of_every_page", bytes_file(bytes), Both{anything()}));
    }
    // Offset 16 begins the two-byte page size of the SQLite header.
    out.push_back(make_case("corrupt_page_size", bytes_file(testkit::flip_byte(s, 16, 0x01)), Both{anything()}));
    // Offset 31 is the last byte of the four-byte page count at offset 28.
    out.push_back(make_case("corrupt_page_count", bytes_file(testkit::flip_byte(s, 31, 0x40)), Both{anything()}));
    return out;
}

class Hostile : public testing::TestWithParam<Case> {};

TEST_P(Hostile, OpensByPathAndAsBytesAsExpected) {
    const Case& c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file(c.name + ".qorv");
    c.make(path);
    // A failed ASSERT in a maker returns only from the maker, so the test stops here instead of
    // opening a half-made file.
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // The bytes are read after the file is made, so both forms open the same content.
    const std::string bytes = testkit::read_file(path);

    // With options, the path is opened through a file connection handed to from_connection so the
    // options apply; without them, Reader::open with its defaults is tested.
    if (c.options) {
        auto connection = qorv::open_file_connection(path, *c.options);
        tl::expected<qorv::Reader, QorvError> opened =
            connection ? qorv::Reader::from_connection(std::move(connection->connection), *c.options)
                       : tl::expected<qorv::Reader, QorvError>(tl::unexpected(connection.error()));
        check_opened(c, opened, c.by_path, path, "by path");
    } else {
        check_opened(c, qorv::Reader::open(path), c.by_path, path, "by path");
    }
    // The byte form uses the case's options, or default ones when there are none.
    check_opened(c, qorv::Reader::from_bytes(bytes, c.options.value_or(qorv::ReaderOptions{})), c.by_bytes, "data",
                 "as bytes");
}

// Validation turns every hostile file into a report, never writes to it, and never calls a file that the
// reader refuses valid.
TEST_P(Hostile, ValidatesIntoAReportWithoutChangingTheFile) {
    const Case& c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file(c.name + ".qorv");
    c.make(path);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const std::string bytes = testkit::read_file(path);

    const qorv::ValidationReport report = c.options ? qorv::validate_file(path, *c.options) : qorv::validate_file(path);
    // A report is valid exactly when it lists no errors.
    EXPECT_EQ(report.valid, report.errors.empty());
    // Only the opening by path is compared, since validation is given the path.
    if (c.by_path.is == Outcome::Error) {
        EXPECT_FALSE(report.valid) << "the reader refuses this file";
    }
    // The file is read again and compared byte for byte, so any write by validation fails the
    // test.
    EXPECT_EQ(testkit::read_file(path), bytes) << "validation changed the file";
}

// Each instance is named after its case, so case names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, Hostile, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A document's long texts (object names, extension names, space ids, dtypes, a version) are quoted in an
// error at most a few hundred bytes each, with an ellipsis, whatever their length; so is a space id asked for.
TEST(HostileTexts, ErrorsQuoteAFewHundredBytesOfThem) {
    // x is 100000 bytes, far beyond what a message may quote; lit is the same text as an SQL
    // literal.
    const std::string x(100000, 'x');
    const std::string lit = "'" + x + "'";
    const std::vector<float> query = {1, 0, 0, 0};
    // Makes a read that runs a vector search of one space and gives its error text, or an empty
    // text on success; the space id is copied into the lambda, while the query is shared by
    // reference and outlives the loop.
    auto search = [&](std::string_view space) {
        return [&query, space = std::string(space)](const qorv::Reader& r) {
            auto ranked = qorv::vector_ranked(r, space, query, qorv::Target::Fragment);
            return ranked ? std::string() : ranked.error().to_string();
        };
    };
    struct Caso {
        const char* name;
        std::function<void(const std::string&)> make;
        // The error of the reads after opening, or "" when the opening itself must fail.
        std::function<std::string(const qorv::Reader&)> read;
    };
    // Each case puts a 100000-byte text where a message may quote it: object names, an extension
    // name, a legacy version, a space id asked for, a stored space id, a dtype and a vector id.
    const Caso cases[] = {
        {"views of long names",
         sample_then("CREATE VIEW \"v" + x + "\" AS SELECT 1; CREATE VIEW \"w" + x + "\" AS SELECT 2;"), nullptr},
        {"a required extension of a long name", sample_then("INSERT INTO extensions VALUES (" + lit + ", '1', 1);"),
         nullptr},
        {"a legacy version of a long text",
         [&](const std::string& path) {
             testkit::make_sample_legacy4(path);
             testkit::make_db(path, "INSERT INTO qorv VALUES ('qorv_version', " + lit + ");");
         },
         nullptr},
        {"a space asked for by a long id", sample_then(""), search(x)},
        {"a space of a long id and other dimensions",
         sample_then("INSERT INTO spaces VALUES (" + lit + ", 'p', 'm', NULL, 3, 'f32', 1, NULL, '[]', NULL, NULL);"),
         search(x)},
        {"a space of a long dtype", sample_then("UPDATE spaces SET dtype = " + lit + ";"), search("m@4")},
        {"a vector of a long id and a short length",
         sample_then("INSERT INTO vectors VALUES ('fragment', " + lit + ", 'm@4', 'doc1', X'00');"), search("m@4")},
    };
    for (const Caso& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        const std::string path = dir.file("long.qorv");
        c.make(path);
        auto reader = qorv::Reader::open(path);
        std::string error;
        // A case without a read must fail to open, and the opening's error is the one measured.
        if (c.read == nullptr) {
            ASSERT_FALSE(reader);
            error = reader.error().to_string();
        } else {
            // The message printed on failure is itself cut to 300 bytes, since the full text could
            // run to 100000 bytes.
            ASSERT_TRUE(reader) << reader.error().to_string().substr(0, 300);
            error = c.read(*reader);
        }
        // The quoted text must end in ten x's and U+2026, and the whole message must stay within
        // 500 bytes.
        EXPECT_NE(error.find("xxxxxxxxxx\u2026"), std::string::npos) << error.substr(0, 300);
        EXPECT_LE(error.size(), 500u) << error.substr(0, 300);
    }
}

}  // namespace
