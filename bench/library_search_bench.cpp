// Benchmark of a library-wide search: 200 documents of 1,000 fragments made by `qorv corpus --fake-space` (the
// test engine's 768-dimensional space), searched warm with the hybrid mode one by one through the
// application's per-document search in library order, then merged; against a baseline measured in the same
// run: each document opened with the format library (units and document record read), searched by hybrid
// search with the same query vector, and each hit's fragment read.
//   bench_library_search [DOCS [FRAGMENTS]]   (the corpus is made once and kept beside the binary)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "bench_tiempo.hpp"
#include "qorv/reader.hpp"
#include "qorv/search_hybrid.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/busqueda.hpp"
#include "vasmir/estado.hpp"

namespace {

constexpr int kRepetitions = 5;
constexpr std::uint64_t kLimit = 30;
constexpr const char* kQuery = "historia del río y la memoria";
constexpr const char* kSpace = "qorv-fake@768";

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_library_search: {}\n", message);
    std::exit(1);
}

using bench::median_seconds;

// Makes the corpus with the built tool unless it is complete; returns the documents' paths in order.
std::vector<std::string> make_corpus(const std::filesystem::path& dir, std::uint64_t docs, std::uint64_t fragments) {
    std::vector<std::string> paths;
    for (std::uint64_t d = 1; d <= docs; ++d)
        paths.push_back((dir / fmt::format("corpus-{:05}.qorv", d)).string());
    if (std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return std::filesystem::exists(p); }))
        return paths;
    fmt::print("making the corpus ({} documents of {} fragments) with qorv corpus --fake-space...\n", docs, fragments);
    const auto r =
        testkit::run_process(QORV_TOOL_PATH, {"corpus", dir.string(), "--docs", std::to_string(docs), "--fragments",
                                              std::to_string(fragments), "--dims", "768", "--fake-space"});
    if (r.exit_code != 0)
        die("qorv corpus failed: " + r.err);
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const std::uint64_t fragments = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    const std::filesystem::path dir =
        std::filesystem::absolute(argv[0]).parent_path() / fmt::format("library-corpus-{}-{}", docs, fragments);
    const std::vector<std::string> paths = make_corpus(dir, docs, fragments);

    // The library: one entry per document, kept in place; test mode on, no key, no local model, so the test
    // engine embeds the query.
    testkit::TempDir datos;
    vasmir::Biblioteca biblioteca;
    biblioteca.datos = datos.path();
    for (const std::string& path : paths) {
        vasmir::Entrada e;
        e.id = base::sha256_hex(path);
        e.ruta = path;
        biblioteca.entradas.push_back(e);
    }
    vasmir::Estado estado(datos.path(), biblioteca, std::nullopt);
    *vasmir::tomar(estado.pruebas, "pruebas") = true;
    vasmir::PeticionBusqueda peticion;
    peticion.consulta = kQuery;
    peticion.modo = "hibrida";
    peticion.lengua = "es";

    std::size_t merged = 0;
    const double app = median_seconds(kRepetitions, [&] {
        std::vector<std::vector<vasmir::Acierto>> lists;
        for (const vasmir::Entrada& e : biblioteca.entradas) {
            auto r = vasmir::buscar_en_documento(estado, e.id, peticion, kLimit);
            if (!r)
                die("search: " + r.error());
            if (r->motivo)
                die("the search fell back to lexical: " + *r->motivo);
            lists.push_back(std::move(r->aciertos));
        }
        merged = vasmir::fusionar_aciertos(std::move(lists), kLimit).size();
    });

    // The query vector the application embedded, from its cache.
    std::vector<float> query;
    {
        auto cache = vasmir::tomar(estado.cache_clave, "cache_clave");
        auto it = cache->find(fmt::format("{}|prueba|{}", kSpace, kQuery));
        if (it == cache->end())
            die("the query vector is not in the cache");
        query = it->second;
    }
    std::size_t hits = 0;
    const double baseline = median_seconds(kRepetitions, [&] {
        hits = 0;
        for (const std::string& path : paths) {
            auto reader = qorv::Reader::open(path);
            if (!reader || !reader->units() || !reader->document())
                die("open " + path);
            auto found = qorv::hybrid_search(*reader, kQuery, query, kSpace, kLimit);
            if (!found)
                die(found.error().to_string());
            for (const qorv::Hit& h : *found) {
                auto f = reader->fragment(h.id);
                if (!f || !*f)
                    die("fragment " + h.id);
                ++hits;
            }
        }
    });

    const double n = static_cast<double>(paths.size());
    fmt::print("library search: {} documents of {} fragments, hybrid, limit {}\n", paths.size(), fragments, kLimit);
    fmt::print("  buscar_en_documento + fusionar_aciertos: {:8.3f} ms per document ({} merged hits)\n", app * 1e3 / n,
               merged);
    fmt::print("  baseline (open, hybrid_search, fragments): {:8.3f} ms per document ({} hits)\n", baseline * 1e3 / n,
               hits);
    fmt::print("  ratio {:.3f} (aim: within 1.2: {})\n", app / baseline, bench::aim(app / baseline <= 1.2));
    return bench::aims_exit_code();
}
