// The incremental-read handles a Reader keeps open between reads of its blobs, so that a read at any offset
// of a long blob costs its length rather than a walk of the blob's overflow pages from its start.
// Private to the library's sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/error.hpp"
#include "qorv/sqlite.hpp"

struct sqlite3;
struct sqlite3_blob;

namespace qorv {

// The cell of a blob: table, column and row.
struct BlobCell {
    const std::string& table;
    const std::string& column;
    std::int64_t row;
};

// A few open handles, each on one cell, most recently used last. SQLite fills a handle's list of overflow
// pages as reads walk the chain and keeps it while the handle stays open, so a kept handle reaches any offset
// it has passed once without walking.
//
// An open handle keeps its connection's read transaction, and with it a shared lock on the file. So where
// that does no harm, on a private image no other program can reach (an inflated or copied file, bytes in
// memory, a writer's own database), the handles sit on the Reader's connection and stay open for the
// Reader's life. On a file read in place they sit on a connection of their own to the same file, and a
// closer thread closes them once reads have stopped for kIdle: another program can write the file again a
// moment after playback pauses. Every read there first and last checks that the file is still the one
// opened (identity, size, change times), so a range never mixes two files; a changed file fails the read
// and closes the connection.
//
// The lock of this object guards its handles and its connection; the Reader's connection, in the first
// mode, is used only under the Reader's own contract (one thread at a time).
class KeptBlobHandles {
public:
    // How many handles stay open at most; the least recently used one is closed to make room.
    static constexpr std::size_t kKept = 4;
    // How long the handles on a file read in place stay open after the last read (a test may shorten it).
    static constexpr std::chrono::milliseconds kIdle{1000};

    // Handles on `db`, the Reader's connection, which no one else changes.
    explicit KeptBlobHandles(sqlite3* db) : db_(db) {}
    // Handles on a connection of their own to the file `stamp` describes, with the length limit
    // `max_value_bytes` (the Reader's).
    KeptBlobHandles(FileStamp stamp, std::uint64_t max_value_bytes)
        : stamp_(std::move(stamp)), max_value_bytes_(max_value_bytes) {}
    KeptBlobHandles(const KeptBlobHandles&) = delete;
    KeptBlobHandles& operator=(const KeptBlobHandles&) = delete;
    // Stops the closer and closes every handle, then the connection of its own.
    ~KeptBlobHandles();

    // The length of the value in `cell`, read on `db` (the Reader's connection, within the caller's
    // statement): through the kept handle on the Reader's connection, or through a handle closed again at
    // once. SQLite's result code; the length only on SQLITE_OK.
    int length(sqlite3* db, const BlobCell& cell, std::uint64_t* bytes);

    // Copies the bytes [offset, offset + out.size()) of the value in `cell`, which must still be `bytes` long
    // (else the error of `changed`, the caller's text for a value changed since its look-up).
    tl::expected<void, QorvError> read(const BlobCell& cell, std::uint64_t bytes, std::uint64_t offset,
                                       std::span<char> out, const QorvError& changed);

private:
    struct Kept {
        std::string table;
        std::string column;
        std::int64_t row;
        sqlite3_blob* handle;
    };

    // The kept handle on the cell, or a new one kept from now on; SQLite's result code, the handle only on
    // SQLITE_OK. Called with the lock held.
    int get(sqlite3* db, const BlobCell& cell, sqlite3_blob** out);
    // Closes and forgets one handle. Called with the lock held.
    void drop(sqlite3_blob* handle);
    // Closes every handle. Called with the lock held.
    void clear();
    // The connection reads go through: the Reader's, or the one of its own, opened now when closed.
    tl::expected<sqlite3*, QorvError> reading_connection();
    // The read itself, through a kept handle. Called with the lock held.
    tl::expected<void, QorvError> read_kept(sqlite3* db, const BlobCell& cell, std::uint64_t bytes,
                                            std::uint64_t offset, std::span<char> out, const QorvError& changed);
    // Closes the handles on a file read in place once kIdle has passed since the last read.
    void close_when_idle();
    // The error of a file read in place that changed since it was opened; closes handles and connection.
    QorvError file_changed();

    std::mutex lock_;
    std::vector<Kept> kept_;
    sqlite3* db_ = nullptr;  // the Reader's connection, in the first mode

    // A file read in place: its state when opened, the connection of its own (closed until needed), the time
    // of the last read, and the closer thread with what wakes it.
    std::optional<FileStamp> stamp_;
    std::uint64_t max_value_bytes_ = 0;
    Connection own_;
    std::chrono::steady_clock::time_point last_read_{};
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread closer_;
};

}  // namespace qorv
