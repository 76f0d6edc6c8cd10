// Claim judging with the local judge, Gemini and word overlap.
#include "vasmir/juicio.hpp"

namespace vasmir {

std::set<std::string> conjunto_de_palabras(std::string_view) {
    return {};
}

tl::expected<Veredicto, std::string> juzgar_local(RegistroModelos&, std::string_view, std::string_view) {
    return tl::unexpected(std::string("No hay modelo del juez en el catálogo."));
}

tl::expected<Veredicto, std::string> juzgar_con_gemini(std::string_view, std::string_view, std::string_view,
                                                       const AjustesGemini&) {
    return tl::unexpected(std::string("Falta la clave de Gemini."));
}

Veredicto juzgar_por_solapamiento(std::string_view, std::string_view) {
    return {"CONTEXTO", 0.0F};
}

}  // namespace vasmir
