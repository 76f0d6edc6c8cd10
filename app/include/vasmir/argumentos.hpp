// The reading of a call's argument text: one pass that builds JSON values for the arguments, except the
// byte arrays of the file contents, whose elements go straight into bytes (no JSON value per byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "vasmir/memoria.hpp"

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
    std::size_t memoria_estimada = 0;  // what the values outside the byte arrays were estimated to take

    BytesLeidos* bytes_de(std::string_view clave);
    const std::vector<std::string>* claves_de(std::string_view clave) const;
};

// What an argument text may hold beyond the JSON syntax. The defaults are those of any JSON text from outside;
// a call narrows them to its body (see `limites_de_texto`).
struct LimitesArgumentos {
    std::uint64_t max_bytes = kMaxBytesDatos;            // elements of one byte array
    std::size_t max_elementos = base::kMaxJsonElements;  // values outside the byte arrays
    std::size_t max_memoria = SIZE_MAX;                  // estimated bytes of those values in memory
    std::size_t max_texto = SIZE_MAX;                    // bytes of any one string as written
};

// The most a call's argument text may hold, scaled to its length, so that no text makes a tree many times
// its own size: one value per 16 bytes of text (at least 4,096, at most `base::kMaxJsonElements`), twice
// the text's length (at least 1 MiB) in memory for them, and strings no longer than `max_texto` bytes.
LimitesArgumentos limites_de_texto(std::size_t longitud, std::size_t max_texto);

// Reads an argument text. The members named in `claves_bytes` whose value is an array are read as bytes
// (up to `limites.max_bytes` elements). Fails with the parser's message when the text is not JSON or nests
// deeper than 127 levels; with "JSON value has more than {n} elements" when the values outside those byte
// arrays pass `limites.max_elementos`; with "JSON value takes more than {n} bytes in memory" past
// `limites.max_memoria`; and, before anything is parsed, with "JSON string longer than {n} bytes" when a
// string as written passes `limites.max_texto`. A text of `kTextoGrande` or more waits for its turn: only
// two such texts are parsed at once in the process.
tl::expected<ArgumentosLeidos, std::string> leer_argumentos(std::string_view texto,
                                                            const std::vector<std::string_view>& claves_bytes,
                                                            const LimitesArgumentos& limites = {});

}  // namespace vasmir
