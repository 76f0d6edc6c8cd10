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

// The beginning of the failure text of a notes file that could not be set aside (`texto_no_apartada`).
inline constexpr std::string_view kNoSePudoApartar = "No se pudo apartar ";

// What stands at a notes file's name, seen from one document.
enum class ClaseNotas {
    ausentes,   // nothing
    propias,    // a notes collection of this document
    sin_dueno,  // a notes collection no item of which names a document (none, or saved before it was known)
    ajenas,     // a notes collection whose items all belong to one other document
    ilegibles,  // anything else: not a regular file or a link, another user's, too large, not UTF-8, not JSON,
                // another shape, items of this document mixed with another's
};

struct NotasGuardadas {
    ClaseNotas clase = ClaseNotas::ausentes;
    std::string texto;  // the stored text, for `propias` and `sin_dueno`
};

// The source every note of the document with fingerprint `source_sha256` names: "qorv:sha256-" and the
// fingerprint ("qorv:" alone for a document that has none), as the reader writes it.
std::string fuente_de_notas(std::string_view source_sha256);

// Reads the notes file at `ruta` (through the bounded reader, no link followed, at most `kMaxAnotaciones`
// bytes) and says whose notes it holds for the document whose fingerprint is `source_sha256`. Only a file
// owned by the program's effective user can hold the person's notes. A collection is an object of type
// "AnnotationCollection" whose `first`.`items` is a list of objects, each with a `target` whose `source` names
// a document (an item naming none, "qorv:", goes with any).
NotasGuardadas leer_notas_guardadas(const std::string& ruta, std::string_view source_sha256);

// Whether a notes text about to be stored for the document with fingerprint `source_sha256` is a collection
// (the shape `leer_notas_guardadas` looks for) with an item that does not name that document: one naming
// another document, one naming none ("qorv:") when the document has a fingerprint, or one with no source.
// Stored, such notes would go with whichever document reads the name next. A text that is not a collection
// is not judged here.
bool nombran_otro_documento(std::string_view texto, std::string_view source_sha256);

// Renames what stands at `ruta` aside, beside it, to "{ruta}.apartado-{UTC time}" (or that name with "-2",
// "-3" ... when it is taken), never replacing a file and never following a link. The new path, or the error
// number of the rename.
tl::expected<std::string, int> apartar_notas(const std::string& ruta);

// The failure text of a notes file at `ruta` that could not be set aside for the error `err`:
// "No se pudo apartar {ruta}: " and the error as `texto_error_io_en` names it for the file's folder.
std::string texto_no_apartada(int err, const std::string& ruta);

// The notes files set aside from the entry's notes names (every name `ruta_anotaciones` may give it), in
// name order: what the reader names when the document opens until the person has seen them. The caller holds
// the library lock.
std::vector<std::string> notas_apartadas(const Biblioteca& biblioteca, const Entrada& entrada);

}  // namespace vasmir
