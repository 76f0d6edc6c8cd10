// The key store against a real Secret Service. Run by con_llavero.sh inside a private session bus with
// gnome-keyring; never run outside it (it would use the caller's own keyring).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <stdlib.h>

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

}  // namespace
