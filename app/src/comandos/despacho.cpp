// The command handler: the 37 commands with their argument keys in decoding order and their bodies, the
// lookup by name, the frame every call goes through on the blocking pool, and the registry of `Estado`.
#include "vasmir/comandos.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/cuerpos_documento.hpp"
#include "vasmir/cuerpos_modelos.hpp"
#include "vasmir/llamada.hpp"
#include "vasmir/memoria.hpp"

namespace vasmir {

namespace {

// Each command decodes its keys in the table's order and then steps into its body. A command whose body is
// not built yet decodes all the same and answers `pendiente()`; its body comes in as
// `return l.cuerpo([&](Estado& e) { return X_bloqueante(e, ...); });`.

// Start-up and measurement.
Resultado orden_iniciar(Llamada& l) {
    const bool pruebas = l.booleano("pruebas");
    return l.cuerpo([&](Estado& e) { return iniciar_bloqueante(e, pruebas); });
}
Resultado orden_ficheros_pendientes(Llamada& l) {
    return l.cuerpo([&](Estado& e) { return ficheros_pendientes_bloqueante(e); });
}
Resultado orden_medida(Llamada& l) {
    const std::string nombre = l.texto("nombre", kMaxNombre);
    const double ms = l.numero("ms");
    const std::optional<std::string> detalle = l.texto_o_nulo("detalle");
    return l.cuerpo([&](Estado& e) { return medida_bloqueante(e, nombre, ms, detalle); });
}

// The library.
Resultado orden_biblioteca(Llamada& l) {
    return l.cuerpo([&](Estado& e) {
        Resultado r = biblioteca_bloqueante(e);
        // The page has the library: its documents are opened for search meanwhile, once it is idle.
        if (r)
            e.precarga.lanzar(e);
        return r;
    });
}
Resultado orden_importar(Llamada& l) {
    const std::vector<std::string> rutas = l.textos("rutas", kMaxRuta);
    Canal& canal = l.canal("canal");
    return l.cuerpo([&](Estado& e) { return importar_bloqueante(e, rutas, canal); });
}
Resultado orden_importar_bytes(Llamada& l) {
    const std::string nombre = l.texto("nombre", kMaxNombre);
    const std::vector<std::uint8_t> datos = l.bytes("datos");
    return l.cuerpo([&](Estado& e) { return importar_bytes_bloqueante(e, nombre, datos); });
}
Resultado orden_quitar(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return quitar_bloqueante(e, id); });
}
Resultado orden_recordar_posicion(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const std::int64_t ord = l.entero("ord");
    return l.cuerpo([&](Estado& e) { return recordar_posicion_bloqueante(e, id, ord); });
}

// Collections.
Resultado orden_colecciones(Llamada& l) {
    return l.cuerpo([&](Estado& e) { return colecciones_bloqueante(e); });
}
Resultado orden_guardar_coleccion(Llamada& l) {
    Coleccion c = l.coleccion("c");
    return l.cuerpo([&](Estado& e) { return guardar_coleccion_bloqueante(e, std::move(c)); });
}
Resultado orden_borrar_coleccion(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return borrar_coleccion_bloqueante(e, id); });
}

// Files and annotations.
Resultado orden_escribir_fichero(Llamada& l) {
    const std::string ruta = l.texto("ruta", kMaxRuta);
    const std::vector<std::uint8_t> datos = l.bytes("datos");
    return l.cuerpo([&](Estado& e) { return escribir_fichero_bloqueante(e, ruta, datos); });
}
Resultado orden_copiar_fichero(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const std::string destino = l.texto("destino", kMaxRuta);
    return l.cuerpo([&](Estado& e) { return copiar_fichero_bloqueante(e, id, destino); });
}
Resultado orden_leer_anotaciones(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const bool version = l.booleano_o_falso("version");
    return l.cuerpo([&](Estado& e) { return leer_anotaciones_bloqueante(e, id, version); });
}
Resultado orden_guardar_anotaciones(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const std::string json = l.texto("json", kMaxAnotaciones);
    const std::optional<VersionNotas> version = l.texto_nulo_o_ausente("version", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return guardar_anotaciones_bloqueante(e, id, json, version); });
}

// Document opening, records, dump and validation.
Resultado orden_abrir(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return abrir_bloqueante(e, id); });
}
Resultado orden_unidades(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const std::int64_t desde = l.entero("desde");
    const std::int64_t hasta = l.entero("hasta");
    return l.cuerpo([&](Estado& e) { return unidades_bloqueante(e, id, desde, hasta); });
}
Resultado orden_fragmentos(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const std::optional<std::string> unidad = l.texto_o_nulo("unidad", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return fragmentos_bloqueante(e, id, unidad); });
}
Resultado orden_figuras(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return figuras_bloqueante(e, id); });
}
Resultado orden_procedencia(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return procedencia_bloqueante(e, id); });
}
Resultado orden_unidades_por_folio(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const std::string folio = l.texto("folio", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return unidades_por_folio_bloqueante(e, id, folio); });
}
Resultado orden_volcado(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return volcado_bloqueante(e, id); });
}
Resultado orden_validar(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return validar_bloqueante(e, id); });
}

// Citations and references.
Resultado orden_citar(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const base::Json ancla = l.json("ancla");
    const std::string lengua = l.texto("lengua", kMaxNombre);
    const std::optional<base::Json> fin = l.json_o_nulo("fin");
    return l.cuerpo([&](Estado& e) { return citar_bloqueante(e, id, ancla, lengua, fin); });
}
Resultado orden_uri_ancla(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const base::Json ancla = l.json("ancla");
    const std::optional<base::Json> fin = l.json_o_nulo("fin");
    return l.cuerpo([&](Estado& e) { return uri_ancla_bloqueante(e, id, ancla, fin); });
}
Resultado orden_referencia(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const std::string formato = l.texto("formato", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return referencia_bloqueante(e, id, formato); });
}

// Search, answers, judging, re-vectorisation.
Resultado orden_buscar(Llamada& l) {
    const PeticionBusqueda p = l.peticion_busqueda("p");
    return l.cuerpo([&](Estado& e) { return buscar_bloqueante(e, p); });
}
Resultado orden_generar(Llamada& l) {
    const std::string prompt = l.texto("prompt");
    const OpcionesGenerar o = l.opciones_generar("o");
    Canal& canal = l.canal("canal");
    return l.cuerpo([&](Estado& e) { return generar_bloqueante(e, prompt, o, canal); });
}
Resultado orden_juzgar(Llamada& l) {
    const std::string afirmacion = l.texto("afirmacion");
    const std::string pasaje = l.texto("pasaje");
    const std::string motor = l.texto("motor", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return juzgar_bloqueante(e, afirmacion, pasaje, motor); });
}
Resultado orden_revectorizar(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    const OpcionesRevectorizar o = l.opciones_revectorizar("o");
    Canal& canal = l.canal("canal");
    return l.cuerpo([&](Estado& e) { return revectorizar_bloqueante(e, id, o, canal); });
}
Resultado orden_espacio_de(Llamada& l) {
    const std::string motor = l.texto("motor", kMaxNombre);
    const std::uint64_t dims = l.natural("dims");
    [[maybe_unused]] const std::optional<std::string> modelo =
        l.texto_o_nulo("modelo", kMaxNombre);  // accepted, not used
    return l.cuerpo([&](Estado& e) { return espacio_de_bloqueante(e, motor, dims); });
}

// Models and the key.
Resultado orden_modelos(Llamada& l) {
    return l.cuerpo([&](Estado& e) { return modelos_bloqueante(e); });
}
Resultado orden_descargar_modelo(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    Canal& canal = l.canal("canal");
    return l.cuerpo([&](Estado& e) { return descargar_modelo_bloqueante(e, id, canal); });
}
Resultado orden_borrar_modelo(Llamada& l) {
    const std::string id = l.texto("id", kMaxNombre);
    return l.cuerpo([&](Estado& e) { return borrar_modelo_bloqueante(e, id); });
}
Resultado orden_estado_clave(Llamada& l) {
    return l.cuerpo([&](Estado& e) { return estado_clave_bloqueante(e); });
}
Resultado orden_guardar_clave(Llamada& l) {
    const std::string clave = l.texto("clave", kMaxNombre);
    const bool persistir = l.booleano("persistir");
    return l.cuerpo([&](Estado& e) { return guardar_clave_bloqueante(e, clave, persistir); });
}
Resultado orden_borrar_clave(Llamada& l) {
    return l.cuerpo([&](Estado& e) { return borrar_clave_bloqueante(e); });
}

// One command: its name, how it decodes and runs, the most argument text it takes, and whether a file's bytes
// travel in its `datos`. For such a command `max_texto` is the byte bound of its longest other text: any string
// of the text that cannot fit it refuses the call before anything is parsed.
struct Orden {
    std::string_view nombre;
    Resultado (*ejecutar)(Llamada&);
    std::uint64_t limite_cuerpo = kCuerpoComun;
    bool con_datos = false;
    std::size_t max_texto = kSinLimite;
};

constexpr std::array<Orden, 37> kOrdenes{{
    {"abrir", orden_abrir},
    {"biblioteca", orden_biblioteca},
    {"borrar_clave", orden_borrar_clave},
    {"borrar_coleccion", orden_borrar_coleccion},
    {"borrar_modelo", orden_borrar_modelo},
    {"buscar", orden_buscar},
    {"citar", orden_citar},
    {"colecciones", orden_colecciones},
    {"copiar_fichero", orden_copiar_fichero},
    {"descargar_modelo", orden_descargar_modelo},
    {"escribir_fichero", orden_escribir_fichero, kCuerpoDatos, true, kMaxRuta},
    {"espacio_de", orden_espacio_de},
    {"estado_clave", orden_estado_clave},
    {"ficheros_pendientes", orden_ficheros_pendientes},
    {"figuras", orden_figuras},
    {"fragmentos", orden_fragmentos},
    {"generar", orden_generar},
    {"guardar_anotaciones", orden_guardar_anotaciones},
    {"guardar_clave", orden_guardar_clave},
    {"guardar_coleccion", orden_guardar_coleccion},
    {"importar", orden_importar},
    {"importar_bytes", orden_importar_bytes, kCuerpoDatos, true, kMaxNombre},
    {"iniciar", orden_iniciar},
    {"juzgar", orden_juzgar},
    {"leer_anotaciones", orden_leer_anotaciones},
    {"medida", orden_medida},
    {"modelos", orden_modelos},
    {"procedencia", orden_procedencia},
    {"quitar", orden_quitar},
    {"recordar_posicion", orden_recordar_posicion},
    {"referencia", orden_referencia},
    {"revectorizar", orden_revectorizar},
    {"unidades", orden_unidades},
    {"unidades_por_folio", orden_unidades_por_folio},
    {"uri_ancla", orden_uri_ancla},
    {"validar", orden_validar},
    {"volcado", orden_volcado},
}};

// The names run from 5 to 19 bytes; no length has more than six of them.
constexpr std::size_t kLongitudMaxima = 19;

// The commands grouped by the length of their names.
const std::array<std::vector<const Orden*>, kLongitudMaxima + 1>& por_longitud() {
    static const auto tabla = [] {
        std::array<std::vector<const Orden*>, kLongitudMaxima + 1> t;
        for (const Orden& o : kOrdenes)
            t[o.nombre.size()].push_back(&o);
        return t;
    }();
    return tabla;
}

// The command of a name: by its length first, then the whole name byte for byte.
const Orden* buscar_orden(std::string_view nombre) {
    if (nombre.size() > kLongitudMaxima)
        return nullptr;
    for (const Orden* o : por_longitud()[nombre.size()])
        if (o->nombre == nombre)
            return o;
    return nullptr;
}

const std::vector<std::string_view> kClavesDatos{"datos"};

struct Registro {
    std::mutex mutex;
    std::shared_ptr<Estado> estado;
    std::unordered_map<std::string, CuerpoSustituto> sustitutos;
};

Registro& registro() {
    static Registro* r = new Registro();  // never destroyed: bodies may still run when the program ends
    return *r;
}

// Hands the answer to the output; a write that fails is the transport's, and the call is over. Gives the
// length of the answer's text.
std::size_t responder(Salida& salida, Resultado resultado) {
    std::size_t bytes = 0;
    try {
        if (resultado) {
            std::string texto = resultado->tomar_compacto();
            bytes = texto.size();
            salida.exito(std::move(texto));
        } else {
            salida.fallo(std::move(resultado.error()));
        }
    } catch (...) {
    }
    return bytes;
}

}  // namespace

bool despachar_comando(PoolBloqueante& pool, std::string_view nombre, Argumentos argumentos,
                       std::shared_ptr<Salida> salida) {
    const Orden* orden = buscar_orden(nombre);
    if (orden == nullptr)
        return false;
    auto llamada = std::make_shared<Llamada>(orden->nombre, std::move(argumentos), salida,
                                             orden->con_datos ? kClavesDatos : std::vector<std::string_view>(),
                                             kMaxBytesDatos, orden->max_texto);
    ejecutar_bloqueante(
        pool,
        [llamada, orden]() -> Resultado {
            Resultado r = orden->ejecutar(*llamada);
            // Encoded here, once, so that a failure to encode is the task's abnormal stop as well.
            if (r && !r->es_texto())
                r = Valor::texto(r->tomar_compacto());
            return r;
        },
        [llamada, salida](Resultado r) {
            llamada->cerrar_canales();
            const std::size_t bytes = salida ? responder(*salida, std::move(r)) : 0;
            // What a call with a large text or a large answer took (the text, what its body built from it, the
            // records the answer was made of) is free by now, but the allocator would keep it for ever: eight
            // passages judged at once left a gigabyte resident. It goes back to the system.
            devolver_memoria_de_llamada(std::max(bytes, llamada->longitud()));
        });
    return true;
}

bool despachar_comando(std::string_view nombre, Argumentos argumentos, std::shared_ptr<Salida> salida) {
    return despachar_comando(pool_comandos(), nombre, std::move(argumentos), std::move(salida));
}

std::string texto_orden_no_encontrada(std::string_view nombre) {
    return fmt::format("Command {} not found", base::clipped(nombre));
}

bool es_orden(std::string_view nombre) {
    return buscar_orden(nombre) != nullptr;
}

std::uint64_t limite_de_cuerpo(std::string_view nombre) {
    const Orden* orden = buscar_orden(nombre);
    return orden == nullptr ? kCuerpoComun : orden->limite_cuerpo;
}

void registrar_estado(std::shared_ptr<Estado> estado) {
    std::lock_guard<std::mutex> cerrojo(registro().mutex);
    registro().estado = std::move(estado);
}

std::shared_ptr<Estado> estado_registrado() {
    std::lock_guard<std::mutex> cerrojo(registro().mutex);
    return registro().estado;
}

void sustituir_cuerpo(std::string_view orden, CuerpoSustituto cuerpo) {
    std::lock_guard<std::mutex> cerrojo(registro().mutex);
    registro().sustitutos[std::string(orden)] = std::move(cuerpo);
}

void quitar_sustitutos() {
    std::lock_guard<std::mutex> cerrojo(registro().mutex);
    registro().sustitutos.clear();
}

CuerpoSustituto sustituto_de(std::string_view orden) {
    std::lock_guard<std::mutex> cerrojo(registro().mutex);
    if (registro().sustitutos.empty())
        return {};
    auto it = registro().sustitutos.find(std::string(orden));
    return it == registro().sustitutos.end() ? CuerpoSustituto() : it->second;
}

}  // namespace vasmir
