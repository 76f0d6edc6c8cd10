// The generic row reader: cell values, JSON-text columns, missing tables and columns, legacy names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Json;
using qorv::Reader;

constexpr const char* kHead =
    "PRAGMA application_id = 1364152918; PRAGMA user_version = 500; CREATE TABLE qorv_meta(key TEXT, value TEXT);";

Reader open_sql(const std::string& sql) {
    auto r = Reader::from_bytes(testkit::db_bytes(std::string(kHead) + sql), {});
    if (!r)
        ADD_FAILURE() << r.error().to_string();
    return std::move(*r);
}

// Reads one column of table `units` (whose notes column holds JSON text) for every row, by rowid.
std::vector<Json> unit_notes(const Reader& r) {
    static constexpr std::string_view kCols[] = {"notes"};
    auto rows = r.rows(qorv::tables::units, kCols, nullptr, "rowid");
    EXPECT_TRUE(rows);
    std::vector<Json> out;
    for (auto& row : *rows)
        out.push_back(row["notes"]);
    return out;
}

TEST(Rows, JsonTextColumnsAreParsedWhenTheyParse) {
    std::string deep127 = std::string(127, '[') + std::string(127, ']');
    std::string deep128 = std::string(128, '[') + std::string(128, ']');
    Reader r = open_sql(
        "CREATE TABLE units(notes);"
        "INSERT INTO units VALUES ('{\"a\":[1,2]}'), ('palabra'), ('null'), (''), ('{} y más'),"
        "(X'D76DF8'), (' 7 '), (12), (NULL), ('" +
        deep127 + "'), ('" + deep128 + "');");
    auto notes = unit_notes(r);
    ASSERT_EQ(notes.size(), 11u);
    EXPECT_EQ(notes[0], Json::parse(R"({"a":[1,2]})"));
    EXPECT_EQ(notes[1], Json("palabra"));
    EXPECT_TRUE(notes[2].is_null());
    EXPECT_EQ(notes[3], Json(""));
    EXPECT_EQ(notes[4], Json("{} y más"));
    EXPECT_EQ(notes[5], Json(1234u));  // the blob's base64 text "1234" is JSON text
    EXPECT_EQ(notes[6], Json(7u));
    EXPECT_EQ(notes[7], Json(12u));  // a number cell is not text: kept as it is
    EXPECT_TRUE(notes[8].is_null());
    EXPECT_TRUE(notes[9].is_array());
    EXPECT_EQ(notes[10], Json(deep128));  // too deep: stays the text
}

// A cell whose JSON text holds more than 1,000,000 values stays a string, as a too-deep one does.
TEST(Rows, JsonTextOverTheElementLimitStaysText) {
    auto numbers = [](std::size_t n) {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i)
            text += i == 0 ? "1" : ",1";
        return text + "]";
    };
    const std::string fits = numbers(999999);   // with its array: 1,000,000 values
    const std::string over = numbers(1000000);  // 1,000,001 values
    Reader r = open_sql("CREATE TABLE units(notes); INSERT INTO units VALUES ('" + fits + "'), ('" + over + "');");
    auto notes = unit_notes(r);
    ASSERT_EQ(notes.size(), 2u);
    ASSERT_TRUE(notes[0].is_array());
    EXPECT_EQ(notes[0].size(), 999999u);
    EXPECT_EQ(notes[1], Json(over));
}

TEST(Rows, CellValues) {
    Reader r = open_sql(
        "CREATE TABLE sections(id, level);"
        "INSERT INTO sections VALUES ('a', 3), ('b', -3), ('c', 2.0), ('d', 9e999), ('e', -9e999),"
        "('f', X'00FF'), (CAST(X'61FF62' AS TEXT), NULL), ('h', '{\"x\":1}');");
    static constexpr std::string_view kCols[] = {"id", "level"};
    auto rows = r.rows(qorv::tables::sections, kCols, nullptr, "rowid");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 8u);
    auto level = [&](int i) { return (*rows)[i]["level"]; };
    EXPECT_TRUE(level(0).is_number_unsigned());
    EXPECT_EQ(level(1).get<std::int64_t>(), -3);
    EXPECT_TRUE(level(1).is_number_integer() && !level(1).is_number_unsigned());
    EXPECT_TRUE(level(2).is_number_float());  // 2.0 stays a float
    EXPECT_TRUE(level(3).is_null());          // infinity
    EXPECT_TRUE(level(4).is_null());
    EXPECT_EQ(level(5), Json("AP8="));
    EXPECT_EQ((*rows)[6]["id"], Json("a\xEF\xBF\xBD"
                                     "b"));
    EXPECT_EQ(level(7), Json("{\"x\":1}"));  // sections hold no JSON text
    // The member order is the requested order.
    EXPECT_EQ((*rows)[0].begin().key(), "id");
}

TEST(Rows, MissingTablesAndColumns) {
    Reader r = open_sql(
        "CREATE TABLE fragments(n INTEGER PRIMARY KEY, id TEXT, text TEXT);"
        "INSERT INTO fragments VALUES (1, 'f1', 'uno');");
    static constexpr std::string_view kCols[] = {"n", "id", "search_text"};
    auto rows = r.rows(qorv::tables::fragments, kCols, nullptr, "n");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE((*rows)[0].contains("search_text"));
    EXPECT_TRUE((*rows)[0]["search_text"].is_null());

    auto figures = r.rows(qorv::tables::figures, kCols, nullptr, "bad order that would not prepare");
    ASSERT_TRUE(figures);  // no table: no statement at all
    EXPECT_TRUE(figures->empty());
}

TEST(Rows, FiltersBindTheirValues) {
    Reader r = open_sql(
        "CREATE TABLE fragments(n INTEGER PRIMARY KEY, id TEXT);"
        "INSERT INTO fragments VALUES (1, 'a'), (2, 'b''; DROP TABLE fragments; --'), (3, 'c');");
    static constexpr std::string_view kCols[] = {"n"};
    qorv::RowFilter filter{"\"id\" = ?1 OR \"n\" = ?2", {std::string("b'; DROP TABLE fragments; --"), std::int64_t{3}}};
    auto rows = r.rows(qorv::tables::fragments, kCols, &filter, "n");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0]["n"], Json(2u));
    EXPECT_EQ((*rows)[1]["n"], Json(3u));
}

// A read's statement is kept for the next read of the same text: repeated reads with other values, a read
// stopped half-way, the same read started inside itself and many one-off texts all see the table afresh.
TEST(Rows, KeptStatementsServeEveryReadAfresh) {
    Reader r = open_sql(
        "CREATE TABLE fragments(n INTEGER PRIMARY KEY, id TEXT);"
        "INSERT INTO fragments VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'b');");
    static constexpr std::string_view kCols[] = {"n"};
    auto ns = [&](const qorv::RowFilter* filter) {
        std::vector<std::uint64_t> out;
        auto rows = r.rows(qorv::tables::fragments, kCols, filter, "n");
        EXPECT_TRUE(rows) << rows.error().to_string();
        for (const Json& row : *rows)
            out.push_back(row["n"].get<std::uint64_t>());
        return out;
    };
    const qorv::RowFilter por_id_b{"\"id\" = ?1", {std::string("b")}};
    const qorv::RowFilter por_id_c{"\"id\" = ?1", {std::string("c")}};
    const qorv::RowFilter ninguno{"\"id\" = ?1", {std::string("z")}};
    for (int vuelta = 0; vuelta < 2; ++vuelta) {
        EXPECT_EQ(ns(&por_id_b), (std::vector<std::uint64_t>{2, 4}));
        EXPECT_EQ(ns(&por_id_c), (std::vector<std::uint64_t>{3}));
        EXPECT_TRUE(ns(&ninguno).empty());
    }

    // Stopped after its first row by the visitor's error; the next read starts from the first row again.
    const qorv::QorvError alto(qorv::QorvError::Kind::NotFound, "alto");
    auto parado = r.each_row(qorv::tables::fragments, kCols, nullptr, "n",
                             [&](Json&) -> tl::expected<void, qorv::QorvError> { return tl::unexpected(alto); });
    ASSERT_FALSE(parado);
    EXPECT_EQ(parado.error().detail(), "alto");
    EXPECT_EQ(ns(nullptr), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // The same read inside itself: each has its own statement and reads every row.
    std::vector<std::uint64_t> fuera;
    std::vector<std::size_t> dentro;
    auto anidado =
        r.each_row(qorv::tables::fragments, kCols, nullptr, "n", [&](Json& row) -> tl::expected<void, qorv::QorvError> {
            fuera.push_back(row["n"].get<std::uint64_t>());
            dentro.push_back(ns(nullptr).size());
            return {};
        });
    ASSERT_TRUE(anidado);
    EXPECT_EQ(fuera, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(dentro, (std::vector<std::size_t>(4, 4)));

    // Texts that change from call to call are not kept, and leave the kept reads working.
    for (std::uint64_t n = 1; n <= 40; ++n) {
        qorv::RowFilter unico{fmt::format("\"n\" IN ({})", n % 4 + 1), {}, true};
        EXPECT_EQ(ns(&unico), (std::vector<std::uint64_t>{n % 4 + 1}));
    }
    EXPECT_EQ(ns(&por_id_b), (std::vector<std::uint64_t>{2, 4}));
}

TEST(Rows, StatementFailuresAreSqliteErrors) {
    Reader r = open_sql("CREATE TABLE units(id TEXT);");
    static constexpr std::string_view kCols[] = {"id"};
    auto rows = r.rows(qorv::tables::units, kCols, nullptr, "no_such_column");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), qorv::QorvError::Kind::Sqlite);
    EXPECT_EQ(rows.error().to_string(), "SQLite error: no such column: no_such_column");
}

TEST(Rows, LegacyColumnsReadUnderLogicalNames) {
    auto r = Reader::from_bytes(
        testkit::db_bytes(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4)), {});
    ASSERT_TRUE(r) << r.error().to_string();
    static constexpr std::string_view kCols[] = {"id", "text", "reader"};
    auto rows = r->rows(qorv::tables::units, kCols, nullptr, "id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0]["id"], Json("a"));
    EXPECT_EQ((*rows)[0]["text"], Json("Primera."));
    EXPECT_EQ((*rows)[0]["reader"], Json("ocr"));
}

}  // namespace

namespace {

// A build with assertions stops when a second thread uses a Reader while the first still does (here, a row
// read whose visitor hands the Reader to another thread): the contract is one thread at a time.
TEST(Rows, TwoThreadsAtOnceStopABuildWithAssertions) {
#ifdef NDEBUG
    GTEST_SKIP() << "checked in builds with assertions only";
#else
    auto reader = qorv::Reader::from_bytes(
        testkit::db_bytes(std::string(testkit::kSchema50) + std::string(testkit::kSample50)), {});
    ASSERT_TRUE(reader) << reader.error().to_string();
    static constexpr std::string_view kColumns[] = {"key"};
    EXPECT_DEATH(
        {
            (void)reader->each_row(qorv::tables::qorv_meta, kColumns, nullptr, "",
                                   [&](qorv::Json&) -> tl::expected<void, qorv::QorvError> {
                                       std::thread other([&] { (void)reader->meta(); });
                                       other.join();
                                       return {};
                                   });
        },
        "two threads at once");
#endif
}

}  // namespace
