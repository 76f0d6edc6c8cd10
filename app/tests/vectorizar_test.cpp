// The engines' spaces, local and test embedding with their error texts, one local engine per model kept and
// reused, Gemini passage embedding, and the conversions between the stored and the engine space records.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/json.hpp"
#include "fake_servers.hpp"
#include "fixtures.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/registro_modelos.hpp"
#include "vasmir/vectorizar.hpp"

namespace {

namespace infer = qorv::infer;
using base::Json;
using vasmir::tomar;

// Tests vasmir's embedding helpers. `espacio_para_motor` picks the space record that an engine
// word and a size map to. `vectorizar_local` and `vectorizar_textos` embed texts through the
// local, test or Gemini engine. `espacio_para_comprobar` and `espacio_desde_motor` convert between
// `qorv::Space` and `infer::EmbeddingSpace`. The fixture starts a new `Estado` and registers
// models with `pruebas::usar_modelos` before the model record is first built. The embedding calls
// reach that record through `gestor_modelos`, whose vector map keeps one opened engine per model
// id. `pruebas_activas` sets test mode.
class Vectorizar : public pruebas::ConDatos {
protected:
    Vectorizar() : estado(arrancar()) {}

    // A model of a few bytes: enough for the catalogue and the file checks, never loaded.
    pruebas::ModeloPrueba modelo_de_bytes(const std::string& id, const std::string& tipo,
                                          std::optional<std::string> version = std::nullopt) {
        // Writes "bytes de " + id to tmp/<id>.bin, so id "e" gives e.bin. The optional version is
        // carried into the model description.
        const std::string ruta = tmp.file(id + ".bin");
        testkit::write_file(ruta, "bytes de " + id);
        return {id, tipo, ruta, std::move(version)};
    }

    // Writes the flag through `tomar` on `estado->pruebas`.
    void pruebas_activas(bool activas) { *tomar(estado->pruebas, "pruebas") = activas; }

    std::unique_ptr<vasmir::Estado> estado;
};

TEST_F(Vectorizar, EngineSpaces) {
    // Registers embed model "e", installed, with version "v9". The local spaces below take that
    // version.
    pruebas::usar_modelos(*estado, {modelo_de_bytes("e", "embed", "v9")}, {"e"});
    struct Caso {
        std::string motor;
        std::uint64_t dims;
        std::string id;
        std::optional<std::int64_t> truncado;
        std::string version;
    };
    // Gemini spaces are gemini-embedding-2@dims, truncated from 3072 unless dims is 3072. Local
    // spaces are embeddinggemma-2@dims with the model's version, truncated from 768 when dims is
    // below 768. An unknown word such as "otra palabra" gets the local space.
    const std::vector<Caso> casos = {
        {"gemini", 768, "gemini-embedding-2@768", 3072, "gemini-embedding-2"},
        {"gemini", 3072, "gemini-embedding-2@3072", std::nullopt, "gemini-embedding-2"},
        {"local", 768, "embeddinggemma-2@768", std::nullopt, "v9"},
        {"local", 256, "embeddinggemma-2@256", 768, "v9"},
        {"otra palabra", 256, "embeddinggemma-2@256", 768, "v9"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.motor + " " + std::to_string(c.dims));
        auto e = vasmir::espacio_para_motor(*estado, c.motor, c.dims);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->id, c.id);
        EXPECT_EQ(e->provider, "google");
        EXPECT_EQ(e->dims, static_cast<std::int64_t>(c.dims));
        EXPECT_EQ(e->truncated_from, c.truncado);
        EXPECT_EQ(e->version, c.version);
        EXPECT_EQ(e->dtype, "f32");
        EXPECT_TRUE(e->normalized);
        EXPECT_EQ(e->modalities, Json::array({"text"}));
        EXPECT_FALSE(e->created);
        ASSERT_TRUE(e->task_prefixes);
    }
    // Gemini's prefixes keep query before document, unlike the local ones below.
    EXPECT_EQ(vasmir::espacio_para_motor(*estado, "gemini", 768)->task_prefixes->dump(),
              R"({"query":"taskType=RETRIEVAL_QUERY","document":"taskType=RETRIEVAL_DOCUMENT; title={title}"})");
    // The local prefixes in bytewise order of the task names.
    Json locales = Json::object();
    // `locales` is built in `default_task_prefixes` order. `begin().key()` being "document" then
    // confirms that the local space's prefixes are sorted by name.
    for (const auto& [tarea, prefijo] : infer::default_task_prefixes())
        locales[tarea] = prefijo;
    auto local = vasmir::espacio_para_motor(*estado, "local", 768);
    EXPECT_EQ(*local->task_prefixes, locales);
    EXPECT_EQ(local->task_prefixes->begin().key(), "document");

    // The test engine answers with test mode off.
    pruebas_activas(false);
    auto prueba = vasmir::espacio_para_motor(*estado, "prueba", 32);
    ASSERT_TRUE(prueba);
    // The space equals `fake_space(768, 32)` passed through `espacio_desde_motor`, taken straight
    // from the engine's own record.
    EXPECT_EQ(*prueba, vasmir::espacio_desde_motor(infer::fake_space(768, 32)));
}

TEST_F(Vectorizar, WhatTheEnginesCannotDoNow) {
    struct Caso {
        std::string nombre;
        std::vector<pruebas::ModeloPrueba> modelos;
        std::vector<std::string> instalados;
        bool carpeta_ocupada;  // "modelos" a plain file: no manager
        std::string motor;
        bool pruebas;
        std::string error;  // "" for the manager's own text
    };
    // "e" is a recommended embed model and "g" a generate model. Neither is loaded in these cases.
    auto e = modelo_de_bytes("e", "embed");
    e.recomendado = true;
    const auto g = modelo_de_bytes("g", "generate");
    // The cases are: no embed model, an embed model that is not installed, the test engine with
    // test mode off, and an unbuildable manager. In the last case even the test engine fails with
    // the manager's own error.
    const std::vector<Caso> casos = {
        {"sin modelo de vectores", {g}, {"g"}, false, "local", true, "No hay modelo de vectores en el catálogo."},
        {"no descargado", {e, g}, {"g"}, false, "local", true, "El modelo de vectores no está descargado."},
        {"prueba fuera de pruebas",
         {e},
         {"e"},
         false,
         "prueba",
         false,
         "El modelo de pruebas solo existe en modo pruebas."},
        {"sin gestor", {e}, {}, true, "prueba", true, ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Each case wipes modelos and starts a new state, so no record built in an earlier case is
        // reused.
        std::filesystem::remove_all(en_datos("modelos"));
        auto est = arrancar();
        *tomar(est->pruebas, "pruebas") = c.pruebas;
        pruebas::usar_modelos(*est, c.modelos, c.instalados);
        std::string esperado = c.error;
        if (c.carpeta_ocupada) {
            testkit::write_file(est->datos + "/modelos", "no es una carpeta");
            // The expected text is read from `gestor_modelos` itself, so the case does not depend
            // on its wording. With no manager the test engine gets no space either.
            esperado = vasmir::gestor_modelos(*est).error();
            EXPECT_FALSE(vasmir::espacio_para_motor(*est, "prueba", 16));
        }
        if (c.motor == "local") {
            // With no usable embed model there is no local space.
            EXPECT_FALSE(vasmir::espacio_para_motor(*est, "local", 16));
        }
        auto local = vasmir::vectorizar_local(*est, c.motor, {"hola"}, true, std::nullopt, 16);
        ASSERT_FALSE(local.has_value());
        // `vectorizar_local` and `vectorizar_textos` must report the same text.
        EXPECT_EQ(local.error(), esperado);
        auto textos = vasmir::vectorizar_textos(*est, c.motor, {"hola"}, std::nullopt, 16);
        ASSERT_FALSE(textos.has_value());
        EXPECT_EQ(textos.error(), esperado);
        if (c.carpeta_ocupada)
            std::filesystem::remove(est->datos + "/modelos");
    }
}

TEST_F(Vectorizar, TheTestEngineInTestMode) {
    pruebas_activas(true);
    // Two texts at 16 dims. The result carries the same space that `espacio_para_motor` gives for
    // "prueba" at 16.
    auto r = vasmir::vectorizar_local(*estado, "prueba", {"uno", "dos"}, true, std::nullopt, 16);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->espacio, *vasmir::espacio_para_motor(*estado, "prueba", 16));
    ASSERT_EQ(r->vectores.size(), 2U);
    EXPECT_EQ(r->vectores[0].size(), 16U);
    // Different texts give different vectors.
    EXPECT_NE(r->vectores[0], r->vectores[1]);
    // Nothing is kept for the test engine.
    EXPECT_TRUE(tomar((*vasmir::gestor_modelos(*estado))->cargados.vectores, "vectores")->empty());
}

TEST_F(Vectorizar, TheLocalEngineIsOpenedOnceAndReused) {
    // `modelo_vectores_prueba()` gives a file the local engine can open, unlike the byte files.
    const pruebas::ModeloPrueba e{"e", "embed", pruebas::modelo_vectores_prueba(), std::nullopt};
    pruebas::usar_modelos(*estado, {e}, {"e"});
    auto primera = vasmir::vectorizar_local(*estado, "local", {"agua clara", "fuego"}, true, std::nullopt, 32);
    ASSERT_TRUE(primera.has_value()) << primera.error();
    ASSERT_EQ(primera->vectores.size(), 2U);
    EXPECT_EQ(primera->vectores[0].size(), 32U);
    // The space id is the model name plus '@' plus the requested size, and `model` is the bare
    // name.
    EXPECT_EQ(primera->espacio.id, "embeddinggemma-2@32");
    EXPECT_EQ(primera->espacio.model, "embeddinggemma-2");

    // Returns the record built during the first call. Its vector map holds one engine, under model
    // id "e".
    auto registro = *vasmir::gestor_modelos(*estado);
    std::shared_ptr<infer::Embedder> motor;
    {
        auto vectores = tomar(registro->cargados.vectores, "vectores");
        ASSERT_EQ(vectores->size(), 1U);
        motor = vectores->at("e");
    }
    // The second call reuses that engine: the same text gives the same vector, and the map holds
    // the same pointer.
    auto segunda = vasmir::vectorizar_local(*estado, "local", {"agua clara"}, true, std::nullopt, 32);
    ASSERT_TRUE(segunda.has_value()) << segunda.error();
    EXPECT_EQ(segunda->vectores[0], primera->vectores[0]);
    EXPECT_EQ(tomar(registro->cargados.vectores, "vectores")->at("e"), motor);

    // Passages take the document task, whose prefix differs from the query's.
    auto pasajes = vasmir::vectorizar_textos(*estado, "local", {"agua clara"}, std::string("Título"), 32);
    ASSERT_TRUE(pasajes.has_value()) << pasajes.error();
    ASSERT_EQ(pasajes->size(), 1U);
    EXPECT_NE((*pasajes)[0], primera->vectores[0]);
}

TEST_F(Vectorizar, GeminiPassagesNeedAKeyBeforeAnyRequest) {
    std::mutex m;
    std::vector<Json> cuerpos;
    // Each body is stored under `m`, and a body that does not parse is stored as null JSON. The
    // reply has one {1, 2} embedding per entry of `requests`.
    infer::testing::FakeHub hub([&](const infer::testing::Seen& s) {
        auto cuerpo = base::parse_json(s.body);
        Json embeddings = Json::array();
        std::lock_guard<std::mutex> lock(m);
        cuerpos.push_back(cuerpo.value_or(Json()));
        for (std::size_t i = 0; i < cuerpos.back()["requests"].size(); ++i)
            embeddings.push_back({{"values", {1.0, 2.0}}});
        return infer::testing::Answer{200, {}, Json{{"embeddings", embeddings}}.dump()};
    });
    infer::testing::EnvGuard origen(vasmir::kVariableOrigenGemini, hub.base().c_str());
    // No key is set yet, so the call must fail before any request reaches the hub.
    auto sin_clave = vasmir::vectorizar_textos(*estado, "gemini", {"a"}, std::nullopt, 768);
    ASSERT_FALSE(sin_clave.has_value());
    EXPECT_EQ(sin_clave.error(), "Falta la clave de Gemini.");
    EXPECT_EQ(hub.count(), 0U);

    *tomar(estado->clave_gemini, "clave_gemini") = "AIza-prueba";
    // Two texts with a title in one call. `cuerpos` ends up with a single body, so both go in one
    // batch request.
    auto con_clave = vasmir::vectorizar_textos(*estado, "gemini", {"a", "b"}, std::string("Título"), 768);
    ASSERT_TRUE(con_clave.has_value()) << con_clave.error();
    EXPECT_EQ(con_clave->size(), 2U);
    ASSERT_EQ(cuerpos.size(), 1U);
    // The first entry asks for the document task and carries the title and the requested 768 dims.
    const Json& entrada = cuerpos[0]["requests"][0];
    EXPECT_EQ(entrada["taskType"], "RETRIEVAL_DOCUMENT");
    EXPECT_EQ(entrada["title"], "Título");
    EXPECT_EQ(entrada["outputDimensionality"], 768);
}

TEST(EspacioParaComprobar, NonTextValuesAreDropped) {
    struct Caso {
        std::string nombre;
        Json modalidades;
        std::optional<Json> prefijos;
        std::vector<std::string> modalidades_esperadas;
        std::optional<infer::TaskPrefixes> prefijos_esperados;
    };
    // Only string modalities are kept, and a value that is not a list gives none. Prefixes are
    // kept only as an object of strings, in their given order. Any other value, or one non-string
    // member, drops them entirely, while an empty object gives empty prefixes.
    const std::vector<Caso> casos = {
        {"texto y número", Json::array({"text", 3, "image"}), std::nullopt, {"text", "image"}, std::nullopt},
        {"modalidades no lista", Json("text"), std::nullopt, {}, std::nullopt},
        {"un número entre los prefijos",
         Json::array({"text"}),
         Json{{"query", "q: "}, {"document", 3}},
         {"text"},
         std::nullopt},
        {"prefijos no objeto", Json::array({"text"}), Json::array({"q"}), {"text"}, std::nullopt},
        {"prefijos nulos", Json::array({"text"}), Json(nullptr), {"text"}, std::nullopt},
        {"prefijos de texto, en su orden",
         Json::array({"text"}),
         Json{{"z", "1"}, {"a", "2"}},
         {"text"},
         infer::TaskPrefixes{{"z", "1"}, {"a", "2"}}},
        {"sin prefijos", Json::array({"text"}), Json::object(), {"text"}, infer::TaskPrefixes{}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        // `Space::make("p", "m", 8)` gives the id "m@8" and the provider "p" checked below.
        qorv::Space s = qorv::Space::make("p", "m", 8);
        s.version = "v";
        s.truncated_from = 64;
        s.modalities = c.modalidades;
        s.task_prefixes = c.prefijos;
        const infer::EmbeddingSpace e = vasmir::espacio_para_comprobar(s);
        EXPECT_EQ(e.modalities, c.modalidades_esperadas);
        EXPECT_EQ(e.task_prefixes, c.prefijos_esperados);
        EXPECT_EQ(e.id, "m@8");
        EXPECT_EQ(e.provider, "p");
        // Version, dims and `truncated_from` pass through unchanged.
        EXPECT_EQ(e.version, "v");
        EXPECT_EQ(e.dims, 8U);
        EXPECT_EQ(e.truncated_from, 64U);
    }
}

TEST(EspacioDesdeMotor, PrefixesInBytewiseOrderOfTheirNames) {
    infer::EmbeddingSpace e;
    e.id = "m@8";
    e.provider = "p";
    e.model = "m";
    e.dims = 8;
    e.dtype = "f32";
    e.normalized = true;
    e.truncated_from = 16;
    e.modalities = {"text", "image"};
    // The bytewise order puts "Zeta" first, because 'Z' (0x5A) is below lower case, and the name
    // starting with byte 0xC3 last, because that byte is above all ASCII.
    e.task_prefixes = infer::TaskPrefixes{{"query", "q"}, {"document", "d"}, {"Zeta", "z"}, {"\xc3\xa1rbol", "a"}};
    const qorv::Space s = vasmir::espacio_desde_motor(e);
    EXPECT_EQ(s.task_prefixes->dump(), R"({"Zeta":"z","document":"d","query":"q","árbol":"a"})");
    EXPECT_EQ(s.modalities, Json::array({"text", "image"}));
    EXPECT_EQ(s.truncated_from, 16);
    EXPECT_EQ(s.dims, 8);
    // The conversion leaves `created` and `version` unset.
    EXPECT_FALSE(s.created);
    EXPECT_FALSE(s.version);
    // Without prefixes on the engine record, the space record has none.
    e.task_prefixes.reset();
    EXPECT_FALSE(vasmir::espacio_desde_motor(e).task_prefixes);
}

}  // namespace
