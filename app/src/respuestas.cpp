// Answer generation with the local, Gemini and test engines.
#include "vasmir/respuestas.hpp"

namespace vasmir {

tl::expected<std::string, std::string> generar_respuesta(Estado&, const OpcionesGenerar&, std::string_view,
                                                         SumideroTrozo, const AjustesGemini&) {
    return tl::unexpected(std::string(kSinMotorRespuesta));
}

}  // namespace vasmir
