// Benchmark of document import: a large document (1 GiB by default; the size in MiB is the first argument)
// imported in place against OpenSSL's SHA-256 of the same file, and imported as a copy against SHA-256 plus a
// plain copy of the file (with and without flushing the copy to disk); then a hit of the open-document cache
// against a miss. Each figure is the best of three runs in this process.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/importar.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr std::size_t kPiece = 1048576;
constexpr std::uint64_t kPadBlob = 64ull * 1048576;  // padding is stored in blobs of this size

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_import: {}\n", message);
    std::exit(1);
}

double seconds_of(const std::function<void()>& body) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// A writer document padded with random blobs to about `bytes` bytes.
void make_document(const std::string& path, std::uint64_t bytes) {
    auto w = qorv::Writer::create();
    if (!w)
        die(w.error().to_string());
    qorv::Document d;
    d.id = "grande";
    d.kind = "book";
    d.metadata = base::Json::object({{"title", "Documento grande"}});
    d.source_sha256 = std::string(64, 'b');
    d.mime = "application/pdf";
    d.unit_count = 1;
    d.created = d.updated = "2026-01-01T00:00:00Z";
    qorv::Unit u;
    u.id = "u1";
    u.document = "grande";
    u.ord = 1;
    u.anchor = base::Json::object({{"type", "page"}, {"n", 1}});
    u.reader = "ocr";
    if (!w->set_document(d) || !w->add_unit(u))
        die("cannot build the document");
    if (auto saved = w->save(path); !saved)
        die(saved.error().to_string());
    // The padding goes in through SQLite directly, so the writer never holds the whole image in memory.
    std::string sql;
    for (std::uint64_t n = 0; n * kPadBlob < bytes; ++n) {
        sql += fmt::format("INSERT INTO blobs VALUES ('relleno{}', 'application/octet-stream', '', randomblob({}));", n,
                           std::min<std::uint64_t>(kPadBlob, bytes - n * kPadBlob));
    }
    testkit::make_db(path, sql);
}

std::string sha256_of_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("cannot open " + path);
    std::vector<char> buffer(kPiece);
    base::Sha256 sha;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0)
            die("read failed");
        if (n == 0)
            break;
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    const auto digest = sha.finish();
    return std::string(reinterpret_cast<const char*>(digest.data()), 4);
}

void copy_file(const std::string& from, const std::string& to, bool flush) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        die("cannot open for copying");
    std::vector<char> buffer(kPiece);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0)
            die("read failed");
        if (n == 0)
            break;
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n)
            die("write failed");
    }
    if (flush && ::fsync(out) != 0)
        die("fsync failed");
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
}

// A fresh Estado in a fresh data folder under `root`.
std::unique_ptr<vasmir::Estado> fresh_state(const std::string& root) {
    static int n = 0;
    const std::string folder = fmt::format("{}/datos{}", root, n++);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    vasmir::Arranque a;
    a.argumentos = {"bench_import"};
    auto estado = vasmir::preparar_estado(a);
    if (!estado)
        die(estado.error());
    return std::move(*estado);
}

void import_once(const std::string& root, const std::string& path, bool copy) {
    auto estado = fresh_state(root);
    auto fila = vasmir::importar_fichero(*estado, path, "grande.qorv", copy);
    if (!fila.ok || fila.repetido)
        die("import failed: " + fila.error.value_or("repeated"));
    if (copy)
        ::unlink(fmt::format("{}/ficheros/{}.qorv", estado->datos, fila.entrada->id).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (mib == 0)
        die("the size is a whole number of MiB, at least 1");
    // No session bus: start-up must not wait on a credential store here.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bench", 1);
    ::unsetenv("QORV_MEDIR");

    testkit::TempDir tmp;
    const std::string doc = tmp.file("grande.qorv");
    make_document(doc, mib * 1048576);
    const double gib = static_cast<double>(mib) / 1024.0;
    fmt::print("import of a {:.3f} GiB document (best of {} runs; file in the page cache)\n", gib, kRuns);

    const double sha = seconds_of([&] { sha256_of_file(doc); });
    const double in_place = seconds_of([&] { import_once(tmp.path(), doc, false); });
    fmt::print("  SHA-256 of the file          {:8.3f} s  ({:.2f} GB/s)\n", sha, gib * 1.073741824 / sha);
    fmt::print("  import in place              {:8.3f} s  ratio {:.2f}\n", in_place, in_place / sha);

    const double sha_copy = seconds_of([&] {
        sha256_of_file(doc);
        copy_file(doc, tmp.file("copia.qorv"), false);
    });
    const double sha_copy_sync = seconds_of([&] {
        sha256_of_file(doc);
        copy_file(doc, tmp.file("copia.qorv"), true);
    });
    const double copied = seconds_of([&] { import_once(tmp.path(), doc, true); });
    fmt::print("  SHA-256 + copy               {:8.3f} s\n", sha_copy);
    fmt::print("  SHA-256 + copy + fsync       {:8.3f} s\n", sha_copy_sync);
    fmt::print("  import as a copy (fsync'd)   {:8.3f} s  ratio {:.2f} (to copy), {:.2f} (to copy + fsync)\n", copied,
               copied / sha_copy, copied / sha_copy_sync);

    // The open-document cache: a miss opens the file and reads its units and record; a hit does not.
    auto estado = fresh_state(tmp.path());
    auto fila = vasmir::importar_fichero(*estado, doc, "grande.qorv", false);
    if (!fila.ok)
        die("import failed");
    const std::string id = fila.entrada->id;
    constexpr int kOps = 2000;
    const double miss = seconds_of([&] {
        for (int i = 0; i < kOps; ++i) {
            vasmir::cerrar_documento(*estado, id);
            if (!vasmir::obtener_documento(*estado, id))
                die("open failed");
        }
    });
    const double hit = seconds_of([&] {
        for (int i = 0; i < kOps; ++i) {
            if (!vasmir::obtener_documento(*estado, id))
                die("open failed");
        }
    });
    fmt::print("  cache miss                   {:8.2f} us per call\n", miss / kOps * 1e6);
    fmt::print("  cache hit                    {:8.3f} us per call  ratio {:.2e}\n", hit / kOps * 1e6, hit / miss);
    return 0;
}
