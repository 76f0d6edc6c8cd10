// The decoding of a call's arguments into the bodies' types, with the JSON reader's descriptions of what
// was found and what was expected, and the records read from an object or from an array of their values.
#include "vasmir/llamada.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "qorv/records.hpp"

namespace vasmir {

namespace {

using base::Json;
using qorv::describe_found;

template <class T>
using Leido = tl::expected<T, std::string>;

std::string tipo_invalido(const Json& v, std::string_view esperado) {
    return fmt::format("invalid type: {}, expected {}", describe_found(v), esperado);
}

std::string valor_invalido(const Json& v, std::string_view esperado) {
    return fmt::format("invalid value: {}, expected {}", describe_found(v), esperado);
}

Leido<std::string> leer_texto(Json& v) {
    if (!v.is_string())
        return tl::unexpected(tipo_invalido(v, "a string"));
    // Moves the string out of the stored value, so a later read of the same value as text does not
    // see the original string.
    return std::move(v.get_ref<std::string&>());
}

// A text of at most `max` bytes. The detail names the length, never the text: a refused name is not echoed.
Leido<std::string> leer_texto_acotado(Json& v, std::size_t max) {
    // Non-strings pass through to leer_texto, which reports the wrong type; for example, max 4 and
    // "abcdef" give "invalid length 6, expected a string of at most 4 bytes".
    if (v.is_string() && v.get_ref<const std::string&>().size() > max)
        return tl::unexpected(fmt::format("invalid length {}, expected a string of at most {} bytes",
                                          v.get_ref<const std::string&>().size(), max));
    return leer_texto(v);
}

Leido<bool> leer_booleano(Json& v) {
    if (!v.is_boolean())
        return tl::unexpected(tipo_invalido(v, "a boolean"));
    return v.get<bool>();
}

// Any number, as a 64-bit float.
Leido<double> leer_f64(Json& v) {
    if (!v.is_number())
        return tl::unexpected(tipo_invalido(v, "f64"));
    return v.get<double>();
}

// Any number, narrowed to the nearest 32-bit float.
Leido<float> leer_f32(Json& v) {
    // Unsigned is tested before integer because the JSON library counts unsigned numbers as
    // integers too; past 2^24 the float rounds, so 16777217 becomes 16777216.
    if (v.is_number_unsigned())
        return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float())
        return static_cast<float>(v.get<double>());
    return tl::unexpected(tipo_invalido(v, "f32"));
}

// An integer within [0, max] (an unsigned type named `nombre`); fractions are the wrong type, negative and
// larger numbers the wrong value.
Leido<std::uint64_t> leer_sin_signo(Json& v, std::uint64_t max, std::string_view nombre) {
    // For example, with max 255 the value 300 is the wrong value, -1 reaches the integer branch
    // and is also the wrong value, and 1.5 or "7" is the wrong type.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > max)
            return tl::unexpected(valor_invalido(v, nombre));
        return n;
    }
    if (v.is_number_integer())  // negative: a non-negative integer is always read as unsigned
        return tl::unexpected(valor_invalido(v, nombre));
    return tl::unexpected(tipo_invalido(v, nombre));
}

Leido<std::uint64_t> leer_u64(Json& v) {
    return leer_sin_signo(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Leido<std::uint32_t> leer_u32(Json& v) {
    // The bound has already been checked against the u32 maximum, so this narrowing never drops
    // bits.
    return leer_sin_signo(v, std::numeric_limits<std::uint32_t>::max(), "u32").map([](std::uint64_t n) {
        return static_cast<std::uint32_t>(n);
    });
}

Leido<std::int64_t> leer_i64(Json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // Only an unsigned number above the i64 maximum is refused here, for example
        // 9223372036854775808; smaller ones fit exactly.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return tl::unexpected(valor_invalido(v, "i64"));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    return tl::unexpected(tipo_invalido(v, "i64"));
}

Leido<Json> leer_json(Json& v) {
    // Moves the whole value out, so a later read of the same key sees the moved-from value.
    return std::move(v);
}

// The default bound of SIZE_MAX leaves the elements unbounded. The first failing element's detail
// is returned as it is, without its position.
Leido<std::vector<std::string>> leer_textos(Json& v, std::size_t max = SIZE_MAX) {
    if (!v.is_array())
        return tl::unexpected(tipo_invalido(v, "a sequence"));
    std::vector<std::string> textos;
    textos.reserve(v.size());
    for (Json& e : v) {
        auto t = leer_texto_acotado(e, max);
        if (!t)
            return tl::unexpected(t.error());
        textos.push_back(std::move(*t));
    }
    return textos;
}

// A byte array that reached the JSON values (a member not declared as bytes).
Leido<std::vector<std::uint8_t>> leer_bytes_json(Json& v) {
    if (!v.is_array())
        return tl::unexpected(tipo_invalido(v, "a sequence"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(v.size());
    for (Json& e : v) {
        // Each element must be an integer from 0 to 255, so 256, -1 and 2.0 all refuse the whole
        // array.
        auto b = leer_sin_signo(e, 255, "u8");
        if (!b)
            return tl::unexpected(b.error());
        bytes.push_back(static_cast<std::uint8_t>(*b));
    }
    return bytes;
}

// A channel reference: "__CHANNEL__:" followed by the decimal number of the page's receiving function.
Leido<std::uint64_t> leer_canal(Json& v) {
    if (!v.is_string())
        return tl::unexpected(tipo_invalido(v, "a string"));
    const std::string& s = v.get_ref<const std::string&>();
    constexpr std::string_view prefijo = "__CHANNEL__:";
    auto invalido = [&] {
        return tl::unexpected(fmt::format(
            "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", base::clipped(s)));
    };
    // A size equal to the prefix's size refuses the bare prefix with no digits. Any sign, space or
    // other character after it is refused by the digit loop.
    if (s.size() <= prefijo.size() || s.compare(0, prefijo.size(), prefijo) != 0)
        return invalido();
    std::uint64_t id = 0;
    for (std::size_t i = prefijo.size(); i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9')
            return invalido();
        const auto d = static_cast<std::uint64_t>(c - '0');
        // This refuses the digit before id * 10 + d could pass the u64 maximum. From id
        // 1844674407370955161, the digit 5 still fits and gives 18446744073709551615, while the
        // digit 6 is refused.
        if (id > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return invalido();
        id = id * 10 + d;
    }
    return id;
}

// Stores a decoded field into its place; the failure's detail otherwise.
template <class T>
std::optional<std::string> poner(T& destino, Leido<T> leido) {
    if (!leido)
        return std::move(leido.error());
    destino = std::move(*leido);
    return std::nullopt;
}

// An optional field: null leaves it absent.
template <class T, class F>
std::optional<std::string> poner_opcional(std::optional<T>& destino, Json& v, F&& f) {
    // Null clears the field, so a null member has the same effect as an absent one.
    if (v.is_null()) {
        destino.reset();
        return std::nullopt;
    }
    Leido<T> leido = f(v);
    if (!leido)
        return std::move(leido.error());
    destino = std::move(*leido);
    return std::nullopt;
}

// One field of a record: its key, whether it must be present, and how it is read into the record.
template <class R>
struct Campo {
    std::string_view nombre;
    bool requerido;
    // A plain function pointer, so every table entry below must be a lambda without captures.
    std::optional<std::string> (*leer)(R&, Json&);
};

// A record, from an object (members in text order: a known member given twice is refused, unknown ones
// are skipped, then the first required field missing is named) or from an array of exactly its values.
template <class R, std::size_t N>
Leido<R> leer_registro(Json& v, const std::vector<std::string>* claves, std::string_view nombre,
                       const std::array<Campo<R>, N>& campos) {
    // Fields not given keep this value-initialized state, so absent optional members stay empty.
    R r{};
    if (v.is_array()) {
        auto& valores = v.get_ref<Json::array_t&>();
        // In the array form, element i goes to field i, and requerido is not consulted. A bad
        // element is reported before a wrong length, so 3 valid values for a 5-field record give
        // "invalid length 3, expected struct … with 5 elements".
        for (std::size_t i = 0; i < N && i < valores.size(); ++i)
            if (auto e = campos[i].leer(r, valores[i]))
                return tl::unexpected(std::move(*e));
        if (valores.size() != N)
            return tl::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", valores.size(), nombre, N));
        return r;
    }
    if (!v.is_object())
        return tl::unexpected(tipo_invalido(v, fmt::format("struct {}", nombre)));
    // One flag per field, set when its member is first read, so that only a key listed twice in
    // `claves` is refused.
    std::array<bool, N> visto{};
    auto miembro = [&](const std::string& clave) -> std::optional<std::string> {
        for (std::size_t i = 0; i < N; ++i) {
            if (campos[i].nombre != clave)
                continue;
            if (visto[i])
                return fmt::format("duplicate field `{}`", clave);
            visto[i] = true;
            // Reading can move the member's value out of `v`, so each field is read at most once.
            return campos[i].leer(r, v[clave]);
        }
        return std::nullopt;
    };
    // When `claves` is given, members are taken in the order of that list; otherwise they are
    // taken in the order the object iterates its keys.
    if (claves != nullptr) {
        for (const std::string& clave : *claves)
            if (auto e = miembro(clave))
                return tl::unexpected(std::move(*e));
    } else {
        std::vector<std::string> propias;
        for (auto it = v.begin(); it != v.end(); ++it)
            propias.push_back(it.key());
        for (const std::string& clave : propias)
            if (auto e = miembro(clave))
                return tl::unexpected(std::move(*e));
    }
    // Fields are checked in table order, so with only `ambito` and `consulta` given, the error
    // names `modo` and not `lengua`.
    for (std::size_t i = 0; i < N; ++i)
        if (campos[i].requerido && !visto[i])
            return tl::unexpected(fmt::format("missing field `{}`", campos[i].nombre));
    return r;
}

// The order of the fields here is also the order of the values in the array form, so reordering
// the fields changes which element fills which field.
const std::array<Campo<PeticionBusqueda>, 5> kCamposPeticion{{
    {"ambito", true, [](PeticionBusqueda& r, Json& v) { return poner(r.ambito, leer_texto(v)); }},
    {"consulta", true, [](PeticionBusqueda& r, Json& v) { return poner(r.consulta, leer_texto(v)); }},
    {"modo", true, [](PeticionBusqueda& r, Json& v) { return poner(r.modo, leer_texto(v)); }},
    {"limite", false, [](PeticionBusqueda& r, Json& v) { return poner_opcional(r.limite, v, leer_u64); }},
    {"lengua", true, [](PeticionBusqueda& r, Json& v) { return poner(r.lengua, leer_texto(v)); }},
}};

const std::array<Campo<OpcionesGenerar>, 6> kCamposGenerar{{
    {"motor", true, [](OpcionesGenerar& r, Json& v) { return poner(r.motor, leer_texto(v)); }},
    {"modelo", false, [](OpcionesGenerar& r, Json& v) { return poner_opcional(r.modelo, v, leer_texto); }},
    {"system", false, [](OpcionesGenerar& r, Json& v) { return poner_opcional(r.system, v, leer_texto); }},
    {"temperature", false, [](OpcionesGenerar& r, Json& v) { return poner_opcional(r.temperature, v, leer_f32); }},
    {"max_tokens", false, [](OpcionesGenerar& r, Json& v) { return poner_opcional(r.max_tokens, v, leer_u32); }},
    {"stop", false,
     [](OpcionesGenerar& r, Json& v) { return poner_opcional(r.stop, v, [](Json& e) { return leer_textos(e); }); }},
}};

const std::array<Campo<OpcionesRevectorizar>, 4> kCamposRevectorizar{{
    {"motor", true, [](OpcionesRevectorizar& r, Json& v) { return poner(r.motor, leer_texto(v)); }},
    {"modelo", false, [](OpcionesRevectorizar& r, Json& v) { return poner_opcional(r.modelo, v, leer_texto); }},
    {"dims", true, [](OpcionesRevectorizar& r, Json& v) { return poner(r.dims, leer_u64(v)); }},
    {"destino", true, [](OpcionesRevectorizar& r, Json& v) { return poner(r.destino, leer_texto(v)); }},
}};

const std::array<Campo<Coleccion>, 3> kCamposColeccion{{
    {"id", true, [](Coleccion& r, Json& v) { return poner(r.id, leer_texto(v)); }},
    {"nombre", true, [](Coleccion& r, Json& v) { return poner(r.nombre, leer_texto(v)); }},
    {"items", true, [](Coleccion& r, Json& v) { return poner(r.items, leer_textos(v)); }},
}};

}  // namespace

Llamada::Llamada(std::string_view orden, Argumentos argumentos, std::shared_ptr<Salida> salida,
                 std::vector<std::string_view> claves_bytes, std::uint64_t max_bytes, std::size_t max_texto)
    : orden_(orden),
      argumentos_(std::move(argumentos)),
      salida_(std::move(salida)),
      claves_bytes_(std::move(claves_bytes)),
      max_bytes_(max_bytes),
      max_texto_(max_texto),
      longitud_(argumentos_.json.size()) {}

void Llamada::fallar(std::string_view clave, const std::string& detalle) {
    // Only the first failure is kept, because later reads return placeholders and their errors
    // would be consequences. A failure reads like "invalid args `id` for command `borrar_modelo`:
    // …".
    if (!fallo_)
        fallo_ = fmt::format("invalid args `{}` for command `{}`: {}", clave, orden_, detalle);
}

// Reads the argument text once, when the first key is asked for; the text is released right after.
bool Llamada::preparar(std::string_view clave) {
    // Once a failure is recorded, every later read fails at once and returns its default value, so
    // parsing never happens after a failure.
    if (fallo_)
        return false;
    if (leidos_)
        return true;
    if (argumentos_.carga_bytes) {
        fallar(clave, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  orden_, clave));
        return false;
    }
    // An empty text carries no arguments, like an empty object.
    tl::expected<ArgumentosLeidos, std::string> leidos = ArgumentosLeidos();
    // The limits come from the text's length, which was captured at construction because the text
    // itself is discarded just below.
    if (!argumentos_.json.empty()) {
        LimitesArgumentos limites = limites_de_texto(longitud_, max_texto_);
        limites.max_bytes = max_bytes_;
        leidos = leer_argumentos(argumentos_.json, claves_bytes_, limites);
    }
    // Swapping with an empty string frees the buffer's capacity, which clear() would keep.
    std::string().swap(argumentos_.json);
    if (!leidos) {
        devolver_memoria();
        fallar(clave, "the arguments are not valid JSON: " + leidos.error());
        return false;
    }
    // leidos_ is set only on success; the failure recorded above stops any later dereference of
    // leidos_ when parsing failed.
    leidos_ = std::move(*leidos);
    return true;
}

Json* Llamada::opcional(std::string_view clave) {
    if (!preparar(clave))
        return nullptr;
    auto it = leidos_->objeto.find(clave);
    // The pointer points into leidos_ and is valid only until devolver_memoria resets it, which
    // cuerpo does first.
    return it == leidos_->objeto.end() ? nullptr : &*it;
}

Json* Llamada::requerido(std::string_view clave) {
    if (!preparar(clave))
        return nullptr;
    // A present null counts as present, so it reaches the reader and is reported as a wrong type
    // rather than as missing.
    Json* v = opcional(clave);
    if (v == nullptr)
        fallar(clave, fmt::format("command {} missing required key {}", orden_, clave));
    return v;
}

template <class T, class F>
T Llamada::leer(std::string_view clave, F&& f) {
    Json* v = requerido(clave);
    if (v == nullptr)
        return T{};
    Leido<T> leido = f(*v);
    if (!leido) {
        fallar(clave, leido.error());
        return T{};
    }
    return std::move(*leido);
}

template <class T, class F>
std::optional<T> Llamada::leer_opcional(std::string_view clave, F&& f) {
    Json* v = opcional(clave);
    // Absent and null both give nullopt without a failure; only a present value of the wrong kind
    // records one.
    if (v == nullptr || v->is_null())
        return std::nullopt;
    Leido<T> leido = f(*v);
    if (!leido) {
        fallar(clave, leido.error());
        return std::nullopt;
    }
    return std::move(*leido);
}

std::string Llamada::texto(std::string_view clave, std::size_t max) {
    return leer<std::string>(clave, [max](Json& v) { return leer_texto_acotado(v, max); });
}

std::optional<std::string> Llamada::texto_o_nulo(std::string_view clave, std::size_t max) {
    return leer_opcional<std::string>(clave, [max](Json& v) { return leer_texto_acotado(v, max); });
}

std::optional<std::optional<std::string>> Llamada::texto_nulo_o_ausente(std::string_view clave, std::size_t max) {
    Json* v = opcional(clave);
    // The outer empty means absent, the inner empty means null. A failed read also returns the
    // outer empty, and is told apart only by cuerpo.
    if (v == nullptr)
        return std::nullopt;
    if (v->is_null())
        return std::optional<std::string>();
    Leido<std::string> leido = leer_texto_acotado(*v, max);
    if (!leido) {
        fallar(clave, leido.error());
        return std::nullopt;
    }
    return std::optional<std::string>(std::move(*leido));
}

bool Llamada::booleano(std::string_view clave) {
    return leer<bool>(clave, leer_booleano);
}

bool Llamada::booleano_o_falso(std::string_view clave) {
    // Absent and null give false; a wrong type records a failure and also gives false.
    return leer_opcional<bool>(clave, leer_booleano).value_or(false);
}

double Llamada::numero(std::string_view clave) {
    return leer<double>(clave, leer_f64);
}

std::int64_t Llamada::entero(std::string_view clave) {
    return leer<std::int64_t>(clave, leer_i64);
}

std::uint64_t Llamada::natural(std::string_view clave) {
    return leer<std::uint64_t>(clave, leer_u64);
}

Json Llamada::json(std::string_view clave) {
    return leer<Json>(clave, leer_json);
}

std::optional<Json> Llamada::json_o_nulo(std::string_view clave) {
    return leer_opcional<Json>(clave, leer_json);
}

std::vector<std::string> Llamada::textos(std::string_view clave, std::size_t max) {
    return leer<std::vector<std::string>>(clave, [max](Json& v) { return leer_textos(v, max); });
}

std::vector<std::uint8_t> Llamada::bytes(std::string_view clave) {
    Json* v = requerido(clave);
    if (v == nullptr)
        return {};
    // Keys declared as bytes were decoded apart from the JSON values while parsing; other keys
    // fall through to an array of JSON integers.
    if (BytesLeidos* b = leidos_->bytes_de(clave)) {
        if (b->fallo) {
            fallar(clave, *b->fallo);
            return {};
        }
        if (b->demasiados) {
            // Said as it is, not wrapped: the front end shows it to the user.
            fallo_ = std::string(kDatosDemasiadoGrandes);
            return {};
        }
        return std::move(b->datos);
    }
    return leer<std::vector<std::uint8_t>>(clave, leer_bytes_json);
}

PeticionBusqueda Llamada::peticion_busqueda(std::string_view clave) {
    return leer<PeticionBusqueda>(clave, [&](Json& v) {
        // leidos_ is set whenever this lambda runs, because leer calls it only after requerido
        // found the key.
        return leer_registro(v, leidos_->claves_de(clave), "PeticionBusqueda", kCamposPeticion);
    });
}

OpcionesGenerar Llamada::opciones_generar(std::string_view clave) {
    return leer<OpcionesGenerar>(
        clave, [&](Json& v) { return leer_registro(v, leidos_->claves_de(clave), "OpcionesGenerar", kCamposGenerar); });
}

OpcionesRevectorizar Llamada::opciones_revectorizar(std::string_view clave) {
    return leer<OpcionesRevectorizar>(clave, [&](Json& v) {
        return leer_registro(v, leidos_->claves_de(clave), "OpcionesRevectorizar", kCamposRevectorizar);
    });
}

Coleccion Llamada::coleccion(std::string_view clave) {
    return leer<Coleccion>(
        clave, [&](Json& v) { return leer_registro(v, leidos_->claves_de(clave), "Coleccion", kCamposColeccion); });
}

Canal& Llamada::canal(std::string_view clave) {
    const std::uint64_t id = leer<std::uint64_t>(clave, leer_canal);
    // This also catches failures recorded earlier for other keys; in every such case the shared
    // null channel is returned and no channel is registered.
    if (fallo_)
        return canal_nulo_;
    // A weak pointer keeps the channel from extending the output's life; after the output is gone,
    // each message reports false.
    std::weak_ptr<Salida> salida = salida_;
    canales_.emplace_back(id, [salida](std::uint64_t canal, std::uint64_t indice, std::string_view mensaje) {
        auto s = salida.lock();
        return s != nullptr && s->mensaje(canal, indice, mensaje);
    });
    return canales_.back();
}

void Llamada::cerrar_canales() {
    if (!salida_)
        return;
    for (const Canal& c : canales_) {
        try {
            // Each registered channel is closed with the number its next message would have
            // carried.
            salida_->fin(c.id(), c.siguiente());
        } catch (...) {
            // A page that has gone away takes no end mark; the call is still answered.
        }
    }
}

// The values read from a large text are freed, and the allocator gives their memory back to the system rather
// than keeping it for ever (a burst of large calls would otherwise leave the process at its peak).
void Llamada::devolver_memoria() {
    leidos_.reset();
    // Uses the length captured at construction, because the text itself was already released by
    // preparar.
    devolver_memoria_de_llamada(longitud_);
}

Resultado Llamada::cuerpo(const std::function<Resultado(Estado&)>& f) {
    // Decoding is over: what the bodies take has been moved out of the values read.
    devolver_memoria();
    if (fallo_)
        return tl::unexpected(*fallo_);
    std::shared_ptr<Estado> estado = estado_registrado();
    if (!estado)
        return tl::unexpected(std::string(kSinEstado));
    // The warm-up of the documents kept for search waits while any body runs.
    const PeticionEnCurso en_curso(estado->precarga);
    // A replacement registered for this command runs instead of `f`, with the same state and this
    // call.
    if (CuerpoSustituto sustituto = sustituto_de(orden_))
        return sustituto(*estado, *this);
    return f(*estado);
}

Resultado Llamada::pendiente() {
    // Goes through cuerpo, so an argument failure or missing state is reported before the
    // unavailable text.
    return cuerpo([](Estado&) -> Resultado { return tl::unexpected(std::string(kOrdenNoDisponible)); });
}

}  // namespace vasmir
