// The bodies of `citar`, `uri_ancla` and `referencia`: a short citation of an anchor, its anchor URI, and the
// document's reference as BibTeX or CSL-JSON. They read only the open document's record, never its database,
// so they take no document lock.
#include <span>
#include <string>

#include "qorv/anchors.hpp"
#include "qorv/cite.hpp"
#include "qorv/export.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/cuerpos_documento.hpp"

namespace vasmir {

namespace {

// The end anchor as the format library takes it: a null pointer for none.
const base::Json* fin_o_nada(const std::optional<base::Json>& fin) {
    return fin && !fin->is_null() ? &*fin : nullptr;
}

}  // namespace

// The author-date citation of `ancla` (to `fin` when given), in Spanish forms when the primary subtag of
// `lengua` is "es" in any letter case, in English forms otherwise.
Resultado citar_bloqueante(Estado& estado, const std::string& id, const base::Json& ancla, const std::string& lengua,
                           const std::optional<base::Json>& fin) {
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    const bool ingles = !qorv::spanish_forms(lengua);
    return Valor(qorv::short_citation(ancla, fin_o_nada(fin), (*doc)->documento.metadata, ingles));
}

// The anchor URI of `ancla` (and `fin`), labelled "sha256-" and the document's source digest in lower case.
Resultado uri_ancla_bloqueante(Estado& estado, const std::string& id, const base::Json& ancla,
                               const std::optional<base::Json>& fin) {
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    auto uri = qorv::anchor_uri(qorv::sha256_id((*doc)->documento.source_sha256), ancla, fin_o_nada(fin));
    if (!uri)
        return tl::unexpected(uri.error().to_string());
    return Valor(std::move(*uri));
}

// The reference of the document: BibTeX for exactly "bibtex", else the pretty-printed CSL-JSON array.
Resultado referencia_bloqueante(Estado& estado, const std::string& id, const std::string& formato) {
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    const std::span<const qorv::Document> uno(&(*doc)->documento, 1);
    if (formato == "bibtex")
        return Valor(qorv::to_bibtex(uno));
    return Valor(qorv::csl_json_text(qorv::to_csl_json(uno)));
}

}  // namespace vasmir
