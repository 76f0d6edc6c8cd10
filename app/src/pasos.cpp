// The notes of library steps ("paso-{id}.pendiente"): their text, written before a step changes anything,
// read back by start-up recovery, which trusts a note only as far as its strict form allows.
#include "vasmir/pasos.hpp"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/temporales.hpp"

namespace vasmir {

namespace {

// The id a note is named after.
const std::string& clave(const Paso& paso) {
    // An import has no id before, so the note is named after the id after. When both ids are empty
    // the key is empty, and `anotar_paso` and `olvidar_paso` then rely on `id_valido` to refuse
    // it.
    return paso.antes.empty() ? paso.despues : paso.antes;
}

// An id of the note's text: "-" for none.
std::optional<std::string> id_de_texto(std::string_view t) {
    // "-" becomes the empty id, meaning none. Any other text that fails `id_valido` makes
    // `leer_paso` refuse the whole note.
    if (t == "-")
        return std::string();
    if (!id_valido(t))
        return std::nullopt;
    return std::string(t);
}

// Whether `nombre` is a file of the entry `id` in "ficheros".
bool de_entrada(std::string_view nombre, const std::string& id) {
    // The name must be exactly the id followed by one of the two suffixes. With id "ab", "ab.qorv"
    // matches, but "abc.qorv" and "ab.qorv.tmp" do not. An empty id matches nothing.
    if (id.empty() || !nombre.starts_with(id))
        return false;
    nombre.remove_prefix(id.size());
    return nombre == ".qorv" || nombre == ".qorva.json";
}

}  // namespace

std::string ruta_paso(const std::string& datos, const Paso& paso) {
    return fmt::format("{}/{}{}{}", datos, kPrefijoPaso, clave(paso), kSufijoNota);
}

std::string texto_paso(const Paso& paso) {
    // `leer_paso` reads back exactly this form: two id lines, with "-" for none, then one line per
    // file, each ending in a newline.
    std::string out =
        fmt::format("{}\n{}\n", paso.antes.empty() ? "-" : paso.antes, paso.despues.empty() ? "-" : paso.despues);
    for (const FicheroPaso& f : paso.ficheros)
        out += fmt::format("{} {} {} {} {}\n", f.nombre, f.identidad.device, f.identidad.inode, f.bytes, f.modificado);
    return out;
}

std::optional<Paso> leer_paso(std::string_view texto) {
    std::vector<std::string_view> lineas;
    while (!texto.empty()) {
        const std::size_t fin = texto.find('\n');
        if (fin == std::string_view::npos)
            return std::nullopt;  // every line ends in a newline: a cut note is refused
        lineas.push_back(texto.substr(0, fin));
        texto.remove_prefix(fin + 1);
    }
    // An empty text yields no lines and is refused here too.
    if (lineas.size() < 2)
        return std::nullopt;
    auto antes = id_de_texto(lineas[0]);
    auto despues = id_de_texto(lineas[1]);
    // A note whose two ids are the same is refused, as is one with neither id.
    if (!antes || !despues || (antes->empty() && despues->empty()) || *antes == *despues)
        return std::nullopt;
    Paso paso{std::move(*antes), std::move(*despues), {}};
    for (std::size_t i = 2; i < lineas.size(); ++i) {
        // "{name} {device} {inode} {size} {modification time}", single spaces.
        std::vector<std::string_view> campos;
        std::string_view l = lineas[i];
        // The line is split at every space. A name holding a space, or a doubled space, gives more
        // than five fields and is refused.
        for (std::size_t espacio = l.find(' '); espacio != std::string_view::npos; espacio = l.find(' ')) {
            campos.push_back(l.substr(0, espacio));
            l.remove_prefix(espacio + 1);
        }
        campos.push_back(l);
        // Each file must belong to the id before or the id after. This keeps a note from naming
        // any other file of "ficheros".
        if (campos.size() != 5 || !(de_entrada(campos[0], paso.antes) || de_entrada(campos[0], paso.despues)))
            return std::nullopt;
        auto dispositivo = leer_numero(campos[1]);
        auto inodo = leer_numero(campos[2]);
        auto bytes = leer_numero(campos[3]);
        auto modificado = leer_numero(campos[4]);
        // The time is stored signed, so a larger value is refused rather than wrapped.
        if (!dispositivo || !inodo || !bytes || !modificado ||
            *modificado > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        paso.ficheros.push_back(FicheroPaso{std::string(campos[0]), base::FileIdentity{*dispositivo, *inodo}, *bytes,
                                            static_cast<std::int64_t>(*modificado)});
    }
    return paso;
}

tl::expected<void, std::string> anotar_paso(const std::string& datos, const Paso& paso) {
    // An invalid key gives the error text and writes no note, so no note name is built from a bad
    // id.
    if (!id_valido(clave(paso)))
        return tl::unexpected(std::string(kIdNoValido));
    return escribir_atomico(ruta_paso(datos, paso), texto_paso(paso));
}

void olvidar_paso(const std::string& datos, const Paso& paso) {
    if (!id_valido(clave(paso)))
        return;
    // The folder is flushed only when a note was removed. A note that is already gone is ignored.
    if (::unlink(ruta_paso(datos, paso).c_str()) == 0)
        base::fsync_folder(datos);
}

// Returns `errno` when `fstat` fails, with nothing appended; returns 0 once the file is noted.
int anotar_descriptor(Paso& paso, std::string nombre, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    paso.ficheros.push_back(FicheroPaso{std::move(nombre), {}, 0, 0});
    FicheroPaso& f = paso.ficheros.back();
    f.identidad = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    f.bytes = static_cast<std::uint64_t>(st.st_size);
    f.modificado = modificado_de(st);
    return 0;
}

void anotar_fichero(const std::string& datos, Paso& paso, const std::string& nombre) {
    const std::string carpeta = fmt::format("{}/{}", datos, kCarpetaFicheros);
    base::Descriptor dir(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The folder is opened with `O_NOFOLLOW`, so a link in place of "ficheros" is refused. A name
    // holding '/' is refused too.
    if (!dir.valid() || nombre.find('/') != std::string::npos)
        return;
    // `O_NONBLOCK` keeps a FIFO at the name from blocking the open, and `O_NOFOLLOW` refuses a
    // link.
    base::Descriptor fd(::openat(dir.get(), nombre.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // Failures are silent. A file not noted here is one recovery will never remove for this step.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    (void)anotar_descriptor(paso, nombre, fd.get());
}

bool es_el_anotado(const FicheroPaso& fichero, const struct stat& st) {
    // All must hold: a regular file with the noted device and inode, size, and modification time
    // as `modificado_de` reads it.
    return S_ISREG(st.st_mode) &&
           fichero.identidad ==
               base::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} &&
           fichero.bytes == static_cast<std::uint64_t>(st.st_size) && fichero.modificado == modificado_de(st);
}

}  // namespace vasmir
