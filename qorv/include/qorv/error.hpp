// The one error type of the document-format library: a kind, an owned detail, for wrapped SQLite errors the
// result codes, for an operating-system error its number, and for a file the library could not write in any
// folder the folder at fault. Its display form is an English prefix followed by the detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/os_error.hpp"

struct sqlite3;

namespace qorv {

// Why a folder could not take a file the library needed to write there, and the folder's fault a system error
// number stands for: base's, the one list every library and the program read error numbers by.
using base::folder_reason;
using base::FolderReason;

// The reason as the validation report writes it: "no_space", "read_only", "forbidden" or "missing".
std::string_view folder_reason_name(FolderReason reason);

// A folder that could not take such a file: the folder, why, the system's error number (ENOSPC when the
// room was found lacking before writing), and for `NoSpace` the bytes free there once nothing of the file is
// left (0 otherwise).
struct UnfitFolder {
    std::string folder;
    FolderReason reason = FolderReason::NoSpace;
    int err = 0;
    std::uint64_t available = 0;
    bool operator==(const UnfitFolder&) const = default;
};

class QorvError {
public:
    enum class Kind : std::uint8_t {
        Io,
        Sqlite,
        Json,
        NotSqlite,
        Unsupported,
        UnsafeSchema,
        UnknownRequiredExtension,
        TooLarge,
        InvalidAnchor,
        InvalidAnchorUri,
        Vector,
        NotFound,
        InvalidData,
        Signature,
        Http,
    };

    QorvError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    // An operating-system error: the system's message and the error number, which `os_error()` keeps.
    static QorvError io_errno(int err);
    // An I/O error with a text of its own (the gzip reader's messages).
    static QorvError io(std::string text) { return QorvError(Kind::Io, std::move(text)); }
    // The last error of a connection for result code `rc`: SQLite's message, or the code's description.
    static QorvError sqlite(sqlite3* db, int rc);
    // An SQLite-layer error with the connection layer's own short description.
    static QorvError sqlite_text(std::string text, int rc = 1);
    static QorvError json(const base::JsonError& err) { return QorvError(Kind::Json, err.to_string()); }
    // An I/O error with a text of its own about a file no folder could take, `folder` being the first that
    // was tried: the failure is the folder's, not the document's.
    static QorvError unfit(std::string text, UnfitFolder folder) {
        QorvError e(Kind::Io, std::move(text));
        e.unfit_ = std::move(folder);
        return e;
    }

    Kind kind() const { return kind_; }
    // The detail: for the wrapped kinds, the wrapped error's own text.
    const std::string& detail() const { return detail_; }
    // SQLite's primary and extended result codes (0 unless the kind is Sqlite).
    int sqlite_code() const { return sqlite_code_; }
    int sqlite_extended_code() const { return sqlite_extended_; }
    // The system's error number of an error built from one (`io_errno`), 0 for any other error: callers decide
    // by it, never by the text, which is only for display.
    int os_error() const { return os_error_; }
    // The system's error number when the error is a file system out of room: ENOSPC or EDQUOT, and ENOSPC for
    // SQLite's "database or disk is full", which carries no number of its own; 0 for any other error.
    int no_space_error() const;
    // The folder at fault when every folder tried failed for a reason of its own (none otherwise).
    const std::optional<UnfitFolder>& unfit_folder() const { return unfit_; }

    // The display form: "invalid data: bad unit row: ...".
    std::string to_string() const;

    bool operator==(const QorvError&) const = default;

private:
    Kind kind_;
    std::string detail_;
    int sqlite_code_ = 0;
    int sqlite_extended_ = 0;
    int os_error_ = 0;
    std::optional<UnfitFolder> unfit_;
};

// The display prefix of a kind, ending in ": ".
std::string_view error_prefix(QorvError::Kind kind);

}  // namespace qorv

template <>
struct fmt::formatter<qorv::QorvError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const qorv::QorvError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
