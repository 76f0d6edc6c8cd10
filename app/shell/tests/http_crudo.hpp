// A plain HTTP/1.1 client over a socket for the shell's tests: the request goes out exactly as written (any
// Host, Origin or none), and the answer is read to the end of the connection and split into its parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell_pruebas {

struct RespuestaHttp {
    int estado = 0;                                              // 0: no answer (the connection was closed)
    std::vector<std::pair<std::string, std::string>> cabeceras;  // in the order received
    std::string cuerpo;                                          // chunked bodies joined

    // The values of a header (any letter case).
    std::vector<std::string> todas(std::string_view nombre) const;
    // Its one value, or none.
    std::optional<std::string> cabecera(std::string_view nombre) const;
};

// Sends `peticion` (the whole request text, body included) to 127.0.0.1:`puerto` and reads the answer.
RespuestaHttp enviar(unsigned puerto, std::string_view peticion);

// Sends `cabeza` (the request line and headers, blank line included), then, from another thread while the
// answer is read, the pieces `cuerpo` hands out until it hands out an empty one (or the server stops
// taking them). Every wait for the server is limited to `espera`: an answer that does not come in time
// leaves `estado` 0.
RespuestaHttp enviar_por_partes(unsigned puerto, std::string_view cabeza, std::function<std::string()> cuerpo,
                                std::chrono::milliseconds espera);

// A request with the usual headers: Host "127.0.0.1:{port}", Connection: close, the given extra header lines
// (each ending in "\r\n") and a body with its content-length when not empty or when the method is POST.
std::string peticion(std::string_view metodo, std::string_view ruta, unsigned puerto, std::string_view extra = "",
                     std::string_view cuerpo = "");

// The JSON lines of a body.
std::vector<std::string> lineas(std::string_view cuerpo);

}  // namespace shell_pruebas
