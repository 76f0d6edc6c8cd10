// The key, model, answer and judging commands through the dispatcher: the key's states, its trimming and
// refusals, the query-vector cache; the model list, downloads with their progress and removals over a test
// catalogue served from 127.0.0.1; the streamed pieces of a test answer; the judge engines and the verdict's
// number text.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "fake_servers.hpp"
#include "fixtures.hpp"
#include "qorv/infer/manager.hpp"
#include "salida_prueba.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/cuerpos_modelos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/juicio.hpp"
#include "vasmir/pool.hpp"

namespace {

using pruebas::SalidaGrabada;
using vasmir::Argumentos;

// Each test has its data folder (no session bus: the credential store answers at once that there is none),
// its registered Estado and a pool of its own.
class Ordenes : public pruebas::ConDatos {
protected:
    void SetUp() override {
        estado = arrancar();
        ASSERT_TRUE(estado);
        vasmir::registrar_estado(estado);
    }
    // The pool is reset before the state is unregistered, so any command body still running
    // finishes while it can still find the registered Estado.
    void TearDown() override {
        pool.reset();  // waits for the bodies still running
        vasmir::registrar_estado(nullptr);
    }

    // The boolean says whether the dispatcher took the command; the recorded output holds the
    // messages and the final answer whether the command succeeded or failed. The command name is
    // printed if dispatch is refused.
    std::shared_ptr<SalidaGrabada> despachar(const std::string& orden, const std::string& json) {
        auto salida = std::make_shared<SalidaGrabada>();
        EXPECT_TRUE(vasmir::despachar_comando(*pool, orden, Argumentos::de_json(json), salida)) << orden;
        return salida;
    }
    // The answer: "ok {json}" or "error {text}".
    std::string llamar(const std::string& orden, const std::string& json = "{}") {
        return despachar(orden, json)->respuesta();
    }

    std::shared_ptr<vasmir::Estado> estado;
    // Created with the fixture, so every test gets a fresh pool, and TearDown's reset waits on it.
    std::unique_ptr<vasmir::PoolBloqueante> pool = std::make_unique<vasmir::PoolBloqueante>();
};

// ---------------------------------------------------------------------------------------------------------
// The key

class Claves : public Ordenes {
protected:
    // The arguments are built as a JSON object so `persistir` reaches the command as a real
    // boolean, not as the string form that PersistirMustBeABoolean shows is refused.
    std::string guardar(const std::string& clave, bool persistir) {
        base::Json args = base::Json::object({{"clave", clave}, {"persistir", persistir}});
        return llamar("guardar_clave", base::compact_json(args));
    }
    // Reads the key held in memory through `tomar`; nullopt means no key is held.
    std::optional<std::string> en_memoria() { return *vasmir::tomar(estado->clave_gemini, "clave"); }
    // Puts one entry into the query-vector cache, so a later count of 0 shows that an operation
    // emptied it and a count of 1 shows that it left the cache alone.
    void llenar_cache() { (*vasmir::tomar(estado->cache_clave, "cache"))["e|gemini|q"] = {1.0F}; }
    std::size_t en_cache() { return vasmir::tomar(estado->cache_clave, "cache")->size(); }
};

// Each case first fills the cache, so the zero count at the end proves every accepted save empties
// it. Surrounding whitespace is trimmed, including CR, LF, tab and the ideographic space U+3000. A
// blank or empty key stores nothing and the state reads "ninguna". An inner ASCII space is kept as
// it is, while the refusal test shows an inner tab is not accepted.
TEST_F(Claves, KeysAreTrimmedAndTheStateFollows) {
    struct Caso {
        std::string clave;
        std::optional<std::string> guardada;
        std::string estado;
    };
    const std::vector<Caso> casos = {
        {"  AIza-uno  ", "AIza-uno", R"("memoria")"}, {"\n\t AIza-dos\r\n \u3000", "AIza-dos", R"("memoria")"},
        {"   ", std::nullopt, R"("ninguna")"},        {"", std::nullopt, R"("ninguna")"},
        {"AIza tres", "AIza tres", R"("memoria")"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.clave);
        llenar_cache();
        EXPECT_EQ(guardar(c.clave, false), "ok null");
        EXPECT_EQ(en_memoria(), c.guardada);
        // With `persistir` false, the persisted flag stays false even after earlier saves.
        EXPECT_FALSE(*vasmir::tomar(estado->clave_persistida, "persistida"));
        EXPECT_EQ(en_cache(), 0U);
        EXPECT_EQ(llamar("estado_clave"), "ok " + c.estado);
    }
}

// Saving the very key already held still counts as a change for the cache. Deleting the key clears
// it from memory but does not touch the cache.
TEST_F(Claves, TheSameKeyAgainStillEmptiesTheCacheAndDeletingLeavesIt) {
    ASSERT_EQ(guardar("AIza-misma", false), "ok null");
    llenar_cache();
    ASSERT_EQ(guardar("AIza-misma", false), "ok null");
    EXPECT_EQ(en_cache(), 0U);

    llenar_cache();
    EXPECT_EQ(llamar("borrar_clave"), "ok null");
    EXPECT_EQ(en_cache(), 1U);
    EXPECT_FALSE(en_memoria().has_value());
    EXPECT_EQ(llamar("estado_clave"), R"(ok "ninguna")");
    // Nothing to delete: still no failure.
    EXPECT_EQ(llamar("borrar_clave"), "ok null");
}

// Refusals leave the key, the persisted flag and the cache as they were.
TEST_F(Claves, RefusedKeysChangeNothing) {
    // The state before each refusal is a key in memory, the persisted flag on and one cached
    // vector; every case checks that all three survive.
    ASSERT_EQ(guardar("AIza-antes", false), "ok null");
    *vasmir::tomar(estado->clave_persistida, "persistida") = true;  // as if read from the store at start-up
    llenar_cache();
    struct Caso {
        std::string clave;
        bool persistir;
        std::string error;
    };
    // Malformed keys are refused with kClaveNoValida even when `persistir` is true, so the check
    // comes before any attempt to store. Control characters (tab, newline, DEL), a no-break space
    // inside the trimmed key and non-ASCII bytes are all refused. A blank key with `persistir`
    // true does not short-circuit to "none": it still reaches the store and fails with the store's
    // text.
    const std::vector<Caso> casos = {
        {"AIza\tdentro", false, std::string(vasmir::kClaveNoValida)},
        {" AIza\u00a0dentro ", false, std::string(vasmir::kClaveNoValida)},
        {"AIza\ndentro", true, std::string(vasmir::kClaveNoValida)},
        {"AIza-\xc3\xb1", false, std::string(vasmir::kClaveNoValida)},
        {"AIza\x7f", false, std::string(vasmir::kClaveNoValida)},
        // No Secret Service here: storing fails with the store's text.
        {"AIza-nueva", true, "llavero: "},
        {"   ", true, "llavero: "},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.clave);
        const std::string r = guardar(c.clave, c.persistir);
        // Only the prefix is compared, because the store's own message follows "llavero: ".
        EXPECT_TRUE(r.starts_with("error " + c.error)) << r;
        EXPECT_EQ(en_memoria(), "AIza-antes");
        EXPECT_TRUE(*vasmir::tomar(estado->clave_persistida, "persistida"));
        EXPECT_EQ(en_cache(), 1U);
        // With the persisted flag on, the state reports "llavero" rather than "memoria", even
        // though a key is also in memory.
        EXPECT_EQ(llamar("estado_clave"), R"(ok "llavero")");
    }
}

// A string "true" is not coerced to a boolean: the command fails with the argument parser's text
// and stores no key.
TEST_F(Claves, PersistirMustBeABoolean) {
    EXPECT_EQ(llamar("guardar_clave", R"({"clave":"AIza","persistir":"true"})"),
              "error invalid args `persistir` for command `guardar_clave`: invalid type: string \"true\", expected a "
              "boolean");
    EXPECT_FALSE(en_memoria().has_value());
}

// ---------------------------------------------------------------------------------------------------------
// Models

using qorv::infer::testing::Answer;
using qorv::infer::testing::FakeHub;
using qorv::infer::testing::Seen;
using qorv::infer::testing::SilentPort;
namespace fs = std::filesystem;

// One entry of a test catalogue: its files' contents are served by the fake hub at "/{id}/{path}".
struct Modelo {
    // With the defaults, an entry is a published llama.cpp embed model for linux whose files come
    // from the fake hub; tests override only the fields they need.
    std::string id;
    std::string kind = "embed";
    std::vector<std::pair<std::string, std::string>> ficheros;  // path, content
    std::string engine = "llama.cpp";
    std::vector<std::string> platforms = {"linux"};
    bool published = true;
    std::string origen = "";  // where its files are served; "" for the fake hub
};

// The catalogue text: the entries in order, the recommended ids per kind for this platform.
std::string catalogo(const std::string& hub, const std::vector<Modelo>& modelos,
                     const std::vector<std::pair<std::string, std::string>>& recomendados) {
    // Each file's catalogue size and SHA-256 come from its actual content, so a served body that
    // differs in bytes or digest is detectable by the manager.
    base::Json lista = base::Json::array();
    for (const Modelo& m : modelos) {
        base::Json files = base::Json::array();
        std::uint64_t total = 0;
        for (const auto& [ruta, contenido] : m.ficheros) {
            // The URL is "{origin}/{id}/{path}", matching the keys that `usar` stores in
            // `servidos`, so the hub finds each file by the request path alone.
            files.push_back({{"role", "model"},
                             {"path", ruta},
                             {"url", (m.origen.empty() ? hub : m.origen) + "/" + m.id + "/" + ruta},
                             {"bytes", contenido.size()},
                             {"sha256", base::sha256_hex(contenido)}});
            // The entry's total bytes is the sum of its files; an entry with no files totals 0.
            total += contenido.size();
        }
        lista.push_back({{"id", m.id},
                         {"name", "Modelo " + m.id},
                         {"family", "f"},
                         {"kind", m.kind},
                         {"kinds", {m.kind}},
                         {"engine", m.engine},
                         {"format", "gguf"},
                         {"license", "Apache-2.0"},
                         {"source", hub},
                         {"revision", "r"},
                         {"bytes", total},
                         {"files", files},
                         {"modalities", {"text"}},
                         {"platforms", m.platforms},
                         {"min_memory_mb", 1},
                         {"published", m.published}});
    }
    // Each kind maps to a one-element array holding its recommended id, and recommendations are
    // given only under "linux".
    base::Json porTipo = base::Json::object();
    for (const auto& [tipo, id] : recomendados)
        porTipo[tipo] = base::Json::array({id});
    base::Json raiz = base::Json::object();
    raiz["qorv_models"] = 1;
    raiz["updated"] = "prueba";
    raiz["models"] = lista;
    raiz["recommendations"] = base::Json::object({{"linux", porTipo}});
    return raiz.dump();
}

class OrdenesModelos : public Ordenes {
protected:
    // Serves every file of the catalogue by its path, or the answer set for it, and counts the requests.
    OrdenesModelos()
        : hub([this](const Seen& s) {
              std::lock_guard<std::mutex> c(mutex);
              if (auto dada = respuestas.find(s.path); dada != respuestas.end())
                  return dada->second;
              auto it = servidos.find(s.path);
              return it == servidos.end() ? Answer{404} : Answer{200, {}, it->second};
          }) {}

    // Puts the catalogue into the model manager's options (before the first command builds it).
    void usar(const std::vector<Modelo>& modelos,
              const std::vector<std::pair<std::string, std::string>>& recomendados = {}) {
        {
            // Files are registered under "/{id}/{path}", the same shape as the catalogue URLs
            // built by `catalogo`.
            std::lock_guard<std::mutex> c(mutex);
            for (const Modelo& m : modelos)
                for (const auto& [ruta, contenido] : m.ficheros)
                    servidos["/" + m.id + "/" + ruta] = contenido;
        }
        qorv::infer::ModelManagerOptions o;
        o.catalog_text = catalogo(hub.base(), modelos, recomendados);
        o.hub_base = hub.base();
        // A zero retry unit keeps the failure tests from sleeping between retries.
        o.retry_sleep_unit = std::chrono::milliseconds(0);
        // 64 << 30 bytes is 64 GiB, far above every entry's min_memory_mb of 1, so memory never
        // rules a model out here.
        o.total_memory = [] { return std::uint64_t{64} << 30; };
        estado->opciones_modelos = std::move(o);
    }

    // Downloads a model through the command: the answer and the channel's messages (end mark included).
    std::pair<std::string, std::vector<std::string>> descargar(const std::string& id) {
        // Messages for channel "__CHANNEL__:9" are recorded as "m 9 {n} {json}" and the end mark
        // as "fin 9 {n}", with n counting from 0.
        auto s = despachar("descargar_modelo", R"({"id":")" + id + R"(","canal":"__CHANNEL__:9"})");
        const std::string r = s->respuesta();
        auto eventos = s->eventos();
        eventos.pop_back();  // the answer
        return {r, eventos};
    }

    // A model's files live under "modelos/{id}" in the test's data folder.
    std::string carpeta(const std::string& id) const { return en_datos("modelos/" + id); }

    std::mutex mutex;
    std::map<std::string, std::string> servidos;
    std::map<std::string, Answer> respuestas;
    FakeHub hub;
};

// The expected rows show the order: recommended models first (embed, generate, judge), then the
// rest grouped by kind, with embeds by bytes ascending (0, 100, 300, 300, 900) before the 50-byte
// generate model. The two 300-byte models keep catalogue order. Every row reports "llama.cpp" as
// its engine.
TEST_F(OrdenesModelos, TheListKeepsRunnableModelsForThisPlatformInItsOrder) {
    const std::vector<Modelo> modelos = {
        {"e-grande", "embed", {{"g.gguf", std::string(900, 'g')}}},
        {"j-rec", "judge", {{"j.gguf", std::string(500, 'j')}}},
        {"g-rec", "generate", {{"g.gguf", std::string(700, 'g')}}},
        {"e-rec", "embed", {{"e.gguf", std::string(800, 'e')}}},
        {"e-chico", "embed", {{"c.gguf", std::string(100, 'c')}}},
        {"e-vacio", "embed", {}},
        {"g-chico", "generate", {{"x.gguf", std::string(50, 'x')}}},
        {"e-medio-a", "embed", {{"a.gguf", std::string(300, 'a')}}},
        {"e-medio-b", "embed", {{"b.gguf", std::string(300, 'b')}}},
        // Left out: not published, not for this platform, a "bf16" id, engines other than "llama.cpp".
        {"e-oculto", "embed", {{"o.gguf", "o"}}, "llama.cpp", {"linux"}, false},
        {"e-windows", "embed", {{"w.gguf", "w"}}, "llama.cpp", {"windows", "macos"}},
        {"e-bf16-x", "embed", {{"b.gguf", "b"}}},
        {"j-servidor", "judge", {{"s.gguf", "s"}}, "server"},
        {"e-otro", "embed", {{"o.gguf", "o"}}, "onnx"},
    };
    usar(modelos, {{"embed", "e-rec"}, {"generate", "g-rec"}, {"judge", "j-rec"}});
    // Downloading e-chico first gives one row that is downloaded and has a non-zero size. e-vacio
    // has no files, so it is listed as downloaded with 0 bytes.
    ASSERT_EQ(descargar("e-chico").first, "ok null");

    const std::string r = llamar("modelos");
    ASSERT_TRUE(r.starts_with("ok ")) << r;
    const base::Json filas = base::Json::parse(r.substr(3));
    struct Fila {
        std::string id, tipo;
        std::uint64_t bytes;
        bool descargado, recomendado;
    };
    const std::vector<Fila> esperado = {
        {"e-rec", "embed", 800, false, true},      {"g-rec", "generate", 700, false, true},
        {"j-rec", "judge", 500, false, true},      {"e-vacio", "embed", 0, true, false},
        {"e-chico", "embed", 100, true, false},    {"e-medio-a", "embed", 300, false, false},
        {"e-medio-b", "embed", 300, false, false}, {"e-grande", "embed", 900, false, false},
        {"g-chico", "generate", 50, false, false},
    };
    ASSERT_EQ(filas.size(), esperado.size()) << filas.dump();
    for (std::size_t i = 0; i < esperado.size(); ++i) {
        SCOPED_TRACE(i);
        const base::Json& f = filas[i];
        EXPECT_EQ(f["id"], esperado[i].id);
        EXPECT_EQ(f["nombre"], "Modelo " + esperado[i].id);
        EXPECT_EQ(f["tipo"], esperado[i].tipo);
        EXPECT_EQ(f["bytes"], esperado[i].bytes);
        EXPECT_EQ(f["descargado"], esperado[i].descargado);
        EXPECT_EQ(f["recomendado"], esperado[i].recomendado);
        EXPECT_EQ(f["motor"], "llama.cpp");
    }
    // The keys of a row, in order.
    EXPECT_TRUE(base::compact_json(filas[0]).starts_with(
        R"({"id":"e-rec","nombre":"Modelo e-rec","tipo":"embed","bytes":800,"licencia":"Apache-2.0","descargado":false,"recomendado":true,"motor":"llama.cpp"})"))
        << filas[0].dump();
}

// Progress of a two-file model: the first notice goes out at once, the last one with `hecho` equal to `total`
// always, and in between at most one record per 200 ms of the call.
TEST_F(OrdenesModelos, DownloadProgressIsThrottledAndEndsWithTheWhole) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // The large file is 9 MiB + 5 = 9437189 bytes and the small one 1000, so total = 9438189. The
    // first notice reports 4194304 (4 MiB), the first chunk of the large file.
    const std::string grande = qorv::infer::testing::pattern(9 * kMiB + 5, 1);
    const std::string chico = qorv::infer::testing::pattern(1000, 2);
    usar({{"m", "embed", {{"pesos/grande.gguf", grande}, {"chico.gguf", chico}}}});
    const std::uint64_t total = grande.size() + chico.size();

    const auto inicio = std::chrono::steady_clock::now();
    const auto [r, eventos] = descargar("m");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
    ASSERT_EQ(r, "ok null");
    ASSERT_GE(eventos.size(), 3U);
    EXPECT_EQ(eventos.front(), "m 9 0 " + std::string(R"({"fase":"descargar","hecho":4194304,"total":)") +
                                   std::to_string(total) + R"(,"detalle":"pesos/grande.gguf"})");
    // The last progress record sits just before the end mark; its index is its position in the
    // list, and it carries `hecho` equal to `total` with the second file's name.
    EXPECT_EQ(eventos[eventos.size() - 2], "m 9 " + std::to_string(eventos.size() - 2) +
                                               R"( {"fase":"descargar","hecho":)" + std::to_string(total) +
                                               R"(,"total":)" + std::to_string(total) + R"(,"detalle":"chico.gguf"})");
    EXPECT_EQ(eventos.back(), "fin 9 " + std::to_string(eventos.size() - 1));
    // The download notifies five times (4 MiB, 8 MiB, the first file's end, the second file's end); between
    // the first and the last, a record only after 200 ms.
    EXPECT_LE(static_cast<long long>(eventos.size() - 3), ms / 200);
    std::uint64_t antes = 0;
    // The loop stops before the end mark, which has no JSON body, and checks that `hecho` never
    // goes down between records.
    for (std::size_t i = 0; i + 1 < eventos.size(); ++i) {
        const base::Json p = base::Json::parse(eventos[i].substr(eventos[i].find('{')));
        EXPECT_GE(p["hecho"].get<std::uint64_t>(), antes);
        antes = p["hecho"].get<std::uint64_t>();
    }
    EXPECT_EQ(testkit::read_file(carpeta("m") + "/pesos/grande.gguf"), grande);

    // Ready now: nothing is fetched, and each file's notice goes out, the first at once and the last whole.
    const std::size_t pedidas = hub.count();
    const auto [otra, eventos_otra] = descargar("m");
    EXPECT_EQ(otra, "ok null");
    const std::string t = std::to_string(total);
    EXPECT_EQ(eventos_otra,
              (std::vector<std::string>{
                  R"(m 9 0 {"fase":"descargar","hecho":)" + std::to_string(grande.size()) + R"(,"total":)" + t +
                      R"(,"detalle":"pesos/grande.gguf"})",
                  R"(m 9 1 {"fase":"descargar","hecho":)" + t + R"(,"total":)" + t + R"(,"detalle":"chico.gguf"})",
                  "fin 9 2"}));
    EXPECT_EQ(hub.count(), pedidas);
}

// A ready one-file model of 4 bytes ("juez") sends a single record with `hecho` and `total` both
// 4, then "fin 9 1".
TEST_F(OrdenesModelos, ReadyOneFileModelSendsOneRecord) {
    usar({{"uno", "judge", {{"j.gguf", "juez"}}}});
    ASSERT_EQ(descargar("uno").first, "ok null");
    const auto [r, eventos] = descargar("uno");
    EXPECT_EQ(r, "ok null");
    EXPECT_EQ(eventos, (std::vector<std::string>{R"(m 9 0 {"fase":"descargar","hecho":4,"total":4,"detalle":"j.gguf"})",
                                                 "fin 9 1"}));
}

// A download that fails answers one sentence in the program's words saying what failed and where: the server's
// answer by what it means, a transfer that stalled or was cut short, a file that did not match its checksum, a
// host that did not answer; the catalogue's refusals keep the manager's texts.
TEST_F(OrdenesModelos, DownloadFailuresAreToldInTheProgramsWords) {
    SilentPort mudo;
    const std::string cuatro = "abcd";
    // Builds an entry with one 4-byte file "a.gguf" whose digest is that of "abcd"; `origen`
    // redirects its URL to another server.
    const auto uno = [&](const std::string& id, const std::string& origen = "") {
        return Modelo{id, "embed", {{"a.gguf", cuatro}}, "llama.cpp", {"linux"}, true, origen};
    };
    usar({{"oculto", "embed", {{"o.gguf", "o"}}, "llama.cpp", {"linux"}, false},
          {"roto", "embed", {{"r.gguf", "r"}}},
          uno("no-esta"),
          uno("prohibido"),
          uno("ocupado"),
          uno("tetera"),
          uno("detenido"),
          uno("corto"),
          uno("largo"),
          uno("mudo", mudo.base())});
    // The time to connect ends first: a transfer counts as stalled from its start.
    estado->opciones_modelos.connect_timeout = std::chrono::milliseconds(200);
    estado->opciones_modelos.stall_timeout = std::chrono::milliseconds(500);
    {
        std::lock_guard<std::mutex> c(mutex);
        // "x" has the catalogue's 1-byte size for "r", so the size checks pass and only the digest
        // differs.
        servidos["/roto/r.gguf"] = "x";  // the right size, another digest
        respuestas["/no-esta/a.gguf"] = Answer{404};
        respuestas["/prohibido/a.gguf"] = Answer{403};
        respuestas["/ocupado/a.gguf"] = Answer{503};
        respuestas["/tetera/a.gguf"] = Answer{418};
        // Stall sends "ab" and then keeps the connection open without more data, which trips the
        // 500 ms stall timeout. Corto sends "ab" and closes; largo sends 6 bytes where 4 are
        // expected.
        respuestas["/detenido/a.gguf"] = Answer{200, {}, "ab", Answer::Then::Stall};
        respuestas["/corto/a.gguf"] = Answer{200, {}, "ab"};
        respuestas["/largo/a.gguf"] = Answer{200, {}, "abcdef"};
    }
    struct Caso {
        std::string id, error;
        // Only "roto" sends a record, since its whole byte arrives before the checksum fails. The
        // other cases fail before any progress.
        std::size_t registros;  // progress records sent before the failure
        bool inicio = false;    // `error` is how the answer starts (the transport's words follow)
    };
    // The catalogue's refusals ("nadie" is in no entry, "oculto" is unpublished) keep the
    // manager's English texts. Transfer failures use the Spanish sentences. A status code without
    // a special meaning, such as 418, gets the generic sentence.
    const std::vector<Caso> casos = {
        {"nadie", "model not in the catalog: nadie", 0},
        {"oculto",
         "oculto is not published yet: build it locally (see the entry notes) and register it with import_local", 0},
        {"roto",
         "El fichero r.gguf descargado no coincide con su suma de comprobación y se ha descartado: se esperaba el "
         "SHA-256 " +
             base::sha256_hex("r") + " y llegó " + base::sha256_hex("x"),
         1},
        {"no-esta", "El servidor 127.0.0.1 ha respondido 404: el fichero a.gguf del modelo no está ahí", 0},
        {"prohibido", "El servidor 127.0.0.1 ha respondido 403: no da acceso al fichero a.gguf", 0},
        {"ocupado", "El servidor 127.0.0.1 ha respondido 503: ahora no puede atender la descarga", 0},
        {"tetera", "El servidor 127.0.0.1 ha respondido 418 al pedirle el fichero a.gguf", 0},
        {"detenido",
         "La descarga de a.gguf se detuvo: 127.0.0.1 no envió datos durante 500 ms; lo recibido se guarda para "
         "continuar",
         0},
        {"corto",
         "La descarga de a.gguf desde 127.0.0.1 se cortó: llegaron 2 de sus 4 bytes; lo recibido se guarda para "
         "continuar",
         0},
        {"largo", "El servidor 127.0.0.1 envió más de los 4 bytes del fichero a.gguf; la descarga se paró ahí", 0},
        {"mudo", "Sin conexión: 127.0.0.1 no ha respondido en 200 ms: ", 0, true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.id);
        const auto [r, eventos] = descargar(c.id);
        if (c.inicio) {
            EXPECT_TRUE(r.starts_with("error " + c.error)) << r;
        } else {
            EXPECT_EQ(r, "error " + c.error);
        }
        // Even a failed download ends its channel with the end mark, numbered after the records
        // that were sent.
        ASSERT_EQ(eventos.size(), c.registros + 1);
        EXPECT_EQ(eventos.back(), "fin 9 " + std::to_string(c.registros));
    }
    // A file that failed its checksum is not left in the model folder.
    EXPECT_FALSE(fs::exists(carpeta("roto") + "/r.gguf"));
    hub.release();
}

TEST_F(OrdenesModelos, RemovingAModel) {
    // "nunca" is in the catalogue but never downloaded; removing it must still succeed.
    usar({{"m", "embed", {{"m.gguf", "pesos"}}}, {"nunca", "embed", {{"n.gguf", "n"}}}});
    ASSERT_EQ(descargar("m").first, "ok null");
    ASSERT_TRUE(fs::exists(carpeta("m") + "/m.gguf"));
    EXPECT_EQ(llamar("borrar_modelo", R"({"id":"m"})"), "ok null");
    // Removal takes the model's whole folder, not only its file.
    EXPECT_FALSE(fs::exists(carpeta("m")));
    // After removal the model stays listed, with its catalogue size of 5 bytes and `descargado`
    // false.
    EXPECT_NE(
        llamar("modelos").find(
            R"("id":"m","nombre":"Modelo m","tipo":"embed","bytes":5,"licencia":"Apache-2.0","descargado":false)"),
        std::string::npos);
    EXPECT_EQ(llamar("borrar_modelo", R"({"id":"nunca"})"), "ok null");
    EXPECT_EQ(llamar("borrar_modelo", R"({"id":"nadie"})"), "error model not in the catalog: nadie");
    // An id containing a path part is refused like any id missing from the catalogue.
    EXPECT_EQ(llamar("borrar_modelo", R"({"id":"../m"})"), "error model not in the catalog: ../m");
}

// A catalogue the manager cannot read fails every model command with its text, and the next call tries again.
TEST_F(OrdenesModelos, AManagerThatCannotBeBuiltFailsTheModelCommands) {
    // "{" is not valid JSON, so building the manager fails with the JSON parser's error.
    qorv::infer::ModelManagerOptions o;
    o.catalog_text = "{";
    estado->opciones_modelos = o;
    // Each of the three model commands is called in turn and each fails with the same build error,
    // so the failed build is not kept for later calls.
    for (const auto& [orden, args] : std::vector<std::pair<std::string, std::string>>{
             {"modelos", "{}"},
             {"borrar_modelo", R"({"id":"m"})"},
             {"descargar_modelo", R"({"id":"m","canal":"__CHANNEL__:9"})"}}) {
        SCOPED_TRACE(orden);
        const std::string r = llamar(orden, args);
        EXPECT_TRUE(r.starts_with("error json: ")) << r;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Answers and judging

using qorv::infer::testing::EnvGuard;

class OrdenesRespuestas : public Ordenes {
protected:
    // Calls `generar` on channel 5: the answer and the messages before it.
    std::pair<std::string, std::vector<std::string>> generar(const std::string& prompt, const std::string& motor) {
        // The engine goes inside the nested "o" object, and the pieces stream to channel 5.
        base::Json args =
            base::Json::object({{"prompt", prompt}, {"o", {{"motor", motor}}}, {"canal", "__CHANNEL__:5"}});
        auto s = despachar("generar", base::compact_json(args));
        const std::string r = s->respuesta();
        auto eventos = s->eventos();
        eventos.pop_back();
        return {r, eventos};
    }
    std::string juzgar(const std::string& afirmacion, const std::string& pasaje, const std::string& motor) {
        base::Json args = base::Json::object({{"afirmacion", afirmacion}, {"pasaje", pasaje}, {"motor", motor}});
        return llamar("juzgar", base::compact_json(args));
    }
    // Sets the state's test-mode flag, which decides whether the "prueba" answer engine is
    // available.
    void modo_pruebas(bool si) { *vasmir::tomar(estado->pruebas, "pruebas") = si; }
};

TEST_F(OrdenesRespuestas, JudgeEnginesThatDoNotAnswer) {
    // The fake Gemini answers 500 to everything, but the test expects it never to be reached; its
    // count is checked at the end.
    FakeHub gemini([](const Seen&) { return Answer{500}; });
    EnvGuard origen(vasmir::kVariableOrigenGemini, gemini.base().c_str());
    // Engine names are matched exactly: other casings, an empty name, a trailing space and unknown
    // names all get kSinJuez.
    for (const std::string motor : {"Local", "GEMINI", "", "prueba ", "juez"})
        EXPECT_EQ(juzgar("a", "b", motor), "error " + std::string(vasmir::kSinJuez)) << motor;
    // No key: nothing is sent. A deleted key counts as none.
    EXPECT_EQ(juzgar("a", "b", "gemini"), "error Falta la clave de Gemini.");
    ASSERT_EQ(llamar("guardar_clave", R"({"clave":"AIza-k","persistir":false})"), "ok null");
    ASSERT_EQ(llamar("borrar_clave"), "ok null");
    EXPECT_EQ(juzgar("a", "b", "gemini"), "error Falta la clave de Gemini.");
    EXPECT_EQ(gemini.count(), 0U);
}

TEST(Veredicto, NumberTexts) {
    struct Caso {
        float supported;
        std::string label, esperado;
    };
    // Numbers are written in their shortest text for the float value, so 0.8F gives 0.8, not its
    // wider double expansion. 1.0 keeps its ".0" and 1e-7 keeps exponent form. NaN and infinity
    // become null, and quotes in the label are escaped.
    const std::vector<Caso> casos = {
        {0.8F, "APOYO_DIRECTO", R"({"supported":0.8,"label":"APOYO_DIRECTO"})"},
        {1.0F, "CONTEXTO", R"({"supported":1.0,"label":"CONTEXTO"})"},
        {1e-7F, "CONTEXTO", R"({"supported":1e-7,"label":"CONTEXTO"})"},
        {std::nanf(""), "CONTEXTO", R"({"supported":null,"label":"CONTEXTO"})"},
        {-std::numeric_limits<float>::infinity(), "A \"B\"", R"({"supported":null,"label":"A \"B\""})"},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(vasmir::texto_veredicto(vasmir::Veredicto{c.label, c.supported}), c.esperado);
}

// The error expected for `generar` whenever no local language model answers here.
constexpr const char* kSinModeloLenguaje =
    "En este dispositivo no hay modelo de lenguaje local: usa Gemini con tu clave.";

// The pieces of one answer: each message's text, in position order, before the end mark.
std::vector<std::string> trozos(const std::vector<std::string>& eventos, std::size_t& fin) {
    // `fin` starts at the number of messages, so it stays there when no end mark is found.
    std::vector<std::string> out;
    fin = eventos.size();
    for (std::size_t i = 0; i < eventos.size(); ++i) {
        // The message at position i must be "m 5 {i} " followed by a JSON string; any other
        // message is expected to be the end mark numbered i, and `fin` records where it was.
        const std::string prefijo = "m 5 " + std::to_string(i) + " ";
        if (eventos[i].starts_with(prefijo)) {
            out.push_back(base::Json::parse(eventos[i].substr(prefijo.size())).get<std::string>());
        } else {
            EXPECT_EQ(eventos[i], "fin 5 " + std::to_string(i));
            fin = i;
        }
    }
    return out;
}

TEST_F(OrdenesRespuestas, TheTestEngineStreamsPiecesOfTwelveBytesBeforeItsAnswer) {
    modo_pruebas(true);
    // The prompt holds quotes and a backslash, so the streamed text and the JSON answer both need
    // escaping to come through whole.
    const std::string prompt = "Pasajes:\n[P1] Informe\nEl \"Quijote\" se publico\\en 1605. Y mas.\nPregunta: cuando?";
    const auto [r, eventos] = generar(prompt, "prueba");
    ASSERT_TRUE(r.starts_with("ok ")) << r;
    const std::string respuesta = base::Json::parse(r.substr(3)).get<std::string>();
    // The test engine's answer is itself JSON text.
    EXPECT_TRUE(base::parse_json(respuesta).has_value()) << respuesta;
    std::size_t fin = 0;
    const auto piezas = trozos(eventos, fin);
    // The end mark's position equals the piece count, and exactly one message follows the pieces,
    // so the end mark comes after every piece and nothing else is mixed in.
    EXPECT_EQ(fin, piezas.size());
    EXPECT_EQ(fin + 1, eventos.size());  // the end mark last, then the answer
    std::string juntas;
    for (const std::string& p : piezas) {
        EXPECT_LE(p.size(), 12U);
        juntas += p;
    }
    EXPECT_EQ(juntas, respuesta);
}

// A character cut at a piece boundary arrives as replacement characters; the answer itself stays whole.
TEST_F(OrdenesRespuestas, ACharacterCutBetweenPiecesArrivesAsReplacementCharacters) {
    modo_pruebas(true);
    std::string frase;
    // Each pair is 5 bytes, so the phrase is 60 bytes and any 60-byte run holds five 12-byte
    // boundaries. Because 12 leaves 2 when divided by 5, the boundaries fall at five different
    // offsets inside the pairs, but a character starts only at offsets 0 and 2. At least three
    // boundaries therefore split a character, whatever bytes come before the phrase.
    for (int i = 0; i < 12; ++i)
        frase += "\u00f1\u20ac";  // 2 and 3 bytes: some boundaries fall inside a character
    const auto [r, eventos] = generar("[P7]\n" + frase + ".", "prueba");
    ASSERT_TRUE(r.starts_with("ok ")) << r;
    const std::string respuesta = base::Json::parse(r.substr(3)).get<std::string>();
    EXPECT_NE(respuesta.find(frase), std::string::npos);
    std::size_t fin = 0;
    const auto piezas = trozos(eventos, fin);
    // Pieces are 12-byte slices of the answer rounded up; an answer of 65 bytes gives (65 + 11) /
    // 12 = 6 pieces, the last one 5 bytes.
    ASSERT_EQ(piezas.size(), (respuesta.size() + 11) / 12);
    bool cortado = false;
    for (std::size_t i = 0; i < piezas.size(); ++i) {
        const std::string bytes = respuesta.substr(12 * i, 12);
        // Each piece is its raw 12-byte slice after lossy conversion, so a split character turns
        // into replacement characters in the stream, while the answer itself keeps the original
        // bytes.
        EXPECT_EQ(piezas[i], base::lossy_utf8(bytes)) << i;
        cortado = cortado || !base::is_valid_utf8(bytes);
    }
    EXPECT_TRUE(cortado);
}

TEST_F(OrdenesRespuestas, EnginesThatDoNotAnswerHere) {
    struct Caso {
        std::string motor;
        bool pruebas;
        std::string error;
    };
    // "prueba" answers only in test mode; other casings and an empty name never reach an engine.
    // Lowercase "gemini" without a saved key fails on the missing key.
    const std::vector<Caso> casos = {
        {"prueba", false, kSinModeloLenguaje},         {"Local", true, kSinModeloLenguaje},
        {"GEMINI", true, kSinModeloLenguaje},          {"", true, kSinModeloLenguaje},
        {"gemini", true, "Falta la clave de Gemini."},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.motor);
        modo_pruebas(c.pruebas);
        const auto [r, eventos] = generar("[P1]\nUna frase.", c.motor);
        EXPECT_EQ(r, "error " + c.error);
        // A refused answer sends no pieces, only the end mark numbered 0.
        EXPECT_EQ(eventos, (std::vector<std::string>{"fin 5 0"}));
    }
}

TEST_F(OrdenesRespuestas, TheWordOverlapJudgeAnswersInAnyMode) {
    struct Caso {
        std::string afirmacion, pasaje, esperado;
    };
    // The score is the share of the claim's words of three or more letters that appear in the
    // passage, ignoring case. "El gato negro duerme" counts gato, negro and duerme, giving 3/3 =
    // 1.0. "gato perro pez" finds 2 of 3, giving 0.6666667 and APOYO_DIRECTO, while 1/2 = 0.5
    // stays CONTEXTO. "él" is three bytes in UTF-8 but two letters, so it is not counted. With no
    // counted word, the score is 0.0.
    const std::vector<Caso> casos = {
        {"El gato negro duerme", "Un gato NEGRO duerme aquí", R"({"supported":1.0,"label":"APOYO_DIRECTO"})"},
        {"gato perro", "el gato", R"({"supported":0.5,"label":"CONTEXTO"})"},
        {"gato perro pez", "el gato y el pez", R"({"supported":0.6666667,"label":"APOYO_DIRECTO"})"},
        {"un gato y el pez", "nada", R"({"supported":0.0,"label":"CONTEXTO"})"},
        {"a b de él", "a b de él", R"({"supported":0.0,"label":"CONTEXTO"})"},  // no word of three letters
        {"", "", R"({"supported":0.0,"label":"CONTEXTO"})"},
    };
    // The same results are expected with test mode off and on.
    for (bool pruebas : {false, true}) {
        modo_pruebas(pruebas);
        for (const Caso& c : casos)
            EXPECT_EQ(juzgar(c.afirmacion, c.pasaje, "prueba"), "ok " + c.esperado) << c.afirmacion;
    }
}

// Gemini's verdict through the command, its probability written as the shortest text of its 32-bit value.
TEST_F(OrdenesRespuestas, GeminisVerdictKeepsItsShortestNumberText) {
    std::mutex m;
    std::string respuesta;
    // The fake server wraps the chosen JSON as the text of the first candidate's first part. The
    // mutex guards `respuesta`, which the loop changes while the server may read it.
    FakeHub gemini([&](const Seen&) {
        std::lock_guard<std::mutex> c(m);
        base::Json texto = base::Json::parse(respuesta);
        base::Json cuerpo = {{"candidates", {{{"content", {{"parts", {{{"text", base::compact_json(texto)}}}}}}}}}};
        return Answer{200, {{"Content-Type", "application/json"}}, cuerpo.dump()};
    });
    EnvGuard origen(vasmir::kVariableOrigenGemini, gemini.base().c_str());
    ASSERT_EQ(llamar("guardar_clave", R"({"clave":"AIza-k","persistir":false})"), "ok null");
    struct Caso {
        std::string relacion_y_probabilidad, esperado;
    };
    // An integer probability such as 1 or 0 still comes back with ".0", and 1e-7 keeps its
    // exponent form.
    const std::vector<Caso> casos = {
        {R"({"relacion":"APOYO_DIRECTO","probabilidad":0.8})", R"({"supported":0.8,"label":"APOYO_DIRECTO"})"},
        {R"({"relacion":"CONTRADICCION","probabilidad":1})", R"({"supported":1.0,"label":"CONTRADICCION"})"},
        {R"({"relacion":"CONTEXTO","probabilidad":0})", R"({"supported":0.0,"label":"CONTEXTO"})"},
        {R"({"relacion":"OPINION_REFERIDA","probabilidad":1e-7})", R"({"supported":1e-7,"label":"OPINION_REFERIDA"})"},
    };
    for (const Caso& c : casos) {
        {
            std::lock_guard<std::mutex> l(m);
            respuesta = c.relacion_y_probabilidad;
        }
        EXPECT_EQ(juzgar("afirmación", "pasaje", "gemini"), "ok " + c.esperado);
    }
    // One request per verdict, and the saved key travels in the x-goog-api-key header.
    ASSERT_EQ(gemini.count(), casos.size());
    EXPECT_EQ(gemini.seen()[0].header("x-goog-api-key"), "AIza-k");
}

// The local judge over a test catalogue whose judge is not downloaded.
TEST_F(OrdenesModelos, TheLocalJudgeNeedsItsModel) {
    // The judge model is recommended and in the catalogue but was never downloaded.
    usar({{"juez", "judge", {{"j.gguf", "j"}}}}, {{"judge", "juez"}});
    EXPECT_EQ(llamar("juzgar", R"({"afirmacion":"a","pasaje":"b","motor":"local"})"),
              "error El modelo del juez no está descargado.");
    // The local judge fails before anything is requested from the hub; it does not start a
    // download.
    EXPECT_EQ(hub.count(), 0U);
}

}  // namespace
