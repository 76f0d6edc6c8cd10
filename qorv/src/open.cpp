// Opening a document as a hardened read-only SQLite connection: a file in place, or an in-memory copy of a
// gzip-wrapped file, a write-ahead-log file or a byte image; and the capped gzip inflater they share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <sqlite3.h>
#include <zlib.h>

#include "base/text.hpp"
#include "qorv/reader.hpp"

namespace qorv {

namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr std::string_view kSqliteMagic("SQLite format 3\0", 16);
constexpr std::size_t kInputBufferSize = 32 * 1024;
constexpr std::size_t kOutputStep = 64 * 1024;
constexpr int kFileOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;                          // 0x8001
constexpr int kMemoryOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;  // 0x8006
constexpr int kBusyTimeoutMs = 5000;
constexpr std::uint64_t kMaxLengthLimit = 2147483647;

constexpr const char* kGzipHeaderText = "invalid gzip header";
constexpr const char* kGzipChecksumText = "corrupt gzip stream does not have a matching checksum";
constexpr const char* kDeflateCorruptText = "corrupt deflate stream";
constexpr const char* kDeflateIncompleteText = "incomplete deflate stream";

// A file descriptor, closed when dropped.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    int get() const { return fd_; }
    // Closes the descriptor now (a second call does nothing).
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// One read of at most `size` bytes, retried when interrupted; 0 at the end of the file.
tl::expected<std::size_t, QorvError> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return tl::unexpected(QorvError::io_errno(errno));
    }
}

// Reads until `size` bytes are in or a read returns nothing; the number of bytes read.
tl::expected<std::size_t, QorvError> read_up_to(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        auto n = read_some(fd, buffer + got, size - got);
        if (!n)
            return tl::unexpected(n.error());
        if (*n == 0)
            break;
        got += *n;
    }
    return got;
}

bool starts_with_gzip_magic(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

bool has_sqlite_header(std::string_view bytes) {
    return bytes.size() >= kHeaderSize && bytes.substr(0, kSqliteMagic.size()) == kSqliteMagic;
}

// Whether the header's write or read version byte marks write-ahead-log mode.
bool marks_wal(std::string_view header) {
    return header[18] == 2 || header[19] == 2;
}

// The most bytes worth reading to tell that `limit` is exceeded: limit + 1, or no bound when that overflows.
std::uint64_t read_bound(std::uint64_t limit) {
    return limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
}

// Inflates the first gzip member delivered by `next_chunk` (a callable giving the next piece of input, empty at
// the end), never producing more than max_inflated_bytes + 1 bytes so that a small hostile archive cannot
// make us inflate gigabytes. Trailing data after the first member is ignored.
template <class Source>
tl::expected<std::string, QorvError> inflate_gzip(Source&& next_chunk, std::uint64_t max_inflated_bytes) {
    const std::uint64_t bound = read_bound(max_inflated_bytes);
    z_stream zs{};
    // Header fields (extra, name, comment) are skipped, not stored: no buffer is needed for them.
    gz_header header{};
    // 16 + window bits: the gzip wrapper only (no zlib or raw streams).
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return tl::unexpected(QorvError::io(zs.msg != nullptr ? zs.msg : "cannot start the gzip reader"));
    }
    struct Ender {
        z_stream* zs;
        ~Ender() { inflateEnd(zs); }
    } ender{&zs};
    inflateGetHeader(&zs, &header);

    std::string out;
    bool input_done = false;
    for (;;) {
        if (zs.avail_in == 0 && !input_done) {
            auto chunk = next_chunk();
            if (!chunk)
                return tl::unexpected(chunk.error());
            input_done = chunk->empty();
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk->data()));
            zs.avail_in = static_cast<uInt>(chunk->size());
        }
        if (out.size() >= bound)
            break;
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kOutputStep, bound - out.size()));
        const std::size_t before = out.size();
        out.resize(before + step);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        zs.avail_out = static_cast<uInt>(step);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(before + (step - zs.avail_out));
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_OK)
            continue;
        // Output room is always given, so a stall means the input is used up.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && !input_done)
            continue;
        if (rc == Z_BUF_ERROR)
            return tl::unexpected(QorvError::io(kDeflateIncompleteText));
        if (rc == Z_DATA_ERROR && header.done == 0)
            return tl::unexpected(QorvError::io(kGzipHeaderText));
        // zlib tells a failed trailer check (CRC-32 or length) from other damage only by its message.
        if (rc == Z_DATA_ERROR && zs.msg != nullptr &&
            (std::strcmp(zs.msg, "incorrect data check") == 0 || std::strcmp(zs.msg, "incorrect length check") == 0)) {
            return tl::unexpected(QorvError::io(kGzipChecksumText));
        }
        return tl::unexpected(QorvError::io(kDeflateCorruptText));
    }
    if (out.size() > max_inflated_bytes) {
        return tl::unexpected(QorvError(QorvError::Kind::TooLarge,
                                        fmt::format("gzip input expands beyond {} bytes", max_inflated_bytes)));
    }
    return out;
}

// Inflates a gzip image held in memory, handing it to the inflater in 32 KiB pieces.
tl::expected<std::string, QorvError> inflate_bytes(std::string_view image, std::uint64_t max_inflated_bytes) {
    std::size_t pos = 0;
    auto next = [&]() -> tl::expected<std::string_view, QorvError> {
        std::string_view piece = image.substr(pos, kInputBufferSize);
        pos += piece.size();
        return piece;
    };
    return inflate_gzip(next, max_inflated_bytes);
}

// Inflates a gzip file from its current position through a 32 KiB read buffer.
tl::expected<std::string, QorvError> inflate_file(int fd, std::uint64_t max_inflated_bytes) {
    std::vector<char> buffer(kInputBufferSize);
    auto next = [&]() -> tl::expected<std::string_view, QorvError> {
        auto n = read_some(fd, buffer.data(), buffer.size());
        if (!n)
            return tl::unexpected(n.error());
        return std::string_view(buffer.data(), *n);
    };
    return inflate_gzip(next, max_inflated_bytes);
}

// Reads a whole file from its start, refusing one larger than `max_bytes` before and while reading it (the
// file may grow meanwhile), so that a huge file is never loaded.
tl::expected<std::string, QorvError> read_whole_file(int fd, std::uint64_t max_bytes) {
    auto too_large = [&] {
        return tl::unexpected(
            QorvError(QorvError::Kind::TooLarge, fmt::format("file is larger than {} bytes", max_bytes)));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return tl::unexpected(QorvError::io_errno(errno));
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return too_large();
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return tl::unexpected(QorvError::io_errno(errno));

    const std::uint64_t bound = read_bound(max_bytes);
    std::string out;
    out.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
    for (;;) {
        if (out.size() >= bound)
            return too_large();
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kOutputStep, bound - out.size()));
        const std::size_t before = out.size();
        out.resize(before + step);
        auto n = read_some(fd, out.data() + before, step);
        if (!n)
            return tl::unexpected(n.error());
        out.resize(before + *n);
        if (*n == 0)
            break;
    }
    if (out.size() > max_bytes)
        return too_large();
    return out;
}

// Opens an SQLite connection with `flags` and the busy timeout; a handle SQLite gives back on failure is closed.
tl::expected<Connection, QorvError> open_connection(const char* name, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name, &db, flags, nullptr);
    Connection connection(db);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, rc));
    const int busy = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (busy != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, busy));
    return connection;
}

// The path made absolute against the current folder. SQLite here reads a name starting with "file:" as a URI
// whose query can change the file and the open mode ("?mode=rwc"); an absolute path never starts that way.
// The empty path stays empty, so that opening it fails as a missing file.
tl::expected<std::string, QorvError> absolute_path(const std::string& path) {
    if (path.empty())
        return std::string();
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec)
        return tl::unexpected(QorvError::io_errno(ec.value()));
    return absolute.string();
}

}  // namespace

tl::expected<OpenedConnection, QorvError> open_file_connection(const std::string& path, const ReaderOptions& options) {
    // A NUL would end the path early at the system call, which would then open another file.
    if (path.find('\0') != std::string::npos) {
        return tl::unexpected(QorvError::sqlite_text("invalid path: contains a NUL character", SQLITE_CANTOPEN));
    }
    auto absolute = absolute_path(path);
    if (!absolute)
        return tl::unexpected(absolute.error());

    FileHandle file(::open(absolute->c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return tl::unexpected(QorvError::io_errno(errno));
    std::array<char, kHeaderSize> buffer{};
    auto got = read_up_to(file.get(), buffer.data(), buffer.size());
    if (!got)
        return tl::unexpected(got.error());
    const std::string_view header(buffer.data(), *got);

    if (starts_with_gzip_magic(header)) {
        if (::lseek(file.get(), 0, SEEK_SET) < 0)
            return tl::unexpected(QorvError::io_errno(errno));
        auto image = inflate_file(file.get(), options.max_inflated_bytes);
        if (!image)
            return tl::unexpected(image.error());
        file.close();
        auto connection = open_bytes_connection(std::move(*image), options.max_value_bytes, options.max_inflated_bytes);
        if (!connection)
            return tl::unexpected(connection.error());
        return OpenedConnection{std::move(*connection), true};
    }
    if (!has_sqlite_header(header)) {
        return tl::unexpected(
            QorvError(QorvError::Kind::NotSqlite,
                      fmt::format("{} does not start with the SQLite header", base::lossy_utf8(path))));
    }
    if (marks_wal(header)) {
        // Opened in place, SQLite would also read (and could replay) the log file beside it; the copy is read
        // through the same handle that was classified, and only up to the size limit.
        auto image = read_whole_file(file.get(), options.max_inflated_bytes);
        if (!image)
            return tl::unexpected(image.error());
        file.close();
        auto connection = open_bytes_connection(std::move(*image), options.max_value_bytes, options.max_inflated_bytes);
        if (!connection)
            return tl::unexpected(connection.error());
        return OpenedConnection{std::move(*connection), false};
    }
    file.close();

    if (!base::is_valid_utf8(*absolute)) {
        return tl::unexpected(QorvError::sqlite_text("invalid path: not valid UTF-8", SQLITE_CANTOPEN));
    }
    auto connection = open_connection(absolute->c_str(), kFileOpenFlags);
    if (!connection)
        return tl::unexpected(connection.error());
    auto hardened = harden_connection(connection->get(), options.max_value_bytes);
    if (!hardened)
        return tl::unexpected(hardened.error());
    return OpenedConnection{std::move(*connection), false};
}

tl::expected<Connection, QorvError> open_bytes_connection(std::string image, std::uint64_t max_value_bytes,
                                                          std::uint64_t max_inflated_bytes) {
    if (starts_with_gzip_magic(image)) {
        auto inflated = inflate_bytes(image, max_inflated_bytes);
        if (!inflated)
            return tl::unexpected(inflated.error());
        image = std::move(*inflated);
    }
    if (!has_sqlite_header(image)) {
        return tl::unexpected(QorvError(QorvError::Kind::NotSqlite, "data does not start with the SQLite header"));
    }
    // The copy has no log file beside it: read it in rollback-journal mode.
    if (marks_wal(image))
        image[18] = image[19] = 1;

    auto connection = open_connection(":memory:", kMemoryOpenFlags);
    if (!connection)
        return tl::unexpected(connection.error());
    sqlite3* db = connection->get();
    const auto size = static_cast<sqlite3_int64>(image.size());
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
    if (copy == nullptr)
        return tl::unexpected(QorvError::sqlite(db, SQLITE_NOMEM));
    std::memcpy(copy, image.data(), image.size());
    std::string().swap(image);
    // SQLite owns the copy from here on, and frees it itself when this call fails.
    const int rc =
        sqlite3_deserialize(db, "main", copy, size, size, SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, rc));
    auto hardened = harden_connection(db, max_value_bytes);
    if (!hardened)
        return tl::unexpected(hardened.error());
    return std::move(*connection);
}

tl::expected<void, QorvError> harden_connection(sqlite3* db, std::uint64_t max_value_bytes, Access access) {
    auto config = [db](int option, int value) -> tl::expected<void, QorvError> {
        const int rc = sqlite3_db_config(db, option, value, static_cast<int*>(nullptr));
        if (rc != SQLITE_OK)
            return tl::unexpected(QorvError::sqlite(db, rc));
        return {};
    };
    static constexpr std::pair<int, int> kSettings[] = {
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
        {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
    };
    for (const auto& [option, value] : kSettings) {
        auto done = config(option, value);
        if (!done)
            return done;
    }
    // Off by default already; a failure here changes nothing and is not reported.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, static_cast<int*>(nullptr));
    // This SQLite is built with the two-argument fts3_tokenizer() switched on, which lets SQL hand a raw
    // function pointer to the FTS3 module (and read one out).
    auto tokenizer = config(SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0);
    if (!tokenizer)
        return tokenizer;

    // sqlite3_limit cannot fail; SQLite lowers a value above its compile-time maximum to that maximum.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min(max_value_bytes, kMaxLengthLimit)));
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);

    for (const char* pragma : {"PRAGMA trusted_schema = OFF", "PRAGMA mmap_size = 0", "PRAGMA cell_size_check = ON"}) {
        auto done = exec(db, pragma);
        if (!done)
            return done;
    }
    if (access == Access::QueryOnly)
        return exec(db, "PRAGMA query_only = 1");
    return {};
}

tl::expected<Connection, QorvError> open_writable_copy(sqlite3* source, std::uint64_t max_value_bytes) {
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(source, "main", &size, 0);
    if (image == nullptr) {
        const int rc = sqlite3_errcode(source);
        return tl::unexpected(QorvError::sqlite(source, rc == SQLITE_OK ? SQLITE_NOMEM : rc));
    }
    auto connection = open_connection(":memory:", kMemoryOpenFlags | SQLITE_OPEN_URI);
    if (!connection) {
        sqlite3_free(image);
        return tl::unexpected(connection.error());
    }
    sqlite3* db = connection->get();
    // SQLite owns the image from here on (and frees it itself when this call fails); the copy may grow.
    const int rc = sqlite3_deserialize(db, "main", image, size, size,
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, rc));
    auto hardened = harden_connection(db, max_value_bytes, Access::PrivateWritable);
    if (!hardened)
        return tl::unexpected(hardened.error());
    return std::move(*connection);
}

tl::expected<std::int64_t, QorvError> read_user_version(sqlite3* db) {
    auto statement = Statement::prepare(db, "PRAGMA user_version");
    if (!statement)
        return tl::unexpected(statement.error());
    auto row = statement->step();
    if (!row)
        return tl::unexpected(row.error());
    if (!*row)
        return tl::unexpected(QorvError::sqlite_text("query returned no rows", SQLITE_DONE));
    return statement->column_int64(0);
}

}  // namespace qorv
