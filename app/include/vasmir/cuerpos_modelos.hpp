// The bodies of the answer, judging, model and key commands. Each runs on the blocking pool with its decoded
// arguments and answers a JSON value (or ready JSON text) or one failure text; an unusable lock of `Estado`
// throws CerrojoInutilizable.
#pragma once

#include <string>

#include "vasmir/canal.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/opciones.hpp"
#include "vasmir/resultado.hpp"

namespace vasmir {

// The failure of a judge engine word that names no engine here.
inline constexpr std::string_view kSinJuez = "En este dispositivo no hay juez local: usa Gemini con tu clave.";
// The failure of a key that could not travel in a header as it is.
inline constexpr std::string_view kClaveNoValida = "La clave de Gemini contiene caracteres no válidos.";

struct Veredicto;

// A verdict as ready JSON text {`supported`, `label`}: the support as the shortest decimal text that reads
// back as the same 32-bit float ("0.8", "1.0", "1e-7"), null when it is not finite.
std::string texto_veredicto(const Veredicto& veredicto);

// Answers and judging: the whole answer as a JSON string, its pieces sent over `canal` as they come; the
// verdict {`supported`, `label`} of the engine `motor` names (exact bytes).
Resultado generar_bloqueante(Estado& estado, const std::string& prompt, const OpcionesGenerar& o, Canal& canal);
Resultado juzgar_bloqueante(Estado& estado, const std::string& afirmacion, const std::string& pasaje,
                            const std::string& motor);

// Models: the rows of the local models that run here; a model's download with its progress over `canal`;
// a model's removal.
Resultado modelos_bloqueante(Estado& estado);
Resultado descargar_modelo_bloqueante(Estado& estado, const std::string& id, Canal& canal);
Resultado borrar_modelo_bloqueante(Estado& estado, const std::string& id);

// The Gemini key: its state ("ninguna", "memoria" or "llavero"), storing it (trimmed; in the credential
// store too when `persistir`), and removing it.
Resultado estado_clave_bloqueante(Estado& estado);
Resultado guardar_clave_bloqueante(Estado& estado, const std::string& clave, bool persistir);
Resultado borrar_clave_bloqueante(Estado& estado);

}  // namespace vasmir
