// The note of a library step that changes files of "ficheros" and the library's entry list together (an
// import's copy, a removal, the rewrite of a library copy), so that start-up recovery finishes or undoes a
// step that a stop cut short, touching only the files the note proves the step made or meant to remove.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <tl/expected.hpp>

#include "base/descriptor.hpp"

namespace vasmir {

// The note "paso-{id}.pendiente" in the data folder, `id` the step's `antes`, or its `despues` when it has none.
inline constexpr std::string_view kPrefijoPaso = "paso-";

// A file of "ficheros" that a step makes or removes, as it was when noted: its name there, its identity, and
// its size and modification time, which tell it from a later file that was given the same inode number.
struct FicheroPaso {
    std::string nombre;  // "{id}.qorv" or "{id}.qorva.json", the id one of the step's two
    base::FileIdentity identidad;
    std::uint64_t bytes = 0;
    std::int64_t modificado = 0;  // nanoseconds since the epoch
};

// A step: the entry id the library names while the step has not taken effect (`antes`), the one it names
// once it has (`despues`); either may be empty, not both. The files named after `antes` go when the step has
// taken effect, those named after `despues` when it has not.
struct Paso {
    std::string antes;
    std::string despues;
    std::vector<FicheroPaso> ficheros;
};

// The note's path for a step.
std::string ruta_paso(const std::string& datos, const Paso& paso);

// Writes the note durably, before the step changes anything; the I/O error's text on failure.
tl::expected<void, std::string> anotar_paso(const std::string& datos, const Paso& paso);

// Removes the note once the step is finished or given up.
void olvidar_paso(const std::string& datos, const Paso& paso);

// The text of a note, and the step read back from it: none when the text is not exactly of that form (ids of
// 64 lower-case hexadecimal digits or "-", file names of the step's ids only).
std::string texto_paso(const Paso& paso);
std::optional<Paso> leer_paso(std::string_view texto);

// Adds to `paso` the file open on `fd` under the name `nombre` it will have in "ficheros"; the error number
// when its status cannot be read.
int anotar_descriptor(Paso& paso, std::string nombre, int fd);

// Adds to `paso` the regular file `nombre` of "ficheros" as it is now, reached without following a link
// (neither the folder nor the name), when there is one.
void anotar_fichero(const std::string& datos, Paso& paso, const std::string& nombre);

// Whether a file's status is that of the file noted.
bool es_el_anotado(const FicheroPaso& fichero, const struct stat& st);

}  // namespace vasmir
