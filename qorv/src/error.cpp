// Display texts of the format library's errors, and the system error numbers callers decide by.
#include "qorv/error.hpp"

#include <cerrno>

#include <sqlite3.h>

#include "base/bounded_read.hpp"

namespace qorv {

// The text put before an error's detail; a kind outside the listed cases falls through the switch
// to the generic "error: ".
std::string_view error_prefix(QorvError::Kind kind) {
    switch (kind) {
        case QorvError::Kind::Io: return "I/O error: ";
        case QorvError::Kind::Sqlite: return "SQLite error: ";
        case QorvError::Kind::Json: return "JSON error: ";
        case QorvError::Kind::NotSqlite: return "not an SQLite database: ";
        case QorvError::Kind::Unsupported: return "not a supported QORV file: ";
        case QorvError::Kind::UnsafeSchema: return "unsafe schema: ";
        case QorvError::Kind::UnknownRequiredExtension: return "unknown required extension: ";
        case QorvError::Kind::TooLarge: return "too large: ";
        case QorvError::Kind::InvalidAnchor: return "invalid anchor: ";
        case QorvError::Kind::InvalidAnchorUri: return "invalid anchor URI: ";
        case QorvError::Kind::Vector: return "vector error: ";
        case QorvError::Kind::NotFound: return "not found: ";
        case QorvError::Kind::InvalidData: return "invalid data: ";
        case QorvError::Kind::Signature: return "signature error: ";
        case QorvError::Kind::Http: return "HTTP error: ";
    }
    return "error: ";
}

std::string_view folder_reason_name(FolderReason reason) {
    switch (reason) {
        case FolderReason::NoSpace: return "no_space";
        case FolderReason::ReadOnly: return "read_only";
        case FolderReason::Forbidden: return "forbidden";
        case FolderReason::Missing: return "missing";
    }
    // A value outside the four reasons reads as "no_space".
    return "no_space";
}

QorvError QorvError::io_errno(int err) {
    QorvError e(Kind::Io, base::os_error_text(err));
    // The bounded reader's own refusals have no system error number.
    if (err != base::kNotRegularFile && err != base::kFileTooLarge)
        e.os_error_ = err;
    return e;
}

// Returns ENOSPC for SQLite's SQLITE_FULL. Otherwise it returns the stored system number when
// base::folder_reason classes it as NoSpace. A zero result therefore means the error is not a full
// disk.
int QorvError::no_space_error() const {
    if (kind_ == Kind::Sqlite && sqlite_code_ == SQLITE_FULL)
        return ENOSPC;
    return base::folder_reason(os_error_) == FolderReason::NoSpace ? os_error_ : 0;
}

QorvError QorvError::sqlite(sqlite3* db, int rc) {
    std::string text;
    int extended = rc;
    // The connection's message and extended code are used only while the connection still reports
    // an error; otherwise they may describe an older call.
    if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
        const char* msg = sqlite3_errmsg(db);
        text = msg != nullptr ? msg : "";
        extended = sqlite3_extended_errcode(db);
    }
    // SQLite reports "not an error" for SQLITE_OK, so then, as for an empty message, the generic
    // text for rc is used instead.
    if (text.empty() || text == "not an error") text = sqlite3_errstr(rc);
    QorvError e(Kind::Sqlite, std::move(text));
    // Extended codes hold the primary code in their low byte. For example, SQLITE_IOERR_READ (266)
    // keeps 10, SQLITE_IOERR.
    e.sqlite_code_ = rc & 0xff;
    e.sqlite_extended_ = extended;
    return e;
}

QorvError QorvError::sqlite_text(std::string text, int rc) {
    QorvError e(Kind::Sqlite, std::move(text));
    e.sqlite_code_ = rc & 0xff;
    // Here rc is stored as the extended code exactly as given.
    e.sqlite_extended_ = rc;
    return e;
}

std::string QorvError::to_string() const {
    // Prefix then detail, e.g. Kind::NotFound with detail "x" gives "not found: x".
    std::string out(error_prefix(kind_));
    out += detail_;
    return out;
}

}  // namespace qorv
