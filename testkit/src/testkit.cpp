// Files and byte images for tests.
#include "testkit/testkit.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sqlite3.h>
#include <zlib.h>

namespace testkit {

namespace fs = std::filesystem;

// Every helper here reports failure through this and never returns. The message goes to standard
// error and the process aborts, so a fixture that cannot be built stops the test at once.
[[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "testkit: %s\n", what.c_str());
    std::abort();
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in this buffer in place, so the string ends up holding the name of
    // the created folder.
    std::string tmpl = (fs::temp_directory_path() / "vasmir-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        fail("cannot create a temporary folder");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor; the folder
    // is removed together with everything in it.
    fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
    return (fs::path(path_) / name).string();
}

SmallTmpfs::SmallTmpfs(std::string where, const std::string& options) : where_(std::move(where)) {
    ::mkdir(where_.c_str(), 0700);
    // Mounting needs privileges. On failure the directory stays a plain folder and mounted_ stays
    // false, so the destructor skips the unmount. The options are passed as tmpfs mount data, such
    // as a size limit.
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    if (mounted_)
        ::umount2(where_.c_str(), MNT_DETACH);
}

std::uint64_t SmallTmpfs::used() const {
    struct statvfs vfs {};
    if (::statvfs(where_.c_str(), &vfs) != 0)
        return 0;
    // Total blocks minus free blocks, in fragment-size units: 256 blocks with 250 free at 4096
    // bytes gives 6 × 4096 = 24576. A failed statvfs yields 0, as an empty mount would.
    return static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
}

std::uint64_t free_bytes(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0)
        return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        fail("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool wait_for_a_later_file_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const auto ns = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    // The later of the modification and change times, in nanoseconds: 2 s and 5 ns become
    // 2000000005.
    const std::int64_t stamped = std::max(ns(st.st_mtim), ns(st.st_ctim));
    const std::string probe = path + ".reloj";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool later = false;
    // A probe file beside the target is rewritten every millisecond, for at most 20 seconds, until
    // its modification time is strictly later than that stamp. On a filesystem with coarse
    // timestamps, a later write to the file then gets a distinct time. False means the stat failed
    // or time ran out.
    while (!later && std::chrono::steady_clock::now() < until) {
        write_file(probe, "t");
        struct stat now {};
        later = ::stat(probe.c_str(), &now) == 0 && ns(now.st_mtim) > stamped;
        if (!later)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::unlink(probe.c_str());
    return later;
}

static void run_sql(sqlite3* db, std::string_view sql) {
    // Copied so the text ends in NUL, which sqlite3_exec needs and a view such as kSchema50 lacks.
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        fail("SQL failed: " + msg);
    }
}

static sqlite3* open_rw(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        fail("cannot open " + path);
    }
    // Fixtures need no durability: skipping the syncs keeps a test that writes many files fast.
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    return db;
}

void make_db(const std::string& path, std::string_view sql) {
    sqlite3* db = open_rw(path);
    run_sql(db, sql);
    sqlite3_close(db);
}

std::string db_bytes(std::string_view sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        fail("cannot open an in-memory database");
    }
    run_sql(db, sql);
    sqlite3_int64 size = 0;
    // Flag 0 makes SQLite return a fresh copy of the main database's bytes, the same image a file
    // would hold, which is then released with sqlite3_free.
    unsigned char* p = sqlite3_serialize(db, "main", &size, 0);
    if (p == nullptr)
        fail("cannot serialize");
    std::string out(reinterpret_cast<const char*>(p), static_cast<std::size_t>(size));
    sqlite3_free(p);
    sqlite3_close(db);
    return out;
}

void edit_copy(const std::string& src, const std::string& dst, std::string_view sql) {
    write_file(dst, read_file(src));
    make_db(dst, sql);
}

void hack_db(const std::string& path, std::string_view sql) {
    sqlite3* db = open_rw(path);
    // With defensive mode off and writable_schema on, both set before the SQL runs, the script may
    // change sqlite_schema directly.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
    run_sql(db, sql);
    sqlite3_close(db);
}

std::string gzip(std::string_view bytes) {
    z_stream zs{};
    // Window bits 15 + 16 ask zlib for a gzip wrapper rather than a zlib one.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2");
    std::string out;
    // The buffer is sized for the worst case plus slack, so a single deflate call with Z_FINISH
    // must reach Z_STREAM_END; any other result aborts.
    out.resize(deflateBound(&zs, bytes.size()) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
        fail("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string flip_byte(std::string bytes, std::size_t offset, std::uint8_t mask) {
    if (offset < bytes.size())
        bytes[offset] = static_cast<char>(static_cast<std::uint8_t>(bytes[offset]) ^ mask);
    return bytes;
}

std::string truncate(std::string bytes, std::size_t size) {
    if (size < bytes.size())
        bytes.resize(size);
    return bytes;
}

void make_sample50(const std::string& path) {
    make_db(path, std::string(kSchema50) + std::string(kSample50));
}

void make_sample_legacy4(const std::string& path) {
    make_db(path, std::string(kSchemaLegacy4) + std::string(kSampleLegacy4));
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args) {
    TempDir dir;
    const std::string out_path = dir.file("stdout");
    const std::string err_path = dir.file("stderr");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads /dev/null and writes its two output streams into files in the temporary
    // folder. That folder is removed when this function returns, after both files are read.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers point into argv_text, which is not changed afterwards, so they stay valid for
    // the spawn.
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    ProcessResult result;
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return result;
    result.started = true;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    // exit_code is set only on a normal exit; a child killed by a signal leaves it at its default.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

qorv::Document document_record(std::string id, std::string source_sha256, base::Json metadata) {
    // Kind, MIME type and timestamps are fixed, so the same arguments give the same record; the
    // other fields keep their defaults.
    qorv::Document d;
    d.id = std::move(id);
    d.kind = "document";
    d.metadata = std::move(metadata);
    d.source_sha256 = std::move(source_sha256);
    d.mime = "application/pdf";
    d.created = "2026-01-01T00:00:00Z";
    d.updated = "2026-01-01T00:00:00Z";
    return d;
}

}  // namespace testkit
