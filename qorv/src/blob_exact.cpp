// The Reader's exact-key blob look-up: the key is matched as stored, a leading "blob:" included, so a copy
// of a document can carry every blob under its own key.
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "qorv/reader.hpp"
#include "qorv/sqlite.hpp"

namespace qorv {

// The blob whose stored key equals `key` byte for byte, or none.
tl::expected<std::optional<Blob>, QorvError> Reader::blob_exact(std::string_view key) const {
    const ResolvedTable* table = this->table(tables::blobs.logical);
    if (table == nullptr)
        return std::optional<Blob>();
    const std::string key_expr = column_expr(tables::blobs, "key");
    const std::string sql = "SELECT " + key_expr + ", " + column_expr(tables::blobs, "mime") + ", " +
                            column_expr(tables::blobs, "data") + " FROM \"" + table->name + "\" WHERE " + key_expr +
                            " = ?1";
    auto stmt = Statement::prepare(connection(), sql);
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind_text(1, key); !bound)
        return tl::unexpected(std::move(bound.error()));
    auto has_row = stmt->step();
    if (!has_row)
        return tl::unexpected(std::move(has_row.error()));
    if (!*has_row)
        return std::optional<Blob>();
    auto found_key = stmt->column_utf8(0);
    if (!found_key)
        return tl::unexpected(std::move(found_key.error()));
    auto mime = stmt->column_utf8_or_empty(1);
    if (!mime)
        return tl::unexpected(std::move(mime.error()));
    // A data cell that is neither text nor blob reads as no bytes, as in the other blob readers.
    const int type = stmt->column_type(2);
    std::string data = type == SQLITE_TEXT || type == SQLITE_BLOB ? std::string(stmt->column_bytes(2)) : std::string();
    return std::optional<Blob>(Blob{std::move(*found_key), std::move(*mime), std::move(data)});
}

}  // namespace qorv
