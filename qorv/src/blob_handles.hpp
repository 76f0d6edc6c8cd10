// The incremental-read handles a Reader keeps open between reads of its blobs, so that a read at any offset
// of a long blob costs its length rather than a walk of the blob's overflow pages from its start.
// Private to the library's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_blob;

namespace qorv {

// A few open handles, each on one cell (table, column, row) of one connection, most recently used last.
// SQLite fills a handle's list of overflow pages as reads walk the chain and keeps it while the handle stays
// open, so a kept handle reaches any offset it has passed once without walking. Used only by whoever holds
// the Reader (one thread at a time); dropped with the Reader's shared part, before its connection closes.
class KeptBlobHandles {
public:
    // How many handles stay open at most; the least recently used one is closed to make room.
    static constexpr std::size_t kKept = 4;

    KeptBlobHandles() = default;
    KeptBlobHandles(const KeptBlobHandles&) = delete;
    KeptBlobHandles& operator=(const KeptBlobHandles&) = delete;
    ~KeptBlobHandles() { clear(); }

    // The kept handle on the cell, opened read-only now when none is kept; SQLite's result code, and the
    // handle in `out` only on SQLITE_OK.
    int get(sqlite3* db, const std::string& table, const std::string& column, std::int64_t row, sqlite3_blob** out);
    // Closes and forgets one handle (a handle SQLite expired, or one on a value that changed).
    void drop(sqlite3_blob* handle);
    // Closes every handle.
    void clear();

private:
    struct Kept {
        sqlite3* db;
        std::string table;
        std::string column;
        std::int64_t row;
        sqlite3_blob* handle;
    };
    std::vector<Kept> kept_;
};

}  // namespace qorv
