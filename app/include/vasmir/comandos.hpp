// The command handler: `despachar_comando` over the 37 command names, the call's output that the transports
// implement, the registry of the shared `Estado`, and the text of a name no command takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vasmir/estado.hpp"
#include "vasmir/pool.hpp"
#include "vasmir/resultado.hpp"

namespace vasmir {

// Where one call's messages and its answer go. The frame writes, in this order: the channel messages, then
// (once the body has ended) the end mark of each channel of the call, then exactly one answer. All writes
// of one call come from one pool thread, one after another. An implementation never waits for the page;
// a write it cannot make returns false (or throws), and the frame carries on.
class Salida {
public:
    virtual ~Salida() = default;
    // One message of channel `canal` at position `indice` (0, 1, 2, ...): compact JSON text.
    virtual bool mensaje(std::uint64_t canal, std::uint64_t indice, std::string_view json) = 0;
    // The end mark of channel `canal`: the position after its last message.
    virtual bool fin(std::uint64_t canal, std::uint64_t indice) = 0;
    // The answer on success: compact JSON text.
    virtual void exito(std::string json) = 0;
    // The answer on failure: one text.
    virtual void fallo(std::string texto) = 0;
};

// The arguments of a call as the transport received them: a JSON text, or a raw byte payload (which no
// command that takes arguments accepts; its bytes are not looked at).
struct Argumentos {
    std::string json;
    bool carga_bytes = false;

    static Argumentos de_json(std::string texto) { return Argumentos{std::move(texto), false}; }
    static Argumentos de_bytes() { return Argumentos{std::string(), true}; }
};

// Takes one call. For one of the 37 names (whole name, exact bytes) it hands the call to the blocking
// pool and returns true at once: decoding, the body and the answer all happen there. For any other name
// it returns false and writes nothing; the transport then answers `texto_orden_no_encontrada(nombre)`.
bool despachar_comando(std::string_view nombre, Argumentos argumentos, std::shared_ptr<Salida> salida);
// The same on a given pool (tests and benchmarks).
bool despachar_comando(PoolBloqueante& pool, std::string_view nombre, Argumentos argumentos,
                       std::shared_ptr<Salida> salida);

// "Command {name} not found".
std::string texto_orden_no_encontrada(std::string_view nombre);

// Whether a name is one of the 37 commands.
bool es_orden(std::string_view nombre);

// The most bytes of argument text a call takes: the large limit for the commands that carry a file's bytes in
// `datos` (1 GiB + 1 MiB), 16 MiB for every other.
inline constexpr std::uint64_t kCuerpoDatos = (1ull << 30) + (1ull << 20);
inline constexpr std::uint64_t kCuerpoComun = 16ull << 20;
// The largest notes text the program writes (`guardar_anotaciones` takes no longer one, and its call could not
// carry one longer than `kCuerpoComun`), and so the largest notes file `leer_anotaciones` reads: a larger one
// was not written by the program, and is answered as a file that cannot be read is.
inline constexpr std::size_t kMaxAnotaciones = kCuerpoComun;
// The limit of a command, as its entry in the command table gives it; `kCuerpoComun` for a name no command
// takes. A transport refuses a longer body before reading it.
std::uint64_t limite_de_cuerpo(std::string_view nombre);

// The shared state every body takes. Start-up registers it once before the first command; tests register
// their own (and nullptr to clear it). A call that finds none fails with `kSinEstado`.
void registrar_estado(std::shared_ptr<Estado> estado);
std::shared_ptr<Estado> estado_registrado();
inline constexpr std::string_view kSinEstado = "El estado de la aplicación no está preparado.";

// The answer of a command whose body is not built yet.
inline constexpr std::string_view kOrdenNoDisponible = "Orden aún no disponible.";

class Llamada;

// For tests and benchmarks only: a body that replaces a command's own once its arguments have decoded.
// It gets the shared state and the call (whose `canales()` holds the decoded channels).
using CuerpoSustituto = std::function<Resultado(Estado&, Llamada&)>;
void sustituir_cuerpo(std::string_view orden, CuerpoSustituto cuerpo);
void quitar_sustitutos();
// The substitute registered for a command, or an empty function.
CuerpoSustituto sustituto_de(std::string_view orden);

}  // namespace vasmir
