// Bringing a QORV file into the library: its SHA-256 as the entry id, duplicate detection, the copy into
// the data folder or the record of where it lies, the entry built from the document, and the result rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/error.hpp"
#include "qorv/reader.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/temporales.hpp"

namespace vasmir {

// One row of an import result.
struct ResultadoImportacion {
    std::string nombre;                // the display name, as the caller gave it
    bool ok = false;                   // the file is in the library after the call
    std::optional<Entrada> entrada;    // the new, present or repaired entry; absent on failure
    bool repetido = false;             // the file was already in the library
    std::optional<std::string> error;  // absent on success
    // The document was read, but the library could not take it (its data folder full, read-only, ...):
    // written as "fallo": "biblioteca", so the page says the file was not added rather than not opened.
    bool fallo_biblioteca = false;
    // The document is fine, but no folder took the temporary copy it is read from (a gzip document's
    // decompressed copy): written as "fallo": "copia", so the page says that rather than a document not opened.
    bool fallo_copia = false;

    bool operator==(const ResultadoImportacion&) const = default;
};

// The largest thumbnail image kept in an entry, and the image types a thumbnail may have.
inline constexpr std::size_t kMaxMiniatura = 96000;
inline constexpr std::string_view kTiposMiniatura[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};

// Imports one file and returns its row; it never fails as a whole (a lock left unusable by an earlier
// failure stops it abnormally). `temporal` marks a copy that the caller deletes afterwards: it is always
// copied into "ficheros". Records the measurement "importar".
ResultadoImportacion importar_fichero(Estado& estado, const std::string& ruta, const std::string& nombre,
                                      bool temporal);

// The library entry of an open document. With `previa`, `anadido`, `abierto` and `ultimaUnidad` carry over;
// without it `anadido` is now.
tl::expected<Entrada, qorv::QorvError> entrada_desde_documento(const std::string& id, const std::string& nombre,
                                                               std::uint64_t bytes, std::optional<std::string> ruta,
                                                               const qorv::Reader& reader, const Entrada* previa);

// The SHA-256 of a regular file's bytes as 64 lower-case hexadecimal digits, read in 1 MiB pieces; the
// error is the I/O error's text (or the refusal of something that is not a regular file).
tl::expected<std::string, std::string> sha256_fichero(const std::string& ruta);
// The same of the file open on `fd`, read from its start.
tl::expected<std::string, std::string> sha256_descriptor(int fd);

// A rewrite of a document kept in place (a re-vectorisation into its own file) changes the file before the
// library can name its new id. Before the file is replaced, a note "reescritura-{id}.pendiente" in the data
// folder records the entry's id and path; it goes once the library names the new id. `anotar_reescritura`
// writes it durably (the error is the I/O error's text); `olvidar_reescritura` removes it.
// The note's name is the prefix, the id and the suffix (`ruta_nota` gives its path); start-up recovery
// completes what a note records (see recuperacion.hpp).
inline constexpr std::string_view kPrefijoNota = "reescritura-";
inline constexpr std::string_view kSufijoNota = ".pendiente";
std::string ruta_nota(const std::string& datos, const std::string& id);
tl::expected<void, std::string> anotar_reescritura(const std::string& datos, const Entrada& entrada);
void olvidar_reescritura(const std::string& datos, const std::string& id);

// A copy made by a re-vectorisation takes its final name before the library names it. Before the name is
// taken, a note "copia-{id}.pendiente" in the data folder records the copy (`id` is its SHA-256); it goes once
// the library names the copy or the copy is given up. `anotar_copia` writes it durably (the error is the I/O
// error's text); `olvidar_copia` removes it.
//
// The note proves which file is the copy, since whatever is found in the data folder may come from a backup
// or a sync: the random part of the name the copy was written under, and that finished file's identity, size
// and modification time (the copy is that file renamed, so it keeps them), all known before the copy has its
// name; the entry it was made from (its folder and name give the copy's folder and name form); and the
// copy's path. Beside a document, the record of the reserved name (see temporales.hpp) still names the random
// part and the identity while the note stands, and must agree.
struct NotaCopia {
    std::string azar;    // the random part of the reserved name the copy was written under
    Huella huella;       // that file's device, inode, size and modification time
    std::string origen;  // the id of the entry the copy was made from
    std::string ruta;    // the copy's final path
};
// The note's text: the random part, "{device} {inode} {size} {time}", the entry id, each on a line of its own,
// then the path. `leer_nota_copia` gives none for a text not of that form (an older program's note, say).
std::string texto_nota_copia(const NotaCopia& nota);
std::optional<NotaCopia> leer_nota_copia(std::string_view texto);
inline constexpr std::string_view kPrefijoCopia = "copia-";
std::string ruta_nota_copia(const std::string& datos, const std::string& id);
tl::expected<void, std::string> anotar_copia(const std::string& datos, const std::string& id, const NotaCopia& nota);
void olvidar_copia(const std::string& datos, const std::string& id);

// The compact JSON of rows: nombre, ok, then entrada, repetido (only when true), error when present and
// fallo "biblioteca" when the library could not take a document it read.
base::Json serializar_resultado(const ResultadoImportacion& fila);
std::string serializar_importacion(const std::vector<ResultadoImportacion>& filas);

}  // namespace vasmir
