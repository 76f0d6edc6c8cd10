// The start-up and measurement command bodies: `iniciar` against its environment, the credential-store
// capability, the pending paths and `medida`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "fixtures.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/inicio.hpp"
#include "vasmir/medidas.hpp"

namespace {

using pruebas::ConDatos;

const char* const kVariables[] = {"QORV_PRUEBAS", "QORV_MEDIR", "QORV_MEDIR_CONSULTAS", "QORV_GUION"};

// The compact JSON of a body's answer; the failure text shown as a test failure.
std::string json_de(const vasmir::Resultado& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? r->compacto() : std::string();
}

// The lines of the measurement log ("" when there is none).
std::string medidas(const std::string& datos) {
    const std::string ruta = datos + "/" + std::string(vasmir::kFicheroMedidas);
    return std::filesystem::exists(ruta) ? testkit::read_file(ruta) : std::string();
}

class Inicio : public ConDatos {
protected:
    Inicio() {
        for (const char* v : kVariables)
            ::unsetenv(v);
    }
};

TEST_F(Inicio, EnvironmentTable) {
    auto estado = arrancar();
    ASSERT_TRUE(estado);
    testkit::write_file(tmp.file("vacio.json"), "");
    testkit::write_file(tmp.file("roto.json"), "[1,");
    testkit::write_file(tmp.file("lista.json"), " [] ");
    testkit::write_file(tmp.file("guion.json"), R"({"pasos":[{"ir":"biblioteca"}]})");
    // A link is never followed, even to a script that reads well on its own.
    std::filesystem::create_symlink(tmp.file("lista.json"), tmp.file("enlace.json"));

    struct Caso {
        std::string nombre;
        std::map<std::string, std::string> entorno;  // the variables set for the call; the others unset
        bool pruebas;
        bool modo;  // capacidades.pruebas and the flag in Estado afterwards
        std::string consultas;
        std::string guion;
    };
    const std::vector<Caso> casos = {
        {"nothing set", {}, false, false, "[]", "null"},
        {"queries while measuring",
         {{"QORV_MEDIR", ""}, {"QORV_MEDIR_CONSULTAS", "|a||b |"}},
         false,
         false,
         R"(["a","b "])",
         "null"},
        {"queries without measuring", {{"QORV_MEDIR_CONSULTAS", "|a||b |"}}, false, false, "[]", "null"},
        {"measuring, no queries", {{"QORV_MEDIR", "1"}}, false, false, "[]", "null"},
        {"measuring not UTF-8", {{"QORV_MEDIR", "\xff"}, {"QORV_MEDIR_CONSULTAS", "a"}}, false, false, "[]", "null"},
        {"queries not UTF-8", {{"QORV_MEDIR", ""}, {"QORV_MEDIR_CONSULTAS", "a|\xff"}}, false, false, "[]", "null"},
        {"test mode empty value", {{"QORV_PRUEBAS", ""}}, true, true, "[]", "null"},
        {"test mode not asked for", {{"QORV_PRUEBAS", "1"}}, false, false, "[]", "null"},
        {"test mode on again", {{"QORV_PRUEBAS", "1"}}, true, true, "[]", "null"},
        {"earlier test mode switched off", {}, true, false, "[]", "null"},
        {"test mode not UTF-8", {{"QORV_PRUEBAS", "\xfe"}}, true, false, "[]", "null"},
        {"script missing", {{"QORV_GUION", tmp.file("no-existe.json")}}, false, false, "[]", "null"},
        {"script empty", {{"QORV_GUION", tmp.file("vacio.json")}}, false, false, "[]", "null"},
        {"script invalid", {{"QORV_GUION", tmp.file("roto.json")}}, false, false, "[]", "null"},
        {"script a folder", {{"QORV_GUION", tmp.path()}}, false, false, "[]", "null"},
        {"script a symbolic link", {{"QORV_GUION", tmp.file("enlace.json")}}, false, false, "[]", "null"},
        {"script []", {{"QORV_GUION", tmp.file("lista.json")}}, false, false, "[]", "[]"},
        {"script object",
         {{"QORV_GUION", tmp.file("guion.json")}},
         false,
         false,
         "[]",
         R"({"pasos":[{"ir":"biblioteca"}]})"},
        {"script path not UTF-8", {{"QORV_GUION", tmp.file("lista.json") + "\xff"}}, false, false, "[]", "null"},
    };
    for (const Caso& c : casos) {
        for (const char* v : kVariables)
            ::unsetenv(v);
        for (const auto& [nombre, valor] : c.entorno)
            ::setenv(nombre.c_str(), valor.c_str(), 1);
        const std::string esperado = std::string(R"({"plataforma":"linux","capacidades":{"iaLocal":true,)") +
                                     R"("webgpu":false,"llavero":false,"escribirEnFichero":true,"pruebas":)" +
                                     (c.modo ? "true" : "false") + R"(},"consultas":)" + c.consultas + R"(,"guion":)" +
                                     c.guion + R"(,"biblioteca":null,"colecciones":null,"carpeta":null,)" +
                                     R"("clave_datos":")" + base::sha256_hex(datos()) + R"("})";
        EXPECT_EQ(json_de(vasmir::iniciar_bloqueante(*estado, c.pruebas)), esperado) << c.nombre;
        EXPECT_EQ(*vasmir::tomar(estado->pruebas, "pruebas"), c.modo) << c.nombre;
    }
}

// The capability says whether a Secret Service answered at start-up: here no session bus answers. A state
// that noted an answer is believed as it is: `iniciar` never asks the store itself.
TEST_F(Inicio, KeyStoreCapabilityComesFromStartUp) {
    auto estado = arrancar();
    ASSERT_TRUE(estado);
    EXPECT_FALSE(estado->llavero);
    EXPECT_NE(json_de(vasmir::iniciar_bloqueante(*estado, false)).find(R"("llavero":false)"), std::string::npos);

    vasmir::Biblioteca biblioteca;
    biblioteca.datos = datos();
    vasmir::Estado con_llavero(datos(), std::move(biblioteca), std::nullopt, true);
    EXPECT_NE(json_de(vasmir::iniciar_bloqueante(con_llavero, false)).find(R"("llavero":true)"), std::string::npos);
}

// Writing to a file of the user's choosing is offered only where the shell has file dialogs (the window, or
// the test stub): a browser without them saves by downloads.
TEST_F(Inicio, FileWritingCapabilityFollowsTheDialogs) {
    for (const bool dialogos : {true, false}) {
        vasmir::Biblioteca biblioteca;
        biblioteca.datos = datos();
        vasmir::Estado estado(datos(), std::move(biblioteca), std::nullopt, false, dialogos);
        const std::string esperado = std::string(R"("escribirEnFichero":)") + (dialogos ? "true" : "false");
        EXPECT_NE(json_de(vasmir::iniciar_bloqueante(estado, false)).find(esperado), std::string::npos) << dialogos;
    }
}

// The key of what the page keeps for a data folder is the folder's own: two folders never share it, and it
// does not carry the folder's path.
TEST_F(Inicio, EachDataFolderHasItsOwnKey) {
    std::vector<std::string> claves;
    for (const std::string& carpeta : {datos(), tmp.file("otros datos")}) {
        std::filesystem::create_directories(carpeta);
        vasmir::Biblioteca biblioteca;
        biblioteca.datos = carpeta;
        vasmir::Estado estado(carpeta, std::move(biblioteca), std::nullopt, false);
        const base::Json r = base::Json::parse(json_de(vasmir::iniciar_bloqueante(estado, false)));
        claves.push_back(r["clave_datos"].get<std::string>());
        EXPECT_EQ(claves.back().find_first_not_of("0123456789abcdef"), std::string::npos) << claves.back();
        EXPECT_EQ(claves.back().size(), 64u);
        EXPECT_EQ(r.dump().find(carpeta), std::string::npos);
    }
    EXPECT_NE(claves[0], claves[1]);
}

// "proceso_hasta_nucleo" is recorded on every call once the start instant is set, never before.
TEST_F(Inicio, StartMeasurementOnlyOnceTheInstantIsSet) {
    auto estado = arrancar();
    ASSERT_TRUE(estado);
    ::setenv("QORV_MEDIR", "", 1);
    if (!vasmir::INICIO_PROCESO.leer()) {
        json_de(vasmir::iniciar_bloqueante(*estado, false));
        EXPECT_EQ(medidas(datos()), "");
        vasmir::INICIO_PROCESO.fijar();
    }
    json_de(vasmir::iniciar_bloqueante(*estado, false));
    json_de(vasmir::iniciar_bloqueante(*estado, false));
    const std::string log = medidas(datos());
    std::size_t lineas = 0;
    for (std::size_t p = 0; (p = log.find('\n', p)) != std::string::npos; ++p)
        ++lineas;
    EXPECT_EQ(lineas, 2u) << log;
    EXPECT_EQ(log.rfind(R"({"medida":"proceso_hasta_nucleo","ms":)", 0), 0u) << log;
    EXPECT_NE(log.find(R"("detalle":"","plataforma":"linux"})"), std::string::npos) << log;
    EXPECT_EQ(log.find(R"("ms":-)"), std::string::npos) << log;

    ::unsetenv("QORV_MEDIR");
    json_de(vasmir::iniciar_bloqueante(*estado, false));
    EXPECT_EQ(medidas(datos()), log);
}

TEST_F(Inicio, PendingPathsOnceWithNeighbourRunsMerged) {
    auto estado = arrancar({"vasmir", "a.qorv", "a.qorv", "b.qorv", "otro.txt", "a.qorv"});
    ASSERT_TRUE(estado);
    EXPECT_FALSE(*vasmir::tomar(estado->listo, "listo"));
    EXPECT_EQ(json_de(vasmir::ficheros_pendientes_bloqueante(*estado)), R"(["a.qorv","b.qorv","a.qorv"])");
    EXPECT_TRUE(*vasmir::tomar(estado->listo, "listo"));
    EXPECT_EQ(json_de(vasmir::ficheros_pendientes_bloqueante(*estado)), "[]");

    // Paths that reach the process-wide list after start-up follow those of Estado; a run across the two
    // lists counts as one.
    vasmir::tomar(estado->pendientes, "pendientes")->push_back("c.qorv");
    *vasmir::tomar(vasmir::PENDIENTES(), "PENDIENTES") = {"c.qorv", "d.qorv"};
    EXPECT_EQ(json_de(vasmir::ficheros_pendientes_bloqueante(*estado)), R"(["c.qorv","d.qorv"])");
    EXPECT_TRUE(vasmir::tomar(vasmir::PENDIENTES(), "PENDIENTES")->empty());
    EXPECT_EQ(json_de(vasmir::ficheros_pendientes_bloqueante(*estado)), "[]");
}

TEST_F(Inicio, MeasurementWithNullDetailWithAndWithoutMeasuring) {
    auto estado = arrancar();
    ASSERT_TRUE(estado);
    EXPECT_EQ(json_de(vasmir::medida_bloqueante(*estado, "webview_hasta_interfaz", 12.25, std::nullopt)), "false");
    EXPECT_EQ(medidas(datos()), "");

    ::setenv("QORV_MEDIR", "", 1);
    EXPECT_EQ(json_de(vasmir::medida_bloqueante(*estado, "webview_hasta_interfaz", 12.25, std::nullopt)), "true");
    EXPECT_EQ(json_de(vasmir::medida_bloqueante(*estado, "guion:paso", 3, std::string("uno"))), "true");
    EXPECT_EQ(medidas(datos()),
              "{\"medida\":\"webview_hasta_interfaz\",\"ms\":12.3,\"detalle\":\"\",\"plataforma\":\"linux\"}\n"
              "{\"medida\":\"guion:paso\",\"ms\":3.0,\"detalle\":\"uno\",\"plataforma\":\"linux\"}\n");
}

}  // namespace
