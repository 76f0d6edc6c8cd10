// The file export and annotation commands: writing bytes and copying a library document to a path the user
// chose in the save dialog (only there, once per choice), and reading and storing an entry's annotations.
#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "ficheros_io.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/cuerpos.hpp"

namespace vasmir {

namespace {

constexpr std::string_view kNoEstaEnBiblioteca = "No está en la biblioteca.";
constexpr std::string_view kRutaNoConcedida = "No se puede escribir en esa ruta: elígela en el diálogo de guardar.";

// Uses up the grant of `ruta`, taken under its own lock; whether there was one. Writing only where the user
// chose keeps the page from replacing any file the user can write (a start-up script, a document).
bool usar_concesion(Estado& estado, const std::string& ruta) {
    auto rutas = tomar(estado.rutas_guardar, "rutas_guardar");
    return rutas->erase(ruta) > 0;
}

// The first entry with exactly this id, or none.
const Entrada* buscar_entrada(const Biblioteca& biblioteca, const std::string& id) {
    auto it = std::find_if(biblioteca.entradas.begin(), biblioteca.entradas.end(),
                           [&](const Entrada& e) { return e.id == id; });
    return it == biblioteca.entradas.end() ? nullptr : &*it;
}

// The file that `ruta_de` gives for the first entry with this id, or the failure text ("No está en la
// biblioteca." for an id with no entry). The caller holds the library lock.
using RutaDeEntrada = tl::expected<std::string, std::string> (*)(const Biblioteca&, const Entrada&);
tl::expected<std::string, std::string> ruta_de(const Biblioteca& biblioteca, const std::string& id,
                                               RutaDeEntrada ruta_de_entrada) {
    const Entrada* entrada = buscar_entrada(biblioteca, id);
    if (entrada == nullptr)
        return tl::unexpected(std::string(kNoEstaEnBiblioteca));
    return ruta_de_entrada(biblioteca, *entrada);
}

// The ending a notes file set aside takes after its name: "{name}.apartado-{UTC time}".
constexpr std::string_view kSufijoApartadas = ".apartado-";

// Whether the notes file at `ruta` is there but reads as null for its size or its content (larger than the
// program writes, or not UTF-8): written by another program, and so not the program's to replace.
bool ilegibles(const std::string& ruta) {
    auto texto = base::read_file_bounded(ruta, kMaxAnotaciones, base::Links::refuse);
    if (!texto)
        return texto.error() == base::kFileTooLarge;
    return !base::is_valid_utf8(*texto);
}

// Renames the notes file at `ruta` aside, beside it, to "{ruta}.apartado-{UTC time}" (or that name with
// "-2", "-3" ... when it is taken), never replacing a file. The new path, or the I/O error's text naming the
// folder.
tl::expected<std::string, std::string> apartar(const std::string& ruta) {
    std::string sello = qorv::now_timestamp();
    std::erase(sello, '-');
    std::erase(sello, ':');
    const std::string base = fmt::format("{}{}{}", ruta, kSufijoApartadas, sello);
    for (int n = 1; n < 100; ++n) {
        const std::string destino = n == 1 ? base : fmt::format("{}-{}", base, n);
        if (::renameat2(AT_FDCWD, ruta.c_str(), AT_FDCWD, destino.c_str(), RENAME_NOREPLACE) == 0) {
            base::fsync_folder(base::folder_of(ruta));
            return destino;
        }
        if (errno != EEXIST)
            return tl::unexpected(texto_error_io_en(errno, base::folder_of(ruta)));
    }
    return tl::unexpected(texto_error_io_en(EEXIST, base::folder_of(ruta)));
}

}  // namespace

Resultado escribir_fichero_bloqueante(Estado& estado, const std::string& ruta, const std::vector<std::uint8_t>& datos) {
    if (!usar_concesion(estado, ruta))
        return tl::unexpected(std::string(kRutaNoConcedida));
    const std::string_view bytes(reinterpret_cast<const char*>(datos.data()), datos.size());
    auto escrito = escribir_en_ruta_elegida(estado.datos, ruta, [&](int fd) { return base::write_all(fd, bytes); });
    if (!escrito)
        return tl::unexpected(escrito.error());
    return Valor(nullptr);
}

Resultado copiar_fichero_bloqueante(Estado& estado, const std::string& id, const std::string& destino) {
    // An unknown id answers first and leaves the grant for a later try. The grant is then taken with no
    // other lock held, and the entry looked up again, as it may have gone meanwhile.
    {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        if (buscar_entrada(*biblioteca, id) == nullptr)
            return tl::unexpected(std::string(kNoEstaEnBiblioteca));
    }
    if (!usar_concesion(estado, destino))
        return tl::unexpected(std::string(kRutaNoConcedida));

    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto origen = ruta_de(*biblioteca, id, &ruta_documento);
    if (!origen)
        return tl::unexpected(origen.error());
    auto fd = base::open_regular(*origen, base::Links::follow);
    if (!fd)
        return tl::unexpected(texto_error_lectura(fd.error(), *origen));
    auto copiado =
        escribir_en_ruta_elegida(estado.datos, destino, [&](int salida) { return base::copy_rest(fd->get(), salida); });
    if (!copiado)
        return tl::unexpected(copiado.error());
    return Valor(nullptr);
}

Resultado leer_anotaciones_bloqueante(Estado& estado, const std::string& id) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto ruta = ruta_de(*biblioteca, id, &ruta_anotaciones);
    if (!ruta)
        return tl::unexpected(ruta.error());
    // Read under the library lock, so held to the largest notes the program writes: a larger file (planted, or
    // sparse) would hold the lock, and every library command, while it took the memory of the machine. Such a
    // file, like one that is not a regular file or a link in place of one, answers null.
    auto texto = base::read_file_bounded(*ruta, kMaxAnotaciones, base::Links::refuse);
    if (!texto || !base::is_valid_utf8(*texto))
        return Valor(nullptr);
    return Valor(base::Json(std::move(*texto)));
}

Resultado guardar_anotaciones_bloqueante(Estado& estado, const std::string& id, const std::string& json) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto ruta = ruta_de(*biblioteca, id, &ruta_anotaciones);
    if (!ruta)
        return tl::unexpected(ruta.error());
    // Notes the program cannot read (another program's, too large or not UTF-8) were shown as none: the new
    // notes must not replace them. They are set aside beside where they were, and the answer says where.
    std::optional<std::string> apartadas;
    if (ilegibles(*ruta)) {
        auto hecho = apartar(*ruta);
        if (!hecho)
            return tl::unexpected(hecho.error());
        apartadas = std::move(*hecho);
    }
    tl::expected<void, std::string> escrito;
    if (ruta->starts_with(estado.datos + "/")) {
        escrito = escribir_atomico(*ruta, json);
    } else {
        // Beside the user's document the fixed temporary name of the library's own files could be a file of
        // the user's: there the temporary is unique to the call and nothing that exists is removed.
        escrito = escribir_en_ruta_elegida(estado.datos, *ruta, [&](int fd) { return base::write_all(fd, json); });
    }
    if (!escrito)
        return tl::unexpected(escrito.error());
    if (apartadas)
        return Valor(base::Json::object({{"apartadas", base::lossy_utf8(*apartadas)}}));
    return Valor(nullptr);
}

}  // namespace vasmir
