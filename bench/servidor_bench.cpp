// Benchmark of the loopback server: a 256 MiB media blob (the size in MiB is the first argument) fetched over
// HTTP from 127.0.0.1, whole and in 1 MiB ranges, against `servir_recurso` read in process in the same run.
// Prints the times and the throughput ratio of each way (server / in process), and that of the ranges against
// the whole blob.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench_medio.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/recursos.hpp"
#include "vasmir/shell/servidor.hpp"

#include "bench_tiempo.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Each whole-blob measurement takes the best of this many runs; the range passes run once because
// they pass 1 to `measure`.
constexpr int kRuns = 3;
// One MiB in bytes: the size of each range and the unit of every printed rate.
constexpr std::uint64_t kMiB = 1048576;

// Any failure ends the benchmark with status 1 instead of printing times from an incomplete run.
[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_servidor: {}\n", message);
    std::exit(1);
}

// The best time of `runs` runs.
double measure(const std::function<void()>& body, int runs = kRuns) {
    // Starts above any real duration so the first run always replaces it; keeping the minimum
    // drops runs slowed by other load on the machine.
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// A document with one media blob of `bytes` random bytes.
void make_document(const std::string& path, std::uint64_t bytes) {
    if (auto error = bench::make_media_document(path, bytes); !error.empty())
        die(error);
}

// One GET over a fresh connection; the body's bytes are counted and dropped. Returns the body size.
std::uint64_t fetch(unsigned port, const std::string& request, std::vector<char>& buffer) {
    // A new socket is used per call, and the request asks for Connection: close, so the server
    // closing the connection marks the end of the body; no Content-Length is parsed.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() is caught here too, since connect is skipped once s is negative.
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        die("cannot connect");
    // A partial send counts as a failure, so the short request must go out in one call.
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        die("cannot send");
    std::string head;
    std::uint64_t body = 0;
    bool in_body = false;
    for (;;) {
        // A return of 0 (peer closed) or an error both end the loop; the callers compare the
        // counted body with the expected size.
        const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (in_body) {
            body += static_cast<std::uint64_t>(n);
            continue;
        }
        head.append(buffer.data(), static_cast<std::size_t>(n));
        // The whole head is searched again after each read because the blank line may arrive split
        // across two reads.
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            in_body = true;
            // Bytes that came in the same read as the end of the head already belong to the body:
            // a 4096-byte read whose blank line starts at 200 gives 4096 - 200 - 4 = 3892 body
            // bytes.
            body = head.size() - end - 4;
            // Only 200 and 206 are accepted; any other status aborts and prints the first 12
            // characters of the answer.
            if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.1 206"))
                die("answer " + head.substr(0, 12));
        }
    }
    ::close(s);
    return body;
}

// Reads a handler answer's body into the buffer piece by piece.
std::uint64_t drain(vasmir::RespuestaRecurso& r, std::vector<char>& buffer) {
    // An answer without a source has no body to read, so its status is reported instead.
    if (!r.fuente)
        die(fmt::format("answer {} without a source", r.estado));
    std::uint64_t at = 0;
    for (;;) {
        // Each read starts at offset `at` and fills at most buffer.size() bytes; a read of 0 bytes
        // ends the loop, so the returned offset is the body length.
        auto n = r.fuente->leer(at, buffer);
        if (!n)
            die(n.error());
        if (*n == 0)
            break;
        at += *n;
    }
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull gives 0 for text that is not a number, and the range check below rejects it.
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    if (mib == 0 || mib > 500)
        die("the size is a whole number of MiB from 1 to 500");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bench", 1);
    ::unsetenv("QORV_MEDIR");

    testkit::TempDir tmp;
    const std::string path = tmp.file("medio.qorv");
    // With the default 256 this is 268435456 bytes, always a whole number of MiB.
    const std::uint64_t total = mib * kMiB;
    make_document(path, total);
    ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
    vasmir::Arranque a;
    a.argumentos = {"bench_servidor"};
    auto prepared = vasmir::preparar_estado(a);
    if (!prepared)
        die(prepared.error());
    // The prepared state is moved into a shared_ptr so the server and the in-process calls use the
    // same state.
    std::shared_ptr<vasmir::Estado> estado(std::move(*prepared));
    // The library entry below ties this id to the document path, so both the handler and the
    // server resolve it.
    const std::string id(64, 'e');
    {
        vasmir::Entrada e;
        e.id = id;
        e.ruta = path;
        // The entry is added before the server starts and before any request names the id.
        vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.push_back(e);
    }
    auto server = vasmir::shell::Servidor::iniciar({false, estado, nullptr, nullptr});
    if (!server)
        die(server.error());
    const unsigned port = (*server)->puerto();
    // The server path carries its token before the id; the in-process calls name only the id and
    // "/medio".
    const std::string target = fmt::format("/{}/qorv/{}/medio", (*server)->token(), id);
    auto request = [&](const std::string& range) {
        return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}\r\n", target, port,
                           range.empty() ? "" : "Range: " + range + "\r\n");
    };
    std::vector<std::string> ranges;
    // Ranges are inclusive: with 256 MiB the first is bytes=0-1048575 and the last
    // bytes=267386880-268435455; the min caps the last end at total - 1.
    for (std::uint64_t first = 0; first < total; first += kMiB)
        ranges.push_back(fmt::format("bytes={}-{}", first, std::min(total, first + kMiB) - 1));

    // The in-process reads use the library's piece size, the socket reads a 1 MiB buffer.
    std::vector<char> buffer(vasmir::kPiezaRecurso);
    std::vector<char> socket_buffer(1 << 20);
    // The file is read once first so that every way finds it in the page cache.
    {
        auto r = vasmir::servir_recurso(*estado, id + "/medio", std::nullopt, "vasmir://app");
        drain(r, buffer);
    }
    const double direct_whole = measure([&] {
        auto r = vasmir::servir_recurso(*estado, id + "/medio", std::nullopt, "vasmir://app");
        if (drain(r, buffer) != total)
            die("short body");
    });
    const double direct_ranges = measure(
        [&] {
            for (const auto& range : ranges) {
                auto r = vasmir::servir_recurso(*estado, id + "/medio", range, "vasmir://app");
                // Every range must come back as 206, so the pass measures partial answers and not
                // whole ones.
                if (r.estado != 206)
                    die("range not served");
                drain(r, buffer);
            }
        },
        1);
    const double http_whole = measure([&] {
        if (fetch(port, request(""), socket_buffer) != total)
            die("short body over HTTP");
    });
    const double http_ranges = measure(
        [&] {
            std::uint64_t got = 0;
            for (const auto& range : ranges)
                got += fetch(port, request(range), socket_buffer);
            if (got != total)
                die("short ranges over HTTP");
        },
        1);

    // Throughput in MiB/s from the blob size and a time: 256 MiB in 0.5 s gives 512.
    auto rate = [&](double seconds) { return static_cast<double>(total) / kMiB / seconds; };
    fmt::print("bench_servidor: a {} MiB blob, whole: best of {} runs, ranges: one run\n", mib, kRuns);
    // Dividing the in-process time by the server time gives the server's throughput over the
    // handler's; 0.5 means the server is half as fast.
    fmt::print(
        "  whole           in process {:8.3f} s ({:7.0f} MiB/s)   over the server {:8.3f} s ({:7.0f} MiB/s)  "
        "ratio {:.2f}x\n",
        direct_whole, rate(direct_whole), http_whole, rate(http_whole), direct_whole / http_whole);
    fmt::print(
        "  {:4} 1 MiB ranges in process {:8.3f} s ({:7.0f} MiB/s)   over the server {:8.3f} s ({:7.0f} MiB/s)  "
        "ratio {:.2f}x\n",
        ranges.size(), direct_ranges, rate(direct_ranges), http_ranges, rate(http_ranges), direct_ranges / http_ranges);
    fmt::print("  (ratio: the server's throughput over the handler's in process; aim at least 0.5x: {})\n",
               bench::aim(direct_whole / http_whole >= 0.5 && direct_ranges / http_ranges >= 0.5));
    // Whole-blob time over ranges time, so a value below 1 means the ranges are slower than one
    // whole read.
    fmt::print(
        "  1 MiB ranges against the whole blob: in process {:.2f}x, over the server {:.2f}x (aim at least 0.5x: {})\n",
        direct_whole / direct_ranges, http_whole / http_ranges,
        bench::aim(direct_whole / direct_ranges >= 0.5 && http_whole / http_ranges >= 0.5));
    // The flush is done by hand because _Exit below skips the flushing that exit would do.
    std::fflush(stdout);
    // The server's threads may still hold connections; end without running destructors under them.
    std::_Exit(bench::aims_exit_code());
}
