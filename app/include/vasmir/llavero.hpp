// The Gemini key in the desktop's credential store (the Secret Service, through libsecret): one password
// under service "com.brannoch.qorv-reader" and account "gemini-api-key". Every call waits a bounded time,
// so that a missing or hung session bus never stalls the program; there is no plain-text fallback.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vasmir {

inline constexpr std::string_view kServicioLlavero = "com.brannoch.qorv-reader";
inline constexpr std::string_view kCuentaLlavero = "gemini-api-key";

// How long a call to the credential store may take before it is given up.
inline constexpr std::chrono::milliseconds kEsperaLlavero{3000};

// What one read of the credential store learnt: whether a Secret Service answered within the wait (an
// answer without an entry counts), and the stored key, if any.
struct LecturaLlavero {
    bool respondio = false;
    std::optional<std::string> clave;
};

// Reads the entry: a non-empty password is the key, unchanged. No key for an empty password or a missing
// entry (the store answered), nor for a store that does not answer within `espera` or fails (it did not).
LecturaLlavero consultar_llavero(std::chrono::milliseconds espera = kEsperaLlavero);

// The stored key alone, as `consultar_llavero` reads it.
std::optional<std::string> leer_clave_llavero(std::chrono::milliseconds espera = kEsperaLlavero);

// Stores the key as the entry's password, creating or replacing it; the error is "llavero: " followed by
// the store's text.
tl::expected<void, std::string> guardar_clave_llavero(const std::string& clave,
                                                      std::chrono::milliseconds espera = kEsperaLlavero);

// Deletes the entry; a missing entry or an unreachable store is not reported.
void borrar_clave_llavero(std::chrono::milliseconds espera = kEsperaLlavero);

}  // namespace vasmir
