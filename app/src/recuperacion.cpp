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
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/descriptor.hpp"
#include "base/durable_file.hpp"
#include "qorv/reader.hpp"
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

// The text of a note `nombre` in the folder open on `carpeta` (see `leer_nota`).
std::optional<std::string> leer_nota_en(int carpeta, const std::string& nombre) {
    // Non-blocking, so that a FIFO at the name cannot hold the open; refused below.
    base::Descriptor fd(::openat(carpeta, nombre.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxNota)
        return std::nullopt;
    std::string texto;
    char trozo[kMaxNota + 1];
    // One byte more than a note may hold (a path and a few short lines): a note that grew meanwhile is
    // refused too.
    while (texto.size() <= kMaxNota) {
        const ssize_t n = ::read(fd.get(), trozo, sizeof trozo - texto.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        texto.append(trozo, static_cast<std::size_t>(n));
    }
    if (texto.size() > kMaxNota)
        return std::nullopt;
    return texto;
}

// The last component of a path.
std::string_view nombre_final(std::string_view ruta) {
    const std::size_t barra = ruta.rfind('/');
    return barra == std::string_view::npos ? ruta : ruta.substr(barra + 1);
}

// The temporaries recorded in the folder of records open on `registros`, each removed by its exact name when
// its writer is gone and it is still the file recorded; the record goes when its file is gone (removed here,
// placed by its writer, or another file now at its name). A record whose path is not of the form of a recorded
// kind with the record's own random part, or holds "..", or leads through a link, proves nothing: it goes
// without touching that path. A file that cannot be reached or removed now (an unplugged disk, a read-only
// folder) keeps its record for the next start.
std::size_t barrer_registrados(int registros) {
    std::size_t quitados = 0;
    for (const std::string& nombre : nombres_en(registros)) {
        if (!nombre.ends_with(kSufijoRegistro))
            continue;
        const std::string_view azar = std::string_view(nombre).substr(0, nombre.size() - kSufijoRegistro.size());
        auto texto = leer_nota_en(registros, nombre);
        if (!texto)
            continue;
        const std::optional<TextoRegistro> registro = leer_registro(*texto);
        const TipoTemporal* tipo = nullptr;
        if (registro) {
            for (const TipoTemporal& t : kTemporales) {
                if (t.lugar == Lugar::Fuera && t.medio == Medio::Azar &&
                    medio_de(t, nombre_final(registro->ruta), false) == azar)
                    tipo = &t;
            }
        }
        Abandono hallado = Abandono::Ajeno;
        if (tipo != nullptr) {
            const std::string carpeta = base::folder_of(registro->ruta);
            // Reached from the root without following a link at any component, and never through "..": a
            // record cannot lead outside the folder it names.
            auto fd = abrir_carpeta_sin_enlaces(carpeta);
            if (fd) {
                const std::string final(nombre_final(registro->ruta));
                struct stat st {};
                if (registro->identidad)
                    hallado = quitar_abandonado(fd->get(), final, tipo->companero, registro->identidad);
                else if (::fstatat(fd->get(), final.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                    hallado = Abandono::Ausente;
                else
                    hallado = Abandono::Inaccesible;  // made before its identity was recorded: it cannot be told
                                                      // from a file put at its name, so both stay
            } else if (fd.error() == ENOENT || fd.error() == EACCES || fd.error() == EIO) {
                hallado = Abandono::Inaccesible;  // a folder gone for now (an unplugged disk): kept
            } else {
                std::fprintf(stderr, "vasmir: el registro %s/%s nombra %s, que no se alcanza sin enlaces; no se toca\n",
                             kCarpetaRegistros.data(), nombre.c_str(), registro->ruta.c_str());
            }
        }
        if (hallado == Abandono::Quitado)
            ++quitados;
        // A file a live writer holds keeps its record; so does one that cannot be reached now.
        if (hallado == Abandono::Vivo || hallado == Abandono::Inaccesible)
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

// Removes the copy at `ruta` (of the copy form) when it is still exactly the file the note proves: reached
// without following a link at any component, a regular file with the noted identity and the bytes of digest
// `id`, removed only while its name still names it.
Copia quitar_copia_sin_entrada(const std::string& datos, const std::string& ruta, const std::string& id,
                               const NotaCopia& nota) {
    // The library folder as the data folder's own (never a link), any other folder from the root.
    const std::string carpeta = base::folder_of(ruta);
    std::optional<base::Descriptor> fd_carpeta;
    if (carpeta == carpeta_de_lugar(datos, Lugar::Ficheros)) {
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
    if (base::identity_of(fd.get()) != nota.identidad)
        return Copia::Ajena;  // another file than the one the copy was written as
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

// The most of the set-aside library files that is read, all of them together: far more than a library of
// thousands of entries with their thumbnails takes. More (planted files, or sparse files of any size) would
// hold the start for as long as it takes to read them, and counts as files that cannot be read.
constexpr off_t kMaxBibliotecaApartada = off_t{1} << 30;

// Adds to `ids` every run of exactly 64 lower-case hexadecimal digits in the file open on `fd` that is one of
// `buscados`, read in pieces (a set-aside library may be torn); false when it cannot be read or holds more
// than `quedan` bytes, which it lowers by what it reads. Only the ids sought are kept, so that a file of ids
// costs no memory.
bool ids_en_texto(int fd, const std::set<std::string>& buscados, std::set<std::string>& ids, off_t& quedan) {
    char trozo[65536];
    std::string racha;   // the hexadecimal digits just read, at most as many as an id holds
    bool larga = false;  // the run just read is longer than an id
    const auto cerrar = [&] {
        if (!larga && racha.size() == 64 && buscados.contains(racha))
            ids.insert(racha);
        racha.clear();
        larga = false;
    };
    for (;;) {
        const ssize_t n = ::read(fd, trozo, sizeof trozo);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            cerrar();
            return true;
        }
        if (n > quedan)
            return false;
        quedan -= n;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = trozo[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                cerrar();
            else if (racha.size() == 64)
                larga = true;
            else
                racha.push_back(c);
        }
    }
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

// Of the ids `buscados`, those that the library files the program knows name: the library loaded, and every
// library file set aside because it could not be read ("biblioteca.json.roto-..."), whose every id-like run
// counts, since it may be put back. None when a set-aside file cannot be read now (or is too large to read):
// what it names is unknown.
std::optional<std::set<std::string>> ids_nombrados(const Biblioteca& biblioteca,
                                                   const std::set<std::string>& buscados) {
    std::set<std::string> ids;
    for (const Entrada& e : biblioteca.entradas)
        ids.insert(e.id);
    const std::string apartado = std::string(kFicheroBiblioteca) + ".roto-";
    // Every set-aside file is opened and measured before any is read.
    std::vector<std::pair<std::string, base::Descriptor>> apartadas;
    off_t total = 0;
    for (const std::string& nombre : nombres_en(biblioteca.datos)) {
        if (!nombre.starts_with(apartado))
            continue;
        std::string ruta = biblioteca.datos + "/" + nombre;
        // Non-blocking, so that a FIFO at the name cannot hold the open; anything but a file names nothing.
        base::Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            std::fprintf(stderr, "vasmir: no se pudo leer la biblioteca apartada %s; no se aparta ningún fichero\n",
                         ruta.c_str());
            return std::nullopt;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        total += std::min(st.st_size, kMaxBibliotecaApartada + 1);
        apartadas.emplace_back(std::move(ruta), std::move(fd));
    }
    if (total > kMaxBibliotecaApartada) {
        std::fprintf(stderr,
                     "vasmir: las bibliotecas apartadas ocupan más de %lld bytes y no se leen; no se aparta ningún "
                     "fichero\n",
                     static_cast<long long>(kMaxBibliotecaApartada));
        return std::nullopt;
    }
    off_t quedan = kMaxBibliotecaApartada;
    for (const auto& [ruta, fd] : apartadas) {
        if (!ids_en_texto(fd.get(), buscados, ids, quedan)) {
            std::fprintf(stderr, "vasmir: no se pudo leer la biblioteca apartada %s; no se aparta ningún fichero\n",
                         ruta.c_str());
            return std::nullopt;
        }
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

}  // namespace

std::optional<std::string> leer_nota(const std::string& ruta) {
    return leer_nota_en(AT_FDCWD, ruta);
}

void completar_reescrituras(Biblioteca& biblioteca) {
    const std::vector<std::string> ids = ids_de_notas(biblioteca.datos, kPrefijoNota);
    auto& entradas = biblioteca.entradas;
    for (const std::string& id : ids) {
        auto ruta = leer_nota(ruta_nota(biblioteca.datos, id));
        if (!ruta)
            continue;
        auto it = std::find_if(entradas.begin(), entradas.end(),
                               [&](const Entrada& e) { return e.id == id && e.ruta == *ruta; });
        if (it == entradas.end()) {
            olvidar_reescritura(biblioteca.datos, id);
            continue;
        }
        auto sha = sha256_fichero(*ruta);
        if (!sha)
            continue;  // unreadable now: tried again at the next start
        if (*sha == id) {
            olvidar_reescritura(biblioteca.datos, id);
            continue;
        }
        if (std::any_of(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == *sha; }))
            continue;
        auto lector = qorv::Reader::open(*ruta);
        struct stat st {};
        if (!lector || ::stat(ruta->c_str(), &st) != 0)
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

void deshacer_copias(const Biblioteca& biblioteca) {
    // A library file that could not be read starts the list empty, and every copy would look unnamed. A noted
    // copy always has its source entry in a library read whole, so an empty list touches nothing.
    if (biblioteca.entradas.empty())
        return;
    const std::vector<std::string> ids = ids_de_notas(biblioteca.datos, kPrefijoCopia);
    if (ids.empty())
        return;
    // A copy a set-aside library names is that library's file, there when it is put back.
    const std::optional<std::set<std::string>> nombrados =
        ids_nombrados(biblioteca, std::set<std::string>(ids.begin(), ids.end()));
    if (!nombrados)
        return;  // the notes stay for a start that can read every library file
    for (const std::string& id : ids) {
        if (nombrados->contains(id)) {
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
                             fmt::format("nombra {} sin probar que sea la copia que anotó", *ruta));
                break;
            case Copia::Pendiente:
                break;
        }
    }
}

void completar_pasos(const Biblioteca& biblioteca) {
    const std::string& datos = biblioteca.datos;
    const std::vector<std::string> claves = ids_de_notas(datos, kPrefijoPaso);
    if (claves.empty())
        return;
    const auto en_lista = [&](const std::string& id) {
        return std::any_of(biblioteca.entradas.begin(), biblioteca.entradas.end(),
                           [&](const Entrada& e) { return e.id == id; });
    };
    const std::optional<std::set<std::string>> nombrados = ids_nombrados(biblioteca, ids_en_ficheros(biblioteca.datos));
    if (!nombrados)
        return;  // the notes stay for a start that can read every library file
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
        // way round. The side the library no longer names is what goes, unless a library file names it.
        const bool hecho =
            (paso->despues.empty() || en_lista(paso->despues)) && (paso->antes.empty() || !en_lista(paso->antes));
        const bool deshecho =
            (paso->despues.empty() || !en_lista(paso->despues)) && (paso->antes.empty() || en_lista(paso->antes));
        const std::string sobra = hecho ? paso->antes : deshecho ? paso->despues : std::string();
        bool quitados = true;
        if (!sobra.empty() && !nombrados->contains(sobra)) {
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

std::size_t barrer_temporales(const std::string& datos) {
    // The records first: a record's own temporary is swept after it. Each of the program's own folders is
    // reached once, and only as a real folder.
    std::size_t quitados = 0;
    if (auto registros = abrir_carpeta_propia(datos, Lugar::Registros))
        quitados += barrer_registrados(registros->get());
    for (Lugar lugar : {Lugar::Datos, Lugar::Ficheros, Lugar::Anotaciones, Lugar::Registros}) {
        if (auto carpeta = abrir_carpeta_propia(datos, lugar))
            quitados += barrer_lugar(carpeta->get(), lugar);
    }
    return quitados;
}

std::size_t apartar_huerfanos(const Biblioteca& biblioteca) {
    const std::string ficheros = carpeta_de_lugar(biblioteca.datos, Lugar::Ficheros);
    const std::string recuperados = fmt::format("{}/{}", biblioteca.datos, kCarpetaRecuperados);
    // A file a set-aside library names is no orphan: that library may be put back. While one cannot be read,
    // nothing is moved.
    const std::optional<std::set<std::string>> nombrados = ids_nombrados(biblioteca, ids_en_ficheros(biblioteca.datos));
    if (!nombrados)
        return 0;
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
        if (!id || nombrados->contains(std::string(*id)))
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

void recuperar(Biblioteca& biblioteca, bool limpia) {
    // 1. A rewrite of a document kept in place that the library did not record yet is recorded.
    completar_reescrituras(biblioteca);
    // 2. A copy a re-vectorisation placed but never entered is taken away (one re-vectorisation, one copy).
    if (limpia)
        deshacer_copias(biblioteca);
    // 3. An import, a removal or a rewrite of a library copy that a stop cut short is finished or undone as its
    // note says, only after a clean load (the library must say whether the step took effect).
    if (limpia)
        completar_pasos(biblioteca);
    // 4. What writers that stopped left behind goes.
    barrer_temporales(biblioteca.datos);
    // 5. Library copies and notes no entry names are moved aside, never deleted. Only after a clean load:
    // a library that could not be read names nothing, and every file would look unnamed.
    if (limpia)
        apartar_huerfanos(biblioteca);
}

}  // namespace vasmir
