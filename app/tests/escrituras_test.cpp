// The program's writes in its own folders against links planted at their names: for every name it writes, a
// hard link and a symbolic link to a file outside the data folder, then the operation that writes that name.
// The outside file keeps its bytes and its modification time; the operation succeeds on a file of its own or
// fails with an error that says why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "fake_servers.hpp"
#include "fixtures.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/cuerpos_modelos.hpp"
#include "vasmir/importar.hpp"

namespace escrituras {

namespace fs = std::filesystem;
using base::Json;
using qorv::infer::testing::Answer;
using qorv::infer::testing::FakeHub;
using qorv::infer::testing::Seen;

constexpr std::int64_t kAntiguo = 1000000000;  // the outside file's modification time, well in the past

using pruebas::bytes;

// The bytes of a small valid document: two units with page anchors, no fragments (nothing to embed).
std::string documento(const std::string& id) {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w.has_value());
    auto d = testkit::document_record(id, std::string(64, 'b'), Json::object({{"type", "book"}, {"title", id}}));
    d.unit_count = 2;
    EXPECT_TRUE(w->set_document(d).has_value());
    for (std::int64_t k = 1; k <= 2; ++k) {
        qorv::Unit u;
        u.id = "u" + std::to_string(k);
        u.document = id;
        u.ord = k;
        u.anchor = Json::object({{"type", "page"}, {"physical", k}, {"printed", nullptr}});
        u.text = "unidad";
        u.reader = "ocr";
        EXPECT_TRUE(w->add_unit(u).has_value());
    }
    auto bytes = w->finish();
    EXPECT_TRUE(bytes.has_value());
    return bytes ? *bytes : std::string();
}

// A catalogue of one model "m" of two files served by the hub at "/m/{path}": "f" with its digest, "g" without
// one (the hub publishes it in the X-Linked-Etag header of a HEAD).
std::string catalogo(const std::string& hub, const std::string& f, const std::string& g) {
    Json files = Json::array();
    files.push_back({{"role", "model"},
                     {"path", "f"},
                     {"url", hub + "/m/f"},
                     {"bytes", f.size()},
                     {"sha256", base::sha256_hex(f)}});
    files.push_back(
        {{"role", "extra"}, {"path", "g"}, {"url", hub + "/m/g"}, {"bytes", g.size()}, {"sha256", nullptr}});
    Json m = {{"id", "m"},
              {"name", "Modelo m"},
              {"family", "f"},
              {"kind", "embed"},
              {"kinds", {"embed"}},
              {"engine", "llama.cpp"},
              {"format", "gguf"},
              {"license", "Apache-2.0"},
              {"source", hub},
              {"revision", "r"},
              {"bytes", f.size() + g.size()},
              {"files", files},
              {"modalities", {"text"}},
              {"platforms", {"linux"}},
              {"min_memory_mb", 1},
              {"published", true}};
    Json raiz = Json::object();
    raiz["qorv_models"] = 1;
    raiz["updated"] = "prueba";
    raiz["models"] = Json::array({m});
    raiz["recommendations"] = Json::object({{"linux", Json::object()}});
    return raiz.dump();
}

class Escrituras : public pruebas::ConDatos {
protected:
    Escrituras()
        : modelo_f(qorv::infer::testing::pattern(3900, 1)),
          modelo_g(qorv::infer::testing::pattern(2000, 2)),
          bytes_e(documento("e")),
          bytes_a(documento("a")),
          hub([this](const Seen& s) { return responder(s); }) {}

    ~Escrituras() override { ::unsetenv("QORV_MEDIR"); }

    // The hub: the digest of "g" to a HEAD; a file whole, or from the range asked when ranges are honoured.
    Answer responder(const Seen& s) {
        if (s.method == "HEAD")
            return Answer{302, {{"X-Linked-Etag", "\"" + base::sha256_hex(modelo_g) + "\""}}};
        const std::string& contenido = s.path == "/m/f" ? modelo_f : modelo_g;
        const std::string rango = s.header("range");
        if (honrar_rango && rango.rfind("bytes=", 0) == 0) {
            const std::size_t desde = std::stoull(rango.substr(6));
            if (desde < contenido.size())
                return Answer{
                    206,
                    {{"Content-Range", fmt::format("bytes {}-{}/{}", desde, contenido.size() - 1, contenido.size())}},
                    contenido.substr(desde)};
        }
        return Answer{200, {}, contenido};
    }

    // A fresh data folder and state for one planting, the documents of the round written, the model options
    // pointed at the hub, test mode on (the test engine re-vectorises).
    void nueva_ronda(int n) {
        estado.reset();
        ::setenv("XDG_DATA_HOME", tmp.file(fmt::format("xdg-{}", n)).c_str(), 1);
        estado = arrancar();
        ASSERT_TRUE(estado);
        datos = estado->datos;
        docs = tmp.file(fmt::format("docs-{}", n));
        fs::create_directories(docs);
        testkit::write_file(docs + "/Informe.qorv", bytes_e);
        id_e = base::sha256_hex(bytes_e);
        id_a = base::sha256_hex(bytes_a);
        qorv::infer::ModelManagerOptions o;
        o.catalog_text = catalogo(hub.base(), modelo_f, modelo_g);
        o.hub_base = hub.base();
        o.retry_sleep_unit = std::chrono::milliseconds(0);
        o.total_memory = [] { return std::uint64_t{64} << 30; };
        estado->opciones_modelos = std::move(o);
        *vasmir::tomar(estado->pruebas, "pruebas") = true;
    }

    void importar_e() {
        auto fila = vasmir::importar_fichero(*estado, docs + "/Informe.qorv", "Informe.qorv", false);
        ASSERT_TRUE(fila.ok) << fila.error.value_or("");
    }
    void importar_a() { ASSERT_EQ(pruebas::fallo_de(importar_bytes()), ""); }
    vasmir::Resultado importar_bytes() { return vasmir::importar_bytes_bloqueante(*estado, "A.qorv", bytes(bytes_a)); }
    vasmir::Resultado revectorizar(const std::string& id, const std::string& destino) {
        return vasmir::revectorizar_bloqueante(*estado, id,
                                               vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, destino}, canal);
    }
    vasmir::Resultado descargar() { return vasmir::descargar_modelo_bloqueante(*estado, "m", canal); }
    void carpeta_modelo() { fs::create_directories(datos + "/modelos/m"); }

    const std::string modelo_f;
    const std::string modelo_g;
    // The documents, made once: their bytes (and so their ids and those of their re-vectorised copies) are the
    // same in every round.
    const std::string bytes_e;
    const std::string bytes_a;
    bool honrar_rango = false;
    FakeHub hub;
    vasmir::Canal canal{1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; }};
    pruebas::RelojFijo reloj;
    std::unique_ptr<vasmir::Estado> estado;
    std::string datos, docs, id_e, id_a;
    std::string id_c;  // the id of the copy that re-vectorising A into the library makes
};

TEST_F(Escrituras, ALinkAtANameTheProgramWritesNeverReachesTheFileItLeadsTo) {
    // The copy's id, from a run of the same re-vectorisation in a data folder of its own (the clock is fixed,
    // so the copy's bytes, and its id, are the same in every round).
    nueva_ronda(0);
    importar_a();
    auto copia = revectorizar(id_a, "copia");
    ASSERT_TRUE(copia) << copia.error();
    id_c = copia->json()["id"].get<std::string>();

    struct Fila {
        std::string nombre;           // below the data folder; "{a}", "{e}" and "{c}" stand for the ids
        std::function<void()> antes;  // what the operation needs, done before the link is planted
        std::function<vasmir::Resultado()> orden;
        bool rango = false;  // the hub honours ranges (answers 206)
        bool propio = true;  // a success leaves a file of the program's own at the name (the log, refused, none)
    };
    const auto nada = [] {};
    const auto posicion = [&] { return vasmir::recordar_posicion_bloqueante(*estado, id_e, 3); };
    const auto coleccion = [&] { return vasmir::guardar_coleccion_bloqueante(*estado, {"c", "C", {}}); };
    const auto notas_e = [&] { return vasmir::guardar_anotaciones_bloqueante(*estado, id_e, "{}"); };
    const auto notas_a = [&] { return vasmir::guardar_anotaciones_bloqueante(*estado, id_a, "{}"); };
    const auto medida = [&] {
        ::setenv("QORV_MEDIR", "", 1);
        auto r = vasmir::medida_bloqueante(*estado, "x", 1, std::string("detalle"));
        ::unsetenv("QORV_MEDIR");
        return r;
    };
    const auto modelo = [&] { return descargar(); };
    const std::vector<Fila> filas = {
        {"biblioteca.json", [&] { importar_e(); }, posicion},
        {"biblioteca.json.tmp", [&] { importar_e(); }, posicion},
        {"colecciones.json", nada, coleccion},
        {"colecciones.json.tmp", nada, coleccion},
        {"medidas.jsonl", nada, medida, false, false},
        {"ficheros/{a}.qorv", nada, [&] { return importar_bytes(); }},
        {"paso-{a}.pendiente", nada, [&] { return importar_bytes(); }},
        {"paso-{a}.pendiente.tmp", nada, [&] { return importar_bytes(); }},
        {"ficheros/{a}.qorva.json", [&] { importar_a(); }, notas_a},
        {"ficheros/{a}.qorva.json.tmp", [&] { importar_a(); }, notas_a},
        {"anotaciones/{e}.qorva.json", [&] { importar_e(); }, notas_e},
        // The document's folder takes no file (the probe's name is taken), so its notes go to "anotaciones".
        {"anotaciones/{e}.qorva.json.tmp",
         [&] {
             importar_e();
             testkit::write_file(fmt::format("{}/.vasmir-{}", docs, ::getpid()), "");
         },
         notas_e},
        {"reescritura-{e}.pendiente", [&] { importar_e(); }, [&] { return revectorizar(id_e, "fichero"); }},
        {"reescritura-{e}.pendiente.tmp", [&] { importar_e(); }, [&] { return revectorizar(id_e, "fichero"); }},
        {"copia-{c}.pendiente", [&] { importar_a(); }, [&] { return revectorizar(id_a, "copia"); }},
        {"copia-{c}.pendiente.tmp", [&] { importar_a(); }, [&] { return revectorizar(id_a, "copia"); }},
        {"modelos/m/f.part", [&] { carpeta_modelo(); }, modelo, false},
        {"modelos/m/f.part", [&] { carpeta_modelo(); }, modelo, true},
        {"modelos/m/f.ok", [&] { carpeta_modelo(); }, modelo},
        {"modelos/m/f.ok.tmp", [&] { carpeta_modelo(); }, modelo},
        {"modelos/m/g.sha256", [&] { carpeta_modelo(); }, modelo},
        {"modelos/m/g.sha256.tmp", [&] { carpeta_modelo(); }, modelo},
    };

    const std::string victima = tmp.file("fuera/victima");
    fs::create_directories(tmp.file("fuera"));
    const std::string ajeno = qorv::infer::testing::pattern(960, 9);
    int ronda = 0;
    for (const Fila& fila : filas) {
        for (const bool dura : {true, false}) {
            nueva_ronda(++ronda);
            honrar_rango = fila.rango;
            std::string nombre = fila.nombre;
            for (const auto& [marca, id] :
                 {std::pair<std::string, const std::string*>{"{a}", &id_a}, {"{e}", &id_e}, {"{c}", &id_c}}) {
                if (const std::size_t at = nombre.find(marca); at != std::string::npos)
                    nombre.replace(at, marca.size(), *id);
            }
            SCOPED_TRACE(fmt::format("{} ({} link{})", nombre, dura ? "hard" : "symbolic",
                                     fila.rango ? ", the hub answering 206" : ""));
            fila.antes();
            testkit::write_file(victima, ajeno);
            const timespec antiguo[2] = {{kAntiguo, 0}, {kAntiguo, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, victima.c_str(), antiguo, 0), 0);
            const std::string en = datos + "/" + nombre;
            ::unlink(en.c_str());
            ASSERT_EQ(dura ? ::link(victima.c_str(), en.c_str()) : ::symlink(victima.c_str(), en.c_str()), 0)
                << en << ": " << std::strerror(errno);

            const vasmir::Resultado r = fila.orden();
            const std::string fallo = pruebas::fallo_de(r);

            const std::string despues = testkit::read_file(victima);
            EXPECT_TRUE(despues == ajeno) << "the outside file now holds " << despues.size() << " bytes; " << fallo;
            struct stat st {};
            ASSERT_EQ(::stat(victima.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, kAntiguo) << fallo;
            // Succeeded on a file of its own, which stands at the name alone; or failed saying why.
            if (fallo.empty() && fila.propio) {
                struct stat propio {};
                if (::lstat(en.c_str(), &propio) == 0) {
                    EXPECT_TRUE(S_ISREG(propio.st_mode) && propio.st_nlink == 1) << en;
                }
            } else if (!fallo.empty()) {
                EXPECT_LT(fallo.size(), 400U) << fallo;
            }
            std::printf("[ fila ] %s (%s): %s\n", fila.nombre.c_str(), dura ? "dura" : "simbolica",
                        fallo.empty() ? "ok" : fallo.c_str());
        }
    }
}

}  // namespace escrituras

namespace escrituras {

// The uid that stands for another user of the machine (nobody).
constexpr uid_t kOtro = 65534;

// Puts at `ruta` a file of the other user, open to all (0666), holding `texto`.
void plantar_ajeno(const std::string& ruta, const std::string& texto) {
    testkit::write_file(ruta, texto);
    const int fd = ::open(ruta.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ruta;
    EXPECT_EQ(::fchown(fd, kOtro, kOtro), 0) << std::strerror(errno);
    EXPECT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
}

// What stands at a name: its owner and its permission bits.
struct Dueno {
    uid_t uid = 0;
    mode_t modo = 0;
};
Dueno dueno(const std::string& ruta) {
    struct stat st {};
    EXPECT_EQ(::lstat(ruta.c_str(), &st), 0) << ruta;
    return Dueno{st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// A file of another user, open to all, at each fixed temporary name the program writes through, and at a notes
// file beside a document: the file the operation leaves at its target is the user's own, and no one else may
// write it; the measurement log of another user is not appended to.
TEST_F(Escrituras, AFileOfAnotherUserAtANameNeverBecomesTheProgramsFile) {
    ASSERT_EQ(::geteuid(), 0U) << "standing for another user needs a file of another owner (fchown)";
    struct Fila {
        std::string plantado;  // below the data folder ("{a}", "{e}" the ids), or "docs/..." beside the documents
        std::string destino;   // the file the operation places, same form
        std::function<void()> antes;
        std::function<vasmir::Resultado()> orden;
    };
    const auto posicion = [&] { return vasmir::recordar_posicion_bloqueante(*estado, id_e, 3); };
    const auto coleccion = [&] { return vasmir::guardar_coleccion_bloqueante(*estado, {"c", "C", {}}); };
    const auto notas_e = [&] { return vasmir::guardar_anotaciones_bloqueante(*estado, id_e, "{\"notas\":[]}"); };
    const auto notas_a = [&] { return vasmir::guardar_anotaciones_bloqueante(*estado, id_a, "{\"notas\":[]}"); };
    // A library not read whole: its saves go to the interim file too.
    const auto no_entera = [&] {
        importar_e();
        testkit::write_file(datos + "/biblioteca.json", "[");
        estado = arrancar();
        ASSERT_TRUE(estado);
    };
    const std::vector<Fila> filas = {
        {"biblioteca.json.tmp", "biblioteca.json", [&] { importar_e(); }, posicion},
        {"colecciones.json.tmp", "colecciones.json", [] {}, coleccion},
        {"biblioteca-interina.json.tmp", "biblioteca-interina.json", no_entera, posicion},
        {"ficheros/{a}.qorva.json.tmp", "ficheros/{a}.qorva.json", [&] { importar_a(); }, notas_a},
        {"anotaciones/{e}.qorva.json.tmp", "anotaciones/{e}.qorva.json",
         [&] {
             importar_e();
             testkit::write_file(fmt::format("{}/.vasmir-{}", docs, ::getpid()), "");
         },
         notas_e},
        {"docs/Informe.qorva.json", "docs/Informe.qorva.json", [&] { importar_e(); }, notas_e},
    };
    const std::string ajeno = "{\"de\": \"otro usuario\"}";
    int ronda = 100;
    for (const Fila& fila : filas) {
        nueva_ronda(++ronda);
        const auto ruta = [&](std::string nombre) {
            for (const auto& [marca, id] : {std::pair<std::string, const std::string*>{"{a}", &id_a}, {"{e}", &id_e}}) {
                if (const std::size_t at = nombre.find(marca); at != std::string::npos)
                    nombre.replace(at, marca.size(), *id);
            }
            return nombre.starts_with("docs/") ? docs + nombre.substr(4) : datos + "/" + nombre;
        };
        SCOPED_TRACE(fila.plantado);
        fila.antes();
        const std::string plantado = ruta(fila.plantado);
        plantar_ajeno(plantado, ajeno);
        const std::string fallo = pruebas::fallo_de(fila.orden());
        EXPECT_EQ(fallo, "");
        const std::string destino = ruta(fila.destino);
        const Dueno d = dueno(destino);
        EXPECT_EQ(d.uid, ::geteuid()) << destino;
        EXPECT_EQ(d.modo & (S_IWGRP | S_IWOTH), 0U) << destino << std::oct << " mode " << d.modo;
        EXPECT_NE(testkit::read_file(destino), ajeno) << destino;
        std::printf("[ fila ] %s: %s, modo %o\n", fila.plantado.c_str(), fallo.empty() ? "ok" : fallo.c_str(),
                    static_cast<unsigned>(d.modo));
    }

    // Notes of this document's own, left open to all (0666) beside it: they are taken (not set aside), and the
    // saved notes keep the file's mode without the writing of others.
    nueva_ronda(++ronda);
    importar_e();
    const std::string notas = docs + "/Informe.qorva.json";
    testkit::write_file(notas, pruebas::notas_de({"mia"}, std::string(64, 'b')));
    ASSERT_EQ(::chmod(notas.c_str(), 0666), 0);
    const vasmir::Resultado guardadas = notas_e();
    EXPECT_EQ(pruebas::fallo_de(guardadas), "");
    EXPECT_TRUE(guardadas && guardadas->json().is_null()) << "the notes there were set aside, not replaced";
    EXPECT_EQ(dueno(notas).modo, 0644U) << std::oct << dueno(notas).modo;

    // The measurement log of another user keeps its bytes.
    nueva_ronda(++ronda);
    const std::string log = datos + "/medidas.jsonl";
    plantar_ajeno(log, ajeno);
    ::setenv("QORV_MEDIR", "", 1);
    (void)vasmir::medida_bloqueante(*estado, "x", 1, std::string("detalle"));
    ::unsetenv("QORV_MEDIR");
    EXPECT_EQ(testkit::read_file(log), ajeno);
    EXPECT_EQ(dueno(log).uid, kOtro);
}

}  // namespace escrituras
