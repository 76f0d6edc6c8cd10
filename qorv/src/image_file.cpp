// The read-only SQLite file layer that reads an unlinked file holding an inflated (or copied) document image
// through its descriptor.
//
// Why a file layer of our own: SQLite opens databases by name, and an unlinked file has none. The path
// /proc/self/fd/N does not serve: SQLite's unix layer resolves symbolic links when it makes a name absolute,
// and turns that path into the file's former name plus " (deleted)", a name anyone could create in the
// temporary folder. Keeping a name until SQLite has opened the file does not serve either: the unix layer
// looks for a "-journal" and a "-wal" file beside that name before each read, in a folder every user may
// write to. This layer answers one kind of name only, one it handed out itself for a descriptor the program
// holds; it reads with pread, writes nothing, and reports the file immutable, so SQLite takes no locks and
// never looks for a journal or a log. Temporary files SQLite makes for large sorts go to the default layer.
#include "image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

#include "qorv/sqlite.hpp"

namespace qorv {

namespace {

constexpr const char* kVfsName = "qorv-image";
// Every name of the layer starts so; no database of the program is opened by such a path otherwise.
constexpr std::string_view kNamePrefix = "/qorv-image/";

// The descriptors waiting to be opened, by the name handed out for each.
std::mutex registry_lock;
std::map<std::string, int, std::less<>> registry;

// The default file layer when ours was registered: SQLite's temporary files and the clock come from it.
sqlite3_vfs* base_vfs = nullptr;

bool is_image_name(const char* name) {
    return name != nullptr && std::string_view(name).starts_with(kNamePrefix);
}

// One open image file: SQLite's handle and the descriptor the layer reads.
struct ImageHandle {
    sqlite3_file base;
    int fd;
};

int image_fd(sqlite3_file* file) {
    return reinterpret_cast<ImageHandle*>(file)->fd;
}

int image_close(sqlite3_file* file) {
    ::close(image_fd(file));
    return SQLITE_OK;
}

// Reads `amount` bytes at `offset`; a read past the end fills the rest with zeros, as SQLite requires.
int image_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    auto* bytes = static_cast<char*>(out);
    std::size_t got = 0;
    const auto wanted = static_cast<std::size_t>(amount);
    while (got < wanted) {
        const ssize_t n = ::pread(image_fd(file), bytes + got, wanted - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return SQLITE_IOERR_READ;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < wanted) {
        std::memset(bytes + got, 0, wanted - got);
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int image_write(sqlite3_file*, const void*, int, sqlite3_int64) {
    return SQLITE_READONLY;
}

int image_truncate(sqlite3_file*, sqlite3_int64) {
    return SQLITE_READONLY;
}

int image_sync(sqlite3_file*, int) {
    return SQLITE_OK;
}

int image_file_size(sqlite3_file* file, sqlite3_int64* size) {
    struct stat st {};
    if (::fstat(image_fd(file), &st) != 0)
        return SQLITE_IOERR_FSTAT;
    *size = static_cast<sqlite3_int64>(st.st_size);
    return SQLITE_OK;
}

// No other process or connection can reach the file: there is nothing to lock against.
int image_lock(sqlite3_file*, int) {
    return SQLITE_OK;
}

int image_check_reserved_lock(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}

int image_file_control(sqlite3_file*, int op, void* arg) {
    if (op == SQLITE_FCNTL_VFSNAME) {
        *static_cast<char**>(arg) = sqlite3_mprintf("%s", kVfsName);
        return SQLITE_OK;
    }
    return SQLITE_NOTFOUND;
}

int image_sector_size(sqlite3_file*) {
    return 4096;
}

int image_device_characteristics(sqlite3_file*) {
    return SQLITE_IOCAP_IMMUTABLE;
}

// Version 1: no shared memory (so no write-ahead log) and no memory-mapped reads.
const sqlite3_io_methods kImageMethods = {
    1,
    image_close,
    image_read,
    image_write,
    image_truncate,
    image_sync,
    image_file_size,
    image_lock,
    image_lock,
    image_check_reserved_lock,
    image_file_control,
    image_sector_size,
    image_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Opens a main database only by a name the layer handed out, read-only, on a duplicate of its descriptor.
// Nameless temporary files go to the default layer; any other file of an image (a journal) does not exist.
int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    file->pMethods = nullptr;
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
        if (name != nullptr)
            return SQLITE_CANTOPEN;
        return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
    }
    if (!is_image_name(name) || (flags & SQLITE_OPEN_READONLY) == 0)
        return SQLITE_CANTOPEN;
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(registry_lock);
        auto found = registry.find(std::string_view(name));
        if (found == registry.end())
            return SQLITE_CANTOPEN;
        fd = ::fcntl(found->second, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0)
        return SQLITE_CANTOPEN;
    auto* handle = reinterpret_cast<ImageHandle*>(file);
    handle->fd = fd;
    handle->base.pMethods = &kImageMethods;
    if (out_flags != nullptr)
        *out_flags = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    if (is_image_name(name))
        return SQLITE_IOERR_DELETE;
    return base_vfs->xDelete(base_vfs, name, sync_dir);
}

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* result) {
    if (is_image_name(name)) {
        *result = 0;
        return SQLITE_OK;
    }
    return base_vfs->xAccess(base_vfs, name, flags, result);
}

// The layer's names are absolute already and name no path: they are kept as they are.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    if (!is_image_name(name))
        return base_vfs->xFullPathname(base_vfs, name, size, out);
    const std::size_t length = std::strlen(name);
    if (length + 1 > static_cast<std::size_t>(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

void* vfs_dl_open(sqlite3_vfs*, const char* name) {
    return base_vfs->xDlOpen(base_vfs, name);
}
void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
    base_vfs->xDlError(base_vfs, size, out);
}
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return base_vfs->xDlSym(base_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) {
    base_vfs->xDlClose(base_vfs, handle);
}
int vfs_randomness(sqlite3_vfs*, int size, char* out) {
    return base_vfs->xRandomness(base_vfs, size, out);
}
int vfs_sleep(sqlite3_vfs*, int microseconds) {
    return base_vfs->xSleep(base_vfs, microseconds);
}
int vfs_current_time(sqlite3_vfs*, double* now) {
    return base_vfs->xCurrentTime(base_vfs, now);
}
int vfs_get_last_error(sqlite3_vfs*, int size, char* out) {
    return base_vfs->xGetLastError(base_vfs, size, out);
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
    if (base_vfs->iVersion >= 2 && base_vfs->xCurrentTimeInt64 != nullptr)
        return base_vfs->xCurrentTimeInt64(base_vfs, now);
    double days = 0;
    const int rc = base_vfs->xCurrentTime(base_vfs, &days);
    *now = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

sqlite3_vfs image_vfs{};

// Registers the layer once, beside the default one (never as the default).
void register_vfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Finding and registering a layer initialises SQLite, after which its process-wide options are fixed.
        configure_sqlite();
        base_vfs = sqlite3_vfs_find(nullptr);
        image_vfs.iVersion = 2;
        image_vfs.szOsFile = std::max(static_cast<int>(sizeof(ImageHandle)), base_vfs->szOsFile);
        image_vfs.mxPathname = base_vfs->mxPathname;
        image_vfs.zName = kVfsName;
        image_vfs.xOpen = vfs_open;
        image_vfs.xDelete = vfs_delete;
        image_vfs.xAccess = vfs_access;
        image_vfs.xFullPathname = vfs_full_pathname;
        image_vfs.xDlOpen = vfs_dl_open;
        image_vfs.xDlError = vfs_dl_error;
        image_vfs.xDlSym = vfs_dl_sym;
        image_vfs.xDlClose = vfs_dl_close;
        image_vfs.xRandomness = vfs_randomness;
        image_vfs.xSleep = vfs_sleep;
        image_vfs.xCurrentTime = vfs_current_time;
        image_vfs.xGetLastError = vfs_get_last_error;
        image_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
        sqlite3_vfs_register(&image_vfs, 0);
    });
}

}  // namespace

ImageFileName::ImageFileName(int fd) {
    static std::atomic<std::uint64_t> serial{0};
    register_vfs();
    name_ = fmt::format("{}{}", kNamePrefix, serial++);
    std::lock_guard<std::mutex> hold(registry_lock);
    registry.emplace(name_, fd);
}

ImageFileName::~ImageFileName() {
    std::lock_guard<std::mutex> hold(registry_lock);
    registry.erase(name_);
}

const char* ImageFileName::vfs() {
    register_vfs();
    return kVfsName;
}

}  // namespace qorv
