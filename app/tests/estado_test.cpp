// Start-up: the data folder and its folders, the command-line paths, the process-wide pending list, the
// key without a credential store, and the seeded hash of the query-vector cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "fixtures.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/llavero.hpp"

namespace fs = std::filesystem;

namespace {

class Arranque : public pruebas::ConDatos {};

TEST_F(Arranque, FirstRunMakesTheFoldersAndWritesNoLibraryFile) {
    auto estado = arrancar();
    ASSERT_TRUE(estado);
    EXPECT_EQ(estado->datos, datos());
    EXPECT_TRUE(fs::is_directory(en_datos("ficheros")));
    EXPECT_TRUE(fs::is_directory(en_datos("anotaciones")));
    EXPECT_FALSE(fs::exists(en_datos("biblioteca.json")));
    EXPECT_FALSE(fs::exists(en_datos("colecciones.json")));
    {
        // The braces end the guard's life, so the library lock is released before the other
        // members are taken one by one below.
        auto b = vasmir::tomar(estado->biblioteca, "biblioteca");
        EXPECT_EQ(b->datos, datos());
        EXPECT_TRUE(b->entradas.empty());
        EXPECT_TRUE(b->colecciones.empty());
        EXPECT_FALSE(b->copiar_ficheros);
    }
    // No session bus: no key, and it is not marked as stored.
    EXPECT_FALSE(vasmir::tomar(estado->clave_gemini, "clave")->has_value());
    // Without a bus, nothing was written to the credential store, so `clave_persistida` stays
    // false as well as the key being empty.
    EXPECT_FALSE(*vasmir::tomar(estado->clave_persistida, "persistida"));
    EXPECT_FALSE(*vasmir::tomar(estado->listo, "listo"));
    EXPECT_FALSE(*vasmir::tomar(estado->pruebas, "pruebas"));
    EXPECT_TRUE(vasmir::tomar(estado->pendientes, "pendientes")->empty());
    EXPECT_TRUE(vasmir::tomar(estado->cache_clave, "cache")->empty());
    EXPECT_FALSE(*vasmir::tomar(estado->gestor, "gestor"));
}

// The library guard is still alive when the exception leaves the block, and that is expected to
// leave the library lock unusable. Later `tomar` calls, and `obtener_documento`, which also goes
// through that lock, then throw `CerrojoInutilizable`.
TEST_F(Arranque, ALockWhoseHolderFailedStopsItsLaterUsers) {
    auto estado = arrancar();
    ASSERT_TRUE(estado);
    try {
        auto b = vasmir::tomar(estado->biblioteca, "biblioteca");
        b->copiar_ficheros = true;
        throw std::runtime_error("fallo a medias");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THROW(vasmir::tomar(estado->biblioteca, "biblioteca"), vasmir::CerrojoInutilizable);
    EXPECT_THROW(vasmir::obtener_documento(*estado, std::string(64, 'a')), vasmir::CerrojoInutilizable);
    // The other parts are untouched.
    EXPECT_FALSE(*vasmir::tomar(estado->listo, "listo"));
    // `cerrar_documento` is called with the library lock unusable, and an escaping exception would
    // fail the test.
    vasmir::cerrar_documento(*estado, std::string(64, 'a'));
}

// A path is queued on the process-wide list before start-up. The expected order is the
// command-line documents first, in their given order, then that earlier path.
TEST_F(Arranque, CommandLineDocumentsAreQueuedUnchangedThenThePendingList) {
    {
        auto globales = vasmir::tomar(vasmir::PENDIENTES(), "PENDIENTES");
        globales->push_back("/llegado/antes.qorv");
    }
    // The first argument is the program path and is dropped even though it ends in `.qorv`. The
    // `.bak`, `.txt` and 0xff-byte paths are left out, and case is kept unchanged.
    auto estado = arrancar({"/usr/bin/vasmir.qorv", "/a/Tesis.QORV", "/a/b.qorv.gz", "/a/c.qorv.bak", "/a/notas.txt",
                            "/a/\xff.qorv", "/a/ÑANDÚ.Qorv.Gz"});
    ASSERT_TRUE(estado);
    EXPECT_EQ(*vasmir::tomar(estado->pendientes, "pendientes"),
              (std::vector<std::string>{"/a/Tesis.QORV", "/a/b.qorv.gz", "/a/ÑANDÚ.Qorv.Gz", "/llegado/antes.qorv"}));
    // Start-up takes the whole process-wide list, leaving it empty.
    EXPECT_TRUE(vasmir::tomar(vasmir::PENDIENTES(), "PENDIENTES")->empty());
}

// The suffix `.qorv` or `.qorv.gz` is matched in any case. A bare `.qorv` counts, while `qorv`
// without the dot, `.qorvgz`, a trailing 0xff byte and the empty string do not.
TEST_F(Arranque, DocumentArgumentTable) {
    struct Caso {
        std::string argumento;
        bool documento;
    };
    const std::vector<Caso> casos = {
        {"x.qorv", true},      {"x.QORV", true},      {"x.qorv.gz", true}, {"x.QoRv.GZ", true},
        {"x.qorv.bak", false}, {"x.txt", false},      {"qorv", false},     {".qorv", true},
        {"x.qorvgz", false},   {"x.qorv\xff", false}, {"", false},         {"x.gz", false},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(vasmir::es_argumento_documento(c.argumento), c.documento) << c.argumento;
}

// The first call sees the fixture's `XDG_DATA_HOME`. A relative or empty value is treated like an
// unset one, falling back to `$HOME/.local/share`.
TEST_F(Arranque, DataFolderFollowsXdgAndIgnoresARelativeValue) {
    EXPECT_EQ(vasmir::carpeta_datos().value(), datos());
    const std::string home = tmp.file("casa");
    ::setenv("HOME", home.c_str(), 1);
    for (const char* relativa : {"relativa/datos", ""}) {
        ::setenv("XDG_DATA_HOME", relativa, 1);
        EXPECT_EQ(vasmir::carpeta_datos().value(), home + "/.local/share/com.brannoch.vasmir");
    }
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(vasmir::carpeta_datos().value(), home + "/.local/share/com.brannoch.vasmir");
    // Start-up then makes its folders under that fallback path, not under the fixture's folder.
    auto estado = arrancar();
    ASSERT_TRUE(estado);
    EXPECT_TRUE(fs::is_directory(home + "/.local/share/com.brannoch.vasmir/ficheros"));
}

TEST_F(Arranque, AFolderThatCannotBeMadeStopsStartUp) {
    // A file where the data folder's parent should be.
    testkit::write_file(tmp.file("xdg"), "no soy una carpeta");
    vasmir::Arranque a;
    a.argumentos = {"vasmir"};
    // `preparar_estado` is called directly because `arrancar` records a test failure whenever
    // start-up fails.
    auto estado = vasmir::preparar_estado(a);
    ASSERT_FALSE(estado.has_value());
    // The operating-system error code is carried in the returned message.
    EXPECT_NE(estado.error().find("(os error "), std::string::npos) << estado.error();
}

// The bus address names a socket path where nothing exists.
TEST(Llavero, WithoutASessionBusThereIsNoKeyAndNothingFails) {
    testkit::TempDir tmp;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.file("nadie")).c_str(), 1);
    EXPECT_FALSE(vasmir::leer_clave_llavero().has_value());
    EXPECT_FALSE(vasmir::consultar_llavero().respondio);
    auto guardada = vasmir::guardar_clave_llavero("clave");
    ASSERT_FALSE(guardada.has_value());
    // A failed store reports its error with the `llavero: ` prefix, and deleting afterwards must
    // not throw.
    EXPECT_TRUE(guardada.error().starts_with("llavero: ")) << guardada.error();
    vasmir::borrar_clave_llavero();
}

// A bus that takes the connection and never answers: start-up still gets its answer (no key) once the wait
// runs out. Run in a fresh process, as the stuck connection stays behind in the one that made it.
TEST(Llavero, ABusThatNeverAnswersDoesNotStallStartUp) {
    // The threadsafe style re-runs the test binary for the death-test child instead of only
    // forking, so the child starts without the parent's other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child listens on a Unix socket but never accepts, so the connection waits. Exit code 2
    // means socket setup failed, 1 means reading or saving did not give up within its 100 ms
    // limit, and 0 means both did.
    EXPECT_EXIT(
        {
            testkit::TempDir tmp;
            const std::string ruta = tmp.file("bus");
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un dir{};
            dir.sun_family = AF_UNIX;
            std::snprintf(dir.sun_path, sizeof dir.sun_path, "%s", ruta.c_str());
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 || ::listen(s, 4) != 0)
                std::_Exit(2);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + ruta).c_str(), 1);
            const auto lectura = vasmir::consultar_llavero(std::chrono::milliseconds(100));
            const bool sin_clave = !lectura.respondio && !lectura.clave.has_value();
            const bool guardar_falla = !vasmir::guardar_clave_llavero("k", std::chrono::milliseconds(100));
            std::_Exit(sin_clave && guardar_falla ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Equal seeds must agree on each text, and seeds (1, 2) against (3, 4) must differ on all four
// texts.
TEST(HashSemilla, SeededHashesAreStableForOneSeedAndDifferAcrossSeeds) {
    const vasmir::HashSemilla a(1, 2), b(1, 2), c(3, 4);
    int distintos = 0;
    for (const std::string& texto :
         std::vector<std::string>{"", "a", "espacio|local|consulta", std::string(100, 'x')}) {
        EXPECT_EQ(a(texto), b(texto));
        // The counter must reach 4, one for each text, including the empty one.
        distintos += a(texto) != c(texto) ? 1 : 0;
    }
    EXPECT_EQ(distintos, 4);
    // Two caches drawn at start-up get different seeds.
    EXPECT_NE(vasmir::HashSemilla()("clave"), vasmir::HashSemilla()("clave"));
    // SipHash-1-3 reference values for the key 00..0f: the empty message and the bytes 00..0e.
    const vasmir::HashSemilla referencia(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    EXPECT_EQ(referencia(""), 0xabac0158050fc4dcULL);
    std::string quince;
    for (char c = 0; c < 15; ++c)
        quince.push_back(c);
    EXPECT_EQ(referencia(quince), 0xd320d86d2a519956ULL);
}

}  // namespace
