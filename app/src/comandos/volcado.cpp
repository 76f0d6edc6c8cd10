// The bodies of `volcado` (the document's canonical dump, from the open document) and `validar` (the report of
// the entry's file, validated from disk through a connection of its own, outside the open-document cache).
#include <algorithm>
#include <string>

#include "qorv/dump.hpp"
#include "qorv/reader.hpp"
#include "qorv/validate.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/cuerpos_documento.hpp"

namespace vasmir {

namespace {

// The dump's canonical text, as the developer tool's `dump` prints it (without its line feed). The caller
// holds the document's lock.
tl::expected<std::string, qorv::QorvError> texto_volcado(const qorv::Reader& bd) {
    // Streamed: the text is written as the rows are read, never held as JSON values.
    std::string texto;
    auto escrito = qorv::write_dump(bd, [&](std::string_view trozo) { texto.append(trozo); });
    if (!escrito)
        return tl::unexpected(std::move(escrito.error()));
    return texto;
}

}  // namespace

// The dump of the entry's document as ready JSON text, computed under the document's lock.
Resultado volcado_bloqueante(Estado& estado, const std::string& id) {
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    auto texto = [&] {
        auto bd = tomar((*doc)->bd, "documento");
        return texto_volcado(*bd);
    }();
    if (!texto)
        return tl::unexpected(texto.error().to_string());
    return Valor::texto(std::move(*texto));
}

// The validation report of the entry's file. The path is taken under the library lock, which is released
// before the file is validated; a file that is missing or unreadable gives a report, not a failure.
Resultado validar_bloqueante(Estado& estado, const std::string& id) {
    std::string ruta;
    {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        const auto& entradas = biblioteca->entradas;
        auto it = std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == id; });
        if (it == entradas.end())
            return tl::unexpected(std::string("No está en la biblioteca."));
        auto r = ruta_documento(*biblioteca, *it);
        if (!r)
            return tl::unexpected(r.error());
        ruta = std::move(*r);
    }
    return Valor(qorv::to_json(qorv::validate_file(ruta)));
}

}  // namespace vasmir
