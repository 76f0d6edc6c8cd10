// The answer and judging commands: `generar` streams the pieces of an answer over its channel and answers the
// whole text; `juzgar` chooses the judge engine on the exact bytes of `motor` and writes the verdict with
// the support as the shortest text of its 32-bit value.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vasmir/cuerpos_modelos.hpp"
#include "vasmir/juicio.hpp"
#include "vasmir/registro_modelos.hpp"
#include "vasmir/respuestas.hpp"

namespace vasmir {

std::string texto_veredicto(const Veredicto& v) {
    return "{\"supported\":" + base::shortest_float(v.supported) +
           ",\"label\":" + base::compact_json(base::Json(v.label)) + "}";
}

Resultado generar_bloqueante(Estado& estado, const std::string& prompt, const OpcionesGenerar& o, Canal& canal) {
    auto texto = generar_respuesta(estado, o, prompt, [&canal](std::string_view trozo) { enviar_trozo(canal, trozo); });
    if (!texto)
        return tl::unexpected(std::move(texto.error()));
    return Valor(base::Json(std::move(*texto)));
}

Resultado juzgar_bloqueante(Estado& estado, const std::string& afirmacion, const std::string& pasaje,
                            const std::string& motor) {
    tl::expected<Veredicto, std::string> veredicto;
    if (motor == "local") {
        auto registro = gestor_modelos(estado);
        if (!registro)
            return tl::unexpected(std::move(registro.error()));
        veredicto = juzgar_local(**registro, afirmacion, pasaje);
    } else if (motor == "gemini") {
        // The key's lock is held only while the key is copied, never during the call.
        const std::optional<std::string> clave = *tomar(estado.clave_gemini, "clave_gemini");
        if (!clave)
            return tl::unexpected(std::string("Falta la clave de Gemini."));
        veredicto = juzgar_con_gemini(*clave, afirmacion, pasaje);
    } else if (motor == "prueba") {
        veredicto = juzgar_por_solapamiento(afirmacion, pasaje);
    } else {
        return tl::unexpected(std::string(kSinJuez));
    }
    if (!veredicto)
        return tl::unexpected(std::move(veredicto.error()));
    return Valor::texto(texto_veredicto(*veredicto));
}

}  // namespace vasmir
