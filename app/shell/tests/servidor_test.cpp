// The loopback server in process: `qorv` answers replayed against `servir_recurso`, the desktop's route table,
// the test queue's path checks and the dialogs, and a command's JSON lines in the frame's order.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "fixtures.hpp"
#include "http_crudo.hpp"
#include "qorv/writer.hpp"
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
    void levantar(bool servir, bool pruebas) {
        cola = pruebas ? std::make_shared<vasmir::shell::ColaDialogos>() : nullptr;
        auto s = Servidor::iniciar({servir, estado, &activos, cola});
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
            EXPECT_EQ(r.cuerpo, "prohibido");
        }
    }
    EXPECT_EQ(pedir("GET", "qorv/" + id + "/ref", app).cabecera("access-control-allow-origin"), "vasmir://app");

    // In test mode the queue exists on the desktop too, for tests over HTTP, never for the page.
    levantar(false, true);
    EXPECT_EQ(publicar("prueba/dialogos", "{}").estado, 200);
    EXPECT_EQ(publicar("prueba/dialogos", "{}", app).estado, 403);
    EXPECT_EQ(pedir("OPTIONS", "prueba/dialogos", app).estado, 403);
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
    ::close(directa.fd);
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

// An open connection that sends nothing.
int conectar(unsigned puerto) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in direccion{};
    direccion.sin_family = AF_INET;
    direccion.sin_port = htons(static_cast<std::uint16_t>(puerto));
    direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion), 0);
    return s;
}

// At most 256 connections are served at once: the next is closed at once, and a freed place serves again.
TEST_F(ServidorLocal, ConnectionLimit) {
    levantar(true, false);
    std::vector<int> abiertas;
    for (unsigned i = 0; i < vasmir::shell::kConexionesMaximas; ++i)
        abiertas.push_back(conectar(servidor->puerto()));
    // The listening side may take a moment to count the last ones: a few tries until one is refused.
    bool cerrada = false;
    for (int intento = 0; intento < 50 && !cerrada; ++intento) {
        cerrada = pedir("GET", "").estado == 0;
        if (!cerrada)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(cerrada);
    for (int s : abiertas)
        ::close(s);
    bool servida = false;
    for (int intento = 0; intento < 100 && !servida; ++intento) {
        servida = pedir("GET", "").estado == 200;
        if (!servida)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(servida);
}

}  // namespace
