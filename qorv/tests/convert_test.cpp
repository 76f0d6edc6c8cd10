// Tests of converting readable documents (current and legacy dialects) into a new writer: the meta map,
// records, spaces and vectors, blobs by their exact keys, the trigram choice, failures and the round trip.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/sha256.hpp"
#include "qorv/dump.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::QorvError;
using qorv::Reader;
using qorv::Writer;

// A current-dialect sample: schema and rows in one SQL script, which open_sql turns into file
// bytes.
const std::string kSample = std::string(testkit::kSchema50) + std::string(testkit::kSample50);
// The legacy dialect keeps its meta in a table `qorv` keyed by `clave`, as the meta cases below
// edit it.
const std::string kLegacy = std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4);
// The same legacy schema with a richer row set, including a `version` meta key.
const std::string kLegacyRich = std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4Rich);

// Builds a database image from SQL through the test kit and opens it from memory with default
// options. A failed open is reported without stopping the test.
Reader open_sql(const std::string& sql) {
    auto r = Reader::from_bytes(testkit::db_bytes(sql), {});
    if (!r)
        ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
}

// Opens bytes produced by Writer::finish, so a finished image is read back without touching disk.
Reader open_image(const std::string& image) {
    auto r = Reader::from_bytes(image, {});
    if (!r)
        ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
}

// Every test converts through Writer::from_reader; a failure is recorded with its error text.
Writer convert(const Reader& source) {
    auto w = Writer::from_reader(source);
    if (!w)
        ADD_FAILURE() << w.error().to_string();
    return std::move(*w);
}

// finish returns the new file as bytes. On failure the error is recorded and an empty string is
// returned.
std::string finished(Writer& w) {
    auto image = w.finish();
    if (!image)
        ADD_FAILURE() << image.error().to_string();
    return image ? *image : std::string();
}

// ---------------------------------------------------------------------------------------------------------
// Meta

TEST(ConvertMeta, BySourceVersion) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::string sql;
        Map expected;  // the writer's meta right after conversion
    };
    const Case cases[] = {
        {"current 5.0 keeps every key", kSample + "INSERT INTO qorv_meta VALUES ('custom', 'x');",
         Map{{"created", "2026-01-02T03:04:05Z"},
             {"custom", "x"},
             {"document_id", "doc1"},
             {"generator", "testkit"},
             {"profile", "core"},
             {"qorv_version", "5.0"}}},
        // A later minor is re-versioned like a legacy source: the copy is written in the 5.0 schema.
        {"current 5.1 is re-versioned",
         kSample + "UPDATE qorv_meta SET value = '5.1' WHERE key = 'qorv_version';"
                   "UPDATE qorv_meta SET value = 'other 2' WHERE key = 'generator';",
         Map{{"converted_from", "5.1"},
             {"created", "2026-01-02T03:04:05Z"},
             {"document_id", "doc1"},
             {"profile", "core"},
             {"qorv_version", "5.0"},
             {"source_generator", "other 2"}}},
        {"sealed source loses its seal",
         kSample + "INSERT INTO qorv_meta VALUES ('content_sha256', 'ab'), ('signer', 's'), ('signature', 'g');",
         Map{{"created", "2026-01-02T03:04:05Z"},
             {"document_id", "doc1"},
             {"generator", "testkit"},
             {"profile", "core"},
             {"qorv_version", "5.0"}}},
        {"legacy with a generator",
         kLegacy + "INSERT INTO qorv VALUES ('fts_pendiente', '1'), ('content_sha256', 'ab');",
         Map{{"converted_from", "4.0"},
             {"created", "2020-05-06T07:08:09Z"},
             {"perfil", "base"},
             {"qorv_version", "5.0"},
             {"source_generator", "orvenalis 4"}}},
        {"legacy with a version key", kLegacyRich,
         Map{{"converted_from", "4.0"},  // the reader's version: the key `version` is no version of the format
             {"created", "2019-03-04T05:06:07Z"},
             {"qorv_version", "5.0"},
             {"source_generator", "orvenalis 4.2"},
             {"version", "4.2"}}},
        {"legacy without a generator", kLegacy + "DELETE FROM qorv WHERE clave = 'generador';",
         Map{{"converted_from", "4.0"},
             {"created", "2020-05-06T07:08:09Z"},
             {"perfil", "base"},
             {"qorv_version", "5.0"}}},
    };
    // The writer's meta is checked after from_reader and before finish. A 5.0 source keeps every
    // key. A 5.1 or legacy source gains `converted_from` with the reader's version, moves its
    // generator to `source_generator`, and is set to "5.0". Seal keys are dropped in every case,
    // and so is the legacy `fts_pendiente`.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader source = open_sql(c.sql);
        Writer w = convert(source);
        EXPECT_EQ(w.meta(), c.expected);
        // seal() is false for every converted writer, including the one whose source carried
        // signature keys.
        EXPECT_FALSE(w.seal());
    }
}

// `generator` is missing from the meta right after a legacy source is converted, and finish fills
// it with the writer's own value. `document_id`, also absent from that meta, is present in the
// finished file.
TEST(ConvertMeta, LegacyGetsTheWritersGeneratorWhenFinished) {
    Writer w = convert(open_sql(kLegacy));
    auto meta = open_image(finished(w)).meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->at("generator"), "qorv-rs/0.1.0");
    EXPECT_EQ(meta->at("source_generator"), "orvenalis 4");
    EXPECT_EQ(meta->at("document_id"), "d4");
}

// ---------------------------------------------------------------------------------------------------------
// Content

// Every record reads back as the source's reader gives it, for both dialects.
TEST(ConvertContent, RecordsReadBackUnchanged) {
    // Runs once per sample, so the current dialect and both legacy ones are compared through the
    // same reader calls, one record set at a time.
    for (const std::string* sql : {&kSample, &kLegacy, &kLegacyRich}) {
        Reader source = open_sql(*sql);
        Writer w = convert(source);
        Reader copy = open_image(finished(w));
        // Comparing copy and source through the reader hides differences between dialects; only
        // what the reader returns has to survive.
        EXPECT_EQ(*copy.document(), *source.document());
        EXPECT_EQ(*copy.units(), *source.units());
        EXPECT_EQ(*copy.sections(), *source.sections());
        EXPECT_EQ(*copy.fragments(), *source.fragments());
        EXPECT_EQ(*copy.figures(), *source.figures());
        EXPECT_EQ(*copy.provenance(), *source.provenance());
        EXPECT_EQ(*copy.extensions(), *source.extensions());
        auto spaces = source.spaces();
        ASSERT_TRUE(spaces);
        EXPECT_EQ(*copy.spaces(), *spaces);
        // Vectors are compared space by space, using the source's own list of spaces.
        for (const qorv::Space& s : *spaces)
            EXPECT_EQ(*copy.vectors_of_space(s.id), *source.vectors_of_space(s.id)) << s.id;
        auto blobs = copy.blob_list();
        ASSERT_TRUE(blobs);
        EXPECT_EQ(*blobs, *source.blob_list());
    }
}

// The vectors' `document` column becomes the document's id and blob digests are computed anew.
TEST(ConvertContent, VectorDocumentsAndBlobDigestsAreRecomputed) {
    // A plain row copy would keep both changes. The expectations show that conversion writes the
    // document's id into every vector row and computes each blob digest from its bytes.
    Reader source = open_sql(kSample + "UPDATE vectors SET document = 'elsewhere'; UPDATE blobs SET sha256 = 'wrong';");
    Writer w = convert(source);
    // Reads the first column of the first row straight from the writer's open connection, before
    // finish. It gives "" when there is no row or the value is NULL.
    auto text = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(w.connection(), sql, -1, &stmt, nullptr), SQLITE_OK);
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    };
    // DISTINCT collapses all vector rows to one value, so "doc1" means no row kept "elsewhere".
    EXPECT_EQ(text("SELECT group_concat(DISTINCT document) FROM vectors"), "doc1");
    // "thumb" is the stored data of blob t1.png, as the blob test below expects.
    EXPECT_EQ(text("SELECT sha256 FROM blobs WHERE key = 't1.png'"), base::sha256_hex("thumb"));
    EXPECT_EQ(text("SELECT count(*) FROM vectors"), "4");
}

TEST(ConvertContent, F16SpaceIsCopiedByteForByteAndEncodesHalves) {
    // Adds a two-dimensional f16 space and one stored vector of four bytes, two per component.
    Reader source = open_sql(kSample +
                             "INSERT INTO spaces VALUES ('h@2', 'p', 'h', NULL, 2, 'f16', 1, NULL, '[\"text\"]', NULL, "
                             "NULL);"
                             "INSERT INTO vectors VALUES ('fragment', 'f1', 'h@2', 'doc1', X'FF7F0100');");
    Writer w = convert(source);
    const float v[] = {1.0f, -0.0f};
    // add_vector takes floats and encodes them in the space's f16 format, working on the converted
    // writer before finish.
    ASSERT_TRUE(w.add_vector(qorv::Target::Fragment, "f2", "h@2", v));
    Reader copy = open_image(finished(w));
    auto rows = copy.vectors_of_space("h@2");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // The source's bytes come back exactly as stored.
    EXPECT_EQ((*rows)[0].data, std::string("\xff\x7f\x01\x00", 4));
    // The added vector is two little-endian binary16 values: 1.0 is 0x3C00 and -0.0 is 0x8000, so
    // the sign of the zero is kept.
    EXPECT_EQ((*rows)[1].data, std::string("\x00\x3c\x00\x80", 4));
    auto space = copy.space("h@2");
    ASSERT_TRUE(space && *space);
    EXPECT_FALSE((*space)->created);  // absent in the source, absent in the copy
}

// Blobs are copied under their exact keys: one whose key starts with "blob:" keeps its own bytes, next to
// the blob stored under the rest of its key.
TEST(ConvertContent, BlobsKeepTheirExactKeys) {
    // Two extra blobs use the "blob:" prefix. One of them, "blob:p1.png", has the sample's
    // existing key p1.png as the rest of its key.
    Reader source = open_sql(kSample +
                             "INSERT INTO blobs VALUES ('blob:p1.png', 'image/x', 'x', X'0102'),"
                             "('blob:only', 'text/plain', 'x', CAST('own' AS BLOB));");
    Writer w = convert(source);
    Reader copy = open_image(finished(w));
    struct Case {
        const char* key;
        const char* mime;
        std::string data;
    };
    // Both keys of the p1.png pair must resolve to their own mime type and bytes, so the "blob:"
    // prefix is never stripped during lookup or copy.
    const Case cases[] = {{"blob:p1.png", "image/x", std::string("\x01\x02")},
                          {"p1.png", "image/png", std::string("\x89PNG")},
                          {"blob:only", "text/plain", "own"},
                          {"t1.png", "image/png", "thumb"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto b = copy.blob_exact(c.key);
        ASSERT_TRUE(b && *b);
        EXPECT_EQ((*b)->key, c.key);
        EXPECT_EQ((*b)->mime, c.mime);
        EXPECT_EQ((*b)->data, c.data);
    }
    auto digests = copy.blob_digests();
    auto listed = copy.blob_list();
    ASSERT_TRUE(digests && listed);
    ASSERT_EQ(digests->size(), 4u);
    // The two lists must line up entry by entry, and each listed digest must equal the freshly
    // computed one.
    for (std::size_t i = 0; i < digests->size(); ++i)
        EXPECT_EQ((*listed)[i].sha256, (*digests)[i].sha256) << (*listed)[i].key;  // recomputed, not copied
}

// The copy gets a trigram index only when the source has the `fragments_fts_trigram` table; the
// legacy sample gives false.
TEST(ConvertContent, TrigramChoiceFollowsTheSource) {
    struct Case {
        const char* name;
        std::string sql;
        bool trigram;
    };
    const Case cases[] = {
        {"current with trigram",
         kSample + "CREATE VIRTUAL TABLE fragments_fts_trigram USING fts5(text, content='fragments', "
                   "content_rowid='n', tokenize='trigram');",
         true},
        {"current without", kSample, false},
        {"legacy", kLegacy, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w = convert(open_sql(c.sql));
        EXPECT_EQ(w.trigram(), c.trigram);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Failures

TEST(ConvertFailures, SourceProblemsAreReturned) {
    // Conversion returns source problems as errors instead of a writer. A missing document row is
    // NotFound. A unit pointing to another document is a Sqlite error that carries SQLite's
    // foreign-key message.
    struct Case {
        const char* name;
        std::string sql;
        QorvError::Kind kind;
        std::string detail;
    };
    const Case cases[] = {
        {"no document row", kSample + "DELETE FROM documents;", QorvError::Kind::NotFound,
         "the file has no document row"},
        {"unit of another document", kSample + "UPDATE units SET document = 'other' WHERE id = 'u2';",
         QorvError::Kind::Sqlite, "FOREIGN KEY constraint failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader here is a temporary, so from_reader must be done with it before the statement
        // ends.
        auto w = Writer::from_reader(open_sql(c.sql));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind(), c.kind);
        EXPECT_EQ(w.error().detail(), c.detail);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Round trip

// A writer-made file converted, saved and read again has the same content hash.
TEST(ConvertRoundTrip, WriterMadeFilesKeepTheirContentHash) {
    for (const std::string* sql : {&kSample, &kLegacy, &kLegacyRich}) {
        testkit::TempDir dir;
        Writer first = convert(open_sql(*sql));
        // Turning trigram on in the first writer makes the saved file carry the trigram table, so
        // the second conversion is checked with that table present.
        first.set_trigram(true);
        ASSERT_TRUE(first.save(dir.file("f.qorv")));

        // The saved file is opened from disk and dumped. It is then converted again and saved
        // beside itself, and that second copy is read back from bytes.
        auto original = Reader::open(dir.file("f.qorv"));
        ASSERT_TRUE(original) << original.error().to_string();
        auto original_dump = original->dump();
        ASSERT_TRUE(original_dump) << original_dump.error().to_string();

        Writer again = convert(*original);
        ASSERT_TRUE(again.save(dir.file("g.qorv")));
        auto copy = Reader::from_bytes(testkit::read_file(dir.file("g.qorv")), {});
        ASSERT_TRUE(copy);
        auto copy_dump = copy->dump();
        ASSERT_TRUE(copy_dump) << copy_dump.error().to_string();
        // The content hashes of the two dumps must match, so re-converting a writer-made file
        // changes nothing the hash covers, for all three samples.
        EXPECT_EQ(qorv::content_hash(*copy_dump), qorv::content_hash(*original_dump));
    }
}

}  // namespace
