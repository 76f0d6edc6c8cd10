// Fuzz target: the overlap judge on any claim and passage. Its verdict must be the share of the claim's words
// (as `conjunto_de_palabras` gives them) that the passage holds, with the label that share calls for; the
// sanitizers catch any read or write outside a buffer on the way.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vasmir/solapamiento.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The claim first (up to a backslash that is not doubled), the passage the rest; each in a buffer of its
    // own size.
    FuzzedDataProvider entrada(data, size);
    const std::string afirmacion = entrada.ConsumeRandomLengthString();
    const std::vector<char> pasaje = entrada.ConsumeRemainingBytes<char>();
    const std::string_view vista(pasaje.data(), pasaje.size());

    const vasmir::Veredicto v = vasmir::juzgar_por_solapamiento(afirmacion, vista);

    // The same share from the two word sets.
    const std::set<std::string> de_afirmacion = vasmir::conjunto_de_palabras(afirmacion);
    float parte = 0.0F;
    if (!de_afirmacion.empty()) {
        const std::set<std::string> de_pasaje = vasmir::conjunto_de_palabras(vista);
        std::vector<std::string> comunes;
        std::set_intersection(de_afirmacion.begin(), de_afirmacion.end(), de_pasaje.begin(), de_pasaje.end(),
                              std::back_inserter(comunes));
        parte = static_cast<float>(comunes.size()) / static_cast<float>(de_afirmacion.size());
    }
    if (v.supported != parte || v.label != (parte > 0.6F ? "APOYO_DIRECTO" : "CONTEXTO"))
        std::abort();
    return 0;
}
