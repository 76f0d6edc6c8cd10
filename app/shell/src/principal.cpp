// The program's start-up in its fixed order, for the window and for `--servir`: the instant, the data folder
// and its lock, the display, the context on an 8 MiB thread, the window, `Estado`, the loopback server (under
// `--servir` on the port of the last start when it is free) and the page; and the end on a closed window or
// SIGINT/SIGTERM.
#include "vasmir/shell/principal.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/descriptor.hpp"
#include "base/durable_file.hpp"
#include "qorv/sqlite.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/argumentos.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/inicio.hpp"
#include "vasmir/shell/servidor.hpp"
#include "vasmir/shell/ventana.hpp"

namespace vasmir::shell {

namespace {

constexpr std::size_t kPilaContexto = 8 * 1024 * 1024;

// The running server, stopped from accepting at the end.
Servidor* SERVIDOR = nullptr;
std::mutex FINAL;

// Ends the process: no new connection, standard output flushed, then `_exit`, so no static destructor runs
// under a body still at work (files are durable already). The first caller ends it; others wait.
[[noreturn]] void terminar(int codigo) {
    FINAL.lock();
    if (SERVIDOR)
        SERVIDOR->dejar_de_aceptar();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(codigo);
}

// The setup failure text.
void fallo_preparacion(const std::string& texto) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", texto.c_str());
}

// What the context thread builds: the decompressed assets.
struct Contexto {
    const TablaComprimida* tabla;
    std::unique_ptr<Activos> activos;
    std::string error;
};

void* construir_contexto(void* arg) {
    auto* contexto = static_cast<Contexto*>(arg);
    try {
        contexto->activos = std::make_unique<Activos>(*contexto->tabla);
    } catch (const std::exception& e) {
        contexto->error = e.what();
    }
    return nullptr;
}

// The pipe the signal handler writes into. The web engine's libraries start threads before `main`, with
// SIGINT and SIGTERM unblocked, so a signal may land on any of them: the handler only wakes the waiting thread.
int TUBO_SENAL[2] = {-1, -1};

extern "C" void al_recibir_senal(int) {
    const int guardado = errno;
    const char byte = 1;
    [[maybe_unused]] const auto escrito = ::write(TUBO_SENAL[1], &byte, 1);
    errno = guardado;
}

// Takes SIGINT or SIGTERM on this thread too, waits for the handler's byte and ends the process.
void* esperar_senal(void* arg) {
    pthread_sigmask(SIG_UNBLOCK, static_cast<sigset_t*>(arg), nullptr);
    char byte = 0;
    while (::read(TUBO_SENAL[0], &byte, 1) != 1) {
    }
    terminar(0);
}

// The file in the data folder that remembers the port of the last `--servir` start. A browser keeps the
// page's preferences per origin, and the port is part of the origin: binding the same one again lets the
// language, theme and text size chosen in one start hold in the next. The token stays new at every start.
constexpr std::string_view kFicheroPuerto = "puerto-servir";

// The port remembered in the data folder `datos`; 0 when there is none, or it is not a regular file holding
// one decimal port above the privileged ones (a few bytes are read at most, never through a link or a FIFO).
unsigned puerto_recordado(const std::string& datos) {
    const std::string ruta = datos + "/" + std::string(kFicheroPuerto);
    auto leido_fichero = base::read_file_bounded(ruta, 16, base::Links::refuse);
    if (!leido_fichero || leido_fichero->empty())
        return 0;
    const char* texto = leido_fichero->data();
    const char* fin = texto + leido_fichero->size();
    while (fin > texto && fin[-1] == '\n')
        --fin;
    unsigned puerto = 0;
    const auto [leido, error] = std::from_chars(texto, fin, puerto);
    if (error != std::errc() || leido != fin || puerto < 1024 || puerto > 65535)
        return 0;
    return puerto;
}

// Remembers `puerto` in the data folder `datos` when it is not the one remembered already; a failure only
// means the next start may take another port, so it is told and the start goes on.
void recordar_puerto(const std::string& datos, unsigned puerto) {
    if (puerto == puerto_recordado(datos))
        return;
    const std::string ruta = datos + "/" + std::string(kFicheroPuerto);
    auto escrito = base::write_file_durably(ruta, ruta + ".tmp", std::to_string(puerto) + "\n");
    if (!escrito)
        std::fprintf(stderr, "aviso: no se pudo recordar el puerto en %s (%s: %s)\n", ruta.c_str(),
                     escrito.error().step.c_str(), std::strerror(escrito.error().err));
}

}  // namespace

int principal(int argc, char** argv, const TablaComprimida& tabla) {
    // The allocator's arenas, before any thread starts (see `ajustar_asignador`).
    ajustar_asignador();
    // The descriptors the documents kept open for search take, before anything opens one.
    subir_limite_descriptores();
    // SQLite's process-wide options, before anything (a library, a dialog) can start SQLite with others.
    qorv::configure_sqlite();
    // 1. The instant the process started.
    INICIO_PROCESO.fijar();
    bool servir = false;
    std::vector<std::string> argumentos;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--servir") == 0) {
            servir = true;
            continue;
        }
        argumentos.emplace_back(argv[i]);
    }
    const bool pruebas = std::getenv("QORV_PRUEBAS") != nullptr;

    // SIGINT and SIGTERM go to one waiting thread only; every thread started later inherits the mask.
    static sigset_t senales;
    sigemptyset(&senales);
    sigaddset(&senales, SIGINT);
    sigaddset(&senales, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &senales, nullptr);
    if (::pipe2(TUBO_SENAL, O_CLOEXEC) == 0) {
        struct sigaction accion {};
        accion.sa_handler = al_recibir_senal;
        sigemptyset(&accion.sa_mask);
        accion.sa_flags = SA_RESTART;
        sigaction(SIGINT, &accion, nullptr);
        sigaction(SIGTERM, &accion, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    // 2. The data folder and its lock, held until the end and never removed: two processes on one data
    // folder would each keep the library in memory and lose the other's entries.
    auto datos = carpeta_datos();
    if (!datos) {
        fallo_preparacion(datos.error());
        return 101;
    }
    std::error_code ec;
    std::filesystem::create_directories(*datos, ec);
    if (ec) {
        fallo_preparacion(ec.message());
        return 101;
    }
    const std::string bloqueo = *datos + "/vasmir.bloqueo";
    // Read only: the lock needs no write, so a link planted at the name can never have a byte of the file it
    // leads to changed; without waiting on a FIFO there.
    const int fd = ::open(bloqueo.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        fallo_preparacion(std::strerror(errno));
        return 101;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            std::fprintf(stderr, "Vasmir ya está abierto con esta carpeta de datos.\n");
            return 1;
        }
        fallo_preparacion(std::strerror(errno));
        return 101;
    }

    // 3. The display.
    if (!servir && !abrir_pantalla(&argc, &argv)) {
        std::fprintf(stderr,
                     "no se pudo construir el Vasmir: no hay pantalla gráfica; para usarlo en un navegador, "
                     "arranca con --servir\n");
        return 101;
    }

    // 4. The context, built on a thread with an 8 MiB stack.
    Contexto contexto{&tabla, nullptr, {}};
    {
        pthread_attr_t atributos;
        pthread_attr_init(&atributos);
        pthread_attr_setstacksize(&atributos, kPilaContexto);
        pthread_t hilo;
        const int error = pthread_create(&hilo, &atributos, &construir_contexto, &contexto);
        pthread_attr_destroy(&atributos);
        if (error != 0) {
            std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
            return 101;
        }
        pthread_join(hilo, nullptr);
    }
    if (!contexto.activos) {
        std::fprintf(stderr, "no se pudo construir el contexto: %s\n", contexto.error.c_str());
        return 101;
    }

    pthread_t senal;
    if (pthread_create(&senal, nullptr, &esperar_senal, &senales) == 0)
        pthread_detach(senal);

    DatosVentana ventana;
    ventana.datos = *datos;
    ventana.pruebas = pruebas;
    ventana.activos = contexto.activos.get();
    if (pruebas)
        ventana.cola = cola_de_pruebas();

    // 6 and 7: `Estado`, then the loopback server.
    static std::unique_ptr<Servidor> servidor;
    auto preparar = [&]() -> std::optional<Preparado> {
        // The window has its native dialogs; a browser has them only as the test mode's stub.
        Arranque arranque{argumentos};
        arranque.dialogos = !servir || pruebas;
        auto estado = preparar_estado(arranque);
        if (!estado) {
            fallo_preparacion(estado.error());
            return std::nullopt;
        }
        std::shared_ptr<Estado> compartido(std::move(*estado));
        registrar_estado(compartido);
        OpcionesServidor opciones{servir, compartido, ventana.activos, ventana.cola};
        // In a browser the page's origin is kept from one start to the next; the window has its own.
        if (servir)
            opciones.puerto = puerto_recordado(*datos);
        auto s = Servidor::iniciar(std::move(opciones));
        if (!s) {
            std::fprintf(stderr, "no se pudo construir el Vasmir: %s\n", s.error().c_str());
            return std::nullopt;
        }
        if (servir)
            recordar_puerto(*datos, (*s)->puerto());
        {
            std::lock_guard cerrojo(FINAL);
            servidor = std::move(*s);
            SERVIDOR = servidor.get();
        }
        Preparado preparado{compartido, servidor->base(), politica_csp(servidor->puerto())};
        if (servir || pruebas) {
            std::fprintf(stdout, "%s\n", preparado.base.c_str());
            std::fflush(stdout);
        }
        return preparado;
    };

    if (servir) {
        if (!preparar())
            terminar(101);
        // Serves until SIGINT or SIGTERM.
        for (;;)
            ::pause();
    }
    // 5 to 8 in the window, on this thread.
    terminar(ejecutar_ventana(ventana, preparar));
}

}  // namespace vasmir::shell
