// The choice of local models and the model list, over the model manager's catalogue and cache.
#include "vasmir/modelos.hpp"

#include <algorithm>

namespace vasmir {

namespace infer = qorv::infer;

namespace {

// Whether the list holds the value.
template <class T>
bool contiene(const std::vector<T>& lista, const T& valor) {
    return std::find(lista.begin(), lista.end(), valor) != lista.end();
}

// A model the fallback and the list may offer: a published "llama.cpp" model for this platform, and not a
// "bf16" one.
bool utilizable(const infer::CatalogEntry& e) {
    // The "bf16" test looks for the substring anywhere in the id, so any id that contains it is
    // left out, whatever the rest of the name says.
    return e.engine == "llama.cpp" && e.published && e.id.find("bf16") == std::string::npos &&
           contiene(e.platforms, infer::kThisPlatform);
}

}  // namespace

base::Json fila_json(const FilaModelo& fila) {
    base::Json out = base::Json::object();
    out["id"] = fila.id;
    out["nombre"] = fila.nombre;
    out["tipo"] = fila.tipo;
    out["bytes"] = fila.bytes;
    out["licencia"] = fila.licencia;
    out["descargado"] = fila.descargado;
    out["recomendado"] = fila.recomendado;
    out["motor"] = fila.motor;
    return out;
}

// Preference order: the explicit name; then the manager's recommendation, if downloaded; then the
// first usable, downloaded entry of this kind in `runnable_entries` order; then the recommendation
// even though it is not downloaded; otherwise nothing.
std::optional<std::string> elegir_modelo(const infer::ModelManager& gestor, infer::ModelKind tipo,
                                         const std::optional<std::string>& explicito) {
    if (explicito)
        return explicito;
    std::optional<std::string> provisional;
    // The recommendation is taken as the manager gives it and is not passed through `utilizable`,
    // whereas the fallback loop below requires it.
    if (auto r = gestor.recommended(tipo, infer::kThisPlatform, gestor.total_memory())) {
        if (gestor.is_downloaded(r->id))
            return r->id;
        provisional = r->id;
    }
    for (const infer::CatalogEntry& e : gestor.runnable_entries())
        if (utilizable(e) && contiene(e.kinds, tipo) && gestor.is_downloaded(e.id))
            return e.id;
    // Empty when the manager recommends nothing for this kind and no usable model of it is
    // downloaded.
    return provisional;
}

RecomendadosPorTipo::RecomendadosPorTipo(const infer::ModelManager& gestor, std::vector<infer::ModelKind> tipos)
    : gestor_(gestor), tipos_(std::move(tipos)) {}

std::optional<std::string> RecomendadosPorTipo::siguiente() {
    // `posicion_` advances past kinds that have no recommendation too, so no kind is asked twice.
    // Once the list is used up, every later call returns nothing.
    while (posicion_ < tipos_.size()) {
        const infer::ModelKind tipo = tipos_[posicion_++];
        if (auto r = gestor_.recommended(tipo, infer::kThisPlatform, gestor_.total_memory()))
            return r->id;
    }
    return std::nullopt;
}

RecomendadosPorTipo recomendados_por_tipo(const infer::ModelManager& gestor, std::vector<infer::ModelKind> tipos) {
    return RecomendadosPorTipo(gestor, std::move(tipos));
}

std::vector<FilaModelo> listar_modelos(const infer::ModelManager& gestor) {
    std::vector<std::string> recomendados;
    auto paso =
        recomendados_por_tipo(gestor, {infer::ModelKind::Embed, infer::ModelKind::Generate, infer::ModelKind::Judge});
    // An id recommended for two kinds is pushed twice; `contiene` below treats it as one.
    while (auto id = paso.siguiente())
        recomendados.push_back(std::move(*id));

    std::vector<FilaModelo> filas;
    for (const infer::CatalogEntry& e : gestor.runnable_entries()) {
        if (!utilizable(e))
            continue;
        // The row's kind is the entry's single `kind`, while `elegir_modelo` matches on its
        // `kinds` list, so a row shows one kind even where the entry serves more.
        filas.push_back(FilaModelo{e.id, e.name, std::string(infer::kind_name(e.kind)), e.bytes, e.license,
                                   gestor.is_downloaded(e.id), contiene(recomendados, e.id), e.engine});
    }
    // Recommended rows come first, then rows ordered by kind name, then by size, smallest first.
    // For example, a recommended 4 GB row precedes an unrecommended 100 MB one. `stable_sort`
    // keeps catalogue order for full ties.
    std::stable_sort(filas.begin(), filas.end(), [](const FilaModelo& a, const FilaModelo& b) {
        if (a.recomendado != b.recomendado)
            return a.recomendado;
        if (a.tipo != b.tipo)
            return a.tipo < b.tipo;
        return a.bytes < b.bytes;
    });
    return filas;
}

}  // namespace vasmir
