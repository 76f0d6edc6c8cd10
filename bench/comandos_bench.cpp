// Benchmark of the command frame: 10,000 library listings of 1,000 entries through `despachar_comando`
// against the same listing called directly; then the decoding of a 64 MiB file handed over as a JSON byte
// array against a plain DOM parse of the same text, each with its peak memory against the text's size.
// The listing is a stand-in body registered for `biblioteca` that lists the library as the library
// commands do (the lock, a copy of the entries, each written as its JSON object).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/argumentos.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/llamada.hpp"

#include "bench_tiempo.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLlamadas = 10000;
constexpr int kEntradas = 1000;
constexpr std::size_t kBytes = 64u * 1048576u;

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_comandos: {}\n", message);
    std::exit(1);
}

// The CPU time of the whole process so far.
double cpu_segundos() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double segundos_desde(Clock::time_point inicio) {
    return std::chrono::duration<double>(Clock::now() - inicio).count();
}

// The listing: the library lock held while the entries are copied, each entry then written as its object.
vasmir::Resultado listar(vasmir::Estado& estado) {
    std::vector<vasmir::Entrada> copia;
    {
        auto biblioteca = vasmir::tomar(estado.biblioteca, "biblioteca");
        copia = biblioteca->entradas;
    }
    base::Json lista = base::Json::array();
    for (const auto& e : copia)
        lista.push_back(vasmir::serializar_entrada(e));
    return vasmir::Valor(std::move(lista));
}

// An output that waits for the answer of one call at a time.
class SalidaEspera : public vasmir::Salida {
public:
    bool mensaje(std::uint64_t, std::uint64_t, std::string_view) override { return true; }
    bool fin(std::uint64_t, std::uint64_t) override { return true; }
    void exito(std::string json) override { anotar(json.size()); }
    void fallo(std::string texto) override { die("the call failed: " + texto); }

    std::size_t esperar() {
        std::unique_lock<std::mutex> c(mutex_);
        cambio_.wait(c, [&] { return listo_; });
        listo_ = false;
        return bytes_;
    }

private:
    void anotar(std::size_t n) {
        std::lock_guard<std::mutex> c(mutex_);
        bytes_ = n;
        listo_ = true;
        cambio_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cambio_;
    bool listo_ = false;
    std::size_t bytes_ = 0;
};

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t memoria(std::string_view campo) {
    std::ifstream f("/proc/self/status");
    std::string linea;
    while (std::getline(f, linea))
        if (linea.compare(0, campo.size(), campo) == 0 && linea.size() > campo.size() && linea[campo.size()] == ':')
            return std::strtoull(linea.c_str() + campo.size() + 1, nullptr, 10) * 1024;
    return 0;
}

// Sets the peak resident size back to the current one.
void reiniciar_pico() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

void frame() {
    testkit::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.file("no-bus")).c_str(), 1);
    vasmir::Arranque arranque;
    arranque.argumentos = {"bench"};
    auto estado = vasmir::preparar_estado(arranque);
    if (!estado)
        die(estado.error());
    std::shared_ptr<vasmir::Estado> compartido = std::move(*estado);
    {
        auto biblioteca = vasmir::tomar(compartido->biblioteca, "biblioteca");
        for (int i = 0; i < kEntradas; ++i) {
            vasmir::Entrada e;
            e.id = fmt::format("{:064x}", i);
            e.source_sha256 = fmt::format("{:064x}", i * 7 + 1);
            e.nombre = fmt::format("Documento número {}.qorv", i);
            e.titulo = fmt::format("Un título de prueba bastante largo para el documento {}", i);
            e.autores = "Pérez, Ana; Smith, John";
            e.anio = 1990 + i % 30;
            e.tipo = "book";
            e.version = "5.0";
            e.unidades = 100 + i;
            e.bytes = 1048576u + static_cast<std::uint64_t>(i);
            e.espacios = {"minilm@384"};
            e.anadido = "2026-03-01T09:30:00Z";
            e.abierto = "2026-03-02T10:00:00Z";
            e.ultimaUnidad = i % 50;
            biblioteca->entradas.push_back(std::move(e));
        }
    }
    vasmir::registrar_estado(compartido);
    vasmir::sustituir_cuerpo("biblioteca",
                             [](vasmir::Estado& e, vasmir::Llamada&) -> vasmir::Resultado { return listar(e); });

    // Warm both paths (the pool's first thread, the allocator).
    auto salida = std::make_shared<SalidaEspera>();
    for (int i = 0; i < 100; ++i) {
        listar(*compartido);
        vasmir::despachar_comando("biblioteca", vasmir::Argumentos::de_json("{}"), salida);
        salida->esperar();
    }
    // The two paths alternate in blocks, so that a change in the machine's load falls on both alike; each
    // is timed by the wall clock and by the CPU time of the whole process (the frame's pool thread too).
    std::size_t directo_bytes = 0, marco_bytes = 0;
    double directo = 0, marco = 0, directo_cpu = 0, marco_cpu = 0;
    constexpr int kBloques = 10;
    for (int b = 0; b < kBloques; ++b) {
        auto inicio = Clock::now();
        double cpu = cpu_segundos();
        for (int i = 0; i < kLlamadas / kBloques; ++i) {
            auto r = listar(*compartido);
            directo_bytes += r->tomar_compacto().size();
        }
        directo += segundos_desde(inicio);
        directo_cpu += cpu_segundos() - cpu;

        inicio = Clock::now();
        cpu = cpu_segundos();
        for (int i = 0; i < kLlamadas / kBloques; ++i) {
            if (!vasmir::despachar_comando("biblioteca", vasmir::Argumentos::de_json("{}"), salida))
                die("biblioteca not dispatched");
            marco_bytes += salida->esperar();
        }
        marco += segundos_desde(inicio);
        marco_cpu += cpu_segundos() - cpu;
    }
    if (marco_bytes != directo_bytes)
        die("the answers differ");

    fmt::print("biblioteca, {} calls on {} entries ({} bytes each answer)\n", kLlamadas, kEntradas,
               directo_bytes / kLlamadas);
    fmt::print("  body called directly      {:8.3f} s wall ({:.1f} us per call), {:8.3f} s CPU\n", directo,
               directo * 1e6 / kLlamadas, directo_cpu);
    fmt::print("  through despachar_comando {:8.3f} s wall ({:.1f} us per call), {:8.3f} s CPU\n", marco,
               marco * 1e6 / kLlamadas, marco_cpu);
    fmt::print("  ratio frame / direct      {:8.3f} wall, {:.3f} CPU  (aim: at most 1.3: {})\n", marco / directo,
               marco_cpu / directo_cpu, bench::aim(marco / directo <= 1.3));
    vasmir::quitar_sustitutos();
    vasmir::registrar_estado(nullptr);
}

void bytes() {
    const std::uint64_t antes = memoria("VmRSS");
    std::string texto;
    {
        std::mt19937 azar(7);
        texto.reserve(kBytes * 4 + 64);
        texto += R"({"nombre":"grande.qorv","datos":[)";
        for (std::size_t i = 0; i < kBytes; ++i) {
            if (i != 0)
                texto += ',';
            texto += std::to_string(azar() & 0xff);
        }
        texto += "]}";
        texto.shrink_to_fit();
    }
    const double mb = static_cast<double>(texto.size()) / 1048576.0;
    const std::uint64_t con_texto = memoria("VmRSS");
    fmt::print("datos of {} MiB: the argument text is {:.1f} MiB\n", kBytes / 1048576, mb);

    double veces = 0;  // the last peak measured, in times the text
    auto medir = [&](const char* nombre, auto&& leer) {
        reiniciar_pico();
        const auto inicio = Clock::now();
        const std::size_t n = leer();
        const double s = segundos_desde(inicio);
        const std::uint64_t pico = memoria("VmHWM");
        const double total = static_cast<double>(pico - std::min(pico, antes));
        const double encima = static_cast<double>(pico - std::min(pico, con_texto));
        veces = total / static_cast<double>(texto.size());
        fmt::print("  {:<22} {:7.2f} s  peak {:7.1f} MiB = {:.2f}x the text ({:.2f}x beyond the text)  [{} values]\n",
                   nombre, s, total / 1048576.0, total / static_cast<double>(texto.size()),
                   encima / static_cast<double>(texto.size()), n);
        return s;
    };
    double veces_propio = 0;
    const double propio = medir("argument decoder", [&] {
        auto leidos = vasmir::leer_argumentos(texto, {"datos"});
        if (!leidos || leidos->bytes_de("datos") == nullptr)
            die("the decoder failed");
        std::vector<std::uint8_t> datos = std::move(leidos->bytes_de("datos")->datos);
        return datos.size();
    });
    veces_propio = veces;
    // The baseline is a plain DOM parse: base::parse_json refuses a text of more values than any command takes.
    const double dom = medir("DOM parse", [&] {
        auto json = base::Json::parse(texto, nullptr, false);
        if (json.is_discarded())
            die("the DOM parse failed");
        return json["datos"].size();
    });
    fmt::print("  ratio decoder / DOM parse time {:.3f}  (memory aim: at most 2x the text: {})\n", propio / dom,
               bench::aim(veces_propio <= 2.0));
}

}  // namespace

int main() {
    frame();
    bytes();
    return bench::aims_exit_code();
}
