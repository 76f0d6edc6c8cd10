// The JSON array of a list of document records, each written by its record encoder (every key, in column
// order; absent values and non-finite numbers as null), as a value or as its compact text. Private to the
// command bodies.
#pragma once

#include <string>
#include <utility>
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

// The same array as compact JSON text, each record written and then released in turn, the list emptied at the
// end: a list of a million records is never held twice, nor as one JSON tree, while its answer is written.
template <class Registro>
std::string texto_lista_json(std::vector<Registro>&& registros) {
    std::string out = "[";
    bool primero = true;
    for (Registro& r : registros) {
        if (!primero)
            out += ',';
        primero = false;
        out += base::compact_json(qorv::to_json(r));
        r = Registro{};
    }
    out += ']';
    std::vector<Registro>().swap(registros);
    return out;
}

}  // namespace vasmir
