// The key commands: `estado_clave`, `guardar_clave` and `borrar_clave` over the Gemini key in `Estado` and in
// the credential store.
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vasmir/cuerpos_modelos.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/llavero.hpp"

namespace vasmir {

Resultado estado_clave_bloqueante(Estado& estado) {
    // The key's lock, then the persisted flag's, always in this order.
    auto clave = tomar(estado.clave_gemini, "clave_gemini");
    auto persistida = tomar(estado.clave_persistida, "clave_persistida");
    if (!clave->has_value())
        return Valor(base::Json("ninguna"));
    return Valor(base::Json(*persistida ? "llavero" : "memoria"));
}

Resultado guardar_clave_bloqueante(Estado& estado, const std::string& clave, bool persistir) {
    const std::string recortada(base::trim_white_space(clave));
    // The key travels in a request header exactly as held: a byte that cannot (an inner tab, a non-ASCII
    // space) would make every later call fail or be cut, so such a key is refused before anything changes.
    if (!recortada.empty() && !clave_gemini_valida(recortada))
        return tl::unexpected(std::string(kClaveNoValida));

    // The credential store first, with no lock held; a failed store changes nothing.
    if (persistir) {
        if (auto guardada = guardar_clave_llavero(recortada); !guardada)
            return tl::unexpected(std::move(guardada.error()));
    } else {
        borrar_clave_llavero();
    }
    {
        auto en_memoria = tomar(estado.clave_gemini, "clave_gemini");
        *en_memoria = recortada.empty() ? std::nullopt : std::optional<std::string>(recortada);
    }
    *tomar(estado.clave_persistida, "clave_persistida") = persistir;
    // Query vectors computed under the previous key are not reused.
    tomar(estado.cache_clave, "cache_clave")->clear();
    return Valor(base::Json(nullptr));
}

Resultado borrar_clave_bloqueante(Estado& estado) {
    borrar_clave_llavero();
    tomar(estado.clave_gemini, "clave_gemini")->reset();
    *tomar(estado.clave_persistida, "clave_persistida") = false;
    return Valor(base::Json(nullptr));
}

}  // namespace vasmir
