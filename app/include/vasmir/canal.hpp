// Channels of one command call: progress records and text pieces that a body sends while it runs, each
// reaching the front end with its position; and the rate limit of download progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vasmir {

// One progress record: the stage, units done and units in all, and what is being worked on.
struct Progreso {
    std::string fase;
    std::uint64_t hecho = 0;
    std::uint64_t total = 0;
    std::optional<std::string> detalle;
};

// The compact JSON text of a record: keys `fase`, `hecho`, `total`, then `detalle` only when present.
std::string texto_progreso(const Progreso& progreso);

// A per-call channel, named by the front end as "__CHANNEL__:{id}". Each message takes the next position
// (0, 1, 2, ...); the frame sends the end mark with the position after the last message once the body has
// finished. Writing never waits for the page; a failed write is reported and otherwise ignored.
class Canal {
public:
    // Where the messages go: (channel id, position, compact JSON text) → whether the write succeeded.
    using Escritor = std::function<bool(std::uint64_t id, std::uint64_t indice, std::string_view mensaje)>;

    Canal(std::uint64_t id, Escritor escritor) : id_(id), escritor_(std::move(escritor)) {}

    std::uint64_t id() const { return id_; }
    // The position the next message (or the end mark) takes.
    std::uint64_t siguiente() const { return siguiente_; }

    // Writes one message, already compact JSON text; false when the write failed. Only a message written
    // takes up its position: the page holds back every message after a missing position, so a position
    // given to a message that never arrived would stall the rest of the channel and its end mark.
    bool enviar(std::string_view mensaje);

private:
    std::uint64_t id_;
    Escritor escritor_;
    std::uint64_t siguiente_ = 0;
};

// Sends one progress record into the channel; false when the write failed (callers carry on).
bool emitir_progreso(Canal& canal, Progreso progreso);

// Sends one piece of generated text as a JSON string; a failed write is ignored.
void enviar_trozo(Canal& canal, std::string_view trozo);

// One download notice as the command layer sees it: the catalogue path of the file being fetched, the
// bytes of the whole model fetched so far and the model's total.
struct AvisoDescarga {
    std::string archivo;
    std::uint64_t hecho;
    std::uint64_t total;
};

// The throttle of download progress: the instant the last record was sent, and the clock it reads (the
// steady clock; tests give a fake one).
struct EstadoAviso {
    using Reloj = std::function<std::chrono::steady_clock::time_point()>;

    std::chrono::steady_clock::time_point ultimo;
    Reloj reloj;

    // A throttle whose last record counts as sent one second before now, so the first notice goes out.
    static EstadoAviso nuevo(Reloj reloj = {});
    std::chrono::steady_clock::time_point ahora() const;
};

// Sends a "descargar" record for the notice when 200 ms or more have passed since the last one sent, or
// when the whole model is done; at most one record per call.
void avisar_descarga(EstadoAviso& estado, Canal& canal, const AvisoDescarga& aviso);

}  // namespace vasmir
