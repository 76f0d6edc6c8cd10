// Reading a library file from its descriptor against parsing the same text held in memory, through the same
// bounded JSON parser: the descriptor's reads, its look-ahead at long tokens and its white space squeezed
// must cost little beside the parser's own work on each byte. Two shapes of `biblioteca.json` in the layout
// the program writes: entries with a thumbnail each, 256 MiB in all, and entries without one up to the
// parser's limit of values. `bench_json_file 1024` reads a file of 1 GiB instead.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/descriptor.hpp"
#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "bench_tiempo.hpp"

namespace {

// The descriptor's parse within 1.5x the text's.
constexpr double kAim = 1.5;

// One entry in the indented layout, with a thumbnail of `miniatura` bytes of base64 (none when 0).
std::string entrada(std::size_t i, std::size_t miniatura) {
    std::string e = fmt::format(R"(  {{
    "id": "{:064x}",
    "source_sha256": "{:064x}",
    "nombre": "libro-{}.qorv",
    "titulo": "Un t\u00edtulo de libro \"entre comillas\" n\u00famero {}",
    "autores": "Autora Primera; Autor Segundo",
    "anio": {},
    "tipo": "book",
    "version": "5.0",
    "legacy": false,
    "unidades": {},
    "bytes": {},
    "espacios": [
      "minilm@384"
    ],
    "ruta": "/home/lectora/Documentos/libro-{}.qorv",
    "anadido": "2026-03-01T09:30:00Z")",
                                i, i * 7919, i, i, 1900 + i % 120, 100 + i % 5000, 1000000 + i * 31, i);
    if (miniatura > 0) {
        e += ",\n    \"miniatura\": \"data:image/png;base64,";
        for (std::size_t k = 0; k < miniatura; ++k)
            e += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(k * 7 + i) % 64];
        e += "\"";
    }
    return e + "\n  }";
}

// The least CPU time in seconds of five runs of `fn` after a warm-up: the parse runs on this thread alone, and
// its CPU time, the file's reads included, does not count the time a loaded machine keeps it waiting; the least
// of five is the run that other processes' use of the caches slowed least.
double menor_cpu(const std::function<void()>& fn) {
    const auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    fn();
    double menor = 1e300;
    for (int i = 0; i < 5; ++i) {
        const double t0 = cpu();
        fn();
        menor = std::min(menor, cpu() - t0);
    }
    return menor;
}

// A library of `entradas` entries, or of as many as make `bytes` bytes.
std::string biblioteca(std::size_t bytes, std::size_t entradas, std::size_t miniatura) {
    std::string texto = "[\n";
    for (std::size_t i = 0; (entradas == 0 || i < entradas) && texto.size() < bytes; ++i)
        texto += (i == 0 ? "" : ",\n") + entrada(i, miniatura);
    return texto + "\n]";
}

// The ratio of the descriptor's parse of `texto` to the text's, printed with both times.
void comparar(const char* forma, const std::string& texto) {
    char ruta[] = "/tmp/bench-json-file-XXXXXX";
    base::Descriptor fd(::mkstemp(ruta));
    if (!fd.valid() || base::write_all(fd.get(), texto) != 0) {
        std::fprintf(stderr, "cannot write %s\n", ruta);
        std::exit(1);
    }
    const auto comprobar = [](const tl::expected<base::Json, base::JsonError>& v) {
        if (!v || !v->is_array() || v->empty()) {
            std::fprintf(stderr, "the text did not parse: %s\n", v ? "not an array" : v.error().to_string().c_str());
            std::exit(1);
        }
    };
    const double en_memoria = menor_cpu([&] { comprobar(base::parse_json(texto)); });
    const double del_descriptor = menor_cpu([&] {
        ::lseek(fd.get(), 0, SEEK_SET);
        comprobar(base::parse_json_file(fd.get(), std::size_t{2} << 30));
    });
    ::unlink(ruta);
    const double mb = static_cast<double>(texto.size()) / (1 << 20);
    std::printf("json file: %s, %.0f MiB: in memory %.3f s CPU (%.0f MiB/s), from the descriptor %.3f s CPU (%.0f MiB/s)\n",
                forma, mb, en_memoria, mb / en_memoria, del_descriptor, mb / del_descriptor);
    std::printf("json file: %s: ratio %.2f of the descriptor's parse to the text's (aim at most %.1f: %s)\n", forma,
                del_descriptor / en_memoria, kAim, bench::aim(del_descriptor / en_memoria <= kAim));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // Thumbnails of 8 KiB, larger in a larger file, so that its entries stay within the parser's limit of values.
    const std::size_t miniatura = std::max<std::size_t>(8192, (mib << 20) / 40000);
    comparar(fmt::format("entries with a thumbnail of {} KiB", miniatura >> 10).c_str(),
             biblioteca(mib << 20, 0, miniatura));
    // 17 values an entry and the list: the most entries the parser's limit of values lets through.
    comparar("entries without a thumbnail", biblioteca(std::size_t{1} << 40, 999999 / 17, 0));
    return bench::aims_exit_code();
}
