// Benchmark of a library-wide `buscar`: 1,000 documents of 1,000 fragments carrying the test engine's space,
// searched with `ambito` "biblioteca" in "lexica" and "hibrida", the documents side by side on the search pool
// against the same documents searched one after another in the same run. The answers must be identical but
// for `ms`; prints both times, the speed-up against the core count and the peak memory.
// BANCO_DOCUMENTOS and BANCO_FRAGMENTOS scale the corpus down for a quick run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/importar.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_library_scope: {}\n", message);
    std::exit(1);
}

std::uint64_t numero_de_entorno(const char* nombre, std::uint64_t por_defecto) {
    const char* v = std::getenv(nombre);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : por_defecto;
}

// The peak resident size of the process in MiB (VmHWM), 0 when unreadable.
double pico_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string linea; std::getline(in, linea);)
        if (linea.rfind("VmHWM:", 0) == 0)
            return static_cast<double>(std::strtoull(linea.c_str() + 6, nullptr, 10)) / 1024.0;
    return 0;
}

// The answer of one search without its time, and the seconds it took.
std::pair<base::Json, double> buscar(vasmir::Estado& estado, const std::string& modo, vasmir::Reparto reparto) {
    const auto t0 = Clock::now();
    auto r = vasmir::buscar_bloqueante(
        estado, vasmir::PeticionBusqueda{"biblioteca", "memoria del río", modo, 30, "es"}, reparto);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r)
        die(r.error());
    base::Json j = base::Json::parse(r->compacto());
    j.erase("ms");
    return {std::move(j), s};
}

}  // namespace

int main() {
    const std::uint64_t documentos = numero_de_entorno("BANCO_DOCUMENTOS", 1000);
    const std::uint64_t fragmentos = numero_de_entorno("BANCO_FRAGMENTOS", 1000);
    const unsigned nucleos = std::max(1u, std::thread::hardware_concurrency());
    testkit::TempDir tmp;
    const std::string corpus = tmp.file("corpus");
    fs::create_directories(corpus);

    fmt::print("making {} documents of {} fragments with the test engine's space (qorv corpus)...\n", documentos,
               fragmentos);
    std::fflush(stdout);
    const auto hecho =
        testkit::run_process(QORV_TOOL_PATH, {"corpus", corpus, "--docs", std::to_string(documentos), "--fragments",
                                              std::to_string(fragmentos), "--dims", "768", "--fake-space"});
    if (!hecho.started || hecho.exit_code != 0)
        die("qorv corpus failed: " + hecho.err);

    ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.file("no-bus")).c_str(), 1);
    ::unsetenv("QORV_MEDIR");
    auto preparado = vasmir::preparar_estado(vasmir::Arranque{{"vasmir"}});
    if (!preparado)
        die(preparado.error());
    vasmir::Estado& estado = **preparado;
    *vasmir::tomar(estado.pruebas, "pruebas") = true;

    std::vector<std::string> rutas;
    for (const auto& e : fs::directory_iterator(corpus))
        rutas.push_back(e.path().string());
    std::sort(rutas.begin(), rutas.end());
    for (const std::string& ruta : rutas) {
        auto fila = vasmir::importar_fichero(estado, ruta, fs::path(ruta).filename().string(), false);
        if (!fila.ok)
            die(fila.error.value_or("import failed"));
    }

    fmt::print("{} documents in the library, {} cores\n", rutas.size(), nucleos);
    bool iguales = true;
    for (const std::string modo : {"lexica", "hibrida"}) {
        buscar(estado, modo, vasmir::Reparto::paralelo);  // warms the page cache and the query vector
        const auto [secuencial, ts] = buscar(estado, modo, vasmir::Reparto::secuencial);
        const auto [paralela, tp] = buscar(estado, modo, vasmir::Reparto::paralelo);
        const bool igual = secuencial == paralela;
        iguales = iguales && igual;
        fmt::print(
            "{:8} one after another {:8.3f} s, side by side {:8.3f} s, speed-up {:5.2f} (aim {:.1f}), "
            "{} hits, {} notices, answers {}\n",
            modo, ts, tp, ts / tp, nucleos / 2.0, paralela["aciertos"].size(), paralela["avisos"].size(),
            igual ? "identical" : "DIFFERENT");
    }
    fmt::print("peak memory {:.1f} MiB\n", pico_mib());
    return iguales ? 0 : 1;
}
