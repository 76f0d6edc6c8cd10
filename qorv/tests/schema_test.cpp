// Recognising a document: dialect, version gate, unsafe schema objects, required extensions, the table map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Dialect;
using qorv::QorvError;
using qorv::Reader;
using qorv::ReaderOptions;

// Sets the application_id and user_version 500 that the reader accepts as a current 5.0 file;
// tables are appended after it.
constexpr const char* kCurrentHead = "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;";

// Builds a database from the SQL through testkit and opens its bytes with the given options.
tl::expected<Reader, QorvError> open_sql(const std::string& sql, const ReaderOptions& options = {}) {
    return Reader::from_bytes(testkit::db_bytes(sql), options);
}

// Turns a result into "opened" or the error text, so one EXPECT_EQ checks either outcome.
std::string error_of(const tl::expected<Reader, QorvError>& r) {
    return r ? std::string("opened") : r.error().to_string();
}

TEST(OpenDocument, RefusalsCarryTheirMessages) {
    // Each case pairs a schema with the exact refusal text. Unsafe objects are reported before the
    // version gate, so the file with user_version 900 names its view, and a list names every
    // offending object in order.
    struct Case {
        const char* name;
        std::string sql;
        const char* shown;
    } cases[] = {
        {"empty database", "PRAGMA user_version = 3;",
         "not a supported QORV file: SQLite database without the QORV schema"},
        {"format 1-3", "CREATE TABLE metadata(k); CREATE TABLE chunks(c);",
         "not a supported QORV file: legacy QORV 1-3 (Orvenalis v1) is not supported; import it with Orvenalis "
         "first"},
        {"wrong application id", "PRAGMA user_version = 500; CREATE TABLE qorv_meta(key TEXT, value TEXT);",
         "not a supported QORV file: application_id 0 is not QORV (1364152918)"},
        {"user version 600", "PRAGMA application_id = 1364152918; PRAGMA user_version = 600;",
         "not a supported QORV file: user_version 600 is not 5.x"},
        {"user version 499", "PRAGMA application_id = 1364152918; PRAGMA user_version = 499;",
         "not a supported QORV file: user_version 499 is not 5.x"},
        {"legacy declaring 5.0",
         "CREATE TABLE qorv(clave TEXT, valor TEXT); CREATE TABLE documentos(id TEXT);"
         "INSERT INTO qorv VALUES ('qorv_version', '5.0');",
         "not a supported QORV file: legacy version 5.0 is not 4.x"},
        {"legacy declaring 4", "CREATE TABLE qorv(clave TEXT, valor TEXT); CREATE TABLE documentos(id TEXT);"
                               "INSERT INTO qorv VALUES ('qorv_version', '4');",
         "not a supported QORV file: legacy version 4 is not 4.x"},
        {"trigger and view",
         std::string(kCurrentHead) + "CREATE TABLE qorv_meta(key TEXT, value TEXT); CREATE TABLE x(a);"
                                     "CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;"
                                     "CREATE VIEW v AS SELECT 1;",
         "unsafe schema: trigger t, view v"},
        {"fts4 index", std::string(kCurrentHead) + "CREATE VIRTUAL TABLE fragments_fts USING fts4(text);",
         "unsafe schema: virtual table fragments_fts"},
        {"fts5 under another name", std::string(kCurrentHead) + "CREATE VIRTUAL TABLE notes_fts USING fts5(text);",
         "unsafe schema: virtual table notes_fts"},
        {"unsafe before the version gate",
         "PRAGMA user_version = 900; CREATE TABLE qorv_meta(key TEXT, value TEXT); CREATE VIEW v AS SELECT 1;",
         "unsafe schema: view v"},
    };
    // The case name is streamed so that a failure shows which schema was refused wrongly.
    for (const auto& c : cases) EXPECT_EQ(error_of(open_sql(c.sql)), c.shown) << c.name;
}

TEST(OpenDocument, CurrentAndLegacyTablesTogetherAreCurrent) {
    // A file holding both the current qorv_meta and the legacy qorv and documentos tables.
    std::string both = std::string(kCurrentHead) +
                       "CREATE TABLE qorv_meta(key TEXT, value TEXT); CREATE TABLE qorv(clave TEXT, valor TEXT);"
                       "CREATE TABLE documentos(id TEXT);";
    auto r = open_sql(both);
    ASSERT_TRUE(r) << r.error().to_string();
    // With both sets present, the file is classed as current.
    EXPECT_EQ(r->dialect(), Dialect::Current);
    EXPECT_EQ(r->table("documents"), nullptr);  // the Spanish tables are ignored
    // The legacy index triggers are only allowed in a legacy file.
    std::string with_triggers = both +
                                "CREATE TABLE fragmentos(n INTEGER PRIMARY KEY, texto TEXT);"
                                "CREATE TRIGGER fragmentos_ai AFTER INSERT ON fragmentos BEGIN SELECT 1; END;"
                                "CREATE TRIGGER fragmentos_ad AFTER DELETE ON fragmentos BEGIN SELECT 1; END;"
                                "CREATE TRIGGER fragmentos_au AFTER UPDATE ON fragmentos BEGIN SELECT 1; END;";
    // In a current file, triggers on the legacy fragmentos table are refused, and all three are
    // named in the order they were created.
    EXPECT_EQ(error_of(open_sql(with_triggers)),
              "unsafe schema: trigger fragmentos_ai, trigger fragmentos_ad, trigger fragmentos_au");
}

TEST(OpenDocument, VersionText) {
    // Each case gives a schema, the expected dialect and the version text. Without a stored
    // version, user_version 500 gives "5.0" and 512 gives "5.1"; a qorv_version row in meta wins
    // ("5.3" despite 500). In legacy files user_version 400 gives "4.0", no version at all gives
    // "4.1", and a declared "4.2" is kept.
    struct Case {
        std::string sql;
        Dialect dialect;
        const char* version;
    } cases[] = {
        {"PRAGMA application_id = 1364152918; PRAGMA user_version = 500;", Dialect::Current, "5.0"},
        {"PRAGMA application_id = 1364152918; PRAGMA user_version = 512;", Dialect::Current, "5.1"},
        {std::string(kCurrentHead) + "CREATE TABLE qorv_meta(key TEXT, value TEXT);"
                                     "INSERT INTO qorv_meta VALUES ('qorv_version', '5.3');",
         Dialect::Current, "5.3"},
        {"PRAGMA user_version = 400; CREATE TABLE qorv(clave TEXT, valor TEXT); CREATE TABLE documentos(id TEXT);",
         Dialect::Legacy4, "4.0"},
        {"CREATE TABLE qorv(clave TEXT, valor TEXT); CREATE TABLE documentos(id TEXT);", Dialect::Legacy4, "4.1"},
        {"CREATE TABLE qorv(clave TEXT, valor TEXT); CREATE TABLE documentos(id TEXT);"
         "INSERT INTO qorv VALUES ('qorv_version', '4.2');",
         Dialect::Legacy4, "4.2"},
    };
    for (const auto& c : cases) {
        auto r = open_sql(c.sql);
        ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
        EXPECT_EQ(r->dialect(), c.dialect) << c.sql;
        EXPECT_EQ(r->version(), c.version) << c.sql;
    }
}

TEST(OpenDocument, FullTextIndexDeclarations) {
    // An index is accepted only when its module is fts5, whatever the letter case and spacing, and
    // tokenizer options are allowed. The module is read as SQLite reads it, so "using fts5("
    // hidden in a quoted column name or a comment does not count.
    struct Case {
        const char* sql;
        bool accepted;
    } cases[] = {
        {"CREATE VIRTUAL TABLE fragments_fts USING fts5(text)", true},
        {"create virtual\ttable fragments_fts using FTS5 (text)", true},
        {"CREATE VIRTUAL TABLE fragments_fts_trigram USING fts5(text, tokenize='trigram')", true},
        {"CREATE VIRTUAL TABLE fragments_fts USING fts4(text)", false},
        {"CREATE VIRTUAL TABLE fragments_fts USING rtree(id, a, b)", false},
        // Disguises: another module with "using fts5(" hidden in a column name or a comment.
        {"CREATE VIRTUAL TABLE fragments_fts USING rtree(id, \"using fts5(\", b)", false},
        {"CREATE VIRTUAL TABLE fragments_fts USING /* using fts5( */ rtree(id, a, b)", false},
    };
    for (const auto& c : cases) {
        // Each declaration is appended to a current head, so only the index decides the outcome.
        auto r = open_sql(std::string(kCurrentHead) + c.sql + ";");
        EXPECT_EQ(r.has_value(), c.accepted) << c.sql << ": " << error_of(r);
    }
    // In a legacy file the English index name is foreign.
    std::string legacy = "CREATE TABLE qorv(clave TEXT, valor TEXT); CREATE TABLE documentos(id TEXT);"
                         "CREATE VIRTUAL TABLE fragments_fts USING fts5(texto);"
                         "CREATE VIRTUAL TABLE fragmentos_fts USING fts5(texto);";
    // In the legacy file the Spanish index fragmentos_fts passes and only the English name is
    // reported.
    EXPECT_EQ(error_of(open_sql(legacy)), "unsafe schema: virtual table fragments_fts");
}

TEST(OpenDocument, VirtualTableDisguisedAsOrdinaryIsRefused) {
    testkit::TempDir dir;
    std::string path = dir.file("d.qorv");
    testkit::make_db(path, std::string(kCurrentHead) + "CREATE VIRTUAL TABLE sneaky USING rtree(id, a, b);");
    // Rewrite the stored text so that it reads like an ordinary table; SQLite still knows it is virtual.
    testkit::hack_db(path,
                     "PRAGMA writable_schema = ON;"
                     "UPDATE sqlite_master SET sql = 'CREATE TABLE sneaky(id, a, b)' WHERE name = 'sneaky';");
    // The reader still reports a virtual table, so its check goes by how SQLite sees the table,
    // not by the stored sql text alone.
    auto r = Reader::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "unsafe schema: virtual table sneaky");
}

// Building a Reader without the checks (as validation does) never resolves a listed table, so that nothing,
// not even its column listing, runs on it; opening still refuses the file.
TEST(ReaderBuild, LeavesListedTablesUnresolved) {
    testkit::TempDir dir;
    const std::string path = dir.file("d.qorv");
    testkit::make_db(path, std::string(kCurrentHead) +
                               "CREATE TABLE qorv_meta(key TEXT, value TEXT); CREATE TABLE documents(id TEXT);"
                               "CREATE VIRTUAL TABLE units USING rtree(id, a, b);");
    // Opening's steps run one at a time (connect, read the schema, classify, list the unsafe
    // items), so build can be reached although the list is not empty.
    auto opened = qorv::open_file_connection(path, {});
    ASSERT_TRUE(opened);
    auto schema = qorv::read_schema(opened->connection.get());
    ASSERT_TRUE(schema);
    const Dialect dialect = qorv::classify_dialect(*schema);
    ASSERT_EQ(qorv::unsafe_schema_items(*schema, dialect), std::vector<std::string>{"virtual table units"});
    // build takes the connection and the schema by move and runs none of the checks.
    auto reader = Reader::build(std::move(opened->connection), std::move(*schema), dialect);
    ASSERT_TRUE(reader) << reader.error().to_string();
    // The listed virtual table stays unresolved, while the ordinary documents table resolves.
    EXPECT_EQ(reader->table("units"), nullptr);
    EXPECT_NE(reader->table("documents"), nullptr);
    // Reading units from an unresolved table yields an empty list rather than an error.
    auto units = reader->units();
    ASSERT_TRUE(units);
    EXPECT_TRUE(units->empty());
    // The full open refuses the same file with the one listed item.
    EXPECT_EQ(error_of(Reader::open(path)), "unsafe schema: virtual table units");
}

TEST(VirtualTableModule, ReadsTheModuleAsSqliteDoes) {
    struct Case {
        const char* sql;
        const char* module;  // nullptr: not a virtual-table statement
    } cases[] = {
        {"CREATE VIRTUAL TABLE t USING fts5(a)", "fts5"},
        {"create virtual table if not exists main.t using \"fts5\"(a)", "fts5"},
        {"CREATE VIRTUAL TABLE [t] USING -- c\n fts5(a)", "fts5"},
        {"CREATE VIRTUAL TABLE t USING /*x*/ rtree(a)", "rtree"},
        {"CREATE VIRTUAL TABLE \"using fts5(\" USING rtree(a)", "rtree"},
        {"CREATE TABLE t(a)", nullptr},
        {"CREATE VIRTUAL TABLE t", nullptr},
        {"CREATE VIRTUAL TABLE t USING 'fts5", nullptr},
    };
    // Quoted module names, IF NOT EXISTS, a schema prefix and comments before the module are all
    // handled. A statement that is not virtual, has no USING, or has an unterminated string gives
    // no module.
    for (const auto& c : cases) {
        auto m = qorv::virtual_table_module(c.sql);
        if (c.module == nullptr) {
            EXPECT_FALSE(m.has_value()) << c.sql;
        } else {
            ASSERT_TRUE(m.has_value()) << c.sql;
            EXPECT_EQ(*m, c.module) << c.sql;
        }
    }
}

TEST(OpenDocument, RequiredExtensions) {
    std::string sql = std::string(kCurrentHead) +
                      "CREATE TABLE qorv_meta(key TEXT, value TEXT);"
                      "CREATE TABLE extensions(name TEXT PRIMARY KEY, version TEXT NOT NULL, required INTEGER);"
                      "INSERT INTO extensions VALUES ('zeta', '1', 1), ('alpha', '1', 'TRUE'), ('beta', '1', 0);";
    // alpha is reported although zeta was inserted first, matching the name order that
    // extensions() returns below.
    EXPECT_EQ(error_of(open_sql(sql)), "unknown required extension: alpha");

    ReaderOptions supported;
    supported.supported_extensions = {"alpha"};
    // Supporting alpha moves the refusal to the next unknown required one, zeta; supporting both
    // lets the file open.
    EXPECT_EQ(error_of(open_sql(sql, supported)), "unknown required extension: zeta");
    supported.supported_extensions = {"alpha", "zeta"};
    EXPECT_TRUE(open_sql(sql, supported));

    ReaderOptions ignoring;
    ignoring.ignore_required_extensions = true;
    // Ignoring the rule opens the file and still lists all three declarations.
    auto r = open_sql(sql, ignoring);
    ASSERT_TRUE(r);
    auto exts = r->extensions();
    ASSERT_TRUE(exts);
    ASSERT_EQ(exts->size(), 3u);
    EXPECT_EQ((*exts)[0].name, "alpha");
    EXPECT_TRUE((*exts)[0].required);
    EXPECT_FALSE((*exts)[1].required);

    // A legacy file never goes through the test (it has no extensions table to declare any).
    EXPECT_TRUE(open_sql(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4)));
}

TEST(OpenDocument, UnreadableExtensionDeclarationsRefuseTheFile) {
    std::string sql = std::string(kCurrentHead) +
                      "CREATE TABLE qorv_meta(key TEXT, value TEXT);"
                      "CREATE TABLE extensions(name TEXT, version TEXT, required INTEGER);"
                      "INSERT INTO extensions VALUES ('a', NULL, 1);";
    // A NULL version cannot be read as a string, and the file is refused with the row's decoding
    // error.
    EXPECT_EQ(error_of(open_sql(sql)), "invalid data: bad extension row: invalid type: null, expected a string");
    ReaderOptions ignoring;
    ignoring.ignore_required_extensions = true;
    // With the rule ignored the file opens, but extensions() still reports the same error.
    auto r = open_sql(sql, ignoring);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->extensions().error().to_string(),
              "invalid data: bad extension row: invalid type: null, expected a string");
}

TEST(Reader, MetaMap) {
    // Values of mixed types test the reader's conversions to text.
    auto r = open_sql(std::string(kCurrentHead) +
                      "CREATE TABLE qorv_meta(key, value);"
                      "INSERT INTO qorv_meta VALUES ('b', 'one'), ('a', NULL), ('b', 'two'), ('n', 5), ('f', 1.5),"
                      "(7, 'numeric key'), ('blob', X'00');");
    ASSERT_TRUE(r);
    auto meta = r->meta();
    ASSERT_TRUE(meta);
    // NULL values are dropped and a repeated key keeps its last value. Numbers become text, the
    // numeric key 7 is left out, and the blob X'00' is shown in base64 as "AA==".
    std::map<std::string, std::string> want{{"b", "two"}, {"n", "5"}, {"f", "1.5"}, {"blob", "AA=="}};
    EXPECT_EQ(*meta, want);
}

TEST(Reader, ColumnExpressionsFollowTheDialect) {
    auto legacy = open_sql(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4));
    ASSERT_TRUE(legacy) << legacy.error().to_string();
    // In a legacy file a column with no legacy counterpart reads as "NULL", and a renamed one is
    // the quoted Spanish name, e.g. ord gives "orden".
    EXPECT_EQ(legacy->column_expr(qorv::tables::documents, "rights"), "NULL");
    EXPECT_EQ(legacy->column_expr(qorv::tables::units, "ord"), "\"orden\"");
    EXPECT_EQ(legacy->column_expr(qorv::tables::spaces, "dtype"), "NULL");
    EXPECT_EQ(legacy->column_expr(qorv::tables::extensions, "name"), "NULL");
    // Tables are looked up by their current names, and the table record holds the legacy name.
    EXPECT_EQ(legacy->table("units")->name, "unidades");
    EXPECT_FALSE(legacy->has_extensions_table());

    auto current = open_sql(std::string(kCurrentHead) + "CREATE TABLE fragments(n INTEGER PRIMARY KEY, id TEXT);");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->column_expr(qorv::tables::fragments, "id"), "\"id\"");
    // A column missing from a table that exists also reads as "NULL".
    EXPECT_EQ(current->column_expr(qorv::tables::fragments, "search_text"), "NULL");
    EXPECT_EQ(current->column_expr(qorv::tables::units, "id"), "NULL");  // no such table
    EXPECT_FALSE(current->has_trigram_index());

    auto sample = open_sql(std::string(testkit::kSchema50) + std::string(testkit::kSample50));
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->has_extensions_table());
    // The 5.0 sample's units table resolves with all 16 of its columns.
    EXPECT_EQ(sample->table("units")->columns.size(), 16u);
}

}  // namespace
