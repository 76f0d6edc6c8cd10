// The incremental-read handles a Reader keeps open between reads of its blobs: on its own connection for a
// private image, on a connection of their own, closed after a second without reads, for a file read in place.
#include "blob_handles.hpp"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "base/test_control.hpp"
#include "qorv/reader.hpp"

namespace qorv {

KeptBlobHandles::~KeptBlobHandles() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (closer_.joinable())
        closer_.join();
    clear();
    own_ = Connection();
}

int KeptBlobHandles::length(sqlite3* db, const BlobCell& cell, std::uint64_t* bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    sqlite3_blob* handle = nullptr;
    if (!stamp_) {
        // The handle stays open for the reads that follow.
        const int rc = get(db, cell, &handle);
        if (rc == SQLITE_OK)
            *bytes = static_cast<std::uint64_t>(sqlite3_blob_bytes(handle));
        return rc;
    }
    // On a file read in place a look-up keeps nothing open: the caller's statement ends its transaction.
    const int rc = sqlite3_blob_open(db, "main", cell.table.c_str(), cell.column.c_str(), cell.row, 0, &handle);
    if (rc == SQLITE_OK)
        *bytes = static_cast<std::uint64_t>(sqlite3_blob_bytes(handle));
    sqlite3_blob_close(handle);
    return rc;
}

tl::expected<void, QorvError> KeptBlobHandles::read(const BlobCell& cell, std::uint64_t bytes, std::uint64_t offset,
                                                    std::span<char> out, const QorvError& changed) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!stamp_) {
        auto db = reading_connection();
        return read_kept(*db, cell, bytes, offset, out, changed);
    }
    // The bytes are the opened file's only when the file is still that file before and after the read:
    // rewritten in between, SQLite's cached pages and the new file's pages would be mixed.
    if (!stamp_->holds())
        return tl::unexpected(file_changed());
    auto db = reading_connection();
    if (!db)
        return tl::unexpected(std::move(db.error()));
    auto read = read_kept(*db, cell, bytes, offset, out, changed);
    if (!stamp_->holds())
        return tl::unexpected(file_changed());
    last_read_ = std::chrono::steady_clock::now();
    if (!closer_.joinable())
        closer_ = std::thread([this] { close_when_idle(); });
    hold.unlock();
    wake_.notify_all();
    return read;
}

tl::expected<void, QorvError> KeptBlobHandles::read_kept(sqlite3* db, const BlobCell& cell, std::uint64_t bytes,
                                                         std::uint64_t offset, std::span<char> out,
                                                         const QorvError& changed) {
    for (int attempt = 0;; ++attempt) {
        sqlite3_blob* handle = nullptr;
        const int rc = get(db, cell, &handle);
        if (rc != SQLITE_OK)
            return tl::unexpected(QorvError::sqlite(db, rc));
        if (static_cast<std::uint64_t>(sqlite3_blob_bytes(handle)) != bytes) {
            drop(handle);
            return tl::unexpected(changed);
        }
        // Lengths and offsets fit an int: no value is longer than the length limit, at most 1e9.
        const int read = sqlite3_blob_read(handle, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
        if (read == SQLITE_OK)
            return {};
        // A handle SQLite expired because its row was written through this connection is opened afresh once.
        auto error = QorvError::sqlite(db, read);
        drop(handle);
        if (read != SQLITE_ABORT || attempt > 0)
            return tl::unexpected(std::move(error));
    }
}

tl::expected<sqlite3*, QorvError> KeptBlobHandles::reading_connection() {
    if (!stamp_)
        return db_;
    if (!own_) {
        ReaderOptions options;
        options.max_value_bytes = max_value_bytes_;
        auto opened = open_file_connection(stamp_->path, options, stamp_->identity);
        if (!opened)
            return tl::unexpected(std::move(opened.error()));
        own_ = std::move(opened->connection);
    }
    return own_.get();
}

void KeptBlobHandles::close_when_idle() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        if (kept_.empty()) {
            wake_.wait(hold);
            continue;
        }
        const auto deadline = last_read_ + base::test_control::time(base::test_control::Time::blob_handles_idle, kIdle);
        if (std::chrono::steady_clock::now() >= deadline) {
            // No handle, no statement: the connection holds no transaction and no lock on the file.
            clear();
            continue;
        }
        wake_.wait_until(hold, deadline);
    }
}

QorvError KeptBlobHandles::file_changed() {
    clear();
    own_ = Connection();
    return stamp_->changed();
}

// The kept handle on the cell, or a new one kept from now on (closing the least recently used one when full).
int KeptBlobHandles::get(sqlite3* db, const BlobCell& cell, sqlite3_blob** out) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->row == cell.row && it->table == cell.table && it->column == cell.column) {
            std::rotate(it, it + 1, kept_.end());
            *out = kept_.back().handle;
            return SQLITE_OK;
        }
    }
    sqlite3_blob* handle = nullptr;
    const int rc = sqlite3_blob_open(db, "main", cell.table.c_str(), cell.column.c_str(), cell.row, 0, &handle);
    if (rc != SQLITE_OK) {
        sqlite3_blob_close(handle);
        return rc;
    }
    if (kept_.size() >= kKept) {
        sqlite3_blob_close(kept_.front().handle);
        kept_.erase(kept_.begin());
    }
    kept_.push_back(Kept{cell.table, cell.column, cell.row, handle});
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
