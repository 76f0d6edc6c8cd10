// The typed record readers over a complete sample and over small files made for one case each.
#include <gtest/gtest.h>

#include <string>

#include <sqlite3.h>

#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Json;
using qorv::QorvError;
using qorv::Reader;

constexpr const char* kHead =
    "PRAGMA application_id = 1364152918; PRAGMA user_version = 500; CREATE TABLE qorv_meta(key TEXT, value TEXT);";

// Builds a database image from the given SQL and opens it from memory with default options; if
// opening fails, the error text is recorded as a non-fatal test failure.
Reader open_sql(const std::string& sql) {
    auto r = Reader::from_bytes(testkit::db_bytes(sql), {});
    if (!r) ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
}

// Puts the current schema and its sample rows into one SQL script, so every test that calls this
// gets a fresh, identical file.
Reader sample() { return open_sql(std::string(testkit::kSchema50) + std::string(testkit::kSample50)); }

TEST(TypedReaders, ReadTheWholeSampleInOrder) {
    Reader r = sample();
    auto doc = r.document();
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(doc->id, "doc1");
    EXPECT_EQ(doc->metadata["type"], "book");
    EXPECT_EQ(doc->year, 1999);
    // The sample's document has no rights value, so the field reads as an empty optional rather
    // than as JSON null.
    EXPECT_FALSE(doc->rights.has_value());

    auto units = r.units();
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 3u);
    EXPECT_EQ((*units)[0].id, "u1");
    EXPECT_EQ((*units)[0].anchor["printed"], "i");
    EXPECT_DOUBLE_EQ((*units)[1].confidence, 1.0);  // stored as the integer 1
    EXPECT_TRUE((*units)[1].words->is_array());

    auto fragments = r.fragments();
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->size(), 4u);
    EXPECT_EQ((*fragments)[1].section, Json::parse(R"({"title":"Romances"})"));
    EXPECT_EQ((*fragments)[2].search_text, "romance");

    auto sections = r.sections();
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections->size(), 2u);
    auto figures = r.figures();
    ASSERT_TRUE(figures);
    // The figure's image comes back as the stored reference string, not as image bytes.
    EXPECT_EQ(figures->at(0).image, "blob:p1.png");
    auto spaces = r.spaces();
    ASSERT_TRUE(spaces);
    ASSERT_EQ(spaces->size(), 1u);
    EXPECT_EQ(spaces->at(0).dims, 4);
    auto prov = r.provenance();
    ASSERT_TRUE(prov);
    ASSERT_EQ(prov->size(), 2u);
    EXPECT_EQ(prov->at(0).stage, "ocr");  // ordered by time first
    // A NULL duration in a provenance row reads as nullopt, not as zero.
    EXPECT_EQ(prov->at(1).ms, std::nullopt);
}

// A reader kept open between uses gives back the pages its reads left in the connection's cache.
TEST(TypedReaders, ReleasingTheCacheFreesItsPages) {
    testkit::TempDir tmp;
    const std::string ruta = tmp.file("muestra.qorv");
    testkit::make_sample50(ruta);
    auto r = Reader::open(ruta);
    ASSERT_TRUE(r) << r.error().to_string();
    // Reading units and fragments first fills the page cache; without these reads the starting
    // count could be zero and the strict less-than below could never hold.
    ASSERT_TRUE(r->units());
    ASSERT_TRUE(r->fragments());
    // Reports the pages the connection's cache uses right now; the peak value is required by the
    // sqlite3_db_status call but ignored, and the final 0 leaves the counters unreset.
    const auto usado = [&] {
        int ahora = 0, pico = 0;
        sqlite3_db_status(r->connection(), SQLITE_DBSTATUS_CACHE_USED, &ahora, &pico, 0);
        return ahora;
    };
    const int antes = usado();
    r->release_cache_memory();
    EXPECT_LT(usado(), antes) << "the connection's cache kept its pages";
    // Releasing memory must not close or spoil the connection, so a later read still succeeds.
    ASSERT_TRUE(r->units()) << "the reader reads on after its cache went";
}

TEST(TypedReaders, DocumentRow) {
    std::string table =
        "CREATE TABLE documents(id, kind, metadata, source_sha256, source_ref, mime, bytes, unit_count, duration,"
        " created, updated, title, authors, year, language, rights);";
    Reader empty = open_sql(kHead + table);
    // document_row keeps "table present but empty" apart from failure: it succeeds and holds no
    // row, while document() below turns the same absence into a NotFound error.
    auto row = empty.document_row();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->has_value());
    EXPECT_EQ(empty.document().error().to_string(), "not found: the file has no document row");

    // With no documents table at all, document() still gives NotFound rather than a query error.
    Reader none = open_sql(kHead);
    EXPECT_EQ(none.document().error().kind(), QorvError::Kind::NotFound);

    // With two document rows, document() returns the first inserted one, and its rights text is
    // parsed as JSON, so the stored '"libre"' becomes the JSON string libre.
    Reader two = open_sql(kHead + table +
                          "INSERT INTO documents VALUES ('first', 'document', '{}', 'x', NULL, 'm', 1, 0, NULL, 'c',"
                          " 'u', NULL, NULL, NULL, NULL, '\"libre\"');"
                          "INSERT INTO documents VALUES ('second', 'document', '{}', 'x', NULL, 'm', 1, 0, NULL, 'c',"
                          " 'u', NULL, NULL, NULL, NULL, NULL);");
    auto doc = two.document();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->id, "first");
    EXPECT_EQ(doc->rights, Json("libre"));

    // A NULL kind cannot decode into a string field, so the whole call fails with the decoder's
    // message wrapped as a bad document row.
    Reader bad = open_sql(kHead + table +
                          "INSERT INTO documents VALUES ('d', NULL, '{}', 'x', NULL, 'm', 1, 0, NULL, 'c', 'u', NULL,"
                          " NULL, NULL, NULL, NULL);");
    EXPECT_EQ(bad.document().error().to_string(), "invalid data: bad document row: invalid type: null, expected a string");
}

// Each case pairs a units insert with the exact error text expected; a single bad row fails the
// whole list rather than being skipped.
TEST(TypedReaders, DecodingFailuresEndTheWholeRead) {
    struct Case {
        const char* insert;
        const char* shown;
    } cases[] = {
        {"INSERT INTO units VALUES ('a', 'd', 1, '{}', '', NULL, NULL, NULL, NULL, NULL, 'r', 1, NULL, NULL, NULL, NULL),"
         "('b', 'd', 2.0, '{}', '', NULL, NULL, NULL, NULL, NULL, 'r', 1, NULL, NULL, NULL, NULL);",
         "invalid data: bad unit row: invalid type: floating point `2.0`, expected i64"},
        {"INSERT INTO units VALUES ('a', 'd', '3', '{}', '', NULL, NULL, NULL, NULL, NULL, 'r', 1, NULL, NULL, NULL, NULL);",
         "invalid data: bad unit row: invalid type: string \"3\", expected i64"},
        {"INSERT INTO units VALUES ('a', 'd', 1, '{}', '', NULL, NULL, NULL, NULL, NULL, 'r', 9e999, NULL, NULL, NULL, NULL);",
         "invalid data: bad unit row: invalid type: null, expected f64"},
    };
    for (const auto& c : cases) {
        // The schema's column types would convert these values; hack around them with untyped copies.
        Reader r = open_sql(std::string(kHead) +
                            "CREATE TABLE units(id, document, ord, anchor, text, notes, header, footer, image,"
                            " thumbnail, reader, confidence, printed, t0, t1, words);" + c.insert);
        auto got = r.units();
        ASSERT_FALSE(got) << c.insert;
        EXPECT_EQ(got.error().to_string(), c.shown);
    }
}

TEST(TypedReaders, LookUps) {
    Reader r = sample();
    // unit_by_ord succeeds with an empty optional when no unit has that number, as with 9 here.
    auto u2 = r.unit_by_ord(2);
    ASSERT_TRUE(u2);
    ASSERT_TRUE(u2->has_value());
    EXPECT_EQ((*u2)->id, "u2");
    auto u9 = r.unit_by_ord(9);
    ASSERT_TRUE(u9);
    EXPECT_FALSE(u9->has_value());

    auto f = r.fragment("f3");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ((*f)->n, 3);
    // Fragment ids are matched case-sensitively, so F3 finds nothing even though f3 exists.
    auto missing = r.fragment("F3");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    struct Case {
        std::vector<std::int64_t> numbers;
        std::vector<std::int64_t> found;
    } cases[] = {
        {{}, {}},
        {{3, 3, 7}, {3}},
        {{2, -1, 4, 1}, {1, 2, 4}},
        {{99}, {}},
    };
    for (const auto& c : cases) {
        auto map = r.fragments_by_n(c.numbers);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->size(), c.found.size());
        // at() throws if a key is absent, so a missing expected number fails the test instead of
        // reading a default entry.
        for (auto n : c.found) EXPECT_EQ(map->at(n).n, n);
    }

    auto s = r.space("m@4");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->has_value());
    EXPECT_EQ((*s)->task_prefixes, Json::parse(R"({"query":"q: "})"));
    // Space ids are matched case-sensitively as well.
    auto caps = r.space("M@4");
    ASSERT_TRUE(caps);
    EXPECT_FALSE(caps->has_value());
}

TEST(TypedReaders, UnitByOrdWithoutUnitOneGivesNone) {
    // Both units have ord 2 and none has ord 1; 'b' is inserted before 'a', so insertion order
    // cannot explain which unit is returned.
    Reader r = open_sql(std::string(kHead) +
                        "CREATE TABLE units(id, document, ord, anchor, text, notes, header, footer, image,"
                        " thumbnail, reader, confidence, printed, t0, t1, words);"
                        "INSERT INTO units VALUES ('b', 'd', 2, '{}', '', NULL, NULL, NULL, NULL, NULL, 'r', 1, NULL,"
                        " NULL, NULL, NULL), ('a', 'd', 2, '{}', '', NULL, NULL, NULL, NULL, NULL, 'r', 1, NULL, NULL,"
                        " NULL, NULL);");
    // No unit has ord 1, and the look-up does not fall back to the lowest existing number.
    auto one = r.unit_by_ord(1);
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->has_value());
    auto two = r.unit_by_ord(2);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)->id, "a");  // smallest id among units of that number
}

TEST(TypedReaders, ABadSpaceRowFailsEveryLookUp) {
    // The requested row 'good' is valid; only 'worse' stores dims as a real.
    Reader r = open_sql(std::string(kHead) +
                        "CREATE TABLE spaces(id, provider, model, version, dims, dtype, normalized, truncated_from,"
                        " modalities, task_prefixes, created);"
                        "INSERT INTO spaces VALUES ('good', 'p', 'm', NULL, 4, 'f32', 1, NULL, '[\"text\"]', NULL, NULL),"
                        "('worse', 'p', 'm', NULL, 2.0, 'f32', 1, NULL, '[]', NULL, NULL);");
    auto s = r.space("good");
    // The look-up fails although its own row is valid, so one undecodable row anywhere in the
    // spaces table spoils every space look-up.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "invalid data: bad space row: invalid type: floating point `2.0`, expected i64");
}

TEST(TypedReaders, MissingTablesReadAsNothing) {
    // A file without record tables reads as empty lists and absent look-ups, not as errors; the ->
    // dereferences rely on every call succeeding.
    Reader r = open_sql(kHead);
    EXPECT_TRUE(r.units()->empty());
    EXPECT_TRUE(r.sections()->empty());
    EXPECT_TRUE(r.fragments()->empty());
    EXPECT_TRUE(r.figures()->empty());
    EXPECT_TRUE(r.spaces()->empty());
    EXPECT_TRUE(r.provenance()->empty());
    EXPECT_TRUE(r.extensions()->empty());
    EXPECT_FALSE(r.unit_by_ord(1)->has_value());
    EXPECT_FALSE(r.fragment("x")->has_value());
    // fragments_by_n accepts a plain array here as well as a vector.
    std::int64_t n[] = {1};
    EXPECT_TRUE(r.fragments_by_n(n)->empty());
}

// The database's count of a table's rows is the length of the list its reader gives, in a current file, in
// a legacy one and for a table the file does not have.
TEST(TypedReaders, CountRowsIsTheLengthOfTheList) {
    struct Caso {
        std::string nombre;
        // Each case owns its Reader, moved in from the helper that opened it.
        Reader reader;
    };
    Caso casos[] = {
        {"current", sample()},
        {"legacy", open_sql(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4))},
        {"no tables", open_sql(kHead)},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        const Reader& r = c.reader;
        EXPECT_EQ(r.count_rows(qorv::tables::fragments), r.fragments()->size());
        EXPECT_EQ(r.count_rows(qorv::tables::figures), r.figures()->size());
        EXPECT_EQ(r.count_rows(qorv::tables::units), r.units()->size());
        EXPECT_EQ(r.count_rows(qorv::tables::provenance), r.provenance()->size());
    }
    // Pins the legacy count to 2, so the equality in the loop is not passing only because both
    // sides are zero.
    EXPECT_EQ(casos[1].reader.count_rows(qorv::tables::fragments), 2u);
}

}  // namespace
