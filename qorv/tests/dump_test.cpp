// The document dump (members, row orders, vectors summary, full-text settings, failures) and the content
// hash, over small documents made from SQL at run time in both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "qorv/canon.hpp"
#include "qorv/dump.hpp"
#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

using base::Json;
using qorv::QorvError;
using qorv::Reader;

// The smallest heads of a format-5 and a legacy file that open.
constexpr std::string_view kCurrent =
    "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
    "CREATE TABLE qorv_meta (key TEXT, value TEXT);\n";
constexpr std::string_view kLegacy =
    "PRAGMA user_version = 400; CREATE TABLE qorv (clave, valor); CREATE TABLE documentos (id);\n";

// The SHA-256 of empty input.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each call builds a new string, so a case can append its own SQL to the format-5 schema and
// sample rows without touching another case.
std::string sample50() {
    return std::string(testkit::kSchema50) + std::string(testkit::kSample50);
}
// Uses the same legacy schema as legacy4_rich(); only the inserted rows differ.
std::string legacy4() {
    return std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4);
}
// LegacyRowsAreTranslated and the storage tests read this richer row set, which covers vector
// targets, blobs and provenance.
std::string legacy4_rich() {
    return std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4Rich);
}

// Opens a document made in memory from SQL text.
tl::expected<Reader, QorvError> open_sql(std::string_view sql, const qorv::ReaderOptions& options = {}) {
    // The document never touches disk: the SQL is turned into database bytes and opened from
    // memory. Default options apply unless a case passes its own, as AFailingReadEndsTheDump does
    // with a length limit.
    return Reader::from_bytes(testkit::db_bytes(sql), options);
}

// The streamed dump and hash of a document equal the text and hash of its whole-value dump (the oracle).
void expect_streamed_equal(const Reader& reader, const Json& dump) {
    // The oracle text comes from writing the whole dump value canonically.
    std::string whole;
    qorv::write_canonical(dump, whole);
    std::string streamed;
    // The streamed text is the concatenation of every piece handed to the sink. The comparison
    // therefore holds however the writer splits its output.
    auto written = qorv::write_dump(reader, [&](std::string_view piece) { streamed.append(piece); });
    // ASSERT_TRUE here returns only from this helper, so a failed stream skips the hash check, but
    // the calling test goes on.
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(streamed, whole);
    // The document hash is computed from the reader, not from the dump value. Its equality with
    // content_hash of the dump ties the two paths together.
    auto hash = qorv::document_content_hash(reader);
    ASSERT_TRUE(hash) << hash.error().to_string();
    EXPECT_EQ(*hash, qorv::content_hash(dump));
}

// The dump of an opened document (checked against the streamed one); a failure to open or dump is a test failure and
// gives null.
Json dump_of(const tl::expected<Reader, QorvError>& reader) {
    // A document that fails to open or dump is reported and gives null. The caller then goes on
    // and fails its own comparisons instead of stopping the test.
    if (!reader) {
        ADD_FAILURE() << "open: " << reader.error().to_string();
        return nullptr;
    }
    auto dump = reader->dump();
    if (!dump) {
        ADD_FAILURE() << "dump: " << dump.error().to_string();
        return nullptr;
    }
    // Every test that gets its dump through dump_sql or dump_file therefore also checks the
    // streamed text and hash of that document.
    expect_streamed_equal(*reader, *dump);
    return *dump;
}

// Dumps a document built in memory from SQL, with default reader options.
Json dump_sql(std::string_view sql) {
    return dump_of(open_sql(sql));
}
// Dumps a document stored at a path on disk; SameContentStoredDifferently also passes gzip-wrapped
// files here.
Json dump_file(const std::string& path) {
    return dump_of(Reader::open(path));
}

// Malformed expected JSON in a case is reported as a test failure and gives null, so that case's
// comparison fails too.
Json parse(std::string_view text) {
    auto value = base::parse_json(text);
    if (!value) {
        ADD_FAILURE() << "bad JSON in test: " << text;
        return nullptr;
    }
    return *value;
}

// Tests compare canonical texts rather than Json values, so member order and number kind (1
// against 1.0) both count.
std::string canonical_text(const Json& value) {
    std::string out;
    qorv::write_canonical(value, out);
    return out;
}

// An SQL string literal of a text.
std::string sql_text(std::string_view text) {
    // Each single quote is doubled and the whole is wrapped in quotes. For example, it's becomes
    // 'it''s', which the UPDATE of the stored statement can embed safely.
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// The member `key` of every element of an array.
Json pluck(const Json& array, const std::string& key) {
    // A row that lacks the member gives the string "<absent>" in its place. The result keeps one
    // element per row, so cases can check that a member such as document was removed from every
    // row.
    Json out = Json::array();
    for (const Json& e : array)
        out.push_back(e.contains(key) ? e.at(key) : Json("<absent>"));
    return out;
}

// SQL that reinserts every row of `table` in the reverse of its stored order.
std::string reversed(std::string_view table) {
    // The rows are copied into a temporary table in descending rowid order, then deleted and
    // inserted back from it. The content stays the same, but the stored order runs in reverse, so
    // the dump must not depend on insertion order.
    std::string t(table);
    return "CREATE TEMP TABLE r AS SELECT * FROM " + t + " ORDER BY rowid DESC; DELETE FROM " + t + "; INSERT INTO " +
           t + " SELECT * FROM r; DROP TABLE r;\n";
}

// ---------------------------------------------------------------------------------------------------------
// The whole dump

TEST(Dump, SmallDocumentInFull) {
    // The INSERT gives ms the value 0.1234567 although the column is declared INTEGER. SQLite
    // keeps it as a real because it cannot be stored as an integer without loss, so the dump must
    // report a double.
    std::string sql =
        std::string(kCurrent) +
        "CREATE TABLE spaces (id TEXT, dims INTEGER, modalities TEXT);"
        "CREATE TABLE vectors (target, id, space, data);"
        "CREATE TABLE blobs (key TEXT, mime TEXT, data BLOB);"
        "CREATE TABLE provenance (document TEXT, stage TEXT, ms INTEGER, at TEXT);"
        "CREATE TABLE extensions (name TEXT, version TEXT, required INTEGER);"
        "INSERT INTO qorv_meta VALUES ('qorv_version', '5.0'), ('b', 'x'), ('signer', 'k');"
        "INSERT INTO spaces VALUES ('s', 4, '[\"text\"]');"
        "INSERT INTO vectors VALUES ('unit', 'u1', 's', X'0000803F'), ('fragment', 'f1', 's', X'00000040');"
        "INSERT INTO blobs VALUES ('k', 'text/plain', X'616263');"
        "INSERT INTO provenance VALUES ('d', 'ocr', 0.1234567, 't'), ('d', 'ocr', -3, 't');"
        "INSERT INTO extensions VALUES ('x.y', '1', 0);";
    // Members are sorted by name, and missing tables give null, [] or an fts object with a null
    // tokenizer. Provenance rows sort by canonical bytes: ..."ms":-3 comes before ..."ms":0.123457
    // because '-' is below '0'. The value 0.1234567 appears as 0.123457. The blob shows its length
    // and digest instead of its data, and the vectors show a count and digest for each space.
    const std::string expected =
        R"({"blobs":[{"bytes":3,"key":"k","mime":"text/plain",)"
        R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}],"document":null,)"
        R"("extensions":[{"name":"x.y","required":0,"version":"1"}],"figures":[],"fragments":[],)"
        R"("fts":{"tokenizer":null,"trigram":false},"meta":{"b":"x","qorv_version":"5.0","signer":"k"},)"
        R"("provenance":[{"at":"t","detail":null,"model":null,"ms":-3,"provider":null,"stage":"ocr"},)"
        R"({"at":"t","detail":null,"model":null,"ms":0.123457,"provider":null,"stage":"ocr"}],)"
        R"("qorv_version":"5.0","sections":[],"spaces":[{"created":null,"dims":4,"dtype":null,"id":"s",)"
        R"("modalities":["text"],"model":null,"normalized":null,"provider":null,"task_prefixes":null,)"
        R"("truncated_from":null,"version":null}],"units":[],)"
        R"("vectors":{"s":{"count":2,"sha256":"cec62291c7d5e97447562503965c17a32c0c4bdb5696725f2225aa37afc61e28"}}})";
    // dump_sql has already checked the streamed text and hash against this value.
    Json dump = dump_sql(sql);
    EXPECT_EQ(canonical_text(dump), expected);
    // The same text without "signer", hashed by an independent tool.
    EXPECT_EQ(qorv::content_hash(dump), "2523c38c354b7fb153b83947637f6a4687d0d0622c43bb02f47e00020713aca0");
    // Number kinds survive: an unsigned count, a negative signed integer, a double.
    EXPECT_TRUE(dump["vectors"]["s"]["count"].is_number_unsigned());
    // The -3 must stay a signed integer, not become unsigned or a double.
    EXPECT_TRUE(dump["provenance"][0]["ms"].is_number_integer() && !dump["provenance"][0]["ms"].is_number_unsigned());
    // The real stored in the INTEGER column comes through as a double.
    EXPECT_TRUE(dump["provenance"][1]["ms"].is_number_float());
}

// The expected names are in byte order, the same order the dump's member iteration must give.
TEST(Dump, IsCanonicalWithMembersInOrder) {
    const std::vector<std::string> current = {"blobs",  "document", "extensions", "figures",      "fragments",
                                              "fts",    "meta",     "provenance", "qorv_version", "sections",
                                              "spaces", "units",    "vectors"};
    std::vector<std::string> legacy = current;
    // Index 6 puts "legacy" after "fts" and before "meta", so the legacy list stays in byte order
    // too.
    legacy.insert(legacy.begin() + 6, "legacy");
    // members is a reference; both vectors are declared before the array and outlive it.
    struct Case {
        const char* name;
        std::string sql;
        const std::vector<std::string>& members;
    } cases[] = {
        {"format 5 sample", sample50(), current},
        {"format 5, meta table only", std::string(kCurrent), current},
        {"legacy sample", legacy4(), legacy},
        {"legacy rich sample", legacy4_rich(), legacy},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json dump = dump_sql(c.sql);
        // The compact text tells the number kinds apart (1 and 1.0), which value equality does not.
        EXPECT_EQ(base::compact_json(qorv::canonicalize(dump)), base::compact_json(dump));
        std::vector<std::string> keys;
        // The member names are collected in the order the dump value iterates them, which must
        // equal the expected sorted list.
        for (const auto& item : dump.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, c.members);
    }
}

// One member of a dump, picked by a JSON pointer and, for arrays of rows, one member of each row.
TEST(Dump, Members) {
    // no_doc_tables has only the meta table and one row. documents_table adds an empty documents
    // table, so "no table" and "no rows" can be told apart, and both give a null document.
    const std::string no_doc_tables = std::string(kCurrent) + "INSERT INTO qorv_meta VALUES ('a', 'b');";
    const std::string documents_table =
        std::string(kCurrent) + "CREATE TABLE documents (id TEXT, kind TEXT, title TEXT, document TEXT, rights TEXT);";
    // In the cases below, units sort by ord and then id: ('b',1), ('c',1), ('a',2), ('d',10).
    // Sections sort by id as text, giving s1, s10, s2. Fragments sort by n as a number, with -1
    // first. Among documents, the one with the lowest rowid, 3, is chosen. A blob with NULL data
    // shows 0 bytes and the digest of empty input.
    struct Case {
        const char* name;
        std::string sql;
        const char* pointer;
        std::string pluck;     // when set, the array at `pointer` reduced to this member of each row
        const char* expected;  // JSON text; "absent" when the pointer must not resolve
    } cases[] = {
        {"format 5 without qorv_version: null", no_doc_tables, "/qorv_version", "", "null"},
        {"format 5 has no legacy member", no_doc_tables, "/legacy", "", "absent"},
        {"format 5 version comes from meta",
         std::string(kCurrent) + "INSERT INTO qorv_meta VALUES ('qorv_version', '5.3');", "/qorv_version", "",
         "\"5.3\""},
        {"legacy: version from user_version 400", legacy4(), "/qorv_version", "", "\"4.0\""},
        {"legacy: version from user_version 401", std::string(kLegacy) + "PRAGMA user_version = 401;", "/qorv_version",
         "", "\"4.1\""},
        {"legacy: version from meta", std::string(kLegacy) + "INSERT INTO qorv VALUES ('qorv_version', '4.7');",
         "/qorv_version", "", "\"4.7\""},
        {"legacy member", legacy4(), "/legacy", "", "true"},
        {"meta as strings, seal members kept",
         std::string(kCurrent) +
             "INSERT INTO qorv_meta VALUES ('signature', 's'), ('content_sha256', 'c'), ('signer', 'k');",
         "/meta", "", R"({"content_sha256":"c","signature":"s","signer":"k"})"},
        {"no documents table", no_doc_tables, "/document", "", "null"},
        {"empty documents table", documents_table, "/document", "", "null"},
        {"several documents: lowest rowid",
         documents_table + "INSERT INTO documents(rowid, id) VALUES (7, 'a'), (3, 'z'), (5, 'm');", "/document/id", "",
         "\"z\""},
        {"documents row keeps a document member",
         documents_table + "INSERT INTO documents(id, document) VALUES ('a', 'x');", "/document", "",
         R"({"authors":null,"bytes":null,"created":null,"duration":null,"id":"a","kind":null,"language":null,)"
         R"("metadata":null,"mime":null,"rights":null,"source_ref":null,"source_sha256":null,"title":null,)"
         R"("unit_count":null,"updated":null,"year":null})"},
        {"units by ord then id",
         std::string(kCurrent) + "CREATE TABLE units (id TEXT, ord INTEGER);"
                                 "INSERT INTO units VALUES ('a', 2), ('c', 1), ('b', 1), ('d', 10);",
         "/units", "id", R"(["b","c","a","d"])"},
        {"units lose document", sample50(), "/units", "document", R"(["<absent>","<absent>","<absent>"])"},
        {"sections by id, without document",
         std::string(kCurrent) + "CREATE TABLE sections (id TEXT, document TEXT);"
                                 "INSERT INTO sections VALUES ('s2', 'd'), ('s10', 'd'), ('s1', 'd');",
         "/sections", "id", R"(["s1","s10","s2"])"},
        {"sections lose document", sample50(), "/sections", "document", R"(["<absent>","<absent>"])"},
        {"fragments by n",
         std::string(kCurrent) + "CREATE TABLE fragments (n INTEGER, id TEXT);"
                                 "INSERT INTO fragments VALUES (10, 'a'), (9, 'b'), (-1, 'c');",
         "/fragments", "id", R"(["c","b","a"])"},
        {"fragments lose document", sample50(), "/fragments", "document",
         R"(["<absent>","<absent>","<absent>","<absent>"])"},
        {"figures by id",
         std::string(kCurrent) + "CREATE TABLE figures (id TEXT); INSERT INTO figures VALUES ('b'), ('a');", "/figures",
         "id", R"(["a","b"])"},
        {"figures lose document", sample50(), "/figures", "document", R"(["<absent>"])"},
        {"spaces by id",
         std::string(kCurrent) + "CREATE TABLE spaces (id TEXT); INSERT INTO spaces VALUES ('z'), ('a');", "/spaces",
         "id", R"(["a","z"])"},
        {"blobs by key",
         std::string(kCurrent) + "CREATE TABLE blobs (key TEXT, mime TEXT, data BLOB);"
                                 "INSERT INTO blobs VALUES ('b', 'x/y', X'01'), ('a', 'x/y', NULL);",
         "/blobs", "",
         R"([{"bytes":0,"key":"a","mime":"x/y",)"
         R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
         R"({"bytes":1,"key":"b","mime":"x/y",)"
         R"("sha256":"4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"}])"},
        {"blobs: digests of the data", sample50(), "/blobs", "sha256",
         R"(["0f4636c78f65d3639ece5a064b5ae753e3408614a14fb18ab4d7540d2c248543",)"
         R"("05eeec2d70845694d3ba89ad9e1c34b6b4d806275c3c63b84241a40ae4591ca4"])"},
        {"extensions by name",
         std::string(kCurrent) + "CREATE TABLE extensions (name TEXT, version TEXT, required INTEGER);"
                                 "INSERT INTO extensions VALUES ('b', '1', 0), ('a', '2', 0);",
         "/extensions", "", R"([{"name":"a","required":0,"version":"2"},{"name":"b","required":0,"version":"1"}])"},
        {"a column the table lacks is null",
         std::string(kCurrent) + "CREATE TABLE units (id TEXT); INSERT INTO units VALUES ('u');", "/units/0/text", "",
         "null"},
        {"JSON-text columns parsed", sample50(), "/units/1/notes", "", R"({"a":1})"},
        {"no units table", no_doc_tables, "/units", "", "[]"},
        {"no sections table", no_doc_tables, "/sections", "", "[]"},
        {"no fragments table", no_doc_tables, "/fragments", "", "[]"},
        {"no figures table", no_doc_tables, "/figures", "", "[]"},
        {"no spaces table", no_doc_tables, "/spaces", "", "[]"},
        {"no vectors table", no_doc_tables, "/vectors", "", "{}"},
        {"no blobs table", no_doc_tables, "/blobs", "", "[]"},
        {"no provenance table", no_doc_tables, "/provenance", "", "[]"},
        {"no extensions table", no_doc_tables, "/extensions", "", "[]"},
        {"legacy: no extensions table", legacy4(), "/extensions", "", "[]"},
    };
    // Each case builds its own document, so one case's tables never reach another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json dump = dump_sql(c.sql);
        // The JSON pointer is built from the case text. contains() tests whether it resolves
        // without throwing.
        Json::json_pointer pointer(c.pointer);
        // "absent" is a marker rather than JSON text: for such a case, the member must not exist
        // at all.
        if (std::string_view(c.expected) == "absent") {
            EXPECT_FALSE(dump.contains(pointer));
            continue;
        }
        // ASSERT_TRUE returns from the whole test, so the first case whose pointer fails to
        // resolve stops the cases after it.
        ASSERT_TRUE(dump.contains(pointer));
        // An empty pluck compares the whole value. Otherwise, one member is taken from each row of
        // the array.
        Json got = c.pluck.empty() ? dump.at(pointer) : pluck(dump.at(pointer), c.pluck);
        EXPECT_EQ(canonical_text(got), canonical_text(parse(c.expected)));
    }
}

// All cases read one dump of the rich legacy sample. Rows come back under the current names, and
// legacy vector targets are translated. Stored values such as the provenance stage "vectores" pass
// through as they are. Units sort by ord, 1 to 4, not by id, which is why "d" comes first.
TEST(Dump, LegacyRowsAreTranslated) {
    struct Case {
        const char* pointer;
        std::string pluck;
        const char* expected;
    } cases[] = {
        {"/document/kind", "", "\"slides\""},
        {"/document/id", "", "\"d7\""},
        {"/units", "id", R"(["d","a","b","c"])"},
        {"/units", "ord", "[1,2,3,4]"},
        {"/units", "document", R"(["<absent>","<absent>","<absent>","<absent>"])"},
        {"/units/1/anchor/type", "", "\"page\""},
        {"/fragments", "document", R"(["<absent>","<absent>"])"},
        {"/spaces/0/modalities", "", R"(["text","image","audio"])"},
        {"/provenance", "stage", R"(["ocr","vectores"])"},
        {"/provenance", "document", R"(["<absent>","<absent>"])"},
        {"/blobs", "key", R"(["fuente.pdf","m1.png","p2.png"])"},
        {"/blobs", "sha256",
         R"(["315d429b7714cedb6ad04ac31240145257692630457f3c88253c5beceac76027",)"
         R"("4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a",)"
         R"("0f4636c78f65d3639ece5a064b5ae753e3408614a14fb18ab4d7540d2c248543"])"},
        // Stored targets unidad, fragmento, figura, Unidad: translated and ordered Unidad, figure, fragment, unit.
        {"/vectors", "",
         R"({"e1":{"count":4,"sha256":"e08548f416ea2d56d989115f2397aba6867242283669b353a8c9bb0e4ba314b8"}})"},
        {"/fts", "", R"({"tokenizer":"unicode61","trigram":false})"},
        {"/legacy", "", "true"},
        {"/meta", "", R"({"created":"2019-03-04T05:06:07Z","generator":"orvenalis 4.2","version":"4.2"})"},
    };
    // One dump serves every case; dump_sql already checks its streamed form once.
    Json dump = dump_sql(legacy4_rich());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer);
        Json::json_pointer pointer(c.pointer);
        ASSERT_TRUE(dump.contains(pointer));
        // The same pointer-and-pluck comparison as in Members.
        Json got = c.pluck.empty() ? dump.at(pointer) : pluck(dump.at(pointer), c.pluck);
        EXPECT_EQ(canonical_text(got), canonical_text(parse(c.expected)));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Provenance order

TEST(Dump, ProvenanceOrderedByCanonicalBytes) {
    // The provenance table has every member column, so the rows differ only where a case puts
    // values.
    const std::string head = std::string(kCurrent) +
                             "CREATE TABLE provenance (document TEXT, stage TEXT, provider TEXT, model TEXT, "
                             "detail TEXT, ms INTEGER, at TEXT);";
    // Rows are written in the reverse of the expected order where that matters, so the dump's
    // sort, not insertion order, decides. For example, "ms":10 sorts before "ms":9 because the
    // byte '1' is below '9'.
    struct Case {
        const char* name;
        const char* rows;  // VALUES list
        const char* member;
        const char* expected;
    } cases[] = {
        {"ms 10 before ms 9", "('d', 'ocr', 'p', 'm', NULL, 9, 't'), ('d', 'ocr', 'p', 'm', NULL, 10, 't')", "ms",
         "[10,9]"},
        {"ms 10 before ms 9, other insertion order",
         "('d', 'ocr', 'p', 'm', NULL, 10, 't'), ('d', 'ocr', 'p', 'm', NULL, 9, 't')", "ms", "[10,9]"},
        // Byte order puts U+FFFF (EF BF BF) before U+10000 (F0 ...); UTF-16 order would not.
        {"bytes, not UTF-16 units",
         "('d', x'F0908080', NULL, NULL, NULL, NULL, 't'), ('d', x'EFBFBF', NULL, NULL, NULL, NULL, 't')", "stage",
         "[\"\xEF\xBF\xBF\",\"\xF0\x90\x80\x80\"]"},
        {"document member removed before comparing",
         "('z', 'b', NULL, NULL, NULL, NULL, 't'), ('a', 'c', NULL, NULL, NULL, NULL, 't')", "stage", R"(["b","c"])"},
        {"equal rows all kept", "('a', 's', NULL, NULL, NULL, 1, 't'), ('b', 's', NULL, NULL, NULL, 1, 't')",
         "document", R"(["<absent>","<absent>"])"},
        {"detail parsed and compared canonically",
         R"(('d', 's', NULL, NULL, '{"b":1,"a":2}', NULL, 't'), ('d', 's', NULL, NULL, '{"a":1}', NULL, 't'))",
         "detail", R"([{"a":1},{"a":2,"b":1}])"},
    };
    // In the case where the document member is removed first, ('z','b') sorts before ('a','c');
    // keeping the document member would reverse that. Rows equal after removal are both kept. The
    // detail '{"b":1,"a":2}' is parsed and sorted into {"a":2,"b":1}, so it follows {"a":1}.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Text stored as blobs would read as base64: cast the hex values to text first.
        std::string sql = head + "INSERT INTO provenance VALUES " + c.rows + ";" +
                          "UPDATE provenance SET stage = CAST(stage AS TEXT);";
        // The SQL includes the cast, so the hex-literal stages reach the dump as strings.
        Json dump = dump_sql(sql);
        EXPECT_EQ(canonical_text(pluck(dump["provenance"], c.member)), canonical_text(parse(c.expected)));
    }
}

// Calls rows_without_document directly. Each result pair holds the row's canonical text and its
// value. The cases show that input order is kept, with no sorting. Only a top-level document
// member is dropped, and non-object rows pass through unchanged.
TEST(Dump, RowsWithoutDocument) {
    struct Case {
        const char* name;
        const char* rows;
        std::vector<std::pair<std::string, std::string>> expected;  // (text, value as JSON text)
    } cases[] = {
        {"document removed, members ordered, double rounded",
         R"([{"document":"d","b":1.0000004,"a":-2}])",
         {{R"({"a":-2,"b":1})", R"({"a":-2,"b":1})"}}},
        {"order kept, rows without document unchanged",
         R"([{"z":1},{"a":null}])",
         {{R"({"z":1})", R"({"z":1})"}, {R"({"a":null})", R"({"a":null})"}}},
        {"only the top-level member removed",
         R"([{"detail":{"document":1}}])",
         {{R"({"detail":{"document":1}})", R"({"detail":{"document":1}})"}}},
        {"a value that is no object passes through", R"([2.5, "x"])", {{"2.5", "2.5"}, {R"("x")", R"("x")"}}},
        {"no rows", "[]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Json> rows;
        // The parsed array is copied element by element into the vector the function takes.
        for (const Json& row : parse(c.rows))
            rows.push_back(row);
        auto pairs = qorv::rows_without_document(rows);
        // The size must match before the loop indexes both vectors.
        ASSERT_EQ(pairs.size(), c.expected.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(pairs[i].first, c.expected[i].first);
            // The value is compared too, showing it was rounded like the text: 1.0000004 gives 1
            // in both.
            EXPECT_EQ(base::compact_json(pairs[i].second), c.expected[i].second);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Vectors summary

TEST(VectorsSummary, Cases) {
    // The vectors table has a document column, which the summary leaves out. legacy_vectors holds
    // the same data under the legacy table and column names.
    const std::string vectors = std::string(kCurrent) + "CREATE TABLE vectors (target, id, space, document, data);";
    const std::string legacy_vectors =
        std::string(kLegacy) + "CREATE TABLE vectores (objetivo, id, espacio, documento, valores);";
    // Within a space, rows are hashed in byte order of target and then id. "fragment" comes before
    // "unit", and "u10" before "u9", so X'10' is hashed before X'09'. A NULL target or id sorts as
    // the empty text, so both NULL cases hash X'02' before X'03' and give the same digest. A space
    // listed in spaces but without vector rows gets no member.
    struct Case {
        const char* name;
        std::string sql;
        std::string expected;
    } cases[] = {
        {"no vectors table", std::string(kCurrent), "{}"},
        {"empty vectors table", vectors, "{}"},
        {"one member per space with rows",
         vectors + "CREATE TABLE spaces (id TEXT); INSERT INTO spaces VALUES ('a'), ('b'), ('c');"
                   "INSERT INTO vectors VALUES ('unit', 'u1', 'b', 'd', X'02'), ('unit', 'u1', 'a', 'd', X'01');",
         R"({"a":{"count":1,"sha256":"4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"},)"
         R"("b":{"count":1,"sha256":"dbc1b4c900ffe48d575b5da5c638040125f65db0fe3e24494b76ea986457d986"}})"},
        {"fragment data hashed before unit data",
         vectors + "INSERT INTO vectors VALUES ('unit', 'u1', 's', 'd', X'0000803F'), ('fragment', 'f1', 's', 'd', "
                   "X'00000040');",
         R"({"s":{"count":2,"sha256":"cec62291c7d5e97447562503965c17a32c0c4bdb5696725f2225aa37afc61e28"}})"},
        {"same rows inserted the other way round",
         vectors + "INSERT INTO vectors VALUES ('fragment', 'f1', 's', 'd', X'00000040'), ('unit', 'u1', 's', 'd', "
                   "X'0000803F');",
         R"({"s":{"count":2,"sha256":"cec62291c7d5e97447562503965c17a32c0c4bdb5696725f2225aa37afc61e28"}})"},
        {"ids compared bytewise",
         vectors + "INSERT INTO vectors VALUES ('unit', 'u9', 's', 'd', X'09'), ('unit', 'u10', 's', 'd', X'10');",
         R"({"s":{"count":2,"sha256":"7d773ae93d86b415303e01dd4c5dca00febc5c74a6e497237405668df89f7c5b"}})"},
        {"NULL data counts and adds no bytes",
         vectors + "INSERT INTO vectors VALUES ('unit', 'u1', 's', 'd', NULL), ('unit', 'u2', 's', 'd', X'AB');",
         R"({"s":{"count":2,"sha256":"087d80f7f182dd44f184aa86ca34488853ebcc04f0c60d5294919a466b463831"}})"},
        {"all data NULL: digest of nothing",
         vectors + "INSERT INTO vectors VALUES ('unit', 'u1', 's', 'd', NULL), ('unit', 'u2', 's', 'd', NULL);",
         R"({"s":{"count":2,"sha256":")" + std::string(kEmptySha) + R"("}})"},
        {"numbers add no bytes, text adds its bytes",
         vectors + "INSERT INTO vectors VALUES ('unit', 'a', 's', 'd', 5), ('unit', 'b', 's', 'd', 1.5), "
                   "('unit', 'c', 's', 'd', 'xy');",
         R"({"s":{"count":3,"sha256":"769a4e6d0003189c7e96c5d9b7e810a0d11c3a12832527ec94b0f86d277f51ca"}})"},
        {"NULL space is the empty key", vectors + "INSERT INTO vectors VALUES ('unit', 'u', NULL, 'd', X'01');",
         R"({"":{"count":1,"sha256":"4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"}})"},
        {"NULL target sorts as the empty text",
         vectors + "INSERT INTO vectors VALUES ('unit', 'a', 's', 'd', X'03'), (NULL, 'b', 's', 'd', X'02');",
         R"({"s":{"count":2,"sha256":"ee9040f65c341855e070ff438eb0ea9d5b831b2a2c270fb7ef592d750408e3b3"}})"},
        {"NULL id sorts as the empty text",
         vectors + "INSERT INTO vectors VALUES ('unit', 'a', 's', 'd', X'03'), ('unit', NULL, 's', 'd', X'02');",
         R"({"s":{"count":2,"sha256":"ee9040f65c341855e070ff438eb0ea9d5b831b2a2c270fb7ef592d750408e3b3"}})"},
        {"table without space and data columns",
         std::string(kCurrent) +
             "CREATE TABLE vectors (target, id); INSERT INTO vectors VALUES ('unit', 'a'), ('unit', 'b');",
         R"({"":{"count":2,"sha256":")" + std::string(kEmptySha) + R"("}})"},
        // Stored unidad, unir, Unidad, figura: translated unit, unir, Unidad, figure; ordered Unidad figure unir unit.
        {"legacy targets translated before sorting",
         legacy_vectors +
             "INSERT INTO vectores VALUES ('unidad', 'a', 'e', 'd', X'01'), ('unir', 'a', 'e', 'd', X'02'),"
             "('Unidad', 'a', 'e', 'd', X'03'), ('figura', 'a', 'e', 'd', X'04');",
         R"({"e":{"count":4,"sha256":"468903d46891bbbb91ded0863934343f0085a2a6c7db95107b86585214342d7b"}})"},
        {"format 5 targets not translated",
         vectors + "INSERT INTO vectors VALUES ('unir', 'a', 's', 'd', X'02'), ('unidad', 'a', 's', 'd', X'01');",
         R"({"s":{"count":2,"sha256":"a12871fee210fb8619291eaea194581cbd2531e4b23759d225f6806923f63222"}})"},
    };
    // For legacy rows, unidad becomes unit and figura becomes figure, while unir and Unidad stay
    // as they are, since matching is exact. The bytewise order is then Unidad, figure, unir, unit,
    // because 'U' sorts before lower case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_sql(c.sql);
        ASSERT_TRUE(reader) << reader.error().to_string();
        // The summary is read on its own, then compared with the dump's member below.
        auto summary = qorv::vectors_summary(*reader);
        ASSERT_TRUE(summary) << summary.error().to_string();
        EXPECT_EQ(canonical_text(*summary), canonical_text(parse(c.expected)));
        // Every count must be an unsigned number, not a signed integer or a double.
        for (const auto& item : summary->items())
            EXPECT_TRUE(item.value()["count"].is_number_unsigned());
        // The dump carries the same member.
        EXPECT_EQ(canonical_text(dump_of(reader)["vectors"]), canonical_text(*summary));
    }
}

// Each case puts a good row before the bad one. The summary must still fail, with an SQLite-kind
// error whose detail text is exactly the one given, and the dump must fail with an equal error.
TEST(VectorsSummary, CellsThatAreNotTextFail) {
    const std::string vectors = std::string(kCurrent) + "CREATE TABLE vectors (target, id, space, document, data);";
    struct Case {
        const char* name;
        const char* row;
        const char* detail;
    } cases[] = {
        {"integer space", "('unit', 'a', 7, 'd', X'01')", "Invalid column type Integer at index: 0, name: space"},
        {"blob target", "(X'75', 'a', 's', 'd', X'01')", "Invalid column type Blob at index: 1, name: target"},
        {"real id", "('unit', 1.5, 's', 'd', X'01')", "Invalid column type Real at index: 2, name: id"},
        {"space not UTF-8", "('unit', 'a', CAST(X'FF' AS TEXT), 'd', X'01')",
         "Conversion error from type Text at index: 0, invalid utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good row first: a failing row anywhere ends the summary.
        auto reader = open_sql(vectors + "INSERT INTO vectors VALUES ('unit', 'z', 's', 'd', X'00'), " + c.row + ";");
        // The document opens even though a cell has the wrong type; the failure shows only when
        // the vectors are read.
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto summary = qorv::vectors_summary(*reader);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().kind(), QorvError::Kind::Sqlite);
        EXPECT_EQ(summary.error().detail(), c.detail);
        // The dump reads the vectors as well, so it must end with the same error, compared by
        // equality.
        auto dump = reader->dump();
        ASSERT_FALSE(dump);
        EXPECT_EQ(dump.error(), summary.error());
    }
}

// ---------------------------------------------------------------------------------------------------------
// Full-text settings

// The `fts` member of a format-5 document whose full-text table's stored statement is
// "CREATE VIRTUAL TABLE fragments_fts USING fts5(" followed by `tail`.
Json fts_with_statement_tail(std::string_view tail) {
    // make_db creates a real fts5 table. hack_db then rewrites its stored statement through
    // writable_schema, so the dump sees statement text SQLite itself would not have written.
    testkit::TempDir dir;
    std::string path = dir.file("fts.qorv");
    testkit::make_db(path, std::string(kCurrent) + "CREATE VIRTUAL TABLE fragments_fts USING fts5(text);");
    // The prefix ends with the opening parenthesis, so each tail supplies the arguments and the
    // closing parenthesis.
    std::string statement = "CREATE VIRTUAL TABLE fragments_fts USING fts5(" + std::string(tail);
    // sql_text quotes the statement, because the tails contain both kinds of quote.
    testkit::hack_db(path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = " + sql_text(statement) +
                               " WHERE name = 'fragments_fts';");
    Json dump = dump_file(path);
    // A failed dump gives null, so that case fails its tokenizer comparison instead of indexing a
    // non-object.
    return dump.is_object() ? dump["fts"] : Json(nullptr);
}

// The cases expect the following. Runs of white space inside the value collapse to one space, and
// the option name ignores case. Doubled quotes are unescaped. A bare word stops at '-'. An
// unreadable value yields "unicode61" unless a later valid option follows. When tokenize appears
// twice, the first counts. Text after the closing parenthesis is ignored.
TEST(DumpFts, TokenizerOption) {
    struct Case {
        const char* tail;
        const char* tokenizer;
    } cases[] = {
        {"text, tokenize = 'unicode61   remove_diacritics 2')", "unicode61 remove_diacritics 2"},
        {"text, TOKENIZE= \"Porter unicode61\")", "Porter unicode61"},
        {"text, tokenize=trigram)", "trigram"},
        {"text, tokenize='it''s')", "it's"},
        {"text, tokenize=\"a\"\"b\")", "a\"b"},
        {"text, tokenize='')", ""},
        {"text, tokenize=' \xE3\x80\x80 ')", ""},
        {"text, tokenize=' a\xC2\xA0\xE3\x80\x80"
         "b\t')",
         "a b"},
        {"text, \"tokenize = 'porter\")", "unicode61"},
        {"text)", "unicode61"},
        {"text, \"tokenize\t=\n\f\r 'a'\")", "a"},
        {"text, \"tokenize\v= 'a'\")", "unicode61"},
        {"text, \"tokenize =\v'a'\")", "unicode61"},
        {"text, tokenize=porter-x)", "porter"},
        {"text, tokenize=\xC3\xA9)", "unicode61"},
        {"text, tokenize=(x))", "unicode61"},
        {"text, tokenize=(x), tokenize='b')", "b"},
        {"text, detokenized=1, tokenize = porter)", "porter"},
        {"text, pretokenize=x)", "x"},
        {"text, tokenize=a, tokenize=b)", "a"},
        {"text, \"tokenize='a\")", "unicode61"},
        {"text) -- tokenize=", "unicode61"},
        {"text) -- tokenize='", "unicode61"},
        {"text) -- tokenize= ", "unicode61"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        Json fts = fts_with_statement_tail(c.tail);
        // An empty value must give the empty string, not the "unicode61" used when no option is
        // read.
        EXPECT_EQ(fts["tokenizer"], Json(c.tokenizer));
    }
}

// Only virtual tables under the index names count: ordinary tables named fragments_fts and
// fragments_fts_trigram give a null tokenizer. trigram is true when the trigram index exists. A
// legacy document's index is fragmentos_fts.
TEST(DumpFts, IndexTables) {
    struct Case {
        const char* name;
        std::string sql;
        const char* expected;
    } cases[] = {
        {"format 5 sample", sample50(), R"({"tokenizer":"unicode61 remove_diacritics 2","trigram":false})"},
        {"no full-text table", std::string(kCurrent), R"({"tokenizer":null,"trigram":false})"},
        {"ordinary tables under the index names",
         std::string(kCurrent) + "CREATE TABLE fragments_fts (x); CREATE TABLE fragments_fts_trigram (x);",
         R"({"tokenizer":null,"trigram":false})"},
        {"trigram index",
         std::string(kCurrent) + "CREATE VIRTUAL TABLE fragments_fts USING fts5(text, tokenize = porter);"
                                 "CREATE VIRTUAL TABLE fragments_fts_trigram USING fts5(text, tokenize = 'trigram');",
         R"({"tokenizer":"porter","trigram":true})"},
        {"legacy index without options", legacy4(), R"({"tokenizer":"unicode61","trigram":false})"},
        {"legacy index with a tokenizer",
         std::string(kLegacy) + "CREATE VIRTUAL TABLE fragmentos_fts USING fts5(texto, tokenize = 'porter ascii');",
         R"({"tokenizer":"porter ascii","trigram":false})"},
        {"legacy without an index", std::string(kLegacy), R"({"tokenizer":null,"trigram":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonical_text(dump_sql(c.sql)["fts"]), c.expected);
    }
}

TEST(DumpFts, StatementSpellingOfAVirtualTable) {
    // SQLite reads a comment between the keywords as white space; the table is still the virtual index.
    testkit::TempDir dir;
    // The file lives on disk because the stored statement is edited after the database is made.
    std::string path = dir.file("fts.qorv");
    testkit::make_db(path, std::string(kCurrent) + "CREATE VIRTUAL TABLE fragments_fts USING fts5(text);");
    // Only the spelling of the stored statement changes. The tokenizer must still be read from it,
    // which shows the statement is not matched by its exact keyword spacing.
    testkit::hack_db(path,
                     "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                     "'CREATE/**/VIRTUAL TABLE fragments_fts USING fts5(text, tokenize=porter)' "
                     "WHERE name = 'fragments_fts';");
    EXPECT_EQ(canonical_text(dump_file(path)["fts"]), R"({"tokenizer":"porter","trigram":false})");
}

// ---------------------------------------------------------------------------------------------------------
// Storage independence

TEST(Dump, SameContentStoredDifferently) {
    // Both forms of document reverse every listed table, so no table's dump may depend on stored
    // row order.
    const std::string reverse_current = reversed("qorv_meta") + reversed("documents") + reversed("units") +
                                        reversed("sections") + reversed("figures") + reversed("spaces") +
                                        reversed("vectors") + reversed("blobs") + reversed("provenance");
    // The legacy list uses the legacy table names.
    const std::string reverse_legacy = reversed("qorv") + reversed("unidades") + reversed("secciones") +
                                       reversed("figuras") + reversed("espacios") + reversed("vectores") +
                                       reversed("blobs") + reversed("procedencia");
    // 200 rows of 500 random bytes are written and then dropped, which leaves pages on the free
    // list without changing the content.
    const std::string free_pages =
        "CREATE TABLE junk (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO junk SELECT randomblob(500) FROM n; DROP TABLE junk;";
    struct Case {
        const char* name;
        std::string sql;
        std::string edit;
        // When gzip is set, the edited copy is wrapped in gzip before being opened.
        bool gzip;
    } cases[] = {
        {"page size 8192", sample50(), "PRAGMA page_size = 8192; VACUUM;", false},
        {"page size 1024", sample50(), "PRAGMA page_size = 1024; VACUUM;", false},
        {"rows inserted in reverse", sample50(), reverse_current, false},
        {"pages on the free list", sample50(), free_pages, false},
        {"reversed, then page size 65536", sample50(), reverse_current + "PRAGMA page_size = 65536; VACUUM;", false},
        {"gzip-wrapped", sample50(), "", true},
        {"legacy: rows inserted in reverse", legacy4_rich(), reverse_legacy, false},
        {"legacy: page size 2048", legacy4_rich(), "PRAGMA page_size = 2048; VACUUM;", false},
    };
    // Each case gets a new directory, so the two file names can be reused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        std::string original = dir.file("a.qorv");
        std::string copy = dir.file("b.qorv");
        testkit::make_db(original, c.sql);
        testkit::edit_copy(original, copy, c.edit);
        if (c.gzip)
            testkit::write_file(copy, testkit::gzip(testkit::read_file(copy)));
        // The two files must differ as bytes. Otherwise the equal dumps below would prove nothing.
        ASSERT_NE(testkit::read_file(original), testkit::read_file(copy));
        Json a = dump_file(original);
        Json b = dump_file(copy);
        // The dumps must be equal as text, and so must their content hashes.
        EXPECT_EQ(canonical_text(a), canonical_text(b));
        EXPECT_EQ(qorv::content_hash(a), qorv::content_hash(b));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Content hash

TEST(ContentHash, OfJsonValues) {
    // Only content_sha256, signature and signer directly inside the top-level meta object are left
    // out of the hash. Near names such as "signers", the same names at top level, a nested meta,
    // and a meta that is a string all count.
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"content_sha256 left out", R"({"meta":{"a":"1"}})", R"({"meta":{"a":"1","content_sha256":"x"}})", true},
        {"signature left out", R"({"meta":{"a":"1"}})", R"({"meta":{"signature":"x","a":"1"}})", true},
        {"signer left out", R"({"meta":{"a":"1"}})", R"({"meta":{"a":"1","signer":"x"}})", true},
        {"all three left out", R"({"meta":{"a":"1","signer":"y","signature":"z"}})",
         R"({"meta":{"a":"1","content_sha256":"x"}})", true},
        {"member order does not count", R"({"b":[1,2],"meta":{"a":"1"}})", R"({"meta":{"a":"1"},"b":[1,2]})", true},
        {"another meta value", R"({"meta":{"a":"1"}})", R"({"meta":{"a":"2"}})", false},
        {"another meta key", R"({"meta":{"a":"1"}})", R"({"meta":{"a":"1","signers":"x"}})", false},
        {"a meta key removed", R"({"meta":{"a":"1","b":"2"}})", R"({"meta":{"a":"1"}})", false},
        {"seal names outside meta count", R"({"meta":{}})", R"({"meta":{},"signer":"x"})", false},
        {"nested meta objects count", R"({"x":{"meta":{}}})", R"({"x":{"meta":{"signer":"x"}}})", false},
        {"meta that is no object", R"({"meta":"signer"})", R"({"meta":"signature"})", false},
        {"any other member", R"({"meta":{},"units":[]})", R"({"meta":{},"units":[{}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json a = parse(c.a);
        Json b = parse(c.b);
        // The two values must hash equally or differently, as the case says.
        if (c.same) {
            EXPECT_EQ(qorv::content_hash(a), qorv::content_hash(b));
        } else {
            EXPECT_NE(qorv::content_hash(a), qorv::content_hash(b));
        }
    }
    // Values of any kind hash their canonical text.
    EXPECT_EQ(qorv::content_hash(Json(nullptr)), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    // A string is hashed as its canonical text, quotes included.
    EXPECT_EQ(qorv::content_hash(parse("\"abc\"")), base::sha256_hex("\"abc\""));
}

// Each edit is applied to a fresh copy of one sample document, and its hash is compared with the
// original's. Only the edits that add seal members keep the hash.
TEST(ContentHash, OfStoredDocuments) {
    struct Case {
        const char* name;
        const char* edit;
        bool same;
    } cases[] = {
        {"seal stored", "INSERT INTO qorv_meta VALUES ('content_sha256', 'h'), ('signature', 's'), ('signer', 'k');",
         true},
        {"only a signer stored", "INSERT INTO qorv_meta VALUES ('signer', 'k');", true},
        {"another meta key", "INSERT INTO qorv_meta VALUES ('x', 'y');", false},
        {"a meta value changed", "UPDATE qorv_meta SET value = 'other' WHERE key = 'generator';", false},
        {"a meta key removed", "DELETE FROM qorv_meta WHERE key = 'created';", false},
        {"qorv_version changed", "UPDATE qorv_meta SET value = '5.1' WHERE key = 'qorv_version';", false},
        {"document title", "UPDATE documents SET title = 'Otra';", false},
        {"unit text", "UPDATE units SET text = 'x' WHERE id = 'u3';", false},
        {"unit confidence", "UPDATE units SET confidence = 0.95 WHERE id = 'u1';", false},
        {"section title", "UPDATE sections SET title = 'x' WHERE id = 's2';", false},
        {"fragment search text", "UPDATE fragments SET search_text = 'x' WHERE n = 1;", false},
        {"figure caption", "UPDATE figures SET caption = 'x';", false},
        {"space dims", "UPDATE spaces SET dims = 8;", false},
        {"vector data", "UPDATE vectors SET data = X'00' WHERE id = 'g1';", false},
        {"vector removed", "DELETE FROM vectors WHERE id = 'g1';", false},
        {"blob data", "UPDATE blobs SET data = X'00' WHERE key = 't1.png';", false},
        {"blob mime", "UPDATE blobs SET mime = 'image/jpeg' WHERE key = 't1.png';", false},
        {"provenance ms", "UPDATE provenance SET ms = 121 WHERE ms = 120;", false},
        {"an extension declared", "INSERT INTO extensions VALUES ('x.y', '1', 0);", false},
    };
    testkit::TempDir dir;
    std::string original = dir.file("a.qorv");
    testkit::make_sample50(original);
    // The original's dump and hash are made once and reused for every case.
    Json base_dump = dump_file(original);
    std::string base_hash = qorv::content_hash(base_dump);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = dir.file("b.qorv");
        testkit::edit_copy(original, copy, c.edit);
        Json dump = dump_file(copy);
        // Every edit must change the dump. So a "same" case shows the hash ignoring the seal, not
        // an edit that failed to reach the dump.
        EXPECT_NE(canonical_text(dump), canonical_text(base_dump));
        if (c.same) {
            EXPECT_EQ(qorv::content_hash(dump), base_hash);
        } else {
            EXPECT_NE(qorv::content_hash(dump), base_hash);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Failures

TEST(Dump, AFailingReadEndsTheDump) {
    // The options allow values of at most 1000 bytes.
    qorv::ReaderOptions small;
    small.max_value_bytes = 1000;
    // The literal is 2000 characters plus its quotes, well over the 1000-byte limit.
    const std::string big = "'" + std::string(2000, 'x') + "'";
    using Read = std::function<tl::expected<void, QorvError>(const Reader&)>;
    // The failure of the reader the dump goes through, as a plain result.
    auto first = [](auto result) -> tl::expected<void, QorvError> {
        if (!result)
            return tl::unexpected(result.error());
        return {};
    };
    // read is the single reader method the dump goes through for that data; its error is the one
    // the dump must return.
    struct Case {
        const char* name;
        std::string sql;
        Read read;
    } cases[] = {
        {"meta value over the length limit", std::string(kCurrent) + "INSERT INTO qorv_meta VALUES ('k', " + big + ");",
         [&](const Reader& r) { return first(r.meta()); }},
        {"document over the length limit",
         std::string(kCurrent) + "CREATE TABLE documents (id TEXT, title TEXT); INSERT INTO documents VALUES ('d', " +
             big + ");",
         [&](const Reader& r) { return first(r.document_row()); }},
        {"unit over the length limit",
         std::string(kCurrent) +
             "CREATE TABLE units (id TEXT, ord INTEGER, text TEXT); INSERT INTO units VALUES "
             "('u', 1, " +
             big + ");",
         [&](const Reader& r) { return first(r.units()); }},
        {"provenance over the length limit",
         std::string(kCurrent) +
             "CREATE TABLE provenance (stage TEXT, at TEXT); INSERT INTO provenance VALUES "
             "('s', " +
             big + ");",
         [&](const Reader& r) { return first(r.provenance()); }},
        {"blob key that is no text",
         std::string(kCurrent) + "CREATE TABLE blobs (key, mime, data); INSERT INTO blobs VALUES (1, 'x/y', X'00');",
         [&](const Reader& r) { return first(r.blob_digests()); }},
        {"vector space that is no text",
         std::string(kCurrent) + "CREATE TABLE vectors (target, id, space, data); INSERT INTO vectors VALUES "
                                 "('unit', 'a', X'00', X'00');",
         [&](const Reader& r) { return first(qorv::vectors_summary(r)); }},
    };
    // Each case opens its document with the small limit. The failure must come from reading the
    // data, not from opening the file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_sql(c.sql, small);
        ASSERT_TRUE(reader) << reader.error().to_string();
        // The named reader alone must fail. The whole dump, the streamed dump and the document
        // hash must then each end with an equal error.
        auto expected = c.read(*reader);
        ASSERT_FALSE(expected);
        auto dump = reader->dump();
        ASSERT_FALSE(dump);
        EXPECT_EQ(dump.error(), expected.error());
        // The streamed dump and hash end with the same error.
        auto streamed = qorv::write_dump(*reader, [](std::string_view) {});
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error(), expected.error());
        auto hash = qorv::document_content_hash(*reader);
        ASSERT_FALSE(hash);
        EXPECT_EQ(hash.error(), expected.error());
    }
}

// The streamed dump and hash of the test documents (current, legacy, rich legacy) equal the whole-value ones;
// a sealed document's hash leaves its seal out.
TEST(Dump, StreamedEqualsWholeValue) {
    // The return values are dropped. Each dump_sql call checks the streamed text and hash against
    // the whole dump.
    for (const std::string& sql : {sample50(), legacy4(), legacy4_rich()})
        dump_sql(sql);
    // A sealed sample: the streamed hash must equal content_hash of the whole dump, which leaves
    // content_sha256 and signature out.
    dump_sql(sample50() + "INSERT INTO qorv_meta VALUES ('content_sha256', 'x'), ('signature', 'y');");
}

}  // namespace
