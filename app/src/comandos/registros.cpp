// The bodies of the record commands: units of a range of positions, fragments, figures, provenance stages,
// and the positions of the units printed with a folio. Units come from the open document's list without any
// lock; the other records are read under the document's lock, which is released before they are encoded.
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "lista_json.hpp"
#include "qorv/reader.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/cuerpos_documento.hpp"

namespace vasmir {

namespace {

// The key a requested folio is compared by: white space trimmed, every leading "[" and trailing "]" removed
// (white space they uncover stays), then full lower case (a final sigma becomes "ς").
std::string clave_folio(std::string_view folio) {
    std::string_view t = base::trim_white_space(folio);
    while (t.starts_with('['))
        t.remove_prefix(1);
    while (t.ends_with(']'))
        t.remove_suffix(1);
    return base::lower_case(t);
}

}  // namespace

// The units with `desde` <= `ord` <= `hasta`, in list order; none when `desde` > `hasta`.
Resultado unidades_bloqueante(Estado& estado, const std::string& id, std::int64_t desde, std::int64_t hasta) {
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    base::Json out = base::Json::array();
    for (const qorv::Unit& u : (*doc)->unidades) {
        if (desde <= u.ord && u.ord <= hasta)
            out.push_back(qorv::to_json(u));
    }
    return Valor(std::move(out));
}

namespace {

// Reads records of the entry's document with `leer` under the document's lock, and writes those that `guardar`
// keeps as the answer's text after the lock is released. A read failure answers the format error's text.
template <class Leer, class Guardar>
Resultado registros(Estado& estado, const std::string& id, Leer leer, Guardar guardar) {
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    auto leidos = [&] {
        auto bd = tomar((*doc)->bd, "documento");
        return leer(*bd);
    }();
    if (!leidos)
        return tl::unexpected(leidos.error().to_string());
    std::erase_if(*leidos, [&](const auto& r) { return !guardar(r); });
    return Valor::texto(texto_lista_json(std::move(*leidos)));
}

}  // namespace

// Every fragment ordered by `n`, or those of the unit whose id is `unidad` byte for byte. The fragments are
// decoded as their rows are read and only those of the unit are kept, so that neither the rows nor the
// fragments of a whole large document are held at once for the few of one unit.
Resultado fragmentos_bloqueante(Estado& estado, const std::string& id, const std::optional<std::string>& unidad) {
    auto de_la_unidad = [&](const qorv::Fragment& f) { return !unidad || f.unit == *unidad; };
    return registros(
        estado, id,
        [&](const qorv::Reader& bd) -> tl::expected<std::vector<qorv::Fragment>, qorv::QorvError> {
            std::vector<qorv::Fragment> out;
            auto leido = qorv::for_each_record(bd, qorv::tables::fragments, "n", "fragment", &qorv::Fragment::take_row,
                                               [&](qorv::Fragment& f) -> tl::expected<void, qorv::QorvError> {
                                                   if (de_la_unidad(f))
                                                       out.push_back(std::move(f));
                                                   return {};
                                               });
            if (!leido)
                return tl::unexpected(std::move(leido.error()));
            return out;
        },
        de_la_unidad);
}

// Every figure, ordered by `id`.
Resultado figuras_bloqueante(Estado& estado, const std::string& id) {
    return registros(
        estado, id, [](const qorv::Reader& bd) { return bd.figures(); }, [](const qorv::Figure&) { return true; });
}

// Every provenance stage, in the reader's order.
Resultado procedencia_bloqueante(Estado& estado, const std::string& id) {
    return registros(
        estado, id, [](const qorv::Reader& bd) { return bd.provenance(); },
        [](const qorv::Provenance&) { return true; });
}

// The `ord` of every unit whose printed folio, in lower case (not trimmed, brackets kept), equals the key of
// the requested folio; in list order.
Resultado unidades_por_folio_bloqueante(Estado& estado, const std::string& id, const std::string& folio) {
    const std::string clave = clave_folio(folio);
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    base::Json out = base::Json::array();
    for (const qorv::Unit& u : (*doc)->unidades) {
        if (u.printed && base::lower_case(*u.printed) == clave)
            out.push_back(u.ord);
    }
    return Valor(std::move(out));
}

}  // namespace vasmir
