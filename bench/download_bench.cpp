// Benchmark of a model download: a 1 GiB file (the size in MiB is the first argument) served by a loopback
// server, fetched through `ModelManager::download` (part file, progress, SHA-256 verification, flush and
// rename) against a bare libcurl transfer into a file followed by SHA-256 over it. Each figure is the best of
// two runs in this process.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "qorv/infer/manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Each timed body runs this many times and only the fastest run counts, so one-off stalls such as
// a cold page cache drop out of the figures.
constexpr int kRuns = 2;
constexpr std::size_t kBlock = 1048576;

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_download: {}\n", message);
    std::exit(1);
}

// Runs `body` kRuns times back to back and returns the smallest wall time, so every body must
// leave things as it found them: the baseline unlinks its file and the download deletes the model
// first.
double seconds_of(const std::function<void()>& body) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// The served file: one pseudo-random 1 MiB block repeated, with the block's number written into each copy.
struct Content {
    std::string block;
    std::uint64_t bytes = 0;

    // Writes bytes [pos, pos + n) of the virtual file into `out`, one slice per block so that
    // reads crossing a block boundary work. The block number is stamped little-endian into the
    // first 8 bytes of each copy. The `at + take > i && i >= at` test writes only the stamp bytes
    // that fall inside this slice. For example, pos = 1048580 is block 1 with at = 4, so stamp
    // bytes 4..7 of the number 1 (all zero) land in out[0..3].
    void fill(std::uint64_t pos, char* out, std::size_t n) const {
        while (n > 0) {
            const std::size_t at = pos % kBlock;
            const std::size_t take = std::min(n, kBlock - at);
            std::memcpy(out, block.data() + at, take);
            const std::uint64_t number = pos / kBlock;
            for (std::size_t i = 0; i < sizeof number; ++i)
                if (at + take > i && i >= at)
                    out[i - at] = static_cast<char>(number >> (8 * i));
            pos += take;
            out += take;
            n -= take;
        }
    }
};

// Content-reader callback for the streamed response: it fills at most `max` bytes, shortens the
// last piece to what remains, and signals end of stream once `pos` reaches the size.
ssize_t serve_piece(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    const auto* c = static_cast<const Content*>(cls);
    if (pos >= c->bytes)
        return MHD_CONTENT_READER_END_OF_STREAM;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, c->bytes - pos));
    c->fill(pos, buf, n);
    return static_cast<ssize_t>(n);
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                  std::size_t*, void** state) {
    // The first call for a request finds *state null, sets it to marker's address and returns
    // without answering. The second call queues the response. The marker only needs to be a
    // non-null address.
    static int marker;
    if (*state == nullptr) {
        *state = &marker;
        return MHD_YES;
    }
    auto* c = static_cast<Content*>(cls);
    // The response has the known length c->bytes and is pulled from serve_piece in 256 KiB blocks.
    // No free callback is given, because `content` outlives the server.
    MHD_Response* r = MHD_create_response_from_callback(c->bytes, 256 * 1024, serve_piece, c, nullptr);
    const MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, r);
    // This drops only this function's reference; the queued response stays alive inside the
    // library until it is sent.
    MHD_destroy_response(r);
    return rc;
}

// libcurl write callback: returning 0 instead of size * count when write_all reports failure makes
// curl_easy_perform fail, which bare_transfer turns into die.
std::size_t write_piece(char* data, std::size_t size, std::size_t count, void* user) {
    const int fd = *static_cast<int*>(user);
    return base::write_all(fd, std::string_view(data, size * count)) == 0 ? size * count : 0;
}

// The baseline: libcurl into a file, then SHA-256 over the file in 1 MiB reads. A buffer size of 0 keeps
// libcurl's own (16 KiB); the client reads 256 KiB at a time.
std::string bare_transfer(const std::string& url, const std::string& path, long buffer_size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("cannot create the baseline's file");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_piece);
    // Points at the local `fd`, which is valid because the transfer finishes before bare_transfer
    // returns.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &fd);
    if (buffer_size > 0)
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, buffer_size);
    if (curl_easy_perform(c) != CURLE_OK)
        die("the baseline's transfer failed");
    curl_easy_cleanup(c);
    ::close(fd);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string block(kBlock, '\0');
    base::Sha256 hash;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        // Stops at end of file (0) or on a read error (-1). A short read leaves a wrong digest,
        // which the caller's comparison catches.
        if (n <= 0)
            break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return base::hex_lower(hash.finish());
}

}  // namespace

int main(int argc, char** argv) {
    // Size in MiB, 1024 by default. A non-numeric argument parses as 0 and gives an empty file.
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    Content content;
    content.bytes = mib * kBlock;
    content.block.resize(kBlock);
    // A fixed-seed xorshift makes the block, and so the digest, the same on every run.
    std::uint64_t x = 88172645463325252ULL;
    for (char& ch : content.block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ch = static_cast<char>(x);
    }
    // The expected digest is computed up front through the same `fill` the server uses, so both
    // download paths must reproduce it byte for byte.
    base::Sha256 whole;
    std::string piece(kBlock, '\0');
    for (std::uint64_t pos = 0; pos < content.bytes; pos += kBlock) {
        content.fill(pos, piece.data(), kBlock);
        whole.update(piece);
    }
    const std::string digest = base::hex_lower(whole.finish());

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Binds to loopback only. The port is left at 0 so the kernel picks a free one, which is read
    // back through MHD_DAEMON_INFO_BIND_PORT.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The daemon serves each connection on its own thread while the main thread blocks inside
    // libcurl or the manager.
    MHD_Daemon* server = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr,
                                          nullptr, answer, &content, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_END);
    if (server == nullptr)
        die("the loopback server did not start");
    const std::string hub =
        fmt::format("http://127.0.0.1:{}", MHD_get_daemon_info(server, MHD_DAEMON_INFO_BIND_PORT)->port);

    char folder_template[] = "/tmp/bench-download-XXXXXX";
    if (::mkdtemp(folder_template) == nullptr)
        die("cannot make a temporary folder");
    const std::string folder = folder_template;

    // A one-model catalogue whose only file is the loopback URL, with the exact size and digest,
    // so the manager's verification must pass.
    const base::Json file = {{"role", "model"},
                             {"path", "model.gguf"},
                             {"url", hub + "/o/r/resolve/rev/model.gguf"},
                             {"bytes", content.bytes},
                             {"sha256", digest}};
    const base::Json entry = {{"id", "bench"},          {"name", "bench"},         {"family", "bench"},
                              {"kind", "embed"},        {"kinds", {"embed"}},      {"engine", "llama.cpp"},
                              {"format", "gguf"},       {"license", "Apache-2.0"}, {"source", hub + "/o/r"},
                              {"revision", "rev"},      {"bytes", content.bytes},  {"files", {file}},
                              {"modalities", {"text"}}, {"platforms", {"linux"}},  {"min_memory_mb", 1}};
    base::Json catalog = {{"qorv_models", 1}, {"updated", "bench"}, {"models", {entry}}};
    catalog["recommendations"] = base::Json::object();
    qorv::infer::ModelManagerOptions options;
    options.catalog_text = catalog.dump();
    options.hub_base = hub;
    auto manager = qorv::infer::ModelManager::create(folder + "/modelos", options);
    if (!manager)
        die(manager.error().to_string());

    const std::string baseline_file = folder + "/baseline.bin";
    // Times two runs for one buffer size. Each run checks the digest and unlinks the file, so the
    // next run starts with no file.
    auto baseline_with = [&](long buffer_size) {
        return seconds_of([&] {
            if (bare_transfer(hub + "/o/r/resolve/rev/model.gguf", baseline_file, buffer_size) != digest)
                die("the baseline's digest differs");
            ::unlink(baseline_file.c_str());
        });
    };
    const double baseline = baseline_with(0);
    const double baseline_256k = baseline_with(256 * 1024);
    // Counts progress callbacks over both runs; the output divides the total by kRuns.
    std::uint64_t reports = 0;
    const double download = seconds_of([&] {
        // Deleting the model at the start of each run makes both runs start from the same empty
        // cache.
        if (!(*manager)->delete_model("bench"))
            die("cannot empty the cache");
        auto done = (*manager)->download("bench", [&](qorv::infer::DownloadProgress) { ++reports; });
        if (!done)
            die(done.error().to_string());
    });

    // Throughput is MiB divided by the best seconds, so 1024 MiB in 2.0 s prints 512 MiB/s. A
    // ratio above 1 means the manager path is slower than the bare transfer.
    fmt::print("download of {} MiB from a loopback server ({} progress reports per run)\n", mib, reports / kRuns);
    fmt::print("  bare libcurl into a file + SHA-256:              {:.3f} s ({:.0f} MiB/s)\n", baseline,
               mib / baseline);
    fmt::print("  the same with libcurl reading 256 KiB at a time: {:.3f} s ({:.0f} MiB/s)\n", baseline_256k,
               mib / baseline_256k);
    fmt::print("  ModelManager::download:                          {:.3f} s ({:.0f} MiB/s)\n", download,
               mib / download);
    fmt::print("  ratio download / baseline: {:.2f}x (against 256 KiB reads: {:.2f}x)\n", download / baseline,
               download / baseline_256k);

    // The daemon is stopped before the folder goes. The error_code overload of remove_all keeps a
    // failed cleanup from throwing.
    MHD_stop_daemon(server);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
