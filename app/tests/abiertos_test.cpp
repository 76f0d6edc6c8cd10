// The open-document cache (order, eviction, failures, closing, a close during an open) and the paths of an
// entry's document and annotation files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixtures.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/estado.hpp"

namespace fs = std::filesystem;
using vasmir::Entrada;

namespace {

class Abiertos : public pruebas::ConDatos {
protected:
    Abiertos() {
        estado = arrancar();
        fs::create_directories(tmp.file("docs"));
        auto b = vasmir::tomar(estado->biblioteca, "biblioteca");
        for (int i = 0; i < 7; ++i) {
            pruebas::Doc doc;
            doc.id = "doc" + std::to_string(i);
            doc.unidades = 3;
            doc.relleno = "relleno " + std::to_string(i);
            const std::string ruta = tmp.file("docs/d" + std::to_string(i) + ".qorv");
            Entrada e;
            e.id = pruebas::escribir_documento(ruta, doc);
            e.ruta = ruta;
            ids.push_back(e.id);
            rutas.push_back(ruta);
            b->entradas.push_back(e);
        }
    }

    // The ids in the cache, least recently used first.
    std::vector<std::string> orden() {
        std::vector<std::string> out;
        for (const auto& par : vasmir::tomar(estado->abiertos, "abiertos")->pares)
            out.push_back(par.first);
        return out;
    }

    std::shared_ptr<vasmir::DocumentoAbierto> abrir(int i) {
        auto h = vasmir::obtener_documento(*estado, ids[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(h.has_value()) << h.error();
        return h.value_or(nullptr);
    }

    std::vector<std::string> ids_de(std::initializer_list<int> indices) {
        std::vector<std::string> out;
        for (int i : indices)
            out.push_back(ids[static_cast<std::size_t>(i)]);
        return out;
    }

    std::unique_ptr<vasmir::Estado> estado;
    std::vector<std::string> ids;
    std::vector<std::string> rutas;
};

TEST_F(Abiertos, AHandleHoldsTheRecordTheUnitsAndTheirIndex) {
    auto h = abrir(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->documento.id, "doc0");
    ASSERT_EQ(h->unidades.size(), 3u);
    EXPECT_EQ(h->unidades[0].ord, 1);
    EXPECT_EQ(h->indice_por_id.at("u3"), 3);
    auto reader = h->bd.lock();
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ((*reader)->document().value().id, "doc0");
}

TEST_F(Abiertos, LeastRecentlyUsedOrderAndEviction) {
    std::vector<std::shared_ptr<vasmir::DocumentoAbierto>> handles;
    for (int i = 0; i < 6; ++i)
        handles.push_back(abrir(i));
    EXPECT_EQ(orden(), ids_de({0, 1, 2, 3, 4, 5}));

    // A hit on the most recent changes nothing; a hit on the oldest makes it the most recent.
    EXPECT_EQ(abrir(5), handles[5]);
    EXPECT_EQ(orden(), ids_de({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(abrir(0), handles[0]);
    EXPECT_EQ(orden(), ids_de({1, 2, 3, 4, 5, 0}));

    // The seventh drops the least recently used; its holder can still read it.
    auto septimo = abrir(6);
    EXPECT_EQ(orden(), ids_de({2, 3, 4, 5, 0, 6}));
    EXPECT_EQ(handles[1].use_count(), 1);
    EXPECT_EQ((*handles[1]->bd.lock())->units().value().size(), 3u);

    // Opening it again reads the file again (a new handle); the others are still hits.
    auto otra_vez = abrir(1);
    EXPECT_NE(otra_vez, handles[1]);
    EXPECT_EQ(orden(), ids_de({3, 4, 5, 0, 6, 1}));
    EXPECT_EQ(abrir(3), handles[3]);
}

TEST_F(Abiertos, FailuresCacheNothing) {
    EXPECT_EQ(vasmir::obtener_documento(*estado, std::string(64, 'f')).error(),
              "El documento ya no está en la biblioteca.");
    fs::remove(rutas[0]);
    EXPECT_EQ(vasmir::obtener_documento(*estado, ids[0]).error(), "No encuentro el fichero: " + rutas[0]);
    testkit::write_file(rutas[1], "no es un documento");
    auto no_qorv = vasmir::obtener_documento(*estado, ids[1]);
    ASSERT_FALSE(no_qorv.has_value());
    EXPECT_NE(no_qorv.error().find("SQLite header"), std::string::npos) << no_qorv.error();
    {
        // An entry without `ruta` whose id could name a path outside the data folder.
        auto b = vasmir::tomar(estado->biblioteca, "biblioteca");
        Entrada mala;
        mala.id = "../../x";
        b->entradas.push_back(mala);
    }
    EXPECT_EQ(vasmir::obtener_documento(*estado, "../../x").error(), "Identificador de entrada no válido.");
    EXPECT_TRUE(orden().empty());
}

TEST_F(Abiertos, ClosingDropsEveryPairOfTheIdAndHoldersKeepReading) {
    vasmir::cerrar_documento(*estado, ids[0]);  // not cached: nothing happens
    auto h0 = abrir(0);
    abrir(1);
    // A second miss on the same id while the first is still opening: two handles of one id.
    std::shared_ptr<vasmir::DocumentoAbierto> interior;
    auto h2 = vasmir::obtener_documento(*estado, ids[2], [&] { interior = abrir(2); });
    ASSERT_TRUE(h2.has_value());
    ASSERT_TRUE(interior);
    EXPECT_NE(*h2, interior);
    EXPECT_EQ(orden(), ids_de({0, 1, 2, 2}));
    // A hit takes the pair nearer the least recently used end.
    EXPECT_EQ(abrir(2), interior);

    vasmir::cerrar_documento(*estado, ids[2]);
    EXPECT_EQ(orden(), ids_de({0, 1}));
    EXPECT_EQ((*(*h2)->bd.lock())->document().value().id, "doc2");
    vasmir::cerrar_documento(*estado, ids[0]);
    EXPECT_EQ(orden(), ids_de({1}));
    EXPECT_EQ((*h0->bd.lock())->document().value().id, "doc0");
}

TEST_F(Abiertos, ACloseDuringAnOpenIsNotUndoneByItsInsert) {
    auto h = vasmir::obtener_documento(*estado, ids[0], [&] { vasmir::cerrar_documento(*estado, ids[0]); });
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_TRUE(orden().empty());
    // A later open caches as usual.
    auto despues = abrir(0);
    EXPECT_NE(despues, *h);
    EXPECT_EQ(orden(), ids_de({0}));
}

class Rutas : public pruebas::ConDatos {
protected:
    Rutas() {
        estado = arrancar();
        fs::create_directories(tmp.file("docs"));
    }
    tl::expected<std::string, std::string> anotaciones(const Entrada& e) {
        auto b = vasmir::tomar(estado->biblioteca, "biblioteca");
        return vasmir::ruta_anotaciones(*b, e);
    }
    Entrada en_sitio(const std::string& nombre) {
        Entrada e;
        e.id = std::string(64, 'c');
        e.ruta = tmp.file("docs/" + nombre);
        return e;
    }
    std::unique_ptr<vasmir::Estado> estado;
};

// The soft descriptor limit a start sets: the hard limit up to a bound, never less than it was given.
TEST(LimiteDescriptores, Table) {
    struct Caso {
        std::uint64_t actual, maximo, esperado;
    };
    for (const Caso& c : std::vector<Caso>{{1024, 4096, 4096},
                                            {1024, 1U << 20, vasmir::kMaxDescriptores},
                                            {1024, 1024, 1024},
                                            {20000, 20000, 20000},
                                            {20000, 1U << 20, 20000}})
        EXPECT_EQ(vasmir::limite_descriptores(c.actual, c.maximo), c.esperado) << c.actual << " of " << c.maximo;
}

TEST_F(Rutas, DocumentPaths) {
    auto b = vasmir::tomar(estado->biblioteca, "biblioteca");
    Entrada copiada;
    copiada.id = std::string(64, 'a');
    EXPECT_EQ(vasmir::ruta_documento(*b, copiada).value(), en_datos("ficheros/" + copiada.id + ".qorv"));
    Entrada en_sitio = copiada;
    en_sitio.ruta = "/donde/sea.qorv";
    EXPECT_EQ(vasmir::ruta_documento(*b, en_sitio).value(), "/donde/sea.qorv");
    for (const std::string& id :
         std::vector<std::string>{"../../etc/passwd", std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(63, 'a') + "/", std::string()}) {
        Entrada mala;
        mala.id = id;
        EXPECT_EQ(vasmir::ruta_documento(*b, mala).error(), "Identificador de entrada no válido.") << id;
        EXPECT_EQ(vasmir::ruta_anotaciones(*b, mala).error(), "Identificador de entrada no válido.") << id;
    }
}

TEST_F(Rutas, AnnotationPathTable) {
    const std::string id = std::string(64, 'c');
    const std::string en_anotaciones = en_datos("anotaciones/" + id + ".qorva.json");
    const std::string sonda = tmp.file("docs/.vasmir-" + std::to_string(::getpid()));

    Entrada copiada;
    copiada.id = id;
    EXPECT_EQ(anotaciones(copiada).value(), en_datos("ficheros/" + id + ".qorva.json"));

    // A writable folder: beside the document, before the file exists; no probe is left behind.
    EXPECT_EQ(anotaciones(en_sitio("Tesis.qorv")).value(), tmp.file("docs/Tesis.qorva.json"));
    EXPECT_FALSE(fs::exists(sonda));

    // Stems.
    struct Caso {
        std::string nombre;
        std::string anotacion;
    };
    const std::vector<Caso> casos = {
        {"x.qorv.gz", "x.qorva.json"},      {"x.QORV.gz", "x.QORV.qorva.json"}, {"x.QORV", "x.qorva.json"},
        {"x.Qorv.GZ", "x.Qorv.qorva.json"}, {".oculto", ".oculto.qorva.json"},  {"sin", "sin.qorva.json"},
        {"a.b.qorv", "a.b.qorva.json"},     {".qorv", ".qorva.json"},           {"\xff.qorv", "documento.qorva.json"},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(anotaciones(en_sitio(c.nombre)).value(), tmp.file("docs/" + c.anotacion)) << c.nombre;

    // A folder that cannot take a new file (here: the probe's name is taken, which counts the same) and holds
    // no annotation file: the data folder's "anotaciones"; the planted name is left alone.
    testkit::write_file(sonda, "ajeno");
    EXPECT_EQ(anotaciones(en_sitio("Tesis.qorv")).value(), en_anotaciones);
    EXPECT_EQ(testkit::read_file(sonda), "ajeno");
    // The same folder already holding the annotation file: that file.
    testkit::write_file(tmp.file("docs/Tesis.qorva.json"), "{}");
    EXPECT_EQ(anotaciones(en_sitio("Tesis.qorv")).value(), tmp.file("docs/Tesis.qorva.json"));
    fs::remove(tmp.file("docs/Tesis.qorva.json"));
    fs::remove(sonda);

    // Notes kept in "anotaciones" stay in use once the folder becomes writable.
    testkit::write_file(en_anotaciones, "{}");
    EXPECT_EQ(anotaciones(en_sitio("Tesis.qorv")).value(), en_anotaciones);
    // ... unless the file beside the document exists.
    testkit::write_file(tmp.file("docs/Tesis.qorva.json"), "{}");
    EXPECT_EQ(anotaciones(en_sitio("Tesis.qorv")).value(), tmp.file("docs/Tesis.qorva.json"));

    // No parent folder at all.
    for (const std::string sin_carpeta : {"", "/"}) {
        Entrada e = en_sitio("x");
        e.ruta = sin_carpeta;
        EXPECT_EQ(anotaciones(e).value(), en_anotaciones) << sin_carpeta;
    }

    // A folder that does not exist cannot be written either.
    fs::remove(en_anotaciones);
    Entrada perdida = en_sitio("no/existe/Tesis.qorv");
    EXPECT_EQ(anotaciones(perdida).value(), en_anotaciones);
}

}  // namespace
