// The instant the process started, set once by the program before anything else.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace vasmir {

// A monotonic instant that can be set once; later attempts to set it change nothing.
class InstanteUnico {
public:
    // Sets the instant to now; false when it was already set.
    bool fijar();
    // The instant, or nothing while it is unset.
    std::optional<std::chrono::steady_clock::time_point> leer() const;

private:
    std::atomic<std::chrono::steady_clock::rep> ticks_{0};
    std::atomic<bool> reservado_{false};
    std::atomic<bool> fijado_{false};
};

// When the process started; the program sets it first. While it is unset `iniciar` skips its measurement.
extern InstanteUnico INICIO_PROCESO;

}  // namespace vasmir
