// The program's entry: start-up over the asset table this executable was linked with.
#include "vasmir/shell/principal.hpp"

// The table the build step wrote for this program.
const vasmir::shell::TablaComprimida& VASMIR_TABLA();

int main(int argc, char** argv) {
    return vasmir::shell::principal(argc, argv, VASMIR_TABLA());
}
