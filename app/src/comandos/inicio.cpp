// The write-once start instant of the process.
#include "vasmir/inicio.hpp"

namespace vasmir {

InstanteUnico INICIO_PROCESO;

bool InstanteUnico::fijar() {
    const auto ahora = std::chrono::steady_clock::now().time_since_epoch().count();
    bool esperado = false;
    // Whoever wins the flag stores the ticks; a reader sees the flag only after the ticks are stored.
    if (!reservado_.compare_exchange_strong(esperado, true))
        return false;
    ticks_.store(ahora, std::memory_order_relaxed);
    fijado_.store(true, std::memory_order_release);
    return true;
}

std::optional<std::chrono::steady_clock::time_point> InstanteUnico::leer() const {
    if (!fijado_.load(std::memory_order_acquire))
        return std::nullopt;
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(ticks_.load(std::memory_order_relaxed)));
}

}  // namespace vasmir
