// Placeholders of the bodies still to come: each answers that the command is not available yet.
#include "vasmir/cuerpos.hpp"

namespace vasmir {

namespace {
// Every placeholder below returns through here, so each yields the same failed `Resultado` with
// this message and never reads or changes `Estado`; the caller gets an error value, not an
// exception.
Resultado no_disponible() {
    return tl::unexpected(std::string("Orden aún no disponible."));
}
}  // namespace

// The parameters stay unnamed because the placeholder reads none of them; a real body keeps this
// signature so the dispatch lambda that passes `pruebas` still binds to it.
Resultado iniciar_bloqueante(Estado&, bool) {
    return no_disponible();
}
Resultado ficheros_pendientes_bloqueante(Estado&) {
    return no_disponible();
}
Resultado medida_bloqueante(Estado&, const std::string&, double, const std::optional<std::string>&) {
    return no_disponible();
}
Resultado biblioteca_bloqueante(Estado&) {
    return no_disponible();
}
// The channel is taken but nothing is written into it, so a caller waiting for progress records
// sees only the final failure.
Resultado importar_bloqueante(Estado&, const std::vector<std::string>&, Canal&) {
    return no_disponible();
}
// The file's bytes arrive already decoded and are dropped unread.
Resultado importar_bytes_bloqueante(Estado&, const std::string&, const std::vector<std::uint8_t>&) {
    return no_disponible();
}
Resultado quitar_bloqueante(Estado&, const std::string&) {
    return no_disponible();
}
Resultado recordar_posicion_bloqueante(Estado&, const std::string&, std::int64_t) {
    return no_disponible();
}
Resultado colecciones_bloqueante(Estado&) {
    return no_disponible();
}
Resultado guardar_coleccion_bloqueante(Estado&, const Coleccion&) {
    return no_disponible();
}
Resultado borrar_coleccion_bloqueante(Estado&, const std::string&) {
    return no_disponible();
}
Resultado escribir_fichero_bloqueante(Estado&, const std::string&, const std::vector<std::uint8_t>&) {
    return no_disponible();
}
Resultado copiar_fichero_bloqueante(Estado&, const std::string&, const std::string&) {
    return no_disponible();
}
Resultado leer_anotaciones_bloqueante(Estado&, const std::string&) {
    return no_disponible();
}
Resultado guardar_anotaciones_bloqueante(Estado&, const std::string&, const std::string&) {
    return no_disponible();
}

}  // namespace vasmir
