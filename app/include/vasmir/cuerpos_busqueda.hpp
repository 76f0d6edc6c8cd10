// The bodies of the search, re-vectorisation and space commands, with the search pool that searches the
// documents of a library search side by side and the file names a re-vectorised document takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vasmir/canal.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/opciones.hpp"
#include "vasmir/pool.hpp"
#include "vasmir/resultado.hpp"

namespace vasmir {

// How a search with several documents in scope visits them: one after another on the caller's thread, or
// side by side on the search pool. Both give the same answer but for `ms`.
enum class Reparto { secuencial, paralelo };

// The pool the documents of a search run on: as many threads as the machine has cores, shared by every
// `buscar` call and never the command pool, so a call waiting for its documents holds up no command.
PoolBloqueante& pool_busqueda();

// `buscar`: searches every document in scope (the library when `ambito` is "biblioteca", else the one entry
// id), turns each failure or fallback into a notice, merges several documents' hits in scope order and
// records the measurement. Answers {aciertos, modo, avisos, ms}.
Resultado buscar_bloqueante(Estado& estado, const PeticionBusqueda& peticion);
Resultado buscar_bloqueante(Estado& estado, const PeticionBusqueda& peticion, Reparto reparto);

// Elapsed milliseconds as the answer's `ms`: rounded, halves away from zero; negative and NaN give 0, values
// past the range the largest.
std::uint64_t ms_redondeados(double ms);

// The largest dimension count a new space may have.
inline constexpr std::uint64_t kMaxDims = 8192;

// `revectorizar`: embeds every fragment of the entry's document into the engine's space at `dims`, writes
// the result as a new file (a copy) or over the document (`destino` "fichero"), and answers the new entry.
Resultado revectorizar_bloqueante(Estado& estado, const std::string& id, const OpcionesRevectorizar& opciones,
                                  Canal& canal);

// `espacio_de`: the space the engine would produce at `dims`, or null (also outside 1..kMaxDims).
Resultado espacio_de_bloqueante(Estado& estado, const std::string& motor, std::uint64_t dims);

// A space id fit for a file name: every ":" and "/" replaced by "-".
std::string nombre_fichero_seguro(std::string_view id);

// The base of a copy's file name: the entry's `nombre` without its trailing ".gz" and then ".qorv" endings.
std::string base_nombre(std::string_view nombre);

// The names a copy beside a document kept in place takes: the first free one of "{base} ({espacio}).qorv",
// "{base} ({espacio}) 2.qorv", ... up to `kMaxNumeroCopia`, where the base is `base_nombre` of the entry's
// `nombre` with every "/" replaced by "-" (`base_de_copia`) and `espacio` the safe space id.
inline constexpr std::uint64_t kMaxNumeroCopia = 100000;
std::string base_de_copia(std::string_view nombre);
std::string nombre_de_copia(std::string_view base, std::string_view espacio, std::uint64_t k);
// Whether `nombre` is of that form for a copy of the entry named `nombre_origen` (any space id).
bool es_nombre_de_copia(std::string_view nombre, std::string_view nombre_origen);

}  // namespace vasmir
