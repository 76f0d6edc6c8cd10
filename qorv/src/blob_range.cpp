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

#include "base/bounded_read.hpp"
#include "base/text.hpp"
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

    const OneUser::Use use(shared_->one_user);
    // A file read in place and changed since: SQLite could answer from pages it read of the former file.
    if (const auto& stamp = connection_.stamp(); stamp && !stamp->holds())
        return tl::unexpected(stamp->changed());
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
    std::uint64_t bytes = 0;
    if (shared_->blob_handles->length(connection(), BlobCell{table->name, column, row}, &bytes) != SQLITE_OK)
        return extent_from_value(*this, key);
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
        return tl::unexpected(
            QorvError(QorvError::Kind::InvalidData, fmt::format("range {}+{} outside blob `{}` of {} bytes", offset,
                                                                out.size(), base::clipped(blob.key), blob.bytes)));
    if (out.empty())
        return {};
    const auto changed = [&] {
        return QorvError(QorvError::Kind::InvalidData,
                         fmt::format("blob `{}` changed while it was read", base::clipped(blob.key)));
    };

    const OneUser::Use use(shared_->one_user);
    const ResolvedTable* table = this->table(tables::blobs.logical);
    if (table != nullptr && blob.rowid) {
        const std::string data_expr = column_expr(tables::blobs, "data");
        if (data_expr == "NULL")
            return tl::unexpected(changed());
        const std::string column = data_expr.substr(1, data_expr.size() - 2);
        return shared_->blob_handles->read(BlobCell{table->name, column, *blob.rowid}, blob.bytes, offset, out,
                                           changed());
    }

    auto whole = blob_exact(blob.key);
    if (!whole)
        return tl::unexpected(std::move(whole.error()));
    if (!*whole || (*whole)->data.size() != blob.bytes)
        return tl::unexpected(changed());
    std::memcpy(out.data(), (*whole)->data.data() + offset, out.size());
    return {};
}

}  // namespace qorv
