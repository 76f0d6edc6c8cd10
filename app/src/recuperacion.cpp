// Start-up recovery, in one place: what runs after a crash, before any command. The invariant it restores:
// the saved library names files that exist, each with its notes; nothing of ours is left and nothing of the
// user's is touched.
#include "vasmir/recuperacion.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/descriptor.hpp"
#include "base/durable_file.hpp"
#include "qorv/reader.hpp"
#include "qorv/writer.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/pasos.hpp"
#include "vasmir/temporales.hpp"

namespace vasmir {

namespace {

// The names in a folder (none when it cannot be read).
std::vector<std::string> nombres_en(int carpeta);
std::vector<std::string> nombres_en(const std::string& carpeta) {
    const base::Descriptor fd(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() ? nombres_en(fd.get()) : std::vector<std::string>{};
}

// The names in the folder open on `carpeta` (none when it cannot be read).
std::vector<std::string> nombres_en(int carpeta) {
    std::vector<std::string> out;
    DIR* dir = ::fdopendir(::dup(carpeta));
    if (dir == nullptr)
        return out;
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view nombre = e->d_name;
        if (nombre != "." && nombre != "..")
            out.emplace_back(nombre);
    }
    ::closedir(dir);
    return out;
}

// The most a note of the program's holds: a path and a few short lines.
constexpr std::size_t kMaxNota = PATH_MAX + 256;

// The text of a note `nombre` in the folder open on `carpeta` (see `leer_nota`): through the one bounded
// reader, which never waits on a FIFO, follows no link at the name and stops one byte past a note's bound.
std::optional<std::string> leer_nota_en(int carpeta, const std::string& nombre) {
    auto texto = base::read_file_bounded_at(carpeta, nombre, kMaxNota, base::Links::refuse);
    if (!texto)
        return std::nullopt;
    return std::move(*texto);
}

// The last component of a path.
std::string_view nombre_final(std::string_view ruta) {
    const std::size_t barra = ruta.rfind('/');
    return barra == std::string_view::npos ? ruta : ruta.substr(barra + 1);
}

// Whether a name is taken in the folder open on `carpeta` (a link counts, and is not followed).
bool existe_en(int carpeta, const std::string& nombre) {
    struct stat st {};
    return ::fstatat(carpeta, nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether a live writer holds the lock of the file `nombre` of the folder open on `carpeta` (never waiting:
// a FIFO at the name answers at once).
bool retenido_por_escritor(int carpeta, const std::string& nombre) {
    base::Descriptor fd(::openat(carpeta, nombre.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The kind of temporary made outside the data folder whose name `final` has, with the random part `azar`.
const TipoTemporal* tipo_fuera(std::string_view final, std::string_view azar) {
    for (const TipoTemporal& t : kTemporales) {
        if (t.lugar == Lugar::Fuera && t.medio == Medio::Azar && medio_de(t, final, false) == azar)
            return &t;
    }
    return nullptr;
}

// The temporaries recorded in the folder of records open on `registros`, each removed by its exact name when
// its writer is gone and it is still the file recorded (its identity and birth time); the record goes when its
// file is gone (removed here, placed by its writer, or another file now at its name), unless the random part is
// one of `retenidos` (a copy note still relies on it). A record whose path is not of the form of a recorded kind
// with the record's own random part, or holds "..", or leads through a link, proves nothing: it goes without
// touching that path. A file at a recorded name that is not, or cannot be proven to be, the file recorded stays,
// and a line on standard error says so. A file that cannot be reached or removed now (an unplugged disk, a
// read-only folder) keeps its record for the next start.
std::size_t barrer_registrados(int registros, const std::set<std::string>& retenidos) {
    std::size_t quitados = 0;
    for (const std::string& nombre : nombres_en(registros)) {
        if (!nombre.ends_with(kSufijoRegistro))
            continue;
        const std::string azar = nombre.substr(0, nombre.size() - kSufijoRegistro.size());
        auto texto = leer_nota_en(registros, nombre);
        if (!texto)
            continue;
        const std::optional<TextoRegistro> registro = leer_registro(*texto);
        const TipoTemporal* tipo = registro ? tipo_fuera(nombre_final(registro->ruta), azar) : nullptr;
        Abandono hallado = Abandono::Ajeno;
        if (tipo != nullptr) {
            const std::string carpeta = base::folder_of(registro->ruta);
            const std::string final(nombre_final(registro->ruta));
            // Reached from the root without following a link at any component, and never through "..": a
            // record cannot lead outside the folder it names.
            auto fd = abrir_carpeta_sin_enlaces(carpeta);
            if (fd) {
                if (registro->marca) {
                    // A companion goes only as the record proves it (below), never for its name alone.
                    hallado = quitar_abandonado(fd->get(), final, {}, registro->marca);
                } else if (struct stat st{}; ::fstatat(fd->get(), final.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    hallado = errno == ENOENT ? Abandono::Ausente : Abandono::Inaccesible;
                } else if (retenido_por_escritor(fd->get(), final)) {
                    hallado = Abandono::Vivo;
                }
                // A file at a recorded name that the record does not prove (another file since, or one named
                // before its identity could be recorded, where no unnamed file can be made) stays, and so does
                // what lies beside it; the person is told, once, as the record goes.
                if (hallado == Abandono::Ajeno && existe_en(fd->get(), final)) {
                    const std::string companero = final + std::string(tipo->companero);
                    const bool con_companero = !tipo->companero.empty() && existe_en(fd->get(), companero);
                    std::fprintf(stderr,
                                 "vasmir: %s no es, o no se puede probar que sea, el temporal que anotó %s/%s; "
                                 "no se toca%s\n",
                                 base::clipped(registro->ruta).c_str(), kCarpetaRegistros.data(), nombre.c_str(),
                                 con_companero ? fmt::format(", ni {}", base::clipped(companero)).c_str() : "");
                }
                // The companions the record proves ours go whatever became of the temporary (removed, placed, or
                // another file at its name since): a journal left beside a name a file of the person's may take
                // would be rolled back into that file. One the record does not prove stays.
                if (hallado != Abandono::Vivo) {
                    for (const auto& [final_companero, marca] : registro->companeros) {
                        if (quitar_abandonado(fd->get(), final + final_companero, {}, marca) == Abandono::Inaccesible)
                            hallado = Abandono::Inaccesible;
                    }
                }
            } else if (fd.error() == ENOENT || fd.error() == EACCES || fd.error() == EIO) {
                hallado = Abandono::Inaccesible;  // a folder gone for now (an unplugged disk): kept
            } else {
                std::fprintf(stderr, "vasmir: el registro %s/%s nombra %s, que no se alcanza sin enlaces; no se toca\n",
                             kCarpetaRegistros.data(), nombre.c_str(), base::clipped(registro->ruta).c_str());
            }
        }
        if (hallado == Abandono::Quitado)
            ++quitados;
        // A file a live writer holds keeps its record; so does one that cannot be reached now, and one a copy
        // note still relies on to prove its copy.
        if (hallado == Abandono::Vivo || hallado == Abandono::Inaccesible || retenidos.contains(azar))
            continue;
        ::unlinkat(registros, nombre.c_str(), 0);
    }
    return quitados;
}

// The stale temporaries of the table's kinds in `lugar`, one of the data folder's own folders open on
// `carpeta`, with their companions (a companion whose temporary is absent is not ours and stays).
std::size_t barrer_lugar(int carpeta, Lugar lugar) {
    std::set<std::pair<std::string, std::string_view>> candidatos;  // the temporary's name, its companion
    for (const std::string& nombre : nombres_en(carpeta)) {
        for (const TipoTemporal& t : kTemporales) {
            if (t.lugar != lugar)
                continue;
            if (medio_de(t, nombre, false))
                candidatos.emplace(nombre, t.companero);
            else if (medio_de(t, nombre, true))
                candidatos.emplace(nombre.substr(0, nombre.size() - t.companero.size()), t.companero);
        }
    }
    std::size_t quitados = 0;
    for (const auto& [nombre, companero] : candidatos) {
        if (quitar_abandonado(carpeta, nombre, companero) == Abandono::Quitado)
            ++quitados;
    }
    return quitados;
}

// Whether `nombre` is `{id}{sufijo}` with an entry id; the id.
std::optional<std::string_view> id_con_sufijo(std::string_view nombre, std::string_view sufijo) {
    if (!nombre.ends_with(sufijo))
        return std::nullopt;
    nombre.remove_suffix(sufijo.size());
    if (!id_valido(nombre))
        return std::nullopt;
    return nombre;
}

// Moves the file `nombre` of the folder open on `desde` into the folder open on `hacia` (whose path is
// `carpeta`) under its own name, or its name followed by ".2", ".3", ... when that is taken there; the path
// given, or none. Both folders are reached by their descriptors: a link put in the place of either after it
// was opened is never followed.
std::optional<std::string> mover_sin_reemplazar(int desde, const std::string& nombre, int hacia,
                                                const std::string& carpeta) {
    for (int n = 1; n <= 1000; ++n) {
        const std::string destino = n == 1 ? nombre : fmt::format("{}.{}", nombre, n);
        if (::renameat2(desde, nombre.c_str(), hacia, destino.c_str(), RENAME_NOREPLACE) == 0)
            return fmt::format("{}/{}", carpeta, destino);
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// Where a noted copy may lie, from the entry it was made from: "{datos}/ficheros/{id}.qorv", or, beside that
// entry's document kept in place, a name of the copy form; none for any other path.
std::optional<std::string> forma_de_copia(const Biblioteca& biblioteca, const std::string& id, const NotaCopia& nota) {
    if (nota.ruta == fmt::format("{}/{}.qorv", carpeta_de_lugar(biblioteca.datos, Lugar::Ficheros), id))
        return nota.ruta;
    auto origen = std::find_if(biblioteca.entradas.begin(), biblioteca.entradas.end(),
                               [&](const Entrada& e) { return e.id == nota.origen; });
    if (origen == biblioteca.entradas.end() || !origen->ruta)
        return std::nullopt;
    const std::string carpeta = base::folder_of(*origen->ruta);
    if (base::folder_of(nota.ruta) != carpeta || !es_nombre_de_copia(nombre_final(nota.ruta), origen->nombre))
        return std::nullopt;
    return nota.ruta;
}

// What a copy note's file was found to be.
enum class Copia : std::uint8_t {
    Quitada,    // the copy the note proves, removed
    Ausente,    // nothing at the noted name: the copy was never placed
    Ajena,      // something else: left where it is
    Pendiente,  // cannot be read or removed now: tried again at the next start
};

// The record a copy beside a document was reserved under ("temporales/{azar}.registro"), while the copy's
// note stands; none when there is none, or it is not of the program's form.
std::optional<TextoRegistro> registro_de(const std::string& datos, const std::string& azar) {
    auto registros = abrir_carpeta_propia(datos, Lugar::Registros);
    if (!registros)
        return std::nullopt;
    auto texto = leer_nota_en(registros->get(), azar + std::string(kSufijoRegistro));
    return texto ? leer_registro(*texto) : std::nullopt;
}

// Removes the copy at `ruta` (of the copy form) when it is still exactly the file the note proves: reached
// without following a link at any component, a regular file with the noted identity, size and modification
// time and the bytes of digest `id`; beside a document, also the file the record of its reserved name
// proves (the same random part, in the same folder, with the same identity and birth time); removed only while
// its name still names it.
Copia quitar_copia_sin_entrada(const std::string& datos, const std::string& ruta, const std::string& id,
                               const NotaCopia& nota) {
    // The library folder as the data folder's own (never a link), any other folder from the root.
    const std::string carpeta = base::folder_of(ruta);
    const bool en_ficheros = carpeta == carpeta_de_lugar(datos, Lugar::Ficheros);
    std::optional<base::Descriptor> fd_carpeta;
    if (en_ficheros) {
        fd_carpeta = abrir_carpeta_propia(datos, Lugar::Ficheros);
    } else if (auto abierta = abrir_carpeta_sin_enlaces(carpeta)) {
        fd_carpeta = std::move(*abierta);
    } else if (abierta.error() == ENOENT || abierta.error() == EACCES) {
        return Copia::Pendiente;
    }
    if (!fd_carpeta)
        return Copia::Ajena;
    const std::string nombre(nombre_final(ruta));
    base::Descriptor fd(
        ::openat(fd_carpeta->get(), nombre.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return errno == ENOENT ? Copia::Ausente : errno == ELOOP || errno == ENXIO ? Copia::Ajena : Copia::Pendiente;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Copia::Ajena;
    // Another file than the one the copy was written as, one given its inode since, or the copy changed since.
    if (huella_de(st) != nota.huella)
        return Copia::Ajena;
    // Beside a document the name is of the person's folder: the random part must be that of the reserved name
    // the record proves, for this very file.
    if (!en_ficheros && !copia_probada_por_registro(datos, fd.get(), carpeta, nota))
        return Copia::Ajena;
    auto sha = sha256_descriptor(fd.get());
    if (!sha)
        return Copia::Pendiente;
    if (*sha != id)
        return Copia::Ajena;  // changed since: no longer the copy that was made
    struct stat entrada {};
    if (::fstatat(fd_carpeta->get(), nombre.c_str(), &entrada, AT_SYMLINK_NOFOLLOW) != 0 ||
        entrada.st_dev != st.st_dev || entrada.st_ino != st.st_ino)
        return Copia::Ajena;
    if (::unlinkat(fd_carpeta->get(), nombre.c_str(), 0) != 0)
        return errno == ENOENT ? Copia::Ausente : Copia::Pendiente;
    base::fsync_folder(carpeta);
    return Copia::Quitada;
}

// Moves the note `nombre` of the data folder into "recuperados" and says so on standard error.
void apartar_nota(const std::string& datos, const std::string& nombre, std::string_view motivo) {
    const std::string ruta = fmt::format("{}/{}", datos, nombre);
    const std::string recuperados = fmt::format("{}/{}", datos, kCarpetaRecuperados);
    if (::mkdir(recuperados.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    auto fd_datos = abrir_carpeta_propia(datos, Lugar::Datos);
    auto fd_recuperados = abrir_carpeta_propia(datos, kCarpetaRecuperados);
    if (!fd_datos || !fd_recuperados)
        return;
    auto destino = mover_sin_reemplazar(fd_datos->get(), std::string(nombre), fd_recuperados->get(), recuperados);
    if (!destino)
        return;
    base::fsync_folder(recuperados);
    base::fsync_folder(datos);
    std::fprintf(stderr, "vasmir: %s %s; no se ha tocado y la nota se ha apartado en %s\n", ruta.c_str(),
                 std::string(motivo).c_str(), destino->c_str());
}

// The valid entry ids of the notes in the data folder named `prefijo` + id + the notes' suffix.
std::vector<std::string> ids_de_notas(const std::string& datos, std::string_view prefijo) {
    std::vector<std::string> ids;
    for (const std::string& nombre : nombres_en(datos)) {
        if (!nombre.starts_with(prefijo) || !nombre.ends_with(kSufijoNota))
            continue;
        std::string id = nombre.substr(prefijo.size(), nombre.size() - prefijo.size() - kSufijoNota.size());
        if (id_valido(id))
            ids.push_back(std::move(id));
    }
    return ids;
}

// The entry ids of the copies and notes in "ficheros" (none when it is not a real folder).
std::set<std::string> ids_en_ficheros(const std::string& datos) {
    std::set<std::string> ids;
    auto carpeta = abrir_carpeta_propia(datos, Lugar::Ficheros);
    if (!carpeta)
        return ids;
    for (const std::string& nombre : nombres_en(carpeta->get())) {
        auto id = id_con_sufijo(nombre, ".qorv");
        if (!id)
            id = id_con_sufijo(nombre, ".qorva.json");
        if (id)
            ids.emplace(*id);
    }
    return ids;
}

// Removes the file of "ficheros" (open on `dir`) that a step noted, when its name still leads to that very
// file (never through a link); false only when it is that file and could not be removed.
bool quitar_si_es(int dir, const FicheroPaso& fichero) {
    struct stat st {};
    if (::fstatat(dir, fichero.nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    if (!es_el_anotado(fichero, st))
        return true;  // another file now: not the one noted, so not proven ours
    return ::unlinkat(dir, fichero.nombre.c_str(), 0) == 0 || errno == ENOENT;
}

// The random parts of the copy notes in the data folder: the records of those reserved names stay while the
// notes wait (see `barrer_registrados`).
std::set<std::string> azares_de_copias(const std::string& datos) {
    std::set<std::string> azares;
    for (const std::string& id : ids_de_notas(datos, kPrefijoCopia)) {
        const std::optional<std::string> texto = leer_nota(ruta_nota_copia(datos, id));
        const std::optional<NotaCopia> nota = texto ? leer_nota_copia(*texto) : std::nullopt;
        if (nota)
            azares.insert(nota->azar);
    }
    return azares;
}

// Whether the data folder holds what a library names: a copy or notes file in "ficheros", or a note of a copy
// or a step that waits on the library.
bool algo_que_nombrar(const std::string& datos) {
    return !ids_en_ficheros(datos).empty() || !ids_de_notas(datos, kPrefijoCopia).empty() ||
           !ids_de_notas(datos, kPrefijoPaso).empty();
}

// Leaves the note "biblioteca.json.falta-{UTC time}" in the data folder, created whole and flushed, saying
// what is missing and what the person can do; its name, or none when it cannot be written (then only this
// start knows the library missing).
std::optional<std::string> anotar_falta(const std::string& datos) {
    std::string sello = qorv::now_timestamp();
    std::erase(sello, '-');
    std::erase(sello, ':');
    const std::string nombre = fmt::format("{}{}{}", kFicheroBiblioteca, kSufijoFalta, sello);
    const std::string ruta = fmt::format("{}/{}", datos, nombre);
    const std::string texto = fmt::format(
        "Al arrancar faltaba {} (o no se podía leer ni apartar) mientras {}/{} guardaba ficheros de la "
        "biblioteca.\nMientras este fichero siga aquí no se aparta ni se quita ningún fichero de esa carpeta ni de "
        "{}/{}.\nSi tiene una copia de la biblioteca, póngala como {}/{}; bórrelo cuando ya no la necesite.\n",
        kFicheroBiblioteca, datos, kCarpetaFicheros, datos, kCarpetaAnotaciones, datos, kFicheroBiblioteca);
    base::Descriptor fd(::open(ruta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid())
        return errno == EEXIST ? std::optional<std::string>(nombre) : std::nullopt;
    if (base::write_all(fd.get(), texto) != 0 || ::fsync(fd.get()) != 0)
        return nombre;  // the name alone is the note: it stands however much of the text is in it
    fd.close();
    base::fsync_folder(datos);
    return nombre;
}

// The one line of a start whose library is not known whole: which files stand for it and what to do.
void decir_sin_cuenta(const std::string& datos, const std::vector<std::string>& sin_cuenta) {
    // A name of the data folder may have been put there by anyone: it is quoted clipped.
    const std::string primero = base::clipped(sin_cuenta[0]);
    const std::string cuales = sin_cuenta.size() == 1
                                   ? fmt::format("{}/{}", datos, primero)
                                   : fmt::format("{}/{} y {} más", datos, primero, sin_cuenta.size() - 1);
    std::fprintf(stderr,
                 "vasmir: una biblioteca anterior no se leyó entera y lo que nombraba no se sabe (%s); mientras siga "
                 "ahí no se aparta ni se quita ningún fichero de %s/%s ni de %s/%s. Para recuperarla, ponga una copia "
                 "buena como %s/%s; cuando ya no la necesite, borre %s.\n",
                 cuales.c_str(), datos.c_str(), kCarpetaFicheros.data(), datos.c_str(), kCarpetaAnotaciones.data(),
                 datos.c_str(), kFicheroBiblioteca.data(), sin_cuenta.size() == 1 ? "ese fichero" : "esos ficheros");
}

// For every note "reescritura-{id}.pendiente", the entry of that id and path whose file now has other bytes
// (the process stopped between the rewrite and the save) is put right: its id becomes the file's SHA-256 and
// its fields are read from the file, while its place, name, times and notes (beside the file) stay; then the
// library is saved and the note goes. A note whose file still has the entry's bytes just goes; so does one
// whose entry is gone, but only while the library is known whole (`conocida`): else the entry may be in a
// library that is put back, and the note waits. A new id another entry already holds is left alone (the
// library never holds one id twice); so is a file that cannot be read or opened as a document (and is then not
// hashed), with its note kept for the next start.
// A note that is not a regular file, or longer than a path, is not one of ours and is left as it is.
void completar_reescrituras(Biblioteca& biblioteca, bool conocida) {
    const std::vector<std::string> ids = ids_de_notas(biblioteca.datos, kPrefijoNota);
    auto& entradas = biblioteca.entradas;
    for (const std::string& id : ids) {
        auto ruta = leer_nota(ruta_nota(biblioteca.datos, id));
        if (!ruta)
            continue;
        auto it = std::find_if(entradas.begin(), entradas.end(),
                               [&](const Entrada& e) { return e.id == id && e.ruta == *ruta; });
        if (it == entradas.end()) {
            if (conocida)
                olvidar_reescritura(biblioteca.datos, id);
            continue;
        }
        // Opened as a document first: a file that is none (a huge or sparse one put at the path) is not hashed
        // whole at every start while its note waits.
        auto lector = qorv::Reader::open(*ruta);
        if (!lector)
            continue;  // unreadable now, or not a document: tried again at the next start
        auto sha = sha256_fichero(*ruta);
        if (!sha)
            continue;
        if (*sha == id) {
            olvidar_reescritura(biblioteca.datos, id);
            continue;
        }
        if (std::any_of(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == *sha; }))
            continue;
        struct stat st {};
        if (::stat(ruta->c_str(), &st) != 0)
            continue;
        const Entrada previa = *it;
        auto nueva = entrada_desde_documento(*sha, previa.nombre, static_cast<std::uint64_t>(st.st_size), previa.ruta,
                                             *lector, &previa);
        if (!nueva)
            continue;
        *it = std::move(*nueva);
        if (!guardar_biblioteca(biblioteca)) {
            *it = previa;
            continue;
        }
        olvidar_reescritura(biblioteca.datos, id);
    }
}

// A noted copy of a re-vectorisation ("copia-{id}.pendiente", see `anotar_copia`) that no entry names (the
// process stopped between naming it and saving the library, so no answer ever named it) is removed, provided
// the note proves it the copy that was made (see `quitar_copia_sin_entrada`); then its note goes. A copy an
// entry names stays, and its note goes. Anything else a note names is left where it is, and the note is moved
// into "recuperados" with a line on standard error. One re-vectorisation so gives one copy, however often it is
// stopped and tried again. Called only while the library is known whole.
void deshacer_copias(const Biblioteca& biblioteca) {
    const std::vector<std::string> ids = ids_de_notas(biblioteca.datos, kPrefijoCopia);
    for (const std::string& id : ids) {
        if (std::any_of(biblioteca.entradas.begin(), biblioteca.entradas.end(),
                        [&](const Entrada& e) { return e.id == id; })) {
            olvidar_copia(biblioteca.datos, id);
            continue;
        }
        const std::string nota_nombre = fmt::format("{}{}{}", kPrefijoCopia, id, kSufijoNota);
        const std::optional<std::string> texto = leer_nota(ruta_nota_copia(biblioteca.datos, id));
        if (!texto)
            continue;
        // A note may come from a backup, a sync or another account: it removes nothing but the copy it proves.
        const std::optional<NotaCopia> nota = leer_nota_copia(*texto);
        const std::optional<std::string> ruta = nota ? forma_de_copia(biblioteca, id, *nota) : std::nullopt;
        if (!ruta) {
            apartar_nota(biblioteca.datos, nota_nombre, "no nombra una copia hecha por el programa");
            continue;
        }
        switch (quitar_copia_sin_entrada(biblioteca.datos, *ruta, id, *nota)) {
            case Copia::Quitada:
            case Copia::Ausente:
                olvidar_copia(biblioteca.datos, id);
                break;
            case Copia::Ajena:
                apartar_nota(biblioteca.datos, nota_nombre,
                             fmt::format("nombra {} sin probar que sea la copia que anotó", base::clipped(*ruta)));
                break;
            case Copia::Pendiente:
                break;
        }
    }
}

// For every note "paso-{id}.pendiente" (see pasos.hpp), the step a stop cut short is finished as the command
// would have finished it. When the library names the step's id after and no longer the id before, the step
// took effect and the files of the id before go (a removal's copy and notes, the old copy of a rewrite); when
// it names the id before and not the id after, the step never did and the files of the id after go (the copy
// of an import never answered, the new copy of a rewrite never saved). A file goes only while it is the very
// file noted (its identity, size and modification time, reached without following a link); then the note
// goes. A note not of the program's form is moved into "recuperados", said on standard error. Called only
// while the library is known whole.
void completar_pasos(const Biblioteca& biblioteca) {
    const std::string& datos = biblioteca.datos;
    const std::vector<std::string> claves = ids_de_notas(datos, kPrefijoPaso);
    if (claves.empty())
        return;
    const auto en_lista = [&](const std::string& id) {
        return std::any_of(biblioteca.entradas.begin(), biblioteca.entradas.end(),
                           [&](const Entrada& e) { return e.id == id; });
    };
    const std::string ficheros = carpeta_de_lugar(datos, Lugar::Ficheros);
    base::Descriptor dir(::open(ficheros.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const std::string& id : claves) {
        const std::string nombre_nota = fmt::format("{}{}{}", kPrefijoPaso, id, kSufijoNota);
        const std::optional<std::string> texto = leer_nota(datos + "/" + nombre_nota);
        if (!texto)
            continue;  // not a note of ours: left as it is
        const std::optional<Paso> paso = leer_paso(*texto);
        if (!paso || (paso->antes.empty() ? paso->despues : paso->antes) != id) {
            // Not of the form the program writes: it proves nothing and is moved aside, never followed, and
            // only into a real "recuperados" (a link there would put it into a folder of the user's).
            apartar_nota(datos, nombre_nota, "no es una nota de este programa");
            continue;
        }
        // Taken effect: the library names the id after the step and not the one before; not taken: the other
        // way round. The side the library no longer names is what goes.
        const bool hecho =
            (paso->despues.empty() || en_lista(paso->despues)) && (paso->antes.empty() || !en_lista(paso->antes));
        const bool deshecho =
            (paso->despues.empty() || !en_lista(paso->despues)) && (paso->antes.empty() || en_lista(paso->antes));
        const std::string sobra = hecho ? paso->antes : deshecho ? paso->despues : std::string();
        bool quitados = true;
        if (!sobra.empty()) {
            if (!dir.valid()) {
                quitados = false;  // no real library folder to reach now: the note waits for a later start
            } else {
                for (const FicheroPaso& f : paso->ficheros) {
                    if (f.nombre.starts_with(sobra))
                        quitados = quitar_si_es(dir.get(), f) && quitados;
                }
                base::fsync_folder(ficheros);
            }
        }
        if (quitados)
            olvidar_paso(datos, *paso);
    }
}

// Removes the temporaries of writers that are gone (each is held under a lock while it is written), with
// their companions: in the data folder's own folders every name of a kind of the table of temporaries; in
// the user's folders only the temporaries recorded in the data folder, by their exact names (the records of
// the random parts `retenidos` stay). A temporary still held is kept. The number removed.
std::size_t barrer_temporales(const std::string& datos, const std::set<std::string>& retenidos) {
    // The records first: a record's own temporary is swept after it. Each of the program's own folders is
    // reached once, and only as a real folder.
    std::size_t quitados = 0;
    if (auto registros = abrir_carpeta_propia(datos, Lugar::Registros))
        quitados += barrer_registrados(registros->get(), retenidos);
    for (Lugar lugar : {Lugar::Datos, Lugar::Ficheros, Lugar::Anotaciones, Lugar::Registros}) {
        if (auto carpeta = abrir_carpeta_propia(datos, lugar))
            quitados += barrer_lugar(carpeta->get(), lugar);
    }
    return quitados;
}

// Moves the document copies ("{id}.qorv") and notes ("{id}.qorva.json") of "ficheros" whose id no entry of
// the library names into the folder "recuperados" of the data folder, never replacing a file there, and says
// so on standard error. Called only while the library is known whole. While either folder is not a real
// folder (a link in its place), nothing is moved. The number moved.
std::size_t apartar_huerfanos(const Biblioteca& biblioteca) {
    const std::string ficheros = carpeta_de_lugar(biblioteca.datos, Lugar::Ficheros);
    const std::string recuperados = fmt::format("{}/{}", biblioteca.datos, kCarpetaRecuperados);
    std::set<std::string> nombrados;
    for (const Entrada& e : biblioteca.entradas)
        nombrados.insert(e.id);
    std::size_t movidos = 0;
    // Only the program's own folders, each reached once as a real folder: a link in place of either would move
    // files of a folder of the user's.
    auto fd_ficheros = abrir_carpeta_propia(biblioteca.datos, Lugar::Ficheros);
    if (!fd_ficheros)
        return movidos;
    std::optional<base::Descriptor> fd_recuperados;
    for (const std::string& nombre : nombres_en(fd_ficheros->get())) {
        auto id = id_con_sufijo(nombre, ".qorv");
        if (!id)
            id = id_con_sufijo(nombre, ".qorva.json");
        if (!id || nombrados.contains(std::string(*id)))
            continue;
        const std::string ruta = ficheros + "/" + nombre;
        struct stat st {};
        if (::fstatat(fd_ficheros->get(), nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!fd_recuperados) {
            if (::mkdir(recuperados.c_str(), 0700) != 0 && errno != EEXIST)
                return movidos;
            fd_recuperados = abrir_carpeta_propia(biblioteca.datos, kCarpetaRecuperados);
            if (!fd_recuperados)
                return movidos;
        }
        auto destino = mover_sin_reemplazar(fd_ficheros->get(), nombre, fd_recuperados->get(), recuperados);
        if (!destino)
            continue;
        ++movidos;
        std::fprintf(stderr, "vasmir: %s no pertenece a ninguna entrada de la biblioteca; se ha apartado en %s\n",
                     ruta.c_str(), destino->c_str());
    }
    if (movidos > 0) {
        base::fsync_folder(recuperados);
        base::fsync_folder(ficheros);
    }
    return movidos;
}

// What a start read of `kFicheroInterina`.
struct Interina {
    bool hay = false;  // something stood at its name
    CargaBiblioteca carga = CargaBiblioteca::Ausente;
    ContenidoInterina contenido;
    base::FileIdentity leido;  // the very file read, when `carga` is `Leida`
};

// Reads `kFicheroInterina` (see `cargar_interina`): one not read whole is set aside as a library file is.
Interina leer_interina(const std::string& datos) {
    Interina out;
    struct stat st {};
    out.hay = ::lstat(fmt::format("{}/{}", datos, kFicheroInterina).c_str(), &st) == 0;
    if (out.hay)
        out.contenido = cargar_interina(datos, out.carga, out.leido);
    return out;
}

// Puts back in front of the library the entries of the interim file read whole it lacks: none of the same id,
// nor, for a document kept in place, of the same place; and takes out of it the entries the person removed while
// it was not known whole (a good copy put back names them again). A library entry for a document kept in place
// whose place an interim entry of another id holds is put right by it: that file was imported again (or
// rewritten) after the library was written, so its id is the interim entry's, the SHA-256 of the bytes found
// there; the entry keeps its position, name and time added, and the later of the two reading positions.
// When the library is not `interina` (known whole, or a first start) and holds them all, saved, the file goes:
// all it names is named by the library, and a copy left behind, which no save keeps up to date any more, would
// bring back at a later start what the person removed since. Only the very file read goes, never one put at
// its name since. While the library stays `interina`, the removals stay with it, for its next saves.
void recoger_interina(Biblioteca& biblioteca, Interina interina) {
    if (!interina.hay || interina.carga != CargaBiblioteca::Leida)
        return;
    const std::string ruta = fmt::format("{}/{}", biblioteca.datos, kFicheroInterina);
    auto& entradas = biblioteca.entradas;
    ContenidoInterina& contenido = interina.contenido;
    // Removed, and not imported again since (the interim file's entries are the state its last save left).
    std::erase_if(contenido.quitadas, [&](const std::string& id) {
        return std::any_of(contenido.entradas.begin(), contenido.entradas.end(),
                           [&](const Entrada& e) { return e.id == id; });
    });
    const auto quitada = [&](const Entrada& e) {
        return std::find(contenido.quitadas.begin(), contenido.quitadas.end(), e.id) != contenido.quitadas.end();
    };
    const std::size_t sin_quitadas = static_cast<std::size_t>(std::erase_if(entradas, quitada));
    // First the places put right, so that an interim entry holding the id a library entry had at that place is
    // then missed and comes back.
    std::size_t puestas = 0;
    for (const Entrada& e : contenido.entradas) {
        if (!e.ruta || std::any_of(entradas.begin(), entradas.end(), [&](const Entrada& o) { return o.id == e.id; }))
            continue;
        auto en_su_sitio =
            std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& o) { return o.ruta == e.ruta; });
        if (en_su_sitio == entradas.end())
            continue;
        Entrada puesta = e;
        puesta.nombre = en_su_sitio->nombre;
        puesta.anadido = en_su_sitio->anadido;
        if (en_su_sitio->abierto.value_or("") > puesta.abierto.value_or("")) {
            puesta.abierto = en_su_sitio->abierto;
            puesta.ultimaUnidad = en_su_sitio->ultimaUnidad;
        }
        *en_su_sitio = std::move(puesta);
        ++puestas;
    }
    std::vector<Entrada> nuevas;
    for (Entrada& e : contenido.entradas) {
        const auto misma = [&](const Entrada& o) { return o.id == e.id || (e.ruta && o.ruta == e.ruta); };
        if (std::none_of(entradas.begin(), entradas.end(), misma) && std::none_of(nuevas.begin(), nuevas.end(), misma))
            nuevas.push_back(std::move(e));
    }
    if (biblioteca.interina)
        biblioteca.quitadas = contenido.quitadas;
    if (!nuevas.empty() || sin_quitadas > 0 || puestas > 0) {
        entradas.insert(entradas.begin(), std::make_move_iterator(nuevas.begin()),
                        std::make_move_iterator(nuevas.end()));
        if (auto guardado = guardar_biblioteca(biblioteca); !guardado) {
            // They stay in memory, so the next save writes them; the file stays until one does, and is kept in
            // step with the library meanwhile (the removals with it), else an entry removed before that save
            // would come back from it.
            biblioteca.interina = true;
            biblioteca.quitadas = contenido.quitadas;
            std::fprintf(stderr, "vasmir: no se pudo guardar la biblioteca con las entradas de %s: %s\n", ruta.c_str(),
                         guardado.error().c_str());
            return;
        }
        std::fprintf(stderr,
                     "vasmir: %zu entradas de %s vuelven a la biblioteca, %zu se ponen al día y %zu quitadas "
                     "entretanto salen\n",
                     nuevas.size(), ruta.c_str(), puestas, sin_quitadas);
    }
    if (biblioteca.interina)
        return;
    // The save above wrote the library file alone, so the file at the name is still the one read, unless
    // something else was put there since: that one stays.
    if (base::identity_of_entry(ruta) == interina.leido && ::unlink(ruta.c_str()) == 0)
        base::fsync_folder(biblioteca.datos);  // a power loss must not bring it back over a later removal
}

}  // namespace

bool copia_probada_por_registro(const std::string& datos, int fd, const std::string& carpeta, const NotaCopia& nota) {
    const std::optional<TextoRegistro> registro = registro_de(datos, nota.azar);
    const TipoTemporal& junto = tipo_de(Temporal::RevectorizadoJunto);
    return registro && registro->marca && base::folder_of(registro->ruta) == carpeta &&
           medio_de(junto, nombre_final(registro->ruta), false) == nota.azar &&
           registro->marca->identidad == nota.huella.identidad && registro->marca->nacimiento &&
           nacimiento_de(fd) == registro->marca->nacimiento;
}

std::optional<std::string> leer_nota(const std::string& ruta) {
    return leer_nota_en(AT_FDCWD, ruta);
}

std::vector<std::string> bibliotecas_sin_cuenta(const std::string& datos) {
    const std::string apartada = std::string(kFicheroBiblioteca) + std::string(kSufijoApartada);
    const std::string falta = std::string(kFicheroBiblioteca) + std::string(kSufijoFalta);
    const std::string interina = std::string(kFicheroInterina) + std::string(kSufijoApartada);
    std::vector<std::string> out;
    for (std::string& nombre : nombres_en(datos)) {
        if (nombre.starts_with(apartada) || nombre.starts_with(falta) || nombre.starts_with(interina))
            out.push_back(std::move(nombre));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> colecciones_sin_cuenta(const std::string& datos) {
    const std::string apartada = std::string(kFicheroColecciones) + std::string(kSufijoApartada);
    std::vector<std::string> out;
    for (std::string& nombre : nombres_en(datos)) {
        if (nombre.starts_with(apartada))
            out.push_back(std::move(nombre));
    }
    std::sort(out.begin(), out.end());
    return out;
}

EstadoBiblioteca recuperar(Biblioteca& biblioteca, CargaBiblioteca carga) {
    const std::string& datos = biblioteca.datos;
    decir_carpetas_no_reales(datos, {kCarpetaFicheros, kCarpetaAnotaciones, kCarpetaRegistros, kCarpetaRecuperados});
    // Whether what the library names is known: its file read whole, and no library file of an earlier start
    // unaccounted for. A missing one is noted, so that the state outlives the next save.
    // The interim file is a library file too: one not read whole leaves what it named unknown, like the
    // library's own (its set-aside name, or its own name when it could not be moved, stands for it).
    Interina interina = leer_interina(datos);
    // The second names a save that stopped left to the library files before it are the program's own, and no
    // longer needed: the files at the names are what that save's answer (none) leaves.
    for (std::string_view nombre : {kFicheroBiblioteca, kFicheroInterina, kFicheroColecciones})
        ::unlink(fmt::format("{}/{}{}", datos, nombre, kSufijoAnterior).c_str());
    std::vector<std::string> sin_cuenta = bibliotecas_sin_cuenta(datos);
    if (interina.carga == CargaBiblioteca::Retenida)
        sin_cuenta.emplace_back(kFicheroInterina);
    const bool falta = (carga == CargaBiblioteca::Ausente || carga == CargaBiblioteca::Retenida) &&
                       sin_cuenta.empty() && algo_que_nombrar(datos);
    if (falta) {
        if (auto nota = anotar_falta(datos))
            sin_cuenta.push_back(*nota);
    }
    const bool conocida = carga == CargaBiblioteca::Leida && sin_cuenta.empty();
    const bool primera = carga == CargaBiblioteca::Ausente && sin_cuenta.empty() && !falta;
    if (!sin_cuenta.empty())
        decir_sin_cuenta(datos, sin_cuenta);
    // 0. What was added while the library was not known whole comes back into it.
    biblioteca.interina = !conocida && !primera;
    recoger_interina(biblioteca, std::move(interina));
    // 1. A rewrite of a document kept in place that the library did not record yet is recorded.
    completar_reescrituras(biblioteca, conocida);
    // 2. A copy a re-vectorisation placed but never entered is taken away (one re-vectorisation, one copy).
    if (conocida)
        deshacer_copias(biblioteca);
    // 3. An import, a removal or a rewrite of a library copy that a stop cut short is finished or undone as its
    // note says (the library must say whether the step took effect).
    if (conocida)
        completar_pasos(biblioteca);
    // 4. What writers that stopped left behind goes; the records the copy notes still waiting rely on stay.
    barrer_temporales(datos, azares_de_copias(datos));
    // 5. Library copies and notes no entry names are moved aside, never deleted: only while what the library
    // names is known, since a library that was not read whole names nothing we can see.
    if (conocida)
        apartar_huerfanos(biblioteca);
    return EstadoBiblioteca{conocida || primera, carga, std::move(sin_cuenta), {}};
}

}  // namespace vasmir
