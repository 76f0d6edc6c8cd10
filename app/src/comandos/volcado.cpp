// The bodies of `volcado` (the document's canonical dump, from the open document) and `validar` (the report of
// the entry's file, validated from disk through a connection of its own, outside the open-document cache).
#include <algorithm>
#include <cerrno>
#include <string>

#include "qorv/dump.hpp"
#include "qorv/reader.hpp"
#include "qorv/validate.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/biblioteca.hpp"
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
// before the file is validated; a file that is missing or unreadable gives a report, not a failure. A check
// that found no room for its working copy in any folder fails the command naming the folder, as a full folder
// is named everywhere: that is no finding about the document, which must not be called damaged for it.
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
    const qorv::ValidationReport informe = qorv::validate_file(ruta);
    if (informe.no_room)
        return tl::unexpected(texto_error_io_en(ENOSPC, informe.no_room->folder));
    return Valor(qorv::to_json(informe));
}

}  // namespace vasmir
