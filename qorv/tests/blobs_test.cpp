// Blob look-ups, the blob lists and their digests, the once-built blob key set, and the legacy row hook
// (image references into blob references, vector targets, unit renumbering), on documents made at run time.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qorv/legacy.hpp"
#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Blob;
using qorv::BlobDigest;
using qorv::BlobInfo;
using qorv::QorvError;
using qorv::Reader;
using Json = base::Json;

// The least a current document needs to open, and the same for a legacy one.
constexpr std::string_view kCurrent =
    "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
    "CREATE TABLE qorv_meta (key TEXT, value TEXT);\n";
// Unlike kCurrent it sets no application_id and has user_version 400. Tests here add a blobs table
// with the column names clave, mime and datos. NoBlobsTable opens it as it is, with no blobs
// table.
constexpr std::string_view kLegacy =
    "PRAGMA user_version = 400; CREATE TABLE qorv (clave TEXT, valor TEXT); CREATE TABLE documentos (id TEXT);\n";

// The expected hex digests. blob_digests gives kEmptyDigest for every row of zero bytes, whether
// the data is NULL, an integer or a real. kByte01Digest and kByte02Digest belong to the one-byte
// values X'01' and X'02'.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kPngDigest = "0f4636c78f65d3639ece5a064b5ae753e3408614a14fb18ab4d7540d2c248543";  // 89504E47
constexpr std::string_view kPdfDigest = "315d429b7714cedb6ad04ac31240145257692630457f3c88253c5beceac76027";  // 25504446
constexpr std::string_view kByte01Digest = "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a";
constexpr std::string_view kByte02Digest = "dbc1b4c900ffe48d575b5da5c638040125f65db0fe3e24494b76ea986457d986";
constexpr std::string_view kHelloDigest = "3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179";  // héllo

// Opens a document made from SQL text in memory.
tl::expected<Reader, QorvError> open_sql(std::string_view sql) {
    // The document exists only as bytes, so no other connection can change it. Every test but
    // FixedAfterFirstUse and LegacyRenumber opens its document through this. An open failure comes
    // back as the error, which the assertions print with to_string.
    return Reader::from_bytes(testkit::db_bytes(sql), qorv::ReaderOptions{});
}

// The current-format sample from testkit. KeysAndReferences expects it to hold p1.png as image/png
// with the four bytes \x89PNG.
std::string sample50() {
    return std::string(testkit::kSchema50) + std::string(testkit::kSample50);
}
// The legacy sample. Tests here expect exactly the keys fuente.pdf (application/pdf, data "%PDF")
// and p2.png.
std::string sample_legacy4() {
    return std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4);
}

// Blobs of unusual shapes in a current file whose columns take any type.
const std::string kOddBlobs = std::string(kCurrent) + R"SQL(
CREATE TABLE blobs (key, mime, sha256, data);
INSERT INTO blobs VALUES ('b', 'x/b', 'stored-b', X'02'), ('B', 'x/B', NULL, X'01'), ('a', NULL, 'wrong', 'héllo'),
  ('', 'x/empty', '', 'e'), ('nulldata', 'x/n', '', NULL), ('intdata', 'x/i', '', 42), ('realdata', 'x/r', '', 1.5),
  ('blob:a', 'x/p', '', X'01');
)SQL";

// ---------------------------------------------------------------------------------------------------------
// Look-ups

TEST(BlobLookup, KeysAndReferences) {
    // The cases show the prefix rules. blob() removes at most one leading "blob:" and then matches
    // the key exactly (case, trailing space). blob_by_uri() needs the lower-case prefix and
    // removes it, and what is left is treated as blob() treats it. So "blob:blob:p1.png" is found
    // by reference but not by key.
    auto reader = open_sql(sample50());
    ASSERT_TRUE(reader) << reader.error().to_string();
    // A found blob is compared whole (key, mime and data), and the key comes back without any
    // prefix.
    const Blob png{"p1.png", "image/png", std::string("\x89PNG", 4)};
    struct Case {
        bool by_uri;
        std::string_view text;
        bool found;
    } cases[] = {
        {false, "p1.png", true},
        {false, "blob:p1.png", true},
        {false, "blob:blob:p1.png", false},  // only one prefix is removed
        {false, "P1.png", false},
        {false, "p1.png ", false},
        {false, "missing", false},
        {true, "p1.png", false},  // a plain key is no reference
        {true, "blob:p1.png", true},
        {true, "blob:blob:p1.png", true},
        {true, "Blob:p1.png", false},
        {true, "blob", false},
        {true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.by_uri ? "blob_by_uri " : "blob ") << '"' << c.text << '"');
        auto got = c.by_uri ? reader->blob_by_uri(c.text) : reader->blob(c.text);
        ASSERT_TRUE(got) << got.error().to_string();
        // A key that is not there gives a successful empty optional, not an error, so the ASSERT
        // above holds for every case.
        EXPECT_EQ(*got, c.found ? std::optional<Blob>(png) : std::nullopt);
    }
}

// A NULL mime comes back as "", and NULL, integer and real data come back as empty bytes. Text
// data comes back as its UTF-8 bytes. The key match is case-sensitive: "B" and "b" are separate
// rows.
TEST(BlobLookup, ValueRules) {
    auto reader = open_sql(kOddBlobs);
    ASSERT_TRUE(reader) << reader.error().to_string();
    struct Case {
        bool by_uri;
        std::string_view text;
        std::optional<Blob> expected;
    } cases[] = {
        {true, "blob:", Blob{"", "x/empty", "e"}},  // the empty key
        {false, "", Blob{"", "x/empty", "e"}},
        {false, "blob:", Blob{"", "x/empty", "e"}},
        {false, "nulldata", Blob{"nulldata", "x/n", ""}},
        {false, "intdata", Blob{"intdata", "x/i", ""}},
        {false, "realdata", Blob{"realdata", "x/r", ""}},
        {false, "a", Blob{"a", "", "héllo"}},  // NULL mime, text data
        {false, "B", Blob{"B", "x/B", "\x01"}},
        {false, "blob:a", Blob{"a", "", "héllo"}},  // the key "blob:a" itself cannot be reached
        {true, "blob:blob:a", Blob{"a", "", "héllo"}},
        {false, "' OR 1=1 --", std::nullopt},  // bound, never SQL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.by_uri ? "blob_by_uri " : "blob ") << '"' << c.text << '"');
        auto got = c.by_uri ? reader->blob_by_uri(c.text) : reader->blob(c.text);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, c.expected);
    }
}

// The legacy sample's blob is reached through the same "blob:" reference and comes back with the
// same three fields as a current one.
TEST(BlobLookup, LegacyColumnNames) {
    auto reader = open_sql(sample_legacy4());
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto got = reader->blob_by_uri("blob:fuente.pdf");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, std::optional<Blob>(Blob{"fuente.pdf", "application/pdf", "%PDF"}));
}

// ---------------------------------------------------------------------------------------------------------
// Lists

TEST(BlobLists, DigestsComputedInKeyOrder) {
    // Rows come back sorted by key bytewise: "" < "B" < "a" < "b" < "blob:a" < "intdata"... The
    // stored sha256 texts ("stored-b", "wrong", NULL) play no part; each digest is worked out from
    // the data.
    auto reader = open_sql(kOddBlobs);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto got = reader->blob_digests();
    ASSERT_TRUE(got) << got.error().to_string();
    // The third field is the length in bytes. "héllo" counts 6 because é takes two bytes, while
    // non-blob, non-text data counts 0.
    const std::vector<BlobDigest> expected = {
        {"", "x/empty", 1, "3f79bb7b435b05321651daefd374cdc681dc06faa65e374e38337b88ca046dea"},
        {"B", "x/B", 1, std::string(kByte01Digest)},
        {"a", "", 6, std::string(kHelloDigest)},
        {"b", "x/b", 1, std::string(kByte02Digest)},
        {"blob:a", "x/p", 1, std::string(kByte01Digest)},
        {"intdata", "x/i", 0, std::string(kEmptyDigest)},
        {"nulldata", "x/n", 0, std::string(kEmptyDigest)},
        {"realdata", "x/r", 0, std::string(kEmptyDigest)},
    };
    EXPECT_EQ(*got, expected);
}

// Same order as blob_digests, but the digest field is the stored sha256 text, with NULL given as
// "". So for the text row "a" the two lists report 5 against 6 and "wrong" against a real digest.
TEST(BlobLists, CurrentListReportsStoredDigests) {
    auto reader = open_sql(kOddBlobs);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto got = reader->blob_list();
    ASSERT_TRUE(got) << got.error().to_string();
    // Stored texts as they are (wrong or missing ones included); sizes from length(), which counts the
    // characters of a text and the digits of a number.
    const std::vector<BlobInfo> expected = {
        {"", "x/empty", "", 1},   {"B", "x/B", "", 1},       {"a", "", "wrong", 5},      {"b", "x/b", "stored-b", 1},
        {"blob:a", "x/p", "", 1}, {"intdata", "x/i", "", 2}, {"nulldata", "x/n", "", 0}, {"realdata", "x/r", "", 3},
    };
    EXPECT_EQ(*got, expected);
}

// Digests and sizes are worked out from the data here. Example for the prefixed keys: 'blob:a'
// (own data X'02') gets the digest of 'a', which is X'01'. 'blob:z' has no 'z', so its digest is
// "", and its NULL mime also gives "". The NULL data of 'n' gives size 0 and the empty digest.
TEST(BlobLists, LegacyListComputesDigests) {
    struct Case {
        std::string name;
        std::string sql;
        std::vector<BlobInfo> expected;
    } cases[] = {
        {"sample",
         sample_legacy4(),
         {{"fuente.pdf", "application/pdf", std::string(kPdfDigest), 4},
          {"p2.png", "image/png", std::string(kPngDigest), 4}}},
        // A key starting "blob:" gets the digest of the blob under the rest of the key, or none.
        {"prefixed keys",
         std::string(kLegacy) + "CREATE TABLE blobs (clave TEXT PRIMARY KEY, mime TEXT, datos BLOB);"
                                "INSERT INTO blobs VALUES ('blob:a', 'x', X'02'), ('a', 'y', X'01'),"
                                "('blob:z', NULL, X'02'), ('n', 'z', NULL);",
         {{"a", "y", std::string(kByte01Digest), 1},
          {"blob:a", "x", std::string(kByte01Digest), 1},
          {"blob:z", "", "", 1},
          {"n", "z", std::string(kEmptyDigest), 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_sql(c.sql);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto got = reader->blob_list();
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, c.expected);
    }
}

// In both formats both lists sort bytewise, so 'B' (0x42) precedes 'a' (0x61). Both lists also
// give the same order.
TEST(BlobLists, UpperCaseKeysSortFirst) {
    for (std::string_view prefix : {kCurrent, kLegacy}) {
        // string_view equality compares the texts, so this tells the two prefixes apart by
        // content.
        const bool legacy = prefix == kLegacy;
        SCOPED_TRACE(legacy ? "legacy" : "current");
        std::string sql(prefix);
        sql += legacy ? "CREATE TABLE blobs (clave TEXT PRIMARY KEY, mime TEXT, datos BLOB);"
                        "INSERT INTO blobs VALUES ('b', 'm', X'01'), ('a', 'm', X'01'), ('B', 'm', X'01');"
                      : "CREATE TABLE blobs (key TEXT PRIMARY KEY, mime TEXT, sha256 TEXT, data BLOB);"
                        "INSERT INTO blobs VALUES ('b', 'm', 's', X'01'), ('a', 'm', 's', X'01'), "
                        "('B', 'm', 's', X'01');";
        auto reader = open_sql(sql);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto digests = reader->blob_digests();
        auto list = reader->blob_list();
        ASSERT_TRUE(digests && list);
        std::vector<std::string> digest_keys, list_keys;
        for (const auto& d : *digests)
            digest_keys.push_back(d.key);
        for (const auto& i : *list)
            list_keys.push_back(i.key);
        EXPECT_EQ(digest_keys, (std::vector<std::string>{"B", "a", "b"}));
        EXPECT_EQ(list_keys, digest_keys);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Failures and a missing table

TEST(BlobErrors, ColumnsOfTheWrongTypeFail) {
    // Selects which of the three reader calls a case runs.
    enum Op { Lookup, Digests, List };
    struct Case {
        std::string name;
        std::string rows;  // inserted after a good row 'ok'
        Op op;
        bool fails;
    } cases[] = {
        {"integer key in list", "(7, 'm', 's', X'01')", List, true},
        {"integer key in digests", "(7, 'm', 's', X'01')", Digests, true},
        {"blob key", "(X'6B', 'm', 's', X'01')", Digests, true},
        {"invalid UTF-8 key", "(CAST(X'FF' AS TEXT), 'm', 's', X'01')", List, true},
        {"integer mime", "('k', 5, 's', X'01')", Digests, true},
        {"blob mime in a look-up", "('k', X'01', 's', X'01')", Lookup, true},
        {"invalid UTF-8 mime", "('k', CAST(X'C3' AS TEXT), 's', X'01')", Lookup, true},
        {"blob digest text in list", "('k', 'm', X'00', X'01')", List, true},
        {"blob digest text is not read for digests", "('k', 'm', X'00', X'01')", Digests, false},
        {"real digest text", "('k', 'm', 1.5, X'01')", List, true},
    };
    // The untyped table keeps each value's own type, so the wrong-typed second row reaches the
    // reader as it was inserted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_sql(std::string(kCurrent) + "CREATE TABLE blobs (key, mime, sha256, data);" +
                               "INSERT INTO blobs VALUES ('ok', 'm', 's', X'01'), " + c.rows + ";");
        ASSERT_TRUE(reader) << reader.error().to_string();
        // A default-constructed tl::expected<void> holds success, so only a failing call changes
        // it.
        tl::expected<void, QorvError> result;
        if (c.op == Lookup) {
            auto got = reader->blob("k");
            if (!got)
                result = tl::unexpected(got.error());
        } else if (c.op == Digests) {
            auto got = reader->blob_digests();
            if (!got)
                result = tl::unexpected(got.error());
        } else {
            auto got = reader->blob_list();
            if (!got)
                result = tl::unexpected(got.error());
        }
        // Every refusal in these cases is reported as a Sqlite-kind error. Key and mime must be
        // text (or a NULL mime), valid UTF-8 included. The sha256 column is checked only by
        // blob_list, which reads it.
        if (c.fails) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), QorvError::Kind::Sqlite) << result.error().to_string();
        } else {
            EXPECT_TRUE(result) << result.error().to_string();
        }
    }
}

TEST(BlobErrors, IntegerKeyFoundByLookupFails) {
    // An INTEGER column turns the bound text "7" into the number 7, so the row matches and its key is no text.
    auto reader = open_sql(std::string(kCurrent) +
                           "CREATE TABLE blobs (key INTEGER, mime, sha256, data);"
                           "INSERT INTO blobs VALUES (7, 'm', 's', X'01');");
    ASSERT_TRUE(reader) << reader.error().to_string();
    // The lookup finds the row, then fails on its key, which is stored as an integer.
    auto got = reader->blob("7");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), QorvError::Kind::Sqlite);
}

// A missing blobs table is not an error in either format. Look-ups give nothing, both lists and
// the key set are empty, and legacy references are left as they were.
TEST(BlobErrors, NoBlobsTable) {
    for (std::string_view prefix : {kCurrent, kLegacy}) {
        SCOPED_TRACE(prefix == kLegacy ? "legacy" : "current");
        auto reader = open_sql(prefix);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto one = reader->blob("p1.png");
        auto uri = reader->blob_by_uri("blob:p1.png");
        auto digests = reader->blob_digests();
        auto list = reader->blob_list();
        ASSERT_TRUE(one && uri && digests && list);
        EXPECT_EQ(*one, std::nullopt);
        EXPECT_EQ(*uri, std::nullopt);
        EXPECT_TRUE(digests->empty());
        EXPECT_TRUE(list->empty());
        EXPECT_TRUE(reader->blob_keys().empty());
        // With no keys to match, the empty_to_null flag does not come into play for this non-empty
        // value.
        Json image = "p1.png";
        qorv::legacy_blob_reference(*reader, image, true);
        EXPECT_EQ(image, "p1.png");
    }
}

// ---------------------------------------------------------------------------------------------------------
// The key set and legacy references

TEST(BlobKeys, TextKeysOnly) {
    // Unlike the lists, which fail, blob_keys silently skips keys that are integers, blobs,
    // invalid UTF-8 or NULL. The empty text key is kept.
    auto reader = open_sql(std::string(kLegacy) +
                           "CREATE TABLE blobs (clave, mime, datos);"
                           "INSERT INTO blobs VALUES ('p.png', 'm', X'01'), (7, 'm', X'01'),"
                           "(X'71', 'm', X'01'), (CAST(X'FF' AS TEXT), 'm', X'01'),"
                           "(NULL, 'm', X'01'), ('', 'm', X'01');");
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(reader->blob_keys(), (std::set<std::string>{"", "p.png"}));
}

TEST(BlobKeys, BuiltOnceUnderConcurrentFirstUse) {
    auto reader = open_sql(sample_legacy4());
    ASSERT_TRUE(reader) << reader.error().to_string();
    std::vector<const std::set<std::string>*> seen(8);
    {
        // Eight threads ask for the key set at once. The jthreads join when the block closes, so
        // seen is fully written before the checks below.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&, i] { seen[i] = &reader->blob_keys(); });
        }
    }
    for (const auto* keys : seen) {
        // Every thread gets the same address, so the set is built once and handed out by
        // reference.
        ASSERT_EQ(keys, seen[0]);
        EXPECT_EQ(*keys, (std::set<std::string>{"fuente.pdf", "p2.png"}));
    }
}

// Reads from a file, so another connection can change the document after the first use of the key
// set.
TEST(BlobKeys, FixedAfterFirstUse) {
    testkit::TempDir dir;
    const std::string path = dir.file("legacy.qorv");
    testkit::make_db(path, sample_legacy4());
    auto reader = Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    Json image = "nuevo.png";
    // This first use builds the key set before nuevo.png exists, so the value is left as it is.
    qorv::legacy_blob_reference(*reader, image, true);
    EXPECT_EQ(image, "nuevo.png");

    // Runs SQL against the same path; the assertion below expects the open reader to find the new
    // row.
    testkit::make_db(path, "INSERT INTO blobs VALUES ('nuevo.png', 'image/png', X'01');");
    auto added = reader->blob("nuevo.png");
    ASSERT_TRUE(added) << added.error().to_string();
    ASSERT_TRUE(added->has_value()) << "the open document does not see the added blob";
    // blob() queries the file afresh, but the key set stays as first built, so the reference is
    // still not rewritten.
    qorv::legacy_blob_reference(*reader, image, true);
    EXPECT_EQ(image, "nuevo.png");
    EXPECT_EQ(reader->blob_keys(), (std::set<std::string>{"fuente.pdf", "p2.png"}));
}

// A string becomes "blob:" + itself only when it equals a stored key byte for byte. There is no
// case folding, trimming or Unicode normalisation. An empty string becomes null only when
// empty_to_null is true. Other JSON types are left as they are, and arrays and objects are not
// searched.
TEST(LegacyBlobReference, RewritesExactKeysOnly) {
    auto reader = open_sql(std::string(kLegacy) +
                           "CREATE TABLE blobs (clave TEXT PRIMARY KEY, mime TEXT, datos BLOB);"
                           "INSERT INTO blobs VALUES ('p1.png', 'image/png', X'01'),"
                           "('caf\xC3\xA9.png', 'image/png', X'01'),"
                           "('blob:x', 'image/png', X'01');");
    ASSERT_TRUE(reader) << reader.error().to_string();
    struct Case {
        Json value;
        bool empty_to_null;
        Json expected;
    } cases[] = {
        {"p1.png", true, "blob:p1.png"},
        {"p1.png", false, "blob:p1.png"},
        {"P1.png", true, "P1.png"},
        {" p1.png", true, " p1.png"},
        {"nada.png", true, "nada.png"},
        {"caf\xC3\xA9.png", true, "blob:caf\xC3\xA9.png"},
        {"cafe\xCC\x81.png", true, "cafe\xCC\x81.png"},  // the decomposed spelling is another key
        {"blob:x", true, "blob:blob:x"},
        {"blob:p1.png", true, "blob:p1.png"},  // no key "blob:p1.png": unchanged
        {"", true, nullptr},
        {"", false, ""},
        {nullptr, true, nullptr},
        {5, true, 5},
        {Json::array({"p1.png"}), true, Json::array({"p1.png"})},
        {Json::object({{"k", "p1.png"}}), true, Json::object({{"k", "p1.png"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value.dump() << (c.empty_to_null ? " empty->null" : ""));
        Json value = c.value;
        qorv::legacy_blob_reference(*reader, value, c.empty_to_null);
        EXPECT_EQ(value, c.expected);
    }
}

// The cases show per-table members. units rewrites image and thumbnail and turns an empty
// thumbnail into null. figures rewrites image but keeps it "" when empty. documents rewrites
// source_ref (empty to null) and leaves image. In vectors only the target "figura" changes.
// sections and blobs rows stay as they are, and absent members are never added.
TEST(LegacyRow, BlobReferencesAndTargets) {
    auto reader = open_sql(sample_legacy4());
    ASSERT_TRUE(reader) << reader.error().to_string();
    struct Case {
        std::string_view table;
        Json row;
        Json expected;
    } cases[] = {
        {"units", Json::parse(R"({"id":"b","image":"p2.png","text":"x","thumbnail":""})"),
         Json::parse(R"({"id":"b","image":"blob:p2.png","text":"x","thumbnail":null})")},
        {"units", Json::parse(R"({"image":"nada.png","thumbnail":"fuente.pdf"})"),
         Json::parse(R"({"image":"nada.png","thumbnail":"blob:fuente.pdf"})")},
        {"units", Json::parse(R"({"id":"a","ord":3})"), Json::parse(R"({"id":"a","ord":3})")},  // nothing added
        {"figures", Json::parse(R"({"image":""})"), Json::parse(R"({"image":""})")},
        {"figures", Json::parse(R"({"image":"p2.png","id":"f"})"), Json::parse(R"({"image":"blob:p2.png","id":"f"})")},
        {"documents", Json::parse(R"({"source_ref":"fuente.pdf"})"),
         Json::parse(R"({"source_ref":"blob:fuente.pdf"})")},
        {"documents", Json::parse(R"({"source_ref":"","image":""})"), Json::parse(R"({"source_ref":null,"image":""})")},
        {"vectors", Json::parse(R"({"target":"figura","id":"x"})"), Json::parse(R"({"target":"figure","id":"x"})")},
        {"vectors", Json::parse(R"({"target":"Unidad"})"), Json::parse(R"({"target":"Unidad"})")},
        {"vectors", Json::parse(R"({"target":5})"), Json::parse(R"({"target":5})")},
        {"sections", Json::parse(R"({"image":"p2.png","target":"unidad"})"),
         Json::parse(R"({"image":"p2.png","target":"unidad"})")},
        {"blobs", Json::parse(R"({"key":"p2.png"})"), Json::parse(R"({"key":"p2.png"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.table << " " << c.row.dump());
        Json row = c.row;
        qorv::translate_legacy_row(*reader, c.table, row);
        EXPECT_EQ(row.dump(), c.expected.dump());  // the texts compare member order too
    }
}

// One renumbered row, reduced for comparison. id stays Json because a row's id may be a number.
struct Numbered {
    Json id;
    std::uint64_t ord;
    bool operator==(const Numbered&) const = default;
};

// Example for the first rows: ords 10, 20, 20 and 5 rank d=1 and a=2, and the tie at 20 goes by
// id, so b=3 and c=4. Rows are put into that order only when the order text starts with lower-case
// "ord". Otherwise the read order stays but the new numbers are still written.
TEST(LegacyRenumber, NumbersByStoredOrderThenIdThenPosition) {
    const std::vector<Json> rows = {
        Json::parse(R"({"ord":10,"id":"a","text":"A"})"),
        Json::parse(R"({"ord":20,"id":"c"})"),
        Json::parse(R"({"ord":20,"id":"b"})"),
        Json::parse(R"({"ord":5,"id":"d"})"),
    };
    // Traced from the expected result: y (-3) comes first. Every stored value that is not an
    // integer that fits (here 0, "7", 1.5 and the over-range one) ranks as 0, and the tie goes by
    // id "" < "w" < "x" < "z". v (1) comes last.
    const std::vector<Json> odd = {
        Json::parse(R"({"id":"x","ord":18446744073709551615})"),  // above the signed range: 0
        Json::parse(R"({"id":"y","ord":-3})"),
        Json::parse(R"({"id":"z","ord":1.5})"),
        Json::parse(R"({"id":"w","ord":"7"})"),
        Json::parse(R"({"id":5,"ord":0})"),  // id not a string: ""
        Json::parse(R"({"id":"v","ord":1})"),
    };
    // All ords are null, so ranking falls to the id's bytes: "B" < "a" < "ab" < "é", whose first
    // byte is 0xC3. The two "a" rows keep their positions, 2 before 4.
    const std::vector<Json> by_id = {
        Json::parse(R"({"id":"\u00e9","ord":null})"), Json::parse(R"({"id":"ab","ord":null})"),
        Json::parse(R"({"id":"a","ord":null})"),      Json::parse(R"({"id":"B","ord":null})"),
        Json::parse(R"({"id":"a","ord":null})"),
    };
    struct Case {
        std::string name;
        std::vector<Json> rows;
        std::string_view order;
        std::vector<Numbered> expected;  // in the resulting order
    } cases[] = {
        {"read order kept", rows, "", {{"a", 2}, {"c", 4}, {"b", 3}, {"d", 1}}},
        {"reordered by ord", rows, "ord", {{"d", 1}, {"a", 2}, {"b", 3}, {"c", 4}}},
        {"order text starting ord", rows, "ord, id", {{"d", 1}, {"a", 2}, {"b", 3}, {"c", 4}}},
        {"other order text", rows, "id", {{"a", 2}, {"c", 4}, {"b", 3}, {"d", 1}}},
        {"upper-case order text", rows, "ORD", {{"a", 2}, {"c", 4}, {"b", 3}, {"d", 1}}},
        {"odd stored numbers", odd, "ord", {{"y", 1}, {5, 2}, {"w", 3}, {"x", 4}, {"z", 5}, {"v", 6}}},
        {"no numbers: by id bytewise, then position",
         by_id,
         "ord",
         {{"B", 1}, {"a", 2}, {"a", 3}, {"ab", 4}, {"\u00e9", 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Json> got = c.rows;
        // The requested columns. Renumbering happens only when "ord" is among them.
        const std::string_view columns[] = {"id", "ord", "text"};
        qorv::renumber_legacy_units(got, columns, c.order);
        std::vector<Numbered> numbered;
        for (const Json& row : got) {
            // Whatever was stored, every ord afterwards is an unsigned number.
            ASSERT_TRUE(row["ord"].is_number_unsigned()) << row.dump();
            numbered.push_back({row["id"], row["ord"].get<std::uint64_t>()});
        }
        EXPECT_EQ(numbered, c.expected);
    }
}

// Rows move whole, and each object keeps its member order; only the ord value is replaced.
TEST(LegacyRenumber, MembersKeepTheirPlace) {
    std::vector<Json> rows = {Json::parse(R"({"ord":10,"id":"a","text":"A"})"),
                              Json::parse(R"({"ord":5,"id":"d","text":"D"})")};
    const std::string_view columns[] = {"ord", "id", "text"};
    qorv::renumber_legacy_units(rows, columns, "ord");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dump(), R"({"ord":1,"id":"d","text":"D"})");
    EXPECT_EQ(rows[1].dump(), R"({"ord":2,"id":"a","text":"A"})");
}

TEST(LegacyRenumber, OnlyWhenOrdIsRequested) {
    std::vector<Json> rows = {Json::parse(R"({"ord":10,"id":"b"})"), Json::parse(R"({"ord":5,"id":"a"})")};
    const std::vector<Json> before = rows;
    // "order" is not "ord", so nothing is touched even though the order text asks for ord.
    const std::string_view columns[] = {"id", "text", "order"};
    qorv::renumber_legacy_units(rows, columns, "ord");
    EXPECT_EQ(rows, before);
}

}  // namespace
