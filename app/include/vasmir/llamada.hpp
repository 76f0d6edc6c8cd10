// One command call inside the frame: its arguments decoded key by key into the types the bodies take, with
// the failure text of the first key that does not decode, its channels, and the step into the body.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vasmir/argumentos.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/opciones.hpp"
#include "vasmir/resultado.hpp"

namespace vasmir {

// Byte bounds of the texts that are neither a file's content nor a long text (a note, a prompt, a passage):
// a name or an id 4 KiB, a path the system's own limit. Past them a text fails to decode.
inline constexpr std::size_t kSinLimite = SIZE_MAX;
inline constexpr std::size_t kMaxNombre = 4096;
inline constexpr std::size_t kMaxRuta = PATH_MAX;

// The decoding of one call. Each reader takes the next key in the command's order. The first key that
// fails records "invalid args `{key}` for command `{command}`: {detail}" (or, for a byte array past the
// limit, kDatosDemasiadoGrandes alone); from then on every reader returns an empty value without looking
// at its key, and `cuerpo` answers the failure without running the body. The argument text is read on
// the first reader's call, so a command without arguments never reads it.
class Llamada {
public:
    // `max_texto`: the longest string the call's text may hold as written; a longer one refuses the text
    // before it is parsed.
    Llamada(std::string_view orden, Argumentos argumentos, std::shared_ptr<Salida> salida = nullptr,
            std::vector<std::string_view> claves_bytes = {}, std::uint64_t max_bytes = kMaxBytesDatos,
            std::size_t max_texto = kSinLimite);
    Llamada(const Llamada&) = delete;
    Llamada& operator=(const Llamada&) = delete;

    std::string_view orden() const { return orden_; }
    // The length of the argument text the call came with.
    std::size_t longitud() const { return longitud_; }

    // text, of at most `max` bytes
    std::string texto(std::string_view clave, std::size_t max = kSinLimite);
    // text or null (a missing key is null too)
    std::optional<std::string> texto_o_nulo(std::string_view clave, std::size_t max = kSinLimite);
    // text, null or missing, told apart: nothing for a missing key, an empty text-or-null for null
    std::optional<std::optional<std::string>> texto_nulo_o_ausente(std::string_view clave,
                                                                   std::size_t max = kSinLimite);
    // boolean
    bool booleano(std::string_view clave);
    // boolean or missing (a missing key, or null, is false)
    bool booleano_o_falso(std::string_view clave);
    // number: any JSON number, as a 64-bit float
    double numero(std::string_view clave);
    // integer: a JSON integer in the signed 64-bit range
    std::int64_t entero(std::string_view clave);
    // natural: a JSON integer in the unsigned 64-bit range
    std::uint64_t natural(std::string_view clave);
    // JSON: any value, unchanged
    base::Json json(std::string_view clave);
    // JSON or null (a missing key is null too)
    std::optional<base::Json> json_o_nulo(std::string_view clave);
    // list of texts, each of at most `max` bytes
    std::vector<std::string> textos(std::string_view clave, std::size_t max = kSinLimite);
    // bytes: an array of integers from 0 to 255, at most kMaxBytesDatos of them
    std::vector<std::uint8_t> bytes(std::string_view clave);
    // the records
    PeticionBusqueda peticion_busqueda(std::string_view clave);
    OpcionesGenerar opciones_generar(std::string_view clave);
    OpcionesRevectorizar opciones_revectorizar(std::string_view clave);
    Coleccion coleccion(std::string_view clave);
    // channel: "__CHANNEL__:" and a decimal number. The channel lives as long as the call; after a failure
    // the returned channel writes nowhere.
    Canal& canal(std::string_view clave);

    // Whether a key failed, and the failure text.
    bool fallida() const { return fallo_.has_value(); }
    const std::string& fallo() const { return *fallo_; }

    // The channels decoded so far, in argument order.
    std::deque<Canal>& canales() { return canales_; }
    // Writes the end mark of every channel of the call (the frame does so once the body has ended).
    void cerrar_canales();

    // The step into the body: the decoding failure if any; else the registered `Estado` (kSinEstado when
    // none is) handed to `cuerpo`, or to the command's substitute when a test registered one.
    Resultado cuerpo(const std::function<Resultado(Estado&)>& cuerpo);
    // The same for a command whose body is not built yet: answers kOrdenNoDisponible once decoded.
    Resultado pendiente();

private:
    bool preparar(std::string_view clave);
    void devolver_memoria();
    base::Json* requerido(std::string_view clave);
    base::Json* opcional(std::string_view clave);
    void fallar(std::string_view clave, const std::string& detalle);
    template <class T, class F>
    T leer(std::string_view clave, F&& f);
    template <class T, class F>
    std::optional<T> leer_opcional(std::string_view clave, F&& f);

    std::string orden_;
    Argumentos argumentos_;
    std::shared_ptr<Salida> salida_;
    std::vector<std::string_view> claves_bytes_;
    std::uint64_t max_bytes_;
    std::size_t max_texto_;
    std::size_t longitud_ = 0;  // of the argument text
    std::optional<ArgumentosLeidos> leidos_;
    std::optional<std::string> fallo_;
    std::deque<Canal> canales_;
    Canal canal_nulo_{0, nullptr};
};

}  // namespace vasmir
