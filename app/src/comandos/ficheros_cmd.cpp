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
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "ficheros_io.hpp"
#include "qorv/error.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/notas.hpp"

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

// Whether a rename failed because its folder takes no writes: a read-only file system, or no permission.
bool carpeta_sin_escritura(int err) {
    const auto motivo = qorv::folder_reason(err);
    return motivo == qorv::FolderReason::ReadOnly || motivo == qorv::FolderReason::Forbidden;
}

// The notes file of the entry, taken as that document's: one that cannot be (not the program's, another
// user's, torn, a link, or another document's at a name that is the entry's alone) is set aside first, so that
// nothing the person wrote is ever replaced unread. The path, what it holds (nothing, or notes this document
// may take), where what stood there went, if anywhere, and the file beside the document left in place; or
// the failure text. The caller holds the library lock.
struct NotasDeEntrada {
    std::string ruta;
    NotasGuardadas notas;
    std::optional<std::string> apartadas;
    std::optional<std::string> ajeno;  // a file beside the document, not its notes, that could not be set aside
};
tl::expected<NotasDeEntrada, std::string> notas_de_entrada(const Biblioteca& biblioteca, const Entrada& entrada) {
    auto ruta = ruta_anotaciones(biblioteca, entrada);
    if (!ruta)
        return tl::unexpected(ruta.error());
    NotasDeEntrada r{std::move(*ruta), {}, std::nullopt, std::nullopt};
    for (;;) {
        r.notas = leer_notas_guardadas(r.ruta, entrada.source_sha256);
        if (r.notas.clase != ClaseNotas::ilegibles && r.notas.clase != ClaseNotas::ajenas)
            return r;
        auto hecho = apartar_notas(r.ruta);
        if (hecho) {
            r.apartadas = std::move(*hecho);
            r.notas = {};
            return r;
        }
        // Another program's file beside a document in a folder that takes no writes can be neither set aside
        // nor written over: it stays untouched, and the document keeps its notes in "anotaciones", as it does
        // in such a folder with nothing at that name.
        if (!r.ajeno && id_valido(entrada.id) && r.ruta == ruta_anotaciones_junto(entrada) &&
            carpeta_sin_escritura(hecho.error())) {
            r.ajeno = std::move(r.ruta);
            r.ruta = fmt::format("{}/{}/{}.qorva.json", biblioteca.datos, kCarpetaAnotaciones, entrada.id);
            continue;
        }
        return tl::unexpected(texto_no_apartada(hecho.error(), r.ruta));
    }
}

// Whether the stored notes hold a text: the notes of this document, or notes that name none.
bool hay_notas(const NotasDeEntrada& notas) {
    return notas.notas.clase == ClaseNotas::propias || notas.notas.clase == ClaseNotas::sin_dueno;
}

// The version of the notes stored now: the hex SHA-256 of the file's bytes while it holds notes, else none.
VersionNotas version_de(const NotasDeEntrada& notas) {
    return hay_notas(notas) ? VersionNotas(base::sha256_hex(notas.notas.texto)) : VersionNotas();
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

Resultado leer_anotaciones_bloqueante(Estado& estado, const std::string& id, bool version) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    const Entrada* entrada = buscar_entrada(*biblioteca, id);
    if (entrada == nullptr)
        return tl::unexpected(std::string(kNoEstaEnBiblioteca));
    // Read under the library lock, so held to the largest notes the program writes: a larger file (planted, or
    // sparse) would hold the lock, and every library command, while it took the memory of the machine.
    auto notas = notas_de_entrada(*biblioteca, *entrada);
    if (!notas)
        return tl::unexpected(notas.error());
    const VersionNotas leida = version_de(*notas);
    base::Json texto = hay_notas(*notas) ? base::Json(std::move(notas->notas.texto)) : base::Json(nullptr);
    // Notes set aside, now or at an earlier opening, are named with the text until the person has seen them
    // (the page keeps which): they are there, but cannot be shown, and a new note does not replace them.
    const std::vector<std::string> apartadas = notas_apartadas(*biblioteca, *entrada);
    base::Json lista = base::Json::array();
    for (const std::string& a : apartadas)
        lista.push_back(base::lossy_utf8(a));
    if (version) {
        // What a later save names as the notes it replaces.
        base::Json r = base::Json::object({{"texto", std::move(texto)},
                                           {"version", leida ? base::Json(*leida) : base::Json(nullptr)},
                                           {"apartadas", std::move(lista)}});
        if (notas->ajeno)
            r["ajeno"] = base::lossy_utf8(*notas->ajeno);
        return Valor(std::move(r));
    }
    if (apartadas.empty())
        return Valor(std::move(texto));
    return Valor(base::Json::object({{"texto", std::move(texto)}, {"apartadas", std::move(lista)}}));
}

Resultado guardar_anotaciones_bloqueante(Estado& estado, const std::string& id, const std::string& json,
                                         const std::optional<VersionNotas>& version) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    const Entrada* entrada = buscar_entrada(*biblioteca, id);
    if (entrada == nullptr)
        return tl::unexpected(std::string(kNoEstaEnBiblioteca));
    // Notes that name another document, or none while this one has a fingerprint, would go with whichever
    // document reads this name next (documents under one stem share it): the core decides whose they are.
    if (nombran_otro_documento(json, entrada->source_sha256))
        return tl::unexpected(std::string(kNotasDeOtro));
    // What stands at the name and cannot be taken as this document's notes (it came after the reading, or was
    // never read) is set aside before the write, and the answer says where.
    auto notas = notas_de_entrada(*biblioteca, *entrada);
    if (!notas)
        return tl::unexpected(notas.error());
    // A save that names what it replaces replaces only that: another view's save since its reading would
    // otherwise be lost unseen.
    if (version && version_de(*notas) != *version)
        return tl::unexpected(std::string(kNotasCambiadas));
    const std::string& ruta = notas->ruta;
    tl::expected<void, std::string> escrito;
    if (ruta.starts_with(estado.datos + "/")) {
        escrito = escribir_atomico(ruta, json);
    } else {
        // Beside the user's document the fixed temporary name of the library's own files could be a file of
        // the user's: there the temporary is unique to the call and nothing that exists is removed.
        escrito = escribir_en_ruta_elegida(estado.datos, ruta, [&](int fd) { return base::write_all(fd, json); });
    }
    if (!escrito)
        return tl::unexpected(escrito.error());
    base::Json r = base::Json::object();
    if (version)
        r["version"] = base::sha256_hex(json);
    if (notas->apartadas)
        r["apartadas"] = base::lossy_utf8(*notas->apartadas);
    return Valor(r.empty() ? base::Json(nullptr) : std::move(r));
}

}  // namespace vasmir
