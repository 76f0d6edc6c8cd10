// The shared model record and its loaded-model slots: built once on first use, a language model loaded once
// under its slot's lock, a model removed (its vector engine dropped first).
#include "vasmir/registro_modelos.hpp"

#include <utility>

#include <fmt/format.h>

#include "vasmir/modelos.hpp"

namespace vasmir {

namespace infer = qorv::infer;

ModelosCargados::ModelosCargados() : vectores(MapaVectores(0, HashSemilla())) {}

RegistroModelos::RegistroModelos(std::unique_ptr<infer::ModelManager> gestor_) : gestor(std::move(gestor_)) {}

// The record from `gestor`, or a new one stored there; the lock is held throughout, so first users share one.
tl::expected<std::shared_ptr<RegistroModelos>, std::string> gestor_modelos(Estado& estado) {
    auto gestor = tomar(estado.gestor, "gestor");
    if (*gestor)
        return *gestor;
    auto creado = infer::ModelManager::create(estado.datos + "/modelos", estado.opciones_modelos);
    if (!creado)
        return tl::unexpected(fmt::format("{}", creado.error()));
    *gestor = std::make_shared<RegistroModelos>(std::move(*creado));
    return *gestor;
}

tl::expected<std::shared_ptr<infer::Generator>, std::string> cargar_modelo_lenguaje(
    RegistroModelos& registro, const std::optional<std::string>& explicito) {
    std::optional<std::string> id = elegir_modelo(*registro.gestor, infer::ModelKind::Generate, explicito);
    if (!id)
        return tl::unexpected(std::string("No hay modelo de lenguaje en el catálogo."));
    if (!registro.gestor->is_downloaded(*id))
        return tl::unexpected(std::string("El modelo de lenguaje no está descargado."));
    auto ranura = tomar(registro.cargados.lenguaje, "lenguaje");
    if (*ranura && (*ranura)->id == *id)
        return (*ranura)->generador;
    infer::GeneratorOptions opciones;
    opciones.threads = std::nullopt;
    opciones.n_ctx = 8192;
    opciones.gpu = true;
    auto generador = infer::open_generator(*registro.gestor, *id, opciones);
    if (!generador)
        return tl::unexpected(fmt::format("{}", generador.error()));
    *ranura = ModeloLenguaje{*id, *generador};
    return std::move(*generador);
}

tl::expected<void, std::string> eliminar_modelo(RegistroModelos& registro, std::string_view id) {
    std::shared_ptr<infer::Embedder> quitado;  // released after the lock, when its last user lets go
    {
        auto vectores = tomar(registro.cargados.vectores, "vectores");
        auto it = vectores->find(std::string(id));
        if (it != vectores->end()) {
            quitado = std::move(it->second);
            vectores->erase(it);
        }
    }
    quitado.reset();
    auto borrado = registro.gestor->delete_model(id);
    if (!borrado)
        return tl::unexpected(fmt::format("{}", borrado.error()));
    return {};
}

}  // namespace vasmir
