// Tests of finishing and saving a writer's document: the meta defaults, the full-text indexes, the seal, the
// image header, the temporary path and the durable save.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/durable_file.hpp"
#include "base/test_control.hpp"
#include "qorv/dump.hpp"
#include "qorv/seal.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using qorv::Json;
using qorv::QorvError;
using qorv::Reader;
using qorv::Target;
using qorv::Writer;

// Unwraps Writer::create and reports a failed creation as a non-fatal test failure that carries
// the error text.
Writer new_writer() {
    auto w = Writer::create();
    if (!w)
        ADD_FAILURE() << w.error().to_string();
    return std::move(*w);
}

// Every test document gets the same version text "aa" and a small book record, so only the id
// varies; the id is what finishing later copies into meta as document_id.
qorv::Document doc(std::string id) {
    return testkit::document_record(std::move(id), "aa", Json::object({{"type", "book"}, {"title", "T"}}));
}

// Every unit belongs to document "d" at ord 1 and is read by "ocr"; only the id and the anchor
// vary, and the anchor decides whether the unit counts as timed for the "media" profile word.
qorv::Unit unit(std::string id, Json anchor) {
    qorv::Unit u;
    u.id = std::move(id);
    u.document = "d";
    u.ord = 1;
    u.anchor = std::move(anchor);
    u.text = "text";
    u.reader = "ocr";
    return u;
}

// The fragment number doubles as its ord, and all fragments share unit "u1", document "d" and a
// page-1 anchor. The full-text tests expect n back as the index rowid, so f1 made with n = 1 is
// found as rowid 1.
qorv::Fragment fragment(std::int64_t n, std::string id, std::string text) {
    qorv::Fragment f;
    f.n = n;
    f.id = std::move(id);
    f.document = "d";
    f.unit = "u1";
    f.ord = n;
    f.text = std::move(text);
    f.anchor = Json::object({{"type", "page"}, {"n", 1}});
    return f;
}

// A writer holding a document, a unit and two fragments.
Writer small_document() {
    Writer w = new_writer();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failed step is recorded and the writer is still returned.
    EXPECT_TRUE(w.set_document(doc("d")));
    EXPECT_TRUE(w.add_unit(unit("u1", Json::object({{"type", "page"}, {"n", 1}}))));
    EXPECT_TRUE(w.add_fragment(fragment(1, "f1", "Las lenguas romances")));
    EXPECT_TRUE(w.add_fragment(fragment(2, "f2", "Tercera parte del libro")));
    return w;
}

// A space with a fixed provider and model and a text modality; the tests use dims 1, so a
// one-float vector fits it.
qorv::Space space(std::string id, std::int64_t dims) {
    qorv::Space s;
    s.id = std::move(id);
    s.provider = "p";
    s.model = "m";
    s.dims = dims;
    s.modalities = Json::array({"text"});
    return s;
}

// Opens an image with the options finishing itself uses.
Reader open_image(const std::string& image) {
    // Empty options, so the file goes through the reader's schema and extension checks; a refusal
    // is recorded as a non-fatal failure with its text.
    auto r = Reader::from_bytes(image, {});
    if (!r)
        ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
}

// Gives an empty map when reading meta fails, so later lookups see missing keys instead of
// stopping the test.
std::map<std::string, std::string> image_meta(const std::string& image) {
    auto m = open_image(image).meta();
    EXPECT_TRUE(m);
    return m ? *m : std::map<std::string, std::string>{};
}

// Returns the first column of the first row, or -1 when the query yields no row, so a MATCH that
// finds nothing gives -1 rather than 0.
std::int64_t query_int(const Reader& r, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(r.connection(), sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(r.connection());
    std::int64_t out = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return out;
}

// Gives an empty string when finishing fails, which open_image then fails to read, so the first
// error and its follow-on are both recorded.
std::string finished(Writer& w) {
    auto image = w.finish();
    if (!image)
        ADD_FAILURE() << image.error().to_string();
    return image ? *image : std::string();
}

// Reads four bytes from offset at as a big-endian unsigned integer, the byte order of SQLite's
// header fields; for example bytes 00 00 01 F4 at offset 60 give 500.
std::uint32_t be32(const std::string& b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// The seed is computed from its index alone, so each call returns the same key; this lets the seal
// tests compare stored values with a fresh signer_id and sign_hash.
qorv::SigningKey test_key() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return qorv::SigningKey::from_seed(seed);
}

// ---------------------------------------------------------------------------------------------------------
// Meta

TEST(FinishMeta, ProfileWords) {
    // Each case says whether a vector and a time-anchored unit are added, and gives the profile
    // words expected in the end.
    struct Case {
        const char* name;
        bool vector;
        bool timed_unit;
        const char* profile;
    };
    // The expected words keep a fixed order, core then semantic then media, whichever extras are
    // present.
    const Case cases[] = {{"plain", false, false, "core"},
                          {"vectors", true, false, "core semantic"},
                          {"timed unit", false, true, "core media"},
                          {"both", true, true, "core semantic media"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w = small_document();
        if (c.timed_unit) {
            ASSERT_TRUE(w.add_unit(unit("u2", Json::object({{"type", "time"}, {"t0", 1.5}}))));
        }
        // A unit whose anchor is not an object of type "time" does not count.
        ASSERT_TRUE(w.add_unit(unit("u3", Json("time"))));
        // One space of dims 1 and one vector on f1 is enough to add "semantic".
        if (c.vector) {
            ASSERT_TRUE(w.put_space(space("s", 1)));
            const float v[] = {1};
            ASSERT_TRUE(w.add_vector(Target::Fragment, "f1", "s", v));
        }
        // Finishing writes the profile into the image and also into the writer's own meta map, so
        // both are checked.
        EXPECT_EQ(image_meta(finished(w))["profile"], c.profile);
        EXPECT_EQ(w.meta()["profile"], c.profile);
    }
}

TEST(FinishMeta, DefaultsFillOnlyMissingKeysAndStayPut) {
    Writer w = small_document();
    ASSERT_TRUE(w.put_space(space("s", 1)));
    const float v[] = {1};
    ASSERT_TRUE(w.add_vector(Target::Fragment, "f1", "s", v));
    // A profile that is already set is kept as it stands, even when it leaves out words the
    // contents would add.
    w.meta()["profile"] = "core";  // kept although the document has vectors
    w.meta()["created"] = "1999-01-01T00:00:00Z";
    w.meta()["custom"] = "value";
    // Only missing keys are filled: document_id from the document row, generator and qorv_version.
    // The preset created and profile stay, and the unknown key "custom" passes through.
    auto meta = image_meta(finished(w));
    const std::map<std::string, std::string> expected = {
        {"created", "1999-01-01T00:00:00Z"}, {"custom", "value"}, {"document_id", "d"},
        {"generator", "qorv-rs/0.1.0"},      {"profile", "core"}, {"qorv_version", "5.0"}};
    EXPECT_EQ(meta, expected);
    EXPECT_EQ(w.meta(), expected);
}

TEST(FinishMeta, CreatedIsTheFirstWriteAndFinishingAgainKeepsIt) {
    Writer w = small_document();
    // The time strings are compared as text, so the test relies on their text order following time
    // order; before <= created <= now then brackets the write_meta call.
    const std::string before = qorv::now_timestamp();
    ASSERT_TRUE(w.write_meta());
    const std::string created = w.meta()["created"];
    EXPECT_LE(before, created);
    EXPECT_LE(created, qorv::now_timestamp());
    w.meta()["created"] = "2000-01-01T00:00:00Z";  // stands in for time passing
    auto first = image_meta(finished(w));
    ASSERT_TRUE(w.add_fragment(fragment(3, "f3", "more")));  // still usable after finishing
    auto second = image_meta(finished(w));
    // The second finish changes nothing in meta, not even created, although a fragment was added
    // between the two.
    EXPECT_EQ(first, second);
    EXPECT_EQ(second["created"], "2000-01-01T00:00:00Z");
}

TEST(FinishMeta, NoDocumentRowNoDocumentId) {
    Writer w = new_writer();
    // No set_document call means no document row, so no document_id; the profile and version
    // defaults are written all the same.
    auto meta = image_meta(finished(w));
    EXPECT_FALSE(meta.contains("document_id"));
    EXPECT_EQ(meta["profile"], "core");
    EXPECT_EQ(meta["qorv_version"], "5.0");
}

// A failing count ends write_meta before the table is rewritten; the failure is SQLite's.
TEST(FinishMeta, FailuresKeepEarlierSteps) {
    Writer w = small_document();
    w.meta()["a"] = "1";
    // This first write succeeds, so key "a" is stored; the changes below are made only in memory
    // after it.
    ASSERT_TRUE(w.write_meta());
    w.meta()["b"] = "2";
    // With profile erased, write_meta has to derive it again, and that needs the vectors table
    // dropped next.
    w.meta().erase("profile");
    ASSERT_EQ(sqlite3_exec(w.connection(), "DROP TABLE vectors", nullptr, nullptr, nullptr), SQLITE_OK);
    auto r = w.write_meta();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QorvError::Kind::Sqlite);
    EXPECT_EQ(r.error().detail(), "no such table: vectors");
    // The raw bytes of the writer's database, inspected in a separate connection so the writer's
    // own state plays no part.
    auto img = w.to_bytes();
    ASSERT_TRUE(img);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::string copy = *img;
    // With SQLITE_DESERIALIZE_FREEONCLOSE the buffer must come from SQLite's allocator, and SQLite
    // frees it on close, so it is not freed here.
    auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(copy.size()));
    std::memcpy(buf, copy.data(), copy.size());
    ASSERT_EQ(sqlite3_deserialize(db, "main", buf, static_cast<sqlite3_int64>(copy.size()),
                                  static_cast<sqlite3_int64>(copy.size()),
                                  SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM qorv_meta WHERE key = 'b'", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // Key "b" is absent, so the failing call wrote nothing to qorv_meta.
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// ---------------------------------------------------------------------------------------------------------
// Full-text indexes and the image

TEST(FinishIndexes, MainIndexIsFilledAndTrigramFollowsTheFlag) {
    // One writer is finished four times, so each block sees the tables that the blocks before it
    // left.
    Writer w = small_document();
    {
        SCOPED_TRACE("trigram off, none there");
        Reader r = open_image(finished(w));
        EXPECT_FALSE(r.has_trigram_index());
        // "romances" occurs only in f1, whose fragment number 1 is the rowid returned.
        EXPECT_EQ(query_int(r, "SELECT rowid FROM fragments_fts WHERE fragments_fts MATCH 'romances'"), 1);
    }
    {
        SCOPED_TRACE("trigram on");
        w.set_trigram(true);
        Reader r = open_image(finished(w));
        EXPECT_TRUE(r.has_trigram_index());
        // "rce" is part of f2's word "Tercera"; trigram matching finds pieces inside words, and
        // the only match is rowid 2.
        EXPECT_EQ(query_int(r, "SELECT rowid FROM fragments_fts_trigram WHERE fragments_fts_trigram MATCH 'rce'"), 2);
        // "eng" occurs only inside f1's "lenguas", so one row matches.
        EXPECT_EQ(query_int(r, "SELECT count(*) FROM fragments_fts_trigram WHERE fragments_fts_trigram MATCH 'eng'"),
                  1);
    }
    {
        SCOPED_TRACE("trigram on again, table already there");
        // f5's "lengua" adds a second "eng" hit, so the trigram table that already exists is
        // filled again on this finish rather than kept as it was.
        ASSERT_TRUE(w.add_fragment(fragment(5, "f5", "Una lengua nueva")));
        Reader r = open_image(finished(w));
        EXPECT_EQ(query_int(r, "SELECT count(*) FROM fragments_fts_trigram WHERE fragments_fts_trigram MATCH 'eng'"),
                  2);
    }
    {
        SCOPED_TRACE("trigram off: dropped");
        // With the flag off, the next finish removes the trigram table.
        w.set_trigram(false);
        Reader r = open_image(finished(w));
        EXPECT_FALSE(r.has_trigram_index());
    }
}

TEST(FinishImage, HeaderOfAFreshWriter) {
    Writer w = new_writer();
    const std::string image = finished(w);
    // A SQLite header is 100 bytes, so the fields read below lie within it.
    ASSERT_GT(image.size(), 100u);
    // The first 16 bytes are SQLite's magic text, including its closing NUL.
    EXPECT_EQ(image.substr(0, 16), std::string("SQLite format 3\0", 16));
    // Bytes 16 and 17 hold the page size, big-endian; the finished image uses 4096.
    EXPECT_EQ((static_cast<unsigned char>(image[16]) << 8) | static_cast<unsigned char>(image[17]), 4096);
    // Bytes 18 and 19 are SQLite's write and read format versions; 1 marks a rollback-journal
    // database rather than WAL.
    EXPECT_EQ(image[18], 1);
    EXPECT_EQ(image[19], 1);
    // Offset 60 is user_version; 500 is the value the reader reports as version "5.0".
    EXPECT_EQ(be32(image, 60), 500u);
    // Offset 68 is SQLite's application_id field.
    EXPECT_EQ(be32(image, 68), 0x514F5256u);
    // Compacted: no free pages.
    EXPECT_EQ(be32(image, 36), 0u);
    // The bytes before finishing already carry format versions 1 and 1.
    auto raw = w.to_bytes();
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[18], 1);
    EXPECT_EQ((*raw)[19], 1);
}

// ---------------------------------------------------------------------------------------------------------
// Seal

TEST(FinishSeal, HashOnlyStoresTheContentHashAndNoSignature) {
    Writer w = small_document();
    // Seal keys set before finishing: the hash-only seal must remove signer and signature and
    // replace content_sha256.
    w.meta()["signer"] = "stale";
    w.meta()["signature"] = "stale";
    w.meta()["content_sha256"] = "stale";
    w.set_seal(qorv::Seal::hash_only());
    const std::string image = finished(w);
    auto meta = image_meta(image);
    EXPECT_FALSE(meta.contains("signer"));
    EXPECT_FALSE(meta.contains("signature"));
    ASSERT_TRUE(meta.contains("content_sha256"));
    // 64 characters: a SHA-256 digest written in hex.
    EXPECT_EQ(meta["content_sha256"].size(), 64u);
    auto dump = open_image(image).dump();
    ASSERT_TRUE(dump) << dump.error().to_string();
    // The hash is computed over the reader's dump of the finished image, so it covers the content,
    // not the file bytes.
    EXPECT_EQ(qorv::content_hash(*dump), meta["content_sha256"]);
    EXPECT_TRUE(w.seal());  // put back after use
}

TEST(FinishSeal, SignStoresSignerAndAVerifyingSignature) {
    Writer w = small_document();
    w.set_seal(qorv::Seal::sign(test_key()));
    const std::string image = finished(w);
    auto meta = image_meta(image);
    // signer_id is derived from the key alone, so a fresh key built from the same seed gives the
    // same text.
    EXPECT_EQ(meta["signer"], qorv::signer_id(test_key()));
    auto dump = open_image(image).dump();
    ASSERT_TRUE(dump) << dump.error().to_string();
    EXPECT_EQ(qorv::content_hash(*dump), meta["content_sha256"]);
    // The test expects signing the same hash with the same key to give the same text again.
    EXPECT_EQ(meta["signature"], qorv::sign_hash(test_key(), meta["content_sha256"]));
    EXPECT_TRUE(qorv::verify_signature(meta["content_sha256"], meta["signature"], meta["signer"]));
}

// A seal step that cannot read its own image fails finishing and leaves the writer without a seal.
TEST(FinishSeal, FailureDropsTheSeal) {
    Writer w = small_document();
    // The reader refuses an image with a trigger, so the seal step cannot dump it.
    ASSERT_EQ(sqlite3_exec(w.connection(), "CREATE TRIGGER t AFTER INSERT ON blobs BEGIN SELECT 1; END", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    w.set_seal(qorv::Seal::sign(test_key()));
    auto r = w.finish();
    ASSERT_FALSE(r);
    // The error is the reader's refusal of the image, not a seal-specific error.
    EXPECT_EQ(r.error().kind(), QorvError::Kind::UnsafeSchema);
    EXPECT_FALSE(w.seal());
}

// ---------------------------------------------------------------------------------------------------------
// Saving

TEST(SaveTemporaryPath, ExtensionIsReplaced) {
    struct Case {
        const char* target;
        const char* temporary;
    };
    // The last extension is replaced by ".qorv.tmp": "a.qorv.tmp" has stem "a.qorv", so its
    // temporary is "a.qorv.qorv.tmp". A dotfile keeps its whole name, a dot in a folder name is
    // left alone, and a bare trailing dot counts as an empty extension.
    const Case cases[] = {{"lib/a.qorv", "lib/a.qorv.tmp"},
                          {"lib/a", "lib/a.qorv.tmp"},
                          {"lib/a.qorv.tmp", "lib/a.qorv.qorv.tmp"},
                          {"lib/a.pdf", "lib/a.qorv.tmp"},
                          {"lib/.hidden", "lib/.hidden.qorv.tmp"},
                          {"x.dir/a", "x.dir/a.qorv.tmp"},
                          {"a.", "a.qorv.tmp"},
                          {"/a.qorv", "/a.qorv.tmp"}};
    for (const Case& c : cases)
        EXPECT_EQ(qorv::temporary_path(c.target), c.temporary) << c.target;
}

// Sorted names, so the comparisons below do not depend on directory order.
std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Save, WritesTheFinishedImageAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        const char* target;
        std::function<void(const testkit::TempDir&)> before;
        std::vector<std::string> after;
    };
    // before prepares the folder, and after is the sorted listing expected once the save is done.
    // An old large file is replaced, a leftover temporary is overwritten and then gone, and a
    // target already named ".qorv.tmp" has "b.qorv.qorv.tmp" as its temporary, so the two never
    // collide.
    const Case cases[] = {
        {"new file", "a.qorv", [](const testkit::TempDir&) {}, {"a.qorv"}},
        {"replaces an old file",
         "a.qorv",
         [](const testkit::TempDir& d) { testkit::write_file(d.file("a.qorv"), std::string(100000, 'x')); },
         {"a.qorv"}},
        {"stale temporary",
         "a.qorv",
         [](const testkit::TempDir& d) { testkit::write_file(d.file("a.qorv.tmp"), "torn"); },
         {"a.qorv"}},
        {"target already named .qorv.tmp", "b.qorv.tmp", [](const testkit::TempDir&) {}, {"b.qorv.tmp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        c.before(dir);
        Writer w = small_document();
        auto r = w.save(dir.file(c.target));
        ASSERT_TRUE(r) << r.error().to_string();
        // Only the target remains: the temporary was renamed into place.
        EXPECT_EQ(listing(dir.path()), c.after);
        // Reopened from disk with the full checks, so the saved bytes must form a document the
        // reader accepts.
        auto opened = Reader::open(dir.file(c.target));
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(opened->meta()->at("document_id"), "d");
        if (fs::exists(dir.file("victim"))) {
            EXPECT_EQ(testkit::read_file(dir.file("victim")), "keep");
        }
    }
}

TEST(Save, FailuresWriteNothing) {
    {
        SCOPED_TRACE("missing folder");
        testkit::TempDir dir;
        Writer w = small_document();
        // The parent folder does not exist: the save gives an Io error and creates nothing.
        auto r = w.save(dir.file("missing/a.qorv"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QorvError::Kind::Io);
        EXPECT_TRUE(listing(dir.path()).empty());
    }
    {
        SCOPED_TRACE("finishing fails");
        testkit::TempDir dir;
        testkit::write_file(dir.file("a.qorv"), "old");
        Writer w = small_document();
        // Without qorv_meta, finishing fails before any file is touched, so the old target keeps
        // its bytes and no temporary appears.
        ASSERT_EQ(sqlite3_exec(w.connection(), "DROP TABLE qorv_meta", nullptr, nullptr, nullptr), SQLITE_OK);
        auto r = w.save(dir.file("a.qorv"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QorvError::Kind::Sqlite);
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.qorv"});
        EXPECT_EQ(testkit::read_file(dir.file("a.qorv")), "old");
    }
    {
        SCOPED_TRACE("temporary planted as a link: neither followed nor removed");
        testkit::TempDir dir;
        testkit::write_file(dir.file("victim"), "keep");
        // A symbolic link sits at the temporary's name: the save fails with Io, the link stays,
        // and the file it points to keeps "keep".
        fs::create_symlink(dir.file("victim"), dir.file("a.qorv.tmp"));
        Writer w = small_document();
        auto r = w.save(dir.file("a.qorv"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QorvError::Kind::Io);
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a.qorv.tmp", "victim"}));
        EXPECT_EQ(testkit::read_file(dir.file("victim")), "keep");
    }
    {
        SCOPED_TRACE("rename over a folder");
        testkit::TempDir dir;
        // The target is a folder that is not empty, so the final rename fails; the temporary
        // written before it is removed again.
        fs::create_directories(dir.file("a.qorv/inside"));
        Writer w = small_document();
        auto r = w.save(dir.file("a.qorv"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QorvError::Kind::Io);
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.qorv"});  // the temporary is gone
    }
}

// ---------------------------------------------------------------------------------------------------------
// Saves under concurrency

// Whether the file at `path` is a whole document: it opens, SQLite finds nothing damaged, and it dumps.
void expect_whole_document(const std::string& path) {
    auto opened = Reader::open(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    sqlite3_stmt* stmt = nullptr;
    // integrity_check returns a single row "ok" when SQLite finds nothing damaged.
    ASSERT_EQ(sqlite3_prepare_v2(opened->connection(), "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), "ok");
    sqlite3_finalize(stmt);
    // A dump reads every table, so a failure here shows content the reader cannot walk.
    auto dump = opened->dump();
    EXPECT_TRUE(dump) << dump.error().to_string();
}

// Clears the test hook when a test ends, however it ends.
struct HookReset {
    // Runs even when an ASSERT leaves the test early, so a hook set in one test never fires in the
    // next.
    ~HookReset() { base::test_control::set(nullptr); }
};

// Two saves to one output overlapping (the second starts while the first holds the temporary): the second
// fails with the text and touches nothing, the first completes, and the output is a whole valid document.
TEST(SaveConcurrency, OverlappingSavesNeverTearTheOutput) {
    testkit::TempDir dir;
    HookReset reset;
    const std::string out = dir.file("out.qorv");
    Writer first = small_document();
    first.meta()["who"] = "first";
    Writer second = small_document();
    second.meta()["who"] = "second";
    // Holds the result of the save run from inside the hook.
    tl::expected<void, QorvError> rival;
    int rivals = 0;
    // The hook fires once the first save holds its temporary. It clears itself first so the nested
    // save does not run it again, then starts the second save while the lock is held; the first
    // save then goes on.
    base::test_control::set_at(base::test_control::Point::temporary_locked, [&](std::string_view) {
        base::test_control::set(nullptr);
        rival = second.save(out);
        ++rivals;
        return 0;
    });
    auto saved = first.save(out);
    // Exactly one nested save ran.
    ASSERT_EQ(rivals, 1);
    ASSERT_TRUE(saved) << saved.error().to_string();
    ASSERT_FALSE(rival);
    // The refusal names the output path.
    EXPECT_EQ(rival.error().to_string(), "I/O error: another save to " + out + " is in progress");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.qorv"});
    expect_whole_document(out);
    auto opened = Reader::open(out);
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The output holds the first writer's document, so the refused save wrote nothing into it.
    EXPECT_EQ(opened->meta()->at("who"), "first");

    // Once the first is done the temporary is free again: a later save goes through.
    ASSERT_TRUE(second.save(out));
    EXPECT_EQ(Reader::open(out)->meta()->at("who"), "second");
}

// A temporary moved away after the save locked it (as a finishing save renames its own) is not written: the
// save opens the name again, and the moved file keeps its bytes.
TEST(SaveConcurrency, TemporaryRenamedAwayAfterLockingIsOpenedAgain) {
    testkit::TempDir dir;
    HookReset reset;
    // A file already sits at the temporary's name, and no save holds it.
    testkit::write_file(dir.file("a.qorv.tmp"), "somebody's finished file");
    int calls = 0;
    // On the first call the hook moves the temporary it was given elsewhere; the save notices and
    // opens the name again, which runs the hook a second time, hence calls == 2.
    base::test_control::set_at(base::test_control::Point::temporary_locked, [&](std::string_view temporary) {
        if (calls++ == 0)
            fs::rename(std::string(temporary), dir.file("elsewhere"));
        return 0;
    });
    Writer w = small_document();
    auto r = w.save(dir.file("a.qorv"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(calls, 2);
    // The moved file keeps its bytes: the save neither truncated nor wrote it.
    EXPECT_EQ(testkit::read_file(dir.file("elsewhere")), "somebody's finished file");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a.qorv", "elsewhere"}));
    expect_whole_document(dir.file("a.qorv"));
}

// Converting a document whose name is the output's temporary would save over the input: refused before
// anything is written, whichever name leads to the input.
TEST(SaveConcurrency, TemporaryThatIsTheInputIsRefused) {
    testkit::TempDir dir;
    const std::string input = dir.file("X.qorv.tmp");
    // The input is saved under "X.qorv.tmp", which is the temporary name of "X.qorv".
    ASSERT_TRUE(small_document().save(input));
    // A hard link gives the same file a second name, so the refusal must compare files, not only
    // path text.
    fs::create_hard_link(input, dir.file("link.qorv"));
    const std::string bytes = testkit::read_file(input);
    for (const std::string& from : {input, dir.file("link.qorv")}) {
        SCOPED_TRACE(from);
        auto reader = Reader::open(from);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto w = Writer::from_reader(*reader);
        ASSERT_TRUE(w) << w.error().to_string();
        auto r = w->save(dir.file("X.qorv"));
        ASSERT_FALSE(r);
        // Both names give the same message, naming the input by the path the file was first saved
        // under.
        EXPECT_EQ(r.error().to_string(), "I/O error: the output's temporary file is the input: " + input);
        EXPECT_EQ(testkit::read_file(input), bytes);
        // The output was never created, so nothing was written before the refusal.
        EXPECT_FALSE(fs::exists(dir.file("X.qorv")));
    }
}

}  // namespace
