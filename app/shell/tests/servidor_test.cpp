// The loopback server in process: `qorv` answers replayed against `servir_recurso`, the desktop's route table,
// the test queue's path checks and the dialogs, and a command's JSON lines in the frame's order.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "fixtures.hpp"
#include "http_crudo.hpp"
#include "qorv/writer.hpp"
#include "vasmir/argumentos.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/llamada.hpp"
#include "vasmir/recursos.hpp"
#include "vasmir/shell/servidor.hpp"

const vasmir::shell::TablaComprimida& tabla_prueba();

namespace {

using shell_pruebas::enviar;
using shell_pruebas::peticion;
using shell_pruebas::RespuestaHttp;
using vasmir::shell::Servidor;

// The program sets its allocator up before any thread starts; so does this process, whose server's memory is
// measured as the program's.
[[maybe_unused]] const bool kAsignadorAjustado = (vasmir::ajustar_asignador(), true);

std::string imagen(const std::vector<std::array<std::string, 3>>& blobs) {
    return pruebas::imagen_con_blobs(blobs);
}

// The whole body of a handler's answer.
std::string cuerpo(vasmir::RespuestaRecurso& r) {
    if (!r.fuente)
        return r.texto;
    std::string out(r.fuente->longitud(), '\0');
    std::size_t hecho = 0;
    while (hecho < out.size()) {
        auto n = r.fuente->leer(hecho, std::span<char>(out.data() + hecho, out.size() - hecho));
        if (!n || *n == 0)
            break;
        hecho += *n;
    }
    return out;
}

class ServidorLocal : public pruebas::ConDatos {
protected:
    ServidorLocal() : activos(tabla_prueba()) {
        estado = std::shared_ptr<vasmir::Estado>(arrancar());
        const std::string bytes = imagen({{"ref", "image/png", "0123456789"},
                                          {"a/b", "image/png", "ab"},
                                          {"página 1", "image/png", "pag"},
                                          {"vacio", "audio/ogg", ""},
                                          {"html", "text/html", "<b>x</b>"},
                                          {"grande", "video/mp4", std::string(600000, 'v') + "fin"}});
        const std::string ruta = tmp.file("doc.qorv");
        testkit::write_file(ruta, bytes);
        vasmir::Entrada e;
        e.id = id = base::sha256_hex(bytes);
        e.ruta = ruta;
        vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.push_back(e);
        vasmir::registrar_estado(estado);
    }
    ~ServidorLocal() override {
        servidor.reset();
        vasmir::quitar_sustitutos();
        vasmir::registrar_estado(nullptr);
    }

    // Starts a server: `servir` for the `--servir` table, `pruebas` for the test queue.
    void levantar(bool servir, bool pruebas, std::chrono::seconds espera = vasmir::shell::kEsperaPeticion) {
        cola = pruebas ? std::make_shared<vasmir::shell::ColaDialogos>() : nullptr;
        auto s = Servidor::iniciar({servir, estado, &activos, cola, espera});
        ASSERT_TRUE(s.has_value()) << s.error();
        servidor = std::move(*s);
        raiz = "/" + servidor->token() + "/";
    }

    RespuestaHttp pedir(std::string_view metodo, const std::string& ruta, const std::string& extra = "",
                        const std::string& cuerpo = "") {
        return enviar(servidor->puerto(), peticion(metodo, raiz + ruta, servidor->puerto(), extra, cuerpo));
    }
    // A POST with the token header.
    RespuestaHttp publicar(const std::string& ruta, const std::string& cuerpo, const std::string& extra = "") {
        return pedir("POST", ruta, "X-Vasmir-Token: " + servidor->token() + "\r\n" + extra, cuerpo);
    }

    vasmir::shell::Activos activos;
    std::shared_ptr<vasmir::Estado> estado;
    std::shared_ptr<vasmir::shell::ColaDialogos> cola;
    std::unique_ptr<Servidor> servidor;
    std::string raiz;
    std::string id;
};

// Every path and range answers over HTTP what the handler answers: status, each of its headers with its
// value (content-length once, written by the server from the body), and the bytes.
TEST_F(ServidorLocal, ResourcesAnswerWhatTheHandlerAnswers) {
    const std::vector<std::string> rutas = {"",
                                            "/",
                                            id,
                                            "/" + id + "/ref",
                                            id + "/a/b",
                                            id + "/",
                                            id + "%2Fref",
                                            id + "/a%252Fb",
                                            id + "/a%2Fb",
                                            id + "/p%25C3%25A1gina%25201",
                                            id + "/ref?v=2",
                                            id + "/ref%3Fv=2",
                                            id + "/nada",
                                            id + "/REF",
                                            std::string(64, 'f') + "/ref",
                                            id + "/%zz%4",
                                            "%ff/ref",
                                            id + "/html",
                                            id + "/vacio",
                                            id + "/grande"};
    const std::vector<std::optional<std::string>> rangos = {std::nullopt,    "bytes=0-0",
                                                            "bytes=9-",      "bytes=0-1000",
                                                            "bytes=+2-+4",   "bytes=10-",
                                                            "bytes=5-2",     "bytes=-3",
                                                            "bytes=0-1,4-5", "Bytes=0-1",
                                                            "bytes=1",       "bytes=1-2\xc3\xb1",
                                                            "bytes=599990-", "bytes=0-18446744073709551615"};
    for (const bool servir : {false, true}) {
        levantar(servir, false);
        const std::string origen = servir ? fmt::format("http://127.0.0.1:{}", servidor->puerto()) : "vasmir://app";
        for (const auto& ruta : rutas) {
            for (const auto& rango : rangos) {
                SCOPED_TRACE(fmt::format("{} path \"{}\" range \"{}\"", servir ? "--servir" : "desktop", ruta,
                                         rango.value_or("(none)")));
                auto directa = vasmir::servir_recurso(*estado, ruta, rango, origen);
                auto http = pedir("GET", "qorv/" + ruta, rango ? "Range: " + *rango + "\r\n" : "");
                EXPECT_EQ(http.estado, directa.estado);
                for (const auto& [nombre, valor] : directa.cabeceras)
                    EXPECT_EQ(http.todas(nombre), std::vector<std::string>{valor}) << nombre;
                EXPECT_EQ(http.todas("access-control-allow-origin").size(), directa.fuente ? 1u : 0u);
                EXPECT_EQ(http.cuerpo, cuerpo(directa));
            }
        }
    }
}

// On the desktop the server holds only `qorv` (and, in test mode, the dialog queue); the app's origin is
// allowed on `qorv` only.
TEST_F(ServidorLocal, DesktopRouteTable) {
    levantar(false, false);
    const std::string app = "Origin: vasmir://app\r\n";
    struct Caso {
        std::string metodo, ruta, extra, cuerpo;
        int estado;
    } casos[] = {
        {"POST", "ipc/iniciar", "", "{}", 404},
        {"POST", "dialogo/abrir", "", "{}", 404},
        {"POST", "prueba/dialogos", "", "{}", 404},
        {"GET", "", "", "", 404},
        {"GET", "index.html", "", "", 404},
        {"GET", "nativo.js", "", "", 404},
        {"GET", "qorv/" + id + "/ref", app, "", 200},
        {"GET", "qorv/" + id + "/ref", "Origin: http://evil.example\r\n", "", 403},
        {"GET", "qorv/" + id + "/ref", "Origin: vasmir://app.evil\r\n", "", 403},
        {"GET", "index.html", app, "", 403},
        {"POST", "ipc/iniciar", app, "{}", 403},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.metodo + " " + c.ruta + " " + c.extra);
        auto r = c.metodo == "POST" ? publicar(c.ruta, c.cuerpo, c.extra) : pedir(c.metodo, c.ruta, c.extra);
        EXPECT_EQ(r.estado, c.estado);
        if (c.estado == 403) {
            EXPECT_EQ(r.cabecera("content-type"),
                      c.metodo == "GET" ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
            if (c.metodo != "GET") {
                EXPECT_EQ(r.cuerpo, "prohibido");
            }
        }
    }
    EXPECT_EQ(pedir("GET", "qorv/" + id + "/ref", app).cabecera("access-control-allow-origin"), "vasmir://app");

    // In test mode the queue exists on the desktop too, for tests over HTTP, never for the page.
    levantar(false, true);
    EXPECT_EQ(publicar("prueba/dialogos", "{}").estado, 200);
    EXPECT_EQ(publicar("prueba/dialogos", "{}", app).estado, 403);
    EXPECT_EQ(pedir("OPTIONS", "prueba/dialogos", app).estado, 403);
}

// A tab left open from an earlier start asks the same port with the old token: a browser's GET gets a short
// page in both languages saying the address changes at every start, still 403, the same page for every
// refusal (it tells nothing of the request) and holding no token; any other method gets "prohibido".
TEST_F(ServidorLocal, AnOldAddressGetsAPageSayingWhereToGo) {
    levantar(true, false);
    const std::string viejo = servidor->token();
    const unsigned puerto_viejo = servidor->puerto();
    servidor.reset();
    // The next start asks for the same port, as `--servir` does.
    auto s = Servidor::iniciar({true, estado, &activos, nullptr, vasmir::shell::kEsperaPeticion, puerto_viejo});
    ASSERT_TRUE(s.has_value()) << s.error();
    servidor = std::move(*s);
    const unsigned puerto = servidor->puerto();
    const std::string nuevo = servidor->token();
    ASSERT_NE(viejo, nuevo);
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", puerto);
    const auto cruda = [&](std::string_view metodo, const std::string& ruta, const std::string& cabeceras) {
        return fmt::format("{} {} HTTP/1.1\r\nConnection: close\r\n{}\r\n", metodo, ruta, cabeceras);
    };
    const std::string paginas[] = {
        cruda("GET", "/" + viejo + "/", host),
        cruda("GET", "/" + viejo + "/qorv/" + id + "/ref", host),
        cruda("GET", "/", host),
        cruda("GET", "/" + nuevo + "/", "Host: evil.example\r\n"),
        cruda("GET", "/" + nuevo + "/qorv/" + id + "/ref", host + "Origin: http://evil.example\r\n"),
    };
    std::string primera;
    for (const std::string& peticion : paginas) {
        SCOPED_TRACE(peticion);
        auto r = enviar(puerto, peticion);
        EXPECT_EQ(r.estado, 403);
        EXPECT_EQ(r.cabecera("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.cabecera("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.cabecera("cache-control"), "no-store");
        EXPECT_EQ(r.cabecera("referrer-policy"), "no-referrer");
        EXPECT_TRUE(r.cabecera("content-security-policy").value_or("").starts_with("default-src 'none'"));
        EXPECT_TRUE(r.todas("access-control-allow-origin").empty());
        EXPECT_NE(r.cuerpo.find("cambia cada vez que el programa se inicia"), std::string::npos) << r.cuerpo;
        EXPECT_NE(r.cuerpo.find("changes every time the program starts"), std::string::npos) << r.cuerpo;
        EXPECT_EQ(r.cuerpo.find(nuevo), std::string::npos);
        EXPECT_EQ(r.cuerpo.find(viejo), std::string::npos);
        EXPECT_EQ(r.cuerpo.find(std::to_string(puerto)), std::string::npos);
        EXPECT_EQ(r.cuerpo.find("<script"), std::string::npos);
        if (primera.empty())
            primera = r.cuerpo;
        EXPECT_EQ(r.cuerpo, primera);
    }

    auto cabeza = enviar(puerto, cruda("HEAD", "/" + viejo + "/", host));
    EXPECT_EQ(cabeza.estado, 403);
    EXPECT_EQ(cabeza.cabecera("content-type"), "text/html; charset=utf-8");
    auto orden = enviar(
        puerto, peticion("POST", "/" + viejo + "/ipc/iniciar", puerto, "X-Vasmir-Token: " + viejo + "\r\n", "{}"));
    EXPECT_EQ(orden.estado, 403);
    EXPECT_EQ(orden.cabecera("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(orden.cuerpo, "prohibido");
}

// Under --servir an entry's stored file comes down as an attachment, the same bytes and headers the handler
// answers, behind the path's token, the Host and the Origin checks; it is read-only and absent on the desktop.
TEST_F(ServidorLocal, StoredDocumentDownload) {
    levantar(true, false);
    const std::string origen = fmt::format("http://127.0.0.1:{}", servidor->puerto());
    const std::string todo = testkit::read_file(tmp.file("doc.qorv"));
    auto r = pedir("GET", "documento/" + id);
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.cuerpo, todo);
    auto directa = vasmir::servir_documento(*estado, id, std::nullopt, origen);
    for (const auto& [nombre, valor] : directa.cabeceras)
        EXPECT_EQ(r.todas(nombre), std::vector<std::string>{valor}) << nombre;
    EXPECT_EQ(r.cabecera("content-disposition").value_or("").rfind("attachment; ", 0), 0u);

    auto parte = pedir("GET", "documento/" + id, "Range: bytes=3-6\r\n");
    EXPECT_EQ(parte.estado, 206);
    EXPECT_EQ(parte.cuerpo, todo.substr(3, 4));
    auto cabeza = pedir("HEAD", "documento/" + id);
    EXPECT_EQ(cabeza.estado, 200);
    EXPECT_EQ(cabeza.cuerpo, "");

    struct Caso {
        std::string metodo, ruta, extra;
        int estado;
    } casos[] = {
        {"GET", "documento/" + std::string(64, 'f'), "", 404},
        {"GET", "documento/" + id + "/x", "", 404},
        {"GET", "documento/", "", 404},
        {"POST", "documento/" + id, "", 404},
        {"GET", "documento/" + id, "Origin: http://evil.example\r\n", 403},
        {"GET", "documento/" + id, "Origin: " + origen + "\r\n", 200},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.metodo + " " + c.ruta + " " + c.extra);
        auto respuesta = c.metodo == "POST" ? publicar(c.ruta, "", c.extra) : pedir(c.metodo, c.ruta, c.extra);
        EXPECT_EQ(respuesta.estado, c.estado);
    }
    // Another token in the path, or a foreign Host: refused before any route.
    const std::string otro = std::string(servidor->token().size(), '0');
    EXPECT_EQ(enviar(servidor->puerto(), peticion("GET", "/" + otro + "/documento/" + id, servidor->puerto())).estado,
              403);
    EXPECT_EQ(pedir("GET", "documento/" + id, "Host: evil.example\r\n").estado, 403);

    levantar(false, false);
    EXPECT_EQ(pedir("GET", "documento/" + id).estado, 404);
}

// The queue takes absolute paths whose parent resolves inside the temporary folder, and the dialogs answer
// from it in order, then as cancelled; a save path is granted for one write.
TEST_F(ServidorLocal, DialogQueue) {
    levantar(true, true);
    const std::string carpeta = std::filesystem::canonical(tmp.path()).string();
    std::filesystem::create_directory(carpeta + "/sub");
    std::filesystem::create_directory_symlink("/", carpeta + "/fuera");
    const std::string fuera = std::string(vasmir::shell::kRutaFuera);
    struct Caso {
        std::string cuerpo;
        int estado;
        std::string respuesta;
    } casos[] = {
        {R"({"guardar":["/etc/vasmir-x"]})", 400, fuera},
        {R"({"guardar":[")" + carpeta + R"(/sub/../x"]})", 400, fuera},
        {R"({"guardar":[")" + carpeta + R"(/./x"]})", 400, fuera},
        {R"({"guardar":["x.qorv"]})", 400, fuera},
        {R"({"guardar":[")" + carpeta + R"(/fuera/etc/x"]})", 400, fuera},
        {R"({"guardar":[")" + carpeta + R"(/no-existe/x"]})", 400, fuera},
        {R"({"abrir":[[")" + carpeta + R"(/a", "/etc/passwd"]]})", 400, fuera},
        {R"({"abrir":"x"})", 400, "Cuerpo no válido."},
        {"no es json", 400, "Cuerpo no válido."},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.cuerpo);
        auto r = publicar("prueba/dialogos", c.cuerpo);
        EXPECT_EQ(r.estado, c.estado);
        EXPECT_EQ(r.cuerpo, c.respuesta);
    }
    // Nothing of a refused body was queued.
    EXPECT_EQ(publicar("dialogo/guardar", "{}").cuerpo, "{\"ok\":null}\n");

    const std::string a = carpeta + "/a", b = carpeta + "/sub/b";
    ASSERT_EQ(
        publicar("prueba/dialogos", fmt::format(R"({{"abrir":[["{}","{}"],null],"guardar":["{}"]}})", a, b, b)).estado,
        200);
    EXPECT_EQ(publicar("dialogo/abrir", "{}").cuerpo, fmt::format("{{\"ok\":[\"{}\",\"{}\"]}}\n", a, b));
    EXPECT_EQ(publicar("dialogo/abrir", "{}").cuerpo, "{\"ok\":null}\n");
    EXPECT_EQ(publicar("dialogo/abrir", "{}").cuerpo, "{\"ok\":null}\n");
    EXPECT_EQ(publicar("dialogo/guardar", "{}").cuerpo, fmt::format("{{\"ok\":\"{}\"}}\n", b));
    EXPECT_EQ(vasmir::tomar(estado->rutas_guardar, "rutas")->count(b), 1u);

    // Without test mode the dialogs under --servir always answer as cancelled.
    levantar(true, false);
    EXPECT_EQ(publicar("dialogo/guardar", "{}").cuerpo, "{\"ok\":null}\n");
    EXPECT_EQ(publicar("dialogo/abrir", "{}").cuerpo, "{\"ok\":null}\n");
    EXPECT_EQ(publicar("prueba/dialogos", "{}").estado, 404);
}

// A temporary folder that is the root (or a link to it) would admit every path: the queue is not made, and no
// path passes the check against it.
TEST(DialogosDePrueba, TemporaryFolderAtTheRootRefused) {
    testkit::TempDir tmp;
    const std::string carpeta = std::filesystem::canonical(tmp.path()).string();
    std::filesystem::create_directory_symlink("/", carpeta + "/raiz");
    struct Caso {
        std::string temporal;
        bool cola;
        std::vector<std::pair<std::string, bool>> rutas;
    } casos[] = {
        {carpeta, true, {{carpeta + "/x", true}, {"/etc/x", false}, {"/x", false}}},
        {"/", false, {{"/etc/x", false}, {"/x", false}, {carpeta + "/x", false}}},
        {carpeta + "/raiz", false, {{"/etc/x", false}, {carpeta + "/x", false}}},
        {carpeta + "/raiz/.", false, {{"/etc/x", false}}},
        {carpeta + "/no-existe", false, {{carpeta + "/no-existe/x", false}}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.temporal);
        EXPECT_EQ(vasmir::shell::cola_de_pruebas(c.temporal) != nullptr, c.cola);
        for (const auto& [ruta, valida] : c.rutas)
            EXPECT_EQ(vasmir::shell::ruta_de_prueba_valida(ruta, c.temporal), valida) << ruta;
    }
}

// A call's channel messages and end mark come before its answer, as JSON lines; a byte payload reaches the
// frame as one.
TEST_F(ServidorLocal, CommandLinesInTheFramesOrder) {
    levantar(true, false);
    vasmir::sustituir_cuerpo("importar", [](vasmir::Estado&, vasmir::Llamada& l) -> vasmir::Resultado {
        for (std::uint64_t i = 0; i < 3; ++i)
            vasmir::emitir_progreso(l.canales().front(), {"importar", i, 3, std::nullopt});
        return vasmir::Valor(base::Json(7));
    });
    auto r = publicar("ipc/importar", R"({"rutas":[],"canal":"__CHANNEL__:12"})");
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(shell_pruebas::lineas(r.cuerpo),
              (std::vector<std::string>{R"({"canal":12,"indice":0,"mensaje":{"fase":"importar","hecho":0,"total":3}})",
                                        R"({"canal":12,"indice":1,"mensaje":{"fase":"importar","hecho":1,"total":3}})",
                                        R"({"canal":12,"indice":2,"mensaje":{"fase":"importar","hecho":2,"total":3}})",
                                        R"({"canal":12,"fin":3})", R"({"ok":7})"}));
    EXPECT_EQ(r.cabecera("content-length"), std::nullopt);

    auto nada = publicar("ipc/nada", "{}");
    EXPECT_EQ(shell_pruebas::lineas(nada.cuerpo), std::vector<std::string>{R"({"error":"Command nada not found"})"});
    // `biblioteca` takes no arguments: a byte payload is refused by the frame, not read as JSON.
    auto bytes = publicar("ipc/importar", "\x01\x02", "Content-Type: application/octet-stream\r\n");
    auto json = publicar("ipc/importar", "\x01\x02");
    EXPECT_NE(bytes.cuerpo, json.cuerpo);
    EXPECT_TRUE(bytes.cuerpo.starts_with("{\"error\":")) << bytes.cuerpo;
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// A connection that sends `envio` and then nothing more; -1 when it cannot connect.
int conectar_y_callar(unsigned puerto, std::string_view envio) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in direccion{};
    direccion.sin_family = AF_INET;
    direccion.sin_port = htons(static_cast<std::uint16_t>(puerto));
    direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion) != 0) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    if (!envio.empty())
        ::send(s, envio.data(), envio.size(), MSG_NOSIGNAL);
    return s;
}

// How many of `sockets` the server has not closed by `hasta` (an end of stream or a reset seen on each), or
// as soon as no more than `quedar` are left open. Each is looked at once at least, even past `hasta`.
std::size_t abiertas_en(const std::vector<int>& sockets, Reloj::time_point hasta, std::size_t quedar = 0) {
    std::vector<bool> cerrada(sockets.size(), false);
    std::size_t quedan = sockets.size();
    for (bool primera = true; quedan > quedar && (primera || Reloj::now() < hasta); primera = false) {
        std::vector<pollfd> esperas;
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (!cerrada[i])
                esperas.push_back({sockets[i], POLLIN, 0});
        if (::poll(esperas.data(), esperas.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0, j = 0; i < sockets.size(); ++i) {
            if (cerrada[i])
                continue;
            if (esperas[j++].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(sockets[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                cerrada[i] = true;
                --quedan;
            }
        }
    }
    return quedan;
}

// This process's resident memory in bytes: the field "VmRSS" (now) or "VmHWM" (its peak since the last
// `reiniciar_pico`) of /proc/self/status.
std::uint64_t memoria(std::string_view campo) {
    std::ifstream estado("/proc/self/status");
    std::string linea;
    while (std::getline(estado, linea))
        if (linea.starts_with(campo) && linea.size() > campo.size() && linea[campo.size()] == ':')
            return std::stoull(linea.substr(campo.size() + 1)) * 1024;
    return 0;
}
void reiniciar_pico() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The address sanitizer's allocator (red zones, freed memory held back) says nothing of the program's own
// memory: peaks are compared in the plain build only.
#if defined(VASMIR_ASAN)
constexpr bool kMemoriaMedible = false;
#else
constexpr bool kMemoriaMedible = true;
#endif

// The most an answer may take while the server is flooded: 2 s, longer in the sanitizer build, whose
// threads start slowly. A bound for failure, not a measurement.
constexpr auto kPlazoRespuesta = kMemoriaMedible ? 2s : 10s;
// The most the server may take to close the connections it shuts at once: about a second, longer in the
// sanitizer build. A bound for failure, not a measurement.
constexpr auto kPlazoCierre = kMemoriaMedible ? 1s : 5s;

// A request body made on the fly: `prefijo`, `unidad` repeated `veces` times, `sufijo`.
struct CuerpoGenerado {
    std::string prefijo, unidad, sufijo;
    std::uint64_t veces = 0;

    std::uint64_t longitud() const { return prefijo.size() + unidad.size() * veces + sufijo.size(); }

    // Its pieces in order, about `tamano` bytes each (as chunks when `trozos`, then the last chunk); then "".
    std::function<std::string()> piezas(bool trozos, std::size_t tamano = 1u << 20) const {
        struct Marcha {
            CuerpoGenerado cuerpo;
            bool trozos = false;
            int paso = 0;  // 0 prefix, 1 units, 2 suffix, 3 last chunk, 4 done
            std::uint64_t hechas = 0;
            std::string lote;  // as many units as make about 1 MiB
        };
        auto m = std::make_shared<Marcha>();
        m->cuerpo = *this;
        m->trozos = trozos;
        for (std::uint64_t i = 0; i < std::max<std::size_t>(1, tamano / unidad.size()); ++i)
            m->lote += unidad;
        return [m]() -> std::string {
            std::string pieza;
            while (pieza.empty() && m->paso < 3) {
                if (m->paso == 0) {
                    pieza = m->cuerpo.prefijo;
                    m->paso = 1;
                } else if (m->paso == 1 && m->hechas < m->cuerpo.veces) {
                    const std::uint64_t n =
                        std::min<std::uint64_t>(m->lote.size() / m->cuerpo.unidad.size(), m->cuerpo.veces - m->hechas);
                    pieza = m->lote.substr(0, n * m->cuerpo.unidad.size());
                    m->hechas += n;
                } else {
                    pieza = m->cuerpo.sufijo;
                    m->paso = 2 + 1;
                }
            }
            if (pieza.empty()) {
                if (m->paso == 3 && m->trozos) {
                    m->paso = 4;
                    return "0\r\n\r\n";
                }
                return "";
            }
            return m->trozos ? fmt::format("{:x}\r\n{}\r\n", pieza.size(), pieza) : pieza;
        };
    }
};

// Connections that send nothing, or stop inside their request head, never keep a request that carries the
// token from being answered at once. More of them than the library itself takes are closed at once but for
// the newest few waiting for their head, and those within the time limit of an incomplete request. Each case
// has a server of its own, so that the time limits of the three run out side by side.
TEST_F(ServidorLocal, SilentConnectionsNeverShutOutTheToken) {
    // More than twice the connections served: past the library's own limit, which would refuse the token.
    constexpr unsigned kCalladas = 600;
    static_assert(kCalladas > 2 * vasmir::shell::kConexionesMaximas);
    constexpr unsigned kCasos = 3;
    // Each connection takes a descriptor at both ends in this process: a default limit of 1,024 is raised.
    rlimit limite{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limite), 0);
    const rlimit antes = limite;
    limite.rlim_cur =
        std::max<rlim_t>(limite.rlim_cur, std::min<rlim_t>(limite.rlim_max, 4 * kCasos * kCalladas));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limite), 0);
    ASSERT_GE(limite.rlim_cur, 2 * kCasos * kCalladas + 256) << "the descriptor limit cannot hold the connections";

    // A time limit well past the time in which the connections are closed at once, shorter than the program's.
    const auto espera = std::chrono::duration_cast<std::chrono::seconds>(kPlazoCierre) + 2s;
    struct Caso {
        std::string nombre;
        std::function<std::string(const Servidor&)> envio;
        std::unique_ptr<Servidor> servidor;
        std::vector<int> calladas;
    };
    const auto host = [](const Servidor& s) { return fmt::format("Host: 127.0.0.1:{}\r\n", s.puerto()); };
    Caso casos[kCasos] = {
        {"nothing", [](const Servidor&) { return std::string(); }, nullptr, {}},
        {"half a request line", [](const Servidor& s) { return "GET /" + s.token().substr(0, 20); }, nullptr, {}},
        {"a request line and half the headers",
         [&](const Servidor& s) { return "POST /" + s.token() + "/ipc/biblioteca HTTP/1.1\r\n" + host(s); },
         nullptr,
         {}},
    };
    for (auto& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        levantar(true, false, espera);
        caso.servidor = std::move(servidor);
        const Servidor& srv = *caso.servidor;
        const std::string envio = caso.envio(srv);
        for (unsigned i = 0; i < kCalladas; ++i) {
            const int s = conectar_y_callar(srv.puerto(), envio);
            ASSERT_GE(s, 0);
            caso.calladas.push_back(s);
        }
        const auto inicio = Reloj::now();
        auto r = shell_pruebas::enviar_por_partes(
            srv.puerto(),
            peticion("POST", "/" + srv.token() + "/ipc/biblioteca", srv.puerto(),
                     "X-Vasmir-Token: " + srv.token() + "\r\n", "{}"),
            [] { return std::string(); }, kPlazoRespuesta);
        EXPECT_EQ(r.estado, 200);
        const auto lineas = shell_pruebas::lineas(r.cuerpo);
        EXPECT_EQ(lineas.size(), 1u);
        EXPECT_TRUE(!lineas.empty() && lineas[0].starts_with(R"({"ok":[{"id":")" + id)) << r.cuerpo;
        // Far within the time limit, only the newest waiting for their head are left.
        EXPECT_LE(abiertas_en(caso.calladas, inicio + kPlazoCierre, vasmir::shell::kConexionesPendientes),
                  vasmir::shell::kConexionesPendientes);
    }
    // They are closed within the limit of the moment they were taken, at the latest now (the last case's).
    const auto tomadas = Reloj::now();
    for (auto& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        const std::size_t quedan = abiertas_en(caso.calladas, tomadas + espera + 5s);
        EXPECT_EQ(quedan, 0u) << std::chrono::duration<double>(Reloj::now() - tomadas).count() << " s";
    }
    for (auto& caso : casos) {
        for (int s : caso.calladas)
            ::close(s);
        caso.servidor.reset();
    }
    ::setrlimit(RLIMIT_NOFILE, &antes);
}

// A request that fails the checks is answered 403 as soon as its head is complete, with a body announced
// but never sent, and its connection closed.
TEST_F(ServidorLocal, RefusedBeforeTheBodyIsRead) {
    levantar(true, false);
    std::string otro = servidor->token();
    otro[0] = otro[0] == 'a' ? 'b' : 'a';
    const std::string cabecera = "X-Vasmir-Token: " + servidor->token() + "\r\n";
    const std::pair<std::string, std::string> casos[] = {
        {"/ipc/biblioteca", cabecera},
        {"/" + otro + "/ipc/biblioteca", cabecera},
        {raiz + "ipc/biblioteca", ""},
        {raiz + "ipc/biblioteca", "X-Vasmir-Token: " + otro + "\r\n"},
        {raiz + "ipc/biblioteca", cabecera + "Origin: http://evil.example\r\n"},
        {raiz + "ipc/importar_bytes", ""},
    };
    for (const auto& [ruta, extra] : casos) {
        SCOPED_TRACE(ruta + " " + extra);
        const std::string cabeza =
            fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: 67108864\r\n\r\n", ruta,
                        servidor->puerto(), extra);
        auto r = shell_pruebas::enviar_por_partes(
            servidor->puerto(), cabeza, [] { return std::string(); }, 5s);
        EXPECT_EQ(r.estado, 403);
        EXPECT_EQ(r.cuerpo, "prohibido");  // read to the end: the connection was closed after it
    }
}

// Only an incomplete request is under the time limit: a body that stops is cut, a command's answer that
// stays silent for several times the limit is not, and a kept connection waits for its next request under
// the limit again. The three cases run side by side (each its own connections), so their waits overlap.
TEST_F(ServidorLocal, TimeLimitOfIncompleteRequests) {
    levantar(true, false, 1s);
    const std::string cabecera = "X-Vasmir-Token: " + servidor->token() + "\r\n";
    // A body that stops half-way.
    const std::string a_medias = fmt::format(
        "POST {}ipc/quitar HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: 100\r\n\r\n{{\"id\":", raiz,
        servidor->puerto(), cabecera);
    // Silent for twice the limit as the server itself counts it, whatever the machine's speed: until two
    // requests left half-way, one after the other, have each been cut.
    const auto callar_dos_limites = [&] {
        for (int i = 0; i < 2; ++i) {
            const int s = conectar_y_callar(servidor->puerto(), a_medias);
            EXPECT_GE(s, 0);
            EXPECT_EQ(abiertas_en({s}, Reloj::now() + 10s), 0u) << "a request left half-way was not cut in 10 s";
            ::close(s);
        }
    };
    vasmir::sustituir_cuerpo("generar", [&](vasmir::Estado&, vasmir::Llamada& l) -> vasmir::Resultado {
        callar_dos_limites();
        vasmir::enviar_trozo(l.canales().front(), "a");
        callar_dos_limites();
        return vasmir::Valor(base::Json("ab"));
    });
    const std::string generar = R"({"prompt":"p","o":{"motor":"prueba"},"canal":"__CHANNEL__:5"})";

    std::vector<std::thread> casos;
    // A body that stops half-way: the connection closes without an answer.
    casos.emplace_back([&] {
        const int s = conectar_y_callar(servidor->puerto(), a_medias);
        ASSERT_GE(s, 0);
        EXPECT_EQ(abiertas_en({s}, Reloj::now() + 10s), 0u) << "a request left half-way was not cut in 10 s";
        ::close(s);
    });
    // A streamed answer silent before its first piece and between pieces.
    casos.emplace_back([&] {
        auto r = shell_pruebas::enviar_por_partes(
            servidor->puerto(), peticion("POST", raiz + "ipc/generar", servidor->puerto(), cabecera, generar),
            [] { return std::string(); }, 20s);
        EXPECT_EQ(r.estado, 200);
        EXPECT_EQ(shell_pruebas::lineas(r.cuerpo),
                  (std::vector<std::string>{R"({"canal":5,"indice":0,"mensaje":"a"})", R"({"canal":5,"fin":1})",
                                            R"({"ok":"ab"})"}));
    });
    // The same over a kept connection, which afterwards closes once it has waited the limit for a request.
    casos.emplace_back([&] {
        std::string texto = peticion("POST", raiz + "ipc/generar", servidor->puerto(), cabecera, generar);
        texto.erase(texto.find("Connection: close\r\n"), std::string_view("Connection: close\r\n").size());
        const int s = conectar_y_callar(servidor->puerto(), texto);
        ASSERT_GE(s, 0);
        std::string recibido;
        const auto hasta = Reloj::now() + 20s;
        while (!recibido.ends_with("\r\n0\r\n\r\n") && Reloj::now() < hasta) {
            pollfd p{s, POLLIN, 0};
            char buffer[4096];
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                recibido.append(buffer, static_cast<std::size_t>(n));
            }
        }
        EXPECT_TRUE(recibido.ends_with("{\"ok\":\"ab\"}\n\r\n0\r\n\r\n")) << recibido;
        EXPECT_EQ(abiertas_en({s}, Reloj::now() + 10s), 0u) << "a kept connection left idle was not closed in 10 s";
        ::close(s);
    });
    for (auto& caso : casos)
        caso.join();
}

// A body accepted under the large limit: 200 MiB where peaks are measured; under the sanitizers, which parse
// it several times slower and measure nothing of it, 20 MiB, still over the small limit.
constexpr std::uint64_t kCuerpoGrandeMiB = kMemoriaMedible ? 200 : 20;

// Each command's body limit: the large one only where a file's bytes travel in `datos`. A body announced
// over the limit is refused before it is read; one sent without its length is cut at the limit; values
// outside `datos` are bounded. No request raises the process's peak memory by more than 3 times its body.
TEST_F(ServidorLocal, BodyLimits) {
    levantar(true, false);
    for (const char* orden : {"importar_bytes", "escribir_fichero"})
        vasmir::sustituir_cuerpo(orden, [](vasmir::Estado&, vasmir::Llamada&) -> vasmir::Resultado {
            return vasmir::Valor(base::Json("tomado"));
        });
    const std::uint64_t mib = 1u << 20;
    struct Caso {
        std::string nombre;
        std::string orden;
        CuerpoGenerado cuerpo;
        bool con_longitud;  // Content-Length; else chunked
        bool se_envia;      // the body goes out (else only the head, and the answer must come without it)
        int estado;         // 0: the connection closed without an answer
        std::string respuesta;
        std::uint64_t veces_el_cuerpo = 3;  // the most the peak memory may grow, in bodies
    } casos[] = {
        // The byte arrays of the large bodies are padded with blanks: the limits look at the body's size, and
        // fewer elements keep the cases cheap.
        {"64 MiB array to quitar",
         "quitar",
         {R"({"id":[)", "0,", "0]}", 32 * mib},
         true,
         false,
         413,
         "demasiado grande"},
        {"64 MiB array to quitar, chunked", "quitar", {R"({"id":[)", "0,", "0]}", 32 * mib}, false, true, 0, ""},
        {"16 MiB + 1 to biblioteca",
         "biblioteca",
         {"\"", "a", "\"", 16 * mib - 1},
         true,
         false,
         413,
         "demasiado grande"},
        {"16 MiB of values to quitar",
         "quitar",
         {R"({"id":[)", "0,", "0]}", 8 * mib - 5},
         true,
         true,
         200,
         R"({"error":"invalid args `id` for command `quitar`: the arguments are not valid JSON: JSON value takes )"
         R"(more than 33554432 bytes in memory"})",
         4},  // small values cost more than three times their two bytes of text each: refused at twice the text
        {fmt::format("{} MiB importar_bytes", kCuerpoGrandeMiB),
         "importar_bytes",
         {R"({"nombre":"x.qorv","datos":[)", "255,            ", "0]}", kCuerpoGrandeMiB * mib / 16},
         true,
         true,
         200,
         R"({"ok":"tomado"})"},
        {"17 MiB escribir_fichero",
         "escribir_fichero",
         {R"({"ruta":"/x","datos":[)", "7,      ", "0]}", 17 * mib / 8},
         true,
         true,
         200,
         R"({"ok":"tomado"})"},
        {"1 GiB + 2 MiB importar_bytes",
         "importar_bytes",
         {R"({"nombre":"x.qorv","datos":[)", "1,", "0]}", 513 * mib},
         true,
         false,
         413,
         "demasiado grande"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        const std::string cabeza = fmt::format(
            "POST {}ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nX-Vasmir-Token: {}\r\n{}\r\n", raiz,
            c.orden, servidor->puerto(), servidor->token(),
            c.con_longitud ? fmt::format("Content-Length: {}\r\n", c.cuerpo.longitud())
                           : std::string("Transfer-Encoding: chunked\r\n"));
        const auto piezas = c.se_envia ? c.cuerpo.piezas(!c.con_longitud) : [] { return std::string(); };
        reiniciar_pico();
        const std::uint64_t antes = memoria("VmRSS");
        auto r = shell_pruebas::enviar_por_partes(servidor->puerto(), cabeza, piezas, 60s);
        const std::uint64_t pico = memoria("VmHWM");
        EXPECT_EQ(r.estado, c.estado);
        if (c.estado == 413) {
            EXPECT_EQ(r.cuerpo, c.respuesta);
        } else if (c.estado == 200) {
            EXPECT_EQ(shell_pruebas::lineas(r.cuerpo), std::vector<std::string>{c.respuesta});
        }
        if (kMemoriaMedible) {
            EXPECT_LT(pico - std::min(pico, antes), c.veces_el_cuerpo * c.cuerpo.longitud())
                << "peak " << pico / mib << " MiB, before " << antes / mib << " MiB";
        }
    }
}

// Parse memory is bounded for the process, not only per request: 16 bodies at once, of one-letter values or
// of an object of 111,110 keys, raise the peak by no more than their texts and two parses (large texts are
// parsed two at a time, each within twice its text), and the resident memory is back near where it was
// within 5 s; a 256 MiB name is refused before it is parsed (the peak grows by the body the server holds, and
// the answer does not carry the name).
TEST_F(ServidorLocal, BodiesBoundedForTheProcess) {
    levantar(true, false);
    vasmir::sustituir_cuerpo("importar_bytes", [](vasmir::Estado&, vasmir::Llamada&) -> vasmir::Resultado {
        return vasmir::Valor(base::Json("tomado"));
    });
    const std::uint64_t mib = 1u << 20;
    const auto cabeza = [&](std::string_view orden, std::uint64_t longitud) {
        return fmt::format(
            "POST {}ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nX-Vasmir-Token: {}\r\n"
            "Content-Length: {}\r\n\r\n",
            raiz, orden, servidor->puerto(), servidor->token(), longitud);
    };
    const std::string refusal =
        R"({"error":"invalid args `id` for command `quitar`: the arguments are not valid JSON: JSON value takes )"
        R"(more than )";

    // {"id":{"k00000000000000":100000000000000000,...}}: 111,110 keys of 15 letters (held inside their
    // strings), 3.9 MiB. Made once, before the measure; each client sends it in small pieces.
    std::string objeto = R"({"id":{)";
    for (std::uint64_t i = 0; i < 111110; ++i)
        objeto += fmt::format("{}\"k{:014}\":{}", i == 0 ? "" : ",", i, 100000000000000000u + i);
    objeto += "}}";
    struct Caso {
        std::string nombre;
        std::uint64_t longitud;
        std::function<std::function<std::string()>()> piezas;
    };
    const CuerpoGenerado letras{R"({"id":[)", R"("a",)", R"("a"]})", 38 * mib / 40};  // 3.8 MiB
    const Caso casos[] = {
        {"one-letter values", letras.longitud(), [&] { return letras.piezas(false, 16384); }},
        {"an object of 111,110 keys", objeto.size(),
         [&]() -> std::function<std::string()> {
             auto hecho = std::make_shared<std::size_t>(0);
             return [&objeto, hecho] {
                 const std::string pieza = objeto.substr(*hecho, 16384);
                 *hecho += pieza.size();
                 return pieza;
             };
         }},
    };
    constexpr std::size_t kClientes = 16;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        const std::uint64_t antes = memoria("VmRSS");
        reiniciar_pico();
        std::vector<std::thread> clientes;
        std::vector<shell_pruebas::RespuestaHttp> respuestas(kClientes);
        for (auto& r : respuestas)
            clientes.emplace_back([&, &r = r] {
                // Small pieces: what the clients leave in this process's allocator is not the server's.
                r = shell_pruebas::enviar_por_partes(servidor->puerto(), cabeza("quitar", c.longitud), c.piezas(), 60s);
            });
        for (auto& t : clientes)
            t.join();
        const std::uint64_t pico = memoria("VmHWM");
        for (const auto& r : respuestas) {
            EXPECT_EQ(r.estado, 200);
            EXPECT_TRUE(r.cuerpo.starts_with(refusal)) << r.cuerpo.substr(0, 200);
        }
        // Back within 60 MiB of where it was, within 20 s: what the burst parsed is freed and trimmed. (Bodies
        // parsed at their size's old estimate were kept, 118-152 MiB after such a burst; what is left now is
        // the tops of malloc arenas, 0-21 MiB in the program's few, about 26 MiB with an arena per thread.)
        if (kMemoriaMedible) {
            const std::uint64_t vuelta = 60 * mib;
            // Nothing tells when the server's threads have let go of their last calls: their memory is looked at
            // again every 100 ms until it is back, for 20 s at most.
            std::uint64_t despues = memoria("VmRSS");
            for (const auto hasta = Reloj::now() + 20s; despues > antes + vuelta && Reloj::now() < hasta;) {
                std::this_thread::sleep_for(100ms);
                despues = memoria("VmRSS");
            }
            // The texts the server holds, and two parses at 2 texts each with as much again for the allocator.
            const std::uint64_t tope = kClientes * c.longitud + 2 * 4 * c.longitud;
            EXPECT_LT(pico - std::min(pico, antes), tope)
                << "peak " << pico / mib << " MiB, before " << antes / mib << " MiB, bound " << tope / mib;
            EXPECT_LT(despues - std::min(despues, antes), vuelta)
                << "memory not given back in 20 s: after " << despues / mib << " MiB, before " << antes / mib;
        }
    }

    const CuerpoGenerado nombre{R"({"nombre":")", "nnnnnnnnnnnnnnnn", R"(","datos":[1]})", 16 * mib};  // 256 MiB
    reiniciar_pico();
    const std::uint64_t antes_nombre = memoria("VmRSS");
    auto r = shell_pruebas::enviar_por_partes(servidor->puerto(), cabeza("importar_bytes", nombre.longitud()),
                                              nombre.piezas(false), 60s);
    const std::uint64_t pico_nombre = memoria("VmHWM");
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(shell_pruebas::lineas(r.cuerpo),
              std::vector<std::string>{R"({"error":"invalid args `nombre` for command `importar_bytes`: the )"
                                       R"(arguments are not valid JSON: JSON string longer than 24576 bytes"})"});
    if (kMemoriaMedible) {
        EXPECT_LT(pico_nombre - std::min(pico_nombre, antes_nombre), nombre.longitud() + nombre.longitud() / 4)
            << "peak " << pico_nombre / mib << " MiB, before " << antes_nombre / mib << " MiB";
    }
}

// A stored media type reaches the page only when it reads whole as one image, sound or video type; any other
// goes out as bytes to save.
TEST_F(ServidorLocal, ServedMediaTypes) {
    const std::vector<std::pair<std::string, bool>> tipos = {
        {"image/png, text/html", false},
        {"image/png;text/html", false},
        {"text/html", false},
        {"image/png; charset=x", true},
        {"IMAGE/PNG", true},
        {"image/svg+xml", true},
        {"audio/ogg; codecs=opus", true},
        {"video/mp4; codecs=\"avc1.42E01E, mp4a.40.2\"", true},
        {"video/mp4; codecs=\"avc1.42E01E\", mp4a.40.2", false},
    };
    std::vector<std::array<std::string, 3>> blobs;
    for (std::size_t i = 0; i < tipos.size(); ++i)
        blobs.push_back({fmt::format("b{}", i), tipos[i].first, "<b>x</b>"});
    const std::string bytes = imagen(blobs);
    const std::string ruta = tmp.file("tipos.qorv");
    testkit::write_file(ruta, bytes);
    vasmir::Entrada e;
    e.id = base::sha256_hex(bytes);
    e.ruta = ruta;
    vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.push_back(e);
    for (const bool servir : {false, true}) {
        levantar(servir, false);
        for (std::size_t i = 0; i < tipos.size(); ++i) {
            const auto& [tipo, servido] = tipos[i];
            SCOPED_TRACE(fmt::format("{} {}", servir ? "--servir" : "desktop", tipo));
            auto r = pedir("GET", fmt::format("qorv/{}/b{}", e.id, i));
            EXPECT_EQ(r.estado, 200);
            EXPECT_EQ(r.cabecera("content-type"), servido ? tipo : "application/octet-stream");
            EXPECT_EQ(r.cabecera("content-disposition"),
                      servido ? std::nullopt : std::optional<std::string>("attachment"));
            EXPECT_EQ(r.cabecera("x-content-type-options"), "nosniff");
            EXPECT_EQ(r.cuerpo, "<b>x</b>");
        }
    }
}

// What a raw client has read of an answer: how many bytes, whether the server ended the stream, and the
// first bytes (the status line and headers).
struct Lectura {
    std::uint64_t bytes = 0;
    bool fin = false;
    std::string cabeza;
};

// Reads from `s` on top of `l` until `tope` bytes in all have come, the server ends the stream (or resets
// it), or `hasta` passes.
Lectura leer_hasta(int s, std::uint64_t tope, Reloj::time_point hasta, Lectura l = {}) {
    std::vector<char> buffer(1 << 16);
    while (!l.fin && l.bytes < tope && Reloj::now() < hasta) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(s, buffer.data(), std::min<std::uint64_t>(buffer.size(), tope - l.bytes), 0);
        if (n <= 0) {
            l.fin = true;
            break;
        }
        if (l.cabeza.size() < 4096)
            l.cabeza.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 4096 - l.cabeza.size()));
        l.bytes += static_cast<std::uint64_t>(n);
    }
    return l;
}

// Counts the opens and closes of one file by anyone, from its making on, so that a test can wait until what
// opened the file has let it go: each open or close wakes the wait.
class AperturasDe {
public:
    explicit AperturasDe(const std::string& ruta) : in_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (in_ >= 0 && ::inotify_add_watch(in_, ruta.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(in_);
            in_ = -1;
        }
    }
    ~AperturasDe() {
        if (in_ >= 0)
            ::close(in_);
    }
    AperturasDe(const AperturasDe&) = delete;
    AperturasDe& operator=(const AperturasDe&) = delete;

    // Success once the file has been opened and every open closed again; a failure naming the opens still
    // held when `hasta` passes first.
    ::testing::AssertionResult soltado_antes_de(Reloj::time_point hasta) {
        if (in_ < 0)
            return ::testing::AssertionFailure() << "the file's opens cannot be watched";
        for (;;) {
            alignas(inotify_event) char buffer[4096];
            for (ssize_t n; (n = ::read(in_, buffer, sizeof buffer)) > 0;)
                for (ssize_t i = 0; i < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + i);
                    aperturas_ += (e->mask & IN_OPEN) ? 1 : 0;
                    cierres_ += (e->mask & IN_CLOSE) ? 1 : 0;
                    i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            if (aperturas_ > 0 && cierres_ >= aperturas_)
                return ::testing::AssertionSuccess();
            const auto falta = std::chrono::ceil<std::chrono::milliseconds>(hasta - Reloj::now()).count();
            pollfd p{in_, POLLIN, 0};
            if (falta <= 0 || ::poll(&p, 1, static_cast<int>(falta)) == 0)
                return ::testing::AssertionFailure()
                       << "the file was still open (" << aperturas_ << " opens, " << cierres_ << " closes)";
        }
    }

private:
    int in_;
    std::uint64_t aperturas_ = 0;
    std::uint64_t cierres_ = 0;
};

// A library entry for the file `ruta` named `nombre`, with an id of its own; the id.
std::string agregar_entrada(vasmir::Estado& estado, const std::string& ruta, const std::string& nombre) {
    vasmir::Entrada e;
    e.id = base::sha256_hex(ruta);
    e.ruta = ruta;
    e.nombre = nombre;
    vasmir::tomar(estado.biblioteca, "biblioteca")->entradas.push_back(e);
    return e.id;
}

// A document kept in place made shorter while its download is sent (as `cp` rewrites a file in place): the
// answer ends short of its length, and no thread is left busy over it. The file gets its length back at the
// end, so that a server thread still reading it (the fault) ends and the server can stop.
TEST_F(ServidorLocal, ADownloadOfAFileMadeShorterEnds) {
    // Larger than what the sockets hold, so the server is still reading the file when it shrinks.
    const std::uint64_t total = 32u << 20;
    const std::string ruta = tmp.file("encoge.qorv");
    testkit::write_file(ruta, std::string(total, 'q'));
    const std::string encoge = agregar_entrada(*estado, ruta, "encoge.qorv");
    levantar(true, false);
    AperturasDe aperturas(ruta);
    const int s =
        conectar_y_callar(servidor->puerto(), peticion("GET", raiz + "documento/" + encoge, servidor->puerto()));
    ASSERT_GE(s, 0);
    Lectura l = leer_hasta(s, 1u << 20, Reloj::now() + 10s);
    ASSERT_EQ(l.bytes, 1u << 20);
    EXPECT_TRUE(l.cabeza.starts_with("HTTP/1.1 200 ")) << l.cabeza.substr(0, 40);
    {
        std::ofstream reescrito(ruta, std::ios::binary | std::ios::trunc);
        reescrito << std::string(65536, 'r');
    }
    l = leer_hasta(s, 2 * total, Reloj::now() + 10s, l);
    EXPECT_TRUE(l.fin);
    EXPECT_LT(l.bytes, total);
    // The answer's source let go of the file: no thread is left reading it.
    EXPECT_TRUE(aperturas.soltado_antes_de(Reloj::now() + 10s)) << "the server kept the shortened file after its answer";
    std::filesystem::resize_file(ruta, total);
    ::close(s);
}

// A download whose client reads nothing for the time limit is ended, so its thread and file are let go.
TEST_F(ServidorLocal, ADownloadNobodyReadsEnds) {
    const std::uint64_t total = 32u << 20;
    const std::string ruta = tmp.file("quieto.qorv");
    testkit::write_file(ruta, std::string(total, 'q'));
    const std::string quieto = agregar_entrada(*estado, ruta, "quieto.qorv");
    levantar(true, false, 1s);
    AperturasDe aperturas(ruta);
    const int s =
        conectar_y_callar(servidor->puerto(), peticion("GET", raiz + "documento/" + quieto, servidor->puerto()));
    ASSERT_GE(s, 0);
    // Nothing is read until the server has ended the answer and let go of its file.
    EXPECT_TRUE(aperturas.soltado_antes_de(Reloj::now() + 20s))
        << "the server kept the file of a download nobody read for 20 s, the limit being 1 s";
    const Lectura l = leer_hasta(s, 2 * total, Reloj::now() + 10s);
    EXPECT_TRUE(l.cabeza.starts_with("HTTP/1.1 200 ")) << l.cabeza.substr(0, 40);
    EXPECT_TRUE(l.fin);
    EXPECT_LT(l.bytes, total);
    ::close(s);
}

// A document of a very long name comes down with its name cut, its extension kept: the header naming it
// always fits the connection's memory.
TEST_F(ServidorLocal, LongNamesDownloadCut) {
    levantar(true, false);
    const std::string todo = testkit::read_file(tmp.file("doc.qorv"));
    std::string enes;
    for (int i = 0; i < 200000; ++i)
        enes += "ñ";
    for (const std::string& nombre : {std::string(10240, 'n') + ".qorv", enes + ".qorv"}) {
        SCOPED_TRACE(nombre.size());
        vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.front().nombre = nombre;
        auto r = pedir("GET", "documento/" + id);
        EXPECT_EQ(r.estado, 200);
        EXPECT_EQ(r.cuerpo, todo);
        const std::string disposicion = r.cabecera("content-disposition").value_or("");
        EXPECT_EQ(disposicion, vasmir::disposicion_adjunto(nombre));
        EXPECT_LT(disposicion.size(), 3400u);
        EXPECT_TRUE(disposicion.ends_with(".qorv")) << disposicion;
    }
}

}  // namespace
