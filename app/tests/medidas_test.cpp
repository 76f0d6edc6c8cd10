// The measurement log: off without the variable, the line's form and rounding, whole lines from many
// threads, and an unwritable folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/descriptor.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/medidas.hpp"

namespace fs = std::filesystem;

namespace {

TEST(Medidas, LineFormAndRounding) {
    struct Caso {
        double ms;
        const char* texto;
    };
    const std::vector<Caso> casos = {
        {12.345, "12.3"},
        {0.05, "0.1"},
        {7, "7.0"},
        {0.5, "0.5"},
        {153.24, "153.2"},
        {-0.05, "-0.1"},
        {1e21, "1e21"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::max(), "null"},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(vasmir::linea_medida("x", c.ms, ""),
                  std::string(R"({"medida":"x","ms":)") + c.texto + R"(,"detalle":"","plataforma":"linux"})")
            << c.ms;
    }
    EXPECT_EQ(vasmir::linea_medida("importar", 1, "a \"b\"\n"),
              R"({"medida":"importar","ms":1.0,"detalle":"a \"b\"\n","plataforma":"linux"})");
}

TEST(Medidas, OnlyWhileTheVariableIsSet) {
    testkit::TempDir tmp;
    const std::string log = tmp.file("medidas.jsonl");
    ::unsetenv("QORV_MEDIR");
    vasmir::registrar_medida(tmp.path(), "x", 1);
    EXPECT_FALSE(fs::exists(log));
    ::setenv("QORV_MEDIR", "", 1);
    vasmir::registrar_medida(tmp.path(), "x", 12.345);
    vasmir::registrar_medida(tmp.path(), "y", 7, "d");
    EXPECT_EQ(testkit::read_file(log),
              "{\"medida\":\"x\",\"ms\":12.3,\"detalle\":\"\",\"plataforma\":\"linux\"}\n"
              "{\"medida\":\"y\",\"ms\":7.0,\"detalle\":\"d\",\"plataforma\":\"linux\"}\n");
    ::setenv("QORV_MEDIR", "\xff", 1);
    vasmir::registrar_medida(tmp.path(), "z", 1);
    EXPECT_EQ(testkit::read_file(log).find("\"z\""), std::string::npos);
    // A folder that cannot take the file: nothing happens, nothing is reported.
    ::setenv("QORV_MEDIR", "1", 1);
    vasmir::registrar_medida(tmp.file("no/existe"), "x", 1);
    EXPECT_FALSE(fs::exists(tmp.file("no")));
    ::unsetenv("QORV_MEDIR");
}

// A FIFO at the log's name (from a backup or a sync of the data folder) is not written to: the measurement
// returns at once, with or without a reader at its other end, and the FIFO stays as it was. A measurement that
// waits is let go by a reader opened after two seconds, so that the test fails rather than hangs.
TEST(Medidas, AFifoAtTheLogsNameIsLeftAlone) {
    testkit::TempDir tmp;
    const std::string log = tmp.file("medidas.jsonl");
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    ::setenv("QORV_MEDIR", "1", 1);
    for (bool con_lector : {false, true}) {
        SCOPED_TRACE(con_lector ? "with a reader" : "without a reader");
        base::Descriptor lector;
        if (con_lector)
            lector = base::Descriptor(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        std::mutex m;
        std::condition_variable cambio;
        bool hecho = false;
        std::thread hilo([&] {
            vasmir::registrar_medida(tmp.path(), "x", 1);
            {
                std::lock_guard<std::mutex> c(m);
                hecho = true;
            }
            cambio.notify_all();
        });
        bool visto = false;
        {
            // Blocked on the FIFO, it would wait for ever: the bound only ends the test.
            std::unique_lock<std::mutex> c(m);
            visto = cambio.wait_for(c, std::chrono::seconds(20), [&] { return hecho; });
        }
        EXPECT_TRUE(visto) << "the measurement waited on the FIFO for 20 s";
        if (!visto && !con_lector)
            lector = base::Descriptor(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        hilo.join();
        if (con_lector) {
            char c = 0;
            EXPECT_LE(::read(lector.get(), &c, 1), 0) << "a line reached the FIFO";
        }
    }
    ::unsetenv("QORV_MEDIR");
    EXPECT_TRUE(fs::is_fifo(log));
}

TEST(Medidas, EightThreadsAppendWholeLines) {
    testkit::TempDir tmp;
    ::setenv("QORV_MEDIR", "", 1);
    const std::string detalle(3000, 'd');  // long lines, so that torn writes would show
    std::vector<std::thread> hilos;
    for (int h = 0; h < 8; ++h) {
        hilos.emplace_back([&, h] {
            for (int i = 0; i < 50; ++i)
                vasmir::registrar_medida(tmp.path(), "hilo" + std::to_string(h), i, detalle);
        });
    }
    for (auto& h : hilos)
        h.join();
    ::unsetenv("QORV_MEDIR");
    // Every line is one of the 400 written, each exactly once.
    std::map<std::string, int> esperadas;
    for (int h = 0; h < 8; ++h) {
        for (int i = 0; i < 50; ++i)
            esperadas[vasmir::linea_medida("hilo" + std::to_string(h), i, detalle)] = 0;
    }
    const std::string texto = testkit::read_file(tmp.file("medidas.jsonl"));
    std::size_t inicio = 0;
    int lineas = 0;
    while (inicio < texto.size()) {
        const std::size_t fin = texto.find('\n', inicio);
        ASSERT_NE(fin, std::string::npos);
        auto it = esperadas.find(texto.substr(inicio, fin - inicio));
        EXPECT_TRUE(it != esperadas.end()) << texto.substr(inicio, 80);
        if (it != esperadas.end())
            ++it->second;
        ++lineas;
        inicio = fin + 1;
    }
    EXPECT_EQ(lineas, 400);
    for (const auto& [linea, veces] : esperadas)
        EXPECT_EQ(veces, 1) << linea.substr(0, 80);
}

}  // namespace
