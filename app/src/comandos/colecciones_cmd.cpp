// The collection commands: the list, saving one collection (it moves to the end) and removing one, each
// rewriting `colecciones.json` under the library lock.
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vasmir/cuerpos.hpp"

namespace vasmir {

Resultado colecciones_bloqueante(Estado& estado) {
    std::vector<Coleccion> colecciones;
    {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        colecciones = biblioteca->colecciones;
    }
    base::Json lista = base::Json::array();
    for (const Coleccion& c : colecciones)
        lista.push_back(serializar_coleccion(c));
    return Valor(std::move(lista));
}

Resultado guardar_coleccion_bloqueante(Estado& estado, Coleccion c) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto& colecciones = biblioteca->colecciones;
    // The collections of this id, taken out with their places, go back when the save fails: the list in memory
    // stays what the file holds. Not a copy of the whole list, which a large collection would double.
    std::vector<std::pair<std::size_t, Coleccion>> quitadas;
    for (std::size_t i = 0, puestas = 0; i < colecciones.size(); ++i) {
        if (colecciones[i].id == c.id)
            quitadas.emplace_back(i, std::move(colecciones[i]));
        else if (puestas++ != i)
            colecciones[puestas - 1] = std::move(colecciones[i]);
    }
    colecciones.resize(colecciones.size() - quitadas.size());
    colecciones.push_back(std::move(c));
    if (auto guardado = guardar_colecciones(*biblioteca); !guardado) {
        colecciones.pop_back();
        for (auto& [lugar, coleccion] : quitadas)
            colecciones.insert(colecciones.begin() + static_cast<std::ptrdiff_t>(lugar), std::move(coleccion));
        return tl::unexpected(guardado.error());
    }
    return Valor(nullptr);
}

Resultado borrar_coleccion_bloqueante(Estado& estado, const std::string& id) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    std::vector<Coleccion> antes = biblioteca->colecciones;
    std::erase_if(biblioteca->colecciones, [&](const Coleccion& c) { return c.id == id; });
    if (auto guardado = guardar_colecciones(*biblioteca); !guardado) {
        biblioteca->colecciones = std::move(antes);
        return tl::unexpected(guardado.error());
    }
    return Valor(nullptr);
}

}  // namespace vasmir
