// Benchmark of a library-wide `buscar`: 1,000 documents of 1,000 fragments carrying the test engine's space,
// searched with `ambito` "biblioteca" in "lexica" and "hibrida", the documents side by side on the search pool
// against the same documents searched one after another in the same run. The answers must be identical but
// for `ms`; prints both times, the sequential cost per document, the speed-up against its aim (half the
// cores, at least 4 on 8) with the machine's load beside it, and the peak memory. The corpus is made once in
// the system's temporary folder, under a name holding its size, and reused by later runs.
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

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/importar.hpp"

#include "bench_tiempo.hpp"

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

// The cores this process may run on (as nproc counts them), else the machine's.
unsigned nucleos_disponibles() {
    cpu_set_t conjunto;
    CPU_ZERO(&conjunto);
    if (::sched_getaffinity(0, sizeof(conjunto), &conjunto) == 0 && CPU_COUNT(&conjunto) > 0)
        return static_cast<unsigned>(CPU_COUNT(&conjunto));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The load averages of the last 1, 5 and 15 minutes as /proc/loadavg gives them, "?" when unreadable.
std::string carga() {
    std::ifstream in("/proc/loadavg");
    std::string uno, cinco, quince;
    if (!(in >> uno >> cinco >> quince))
        return "?";
    return fmt::format("{} {} {}", uno, cinco, quince);
}

// The corpus folder for this size in the system's temporary folder, made by `qorv corpus` unless a complete
// one is already there. It is made under a name of its own and renamed into place once complete, so a run
// that stops half-way, or two runs at once, never leave a partial corpus under the final name.
std::string corpus_en_cache(std::uint64_t documentos, std::uint64_t fragmentos) {
    const fs::path carpeta =
        fs::temp_directory_path() / fmt::format("vasmir-bench-library-scope-{}x{}", documentos, fragmentos);
    if (fs::exists(carpeta / "completo")) {
        fmt::print("reusing the corpus in {}\n", carpeta.string());
        return carpeta.string();
    }
    const fs::path obra = carpeta.string() + fmt::format(".{}.tmp", ::getpid());
    fs::remove_all(obra);
    fs::create_directories(obra);
    fmt::print("making {} documents of {} fragments with the test engine's space (qorv corpus) in {}...\n", documentos,
               fragmentos, carpeta.string());
    std::fflush(stdout);
    const auto hecho = testkit::run_process(
        QORV_TOOL_PATH, {"corpus", obra.string(), "--docs", std::to_string(documentos), "--fragments",
                         std::to_string(fragmentos), "--dims", "768", "--fake-space"});
    if (!hecho.started || hecho.exit_code != 0) {
        fs::remove_all(obra);
        die("qorv corpus failed: " + hecho.err);
    }
    std::ofstream(obra / "completo") << documentos << " " << fragmentos << "\n";
    std::error_code ec;
    fs::rename(obra, carpeta, ec);
    if (ec) {  // another run put its corpus there first
        fs::remove_all(obra);
        if (!fs::exists(carpeta / "completo"))
            die("cannot put the corpus in place: " + ec.message());
    }
    return carpeta.string();
}

// The CPU seconds (user and system) of every thread of the process so far.
double cpu_s() {
    rusage uso{};
    ::getrusage(RUSAGE_SELF, &uso);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(uso.ru_utime) + s(uso.ru_stime);
}

// One search: its answer without its time, the seconds it took and the CPU seconds it used.
struct Medida {
    base::Json respuesta;
    double s = 0;
    double cpu = 0;
};

Medida buscar(vasmir::Estado& estado, const std::string& modo, vasmir::Reparto reparto) {
    const double c0 = cpu_s();
    const auto t0 = Clock::now();
    auto r = vasmir::buscar_bloqueante(
        estado, vasmir::PeticionBusqueda{"biblioteca", "memoria del río", modo, 30, "es"}, reparto);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_s() - c0;
    if (!r)
        die(r.error());
    base::Json j = base::Json::parse(r->compacto());
    j.erase("ms");
    return {std::move(j), s, cpu};
}

}  // namespace

int main() {
    const std::uint64_t documentos = numero_de_entorno("BANCO_DOCUMENTOS", 1000);
    const std::uint64_t fragmentos = numero_de_entorno("BANCO_FRAGMENTOS", 1000);
    const unsigned nucleos = nucleos_disponibles();
    testkit::TempDir tmp;
    const std::string corpus = corpus_en_cache(documentos, fragmentos);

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
        if (e.path().extension() == ".qorv")
            rutas.push_back(e.path().string());
    std::sort(rutas.begin(), rutas.end());
    for (const std::string& ruta : rutas) {
        auto fila = vasmir::importar_fichero(estado, ruta, fs::path(ruta).filename().string(), false);
        if (!fila.ok)
            die(fila.error.value_or("import failed"));
    }

    // The aim: half the cores side by side (4x on 8 cores).
    const double meta = nucleos / 2.0;
    fmt::print("{} documents in the library, {} cores, aim {:.1f}x\n", rutas.size(), nucleos, meta);
    bool iguales = true;
    bool cumplido = true;
    for (const std::string modo : {"lexica", "hibrida"}) {
        buscar(estado, modo, vasmir::Reparto::paralelo);  // warms the page cache and the query vector
        const Medida secuencial = buscar(estado, modo, vasmir::Reparto::secuencial);
        const std::string carga_antes = carga();
        const Medida paralela = buscar(estado, modo, vasmir::Reparto::paralelo);
        const bool igual = secuencial.respuesta == paralela.respuesta;
        iguales = iguales && igual;
        const double ts = secuencial.s;
        const double tp = paralela.s;
        const double aceleracion = ts / tp;
        cumplido = cumplido && aceleracion >= meta;
        fmt::print(
            "{:8} one after another {:8.3f} s ({:.3f} ms per document), side by side {:8.3f} s, speed-up {:5.2f} "
            "(aim {:.1f}: {}), {} hits, {} notices, answers {} [load {}]\n",
            modo, ts, ts * 1000.0 / static_cast<double>(std::max<std::size_t>(1, rutas.size())), tp, aceleracion, meta,
            bench::aim(aceleracion >= meta), paralela.respuesta["aciertos"].size(), paralela.respuesta["avisos"].size(),
            igual ? "identical" : "DIFFERENT", carga_antes);
        // CPU time shows what a loaded machine hides: side by side should cost about the CPU time of one
        // after another (no time lost to contention), spread over the cores.
        fmt::print(
            "{:8} CPU one after another {:8.3f} s, side by side {:8.3f} s ({:.2f}x the sequential CPU, "
            "{:.1f} cores busy on average)\n",
            modo, secuencial.cpu, paralela.cpu, paralela.cpu / secuencial.cpu, paralela.cpu / tp);
    }
    fmt::print("aim {}: {}x side by side on {} cores; peak memory {:.1f} MiB\n", cumplido ? "met" : "MISSED", meta,
               nucleos, pico_mib());
    if (!cumplido)
        fmt::print("(a loaded machine lowers the speed-up: compare the load averages printed beside each line)\n");
    if (!iguales)
        return 1;
    return bench::aims_exit_code();
}
