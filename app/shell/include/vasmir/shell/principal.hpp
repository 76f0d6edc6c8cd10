// The program's start-up for both modes, the window and `--servir`, over a given asset table.
#pragma once

#include "vasmir/shell/activos.hpp"

namespace vasmir::shell {

// Runs `vasmir [--servir] [FILE…]` with the page in `tabla`; does not return (the process ends with
// `_exit`), except with the exit code of a failure before any thread started.
int principal(int argc, char** argv, const TablaComprimida& tabla);

}  // namespace vasmir::shell
