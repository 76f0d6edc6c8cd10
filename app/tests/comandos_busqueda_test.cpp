// The search, re-vectorisation and space commands over documents written at run time: the scope, notices,
// reported mode, merge and measurement of `buscar`, its parallel library search against the sequential one;
// the files, names, entries and progress of `revectorizar`; and the answers of `espacio_de`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/test_control.hpp"
#include "fake_servers.hpp"
#include "fixtures.hpp"
#include "qorv/reader.hpp"
#include "qorv/validate.hpp"
#include "qorv/writer.hpp"
#include "salida_prueba.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/pool.hpp"
#include "vasmir/vectorizar.hpp"

namespace fs = std::filesystem;
using base::Json;
using qorv::infer::testing::Answer;
using qorv::infer::testing::EnvGuard;
using qorv::infer::testing::FakeHub;
using qorv::infer::testing::Seen;
using vasmir::PeticionBusqueda;

namespace {

constexpr const char* kYaNoEsta = "El documento ya no está en la biblioteca.";

// A document to write: its fragments (each in the first unit, its text holding `palabra`), its units' `ord`,
// the anchors' printed folio, and an optional space with one vector per fragment.
struct Fuente {
    std::string id = "doc";
    std::size_t fragmentos = 3;
    std::vector<std::int64_t> ords = {1, 2};
    std::string palabra = "ballena";
    std::optional<std::string> impreso;
    std::optional<qorv::Space> espacio;
    std::vector<std::vector<float>> vectores;
};

// The source fingerprint of every document `escribir` writes, which its notes name.
const std::string kHuella(64, 'b');

Fuente fuente(const std::string& id) {
    Fuente f;
    f.id = id;
    return f;
}

std::string texto_fragmento(const Fuente& f, std::size_t i) {
    return f.palabra + " número " + std::to_string(i) + " de " + f.id;
}

// Writes the document to `ruta`.
void escribir(const std::string& ruta, const Fuente& f) {
    auto w = qorv::Writer::create();
    ASSERT_TRUE(w.has_value());
    auto d = testkit::document_record(f.id, kHuella, Json::object({{"type", "book"}, {"title", "Informe " + f.id}}));
    d.unit_count = static_cast<std::int64_t>(f.ords.size());
    ASSERT_TRUE(w->set_document(d).has_value());
    for (std::size_t k = 0; k < f.ords.size(); ++k) {
        qorv::Unit u;
        u.id = "u" + std::to_string(k + 1);
        u.document = f.id;
        u.ord = f.ords[k];
        u.anchor = Json::object({{"type", "page"}, {"physical", f.ords[k]}, {"printed", nullptr}});
        u.text = "unidad";
        u.reader = "ocr";
        ASSERT_TRUE(w->add_unit(u).has_value());
    }
    for (std::size_t i = 0; i < f.fragmentos; ++i) {
        qorv::Fragment fr;
        fr.n = static_cast<std::int64_t>(i + 1);
        fr.id = "f" + std::to_string(i + 1);
        fr.document = f.id;
        fr.unit = "u1";
        fr.ord = static_cast<std::int64_t>(i + 1);
        fr.text = texto_fragmento(f, i);
        fr.context = "contexto";
        fr.anchor = Json::object({{"type", "page"}, {"physical", f.ords.front()}, {"printed", nullptr}});
        if (f.impreso)
            fr.anchor["printed"] = *f.impreso;
        ASSERT_TRUE(w->add_fragment(fr).has_value());
    }
    if (f.espacio) {
        ASSERT_TRUE(w->put_space(*f.espacio).has_value());
        for (std::size_t i = 0; i < f.vectores.size(); ++i)
            ASSERT_TRUE(w->add_vector(qorv::Target::Fragment, "f" + std::to_string(i + 1), f.espacio->id, f.vectores[i])
                            .has_value());
    }
    ASSERT_TRUE(w->save(ruta).has_value());
}

Json json_de(const vasmir::Resultado& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? Json::parse(r->compacto()) : Json();
}

std::string error_de(const vasmir::Resultado& r) {
    EXPECT_FALSE(r.has_value()) << (r ? r->compacto() : "");
    return r ? std::string() : r.error();
}

std::vector<std::string> claves(const Json& objeto) {
    std::vector<std::string> out;
    for (auto it = objeto.begin(); it != objeto.end(); ++it)
        out.push_back(it.key());
    return out;
}

// The answer without its time.
Json sin_ms(Json respuesta) {
    respuesta.erase("ms");
    return respuesta;
}

class OrdenBuscar : public pruebas::ConDatos {
protected:
    OrdenBuscar() {
        estado = std::shared_ptr<vasmir::Estado>(arrancar());
        fs::create_directories(tmp.file("docs"));
    }
    ~OrdenBuscar() override { vasmir::registrar_estado(nullptr); }

    void modo_pruebas(bool si) { *vasmir::tomar(estado->pruebas, "pruebas") = si; }

    // The test engine's space at 8 dimensions and its vectors of the document's fragment texts.
    void con_espacio_prueba(Fuente& f) {
        const bool antes = *vasmir::tomar(estado->pruebas, "pruebas");
        modo_pruebas(true);
        f.espacio = vasmir::espacio_para_motor(*estado, "prueba", 8);
        ASSERT_TRUE(f.espacio.has_value());
        std::vector<std::string> textos;
        for (std::size_t i = 0; i < f.fragmentos; ++i)
            textos.push_back(texto_fragmento(f, i));
        auto v = vasmir::vectorizar_textos(*estado, "prueba", textos, std::nullopt, 8);
        ASSERT_TRUE(v.has_value()) << v.error();
        f.vectores = *v;
        modo_pruebas(antes);
    }

    // Writes the document as "docs/{nombre}" and imports it (into the library folder with `copiar`); its id.
    std::string importar(const Fuente& f, const std::string& nombre, bool copiar = false) {
        const std::string ruta = tmp.file("docs/" + nombre);
        escribir(ruta, f);
        auto fila = vasmir::importar_fichero(*estado, ruta, nombre, copiar);
        EXPECT_TRUE(fila.ok) << fila.error.value_or("");
        return fila.entrada ? fila.entrada->id : std::string();
    }

    Json buscar(const std::string& ambito, const std::string& modo, std::optional<std::uint64_t> limite = 30,
                vasmir::Reparto reparto = vasmir::Reparto::paralelo, const std::string& consulta = "ballena") {
        return json_de(
            vasmir::buscar_bloqueante(*estado, PeticionBusqueda{ambito, consulta, modo, limite, "es"}, reparto));
    }

    // Calls a command through the dispatcher with this test's state registered: "ok {json}" or "error {text}".
    std::string llamar_orden(const std::string& orden, const std::string& args) {
        vasmir::registrar_estado(estado);
        auto salida = std::make_shared<pruebas::SalidaGrabada>();
        EXPECT_TRUE(vasmir::despachar_comando(pool, orden, vasmir::Argumentos::de_json(args), salida));
        return salida->respuesta();
    }

    std::vector<Json> medidas() {
        std::vector<Json> out;
        std::ifstream f(en_datos("medidas.jsonl"));
        for (std::string linea; std::getline(f, linea);)
            out.push_back(Json::parse(linea));
        return out;
    }

    std::shared_ptr<vasmir::Estado> estado;
    vasmir::PoolBloqueante pool;
};

TEST_F(OrdenBuscar, LimitAbsentNullAndZero) {
    Fuente f;
    f.fragmentos = 40;
    const std::string id = importar(f, "a.qorv");
    EXPECT_EQ(buscar(id, "lexica", std::nullopt)["aciertos"].size(), 30U);
    EXPECT_EQ(
        json_de(vasmir::buscar_bloqueante(*estado, PeticionBusqueda{id, "ballena", "lexica", 35, "es"}))["aciertos"]
            .size(),
        35U);
    // Through the command: a null limit is the default, 0 gives no hits and still the notices.
    auto llamar = [&](const std::string& p) {
        const std::string r = llamar_orden("buscar", R"({"p":)" + p + "}");
        EXPECT_EQ(r.rfind("ok ", 0), 0U) << r;
        return Json::parse(r.substr(3));
    };
    EXPECT_EQ(llamar(R"({"ambito":")" + id +
                     R"(","consulta":"ballena","modo":"lexica","limite":null,"lengua":"es"})")["aciertos"]
                  .size(),
              30U);
    const Json cero =
        llamar(R"({"ambito":")" + id + R"(","consulta":"ballena","modo":"semantica","limite":0,"lengua":"es"})");
    EXPECT_TRUE(cero["aciertos"].empty());
    EXPECT_EQ(cero["avisos"], Json::parse(R"([{"documento":")" + id + R"(","motivo":"sin-vectores"}])"));
}

TEST_F(OrdenBuscar, ScopeNoticesAndReportedMode) {
    // An empty library.
    EXPECT_EQ(sin_ms(buscar("biblioteca", "hibrida")), Json::parse(R"({"aciertos":[],"modo":"hibrida","avisos":[]})"));

    Fuente a, b, c;
    a.id = "a";
    b.id = "b";
    c.id = "c";
    const std::string ida = importar(a, "a.qorv");

    struct Caso {
        std::string ambito, modo;
        std::string modo_esperado;
        Json avisos;
    };
    const std::vector<Caso> una_entrada = {
        // Another letter case is an entry id.
        {"BIBLIOTECA", "hibrida", "hibrida",
         Json::parse(R"([{"documento":"BIBLIOTECA","motivo":")" + std::string(kYaNoEsta) + "\"}]")},
        // A single failing document keeps the requested mode.
        {"0000", "semantica", "semantica",
         Json::parse(R"([{"documento":"0000","motivo":")" + std::string(kYaNoEsta) + "\"}]")},
        // Without a space: the lexical fallback and its reason; the mode is the one the search used.
        {ida, "semantica", "lexica", Json::parse(R"([{"documento":")" + ida + R"(","motivo":"sin-vectores"}])")},
        // A library of one entry takes the single-document path.
        {"biblioteca", "hibrida", "lexica", Json::parse(R"([{"documento":")" + ida + R"(","motivo":"sin-vectores"}])")},
        {"biblioteca", "lexica", "lexica", Json::array()},
    };
    for (const Caso& caso : una_entrada) {
        const Json r = buscar(caso.ambito, caso.modo);
        EXPECT_EQ(r["modo"], caso.modo_esperado) << caso.ambito << " " << caso.modo;
        EXPECT_EQ(r["avisos"], caso.avisos) << caso.ambito << " " << caso.modo;
        EXPECT_EQ(r["aciertos"].size(), caso.ambito == ida || caso.ambito == "biblioteca" ? 3U : 0U);
    }

    // Three documents without vectors: three notices in library order (newest first) and "lexica".
    const std::string idb = importar(b, "b.qorv");
    const std::string idc = importar(c, "c.qorv");
    Json r = buscar("biblioteca", "hibrida");
    EXPECT_EQ(r["modo"], "lexica");
    ASSERT_EQ(r["avisos"].size(), 3U);
    EXPECT_EQ(r["avisos"][0]["documento"], idc);
    EXPECT_EQ(r["avisos"][1]["documento"], idb);
    EXPECT_EQ(r["avisos"][2]["documento"], ida);
    EXPECT_EQ(r["aciertos"].size(), 9U);

    // One of them with a usable space: the requested mode stays.
    Fuente d;
    d.id = "d";
    con_espacio_prueba(d);
    importar(d, "d.qorv");
    modo_pruebas(true);
    r = buscar("biblioteca", "hibrida");
    EXPECT_EQ(r["modo"], "hibrida");
    EXPECT_EQ(r["avisos"].size(), 3U);
}

TEST_F(OrdenBuscar, KeyOrdersFolioAndMerge) {
    Fuente a, b;
    a.id = "a";
    a.impreso = "iv";
    b.id = "b";
    b.fragmentos = 1;
    const std::string ida = importar(a, "a.qorv");
    const std::string idb = importar(b, "b.qorv");
    const Json r = buscar("biblioteca", "lexica", 3);
    EXPECT_EQ(claves(r), (std::vector<std::string>{"aciertos", "modo", "avisos", "ms"}));
    ASSERT_EQ(r["aciertos"].size(), 3U);
    EXPECT_EQ(claves(r["aciertos"][0]),
              (std::vector<std::string>{"fragment_id", "n", "score", "via", "anchor", "anchor_uri", "documento",
                                        "texto", "contexto", "unidad_ord", "folio", "cita"}));
    // Merged by rank: the first hit of each document (library order: b, then a), then a's second.
    EXPECT_EQ(r["aciertos"][0]["documento"], idb);
    EXPECT_EQ(r["aciertos"][1]["documento"], ida);
    EXPECT_EQ(r["aciertos"][2]["documento"], ida);
    EXPECT_TRUE(r["aciertos"][0]["folio"].is_null());
    EXPECT_EQ(r["aciertos"][1]["folio"], "iv");
}

TEST_F(OrdenBuscar, Measurement) {
    EnvGuard medir("QORV_MEDIR", "1");
    Fuente a;
    const std::string id = importar(a, "a.qorv");
    buscar("biblioteca", "lexica", 2);
    buscar("otra", "hibrida", 2, vasmir::Reparto::paralelo, "dos palabras");
    {
        auto b = vasmir::tomar(estado->biblioteca, "biblioteca");
        b->entradas.clear();
    }
    buscar("biblioteca", "hibrida");
    const auto m = medidas();
    // The import's own line comes first.
    ASSERT_EQ(m.size(), 4U);
    EXPECT_EQ(m[1]["medida"], "buscar_documento");
    EXPECT_EQ(m[1]["detalle"], "ballena \u00b7 lexica \u00b7 2 aciertos \u00b7 1 documentos");
    EXPECT_EQ(m[2]["medida"], "buscar_documento");
    EXPECT_EQ(m[2]["detalle"], "dos palabras \u00b7 hibrida \u00b7 0 aciertos \u00b7 1 documentos");
    EXPECT_EQ(m[3]["medida"], "buscar_biblioteca");
    EXPECT_EQ(m[3]["detalle"], "ballena \u00b7 hibrida \u00b7 0 aciertos \u00b7 0 documentos");
}

TEST(OrdenBuscarMs, Rounding) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<double, std::uint64_t>> casos = {
        {-3.0, 0}, {-0.4, 0}, {nan, 0}, {0.0, 0}, {0.49, 0}, {0.5, 1}, {2.5, 3}, {7.4999, 7}, {1e30, max}, {inf, max}};
    for (const auto& [ms, esperado] : casos)
        EXPECT_EQ(vasmir::ms_redondeados(ms), esperado) << ms;
}

TEST_F(OrdenBuscar, ParallelEqualsSequential) {
    modo_pruebas(true);
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        Fuente f;
        f.id = "d" + std::to_string(i);
        f.fragmentos = 2 + static_cast<std::size_t>(i % 3);
        f.impreso = i % 2 ? std::optional<std::string>("p") : std::nullopt;
        if (i % 3 == 0)
            con_espacio_prueba(f);
        ids.push_back(importar(f, f.id + ".qorv"));
    }
    // A missing file, and an entry whose file is not a document.
    fs::remove(tmp.file("docs/d4.qorv"));
    testkit::write_file(tmp.file("docs/d7.qorv"), "no es un documento");
    vasmir::cerrar_documento(*estado, ids[4]);
    vasmir::cerrar_documento(*estado, ids[7]);
    for (const std::string modo : {"lexica", "semantica", "hibrida"}) {
        for (const std::optional<std::uint64_t> limite :
             {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(4)}) {
            const Json paralela = sin_ms(buscar("biblioteca", modo, limite, vasmir::Reparto::paralelo));
            const Json secuencial = sin_ms(buscar("biblioteca", modo, limite, vasmir::Reparto::secuencial));
            EXPECT_EQ(paralela, secuencial) << modo;
            EXPECT_GE(paralela["avisos"].size(), 2U) << modo;
        }
    }
}

// Once the page has the library, its documents are opened for search meanwhile: the first search of the whole
// library opens no file of it. A change in the library stops the warm-up without harm.
TEST_F(OrdenBuscar, AfterTheLibraryIsSentTheFirstSearchOpensNothing) {
    for (int i = 0; i < 2 * static_cast<int>(vasmir::MAX_ABIERTOS); ++i)
        importar(fuente("p" + std::to_string(i)), "p" + std::to_string(i) + ".qorv");
    for (const bool quitar : {true, false}) {
        SCOPED_TRACE(quitar ? "an entry removed under the warm-up" : "library unchanged");
        {
            auto abiertos = vasmir::tomar(estado->abiertos, "abiertos");
            abiertos->pares.clear();
            abiertos->buscables.clear();
        }
        {
            // Held as a request running until the entry is gone: the warm-up waits for it.
            const vasmir::PeticionEnCurso en_curso(estado->precarga);
            ASSERT_EQ(llamar_orden("biblioteca", "{}").rfind("ok ", 0), 0U);
            if (quitar)
                vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.pop_back();
        }
        ASSERT_TRUE(estado->precarga.esperar(std::chrono::seconds(60))) << "the warm-up never ended";
        if (quitar) {
            EXPECT_TRUE(vasmir::tomar(estado->abiertos, "abiertos")->buscables.empty())
                << "the warm-up went on over a library that changed";
            continue;
        }
        const int vigia = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(vigia, 0);
        ASSERT_GE(::inotify_add_watch(vigia, tmp.file("docs").c_str(), IN_OPEN), 0);
        EXPECT_EQ(buscar("biblioteca", "lexica", 100)["aciertos"].size(), 3U * (2 * vasmir::MAX_ABIERTOS - 1));
        std::size_t aperturas = 0;
        alignas(inotify_event) char eventos[4096];
        for (ssize_t n; (n = ::read(vigia, eventos, sizeof eventos)) > 0;)
            for (char* p = eventos; p < eventos + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                aperturas += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0 ? 1 : 0;
        ::close(vigia);
        EXPECT_EQ(aperturas, 0U) << "the first search after the library's answer opened documents";
    }
}

TEST_F(OrdenBuscar, ConcurrentLibrarySearchesShareOneQueryEmbedding) {
    // A loopback embedding service that counts its requests and holds the first answer until another
    // document's search waits for that embedding (a second request instead fails the count below).
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: a library search has one worker, so nothing can wait for its embedding";
    pruebas::EsperasConsulta esperas(*estado);
    FakeHub hub([&](const Seen&) {
        EXPECT_TRUE(esperas.esperar(1));
        return Answer{200, {}, R"({"embeddings":[{"values":[1.0,0.5]}]})"};
    });
    EnvGuard origen("QORV_GEMINI_ORIGIN", hub.base().c_str());
    *vasmir::tomar(estado->clave_gemini, "clave") = std::string("AIza-clave");
    for (int i = 0; i < 20; ++i) {
        Fuente f;
        f.id = "g" + std::to_string(i);
        f.fragmentos = 2;
        f.espacio = qorv::Space::make("google", "gemini-embedding-2", 2);
        f.vectores = {{1.0F, 0.0F}, {0.0F, 1.0F}};
        importar(f, f.id + ".qorv");
    }
    // The second search starts while the first one's embedding is held, and takes it from the cache once the
    // first search's workers let go of their documents.
    Json r[2];
    std::thread primera([&] { r[0] = buscar("biblioteca", "hibrida"); });
    EXPECT_TRUE(hub.wait_count(1)) << "the first search's embedding request never came";
    r[1] = buscar("biblioteca", "hibrida");
    primera.join();
    EXPECT_EQ(hub.count(), 1U);
    for (const Json& x : r) {
        EXPECT_EQ(x["modo"], "hibrida");
        EXPECT_TRUE(x["avisos"].empty());
        EXPECT_EQ(x["aciertos"].size(), 30U);
    }
    EXPECT_EQ(sin_ms(r[0]), sin_ms(r[1]));
}

TEST_F(OrdenBuscar, SixtyFourConcurrentCallsAllAnswer) {
    for (int i = 0; i < 4; ++i) {
        Fuente f;
        f.id = "c" + std::to_string(i);
        importar(f, f.id + ".qorv");
    }
    vasmir::registrar_estado(estado);
    {
        vasmir::PoolBloqueante pool;
        std::vector<std::shared_ptr<pruebas::SalidaGrabada>> salidas;
        for (int i = 0; i < 64; ++i) {
            salidas.push_back(std::make_shared<pruebas::SalidaGrabada>());
            ASSERT_TRUE(vasmir::despachar_comando(
                pool, "buscar",
                vasmir::Argumentos::de_json(
                    R"({"p":{"ambito":"biblioteca","consulta":"ballena","modo":"hibrida","lengua":"en"}})"),
                salidas.back()));
        }
        for (auto& s : salidas) {
            const std::string r = s->respuesta();
            ASSERT_EQ(r.rfind("ok ", 0), 0U) << r;
            EXPECT_EQ(Json::parse(r.substr(3))["aciertos"].size(), 12U);
        }
    }
    vasmir::registrar_estado(nullptr);
}

// A channel that keeps its progress records; `al_recibir` runs on each, on the body's thread.
struct CanalGrabado {
    std::vector<Json> mensajes;
    std::function<void(const Json&)> al_recibir;
    vasmir::Canal canal{7, [this](std::uint64_t, std::uint64_t, std::string_view m) {
                            mensajes.push_back(Json::parse(m));
                            if (al_recibir)
                                al_recibir(mensajes.back());
                            return true;
                        }};

    // The records as "fase hecho/total".
    std::vector<std::string> resumen() const {
        std::vector<std::string> out;
        for (const Json& m : mensajes)
            out.push_back(m["fase"].get<std::string>() + " " + std::to_string(m["hecho"].get<std::uint64_t>()) + "/" +
                          std::to_string(m["total"].get<std::uint64_t>()));
        return out;
    }
};

using pruebas::RelojFijo;

class OrdenRevectorizar : public OrdenBuscar {
protected:
    vasmir::Resultado revectorizar(const std::string& id, const std::string& motor, std::uint64_t dims,
                                   const std::string& destino, CanalGrabado* grabado = nullptr) {
        CanalGrabado propio;
        CanalGrabado& c = grabado ? *grabado : propio;
        return vasmir::revectorizar_bloqueante(
            *estado, id, vasmir::OpcionesRevectorizar{motor, std::nullopt, dims, destino}, c.canal);
    }

    // The test engine's space id at `dims`.
    std::string espacio_prueba(std::uint64_t dims) {
        auto s = vasmir::espacio_para_motor(*estado, "prueba", dims);
        EXPECT_TRUE(s.has_value());
        return s ? s->id : std::string();
    }

    std::vector<vasmir::Entrada> entradas() { return vasmir::tomar(estado->biblioteca, "biblioteca")->entradas; }

    // The spaces of a document file and its vector count in one space.
    std::pair<std::vector<std::string>, std::size_t> espacios_y_vectores(const std::string& ruta,
                                                                         const std::string& espacio) {
        auto r = qorv::Reader::open(ruta);
        EXPECT_TRUE(r.has_value()) << ruta;
        if (!r)
            return {};
        std::vector<std::string> ids;
        const std::vector<qorv::Space> espacios = r->spaces().value();
        for (const qorv::Space& s : espacios)
            ids.push_back(s.id);
        return {ids, r->vectors_of_space(espacio).value().size()};
    }

    std::string ficheros() const { return en_datos("ficheros"); }
};

TEST_F(OrdenRevectorizar, ProgressAndVectors) {
    modo_pruebas(true);
    Fuente f;
    f.fragmentos = 40;
    const std::string id = importar(f, "Informe.qorv");
    CanalGrabado c;
    const Json e = json_de(revectorizar(id, "prueba", 8, "copia", &c));
    EXPECT_EQ(c.resumen(), (std::vector<std::string>{"vectores 0/40", "vectores 16/40", "vectores 32/40",
                                                     "escribir 40/40", "hecho 40/40"}));
    const std::string s = espacio_prueba(8);
    const auto [espacios, vectores] = espacios_y_vectores(e["ruta"].get<std::string>(), s);
    EXPECT_EQ(espacios, std::vector<std::string>{s});
    EXPECT_EQ(vectores, 40U);
    EXPECT_EQ(e["espacios"], Json::array({s}));
}

TEST_F(OrdenRevectorizar, WithoutFragmentsNoEngineIsAsked) {
    // Outside test mode and without a Gemini key: nothing to embed, so both succeed.
    Fuente f;
    f.fragmentos = 0;
    const std::string id = importar(f, "Vacío.qorv");
    for (const std::string motor : {"prueba", "gemini"}) {
        CanalGrabado c;
        const Json e = json_de(revectorizar(id, motor, 8, "copia", &c));
        EXPECT_EQ(c.resumen(), (std::vector<std::string>{"escribir 0/0", "hecho 0/0"})) << motor;
        const std::string s = vasmir::espacio_para_motor(*estado, motor, 8)->id;
        const auto [espacios, vectores] = espacios_y_vectores(e["ruta"].get<std::string>(), s);
        EXPECT_EQ(espacios, std::vector<std::string>{s});
        EXPECT_EQ(vectores, 0U);
    }
    // With fragments, outside test mode the first batch fails, and nothing is left behind.
    Fuente g;
    g.id = "g";
    const std::string idg = importar(g, "Lleno.qorv");
    const auto antes = pruebas::nombres(tmp.file("docs"));
    const auto entradas_antes = entradas();
    CanalGrabado c;
    EXPECT_EQ(error_de(revectorizar(idg, "prueba", 8, "copia", &c)),
              "El modelo de pruebas solo existe en modo pruebas.");
    EXPECT_EQ(c.resumen(), std::vector<std::string>{"vectores 0/3"});
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), antes);
    EXPECT_EQ(entradas(), entradas_antes);
}

TEST_F(OrdenRevectorizar, CopyNames) {
    modo_pruebas(true);
    const std::string s = espacio_prueba(8);
    // Beside the user's gzip document: "Informe (S).qorv", named so in the entry.
    Fuente a;
    a.id = "a";
    const std::string ruta_gz = tmp.file("docs/Informe.qorv.gz");
    escribir(tmp.file("a.qorv"), a);
    testkit::write_file(ruta_gz, testkit::gzip(testkit::read_file(tmp.file("a.qorv"))));
    auto fila = vasmir::importar_fichero(*estado, ruta_gz, "Informe.qorv.gz", false);
    ASSERT_TRUE(fila.ok);
    const Json e = json_de(revectorizar(fila.entrada->id, "prueba", 8, "copia"));
    EXPECT_EQ(e["nombre"], "Informe (" + s + ").qorv");
    EXPECT_EQ(e["ruta"], tmp.file("docs/Informe (" + s + ").qorv"));
    EXPECT_EQ(e["id"], vasmir::sha256_fichero(tmp.file("docs/Informe (" + s + ").qorv")).value());
    EXPECT_EQ(entradas().front().id, e["id"]);

    // A file of that name is never replaced: the next copy takes " 2".
    Fuente b;
    b.id = "b";
    const std::string idb = importar(b, "Otro.qorv");
    testkit::write_file(tmp.file("docs/Otro (" + s + ").qorv"), "mío");
    const Json eb = json_de(revectorizar(idb, "prueba", 8, ""));
    EXPECT_EQ(eb["nombre"], "Otro (" + s + ") 2.qorv");
    EXPECT_EQ(testkit::read_file(tmp.file("docs/Otro (" + s + ").qorv")), "mío");

    // Into the library folder: named by its digest, its `nombre` made from the entry's.
    Fuente c;
    c.id = "c";
    const std::string idc = importar(c, "Informe.qorv", true);
    const Json ec = json_de(revectorizar(idc, "prueba", 8, "Fichero"));
    EXPECT_EQ(ec["nombre"], "Informe (" + s + ").qorv");
    EXPECT_FALSE(ec.contains("ruta"));
    EXPECT_TRUE(fs::exists(ficheros() + "/" + ec["id"].get<std::string>() + ".qorv"));

    // No reserved or temporary file stays anywhere.
    for (const std::string& carpeta : {tmp.file("docs"), ficheros()})
        for (const std::string& n : pruebas::nombres(carpeta))
            EXPECT_EQ(n.find(".nuevo-"), std::string::npos) << n;
}

TEST(OrdenRevectorizarNombres, SafeIdAndBase) {
    const std::vector<std::pair<std::string, std::string>> seguros = {
        {"models/emb:v1@8", "models-emb-v1@8"}, {"plain@8", "plain@8"}, {"a::b//", "a--b--"}};
    for (const auto& [id, esperado] : seguros)
        EXPECT_EQ(vasmir::nombre_fichero_seguro(id), esperado);
    const std::vector<std::pair<std::string, std::string>> bases = {
        {"Informe.qorv.gz", "Informe"}, {"Informe.qorv", "Informe"},    {"x.qorv.qorv.gz.gz", "x"},
        {"a.gz.qorv", "a.gz"},          {"Informe.pdf", "Informe.pdf"}, {".qorv", ""}};
    for (const auto& [nombre, esperado] : bases)
        EXPECT_EQ(vasmir::base_nombre(nombre), esperado) << nombre;
}

TEST_F(OrdenRevectorizar, SameFileInTheLibraryFolder) {
    modo_pruebas(true);
    const Fuente a = fuente("a"), b = fuente("b");
    const std::string ida = importar(a, "A.qorv", true);
    importar(b, "B.qorv", true);
    {
        auto bib = vasmir::tomar(estado->biblioteca, "biblioteca");
        bib->entradas[1].abierto = "2026-02-02T00:00:00Z";
        bib->entradas[1].ultimaUnidad = 2;
    }
    const vasmir::Entrada antes = entradas()[1];
    testkit::write_file(ficheros() + "/" + ida + ".qorva.json", "{\"notas\":1}");
    const Json e = json_de(revectorizar(ida, "prueba", 8, "fichero"));
    const std::string nuevo = e["id"].get<std::string>();
    EXPECT_NE(nuevo, ida);
    const auto ahora = entradas();
    ASSERT_EQ(ahora.size(), 2U);
    EXPECT_EQ(ahora[1].id, nuevo);
    EXPECT_EQ(ahora[1].nombre, "A.qorv");
    EXPECT_EQ(ahora[1].anadido, antes.anadido);
    EXPECT_EQ(ahora[1].abierto, antes.abierto);
    EXPECT_EQ(ahora[1].ultimaUnidad, antes.ultimaUnidad);
    EXPECT_EQ(vasmir::sha256_fichero(ficheros() + "/" + nuevo + ".qorv").value(), nuevo);
    EXPECT_FALSE(fs::exists(ficheros() + "/" + ida + ".qorv"));
    EXPECT_FALSE(fs::exists(ficheros() + "/" + ida + ".qorva.json"));
    EXPECT_EQ(testkit::read_file(ficheros() + "/" + nuevo + ".qorva.json"), "{\"notas\":1}");
    // The library file holds the change.
    EXPECT_NE(testkit::read_file(en_datos("biblioteca.json")).find(nuevo), std::string::npos);
    EXPECT_EQ(pruebas::nombres(ficheros()).size(), 3U);
}

// Notes larger than any the program writes (or reads back) still follow the document: copied file to file,
// whole and byte for byte, without being held in memory.
TEST_F(OrdenRevectorizar, NotesOfAnySizeFollowTheDocument) {
    modo_pruebas(true);
    const std::string ida = importar(fuente("a"), "A.qorv", true);
    std::string notas(vasmir::kMaxAnotaciones + (std::size_t{24} << 20), '\0');
    for (std::size_t i = 0; i < notas.size(); ++i)
        notas[i] = static_cast<char>('a' + i % 23);
    testkit::write_file(ficheros() + "/" + ida + ".qorva.json", notas);
    const std::string esperado = base::sha256_hex(notas);
    notas = std::string();
    notas.shrink_to_fit();
    const pruebas::PicoMemoria pico;
    const Json e = json_de(revectorizar(ida, "prueba", 8, "fichero"));
    const long long crecimiento = pico.crecimiento();
    const std::string nuevo = e["id"].get<std::string>();
    EXPECT_FALSE(fs::exists(ficheros() + "/" + ida + ".qorva.json"));
    EXPECT_EQ(base::sha256_hex(testkit::read_file(ficheros() + "/" + nuevo + ".qorva.json")), esperado);
    EXPECT_LT(crecimiento, 16LL << 20);
}

// Notes carried over to the rewritten entry cost no time or room that grows with them: a sparse notes file of
// 64 GiB (no byte on disk) follows the document as a file of its size that still takes no room, the
// re-vectorisation takes no longer than with notes of a few bytes, and library commands run meanwhile do not
// wait for it longer than such a whole re-vectorisation takes. The size is where a read through the notes costs
// far more than the bound on a loaded machine (at 4 GiB, reading their holes took less than eight small runs).
TEST_F(OrdenRevectorizar, SparseNotesFollowInTimeAndRoomThatDoNotGrowWithThem) {
    modo_pruebas(true);
    // Three re-vectorisations of an entry (each into another number of dimensions, so each gives new bytes and
    // moves the notes): the quickest run, and the longest any `biblioteca` call took during a run, the lowest of
    // those over the runs. A call held behind a copy of the notes waits that long in every run; a loaded machine
    // stalls one of the hundreds of calls of a run only now and then.
    struct Medida {
        double corrida = 1e300;
        double espera = 1e300;
    };
    std::uint64_t dims = 8;
    const auto medir = [&](const std::string& nombre, std::uint64_t tamano) {
        std::string id = importar(fuente(nombre), nombre + ".qorv", true);
        Medida m;
        for (int vuelta = 0; vuelta < 3; ++vuelta) {
            const std::string notas = ficheros() + "/" + id + ".qorva.json";
            if (vuelta == 0) {
                testkit::write_file(notas, "{}");
                EXPECT_EQ(::truncate(notas.c_str(), static_cast<off_t>(tamano)), 0);
            }
            struct stat antes {};
            EXPECT_EQ(::stat(notas.c_str(), &antes), 0);
            std::atomic<bool> fin{false};
            double espera = 0;
            std::thread biblioteca([&] {
                while (!fin.load()) {
                    const auto t0 = std::chrono::steady_clock::now();
                    (void)vasmir::biblioteca_bloqueante(*estado);
                    espera =
                        std::max(espera, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                }
            });
            const auto t0 = std::chrono::steady_clock::now();
            const Json e = json_de(revectorizar(id, "prueba", dims++, "fichero"));
            const double corrida = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            fin = true;
            biblioteca.join();
            m.corrida = std::min(m.corrida, corrida);
            m.espera = std::min(m.espera, espera);
            // The notes are there under the new id, of their size, and take no more room than before.
            const std::string nuevo = e["id"].get<std::string>();
            EXPECT_NE(nuevo, id);
            struct stat despues {};
            EXPECT_EQ(::stat((ficheros() + "/" + nuevo + ".qorva.json").c_str(), &despues), 0);
            EXPECT_EQ(despues.st_size, static_cast<off_t>(tamano));
            EXPECT_LE(despues.st_blocks, antes.st_blocks);
            EXPECT_FALSE(fs::exists(notas));
            id = nuevo;
        }
        return m;
    };
    const Medida pocas = medir("pocas", 2);
    const Medida dispersas = medir("dispersas", std::uint64_t{1} << 36);
    // Bounds with room for a loaded machine, where a run of a few hundredths of a second may take twice as long;
    // a copy of the notes costs tens of times the small run in both (several times still where load slows the
    // small run down).
    EXPECT_LT(dispersas.corrida, 8 * pocas.corrida) << dispersas.corrida << " s against " << pocas.corrida << " s";
    EXPECT_LT(dispersas.espera, 8 * pocas.corrida) << dispersas.espera << " s against " << pocas.corrida << " s";
}

TEST_F(OrdenRevectorizar, SameFileOverTheUsersGzipDocument) {
    modo_pruebas(true);
    Fuente a;
    escribir(tmp.file("a.qorv"), a);
    const std::string ruta = tmp.file("docs/Informe.qorv.gz");
    testkit::write_file(ruta, testkit::gzip(testkit::read_file(tmp.file("a.qorv"))));
    auto fila = vasmir::importar_fichero(*estado, ruta, "Informe.qorv.gz", false);
    ASSERT_TRUE(fila.ok);
    const Json e = json_de(revectorizar(fila.entrada->id, "prueba", 8, "fichero"));
    EXPECT_EQ(e["nombre"], "Informe.qorv.gz");
    EXPECT_EQ(e["ruta"], ruta);
    EXPECT_EQ(testkit::read_file(ruta).substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(e["id"], vasmir::sha256_fichero(ruta).value());
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), std::vector<std::string>{"Informe.qorv.gz"});
    ASSERT_EQ(entradas().size(), 1U);
    EXPECT_EQ(entradas()[0].id, e["id"]);
}

TEST_F(OrdenRevectorizar, InvalidResultLeavesNothing) {
    modo_pruebas(true);
    Fuente f;
    f.ords = {1, 3};
    const std::string id = importar(f, "Huecos.qorv");
    const auto antes = pruebas::nombres(tmp.file("docs"));
    EXPECT_EQ(error_de(revectorizar(id, "prueba", 8, "copia")), "El fichero revectorizado no es válido: E090");
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), antes);
    EXPECT_EQ(entradas().size(), 1U);
}

TEST_F(OrdenRevectorizar, RefusedDimensions) {
    Fuente f;
    const std::string id = importar(f, "A.qorv");
    for (const std::uint64_t dims : {0ULL, 8193ULL, 18446744073709551615ULL})
        EXPECT_EQ(error_de(revectorizar(id, "prueba", dims, "copia")),
                  "Dimensiones no válidas: " + std::to_string(dims) + ".");
    EXPECT_EQ(error_de(revectorizar("ninguno", "prueba", 8, "copia")), "No está en la biblioteca.");
    EXPECT_EQ(error_de(revectorizar(id, "Local", 8, "copia")), "No hay modelo de vectores descargado.");
}

TEST_F(OrdenRevectorizar, EntryRemovedWhileRunning) {
    modo_pruebas(true);
    const Fuente a = fuente("a"), b = fuente("b");
    const std::string ida = importar(a, "A.qorv", true);
    const std::string ruta_b = tmp.file("docs/B.qorv");
    const std::string idb = importar(b, "B.qorv");
    const auto quitar_al_escribir = [&](const std::string& id) {
        return [this, id](const Json& m) {
            if (m["fase"] != "escribir")
                return;
            auto bib = vasmir::tomar(estado->biblioteca, "biblioteca");
            std::erase_if(bib->entradas, [&](const vasmir::Entrada& e) { return e.id == id; });
        };
    };
    // In the library folder: the new file goes again.
    CanalGrabado c;
    c.al_recibir = quitar_al_escribir(ida);
    EXPECT_EQ(error_de(revectorizar(ida, "prueba", 8, "fichero", &c)), "No está en la biblioteca.");
    EXPECT_EQ(pruebas::nombres(ficheros()), std::vector<std::string>{ida + ".qorv"});
    // Over the user's document: it is checked before the document is replaced, which then stays as it was.
    CanalGrabado d;
    d.al_recibir = quitar_al_escribir(idb);
    EXPECT_EQ(error_de(revectorizar(idb, "prueba", 8, "fichero", &d)), "No está en la biblioteca.");
    EXPECT_EQ(vasmir::sha256_fichero(ruta_b).value(), idb);
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), (std::vector<std::string>{"A.qorv", "B.qorv"}));
    EXPECT_TRUE(entradas().empty());
}

TEST_F(OrdenRevectorizar, CopyWhoseIdTheLibraryHolds) {
    // Two copies stamped with the same time hold the same bytes, so the second one's id is the first one's: it
    // adds no entry and leaves no file.
    modo_pruebas(true);
    const RelojFijo reloj;
    const std::string id = importar(fuente("a"), "Informe.qorv", true);
    const Json primera = json_de(revectorizar(id, "prueba", 8, "copia"));
    const auto ficheros_tras_primera = pruebas::nombres(ficheros());
    const auto entradas_tras_primera = entradas();
    CanalGrabado c;
    const Json segunda = json_de(revectorizar(id, "prueba", 8, "copia", &c));
    EXPECT_EQ(segunda, primera);
    EXPECT_EQ(c.resumen().back(), "hecho 3/3");
    EXPECT_EQ(pruebas::nombres(ficheros()), ficheros_tras_primera);
    EXPECT_EQ(entradas(), entradas_tras_primera);
}

TEST_F(OrdenRevectorizar, ConcurrentCopiesCollideNowhere) {
    modo_pruebas(true);
    Fuente f;
    f.fragmentos = 20;
    const std::string id = importar(f, "Informe.qorv");
    std::vector<std::optional<vasmir::Resultado>> r(4);
    std::vector<std::thread> hilos;
    for (auto& x : r)
        hilos.emplace_back([&] { x = revectorizar(id, "prueba", 8, "copia"); });
    for (auto& h : hilos)
        h.join();
    for (auto& x : r)
        ASSERT_TRUE(x && x->has_value()) << (x ? x->error() : "");
    // Every file in the folder is the source or an entry's; ids are unique.
    const auto todas = entradas();
    std::vector<std::string> rutas, ids;
    for (const auto& e : todas) {
        rutas.push_back(fs::path(*e.ruta).filename().string());
        ids.push_back(e.id);
    }
    std::sort(rutas.begin(), rutas.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), rutas);
    EXPECT_GE(todas.size(), 2U);
}

// A re-vectorisation into its own file stopped after each of its steps, then a restart: every entry opens
// with its notes, its id is its file's digest, and importing the same path again adds no second entry.
TEST_F(OrdenRevectorizar, SameFileStoppedAfterEachStepLosesNothing) {
    struct Caso {
        bool en_biblioteca;
        std::string paso;
    };
    const Caso casos[] = {{true, "revectorizar: colocado"},  {true, "revectorizar: notas"},
                          {true, "revectorizar: guardado"},  {false, "revectorizar: anotado"},
                          {false, "revectorizar: colocado"}, {false, "revectorizar: guardado"}};
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.paso + (c.en_biblioteca ? " (biblioteca)" : " (en su sitio)"));
        modo_pruebas(true);
        const std::string nombre = "D" + std::to_string(n++) + ".qorv";
        const std::string ruta = tmp.file("docs/" + nombre);
        const std::string id = importar(fuente(nombre), nombre, c.en_biblioteca);
        EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id,
                                                                 pruebas::notas_de({"notas de " + nombre}, kHuella))),
                  Json(nullptr));
        EXPECT_TRUE(pruebas::detenido_en(c.paso, [&] { (void)revectorizar(id, "prueba", 8, "fichero"); }));

        estado = std::shared_ptr<vasmir::Estado>(arrancar());
        for (const vasmir::Entrada& e : entradas()) {
            EXPECT_TRUE(vasmir::obtener_documento(*estado, e.id).has_value()) << e.nombre;
            EXPECT_EQ(json_de(vasmir::leer_anotaciones_bloqueante(*estado, e.id)),
                      Json(pruebas::notas_de({"notas de " + e.nombre}, kHuella)));
            const std::string fichero = e.ruta ? *e.ruta : ficheros() + "/" + e.id + ".qorv";
            EXPECT_EQ(vasmir::sha256_fichero(fichero).value(), e.id) << e.nombre;
        }
        if (!c.en_biblioteca) {
            const std::size_t antes = entradas().size();
            auto fila = vasmir::importar_fichero(*estado, ruta, nombre, false);
            EXPECT_TRUE(fila.ok && fila.repetido) << fila.error.value_or("");
            EXPECT_EQ(entradas().size(), antes);
        }
    }
    EXPECT_EQ(entradas().size(), 6U);
    for (const std::string& carpeta : {tmp.file("docs"), ficheros(), datos()})
        for (const std::string& n : pruebas::nombres(carpeta))
            EXPECT_TRUE(n.find(".nuevo-") == std::string::npos && !n.ends_with(".pendiente")) << n;
}

// An import of handed bytes, the removal of a library copy and the rewrite of a library copy into its own
// file, each stopped at every point of its file steps in turn, then one restart and the same command again:
// every entry has exactly one copy in "ficheros" with its notes, nothing else is left there, and nothing went
// into "recuperados" (each step's note accounts for what it made or meant to remove).
TEST_F(OrdenRevectorizar, AStopAtAnyFileStepThenARetryLeavesOneCopyPerEntry) {
    RelojFijo reloj;
    const std::string espacio = [&] {
        modo_pruebas(true);
        return espacio_prueba(8);
    }();
    // The id of the entry of this name, or "".
    const auto id_de = [&](const std::string& nombre) {
        for (const vasmir::Entrada& e : entradas())
            if (e.nombre == nombre)
                return e.id;
        return std::string();
    };
    struct Orden {
        std::string nombre;
        std::function<void(const std::string& doc)> preparar;  // the document's state before the command
        std::function<void(const std::string& doc)> ejecutar;
        std::function<void(const std::string& doc)> comprobar;  // after the retry
    };
    std::string bytes_doc;
    const Orden ordenes[] = {
        {"importar_bytes",
         [&](const std::string& doc) {
             escribir(tmp.file("docs/" + doc), fuente(doc));
             bytes_doc = testkit::read_file(tmp.file("docs/" + doc));
         },
         [&](const std::string& doc) {
             const std::vector<std::uint8_t> b(bytes_doc.begin(), bytes_doc.end());
             (void)vasmir::importar_bytes_bloqueante(*estado, doc, b);
         },
         [&](const std::string& doc) { EXPECT_NE(id_de(doc), ""); }},
        {"quitar",
         [&](const std::string& doc) {
             const std::string id = importar(fuente(doc), doc, true);
             EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id,
                                                                      pruebas::notas_de({"notas de " + doc}, kHuella))),
                       Json(nullptr));
         },
         [&](const std::string& doc) { (void)vasmir::quitar_bloqueante(*estado, id_de(doc)); },
         [&](const std::string& doc) { EXPECT_EQ(id_de(doc), ""); }},
        {"revectorizar fichero",
         [&](const std::string& doc) {
             const std::string id = importar(fuente(doc), doc, true);
             EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id,
                                                                      pruebas::notas_de({"notas de " + doc}, kHuella))),
                       Json(nullptr));
         },
         [&](const std::string& doc) { (void)revectorizar(id_de(doc), "prueba", 8, "fichero"); },
         [&](const std::string& doc) {
             for (const vasmir::Entrada& e : entradas()) {
                 if (e.nombre == doc) {
                     EXPECT_EQ(e.espacios, std::vector<std::string>{espacio});
                 }
             }
         }},
    };
    for (const Orden& o : ordenes) {
        std::size_t paradas = 0;
        for (std::size_t n = 1;; ++n) {
            SCOPED_TRACE(o.nombre + ", stopped at point " + std::to_string(n));
            const std::string doc = "P" + std::to_string(n) + " " + o.nombre + ".qorv";
            modo_pruebas(true);
            o.preparar(doc);
            const bool parado = pruebas::detenido_en_punto(n, [&] { o.ejecutar(doc); });
            estado = std::shared_ptr<vasmir::Estado>(arrancar());
            modo_pruebas(true);
            o.ejecutar(doc);
            o.comprobar(doc);

            std::set<std::string> esperados;
            for (const vasmir::Entrada& e : entradas()) {
                if (e.ruta)
                    continue;
                esperados.insert(e.id + ".qorv");
                EXPECT_EQ(vasmir::sha256_fichero(ficheros() + "/" + e.id + ".qorv").value_or(""), e.id) << e.nombre;
                if (e.nombre.starts_with("P") && !e.nombre.ends_with("importar_bytes.qorv")) {
                    esperados.insert(e.id + ".qorva.json");
                    EXPECT_EQ(json_de(vasmir::leer_anotaciones_bloqueante(*estado, e.id)),
                              Json(pruebas::notas_de({"notas de " + e.nombre}, kHuella)));
                }
            }
            const std::vector<std::string> hay = pruebas::nombres(ficheros());
            EXPECT_EQ(std::set<std::string>(hay.begin(), hay.end()), esperados);
            EXPECT_FALSE(fs::exists(en_datos("recuperados")));
            for (const std::string& nombre : pruebas::nombres(datos()))
                EXPECT_FALSE(nombre.ends_with(".pendiente") || nombre.starts_with(".import-")) << nombre;
            if (!parado)
                break;
            ++paradas;
        }
        EXPECT_GE(paradas, 4U) << o.nombre;
    }
}

// Without a restart: a rewrite stopped (in another process) before its save leaves this library's entry
// behind its file, and importing that path puts the same entry right (notes, position and reading place
// kept) instead of adding one.
TEST_F(OrdenRevectorizar, ImportingARewrittenPathPutsItsEntryRight) {
    modo_pruebas(true);
    importar(fuente("b"), "B.qorv");
    const std::string ruta = tmp.file("docs/A.qorv");
    const std::string id = importar(fuente("a"), "A.qorv");
    EXPECT_EQ(json_de(vasmir::recordar_posicion_bloqueante(*estado, id, 2)), Json(nullptr));
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, pruebas::notas_de({"notas"}, kHuella))),
              Json(nullptr));
    EXPECT_TRUE(
        pruebas::detenido_en("revectorizar: colocado", [&] { (void)revectorizar(id, "prueba", 8, "fichero"); }));
    EXPECT_NE(vasmir::sha256_fichero(ruta).value(), id);
    EXPECT_EQ(entradas()[0].id, id);

    auto fila = vasmir::importar_fichero(*estado, ruta, "otro nombre", false);
    ASSERT_TRUE(fila.ok && fila.repetido) << fila.error.value_or("");
    const auto ahora = entradas();
    ASSERT_EQ(ahora.size(), 2U);
    EXPECT_EQ(ahora[0].id, vasmir::sha256_fichero(ruta).value());
    EXPECT_EQ(ahora[0].nombre, "A.qorv");
    EXPECT_EQ(ahora[0].ultimaUnidad, 2);
    EXPECT_EQ(ahora[0].espacios, std::vector<std::string>{espacio_prueba(8)});
    EXPECT_EQ(json_de(vasmir::leer_anotaciones_bloqueante(*estado, ahora[0].id)),
              Json(pruebas::notas_de({"notas"}, kHuella)));
    for (const std::string& n : pruebas::nombres(datos()))
        EXPECT_FALSE(n.ends_with(".pendiente")) << n;
}

// An error from a rewrite over the user's own document means the document is as it was: a full disk at the
// library's save (the data folder named as full) leaves it byte for byte, the entry unchanged in memory and
// on disk, and no note or temporary behind.
TEST_F(OrdenRevectorizar, AFullDiskAtTheSaveOfARewriteInPlaceLeavesTheDocumentAsItWas) {
    modo_pruebas(true);
    const std::string ruta = tmp.file("docs/A.qorv");
    const std::string id = importar(fuente("a"), "A.qorv");
    const std::string bytes_antes = testkit::read_file(ruta);
    const auto antes = entradas();
    base::test_control::set_at(base::test_control::Point::write,
                               [](std::string_view d) { return d.ends_with("biblioteca.json") ? ENOSPC : 0; });
    EXPECT_TRUE(pruebas::lleno_en(error_de(revectorizar(id, "prueba", 8, "fichero")), datos()));
    base::test_control::set(nullptr);
    EXPECT_TRUE(testkit::read_file(ruta) == bytes_antes);
    EXPECT_EQ(entradas(), antes);
    EXPECT_EQ(vasmir::leer_entradas(testkit::read_file(en_datos("biblioteca.json"))).value(), antes);
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), std::vector<std::string>{"A.qorv"});
    for (const std::string& n : pruebas::nombres(datos()))
        EXPECT_TRUE(!n.ends_with(".pendiente") && !n.ends_with(".tmp")) << n;
    // The same command then succeeds.
    const Json e = json_de(revectorizar(id, "prueba", 8, "fichero"));
    EXPECT_EQ(e["id"], vasmir::sha256_fichero(ruta).value());
}

// A copy stopped after each of its steps, then a restart: no copy is left that no entry names, and the retry
// (stamped with the same time, so it writes the same bytes) gives one copy with one entry.
TEST_F(OrdenRevectorizar, ACopyStoppedAfterEachStepThenRetriedGivesOneCopy) {
    struct Caso {
        bool en_biblioteca;
        std::string paso;
    };
    const Caso casos[] = {{false, "revectorizar: anotado"},  {false, "revectorizar: colocado"},
                          {false, "revectorizar: guardado"}, {true, "revectorizar: anotado"},
                          {true, "revectorizar: colocado"},  {true, "revectorizar: guardado"}};
    const RelojFijo reloj;
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.paso + (c.en_biblioteca ? " (biblioteca)" : " (junto al documento)"));
        modo_pruebas(true);
        const std::string base = "C" + std::to_string(n++);
        const std::string id = importar(fuente(base), base + ".qorv", c.en_biblioteca);
        // The copies of this document on disk (in the library folder: the documents no other entry names), and
        // the entries naming copies of it.
        const auto copias = [&] {
            const auto todas = entradas();
            const auto de_otro = [&](const std::string& f) {
                return f == id + ".qorv" || std::any_of(todas.begin(), todas.end(), [&](const vasmir::Entrada& e) {
                           return f == e.id + ".qorv" && !e.nombre.starts_with(base + " (");
                       });
            };
            std::size_t en_disco = 0;
            for (const std::string& f : pruebas::nombres(c.en_biblioteca ? ficheros() : tmp.file("docs")))
                en_disco += c.en_biblioteca ? (f.ends_with(".qorv") && !f.starts_with(".") && !de_otro(f))
                                            : f.starts_with(base + " (");
            std::size_t con_entrada = 0;
            for (const vasmir::Entrada& e : todas)
                con_entrada += e.nombre.starts_with(base + " (");
            return std::pair{en_disco, con_entrada};
        };
        EXPECT_TRUE(pruebas::detenido_en(c.paso, [&] { (void)revectorizar(id, "prueba", 8, "copia"); }));

        estado = std::shared_ptr<vasmir::Estado>(arrancar());
        modo_pruebas(true);
        const auto [en_disco, con_entrada] = copias();
        EXPECT_EQ(en_disco, con_entrada) << "a copy no entry names";
        const Json e = json_de(revectorizar(id, "prueba", 8, "copia"));
        EXPECT_EQ(copias(), (std::pair<std::size_t, std::size_t>{1, 1}));
        EXPECT_EQ(Json(entradas().front().id), e.value("id", Json()));
    }
    for (const std::string& carpeta : {tmp.file("docs"), ficheros(), datos()})
        for (const std::string& f : pruebas::nombres(carpeta))
            EXPECT_TRUE(f.find(".nuevo-") == std::string::npos && !f.ends_with(".pendiente")) << f;
}

// A save that fails takes back everything the command did: the library in memory is what its file holds,
// the placed file goes, and the retry does the whole work.
TEST_F(OrdenRevectorizar, AFailedSaveTakesEverythingBack) {
    for (const std::string destino : {"copia", "fichero"}) {
        SCOPED_TRACE(destino);
        modo_pruebas(true);
        const std::string id = importar(fuente(destino), destino + ".qorv", true);
        EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, pruebas::notas_de({"notas"}, kHuella))),
                  Json(nullptr));
        const auto antes = entradas();
        const auto ficheros_antes = pruebas::nombres(ficheros());
        base::test_control::set_at(base::test_control::Point::write,
                                   [](std::string_view d) { return d.ends_with("biblioteca.json") ? ENOSPC : 0; });
        EXPECT_TRUE(pruebas::lleno_en(error_de(revectorizar(id, "prueba", 8, destino)), datos()));
        base::test_control::set(nullptr);
        EXPECT_EQ(entradas(), antes);
        EXPECT_EQ(pruebas::nombres(ficheros()), ficheros_antes);
        EXPECT_EQ(vasmir::leer_entradas(testkit::read_file(en_datos("biblioteca.json"))).value(), antes);

        const Json e = json_de(revectorizar(id, "prueba", 8, destino));
        estado = std::shared_ptr<vasmir::Estado>(arrancar());
        EXPECT_EQ(entradas().front().id, e["id"]);
        EXPECT_TRUE(vasmir::obtener_documento(*estado, e["id"].get<std::string>()).has_value());
    }
}

// Re-vectorising into a space the document already has replaces it with its vectors: the result validates
// and holds the engine's vectors, not the old ones; done twice, the second replaces the first.
TEST_F(OrdenRevectorizar, TheSameSpaceTwiceReplacesItsVectors) {
    modo_pruebas(true);
    for (const std::string destino : {"copia", "fichero"}) {
        SCOPED_TRACE(destino);
        Fuente f;
        f.id = destino;
        con_espacio_prueba(f);
        const std::string s = f.espacio->id;
        // The engine's vectors for the document's texts under its title; the document holds others.
        std::vector<std::string> textos;
        for (std::size_t i = 0; i < f.fragmentos; ++i)
            textos.push_back(texto_fragmento(f, i));
        const auto nuevos = vasmir::vectorizar_textos(*estado, "prueba", textos, "Informe " + destino, 8).value();
        for (auto& v : f.vectores)
            std::fill(v.begin(), v.end(), 0.5F);
        std::string id = importar(f, destino + ".qorv", true);
        for (int vez = 0; vez < 2; ++vez) {
            const Json e = json_de(revectorizar(id, "prueba", 8, destino));
            ASSERT_TRUE(e.is_object());
            id = e["id"].get<std::string>();
            const std::string fichero = ficheros() + "/" + id + ".qorv";
            EXPECT_TRUE(qorv::validate_file(fichero).valid);
            auto r = qorv::Reader::open(fichero);
            ASSERT_TRUE(r.has_value());
            auto filas = r->vectors_of_space(s).value();
            ASSERT_EQ(filas.size(), nuevos.size());
            std::sort(filas.begin(), filas.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
            for (std::size_t i = 0; i < nuevos.size(); ++i)
                EXPECT_EQ(filas[i].data, qorv::encode_vector(nuevos[i], qorv::Dtype::F32)) << filas[i].id;
            EXPECT_EQ(e["espacios"], Json::array({s}));
        }
    }
}

// The library never holds one id twice: a rewrite into its own file whose bytes a copy already has (both
// stamped with the same time) is refused, and nothing changes (entries, files, notes).
TEST_F(OrdenRevectorizar, ARewriteToAnIdTheLibraryHoldsIsRefused) {
    modo_pruebas(true);
    const RelojFijo reloj;
    const std::string id = importar(fuente("Informe.qorv"), "Informe.qorv", true);
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, pruebas::notas_de({"notas"}, kHuella))),
              Json(nullptr));
    const Json copia = json_de(revectorizar(id, "prueba", 8, "copia"));
    const auto entradas_antes = entradas();
    const auto ficheros_antes = pruebas::nombres(ficheros());
    EXPECT_EQ(error_de(revectorizar(id, "prueba", 8, "fichero")),
              "El resultado es idéntico a otro documento de la biblioteca y no se ha cambiado nada: " +
                  copia["nombre"].get<std::string>());
    EXPECT_EQ(entradas(), entradas_antes);
    EXPECT_EQ(pruebas::nombres(ficheros()), ficheros_antes);
    EXPECT_EQ(json_de(vasmir::leer_anotaciones_bloqueante(*estado, id)), Json(pruebas::notas_de({"notas"}, kHuella)));
}

TEST_F(OrdenBuscar, SpaceOfAnEngine) {
    auto llamar = [&](const std::string& args) { return llamar_orden("espacio_de", args); };
    // The local engine without a downloaded model, and counts outside 1..8192: null.
    for (const std::string args :
         {R"({"motor":"local","dims":256,"modelo":null})", R"({"motor":"Local","dims":8})",
          R"({"motor":"prueba","dims":0})", R"({"motor":"prueba","dims":8193})", R"({"motor":"gemini","dims":0})"})
        EXPECT_EQ(llamar(args), "ok null") << args;
    // The test engine in any mode; `modelo` changes nothing.
    const std::string prueba = llamar(R"({"motor":"prueba","dims":256})");
    EXPECT_EQ(llamar(R"({"motor":"prueba","dims":256,"modelo":"otro"})"), prueba);
    ASSERT_EQ(prueba.rfind("ok ", 0), 0U) << prueba;
    const Json s = Json::parse(prueba.substr(3));
    EXPECT_EQ(s["dims"], 256);
    EXPECT_EQ(s["truncated_from"], 768);
    EXPECT_TRUE(s["created"].is_null());
    EXPECT_EQ(claves(s), (std::vector<std::string>{"id", "provider", "model", "version", "dims", "dtype", "normalized",
                                                   "truncated_from", "modalities", "task_prefixes", "created"}));
    const std::string gemini = llamar(R"({"motor":"gemini","dims":8192})");
    EXPECT_EQ(Json::parse(gemini.substr(3))["id"], "gemini-embedding-2@8192");
}

}  // namespace
