// Benchmark of a document of 1,000,000 fragments (made once by `qorv corpus` and kept in the system's temporary
// folder, beside bench_large's): `abrir` through the command handler against opening the file and reading its
// units with the format library alone; then the longest wait of `biblioteca` and `colecciones` calls while
// `fragmentos` of the whole document is answered, through the command handler and over the loopback server,
// against the same calls with nothing else running; and the resident memory once the document is closed.
//   bench_documento_grande [FRAGMENTS]   (default 1000000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"

#include "bench_tiempo.hpp"
#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/shell/servidor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRepeticiones = 3;
constexpr double kAimAbrir = 1.5;     // abrir within 1.5x the format library's open and units
constexpr double kAimEsperaMs = 100;  // no unrelated call waits longer while the large answer is built and sent
constexpr auto kPausaSonda = std::chrono::milliseconds(5);

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_documento_grande: {}\n", message);
    std::exit(1);
}

double ms_desde(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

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

double mb(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// Makes the document with the built tool unless it is there.
std::string documento(std::uint64_t fragmentos) {
    const fs::path carpeta = fs::temp_directory_path() / "vasmir-bench-large" / fmt::format("corpus-{}", fragmentos);
    const fs::path ruta = carpeta / "corpus-00001.qorv";
    if (!fs::exists(ruta)) {
        fmt::print("making the {}-fragment document with qorv corpus ...\n", fragmentos);
        std::fflush(stdout);
        const auto r = testkit::run_process(QORV_TOOL_PATH, {"corpus", carpeta.string(), "--docs", "1", "--fragments",
                                                             std::to_string(fragmentos), "--dims", "0"});
        if (r.exit_code != 0)
            die("qorv corpus failed: " + r.err);
    }
    return ruta.string();
}

// An output that keeps only the size of the answer and tells the caller it came.
class SalidaEspera : public vasmir::Salida {
public:
    bool mensaje(std::uint64_t, std::uint64_t, std::string_view) override { return true; }
    bool fin(std::uint64_t, std::uint64_t) override { return true; }
    void exito(std::string json) override { anotar(json.size(), {}); }
    void fallo(std::string texto) override { anotar(0, std::move(texto)); }

    // Waits for the answer; its size in bytes, or the end of the program on a failure.
    std::size_t esperar() {
        std::unique_lock<std::mutex> c(mutex_);
        cambio_.wait(c, [&] { return listo_; });
        listo_ = false;
        if (!error_.empty())
            die("a call failed: " + error_);
        return bytes_;
    }
    bool lista() {
        std::lock_guard<std::mutex> c(mutex_);
        return listo_;
    }

private:
    void anotar(std::size_t n, std::string error) {
        std::lock_guard<std::mutex> c(mutex_);
        bytes_ = n;
        error_ = std::move(error);
        listo_ = true;
        cambio_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cambio_;
    bool listo_ = false;
    std::size_t bytes_ = 0;
    std::string error_;
};

// One call through the command handler, waited for; the size of its answer.
std::size_t llamar(std::string_view orden, const std::string& args) {
    auto salida = std::make_shared<SalidaEspera>();
    if (!vasmir::despachar_comando(orden, vasmir::Argumentos::de_json(args), salida))
        die("unknown command");
    return salida->esperar();
}

// One command call over the loopback server on a fresh connection, read to its end; the size of the body.
std::size_t llamar_http(unsigned puerto, const std::string& token, std::string_view orden, const std::string& args) {
    const std::string peticion = fmt::format(
        "POST /{}/ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Vasmir-Token: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        token, orden, puerto, token, args.size(), args);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(puerto));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        die("cannot connect");
    if (::send(s, peticion.data(), peticion.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(peticion.size()))
        die("cannot send");
    std::vector<char> buffer(1 << 20);
    std::string cabeza;  // the head, then the body's first bytes
    std::size_t cuerpo = 0;
    std::size_t fin = std::string::npos;
    for (;;) {
        const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (fin == std::string::npos || cabeza.size() < fin + 64)
            cabeza.append(buffer.data(), static_cast<std::size_t>(n));
        cuerpo += static_cast<std::size_t>(n);
        if (fin == std::string::npos && (fin = cabeza.find("\r\n\r\n")) != std::string::npos)
            cuerpo = cabeza.size() - fin - 4;
    }
    ::close(s);
    if (!cabeza.starts_with("HTTP/1.1 200") || fin == std::string::npos ||
        cabeza.find("{\"ok\":", fin) == std::string::npos)
        die(fmt::format("{} answered: {}", orden, cabeza.substr(0, 300)));
    return cuerpo;
}

// The waits of the probing calls made while something else ran.
struct Esperas {
    std::vector<double> ms;
    double maxima() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    std::size_t sobre(double limite) const {
        return static_cast<std::size_t>(std::count_if(ms.begin(), ms.end(), [&](double m) { return m > limite; }));
    }
    double mediana() const {
        if (ms.empty())
            return 0;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

// Calls `sondear` (alternately `biblioteca` and `colecciones`) one after another, a short pause between them,
// until `parar` is set; the wait of each call.
template <class Sonda>
Esperas sondear_hasta(const std::atomic<bool>& parar, Sonda sondear) {
    Esperas e;
    for (int i = 0; !parar.load(); ++i) {
        const auto t0 = Clock::now();
        sondear(i % 2 == 0 ? "biblioteca" : "colecciones");
        e.ms.push_back(ms_desde(t0));
        std::this_thread::sleep_for(kPausaSonda);
    }
    return e;
}

// The probing calls' waits while `grande` runs (and for a moment after, while its memory is let go), then
// the same number of calls with nothing else running.
template <class Sonda, class Grande>
std::pair<Esperas, Esperas> medir_esperas(Sonda sondear, Grande grande, double& ms_grande, std::size_t& bytes) {
    std::atomic<bool> parar{false};
    Esperas durante;
    std::thread sonda([&] { durante = sondear_hasta(parar, sondear); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    bytes = grande();
    ms_grande = ms_desde(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    parar = true;
    sonda.join();
    Esperas solas;
    for (std::size_t i = 0; i < std::max<std::size_t>(durante.ms.size(), 50); ++i) {
        const auto t0s = Clock::now();
        sondear(i % 2 == 0 ? "biblioteca" : "colecciones");
        solas.ms.push_back(ms_desde(t0s));
        std::this_thread::sleep_for(kPausaSonda);
    }
    return {durante, solas};
}

void informe_esperas(std::string_view via, const std::pair<Esperas, Esperas>& e, double ms_grande, std::size_t bytes) {
    const auto& [durante, solas] = e;
    fmt::print("  {}: fragmentos answered {:.1f} MB in {:.0f} ms\n", via, mb(bytes), ms_grande);
    fmt::print(
        "    {} biblioteca/colecciones calls meanwhile: longest wait {:.1f} ms, median {:.2f} ms, {} over {:.0f} ms;"
        " alone: longest {:.1f} ms, median {:.2f} ms, {} over {:.0f} ms\n",
        durante.ms.size(), durante.maxima(), durante.mediana(), durante.sobre(kAimEsperaMs), kAimEsperaMs,
        solas.maxima(), solas.mediana(), solas.sobre(kAimEsperaMs), kAimEsperaMs);
    fmt::print("    aim: longest wait meanwhile at most {:.0f} ms: {}\n", kAimEsperaMs,
               bench::aim(durante.maxima() <= kAimEsperaMs));
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t fragmentos = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    if (fragmentos == 0)
        die("the number of fragments is a whole number above 0");
    const std::string ruta = documento(fragmentos);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bench", 1);
    ::unsetenv("QORV_MEDIR");

    testkit::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
    vasmir::Arranque arranque;
    arranque.argumentos = {"bench_documento_grande"};
    auto preparado = vasmir::preparar_estado(arranque);
    if (!preparado)
        die(preparado.error());
    std::shared_ptr<vasmir::Estado> estado(std::move(*preparado));
    vasmir::registrar_estado(estado);
    vasmir::tomar(estado->biblioteca, "biblioteca")->copiar_ficheros = false;
    const auto fila = vasmir::importar_fichero(*estado, ruta, "grande.qorv", false);
    if (!fila.ok)
        die("import: " + fila.error.value_or(""));
    const std::string id = fila.entrada->id;
    const std::string args = base::compact_json(base::Json{{"id", id}});
    const std::string args_todos = base::compact_json(base::Json{{"id", id}, {"unidad", nullptr}});
    const std::uint64_t rss_inicio = memoria("VmRSS");

    // 1. abrir, the document closed before each run, against the format library's open and units.
    std::size_t unidades = 0;
    const double base_s = bench::median_seconds(kRepeticiones, [&] {
        auto lector = qorv::Reader::open(ruta);
        if (!lector)
            die(lector.error().to_string());
        auto u = lector->units();
        if (!u)
            die(u.error().to_string());
        unidades = u->size();
    });
    std::size_t bytes_abrir = 0;
    const double abrir_s = bench::median_seconds(kRepeticiones, [&] {
        vasmir::cerrar_documento(*estado, id);
        bytes_abrir = llamar("abrir", args);
    });
    fmt::print("bench_documento_grande: a document of {} fragments and {} units ({:.0f} MB), median of {} runs\n",
               fragmentos, unidades, mb(fs::file_size(ruta)), kRepeticiones);
    fmt::print("  abrir (document not open, answer {:.1f} MB)   {:8.3f} s\n", mb(bytes_abrir), abrir_s);
    fmt::print("  Reader::open + units                      {:8.3f} s\n", base_s);
    fmt::print("  ratio {:.2f}x; aim at most {:.1f}x: {}\n", abrir_s / base_s, kAimAbrir,
               bench::aim(abrir_s / base_s <= kAimAbrir));
    std::fflush(stdout);

    // 2. The waits of small calls while fragmentos of the whole document is answered.
    llamar("abrir", args);
    reiniciar_pico();
    double ms_grande = 0;
    std::size_t bytes = 0;
    const auto despacho = medir_esperas([](std::string_view orden) { llamar(orden, "{}"); },
                                        [&] { return llamar("fragmentos", args_todos); }, ms_grande, bytes);
    const std::uint64_t pico_despacho = memoria("VmHWM");
    informe_esperas("through the command handler", despacho, ms_grande, bytes);
    fmt::print("    peak resident memory {:.0f} MB\n", mb(pico_despacho));
    std::fflush(stdout);

    auto servidor = vasmir::shell::Servidor::iniciar({true, estado, nullptr, nullptr});
    if (!servidor)
        die(servidor.error());
    const unsigned puerto = (*servidor)->puerto();
    const std::string token = (*servidor)->token();
    const auto http =
        medir_esperas([&](std::string_view orden) { llamar_http(puerto, token, orden, "{}"); },
                      [&] { return llamar_http(puerto, token, "fragmentos", args_todos); }, ms_grande, bytes);
    informe_esperas("over the loopback server", http, ms_grande, bytes);
    std::fflush(stdout);

    // 3. The memory once the document is closed.
    vasmir::cerrar_documento(*estado, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t rss_fin = memoria("VmRSS");
    fmt::print("  resident memory: {:.0f} MB before the document was opened, {:.0f} MB once it is closed again\n",
               mb(rss_inicio), mb(rss_fin));
    std::fflush(stdout);
    // The server's threads may still hold connections; end without running destructors under them.
    std::_Exit(bench::aims_exit_code());
}
