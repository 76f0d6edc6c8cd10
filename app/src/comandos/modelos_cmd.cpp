// The model commands: `modelos` (the local models that run here), `descargar_modelo` (a model's download
// with its progress, at most one record per 200 ms and always the last) and `borrar_modelo`.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vasmir/cuerpos_modelos.hpp"
#include "vasmir/modelos.hpp"
#include "vasmir/registro_modelos.hpp"

namespace vasmir {

namespace {

// What follows the id of a catalogue model that is not published.
constexpr std::string_view kNoPublicado =
    " is not published yet: build it locally (see the entry notes) and register it with import_local";

}  // namespace

Resultado modelos_bloqueante(Estado& estado) {
    auto registro = gestor_modelos(estado);
    if (!registro)
        return tl::unexpected(std::move(registro.error()));
    base::Json filas = base::Json::array();
    for (const FilaModelo& fila : listar_modelos(*(*registro)->gestor))
        filas.push_back(fila_json(fila));
    return Valor(std::move(filas));
}

Resultado descargar_modelo_bloqueante(Estado& estado, const std::string& id, Canal& canal) {
    auto registro = gestor_modelos(estado);
    if (!registro)
        return tl::unexpected(std::move(registro.error()));
    const qorv::infer::ModelManager& gestor = *(*registro)->gestor;
    const qorv::infer::CatalogEntry* entrada = gestor.entry(id);
    if (entrada == nullptr)
        return tl::unexpected(qorv::infer::InferError(qorv::infer::InferError::Kind::NotInCatalog, id).to_string());
    // The front end shows this text as it is, without the library's category word in front.
    if (!entrada->published)
        return tl::unexpected(id + std::string(kNoPublicado));
    // Made once per call, just before the download: its last record counts as sent a second ago.
    EstadoAviso aviso = EstadoAviso::nuevo();
    auto descarga = gestor.download(id, [&](const qorv::infer::DownloadProgress& p) {
        avisar_descarga(aviso, canal, AvisoDescarga{p.file, p.done, p.total});
    });
    if (!descarga)
        return tl::unexpected(descarga.error().to_string());
    return Valor(base::Json(nullptr));
}

Resultado borrar_modelo_bloqueante(Estado& estado, const std::string& id) {
    auto registro = gestor_modelos(estado);
    if (!registro)
        return tl::unexpected(std::move(registro.error()));
    if (auto borrado = eliminar_modelo(**registro, id); !borrado)
        return tl::unexpected(std::move(borrado.error()));
    return Valor(base::Json(nullptr));
}

}  // namespace vasmir
