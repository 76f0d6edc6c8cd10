// The judges' verdict, and the overlap judge: the share of a claim's words that a passage holds. Plain text
// work over base alone (its own small library, `vasmir_solapamiento`), so that the fuzz tree builds it without
// the application core.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace vasmir {

// The verdict on one claim: a relation label and the probability, from 0 to 1, that the passage supports it.
struct Veredicto {
    std::string label;
    float supported = 0.0F;
};

// The words of a text: lower-cased, split at every character that is neither a letter nor a number, and
// only those of more than two characters.
std::set<std::string> conjunto_de_palabras(std::string_view texto);

// The share of the claim's words found in the passage: "APOYO_DIRECTO" above 0.6, else "CONTEXTO".
Veredicto juzgar_por_solapamiento(std::string_view afirmacion, std::string_view pasaje);

}  // namespace vasmir
