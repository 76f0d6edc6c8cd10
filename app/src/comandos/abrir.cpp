// The body of `abrir`: opens the entry's document in the cache, records how long that took and answers the
// summary that the reader, the media view and the document sheet need before fetching any unit.
#include <chrono>
#include <map>
#include <string>

#include "lista_json.hpp"
#include "qorv/reader.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/cuerpos_documento.hpp"
#include "vasmir/medidas.hpp"

namespace vasmir {

namespace {

// The `medio` member: {ref, mime} for an audio or video document with a source reference, else null. The kind
// is compared byte for byte ("Audio" and "audio " are not audio).
base::Json medio(const qorv::Document& d) {
    if (!d.source_ref || (d.kind != "audio" && d.kind != "video"))
        return nullptr;
    return base::Json::object({{"ref", *d.source_ref}, {"mime", d.mime}});
}

// The meta table as an object, members in ascending byte order of the keys (the map's order). The keys are
// distinct, so each is appended: an object's operator[] walks its members, and a meta table of n rows cost n².
base::Json objeto_meta(const std::map<std::string, std::string>& meta) {
    base::Json out = base::Json::object();
    auto& miembros = out.get_ref<base::Json::object_t&>();
    for (const auto& [clave, valor] : meta)
        miembros.emplace_back(clave, valor);
    return out;
}

}  // namespace

// The `DocumentoAbiertoVista` of the entry: thirteen members in their fixed order. The database reads run
// under the document's lock; the record and the unit list come from the handle and cost no read.
Resultado abrir_bloqueante(Estado& estado, const std::string& id) {
    const auto inicio = std::chrono::steady_clock::now();
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
    const qorv::Document& d = (*doc)->documento;
    registrar_medida(estado.datos, "abrir_documento", ms, d.title.value_or(""));

    base::Json vista = base::Json::object();
    {
        auto bd = tomar((*doc)->bd, "documento");
        vista["entrada"] = id;
        vista["version"] = bd->version();
        vista["legacy"] = bd->dialect() == qorv::Dialect::Legacy4;
        auto meta = bd->meta();
        if (!meta)
            return tl::unexpected(meta.error().to_string());
        auto secciones = bd->sections();
        if (!secciones)
            return tl::unexpected(secciones.error().to_string());
        auto espacios = bd->spaces();
        if (!espacios)
            return tl::unexpected(espacios.error().to_string());
        // Only the numbers of figures and fragments are answered: the database counts them, rather than every
        // row being read and decoded (seconds and gigabytes on a document of a million fragments).
        auto figuras = bd->count_rows(qorv::tables::figures);
        if (!figuras)
            return tl::unexpected(figuras.error().to_string());
        auto fragmentos = bd->count_rows(qorv::tables::fragments);
        if (!fragmentos)
            return tl::unexpected(fragmentos.error().to_string());
        auto extensiones = bd->extensions();
        if (!extensiones)
            return tl::unexpected(extensiones.error().to_string());
        vista["meta"] = objeto_meta(*meta);
        vista["document"] = qorv::to_json(d);
        vista["sections"] = lista_json(*secciones);
        vista["spaces"] = lista_json(*espacios);
        vista["figuras"] = *figuras;
        vista["fragmentos"] = *fragmentos;
        vista["extensions"] = lista_json(*extensiones);
    }

    base::Json folios = base::Json::array();
    base::Json ids = base::Json::array();
    for (const qorv::Unit& u : (*doc)->unidades) {
        folios.push_back(u.printed ? base::Json(*u.printed) : base::Json(nullptr));
        ids.push_back(u.id);
    }
    vista["folios"] = std::move(folios);
    vista["ids"] = std::move(ids);
    vista["medio"] = medio(d);
    return Valor(std::move(vista));
}

}  // namespace vasmir
