// Reading a blob piece by piece: the look-up of a blob's key, MIME type and length without its bytes, and the
// read of a byte range through SQLite's incremental blob reading (the whole value where that cannot be used).
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "base/text.hpp"
#include "qorv/blob_range.hpp"
#include "qorv/reader.hpp"
#include "qorv/sqlite.hpp"
#include "reader_shared.hpp"

namespace qorv {

namespace {

constexpr std::string_view kBlobPrefix = "blob:";

// The names SQLite answers with a row's rowid; a table may declare columns that hide some of them.
constexpr std::string_view kRowidNames[] = {"rowid", "_rowid_", "oid"};

// A rowid name no declared column of the table hides, or none.
std::optional<std::string_view> rowid_name(const ResolvedTable& table) {
    for (std::string_view name : kRowidNames) {
        bool hidden = false;
        for (const std::string& column : table.columns)
            hidden = hidden || base::ascii_iequals(column, name);
        if (!hidden)
            return name;
    }
    return std::nullopt;
}

// The error SQLite gives when a value is longer than the connection's length limit.
QorvError too_big() {
    return QorvError::sqlite_text(sqlite3_errstr(SQLITE_TOOBIG), SQLITE_TOOBIG);
}

// The extent of a blob from its whole value, as blob_exact reads it: found and refused exactly alike.
tl::expected<std::optional<BlobExtent>, QorvError> extent_from_value(const Reader& reader, std::string_view key) {
    auto whole = reader.blob_exact(key);
    if (!whole)
        return tl::unexpected(std::move(whole.error()));
    if (!*whole)
        return std::optional<BlobExtent>();
    Blob& b = **whole;
    return std::optional<BlobExtent>(BlobExtent{std::move(b.key), std::move(b.mime), b.data.size(), std::nullopt});
}

}  // namespace

// The blob a reference names, without its bytes. The key is taken as blob_by_uri takes it (the "blob:" prefix
// required, then one more removed when present); key and MIME type are read and checked as blob_by_uri reads
// them, and a value longer than the connection's length limit gives SQLite's "too big" error, which
// blob_by_uri's read of the whole value would give.
tl::expected<std::optional<BlobExtent>, QorvError> Reader::blob_extent_by_uri(std::string_view reference) const {
    if (!reference.starts_with(kBlobPrefix))
        return std::optional<BlobExtent>();
    std::string_view key = reference.substr(kBlobPrefix.size());
    if (key.starts_with(kBlobPrefix))
        key.remove_prefix(kBlobPrefix.size());

    const ResolvedTable* table = this->table(tables::blobs.logical);
    if (table == nullptr)
        return std::optional<BlobExtent>();
    const std::string data_expr = column_expr(tables::blobs, "data");
    const std::optional<std::string_view> rowid = rowid_name(*table);
    if (data_expr == "NULL" || !rowid)
        return extent_from_value(*this, key);

    const std::string key_expr = column_expr(tables::blobs, "key");
    const std::string sql = "SELECT " + key_expr + ", " + column_expr(tables::blobs, "mime") + ", typeof(" + data_expr +
                            "), " + std::string(*rowid) + " FROM \"" + table->name + "\" WHERE " + key_expr + " = ?1";
    auto stmt = Statement::prepare(connection(), sql);
    if (!stmt)  // a table without rowid
        return extent_from_value(*this, key);
    if (auto bound = stmt->bind_text(1, key); !bound)
        return tl::unexpected(std::move(bound.error()));
    auto has_row = stmt->step();
    if (!has_row)
        return tl::unexpected(std::move(has_row.error()));
    if (!*has_row)
        return std::optional<BlobExtent>();
    auto found_key = stmt->column_utf8(0);
    if (!found_key)
        return tl::unexpected(std::move(found_key.error()));
    auto mime = stmt->column_utf8_or_empty(1);
    if (!mime)
        return tl::unexpected(std::move(mime.error()));
    const std::string_view type = stmt->column_bytes(2);
    if (type != "text" && type != "blob")  // NULL and numbers hold no bytes
        return std::optional<BlobExtent>(BlobExtent{std::move(*found_key), std::move(*mime), 0, std::nullopt});

    // The data column's own name: the quoted expression without its quotes (names come from the table map).
    const std::string column = data_expr.substr(1, data_expr.size() - 2);
    const std::int64_t row = stmt->column_int64(3);
    // The handle stays open for the reads that follow.
    sqlite3_blob* handle = nullptr;
    if (shared_->blob_handles.get(connection(), table->name, column, row, &handle) != SQLITE_OK)
        return extent_from_value(*this, key);
    const auto bytes = static_cast<std::uint64_t>(sqlite3_blob_bytes(handle));
    if (bytes > static_cast<std::uint64_t>(sqlite3_limit(connection(), SQLITE_LIMIT_LENGTH, -1)))
        return tl::unexpected(too_big());
    return std::optional<BlobExtent>(BlobExtent{std::move(*found_key), std::move(*mime), bytes, row});
}

// Copies bytes [offset, offset + out.size()) of the blob into `out`: one incremental read of the extent's row,
// or, without a row, a read of the whole value. The stored value must still have the extent's length, so a
// document changed underneath never yields more or fewer bytes than were announced.
tl::expected<void, QorvError> Reader::read_blob_range(const BlobExtent& blob, std::uint64_t offset,
                                                      std::span<char> out) const {
    if (offset > blob.bytes || out.size() > blob.bytes - offset)
        return tl::unexpected(QorvError(
            QorvError::Kind::InvalidData,
            fmt::format("range {}+{} outside blob `{}` of {} bytes", offset, out.size(), blob.key, blob.bytes)));
    if (out.empty())
        return {};
    const auto changed = [&] {
        return QorvError(QorvError::Kind::InvalidData, fmt::format("blob `{}` changed while it was read", blob.key));
    };

    const ResolvedTable* table = this->table(tables::blobs.logical);
    if (table != nullptr && blob.rowid) {
        const std::string data_expr = column_expr(tables::blobs, "data");
        if (data_expr == "NULL")
            return tl::unexpected(changed());
        const std::string column = data_expr.substr(1, data_expr.size() - 2);
        KeptBlobHandles& kept = shared_->blob_handles;
        for (int attempt = 0;; ++attempt) {
            sqlite3_blob* handle = nullptr;
            const int rc = kept.get(connection(), table->name, column, *blob.rowid, &handle);
            if (rc != SQLITE_OK)
                return tl::unexpected(QorvError::sqlite(connection(), rc));
            if (static_cast<std::uint64_t>(sqlite3_blob_bytes(handle)) != blob.bytes) {
                kept.drop(handle);
                return tl::unexpected(changed());
            }
            // Lengths and offsets fit an int: no value is longer than the length limit, at most 1e9.
            const int read =
                sqlite3_blob_read(handle, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
            if (read == SQLITE_OK)
                return {};
            // A handle SQLite expired because its row was written through this connection is opened afresh once.
            auto error = QorvError::sqlite(connection(), read);
            kept.drop(handle);
            if (read != SQLITE_ABORT || attempt > 0)
                return tl::unexpected(std::move(error));
        }
    }

    auto whole = blob_exact(blob.key);
    if (!whole)
        return tl::unexpected(std::move(whole.error()));
    if (!*whole || (*whole)->data.size() != blob.bytes)
        return tl::unexpected(changed());
    std::memcpy(out.data(), (*whole)->data.data() + offset, out.size());
    return {};
}

// One piece, through the Reader's kept handle of the blob.
tl::expected<void, QorvError> BlobCursor::read(std::uint64_t offset, std::span<char> out) {
    return reader_->read_blob_range(blob_, offset, out);
}

// The kept handle on the cell, or a new one kept from now on (closing the least recently used one when full).
int KeptBlobHandles::get(sqlite3* db, const std::string& table, const std::string& column, std::int64_t row,
                         sqlite3_blob** out) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->db == db && it->row == row && it->table == table && it->column == column) {
            std::rotate(it, it + 1, kept_.end());
            *out = kept_.back().handle;
            return SQLITE_OK;
        }
    }
    sqlite3_blob* handle = nullptr;
    const int rc = sqlite3_blob_open(db, "main", table.c_str(), column.c_str(), row, 0, &handle);
    if (rc != SQLITE_OK) {
        sqlite3_blob_close(handle);
        return rc;
    }
    if (kept_.size() >= kKept) {
        sqlite3_blob_close(kept_.front().handle);
        kept_.erase(kept_.begin());
    }
    kept_.push_back(Kept{db, table, column, row, handle});
    *out = handle;
    return SQLITE_OK;
}

void KeptBlobHandles::drop(sqlite3_blob* handle) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->handle == handle) {
            sqlite3_blob_close(handle);
            kept_.erase(it);
            return;
        }
    }
}

void KeptBlobHandles::clear() {
    for (const Kept& k : kept_)
        sqlite3_blob_close(k.handle);
    kept_.clear();
}

}  // namespace qorv
