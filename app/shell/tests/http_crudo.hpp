// A plain HTTP/1.1 client over a socket for the shell's tests: the request goes out exactly as written (any
// Host, Origin or none), and the answer is read to the end of the connection and split into its parts.
#pragma once

#include <cstdint>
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

// A request with the usual headers: Host "127.0.0.1:{port}", Connection: close, the given extra header lines
// (each ending in "\r\n") and a body with its content-length when not empty or when the method is POST.
std::string peticion(std::string_view metodo, std::string_view ruta, unsigned puerto, std::string_view extra = "",
                     std::string_view cuerpo = "");

// The JSON lines of a body.
std::vector<std::string> lineas(std::string_view cuerpo);

}  // namespace shell_pruebas
