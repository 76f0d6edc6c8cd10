// The notes files of the library's documents as stored: whose notes a file holds (a notes file belongs to one
// document, by its source fingerprint), setting aside one that cannot be taken as a document's notes, and
// finding the files set aside so that the reader can name them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vasmir/biblioteca.hpp"

namespace vasmir {

// The ending a notes file set aside takes after its name: "{name}.apartado-{UTC time}".
inline constexpr std::string_view kSufijoApartadas = ".apartado-";

// What stands at a notes file's name, seen from one document.
enum class ClaseNotas {
    ausentes,   // nothing
    propias,    // a notes collection of this document
    sin_dueno,  // a notes collection no item of which names a document (none, or saved before it was known)
    ajenas,     // a notes collection whose items all belong to one other document
    ilegibles,  // anything else: not a regular file or a link, too large, not UTF-8, not JSON, another shape
};

struct NotasGuardadas {
    ClaseNotas clase = ClaseNotas::ausentes;
    std::string texto;  // the stored text, for `propias` and `sin_dueno`
};

// The source every note of the document with fingerprint `source_sha256` names: "qorv:sha256-" and the
// fingerprint ("qorv:" alone for a document that has none), as the reader writes it.
std::string fuente_de_notas(std::string_view source_sha256);

// Reads the notes file at `ruta` (through the bounded reader, no link followed, at most `kMaxAnotaciones`
// bytes) and says whose notes it holds for the document whose fingerprint is `source_sha256`. A collection is
// an object of type "AnnotationCollection" whose `first`.`items` is a list of objects, each with a `target`
// whose `source` names a document (an item naming none, "qorv:", goes with any).
NotasGuardadas leer_notas_guardadas(const std::string& ruta, std::string_view source_sha256);

// Renames what stands at `ruta` aside, beside it, to "{ruta}.apartado-{UTC time}" (or that name with "-2",
// "-3" ... when it is taken), never replacing a file and never following a link. The new path, or the I/O
// error's text naming the folder.
tl::expected<std::string, std::string> apartar_notas(const std::string& ruta);

// The notes files set aside from the entry's notes names (every name `ruta_anotaciones` may give it), in
// name order: what the reader names when the document opens until the person has seen them. The caller holds
// the library lock.
std::vector<std::string> notas_apartadas(const Biblioteca& biblioteca, const Entrada& entrada);

}  // namespace vasmir
