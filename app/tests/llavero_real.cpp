// The key store against a real Secret Service. Run by con_llavero.sh inside a private session bus with
// gnome-keyring; never run outside it (it would use the caller's own keyring).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include "vasmir/cuerpos.hpp"
#include "vasmir/cuerpos_modelos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/llavero.hpp"

namespace {

// Refuses to run outside con_llavero.sh, which sets this variable inside its private session.
class LlaveroReal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("VASMIR_LLAVERO_DE_PRUEBA"), nullptr) << "run through con_llavero.sh";
    }
};

TEST_F(LlaveroReal, StoreReadReplaceAndDelete) {
    vasmir::borrar_clave_llavero();
    EXPECT_FALSE(vasmir::leer_clave_llavero().has_value());
    ASSERT_TRUE(vasmir::guardar_clave_llavero("AIza-primera").has_value());
    EXPECT_EQ(vasmir::leer_clave_llavero(), "AIza-primera");
    // Replaced, and read back unchanged (not trimmed).
    ASSERT_TRUE(vasmir::guardar_clave_llavero(" AIza-segunda ").has_value());
    EXPECT_EQ(vasmir::leer_clave_llavero(), " AIza-segunda ");
    vasmir::borrar_clave_llavero();
    EXPECT_FALSE(vasmir::leer_clave_llavero().has_value());
    vasmir::borrar_clave_llavero();  // nothing stored: not reported
}

TEST_F(LlaveroReal, AStoredEmptyPasswordIsNoKey) {
    ASSERT_TRUE(vasmir::guardar_clave_llavero("").has_value());
    EXPECT_FALSE(vasmir::leer_clave_llavero().has_value());
    vasmir::borrar_clave_llavero();
}

TEST_F(LlaveroReal, StartUpReadsTheStoredKey) {
    std::string carpeta = std::string(std::getenv("HOME")) + "/datos-XXXXXX";
    ASSERT_NE(::mkdtemp(carpeta.data()), nullptr);
    ::setenv("XDG_DATA_HOME", carpeta.c_str(), 1);
    ASSERT_TRUE(vasmir::guardar_clave_llavero("AIza-arranque").has_value());
    vasmir::Arranque a;
    a.argumentos = {"vasmir"};
    auto estado = vasmir::preparar_estado(a);
    ASSERT_TRUE(estado.has_value()) << estado.error();
    EXPECT_EQ(*vasmir::tomar((*estado)->clave_gemini, "clave"), "AIza-arranque");
    EXPECT_TRUE(*vasmir::tomar((*estado)->clave_persistida, "persistida"));
    vasmir::borrar_clave_llavero();
}

// A stored key that could not travel in a header as it is counts as no key, though the store answered.
TEST_F(LlaveroReal, AStoredKeyWithALineBreakIsNoKey) {
    std::string carpeta = std::string(std::getenv("HOME")) + "/datos-XXXXXX";
    ASSERT_NE(::mkdtemp(carpeta.data()), nullptr);
    ::setenv("XDG_DATA_HOME", carpeta.c_str(), 1);
    ASSERT_TRUE(vasmir::guardar_clave_llavero("abc\n").has_value());
    EXPECT_EQ(vasmir::leer_clave_llavero(), "abc\n");
    vasmir::Arranque a;
    a.argumentos = {"vasmir"};
    auto estado = vasmir::preparar_estado(a);
    ASSERT_TRUE(estado.has_value()) << estado.error();
    EXPECT_FALSE(vasmir::tomar((*estado)->clave_gemini, "clave")->has_value());
    EXPECT_FALSE(*vasmir::tomar((*estado)->clave_persistida, "persistida"));
    EXPECT_TRUE((*estado)->llavero);
    vasmir::borrar_clave_llavero();
}

// A Secret Service that answers without an entry counts: start-up notes it, and `iniciar` reports it.
TEST_F(LlaveroReal, AnAnswerWithoutAnEntryCountsAsAKeyStore) {
    vasmir::borrar_clave_llavero();
    auto lectura = vasmir::consultar_llavero();
    EXPECT_TRUE(lectura.respondio);
    EXPECT_FALSE(lectura.clave.has_value());

    std::string carpeta = std::string(std::getenv("HOME")) + "/datos-XXXXXX";
    ASSERT_NE(::mkdtemp(carpeta.data()), nullptr);
    ::setenv("XDG_DATA_HOME", carpeta.c_str(), 1);
    vasmir::Arranque a;
    a.argumentos = {"vasmir"};
    auto estado = vasmir::preparar_estado(a);
    ASSERT_TRUE(estado.has_value()) << estado.error();
    EXPECT_TRUE((*estado)->llavero);
    EXPECT_FALSE(vasmir::tomar((*estado)->clave_gemini, "clave")->has_value());
    auto respuesta = vasmir::iniciar_bloqueante(**estado, false);
    ASSERT_TRUE(respuesta.has_value());
    EXPECT_NE(respuesta->compacto().find(R"("llavero":true)"), std::string::npos) << respuesta->compacto();

    // A state that noted no answer is believed as it is, though a store answers now.
    vasmir::Biblioteca biblioteca;
    biblioteca.datos = carpeta;
    vasmir::Estado sin_llavero(carpeta, std::move(biblioteca), std::nullopt, false);
    auto otra = vasmir::iniciar_bloqueante(sin_llavero, false);
    ASSERT_TRUE(otra.has_value());
    EXPECT_NE(otra->compacto().find(R"("llavero":false)"), std::string::npos) << otra->compacto();
}

// The key commands' states over a real store: what is held in memory, what the store holds, and the state
// `estado_clave` reports, after each step.
TEST_F(LlaveroReal, KeyCommandsMoveBetweenTheThreeStates) {
    std::string carpeta = std::string(std::getenv("HOME")) + "/datos-XXXXXX";
    ASSERT_NE(::mkdtemp(carpeta.data()), nullptr);
    vasmir::Biblioteca biblioteca;
    biblioteca.datos = carpeta;
    vasmir::Estado estado(carpeta, std::move(biblioteca), std::nullopt, true);
    vasmir::borrar_clave_llavero();

    struct Paso {
        const char* orden;  // "guardar" or "borrar"
        std::string clave;
        bool persistir;
        std::optional<std::string> en_memoria;
        std::optional<std::string> en_llavero;
        std::string estado;
    };
    const std::vector<Paso> pasos = {
        {"guardar", "  AIza-uno \n", true, "AIza-uno", "AIza-uno", R"("llavero")"},
        {"guardar", "AIza-dos", false, "AIza-dos", std::nullopt, R"("memoria")"},
        {"guardar", " AIza-tres", true, "AIza-tres", "AIza-tres", R"("llavero")"},
        // Blanks only: the empty text goes to the store (read back as no key) and memory holds none.
        {"guardar", " \t ", true, std::nullopt, std::nullopt, R"("ninguna")"},
        {"guardar", "AIza-cuatro", true, "AIza-cuatro", "AIza-cuatro", R"("llavero")"},
        {"borrar", "", false, std::nullopt, std::nullopt, R"("ninguna")"},
        {"borrar", "", false, std::nullopt, std::nullopt, R"("ninguna")"},  // no entry left: still fine
        {"guardar", "   ", false, std::nullopt, std::nullopt, R"("ninguna")"},
    };
    for (const Paso& p : pasos) {
        SCOPED_TRACE(std::string(p.orden) + " " + p.clave);
        const auto r = std::string(p.orden) == "guardar"
                           ? vasmir::guardar_clave_bloqueante(estado, p.clave, p.persistir)
                           : vasmir::borrar_clave_bloqueante(estado);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->compacto(), "null");
        EXPECT_EQ(*vasmir::tomar(estado.clave_gemini, "clave"), p.en_memoria);
        EXPECT_EQ(vasmir::leer_clave_llavero(), p.en_llavero);
        EXPECT_EQ(*vasmir::tomar(estado.clave_persistida, "persistida"), p.persistir);
        const auto e = vasmir::estado_clave_bloqueante(estado);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->compacto(), p.estado);
    }
}

}  // namespace
