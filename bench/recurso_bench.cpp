// Benchmark of the `qorv` resource handler: a media blob (256 MiB by default; the size in MiB is the first
// argument) served through `servir_recurso` whole and as 64 ranges, against reading it with
// `Reader::blob_by_uri` under the document's lock (the whole blob per request, a range copied out of it), in the
// same run. Prints throughput ratios and the peak resident memory of each way above its start. Then a 1 MiB
// range at the end of the longest blob a document is read with (the reader's value limit, 512 MiB; in a document
// made in the temporary folder and removed after; skipped with a second argument "0") against the same range at
// its start.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_medio.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/recursos.hpp"

#include "bench_tiempo.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kRanges = 64;
constexpr std::size_t kBuffer = 262144;  // what a transport hands the source per call

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_recurso: {}\n", message);
    std::exit(1);
}

// The process's resident-memory high-water mark and current size, in KiB, from /proc.
std::uint64_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field))
            return std::strtoull(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

// Resets the high-water mark to the current size (Linux "clear_refs" 5).
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
    double seconds = 1e300;
    std::uint64_t peak_kib = 0;  // above the resident size at the start of the run
};

// The best time of kRuns runs of `body`, and the largest peak above the start of a run.
Figures measure(const std::function<void()>& body) {
    Figures f;
    for (int i = 0; i < kRuns; ++i) {
        reset_peak();
        const std::uint64_t start = status_kib("VmRSS:");
        const auto t0 = Clock::now();
        body();
        f.seconds = std::min(f.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
        const std::uint64_t peak = status_kib("VmHWM:");
        f.peak_kib = std::max(f.peak_kib, peak > start ? peak - start : 0);
    }
    return f;
}

// A document with one media blob of `bytes` random bytes.
void make_document(const std::string& path, std::uint64_t bytes) {
    if (auto error = bench::make_media_document(path, bytes); !error.empty())
        die(error);
}

// Reads a resource answer's whole body the way a transport does, into a buffer of kBuffer bytes; a checksum of
// a few bytes keeps the reads from being optimised away.
std::uint64_t drain(vasmir::RespuestaRecurso& r, std::vector<char>& buffer) {
    if (!r.fuente)
        die(fmt::format("answer {} without a source", r.estado));
    std::uint64_t at = 0;
    std::uint64_t sum = 0;
    for (;;) {
        auto n = r.fuente->leer(at, buffer);
        if (!n)
            die(n.error());
        if (*n == 0)
            break;
        sum += static_cast<unsigned char>(buffer[0]);
        at += *n;
    }
    if (at != r.fuente->longitud())
        die("short body");
    return sum;
}

// The way without pieces: the whole blob read under the document's lock, then handed to the client from
// memory in kBuffer pieces (the range copied out first).
std::uint64_t whole_read(vasmir::DocumentoAbierto& doc, std::uint64_t first, std::uint64_t last,
                         std::vector<char>& buffer) {
    std::optional<qorv::Blob> blob;
    {
        auto bd = vasmir::tomar(doc.bd, "documento");
        auto found = bd->blob_by_uri("blob:medio");
        if (!found || !*found)
            die("blob_by_uri failed");
        blob = std::move(**found);
    }
    const std::string body = first == 0 && last + 1 == blob->data.size() ? std::move(blob->data)
                                                                         : blob->data.substr(first, last - first + 1);
    blob.reset();
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < body.size(); at += kBuffer) {
        const std::size_t n = std::min(kBuffer, body.size() - at);
        std::memcpy(buffer.data(), body.data() + at, n);
        sum += static_cast<unsigned char>(buffer[0]);
    }
    return sum;
}

// The time of one request for `range` of the entry's blob "medio", read whole the way a transport reads it.
double time_range(vasmir::Estado& estado, const std::string& id, const std::string& range, std::vector<char>& buffer,
                  std::uint64_t& sink) {
    const auto t0 = Clock::now();
    auto r = vasmir::servir_recurso(estado, id + "/medio", range, "vasmir://app");
    if (r.estado != 206)
        die("range not served");
    sink += drain(r, buffer);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A 1 MiB range at the start and at the end of a blob of the longest length a document is read with (the
// reader's default value limit): the end's first request (which opens the blob's handle and walks its pages
// once), then the best of kRuns requests of each.
void far_ranges(vasmir::Estado& estado, testkit::TempDir& tmp, std::vector<char>& buffer, std::uint64_t& sink) {
    const std::uint64_t kLongest = qorv::ReaderOptions{}.max_value_bytes;
    constexpr std::uint64_t kRange = 1048576;
    const std::string path = tmp.file("largo.qorv");
    make_document(path, kLongest);
    const std::string id(64, 'f');
    {
        vasmir::Entrada e;
        e.id = id;
        e.ruta = path;
        vasmir::tomar(estado.biblioteca, "biblioteca")->entradas.push_back(e);
    }
    const std::string start = fmt::format("bytes=0-{}", kRange - 1);
    const std::string end = fmt::format("bytes={}-{}", kLongest - kRange, kLongest - 1);
    // The file is read once first so that every request finds it in the page cache.
    {
        auto r = vasmir::servir_recurso(estado, id + "/medio", std::nullopt, "vasmir://app");
        sink += drain(r, buffer);
    }
    vasmir::cerrar_documento(estado, id);
    const double first_start = time_range(estado, id, start, buffer, sink);
    const double first_end = time_range(estado, id, end, buffer, sink);
    double best_start = 1e300;
    double best_end = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        best_start = std::min(best_start, time_range(estado, id, start, buffer, sink));
        best_end = std::min(best_end, time_range(estado, id, end, buffer, sink));
    }
    vasmir::cerrar_documento(estado, id);
    std::filesystem::remove(path);
    fmt::print("a 1 MiB range of a {} byte blob (the longest a document is read with; best of {} runs)\n", kLongest,
               kRuns);
    fmt::print("  at its start   {:8.2f} ms   first request {:8.2f} ms\n", best_start * 1e3, first_start * 1e3);
    fmt::print("  at its end     {:8.2f} ms   first request {:8.2f} ms   end / start {:.2f}x (aim at most 2x: {})\n",
               best_end * 1e3, first_end * 1e3, best_end / best_start, bench::aim(best_end / best_start <= 2.0));
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const bool far = argc <= 2 || std::string_view(argv[2]) != "0";
    if (mib == 0 || mib > 500)
        die("the size is a whole number of MiB from 1 to 500");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bench", 1);
    ::unsetenv("QORV_MEDIR");

    testkit::TempDir tmp;
    const std::string path = tmp.file("medio.qorv");
    const std::uint64_t total = mib * 1048576;
    make_document(path, total);
    ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
    vasmir::Arranque a;
    a.argumentos = {"bench_recurso"};
    auto estado = vasmir::preparar_estado(a);
    if (!estado)
        die(estado.error());
    const std::string id(64, 'e');
    {
        vasmir::Entrada e;
        e.id = id;
        e.ruta = path;
        vasmir::tomar((*estado)->biblioteca, "biblioteca")->entradas.push_back(e);
    }
    auto doc = vasmir::obtener_documento(**estado, id);
    if (!doc)
        die(doc.error());
    std::vector<char> buffer(kBuffer);
    std::uint64_t sink = 0;

    // Ranges of equal size covering the blob, as a media player seeking through it asks for them.
    std::vector<std::string> ranges;
    const std::uint64_t step = total / kRanges;
    for (int i = 0; i < kRanges; ++i) {
        const std::uint64_t first = step * static_cast<std::uint64_t>(i);
        const std::uint64_t last = i + 1 == kRanges ? total - 1 : first + step - 1;
        ranges.push_back(fmt::format("bytes={}-{}", first, last));
    }

    // The file is read once first so that every way finds it in the page cache.
    {
        auto r = vasmir::servir_recurso(**estado, id + "/medio", std::nullopt, "vasmir://app");
        sink += drain(r, buffer);
    }

    const Figures served_whole = measure([&] {
        auto r = vasmir::servir_recurso(**estado, id + "/medio", std::nullopt, "vasmir://app");
        sink += drain(r, buffer);
    });
    const Figures served_ranges = measure([&] {
        for (const std::string& range : ranges) {
            auto r = vasmir::servir_recurso(**estado, id + "/medio", range, "vasmir://app");
            if (r.estado != 206)
                die("range not served");
            sink += drain(r, buffer);
        }
    });
    const Figures base_whole = measure([&] { sink += whole_read(**doc, 0, total - 1, buffer); });
    const Figures base_ranges = measure([&] {
        for (int i = 0; i < kRanges; ++i) {
            const std::uint64_t first = step * static_cast<std::uint64_t>(i);
            const std::uint64_t last = i + 1 == kRanges ? total - 1 : first + step - 1;
            sink += whole_read(**doc, first, last, buffer);
        }
    });

    const double mb = static_cast<double>(total) / 1e6;
    fmt::print("resource server, a {} MiB media blob (best of {} runs; file in the page cache; checksum {})\n", mib,
               kRuns, sink % 10);
    fmt::print("  whole blob   blob_by_uri     {:8.3f} s  {:8.0f} MB/s  peak +{:.1f} MiB\n", base_whole.seconds,
               mb / base_whole.seconds, static_cast<double>(base_whole.peak_kib) / 1024.0);
    fmt::print("               servir_recurso  {:8.3f} s  {:8.0f} MB/s  peak +{:.1f} MiB  throughput ratio {:.2f}x\n",
               served_whole.seconds, mb / served_whole.seconds, static_cast<double>(served_whole.peak_kib) / 1024.0,
               base_whole.seconds / served_whole.seconds);
    fmt::print("  {} ranges    blob_by_uri     {:8.3f} s  {:8.0f} MB/s  peak +{:.1f} MiB\n", kRanges,
               base_ranges.seconds, mb / base_ranges.seconds, static_cast<double>(base_ranges.peak_kib) / 1024.0);
    fmt::print("               servir_recurso  {:8.3f} s  {:8.0f} MB/s  peak +{:.1f} MiB  throughput ratio {:.2f}x\n",
               served_ranges.seconds, mb / served_ranges.seconds, static_cast<double>(served_ranges.peak_kib) / 1024.0,
               base_ranges.seconds / served_ranges.seconds);
    std::fflush(stdout);
    if (far)
        far_ranges(**estado, tmp, buffer, sink);
    return bench::aims_exit_code();
}
