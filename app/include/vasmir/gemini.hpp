// The application's one road to the Gemini REST API: an authenticated POST per call to the origin that
// QORV_GEMINI_ORIGIN names (the public API by default), and the batch embeddings of "gemini-embedding-2".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace vasmir {

// The origin of the public Gemini API, used when QORV_GEMINI_ORIGIN is unset or empty.
inline constexpr std::string_view kOrigenGeminiPublico = "https://generativelanguage.googleapis.com";
// The environment variable that names another origin, read on each call.
inline constexpr const char* kVariableOrigenGemini = "QORV_GEMINI_ORIGIN";
// One limit over a whole call: connection, request, head and body.
inline constexpr std::chrono::milliseconds kLimiteGemini{120000};
// The most a body read whole may hold.
inline constexpr std::size_t kMaxRespuestaGemini = std::size_t{32} << 20;

// The embedding model, its batch size and the longest text it is sent, in Unicode scalar values.
inline constexpr std::string_view kModeloVectoresGemini = "gemini-embedding-2";
inline constexpr std::size_t kLoteVectoresGemini = 100;
inline constexpr std::size_t kMaxCaracteresVectorGemini = 24000;

// Hooks for the tests: a shorter limit and a certificate bundle trusted besides the system's.
struct AjustesGemini {
    std::chrono::milliseconds limite = kLimiteGemini;
    std::string ca_extra;  // a PEM file; "" for none
};

// A call that did not complete, and the text to show for it.
struct FalloGemini {
    enum class Tipo : std::uint8_t {
        Llamada,   // nothing or an error status came back: "Gemini: " and the reason
        Lectura,   // a 2xx body broke off (the time limit included): the HTTP client's text
        Detenida,  // the reader stopped the body itself
    };
    Tipo tipo = Tipo::Llamada;
    std::string texto;
};

// Receives each piece of a 2xx body in order; false stops the call there.
using LectorGemini = std::function<bool(std::string_view)>;

// Whether a key can travel in a header exactly as it is: every byte printable ASCII (0x20 to 0x7E).
bool clave_gemini_valida(std::string_view clave);

// The origin to call for a value of QORV_GEMINI_ORIGIN: the public API for "", else the value when it is a
// scheme, a host and an optional port with nothing after, https, or http to 127.0.0.1, [::1] or localhost
// only, so that the key never travels in clear. Anything else: "Gemini: dirección no permitida: {value}".
tl::expected<std::string, std::string> origen_gemini(std::string_view valor);

// POSTs `cuerpo` (indented by two spaces) to the origin + "/v1beta/" + `ruta` with the key in
// "x-goog-api-key". A 2xx answer's status comes back once its whole body has gone to `lector`, unread here;
// any other status (a redirect included, never followed) fails with "Gemini: " and the body's
// "/error/message", or the status when there is none.
tl::expected<long, FalloGemini> llamar_gemini(std::string_view clave, std::string_view ruta, const base::Json& cuerpo,
                                              const LectorGemini& lector, const AjustesGemini& ajustes = {});

// `llamar_gemini` with the 2xx body read whole (at most `kMaxRespuestaGemini` bytes) and parsed as JSON; a
// body that is not JSON gives the parser's text.
tl::expected<base::Json, std::string> llamar_gemini_json(std::string_view clave, std::string_view ruta,
                                                         const base::Json& cuerpo, const AjustesGemini& ajustes = {});

// What an embedding is for.
enum class TareaVector : std::uint8_t { Consulta, Documento };

// One unit-length vector per text, in text order, asked for at `dims` dimensions, 100 texts to a request.
// With `tipos_de_tarea` the task goes into the request ("taskType", and "title" for documents when one is
// given); without, it goes in front of each text as a prefix.
tl::expected<std::vector<std::vector<float>>, std::string> vectorizar_con_gemini(
    std::string_view clave, const std::vector<std::string>& textos, TareaVector tarea, std::uint64_t dims,
    bool tipos_de_tarea, const std::optional<std::string>& titulo, const AjustesGemini& ajustes = {});

}  // namespace vasmir
