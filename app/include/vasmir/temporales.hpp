// The program's temporary files in one table (where each kind lies, how it is named, what a library makes
// beside it), the one maker every writer uses, and what the start-up sweep needs to know a leftover of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <tl/expected.hpp>

#include "base/durable_file.hpp"

namespace vasmir {

// Where a kind of temporary lies.
enum class Lugar : std::uint8_t {
    Datos,        // the data folder itself
    Ficheros,     // the library folder "ficheros"
    Anotaciones,  // the folder "anotaciones"
    Registros,    // the folder "temporales", which records the temporaries made outside the data folder
    Fuera,        // a folder of the user's (beside a document, where an export goes): each one recorded
};

// What stands between a kind's prefix and suffix.
enum class Medio : std::uint8_t {
    Azar,  // 32 lower-case hexadecimal digits: 128 random bits drawn for each file
    Id,    // an entry id (the fixed temporary of a library file written atomically)
    Nada,  // nothing: one fixed name
};

// The kinds, in the order of `kTemporales`.
enum class Temporal : std::uint8_t {
    Importacion,         // the bytes `importar_bytes` was handed
    Copia,               // an import's copy on its way into "ficheros"
    Revectorizado,       // a re-vectorised document written in "ficheros"
    RevectorizadoJunto,  // a re-vectorised document written beside a document kept in place
    Guardado,            // a file written where the user chose (an export, the notes beside a document)
    Biblioteca,          // the atomic writes of the library's own files (`escribir_atomico`)
    Colecciones,
    Interina,      // the entries kept beside the library while it is not known whole
    PuertoServir,  // the port remembered by `--servir` ("puerto-servir")
    NotaReescritura,
    NotaCopia,
    NotaPaso,
    NotasFicheros,
    NotasAnotaciones,
    Registro,
};

// One kind of temporary.
struct TipoTemporal {
    Temporal tipo;         // its kind: rows stand in the enum's order
    std::string_view uso;  // the writer that makes it
    Lugar lugar;
    std::string_view prefijo;
    Medio medio;
    std::string_view sufijo;
    std::string_view companero;  // the ending of a file a library makes beside it ("-journal"), or ""
};

// The table. SQLite writes the document saved into a re-vectorised temporary through its name, and keeps its
// rollback journal beside it while it does: that journal is the temporary's companion. In the data folder's own
// folders it goes with the temporary; beside a document of the person's the temporary makes it and its record
// holds it (`TemporalPropio::hacer_companero`), and it goes only as the record proves it.
inline constexpr TipoTemporal kTemporales[] = {
    {Temporal::Importacion, "importar_bytes", Lugar::Datos, ".import-", Medio::Azar, ".qorv", ""},
    {Temporal::Copia, "importar (copia)", Lugar::Ficheros, ".importando-", Medio::Azar, ".tmp", ""},
    {Temporal::Revectorizado, "revectorizar", Lugar::Ficheros, ".nuevo-", Medio::Azar, ".qorv", "-journal"},
    {Temporal::RevectorizadoJunto, "revectorizar (junto)", Lugar::Fuera, ".nuevo-", Medio::Azar, ".qorv", "-journal"},
    {Temporal::Guardado, "escribir en ruta elegida", Lugar::Fuera, ".vasmir-guardar-", Medio::Azar, ".tmp", ""},
    {Temporal::Biblioteca, "biblioteca.json", Lugar::Datos, "biblioteca.json", Medio::Nada, ".tmp", ""},
    {Temporal::Colecciones, "colecciones.json", Lugar::Datos, "colecciones.json", Medio::Nada, ".tmp", ""},
    {Temporal::Interina, "biblioteca-interina.json", Lugar::Datos, "biblioteca-interina.json", Medio::Nada, ".tmp", ""},
    {Temporal::PuertoServir, "puerto de --servir", Lugar::Datos, "puerto-servir", Medio::Nada, ".tmp", ""},
    {Temporal::NotaReescritura, "nota de reescritura", Lugar::Datos, "reescritura-", Medio::Id, ".pendiente.tmp", ""},
    {Temporal::NotaCopia, "nota de copia", Lugar::Datos, "copia-", Medio::Id, ".pendiente.tmp", ""},
    {Temporal::NotaPaso, "nota de paso", Lugar::Datos, "paso-", Medio::Id, ".pendiente.tmp", ""},
    {Temporal::NotasFicheros, "anotaciones (ficheros)", Lugar::Ficheros, "", Medio::Id, ".qorva.json.tmp", ""},
    {Temporal::NotasAnotaciones, "anotaciones", Lugar::Anotaciones, "", Medio::Id, ".qorva.json.tmp", ""},
    {Temporal::Registro, "registro de temporal", Lugar::Registros, "", Medio::Azar, ".registro.tmp", ""},
};

// Whether the table holds one row per kind, each at its kind's place in the enum's order.
constexpr bool tabla_en_orden() {
    if (std::size(kTemporales) != static_cast<std::size_t>(Temporal::Registro) + 1)
        return false;
    for (std::size_t i = 0; i < std::size(kTemporales); ++i) {
        if (static_cast<std::size_t>(kTemporales[i].tipo) != i)
            return false;
    }
    return true;
}
static_assert(tabla_en_orden(), "kTemporales: one row per kind, in the enum's order");

// The folder of the records, in the data folder, and the ending of a record ("{azar}.registro").
inline constexpr std::string_view kCarpetaRegistros = "temporales";
inline constexpr std::string_view kSufijoRegistro = ".registro";

const TipoTemporal& tipo_de(Temporal tipo);

// The folder of a kind that lies in the data folder's own folders ("" for `Lugar::Fuera`).
std::string carpeta_de_lugar(const std::string& datos, Lugar lugar);

// The random part when `nombre` is of the form of `tipo` (prefix, middle, suffix; the companion's ending too
// when `con_companero`); "" for a fixed name; none when it is not of that form.
std::optional<std::string_view> medio_de(const TipoTemporal& tipo, std::string_view nombre, bool con_companero);

// Opens the folder `ruta` (absolute) from the root one component at a time, never through a link: a component
// that is a link or not a folder gives ENOTDIR (or ELOOP), and an empty, "." or ".." component EINVAL (a path
// the program writes has none). A path descriptor of the folder (for the *at calls), or the error number.
tl::expected<base::Descriptor, int> abrir_carpeta_sin_enlaces(std::string_view ruta);

// Opens one of the data folder's own folders (`lugar` other than `Lugar::Fuera`; the data folder itself as it
// is configured). A link or a file in the place of "ficheros", "anotaciones", "temporales" (or "recuperados",
// see recuperacion.hpp) is refused, so that nothing below it is touched; so is an absent folder. Either gives
// none, silently: a start says once which of its folders are not real ones (`decir_carpetas_no_reales`),
// however often its steps reach for them.
std::optional<base::Descriptor> abrir_carpeta_propia(const std::string& datos, Lugar lugar);
// The same for the folder `nombre` of the data folder.
std::optional<base::Descriptor> abrir_carpeta_propia(const std::string& datos, std::string_view nombre);

// One line on standard error for each of the folders `nombres` of the data folder that is there but is not a
// real folder (a link, a file): start-up touches nothing through it.
void decir_carpetas_no_reales(const std::string& datos, std::initializer_list<std::string_view> nombres);

// A file's identity as the program's records and notes write it, "{device} {inode}"; `leer_identidad` gives
// none for a text not of exactly that form.
std::string texto_identidad(const base::FileIdentity& identidad);
std::optional<base::FileIdentity> leer_identidad(std::string_view texto);
// An unsigned decimal number that is the whole text (none for anything else, an empty text included).
std::optional<std::uint64_t> leer_numero(std::string_view texto);

// A file's modification time in nanoseconds since the epoch, as notes hold it.
std::int64_t modificado_de(const struct stat& st);
// The birth time of the file open on `fd` in nanoseconds since the epoch; none where the file system keeps
// none. Set when the file is made and never changed by writing it, it tells a file from a later one that was
// given the same inode number.
std::optional<std::int64_t> nacimiento_de(int fd);

// A finished file as a note holds it: its identity, and its size and modification time, which tell it from a
// later file given the same inode number (or the same file changed since). "{device} {inode} {size} {time}".
struct Huella {
    base::FileIdentity identidad;
    std::uint64_t bytes = 0;
    std::int64_t modificado = 0;  // nanoseconds since the epoch
    friend bool operator==(const Huella&, const Huella&) = default;
};
Huella huella_de(const struct stat& st);
std::string texto_huella(const Huella& huella);
std::optional<Huella> leer_huella(std::string_view texto);

// A temporary as its record holds it: its identity, and its birth time (none where the file system keeps
// none). A temporary's size and modification time change while it is written; its birth time does not.
struct MarcaTemporal {
    base::FileIdentity identidad;
    std::optional<std::int64_t> nacimiento;
    friend bool operator==(const MarcaTemporal&, const MarcaTemporal&) = default;
};

// A record's text: "-" before its temporary exists, then "{device} {inode} {birth}" ("-" for no birth time),
// a line break, then one line "+{ending} {device} {inode} {birth}" for each companion a library made beside the
// temporary (its SQLite journal, "-journal", "-wal" or "-shm"), then the temporary's path. `leer_registro` gives
// none for a text not of that form (a record of an older program, a path that is not absolute).
struct TextoRegistro {
    std::optional<MarcaTemporal> marca;
    std::string ruta;
    std::vector<std::pair<std::string, MarcaTemporal>> companeros = {};  // (ending, mark), in the order made
};
std::string escribir_registro(const TextoRegistro& registro);
std::optional<TextoRegistro> leer_registro(std::string_view texto);

// A temporary this process made and holds (see base::SaveTemporary) until it is placed or dropped. One made
// outside the data folder is recorded there first ("temporales/{azar}.registro" holds its path, in a folder
// reached without links); the file is made unnamed, the record then holds its identity and birth time, and
// only then is the file given its name; the record goes only after the file has been placed or removed. So a
// stop at any point leaves either no file or a file the record proves ours. (Where the file system cannot
// make unnamed files, the file is named first and recorded at once: a stop in between leaves a file the
// record cannot prove, which start-up leaves where it is and names on standard error.)
class TemporalPropio {
public:
    TemporalPropio(TemporalPropio&&) noexcept = default;
    TemporalPropio& operator=(TemporalPropio&&) = delete;
    ~TemporalPropio();

    // As base::SaveTemporary's: the descriptor, the name, and placing the file (replacing a file at
    // `destino`, or only at a free name).
    int fd() const { return fichero_.fd(); }
    const std::string& path() const { return fichero_.path(); }
    const base::SaveTemporary& fichero() const { return fichero_; }
    // The random part of its name.
    std::string_view azar() const { return azar_; }
    tl::expected<void, base::FileError> commit(const std::string& destino) { return fichero_.commit(destino); }
    tl::expected<void, base::FileError> commit_new(const std::string& destino) { return fichero_.commit_new(destino); }

    // Makes the companion `ruta` a library is about to make beside the temporary (its SQLite journal): a new
    // file, locked by this object, whose identity and birth time the record holds before the file has its name,
    // so that a stop at any point leaves no companion of ours that the record does not prove ours. 0, or an
    // error number (EINVAL for a name not of the kind's companion). For a temporary without a record (one in
    // the data folder's own folders) nothing is made: the library makes its file, swept with the temporary.
    int hacer_companero(const std::string& ruta);

private:
    // The record of a temporary made outside the data folder; removed when the object goes.
    class Registro {
    public:
        explicit Registro(std::string ruta = {}) : ruta_(std::move(ruta)) {}
        Registro(Registro&& otro) noexcept : ruta_(std::exchange(otro.ruta_, std::string())) {}
        Registro& operator=(Registro&&) = delete;
        ~Registro();
        const std::string& ruta() const { return ruta_; }

    private:
        std::string ruta_;
    };

    TemporalPropio(Registro registro, base::SaveTemporary fichero, std::string_view companero, std::string azar,
                   TextoRegistro texto)
        : registro_(std::move(registro)),
          fichero_(std::move(fichero)),
          companero_(companero),
          azar_(std::move(azar)),
          texto_(std::move(texto)) {}
    friend tl::expected<TemporalPropio, std::string> crear_temporal(const std::string&, Temporal, unsigned,
                                                                    const std::string&);

    Registro registro_;  // destroyed after the file: the record outlives what it proves
    base::SaveTemporary fichero_;
    std::string_view companero_;
    std::string azar_;
    TextoRegistro texto_;                          // what the record holds
    std::vector<base::SaveTemporary> companeros_;  // the companions made, each locked while this object lives
};

// Makes a new temporary of a kind whose name carries random bits (`Medio::Azar`): in the kind's own folder
// of `datos`, or in `carpeta` for a kind that lies outside it (recorded first). Never replaces a file. The
// I/O error's text on failure, naming the folder that is full when one is (`texto_error_io_en`).
tl::expected<TemporalPropio, std::string> crear_temporal(const std::string& datos, Temporal tipo, unsigned modo,
                                                         const std::string& carpeta = {});

// What removing a leftover found.
enum class Abandono : std::uint8_t {
    Quitado,      // it was ours and its writer gone: removed, with its companion
    Ausente,      // no such file (a companion alone is not ours and stays)
    Vivo,         // a live writer holds it: kept
    Ajeno,        // not a regular file, another file than the one recorded, or the name changed under us: kept
    Inaccesible,  // it cannot be read or removed now (a read-only folder): tried again at the next start
};

// Removes the temporary `nombre` of the folder open on `carpeta` when no live writer holds its lock and, when
// `marca` is given, it is still that very file: its identity and its birth time both as recorded (without a
// birth time a file at a reused inode could not be told from it, and it stays); a companion named `nombre`
// and `companero` goes with it, never alone. A link is never followed.
Abandono quitar_abandonado(int carpeta, std::string_view nombre, std::string_view companero,
                           const std::optional<MarcaTemporal>& marca = std::nullopt);

}  // namespace vasmir
