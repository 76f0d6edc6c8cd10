// The JSON array of a list of document records, each written by its record encoder (every key, in column
// order; absent values and non-finite numbers as null). Private to the command bodies.
#pragma once

#include <vector>

#include "base/json.hpp"
#include "qorv/records.hpp"
#include "qorv/space.hpp"

namespace vasmir {

// The records as a JSON array, in the list's order.
template <class Registro>
base::Json lista_json(const std::vector<Registro>& registros) {
    base::Json out = base::Json::array();
    for (const Registro& r : registros)
        out.push_back(qorv::to_json(r));
    return out;
}

}  // namespace vasmir
