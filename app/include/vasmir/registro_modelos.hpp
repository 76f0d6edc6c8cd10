// The shared model record: the model manager followed by the loaded-model slots (vector models by catalogue
// id, the one language model, the one judge), each slot behind its own lock; built once on first use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "base/guarded.hpp"
#include "qorv/infer/embedding.hpp"
#include "qorv/infer/generate.hpp"
#include "qorv/infer/judge.hpp"
#include "qorv/infer/manager.hpp"
#include "vasmir/estado.hpp"

namespace vasmir {

// The opened vector models by catalogue id.
using MapaVectores = std::unordered_map<std::string, std::shared_ptr<qorv::infer::Embedder>, HashSemilla>;

// The language model held by its slot: the catalogue id it was opened from and the shared generator.
struct ModeloLenguaje {
    std::string id;
    std::shared_ptr<qorv::infer::Generator> generador;
};

// The judge held by its slot: the catalogue id it was opened from and the shared judge.
struct ModeloJuez {
    std::string id;
    std::shared_ptr<qorv::infer::Judge> juez;
};

// The loaded-model slots, all empty at first. Each has its own lock; no two are ever held together, except
// that a judgement holding `juez` may take `lenguaje` briefly (never the reverse).
struct ModelosCargados {
    ModelosCargados();

    // Never held while an engine opens or embeds.
    base::Guarded<MapaVectores> vectores;
    // Held through a language model's load, so that two callers asking for one model load it once.
    base::Guarded<std::optional<ModeloLenguaje>> lenguaje;
    base::Guarded<std::optional<ModeloJuez>> juez;
};

// The model record shared by every holder of a handle: the manager (its catalogue is read without a lock)
// and the slots.
struct RegistroModelos {
    explicit RegistroModelos(std::unique_ptr<qorv::infer::ModelManager> gestor_);

    const std::unique_ptr<qorv::infer::ModelManager> gestor;
    ModelosCargados cargados;
};

// A handle of the model record, built on first use under `Estado`'s `gestor` lock with the root
// "{datos}/modelos" and `Estado::opciones_modelos`. A failure (the display text of the manager's error)
// stores nothing, so the next call tries again.
tl::expected<std::shared_ptr<RegistroModelos>, std::string> gestor_modelos(Estado& estado);

// The language model chosen for generation (the explicit id when given), from the slot when it holds that id,
// else opened now (context 8192, GPU on) with the slot's lock held through the load and put into the slot.
// Errors: "No hay modelo de lenguaje en el catálogo.", "El modelo de lenguaje no está descargado.", or the
// load's error text (the slot then keeps what it held).
tl::expected<std::shared_ptr<qorv::infer::Generator>, std::string> cargar_modelo_lenguaje(
    RegistroModelos& registro, const std::optional<std::string>& explicito = std::nullopt);

// Drops the id's vector engine (first, whatever follows) and deletes the model's folder; the error is the
// deletion's text. The language-model and judge slots are left as they are.
tl::expected<void, std::string> eliminar_modelo(RegistroModelos& registro, std::string_view id);

}  // namespace vasmir
