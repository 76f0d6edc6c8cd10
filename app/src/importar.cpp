// Document import: hashing (while copying, when the library keeps a copy), the duplicate check, repair of an
// entry whose document file is gone, the entry built from the document's metadata, and the result rows.
#include "vasmir/importar.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/bounded_read.hpp"
#include "base/descriptor.hpp"
#include "base/durable_file.hpp"
#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/medidas.hpp"
#include "vasmir/pasos.hpp"
#include "vasmir/temporales.hpp"

namespace vasmir {

namespace {

constexpr std::size_t kTrozo = 1048576;        // bytes per read while hashing
constexpr std::uint64_t kEnvio = 16 * kTrozo;  // bytes of a copy after which their write-back is started

using base::Descriptor;

// Opens a file to import. Only a regular file is taken, checked on the opened descriptor: a device or a FIFO
// would never end (or block the open itself, hence O_NONBLOCK until the check), and the pseudo-files of /proc
// and /sys claim a size they do not have.
tl::expected<Descriptor, std::string> abrir_origen(const std::string& ruta) {
    const auto no_regular = [&] { return fmt::format("No es un fichero regular: {}", base::lossy_utf8(ruta)); };
    auto fd = base::open_regular(ruta, base::Links::follow);
    if (!fd)
        return tl::unexpected(fd.error() == base::kNotRegularFile ? no_regular()
                                                                  : texto_error_lectura(fd.error(), ruta));
    struct statfs sf {};
    if (::fstatfs(fd->get(), &sf) == 0 && (sf.f_type == PROC_SUPER_MAGIC || sf.f_type == SYSFS_MAGIC))
        return tl::unexpected(no_regular());
    return std::move(*fd);
}

struct Resumen {
    std::string id;           // SHA-256, lower-case hex
    std::uint64_t bytes = 0;  // bytes read
};

// A hash that failed: the system's error number, and whether it was the write of the copy (not a read).
struct FalloResumen {
    int err = 0;
    bool al_copiar = false;
};

// Hashes the file from its start in 1 MiB reads, writing each piece to `copia` as well when it is given.
tl::expected<Resumen, FalloResumen> resumir(int origen, int copia) {
    if (::lseek(origen, 0, SEEK_SET) < 0)
        return tl::unexpected(FalloResumen{errno});
    std::vector<char> buffer(kTrozo, 0);
    base::Sha256 sha;
    Resumen out;
    std::uint64_t enviados = 0;  // bytes of the copy already handed to the disk
    for (;;) {
        const ssize_t n = ::read(origen, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(FalloResumen{errno});
        }
        if (n == 0)
            break;
        const auto piece = std::string_view(buffer.data(), static_cast<std::size_t>(n));
        sha.update(piece);
        out.bytes += piece.size();
        if (copia >= 0) {
            if (int err = base::write_all(copia, piece); err != 0)
                return tl::unexpected(FalloResumen{err, true});
            // Start writing the copy to disk as it grows, so that the final flush has little left to wait for.
            if (out.bytes - enviados >= kEnvio) {
                ::sync_file_range(copia, static_cast<off_t>(enviados), static_cast<off_t>(out.bytes - enviados),
                                  SYNC_FILE_RANGE_WRITE);
                enviados = out.bytes;
            }
        }
    }
    const base::Digest256 digest = sha.finish();
    out.id = base::hex_lower(digest);
    return out;
}

// A copy being made in "ficheros" under a temporary of its own (`Temporal::Copia`), held under its lock until
// it is put in place, so that a start-up sweep knows it from the leftover of a stopped process; removed
// unless it was put in place.
class Copia {
public:
    static tl::expected<Copia, std::string> crear(const std::string& datos) {
        auto hecha = crear_temporal(datos, Temporal::Copia, 0644);
        if (!hecha)
            return tl::unexpected(hecha.error());
        return Copia(std::move(*hecha));
    }

    const std::string& ruta() const { return temporal_.path(); }
    int fd() const { return temporal_.fd(); }

    // Flushes the copy to disk (it stays held); 0 or the error number.
    int terminar() { return ::fsync(temporal_.fd()) != 0 ? errno : 0; }

    // Renames the copy to `destino` (replacing a file there) and flushes the folder; 0 or the error number.
    int colocar(const std::string& destino) {
        auto hecho = temporal_.commit(destino);
        return hecho ? 0 : hecho.error().err;
    }

private:
    explicit Copia(TemporalPropio temporal) : temporal_(std::move(temporal)) {}
    TemporalPropio temporal_;
};

// The text of a failed write of the copy. The copy goes first: a full "ficheros" is named with the room the
// copy did not find, not the room its partial bytes left.
std::string fallo_de_copia(std::optional<Copia>& copia, int err, const std::string& datos) {
    copia.reset();
    return texto_error_io_en(err, carpeta_de_lugar(datos, Lugar::Ficheros));
}

// A row for a failure of the library's side, after the document was read (see `ResultadoImportacion`).
ResultadoImportacion fallo_biblioteca(std::string error);

// The row of a failed hash: a failed write of the copy (the library's side) as `fallo_de_copia` gives it, a
// failed read as the system's text.
ResultadoImportacion fallo_de_resumen(const FalloResumen& f, std::optional<Copia>& copia, const std::string& datos);

// The file's canonical absolute path as text (links resolved, unconvertible bytes replaced); the absolute
// path when that fails, and the path itself when even that fails.
std::string ruta_canonica(const std::string& ruta) {
    if (char* real = ::realpath(ruta.c_str(), nullptr)) {
        std::string out = base::lossy_utf8(real);
        std::free(real);
        return out;
    }
    std::error_code ec;
    auto absoluta = std::filesystem::absolute(ruta, ec);
    return base::lossy_utf8(ec ? ruta : absoluta.string());
}

// Whether the document file of an entry is gone (not merely unreadable).
bool fichero_perdido(const std::string& ruta) {
    struct stat st {};
    return ::stat(ruta.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

ResultadoImportacion fallo(std::string error) {
    ResultadoImportacion r;
    r.error = std::move(error);
    return r;
}

ResultadoImportacion fallo_biblioteca(std::string error) {
    ResultadoImportacion r = fallo(std::move(error));
    r.fallo_biblioteca = true;
    return r;
}

ResultadoImportacion fallo_de_resumen(const FalloResumen& f, std::optional<Copia>& copia, const std::string& datos) {
    return f.al_copiar ? fallo_biblioteca(fallo_de_copia(copia, f.err, datos)) : fallo(base::os_error_text(f.err));
}

ResultadoImportacion exito(Entrada entrada, bool repetido) {
    ResultadoImportacion r;
    r.ok = true;
    r.entrada = std::move(entrada);
    r.repetido = repetido;
    return r;
}

std::string ruta_copia(const std::string& datos, const std::string& id) {
    return fmt::format("{}/{}/{}.qorv", datos, kCarpetaFicheros, id);
}

// Removes the copy an import placed in "ficheros" and noted in `paso` (its only file), when the name still leads
// to that very file (the identity, size and modification time noted, reached without following a link at any
// component); anything else at the name is not proven this import's and stays.
void quitar_copia_anotada(const std::string& datos, const Paso& paso) {
    auto carpeta = abrir_carpeta_propia(datos, Lugar::Ficheros);
    if (!carpeta || paso.ficheros.empty())
        return;
    const FicheroPaso& copia = paso.ficheros.front();
    struct stat st {};
    if (::fstatat(carpeta->get(), copia.nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && es_el_anotado(copia, st) &&
        ::unlinkat(carpeta->get(), copia.nombre.c_str(), 0) == 0)
        base::fsync_folder(carpeta_de_lugar(datos, Lugar::Ficheros));
}

// Inserts a new entry at the front and saves, unless a concurrent import put the same id in first: then that
// entry is the answer, as a duplicate. The copy for the library is put in place under the same hold of the
// library lock. An entry kept in place at the same path (its file was rewritten, say by a re-vectorisation
// stopped before it saved the library) is put right instead of being joined by a second entry for one file.
// A failed save takes the entry (and the copy this import placed) out again, so that the library in memory
// stays what the file holds and importing again does the whole work.
ResultadoImportacion insertar(Estado& estado, Entrada entrada, std::optional<Copia>& copia) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto& entradas = biblioteca->entradas;
    auto it = std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == entrada.id; });
    if (it != entradas.end())
        return exito(*it, true);
    if (entrada.ruta) {
        auto misma =
            std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.ruta == entrada.ruta; });
        if (misma != entradas.end()) {
            const Entrada previa = *misma;
            entrada.nombre = previa.nombre;
            entrada.anadido = previa.anadido;
            entrada.abierto = previa.abierto;
            entrada.ultimaUnidad = previa.ultimaUnidad;
            *misma = entrada;
            if (auto guardado = guardar_biblioteca(*biblioteca); !guardado) {
                *misma = previa;
                return fallo_biblioteca(guardado.error());
            }
            olvidar_reescritura(estado.datos, previa.id);
            return exito(std::move(entrada), true);
        }
    }
    const std::string destino = ruta_copia(estado.datos, entrada.id);
    // The copy is noted with its identity before it takes its name: a stop before the save leaves an import
    // never answered, which the next start undoes by removing that very file (see recuperacion.hpp).
    std::optional<Paso> paso;
    bool habia_copia = false;  // a file stood at the copy's name before this import placed its own there
    if (copia) {
        // A first copy goes into "ficheros" only once a library file stands that can name it: else a stop
        // before the save would leave a data folder whose library is missing while "ficheros" holds a copy,
        // which the next start could not tell from a library that was lost (and would keep all back for it).
        const std::string ruta_biblioteca = fmt::format("{}/{}", estado.datos, kFicheroBiblioteca);
        struct stat st {};
        if (::lstat(ruta_biblioteca.c_str(), &st) != 0 && errno == ENOENT) {
            if (auto guardado = guardar_biblioteca(*biblioteca); !guardado)
                return fallo_biblioteca(guardado.error());
        }
        paso.emplace(Paso{{}, entrada.id, {}});
        if (int err = anotar_descriptor(*paso, entrada.id + ".qorv", copia->fd()); err != 0)
            return fallo_biblioteca(base::os_error_text(err));
        if (auto anotado = anotar_paso(estado.datos, *paso); !anotado)
            return fallo_biblioteca(anotado.error());
        habia_copia = ::lstat(destino.c_str(), &st) == 0;
        // A failed placing keeps the note: the rename may have happened, and the next start takes the copy away.
        if (int err = copia->colocar(destino); err != 0)
            return fallo_biblioteca(fallo_de_copia(copia, err, estado.datos));
    }
    entradas.insert(entradas.begin(), entrada);
    // Imported again after a removal while the library is not known whole: no longer removed.
    const std::vector<std::string> quitadas_antes = biblioteca->quitadas;
    std::erase(biblioteca->quitadas, entrada.id);
    auto guardado = guardar_biblioteca(*biblioteca);
    if (!guardado) {
        entradas.erase(entradas.begin());
        biblioteca->quitadas = quitadas_antes;
        // No entry holds this id (checked above, under this hold of the lock): the copy would be an orphan, and
        // goes while it is the very file noted. But while the library that stood before is not known whole, it
        // may name this very document, whose copy the one placed here replaced with the same bytes: then it
        // stays, and is set aside once the library is known whole and nothing names it.
        if (paso && (!biblioteca->interina || !habia_copia))
            quitar_copia_anotada(estado.datos, *paso);
    }
    if (paso)
        olvidar_paso(estado.datos, *paso);
    if (!guardado)
        return fallo_biblioteca(guardado.error());
    return exito(std::move(entrada), false);
}

// Gives a present entry whose document file is gone the file just imported: the copy made for this import
// (the entry then refers to it), a fresh copy for an entry that had one, or the new path for an entry kept
// in place. The caller's file has the entry's id, so it is the same document.
ResultadoImportacion reparar(Estado& estado, const Entrada& previa, const std::string& ruta, int origen,
                             std::optional<Copia>& copia) {
    std::optional<std::string> nueva_ruta;
    if (!copia && !previa.ruta) {
        auto hecha = Copia::crear(estado.datos);
        if (!hecha)
            return fallo_biblioteca(hecha.error());
        copia.emplace(std::move(*hecha));
        auto resumen = resumir(origen, copia->fd());
        if (!resumen)
            return fallo_de_resumen(resumen.error(), copia, estado.datos);
        if (resumen->id != previa.id)
            return fallo(fmt::format("El fichero cambió durante la importación: {}", base::lossy_utf8(ruta)));
        if (int err = copia->terminar(); err != 0)
            return fallo_biblioteca(fallo_de_copia(copia, err, estado.datos));
    }
    if (copia) {
        if (int err = copia->colocar(ruta_copia(estado.datos, previa.id)); err != 0)
            return fallo_biblioteca(fallo_de_copia(copia, err, estado.datos));
    } else {
        nueva_ruta = ruta_canonica(ruta);
    }

    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto& entradas = biblioteca->entradas;
    auto it = std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == previa.id; });
    Entrada reparada;
    std::optional<std::string> ruta_antes;
    const bool estaba = it != entradas.end();
    if (estaba) {
        ruta_antes = it->ruta;
        it->ruta = nueva_ruta;
        reparada = *it;
    } else {
        // Removed meanwhile: the file is brought back as the newest entry.
        reparada = previa;
        reparada.ruta = nueva_ruta;
        entradas.insert(entradas.begin(), reparada);
    }
    const std::vector<std::string> quitadas_antes = biblioteca->quitadas;
    std::erase(biblioteca->quitadas, previa.id);
    auto guardado = guardar_biblioteca(*biblioteca);
    if (!guardado) {
        // The library in memory goes back to what its file holds.
        if (estaba)
            it->ruta = ruta_antes;
        else
            entradas.erase(entradas.begin());
        biblioteca->quitadas = quitadas_antes;
        return fallo_biblioteca(guardado.error());
    }
    return exito(std::move(reparada), true);
}

// Opens the document to import. The file opened may be the program's own temporary copy, whose name would
// point the user at a file they never chose: the format library's texts name it as `conocido`, the user's own
// path or the name the page gave for bytes it handed over.
tl::expected<qorv::Reader, qorv::QorvError> abrir_documento(const std::string& abierto, const std::string& conocido,
                                                            std::optional<base::FileIdentity> hashed) {
    qorv::ReaderOptions opciones;
    opciones.shown_as = conocido;
    auto conexion = qorv::open_file_connection(abierto, opciones, hashed);
    if (!conexion)
        return tl::unexpected(conexion.error());
    return qorv::Reader::from_connection(std::move(conexion->connection), opciones);
}

ResultadoImportacion importar(Estado& estado, const std::string& ruta, const std::string& nombre, bool temporal) {
    auto origen = abrir_origen(ruta);
    if (!origen)
        return fallo(origen.error());
    bool copiar = temporal;
    {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        copiar = copiar || biblioteca->copiar_ficheros;
    }

    // The id. When the library keeps a copy, the file is hashed while it is copied, so the stored copy is
    // exactly the bytes that gave the id, whatever happens to the original meanwhile.
    std::optional<Copia> copia;
    tl::expected<Resumen, FalloResumen> resumen;
    if (copiar) {
        auto hecha = Copia::crear(estado.datos);
        if (!hecha)
            return fallo_biblioteca(hecha.error());
        copia.emplace(std::move(*hecha));
        resumen = resumir(origen->get(), copia->fd());
        if (resumen) {
            if (int err = copia->terminar(); err != 0)
                return fallo_biblioteca(fallo_de_copia(copia, err, estado.datos));
        }
    } else {
        resumen = resumir(origen->get(), -1);
    }
    if (!resumen)
        return fallo_de_resumen(resumen.error(), copia, estado.datos);
    const std::string& id = resumen->id;

    // Already in the library: the present entry, unless its document file is gone.
    std::optional<Entrada> previa;
    std::string ruta_previa;
    {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        const auto& entradas = biblioteca->entradas;
        auto it = std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == id; });
        if (it != entradas.end()) {
            previa = *it;
            ruta_previa = ruta_documento(*biblioteca, *it).value_or(std::string());
        }
    }
    if (previa) {
        if (!fichero_perdido(ruta_previa))
            return exito(std::move(*previa), true);
        return reparar(estado, *previa, ruta, origen->get(), copia);
    }

    // In place, the document opened must be the file that was hashed: a file put at the path meanwhile is
    // refused, or the entry would carry the id of other bytes.
    std::optional<base::FileIdentity> hashed;
    if (!copia) {
        hashed = base::identity_of(origen->get());
        if (!hashed)
            return fallo(base::os_error_text(errno));
    }
    auto reader = abrir_documento(copia ? copia->ruta() : ruta, temporal ? nombre : ruta, hashed);
    if (!reader) {
        // No folder took the temporary copy the document is read from: the document is fine.
        ResultadoImportacion r = fallo(texto_error_documento(reader.error()));
        r.fallo_copia = reader.error().unfit_folder().has_value();
        return r;
    }
    std::uint64_t bytes = resumen->bytes;
    std::optional<std::string> ruta_entrada;
    if (!copia) {
        struct stat st {};
        if (::fstat(origen->get(), &st) != 0)
            return fallo(base::os_error_text(errno));
        bytes = static_cast<std::uint64_t>(st.st_size);
        ruta_entrada = ruta_canonica(ruta);
    }
    auto entrada = entrada_desde_documento(id, nombre, bytes, std::move(ruta_entrada), *reader, nullptr);
    if (!entrada)
        return fallo(entrada.error().to_string());
    return insertar(estado, std::move(*entrada), copia);
}

// The value at a JSON pointer of plain tokens ("/issued/date-parts/0/0"): object members by key, array
// elements by decimal index.
const base::Json* en_puntero(const base::Json& raiz, std::initializer_list<std::string_view> tokens) {
    const base::Json* v = &raiz;
    for (std::string_view t : tokens) {
        if (v->is_object()) {
            auto it = v->find(std::string(t));
            if (it == v->end())
                return nullptr;
            v = &*it;
        } else if (v->is_array()) {
            std::size_t i = 0;
            for (char c : t)
                i = i * 10 + static_cast<std::size_t>(c - '0');
            if (i >= v->size())
                return nullptr;
            v = &(*v)[i];
        } else {
            return nullptr;
        }
    }
    return v;
}

// A signed 64-bit decimal: an optional leading "+" or "-", then digits only.
std::optional<std::int64_t> entero_decimal(std::string_view t) {
    bool negativo = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negativo = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty())
        return std::nullopt;
    std::uint64_t magnitud = 0;
    const std::uint64_t limite = negativo ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    for (char c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (magnitud > (limite - d) / 10)
            return std::nullopt;
        magnitud = magnitud * 10 + d;
    }
    if (negativo)
        return magnitud == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitud);
    return static_cast<std::int64_t>(magnitud);
}

std::optional<std::int64_t> anio_de(const base::Json* v) {
    if (v == nullptr)
        return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (v->is_number_integer())
        return v->get<std::int64_t>();
    if (v->is_string())
        return entero_decimal(v->get_ref<const std::string&>());
    return std::nullopt;
}

std::string nombre_autor(const base::Json& a) {
    if (!a.is_object())
        return {};
    auto literal = a.find("literal");
    if (literal != a.end() && literal->is_string())
        return literal->get<std::string>();
    std::string out;
    for (const char* parte : {"given", "family"}) {
        auto it = a.find(parte);
        if (it == a.end() || !it->is_string())
            continue;
        if (!out.empty())
            out += ' ';
        out += it->get_ref<const std::string&>();
    }
    return out;
}

// The thumbnail of the first unit as a data URI, or none (a read error included).
std::optional<std::string> miniatura_de(const qorv::Reader& reader) {
    auto unidad = reader.unit_by_ord(1);
    if (!unidad || !*unidad)
        return std::nullopt;
    const std::optional<std::string>& referencia = (*unidad)->thumbnail ? (*unidad)->thumbnail : (*unidad)->image;
    if (!referencia || referencia->size() < 5 || !referencia->starts_with("blob:"))
        return std::nullopt;
    auto blob = reader.blob(std::string_view(*referencia).substr(5));
    if (!blob || !*blob || (*blob)->data.size() > kMaxMiniatura)
        return std::nullopt;
    // Only an image type the page can show goes into the URI: a document's MIME text is not trusted there.
    const std::string& tipo = (*blob)->mime;
    if (std::find(std::begin(kTiposMiniatura), std::end(kTiposMiniatura), tipo) == std::end(kTiposMiniatura))
        return std::nullopt;
    return fmt::format("data:{};base64,{}", tipo, base::base64_encode((*blob)->data));
}

}  // namespace

ResultadoImportacion importar_fichero(Estado& estado, const std::string& ruta, const std::string& nombre,
                                      bool temporal) {
    const auto inicio = std::chrono::steady_clock::now();
    ResultadoImportacion fila = importar(estado, ruta, nombre, temporal);
    fila.nombre = nombre;
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - inicio;
    registrar_medida(estado.datos, "importar", ms.count(), nombre);
    return fila;
}

tl::expected<Entrada, qorv::QorvError> entrada_desde_documento(const std::string& id, const std::string& nombre,
                                                               std::uint64_t bytes, std::optional<std::string> ruta,
                                                               const qorv::Reader& reader, const Entrada* previa) {
    auto documento = reader.document();
    if (!documento)
        return tl::unexpected(documento.error());
    const base::Json vacio = base::Json::object();
    const base::Json& meta = documento->metadata.is_object() ? documento->metadata : vacio;

    Entrada e;
    e.id = id;
    e.source_sha256 = documento->source_sha256;
    e.nombre = nombre;

    auto titulo = meta.find("title");
    if (titulo != meta.end() && titulo->is_string())
        e.titulo = titulo->get<std::string>();
    else
        e.titulo = documento->title.value_or(nombre);

    auto autores = meta.find("author");
    if (autores != meta.end() && autores->is_array() && !autores->empty()) {
        for (std::size_t i = 0; i < autores->size(); ++i) {
            if (i > 0)
                e.autores += "; ";
            e.autores += nombre_autor((*autores)[i]);
        }
    }
    if (e.autores.empty() && documento->authors && !documento->authors->empty())
        e.autores = *documento->authors;

    e.anio = anio_de(en_puntero(meta, {"issued", "date-parts", "0", "0"}));
    if (!e.anio)
        e.anio = documento->year;

    auto espacios = reader.spaces();
    if (!espacios)
        return tl::unexpected(espacios.error());
    e.tipo = documento->kind;
    e.version = reader.version();
    e.legacy = reader.dialect() == qorv::Dialect::Legacy4;
    e.unidades = documento->unit_count;
    e.bytes = bytes;
    for (const qorv::Space& s : *espacios)
        e.espacios.push_back(s.id);
    e.ruta = std::move(ruta);
    if (previa != nullptr) {
        e.anadido = previa->anadido;
        e.abierto = previa->abierto;
        e.ultimaUnidad = previa->ultimaUnidad;
    } else {
        e.anadido = qorv::now_timestamp();
    }
    e.miniatura = miniatura_de(reader);
    return e;
}

std::string ruta_nota(const std::string& datos, const std::string& id) {
    return fmt::format("{}/{}{}{}", datos, kPrefijoNota, id, kSufijoNota);
}

tl::expected<void, std::string> anotar_reescritura(const std::string& datos, const Entrada& entrada) {
    if (!id_valido(entrada.id) || !entrada.ruta)
        return tl::unexpected(std::string(kIdNoValido));
    return escribir_atomico(ruta_nota(datos, entrada.id), *entrada.ruta);
}

void olvidar_reescritura(const std::string& datos, const std::string& id) {
    if (!id_valido(id))
        return;
    if (::unlink(ruta_nota(datos, id).c_str()) == 0)
        base::fsync_folder(datos);
}

std::string ruta_nota_copia(const std::string& datos, const std::string& id) {
    return fmt::format("{}/{}{}{}", datos, kPrefijoCopia, id, kSufijoNota);
}

std::string texto_nota_copia(const NotaCopia& nota) {
    return fmt::format("{}\n{}\n{}\n{}", nota.azar, texto_huella(nota.huella), nota.origen, nota.ruta);
}

std::optional<NotaCopia> leer_nota_copia(std::string_view texto) {
    // The first three lines, then the path (which may hold line breaks of its own).
    std::string_view lineas[3];
    for (std::string_view& linea : lineas) {
        const std::size_t salto = texto.find('\n');
        if (salto == std::string_view::npos)
            return std::nullopt;
        linea = texto.substr(0, salto);
        texto.remove_prefix(salto + 1);
    }
    NotaCopia nota;
    nota.azar = std::string(lineas[0]);
    const bool azar_valido = nota.azar.size() == 32 && std::all_of(nota.azar.begin(), nota.azar.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
    const std::optional<Huella> huella = leer_huella(lineas[1]);
    // The path is absolute and holds no NUL byte: the system would read a NUL as its end, so that the name
    // checked would not be the name reached.
    if (!azar_valido || !huella || !id_valido(lineas[2]) || !texto.starts_with('/') ||
        texto.find('\0') != std::string_view::npos)
        return std::nullopt;
    nota.huella = *huella;
    nota.origen = std::string(lineas[2]);
    nota.ruta = std::string(texto);
    return nota;
}

tl::expected<void, std::string> anotar_copia(const std::string& datos, const std::string& id, const NotaCopia& nota) {
    if (!id_valido(id))
        return tl::unexpected(std::string(kIdNoValido));
    return escribir_atomico(ruta_nota_copia(datos, id), texto_nota_copia(nota));
}

void olvidar_copia(const std::string& datos, const std::string& id) {
    if (!id_valido(id))
        return;
    if (::unlink(ruta_nota_copia(datos, id).c_str()) == 0)
        base::fsync_folder(datos);
}

tl::expected<std::string, std::string> sha256_descriptor(int fd) {
    auto resumen = resumir(fd, -1);
    if (!resumen)
        return tl::unexpected(base::os_error_text(resumen.error().err));
    return std::move(resumen->id);
}

tl::expected<std::string, std::string> sha256_fichero(const std::string& ruta) {
    auto origen = abrir_origen(ruta);
    if (!origen)
        return tl::unexpected(origen.error());
    auto resumen = resumir(origen->get(), -1);
    if (!resumen)
        return tl::unexpected(base::os_error_text(resumen.error().err));
    return std::move(resumen->id);
}

base::Json serializar_resultado(const ResultadoImportacion& fila) {
    base::Json o = base::Json::object();
    o["nombre"] = fila.nombre;
    o["ok"] = fila.ok;
    if (fila.entrada)
        o["entrada"] = serializar_entrada(*fila.entrada);
    if (fila.repetido)
        o["repetido"] = true;
    if (fila.error)
        o["error"] = *fila.error;
    if (fila.fallo_biblioteca)
        o["fallo"] = "biblioteca";
    else if (fila.fallo_copia)
        o["fallo"] = "copia";
    return o;
}

std::string serializar_importacion(const std::vector<ResultadoImportacion>& filas) {
    base::Json lista = base::Json::array();
    for (const ResultadoImportacion& f : filas)
        lista.push_back(serializar_resultado(f));
    return base::compact_json(lista);
}

}  // namespace vasmir
