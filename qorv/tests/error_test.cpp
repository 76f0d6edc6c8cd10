// Display forms of the format library's errors, and the system error numbers callers decide by.
#include <gtest/gtest.h>

#include <cerrno>

#include <sqlite3.h>

#include "base/bounded_read.hpp"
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

// The display text of an error is for people; the number is what callers decide by. A file system out of room
// is told by its number (or SQLite's full-disk code), never by a text that reads like the system's.
TEST(QorvError, IoErrorNamesTheSystemMessageAndKeepsTheNumber) {
    struct Case {
        const char* name;
        QorvError error;
        const char* shown;
        int os_error;
        int no_space;
    } cases[] = {
        {"no such file", QorvError::io_errno(ENOENT), "I/O error: No such file or directory (os error 2)", ENOENT, 0},
        {"disk full", QorvError::io_errno(ENOSPC), "I/O error: No space left on device (os error 28)", ENOSPC, ENOSPC},
        {"over quota", QorvError::io_errno(EDQUOT), "I/O error: Disk quota exceeded (os error 122)", EDQUOT, EDQUOT},
        {"read-only", QorvError::io_errno(EROFS), "I/O error: Read-only file system (os error 30)", EROFS, 0},
        {"SQLite's full disk", QorvError::sqlite(nullptr, SQLITE_FULL), "SQLite error: database or disk is full", 0,
         ENOSPC},
        {"the bounded reader's refusal", QorvError::io_errno(base::kNotRegularFile), "I/O error: not a regular file", 0,
         0},
        // A text of its own that reads like the system's full disk is no full disk.
        {"a text alike", QorvError::io("No space left on device (os error 28)"),
         "I/O error: No space left on device (os error 28)", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.shown);
        EXPECT_EQ(c.error.os_error(), c.os_error);
        EXPECT_EQ(c.error.no_space_error(), c.no_space);
    }
}

}  // namespace
