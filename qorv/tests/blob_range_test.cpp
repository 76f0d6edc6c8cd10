// The piecewise blob calls: the look-up without the bytes finds and refuses exactly what blob_by_uri finds and
// refuses, and the range reads give the same bytes, with and without incremental reading.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/test_control.hpp"
#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::QorvError;
using qorv::Reader;

// The least a current document needs to open.
constexpr std::string_view kCurrent =
    "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
    "CREATE TABLE qorv_meta (key TEXT, value TEXT);\n";

// Rows of every shape: blob, text with multi-byte characters, NULL and numbers, the empty key, a key with the
// prefix, values long enough to lie on overflow pages.
constexpr std::string_view kRows = R"SQL(
INSERT INTO blobs (key, mime, sha256, data) VALUES ('b', 'x/b', 's', X'0102030405'), ('a', NULL, 's', 'héllo wörld'),
  ('', 'x/empty', '', 'e'), ('nulldata', 'x/n', '', NULL), ('intdata', 'x/i', '', 42), ('realdata', 'x/r', '', 1.5),
  ('blob:a', 'x/p', '', X'01'), ('grande', 'video/mp4', '', randomblob(100000)),
  ('texto', 'text/plain', '', replace(hex(zeroblob(20000)), '00', 'ñ'));
)SQL";

const std::vector<std::string> kReferences = {
    "blob:b",
    "blob:a",
    "blob:",
    "blob:nulldata",
    "blob:intdata",
    "blob:realdata",
    "blob:blob:a",
    "blob:blob:b",
    "blob:grande",
    "blob:texto",
    "blob:nada",
    "b",
    "Blob:b",
    "",
    "blob:' OR 1=1 --",
};

// Checks that both look-ups agree on `reference`, and that every range read gives the bytes of the whole value.
void expect_agree(const Reader& reader, const std::string& reference, bool incremental) {
    SCOPED_TRACE("reference \"" + reference + "\"");
    auto whole = reader.blob_by_uri(reference);
    auto extent = reader.blob_extent_by_uri(reference);
    ASSERT_EQ(whole.has_value(), extent.has_value());
    if (!whole) {
        EXPECT_EQ(extent.error(), whole.error()) << extent.error().to_string() << " / " << whole.error().to_string();
        return;
    }
    ASSERT_EQ(whole->has_value(), extent->has_value());
    if (!*whole)
        return;
    const qorv::Blob& b = **whole;
    const qorv::BlobExtent& e = **extent;
    EXPECT_EQ(e.key, b.key);
    EXPECT_EQ(e.mime, b.mime);
    ASSERT_EQ(e.bytes, b.data.size());
    EXPECT_EQ(e.rowid.has_value(), incremental && !b.data.empty());

    std::string all(b.data.size(), '\0');
    ASSERT_TRUE(reader.read_blob_range(e, 0, all));
    EXPECT_EQ(all, b.data);
    if (b.data.size() >= 3) {
        std::string middle(b.data.size() - 2, '\0');
        ASSERT_TRUE(reader.read_blob_range(e, 1, middle));
        EXPECT_EQ(middle, b.data.substr(1, b.data.size() - 2));
    }
    // Through the kept handle, in about fifty pieces (three bytes at least) from the start, then once more from
    // the middle.
    std::string pieces;
    const std::uint64_t step = std::max<std::uint64_t>(3, e.bytes / 50);
    for (std::uint64_t at = 0; at < e.bytes; at += step) {
        std::string piece(std::min<std::uint64_t>(step, e.bytes - at), '\0');
        ASSERT_TRUE(reader.read_blob_range(e, at, piece));
        pieces += piece;
    }
    EXPECT_EQ(pieces, b.data);
    if (!b.data.empty()) {
        std::string last(1, '\0');
        ASSERT_TRUE(reader.read_blob_range(e, e.bytes / 2, last));
        EXPECT_EQ(last[0], b.data[e.bytes / 2]);
    }
    std::string one_more(1, '\0');
    EXPECT_FALSE(reader.read_blob_range(e, b.data.size(), one_more));  // past the end
    EXPECT_TRUE(reader.read_blob_range(e, b.data.size(), std::span<char>()));
}

TEST(BlobRange, AgreesWithBlobByUriOnEveryTableShape) {
    struct Case {
        std::string_view name;
        std::string_view table;
        bool incremental;  // whether values that hold bytes are read incrementally
    } cases[] = {
        {"untyped", "CREATE TABLE blobs (key, mime, sha256, data);", true},
        {"typed", "CREATE TABLE blobs (key TEXT PRIMARY KEY, mime TEXT, sha256 TEXT, data BLOB);", true},
        {"without rowid", "CREATE TABLE blobs (key TEXT PRIMARY KEY, mime, sha256, data) WITHOUT ROWID;", false},
        // Columns that hide the rowid's names: a name left free is used, none left means the whole value.
        {"rowid hidden", "CREATE TABLE blobs (key, mime, sha256, data, ROWID DEFAULT 7, oid DEFAULT 8);", true},
        {"all hidden", "CREATE TABLE blobs (key, mime, sha256, data, rowid DEFAULT 7, _rowid_, oid DEFAULT 9);", false},
        {"no data column", "CREATE TABLE blobs (key, mime, sha256, datos);", false},
        // Keys read as numbers: both calls refuse the same rows.
        {"numeric keys", "CREATE TABLE blobs (key NUMERIC, mime, sha256, data);", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rows(kRows);
        if (c.name == "no data column") {
            rows = "INSERT INTO blobs VALUES ('b', 'x/b', '', X'01');";
        } else if (c.name == "numeric keys") {
            rows += "INSERT INTO blobs (key, mime, sha256, data) VALUES ('5', 'x/5', '', X'05');";
        }
        auto reader = Reader::from_bytes(testkit::db_bytes(std::string(kCurrent) + std::string(c.table) + rows), {});
        ASSERT_TRUE(reader) << reader.error().to_string();
        std::vector<std::string> references = kReferences;
        references.push_back("blob:5");
        for (const std::string& reference : references)
            expect_agree(*reader, reference, c.incremental);
    }
}

TEST(BlobRange, LegacyColumnNames) {
    auto reader = Reader::from_bytes(
        testkit::db_bytes(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4)), {});
    ASSERT_TRUE(reader) << reader.error().to_string();
    for (const std::string reference : {"blob:fuente.pdf", "blob:p2.png", "blob:nada.png"})
        expect_agree(*reader, reference, true);
}

// With a small length limit, a value over it is refused with the very error blob_by_uri gives, on the page
// and on overflow pages, as blob and as text; a value of exactly the limit is found.
TEST(BlobRange, RefusesWhatTheLengthLimitRefuses) {
    const std::string sql = std::string(kCurrent) + R"SQL(
CREATE TABLE blobs (key, mime, sha256, data);
INSERT INTO blobs VALUES ('justo', 'x/a', '', randomblob(1000)), ('uno_mas', 'x/a', '', randomblob(1001)),
  ('grande', 'x/a', '', randomblob(50000)), ('texto', 'x/a', '', printf('%.*c', 1001, 'x')),
  ('tipo_largo', printf('%.*c', 1001, 'm'), '', X'01');
INSERT INTO blobs VALUES (printf('%.*c', 1001, 'k'), 'x/a', '', X'01');
)SQL";
    qorv::ReaderOptions options;
    options.max_value_bytes = 1000;
    auto reader = Reader::from_bytes(testkit::db_bytes(sql), options);
    ASSERT_TRUE(reader) << reader.error().to_string();
    const std::vector<std::string> references = {"blob:justo", "blob:uno_mas",    "blob:grande",
                                                 "blob:texto", "blob:tipo_largo", "blob:" + std::string(1001, 'k')};
    for (const std::string& reference : references)
        expect_agree(*reader, reference, true);
    auto refused = reader->blob_extent_by_uri("blob:grande");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "SQLite error: string or blob too big");
    auto found = reader->blob_extent_by_uri("blob:justo");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->bytes, 1000u);
}

}  // namespace

namespace {

// The bytes [offset, offset + size) of a blob through the range read, or the error's text.
std::string range_or_error(const Reader& reader, const qorv::BlobExtent& e, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    auto read = reader.read_blob_range(e, offset, out);
    return read ? out : "error: " + read.error().to_string();
}

// The Reader keeps a few handles open between reads: reads that go back and forth between more blobs than it
// keeps, far into each and then near its start, give each blob's own bytes.
TEST(BlobRange, KeptHandlesGiveEachBlobItsOwnBytes) {
    std::string sql = std::string(kCurrent) + "CREATE TABLE blobs (key TEXT PRIMARY KEY, mime, sha256, data);";
    for (int i = 0; i < 7; ++i)
        sql += fmt::format("INSERT INTO blobs VALUES ('b{}', 'video/mp4', '', randomblob({}));", i, 60000 + 1000 * i);
    auto reader = Reader::from_bytes(testkit::db_bytes(sql), {});
    ASSERT_TRUE(reader) << reader.error().to_string();
    std::vector<qorv::Blob> blobs;
    std::vector<qorv::BlobExtent> extents;
    for (int i = 0; i < 7; ++i) {
        auto whole = reader->blob_by_uri(fmt::format("blob:b{}", i));
        ASSERT_TRUE(whole && *whole);
        blobs.push_back(std::move(**whole));
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(fmt::format("round {} blob {}", round, i));
            auto extent = reader->blob_extent_by_uri(fmt::format("blob:b{}", i));
            ASSERT_TRUE(extent && *extent);
            const qorv::BlobExtent& e = **extent;
            const std::string& data = blobs[static_cast<std::size_t>(i)].data;
            for (std::uint64_t offset : {e.bytes - 5000, std::uint64_t{10}, e.bytes / 2, e.bytes - 1}) {
                const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(4000, e.bytes - offset));
                EXPECT_EQ(range_or_error(*reader, e, offset, size), data.substr(offset, size)) << offset;
            }
        }
    }
}

// A kept handle whose row is written through the same connection: a value of the same length is read afresh,
// one of another length is refused as changed, and a removed row fails.
TEST(BlobRange, KeptHandleOfARowWrittenSince) {
    auto bytes = testkit::db_bytes(std::string(kCurrent) +
                                   "CREATE TABLE blobs (key TEXT PRIMARY KEY, mime, sha256, data);"
                                   "INSERT INTO blobs VALUES ('m', 'video/mp4', '', zeroblob(50000));");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    qorv::Connection owner(db);
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    ASSERT_EQ(sqlite3_deserialize(db, "main", copy, static_cast<sqlite3_int64>(bytes.size()),
                                  static_cast<sqlite3_int64>(bytes.size()),
                                  SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE),
              SQLITE_OK);
    auto reader = Reader::from_connection(qorv::Connection::borrowed(db), {});
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto extent = reader->blob_extent_by_uri("blob:m");
    ASSERT_TRUE(extent && *extent);
    const qorv::BlobExtent e = **extent;
    EXPECT_EQ(range_or_error(*reader, e, 40000, 3), std::string(3, '\0'));

    ASSERT_EQ(
        sqlite3_exec(db, "UPDATE blobs SET data = CAST(printf('%.*c', 50000, 'x') AS BLOB)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(range_or_error(*reader, e, 40000, 3), "xxx");
    ASSERT_EQ(sqlite3_exec(db, "UPDATE blobs SET data = zeroblob(50001)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(range_or_error(*reader, e, 40000, 3), "error: invalid data: blob `m` changed while it was read");
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM blobs", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(range_or_error(*reader, e, 40000, 3).starts_with("error: "));
}

}  // namespace

namespace {

// A document of one blob "m" of `bytes` random bytes, for reading in place.
std::string media_sql(int bytes) {
    return std::string(kCurrent) + "CREATE TABLE blobs (key TEXT PRIMARY KEY, mime, sha256, data);" +
           fmt::format("INSERT INTO blobs VALUES ('m', 'video/mp4', '', randomblob({}));", bytes);
}

// Whether another connection can take the file for writing at once: SQLite's answer to BEGIN EXCLUSIVE,
// committed again when taken.
int exclusive_lock(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    qorv::Connection owner(db);
    if (rc != SQLITE_OK)
        return rc;
    rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return rc;
}

// A document read in place holds no lock on its file once reading has stopped: after a look-up alone at once,
// and a moment after a range (the handles' idle time, shortened here to 100 ms), another program can write
// the file.
TEST(BlobRangeInPlace, NoLockOutlivesTheReads) {
    using base::test_control::Time;
    base::test_control::set_time(Time::blob_handles_idle, std::chrono::milliseconds(100));
    testkit::TempDir tmp;
    const std::string path = tmp.file("d.qorv");
    testkit::make_db(path, media_sql(300000));
    auto reader = Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto extent = reader->blob_extent_by_uri("blob:m");
    ASSERT_TRUE(extent && *extent);
    EXPECT_EQ(exclusive_lock(path), SQLITE_OK) << "after the look-up";

    std::string piece(65536, '\0');
    ASSERT_TRUE(reader->read_blob_range(**extent, 200000, piece));
    // The handles close on their own once idle: the lock is tried until it is had, within a bound far above the
    // idle time (a loaded machine may run the closing late).
    int locked = SQLITE_BUSY;
    for (int i = 0; i < 3000 && locked != SQLITE_OK; ++i) {
        locked = exclusive_lock(path);
        if (locked != SQLITE_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(locked, SQLITE_OK) << "the file was still locked 30 s after a range";
    // Reading goes on afterwards.
    ASSERT_TRUE(reader->read_blob_range(**extent, 0, piece));
    base::test_control::set_time(Time::blob_handles_idle, std::chrono::milliseconds(-1));
}

// The file under a document read in place rewritten in place (same inode, another blob of the same length)
// after ranges were read: each later range, through the extent found before or one found again, gives the
// new file's bytes or fails; never old bytes, nor a mix.
TEST(BlobRangeInPlace, AFileRewrittenInPlaceIsNeverMixed) {
    testkit::TempDir tmp;
    const std::string path = tmp.file("d.qorv");
    const std::string first = testkit::db_bytes(media_sql(400000));
    const std::string second = testkit::db_bytes(media_sql(400000));
    ASSERT_EQ(first.size(), second.size());
    testkit::write_file(path, first);
    auto reader = Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto before = reader->blob_extent_by_uri("blob:m");
    ASSERT_TRUE(before && *before);
    const std::uint64_t offsets[] = {0, 150000, 300000, 399000};
    for (std::uint64_t offset : offsets) {
        std::string piece(1000, '\0');
        ASSERT_TRUE(reader->read_blob_range(**before, offset, piece));
    }

    // The new blob's bytes, from a reader of its own.
    auto fresh = Reader::from_bytes(second, {});
    ASSERT_TRUE(fresh);
    auto blob = fresh->blob_by_uri("blob:m");
    ASSERT_TRUE(blob && *blob);
    const std::string& wanted = (**blob).data;

    // Written over in place, as cp does, once the file clock has moved on (file times tell one write from the
    // next).
    ASSERT_TRUE(testkit::wait_for_a_later_file_time(path)) << "file times did not move past the first write's in 20 s";
    {
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(second.data(), static_cast<std::streamsize>(second.size()));
    }
    for (std::uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        std::string piece(1000, '\0');
        if (reader->read_blob_range(**before, offset, piece)) {
            EXPECT_TRUE(piece == wanted.substr(offset, 1000)) << "the extent found before: other bytes";
        }
        auto after = reader->blob_extent_by_uri("blob:m");
        if (after && *after && reader->read_blob_range(**after, offset, piece)) {
            EXPECT_TRUE(piece == wanted.substr(offset, 1000)) << "an extent found again: other bytes";
        }
    }
    // Reopened, the document reads the new file.
    auto reopened = Reader::open(path);
    ASSERT_TRUE(reopened);
    auto again = reopened->blob_extent_by_uri("blob:m");
    ASSERT_TRUE(again && *again);
    std::string piece(1000, '\0');
    ASSERT_TRUE(reopened->read_blob_range(**again, 150000, piece));
    EXPECT_TRUE(piece == wanted.substr(150000, 1000));
}

}  // namespace
