// The option records of the search, answer and re-vectorisation commands, and the sink of generated text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vasmir {

struct PeticionBusqueda {
    std::string ambito;
    std::string consulta;
    std::string modo;
    std::optional<std::uint64_t> limite;
    std::string lengua;
};

struct OpcionesGenerar {
    std::string motor;
    std::optional<std::string> modelo;
    std::optional<std::string> system;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::vector<std::string>> stop;
};

struct OpcionesRevectorizar {
    std::string motor;
    std::optional<std::string> modelo;
    std::uint64_t dims;
    std::string destino;
};

// Receives each piece of a generated answer as it is produced.
using SumideroTrozo = std::function<void(std::string_view)>;

}  // namespace vasmir
