// Display forms of the format library's errors.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "qorv/error.hpp"

namespace {

using qorv::QorvError;
using K = QorvError::Kind;

TEST(QorvError, DisplayIsPrefixAndDetail) {
    struct Case {
        K kind;
        const char* detail;
        const char* shown;
    } cases[] = {
        {K::NotFound, "the file has no document row", "not found: the file has no document row"},
        {K::UnknownRequiredExtension, "x", "unknown required extension: x"},
        {K::NotSqlite, "f does not start with the SQLite header", "not an SQLite database: f does not start with the SQLite header"},
        {K::Unsupported, "", "not a supported QORV file: "},
        {K::UnsafeSchema, "trigger t, view v", "unsafe schema: trigger t, view v"},
        {K::TooLarge, "gzip input expands beyond 10 bytes", "too large: gzip input expands beyond 10 bytes"},
        {K::InvalidAnchor, "a", "invalid anchor: a"},
        {K::InvalidAnchorUri, "a", "invalid anchor URI: a"},
        {K::Vector, "negative dims", "vector error: negative dims"},
        {K::InvalidData, "bad unit row: x", "invalid data: bad unit row: x"},
        {K::Signature, "s", "signature error: s"},
        {K::Http, "h", "HTTP error: h"},
        {K::Io, "invalid gzip header", "I/O error: invalid gzip header"},
    };
    for (const auto& c : cases) {
        QorvError e(c.kind, c.detail);
        EXPECT_EQ(e.to_string(), c.shown);
        EXPECT_EQ(fmt::format("{}", e), c.shown);
    }
}

TEST(QorvError, JsonErrorWithAndWithoutPosition) {
    base::JsonError with{"syntax error", true, 3, 7};
    EXPECT_EQ(QorvError::json(with).to_string(), "JSON error: syntax error at line 3 column 7");
    base::JsonError without{"bad"};
    EXPECT_EQ(QorvError::json(without).to_string(), "JSON error: bad");
}

TEST(QorvError, SqliteErrorShowsSqlitesMessage) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    int rc = sqlite3_exec(db, "SELECT * FROM nothing_here", nullptr, nullptr, nullptr);
    auto e = QorvError::sqlite(db, rc);
    EXPECT_EQ(e.to_string(), "SQLite error: no such table: nothing_here");
    EXPECT_EQ(e.sqlite_code(), SQLITE_ERROR);
    sqlite3_close(db);
    // Without a connection message, the code's standard description.
    EXPECT_EQ(QorvError::sqlite(nullptr, SQLITE_NOMEM).to_string(), "SQLite error: out of memory");
}

TEST(QorvError, IoErrorNamesTheSystemMessageAndNumber) {
    EXPECT_EQ(QorvError::io_errno(2).to_string(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
