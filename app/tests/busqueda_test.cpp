// The search of one document over documents made by the writer: the mode that ran and its reason, the choice
// of (document space, engine) with a loopback Gemini, the test engine and the local model, the query cache
// and its shared embeddings, the hits' fields and citation language; and the merging of hit lists.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "fake_servers.hpp"
#include "fixtures.hpp"
#include "qorv/cite.hpp"
#include "qorv/infer/embedding.hpp"
#include "qorv/writer.hpp"
#include "vasmir/busqueda.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/registro_modelos.hpp"
#include "vasmir/vectorizar.hpp"

namespace {

namespace infer = qorv::infer;
using base::Json;
using vasmir::Acierto;
using vasmir::BusquedaDocumento;
using vasmir::tomar;

// Written into the state by con_clave so that a Gemini engine can be chosen. The loopback server
// below never looks at it.
constexpr const char* kClave = "AIza-prueba";

// Built once, as a static, and returned by reference. CitationLanguageFromThePrimarySubtag builds
// its expected citations from this same object, so each hit's cita must be derived from the
// document's metadata.
const Json& metadatos() {
    static const Json m = Json::parse(R"({"type":"book","title":"Libro","author":[{"family":"Pérez","given":"Ana"}]})");
    return m;
}

// A fragment of the test documents: id, unit, text, anchor.
struct Trozo {
    // Fragment id. HitFields finds a fragment's Trozo by n - 1, so the order of trozos() matters.
    std::string id;
    // Unit the fragment names. "u9" is none of the three units that documento writes. HitFields
    // expects a hit on such a fragment to report unidad_ord 1.
    std::string unidad;
    std::string texto;
    // Stored on the fragment. A string "printed" becomes the hit's folio; a numeric or missing one
    // gives no folio.
    Json anchor;
};

// Three of the four texts contain "agua", so a lexical search for it returns f1, f2 and f3. Only
// f4 matches "piedra", and only f1 matches "río".
const std::vector<Trozo>& trozos() {
    static const std::vector<Trozo> t = {
        {"f1", "u1", "el agua del río", Json{{"type", "page"}, {"n", 1}, {"printed", "iv"}}},
        {"f2", "u2", "agua y fuego", Json{{"type", "page"}, {"n", 2}, {"printed", 7}}},
        {"f3", "u9", "agua de mar", Json{{"type", "page"}, {"n", 3}}},
        {"f4", "u3", "la piedra", Json{{"type", "page"}, {"n", 3}}},
    };
    return t;
}

// The bytes of a document of three units and the fragments (the four above unless given), with a vector of each
// fragment in each space; `nombre` makes its bytes its own.
std::string documento(const std::string& nombre, const std::vector<qorv::Space>& espacios,
                      const std::vector<Trozo>& fragmentos = trozos()) {
    // The writer builds the document in memory and finish hands back its bytes. The tests write
    // those bytes to files themselves.
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w.has_value());
    // Two calls with different names give different bytes. anadir hashes the bytes for the id, so
    // the documents get distinct library ids.
    qorv::Document d = testkit::document_record(nombre, std::string(64, 'b'));
    d.metadata = metadatos();
    d.unit_count = 3;
    EXPECT_TRUE(w->set_document(d).has_value());
    // Units u1..u3 get page anchors n = 1..3. Each fragment of trozos() points at one of them,
    // except f3, whose unit u9 has no row.
    for (std::int64_t i = 1; i <= 3; ++i) {
        qorv::Unit u;
        u.id = "u" + std::to_string(i);
        u.document = nombre;
        u.ord = i;
        u.anchor = Json{{"type", "page"}, {"n", i}};
        u.text = "unidad";
        u.reader = "ocr";
        EXPECT_TRUE(w->add_unit(u).has_value());
    }
    // Each space is stored before any vector in it is added.
    for (const qorv::Space& s : espacios)
        EXPECT_TRUE(w->put_space(s).has_value());
    // A 1-based counter that serves as both the fragment's n and its ord.
    std::int64_t n = 0;
    for (const Trozo& t : fragmentos) {
        qorv::Fragment f;
        f.n = ++n;
        f.id = t.id;
        f.document = nombre;
        f.unit = t.unidad;
        f.ord = n;
        f.text = t.texto;
        f.context = "contexto de " + t.id;
        f.anchor = t.anchor;
        EXPECT_TRUE(w->add_fragment(f).has_value());
        for (const qorv::Space& s : espacios) {
            // Every component is 0.1 except the one at n mod dims, which is 1.0, so fragments
            // point in different directions. With dims 8, fragment 3 has 1.0 at index 3; with dims
            // 768, fragment 1 has it at index 1.
            std::vector<float> v(static_cast<std::size_t>(s.dims), 0.1F);
            v[static_cast<std::size_t>(n) % v.size()] = 1.0F;
            EXPECT_TRUE(w->add_vector(qorv::Target::Fragment, f.id, s.id, v).has_value());
        }
    }
    // On failure, the EXPECT records it and an empty string is returned. The test then fails
    // further on instead of throwing here.
    auto bytes = w->finish();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
}

// A space Gemini made at `dims`, with the given task prefixes.
qorv::Space espacio_gemini(std::int64_t dims, std::optional<Json> prefijos) {
    // Space id, version and truncated_from are set here. The cache keys checked below
    // ("gemini-embedding-2@8|gemini|agua") hold the model name followed by @dims.
    qorv::Space s = qorv::Space::make("google", "gemini-embedding-2", static_cast<std::uint64_t>(dims));
    s.version = "otra-version";
    s.truncated_from = 3072;
    // The prefixes decide what query text and taskType are sent, as
    // GeminiSpacesAndTheQueryTheyAreSent checks. With nullopt the space has none.
    s.task_prefixes = std::move(prefijos);
    return s;
}

// These prefixes name taskType values. A query in such a space is sent as plain text with taskType
// RETRIEVAL_QUERY instead of as a prefixed string.
const Json kPrefijosTipos = Json{{"query", "taskType=RETRIEVAL_QUERY"}, {"document", "taskType=RETRIEVAL_DOCUMENT"}};

// The test engine's space at `dims`.
qorv::Space espacio_prueba(std::uint32_t dims) {
    // The cache keys below ("qorv-fake@8|prueba|...") show this space's id and the test engine's
    // name.
    return vasmir::espacio_desde_motor(infer::fake_space(768, dims));
}

// The space the local model gives at `dims`.
qorv::Space espacio_local(std::uint32_t dims) {
    // The same description the local model gives. TheLocalModelEmbedsTheQueryInItsOwnSpace checks
    // that espacio_para_motor also reports truncated_from 768. OnlyAGeminiKeyForALocalModelsSpace
    // uses this to make a space Gemini cannot serve.
    infer::EmbeddingSpace e;
    e.id = "embeddinggemma-2@" + std::to_string(dims);
    e.provider = "google";
    e.model = "embeddinggemma-2";
    e.version = "914f7f89";
    e.dims = dims;
    e.dtype = "f32";
    e.normalized = true;
    e.truncated_from = 768;
    e.modalities = {"text"};
    e.task_prefixes = infer::default_task_prefixes();
    return vasmir::espacio_desde_motor(e);
}

// A loopback Gemini that records each request's entries and answers with vectors of the asked length; the
// handler may be held at a gate and may fail chosen requests.
class GeminiFalso {
public:
    // Members are built in declaration order. m_ and the other state exist before hub_ starts
    // calling responder, and origen_ can read hub_.base() because hub_ is already built. On
    // destruction, origen_ goes first and hub_ next, so the server stops before the mutex and
    // records are destroyed.
    GeminiFalso()
        : hub_([this](const infer::testing::Seen& s) { return responder(s); }),
          origen_(vasmir::kVariableOrigenGemini, hub_.base().c_str()) {}

    // The answer of request `k` (from 1) for its first entry's text: true for vectors, false for an error.
    std::function<bool(std::size_t k, const std::string& texto)> exito = [](std::size_t, const std::string&) {
        // Default: every request succeeds.
        return true;
    };
    // Holds every request until `abrir`.
    void cerrar() {
        // Holds only requests that have not yet reached the gate; one already past it still
        // answers.
        std::lock_guard<std::mutex> lock(m_);
        abierta_ = false;
    }
    // The flag changes under the lock, and notify_all comes after release. Every handler waiting
    // at the gate in responder wakes and proceeds.
    void abrir() {
        {
            std::lock_guard<std::mutex> lock(m_);
            abierta_ = true;
        }
        cambio_.notify_all();
    }
    // Waits until `n` requests have arrived (true) or 20 seconds have passed (false).
    bool esperar_peticiones(std::size_t n) {
        // The predicate reads entradas_ under the lock. wait_for returns its last value, which is
        // false after the 20-second timeout.
        std::unique_lock<std::mutex> lock(m_);
        return cambio_.wait_for(lock, std::chrono::seconds(20), [&] { return entradas_.size() >= n; });
    }
    // Returns a copy, so the caller can read it after the lock is released.
    std::vector<Json> entradas() {
        std::lock_guard<std::mutex> lock(m_);
        return entradas_;
    }
    // Counts every request received, including failed ones and ones still held at the gate.
    std::size_t peticiones() {
        std::lock_guard<std::mutex> lock(m_);
        return entradas_.size();
    }

private:
    infer::testing::Answer responder(const infer::testing::Seen& s) {
        // Only the first entry of "requests" is recorded and answered. A body that does not parse
        // falls back to an empty Json.
        const Json entrada = base::parse_json(s.body).value_or(Json())["requests"][0];
        std::unique_lock<std::mutex> lock(m_);
        // The request is recorded and waiters are notified before the gate. esperar_peticiones
        // therefore sees a held request arrive, and k is its 1-based arrival number.
        entradas_.push_back(entrada);
        const std::size_t k = entradas_.size();
        cambio_.notify_all();
        // The request waits while the gate is closed, for at most 20 seconds; after that it
        // answers anyway.
        cambio_.wait_for(lock, std::chrono::seconds(20), [&] { return abierta_; });
        const std::string texto = entrada["content"]["parts"][0]["text"].get<std::string>();
        // The lock is released before exito runs. exito can then wait on this object, and other
        // requests can be recorded meanwhile, as DifferentKeysDoNotWaitForEachOther needs.
        lock.unlock();
        if (!exito(k, texto))
            return infer::testing::Answer{500, {}, R"({"error":{"message":"caído"}})"};
        Json valores = Json::array();
        // The length follows outputDimensionality. Component k is 1.0 and all others are 0.5. For
        // the second request at dims 8 that gives [0.5, 0.5, 1.0, 0.5, 0.5, 0.5, 0.5, 0.5]; if k
        // is at least dims, every component is 0.5.
        for (std::uint64_t i = 0; i < entrada["outputDimensionality"].get<std::uint64_t>(); ++i)
            valores.push_back(i == k ? 1.0 : 0.5);
        return infer::testing::Answer{200, {}, Json{{"embeddings", {{{"values", valores}}}}}.dump()};
    }

    std::mutex m_;
    std::condition_variable cambio_;
    // Open by default, so tests that never call cerrar are not held.
    bool abierta_ = true;
    // The first request entry of each call, in arrival order. Its size is the request count.
    std::vector<Json> entradas_;
    infer::testing::FakeHub hub_;
    infer::testing::EnvGuard origen_;
};

class Busqueda : public pruebas::ConDatos {
protected:
    // Each test starts from a fresh state and gets the docs folder that anadir writes into.
    Busqueda() : estado(arrancar()) { std::filesystem::create_directories(tmp.file("docs")); }

    // Adds a library entry for the document's bytes; returns its id.
    std::string anadir(const std::string& bytes) {
        // The counter is incremented before it is used, so each file gets a new path.
        const std::string ruta = tmp.file("docs/d" + std::to_string(++escritos) + ".qorv");
        testkit::write_file(ruta, bytes);
        vasmir::Entrada e;
        // The id is the sha256 of the bytes. Only id and ruta are set; every other field keeps its
        // default.
        e.id = base::sha256_hex(bytes);
        e.ruta = ruta;
        tomar(estado->biblioteca, "biblioteca")->entradas.push_back(e);
        return e.id;
    }
    std::string anadir(const std::vector<qorv::Space>& espacios) {
        // The name uses the count before anadir increments it. The first call builds doc0 and
        // writes it to docs/d1.qorv.
        return anadir(documento("doc" + std::to_string(escritos), espacios));
    }

    using Resultado = tl::expected<BusquedaDocumento, std::string>;

    Resultado buscar(const std::string& id, const std::string& modo, const std::string& consulta = "agua",
                     const std::string& lengua = "es") {
        vasmir::PeticionBusqueda p;
        p.consulta = consulta;
        p.modo = modo;
        p.lengua = lengua;
        return vasmir::buscar_en_documento(*estado, id, p, 10);
    }

    // Searches `a` and, while Gemini holds its embedding request, `b`, each on a thread of its own; then, once
    // `b` waits for that embedding, lets Gemini answer.
    std::pair<Resultado, Resultado> a_la_vez(GeminiFalso& gemini, const std::string& a, const std::string& b) {
        // Set up before either search starts, so that esperas.esperar(1) below sees b's wait for
        // the embedding.
        pruebas::EsperasConsulta esperas(*estado);
        // With the gate closed, a's embedding request is held at the server, so a is still in
        // flight when b starts.
        gemini.cerrar();
        Resultado ra = tl::unexpected(std::string("sin correr"));
        Resultado rb = tl::unexpected(std::string("sin correr"));
        std::thread t([&] { ra = buscar(a, "hibrida"); });
        // b starts only once a's request has arrived, so a is the search that asks Gemini.
        EXPECT_TRUE(gemini.esperar_peticiones(1)) << "the first search's embedding request never came";
        std::thread u([&] { rb = buscar(b, "hibrida"); });
        // The gate opens only after b is waiting, so b's result depends on a's embedding instead
        // of racing it.
        EXPECT_TRUE(esperas.esperar(1));
        gemini.abrir();
        t.join();
        u.join();
        return {std::move(ra), std::move(rb)};
    }

    void con_clave() { *tomar(estado->clave_gemini, "clave_gemini") = kClave; }
    // Without this the test engine offers no space; ReasonsForTheLexicalFallback gets "sin-modelo"
    // for a test space.
    void pruebas_activas() { *tomar(estado->pruebas, "pruebas") = true; }

    std::unique_ptr<vasmir::Estado> estado;
    // Shared by anadir and by tests that write files of their own into docs, so paths never
    // repeat.
    int escritos = 0;
};

// The fragment ids of the hits, in order.
std::vector<std::string> ids(const BusquedaDocumento& b) {
    std::vector<std::string> out;
    for (const Acierto& a : b.aciertos)
        out.push_back(a.fragment_id);
    return out;
}

// True when any hit lists "vector" in via, that is, when the vector side found it.
bool alguno_por_vector(const BusquedaDocumento& b) {
    for (const Acierto& a : b.aciertos)
        if (std::find(a.via.begin(), a.via.end(), "vector") != a.via.end())
            return true;
    return false;
}

TEST_F(Busqueda, LexicalModeNeverReadsTheSpacesAndTheirFailureIsTheDocumentsError) {
    const std::string bytes = documento("roto", {espacio_prueba(8)});
    const std::string id = anadir(bytes);
    // After writing, the spaces table is made invalid, so any read of the spaces fails.
    testkit::hack_db(*tomar(estado->biblioteca, "biblioteca")->entradas.back().ruta,
                     "UPDATE spaces SET dims = 'muchas'");
    // The test engine is on, so only the mode keeps the spaces from being read.
    pruebas_activas();
    auto lexica = buscar(id, "lexica");
    ASSERT_TRUE(lexica.has_value()) << lexica.error();
    EXPECT_EQ(lexica->modo, "lexica");
    EXPECT_FALSE(lexica->motivo);
    EXPECT_EQ(ids(*lexica).size(), 3U);

    // Semantic mode has to read the spaces, so the broken table becomes the search's error instead
    // of a lexical fallback.
    auto semantica = buscar(id, "semantica");
    ASSERT_FALSE(semantica.has_value());
    EXPECT_FALSE(semantica.error().empty());
}

TEST_F(Busqueda, ReasonsForTheLexicalFallback) {
    // Without spaces, a semantic request falls back to lexical with reason "sin-vectores" and
    // still returns the three "agua" hits.
    const std::string sin_espacios = anadir(std::vector<qorv::Space>{});
    const std::string con_prueba = anadir({espacio_prueba(8)});
    auto a = buscar(sin_espacios, "semantica");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->modo, "lexica");
    EXPECT_EQ(a->motivo, "sin-vectores");
    EXPECT_EQ(ids(*a).size(), 3U);

    // The test engine is off, so the test space has no engine. The reason is "sin-modelo", and no
    // hit comes from vectors.
    auto b = buscar(con_prueba, "hibrida");
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->modo, "lexica");
    EXPECT_EQ(b->motivo, "sin-modelo");
    EXPECT_FALSE(alguno_por_vector(*b));
}

TEST_F(Busqueda, OnlyAGeminiKeyForALocalModelsSpace) {
    GeminiFalso gemini;
    con_clave();
    const std::string id = anadir({espacio_local(64)});
    // Gemini cannot serve a local model's space, so the search falls back with "incompatible" and
    // sends Gemini no request.
    auto r = buscar(id, "semantica");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->motivo, "incompatible");
    EXPECT_EQ(r->modo, "lexica");
    EXPECT_EQ(gemini.peticiones(), 0U);
}

TEST_F(Busqueda, AFailingManagerLeavesTheTestEngineWithoutASpace) {
    const std::string id = anadir({espacio_prueba(8)});
    // A file where the models folder would be makes the manager fail. The test engine then yields
    // no space either, so the result is "incompatible".
    testkit::write_file(en_datos("modelos"), "no es una carpeta");
    pruebas_activas();
    auto r = buscar(id, "semantica");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->motivo, "incompatible");
    EXPECT_EQ(r->modo, "lexica");
}

TEST_F(Busqueda, GeminiSpacesAndTheQueryTheyAreSent) {
    struct Caso {
        std::string nombre;
        std::optional<Json> prefijos;
        std::string texto;
        std::optional<std::string> tipo;
    };
    const std::vector<Caso> casos = {
        {"prefijos con taskType", kPrefijosTipos, "agua", "RETRIEVAL_QUERY"},
        {"prefijos sin taskType", Json{{"query", "task: search result | query: "}}, "task: search result | query: agua",
         std::nullopt},
        {"sin prefijos", std::nullopt, "task: search result | query: agua", std::nullopt},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Cleared on each round because all three spaces share the key
        // gemini-embedding-2@768|gemini|agua. A cached vector would mean no request to inspect.
        tomar(estado->cache_clave, "cache_clave")->clear();
        // A new server for each case, so entradas() holds only this case's request; the previous
        // server is destroyed when its iteration ends.
        GeminiFalso gemini;
        con_clave();
        const std::string id = anadir({espacio_gemini(768, c.prefijos)});
        auto r = buscar(id, "hibrida");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->modo, "hibrida");
        EXPECT_FALSE(r->motivo);
        EXPECT_TRUE(alguno_por_vector(*r));
        const auto entradas = gemini.entradas();
        ASSERT_EQ(entradas.size(), 1U);
        EXPECT_EQ(entradas[0]["content"]["parts"][0]["text"], c.texto);
        EXPECT_EQ(entradas[0]["outputDimensionality"], 768);
        // taskType is sent only when the prefixes name one. Otherwise the prefix goes into the
        // text, and with no prefixes at all the text carries the same "task: search result |
        // query: " prefix.
        EXPECT_EQ(entradas[0].contains("taskType"), c.tipo.has_value());
        if (c.tipo) {
            EXPECT_EQ(entradas[0]["taskType"], *c.tipo);
        }
        EXPECT_FALSE(entradas[0].contains("title"));
    }
}

TEST_F(Busqueda, AGeminiErrorPassesToTheNextEngineThenTheNextSpace) {
    GeminiFalso gemini;
    gemini.exito = [](std::size_t, const std::string&) { return false; };
    con_clave();
    pruebas_activas();
    // Gemini fails on every request, yet the search still ends semantic, served by the test
    // engine's space, after a single Gemini request.
    const std::string dos = anadir({espacio_gemini(8, kPrefijosTipos), espacio_prueba(8)});
    auto r = buscar(dos, "semantica");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->modo, "semantica");
    EXPECT_FALSE(r->motivo);
    EXPECT_EQ(gemini.peticiones(), 1U);

    // With only the Gemini space, nothing else can serve. The search falls back with
    // "incompatible" and the three lexical hits.
    const std::string solo_gemini = anadir({espacio_gemini(8, kPrefijosTipos)});
    auto s = buscar(solo_gemini, "semantica");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->modo, "lexica");
    EXPECT_EQ(s->motivo, "incompatible");
    EXPECT_EQ(ids(*s).size(), 3U);
    // A failed embedding is not cached: the next search asks again.
    EXPECT_EQ(gemini.peticiones(), 2U);
}

TEST_F(Busqueda, TheQueryCacheIsSharedByDocumentsAndEmptiedByTheTest) {
    GeminiFalso gemini;
    con_clave();
    const std::string a = anadir({espacio_gemini(8, kPrefijosTipos)});
    const std::string b = anadir({espacio_gemini(8, std::nullopt)});
    // The two spaces differ only in their prefixes, yet they share one cached embedding, so Gemini
    // sees a single request.
    ASSERT_TRUE(buscar(a, "hibrida").has_value());
    ASSERT_TRUE(buscar(b, "hibrida").has_value());
    EXPECT_EQ(gemini.peticiones(), 1U);
    EXPECT_EQ(tomar(estado->cache_clave, "cache_clave")->count("gemini-embedding-2@8|gemini|agua"), 1U);

    // Clearing the cache makes the same query go to Gemini again, and the vector hits come back.
    tomar(estado->cache_clave, "cache_clave")->clear();
    auto r = buscar(b, "hibrida");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(gemini.peticiones(), 2U);
    EXPECT_TRUE(alguno_por_vector(*r));
}

TEST_F(Busqueda, TheQueryCacheKeepsItsBoundAndDropsTheLeastRecentlyUsed) {
    pruebas_activas();
    const std::string id = anadir({espacio_prueba(8)});
    *tomar(estado->cache_clave, "cache_clave") = vasmir::CacheClave(4);
    auto clave = [](const std::string& consulta) { return "qorv-fake@8|prueba|" + consulta; };
    // The hits of a query as the answer shows them: fragment, score, how it was found.
    auto huella = [&](const std::string& consulta) {
        auto r = buscar(id, "semantica", consulta);
        EXPECT_TRUE(r.has_value()) << r.error();
        std::vector<std::string> out;
        for (const Acierto& a : r.value_or(BusquedaDocumento{}).aciertos)
            out.push_back(a.fragment_id + " " + base::Json(a.score).dump() + " " + base::Json(a.via).dump());
        EXPECT_FALSE(out.empty());
        return out;
    };

    // After agua and fuego, each round adds one query and then reuses agua. Round 0 leaves fuego,
    // c0, c1-less order fuego, c0, agua; round 1 fills all four slots; round 2 adds c2 and evicts
    // fuego, the least recently used, ending c0, c1, c2, agua.
    const auto agua = huella("agua");
    const auto fuego = huella("fuego");
    for (int i = 0; i < 3; ++i) {
        huella("consulta " + std::to_string(i));
        huella("agua");  // used again each time: the most recent, never the one that goes
    }
    EXPECT_EQ(tomar(estado->cache_clave, "cache_clave")->count(clave("agua")), 1U);
    EXPECT_EQ(tomar(estado->cache_clave, "cache_clave")->count(clave("fuego")), 0U);
    // c3 evicts c0, c4 evicts c1, c5 evicts c2 and c6 evicts agua. c7, c8 and c9 then evict c3, c4
    // and c5, leaving c6, c7, c8, c9.
    for (int i = 3; i < 10; ++i) {
        huella("consulta " + std::to_string(i));
        EXPECT_LE(tomar(estado->cache_clave, "cache_clave")->size(), 4U);
    }
    {
        auto cache = tomar(estado->cache_clave, "cache_clave");
        EXPECT_EQ(cache->size(), 4U);
        EXPECT_EQ(cache->count(clave("agua")), 0U);
        EXPECT_EQ(cache->count(clave("consulta 9")), 1U);
        EXPECT_EQ(cache->count(clave("consulta 6")), 1U);
        EXPECT_EQ(cache->count(clave("consulta 5")), 0U);
    }
    // Embedded again once it left the cache, a query answers as it did.
    EXPECT_EQ(huella("fuego"), fuego);
    EXPECT_EQ(huella("agua"), agua);
    EXPECT_EQ(tomar(estado->cache_clave, "cache_clave")->size(), 4U);
}

// A document a search (or the warm-up after start) keeps open answers the next search only while the library
// names the same file and that file is unchanged; a close drops it.
TEST_F(Busqueda, ADocumentKeptOpenForSearchFollowsItsFile) {
    // The other document: "agua" only in its fourth fragment.
    std::vector<Trozo> otros = trozos();
    // In the other document only f4 contains "agua". A search on it gives just f4, while the kept
    // document gives f2, f3, f1.
    for (Trozo& t : otros)
        t.texto = t.id == "f4" ? "agua clara" : "tierra";
    const std::string otra = documento("otro", {}, otros);
    const std::vector<std::string> antes = {"f2", "f3", "f1"};  // by bm25
    const std::vector<std::string> despues = {"f4"};
    struct Caso {
        std::string nombre;
        // Changes the entry `id` whose file is `ruta`; answers the hits then expected, none for the
        // "not in the library" text.
        std::function<std::optional<std::vector<std::string>>(const std::string& id, const std::string& ruta)> cambiar;
    };
    const std::vector<Caso> casos = {
        {"file rewritten in place",
         [&](const std::string&, const std::string& ruta) {
             // The same path is given new bytes. The kept handle must notice that the content
             // changed.
             testkit::write_file(ruta, otra);
             return std::optional(despues);
         }},
        {"file replaced by another",
         [&](const std::string&, const std::string& ruta) {
             // Written alongside and renamed over the path, so the path now names a different
             // file.
             testkit::write_file(ruta + ".nuevo", otra);
             std::filesystem::rename(ruta + ".nuevo", ruta);
             return std::optional(despues);
         }},
        {"entry naming another file",
         [&](const std::string&, const std::string&) {
             // The library entry now names a different path. The old file is left untouched.
             const std::string nueva = tmp.file("docs/otra-" + std::to_string(++escritos) + ".qorv");
             testkit::write_file(nueva, otra);
             tomar(estado->biblioteca, "biblioteca")->entradas.back().ruta = nueva;
             return std::optional(despues);
         }},
        {"entry removed and closed",
         [&](const std::string& id, const std::string&) {
             // The entry is removed and then closed, which drops the kept handle. The next search
             // answers that the document is no longer in the library.
             tomar(estado->biblioteca, "biblioteca")->entradas.pop_back();
             vasmir::cerrar_documento(*estado, id);
             EXPECT_FALSE(tomar(estado->abiertos, "abiertos")->buscables.contains(id));
             return std::optional<std::vector<std::string>>();
         }},
        {"nothing changed", [&](const std::string&, const std::string&) { return std::optional(antes); }},
    };
    // The first open is a search's, or the warm-up's after start.
    for (const bool precargado : {false, true})
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre + (precargado ? ", opened by the warm-up" : ", opened by a search"));
        // Each case adds a new document, so its id and path are new and nothing carries over from
        // the previous case.
        const std::string id = anadir(documento("kept" + std::to_string(escritos), {}));
        const std::string ruta = *tomar(estado->biblioteca, "biblioteca")->entradas.back().ruta;
        if (precargado) {
            // The warm-up opens at least one of the library's documents before any search.
            EXPECT_GE(vasmir::precargar_buscables(*estado, [] { return true; }), 1U);
        } else {
            auto primera = buscar(id, "lexica");
            ASSERT_TRUE(primera.has_value()) << primera.error();
            EXPECT_EQ(ids(*primera), antes);
        }
        EXPECT_TRUE(tomar(estado->abiertos, "abiertos")->buscables.contains(id)) << "the first open kept no handle";
        const auto esperado = c.cambiar(id, ruta);
        auto segunda = buscar(id, "lexica");
        if (!esperado) {
            ASSERT_FALSE(segunda.has_value());
            EXPECT_EQ(segunda.error(), "El documento ya no está en la biblioteca.");
            continue;
        }
        ASSERT_TRUE(segunda.has_value()) << segunda.error();
        EXPECT_EQ(ids(*segunda), *esperado);
        // The kept document's next query is that query's own, not the last one's.
        auto otra_consulta = buscar(id, "lexica", "piedra");
        ASSERT_TRUE(otra_consulta.has_value()) << otra_consulta.error();
        EXPECT_EQ(ids(*otra_consulta),
                  esperado == despues ? std::vector<std::string>{} : std::vector<std::string>{"f4"});
    }
}

// A fragment id that names two rows (a legacy table without a unique id): each hit is the row its id reads,
// as ever, not the row the search found.
TEST_F(Busqueda, AFragmentIdOfTwoRowsGivesTheRowItsIdReads) {
    const std::string ruta = tmp.file("docs/legado.qorv");
    std::string esquema(testkit::kSchemaLegacy4);
    // Dropping UNIQUE from the id column lets the row inserted below share the id "fa".
    const std::size_t unico = esquema.find("id UNIQUE,");
    ASSERT_NE(unico, std::string::npos);
    esquema.replace(unico, 10, "id,");
    testkit::write_file(ruta, testkit::db_bytes(esquema + std::string(testkit::kSampleLegacy4)));
    testkit::hack_db(ruta,
                     "INSERT INTO fragmentos VALUES (3, 'fa', 'd4', 'b', 3, 'Primera otra vez.', '', NULL, "
                     "'{\"tipo\":\"pagina\",\"n\":2}', NULL, NULL)");
    vasmir::Entrada e;
    e.id = std::string(64, 'c');
    e.ruta = ruta;
    tomar(estado->biblioteca, "biblioteca")->entradas.push_back(e);
    // Both rows match "Primera", giving two hits. Each reads back through its id as n 1 with the
    // text "Primera.".
    auto r = buscar(e.id, "lexica", "Primera");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->aciertos.size(), 2U);
    for (const Acierto& a : r->aciertos) {
        EXPECT_EQ(a.fragment_id, "fa");
        EXPECT_EQ(a.n, 1);
        EXPECT_EQ(a.texto, "Primera.");
    }
}

TEST_F(Busqueda, ModesRunAsAskedAndOtherTextsAreEchoed) {
    pruebas_activas();
    const std::string id = anadir({espacio_prueba(8)});
    struct Caso {
        std::string modo;
        bool solo_vector;
    };
    // An empty or differently cased mode runs as hybrid, with both lexical and vector hits, and is
    // echoed back unchanged.
    for (const Caso& c : std::vector<Caso>{{"semantica", true}, {"hibrida", false}, {"", false}, {"Lexica", false}}) {
        SCOPED_TRACE(c.modo);
        auto r = buscar(id, c.modo);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->modo, c.modo);
        EXPECT_FALSE(r->motivo);
        ASSERT_FALSE(r->aciertos.empty());
        bool lexico = false;
        for (const Acierto& a : r->aciertos)
            lexico = lexico || std::find(a.via.begin(), a.via.end(), "lexical") != a.via.end();
        EXPECT_EQ(lexico, !c.solo_vector);
        EXPECT_TRUE(alguno_por_vector(*r));
    }
    // All four searches embed "agua" in one space, so they share a single cache entry.
    EXPECT_EQ(tomar(estado->cache_clave, "cache_clave")->size(), 1U);
}

TEST_F(Busqueda, HitFields) {
    const std::string id = anadir(std::vector<qorv::Space>{});
    auto r = buscar(id, "lexica");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->aciertos.size(), 3U);
    struct Esperado {
        std::int64_t n;
        std::int64_t unidad_ord;
        std::optional<std::string> folio;
    };
    // f3's fragment ord is 3, but its unit is missing and unidad_ord comes out 1. f2 has a numeric
    // "printed", so it has no folio.
    const std::map<std::string, Esperado> esperado = {
        {"f1", {1, 1, "iv"}},
        {"f2", {2, 2, std::nullopt}},  // "printed" is a number
        {"f3", {3, 1, std::nullopt}},  // no "printed"; its unit is not in the index
    };
    for (const Acierto& a : r->aciertos) {
        SCOPED_TRACE(a.fragment_id);
        ASSERT_EQ(esperado.count(a.fragment_id), 1U);
        const Esperado& e = esperado.at(a.fragment_id);
        // trozos() is in n order, so n - 1 indexes it.
        const Trozo& t = trozos()[static_cast<std::size_t>(e.n - 1)];
        EXPECT_EQ(a.n, e.n);
        EXPECT_EQ(a.unidad_ord, e.unidad_ord);
        EXPECT_EQ(a.folio, e.folio);
        EXPECT_EQ(a.documento, id);
        EXPECT_EQ(a.texto, t.texto);
        EXPECT_EQ(a.contexto, "contexto de " + t.id);
        EXPECT_EQ(a.anchor, t.anchor);
        EXPECT_EQ(a.via, std::vector<std::string>{"lexical"});
        EXPECT_EQ(a.anchor_uri.rfind("qorv:", 0), 0U);
        const Json j = vasmir::acierto_json(a);
        std::vector<std::string> claves;
        for (const auto& [clave, valor] : j.items())
            claves.push_back(clave);
        // The JSON keeps this exact member order.
        EXPECT_EQ(claves, (std::vector<std::string>{"fragment_id", "n", "score", "via", "anchor", "anchor_uri",
                                                    "documento", "texto", "contexto", "unidad_ord", "folio", "cita"}));
        // A missing folio is written as null, not left out.
        EXPECT_EQ(j["folio"], e.folio ? Json(*e.folio) : Json(nullptr));
    }
}

TEST_F(Busqueda, CitationLanguageFromThePrimarySubtag) {
    const std::string id = anadir(std::vector<qorv::Space>{});
    const Json& anchor = trozos()[0].anchor;
    const std::string es = qorv::short_citation(anchor, nullptr, metadatos(), false);
    const std::string en = qorv::short_citation(anchor, nullptr, metadatos(), true);
    // Spanish and English citations must differ, or the checks below would prove nothing.
    ASSERT_NE(es, en);
    // A primary subtag of "es", in any case and followed by "-" or "_", gives the Spanish
    // citation. "río" occurs only in f1, so there is one hit.
    for (const std::string lengua : {"ES-mx", "es_ES", "es"}) {
        auto r = buscar(id, "lexica", "río", lengua);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->aciertos.size(), 1U);
        EXPECT_EQ(r->aciertos[0].cita, es) << lengua;
    }
    // Anything else gives English, including a longer tag (esp), a shorter one (e) and an empty
    // one.
    for (const std::string lengua : {"esp", "e", "", "en-GB"}) {
        auto r = buscar(id, "lexica", "río", lengua);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->aciertos.size(), 1U);
        EXPECT_EQ(r->aciertos[0].cita, en) << lengua;
    }
}

TEST_F(Busqueda, TheLocalModelEmbedsTheQueryInItsOwnSpace) {
    const pruebas::ModeloPrueba e{"e", "embed", pruebas::modelo_vectores_prueba(), std::nullopt};
    // The local engine gets one model, "e", for embeddings.
    pruebas::usar_modelos(*estado, {e}, {"e"});
    auto espacio = vasmir::espacio_para_motor(*estado, "local", 64);
    ASSERT_TRUE(espacio);
    ASSERT_EQ(espacio->truncated_from, 768);
    const std::string id = anadir({*espacio});
    auto r = buscar(id, "semantica");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->modo, "semantica");
    EXPECT_FALSE(r->motivo);
    // A semantic search returns all four fragments, not only the three that contain "agua".
    EXPECT_EQ(r->aciertos.size(), 4U);
    // The model counts as loaded once the query has been embedded.
    EXPECT_EQ(tomar((*vasmir::gestor_modelos(*estado))->cargados.vectores, "vectores")->count("e"), 1U);
    EXPECT_EQ(tomar(estado->cache_clave, "cache_clave")->count("embeddinggemma-2@64|local|agua"), 1U);
}

TEST_F(Busqueda, ConcurrentSearchesOfOneKeyShareOneRequest) {
    GeminiFalso gemini;
    con_clave();
    const std::string a = anadir({espacio_gemini(8, kPrefijosTipos)});
    const std::string b = anadir({espacio_gemini(8, kPrefijosTipos)});
    auto [ra, rb] = a_la_vez(gemini, a, b);
    ASSERT_TRUE(ra.has_value()) << ra.error();
    ASSERT_TRUE(rb.has_value()) << rb.error();
    EXPECT_FALSE(ra->motivo);
    EXPECT_FALSE(rb->motivo);
    EXPECT_TRUE(alguno_por_vector(*rb));
    // Both searches wait on one in-flight embedding of the same key, so Gemini receives a single
    // request.
    EXPECT_EQ(gemini.peticiones(), 1U);
}

TEST_F(Busqueda, AWaiterEmbedsAgainWhenTheFirstEmbeddingFails) {
    // The outcome the same searches have one after the other: the first fails, the second asks again.
    std::vector<std::optional<std::string>> secuencial;
    {
        GeminiFalso gemini;
        // Request 1 fails and every later request succeeds.
        gemini.exito = [](std::size_t k, const std::string&) { return k > 1; };
        con_clave();
        const std::string a = anadir({espacio_gemini(8, kPrefijosTipos)});
        const std::string b = anadir({espacio_gemini(8, kPrefijosTipos)});
        // Run one after the other, a fails and falls back with "incompatible". b asks again and
        // gets its vector.
        secuencial.push_back(buscar(a, "hibrida")->motivo);
        secuencial.push_back(buscar(b, "hibrida")->motivo);
        EXPECT_EQ(gemini.peticiones(), 2U);
        // Cleared so that the concurrent run must embed again.
        tomar(estado->cache_clave, "cache_clave")->clear();
    }
    // A new server counts requests from 1 again. The key set by con_clave above is still in the
    // state.
    GeminiFalso gemini;
    gemini.exito = [](std::size_t k, const std::string&) { return k > 1; };
    const std::string a = anadir({espacio_gemini(8, kPrefijosTipos)});
    const std::string b = anadir({espacio_gemini(8, kPrefijosTipos)});
    // b waits on a's embedding, sees it fail, and asks again itself. The outcome matches the
    // sequential run, with two requests.
    auto [ra, rb] = a_la_vez(gemini, a, b);
    ASSERT_TRUE(ra.has_value());
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ((std::vector<std::optional<std::string>>{ra->motivo, rb->motivo}), secuencial);
    EXPECT_EQ(secuencial[0], "incompatible");
    EXPECT_FALSE(secuencial[1]);
    EXPECT_EQ(gemini.peticiones(), 2U);
}

TEST_F(Busqueda, DifferentKeysDoNotWaitForEachOther) {
    GeminiFalso gemini;
    // The embedding of "agua" answers only once the one of "fuego" has arrived; had "fuego" waited for it,
    // "agua" would fail after 20 seconds.
    gemini.exito = [&](std::size_t, const std::string& texto) {
        if (texto != "agua")
            return true;
        // Runs with the handler's lock released, so fuego's request can still be recorded while
        // agua's answer waits for it.
        return gemini.esperar_peticiones(2);
    };
    con_clave();
    const std::string a = anadir({espacio_gemini(8, kPrefijosTipos)});
    const std::string b = anadir({espacio_gemini(8, kPrefijosTipos)});
    tl::expected<BusquedaDocumento, std::string> ra = tl::unexpected(std::string("sin correr"));
    // agua's search runs on its own thread. fuego's starts only after agua's request has arrived.
    std::thread t([&] { ra = buscar(a, "hibrida", "agua"); });
    ASSERT_TRUE(gemini.esperar_peticiones(1));
    auto rb = buscar(b, "hibrida", "fuego");
    t.join();
    ASSERT_TRUE(ra.has_value());
    ASSERT_TRUE(rb.has_value());
    EXPECT_FALSE(ra->motivo);
    EXPECT_FALSE(rb->motivo);
}

// A hit of list `lista` with `n` and `score`.
Acierto acierto(const std::string& lista, std::int64_t n, double score) {
    Acierto a;
    a.documento = lista;
    a.n = n;
    a.score = score;
    // Ids join the list name and n, for example "A0".
    a.fragment_id = lista + std::to_string(n);
    return a;
}

std::vector<std::string> nombres(const std::vector<Acierto>& aciertos) {
    std::vector<std::string> out;
    for (const Acierto& a : aciertos)
        out.push_back(a.fragment_id);
    return out;
}

TEST(FusionarAciertos, ByPositionThenScoreThenListThenN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Caso {
        std::string nombre;
        std::vector<std::vector<Acierto>> listas;
        std::uint64_t limite;
        std::vector<std::string> esperado;
    };
    // Hits are ordered by position in their list, then by higher score, then by list order, then
    // by n. With equal scores, A0 and B0 (both at position 0) come before A1, and A before B. A1
    // has score 9 but sits at position 1, so it comes after B0 and A0. A NaN score ties, so list
    // order decides. An empty list contributes nothing, and the limit cuts the merged list.
    const std::vector<Caso> casos = {
        {"puntuaciones iguales",
         {{acierto("A", 0, 1), acierto("A", 1, 1)}, {acierto("B", 0, 1)}},
         10,
         {"A0", "B0", "A1"}},
        {"B0 mayor", {{acierto("A", 0, 1), acierto("A", 1, 1)}, {acierto("B", 0, 2)}}, 10, {"B0", "A0", "A1"}},
        {"la posición antes que la puntuación",
         {{acierto("A", 0, 1), acierto("A", 1, 9)}, {acierto("B", 0, 2)}},
         10,
         {"B0", "A0", "A1"}},
        {"NaN cuenta como igual", {{acierto("A", 0, nan)}, {acierto("B", 0, 5)}}, 10, {"A0", "B0"}},
        {"NaN en la segunda lista", {{acierto("A", 0, 5)}, {acierto("B", 0, nan)}}, 10, {"A0", "B0"}},
        {"una lista vacía no cuenta", {{}, {acierto("B", 0, 1)}, {acierto("C", 0, 1)}}, 10, {"B0", "C0"}},
        {"límite", {{acierto("A", 0, 1), acierto("A", 1, 1)}, {acierto("B", 0, 1)}}, 2, {"A0", "B0"}},
        {"límite 0", {{acierto("A", 0, 1)}, {acierto("B", 0, 1)}}, 0, {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        EXPECT_EQ(nombres(vasmir::fusionar_aciertos(c.listas, c.limite)), c.esperado);
    }
}

}  // namespace
