// Tests of opening documents: how files and byte images are classified, gzip and write-ahead-log copies, the
// size limits, path handling, and the locked-down connection every route gives.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/descriptor.hpp"
#include "base/test_control.hpp"
#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using qorv::Connection;
using qorv::QorvError;

constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
const std::uint64_t kDefaultCap = qorv::ReaderOptions{}.max_inflated_bytes;

// A small database with a marker row, a view, a trigger, a value of 2000 bytes and a user version.
constexpr std::string_view kDocSql = R"SQL(
PRAGMA user_version = 500;
CREATE TABLE t (x TEXT);
INSERT INTO t VALUES ('main');
CREATE TABLE big (b BLOB);
INSERT INTO big VALUES (randomblob(2000));
CREATE VIEW v AS SELECT x FROM t;
CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO t VALUES ('from trigger'); END;
)SQL";

const std::string& doc_image() {
    static const std::string image = testkit::db_bytes(kDocSql);
    return image;
}

const std::string& doc_gzip() {
    static const std::string image = testkit::gzip(doc_image());
    return image;
}

// The image with the header's write and read version bytes set as a write-ahead-log database has them.
std::string wal_marked(std::string image, bool write_version = true, bool read_version = true) {
    if (write_version)
        image[18] = 2;
    if (read_version)
        image[19] = 2;
    return image;
}

// The bitwise CRC-32 of gzip (polynomial 0xEDB88320).
std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A gzip member of doc_image() whose header carries the flags `flags`, then `fields` (the optional header
// fields), then a header checksum when FHCRC (0x02) is set: the right one, or a wrong one on request.
std::string gzip_with_header(std::uint8_t flags, std::string_view fields, bool right_header_crc = true) {
    std::string out("\x1f\x8b\x08", 3);
    out += static_cast<char>(flags);
    out += std::string("\0\0\0\0\0\x03", 6);
    out += fields;
    if (flags & 0x02) {
        std::uint32_t crc = crc32_of(out) ^ (right_header_crc ? 0u : 0x5a5au);
        out += static_cast<char>(crc & 0xff);
        out += static_cast<char>((crc >> 8) & 0xff);
    }
    return out + doc_gzip().substr(10);
}

// A bare gzip header (no flags) followed by `deflate` as the compressed data.
std::string gzip_header_then(std::string_view deflate) {
    return std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(deflate);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// The first column of the first row of `sql` as text, "no row", or the failure's display form.
std::string query_text(sqlite3* db, std::string_view sql) {
    auto statement = qorv::Statement::prepare(db, sql);
    if (!statement)
        return statement.error().to_string();
    auto row = statement->step();
    if (!row)
        return row.error().to_string();
    if (!*row)
        return "no row";
    return std::string(statement->column_bytes(0));
}

// "opened" when the connection reads the marker row, else what went wrong.
std::string outcome(sqlite3* db) {
    std::string marker = query_text(db, "SELECT group_concat(x) FROM t");
    return marker == "main" ? "opened" : "opened, but t reads " + marker;
}
std::string outcome(const tl::expected<qorv::OpenedConnection, QorvError>& r) {
    return r ? outcome(r->connection.get()) : r.error().to_string();
}
std::string outcome(const tl::expected<Connection, QorvError>& r) {
    return r ? outcome(r->get()) : r.error().to_string();
}

// The name of the file system layer under the main database: "unix" for a file, "memdb" for an in-memory copy.
std::string vfs_name(sqlite3* db) {
    char* name = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &name) != SQLITE_OK || name == nullptr)
        return "?";
    std::string out(name);
    sqlite3_free(name);
    return out.substr(0, out.find('('));  // memdb adds "(address,size)"
}

std::set<std::string> folder_names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

const std::string kNotSqlitePath = "not an SQLite database: {path} does not start with the SQLite header";
const std::string kNotSqliteData = "not an SQLite database: data does not start with the SQLite header";
const std::string kGzipHeader = "I/O error: invalid gzip header";
const std::string kGzipChecksum = "I/O error: corrupt gzip stream does not have a matching checksum";
const std::string kDeflateCorrupt = "I/O error: corrupt deflate stream";
const std::string kDeflateIncomplete = "I/O error: incomplete deflate stream";

std::string expands_beyond(std::uint64_t cap) {
    return fmt::format("too large: gzip input expands beyond {} bytes", cap);
}

// ---------------------------------------------------------------------------------------------------------
// Classification, gzip and limits: each image is opened as a file and as bytes.

TEST(OpenClassify, FileAndBytesRoutes) {
    const std::string& db = doc_image();
    const std::string& gz = doc_gzip();
    const std::uint64_t size = db.size();
    // The document cut in two after its header, each half a gzip member of its own.
    const std::string two_members = testkit::gzip(db.substr(0, 512)) + testkit::gzip(db.substr(512));
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t max_inflated;
        std::string by_path;  // "{path}" stands for the file's path
        std::string by_bytes;
    };
    const std::vector<Case> cases = {
        {"plain database", db, kDefaultCap, "opened", "opened"},
        {"99 bytes of a database", testkit::truncate(db, 99), kDefaultCap, kNotSqlitePath, kNotSqliteData},
        {"first magic byte differs", testkit::flip_byte(db, 0, 0x20), kDefaultCap, kNotSqlitePath, kNotSqliteData},
        {"magic's closing zero differs", testkit::flip_byte(db, 15, 0x01), kDefaultCap, kNotSqlitePath, kNotSqliteData},
        {"one byte 1F", "\x1f", kDefaultCap, kNotSqlitePath, kNotSqliteData},
        {"empty", "", kDefaultCap, kNotSqlitePath, kNotSqliteData},
        {"text", "hello, this is not a database at all", kDefaultCap, kNotSqlitePath, kNotSqliteData},

        {"gzip inflating to exactly the cap", gz, size, "opened", "opened"},
        {"gzip inflating one byte over the cap", gz, size - 1, expands_beyond(size - 1), expands_beyond(size - 1)},
        {"gzip with a cap of zero", gz, 0, expands_beyond(0), expands_beyond(0)},
        {"gzip with no cap (cap + 1 overflows)", gz, kNoCap, "opened", "opened"},
        {"gzip of text", testkit::gzip("plain text, no database"), kDefaultCap, kNotSqliteData, kNotSqliteData},
        {"gzip of nothing", testkit::gzip(""), kDefaultCap, kNotSqliteData, kNotSqliteData},
        {"gzip of 99 bytes of a database", testkit::gzip(testkit::truncate(db, 99)), kDefaultCap, kNotSqliteData,
         kNotSqliteData},
        {"gzip inside gzip", testkit::gzip(gz), kDefaultCap, "opened", kNotSqliteData},
        {"gzip inside gzip, inner level over the cap", testkit::gzip(gz), size - 1, expands_beyond(size - 1),
         kNotSqliteData},
        {"gzip three deep", testkit::gzip(testkit::gzip(gz)), kDefaultCap, kNotSqliteData, kNotSqliteData},
        // Members one after the other are one stream, as gunzip reads them, under one cap.
        {"document in two members", two_members, kDefaultCap, "opened", "opened"},
        {"two members inflating to exactly the cap", two_members, size, "opened", "opened"},
        {"two members inflating one byte over the cap", two_members, size - 1, expands_beyond(size - 1),
         expands_beyond(size - 1)},
        {"second member over the cap", gz + testkit::gzip(std::string(100, 'x')), size + 99, expands_beyond(size + 99),
         expands_beyond(size + 99)},
        {"second member after the document", gz + testkit::gzip("junk"), kDefaultCap, "opened", "opened"},
        {"second member corrupt", gz + testkit::flip_byte(testkit::gzip("junk"), 3, 0xe0), kDefaultCap, kGzipHeader,
         kGzipHeader},
        {"trailing garbage ignored", gz + "garbage after the member", kDefaultCap, "opened", "opened"},
        {"header with a right header checksum", gzip_with_header(0x02, ""), kDefaultCap, "opened", "opened"},
        {"header with a 100000-byte file name", gzip_with_header(0x08, std::string(100000, 'a') + '\0'), kDefaultCap,
         "opened", "opened"},
        {"header with extra field and comment", gzip_with_header(0x04 | 0x10, std::string("\x04\0abcdnote\0", 11)),
         kDefaultCap, "opened", "opened"},

        {"unknown compression method", testkit::flip_byte(gz, 2, 0x0f), kDefaultCap, kGzipHeader, kGzipHeader},
        {"reserved header flags", testkit::flip_byte(gz, 3, 0xe0), kDefaultCap, kGzipHeader, kGzipHeader},
        {"wrong header checksum", gzip_with_header(0x02, "", false), kDefaultCap, kGzipHeader, kGzipHeader},
        {"data checksum differs", testkit::flip_byte(gz, gz.size() - 8, 0x01), kDefaultCap, kGzipChecksum,
         kGzipChecksum},
        {"length differs", testkit::flip_byte(gz, gz.size() - 1, 0x01), kDefaultCap, kGzipChecksum, kGzipChecksum},
        {"invalid block type", gzip_header_then("\x07"), kDefaultCap, kDeflateCorrupt, kDeflateCorrupt},
        {"stored block lengths disagree", gzip_header_then(std::string("\x01\x05\0\0\0", 5)), kDefaultCap,
         kDeflateCorrupt, kDeflateCorrupt},
        {"magic alone", "\x1f\x8b", kDefaultCap, kDeflateIncomplete, kDeflateIncomplete},
        {"header cut short", "\x1f\x8b\x08", kDefaultCap, kDeflateIncomplete, kDeflateIncomplete},
        {"stream cut in the middle", testkit::truncate(gz, gz.size() / 2), kDefaultCap, kDeflateIncomplete,
         kDeflateIncomplete},
        {"trailer missing", testkit::truncate(gz, gz.size() - 8), kDefaultCap, kDeflateIncomplete, kDeflateIncomplete},
        // Inflation stops one byte past the cap, before the damage further on is reached.
        {"cut stream whose start exceeds the cap", testkit::truncate(gz, gz.size() / 2), 100, expands_beyond(100),
         expands_beyond(100)},

        {"write-ahead-log marks", wal_marked(db), kDefaultCap, "opened", "opened"},
        {"write-ahead-log mark in the write version only", wal_marked(db, true, false), kDefaultCap, "opened",
         "opened"},
        {"write-ahead-log mark in the read version only", wal_marked(db, false, true), kDefaultCap, "opened", "opened"},
        {"write-ahead-log file at the cap", wal_marked(db), size, "opened", "opened"},
        {"write-ahead-log file over the cap", wal_marked(db), size - 1,
         fmt::format("too large: file is larger than {} bytes", size - 1), "opened"},
        {"gzip of a write-ahead-log image", testkit::gzip(wal_marked(db)), kDefaultCap, "opened", "opened"},
    };
    testkit::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(fmt::format("doc{}.qorv", n++));
        testkit::write_file(path, c.bytes);
        qorv::ReaderOptions options;
        options.max_inflated_bytes = c.max_inflated;
        EXPECT_EQ(outcome(qorv::open_file_connection(path, options)), replace_all(c.by_path, "{path}", path));
        EXPECT_EQ(outcome(qorv::open_bytes_connection(c.bytes, options.max_value_bytes, c.max_inflated)), c.by_bytes);
    }
}

// A gzip image that is not SQLite is refused by its first bytes: the rest of the stream is never inflated,
// so neither damage further on nor a size beyond the cap is what refuses it. An image that starts as SQLite
// is inflated to the cap as before.
TEST(OpenClassify, NonSqliteGzipIsRefusedByItsFirstBytes) {
    const std::string megabytes_of_zeros(4 << 20, '\0');
    const std::string zeros = testkit::gzip(megabytes_of_zeros);
    const std::string database_then_zeros = testkit::gzip(doc_image() + megabytes_of_zeros);
    const std::uint64_t size = doc_image().size();
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t max_inflated;
        std::string by_path;
        std::string by_bytes;
    };
    const std::vector<Case> cases = {
        {"zeros beyond the cap", zeros, 1000, kNotSqliteData, kNotSqliteData},
        {"zeros cut short", testkit::truncate(zeros, zeros.size() / 2), kDefaultCap, kNotSqliteData, kNotSqliteData},
        {"zeros with a wrong checksum", testkit::flip_byte(zeros, zeros.size() - 8, 0x01), kDefaultCap, kNotSqliteData,
         kNotSqliteData},
        {"text beyond the cap", testkit::gzip(std::string(100000, 'x')), 1000, kNotSqliteData, kNotSqliteData},
        {"gzip inside gzip of zeros cut short", testkit::gzip(testkit::truncate(zeros, zeros.size() / 2)), kDefaultCap,
         kNotSqliteData, kNotSqliteData},
        {"SQLite, then zeros beyond the cap", database_then_zeros, size + 1000, expands_beyond(size + 1000),
         expands_beyond(size + 1000)},
        {"SQLite, then zeros cut short", testkit::truncate(database_then_zeros, database_then_zeros.size() - 100),
         kDefaultCap, kDeflateIncomplete, kDeflateIncomplete},
    };
    testkit::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(fmt::format("doc{}.qorv", n++));
        testkit::write_file(path, c.bytes);
        qorv::ReaderOptions options;
        options.max_inflated_bytes = c.max_inflated;
        EXPECT_EQ(outcome(qorv::open_file_connection(path, options)), c.by_path);
        EXPECT_EQ(outcome(qorv::open_bytes_connection(c.bytes, options.max_value_bytes, c.max_inflated)), c.by_bytes);
    }
}

TEST(OpenClassify, FailuresHaveTheirKinds) {
    testkit::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t max_inflated;
        QorvError::Kind kind;
    } cases[] = {
        {"short file", "SQLite format 3", kDefaultCap, QorvError::Kind::NotSqlite},
        {"corrupt gzip", testkit::flip_byte(doc_gzip(), 3, 0xe0), kDefaultCap, QorvError::Kind::Io},
        {"gzip over the cap", doc_gzip(), 10, QorvError::Kind::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("doc.qorv");
        testkit::write_file(path, c.bytes);
        qorv::ReaderOptions options;
        options.max_inflated_bytes = c.max_inflated;
        auto by_path = qorv::open_file_connection(path, options);
        ASSERT_FALSE(by_path);
        EXPECT_EQ(by_path.error().kind(), c.kind);
        auto by_bytes = qorv::open_bytes_connection(c.bytes, options.max_value_bytes, c.max_inflated);
        ASSERT_FALSE(by_bytes);
        EXPECT_EQ(by_bytes.error().kind(), c.kind);
    }
}

// ---------------------------------------------------------------------------------------------------------
// How a file is opened: in place or from a copy in the temporary folder.

TEST(OpenFile, OpensPlainFilesInPlaceAndOthersFromACopy) {
    testkit::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool gzip;
        bool in_place;
    } cases[] = {
        {"plain", doc_image(), false, true},
        {"gzip", doc_gzip(), true, false},
        {"write-ahead-log marks", wal_marked(doc_image()), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".qorv");
        testkit::write_file(path, c.bytes);
        auto opened = qorv::open_file_connection(path, {});
        ASSERT_TRUE(opened) << opened.error().to_string();
        sqlite3* db = opened->connection.get();
        EXPECT_EQ(opened->gzip, c.gzip);
        EXPECT_EQ(vfs_name(db), c.in_place ? "unix" : "qorv-image");
        if (c.in_place) {
            EXPECT_EQ(std::string(sqlite3_db_filename(db, "main")), fs::canonical(path).string());
            EXPECT_EQ(sqlite3_db_readonly(db, "main"), 1);
        }
        // The file is never changed.
        EXPECT_EQ(testkit::read_file(path), c.bytes);
        // The connection knows the file it reads; a path that does not lead to the file the caller expects
        // (one it has hashed, say) is refused.
        EXPECT_EQ(opened->connection.file(), base::identity_at(path));
        auto other = qorv::open_file_connection(path, {}, base::identity_at(dir.path()));
        EXPECT_EQ(outcome(other), "I/O error: the file changed while it was being opened: " + path);
    }
}

// `open_file_connection` of `path`. Should it wait on a FIFO there, a writer lets it go after a while (far
// above what an open takes; not a measure of it), so that a test fails rather than hangs; `waited` says so.
tl::expected<qorv::OpenedConnection, QorvError> open_watched(const std::string& path, bool& waited) {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    waited = false;
    std::thread release([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done_changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
            waited = true;
            base::Descriptor(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
    });
    auto opened = qorv::open_file_connection(path, {});
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    done_changed.notify_all();
    release.join();
    return opened;
}

// SQLite reads the very file whose header was checked: a file swapped in between (here by the test hook, as
// another program could) is refused.
TEST(OpenFile, FileSwappedBeforeSqliteOpensItIsRefused) {
    testkit::TempDir dir;
    const std::string path = dir.file("swapped.qorv");
    testkit::write_file(path, doc_image());
    testkit::write_file(dir.file("other.qorv"), doc_image());
    int swaps = 0;
    base::test_control::set_at(base::test_control::Point::header_checked, [&](std::string_view p) {
        fs::rename(dir.file("other.qorv"), std::string(p));
        ++swaps;
        return 0;
    });
    auto swapped = qorv::open_file_connection(path, {});
    base::test_control::set(nullptr);
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(outcome(swapped), "I/O error: the file changed while it was being opened: " + path);
}

// A FIFO swapped in after the header was checked is refused before SQLite, which would wait on it for ever,
// opens the name.
TEST(OpenFile, FifoSwappedBeforeSqliteOpensItIsRefusedAtOnce) {
    testkit::TempDir dir;
    const std::string path = dir.file("swapped.qorv");
    testkit::write_file(path, doc_image());
    base::test_control::set_at(base::test_control::Point::header_checked, [&](std::string_view p) {
        fs::remove(std::string(p));
        EXPECT_EQ(::mkfifo(std::string(p).c_str(), 0600), 0);
        return 0;
    });
    bool waited = false;
    auto swapped = open_watched(path, waited);
    base::test_control::set(nullptr);
    EXPECT_FALSE(waited) << "the open waited on the FIFO";
    EXPECT_EQ(outcome(swapped), "I/O error: the file changed while it was being opened: " + path);
}

TEST(OpenFile, WriteAheadLogFileIsReadWithoutItsLog) {
    testkit::TempDir dir;
    const std::string path = dir.file("wal.qorv");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        ASSERT_TRUE(qorv::exec(db,
                               "PRAGMA journal_mode = WAL; CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('main');"
                               "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES ('only in the log');"));
        // Leave the last row in the log file beside the database.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
        sqlite3_close(db);
    }
    const std::string wal = path + "-wal";
    ASSERT_TRUE(fs::exists(wal));
    ASSERT_GT(fs::file_size(wal), 0u);
    const std::string main_before = testkit::read_file(path);
    ASSERT_EQ(main_before[18], 2);
    ASSERT_EQ(main_before[19], 2);
    const std::string wal_before = testkit::read_file(wal);
    const auto names_before = folder_names(dir.path());

    {
        auto opened = qorv::open_file_connection(path, {});
        ASSERT_TRUE(opened) << opened.error().to_string();
        sqlite3* db = opened->connection.get();
        EXPECT_FALSE(opened->gzip);
        EXPECT_EQ(query_text(db, "SELECT group_concat(x, '|') FROM t"), "main");
        sqlite3_int64 size = 0;
        unsigned char* image = sqlite3_serialize(db, "main", &size, 0);
        ASSERT_NE(image, nullptr);
        ASSERT_GE(size, 100);
        EXPECT_EQ(image[18], 1);
        EXPECT_EQ(image[19], 1);
        sqlite3_free(image);
    }
    EXPECT_EQ(testkit::read_file(path), main_before);
    EXPECT_EQ(testkit::read_file(wal), wal_before);
    EXPECT_EQ(folder_names(dir.path()), names_before);
}

// Runs the scope with `folder` as the only folder document images are written to.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& folder) { qorv::set_image_folders(std::vector<std::string>{folder}); }
    ~TemporaryFolder() { qorv::set_image_folders(std::nullopt); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

// A gzip-wrapped or write-ahead-log file is read from a copy in the image folder that has no name: nothing
// appears there while the document is open or after, the document stays readable when its file goes, and a
// folder that cannot take the copy is an I/O error (a plain file, read in place, needs none).
TEST(OpenFile, CopiesLiveInUnnamedTemporaryFiles) {
    testkit::TempDir dir;
    testkit::TempDir temporary;
    struct Case {
        const char* name;
        std::string bytes;
        bool copied;
    } cases[] = {
        {"plain", doc_image(), false},
        {"gzip", doc_gzip(), true},
        {"gzip inside gzip", testkit::gzip(doc_gzip()), true},
        {"write-ahead-log marks", wal_marked(doc_image()), true},
        {"gzip of a write-ahead-log image", testkit::gzip(wal_marked(doc_image())), true},
    };
    {
        TemporaryFolder in(temporary.path());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = dir.file(std::string(c.name) + ".qorv");
            testkit::write_file(path, c.bytes);
            auto opened = qorv::open_file_connection(path, {});
            ASSERT_TRUE(opened) << opened.error().to_string();
            sqlite3* db = opened->connection.get();
            EXPECT_EQ(vfs_name(db), c.copied ? "qorv-image" : "unix");
            EXPECT_EQ(sqlite3_db_readonly(db, "main"), 1);
            EXPECT_TRUE(fs::is_empty(temporary.path()));
            EXPECT_EQ(testkit::read_file(path), c.bytes);
            if (c.copied) {
                fs::remove(path);
                EXPECT_EQ(outcome(db), "opened");
                // SQLite reads the copy in rollback-journal mode, whatever the header said.
                EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "delete");
            }
            opened = tl::unexpected(QorvError::io("closed"));
            EXPECT_TRUE(fs::is_empty(temporary.path()));
        }
    }
    TemporaryFolder missing(dir.file("missing"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".qorv");
        testkit::write_file(path, c.bytes);
        auto opened = qorv::open_file_connection(path, {});
        if (c.copied) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind(), QorvError::Kind::Io);
        } else {
            EXPECT_EQ(outcome(opened), "opened");
        }
    }
}

// The file layer the copies are read through opens nothing but the copy it was handed, once: not a path of
// the file system, not a name it gave out before, not by a URI naming it.
TEST(OpenFile, CopyFileLayerOpensOnlyTheNameItHandedOut) {
    testkit::TempDir dir;
    const std::string path = dir.file("doc.qorv.gz");
    testkit::write_file(path, doc_gzip());
    auto opened = qorv::open_file_connection(path, {});
    ASSERT_TRUE(opened) << opened.error().to_string();
    const std::string taken = sqlite3_db_filename(opened->connection.get(), "main");
    ASSERT_TRUE(taken.starts_with("/qorv-image/")) << taken;
    testkit::write_file(dir.file("plain.qorv"), doc_image());
    struct Case {
        const char* name;
        std::string file;
        const char* vfs;
        int flags;
    } cases[] = {
        {"the name of an open copy", taken, "qorv-image", SQLITE_OPEN_READONLY},
        {"a name never handed out", "/qorv-image/999999999", "qorv-image", SQLITE_OPEN_READONLY},
        {"a file's path", dir.file("plain.qorv"), "qorv-image", SQLITE_OPEN_READONLY},
        {"a file's path, read-write", dir.file("plain.qorv"), "qorv-image", SQLITE_OPEN_READWRITE},
        {"a URI naming the layer", "file:" + dir.file("plain.qorv") + "?vfs=qorv-image", nullptr,
         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(c.file.c_str(), &raw, c.flags, c.vfs);
        Connection connection(raw);
        EXPECT_EQ(rc, SQLITE_CANTOPEN);
    }
    EXPECT_EQ(outcome(opened), "opened");
    // SQLite's own temporary files (a sort larger than the cache spills to one) still come from the default
    // layer.
    sqlite3* db = opened->connection.get();
    ASSERT_TRUE(qorv::exec(db, "PRAGMA temp_store = FILE; PRAGMA cache_size = 2"));
    EXPECT_EQ(query_text(db,
                         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) "
                         "SELECT count(*) FROM (SELECT randomblob(200) AS b FROM c ORDER BY b)"),
              "20000");
}

// ---------------------------------------------------------------------------------------------------------
// Paths.

// Runs the scope with the current folder set to `folder`.
class InFolder {
public:
    explicit InFolder(const std::string& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST(OpenFile, PathsAreNeverReadAsUris) {
    testkit::TempDir dir;
    const std::vector<std::string> names = {"file:x.qorv?mode=rwc", "file:y.qorv#frag", ":memory:"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        testkit::write_file(dir.file(name), doc_image());
    }
    const auto names_before = folder_names(dir.path());
    InFolder in_folder(dir.path());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto opened = qorv::open_file_connection(name, {});
        ASSERT_TRUE(opened) << opened.error().to_string();
        sqlite3* db = opened->connection.get();
        EXPECT_EQ(outcome(db), "opened");
        EXPECT_EQ(vfs_name(db), "unix");
        EXPECT_EQ(std::string(sqlite3_db_filename(db, "main")), fs::canonical(dir.file(name)).string());
        EXPECT_EQ(sqlite3_db_readonly(db, "main"), 1);
    }
    EXPECT_EQ(folder_names(dir.path()), names_before);
    // An error names the path as given, not as made absolute.
    testkit::write_file(dir.file("file:z.qorv?mode=rwc"), "not a database");
    EXPECT_EQ(outcome(qorv::open_file_connection("file:z.qorv?mode=rwc", {})),
              "not an SQLite database: file:z.qorv?mode=rwc does not start with the SQLite header");
}

TEST(OpenFile, PathWithNulIsRefusedBeforeAnythingIsOpened) {
    testkit::TempDir dir;
    const std::string existing = dir.file("doc.qorv");
    testkit::write_file(existing, doc_image());
    const std::string nul(1, '\0');
    for (const std::string& path : {existing + nul, existing + nul + "x", nul, dir.file("missing") + nul}) {
        SCOPED_TRACE(path.size());
        auto opened = qorv::open_file_connection(path, {});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), QorvError::Kind::Sqlite);
        EXPECT_EQ(opened.error().to_string(), "SQLite error: invalid path: contains a NUL character");
    }
}

TEST(OpenFile, PathsThatAreNotUtf8) {
    testkit::TempDir dir;
    const std::string path = dir.file("bad\xff.qorv");
    const std::string shown = dir.file("bad\xEF\xBF\xBD.qorv");
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        // Only the in-place open hands the path to SQLite.
        {"plain database", doc_image(), "SQLite error: invalid path: not valid UTF-8"},
        {"not a database", "nothing here",
         "not an SQLite database: " + shown + " does not start with the SQLite header"},
        {"gzip", doc_gzip(), "opened"},
        {"write-ahead-log marks", wal_marked(doc_image()), "opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::write_file(path, c.bytes);
        EXPECT_EQ(outcome(qorv::open_file_connection(path, {})), c.expected);
    }
}

// Anything but a regular file answers at once: a FIFO without a writer, whose plain open would wait for one
// for ever, and a device, which would be read without end, as well as a folder.
TEST(OpenFile, UnreadablePathsAreIoErrors) {
    testkit::TempDir dir;
    testkit::write_file(dir.file("doc.qorv"), doc_image());
    fs::create_directory(dir.file("folder"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.qorv").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        std::string expected;
    } cases[] = {
        {"missing file", dir.file("missing.qorv"), "I/O error: No such file or directory (os error 2)"},
        {"empty path", "", "I/O error: No such file or directory (os error 2)"},
        {"folder", dir.file("folder"), "I/O error: not a regular file: " + dir.file("folder")},
        {"FIFO", dir.file("fifo.qorv"), "I/O error: not a regular file: " + dir.file("fifo.qorv")},
        {"device", "/dev/zero", "I/O error: not a regular file: /dev/zero"},
        {"below a file", dir.file("doc.qorv") + "/inner", "I/O error: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool waited = false;
        auto opened = open_watched(c.path, waited);
        EXPECT_FALSE(waited) << "the open waited on the FIFO";
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), QorvError::Kind::Io);
        EXPECT_EQ(opened.error().to_string(), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The locked-down connection, on every route.

enum class Route { FileInPlace, FileGzip, FileWal, Bytes, BytesGzip, BytesWal };

struct RouteCase {
    const char* name;
    Route route;
};
constexpr RouteCase kRoutes[] = {
    {"file in place", Route::FileInPlace},    {"gzip file", Route::FileGzip},
    {"write-ahead-log file", Route::FileWal}, {"bytes", Route::Bytes},
    {"gzip bytes", Route::BytesGzip},         {"write-ahead-log bytes", Route::BytesWal},
};

// Opens doc_image() by `route` with the given value limit.
tl::expected<Connection, QorvError> open_by(Route route, const testkit::TempDir& dir, std::uint64_t max_value_bytes) {
    qorv::ReaderOptions options;
    options.max_value_bytes = max_value_bytes;
    auto by_file = [&](const std::string& bytes) -> tl::expected<Connection, QorvError> {
        const std::string path = dir.file("route.qorv");
        testkit::write_file(path, bytes);
        auto opened = qorv::open_file_connection(path, options);
        if (!opened)
            return tl::unexpected(opened.error());
        return std::move(opened->connection);
    };
    const std::uint64_t cap = options.max_inflated_bytes;
    switch (route) {
        case Route::FileInPlace:
            return by_file(doc_image());
        case Route::FileGzip:
            return by_file(doc_gzip());
        case Route::FileWal:
            return by_file(wal_marked(doc_image()));
        case Route::Bytes:
            return qorv::open_bytes_connection(doc_image(), max_value_bytes, cap);
        case Route::BytesGzip:
            return qorv::open_bytes_connection(doc_gzip(), max_value_bytes, cap);
        case Route::BytesWal:
            return qorv::open_bytes_connection(wal_marked(doc_image()), max_value_bytes, cap);
    }
    return tl::unexpected(QorvError::sqlite_text("unknown route"));
}

TEST(Harden, WritesAndHostileFeaturesFailOnEveryRoute) {
    struct Case {
        const char* sql;
        const char* message;  // part of the expected SQLite message
    } cases[] = {
        {"INSERT INTO t VALUES ('x')", "readonly database"},
        {"CREATE TABLE u (y)", "readonly database"},
        {"DELETE FROM t", "readonly database"},
        {"ATTACH ':memory:' AS other", "too many attached databases"},
        {"SELECT * FROM v", "access to view \"v\" prohibited"},
        {"SELECT b FROM big", "string or blob too big"},
        {"SELECT fts3_tokenizer('mine', fts3_tokenizer('simple'))", "fts3tokenize disabled"},
        {"SELECT load_extension('/nonexistent/ext.so')", "not authorized"},
        // Switching query-only off again still leaves a connection that cannot write.
        {"PRAGMA query_only = 0; INSERT INTO t VALUES ('x')", "readonly database"},
    };
    testkit::TempDir dir;
    for (const auto& route : kRoutes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", route.name, c.sql));
            auto connection = open_by(route.route, dir, 1000);
            ASSERT_TRUE(connection) << connection.error().to_string();
            auto ran = qorv::exec(connection->get(), c.sql);
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error().kind(), QorvError::Kind::Sqlite);
            EXPECT_NE(ran.error().detail().find(c.message), std::string::npos) << ran.error().detail();
            // Nothing was written.
            EXPECT_EQ(query_text(connection->get(), "SELECT group_concat(x, '|') FROM t"), "main");
        }
    }
}

TEST(Harden, SettingsReadBackOnEveryRoute) {
    struct Pragma {
        const char* sql;
        const char* value;
    } pragmas[] = {
        {"PRAGMA query_only", "1"},
        {"PRAGMA trusted_schema", "0"},
        {"PRAGMA cell_size_check", "1"},
    };
    struct Config {
        const char* name;
        int option;
        int value;
    } configs[] = {
        {"defensive", SQLITE_DBCONFIG_DEFENSIVE, 1},
        {"trusted schema", SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        {"triggers", SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
        {"views", SQLITE_DBCONFIG_ENABLE_VIEW, 0},
        {"extension loading", SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
        {"fts3 tokenizer", SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
    };
    testkit::TempDir dir;
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        auto connection = open_by(route.route, dir, 1000);
        ASSERT_TRUE(connection) << connection.error().to_string();
        sqlite3* db = connection->get();
        for (const auto& p : pragmas)
            EXPECT_EQ(query_text(db, p.sql), p.value) << p.sql;
        // Only a file opened in place could be mapped (an in-memory copy reports no mapping size at all).
        if (route.route == Route::FileInPlace) {
            EXPECT_EQ(query_text(db, "PRAGMA mmap_size"), "0");
        }
        for (const auto& c : configs) {
            int value = -1;
            ASSERT_EQ(sqlite3_db_config(db, c.option, -1, &value), SQLITE_OK);
            EXPECT_EQ(value, c.value) << c.name;
        }
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1), 1000);
        EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1), 0);
    }
}

TEST(Harden, LengthLimitFollowsMaxValueBytesWithinWhatSqliteAllows) {
    struct Case {
        std::uint64_t max_value_bytes;
        int limit;
    } cases[] = {
        {1999, 1999},
        {536870912, 536870912},
        // Above SQLite's own maximum (1e9 here): the maximum, never a wrapped-around value.
        {2147483648u, 1000000000},
        {4294968296u, 1000000000},  // 2^32 + 1000: its low 32 bits alone would read as 1000
        {kNoCap, 1000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_value_bytes);
        auto connection = qorv::open_bytes_connection(doc_image(), c.max_value_bytes, kDefaultCap);
        ASSERT_TRUE(connection) << connection.error().to_string();
        EXPECT_EQ(sqlite3_limit(connection->get(), SQLITE_LIMIT_LENGTH, -1), c.limit);
        const std::string value = query_text(connection->get(), "SELECT b FROM big");
        if (c.max_value_bytes >= 2000) {
            EXPECT_EQ(value.size(), 2000u);
        } else {
            EXPECT_EQ(value, "SQLite error: string or blob too big");
        }
    }
}

TEST(Harden, LocksDownAWritableConnection) {
    testkit::TempDir dir;
    const std::string path = dir.file("rw.qorv");
    testkit::write_file(path, doc_image());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    Connection connection(raw);
    ASSERT_TRUE(qorv::harden_connection(raw, 1000));
    for (const char* sql :
         {"INSERT INTO t VALUES ('x')", "SELECT * FROM v", "SELECT b FROM big", "ATTACH ':memory:' AS other"}) {
        SCOPED_TRACE(sql);
        EXPECT_FALSE(qorv::exec(raw, sql));
    }
    EXPECT_EQ(testkit::read_file(path), doc_image());
}

// The private writable copy: hardened like a reading connection except that it may be written; the
// connection it copies is only read.
TEST(Harden, WritableCopyIsHardenedButWritable) {
    auto source = qorv::open_bytes_connection(doc_image(), 1000, kDefaultCap);
    ASSERT_TRUE(source) << source.error().to_string();
    auto copy = qorv::open_writable_copy(source->get(), 1000);
    ASSERT_TRUE(copy) << copy.error().to_string();
    sqlite3* db = copy->get();
    // Writable, but a trigger never runs, and the other locks hold.
    ASSERT_TRUE(qorv::exec(db, "INSERT INTO t VALUES ('copy')"));
    EXPECT_EQ(query_text(db, "SELECT group_concat(x, '|') FROM t"), "main|copy");
    for (const char* sql : {"SELECT * FROM v", "SELECT b FROM big", "ATTACH ':memory:' AS other"}) {
        SCOPED_TRACE(sql);
        EXPECT_FALSE(qorv::exec(db, sql));
    }
    EXPECT_EQ(query_text(db, "PRAGMA query_only"), "0");
    EXPECT_EQ(query_text(db, "PRAGMA trusted_schema"), "0");
    int defensive = -1;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    EXPECT_EQ(defensive, 1);
    // The source is untouched and still query only.
    EXPECT_EQ(query_text(source->get(), "SELECT group_concat(x, '|') FROM t"), "main");
    EXPECT_EQ(query_text(source->get(), "PRAGMA query_only"), "1");
}

// The copy lives in a file of a private folder of the image folder, name and folder gone as soon as it is
// open: nothing is left there while it is used or after, and a folder that cannot take it is an I/O error.
TEST(Harden, WritableCopyLeavesNothingInTheImageFolder) {
    testkit::TempDir dir;
    auto source = qorv::open_bytes_connection(doc_image(), 1000, kDefaultCap);
    ASSERT_TRUE(source) << source.error().to_string();
    {
        TemporaryFolder in(dir.path());
        auto copy = qorv::open_writable_copy(source->get(), 1000);
        ASSERT_TRUE(copy) << copy.error().to_string();
        EXPECT_TRUE(fs::is_empty(dir.path()));
        ASSERT_TRUE(qorv::exec(copy->get(), "INSERT INTO big VALUES (zeroblob(500))"));
        EXPECT_EQ(query_text(copy->get(), "SELECT count(*) FROM big"), "2");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    TemporaryFolder missing(dir.file("missing"));
    auto failed = qorv::open_writable_copy(source->get(), 1000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "I/O error: cannot make a private folder for the document's copy in " +
                                              dir.file("missing") + ": No such file or directory");
}

// ---------------------------------------------------------------------------------------------------------
// user_version.

TEST(OpenUserVersion, ReadsTheSignedPragma) {
    for (std::int64_t version : {std::int64_t{0}, std::int64_t{500}, std::int64_t{-7}, std::int64_t{2147483647},
                                 std::int64_t{-2147483648LL}}) {
        SCOPED_TRACE(version);
        auto connection = qorv::open_bytes_connection(
            testkit::db_bytes(fmt::format("CREATE TABLE t (x); PRAGMA user_version = {};", version)), 1000,
            kDefaultCap);
        ASSERT_TRUE(connection) << connection.error().to_string();
        auto read = qorv::read_user_version(connection->get());
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, version);
    }
}

}  // namespace
