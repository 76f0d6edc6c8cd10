// The Reader's operations on the blobs table: single look-ups by key or blob reference, the lists with stored
// or computed digests, and the once-built set of blob keys that legacy image references are resolved against.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "base/guarded.hpp"
#include "base/sha256.hpp"
#include "qorv/reader.hpp"
#include "qorv/sqlite.hpp"
#include "qorv/vectors.hpp"
#include "reader_shared.hpp"

namespace qorv {

namespace {

constexpr std::string_view kBlobPrefix = "blob:";

// The text after a leading "blob:", or none when the text does not start with it.
std::optional<std::string_view> strip_blob_prefix(std::string_view text) {
    if (!text.starts_with(kBlobPrefix))
        return std::nullopt;
    return text.substr(kBlobPrefix.size());
}

// The actual name of a resolved table, in double quotes.
std::string quoted(const ResolvedTable& table) {
    return "\"" + table.name + "\"";
}

// Reads one Blob from columns 0 (key), 1 (mime) and 2 (data) of the current row.
tl::expected<Blob, QorvError> read_blob(const Statement& stmt) {
    auto key = stmt.column_utf8(0);
    if (!key)
        return tl::unexpected(std::move(key.error()));
    auto mime = stmt.column_utf8_or_empty(1);
    if (!mime)
        return tl::unexpected(std::move(mime.error()));
    return Blob{std::move(*key), std::move(*mime), stmt.column_data(2)};
}

}  // namespace

// The blob stored under `key` (one leading "blob:" removed first), or none.
tl::expected<std::optional<Blob>, QorvError> Reader::blob(std::string_view key) const {
    if (auto rest = strip_blob_prefix(key))
        key = *rest;
    return blob_exact(key);
}

// The blob whose stored key equals `key` byte for byte, a leading "blob:" included, or none: a copy of a
// document carries every blob under its own key.
tl::expected<std::optional<Blob>, QorvError> Reader::blob_exact(std::string_view key) const {
    const ResolvedTable* table = this->table(tables::blobs.logical);
    if (table == nullptr)
        return std::optional<Blob>();

    std::string key_expr = column_expr(tables::blobs, "key");
    std::string sql = "SELECT " + key_expr + ", " + column_expr(tables::blobs, "mime") + ", " +
                      column_expr(tables::blobs, "data") + " FROM " + quoted(*table) + " WHERE " + key_expr + " = ?1";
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
    auto found = read_blob(*stmt);
    if (!found)
        return tl::unexpected(std::move(found.error()));
    return std::optional<Blob>(std::move(*found));
}

// The blob a "blob:" reference names; any other text names nothing and reads nothing.
tl::expected<std::optional<Blob>, QorvError> Reader::blob_by_uri(std::string_view reference) const {
    auto rest = strip_blob_prefix(reference);
    if (!rest)
        return std::optional<Blob>();
    return blob(*rest);
}

// Every blob's key, mime, size and SHA-256 computed from its data, in key order.
tl::expected<std::vector<BlobDigest>, QorvError> Reader::blob_digests() const {
    std::vector<BlobDigest> out;
    const ResolvedTable* table = this->table(tables::blobs.logical);
    if (table == nullptr)
        return out;

    std::string key_expr = column_expr(tables::blobs, "key");
    std::string sql = "SELECT " + key_expr + ", " + column_expr(tables::blobs, "mime") + ", " +
                      column_expr(tables::blobs, "data") + " FROM " + quoted(*table) + " ORDER BY " + key_expr;
    auto stmt = Statement::prepare(connection(), sql);
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto b = read_blob(row);
        if (!b)
            return tl::unexpected(std::move(b.error()));
        std::uint64_t bytes = b->data.size();
        std::string digest = base::sha256_hex(b->data);
        out.push_back(BlobDigest{std::move(b->key), std::move(b->mime), bytes, std::move(digest)});
        return {};
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return out;
}

// Every blob's key, mime, stored digest and size, in key order, without fetching the data; legacy files,
// which store no digest, get the digest computed from each blob's data.
tl::expected<std::vector<BlobInfo>, QorvError> Reader::blob_list() const {
    std::vector<BlobInfo> out;
    const ResolvedTable* table = this->table(tables::blobs.logical);
    if (table == nullptr)
        return out;

    std::string key_expr = column_expr(tables::blobs, "key");
    std::string sql = "SELECT " + key_expr + ", " + column_expr(tables::blobs, "mime") + ", " +
                      column_expr(tables::blobs, "sha256") + ", length(" + column_expr(tables::blobs, "data") +
                      ") FROM " + quoted(*table) + " ORDER BY " + key_expr;
    auto stmt = Statement::prepare(connection(), sql);
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto key = row.column_utf8(0);
        if (!key)
            return tl::unexpected(std::move(key.error()));
        auto mime = row.column_utf8_or_empty(1);
        if (!mime)
            return tl::unexpected(std::move(mime.error()));
        auto sha = row.column_utf8_or_empty(2);
        if (!sha)
            return tl::unexpected(std::move(sha.error()));
        std::int64_t bytes = row.column_type(3) == SQLITE_INTEGER ? row.column_int64(3) : 0;
        out.push_back(BlobInfo{std::move(*key), std::move(*mime), std::move(*sha), bytes});
        return {};
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));

    if (dialect() == Dialect::Legacy4) {
        for (BlobInfo& info : out) {
            auto b = blob(info.key);
            if (!b)
                return tl::unexpected(std::move(b.error()));
            if (*b)
                info.sha256 = base::sha256_hex((*b)->data);
        }
    }
    return out;
}

// The keys of all blobs that read as text, built at most once per Reader even under concurrent first use;
// a failing statement leaves the set as far as it got.
const std::set<std::string>& Reader::blob_keys() const {
    std::call_once(shared_->blob_keys_once, [this] {
        const ResolvedTable* table = this->table(tables::blobs.logical);
        if (table == nullptr)
            return;
        auto stmt =
            Statement::prepare(connection(), "SELECT " + column_expr(tables::blobs, "key") + " FROM " + quoted(*table));
        if (!stmt)
            return;
        while (true) {
            auto has_row = stmt->step();
            if (!has_row || !*has_row)
                return;
            if (auto key = stmt->column_utf8(0))
                shared_->blob_keys.insert(std::move(*key));
        }
    });
    return shared_->blob_keys;
}

}  // namespace qorv
