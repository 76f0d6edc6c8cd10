// Benchmark of the `qorv` commands on a large document: time and peak memory of info, dump, hash, seal,
// validate and convert on a document of 3,000,000 fragments made by `qorv corpus`, against its file size and
// against reading every row with plain SQLite in the same run; then validate and convert of a document of
// about 2.5 GB, most of it large blobs, with their peak memory.
//   bench_large [FRAGMENTS [BLOB_MB]]   (default 3000000 fragments, 2500 MB of blobs; the documents are made
//                                        once and kept in the system's temporary folder)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/sha256.hpp"
#include "base/text.hpp"

#include "bench_tiempo.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_large: {}\n", message);
    std::exit(1);
}

// The time and peak resident memory of one measured run.
struct Measure {
    double seconds = 0;
    std::uint64_t peak_bytes = 0;
    int exit_code = 0;
};

// Runs the `qorv` tool with `args`, standard output to /dev/null, and measures it (its peak resident set
// from wait4).
Measure run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {QORV_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        die("cannot start qorv");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        die("wait4 failed");
    Measure m;
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    m.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return m;
}

// The baseline, in a child process so its peak memory is its own: every row of every table read with plain
// SQLite, each cell's bytes touched.
Measure raw_read(const std::string& path) {
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            _exit(2);
        std::vector<std::string> names;
        sqlite3_stmt* list = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &list, nullptr);
        while (sqlite3_step(list) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
        sqlite3_finalize(list);
        std::uint64_t sum = 0;
        for (const std::string& name : names) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, ("SELECT * FROM \"" + name + "\"").c_str(), -1, &st, nullptr) != SQLITE_OK)
                continue;
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const void* p = sqlite3_column_blob(st, i);
                    const int n = sqlite3_column_bytes(st, i);
                    if (p != nullptr && n > 0)
                        sum += static_cast<const unsigned char*>(p)[n - 1];
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        _exit(sum == 1 ? 3 : 0);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        die("wait4 failed");
    Measure m;
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    m.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return m;
}

double mb(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// Makes the large corpus document once; later runs reuse it.
std::string corpus_document(const fs::path& dir, std::uint64_t fragments) {
    const fs::path folder = dir / fmt::format("corpus-{}", fragments);
    const fs::path path = folder / "corpus-00001.qorv";
    if (!fs::exists(path)) {
        fmt::print("making the {}-fragment document with qorv corpus ...\n", fragments);
        std::fflush(stdout);
        Measure m = run_tool(
            {"corpus", folder.string(), "--docs", "1", "--fragments", std::to_string(fragments), "--dims", "0"});
        if (m.exit_code != 0)
            die("qorv corpus failed");
        fmt::print("  made in {:.1f} s\n", m.seconds);
    }
    return path.string();
}

// Makes the document with large blobs once: a small corpus document with blobs of 250 MB added until the
// blobs hold `blob_mb` megabytes, each with its correct digest.
std::string blob_document(const fs::path& dir, std::uint64_t blob_mb) {
    const fs::path path = dir / fmt::format("blobs-{}.qorv", blob_mb);
    if (fs::exists(path))
        return path.string();
    const fs::path small = dir / "blobs-base";
    if (run_tool({"corpus", small.string(), "--docs", "1", "--fragments", "1000", "--dims", "0"}).exit_code != 0)
        die("qorv corpus failed");
    fs::copy_file(small / "corpus-00001.qorv", path, fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        die("cannot open");
    sqlite3_exec(db, "PRAGMA journal_mode = OFF; BEGIN", nullptr, nullptr, nullptr);
    constexpr std::uint64_t kBlob = 250'000'000;
    // The digest of kBlob zero bytes.
    base::Sha256 hash;
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t done = 0; done < kBlob; done += zeros.size())
        hash.update(std::string_view(zeros).substr(0, std::min<std::uint64_t>(zeros.size(), kBlob - done)));
    const std::string digest = base::hex_lower(hash.finish());
    for (std::uint64_t i = 0; i * 250 < blob_mb; ++i) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO blobs (key, mime, sha256, data) VALUES (?1, 'application/octet-stream', ?2, "
                           "zeroblob(?3))",
                           -1, &st, nullptr);
        const std::string key = fmt::format("grande-{}.bin", i);
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, digest.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(kBlob));
        if (sqlite3_step(st) != SQLITE_DONE)
            die(sqlite3_errmsg(db));
        sqlite3_finalize(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path.string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t fragments = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3'000'000;
    const std::uint64_t blob_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2500;
    const fs::path dir = fs::temp_directory_path() / "vasmir-bench-large";
    fs::create_directories(dir);

    const std::string doc = corpus_document(dir, fragments);
    const std::uint64_t size = fs::file_size(doc);
    fmt::print("large document: {} fragments, {:.0f} MB\n", fragments, mb(size));

    const Measure raw = raw_read(doc);
    fmt::print("{:<10} {:>8.2f} s  peak {:>8.1f} MB  ({:.3f}x file)\n", "raw read", raw.seconds, mb(raw.peak_bytes),
               static_cast<double>(raw.peak_bytes) / static_cast<double>(size));

    const std::string out = (dir / "out.qorv").string();
    struct Run {
        const char* name;
        std::vector<std::string> args;
        double memory_aim;  // at most this times the file size
        bool time_aim;      // within 3x the raw read
    };
    const Run runs[] = {
        {"info", {"info", doc}, 0.25, false},        {"dump", {"dump", doc}, 0.25, true},
        {"hash", {"hash", doc}, 0.25, true},         {"seal", {"seal", doc, out}, 1.5, false},
        {"validate", {"validate", doc}, 0.25, true}, {"convert", {"convert", doc, out}, 1.5, false},
    };
    for (const Run& r : runs) {
        const Measure m = run_tool(r.args);
        const double memory = static_cast<double>(m.peak_bytes) / static_cast<double>(size);
        const double time = m.seconds / raw.seconds;
        fmt::print("{:<10} {:>8.2f} s  peak {:>8.1f} MB  memory {:.3f}x file (aim <= {}x: {})  time {:.2f}x raw{}{}\n",
                   r.name, m.seconds, mb(m.peak_bytes), memory, r.memory_aim, bench::aim(memory <= r.memory_aim), time,
                   r.time_aim ? fmt::format(" (aim <= 3x: {})", bench::aim(time <= 3.0)) : "",
                   m.exit_code == 0 ? "" : fmt::format("  exit {}", m.exit_code));
    }
    std::error_code ec;
    fs::remove(out, ec);

    if (blob_mb > 0) {
        const std::string big = blob_document(dir, blob_mb);
        const std::uint64_t big_size = fs::file_size(big);
        fmt::print("blob document: {:.0f} MB\n", mb(big_size));
        for (const Run& r :
             {Run{"validate", {"validate", big}, 0, false}, Run{"convert", {"convert", big, out}, 0, false}}) {
            const Measure m = run_tool(r.args);
            fmt::print("{:<10} {:>8.2f} s  peak {:>8.1f} MB  ({:.3f}x file){}\n", r.name, m.seconds, mb(m.peak_bytes),
                       static_cast<double>(m.peak_bytes) / static_cast<double>(big_size),
                       m.exit_code == 0 ? "" : fmt::format("  exit {} (fails on this branch)", m.exit_code));
        }
        fs::remove(out, ec);
    }
    return bench::aims_exit_code();
}
