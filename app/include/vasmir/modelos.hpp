// The choice of local models: which catalogue model serves a kind of work on this machine, the models
// recommended per kind, and the rows of the model list the front end shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "qorv/infer/manager.hpp"

namespace vasmir {

// One row of the model list.
struct FilaModelo {
    std::string id;
    std::string nombre;
    std::string tipo;  // "embed", "generate" or "judge"
    std::uint64_t bytes = 0;
    std::string licencia;
    bool descargado = false;
    bool recomendado = false;
    std::string motor;
};

// The row as a JSON object with its eight keys in order.
base::Json fila_json(const FilaModelo& fila);

// The catalogue id that serves `tipo`: the explicit id when given (unchecked); else the recommended model
// when its files are all present; else the first runnable, published "llama.cpp" model for this platform
// and kind, never a "bf16" one, whose files are all present; else the recommended id (none when nothing is
// recommended). The machine's memory is read through the manager.
std::optional<std::string> elegir_modelo(const qorv::infer::ModelManager& gestor, qorv::infer::ModelKind tipo,
                                         const std::optional<std::string>& explicito = std::nullopt);

// The ids recommended for a list of kinds, one step at a time: each step reads the machine's memory afresh
// and yields the id recommended for the next kind that has one.
class RecomendadosPorTipo {
public:
    RecomendadosPorTipo(const qorv::infer::ModelManager& gestor, std::vector<qorv::infer::ModelKind> tipos);

    // The next recommended id, or none when no kind is left.
    std::optional<std::string> siguiente();

private:
    const qorv::infer::ModelManager& gestor_;
    std::vector<qorv::infer::ModelKind> tipos_;
    std::size_t posicion_ = 0;
};

RecomendadosPorTipo recomendados_por_tipo(const qorv::infer::ModelManager& gestor,
                                          std::vector<qorv::infer::ModelKind> tipos);

// The runnable, published "llama.cpp" models of this platform (never a "bf16" one) as rows: recommended
// first, then by kind word, then by size; equal rows keep catalogue order.
std::vector<FilaModelo> listar_modelos(const qorv::infer::ModelManager& gestor);

}  // namespace vasmir
