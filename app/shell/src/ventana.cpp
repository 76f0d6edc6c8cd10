// Placeholder window until the GTK/WebKit one lands: there is never a display, so only `--servir` runs.
#include "vasmir/shell/ventana.hpp"

namespace vasmir::shell {

// No display is ever found.
bool abrir_pantalla(int*, char***) {
    return false;
}

// Never reached: without a display start-up stops at the display step.
int ejecutar_ventana(const DatosVentana&, const Preparar&) {
    return 101;
}

}  // namespace vasmir::shell
