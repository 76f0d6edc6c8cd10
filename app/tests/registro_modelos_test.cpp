// The model record and its slots: one record for concurrent first uses, a failed build tried again, a
// language model loaded once and kept through a failed load, and a model's removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "fixtures.hpp"
#include "vasmir/registro_modelos.hpp"

namespace {

using vasmir::RegistroModelos;
using vasmir::tomar;

// Tests the model record that `vasmir::gestor_modelos` builds over a started `Estado`, together
// with the language and vector slots that record holds. Each test gets its own `Estado` from
// `arrancar()`. `registro()` builds or fetches the record and fails the test if the build fails,
// while `modelo_de_bytes` writes a file into the fixture's tmp folder and describes it as a test
// model. `pruebas::usar_modelos` sets the catalogue and the installed ids, so it comes before the
// first `registro()` call. Slots are read through `tomar`, with a label for each slot. The tests
// cover racing first uses, a failed build that is retried, loads of the language model by default
// and by id, and removal.
class Registro : public pruebas::ConDatos {
protected:
    Registro() : estado(arrancar()) {}

    // The record, which must build.
    std::shared_ptr<RegistroModelos> registro() {
        // `gestor_modelos` returns an expected: the record on success, or an error text. That text
        // is streamed into the failure message.
        auto r = vasmir::gestor_modelos(*estado);
        EXPECT_TRUE(r.has_value()) << r.error();
        // `value_or(nullptr)` turns a failed build into an empty pointer, so callers such as
        // `ASSERT_TRUE(a)` catch it instead of `value()` throwing.
        return r.value_or(nullptr);
    }

    // A model whose file is `bytes`.
    pruebas::ModeloPrueba modelo_de_bytes(const std::string& id, const std::string& tipo, const std::string& bytes) {
        // The file goes into the fixture's tmp folder as id + ".bin", so id "v" gives v.bin. The
        // version is left empty.
        const std::string ruta = tmp.file(id + ".bin");
        testkit::write_file(ruta, bytes);
        return {id, tipo, ruta, std::nullopt};
    }

    // Built by `arrancar()` in the constructor, so no record from one test carries into the next.
    std::unique_ptr<vasmir::Estado> estado;
};

TEST_F(Registro, ConcurrentFirstUsesShareOneRecord) {
    std::shared_ptr<RegistroModelos> a;
    std::shared_ptr<RegistroModelos> b;
    // One caller runs in thread t and one runs here, both asking for the record at the same time.
    // `join()` comes before `a` is read, so the thread's write is visible.
    std::thread t([&] { a = registro(); });
    b = registro();
    t.join();
    ASSERT_TRUE(a);
    // Both callers must get the same object: the racing first uses end with a single record, not
    // two.
    EXPECT_EQ(a.get(), b.get());
    // The record returned is also the one stored in the state's gestor slot.
    EXPECT_EQ(tomar(estado->gestor, "gestor")->get(), a.get());
    // The manager's root is the data folder's modelos folder, and the build creates that folder on
    // disk.
    EXPECT_EQ(a->gestor->root(), en_datos("modelos"));
    EXPECT_TRUE(std::filesystem::is_directory(en_datos("modelos")));
}

TEST_F(Registro, AFailedBuildStoresNothingAndIsTriedAgain) {
    // A plain file where the modelos folder belongs makes the build fail.
    testkit::write_file(en_datos("modelos"), "un fichero donde iría la carpeta");
    auto fallo = vasmir::gestor_modelos(*estado);
    ASSERT_FALSE(fallo.has_value());
    EXPECT_FALSE(fallo.error().empty());
    // After the failure the gestor slot stays empty, so nothing half-built is kept.
    EXPECT_FALSE(*tomar(estado->gestor, "gestor"));

    // Once the file is removed, the next call builds the record, which shows that the earlier
    // failure was not remembered.
    std::filesystem::remove(en_datos("modelos"));
    EXPECT_TRUE(registro());
}

TEST_F(Registro, TheStateOptionsReachTheManager) {
    // One embed model is set on the state before the first build. It must appear as the manager's
    // only catalogue entry.
    const auto m = modelo_de_bytes("solo-vectores", "embed", "x");
    pruebas::usar_modelos(*estado, {m}, {});
    auto r = registro();
    ASSERT_EQ(r->gestor->catalog().models.size(), 1U);
    EXPECT_EQ(r->gestor->catalog().models[0].id, "solo-vectores");
}

TEST_F(Registro, LanguageModelErrors) {
    struct Caso {
        std::vector<pruebas::ModeloPrueba> modelos;
        std::vector<std::string> instalados;
        std::string error;
    };
    const auto vectores = modelo_de_bytes("v", "embed", "x");
    // `lenguaje` is a recommended generate model and `vectores` an embed model, both plain byte
    // files.
    auto lenguaje = modelo_de_bytes("g", "generate", "y");
    lenguaje.recomendado = true;
    // In the first case the catalogue has only the embed model. In the second a language model is
    // listed but only "v" is installed.
    const std::vector<Caso> casos = {
        {{vectores}, {"v"}, "No hay modelo de lenguaje en el catálogo."},
        {{vectores, lenguaje}, {"v"}, "El modelo de lenguaje no está descargado."},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.error);
        // Each case wipes modelos and starts a new `Estado`, so no record or folder from the
        // previous case is reused.
        std::filesystem::remove_all(en_datos("modelos"));
        auto e = arrancar();
        pruebas::usar_modelos(*e, c.modelos, c.instalados);
        auto r = vasmir::gestor_modelos(*e);
        ASSERT_TRUE(r.has_value()) << r.error();
        auto cargado = vasmir::cargar_modelo_lenguaje(**r);
        ASSERT_FALSE(cargado.has_value());
        EXPECT_EQ(cargado.error(), c.error);
        // A failed load leaves the language slot empty.
        EXPECT_FALSE(*tomar((*r)->cargados.lenguaje, "lenguaje"));
    }
}

TEST_F(Registro, ConcurrentLoadsOfOneModelLoadItOnce) {
    // `modelo_lenguaje_prueba()` gives a file that loads as a generator, unlike the byte files
    // used above.
    const pruebas::ModeloPrueba g{"g", "generate", pruebas::modelo_lenguaje_prueba(), std::nullopt};
    pruebas::usar_modelos(*estado, {g}, {"g"});
    auto r = registro();
    // Both results start holding a null pointer and are overwritten by the two concurrent loads.
    tl::expected<std::shared_ptr<qorv::infer::Generator>, std::string> a = nullptr;
    tl::expected<std::shared_ptr<qorv::infer::Generator>, std::string> b = nullptr;
    // Neither load names an id. Both must return the same `Generator`, and the slot must hold it
    // under id "g".
    std::thread t([&] { a = vasmir::cargar_modelo_lenguaje(*r); });
    b = vasmir::cargar_modelo_lenguaje(*r);
    t.join();
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    ASSERT_TRUE(*a);
    EXPECT_EQ(a->get(), b->get());
    auto ranura = tomar(r->cargados.lenguaje, "lenguaje");
    ASSERT_TRUE(*ranura);
    EXPECT_EQ((*ranura)->id, "g");
    EXPECT_EQ((*ranura)->generador.get(), a->get());
}

TEST_F(Registro, AFailedLoadKeepsTheSlotAndAnotherIdReplacesIt) {
    const std::string fichero = pruebas::modelo_lenguaje_prueba();
    const pruebas::ModeloPrueba g{"g", "generate", fichero, std::nullopt};
    const pruebas::ModeloPrueba g2{"g2", "generate", fichero, std::nullopt};
    // 4096 'z' bytes, listed and installed as a generate model, whose load fails.
    const auto roto = modelo_de_bytes("roto", "generate", std::string(4096, 'z'));
    pruebas::usar_modelos(*estado, {g, g2, roto}, {"g", "g2", "roto"});
    auto r = registro();
    // Loads by explicit id, filling the slot with "g".
    auto primero = vasmir::cargar_modelo_lenguaje(*r, std::string("g"));
    ASSERT_TRUE(primero.has_value()) << primero.error();

    auto fallido = vasmir::cargar_modelo_lenguaje(*r, std::string("roto"));
    ASSERT_FALSE(fallido.has_value());
    EXPECT_FALSE(fallido.error().empty());
    {
        // After the failed load of "roto" the slot still holds "g" and its original generator.
        auto ranura = tomar(r->cargados.lenguaje, "lenguaje");
        ASSERT_TRUE(*ranura);
        EXPECT_EQ((*ranura)->id, "g");
        EXPECT_EQ((*ranura)->generador.get(), primero->get());
    }
    // Asking again for the id already in the slot returns the same generator pointer.
    auto otra_vez = vasmir::cargar_modelo_lenguaje(*r, std::string("g"));
    ASSERT_TRUE(otra_vez.has_value());
    EXPECT_EQ(otra_vez->get(), primero->get());

    // A different id replaces the slot's contents: a new generator, and the slot's id becomes
    // "g2".
    auto otro = vasmir::cargar_modelo_lenguaje(*r, std::string("g2"));
    ASSERT_TRUE(otro.has_value()) << otro.error();
    EXPECT_NE(otro->get(), primero->get());
    EXPECT_EQ((*tomar(r->cargados.lenguaje, "lenguaje"))->id, "g2");
}

TEST_F(Registro, RemovingAModelDropsItsVectorEngineFirst) {
    const pruebas::ModeloPrueba g{"g", "generate", pruebas::modelo_lenguaje_prueba(), std::nullopt, true};
    pruebas::usar_modelos(*estado, {g}, {"g"});
    auto r = registro();
    // A fake 8-dimension embedder is placed under two ids in the vector map, and one of those ids
    // is not in the catalogue.
    auto motor = std::make_shared<qorv::infer::FakeEmbedder>(8);
    tomar(r->cargados.vectores, "vectores")->emplace("fuera-del-catalogo", motor);
    tomar(r->cargados.vectores, "vectores")->emplace("g", motor);

    // The deletion fails (the id is not in the catalogue), but the engine is already gone.
    auto fallo = vasmir::eliminar_modelo(*r, "fuera-del-catalogo");
    ASSERT_FALSE(fallo.has_value());
    // The error text names the id that was not found.
    EXPECT_NE(fallo.error().find("fuera-del-catalogo"), std::string::npos) << fallo.error();
    EXPECT_EQ(tomar(r->cargados.vectores, "vectores")->count("fuera-del-catalogo"), 0U);

    // A loaded language model stays in its slot; the next load finds the files gone.
    auto cargado = vasmir::cargar_modelo_lenguaje(*r);
    ASSERT_TRUE(cargado.has_value()) << cargado.error();
    // Removing "g" succeeds, deletes its folder under modelos and drops its vector engine.
    EXPECT_TRUE(vasmir::eliminar_modelo(*r, "g").has_value());
    EXPECT_FALSE(std::filesystem::exists(en_datos("modelos/g")));
    EXPECT_EQ(tomar(r->cargados.vectores, "vectores")->count("g"), 0U);
    // The generator loaded before the removal stays in the language slot unchanged.
    EXPECT_EQ((*tomar(r->cargados.lenguaje, "lenguaje"))->generador.get(), cargado->get());
    auto despues = vasmir::cargar_modelo_lenguaje(*r);
    ASSERT_FALSE(despues.has_value());
    // The same text as the `LanguageModelErrors` case where the language model is not installed.
    EXPECT_EQ(despues.error(), "El modelo de lenguaje no está descargado.");
}

}  // namespace
