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

Resultado guardar_coleccion_bloqueante(Estado& estado, const Coleccion& c) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto& colecciones = biblioteca->colecciones;
    // The list before the change, put back when the save fails: the list in memory stays what the file holds.
    std::vector<Coleccion> antes = colecciones;
    std::erase_if(colecciones, [&](const Coleccion& otra) { return otra.id == c.id; });
    colecciones.push_back(c);
    if (auto guardado = guardar_colecciones(*biblioteca); !guardado) {
        colecciones = std::move(antes);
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
