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

// The notes file of the first entry with this id, taken as that document's: one that cannot be (not the
// program's, torn, a link, or another document's at a name that is the entry's alone) is set aside first, so
// that nothing the person wrote is ever replaced unread. The path, what it holds (nothing, or notes this
// document may take) and where what stood there went, if anywhere; or the failure text. The caller holds
// the library lock.
struct NotasDeEntrada {
    std::string ruta;
    NotasGuardadas notas;
    std::optional<std::string> apartadas;
    const Entrada* entrada = nullptr;
};
tl::expected<NotasDeEntrada, std::string> notas_de_entrada(const Biblioteca& biblioteca, const std::string& id) {
    const Entrada* entrada = buscar_entrada(biblioteca, id);
    if (entrada == nullptr)
        return tl::unexpected(std::string(kNoEstaEnBiblioteca));
    auto ruta = ruta_anotaciones(biblioteca, *entrada);
    if (!ruta)
        return tl::unexpected(ruta.error());
    NotasGuardadas notas = leer_notas_guardadas(*ruta, entrada->source_sha256);
    NotasDeEntrada r{std::move(*ruta), std::move(notas), std::nullopt, entrada};
    if (r.notas.clase == ClaseNotas::ilegibles || r.notas.clase == ClaseNotas::ajenas) {
        auto hecho = apartar_notas(r.ruta);
        if (!hecho)
            return tl::unexpected(hecho.error());
        r.apartadas = std::move(*hecho);
        r.notas = {};
    }
    return r;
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
    // Read under the library lock, so held to the largest notes the program writes: a larger file (planted, or
    // sparse) would hold the lock, and every library command, while it took the memory of the machine.
    auto notas = notas_de_entrada(*biblioteca, id);
    if (!notas)
        return tl::unexpected(notas.error());
    const bool hay = notas->notas.clase == ClaseNotas::propias || notas->notas.clase == ClaseNotas::sin_dueno;
    Valor texto = hay ? Valor(base::Json(std::move(notas->notas.texto))) : Valor(nullptr);
    // Notes set aside, now or at an earlier opening, are named with the text until the person has seen them
    // (the page keeps which): they are there, but cannot be shown, and a new note does not replace them.
    const std::vector<std::string> apartadas = notas_apartadas(*biblioteca, *notas->entrada);
    if (apartadas.empty())
        return texto;
    base::Json lista = base::Json::array();
    for (const std::string& a : apartadas)
        lista.push_back(base::lossy_utf8(a));
    return Valor(base::Json::object({{"texto", texto.json()}, {"apartadas", std::move(lista)}}));
}

Resultado guardar_anotaciones_bloqueante(Estado& estado, const std::string& id, const std::string& json) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    // What stands at the name and cannot be taken as this document's notes (it came after the reading, or was
    // never read) is set aside before the write, and the answer says where.
    auto notas = notas_de_entrada(*biblioteca, id);
    if (!notas)
        return tl::unexpected(notas.error());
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
    if (notas->apartadas)
        return Valor(base::Json::object({{"apartadas", base::lossy_utf8(*notas->apartadas)}}));
    return Valor(nullptr);
}

}  // namespace vasmir
