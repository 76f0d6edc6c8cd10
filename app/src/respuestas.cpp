// Answer generation with the local, Gemini and test engines: the local model run token by token with stop
// strings and a hold-back, Gemini's event stream read line by line, and the test engine's answer built from
// the prompt's first passage.
#include "vasmir/respuestas.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "qorv/infer/generate.hpp"
#include "vasmir/registro_modelos.hpp"

namespace vasmir {

namespace {

using Json = base::Json;
using Respuesta = tl::expected<std::string, std::string>;

// Sends a piece to the sink when there is one.
void enviar(const SumideroTrozo& trozo, std::string_view texto) {
    if (trozo)
        trozo(texto);
}

// --- Gemini ---

constexpr std::string_view kModeloGeminiPorDefecto = "gemini-flash-latest";
constexpr float kTemperaturaPorDefecto = 0.2F;
constexpr std::uint32_t kMaxTokensGemini = 1200;
// The longest event-stream line, and the most answer text, a stream may bring.
constexpr std::size_t kMaxLineaFlujo = std::size_t{1} << 20;
constexpr std::size_t kMaxRespuestaFlujo = std::size_t{8} << 20;
constexpr std::string_view kDemasiadoGrande = "Gemini: respuesta demasiado grande";

// Whether a model name may become part of the request path: letters, digits, ".", "_" and "-" only.
bool modelo_gemini_valido(std::string_view modelo) {
    return !modelo.empty() && std::all_of(modelo.begin(), modelo.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// A 32-bit temperature as the JSON number it widens to, or null when it is not finite.
Json temperatura_json(float temperatura) {
    if (!std::isfinite(temperatura))
        return Json(nullptr);
    return Json(static_cast<double>(temperatura));
}

// The streaming request's body, its members in the order the API documents them.
Json cuerpo_gemini(const OpcionesGenerar& o, std::string_view prompt) {
    Json parte = Json::object();
    parte["text"] = std::string(prompt);
    Json contenido = Json::object();
    contenido["role"] = "user";
    contenido["parts"] = Json::array({parte});
    Json config = Json::object();
    config["temperature"] = temperatura_json(o.temperature.value_or(kTemperaturaPorDefecto));
    config["maxOutputTokens"] = o.max_tokens.value_or(kMaxTokensGemini);
    config["responseMimeType"] = "application/json";
    Json cuerpo = Json::object();
    cuerpo["contents"] = Json::array({contenido});
    cuerpo["generationConfig"] = std::move(config);
    if (o.system) {
        Json sistema = Json::object();
        sistema["text"] = *o.system;
        cuerpo["systemInstruction"] = Json::object({{"parts", Json::array({sistema})}});
    }
    return cuerpo;
}

// Reads an event stream line by line as its bytes arrive: each "data:" line's text parts are appended to the
// answer and sent. Stops at the first line that is not UTF-8 or that would exceed the caps.
class LectorEventos {
public:
    explicit LectorEventos(const SumideroTrozo& trozo) : trozo_(trozo) {}

    // Takes the next bytes of the body; false when the stream must stop (the error is then set).
    bool leer(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t fin = bytes.find('\n');
            const std::string_view trozo = bytes.substr(0, fin);
            if (linea_.size() + trozo.size() > kMaxLineaFlujo) {
                error_ = std::string(kDemasiadoGrande);
                return false;
            }
            linea_.append(trozo);
            if (fin == std::string_view::npos)
                return true;
            bytes.remove_prefix(fin + 1);
            if (!linea_.empty() && linea_.back() == '\r')
                linea_.pop_back();
            const bool seguir = procesar(linea_);
            linea_.clear();
            if (!seguir)
                return false;
        }
        return true;
    }

    // Ends the stream: a last line without "\n" still counts. False when it fails.
    bool terminar() {
        if (linea_.empty())
            return true;
        const bool seguir = procesar(linea_);
        linea_.clear();
        return seguir;
    }

    const std::optional<std::string>& error() const { return error_; }
    std::string& respuesta() { return respuesta_; }

private:
    // One whole line of the stream.
    bool procesar(std::string_view linea) {
        if (!base::is_valid_utf8(linea)) {
            error_ = "stream did not contain valid UTF-8";
            return false;
        }
        if (linea.size() < 5 || !linea.starts_with("data:"))
            return true;
        auto evento = base::parse_json(base::trim_white_space(linea.substr(5)));
        if (!evento)
            return true;
        const Json* partes =
            base::find_member(base::find_member(primero(base::find_member(*evento, "candidates")), "content"), "parts");
        if (partes == nullptr || !partes->is_array())
            return true;
        for (const Json& parte : *partes) {
            const Json* texto = base::find_member(parte, "text");
            if (texto == nullptr || !texto->is_string())
                continue;
            const auto& cadena = texto->get_ref<const std::string&>();
            if (respuesta_.size() + cadena.size() > kMaxRespuestaFlujo) {
                error_ = std::string(kDemasiadoGrande);
                return false;
            }
            respuesta_.append(cadena);
            enviar(trozo_, cadena);
        }
        return true;
    }

    // The first element of an array, or null.
    static const Json* primero(const Json* lista) {
        return lista != nullptr && lista->is_array() && !lista->empty() ? &(*lista)[0] : nullptr;
    }

    const SumideroTrozo& trozo_;
    std::string linea_;
    std::string respuesta_;
    std::optional<std::string> error_;
};

// The Gemini engine: the key copied out of its lock, the request, and the event stream read as it comes.
Respuesta responder_con_gemini(Estado& estado, const OpcionesGenerar& o, std::string_view prompt,
                               const SumideroTrozo& trozo, const AjustesGemini& ajustes) {
    std::optional<std::string> clave = *tomar(estado.clave_gemini, "clave_gemini");
    if (!clave)
        return tl::unexpected(std::string("Falta la clave de Gemini."));
    const std::string modelo = o.modelo.value_or(std::string(kModeloGeminiPorDefecto));
    // The name goes into the request path: nothing that could change the path or the query gets there.
    if (!modelo_gemini_valido(modelo))
        return tl::unexpected(fmt::format("Gemini: modelo no válido: {}", base::clipped(modelo)));
    const Json cuerpo = cuerpo_gemini(o, prompt);
    LectorEventos lector(trozo);
    auto llamada = llamar_gemini(
        *clave, fmt::format("models/{}:streamGenerateContent?alt=sse", modelo), cuerpo,
        [&](std::string_view bytes) { return lector.leer(bytes); }, ajustes);
    if (!llamada) {
        if (lector.error())
            return tl::unexpected(*lector.error());
        return tl::unexpected(std::move(llamada.error().texto));
    }
    if (!lector.terminar())
        return tl::unexpected(*lector.error());
    return std::move(lector.respuesta());
}

// --- test engine ---

constexpr std::size_t kLoncha = 12;

// Takes the next line off a text: up to "\n", with a "\r" before it dropped; none once the text is empty (a
// final "\n" starts no empty line). Lines are read one at a time: a prompt of millions of short lines kept as
// a list of them took twelve times its size.
std::optional<std::string_view> tomar_linea(std::string_view& texto) {
    if (texto.empty())
        return std::nullopt;
    const std::size_t fin = texto.find('\n');
    std::string_view linea = texto.substr(0, fin);
    if (fin != std::string_view::npos && linea.ends_with('\r'))
        linea.remove_suffix(1);
    texto.remove_prefix(fin == std::string_view::npos ? texto.size() : fin + 1);
    return linea;
}

// The test engine's answer: the first sentence of the first passage, as a claim citing it.
std::string respuesta_de_prueba(std::string_view prompt) {
    std::optional<std::string_view> marca;
    while ((marca = tomar_linea(prompt)) && !marca->starts_with("[P")) {
    }
    const std::optional<std::string_view> siguiente = marca ? tomar_linea(prompt) : std::nullopt;
    if (!siguiente)
        return R"({"respuesta":[]})";
    std::string_view nombre = marca->substr(2);
    nombre = nombre.substr(0, nombre.find(']'));
    std::string_view frase = *siguiente;
    const std::size_t fin = frase.find_first_of(".:;");
    if (fin != std::string_view::npos)
        frase = frase.substr(0, fin + 1);
    frase = base::trim_white_space(frase);
    Json cita = Json::object();
    cita["afirmacion"] = std::string(frase);
    cita["pasaje"] = "P" + std::string(nombre);
    cita["cita_literal"] = std::string(frase);
    Json respuesta = Json::object();
    respuesta["respuesta"] = Json::array({cita});
    return base::compact_json(respuesta);
}

// The test engine: in test mode only, the answer sent in 12-byte slices, each decoded leniently.
Respuesta responder_de_prueba(Estado& estado, std::string_view prompt, const SumideroTrozo& trozo) {
    const bool pruebas = *tomar(estado.pruebas, "pruebas");
    if (!pruebas)
        return tl::unexpected(std::string(kSinMotorRespuesta));
    std::string respuesta = respuesta_de_prueba(prompt);
    for (std::size_t i = 0; i < respuesta.size(); i += kLoncha)
        enviar(trozo, base::lossy_utf8(std::string_view(respuesta).substr(i, kLoncha)));
    return respuesta;
}

// --- local ---

constexpr std::uint32_t kMaxTokensLocal = 700;
constexpr std::int32_t kTopK = 64;
constexpr float kTopP = 0.95F;
constexpr float kMinP = 0.0F;
constexpr std::uint32_t kSemilla = 0xC0FFEE;

// Where the text may be sent up to: all but the last `reserva` bytes, moved back to the first byte of a
// character that the cut would split.
std::size_t fin_enviable(const std::string& texto, std::size_t reserva) {
    std::size_t fin = texto.size() > reserva ? texto.size() - reserva : 0;
    while (fin > 0 && (static_cast<unsigned char>(texto[fin]) & 0xC0U) == 0x80U)
        --fin;
    return fin;
}

// The smallest position at which one of the stop strings first occurs in the text, if any does.
std::optional<std::size_t> primer_tope(const std::string& texto, const std::vector<std::string>& topes) {
    std::optional<std::size_t> corte;
    for (const auto& tope : topes) {
        const std::size_t en = texto.find(tope);
        if (en != std::string::npos && (!corte || en < *corte))
            corte = en;
    }
    return corte;
}

// The answer being generated and how much of it has been sent.
struct Envio {
    const SumideroTrozo& trozo;
    std::string respuesta;
    std::size_t enviado = 0;

    // Sends the answer's bytes from what was sent up to `fin`.
    void hasta(std::size_t fin) {
        if (fin > enviado) {
            enviar(trozo, std::string_view(respuesta).substr(enviado, fin - enviado));
            enviado = fin;
        }
    }
};

// The token loop under the Generator's lock: sample, stop at an end-of-generation token, a stop string,
// `max_tokens` or a full context, send what is safe, decode the token.
tl::expected<void, std::string> generar_tokens(qorv::infer::Generator& generador, qorv::infer::GenerationState& estado,
                                               const OpcionesGenerar& o, Envio& envio) {
    namespace qi = qorv::infer;
    const float temperatura = o.temperature.value_or(kTemperaturaPorDefecto);
    qi::SamplerChain muestreador = qi::build_sampler(temperatura, kTopK, kTopP, kMinP, kSemilla);
    static const std::vector<std::string> sin_topes;
    const std::vector<std::string>& topes = o.stop ? *o.stop : sin_topes;
    std::size_t reserva = 0;
    for (const auto& tope : topes)
        reserva = std::max(reserva, tope.size());
    const llama_vocab* vocabulario = generador.model.vocab();
    const std::size_t n_ctx = estado.context.n_ctx();
    const std::uint32_t maximo = o.max_tokens.value_or(kMaxTokensLocal);
    std::string pendiente;
    bool cortada = false;
    for (std::uint32_t i = 0; i < maximo; ++i) {
        const qi::Token token = llama_sampler_sample(muestreador.get(), estado.context.ctx(), -1);
        if (llama_vocab_is_eog(vocabulario, token))
            break;
        envio.respuesta += qi::push_piece(pendiente, qi::token_piece(generador.model, token, false));
        if (!topes.empty()) {
            if (auto corte = primer_tope(envio.respuesta, topes)) {
                envio.respuesta.resize(*corte);
                envio.hasta(envio.respuesta.size());
                cortada = true;
                break;
            }
        }
        envio.hasta(fin_enviable(envio.respuesta, reserva));
        // A token at the context's last position cannot be decoded: the answer ends here, as at `max_tokens`.
        if (estado.tokens.size() >= n_ctx)
            break;
        if (auto hecho = qi::decode_next(estado, token); !hecho)
            return tl::unexpected(hecho.error().to_string());
    }
    // The bytes still pending after a stop string lie past the cut: they belong to the text cut off.
    if (!cortada)
        envio.respuesta += qi::flush_pieces(pendiente);
    envio.hasta(envio.respuesta.size());
    return {};
}

// The local engine: the language model from its slot, the chat prompt's tokens, and the token loop, all
// under the Generator's lock from the prefill to the last chunk.
Respuesta responder_en_local(Estado& estado, const OpcionesGenerar& o, std::string_view prompt,
                             const SumideroTrozo& trozo) {
    namespace qi = qorv::infer;
    auto registro = gestor_modelos(estado);
    if (!registro)
        return tl::unexpected(std::move(registro.error()));
    auto generador = cargar_modelo_lenguaje(**registro, o.modelo);
    if (!generador)
        return tl::unexpected(std::move(generador.error()));
    std::vector<qi::ChatMessage> chat;
    if (o.system)
        chat.push_back({qi::Role::System, *o.system});
    chat.push_back({qi::Role::User, std::string(prompt)});
    // Only the template's own markers become control tokens: a passage holding a turn marker stays text.
    auto tokens = qi::tokenize_chat((*generador)->model, (*generador)->architecture, chat, true, "");
    if (!tokens)
        return tl::unexpected(tokens.error().to_string());
    auto cerrojo = (*generador)->state.lock();
    if (!cerrojo)
        return tl::unexpected(std::string("poisoned lock"));
    qi::GenerationState& memoria = **cerrojo;
    if (auto hecho = qi::prefill(memoria, *tokens); !hecho)
        return tl::unexpected(hecho.error().to_string());
    Envio envio{trozo, {}, 0};
    if (auto hecho = generar_tokens(**generador, memoria, o, envio); !hecho)
        return tl::unexpected(std::move(hecho.error()));
    return std::move(envio.respuesta);
}

}  // namespace

tl::expected<std::string, std::string> generar_respuesta(Estado& estado, const OpcionesGenerar& o,
                                                         std::string_view prompt, SumideroTrozo trozo,
                                                         const AjustesGemini& ajustes) {
    if (o.motor == "local")
        return responder_en_local(estado, o, prompt, trozo);
    if (o.motor == "gemini")
        return responder_con_gemini(estado, o, prompt, trozo, ajustes);
    if (o.motor == "prueba")
        return responder_de_prueba(estado, prompt, trozo);
    return tl::unexpected(std::string(kSinMotorRespuesta));
}

}  // namespace vasmir
