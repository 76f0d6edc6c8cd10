// Thin owning wrappers over an SQLite connection and a prepared statement, reporting failures as QorvError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "base/descriptor.hpp"
#include "qorv/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qorv {

// Sets SQLite's process-wide options once, before the library first initialises itself: memory statistics
// off, since keeping them takes one global mutex around every allocation and free of every connection, which
// serialises threads that read different documents side by side. Every connection this library opens is
// opened after it; later calls do nothing. SQLite takes these options only before its first use in the
// process, so a program that used SQLite directly before keeps them as they were (nothing else changes).
void configure_sqlite();

// The state of a file read in place, as it was when it was opened: its absolute path, identity, size and
// change times. A file replaced, rewritten in place (even to the same size, its times kept), grown or shrunk
// no longer matches: reading on would mix pages of two files.
struct FileStamp {
    std::string path;
    base::FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;  // status change: set by every write, and by nothing a user can set back
    bool operator==(const FileStamp&) const = default;

    // The stamp of the file open on `fd`, reached by `path`; none when it cannot be read.
    static std::optional<FileStamp> of(int fd, std::string path);
    // Whether the path still leads to the file in this state (false when it cannot be read).
    bool holds() const;
    // The error of a read refused because the file no longer holds this state.
    QorvError changed() const;
};

// An open SQLite connection, closed when dropped. It may keep something alive for as long as it is open (the
// bytes an in-memory database reads in place), and may know the file it reads.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)),
          owned_(std::exchange(other.owned_, true)),
          kept_(std::move(other.kept_)),
          file_(other.file_),
          stamp_(std::move(other.stamp_)) {}
    // A connection that someone else owns and closes (a writer's own database read through a Reader).
    static Connection borrowed(sqlite3* db) {
        Connection c(db);
        c.owned_ = false;
        return c;
    }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closes the connection first, then releases what it kept.
    ~Connection();

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Keeps `owner` until the connection is closed.
    void keep(std::shared_ptr<void> owner) { kept_ = std::move(owner); }
    // The file the document was read from (device and inode), when it came from a file.
    const std::optional<base::FileIdentity>& file() const { return file_; }
    void set_file(std::optional<base::FileIdentity> file) { file_ = file; }
    // The state of the file when the connection reads it in place, which other programs may change
    // underneath; none for a private image (an inflated or copied file, bytes in memory).
    const std::optional<FileStamp>& stamp() const { return stamp_; }
    void set_stamp(std::optional<FileStamp> stamp) { stamp_ = std::move(stamp); }

private:
    void close();

    sqlite3* db_ = nullptr;
    bool owned_ = true;
    std::shared_ptr<void> kept_;
    std::optional<base::FileIdentity> file_;
    std::optional<FileStamp> stamp_;
};

// A prepared statement, finalized when dropped.
class Statement {
public:
    // Prepares one statement; a failure is the connection's error.
    static tl::expected<Statement, QorvError> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    tl::expected<void, QorvError> bind_text(int index, std::string_view text);
    // Binds text without a copy: it must stay as it is until the statement is reset or destroyed.
    tl::expected<void, QorvError> bind_text_static(int index, std::string_view text);
    tl::expected<void, QorvError> bind_int64(int index, std::int64_t value);

    // Makes the statement ready to run again, with its bindings cleared.
    void reset();

    // Advances to the next row: true when a row is there, false when the statement is done.
    tl::expected<bool, QorvError> step();

    int column_count() const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int i) const;
    std::int64_t column_int64(int i) const;
    // A cell that must be an integer; any other type is a Sqlite error (no conversion takes place).
    tl::expected<std::int64_t, QorvError> column_integer(int i) const;
    double column_double(int i) const;
    // The raw bytes of a text or blob cell (empty for NULL; numbers as SQLite writes them).
    std::string_view column_bytes(int i) const;
    // The bytes of a data cell: a text or blob gives its bytes; NULL or a number gives none.
    std::string column_data(int i) const;
    // A cell that must be text holding valid UTF-8; any other type or invalid UTF-8 is a Sqlite error.
    tl::expected<std::string, QorvError> column_utf8(int i) const;
    // A cell that must be text or NULL (NULL gives ""); otherwise as column_utf8.
    tl::expected<std::string, QorvError> column_utf8_or_empty(int i) const;

    sqlite3_stmt* get() const { return stmt_; }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Steps a statement through all its rows, handing each to `on_row` (which returns nothing, or a
// tl::expected<void, QorvError> whose error ends the loop); a failed step ends it with the step's error.
template <class OnRow>
tl::expected<void, QorvError> for_each_row(Statement& stmt, OnRow&& on_row) {
    for (;;) {
        auto has_row = stmt.step();
        if (!has_row)
            return tl::unexpected(std::move(has_row.error()));
        if (!*has_row)
            return {};
        if constexpr (std::is_void_v<decltype(on_row(std::as_const(stmt)))>) {
            on_row(std::as_const(stmt));
        } else if (auto r = on_row(std::as_const(stmt)); !r) {
            return r;
        }
    }
}

// Runs SQL text of one or more statements that return no rows.
tl::expected<void, QorvError> exec(sqlite3* db, std::string_view sql);

// SQLite's name of a column type code ("Null", "Integer", "Real", "Text", "Blob").
std::string_view column_type_name(int type);

}  // namespace qorv
