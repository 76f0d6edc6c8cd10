// The window's side of start-up: opening the display, and the window that binds the loopback server and
// loads the page. The program's start-up calls these; the GTK/WebKit window implements them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vasmir/estado.hpp"
#include "vasmir/shell/activos.hpp"
#include "vasmir/shell/dialogos.hpp"

namespace vasmir::shell {

// What the window needs, known before it opens.
struct DatosVentana {
    std::filesystem::path datos;  // data folder; local storage in {datos}/webkit
    bool pruebas = false;         // QORV_PRUEBAS set at start
    const Activos* activos = nullptr;
    std::shared_ptr<ColaDialogos> cola;  // non-null in test mode only
};

// Steps 6 and 7 of the start-up (preparar_estado, bind the loopback server), run by the window once it
// exists. nullopt: the failure text is already printed; the program exits 101.
struct Preparado {
    std::shared_ptr<Estado> estado;
    std::string base;  // "http://127.0.0.1:{port}/{token}/"
    std::string csp;   // the policy for this port
};
using Preparar = std::function<std::optional<Preparado>()>;

// Opens the display (gtk_init_check); false when there is none.
bool abrir_pantalla(int* argc, char*** argv);
// Creates the window, runs `preparar` once it exists, loads the page and runs until the window closes:
// the program's exit code. Called on the main thread, after the context thread has ended.
int ejecutar_ventana(const DatosVentana& datos, const Preparar& preparar);

}  // namespace vasmir::shell
