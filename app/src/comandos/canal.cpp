// Progress records, text pieces and the download-progress throttle, written into a call's channel.
#include "vasmir/canal.hpp"

#include <cstdint>
#include <utility>

#include "base/json.hpp"

namespace vasmir {

namespace {

// Whole milliseconds from `desde` to `hasta`; 0 when the clock reads earlier.
std::uint64_t ms_entre(std::chrono::steady_clock::time_point desde, std::chrono::steady_clock::time_point hasta) {
    if (hasta <= desde)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(hasta - desde).count());
}

}  // namespace

std::string texto_progreso(const Progreso& progreso) {
    base::Json j = base::Json::object();
    j["fase"] = progreso.fase;
    j["hecho"] = progreso.hecho;
    j["total"] = progreso.total;
    if (progreso.detalle)
        j["detalle"] = *progreso.detalle;
    return base::compact_json(j);
}

bool Canal::enviar(std::string_view mensaje) {
    if (!escritor_)
        return false;
    bool escrito = false;
    try {
        escrito = escritor_(id_, siguiente_, mensaje);
    } catch (...) {
        // A channel whose page has gone away fails its writes; the command carries on all the same.
        escrito = false;
    }
    if (escrito)
        ++siguiente_;
    return escrito;
}

bool emitir_progreso(Canal& canal, Progreso progreso) {
    return canal.enviar(texto_progreso(progreso));
}

void enviar_trozo(Canal& canal, std::string_view trozo) {
    canal.enviar(base::compact_json(base::Json(std::string(trozo))));
}

EstadoAviso EstadoAviso::nuevo(Reloj reloj) {
    EstadoAviso estado;
    estado.reloj = std::move(reloj);
    estado.ultimo = estado.ahora() - std::chrono::seconds(1);
    return estado;
}

std::chrono::steady_clock::time_point EstadoAviso::ahora() const {
    return reloj ? reloj() : std::chrono::steady_clock::now();
}

void avisar_descarga(EstadoAviso& estado, Canal& canal, const AvisoDescarga& aviso) {
    if (aviso.hecho != aviso.total && ms_entre(estado.ultimo, estado.ahora()) < 200)
        return;
    estado.ultimo = estado.ahora();
    emitir_progreso(canal, Progreso{"descargar", aviso.hecho, aviso.total, aviso.archivo});
}

}  // namespace vasmir
