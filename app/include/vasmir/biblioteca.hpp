// The document library: its entries (`Entrada`) and collections (`Coleccion`), their JSON form, the strict
// readers of `biblioteca.json` and `colecciones.json`, and the atomic, durable write every library file
// goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "qorv/error.hpp"

namespace vasmir {

using base::Json;

// One library entry. Members in the order of its JSON form.
struct Entrada {
    std::string id;  // SHA-256 of the imported file, 64 lower-case hexadecimal digits
    std::string source_sha256;
    std::string nombre;
    std::string titulo;
    std::string autores;               // joined with "; "
    std::optional<std::int64_t> anio;  // written as null when absent
    std::string tipo;
    std::string version;
    bool legacy = false;
    std::int64_t unidades = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> espacios;
    std::optional<std::string> ruta;  // where the document lies when it was not copied into the data folder
    std::string anadido;
    std::optional<std::string> abierto;
    std::optional<std::int64_t> ultimaUnidad;
    std::optional<std::string> miniatura;  // a data: URI

    bool operator==(const Entrada&) const = default;
};

// One user collection.
struct Coleccion {
    std::string id;
    std::string nombre;
    std::vector<std::string> items;

    bool operator==(const Coleccion&) const = default;
};

// The library in memory, kept under the library lock of `Estado`.
struct Biblioteca {
    std::string datos;              // the data folder
    std::vector<Entrada> entradas;  // library order, newest import first
    std::vector<Coleccion> colecciones;
    bool copiar_ficheros = false;  // every import copies its file into "ficheros"
    // While the library that stood before this start is not known whole (its file torn, set aside or missing),
    // every save of the entries also goes to `kFicheroInterina`, ahead of the library file, so that what is
    // added meanwhile outlives a good copy put back in place of `biblioteca.json` (see `recuperar`).
    bool interina = false;
    // While `interina`: the ids the person removed meanwhile (and did not import again), and those a rewrite
    // replaced, kept in the interim file with its entries, so that a good copy put back does not bring them
    // back. Their files stay where they are until the library is known whole: the library put back may name
    // them too.
    std::vector<std::string> quitadas;
};

// Names in the data folder.
inline constexpr std::string_view kFicheroBiblioteca = "biblioteca.json";
inline constexpr std::string_view kFicheroColecciones = "colecciones.json";
// The entries of a start whose earlier library was not known whole, kept beside the library file.
inline constexpr std::string_view kFicheroInterina = "biblioteca-interina.json";
inline constexpr std::string_view kCarpetaFicheros = "ficheros";
inline constexpr std::string_view kCarpetaAnotaciones = "anotaciones";

// The answer when an entry id is not fit to become part of a path.
inline constexpr std::string_view kIdNoValido = "Identificador de entrada no válido.";

// Whether an entry id is exactly 64 lower-case hexadecimal digits, the only form that may become part of a
// path (anything else, such as "../x", could name a file outside the data folder).
bool id_valido(std::string_view id);

// The JSON object of an entry: 17 members in order, `ruta`, `abierto`, `ultimaUnidad` and `miniatura` left
// out when absent, `anio` null when absent.
Json serializar_entrada(const Entrada& entrada);
Json serializar_coleccion(const Coleccion& coleccion);

// Decodes one entry (or collection) by the strict rules: an object whose known members have the right types
// (unknown members skipped, every required member present), or an array of exactly the values in member
// order. The message says what is wrong.
tl::expected<Entrada, std::string> deserializar_entrada(const Json& value);
tl::expected<Coleccion, std::string> deserializar_coleccion(const Json& value);

// Decodes a whole library file: one JSON array in UTF-8 with nothing but JSON white space around it (no
// byte-order mark), no key given twice in an object, every element valid. Any fault refuses the whole text.
tl::expected<std::vector<Entrada>, std::string> leer_entradas(std::string_view texto);
tl::expected<std::vector<Coleccion>, std::string> leer_colecciones(std::string_view texto);

// The indented text of a file: two blanks per level, "key": value, empty arrays as "[]", no final newline.
std::string texto_biblioteca(const std::vector<Entrada>& entradas);
std::string texto_colecciones(const std::vector<Coleccion>& colecciones);

// What loading a library file at start-up found.
enum class CargaBiblioteca : std::uint8_t {
    Leida,     // there and read whole
    Ausente,   // no file at its name
    Apartada,  // it could not be read or decoded, and was renamed aside (see `cargar_entradas`)
    Retenida,  // it could not be read or decoded, nor renamed aside: it stays at its name
};

// The ending a library file set aside takes after its name: "biblioteca.json.roto-{UTC time}".
inline constexpr std::string_view kSufijoApartada = ".roto-";
// The second name each library file that stood before a save keeps until the save is done, to be put back
// should the save fail after its rename: "biblioteca.json.anterior", "biblioteca-interina.json.anterior",
// "colecciones.json.anterior".
inline constexpr std::string_view kSufijoAnterior = ".anterior";

// Loads a library file at start-up. A missing file is an empty list. A file that cannot be read or decoded
// is renamed aside (its name, ".roto-" and the UTC time) so that the next save cannot destroy it, a line
// saying so goes to standard error, and the list starts empty.
std::vector<Entrada> cargar_entradas(const std::string& datos);
// The same, with `carga` set to what was found (start-up recovery needs to know whether what the library
// named is known).
std::vector<Entrada> cargar_entradas(const std::string& datos, CargaBiblioteca& carga);
std::vector<Coleccion> cargar_colecciones(const std::string& datos);
std::vector<Coleccion> cargar_colecciones(const std::string& datos, CargaBiblioteca& carga);
// What the interim file holds: the entries, and the ids removed while the library was not known whole. Its
// text is the library's (an array of entries) while nothing was removed, else an object {"entradas": [...],
// "quitadas": [...]}.
struct ContenidoInterina {
    std::vector<Entrada> entradas;
    std::vector<std::string> quitadas;
};

// The text of `kFicheroInterina` for the library (see `ContenidoInterina`).
std::string texto_interina(const Biblioteca& biblioteca);

// Loads `kFicheroInterina` as `cargar_entradas` loads the library (an unreadable one is set aside), except
// that a link at its name is never followed: the program only ever renames a file of its own there, so a link
// is a file not read whole and is set aside (the link itself, its target untouched). `leido` is set to the
// identity of the very file read. Either form of its text is read; a removed id that is not an entry id makes
// it a file not read whole.
ContenidoInterina cargar_interina(const std::string& datos, CargaBiblioteca& carga, base::FileIdentity& leido);

// Rewrites `biblioteca.json` (or `colecciones.json`) from the list in memory. The caller holds the library
// lock. The error is the I/O error's display text; a full data folder is named with its free space. The
// library's save is `preparar_guardado` and `colocar` at once: while the library is `interina` both files are
// written and flushed before either is renamed, the interim file renamed first, and a failure of either is the
// save's and leaves both as they were (see `GuardadoPreparado::colocar`, which places the collections too).
tl::expected<void, std::string> guardar_biblioteca(const Biblioteca& biblioteca);
tl::expected<void, std::string> guardar_colecciones(const Biblioteca& biblioteca);

// A save of `biblioteca.json` (or `colecciones.json`) made ready ahead of a step that must not be followed by a
// failing write: the new text written and flushed to its temporary, still held. `colocar` renames it over the
// library file, which needs no space; dropped unplaced, it is removed and the library file stays as it was.
class GuardadoPreparado {
public:
    explicit GuardadoPreparado(base::SaveTemporary temporal, std::string destino,
                               std::optional<base::SaveTemporary> interina = std::nullopt)
        : temporal_(std::move(temporal)), destino_(std::move(destino)), interina_(std::move(interina)) {}
    // The error is the I/O error's display text. An `interina` library's text, made ready too, is placed at
    // `kFicheroInterina` first: a stop between the two renames leaves that file ahead of the library, and the
    // next start takes what it holds (the command never answered). Should a later step fail (the library's
    // rename, or the flush of the folder after either rename, which leaves the new text at the name), each file
    // that stood before is put back (it was kept under a second name, `kSufijoAnterior`), so that a failure
    // answered leaves both files as they were, at the next start and after a put-back alike.
    tl::expected<void, std::string> colocar();

private:
    base::SaveTemporary temporal_;
    std::string destino_;
    std::optional<base::SaveTemporary> interina_;  // the same text for `kFicheroInterina`, while `interina`
};

// Writes and flushes the library's text for `biblioteca.json` without putting it in place. The caller holds
// the library lock until the result is placed or dropped. The error is the I/O error's display text; a full
// data folder is named with its free space.
tl::expected<GuardadoPreparado, std::string> preparar_guardado(const Biblioteca& biblioteca);

// The temporary name of an atomic write: the file name's extension followed by ".tmp" ("biblioteca.json"
// through "biblioteca.json.tmp"); "x" stands for the extension when the name has no dot, when its only dot
// is its first character, or when the extension is not valid UTF-8 ("notas" through "notas.x.tmp").
std::string ruta_temporal(std::string_view destino);

// Writes the bytes to `destino` atomically and durably through `ruta_temporal(destino)`: a stale temporary
// is unlinked, the new one created exclusively (never through a link), written, flushed, renamed over the
// target, and the folder flushed; the temporary is removed on failure. The error is the I/O error's text; a
// full folder (the target's) is named with the free space it has once the temporary is gone.
tl::expected<void, std::string> escribir_atomico(const std::string& destino, std::string_view bytes);

// The display text of an error met writing in `carpeta`, naming the folder and what is wrong with it: full (or
// over quota), with the space free there, "No hay espacio suficiente en {carpeta} ({n} bytes disponibles): No
// space left on device (os error 28)"; read-only, "La carpeta {carpeta} es de solo lectura: Read-only file
// system (os error 30)"; not writable for the program, "No hay permiso para escribir en la carpeta {carpeta}:
// ..."; gone, "La carpeta {carpeta} no existe: No such file or directory (os error 2)". Any other error as
// `base::os_error_text` gives it.
std::string texto_error_io_en(int err, const std::string& carpeta);

// The beginning of the text of a document that could not be opened because no folder took the temporary
// copy it is read from (a gzip document's decompressed copy): the document is fine, the folder is not.
inline constexpr std::string_view kSinCopiaTemporal = "No se pudo escribir la copia temporal del documento: ";

// The display text of a document that could not be opened: when no folder took its temporary copy,
// `kSinCopiaTemporal` followed by the first folder tried with its fault as `texto_error_io_en` names it; else
// the format error's display text.
std::string texto_error_documento(const qorv::QorvError& e);

// The display text of an error met opening the file at `ruta` to read it, naming what the person can look
// for: a file gone from a folder that is there, "No encuentro el fichero: {ruta}"; its folder gone, as
// `texto_error_io_en` names a folder that does not exist; a file the program may not read, "No hay permiso
// para leer {ruta}: Permission denied (os error 13)". Any other error as `base::os_error_text` gives it.
std::string texto_error_lectura(int err, const std::string& ruta);

namespace ganchos {
// The time a re-vectorisation stamps on its new space (as `now_timestamp` writes it). A test fixes it, so that
// two runs write the same bytes. Empty in the program: the system clock.
inline std::function<std::string()> reloj;
}  // namespace ganchos

}  // namespace vasmir
