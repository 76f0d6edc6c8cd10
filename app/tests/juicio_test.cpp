// Claim judging by word overlap (the word sets and the share's threshold) and by Gemini against a fake server
// on 127.0.0.1 (the request as sent and the reading of its answer).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fake_servers.hpp"
#include "fixtures.hpp"
#include "vasmir/juicio.hpp"

namespace vasmir {
namespace {

using qorv::infer::testing::Answer;
using qorv::infer::testing::EnvGuard;
using qorv::infer::testing::FakeHub;
using qorv::infer::testing::Seen;
using Json = base::Json;

// Results are kept as a set, so a word that repeats counts once.
TEST(Palabras, LowerCasedRunsOfLettersAndNumbersLongerThanTwo) {
    using Conjunto = std::set<std::string>;
    // Apostrophes and hyphens split words, so aujourd'hui gives aujourd and hui. ¾ and Roman
    // numeral signs count as characters of a word, and Ⅻ is lower-cased to ⅻ. Underscore, middle
    // dot, dash, tab and no-break space all split, so dé is dropped as too short.
    const std::vector<std::pair<std::string, Conjunto>> casos = {
        {"El gato COME, el gato", {"gato", "come"}},
        {"Ñandú ÉPOCA Straße", {"ñandú", "época", "straße"}},
        {"bien-estar l'homme d'aujourd'hui", {"bien", "estar", "homme", "aujourd", "hui"}},
        {"año 2024 x² ¾¾¾ ⅫⅫⅫ 12", {"año", "2024", "¾¾¾", "ⅻⅻⅻ"}},
        {"a_b·c—dé\tfgh\u00a0ijk", {"fgh", "ijk"}},
        {"ab él yo", {}},
        {"", {}},
    };
    for (const auto& [texto, palabras] : casos)
        EXPECT_EQ(conjunto_de_palabras(texto), palabras) << texto;
}

// supported is the share of the claim's word set found in the passage's word set. El gato come
// gives {gato, come}, of which gato appears, so the share is 1/2. The cases place the threshold
// for APOYO_DIRECTO above 0.6 and at or below 0.8.
TEST(Solapamiento, TheShareOfTheClaimsWordsAndItsThreshold) {
    struct Caso {
        const char* afirmacion;
        const char* pasaje;
        float parte;
        const char* etiqueta;
    };
    // Él y yo has no word of three letters, so its share is 0. bienestar matches neither bien nor
    // estar, giving 1/3. A passage word repeated three times still matches only one claim word.
    const std::vector<Caso> casos = {
        {"El gato come", "Un gato duerme.", 0.5F, "CONTEXTO"},
        {"Él y yo", "Él y yo", 0.0F, "CONTEXTO"},
        {"uno dos tres cuatro cinco", "uno, dos y tres", 0.6F, "CONTEXTO"},
        {"uno dos tres cuatro cinco", "UNO DOS TRES CUATRO", 0.8F, "APOYO_DIRECTO"},
        {"bien-estar l'homme", "el bienestar del homme", 1.0F / 3.0F, "CONTEXTO"},
        {"ÁRBOL Ñandú", "árbol y ñandú", 1.0F, "APOYO_DIRECTO"},
        {"lenguas romances latín", "lenguas lenguas lenguas", 1.0F / 3.0F, "CONTEXTO"},
    };
    for (const Caso& c : casos) {
        // The share is compared exactly, so it must equal the float given, such as 1.0F / 3.0F.
        const Veredicto v = juzgar_por_solapamiento(c.afirmacion, c.pasaje);
        EXPECT_EQ(v.label, c.etiqueta) << c.afirmacion;
        EXPECT_EQ(v.supported, c.parte) << c.afirmacion;
    }
}

// Passage words far longer than the claim's text are looked up without reading past it (the address sanitizer
// tree sees any such read): a claim of one 26-letter word against 64 words of 4,096 letters that begin with it,
// some of which land on its slot, and then the word itself.
TEST(Solapamiento, LongPassageWordsAreComparedWithinTheClaim) {
    const std::string afirmacion = "abcdefghijklmnopqrstuvwxyz";
    std::string pasaje;
    for (int i = 0; i < 64; ++i) {
        // Each passage word is 4096 characters: the 26-letter claim, 4068 x's, then two letters
        // from aa upward. Every word starts with the claim yet none equals it.
        pasaje += afirmacion + std::string(4096 - afirmacion.size() - 2, 'x');
        // i / 26 and i % 26 pick the two letters, so i = 27 gives ba.
        pasaje += {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26), ' '};
    }
    // None of the 64 long words equals the claim, so the share is 0.
    const Veredicto sin = juzgar_por_solapamiento(afirmacion, pasaje);
    EXPECT_EQ(sin.supported, 0.0F);
    EXPECT_EQ(sin.label, "CONTEXTO");
    // The claim follows the last word's trailing space, so it becomes a word of its own and the
    // share is 1.
    const Veredicto con = juzgar_por_solapamiento(afirmacion, pasaje + afirmacion);
    EXPECT_EQ(con.supported, 1.0F);
    EXPECT_EQ(con.label, "APOYO_DIRECTO");
}

// A generateContent reply whose first part holds the text.
std::string respuesta_con(const std::string& texto) {
    return base::compact_json(Json::object(
        {{"candidates",
          Json::array({Json::object({{"content", Json::object({{"parts", Json::array({{{"text", texto}}})}})}})})}}));
}

// Every request to the fake server is answered with status 200 and the current text of respuesta.
// The origin variable points at that server for as long as the fixture lives.
class JuicioGemini : public ::testing::Test {
protected:
    JuicioGemini()
        : hub([this](const Seen&) {
              return Answer{200, {}, respuesta};
          }),
          origen(kVariableOrigenGemini, hub.base().c_str()) {}

    std::string respuesta;
    FakeHub hub;
    // Members are built in declaration order, so this guard is built after hub and can take
    // hub.base().
    EnvGuard origen;
};

TEST_F(JuicioGemini, TheRequest) {
    respuesta = respuesta_con(R"({"relacion":"CONTRADICCION","probabilidad":0.25})");
    // The claim has surrounding blanks and a line break, and the passage has guillemets; both must
    // reach the prompt as given.
    auto v = juzgar_con_gemini(pruebas::kClaveGemini, " Los gatos\nvuelan ", "«Nunca»");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->label, "CONTRADICCION");
    EXPECT_EQ(v->supported, 0.25F);
    ASSERT_EQ(hub.count(), 1U);
    const Seen s = hub.seen()[0];
    // The model and method are fixed in the path, and the key travels in the x-goog-api-key
    // header.
    EXPECT_EQ(s.path, "/v1beta/models/gemini-flash-latest:generateContent");
    EXPECT_EQ(s.header("x-goog-api-key"), pruebas::kClaveGemini);
    // The seven labels, in the order that both the schema's enum and the prompt list them.
    const std::string etiquetas =
        R"(["APOYO_DIRECTO","APLICACION_DE_MARCO","CONTEXTO","CONTRADICCION","IMPOSIBLE_TEMPORAL","OPINION_REFERIDA","AFIRMACION_NEGATIVA"])";
    // The claim follows AFIRMACIÓN: untouched, hence the two spaces and the inner line break.
    const std::string prompt =
        "¿El PASAJE respalda la AFIRMACIÓN? Responde con la relación (una de APOYO_DIRECTO, APLICACION_DE_MARCO, "
        "CONTEXTO, CONTRADICCION, IMPOSIBLE_TEMPORAL, OPINION_REFERIDA, AFIRMACION_NEGATIVA) y la probabilidad (0-1) "
        "de que el pasaje la respalde directamente o por aplicación de su marco.\n\nAFIRMACIÓN:  Los gatos\nvuelan "
        "\n\nPASAJE: «Nunca»";
    const Json esperado =
        base::parse_json(R"({"contents":[{"role":"user","parts":[{"text":)" + base::compact_json(Json(prompt)) +
                         R"(}]}],"generationConfig":{"temperature":0,"responseMimeType":"application/json",)" +
                         R"("responseSchema":{"type":"OBJECT","properties":{"relacion":{"type":"STRING","enum":)" +
                         etiquetas + R"(},"probabilidad":{"type":"NUMBER"}},"required":["relacion","probabilidad"]}}})")
            .value();
    const Json enviado = base::parse_json(s.body).value();
    EXPECT_EQ(enviado, esperado);  // members in order
    // Equality alone would accept 0.0; the temperature must be written as the integer 0.
    EXPECT_TRUE(enviado["generationConfig"]["temperature"].is_number_integer());
}

TEST_F(JuicioGemini, TheAnswerRead) {
    struct Caso {
        const char* nombre;
        std::string respuesta;
        std::string etiqueta;
        float parte;
    };
    // The probability is clamped to 0..1 and must be a JSON number, integers included, or it
    // becomes 0. A string relacion is kept as it is, even when empty or unknown; anything else
    // becomes CONTEXTO. An answer that is missing or cannot be read as an object gives CONTEXTO
    // with 0.
    const std::vector<Caso> casos = {
        {"probability above 1", respuesta_con(R"({"relacion":"APOYO_DIRECTO","probabilidad":1.7})"), "APOYO_DIRECTO",
         1.0F},
        {"only a negative probability", respuesta_con(R"({"probabilidad":-0.2})"), "CONTEXTO", 0.0F},
        {"integer probability, label kept as it is", respuesta_con(R"({"relacion":"","probabilidad":1})"), "", 1.0F},
        {"unknown label, probability as text", respuesta_con(R"({"relacion":"QUIZÁ","probabilidad":"0.9"})"), "QUIZÁ",
         0.0F},
        {"label not a string", respuesta_con(R"({"relacion":3,"probabilidad":0.5})"), "CONTEXTO", 0.5F},
        {"answer not JSON", respuesta_con("APOYO_DIRECTO, 0.9"), "CONTEXTO", 0.0F},
        {"answer not an object", respuesta_con(R"(["APOYO_DIRECTO",0.9])"), "CONTEXTO", 0.0F},
        {"answer nested too deep", respuesta_con(std::string(200, '[') + std::string(200, ']')), "CONTEXTO", 0.0F},
        {"no answer text", R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]})", "CONTEXTO", 0.0F},
        {"no candidates", R"({"promptFeedback":{}})", "CONTEXTO", 0.0F},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        respuesta = c.respuesta;
        auto v = juzgar_con_gemini(pruebas::kClaveGemini, "a", "b");
        // None of these answers is a failure: each one comes back as a verdict.
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(v->label, c.etiqueta);
        EXPECT_EQ(v->supported, c.parte);
    }
}

TEST_F(JuicioGemini, FailuresComeBackAsText) {
    // A 200 reply that is not JSON is an error, and its text does not start with Gemini.
    respuesta = "no es JSON";
    auto v = juzgar_con_gemini(pruebas::kClaveGemini, "a", "b");
    ASSERT_FALSE(v.has_value());
    EXPECT_FALSE(v.error().empty());
    EXPECT_FALSE(v.error().starts_with("Gemini")) << v.error();

    // A second server that answers 403; the guard points the origin at it for the rest of the
    // test.
    FakeHub error([](const Seen&) { return Answer{403, {}, R"({"error":{"message":"sin permiso"}})"}; });
    EnvGuard otro(kVariableOrigenGemini, error.base().c_str());
    // An error reply from the service comes back as Gemini: followed by its error.message.
    EXPECT_EQ(juzgar_con_gemini(pruebas::kClaveGemini, "a", "b"), tl::unexpected(std::string("Gemini: sin permiso")));
}

}  // namespace
}  // namespace vasmir
