// The reading of a call's argument text: one pass that builds JSON values for the arguments, except the
// byte arrays of the file contents, whose elements go straight into bytes (no JSON value per byte).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace vasmir {

// The most bytes a call may hand over in one argument (256 MiB), and the answer past it.
inline constexpr std::uint64_t kMaxBytesDatos = 268435456;
inline constexpr std::string_view kDatosDemasiadoGrandes =
    "El fichero es demasiado grande para enviarlo entero (más de 256 MiB): ábrelo desde su ruta.";

// A byte array read from the text: its bytes, how many elements it had, and whether it was refused.
struct BytesLeidos {
    std::vector<std::uint8_t> datos;
    std::uint64_t elementos = 0;
    bool demasiados = false;           // more elements than the limit (the bytes are dropped)
    std::optional<std::string> fallo;  // the detail of the first element that is not a byte
};

// The arguments once read. `objeto` holds every member (an argument text that is not an object reads as
// an empty object); a byte array read as bytes stays null there and its bytes are in `bytes`. `claves`
// lists, for every member whose value is an object, that object's keys in text order, repeats included.
struct ArgumentosLeidos {
    base::Json objeto = base::Json::object();
    std::vector<std::pair<std::string, std::vector<std::string>>> claves;
    std::vector<std::pair<std::string, BytesLeidos>> bytes;

    BytesLeidos* bytes_de(std::string_view clave);
    const std::vector<std::string>* claves_de(std::string_view clave) const;
};

// Reads an argument text. The members named in `claves_bytes` whose value is an array are read as bytes
// (up to `max_bytes` elements). Fails with the parser's message when the text is not JSON or nests deeper
// than 127 levels, and with "JSON value has more than 1000000 elements" when the values outside those byte
// arrays pass `base::kMaxJsonElements`.
tl::expected<ArgumentosLeidos, std::string> leer_argumentos(std::string_view texto,
                                                            const std::vector<std::string_view>& claves_bytes,
                                                            std::uint64_t max_bytes = kMaxBytesDatos);

}  // namespace vasmir
