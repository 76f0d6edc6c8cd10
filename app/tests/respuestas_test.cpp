// Answers from the test engine (its passage rules and 12-byte slices) and from Gemini's event stream against
// a fake server on 127.0.0.1 (the request as sent, the stream's lines, the caps and the refusals).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fake_servers.hpp"
#include "fixtures.hpp"
#include "vasmir/respuestas.hpp"

namespace vasmir {
namespace {

using qorv::infer::testing::Answer;
using qorv::infer::testing::EnvGuard;
using qorv::infer::testing::FakeHub;
using qorv::infer::testing::Seen;
using Json = base::Json;

using Salida = pruebas::SalidaGenerada;

// Tests `generar_respuesta`, which streams an answer through a sink and returns either the whole
// text or an error. The fixture keeps a new `Estado`. `generar` collects every streamed chunk into
// a `Salida` next to the result, and `modo_prueba` sets the state's test-mode flag, which the
// "prueba" engine needs. `con_motor` picks the engine by its word. `RespuestasGemini` adds a
// `FakeHub` that answers each request with the current `flujo` string as an event stream, points
// `kVariableOrigenGemini` at that hub and sets a Gemini key. `evento` builds one data event of
// such a stream.
class Respuestas : public pruebas::ConDatos {
protected:
    Respuestas() : estado(arrancar()) {}

    Salida generar(const OpcionesGenerar& o, std::string_view prompt) {
        // The chunks given to the sink land in `s.trozos`, and `resultado` holds what
        // `generar_respuesta` returns.
        Salida s;
        s.resultado = generar_respuesta(*estado, o, prompt, s.sumidero());
        return s;
    }

    // Writes the flag through the lock of `estado->pruebas`.
    void modo_prueba(bool activo) { **estado->pruebas.lock() = activo; }

    std::unique_ptr<Estado> estado;
};

OpcionesGenerar con_motor(std::string motor) {
    OpcionesGenerar o;
    o.motor = std::move(motor);
    return o;
}

TEST_F(Respuestas, TheTestEngineCitesTheFirstPassage) {
    modo_prueba(true);
    struct Caso {
        const char* nombre;
        std::string prompt;
        std::string respuesta;
    };
    // As these cases show, the passage is the first line that starts with '['. Its id runs up to
    // ']' or to the line's end. The line after it is trimmed and cut just after its first ':', '.'
    // or ';', or kept whole when it has none. With no next line, or no line starting with '[', the
    // answer list is empty.
    const std::vector<Caso> casos = {
        {"colon before the first full stop",
         "¿Qué dice?\r\n[P3] Autor (2020)\r\n  Primera parte: dice algo. Más.\n[P4]\nx",
         R"({"respuesta":[{"afirmacion":"Primera parte:","pasaje":"P3","cita_literal":"Primera parte:"}]})"},
        {"no closing bracket, no stop mark", "[P7 sin cierre\n\t Una frase sin fin \n",
         R"({"respuesta":[{"afirmacion":"Una frase sin fin","pasaje":"P7 sin cierre","cita_literal":"Una frase sin fin"}]})"},
        {"non-ASCII kept unescaped, no character cut by a slice", "[P1]\nÉl «caño» dijo; luego\n",
         R"({"respuesta":[{"afirmacion":"Él «caño» dijo;","pasaje":"P1","cita_literal":"Él «caño» dijo;"}]})"},
        {"the passage line is the last line", "Pregunta\n[P1] Autor\n", R"({"respuesta":[]})"},
        {"no passage", "Pregunta\nP1 texto\n [P2]\n", R"({"respuesta":[]})"},
        {"empty prompt", "", R"({"respuesta":[]})"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        const Salida s = generar(con_motor("prueba"), c.prompt);
        ASSERT_TRUE(s.resultado.has_value()) << s.resultado.error();
        // The returned answer must equal both the expected JSON and the concatenation of the
        // streamed slices.
        EXPECT_EQ(*s.resultado, c.respuesta);
        EXPECT_EQ(s.juntos(), c.respuesta);
    }
}

TEST_F(Respuestas, TheTestEngineSendsTwelveByteSlices) {
    modo_prueba(true);
    // 78 bytes: six slices of 12 and one of 6.
    const Salida s = generar(con_motor("prueba"), "[P12]\nGatos. Y perros.");
    ASSERT_TRUE(s.resultado.has_value());
    // The answer is
    // {"respuesta":[{"afirmacion":"Gatos.","pasaje":"P12","cita_literal":"Gatos."}]}, which is 14
    // + 23 + 15 + 23 + 3 = 78 bytes. "Y perros." is dropped because the cut stops at the first
    // full stop.
    ASSERT_EQ(s.resultado->size(), 78U);
    ASSERT_EQ(s.trozos.size(), 7U);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(s.trozos[i].size(), 12U) << i;
    EXPECT_EQ(s.trozos[6].size(), 6U);
    EXPECT_EQ(s.juntos(), *s.resultado);

    // The sentence starts at byte 29, so the first "é" spans bytes 35 and 36, across a slice boundary: each
    // half arrives as a replacement character, while the answer returned is whole.
    const Salida cortada = generar(con_motor("prueba"), "[P1]\nabcdefé.");
    ASSERT_TRUE(cortada.resultado.has_value());
    EXPECT_EQ(*cortada.resultado,
              R"({"respuesta":[{"afirmacion":"abcdefé.","pasaje":"P1","cita_literal":"abcdefé."}]})");
    const std::string juntos = cortada.juntos();
    // The joined stream holds two U+FFFD encodings where "é" stood, so it is searched with find
    // instead of being compared with the returned answer.
    EXPECT_NE(juntos.find("abcdef\xEF\xBF\xBD\xEF\xBF\xBD.\""), std::string::npos) << juntos;
    // Each slice on its own is valid UTF-8, including the two that the split falls between.
    for (const auto& t : cortada.trozos)
        EXPECT_TRUE(base::is_valid_utf8(t));
}

TEST_F(Respuestas, EngineWordsAreExactAndTheTestEngineNeedsTestMode) {
    // The one error text expected for every rejected engine word.
    const std::string sin_motor = "En este dispositivo no hay modelo de lenguaje local: usa Gemini con tu clave.";
    for (bool activo : {false, true}) {
        modo_prueba(activo);
        // Engine words must match exactly: a different case, an empty word, a trailing space and
        // an unknown word all fail. "prueba" is added only while test mode is off.
        std::vector<std::string> motores = {"Local", "", "GEMINI", "prueba ", "otro"};
        if (!activo)
            motores.emplace_back("prueba");
        for (const auto& motor : motores) {
            SCOPED_TRACE(motor);
            const Salida s = generar(con_motor(motor), "[P1]\nFrase.");
            ASSERT_FALSE(s.resultado.has_value());
            EXPECT_EQ(s.resultado.error(), sin_motor);
            // A rejected engine streams nothing before failing.
            EXPECT_TRUE(s.trozos.empty());
        }
    }
}

// An event of the stream holding the given text parts.
std::string evento(const std::vector<std::string>& textos) {
    // Each text becomes one `{"text": t}` part. The result is a compact
    // `candidates[0].content.parts` object after "data: ", ended by a blank line.
    Json partes = Json::array();
    for (const auto& t : textos)
        partes.push_back(Json::object({{"text", t}}));
    return "data: " +
           base::compact_json(Json::object(
               {{"candidates", Json::array({Json::object({{"content", Json::object({{"parts", partes}})}})})}})) +
           "\n\n";
}

class RespuestasGemini : public Respuestas {
protected:
    // The handler reads `flujo` when each request arrives, so a test can set `flujo` before each
    // `generar` call.
    RespuestasGemini()
        : hub([this](const Seen&) {
              return Answer{200, {{"Content-Type", "text/event-stream"}}, flujo};
          }),
          origen(kVariableOrigenGemini, hub.base().c_str()) {
        **estado->clave_gemini.lock() = std::string(pruebas::kClaveGemini);
    }

    // `flujo` is declared before `hub`, whose handler captures `this` and reads it. `origen`
    // follows `hub` because it needs `hub.base()`.
    std::string flujo;
    FakeHub hub;
    EnvGuard origen;
};

TEST_F(RespuestasGemini, TheStreamGivesOneChunkPerTextPart) {
    // 2^20 bytes of 'x'. The comment line carrying them, ": " + `grande`, goes just over 1 MiB.
    const std::string grande(std::size_t{1} << 20, 'x');
    struct Caso {
        const char* nombre;
        std::string flujo;
        std::vector<std::string> trozos;
        tl::expected<std::string, std::string> resultado;
    };
    // The first stream mixes in lines that must yield no chunk: an "event:" name, a ':' comment, a
    // bare "dat", an empty "data:", data that is not JSON, an error event, and parts with no text
    // or a numeric text. It also has CRLF endings and a last line ending in a bare '\r' with
    // spaces around its JSON. Later cases show that an empty text part still streams an empty
    // chunk. A line that is not UTF-8, or one over 1 MiB, stops the stream with an error after the
    // chunks already sent.
    const std::vector<Caso> casos = {
        {"three events among names, comments and an error event",
         "event: inicio\n: comentario\n" + evento({"Hola, "}) + "dat\ndata:\ndata: {no es JSON\n" +
             R"(data: {"error":{"code":500,"message":"fallo"}})" + "\n\n" + "data:" + evento({"mundo"}).substr(5) +
             R"(data: {"candidates":[{"content":{"parts":[{"inlineData":{}},{"text":7}]}}]})" + "\r\n\r\n" +
             "data:  " + evento({"!"}).substr(6, evento({"!"}).size() - 8) + " \r",
         {"Hola, ", "mundo", "!"},
         "Hola, mundo!"},
        {"no data line", "event: x\n\n: nada\n", {}, ""},
        {"empty and several parts", evento({""}) + evento({"a", "b"}), {"", "a", "b"}, "ab"},
        {"a line that is not UTF-8",
         evento({"antes"}) + "data: \xff\n" + evento({"después"}),
         {"antes"},
         tl::unexpected(std::string("stream did not contain valid UTF-8"))},
        {"a line over 1 MiB",
         evento({"antes"}) + ": " + grande + "\n" + evento({"después"}),
         {"antes"},
         tl::unexpected(std::string("Gemini: respuesta demasiado grande"))},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        flujo = c.flujo;
        const Salida s = generar(con_motor("gemini"), "pregunta");
        // Result and chunks are compared separately, so a stream that errors out still has its
        // earlier chunks checked.
        EXPECT_EQ(s.resultado, c.resultado) << (s.resultado ? *s.resultado : s.resultado.error());
        EXPECT_EQ(s.trozos, c.trozos);
    }
}

TEST_F(RespuestasGemini, TheRequestBody) {
    flujo = evento({"ok"});
    OpcionesGenerar o = con_motor("gemini");
    // A model name containing '.', '-' and '_' is accepted and placed as it is in the request
    // path.
    o.modelo = "gemini-2.5-pro_v1";
    // An empty system text still adds `systemInstruction`. With `system` unset it is left out, as
    // the defaults loop checks.
    o.system = "";
    o.temperature = 0.1F;
    o.max_tokens = 50;
    o.stop = std::vector<std::string>{"FIN"};
    ASSERT_TRUE(generar(o, "¿Qué?\n[P1]").resultado.has_value());
    const Seen con_todo = hub.seen().back();
    EXPECT_EQ(con_todo.path, "/v1beta/models/gemini-2.5-pro_v1:streamGenerateContent");
    EXPECT_EQ(con_todo.header("x-goog-api-key"), pruebas::kClaveGemini);
    // `0.1F` widened to double prints as 0.10000000149011612, which shows the float's exact value
    // is what is sent.
    EXPECT_NE(con_todo.body.find("0.10000000149011612"), std::string::npos) << con_todo.body;
    const Json esperado = Json::object({
        {"contents",
         Json::array({Json::object({{"role", "user"}, {"parts", Json::array({{{"text", "¿Qué?\n[P1]"}}})}})})},
        {"generationConfig", Json::object({{"temperature", static_cast<double>(0.1F)},
                                           {"maxOutputTokens", 50},
                                           {"responseMimeType", "application/json"}})},
        {"systemInstruction", Json::object({{"parts", Json::array({{{"text", ""}}})}})},
    });
    EXPECT_EQ(base::parse_json(con_todo.body).value(), esperado);  // members in order; no stop

    // The defaults; a temperature that is not finite goes out as null.
    for (const auto& [temperatura, texto] : std::vector<std::pair<std::optional<float>, std::string>>{
             {std::nullopt, "0.20000000298023224"}, {std::numeric_limits<float>::infinity(), "null"}}) {
        OpcionesGenerar d = con_motor("gemini");
        d.temperature = temperatura;
        ASSERT_TRUE(generar(d, "p").resultado.has_value());
        const Seen s = hub.seen().back();
        // Leaving `modelo` and `max_tokens` unset gives gemini-flash-latest in the path and 1200
        // output tokens.
        EXPECT_EQ(s.path, "/v1beta/models/gemini-flash-latest:streamGenerateContent");
        const Json cuerpo = base::parse_json(s.body).value();
        // Compared as compact text, so the number's exact digits and the member order are both
        // checked.
        EXPECT_EQ(base::compact_json(cuerpo["generationConfig"]),
                  R"({"temperature":)" + texto + R"(,"maxOutputTokens":1200,"responseMimeType":"application/json"})");
        EXPECT_FALSE(cuerpo.contains("systemInstruction"));
    }
}

TEST_F(RespuestasGemini, RefusalsBeforeAndFromTheServer) {
    flujo = evento({"ok"});
    // Names with a slash, a colon with query characters, an empty name, an encoded slash and a
    // space are all refused. The error ends with the name as given.
    for (const std::string modelo : {"a/b", "m:x?y=1", "", "..%2f", "modelo con espacio"}) {
        OpcionesGenerar o = con_motor("gemini");
        o.modelo = modelo;
        const Salida s = generar(o, "p");
        EXPECT_EQ(s.resultado, tl::unexpected("Gemini: modelo no válido: " + modelo));
    }
    // None of the refused names reached the hub.
    EXPECT_EQ(hub.count(), 0U);

    // A second hub answers 400 with a JSON error, and its message is returned after "Gemini: ".
    FakeHub error([](const Seen&) { return Answer{400, {}, R"({"error":{"message":"clave rechazada"}})"}; });
    EnvGuard otro(kVariableOrigenGemini, error.base().c_str());
    // `otro` points the origin variable at the error hub for the rest of the test.
    EXPECT_EQ(generar(con_motor("gemini"), "p").resultado, tl::unexpected(std::string("Gemini: clave rechazada")));

    **estado->clave_gemini.lock() = std::nullopt;
    OpcionesGenerar o = con_motor("gemini");
    o.modelo = "a/b";
    const Salida s = generar(o, "p");
    // With no key set, the refusal is the missing key even for the invalid name "a/b". The error
    // hub's count stays at its one earlier request.
    EXPECT_EQ(s.resultado, tl::unexpected(std::string("Falta la clave de Gemini.")));
    EXPECT_EQ(error.count(), 1U);
}

}  // namespace
}  // namespace vasmir
