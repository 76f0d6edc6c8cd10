// The loopback server on libmicrohttpd: the four security checks before any route, the route table of each
// mode, streamed answers (JSON lines of a command call, blob ranges of `servir_recurso`, a stored document's
// download) and the dialogs.
#include "vasmir/shell/servidor.hpp"

#include <strings.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/recursos.hpp"

namespace vasmir::shell {

namespace {

constexpr std::string_view kTextoPlano = "text/plain; charset=utf-8";

// What a browser shows for a refused page address: most often a tab left open from an earlier start, whose
// token no longer holds. The same fixed text for every refusal, so it tells nothing of the request, the token
// or why it was refused; it runs nothing and loads nothing.
constexpr std::string_view kPaginaProhibida = R"(<!doctype html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vasmir: dirección no válida · address not valid</title>
<style>
body { font: 17px/1.55 system-ui, sans-serif; max-width: 36em; margin: 3em auto; padding: 0 1.2em;
       background: #f5f0e8; color: #2c1810; }
h1 { font-size: 1.3em; }
section + section { margin-top: 2em; padding-top: 1em; border-top: 1px solid #d9cfbd; }
@media (prefers-color-scheme: dark) {
  body { background: #1f1712; color: #efe6d8; }
  section + section { border-top-color: #4a3b30; }
}
</style>
</head>
<body>
<main>
<section lang="es">
<h1>Esta dirección ya no es válida</h1>
<p>La dirección de Vasmir cambia cada vez que el programa se inicia. Abre la dirección que el programa escribió al iniciarse esta vez.</p>
</section>
<section lang="en">
<h1>This address is no longer valid</h1>
<p>Vasmir’s address changes every time the program starts. Open the address the program printed when it started this time.</p>
</section>
</main>
</body>
</html>
)";
constexpr unsigned kDemasiadoGrande = 413;
// The library's own limit: the connections served, and as many again already shut down (pending ones past
// `kConexionesPendientes`) whose threads have not ended yet, so that a burst of new connections never fills it
// with those and refuses a request that carries the token.
constexpr unsigned kLimiteDemonio = 2 * kConexionesMaximas;

// One request's state across the handler's calls.
struct Peticion {
    enum class Ruta { ninguna, ipc, dialogo_abrir, dialogo_guardar, prueba_dialogos };
    Ruta ruta = Ruta::ninguna;
    std::string resto;  // the path after "/{token}/"
    std::string cuerpo;
    std::uint64_t limite = kCuerpoOrden;  // the most body this route takes
    bool sin_espera = false;              // the answer is going out: no time limit until it has
};

// The connections without a whole request head, oldest first, and what the server knows of every connection.
// Past `kConexionesPendientes` the oldest is shut down, so silent connections (or half-sent heads) never fill
// the server: every other connection has passed the token check.
class Pendientes {
public:
    struct Conexion {
        int fd = -1;
        bool pendiente = false;
        std::list<Conexion*>::iterator posicion;
    };

    // A new connection: pending, and the oldest pending one shut down when there are too many.
    Conexion* abrir(int fd) {
        auto* c = new Conexion{};
        c->fd = fd;
        std::lock_guard cerrojo(mutex_);
        poner(c);
        if (lista_.size() > kConexionesPendientes) {
            Conexion* vieja = lista_.front();
            quitar(vieja);
            // The descriptor stays open until the connection is closed (`cerrar`, under this lock): the
            // library sees the end of the stream and closes it.
            ::shutdown(vieja->fd, SHUT_RDWR);
        }
        return c;
    }
    // The connection is gone: forgotten.
    void cerrar(Conexion* c) {
        std::lock_guard cerrojo(mutex_);
        quitar(c);
        delete c;
    }
    // Its request head is complete (and passed the checks).
    void completa(Conexion* c) {
        std::lock_guard cerrojo(mutex_);
        quitar(c);
    }
    // Its request is answered and it stays open for another one.
    void esperando(Conexion* c) {
        std::lock_guard cerrojo(mutex_);
        if (!c->pendiente)
            poner(c);
    }

private:
    void poner(Conexion* c) {
        c->posicion = lista_.insert(lista_.end(), c);
        c->pendiente = true;
    }
    void quitar(Conexion* c) {
        if (!c->pendiente)
            return;
        lista_.erase(c->posicion);
        c->pendiente = false;
    }

    std::mutex mutex_;
    std::list<Conexion*> lista_;
};

// What the server keeps of a connection, from the library's socket context.
Pendientes::Conexion* conexion_de(MHD_Connection* c) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Pendientes::Conexion*>(info->socket_context) : nullptr;
}

// The body limit of a command, as the command table gives it: the large one only for the commands that carry
// a file's bytes.
std::uint64_t limite_de_orden(std::string_view orden) {
    return limite_de_cuerpo(orden);
}

// The answer of one command call as JSON lines, written by the frame and read by the connection's thread,
// which waits for each next piece (the thread is the connection's own).
class SalidaHttp final : public Salida {
public:
    bool mensaje(std::uint64_t canal, std::uint64_t indice, std::string_view json) override {
        return poner(false, fmt::format("{{\"canal\":{},\"indice\":{},\"mensaje\":{}}}\n", canal, indice, json));
    }
    bool fin(std::uint64_t canal, std::uint64_t indice) override {
        return poner(false, fmt::format("{{\"canal\":{},\"fin\":{}}}\n", canal, indice));
    }
    // The envelope goes out as two pieces of its own around the answer's text: a large answer (every fragment
    // of a document) is neither moved nor copied to be wrapped.
    void exito(std::string json) override { poner(true, std::string("{\"ok\":"), std::move(json), std::string("}\n")); }
    void fallo(std::string texto) override {
        poner(true, "{\"error\":" + base::compact_json(base::Json(base::lossy_utf8(texto))) + "}\n");
    }

    // Copies what is pending into `buf`, waiting until there is something or the answer has been written.
    ssize_t leer(char* buf, std::size_t max) {
        std::unique_lock cerrojo(mutex_);
        cv_.wait(cerrojo, [&] { return !piezas_.empty() || terminado_; });
        if (piezas_.empty())
            return MHD_CONTENT_READER_END_OF_STREAM;
        std::size_t n = 0;
        while (n < max && !piezas_.empty()) {
            const std::string& pieza = piezas_.front();
            const std::size_t m = std::min(max - n, pieza.size() - leido_);
            std::memcpy(buf + n, pieza.data() + leido_, m);
            n += m;
            leido_ += m;
            if (leido_ == pieza.size()) {
                piezas_.pop_front();  // a large answer's memory goes as soon as it is sent
                leido_ = 0;
            }
        }
        return static_cast<ssize_t>(n);
    }

    // The client is gone: later writes fail.
    void cerrar() {
        std::lock_guard cerrojo(mutex_);
        cerrada_ = true;
        piezas_.clear();
        leido_ = 0;
    }

private:
    // Queues the pieces in order (the answer's when `ultima`); false once the answer is written or the client
    // is gone.
    template <class... Piezas>
    bool poner(bool ultima, Piezas&&... piezas) {
        std::lock_guard cerrojo(mutex_);
        if (terminado_)
            return false;
        if (ultima)
            terminado_ = true;
        if (cerrada_) {
            cv_.notify_all();
            return false;
        }
        (piezas_.push_back(std::forward<Piezas>(piezas)), ...);
        cv_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> piezas_;  // what is still to go out, in order
    std::size_t leido_ = 0;           // of the first piece
    bool terminado_ = false;
    bool cerrada_ = false;
};

// The shared answer state of a streamed command, kept alive by the response.
struct Flujo {
    std::shared_ptr<SalidaHttp> salida;
};

// The no-op unescape: paths reach the routes raw, and each route decodes what it needs.
size_t sin_escape(void*, struct MHD_Connection*, char* s) {
    return std::strlen(s);
}

class ServidorMhd final : public Servidor {
public:
    explicit ServidorMhd(OpcionesServidor opciones) : opciones_(std::move(opciones)) {}
    ~ServidorMhd() override {
        if (daemon_)
            MHD_stop_daemon(daemon_);
    }

    tl::expected<void, std::string> arrancar() {
        unsigned char bytes[32];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            return tl::unexpected(fmt::format("no hay bytes aleatorios: {}", std::strerror(errno)));
        token_ = base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
        OPENSSL_cleanse(bytes, sizeof bytes);

        // The port asked for when it can be bound (another program may hold it), else one the system picks.
        if (opciones_.puerto != 0 && opciones_.puerto <= 65535)
            daemon_ = empezar(static_cast<std::uint16_t>(opciones_.puerto));
        if (!daemon_)
            daemon_ = empezar(0);
        if (!daemon_)
            return tl::unexpected(std::string("no se pudo abrir el servidor local en 127.0.0.1"));
        const auto* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
        if (!info || info->port == 0)
            return tl::unexpected(std::string("no se pudo saber el puerto del servidor local"));
        puerto_ = info->port;
        host_ = fmt::format("127.0.0.1:{}", puerto_);
        origen_ = "http://" + host_;
        csp_ = politica_csp(puerto_);
        return {};
    }

    unsigned puerto() const override { return puerto_; }
    const std::string& token() const override { return token_; }
    std::string base() const override { return fmt::format("{}/{}/", origen_, token_); }
    void dejar_de_aceptar() override {
        std::lock_guard cerrojo(mutex_);
        if (!daemon_ || quieto_)
            return;
        quieto_ = true;
        const MHD_socket s = MHD_quiesce_daemon(daemon_);
        if (s != MHD_INVALID_SOCKET)
            ::close(s);
    }

private:
    // Starts the library's server on 127.0.0.1:`puerto` (0: a free port); null when it cannot.
    MHD_Daemon* empezar(std::uint16_t puerto) {
        sockaddr_in direccion{};
        direccion.sin_family = AF_INET;
        direccion.sin_port = htons(puerto);
        direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ITC | MHD_USE_POLL, 0, nullptr,
            nullptr, &ServidorMhd::acceso, this, MHD_OPTION_SOCK_ADDR, &direccion, MHD_OPTION_CONNECTION_LIMIT,
            kLimiteDemonio, MHD_OPTION_UNESCAPE_CALLBACK, &sin_escape, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
            &ServidorMhd::completado, this, MHD_OPTION_NOTIFY_CONNECTION, &ServidorMhd::conexion, this,
            MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(opciones_.espera.count()), MHD_OPTION_END);
    }

    static MHD_Result acceso(void* cls, MHD_Connection* c, const char* url, const char* metodo, const char*,
                             const char* datos, size_t* tamano, void** estado_conexion) {
        return static_cast<ServidorMhd*>(cls)->atender(c, url, metodo, datos, tamano, estado_conexion);
    }

    // A request ended: a connection kept open waits for its next request head under the time limit again.
    static void completado(void* cls, MHD_Connection* c, void** estado_conexion, MHD_RequestTerminationCode) {
        auto* servidor = static_cast<ServidorMhd*>(cls);
        auto* p = static_cast<Peticion*>(*estado_conexion);
        if (p && p->sin_espera)
            MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT,
                                      static_cast<unsigned>(servidor->opciones_.espera.count()));
        delete p;
        *estado_conexion = nullptr;
        if (auto* conexion = conexion_de(c))
            servidor->pendientes_.esperando(conexion);
    }

    static void conexion(void* cls, MHD_Connection* c, void** contexto, MHD_ConnectionNotificationCode codigo) {
        auto* servidor = static_cast<ServidorMhd*>(cls);
        if (codigo == MHD_CONNECTION_NOTIFY_STARTED) {
            const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            *contexto = servidor->pendientes_.abrir(info ? info->connect_fd : -1);
        } else if (*contexto) {
            servidor->pendientes_.cerrar(static_cast<Pendientes::Conexion*>(*contexto));
            *contexto = nullptr;
        }
    }

    // From here until its answer has gone out, a request is under no time limit: an answer may be a
    // command's stream, silent while a model loads.
    void sin_espera(MHD_Connection* c, Peticion& p) {
        p.sin_espera = true;
        MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    }

    // Queues an answer; `cabeceras` as given, with the library writing the content-length itself.
    static MHD_Result responder(MHD_Connection* c, unsigned estado, MHD_Response* r,
                                const std::vector<std::pair<std::string, std::string>>& cabeceras) {
        if (!r)
            return MHD_NO;
        for (const auto& [nombre, valor] : cabeceras) {
            // Never a content-length of our own: the library writes it from the response size.
            if (base::ascii_iequals(nombre, "content-length"))
                continue;
            MHD_add_response_header(r, nombre.c_str(), valor.c_str());
        }
        const MHD_Result resultado = MHD_queue_response(c, estado, r);
        MHD_destroy_response(r);
        return resultado;
    }

    static MHD_Result texto(MHD_Connection* c, unsigned estado, std::string_view cuerpo,
                            std::string_view tipo = kTextoPlano, bool cerrar = false) {
        auto* r =
            MHD_create_response_from_buffer(cuerpo.size(), const_cast<char*>(cuerpo.data()), MHD_RESPMEM_MUST_COPY);
        std::vector<std::pair<std::string, std::string>> cabeceras = {
            {"Content-Type", std::string(tipo)}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
        if (cerrar)
            cabeceras.emplace_back("Connection", "close");
        return responder(c, estado, r, cabeceras);
    }

    // A refused request: its body (if any) is never read and its connection ends with the answer. A GET or
    // HEAD, which a browser's tab sends, gets the fixed page saying where Vasmir is now; any other method the
    // text "prohibido".
    static MHD_Result prohibido(MHD_Connection* c, std::string_view metodo) {
        if (metodo != "GET" && metodo != "HEAD")
            return texto(c, MHD_HTTP_FORBIDDEN, "prohibido", kTextoPlano, true);
        auto* r = MHD_create_response_from_buffer(kPaginaProhibida.size(), const_cast<char*>(kPaginaProhibida.data()),
                                                  MHD_RESPMEM_PERSISTENT);
        return responder(c, MHD_HTTP_FORBIDDEN, r,
                         {{"Content-Type", "text/html; charset=utf-8"},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Cache-Control", "no-store"},
                          {"Content-Security-Policy",
                           "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                           "frame-ancestors 'none'"},
                          {"Referrer-Policy", "no-referrer"},
                          {"Connection", "close"}});
    }
    static MHD_Result demasiado_grande(MHD_Connection* c) {
        return texto(c, kDemasiadoGrande, "demasiado grande", kTextoPlano, true);
    }
    static MHD_Result no_encontrado(MHD_Connection* c) { return texto(c, MHD_HTTP_NOT_FOUND, "no encontrado"); }

    // How many times a request header appears.
    static int cuenta(MHD_Connection* c, const char* nombre) {
        struct Cuenta {
            const char* nombre;
            int n = 0;
        } cuenta{nombre};
        MHD_get_connection_values(
            c, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* clave, const char*) -> MHD_Result {
                auto* k = static_cast<Cuenta*>(cls);
                if (clave && strcasecmp(clave, k->nombre) == 0)
                    ++k->n;
                return MHD_YES;
            },
            &cuenta);
        return cuenta.n;
    }

    // Equal texts of the token's length, compared in constant time.
    bool es_token(std::string_view texto) const {
        return texto.size() == token_.size() && CRYPTO_memcmp(texto.data(), token_.data(), token_.size()) == 0;
    }

    // Checks 1 to 4; the path after "/{token}/" when the request passes them.
    std::optional<std::string> admitida(MHD_Connection* c, std::string_view url, std::string_view metodo) const {
        if (metodo == "OPTIONS")
            return std::nullopt;
        // 1. The path starts with "/{token}/".
        if (url.size() < token_.size() + 2 || url[0] != '/' || url[token_.size() + 1] != '/' ||
            !es_token(url.substr(1, token_.size())))
            return std::nullopt;
        std::string resto(url.substr(token_.size() + 2));
        // 2. The Host is exactly ours, sent once.
        const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (!host || host_ != host || cuenta(c, MHD_HTTP_HEADER_HOST) != 1)
            return std::nullopt;
        // 3. No Origin, our own, or the app's on the desktop's `qorv` route.
        const char* origen = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
        if (origen) {
            const bool propio = origen_ == origen;
            const bool app =
                !opciones_.servir && resto.starts_with("qorv/") && std::string_view(origen) == "vasmir://app";
            if ((!propio && !app) || cuenta(c, "Origin") != 1)
                return std::nullopt;
        }
        // 4. A POST carries the token in its header: a page elsewhere cannot send it without a preflight.
        if (metodo == "POST") {
            const char* cabecera = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Vasmir-Token");
            if (!cabecera || !es_token(cabecera))
                return std::nullopt;
        }
        return resto;
    }

    MHD_Result atender(MHD_Connection* c, const char* url, const char* metodo_c, const char* datos, size_t* tamano,
                       void** estado_conexion) {
        const std::string_view metodo(metodo_c);
        auto* p = static_cast<Peticion*>(*estado_conexion);
        if (!p) {
            // The head is complete: the checks run now, before any of the body is read.
            if (auto* conexion = conexion_de(c))
                pendientes_.completa(conexion);
            auto resto = admitida(c, url, metodo);
            if (!resto)
                return prohibido(c, metodo);
            p = new Peticion{};
            p->resto = std::move(*resto);
            *estado_conexion = p;
            const std::string_view r = p->resto;
            if (metodo == "POST") {
                if (opciones_.servir && r.starts_with("ipc/")) {
                    p->ruta = Peticion::Ruta::ipc;
                    p->limite = limite_de_orden(base::percent_decode_lossy(r.substr(4)));
                } else if (opciones_.servir && r == "dialogo/abrir") {
                    p->ruta = Peticion::Ruta::dialogo_abrir;
                } else if (opciones_.servir && r == "dialogo/guardar") {
                    p->ruta = Peticion::Ruta::dialogo_guardar;
                } else if (opciones_.cola && r == "prueba/dialogos") {
                    p->ruta = Peticion::Ruta::prueba_dialogos;
                }
            }
            if (p->ruta == Peticion::Ruta::ninguna)
                return sin_cuerpo(c, metodo, *p);
            // A body announced over the route's limit is refused before it is read; one within it gets its
            // room at once, so the text never grows by copies.
            const char* longitud = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (longitud) {
                const std::uint64_t anunciada = std::strtoull(longitud, nullptr, 10);
                if (anunciada > p->limite)
                    return demasiado_grande(c);
                p->cuerpo.reserve(static_cast<std::size_t>(anunciada));
            }
            return MHD_YES;
        }
        if (*tamano > 0) {
            // A body sent without its length (chunked) that passes the limit ends the connection: nothing
            // more of it is read or kept.
            if (*tamano > p->limite - p->cuerpo.size()) {
                std::string().swap(p->cuerpo);
                return MHD_NO;
            }
            p->cuerpo.append(datos, *tamano);
            *tamano = 0;
            return MHD_YES;
        }
        sin_espera(c, *p);
        return con_cuerpo(c, *p);
    }

    // Routes that take no body: `qorv`, a stored document's download, nativo.js and the assets.
    MHD_Result sin_cuerpo(MHD_Connection* c, std::string_view metodo, Peticion& p) {
        const std::string_view r = p.resto;
        const bool lectura = metodo == "GET" || metodo == "HEAD";
        // A download stays under the time limit while it is sent: one whose client reads nothing for that
        // long is ended, and its thread and file are let go.
        if (opciones_.servir && lectura && r.starts_with("documento/"))
            return documento(c, r.substr(10));
        // Any other answer goes out under no limit: a media element stops reading while it has enough.
        sin_espera(c, p);
        if (r.starts_with("qorv/"))
            return recurso(c, r.substr(5));
        if (!opciones_.servir || !lectura)
            return no_encontrado(c);
        if (!opciones_.activos)
            return no_encontrado(c);
        std::vector<std::pair<std::string, std::string>> cabeceras = {{"X-Content-Type-Options", "nosniff"},
                                                                      {"Referrer-Policy", "no-referrer"}};
        if (r == "nativo.js") {
            const std::string js = texto_nativo(base());
            cabeceras.emplace_back("Content-Type", "text/javascript; charset=utf-8");
            cabeceras.emplace_back("Cache-Control", "no-store");
            return responder(
                c, MHD_HTTP_OK,
                MHD_create_response_from_buffer(js.size(), const_cast<char*>(js.data()), MHD_RESPMEM_MUST_COPY),
                cabeceras);
        }
        auto activo = opciones_.activos->buscar(r, [](std::string_view ruta) {
            std::fprintf(stderr, "aviso: ningún recurso en «%.*s»; se sirve la página\n", static_cast<int>(ruta.size()),
                         ruta.data());
        });
        if (!activo)
            return no_encontrado(c);
        cabeceras.emplace_back("Content-Type", activo->tipo);
        if (activo->tipo.starts_with("text/html"))
            cabeceras.emplace_back("Content-Security-Policy", csp_);
        // The table outlives the server: its bytes are sent without a copy.
        return responder(c, MHD_HTTP_OK,
                         MHD_create_response_from_buffer(activo->bytes.size(), const_cast<char*>(activo->bytes.data()),
                                                         MHD_RESPMEM_PERSISTENT),
                         cabeceras);
    }

    // An answer whose body `fuente` hands over piece by piece, in the connection's thread as it is sent. A
    // piece that cannot be read, or a source that ends before its length, drops the connection: the library
    // would otherwise wait for bytes that never come.
    template <typename Fuente>
    static MHD_Response* de_fuente(std::unique_ptr<Fuente> fuente) {
        auto* propia = fuente.release();
        auto* r = MHD_create_response_from_callback(
            propia->longitud(), kPiezaRecurso,
            [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
                auto leido = static_cast<Fuente*>(cls)->leer(pos, std::span<char>(buf, max));
                if (!leido || *leido == 0)
                    return MHD_CONTENT_READER_END_WITH_ERROR;
                return static_cast<ssize_t>(*leido);
            },
            propia, [](void* cls) { delete static_cast<Fuente*>(cls); });
        if (!r)
            delete propia;
        return r;
    }

    // A `qorv` resource through `servir_recurso`, its blob streamed piece by piece.
    MHD_Result recurso(MHD_Connection* c, std::string_view ruta) {
        if (!opciones_.estado)
            return texto(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "error");
        const char* rango = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
        RespuestaRecurso respuesta;
        try {
            respuesta =
                servir_recurso(*opciones_.estado, ruta, rango ? std::optional<std::string_view>(rango) : std::nullopt,
                               opciones_.servir ? std::string_view(origen_) : std::string_view("vasmir://app"));
        } catch (...) {
            respuesta = respuesta_texto(500, "error");
        }
        MHD_Response* r = respuesta.fuente ? de_fuente(std::move(respuesta.fuente))
                                           : MHD_create_response_from_buffer(
                                                 respuesta.texto.size(), respuesta.texto.data(), MHD_RESPMEM_MUST_COPY);
        return responder(c, static_cast<unsigned>(respuesta.estado), r, respuesta.cabeceras);
    }

    // A library entry's stored file as a download, read-only: how a browser without file dialogs saves a copy
    // of a document. Under `--servir` only, behind the same checks as every route.
    MHD_Result documento(MHD_Connection* c, std::string_view id) {
        if (!opciones_.estado)
            return texto(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "error");
        const char* rango = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
        DescargaDocumento d = servir_documento(*opciones_.estado, id,
                                               rango ? std::optional<std::string_view>(rango) : std::nullopt, origen_);
        MHD_Response* r = d.fuente
                              ? de_fuente(std::move(d.fuente))
                              : MHD_create_response_from_buffer(d.texto.size(), d.texto.data(), MHD_RESPMEM_MUST_COPY);
        return responder(c, static_cast<unsigned>(d.estado), r, d.cabeceras);
    }

    // Routes with a body: the command calls, the dialogs and the test queue.
    MHD_Result con_cuerpo(MHD_Connection* c, Peticion& p) {
        switch (p.ruta) {
            case Peticion::Ruta::ipc:
                return llamada(c, p);
            case Peticion::Ruta::dialogo_abrir: {
                auto rutas = opciones_.cola ? opciones_.cola->abrir() : std::nullopt;
                base::Json ok = nullptr;
                if (rutas) {
                    ok = base::Json::array();
                    for (auto& ruta : *rutas)
                        ok.push_back(base::lossy_utf8(ruta));
                }
                return texto(c, MHD_HTTP_OK, base::compact_json(base::Json{{"ok", ok}}) + "\n", "application/json");
            }
            case Peticion::Ruta::dialogo_guardar: {
                auto ruta = opciones_.cola ? opciones_.cola->guardar() : std::nullopt;
                base::Json ok = nullptr;
                if (ruta) {
                    if (opciones_.estado)
                        conceder_ruta_guardar(*opciones_.estado, *ruta);
                    ok = base::lossy_utf8(*ruta);
                }
                return texto(c, MHD_HTTP_OK, base::compact_json(base::Json{{"ok", ok}}) + "\n", "application/json");
            }
            case Peticion::Ruta::prueba_dialogos:
                if (auto error = opciones_.cola->llenar(p.cuerpo))
                    return texto(c, MHD_HTTP_BAD_REQUEST, *error);
                return texto(c, MHD_HTTP_OK, "{}", "application/json");
            case Peticion::Ruta::ninguna:
                break;
        }
        return no_encontrado(c);
    }

    // A command call: its answer streams as JSON lines while the body runs.
    MHD_Result llamada(MHD_Connection* c, Peticion& p) {
        const std::string orden = base::percent_decode_lossy(std::string_view(p.resto).substr(4));
        const char* tipo = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        const bool bytes = tipo && base::ascii_lower(tipo).starts_with("application/octet-stream");
        auto salida = std::make_shared<SalidaHttp>();
        Argumentos argumentos = bytes ? Argumentos::de_bytes() : Argumentos::de_json(std::move(p.cuerpo));
        if (!despachar_comando(orden, std::move(argumentos), salida))
            salida->fallo(texto_orden_no_encontrada(orden));
        auto* flujo = new Flujo{salida};
        auto* r = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 64 * 1024,
            [](void* cls, uint64_t, char* buf, size_t max) { return static_cast<Flujo*>(cls)->salida->leer(buf, max); },
            flujo,
            [](void* cls) {
                auto* f = static_cast<Flujo*>(cls);
                f->salida->cerrar();
                delete f;
            });
        if (!r) {
            delete flujo;
            return MHD_NO;
        }
        return responder(c, MHD_HTTP_OK, r,
                         {{"Content-Type", "application/x-ndjson; charset=utf-8"},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Cache-Control", "no-store"}});
    }

    OpcionesServidor opciones_;
    MHD_Daemon* daemon_ = nullptr;
    std::string token_;
    unsigned puerto_ = 0;
    std::string host_;
    std::string origen_;
    std::string csp_;
    std::mutex mutex_;
    bool quieto_ = false;
    Pendientes pendientes_;
};

}  // namespace

tl::expected<std::unique_ptr<Servidor>, std::string> Servidor::iniciar(OpcionesServidor opciones) {
    auto servidor = std::make_unique<ServidorMhd>(std::move(opciones));
    if (auto r = servidor->arrancar(); !r)
        return tl::unexpected(r.error());
    return servidor;
}

}  // namespace vasmir::shell
