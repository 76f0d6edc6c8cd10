// Answer generation: the answer to a prompt from the local language model, from Gemini's streaming endpoint
// or from the deterministic test engine, sent in pieces as it grows.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vasmir/estado.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/opciones.hpp"

namespace vasmir {

// The failure of an engine word that names no engine here (and of "prueba" outside test mode).
inline constexpr std::string_view kSinMotorRespuesta =
    "En este dispositivo no hay modelo de lenguaje local: usa Gemini con tu clave.";

// Answers `prompt` with the engine `o.motor` names ("local", "gemini" or "prueba", exact bytes). Each piece
// of the answer goes to `trozo` as soon as it is safe to show; the pieces joined equal the answer returned
// (the test engine's pieces are decoded leniently, its answer is whole). The result is the whole answer or
// one error text. `ajustes` reach the Gemini client (the tests shorten its limit).
tl::expected<std::string, std::string> generar_respuesta(Estado& estado, const OpcionesGenerar& o,
                                                         std::string_view prompt, SumideroTrozo trozo,
                                                         const AjustesGemini& ajustes = {});

}  // namespace vasmir
