// The bodies of the start-up, measurement, library, collection, file and annotation commands. Each runs on
// the blocking pool with its decoded arguments and answers a JSON value or one failure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vasmir/biblioteca.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/resultado.hpp"

namespace vasmir {

// Start-up and measurement.
Resultado iniciar_bloqueante(Estado& estado, bool pruebas);
Resultado ficheros_pendientes_bloqueante(Estado& estado);
Resultado medida_bloqueante(Estado& estado, const std::string& nombre, double ms,
                            const std::optional<std::string>& detalle);

// The library.
Resultado biblioteca_bloqueante(Estado& estado);
Resultado importar_bloqueante(Estado& estado, const std::vector<std::string>& rutas, Canal& canal);
Resultado importar_bytes_bloqueante(Estado& estado, const std::string& nombre, const std::vector<std::uint8_t>& datos);
Resultado quitar_bloqueante(Estado& estado, const std::string& id);
Resultado recordar_posicion_bloqueante(Estado& estado, const std::string& id, std::int64_t ord);

// Collections.
Resultado colecciones_bloqueante(Estado& estado);
Resultado guardar_coleccion_bloqueante(Estado& estado, Coleccion c);
Resultado borrar_coleccion_bloqueante(Estado& estado, const std::string& id);

// Files and annotations.
Resultado escribir_fichero_bloqueante(Estado& estado, const std::string& ruta, const std::vector<std::uint8_t>& datos);
Resultado copiar_fichero_bloqueante(Estado& estado, const std::string& id, const std::string& destino);
// The version of an entry's stored notes: the lower-case hex SHA-256 of the file's bytes while it holds notes
// this document may take, none (an empty optional) while it holds none.
using VersionNotas = std::optional<std::string>;

// The entry's stored notes: the text, or null when there are none; or, while notes files set aside from the
// entry's notes names exist, {"texto": text or null, "apartadas": [paths]}. With `version`, always
// {"texto": text or null, "version": hex or null, "apartadas": [paths]}, with "ajeno": path when a file
// beside the document that is not its notes could not be set aside (its folder takes no writes) and the
// notes live in the data folder's "anotaciones" instead. What stands at the name and cannot be taken whole as
// this document's notes (see notas.hpp; another user's file included) is set aside first, never replaced.
Resultado leer_anotaciones_bloqueante(Estado& estado, const std::string& id, bool version = false);
// Stores the entry's notes, byte for byte; null, or {"apartadas": path} when what stood at the name could not
// be taken as this document's notes and was set aside at that path first, never replaced. With `version`
// (what the caller read: the hex, or none for no notes) the save is refused with `kNotasCambiadas`, writing
// nothing, unless the notes stored now are that version; it answers {"version": hex of what it wrote} and
// "apartadas" as above. Either way a notes collection with an item that does not name this document is
// refused with `kNotasDeOtro` (see `nombran_otro_documento`).
Resultado guardar_anotaciones_bloqueante(Estado& estado, const std::string& id, const std::string& json,
                                         const std::optional<VersionNotas>& version = std::nullopt);

inline constexpr std::string_view kNotasCambiadas = "Las notas guardadas han cambiado desde que se leyeron.";
inline constexpr std::string_view kNotasDeOtro = "Las notas no nombran este documento.";

}  // namespace vasmir
