// Opening a document as a hardened read-only SQLite connection: a file in place; a gzip-wrapped or
// write-ahead-log file through an unlinked temporary copy; a byte image in memory, read by SQLite where it
// lies; the capped gzip inflater they share; and the private writable copy the full-text check runs on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <sqlite3.h>
#include <zlib.h>

#include "base/bounded_read.hpp"
#include "base/descriptor.hpp"
#include "base/durable_file.hpp"
#include "base/test_control.hpp"
#include "base/text.hpp"
#include "qorv/reader.hpp"

#include "image_file.hpp"
#include "image_folder.hpp"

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

// The bytes of an image being built, grown with realloc so that a large image is moved rather than copied as
// it grows (the system remaps large blocks): an image costs its size once, not twice.
class ImageBuffer {
public:
    ImageBuffer() = default;
    ImageBuffer(ImageBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ImageBuffer& operator=(ImageBuffer&&) = delete;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    ~ImageBuffer() { std::free(data_); }

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    // Sets the size, growing the block geometrically; running out of memory is fatal, as everywhere.
    void resize(std::size_t size) {
        if (size > capacity_)
            reallocate(std::max(size, capacity_ + capacity_ / 2 + kOutputStep));
        size_ = size;
    }
    // Gives the unused end of the block back.
    void shrink_to_fit() {
        if (size_ > 0 && size_ < capacity_)
            reallocate(size_);
    }

private:
    void reallocate(std::size_t capacity) {
        void* grown = std::realloc(data_, capacity);
        if (grown == nullptr)
            throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// An image to open and what keeps its bytes alive: the connection reads the bytes in place, so it takes the
// owner along.
struct HeldImage {
    std::shared_ptr<void> owner;
    char* data = nullptr;
    std::size_t size = 0;

    std::string_view view() const { return std::string_view(data, size); }
};

template <class Bytes>
HeldImage hold(Bytes bytes) {
    auto owned = std::make_shared<Bytes>(std::move(bytes));
    char* data = owned->data();
    const std::size_t size = owned->size();
    return HeldImage{std::move(owned), data, size};
}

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

QorvError not_sqlite_data() {
    return QorvError(QorvError::Kind::NotSqlite, "data does not start with the SQLite header");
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

// What a gzip stream inflated to: its size and its first bytes (as many as an SQLite header holds).
struct Inflated {
    std::uint64_t size = 0;
    std::string head;
};

// Inflates the gzip stream delivered by `next_chunk` (a callable giving the next piece of input, empty at
// the end) and hands the output to `put` (a callable taking a piece, giving nothing or an error), never
// producing more than max_inflated_bytes + 1 bytes so that a small hostile archive cannot make us inflate
// gigabytes. As soon as the start of the output is in, an image that is not SQLite (nor, when
// `gzip_inside` allows one more level, gzip) is refused, before anything more is inflated. Further members
// are inflated after the first, under the same cap; other trailing data after a member is ignored.
template <class Source, class Sink>
tl::expected<Inflated, QorvError> inflate_gzip(Source&& next_chunk, Sink&& put, std::uint64_t max_inflated_bytes,
                                               bool gzip_inside) {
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

    Inflated out;
    bool head_checked = false;
    std::vector<char> buffer(kOutputStep);
    bool input_done = false;
    // Takes the next piece of input once the last one is used up.
    auto refill = [&]() -> tl::expected<void, QorvError> {
        if (zs.avail_in != 0 || input_done)
            return {};
        auto chunk = next_chunk();
        if (!chunk)
            return tl::unexpected(chunk.error());
        input_done = chunk->empty();
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk->data()));
        zs.avail_in = static_cast<uInt>(chunk->size());
        return {};
    };
    for (;;) {
        if (auto r = refill(); !r)
            return tl::unexpected(r.error());
        if (out.size >= bound)
            break;
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kOutputStep, bound - out.size));
        zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zs.avail_out = static_cast<uInt>(step);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::string_view piece(buffer.data(), step - zs.avail_out);
        if (!piece.empty()) {
            if (out.head.size() < kHeaderSize)
                out.head.append(piece.substr(0, kHeaderSize - out.head.size()));
            out.size += piece.size();
            // A stream of zeros (or anything else) is refused by its first bytes, not after gigabytes.
            if (!head_checked && out.head.size() >= kSqliteMagic.size()) {
                head_checked = true;
                if (!out.head.starts_with(kSqliteMagic) && !(gzip_inside && starts_with_gzip_magic(out.head)))
                    return tl::unexpected(not_sqlite_data());
            }
            if (auto r = put(piece); !r)
                return tl::unexpected(r.error());
        }
        if (rc == Z_STREAM_END) {
            // A further member goes on with the same output and the same cap, as gunzip reads the file whole;
            // anything else after a member is ignored.
            if (auto r = refill(); !r)
                return tl::unexpected(r.error());
            const bool member_follows =
                zs.avail_in > 0 && zs.next_in[0] == 0x1f && (zs.avail_in == 1 || zs.next_in[1] == 0x8b);
            if (!member_follows)
                break;
            if (inflateReset(&zs) != Z_OK)
                return tl::unexpected(QorvError::io(zs.msg != nullptr ? zs.msg : "cannot restart the gzip reader"));
            header = gz_header{};
            inflateGetHeader(&zs, &header);
            continue;
        }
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
    if (out.size > max_inflated_bytes) {
        return tl::unexpected(QorvError(QorvError::Kind::TooLarge,
                                        fmt::format("gzip input expands beyond {} bytes", max_inflated_bytes)));
    }
    return out;
}

// Inflates a gzip image held in memory into memory, handing it to the inflater in 32 KiB pieces.
tl::expected<ImageBuffer, QorvError> inflate_bytes(std::string_view image, std::uint64_t max_inflated_bytes) {
    std::size_t pos = 0;
    auto next = [&]() -> tl::expected<std::string_view, QorvError> {
        std::string_view piece = image.substr(pos, kInputBufferSize);
        pos += piece.size();
        return piece;
    };
    ImageBuffer out;
    auto put = [&](std::string_view piece) -> tl::expected<void, QorvError> {
        const std::size_t before = out.size();
        out.resize(before + piece.size());
        std::memcpy(out.data() + before, piece.data(), piece.size());
        return {};
    };
    auto inflated = inflate_gzip(next, put, max_inflated_bytes, false);
    if (!inflated)
        return tl::unexpected(inflated.error());
    out.shrink_to_fit();
    return out;
}

// Whether a write failed because the file system is full (or the user's quota is).
bool no_room(int err) {
    return folder_reason(err) == FolderReason::NoSpace;
}

// Writes pieces of an image into a file in order. Once the folder is full it writes no more but goes on
// counting, so that the image's whole size is known for the next folder and for the error.
class ImageSink {
public:
    explicit ImageSink(int target) : target_(target) {}

    tl::expected<void, QorvError> operator()(std::string_view piece) {
        if (full_)
            return {};
        if (const int err = base::write_all(target_, piece); err != 0) {
            if (!no_room(err))
                return tl::unexpected(QorvError::io_errno(err));
            full_ = true;
        }
        return {};
    }
    bool full() const { return full_; }

private:
    int target_;
    bool full_ = false;
};

// Inflates the gzip stream of `fd`, from its start, into a new unlinked temporary file; one more level of
// gzip found inside is inflated again (into a second file), each level capped by `max_inflated_bytes`.
tl::expected<ImageOnDisk, QorvError> inflate_to_disk(int fd, std::uint64_t max_inflated_bytes) {
    ImageOnDisk image;
    std::vector<char> buffer(kInputBufferSize);
    int source = fd;
    for (bool gzip_inside : {true, false}) {
        // Each folder tried gets the stream inflated from its start.
        auto written = write_image(0, [&](int target) -> tl::expected<WrittenImage, QorvError> {
            if (::lseek(source, 0, SEEK_SET) < 0)
                return tl::unexpected(QorvError::io_errno(errno));
            auto next = [&]() -> tl::expected<std::string_view, QorvError> {
                auto n = read_some(source, buffer.data(), buffer.size());
                if (!n)
                    return tl::unexpected(n.error());
                return std::string_view(buffer.data(), *n);
            };
            ImageSink put(target);
            auto inflated = inflate_gzip(next, put, max_inflated_bytes, gzip_inside);
            if (!inflated)
                return tl::unexpected(inflated.error());
            return WrittenImage{inflated->size, std::move(inflated->head), put.full()};
        });
        if (!written)
            return tl::unexpected(written.error());
        // The outer level's file (if any) goes here, once the inner one is whole.
        image = std::move(*written);
        if (!starts_with_gzip_magic(image.head))
            break;
        source = image.file.get();
    }
    return image;
}

// Copies a whole file from its start into a new unlinked temporary file, refusing one larger than
// `max_bytes` before and while copying it (the file may grow meanwhile).
tl::expected<ImageOnDisk, QorvError> copy_to_disk(int fd, std::uint64_t max_bytes) {
    auto too_large = [&] {
        return tl::unexpected(
            QorvError(QorvError::Kind::TooLarge, fmt::format("file is larger than {} bytes", max_bytes)));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return tl::unexpected(QorvError::io_errno(errno));
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return too_large();

    const std::uint64_t bound = read_bound(max_bytes);
    std::vector<char> buffer(kOutputStep);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    return write_image(size, [&](int target) -> tl::expected<WrittenImage, QorvError> {
        if (::lseek(fd, 0, SEEK_SET) < 0)
            return tl::unexpected(QorvError::io_errno(errno));
        WrittenImage image;
        for (;;) {
            if (image.size >= bound)
                return too_large();
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bound - image.size));
            auto n = read_some(fd, buffer.data(), step);
            if (!n)
                return tl::unexpected(n.error());
            if (*n == 0)
                break;
            const std::string_view piece(buffer.data(), *n);
            if (image.head.size() < kHeaderSize)
                image.head.append(piece.substr(0, kHeaderSize - image.head.size()));
            image.size += *n;
            // A full folder: the rest is counted, not written, and the next folder tried.
            if (image.full)
                continue;
            if (const int err = base::write_all(target, piece); err != 0) {
                if (!no_room(err))
                    return tl::unexpected(QorvError::io_errno(err));
                image.full = true;
            }
        }
        if (image.size > max_bytes)
            return too_large();
        return image;
    });
}

// Opens an SQLite connection with `flags` (through the file layer `vfs`, the default one when none) and the
// busy timeout; a handle SQLite gives back on failure is closed.
tl::expected<Connection, QorvError> open_connection(const char* name, int flags, const char* vfs = nullptr) {
    configure_sqlite();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name, &db, flags, vfs);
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

// Whether SQLite's connection reads the file open on `fd`: the path names that file once SQLite has opened
// it, and SQLite's own handle still matches the path. A file swapped between the check of its header and
// SQLite's open would otherwise be read as if it had passed that check.
bool reads_same_file(sqlite3* db, const std::string& absolute, int fd) {
    const auto held = base::identity_of(fd);
    if (!held || base::identity_at(absolute) != held)
        return false;
    int moved = 0;
    const int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    return rc == SQLITE_OK && moved == 0;
}

// An image after unwrapping one level of gzip: checked for the SQLite header, marked rollback-journal, and
// handed to SQLite without a copy (the connection keeps the bytes until it closes).
tl::expected<Connection, QorvError> open_held_image(HeldImage image, std::uint64_t max_value_bytes,
                                                    std::uint64_t max_inflated_bytes) {
    if (starts_with_gzip_magic(image.view())) {
        auto inflated = inflate_bytes(image.view(), max_inflated_bytes);
        if (!inflated)
            return tl::unexpected(inflated.error());
        image = hold(std::move(*inflated));
    }
    if (!has_sqlite_header(image.view()))
        return tl::unexpected(not_sqlite_data());
    // The image has no log file beside it: read it in rollback-journal mode.
    if (marks_wal(image.view()))
        image.data[18] = image.data[19] = 1;

    auto connection = open_connection(":memory:", kMemoryOpenFlags);
    if (!connection)
        return tl::unexpected(connection.error());
    sqlite3* db = connection->get();
    // Read only and not freed by SQLite: the bytes stay ours, so no copy is made and an image may be larger
    // than the biggest block SQLite's allocator gives.
    const auto size = static_cast<sqlite3_int64>(image.size);
    const int rc = sqlite3_deserialize(db, "main", reinterpret_cast<unsigned char*>(image.data), size, size,
                                       SQLITE_DESERIALIZE_READONLY);
    connection->keep(std::move(image.owner));
    if (rc != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, rc));
    auto hardened = harden_connection(db, max_value_bytes);
    if (!hardened)
        return tl::unexpected(hardened.error());
    return std::move(*connection);
}

// An image in an unlinked temporary file: checked for the SQLite header, marked rollback-journal, and opened
// read-only through the "qorv-image" file layer (image_file.cpp), which reads the file by its descriptor. An
// open gzip document thus costs disk and page cache, while SQLite's page cache stays as small as for a file
// read in place.
tl::expected<Connection, QorvError> open_disk_image(ImageOnDisk image, std::uint64_t max_value_bytes) {
    if (!has_sqlite_header(image.head))
        return tl::unexpected(not_sqlite_data());
    // The image has no log file beside it: read it in rollback-journal mode.
    if (marks_wal(image.head)) {
        const char rollback[2] = {1, 1};
        ssize_t n = 0;
        do {
            n = ::pwrite(image.file.get(), rollback, sizeof rollback, 18);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof rollback))
            return tl::unexpected(QorvError::io_errno(n < 0 ? errno : EIO));
    }
    // SQLite keeps its own duplicate of the descriptor; ours and the name go once it is open.
    const ImageFileName name(image.file.get());
    auto connection = open_connection(name.name().c_str(), kFileOpenFlags, ImageFileName::vfs());
    if (!connection)
        return tl::unexpected(connection.error());
    auto hardened = harden_connection(connection->get(), max_value_bytes);
    if (!hardened)
        return tl::unexpected(hardened.error());
    return std::move(*connection);
}

QorvError not_a_regular_file(const std::string& path) {
    return QorvError::io(fmt::format("not a regular file: {}", base::lossy_utf8(path)));
}

QorvError changed_while_opening(const std::string& path) {
    return QorvError::io(fmt::format("the file changed while it was being opened: {}", base::lossy_utf8(path)));
}

}  // namespace

tl::expected<OpenedConnection, QorvError> open_file_connection(const std::string& path, const ReaderOptions& options,
                                                               std::optional<base::FileIdentity> expected_file) {
    // A NUL would end the path early at the system call, which would then open another file.
    if (path.find('\0') != std::string::npos) {
        return tl::unexpected(QorvError::sqlite_text("invalid path: contains a NUL character", SQLITE_CANTOPEN));
    }
    auto absolute = absolute_path(path);
    if (!absolute)
        return tl::unexpected(absolute.error());
    const std::string& shown = options.shown_as ? *options.shown_as : path;

    // Without waiting, and only a regular file: a FIFO at the name would otherwise hold the open (and the
    // thread) for ever, and a device would be read without end.
    auto opened = base::open_regular(*absolute, base::Links::follow);
    if (!opened) {
        if (opened.error() == base::kNotRegularFile)
            return tl::unexpected(not_a_regular_file(shown));
        return tl::unexpected(QorvError::io_errno(opened.error()));
    }
    base::Descriptor file = std::move(*opened);
    const std::optional<base::FileIdentity> identity = base::identity_of(file.get());
    if (!identity)
        return tl::unexpected(QorvError::io_errno(errno));
    if (expected_file && *expected_file != *identity)
        return tl::unexpected(changed_while_opening(shown));
    std::array<char, kHeaderSize> buffer{};
    auto got = read_up_to(file.get(), buffer.data(), buffer.size());
    if (!got)
        return tl::unexpected(got.error());
    const std::string_view header(buffer.data(), *got);

    // A gzip-wrapped file is inflated, and a file in write-ahead-log mode copied (opened in place, SQLite
    // would also read, and could replay, the log file beside it); both through the handle that was
    // classified, up to the size limit, into an unlinked temporary file the document is then read from.
    // Neither is held in memory: a cache of open documents would otherwise hold each one's full size.
    const bool gzip = starts_with_gzip_magic(header);
    if (!gzip && !has_sqlite_header(header)) {
        return tl::unexpected(
            QorvError(QorvError::Kind::NotSqlite,
                      fmt::format("{} does not start with the SQLite header", base::lossy_utf8(shown))));
    }
    if (gzip || marks_wal(header)) {
        auto image = gzip ? inflate_to_disk(file.get(), options.max_inflated_bytes)
                          : copy_to_disk(file.get(), options.max_inflated_bytes);
        if (!image)
            return tl::unexpected(image.error());
        file.close();
        auto connection = open_disk_image(std::move(*image), options.max_value_bytes);
        if (!connection)
            return tl::unexpected(connection.error());
        connection->set_file(identity);
        return OpenedConnection{std::move(*connection), gzip};
    }

    if (!base::is_valid_utf8(*absolute)) {
        return tl::unexpected(QorvError::sqlite_text("invalid path: not valid UTF-8", SQLITE_CANTOPEN));
    }
    (void)base::test_control::at(base::test_control::Point::header_checked, path);
    // SQLite opens the path itself, waiting as a plain open does: a name that no longer leads to the file
    // checked (another file, or a FIFO put there meanwhile) is refused before it is asked to.
    if (base::identity_at(*absolute) != identity)
        return tl::unexpected(changed_while_opening(shown));
    auto connection = open_connection(absolute->c_str(), kFileOpenFlags);
    if (!connection)
        return tl::unexpected(connection.error());
    // The classified file is held open until SQLite has opened the path, so that its identity cannot be
    // reused meanwhile.
    if (!reads_same_file(connection->get(), *absolute, file.get()))
        return tl::unexpected(changed_while_opening(shown));
    // Other programs may change the file read in place: its state now tells later reads whether it did.
    connection->set_stamp(FileStamp::of(file.get(), *absolute));
    file.close();
    auto hardened = harden_connection(connection->get(), options.max_value_bytes);
    if (!hardened)
        return tl::unexpected(hardened.error());
    connection->set_file(identity);
    return OpenedConnection{std::move(*connection), false};
}

tl::expected<Connection, QorvError> open_bytes_connection(std::string image, std::uint64_t max_value_bytes,
                                                          std::uint64_t max_inflated_bytes) {
    return open_held_image(hold(std::move(image)), max_value_bytes, max_inflated_bytes);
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

namespace {

// The private copy made in `parent`: a new private folder there (mode 0700, a random name), a new file of our
// own in it that SQLite opens and fills, whose name and folder are removed as soon as it is open.
tl::expected<Connection, QorvError> copy_in(const std::string& parent, sqlite3* source, std::uint64_t max_value_bytes) {
    std::string folder = parent + "/qorv-check-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        const int err = errno;
        std::string text = fmt::format("cannot make a private folder for the document's copy in {}: {}",
                                       base::lossy_utf8(parent), std::strerror(err));
        // A fault of the folder (full, read-only, forbidden, missing) is told apart from any other.
        if (std::optional<UnfitFolder> unfit = unfit_folder_of(parent, err))
            return tl::unexpected(QorvError::unfit(std::move(text), std::move(*unfit)));
        return tl::unexpected(QorvError::io(std::move(text)));
    }
    std::string path = folder + "/copy";
    // Removes the file's name and the folder unless that was done already.
    struct Remover {
        const std::string* folder;
        const std::string* path;
        void now() {
            if (path != nullptr) {
                ::unlink(std::exchange(path, nullptr)->c_str());
                ::rmdir(folder->c_str());
            }
        }
        ~Remover() { now(); }
    } remover{&folder, &path};
    base::Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return tl::unexpected(QorvError::io_errno(errno));

    auto connection = open_connection(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!connection)
        return tl::unexpected(connection.error());
    sqlite3* db = connection->get();
    // Our file must be the one SQLite opened; its name is removed at once, so nothing is left behind, not
    // even after a crash, and nothing else can reach the copy.
    if (!reads_same_file(db, path, file.get()))
        return tl::unexpected(changed_while_opening(path));
    file.close();
    remover.now();
    // No journal and no flushes: the copy is thrown away. Set before defensive mode, which forbids it.
    if (auto r = exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF"); !r)
        return tl::unexpected(r.error());
    auto hardened = harden_connection(db, max_value_bytes, Access::PrivateWritable);
    if (!hardened)
        return tl::unexpected(hardened.error());

    sqlite3_backup* backup = sqlite3_backup_init(db, "main", source, "main");
    if (backup == nullptr)
        return tl::unexpected(QorvError::sqlite(db, sqlite3_errcode(db)));
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE)
        return tl::unexpected(QorvError::sqlite(db, stepped));
    if (finished != SQLITE_OK)
        return tl::unexpected(QorvError::sqlite(db, finished));
    return std::move(*connection);
}

}  // namespace

tl::expected<Connection, QorvError> open_writable_copy(sqlite3* source, std::uint64_t max_value_bytes) {
    // A copy on disk, not in memory: a database larger than the biggest block of memory SQLite allocates can
    // be copied, and the copy costs disk. A folder that cannot take the copy is no finding about the
    // document: the next folder is tried, as for a document's image.
    std::optional<QorvError> first_error;
    std::optional<UnfitFolder> first_unfit;  // the first folder's fault, when it was the folder's
    bool all_unfit = true;
    for (const std::string& parent : image_folders()) {
        auto copy = copy_in(parent, source, max_value_bytes);
        if (copy)
            return copy;
        std::optional<UnfitFolder> unfit = copy.error().unfit_folder();
        // The partial copy is gone by now: the space read is what the folder really has.
        if (const int err = copy.error().no_space_error(); !unfit && err != 0)
            unfit = unfit_folder_of(parent, err);
        all_unfit = all_unfit && unfit.has_value();
        if (!first_error) {
            first_error = copy.error();
            first_unfit = std::move(unfit);
        }
    }
    if (!first_error)
        return tl::unexpected(QorvError::io("cannot make a private copy of the document: no folder to use"));
    // Mended there, that folder lets the copy be made: it is the one to name.
    if (all_unfit && first_unfit)
        return tl::unexpected(QorvError::unfit(first_error->detail(), std::move(*first_unfit)));
    return tl::unexpected(*first_error);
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
