// Claim judging: whether a passage supports a claim and how it relates to it, by the local citation judge,
// by Gemini, or by the overlap of their words.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vasmir/estado.hpp"
#include "vasmir/gemini.hpp"

namespace vasmir {

// The verdict on one claim: a relation label and the probability, from 0 to 1, that the passage supports it.
struct Veredicto {
    std::string label;
    float supported = 0.0F;
};

// The words of a text: lower-cased, split at every character that is neither a letter nor a number, and
// only those of more than two characters.
std::set<std::string> conjunto_de_palabras(std::string_view texto);

// The local citation judge over a downloaded catalogue model: the loaded language model when it can judge,
// else the model chosen for judging, kept in the judge slot for the next request.
tl::expected<Veredicto, std::string> juzgar_local(RegistroModelos& registro, std::string_view afirmacion,
                                                  std::string_view pasaje);

// Gemini's verdict, asked for with `clave`. `ajustes` reach the Gemini client (the tests shorten its limit).
tl::expected<Veredicto, std::string> juzgar_con_gemini(std::string_view clave, std::string_view afirmacion,
                                                       std::string_view pasaje, const AjustesGemini& ajustes = {});

// The share of the claim's words found in the passage: "APOYO_DIRECTO" above 0.6, else "CONTEXTO".
Veredicto juzgar_por_solapamiento(std::string_view afirmacion, std::string_view pasaje);

}  // namespace vasmir
