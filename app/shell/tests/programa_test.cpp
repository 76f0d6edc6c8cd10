// The program over --servir as a child process: the security checks answered as the model says, and the
// start-up's failures, its lock on the data folder, its end on SIGTERM and its start-up measurement.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "fixtures.hpp"
#include "http_crudo.hpp"
#include "programa.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/shell/servidor.hpp"

namespace {

using shell_pruebas::enviar;
using shell_pruebas::peticion;
using shell_pruebas::Programa;

// Each test has its own data folder and temporary folder; the program runs from the test's environment.
class ProgramaServir : public ::testing::Test {
protected:
    std::vector<std::string> entorno(std::vector<std::string> extra = {}) const {
        std::vector<std::string> e = {"XDG_DATA_HOME=" + tmp.file("xdg"),
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp.file("no-bus"), "QORV_MEDIR",
                                      "QORV_PRUEBAS"};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    std::string datos() const { return tmp.file("xdg") + "/com.brannoch.vasmir"; }

    // Starts `vasmir_prueba --servir` and reads its base.
    std::unique_ptr<Programa> servir(std::vector<std::string> extra = {}) {
        auto p = std::make_unique<Programa>(VASMIR_PRUEBA, std::vector<std::string>{"--servir"}, entorno(extra));
        auto linea = p->linea();
        EXPECT_TRUE(linea.has_value()) << p->error();
        std::tie(puerto, raiz) = shell_pruebas::partes_base(linea.value_or(""));
        EXPECT_NE(puerto, 0u) << linea.value_or("");
        token = raiz.size() > 2 ? raiz.substr(1, raiz.size() - 2) : "";
        return p;
    }

    shell_pruebas::RespuestaHttp iniciar() {
        return enviar(puerto, peticion("POST", raiz + "ipc/iniciar", puerto, "X-Vasmir-Token: " + token + "\r\n",
                                       R"({"pruebas":true})"));
    }

    testkit::TempDir tmp;
    unsigned puerto = 0;
    std::string raiz;
    std::string token;
};

TEST_F(ProgramaServir, SecurityModel) {
    auto p = servir({"QORV_PRUEBAS=1"});
    ASSERT_EQ(token.size(), 64u);
    std::string otro = token;
    otro[0] = otro[0] == 'a' ? 'b' : 'a';
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", puerto);
    const std::string cabecera = "X-Vasmir-Token: " + token + "\r\n";
    const std::string propio = fmt::format("Origin: http://127.0.0.1:{}\r\n", puerto);
    // A request written whole: method, target and header lines.
    auto cruda = [&](std::string linea, std::string cabeceras, std::string cuerpo = "") {
        return linea + " HTTP/1.1\r\nConnection: close\r\n" + cabeceras +
               fmt::format("Content-Length: {}\r\n\r\n", cuerpo.size()) + cuerpo;
    };
    // A refused GET's body (left empty here) is the page checked below.
    struct Caso {
        std::string nombre;
        std::string peticion;
        int estado;
        std::string cuerpo;
    } casos[] = {
        {"no token", cruda("GET /", host), 403, ""},
        {"no token, asset", cruda("GET /index.html", host), 403, ""},
        {"wrong token", cruda("GET /" + otro + "/", host), 403, ""},
        {"token without its slash", cruda("GET /" + token, host), 403, ""},
        {"token only in a header", cruda("GET /", host + cabecera), 403, ""},
        {"token only in a header, POST", cruda("POST /ipc/iniciar", host + cabecera, "{}"), 403, "prohibido"},
        {"Host localhost", cruda("GET " + raiz, fmt::format("Host: localhost:{}\r\n", puerto)), 403, ""},
        {"foreign Host", cruda("GET " + raiz, "Host: evil.example\r\n"), 403, ""},
        {"foreign Origin on a POST",
         cruda("POST " + raiz + "ipc/iniciar", host + cabecera + "Origin: http://evil.example\r\n", "{}"), 403,
         "prohibido"},
        {"foreign Origin on a qorv GET", cruda("GET " + raiz + "qorv/x/y", host + "Origin: http://evil.example\r\n"),
         403, ""},
        {"the app's Origin under --servir", cruda("GET " + raiz + "qorv/x/y", host + "Origin: vasmir://app\r\n"), 403,
         ""},
        {"text/plain POST without the header",
         cruda("POST " + raiz + "ipc/iniciar", host + "Content-Type: text/plain\r\n", "{}"), 403, "prohibido"},
        {"POST with a wrong header", cruda("POST " + raiz + "ipc/iniciar", host + "X-Vasmir-Token: " + otro + "\r\n"),
         403, "prohibido"},
        {"OPTIONS", cruda("OPTIONS " + raiz + "ipc/iniciar", host + propio + cabecera), 403, "prohibido"},
        {"oversized body",
         fmt::format("POST {}ipc/iniciar HTTP/1.1\r\nConnection: close\r\n{}{}Content-Length: {}\r\n\r\n", raiz, host,
                     cabecera, vasmir::shell::kCuerpoMaximo + 1),
         413, "demasiado grande"},
        {"prueba path outside the temporary folder",
         cruda("POST " + raiz + "prueba/dialogos", host + cabecera, R"({"guardar":["/etc/x"]})"), 400,
         std::string(vasmir::shell::kRutaFuera)},
        {"the page", cruda("GET " + raiz, host), 200, ""},
        {"a POST of the own origin", cruda("POST " + raiz + "ipc/nada", host + cabecera + propio, "{}"), 200,
         "{\"error\":\"Command nada not found\"}\n"},
    };
    // A refused GET, as a browser's tab sends, gets one fixed page that names no token.
    std::string rechazo;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        auto r = enviar(puerto, c.peticion);
        EXPECT_EQ(r.estado, c.estado);
        const bool con_pagina = c.estado == 403 && c.peticion.starts_with("GET ");
        if (con_pagina) {
            EXPECT_EQ(r.cabecera("content-type"), "text/html; charset=utf-8");
            EXPECT_EQ(r.cuerpo.find(token), std::string::npos);
            if (rechazo.empty())
                rechazo = r.cuerpo;
            EXPECT_EQ(r.cuerpo, rechazo);
        } else if (!c.cuerpo.empty()) {
            EXPECT_EQ(r.cuerpo, c.cuerpo);
        }
        if (c.estado == 403 && !con_pagina) {
            EXPECT_EQ(r.cabecera("content-type"), "text/plain; charset=utf-8");
        }
        EXPECT_TRUE(r.todas("access-control-allow-origin").empty());
    }

    // The page carries the policy and the asset headers; nativo.js carries the base.
    auto pagina = enviar(puerto, peticion("GET", raiz, puerto));
    EXPECT_EQ(pagina.cabecera("content-security-policy"), vasmir::shell::politica_csp(puerto));
    EXPECT_EQ(pagina.cabecera("x-content-type-options"), "nosniff");
    EXPECT_EQ(pagina.cabecera("referrer-policy"), "no-referrer");
    EXPECT_EQ(pagina.todas("content-length").size(), 1u);
    auto nativo = enviar(puerto, peticion("GET", raiz + "nativo.js", puerto));
    EXPECT_EQ(nativo.cabecera("content-type"), "text/javascript; charset=utf-8");
    EXPECT_NE(nativo.cuerpo.find(fmt::format("\"http://127.0.0.1:{}{}\"", puerto, raiz)), std::string::npos);
    EXPECT_EQ(nativo.cabecera("content-security-policy"), std::nullopt);

    // A start and `iniciar`: the platform and the test mode.
    auto r = iniciar();
    ASSERT_EQ(r.estado, 200);
    auto lineas = shell_pruebas::lineas(r.cuerpo);
    ASSERT_EQ(lineas.size(), 1u);
    auto respuesta = base::parse_json(lineas[0]);
    ASSERT_TRUE(respuesta.has_value());
    EXPECT_EQ((*respuesta)["ok"]["plataforma"], "linux");
    EXPECT_EQ((*respuesta)["ok"]["capacidades"]["pruebas"], true);

    // A path that names no asset is warned about, without the token; nothing logs it.
    EXPECT_EQ(enviar(puerto, peticion("GET", raiz + "lector/abc", puerto)).estado, 200);
    p->senal(SIGTERM);
    EXPECT_EQ(p->esperar(), 0);
    const std::string error = p->error();
    EXPECT_NE(error.find("lector/abc"), std::string::npos) << error;
    EXPECT_EQ(error.find(token), std::string::npos) << error;
}

TEST_F(ProgramaServir, DataFolderUnderARegularFile) {
    testkit::write_file(tmp.file("fichero"), "x");
    Programa p(VASMIR_PRUEBA, {"--servir"}, entorno({"XDG_DATA_HOME=" + tmp.file("fichero") + "/sub"}));
    EXPECT_EQ(p.linea(), std::nullopt);
    EXPECT_EQ(p.esperar(), 101);
    EXPECT_TRUE(p.error().starts_with("Failed to setup app: error encountered during setup hook: ")) << p.error();
}

TEST_F(ProgramaServir, OneProcessPerDataFolder) {
    auto primero = servir();
    Programa segundo(VASMIR_PRUEBA, {"--servir"}, entorno());
    EXPECT_EQ(segundo.linea(), std::nullopt);
    EXPECT_EQ(segundo.esperar(), 1);
    EXPECT_EQ(segundo.error(), "Vasmir ya está abierto con esta carpeta de datos.\n");
    // The first keeps serving, and its lock outlives it only while it runs.
    EXPECT_EQ(iniciar().estado, 200);
    primero->senal(SIGINT);
    EXPECT_EQ(primero->esperar(), 0);
    auto tercero = servir();
    EXPECT_EQ(iniciar().estado, 200);
}

// SIGTERM ends the program with 0 and at once, also with a request half sent and a body at work.
TEST_F(ProgramaServir, EndsOnSigtermWhileABodyRuns) {
    const std::string grande = tmp.file("grande.qorv");
    pruebas::Doc doc;
    doc.relleno = std::string(24 << 20, 'r');
    pruebas::escribir_documento(grande, doc);
    auto p = servir();

    const auto conectar = [&] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in direccion{};
        direccion.sin_family = AF_INET;
        direccion.sin_port = htons(static_cast<std::uint16_t>(puerto));
        direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion), 0);
        return s;
    };

    // A request whose body never completes.
    const int s = conectar();
    const std::string medio =
        peticion("POST", raiz + "ipc/iniciar", puerto, "X-Vasmir-Token: " + token + "\r\n", std::string(1000, ' '));
    ASSERT_GT(::send(s, medio.data(), medio.size() - 500, MSG_NOSIGNAL), 0);

    // An import at work: its answer has begun with the count before the first file, and the file is being read.
    const int i = conectar();
    const std::string importar =
        peticion("POST", raiz + "ipc/importar", puerto, "X-Vasmir-Token: " + token + "\r\n",
                 fmt::format(R"({{"rutas":["{}"],"canal":"__CHANNEL__:1"}})", grande));
    ASSERT_EQ(::send(i, importar.data(), importar.size(), MSG_NOSIGNAL), static_cast<ssize_t>(importar.size()));
    std::string recibido;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (recibido.find(R"("hecho":0)") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), limite) << "the import's first count never came: " << recibido;
        timeval espera{1, 0};
        ::setsockopt(i, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
        char trozo[4096];
        const ssize_t n = ::recv(i, trozo, sizeof trozo, 0);
        ASSERT_NE(n, 0) << "the import's answer ended before its first count: " << recibido;
        if (n > 0)
            recibido.append(trozo, static_cast<std::size_t>(n));
    }
    p->senal(SIGTERM);
    EXPECT_EQ(p->esperar(std::chrono::seconds(10)), 0);
    ::close(i);
    ::close(s);
}

// Each `iniciar` measures from the same process start: a later call records a larger time.
TEST_F(ProgramaServir, StartUpMeasuredFromOneInstant) {
    auto p = servir({"QORV_MEDIR=1"});
    ASSERT_EQ(iniciar().estado, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(iniciar().estado, 200);
    std::ifstream f(datos() + "/medidas.jsonl");
    std::vector<double> ms;
    std::string linea;
    while (std::getline(f, linea)) {
        auto valor = base::parse_json(linea);
        ASSERT_TRUE(valor.has_value()) << linea;
        if ((*valor)["medida"] == "proceso_hasta_nucleo")
            ms.push_back((*valor)["ms"].get<double>());
    }
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_GT(ms[0], 0.0);
    EXPECT_GT(ms[1], ms[0]);
}

// The soft descriptor limit in /proc/{pid}/limits ("Max open files"); 0 when it cannot be read.
std::uint64_t limite_blando(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/limits", pid));
    for (std::string linea; std::getline(f, linea);)
        if (linea.rfind("Max open files", 0) == 0)
            return std::strtoull(linea.c_str() + 14, nullptr, 10);
    return 0;
}

// A start given the soft descriptor limit of a desktop session (1,024) raises it towards the hard limit, so
// that the library's documents can stay open for search; a start given more keeps what it was given.
TEST_F(ProgramaServir, StartRaisesTheSoftDescriptorLimit) {
    rlimit propio{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &propio), 0);
    if (propio.rlim_max != RLIM_INFINITY && propio.rlim_max <= 1024)
        GTEST_SKIP() << "the hard descriptor limit " << propio.rlim_max << " leaves nothing to raise";
    const std::uint64_t maximo = propio.rlim_max == RLIM_INFINITY ? vasmir::kMaxDescriptores : propio.rlim_max;
    for (const std::uint64_t dado : {std::uint64_t{1024}, maximo}) {
        SCOPED_TRACE(dado);
        rlimit bajo = propio;
        bajo.rlim_cur = dado;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &bajo), 0);
        auto p = servir();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &propio), 0);
        EXPECT_EQ(limite_blando(p->pid()), vasmir::limite_descriptores(dado, maximo));
        EXPECT_GT(limite_blando(p->pid()), dado == 1024 ? 1024U : dado - 1);
    }
}

// Each start binds the port of the last one when it is free (a browser keeps the page's preferences per
// origin), with a new token every time. A port another program holds gives a new one, remembered for the next
// start; whatever stands in the remembered port's place and is no port, even a FIFO, is passed over at once.
TEST_F(ProgramaServir, PortOfTheLastStart) {
    const std::string fichero = datos() + "/puerto-servir";
    // Starts the program, checks that it answers and stops it: its port and token.
    const auto arrancar = [&] {
        auto p = servir();
        EXPECT_EQ(iniciar().estado, 200);
        p->senal(SIGTERM);
        EXPECT_EQ(p->esperar(), 0);
        return std::pair(puerto, token);
    };
    const auto primero = arrancar();
    const auto segundo = arrancar();
    EXPECT_EQ(segundo.first, primero.first);
    EXPECT_NE(segundo.second, primero.second);

    // Another program listening on it (the last start's closed connections may still wait on the port).
    const int otro = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int si = 1;
    ::setsockopt(otro, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in direccion{};
    direccion.sin_family = AF_INET;
    direccion.sin_port = htons(static_cast<std::uint16_t>(primero.first));
    direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(otro, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion), 0);
    ASSERT_EQ(::listen(otro, 1), 0);
    const auto tercero = arrancar();
    EXPECT_NE(tercero.first, primero.first);
    ::close(otro);
    EXPECT_EQ(arrancar().first, tercero.first);

    const std::pair<std::string, std::function<void()>> casos[] = {
        {"a FIFO",
         [&] {
             std::filesystem::remove(fichero);
             ASSERT_EQ(::mkfifo(fichero.c_str(), 0600), 0);
         }},
        {"a word", [&] { testkit::write_file(fichero, "puerto\n"); }},
        {"a long number", [&] { testkit::write_file(fichero, std::string(1 << 20, '1')); }},
    };
    for (const auto& [nombre, poner] : casos) {
        SCOPED_TRACE(nombre);
        poner();
        arrancar();
        EXPECT_TRUE(std::filesystem::is_regular_file(fichero));
    }
}

// A hard link and a symbolic link to a file outside the data folder at each name a start writes or creates
// there (the remembered port, its temporary, the data folder's lock): the file keeps its bytes and its
// modification time, and the start either serves or ends saying why.
TEST_F(ProgramaServir, ALinkAtANameAStartWritesNeverReachesTheFileItLeadsTo) {
    const std::string victima = tmp.file("fuera");
    const std::string ajeno = "ajeno: nada de esto es un puerto\n";
    for (const std::string nombre : {"puerto-servir", "puerto-servir.tmp", "vasmir.bloqueo"}) {
        for (const bool dura : {true, false}) {
            SCOPED_TRACE(fmt::format("{} ({} link)", nombre, dura ? "hard" : "symbolic"));
            std::filesystem::create_directories(datos());
            // With no port remembered, the start writes one.
            std::filesystem::remove(datos() + "/puerto-servir");
            testkit::write_file(victima, ajeno);
            const timespec antiguo[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, victima.c_str(), antiguo, 0), 0);
            const std::string en = datos() + "/" + nombre;
            std::filesystem::remove(en);
            ASSERT_EQ(dura ? ::link(victima.c_str(), en.c_str()) : ::symlink(victima.c_str(), en.c_str()), 0);

            Programa p(VASMIR_PRUEBA, {"--servir"}, entorno());
            if (auto linea = p.linea()) {
                std::tie(puerto, raiz) = shell_pruebas::partes_base(*linea);
                token = raiz.size() > 2 ? raiz.substr(1, raiz.size() - 2) : "";
                EXPECT_EQ(iniciar().estado, 200);
                p.senal(SIGTERM);
                EXPECT_EQ(p.esperar(), 0);
            } else {
                EXPECT_EQ(p.esperar(), 101);
                EXPECT_FALSE(p.error().empty());
            }
            std::printf("[ fila ] %s (%s): %s\n", nombre.c_str(), dura ? "dura" : "simbolica",
                        p.error().substr(0, 200).c_str());
            EXPECT_EQ(testkit::read_file(victima), ajeno);
            struct stat st {};
            ASSERT_EQ(::stat(victima.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
            std::filesystem::remove(en);
        }
    }
}

}  // namespace
