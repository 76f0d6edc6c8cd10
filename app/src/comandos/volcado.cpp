// The bodies of `volcado` (the document's canonical dump, from the open document) and `validar` (the report of
// the entry's file, validated from disk through a connection of its own, outside the open-document cache).
#include <algorithm>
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
// before the file is validated. A file that is not there is told as missing, as opening it is, never as an
// invalid document; one that is there but unreadable gives a report. A check that found no room for its working
// copy is in the report as not run, which makes it incomplete: no verdict on what that check examines.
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
    // A file that could not be opened (the report stopped before its version) and is not there, before or
    // while it was being opened, is missing: not a file that is no document.
    if (!informe.version) {
        if (auto falta = falta_fichero(ruta))
            return tl::unexpected(std::move(*falta));
    }
    return Valor(qorv::to_json(informe));
}

}  // namespace vasmir
