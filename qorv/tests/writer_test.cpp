// Tests of the document writer's database: the schema, rows from records and their value conversion, foreign
// keys and duplicate keys, blobs, spaces and vectors, the vector encodings, JSON text and the time stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "base/sha256.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

// Whether a text has the time stamp form "YYYY-MM-DDTHH:MM:SSZ".
bool is_timestamp(const std::string& text) {
    // Each 'd' in the pattern demands a digit and every other character must match literally. So
    // "2001-02-03T04:05:06Z" passes, while a fractional second or a zone offset changes the length
    // and fails the size check.
    static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kForm.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (kForm[i] == 'd' ? !digit : text[i] != kForm[i])
            return false;
    }
    return true;
}

using qorv::Dtype;
using qorv::Json;
using qorv::QorvError;
using qorv::Target;
using qorv::Writer;

Writer new_writer() {
    // ADD_FAILURE records the error without returning, because gtest's ASSERT macros can only be
    // used in functions returning void and this one returns the writer.
    auto w = Writer::create();
    if (!w)
        ADD_FAILURE() << w.error().to_string();
    return std::move(*w);
}

// The type name and the text of the first column of the first row of a query ("" and "none" without a row).
struct Cell {
    std::string type;
    std::string text;
    double real = 0;
};

// Reads the first row's first column through sqlite3_column_blob, so the raw bytes of any type
// come back. Text gives its text, integers and reals give the text SQLite converts them to, and
// NULL gives empty text.
Cell cell(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // These defaults stand when the query returns no row: type "none", empty text and real 0.
    Cell out{"none", "", 0};
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        out.type = std::string(qorv::column_type_name(sqlite3_column_type(stmt, 0)));
        const void* p = sqlite3_column_blob(stmt, 0);
        // column_blob is read before column_bytes, the order SQLite requires for the byte count to
        // describe the returned pointer. A null pointer, from NULL or an empty value, is replaced
        // with "" so assign gets a valid address for zero bytes.
        out.text.assign(static_cast<const char*>(p ? p : ""), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        // Also read as a double so REAL results can be compared exactly rather than through their
        // text.
        out.real = sqlite3_column_double(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return out;
}

std::int64_t integer(sqlite3* db, const std::string& sql) {
    // Parses the decimal text of the first cell. With no row the text is empty and std::stoll
    // throws std::invalid_argument.
    return std::stoll(cell(db, sql).text);
}

void sql(sqlite3* db, const std::string& text) {
    char* err = nullptr;
    // An ASSERT here returns only from this helper, not from the calling test, which goes on after
    // a failed statement.
    ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

qorv::Document doc(std::string id) {
    return testkit::document_record(std::move(id), "aa");
}

// The anchor's page number follows ord, so units built with different ord values also differ in
// their anchor JSON.
qorv::Unit unit(std::string id, std::string document, std::int64_t ord = 1) {
    qorv::Unit u;
    u.id = std::move(id);
    u.document = std::move(document);
    u.ord = ord;
    u.anchor = Json::object({{"type", "page"}, {"n", ord}});
    u.text = "text";
    u.reader = "ocr";
    return u;
}

// Fragments built here always name document "d" and unit "u1". The constraint cases add them
// without storing either row, and the first insert still succeeds.
qorv::Fragment fragment(std::int64_t n, std::string id) {
    qorv::Fragment f;
    f.n = n;
    f.id = std::move(id);
    f.document = "d";
    f.unit = "u1";
    f.ord = n;
    f.text = "words";
    f.anchor = Json::object({{"type", "page"}, {"n", 1}});
    return f;
}

// Spaces default to dtype "f32". Dims of zero or below are accepted, as the empty-space test
// shows.
qorv::Space space(std::string id, std::int64_t dims, std::string dtype = "f32") {
    qorv::Space s;
    s.id = std::move(id);
    s.provider = "p";
    s.model = "m";
    s.dims = dims;
    s.dtype = std::move(dtype);
    s.modalities = Json::array({"text"});
    return s;
}

// Lower-case hex, two characters per byte, so stored encodings are compared as readable text.
std::string hex(std::string_view bytes) {
    return qorv::hex_lower(bytes);
}

// ---------------------------------------------------------------------------------------------------------
// Schema

// The writer's schema is the one the test fixtures write as SQL, object for object, and its pragmas match.
TEST(WriterSchema, MatchesTheFormatSchemaAndPragmas) {
    Writer w = new_writer();
    sqlite3* ref = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &ref), SQLITE_OK);
    sql(ref, std::string(testkit::kSchema50));
    // Lists every schema object as type|name|table|sql, joined by newlines and ordered by name.
    // The two databases then compare equal only when they hold the same objects with the same SQL
    // text, whatever their creation order. coalesce turns the null sql of automatic indexes into
    // empty text.
    const std::string listing = "SELECT group_concat(type || '|' || name || '|' || tbl_name || '|' || "
                                "coalesce(sql, ''), char(10)) FROM (SELECT * FROM sqlite_master ORDER BY name)";
    EXPECT_EQ(cell(w.connection(), listing).text, cell(ref, listing).text);
    sqlite3_close(ref);

    // The writer stamps the same application id and user_version 500 that the current-dialect
    // fixtures set.
    EXPECT_EQ(integer(w.connection(), "PRAGMA application_id"), 1364152918);
    EXPECT_EQ(integer(w.connection(), "PRAGMA user_version"), 500);
    EXPECT_EQ(integer(w.connection(), "PRAGMA page_size"), 4096);
    // Foreign keys are off by default in this SQLite; the writer's connection must have them on.
    EXPECT_EQ(integer(w.connection(), "PRAGMA foreign_keys"), 1);
    // A new writer has empty meta, and trigram(), doc_id() and seal() all report nothing set.
    EXPECT_TRUE(w.meta().empty());
    EXPECT_FALSE(w.trigram());
    EXPECT_FALSE(w.doc_id());
    EXPECT_FALSE(w.seal());
}

// ---------------------------------------------------------------------------------------------------------
// Rows

struct ValueCase {
    const char* name;
    const char* column;  // a provenance column: "detail" is JSON text, "provider" and "ms" are not
    Json value;
    const char* type;
    std::string text;  // expected text (for REAL: empty, see real)
    double real = 0;
};

// Every JSON value kind in a JSON-text column and in a plain one.
TEST(WriterRows, ValueConversionByColumnKind) {
    // The maximum uint64 does not fit SQLite's signed 64-bit integer. A plain column stores it as
    // REAL, while a JSON-text column keeps all twenty digits.
    const std::uint64_t big = 18446744073709551615u;
    // Plain columns store JSON scalars natively (booleans as 0 and 1, numbers as INTEGER or REAL)
    // and store arrays and objects as their JSON text. A JSON-text column stores every non-null
    // value as JSON text, so a string gains quotes and a whole float keeps ".0". Null is SQL NULL
    // in both. Object keys keep their insertion order.
    const ValueCase cases[] = {
        {"null plain", "provider", Json(nullptr), "Null", ""},
        {"true plain", "ms", Json(true), "Integer", "1"},
        {"false plain", "ms", Json(false), "Integer", "0"},
        {"signed plain", "ms", Json(-5), "Integer", "-5"},
        {"int64 max plain", "ms", Json(std::uint64_t{9223372036854775807u}), "Integer", "9223372036854775807"},
        {"above int64 plain", "ms", Json(big), "Real", "", 18446744073709551615.0},
        {"float plain", "ms", Json(1.5), "Real", "", 1.5},
        {"string plain", "provider", Json("a\"b"), "Text", "a\"b"},
        {"array plain", "provider", Json::parse(R"([1,"a",null])"), "Text", R"([1,"a",null])"},
        {"object plain keeps order", "provider", Json::parse(R"({"b":1,"a":[]})"), "Text", R"({"b":1,"a":[]})"},
        {"null json", "detail", Json(nullptr), "Null", ""},
        {"true json", "detail", Json(true), "Text", "true"},
        {"integer json", "detail", Json(42), "Text", "42"},
        {"above int64 json", "detail", Json(big), "Text", "18446744073709551615"},
        {"whole float json", "detail", Json(1.0), "Text", "1.0"},
        {"small float json", "detail", Json(1e-7), "Text", "1e-7"},
        {"float json", "detail", Json(0.1), "Text", "0.1"},
        {"string json", "detail", Json("x"), "Text", "\"x\""},
        {"escapes json", "detail", Json::parse(R"({"s":"a\"b\\\n\u0001é"})"), "Text",
         "{\"s\":\"a\\\"b\\\\\\n\\u0001\xc3\xa9\"}"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w = new_writer();
        // The required provenance fields are filled so the insert can succeed. not_a_column checks
        // that keys without a matching column are ignored rather than refused.
        Json row = {{"document", "d"}, {"stage", "s"}, {"at", "t"}, {"not_a_column", 1}};
        row[c.column] = c.value;
        auto r = w.insert_row(qorv::tables::provenance, row);
        ASSERT_TRUE(r) << r.error().to_string();
        // Each case uses a fresh writer, so the single provenance row is the one just inserted.
        Cell got = cell(w.connection(), std::string("SELECT ") + c.column + " FROM provenance");
        EXPECT_EQ(got.type, c.type);
        // REAL results are compared as doubles, because the case pins the value, not its text
        // form.
        if (std::string(c.type) == "Real")
            EXPECT_EQ(got.real, c.real);
        else
            EXPECT_EQ(got.text, c.text);
    }
}

// Columns absent from the row object take the schema defaults: empty text and confidence 1.0. A
// JSON array is refused as InvalidData with a fixed detail text.
TEST(WriterRows, MissingColumnsTakeDefaultsAndNonObjectsAreRefused) {
    Writer w = new_writer();
    ASSERT_TRUE(w.set_document(doc("d")));
    // The row has no text or confidence key, so both come from the table's defaults.
    Json row = {{"id", "u"}, {"document", "d"}, {"ord", 1}, {"anchor", Json::object()}, {"reader", "r"}};
    ASSERT_TRUE(w.insert_row(qorv::tables::units, row));
    EXPECT_EQ(cell(w.connection(), "SELECT text FROM units").text, "");
    EXPECT_EQ(cell(w.connection(), "SELECT confidence FROM units").real, 1.0);

    auto bad = w.insert_row(qorv::tables::units, Json::array());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), QorvError::Kind::InvalidData);
    EXPECT_EQ(bad.error().detail(), "row must serialize to an object");
}

// How record fields arrive in their columns.
TEST(WriterRows, RecordFieldsAreStoredByColumnKind) {
    // Record fields follow the same column rules. JSON-valued fields such as section and anchor
    // become JSON text, integer fields become INTEGER, booleans become 0 or 1, and a non-finite
    // double such as t0 = infinity becomes NULL.
    Writer w = new_writer();
    ASSERT_TRUE(w.set_document(doc("d")));
    qorv::Unit u = unit("u1", "d", 7);
    u.confidence = 0.5;
    u.t0 = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(w.add_unit(u));
    qorv::Fragment f = fragment(3, "f3");
    f.section = Json("Intro");
    ASSERT_TRUE(w.add_fragment(f));
    ASSERT_TRUE(w.add_extension({"ext.a", "1", true}));
    ASSERT_TRUE(w.add_extension({"ext.b", "1", false}));

    struct Expect {
        const char* query;
        const char* type;
        const char* text;
    };
    const Expect expects[] = {
        {"SELECT section FROM fragments", "Text", "\"Intro\""},
        {"SELECT anchor FROM fragments", "Text", R"({"type":"page","n":1})"},
        {"SELECT n FROM fragments", "Integer", "3"},
        {"SELECT ord FROM units", "Integer", "7"},
        {"SELECT confidence FROM units", "Real", "0.5"},
        {"SELECT t0 FROM units", "Null", ""},  // a non-finite float field is null
        {"SELECT metadata FROM documents", "Text", R"({"type":"book"})"},
        {"SELECT required FROM extensions WHERE name = 'ext.a'", "Integer", "1"},
        {"SELECT required FROM extensions WHERE name = 'ext.b'", "Integer", "0"},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.query);
        Cell got = cell(w.connection(), e.query);
        EXPECT_EQ(got.type, e.type);
        EXPECT_EQ(got.text, e.text);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Constraints

struct FailCase {
    // act builds whatever state the case needs and returns the result of the step expected to
    // fail. message is SQLite's text, compared verbatim.
    const char* name;
    std::function<tl::expected<void, QorvError>(Writer&)> act;
    std::string message;
};

// Foreign keys, NOT NULL and duplicate keys all fail with SQLite's message, and the failed statement
// changes nothing.
TEST(WriterRows, ConstraintFailures) {
    // Every act returns the first failing result. A setup step that fails unexpectedly therefore
    // surfaces with its own message, and the detail check catches it.
    const FailCase cases[] = {
        {"unit before any document", [](Writer& w) { return w.add_unit(unit("u9", "d")); },
         "FOREIGN KEY constraint failed"},
        {"unit of another document",
         [](Writer& w) {
             // Document "d" exists, so the failure comes from the unit naming "other" and not from
             // a missing document.
             if (auto r = w.set_document(doc("d")); !r)
                 return r;
             return w.add_unit(unit("u9", "other"));
         },
         "FOREIGN KEY constraint failed"},
        {"document replaced under its units",
         [](Writer& w) {
             if (auto r = w.set_document(doc("d")); !r)
                 return r;
             if (auto r = w.add_unit(unit("u1", "d")); !r)
                 return r;
             // Replacing the document row while unit u1 still references "d" breaks the unit's
             // foreign key, so set_document fails.
             return w.set_document(doc("d2"));
         },
         "FOREIGN KEY constraint failed"},
        {"space replaced under its vectors",
         [](Writer& w) {
             if (auto r = w.put_space(space("s", 1)); !r)
                 return r;
             const float v[] = {1};
             // A one-value vector fits the one-dimension space, so this add succeeds and leaves a
             // row referencing space s.
             if (auto r = w.add_vector(Target::Fragment, "f", "s", v); !r)
                 return r;
             // The new space row would break that vector's reference, so put_space fails.
             // replace_space is the call that takes the vectors along.
             return w.put_space(space("s", 2));
         },
         "FOREIGN KEY constraint failed"},
        {"non-finite confidence",
         [](Writer& w) {
             if (auto r = w.set_document(doc("d")); !r)
                 return r;
             qorv::Unit u = unit("u1", "d");
             // NaN is stored as NULL like other non-finite doubles, so the NOT NULL on confidence
             // rejects it.
             u.confidence = std::nan("");
             return w.add_unit(u);
         },
         "NOT NULL constraint failed: units.confidence"},
        {"duplicate unit",
         [](Writer& w) {
             if (auto r = w.set_document(doc("d")); !r)
                 return r;
             if (auto r = w.add_unit(unit("u1", "d")); !r)
                 return r;
             // Same id with a different ord: the unique id alone decides the failure.
             return w.add_unit(unit("u1", "d", 2));
         },
         "UNIQUE constraint failed: units.id"},
        {"duplicate section",
         [](Writer& w) {
             // Sections, figures and fragments in these cases are stored without any document row,
             // and the first insert succeeds; only the repeat fails, on uniqueness.
             qorv::Section s{"s1", "d", std::nullopt, 1, "T", "u1", std::nullopt, std::nullopt};
             if (auto r = w.add_section(s); !r)
                 return r;
             return w.add_section(s);
         },
         "UNIQUE constraint failed: sections.id"},
        {"duplicate fragment number",
         [](Writer& w) {
             if (auto r = w.add_fragment(fragment(1, "a")); !r)
                 return r;
             return w.add_fragment(fragment(1, "b"));
         },
         "UNIQUE constraint failed: fragments.n"},
        {"duplicate fragment id",
         [](Writer& w) {
             if (auto r = w.add_fragment(fragment(1, "a")); !r)
                 return r;
             return w.add_fragment(fragment(2, "a"));
         },
         "UNIQUE constraint failed: fragments.id"},
        {"duplicate figure",
         [](Writer& w) {
             qorv::Figure g{"g", "d", "u1", "blob:x", std::nullopt, std::nullopt, Json::object()};
             if (auto r = w.add_figure(g); !r)
                 return r;
             return w.add_figure(g);
         },
         "UNIQUE constraint failed: figures.id"},
        {"duplicate space row",
         [](Writer& w) {
             // insert_space_row inserts plainly, unlike put_space, which replaces a row with the
             // same id.
             if (auto r = w.insert_space_row(space("s", 1)); !r)
                 return r;
             return w.insert_space_row(space("s", 1));
         },
         "UNIQUE constraint failed: spaces.id"},
        {"duplicate extension",
         [](Writer& w) {
             if (auto r = w.add_extension({"e", "1", false}); !r)
                 return r;
             // A different version does not make the extension distinct, because the name alone is
             // unique.
             return w.add_extension({"e", "2", false});
         },
         "UNIQUE constraint failed: extensions.name"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w = new_writer();
        // A fresh writer per case keeps rows left by earlier cases from causing or masking a
        // failure.
        auto r = c.act(w);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QorvError::Kind::Sqlite);
        EXPECT_EQ(r.error().detail(), c.message);
    }
}

// A refused statement undoes only itself. The document and unit stay, doc_id keeps "d" instead of
// the refused "d2", and the space keeps dims 1.
TEST(WriterRows, FailedStatementsLeaveEarlierRows) {
    Writer w = new_writer();
    ASSERT_TRUE(w.set_document(doc("d")));
    ASSERT_TRUE(w.add_unit(unit("u1", "d")));
    ASSERT_FALSE(w.set_document(doc("d2")));
    EXPECT_EQ(cell(w.connection(), "SELECT group_concat(id) FROM documents").text, "d");
    EXPECT_EQ(w.doc_id(), "d");

    ASSERT_TRUE(w.put_space(space("s", 1)));
    const float v[] = {1};
    ASSERT_TRUE(w.add_vector(Target::Unit, "u1", "s", v));
    ASSERT_FALSE(w.put_space(space("s", 2)));
    EXPECT_EQ(integer(w.connection(), "SELECT dims FROM spaces WHERE id = 's'"), 1);
}

// Re-vectorising into a space the document already has: the old vectors go with the old row, the other
// spaces keep theirs, and a replacement that fails half-way leaves everything as it was.
TEST(WriterRows, ReplaceSpaceTakesItsVectorsWithIt) {
    Writer w = new_writer();
    ASSERT_TRUE(w.set_document(doc("d")));
    ASSERT_TRUE(w.add_unit(unit("u1", "d")));
    ASSERT_TRUE(w.put_space(space("s", 1)));
    ASSERT_TRUE(w.put_space(space("t", 1)));
    const float uno[] = {1};
    ASSERT_TRUE(w.add_vector(Target::Unit, "u1", "s", uno));
    ASSERT_TRUE(w.add_vector(Target::Unit, "u1", "t", uno));

    // First failure: the dtype "F32" is refused, since only the lower-case texts parse.
    ASSERT_FALSE(w.replace_space(space("s", 2, "F32")));
    // A temporary trigger aborts every insert into spaces, forcing replace_space to fail part-way.
    // The checks below show dims still 1 and both vectors present, so removing the old row and its
    // vectors is undone along with the failed insert.
    ASSERT_EQ(sqlite3_exec(w.connection(),
                           "CREATE TEMP TRIGGER no_space BEFORE INSERT ON spaces BEGIN SELECT RAISE(ABORT, 'no'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_FALSE(w.replace_space(space("s", 2)));
    EXPECT_EQ(integer(w.connection(), "SELECT dims FROM spaces WHERE id = 's'"), 1);
    EXPECT_EQ(integer(w.connection(), "SELECT count(*) FROM vectors"), 2);
    // Dropping the trigger restores normal inserts before the successful replacement.
    ASSERT_EQ(sqlite3_exec(w.connection(), "DROP TRIGGER no_space", nullptr, nullptr, nullptr), SQLITE_OK);

    ASSERT_TRUE(w.replace_space(space("s", 2)));
    EXPECT_EQ(integer(w.connection(), "SELECT dims FROM spaces WHERE id = 's'"), 2);
    // Only space s lost its vectors; space t keeps its one vector.
    EXPECT_EQ(integer(w.connection(), "SELECT count(*) FROM vectors WHERE space = 's'"), 0);
    EXPECT_EQ(integer(w.connection(), "SELECT count(*) FROM vectors WHERE space = 't'"), 1);
    const float dos[] = {1, 2};
    // The replaced space has dims 2, so a two-value vector now fits.
    ASSERT_TRUE(w.add_vector(Target::Unit, "u1", "s", dos));
    // put_space keeps its own contract: an id with vectors is refused.
    ASSERT_FALSE(w.put_space(space("s", 2)));
}

// Rows go into one transaction until finishing: the finished file is byte for byte the one written when every
// row is committed on its own (an image taken after each add), also across a refused row in the middle.
TEST(WriterRows, RowsInOneBatchGiveTheFileOfRowsCommittedOneByOne) {
    // write builds the same document twice. With each_on_its_own it also calls to_bytes after
    // every add. The finished images are then compared by size and SHA-256.
    auto write = [](bool each_on_its_own) {
        Writer w = new_writer();
        // The image from to_bytes is discarded; only its success is checked. The add's own result
        // passes through unchanged.
        auto added = [&](const tl::expected<void, QorvError>& r) {
            if (each_on_its_own) {
                EXPECT_TRUE(w.to_bytes());
            }
            return r.has_value();
        };
        EXPECT_TRUE(added(w.set_document(doc("d"))));
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE(added(w.add_unit(unit("u" + std::to_string(k), "d", k))));
        for (int n = 1; n <= 40; ++n) {
            qorv::Fragment f = fragment(n, "f" + std::to_string(n));
            // n * 7919 % 1000 varies the text between fragments: n = 1 gives 919 and n = 2 gives
            // 838.
            f.text = "palabra " + std::to_string(n * 7919 % 1000) + " y más texto";
            // Odd n get section "uno" and even n a JSON null, so both kinds of value are written.
            f.section = n % 2 ? Json("uno") : Json();
            EXPECT_TRUE(added(w.add_fragment(f)));
            if (n == 20) {
                // Fragment number 5 was stored at n = 5, so this add is refused at n = 20, in the
                // middle of the batch. The identical files show that the refusal leaves no trace
                // in either mode.
                EXPECT_FALSE(added(w.add_fragment(fragment(5, "otro"))));  // n taken: refused, nothing stored
            }
        }
        qorv::Provenance p;
        p.document = "d";
        p.stage = "ocr";
        p.at = "2026-01-01T00:00:00Z";
        EXPECT_TRUE(added(w.add_provenance(p)));
        EXPECT_TRUE(w.add_blob("b", "image/png", std::string(5000, 'b')));
        // A fixed created text instead of the clock, so the two images can match byte for byte.
        w.meta()["created"] = "2026-01-01T00:00:00Z";
        w.set_trigram(true);
        auto image = w.finish();
        EXPECT_TRUE(image);
        return image ? *image : std::string();
    };
    const std::string batched = write(false);
    const std::string one_by_one = write(true);
    ASSERT_FALSE(batched.empty());
    EXPECT_EQ(batched.size(), one_by_one.size());
    EXPECT_EQ(base::sha256_hex(batched), base::sha256_hex(one_by_one));
}

TEST(WriterRows, SetDocumentTwiceReplacesRowAndId) {
    Writer w = new_writer();
    ASSERT_TRUE(w.set_document(doc("a")));
    ASSERT_TRUE(w.set_document(doc("b")));
    // The second set_document replaces the first row, since no units reference it, leaving one
    // document and doc_id "b".
    EXPECT_EQ(cell(w.connection(), "SELECT group_concat(id) FROM documents").text, "b");
    EXPECT_EQ(w.doc_id(), "b");
}

// ---------------------------------------------------------------------------------------------------------
// Blobs

TEST(WriterBlobs, SameKeyKeepsTheSecondAndDigestsAreLowerHex) {
    // A second add under the same key replaces mime, data and digest. An empty payload is still
    // stored, as a zero-length BLOB carrying the digest of empty input.
    Writer w = new_writer();
    auto first = w.add_blob("p.png", "image/png", "one");
    ASSERT_TRUE(first);
    // add_blob returns the reference text: "blob:" followed by the key.
    EXPECT_EQ(*first, "blob:p.png");
    ASSERT_TRUE(w.add_blob("p.png", "image/x", "two"));
    ASSERT_TRUE(w.add_blob("empty", "text/plain", ""));
    EXPECT_EQ(integer(w.connection(), "SELECT count(*) FROM blobs"), 2);
    EXPECT_EQ(cell(w.connection(), "SELECT mime FROM blobs WHERE key = 'p.png'").text, "image/x");
    EXPECT_EQ(cell(w.connection(), "SELECT data FROM blobs WHERE key = 'p.png'").text, "two");
    EXPECT_EQ(cell(w.connection(), "SELECT sha256 FROM blobs WHERE key = 'p.png'").text, base::sha256_hex("two"));
    EXPECT_EQ(cell(w.connection(), "SELECT sha256 FROM blobs WHERE key = 'empty'").text,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(cell(w.connection(), "SELECT data FROM blobs WHERE key = 'empty'").type, "Blob");
}

// ---------------------------------------------------------------------------------------------------------
// Spaces

TEST(WriterSpaces, PutSpaceChecksTypeDefaultsCreatedAndReplaces) {
    // put_space rejects an unknown dtype as a Vector error and writes no row. A missing created
    // value is filled with the current time. A second put for the same id replaces the row,
    // including created and dtype.
    Writer w = new_writer();
    auto upper = w.put_space(space("s", 4, "F32"));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().kind(), QorvError::Kind::Vector);
    EXPECT_EQ(upper.error().detail(), "unknown dtype `F32`");
    EXPECT_EQ(integer(w.connection(), "SELECT count(*) FROM spaces"), 0);

    // The stamp must fall between two clock readings taken around the call. Plain string
    // comparison works because the form is fixed-width, so text order equals time order.
    const std::string before = qorv::now_timestamp();
    ASSERT_TRUE(w.put_space(space("s", 4)));
    const std::string after = qorv::now_timestamp();
    const std::string created = cell(w.connection(), "SELECT created FROM spaces").text;
    EXPECT_TRUE(is_timestamp(created)) << created;
    EXPECT_LE(before, created);
    EXPECT_LE(created, after);

    qorv::Space again = space("s", 8, "i8");
    again.created = "2000-01-01T00:00:00Z";
    ASSERT_TRUE(w.put_space(again));
    EXPECT_EQ(integer(w.connection(), "SELECT count(*) FROM spaces"), 1);
    EXPECT_EQ(cell(w.connection(), "SELECT created FROM spaces").text, "2000-01-01T00:00:00Z");
    // space_dtype_dims reads back the parsed dtype and the dims of the stored row.
    auto dd = w.space_dtype_dims("s");
    ASSERT_TRUE(dd);
    EXPECT_EQ(dd->first, Dtype::I8);
    EXPECT_EQ(dd->second, 8u);
}

// insert_space_row does no dtype check and fills in nothing: bf16 is kept, created stays NULL, and
// modalities become JSON text.
TEST(WriterSpaces, InsertSpaceRowKeepsTheRowAsGiven) {
    Writer w = new_writer();
    ASSERT_TRUE(w.insert_space_row(space("odd", 2, "bf16")));
    EXPECT_EQ(cell(w.connection(), "SELECT dtype FROM spaces").text, "bf16");
    EXPECT_EQ(cell(w.connection(), "SELECT created FROM spaces").type, "Null");
    EXPECT_EQ(cell(w.connection(), "SELECT modalities FROM spaces").text, R"(["text"])");
}

// Columns of the wrong type read as if the space were absent. Only a text dtype that fails to
// parse gets the unknown dtype message.
TEST(WriterSpaces, LookupFailures) {
    struct Case {
        const char* name;
        const char* setup;
        std::string message;
    };
    const Case cases[] = {
        {"no such space", "", "unknown space `s`; add it first"},
        {"dims not an integer", "UPDATE spaces SET dims = 'four'", "unknown space `s`; add it first"},
        {"dtype not text", "UPDATE spaces SET dtype = x'6633'", "unknown space `s`; add it first"},
        {"dtype unknown", "UPDATE spaces SET dtype = 'f64'", "unknown dtype `f64`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w = new_writer();
        // An empty setup means no space row is written at all.
        if (*c.setup != '\0') {
            ASSERT_TRUE(w.put_space(space("s", 4)));
            sql(w.connection(), c.setup);
        }
        auto r = w.space_dtype_dims("s");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QorvError::Kind::Vector);
        EXPECT_EQ(r.error().detail(), c.message);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Vectors

TEST(WriterVectors, LengthAndSpaceChecks) {
    Writer w = new_writer();
    ASSERT_TRUE(w.put_space(space("s", 4)));
    const float three[] = {1, 2, 3};
    struct Case {
        const char* name;
        tl::expected<void, QorvError> result;
        std::string message;
    };
    // The results are computed while the array is built, in order, against the same writer; the
    // final count shows none stored a row. Four f32 dims at 4 bytes each make 16 bytes, so 5 bytes
    // are refused.
    const Case cases[] = {
        {"never stored space", w.add_vector(Target::Fragment, "f1", "nope", three),
         "unknown space `nope`; add it first"},
        {"too few values", w.add_vector(Target::Fragment, "f1", "s", three),
         "vector for `f1` has 3 dimensions, space `s` has 4"},
        {"wrong byte length", w.put_vector_bytes(Target::Unit, "u1", "s", "12345"),
         "vector for `u1` has 5 bytes, expected 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().kind(), QorvError::Kind::Vector);
        EXPECT_EQ(c.result.error().detail(), c.message);
    }
    EXPECT_EQ(integer(w.connection(), "SELECT count(*) FROM vectors"), 0);
}

// Zero and negative dims accept only an empty vector, stored as a zero-length BLOB.
TEST(WriterVectors, EmptySpacesTakeEmptyVectors) {
    // Dims of 0 and -3 behave alike: for a one-value vector the message reports 0 dimensions even
    // when -3 was stored.
    for (std::int64_t dims : {0, -3}) {
        SCOPED_TRACE(dims);
        Writer w = new_writer();
        ASSERT_TRUE(w.put_space(space("s", dims)));
        ASSERT_TRUE(w.add_vector(Target::Figure, "g", "s", {}));
        Cell data = cell(w.connection(), "SELECT data FROM vectors");
        // The empty vector is stored as a zero-length BLOB, not as NULL or empty text.
        EXPECT_EQ(data.type, "Blob");
        EXPECT_EQ(data.text, "");
        const float one[] = {1};
        auto r = w.add_vector(Target::Figure, "g", "s", one);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail(), "vector for `g` has 1 dimensions, space `s` has 0");
    }
}

TEST(WriterVectors, StoredRowsCarryTargetDocumentAndEncoding) {
    Writer w = new_writer();
    ASSERT_TRUE(w.put_space(space("h", 2, "f16")));
    const float v[] = {1.0f, -2.0f};
    ASSERT_TRUE(w.add_vector(Target::Fragment, "f1", "h", v));
    EXPECT_EQ(cell(w.connection(), "SELECT document FROM vectors").text, "");  // no document stored yet
    EXPECT_EQ(cell(w.connection(), "SELECT target FROM vectors").text, "fragment");
    EXPECT_EQ(hex(cell(w.connection(), "SELECT data FROM vectors").text), "003c00c0");

    ASSERT_TRUE(w.set_document(doc("d")));
    const float v2[] = {0.5f, 0.0f};
    // The same target, id and space replace the first row, which now carries document "d" like the
    // new unit row.
    ASSERT_TRUE(w.add_vector(Target::Fragment, "f1", "h", v2));  // same key: replaced
    ASSERT_TRUE(w.add_vector(Target::Unit, "u1", "h", v2));
    EXPECT_EQ(integer(w.connection(), "SELECT count(*) FROM vectors"), 2);
    EXPECT_EQ(cell(w.connection(), "SELECT group_concat(target || ':' || document) FROM vectors ORDER BY target").text,
              "fragment:d,unit:d");
    // f16 stores two bytes per value, little-endian.
    EXPECT_EQ(hex(cell(w.connection(), "SELECT data FROM vectors WHERE target = 'fragment'").text), "00380000");

    // insert_vector_row writes target, id, space, document and data as given. An unknown target
    // word and a document other than the writer's are both accepted.
    ASSERT_TRUE(w.insert_vector_row("legacy-kind", "x", "h", "other", "raw"));
    EXPECT_EQ(cell(w.connection(), "SELECT document || data FROM vectors WHERE id = 'x'").text, "otherraw");
}

// ---------------------------------------------------------------------------------------------------------
// Encodings

TEST(Dtype, ParsesOnlyTheThreeLowerCaseTexts) {
    struct Case {
        const char* text;
        std::optional<Dtype> dtype;
    };
    // Parsing is case-sensitive and exact: "F32", "f64", "" and a trailing space all fail with the
    // same Vector error naming the text.
    const Case cases[] = {{"f32", Dtype::F32}, {"f16", Dtype::F16}, {"i8", Dtype::I8},  {"F32", std::nullopt},
                          {"f64", std::nullopt}, {"", std::nullopt},  {"i8 ", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = qorv::parse_dtype(c.text);
        if (c.dtype) {
            ASSERT_TRUE(d);
            EXPECT_EQ(*d, *c.dtype);
            // dtype_text turns a parsed dtype back into exactly its input text.
            EXPECT_EQ(qorv::dtype_text(*d), c.text);
        } else {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().kind(), QorvError::Kind::Vector);
            EXPECT_EQ(d.error().detail(), fmt::format("unknown dtype `{}`", c.text));
        }
    }
    // Widths per value: 4, 2 and 1 bytes.
    EXPECT_EQ(qorv::dtype_bytes(Dtype::F32), 4u);
    EXPECT_EQ(qorv::dtype_bytes(Dtype::F16), 2u);
    EXPECT_EQ(qorv::dtype_bytes(Dtype::I8), 1u);
}

TEST(EncodeVector, I8Table) {
    struct Case {
        float x;
        int expected;
    };
    // The expected values follow x * 127, rounded to nearest and clamped to ±127, with NaN giving
    // 0. So 0.25 gives 31.75 and then 32; 0.003937 gives just under 0.5 and then 0; 0.0039371
    // gives just over 0.5 and then 1.
    const Case cases[] = {{0.5f, 64},   {-0.5f, -64}, {0.25f, 32},  {2.0f, 127},     {-2.0f, -127}, {1.0f, 127},
                          {-1.0f, -127}, {0.0f, 0},    {-0.0f, 0},   {1e30f, 127},    {-INFINITY, -127},
                          {INFINITY, 127}, {std::nanf(""), 0}, {0.003937f, 0}, {0.0039371f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const float v[] = {c.x};
        std::string bytes = qorv::encode_vector(v, Dtype::I8);
        ASSERT_EQ(bytes.size(), 1u);
        EXPECT_EQ(static_cast<int>(static_cast<std::int8_t>(bytes[0])), c.expected);
    }
}

TEST(EncodeVector, F16AndF32Table) {
    struct Case {
        float x;
        const char* f16;  // little-endian bytes
        const char* f32;
    };
    // f32 bytes are the float's own bit pattern in little-endian order. f16 rounds to nearest with
    // ties to even, overflows to infinity and underflows to a signed zero.
    const Case cases[] = {
        {1.0f, "003c", "0000803f"},
        {-0.0f, "0080", "00000080"},
        {65520.0f, "007c", "00f07f47"},     // rounds past the largest half: infinity
        {65504.0f, "ff7b", "00e07f47"},     // the largest half
        {65519.0f, "ff7b", "00ef7f47"},     // still below the halfway point
        {-1e10f, "00fc", "f90215d0"},
        {0x1p-24f, "0100", "00008033"},     // smallest subnormal
        {0x1p-25f, "0000", "00000033"},     // half of it: ties to even, zero
        {0x1.8p-25f, "0100", "00004033"},   // above the tie: rounds up
        {-0x1p-30f, "0080", "000080b0"},    // too small: signed zero
        {0x1.ffcp-15f, "0004", "00e07f38"},  // rounds up into the smallest normal
        {1.0009765625f, "013c", "0020803f"},
        {1.00048828125f, "003c", "0010803f"},  // tie, even stays
        {1.00146484375f, "023c", "0030803f"},  // tie, odd rounds up
        {INFINITY, "007c", "0000807f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const float v[] = {c.x};
        EXPECT_EQ(hex(qorv::encode_vector(v, Dtype::F16)), c.f16);
        EXPECT_EQ(hex(qorv::encode_vector(v, Dtype::F32)), c.f32);
    }
    // A NaN whose quiet bit is clear, made through bit_cast. The F32 encoding copies its bits
    // unchanged, so the four bytes are just the pattern reversed.
    const float nan_payload = std::bit_cast<float>(0x7fa00001u);
    const float two[] = {nan_payload, 2.0f};
    EXPECT_EQ(hex(qorv::encode_vector(two, Dtype::F32)), "0100a07f00000040");  // payload kept as is
}

// NaN: sign and the top ten payload bits kept, quiet bit set.
TEST(EncodeVector, F16NaNRule) {
    struct Case {
        std::uint32_t in;
        std::uint16_t out;
    };
    // 0x7f802000 has mantissa 0x2000, whose top ten bits give 1, so the half is 0x7c00 | 0x200 | 1
    // = 0x7e01. 0x7f800001 has its only set bit below the top ten, giving 0x7e00. 0xffa00001 keeps
    // its sign and payload 0x100 for 0xff00.
    const Case cases[] = {{0x7fc00000u, 0x7e00u}, {0xffc00000u, 0xfe00u}, {0x7f800001u, 0x7e00u},
                          {0x7f802000u, 0x7e01u}, {0xffa00001u, 0xff00u}, {0x7fffffffu, 0x7fffu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qorv::f32_to_f16(std::bit_cast<float>(c.in)), c.out);
    }
}

#if defined(__FLT16_MAX__)
// The compiler's own conversion to _Float16: the library routine, and on processors with F16C the
// conversion instruction (about a hundred times faster, same rounding).
std::uint16_t compiler_half(float f) {
    // The compiler's _Float16 conversion serves as the reference half encoding.
    return std::bit_cast<std::uint16_t>(static_cast<_Float16>(f));
}
#if defined(__x86_64__) && !defined(__clang__)
// The target attribute lets just this one function use F16C instructions. has_f16c asks the
// running processor whether it has them.
__attribute__((target("f16c"))) std::uint16_t compiler_half_f16c(float f) {
    return std::bit_cast<std::uint16_t>(static_cast<_Float16>(f));
}
bool has_f16c() {
    return __builtin_cpu_supports("f16c");
}
#else
// On other targets the fast oracle is the same plain conversion, so both oracles are one.
std::uint16_t compiler_half_f16c(float f) {
    return compiler_half(f);
}
bool has_f16c() {
    return false;
}
#endif
#endif

// Every float bit pattern but NaN converts as the compiler's own half type does (nearest, ties to even).
TEST(EncodeVector, F16MatchesCompilerHalfOverAllFloats) {
#if !defined(__FLT16_MAX__)
    GTEST_SKIP() << "this compiler has no _Float16 on this target";
#else
    const bool fast = has_f16c();
    // Both oracles agree where they are both cheap to run.
    for (std::uint32_t bits = 0; bits < (1u << 20); bits += 3) {
        // bits * 4096 + bits puts the counter into both the high and the low bit positions. The
        // unsigned product wraps modulo 2^32, so every result is still a valid pattern.
        const float f = std::bit_cast<float>(bits * 4096u + bits);
        if (!std::isnan(f)) {
            ASSERT_EQ(compiler_half(f), compiler_half_f16c(f)) << std::hex << bits;
        }
    }
    // The full sweep takes seconds when optimised; unoptimised and sanitizer builds check a spread of
    // patterns (every 257th, which still reaches every exponent and every low-bit rounding case).
#if defined(__OPTIMIZE__) && !defined(VASMIR_ASAN)
    constexpr std::uint64_t kStride = 1;
#else
    constexpr std::uint64_t kStride = 257;
#endif
    // hardware_concurrency may return 0, so at least one thread is used.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // Each thread writes only its own slot in mismatches and first, so no locking is needed. The
    // main thread reads the slots only after join.
    std::vector<std::uint64_t> mismatches(threads, 0);
    std::vector<std::uint32_t> first(threads, 0);
    std::vector<std::thread> pool;
    // The bound 2^32 is held in a 64-bit counter. A 32-bit counter could never reach it, and the
    // loop would not end.
    const std::uint64_t total = std::uint64_t{1} << 32;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Thread t starts at t * kStride and steps by kStride * threads, so the threads
            // interleave over the multiples of kStride and each pattern is checked by exactly one
            // thread. With kStride 257 and 4 threads, thread 1 checks 257, 1285, 2313 and so on.
            for (std::uint64_t i = t * kStride; i < total; i += kStride * threads) {
                const auto bits = static_cast<std::uint32_t>(i);
                const float f = std::bit_cast<float>(bits);
                // NaNs are left out here; their rule is pinned by F16NaNRule.
                if (std::isnan(f))
                    continue;
                const std::uint16_t expected = fast ? compiler_half_f16c(f) : compiler_half(f);
                // The post-increment compares the old count with 0, so only each thread's first
                // mismatching pattern is recorded.
                if (qorv::f32_to_f16(f) != expected && mismatches[t]++ == 0)
                    first[t] = bits;
            }
        });
    }
    for (auto& th : pool)
        th.join();
    for (unsigned t = 0; t < threads; ++t)
        EXPECT_EQ(mismatches[t], 0u) << "first mismatch at float bits " << std::hex << first[t];
#endif
}

// ---------------------------------------------------------------------------------------------------------
// Time stamps and JSON text

TEST(WriterTimestamp, FormatsWholeUtcSeconds) {
    using namespace std::chrono;
    struct Case {
        system_clock::time_point at;
        const char* text;
    };
    const auto day = sys_days{2001y / February / 3};
    // Fractions of a second are dropped by rounding toward the earlier time. So 500 ms before the
    // epoch gives 23:59:59 of the previous day, not the epoch itself.
    const Case cases[] = {
        {day + 4h + 5min + 6s + 789ms, "2001-02-03T04:05:06Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59Z"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qorv::timestamp_at(c.at), c.text);

    const std::string now = qorv::now_timestamp();
    EXPECT_TRUE(is_timestamp(now)) << now;
}

TEST(WriterJsonText, NumbersAndLayout) {
    struct Case {
        Json value;
        const char* text;
    };
    // Floats always show a fraction or an exponent, and whole values get ".0". The cases keep
    // plain decimals from 1e-5 up to 1e15, while 1.5e-6 and 1e16 are already in exponent form. NaN
    // and infinity become null, object keys keep their order, and strings keep their JSON escapes.
    const Case cases[] = {
        {Json(0.0), "0.0"},
        {Json(-0.0), "-0.0"},
        {Json(2.0), "2.0"},
        {Json(-2.5), "-2.5"},
        {Json(0.8), "0.8"},
        {Json(1e-5), "0.00001"},
        {Json(1.5e-6), "1.5e-6"},
        {Json(1e15), "1000000000000000.0"},
        {Json(1e16), "1e16"},
        {Json(1.25e21), "1.25e21"},
        {Json(1e-300), "1e-300"},
        {Json(123456.789), "123456.789"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {Json::parse(R"({"z":[true,false,null,{}],"a":"\t"})"), R"({"z":[true,false,null,{}],"a":"\t"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qorv::json_text(c.value), c.text);
    }
}

}  // namespace
