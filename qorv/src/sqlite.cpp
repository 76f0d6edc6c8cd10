// Owning wrappers over SQLite connections and statements.
#include "qorv/sqlite.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include <sqlite3.h>

#include "base/text.hpp"

namespace qorv {

// call_once runs the setup once per process, even when several threads call this at the same time.
void configure_sqlite() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails with SQLITE_MISUSE once SQLite is initialised; the statistics then simply stay on. A build with
        // assertions says so: a program should configure before its first use of SQLite.
        const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
#ifndef NDEBUG
        if (rc != SQLITE_OK)
            std::fprintf(stderr, "qorv: SQLite was started before configure_sqlite(); its memory statistics stay on\n");
#endif
        (void)rc;
        // Initialisation comes after the config call because SQLite accepts that config only
        // before it is initialised.
        sqlite3_initialize();
    });
}

namespace {

// The stamp of a file from its status.
FileStamp stamp_from(const struct stat& st, std::string path) {
    // Turns seconds and nanoseconds into a single nanosecond count: 2 s and 5 ns give 2000000005.
    const auto ns = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return FileStamp{std::move(path),
                     base::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                     static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

// Stamps the open descriptor rather than the path, so the stamp describes the file that was
// actually opened. A negative fd or a failed fstat gives no stamp.
std::optional<FileStamp> FileStamp::of(int fd, std::string path) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    return stamp_from(st, std::move(path));
}

// Looks up the path again and compares device, inode, size, mtime and ctime. A replaced file, a
// write or a change to its metadata all show up as a difference. If the path can no longer be
// found, this returns false.
bool FileStamp::holds() const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const FileStamp now = stamp_from(st, std::string());
    return now.identity == identity && now.size == size && now.modified_ns == modified_ns &&
           now.changed_ns == changed_ns;
}

// The path is passed through lossy_utf8 because a file path need not be valid UTF-8.
QorvError FileStamp::changed() const {
    return QorvError::io(fmt::format("the file changed since it was opened: {}", base::lossy_utf8(path)));
}

// close() runs first, so this connection's own database and kept image are released in the
// required order. The source is left with a null handle, so its later close() has nothing to
// close.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        owned_ = std::exchange(other.owned_, true);
        kept_ = std::move(other.kept_);
        file_ = other.file_;
        stamp_ = std::move(other.stamp_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

// The database is closed before what it kept is released: an in-memory image must outlive its connection.
void Connection::close() {
    // A borrowed connection is only forgotten: its owner closes it.
    sqlite3* db = std::exchange(db_, nullptr);
    // A borrowed handle is not closed here.
    if (db != nullptr && owned_)
        sqlite3_close_v2(db);
    kept_.reset();
}

// The statement text is passed with an explicit byte length, so `sql` need not be NUL-terminated.
// Text that is empty or holds only comments compiles to no statement and is reported as an "empty
// statement" error.
tl::expected<Statement, QorvError> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return tl::unexpected(QorvError::sqlite(db, rc));
    }
    if (stmt == nullptr)
        return tl::unexpected(QorvError::sqlite_text("empty statement", SQLITE_MISUSE));
    return Statement(db, stmt);
}

Statement::~Statement() {
    if (stmt_ != nullptr)
        sqlite3_finalize(stmt_);
}

tl::expected<void, QorvError> Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so `text` may be destroyed right after this
    // call.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db_, rc));
    return {};
}

tl::expected<void, QorvError> Statement::bind_text_static(int index, std::string_view text) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller must keep `text`
    // alive until the parameter is rebound or cleared, or the statement is finalised.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db_, rc));
    return {};
}

tl::expected<void, QorvError> Statement::bind_int64(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db_, rc));
    return {};
}

// After this call, the statement can run again from the start and every parameter is back to NULL.
// Return codes are not checked.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// Any result other than a row or completion, such as a busy or constraint error, becomes an error.
tl::expected<bool, QorvError> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return tl::unexpected(QorvError::sqlite(db_, rc));
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}
int Statement::column_type(int i) const {
    return sqlite3_column_type(stmt_, i);
}
std::int64_t Statement::column_int64(int i) const {
    return sqlite3_column_int64(stmt_, i);
}
double Statement::column_double(int i) const {
    return sqlite3_column_double(stmt_, i);
}

// The view points into SQLite's own memory and is valid only until the next step, reset or
// finalize. A NULL or zero-length value gives an empty view.
std::string_view Statement::column_bytes(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    if (p == nullptr || n <= 0)
        return {};
    return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// Integer, real and NULL columns give an empty string, which looks the same as empty text.
std::string Statement::column_data(int i) const {
    int type = column_type(i);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB)
        return {};
    return std::string(column_bytes(i));
}

// No conversion is done: a REAL or TEXT column fails with SQLITE_MISMATCH instead of being
// coerced.
tl::expected<std::int64_t, QorvError> Statement::column_integer(int i) const {
    int type = column_type(i);
    if (type != SQLITE_INTEGER) {
        const char* name = sqlite3_column_name(stmt_, i);
        return tl::unexpected(QorvError::sqlite_text(
            fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), i, name ? name : ""),
            SQLITE_MISMATCH));
    }
    return column_int64(i);
}

tl::expected<std::string, QorvError> Statement::column_utf8(int i) const {
    int type = column_type(i);
    if (type != SQLITE_TEXT) {
        const char* name = sqlite3_column_name(stmt_, i);
        return tl::unexpected(QorvError::sqlite_text(
            fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), i, name ? name : ""),
            SQLITE_MISMATCH));
    }
    // A NULL text pointer is treated as length zero, so the view is never built from a null
    // pointer with a nonzero size.
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    std::string_view text(reinterpret_cast<const char*>(p), p ? static_cast<std::size_t>(n) : 0);
    if (!base::is_valid_utf8(text)) {
        return tl::unexpected(QorvError::sqlite_text(
            fmt::format("Conversion error from type Text at index: {}, invalid utf-8", i), SQLITE_MISMATCH));
    }
    return std::string(text);
}

// Only NULL is mapped to empty; other non-text types still fail in column_utf8.
tl::expected<std::string, QorvError> Statement::column_utf8_or_empty(int i) const {
    if (column_type(i) == SQLITE_NULL)
        return std::string();
    return column_utf8(i);
}

tl::expected<void, QorvError> exec(sqlite3* db, std::string_view sql) {
    // The copy supplies the NUL terminator that sqlite3_exec needs and a string_view may lack.
    // Unlike Statement::prepare, this runs every statement in the text.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // SQLite's own message is preferred; the generic text for the code is used when none was
        // given.
        std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return tl::unexpected(QorvError::sqlite_text(std::move(msg), rc));
    }
    return {};
}

// Any code not listed, not only SQLITE_NULL, is named "Null".
std::string_view column_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace qorv
