// Claim judging: whether a passage supports a claim and how it relates to it, by the local citation judge,
// by Gemini, or by the overlap of their words (solapamiento.hpp, with the verdict they share).
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vasmir/estado.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/solapamiento.hpp"

namespace vasmir {

// The local citation judge over a downloaded catalogue model: the loaded language model when it can judge,
// else the model chosen for judging, kept in the judge slot for the next request.
tl::expected<Veredicto, std::string> juzgar_local(RegistroModelos& registro, std::string_view afirmacion,
                                                  std::string_view pasaje);

// Gemini's verdict, asked for with `clave`. `ajustes` reach the Gemini client (the tests shorten its limit).
tl::expected<Veredicto, std::string> juzgar_con_gemini(std::string_view clave, std::string_view afirmacion,
                                                       std::string_view pasaje, const AjustesGemini& ajustes = {});

}  // namespace vasmir
