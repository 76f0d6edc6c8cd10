// Benchmark of opening gzip-wrapped documents: peak resident memory of opening and searching a document of
// about 400 MB from its gzip file against the same work on the plain file, and of refusing a gzip of 6 GB of
// zeros (and of a 6 GB gzip that starts as a database, inflated to the size limit before it is refused).
// Each case runs in a child process of its own, whose peak resident set (wait4's ru_maxrss) is printed, with
// the growth of the temporary folder's file system and of the system's shared memory while it is open.
//   bench_gzip [MB]   (default 400; the inputs are made in the system's temporary folder and removed after)
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <zlib.h>

#include "qorv/reader.hpp"
#include "qorv/search_lexical.hpp"

#include "bench_tiempo.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
// What the gzip route may add to the plain file's peak, and the most a refused bomb may cost.
constexpr double kAimMiB = 64.0;
constexpr std::size_t kChunk = std::size_t{1} << 20;

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_gzip: {}\n", message);
    std::exit(1);
}

// The time, peak resident memory and exit code of one case.
struct Measure {
    double seconds = 0;
    std::uint64_t peak_bytes = 0;
    int exit_code = 0;
};

// Runs `work` in a child process (its return value is the child's exit code) and measures the child.
Measure in_child(const std::function<int()>& work) {
    std::fflush(stdout);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        const int code = work();
        std::fflush(stdout);
        _exit(code);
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

// The bytes in use on the file system of the system's temporary folder, and the system's shared memory
// (tmpfs files among it) from /proc/meminfo: what an image written to a tmpfs would cost, out of sight of
// the process's resident size.
struct Outside {
    std::uint64_t temporary_bytes = 0;
    std::uint64_t shmem_bytes = 0;
};

Outside outside_now() {
    Outside o;
    struct statvfs vfs {};
    if (::statvfs(fs::temp_directory_path().c_str(), &vfs) == 0)
        o.temporary_bytes = static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.starts_with("Shmem:"))
            o.shmem_bytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return o;
}

// Prints how much the temporary folder and the system's shared memory grew since `before`.
void print_outside(const Outside& before) {
    const Outside now = outside_now();
    const auto grew = [](std::uint64_t from, std::uint64_t to) {
        return (static_cast<double>(to) - static_cast<double>(from)) / kMiB;
    };
    struct statfs kind {};
    const bool tmpfs = ::statfs(fs::temp_directory_path().c_str(), &kind) == 0 &&
                       static_cast<unsigned long>(kind.f_type) == TMPFS_MAGIC;
    fmt::print("  while open: temporary folder {} ({}) {:+.1f} MiB, system Shmem {:+.1f} MiB\n",
               fs::temp_directory_path().string(), tmpfs ? "tmpfs" : "not tmpfs: images may share its disk",
               grew(before.temporary_bytes, now.temporary_bytes), grew(before.shmem_bytes, now.shmem_bytes));
}

// What the program does with a document: open it as the open-document cache does (the connection, the
// Reader, every unit and the document record), then search it by words; what it cost outside the process
// is printed while the document is still open.
int open_and_search(const std::string& path) {
    const Outside before = outside_now();
    auto opened = qorv::open_file_connection(path, {});
    if (!opened) {
        fmt::print(stderr, "  {}\n", opened.error().to_string());
        return 2;
    }
    auto reader = qorv::Reader::from_connection(std::move(opened->connection), {});
    if (!reader)
        return 3;
    auto units = reader->units();
    auto document = reader->document();
    if (!units || !document)
        return 4;
    std::size_t hits = 0;
    for (const char* query : {"lengua piedra", "\"historia de la\"", "harbour", "zzzz"}) {
        auto found = qorv::lexical_search(*reader, query, 50);
        if (!found)
            return 5;
        hits += found->size();
    }
    print_outside(before);
    return hits > 0 ? 0 : 6;
}

// Opening a file that must be refused; its error text is printed.
int open_refused(const std::string& path) {
    auto opened = qorv::open_file_connection(path, {});
    if (opened)
        return 7;
    fmt::print("  refused: {}\n", opened.error().to_string());
    return 0;
}

// Makes the document with `qorv corpus` (about 620 bytes per fragment, no vectors).
std::string make_document(const fs::path& dir, std::uint64_t megabytes) {
    const std::uint64_t fragments = megabytes * 1000 * 1000 / 620;
    const std::string folder = (dir / "corpus").string();
    std::vector<std::string> args = {
        QORV_TOOL_PATH, "corpus", folder, "--docs", "1", "--fragments", std::to_string(fragments), "--dims", "0"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        die("cannot start qorv");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("qorv corpus failed");
    return (fs::path(folder) / "corpus-00001.qorv").string();
}

// Raw deflate output of `input` followed by `flush`.
std::string deflate_piece(z_stream& zs, std::string_view input, int flush) {
    std::string out;
    std::vector<char> buffer(kChunk);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zs.avail_out = static_cast<uInt>(buffer.size());
        deflate(&zs, flush);
        out.append(buffer.data(), buffer.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    return out;
}

void put_le32(std::ofstream& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes a gzip file of `head` followed by `chunks` MiB of zeros. After a full flush a MiB of zeros deflates
// to the same bytes every time, so it is deflated once and written `chunks` times; the trailer's CRC-32 is
// combined from the pieces'.
void write_zeros_gzip(const std::string& path, std::string_view head, std::uint64_t chunks) {
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE) != Z_OK)
        die("deflateInit2 failed");
    const std::string zeros(kChunk, '\0');
    const std::string head_block = deflate_piece(zs, head, Z_FULL_FLUSH);
    const std::string zero_block = deflate_piece(zs, zeros, Z_FULL_FLUSH);
    const std::string last_block = deflate_piece(zs, {}, Z_FINISH);
    deflateEnd(&zs);
    const auto zero_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kChunk));
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    std::ofstream out(path, std::ios::binary);
    out << std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) << head_block;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        out << zero_block;
        crc = crc32_combine(crc, zero_crc, static_cast<z_off_t>(kChunk));
    }
    const std::uint64_t size = head.size() + chunks * kChunk;
    out << last_block;
    put_le32(out, static_cast<std::uint32_t>(crc));
    put_le32(out, static_cast<std::uint32_t>(size & 0xffffffffu));
    if (!out.good())
        die("cannot write " + path);
}

// Compresses a file into a gzip file, streaming (level 6, gzip's default).
void gzip_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    gzFile out = gzopen(to.c_str(), "wb6");
    if (!in || out == nullptr)
        die("cannot compress " + from);
    std::vector<char> buffer(kChunk);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<unsigned>(in.gcount());
        if (n > 0 && gzwrite(out, buffer.data(), n) != static_cast<int>(n))
            die("gzwrite failed");
    }
    if (gzclose(out) != Z_OK)
        die("gzclose failed");
}

std::string first_bytes(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / kMiB;
}

void print(std::string_view name, const Measure& m) {
    fmt::print("{:<34} {:>7.2f} s  peak {:>8.1f} MiB{}\n", name, m.seconds, mib(m.peak_bytes),
               m.exit_code == 0 ? "" : fmt::format("  FAILED (exit {})", m.exit_code));
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400;
    const fs::path dir = fs::temp_directory_path() / fmt::format("vasmir-bench-gzip-{}", ::getpid());
    fs::create_directories(dir);

    fmt::print("making a document of about {} MB with qorv corpus ...\n", megabytes);
    const std::string plain = make_document(dir, megabytes);
    const std::string packed = (dir / "corpus.qorv.gz").string();
    gzip_file(plain, packed);
    fmt::print("document {:.1f} MiB, its gzip {:.1f} MiB\n", mib(fs::file_size(plain)), mib(fs::file_size(packed)));

    const Measure idle = in_child([] { return 0; });
    print("child doing nothing", idle);
    const Measure base = in_child([&] { return open_and_search(plain); });
    print("plain file: open and search", base);
    const Measure gz = in_child([&] { return open_and_search(packed); });
    print("gzip file: open and search", gz);
    const double added = mib(gz.peak_bytes) - mib(base.peak_bytes);
    fmt::print("gzip over plain: {:+.1f} MiB, ratio {:.3f} (aim: at most {:+.0f} MiB: {})\n", added,
               static_cast<double>(gz.peak_bytes) / static_cast<double>(base.peak_bytes), kAimMiB,
               bench::aim(added <= kAimMiB && gz.exit_code == 0 && base.exit_code == 0));

    // 6 GB of zeros: refused by its first bytes. The same zeros after a database's first page: inflated to
    // the 4 GiB limit on disk, then refused as too large.
    const std::uint64_t chunks = 6'000'000'000 / kChunk;
    const std::string zeros = (dir / "zeros.qorv.gz").string();
    write_zeros_gzip(zeros, {}, chunks);
    const Measure bomb = in_child([&] { return open_refused(zeros); });
    print("gzip of 6 GB of zeros: refused", bomb);
    fmt::print("  gzip file {:.1f} MiB; peak {:.1f} MiB (aim: under {:.0f} MiB: {})\n", mib(fs::file_size(zeros)),
               mib(bomb.peak_bytes), kAimMiB, bench::aim(mib(bomb.peak_bytes) < kAimMiB && bomb.exit_code == 0));
    fs::remove(zeros);

    const std::string headed = (dir / "headed.qorv.gz").string();
    write_zeros_gzip(headed, first_bytes(plain, 4096), chunks);
    const Measure capped = in_child([&] { return open_refused(headed); });
    print("6 GB gzip starting as a database", capped);
    fmt::print("  peak {:.1f} MiB over the child doing nothing\n", mib(capped.peak_bytes) - mib(idle.peak_bytes));

    std::error_code ec;
    fs::remove_all(dir, ec);
    return bench::aims_exit_code();
}
