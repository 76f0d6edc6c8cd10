// The Gemini client against fake servers on 127.0.0.1: the request as sent, error statuses, transport
// failures and time limits, size caps, the origin and key checks, and the batch embeddings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/json.hpp"
#include "fake_servers.hpp"
#include "fixtures.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/gemini.hpp"

namespace vasmir {
namespace {

using qorv::infer::testing::Answer;
using qorv::infer::testing::EnvGuard;
using qorv::infer::testing::FakeHub;
using qorv::infer::testing::Seen;
using Json = base::Json;

using pruebas::ajustes_gemini_cortos;
constexpr const char* kClave = pruebas::kClaveGemini;
// The path every batch-embedding request must reach; the GeminiVectores fake checks each request
// against it.
constexpr const char* kRutaVectores = "/v1beta/models/gemini-embedding-2:batchEmbedContents";

// Calls Gemini at `ruta` and collects the 2xx body.
tl::expected<long, FalloGemini> llamar(const std::string& ruta, std::string& leido, const AjustesGemini& a = {},
                                       std::string_view clave = kClave) {
    // Sends a fixed body {"b":1}. The reader appends each chunk to `leido` and always returns
    // true, so only the server or a failure ends the body. On success the result is the HTTP
    // status.
    return llamar_gemini(
        clave, ruta, Json::object({{"b", 1}}),
        [&](std::string_view t) {
            leido.append(t);
            return true;
        },
        a);
}

// Checks the one request the client makes and the body it writes.
TEST(Gemini, SendsOnePostWithTheKeyAndTheIndentedBody) {
    FakeHub hub([](const Seen&) { return Answer{200, {}, R"({"ok":1})"}; });
    EnvGuard origen(kVariableOrigenGemini, hub.base().c_str());
    Json cuerpo = Json::object();
    cuerpo["zeta"] = Json::array({1, 2});
    cuerpo["alfa"] = Json::object({{"texto", "a\xff"}});  // invalid UTF-8 is replaced, never thrown on
    std::string leido;
    auto r = llamar_gemini(kClave, "models/m-1:generateContent", cuerpo, [&](std::string_view t) {
        leido.append(t);
        return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error().texto;
    EXPECT_EQ(*r, 200);
    EXPECT_EQ(leido, R"({"ok":1})");
    ASSERT_EQ(hub.count(), 1U);
    const Seen s = hub.seen()[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/v1beta/models/m-1:generateContent");
    EXPECT_EQ(s.header("x-goog-api-key"), kClave);
    EXPECT_EQ(s.header("content-type"), "application/json");
    // No User-Agent value reaches the server.
    EXPECT_EQ(s.header("user-agent"), "");
    // The body is dumped with a two-space indent, and members keep their insertion order ("zeta"
    // before "alfa"). The invalid byte \xff arrives as U+FFFD, which is the bytes EF BF BD.
    EXPECT_EQ(s.body, "{\n  \"zeta\": [\n    1,\n    2\n  ],\n  \"alfa\": {\n    \"texto\": \"a\xEF\xBF\xBD\"\n  }\n}");
    auto enviado = base::parse_json(s.body);
    ASSERT_TRUE(enviado.has_value());
    // The expected value takes the replaced text, so the parsed body must equal it member for
    // member.
    cuerpo["alfa"]["texto"] = "a\xEF\xBF\xBD";
    EXPECT_EQ(*enviado, cuerpo);  // members in order

    // A 200 with an empty body is the caller's to read.
    FakeHub vacio([](const Seen&) { return Answer{200, {}, ""}; });
    EnvGuard otro(kVariableOrigenGemini, vacio.base().c_str());
    // Seeded so that the check below shows the call neither cleared `leido` nor appended to it.
    leido = "x";
    auto sin_cuerpo = llamar("models/x", leido);
    ASSERT_TRUE(sin_cuerpo.has_value());
    EXPECT_EQ(leido, "x");
}

TEST(Gemini, ErrorStatusesGiveTheMessageOrTheStatus) {
    FakeHub otro([](const Seen&) { return Answer{200, {}, "{}"}; });
    // Routes by path. Any path not listed gets a 302 whose Location points at the second fake.
    FakeHub hub([&](const Seen& s) {
        if (s.path == "/v1beta/mensaje")
            return Answer{400, {}, R"({"error":{"message":"m","code":400}})"};
        if (s.path == "/v1beta/mensaje-largo")
            return Answer{400, {}, R"({"error":{"message":")" + std::string(1000, 'g') + R"("}})"};
        if (s.path == "/v1beta/texto")
            return Answer{429, {}, "Too Many Requests"};
        if (s.path == "/v1beta/sin-mensaje")
            return Answer{429, {}, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})"};
        if (s.path == "/v1beta/numero")
            return Answer{503, {}, R"({"error":{"message":7}})"};
        return Answer{302, {{"Location", otro.base() + "/v1beta/x"}}, ""};
    });
    EnvGuard origen(kVariableOrigenGemini, hub.base().c_str());
    // Each case is a path under /v1beta and the error text it must give. A string "error.message"
    // is quoted. A non-JSON body, a missing message or a non-string message gives only the status
    // number.
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"mensaje", "Gemini: m"},
        {"texto", "Gemini: 429"},
        {"sin-mensaje", "Gemini: 429"},
        {"numero", "Gemini: 503"},
        {"redirigida", "Gemini: 302"},
        // Quoted as any outside text is: its first 200 bytes and an ellipsis.
        {"mensaje-largo", "Gemini: " + std::string(200, 'g') + "\u2026"},
    };
    for (const auto& [ruta, texto] : casos) {
        std::string leido;
        auto r = llamar(ruta, leido);
        ASSERT_FALSE(r.has_value()) << ruta;
        EXPECT_EQ(r.error().tipo, FalloGemini::Tipo::Llamada) << ruta;
        EXPECT_EQ(r.error().texto, texto) << ruta;
        EXPECT_EQ(leido, "") << ruta;  // an error body never reaches the reader
    }
    EXPECT_EQ(otro.count(), 0U);  // the redirect was not followed: the key went nowhere else
}

TEST(Gemini, FailuresBeforeTheHeadAndWhileReading) {
    // A closed port.
    auto* cerrado = new FakeHub([](const Seen&) { return Answer{}; });
    const std::string base_cerrada = cerrado->base();
    delete cerrado;
    {
        EnvGuard origen(kVariableOrigenGemini, base_cerrada.c_str());
        std::string leido;
        auto r = llamar("x", leido);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().tipo, FalloGemini::Tipo::Llamada);
        EXPECT_TRUE(r.error().texto.starts_with("Gemini: ")) << r.error().texto;
        // "Gemini: " is 8 bytes, so this shows that some cause follows the prefix.
        EXPECT_GT(r.error().texto.size(), 8U);
    }

    // The handler needs the hub it belongs to. The lambda captures `yo` by reference, and `yo` is
    // set right after construction, before any request is made.
    FakeHub* yo = nullptr;
    FakeHub hub([&](const Seen& s) {
        if (s.path == "/v1beta/mudo") {
            yo->wait_released();  // no head until the test ends
            return Answer{200, {}, "tarde"};
        }
        // Every other path sends one event, then holds the connection open until the test calls
        // release.
        return Answer{200, {}, "data: 1\n\n", Answer::Then::Stall};
    });
    yo = &hub;
    EnvGuard origen(kVariableOrigenGemini, hub.base().c_str());

    // No head within the limit.
    std::string leido;
    // The short limits end the wait for a head that the silent handler never sends, and the result
    // is a Llamada failure.
    auto mudo = llamar("mudo", leido, ajustes_gemini_cortos());
    ASSERT_FALSE(mudo.has_value());
    EXPECT_EQ(mudo.error().tipo, FalloGemini::Tipo::Llamada);
    EXPECT_TRUE(mudo.error().texto.starts_with("Gemini: ")) << mudo.error().texto;
    EXPECT_EQ(leido, "");

    // A stream that breaks off after its first event: the read fails without the prefix. The fake ends it once
    // the reader has that event, so no time races the event; the limit only bounds a fake that never sends it.
    AjustesGemini largo;
    largo.limite = std::chrono::seconds(60);
    auto cortado = llamar_gemini(
        kClave, "flujo", Json::object({{"b", 1}}),
        [&](std::string_view t) {
            leido.append(t);
            // Releases the fake only once the whole first event is in hand. The fake then ends the
            // stream, and the reader itself never stops it.
            if (leido == "data: 1\n\n")
                hub.release();
            return true;
        },
        largo);
    ASSERT_FALSE(cortado.has_value());
    // A break after the head is a Lectura failure, which is distinct from the Llamada failures
    // above.
    ASSERT_EQ(cortado.error().tipo, FalloGemini::Tipo::Lectura)
        << "the fake's head and first event did not arrive within 60 s: " << cortado.error().texto;
    // Read failures carry their own text, without the "Gemini" prefix.
    EXPECT_FALSE(cortado.error().texto.starts_with("Gemini")) << cortado.error().texto;
    EXPECT_FALSE(cortado.error().texto.empty());
    EXPECT_EQ(leido, "data: 1\n\n");

    // A reader may stop the body itself.
    auto detenida = llamar_gemini(kClave, "flujo", Json::object(), [](std::string_view) { return false; });
    ASSERT_FALSE(detenida.has_value());
    EXPECT_EQ(detenida.error().tipo, FalloGemini::Tipo::Detenida);
    // Releases the stalled handler of this last request so it can finish before the hub is
    // destroyed.
    hub.release();
}

// Both replies use Then::Endless, so each body runs past the cap whatever its status.
// llamar_gemini_json reports failures as plain text.
TEST(Gemini, BodiesOverTheCap) {
    FakeHub hub([](const Seen& s) {
        return Answer{
            s.path == "/v1beta/bien" ? 200U : 500U, {}, R"({"error":{"message":"m"}})", Answer::Then::Endless};
    });
    EnvGuard origen(kVariableOrigenGemini, hub.base().c_str());
    auto bien = llamar_gemini_json(kClave, "bien", Json::object());
    ASSERT_FALSE(bien.has_value());
    EXPECT_EQ(bien.error(), "Gemini: respuesta demasiado grande");
    auto mal = llamar_gemini_json(kClave, "mal", Json::object());
    ASSERT_FALSE(mal.has_value());
    EXPECT_EQ(mal.error(), "Gemini: 500");  // an error body over the cap counts as one that is not JSON
}

TEST(Gemini, TheOriginTable) {
    const std::vector<std::pair<std::string, bool>> casos = {
        {"https://generativelanguage.googleapis.com", true},
        {"https://gemini.example.org:8443", true},
        {"HTTPS://Gemini.Example.org", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:1", true},
        {"http://[::1]:65535", true},
        {"http://example.org", false},
        {"http://10.0.0.1:80", false},
        {"http://127.0.0.1.example.org", false},
        {"https://gemini.example.org/", false},
        {"https://gemini.example.org/v1beta", false},
        {"https://gemini.example.org?k=1", false},
        {"https://gemini.example.org#f", false},
        {"https://usuario@gemini.example.org", false},
        {"https://gemini.example.org:0", false},
        {"https://gemini.example.org:70000", false},
        {"https://gemini.example.org:", false},
        {"https://", false},
        {"ftp://gemini.example.org", false},
        {"gemini.example.org", false},
        {"https://gemini example.org", false},
        {"http://[::2]", false},
    };
    for (const auto& [valor, permitido] : casos) {
        auto r = origen_gemini(valor);
        EXPECT_EQ(r.has_value(), permitido) << valor;
        if (permitido)
            EXPECT_EQ(*r, valor);
        else
            EXPECT_EQ(r.error(), "Gemini: dirección no permitida: " + valor);
    }
    // An empty value means the public origin.
    EXPECT_EQ(origen_gemini(""), std::string(kOrigenGeminiPublico));

    // The variable is read on each call; a refused origin fails before anything is sent.
    FakeHub hub([](const Seen&) { return Answer{200, {}, "{}"}; });
    // A path after the fake's origin makes it a refused value. A hub count of 0 shows the refusal
    // happens before any connection.
    const std::string con_ruta = hub.base() + "/otra";
    EnvGuard origen(kVariableOrigenGemini, con_ruta.c_str());
    std::string leido;
    auto r = llamar("x", leido);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().texto, "Gemini: dirección no permitida: " + con_ruta);
    EXPECT_EQ(hub.count(), 0U);
}

TEST(Gemini, HttpsWithAnExtraCertificate) {
    testkit::TempDir carpeta;
    auto certificado = qorv::infer::testing::make_test_certificate(carpeta.path());
    qorv::infer::testing::TlsServer servidor(certificado);
    // Echoes the received key as the body, so the test sees that the key crossed the TLS link
    // intact.
    servidor.server().Post("/v1beta/seguro", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("x-goog-api-key"), "text/plain");
    });
    servidor.start();
    EnvGuard origen(kVariableOrigenGemini, servidor.base().c_str());
    std::string leido;
    // Without the test's certificate the server is not trusted.
    auto sin_ca = llamar("seguro", leido);
    ASSERT_FALSE(sin_ca.has_value());
    EXPECT_TRUE(sin_ca.error().texto.starts_with("Gemini: "));
    AjustesGemini a;
    // Adds the test certificate's file as an extra trusted authority for this call only.
    a.ca_extra = certificado.cert_file;
    auto r = llamar("seguro", leido, a);
    ASSERT_TRUE(r.has_value()) << r.error().texto;
    EXPECT_EQ(leido, kClave);
}

TEST(Gemini, KeysThatCannotTravelInAHeader) {
    FakeHub hub([](const Seen&) { return Answer{200, {}, "{}"}; });
    EnvGuard origen(kVariableOrigenGemini, hub.base().c_str());
    // The refused keys hold CR, LF, tab, a non-ASCII é, a trailing newline, an embedded NUL (the
    // length 3 keeps it) and DEL. Each is refused before anything is sent.
    const std::vector<std::string> claves = {"ab\rc", "ab\nc", "ab\tc", "clav\xC3\xA9", "abc\n", std::string("a\0b", 3),
                                             "a\x7F"};
    for (const std::string& clave : claves) {
        EXPECT_FALSE(clave_gemini_valida(clave));
        std::string leido;
        auto r = llamar("x", leido, {}, clave);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().texto, "La clave de Gemini contiene caracteres no válidos.");
    }
    EXPECT_EQ(hub.count(), 0U);
    // Spaces and printable ASCII punctuation pass the check, including spaces at both ends.
    EXPECT_TRUE(clave_gemini_valida(" AIza plain-key_0.9~! "));
    std::string leido;
    EXPECT_TRUE(llamar("x", leido, {}, "AIza plain-key_0.9~!").has_value());
    // The key travels in the header exactly as given.
    EXPECT_EQ(hub.seen().at(0).header("x-goog-api-key"), "AIza plain-key_0.9~!");
}

// The requests' entries as a fake embedding service saw them, and its answers.
struct FakeVectores {
    std::vector<Json> peticiones;  // the parsed bodies, in order
    // When set, it receives the 1-based number of the request and its parsed body. Otherwise the
    // fixture answers with responder_vectores.
    std::function<Answer(std::size_t, const Json&)> respuesta;
};

// A vector that encodes the number at the end of an entry's text: [1, n] before normalisation.
Json vector_de(const Json& entrada) {
    // The number is read from the trailing digits of the text. For "t42" the last non-digit is at
    // 0, so the digits start at 1 and the vector is [1, 42]. A text with no trailing digits gives
    // [1, 0]. After normalisation, the second value divided by the first gives n back.
    const std::string texto = entrada["content"]["parts"][0]["text"].get<std::string>();
    const std::size_t digitos = texto.find_last_not_of("0123456789") + 1;
    const double n = digitos < texto.size() ? std::stod(texto.substr(digitos)) : 0.0;
    return Json::object({{"values", Json::array({1.0, n})}});
}

// The answer of the embedding service for a parsed body: one vector per entry.
Answer responder_vectores(const Json& cuerpo) {
    // Answers one vector per entry, in the entries' order, so reply order can be checked against
    // text order.
    Json embeddings = Json::array();
    for (const Json& entrada : cuerpo["requests"])
        embeddings.push_back(vector_de(entrada));
    return Answer{200, {}, Json::object({{"embeddings", embeddings}}).dump()};
}

// Numbered texts "t0", "t1", ...
std::vector<std::string> textos_numerados(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back("t" + std::to_string(i));
    return out;
}

class GeminiVectores : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler runs on the fake's server thread. Each request is checked, then its body is
        // stored under the mutex. A body that does not parse is stored as a null Json.
        hub_ = std::make_unique<FakeHub>([this](const Seen& s) {
            EXPECT_EQ(s.method, "POST");
            EXPECT_EQ(s.path, kRutaVectores);
            EXPECT_EQ(s.header("x-goog-api-key"), kClave);
            auto cuerpo = base::parse_json(s.body);
            EXPECT_TRUE(cuerpo.has_value());
            std::lock_guard<std::mutex> lock(mutex_);
            fake_.peticiones.push_back(cuerpo.value_or(Json()));
            if (fake_.respuesta)
                return fake_.respuesta(fake_.peticiones.size(), fake_.peticiones.back());
            return responder_vectores(fake_.peticiones.back());
        });
        // Points the client at this fake for the test's lifetime.
        origen_ = std::make_unique<EnvGuard>(kVariableOrigenGemini, hub_->base().c_str());
    }

    // Returns a copy taken under the lock, so the test reads a stable list while the server thread
    // may still append.
    std::vector<Json> peticiones() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fake_.peticiones;
    }

    std::mutex mutex_;
    FakeVectores fake_;
    // Declared after `mutex_` and `fake_`, so it is destroyed before them while its handler might
    // still use them.
    std::unique_ptr<FakeHub> hub_;
    std::unique_ptr<EnvGuard> origen_;
};

TEST_F(GeminiVectores, BatchesOfAHundredInOrder) {
    // 250 texts with 100 per batch give three requests: 100, 100 and 50.
    auto r = vectorizar_con_gemini(kClave, textos_numerados(250), TareaVector::Documento, 768, true, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 250U);
    for (std::size_t i = 0; i < r->size(); ++i) {
        ASSERT_EQ((*r)[i].size(), 2U);
        // The ratio recovers the text's number. The tolerance grows with i because normalisation
        // to float loses relative precision.
        EXPECT_NEAR((*r)[i][1] / (*r)[i][0], static_cast<float>(i), 1e-3 * static_cast<double>(i + 1)) << i;
    }
    const auto p = peticiones();
    ASSERT_EQ(p.size(), 3U);
    EXPECT_EQ(p[0]["requests"].size(), 100U);
    EXPECT_EQ(p[1]["requests"].size(), 100U);
    EXPECT_EQ(p[2]["requests"].size(), 50U);
    // Batch boundaries keep the order: the second request starts at t100 and the last ends at
    // t249.
    EXPECT_EQ(p[1]["requests"][0]["content"]["parts"][0]["text"], "t100");
    EXPECT_EQ(p[2]["requests"][49]["content"]["parts"][0]["text"], "t249");
    EXPECT_EQ(p[0].size(), 1U);  // "requests" alone
}

TEST_F(GeminiVectores, EntryMembersByTaskTitleAndTaskTypes) {
    struct Caso {
        TareaVector tarea;
        bool tipos;
        std::optional<std::string> titulo;
        Json esperada;  // the entry for the text "x"
    };
    // The members every entry has, whatever the task: model, content and outputDimensionality. The
    // value 3072 matches the dimension passed at the call below.
    const auto entrada = [](std::string texto) {
        Json e = Json::object();
        e["model"] = "models/gemini-embedding-2";
        e["content"] = Json::object({{"parts", Json::array({Json::object({{"text", texto}})})}});
        e["outputDimensionality"] = 3072;
        return e;
    };
    std::vector<Caso> casos;
    Json doc_con_titulo = entrada("x");
    doc_con_titulo["taskType"] = "RETRIEVAL_DOCUMENT";
    doc_con_titulo["title"] = "Un título";
    casos.push_back({TareaVector::Documento, true, "Un título", doc_con_titulo});
    Json doc_sin_titulo = entrada("x");
    doc_sin_titulo["taskType"] = "RETRIEVAL_DOCUMENT";
    casos.push_back({TareaVector::Documento, true, std::nullopt, doc_sin_titulo});
    Json consulta = entrada("x");
    consulta["taskType"] = "RETRIEVAL_QUERY";
    // A query with task types gets RETRIEVAL_QUERY and no title, even when one is given.
    casos.push_back({TareaVector::Consulta, true, "Un título", consulta});
    // Without task types, the task goes into the text as a prefix. Queries get "task: search
    // result | query: ". Documents get "title: none | text: " even when a title is given. No
    // taskType member is sent.
    casos.push_back({TareaVector::Consulta, false, "Un título", entrada("task: search result | query: x")});
    casos.push_back({TareaVector::Documento, false, "Un título", entrada("title: none | text: x")});
    for (std::size_t i = 0; i < casos.size(); ++i) {
        auto r = vectorizar_con_gemini(kClave, {"x"}, casos[i].tarea, 3072, casos[i].tipos, casos[i].titulo);
        ASSERT_TRUE(r.has_value()) << r.error();
        const auto p = peticiones();
        // Each case sends exactly one request, so the last request seen belongs to case i.
        ASSERT_EQ(p.size(), i + 1);
        EXPECT_EQ(p[i]["requests"][0], casos[i].esperada) << "case " << i << ": " << p[i]["requests"][0].dump();
    }
}

TEST_F(GeminiVectores, TextsAreCutToTwentyFourThousandCharacters) {
    const std::string largo(30000, 'a');
    // The cut counts characters, not bytes. 24,000 ñ (48,000 bytes) stay whole, and 24,002 ñ are
    // cut back to the same 24,000.
    std::string enie;
    for (int i = 0; i < 24000; ++i)
        enie += "\xC3\xB1";
    const std::string enie_largo = enie + "\xC3\xB1\xC3\xB1";
    auto r = vectorizar_con_gemini(kClave, {largo, enie, enie_largo}, TareaVector::Documento, 8, true, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto sin_tipos = vectorizar_con_gemini(kClave, {largo}, TareaVector::Consulta, 8, false, std::nullopt);
    ASSERT_TRUE(sin_tipos.has_value()) << sin_tipos.error();
    const auto p = peticiones();
    ASSERT_EQ(p.size(), 2U);
    const auto texto = [&](std::size_t peticion, std::size_t i) {
        return p[peticion]["requests"][i]["content"]["parts"][0]["text"].get<std::string>();
    };
    EXPECT_EQ(texto(0, 0), std::string(24000, 'a'));
    EXPECT_EQ(texto(0, 1), enie);  // 48,000 bytes, 24,000 characters: whole
    EXPECT_EQ(texto(0, 2), enie);
    EXPECT_EQ(texto(1, 0), "task: search result | query: " + std::string(24000, 'a'));  // the prefix after the cut
}

TEST_F(GeminiVectores, CountsAreCheckedOnceOverEveryBatch) {
    // Only the reply to the first batch drops its last vector, so 100 + 100 + 50 sent texts get
    // 249 vectors in all.
    fake_.respuesta = [](std::size_t n, const Json& cuerpo) {
        Answer a = responder_vectores(cuerpo);
        if (n == 1) {
            Json menos = Json::parse(a.body);
            menos["embeddings"].erase(menos["embeddings"].size() - 1);
            a.body = menos.dump();
        }
        return a;
    };
    auto r = vectorizar_con_gemini(kClave, textos_numerados(250), TareaVector::Documento, 8, true, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Gemini devolvió 249 vectores para 250 textos");
    // Counts are compared only after all batches have come back, so the shortfall does not stop
    // the later requests.
    EXPECT_EQ(peticiones().size(), 3U);  // the later batches were still sent
}

TEST_F(GeminiVectores, AnErrorEndsTheCall) {
    // The second batch fails, so the call returns the server's message and sends no further batch.
    fake_.respuesta = [](std::size_t n, const Json& cuerpo) {
        if (n == 2)
            return Answer{400, {}, R"({"error":{"message":"cuota agotada"}})"};
        return responder_vectores(cuerpo);
    };
    auto r = vectorizar_con_gemini(kClave, textos_numerados(250), TareaVector::Documento, 8, true, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Gemini: cuota agotada");
    EXPECT_EQ(peticiones().size(), 2U);  // no third request

    // A reply that is not JSON gives the parser's own text.
    fake_.respuesta = [](std::size_t, const Json&) { return Answer{200, {}, "<html>"}; };
    auto no_json = vectorizar_con_gemini(kClave, {"x"}, TareaVector::Documento, 8, true, std::nullopt);
    ASSERT_FALSE(no_json.has_value());
    // The parser's own error text for the reply is passed through unchanged.
    EXPECT_EQ(no_json.error(), base::parse_json("<html>").error().to_string());
}

TEST_F(GeminiVectores, VectorsAreNormalisedInSinglePrecision) {
    std::vector<double> valores;
    for (int i = 1; i <= 64; ++i)
        valores.push_back(0.1 * i + 1e-9 * i * i);
    fake_.respuesta = [&](std::size_t, const Json&) {
        Json e = Json::array();
        // An all-zero vector, given as a mix of integer and float zeros.
        e.push_back(Json::object({{"values", Json::array({0, 0.0, 0})}}));
        // The entries that are not numbers are dropped, leaving [3, 4]. Its norm is 5, so the
        // result is [0.6, 0.8].
        e.push_back(Json::object({{"values", Json::array({3, "x", nullptr, 4})}}));
        e.push_back(Json::object({{"otro", 1}}));
        e.push_back(Json::object({{"values", valores}}));
        // Four embeddings for four texts, so the count check passes and each case is seen alone.
        return Answer{200, {}, Json::object({{"embeddings", e}}).dump()};
    };
    auto r = vectorizar_con_gemini(kClave, {"a", "b", "c", "d"}, TareaVector::Documento, 64, true, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)[0], (std::vector<float>{0.0F, 0.0F, 0.0F}));  // a zero vector stays as it is
    EXPECT_EQ((*r)[1], (std::vector<float>{0.6F, 0.8F}));        // non-numbers skipped
    EXPECT_TRUE((*r)[2].empty());                                // no "values"
    // Squares summed in f32, in order, and each value divided by the f32 square root.
    float suma = 0.0F;
    for (double v : valores)
        suma += static_cast<float>(v) * static_cast<float>(v);
    const float raiz = std::sqrt(suma);
    ASSERT_EQ((*r)[3].size(), valores.size());
    for (std::size_t i = 0; i < valores.size(); ++i)
        EXPECT_EQ((*r)[3][i], static_cast<float>(valores[i]) / raiz) << i;
    float longitud = 0.0F;
    for (float x : (*r)[3])
        longitud += x * x;
    // The result is a unit vector within float rounding.
    EXPECT_NEAR(longitud, 1.0F, 1e-6F);

    // An empty list asks for nothing.
    auto vacia = vectorizar_con_gemini(kClave, {}, TareaVector::Documento, 8, true, std::nullopt);
    ASSERT_TRUE(vacia.has_value());
    EXPECT_TRUE(vacia->empty());
    // The count stays at the one request from the call above, so the empty list sent nothing.
    EXPECT_EQ(peticiones().size(), 1U);
}

}  // namespace
}  // namespace vasmir
