// The one error type of the document-format library: a kind, an owned detail, and for wrapped SQLite
// errors the result codes. Its display form is an English prefix followed by the detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"

struct sqlite3;

namespace qorv {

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

    // An operating-system error: the system's message and the error number.
    static QorvError io_errno(int err);
    // An I/O error with a text of its own (the gzip reader's messages).
    static QorvError io(std::string text) { return QorvError(Kind::Io, std::move(text)); }
    // The last error of a connection for result code `rc`: SQLite's message, or the code's description.
    static QorvError sqlite(sqlite3* db, int rc);
    // An SQLite-layer error with the connection layer's own short description.
    static QorvError sqlite_text(std::string text, int rc = 1);
    static QorvError json(const base::JsonError& err) { return QorvError(Kind::Json, err.to_string()); }

    Kind kind() const { return kind_; }
    // The detail: for the wrapped kinds, the wrapped error's own text.
    const std::string& detail() const { return detail_; }
    // SQLite's primary and extended result codes (0 unless the kind is Sqlite).
    int sqlite_code() const { return sqlite_code_; }
    int sqlite_extended_code() const { return sqlite_extended_; }

    // The display form: "invalid data: bad unit row: ...".
    std::string to_string() const;

    bool operator==(const QorvError&) const = default;

private:
    Kind kind_;
    std::string detail_;
    int sqlite_code_ = 0;
    int sqlite_extended_ = 0;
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
