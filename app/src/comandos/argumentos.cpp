// One pass over a call's argument text: nlohmann's SAX parser feeding the linear-time JSON builder, with the
// byte arrays of file contents diverted into bytes, bounds on nesting, values and memory, and a quick look at
// the strings' lengths before anything is built.
#include "vasmir/argumentos.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "base/json_builder.hpp"
#include "qorv/records.hpp"

namespace vasmir {

namespace {

using base::Json;

// Estimated bytes in memory of what one value adds to the tree: its slot in a growing array or object, and
// the heap parts of a string or a container. Long strings add their length.
constexpr std::size_t kCosteValor = 24;
constexpr std::size_t kCosteCadena = 48;
constexpr std::size_t kCosteContenedor = 32;
// What one member of an object costs while the object is built (see `base::JsonBuilder`): its key and value
// among the gathered members (48 bytes), twice over for the growth of their vector; its slots in the key index
// (up to 8 of 8 bytes just after the index grew); and its place in the finished object (48), which is made
// while the gathered members still stand. Left out, a body of short keys took five times its text.
constexpr std::size_t kCosteClave = 2 * 48 + 64 + 48;
constexpr std::size_t kCadenaCorta = 15;  // held inside the string object itself

// Builds the arguments object. The array value of a top-level member named in `claves_bytes` is read
// element by element into bytes: a 256 MiB file must not become 256 million JSON values. Every other value
// counts towards the limits' element and memory bounds.
class LectorArgumentos {
public:
    LectorArgumentos(Json& raiz, ArgumentosLeidos& leidos, const std::vector<std::string_view>& claves_bytes,
                     const LimitesArgumentos& limites)
        : constructor_(raiz), leidos_(leidos), claves_bytes_(claves_bytes), limites_(limites) {}

    bool null() { return bytes_ ? elemento_ajeno(Json(nullptr)) : valor(Json(nullptr)); }
    bool boolean(bool v) { return bytes_ ? elemento_ajeno(Json(v)) : valor(Json(v)); }
    bool number_integer(std::int64_t v) {
        if (!bytes_)
            return valor(Json(v));
        if (prof_bytes_ == 0 && v >= 0 && v <= 255)  // "-0" reads as a negative integer 0
            return byte(static_cast<std::uint8_t>(v));
        return elemento_ajeno(Json(v), true);
    }
    bool number_unsigned(std::uint64_t v) {
        if (!bytes_)
            return valor(Json(v));
        if (prof_bytes_ == 0 && v <= 255)
            return byte(static_cast<std::uint8_t>(v));
        return elemento_ajeno(Json(v), true);
    }
    bool number_float(double v, const std::string&) { return bytes_ ? elemento_ajeno(Json(v)) : valor(Json(v)); }
    bool string(std::string& v) {
        if (!bytes_) {
            // The parser clears its buffer before the next token: the text is taken rather than copied.
            return gastar(kCosteCadena + largo(v)) && valor(Json(std::move(v)));
        }
        return prof_bytes_ == 0 ? elemento_ajeno(Json(std::move(v))) : true;
    }
    bool binary(Json::binary_t& v) { return bytes_ ? true : valor(Json(v)); }

    bool start_object(std::size_t) {
        if (!entrar())
            return false;
        if (bytes_) {
            if (prof_bytes_ == 0)
                elemento_ajeno(Json::object());
            ++prof_bytes_;
            return true;
        }
        if (!contar() || !gastar(kCosteValor + kCosteContenedor))
            return false;
        if (prof_ == 2 && raiz_objeto_) {
            leidos_.claves.emplace_back(clave_, std::vector<std::string>());
            claves_miembro_ = &leidos_.claves.back().second;
        }
        if (prof_ == 1)
            raiz_objeto_ = true;
        constructor_.start_object();
        return true;
    }
    bool key(std::string& nombre) {
        if (bytes_)
            return true;
        if (!gastar(kCosteClave + largo(nombre)))
            return false;
        if (prof_ == 1) {
            // A member given twice keeps its last value, and nothing read for the earlier one stays.
            clave_ = nombre;
            quitar(leidos_.bytes, nombre);
            quitar(leidos_.claves, nombre);
        } else if (prof_ == 2 && claves_miembro_ != nullptr) {
            claves_miembro_->push_back(nombre);
        }
        constructor_.key(nombre);
        return true;
    }
    bool end_object() {
        --prof_;
        if (bytes_) {
            --prof_bytes_;
            return true;
        }
        if (prof_ == 1)
            claves_miembro_ = nullptr;
        constructor_.end();
        return true;
    }
    bool start_array(std::size_t) {
        if (!entrar())
            return false;
        if (bytes_) {
            if (prof_bytes_ == 0)
                elemento_ajeno(Json::array());
            ++prof_bytes_;
            return true;
        }
        if (!contar())
            return false;
        if (prof_ == 2 && raiz_objeto_ &&
            std::find(claves_bytes_.begin(), claves_bytes_.end(), clave_) != claves_bytes_.end()) {
            leidos_.bytes.emplace_back(clave_, BytesLeidos());
            bytes_ = &leidos_.bytes.back().second;
            prof_bytes_ = 0;
            return true;
        }
        if (!gastar(kCosteValor + kCosteContenedor))
            return false;
        constructor_.start_array();
        return true;
    }
    bool end_array() {
        --prof_;
        if (bytes_) {
            if (prof_bytes_ > 0) {
                --prof_bytes_;
                return true;
            }
            bytes_->datos.shrink_to_fit();
            bytes_ = nullptr;
            constructor_.value(Json(nullptr));  // the member stays, null; its bytes are in `leidos_.bytes`
            return true;
        }
        constructor_.end();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        mensaje_ = ex.what();
        const auto corchete = mensaje_.find("] ");
        if (corchete != std::string::npos)
            mensaje_.erase(0, corchete + 2);
        return false;
    }

    std::string mensaje_;

private:
    // One more level of nesting; false (and the parse stops) past the bound.
    bool entrar() {
        if (++prof_ > base::kMaxJsonDepth) {
            mensaje_ =
                fmt::format("recursion limit exceeded: more than {} nested arrays or objects", base::kMaxJsonDepth);
            return false;
        }
        return true;
    }
    // One more value outside the byte arrays; false (and the parse stops) past the bound, so a small text
    // cannot become a tree many times its size.
    bool contar() {
        if (++elementos_ > limites_.max_elementos) {
            mensaje_ = fmt::format("JSON value has more than {} elements", limites_.max_elementos);
            return false;
        }
        return true;
    }
    // Adds the estimated memory of what is about to be built; false (and the parse stops) past the bound:
    // a million one-letter strings take many times their text.
    bool gastar(std::size_t bytes) {
        memoria_ += bytes;
        if (memoria_ > limites_.max_memoria) {
            mensaje_ = fmt::format("JSON value takes more than {} bytes in memory", limites_.max_memoria);
            return false;
        }
        return true;
    }
    static std::size_t largo(const std::string& s) { return s.size() > kCadenaCorta ? s.size() + 1 : 0; }
    // A value that holds nothing on the heap beyond its slot, or a string already paid for.
    bool valor(Json&& v) {
        if (!contar() || !gastar(kCosteValor))
            return false;
        constructor_.value(std::move(v));
        return true;
    }
    bool byte(std::uint8_t b) {
        if (++bytes_->elementos > limites_.max_bytes && !bytes_->fallo && !bytes_->demasiados) {
            bytes_->demasiados = true;
            std::vector<std::uint8_t>().swap(bytes_->datos);
        }
        if (!bytes_->fallo && !bytes_->demasiados)
            bytes_->datos.push_back(b);
        return true;
    }
    // An element of a byte array that is not a byte: the first one (before the limit) is the array's
    // failure. Values nested inside an element are skipped.
    bool elemento_ajeno(const Json& v, bool numero_entero = false) {
        if (prof_bytes_ > 0)
            return true;
        ++bytes_->elementos;
        if (!bytes_->fallo && !bytes_->demasiados) {
            bytes_->fallo =
                fmt::format("invalid {}: {}, expected u8", numero_entero ? "value" : "type", qorv::describe_found(v));
            std::vector<std::uint8_t>().swap(bytes_->datos);
        }
        return true;
    }
    template <class T>
    static void quitar(std::vector<std::pair<std::string, T>>& lista, const std::string& clave) {
        lista.erase(std::remove_if(lista.begin(), lista.end(), [&](const auto& p) { return p.first == clave; }),
                    lista.end());
    }

    base::JsonBuilder constructor_;
    ArgumentosLeidos& leidos_;
    const std::vector<std::string_view>& claves_bytes_;
    const LimitesArgumentos& limites_;
    std::size_t prof_ = 0;       // open arrays and objects
    std::size_t elementos_ = 0;  // values read outside the byte arrays
    std::size_t memoria_ = 0;    // their estimated bytes in memory
    bool raiz_objeto_ = false;
    std::string clave_;  // the top-level member being read
    std::vector<std::string>* claves_miembro_ = nullptr;
    BytesLeidos* bytes_ = nullptr;  // the byte array being read, if any
    std::size_t prof_bytes_ = 0;    // nesting inside one of its elements
};

// Whether some string of the text, as written between its quotes, is longer than `max` bytes. Only quotes and
// the backslashes before them are looked at: nothing is built, so a 256 MiB name costs no memory to refuse.
bool cadena_demasiado_larga(std::string_view texto, std::size_t max) {
    const char* p = texto.data();
    const char* const fin = p + texto.size();
    while (p < fin) {
        const char* abre = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(fin - p)));
        if (abre == nullptr)
            return false;
        const char* q = abre + 1;
        for (;;) {
            const char* cierra = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(fin - q)));
            if (cierra == nullptr)  // unterminated: the parser refuses it, after what was written so far
                return static_cast<std::size_t>(fin - abre - 1) > max;
            std::size_t barras = 0;
            for (const char* b = cierra; b > abre + 1 && b[-1] == '\\'; --b)
                ++barras;
            if (barras % 2 == 0) {
                if (static_cast<std::size_t>(cierra - abre - 1) > max)
                    return true;
                p = cierra + 1;
                break;
            }
            q = cierra + 1;
        }
    }
    return false;
}

// Turns for the parse of large argument texts: at most two at once in the process, whatever their number.
std::counting_semaphore<>& turnos_de_texto_grande() {
    static std::counting_semaphore<> turnos(2);
    return turnos;
}

// Holds one turn for its lifetime.
class Turno {
public:
    explicit Turno(bool tomar) : tomado_(tomar) {
        if (tomado_)
            turnos_de_texto_grande().acquire();
    }
    ~Turno() {
        if (tomado_)
            turnos_de_texto_grande().release();
    }
    Turno(const Turno&) = delete;
    Turno& operator=(const Turno&) = delete;

private:
    bool tomado_;
};

}  // namespace

BytesLeidos* ArgumentosLeidos::bytes_de(std::string_view clave) {
    for (auto& [nombre, leidos] : bytes)
        if (nombre == clave)
            return &leidos;
    return nullptr;
}

const std::vector<std::string>* ArgumentosLeidos::claves_de(std::string_view clave) const {
    for (const auto& [nombre, lista] : claves)
        if (nombre == clave)
            return &lista;
    return nullptr;
}

void ajustar_asignador() {
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
}

LimitesArgumentos limites_de_texto(std::size_t longitud, std::size_t max_texto) {
    LimitesArgumentos l;
    l.max_elementos = std::clamp<std::size_t>(longitud / 16, 4096, base::kMaxJsonElements);
    l.max_memoria = std::max<std::size_t>(2 * longitud, std::size_t{1} << 20);
    l.max_texto = max_texto > SIZE_MAX / 6 ? SIZE_MAX : 6 * max_texto;
    return l;
}

tl::expected<ArgumentosLeidos, std::string> leer_argumentos(std::string_view texto,
                                                            const std::vector<std::string_view>& claves_bytes,
                                                            const LimitesArgumentos& limites) {
    if (limites.max_texto < texto.size() && cadena_demasiado_larga(texto, limites.max_texto))
        return tl::unexpected(fmt::format("JSON string longer than {} bytes", limites.max_texto));
    const Turno turno(texto.size() >= kTextoGrande);
    ArgumentosLeidos leidos;
    Json raiz;
    LectorArgumentos lector(raiz, leidos, claves_bytes, limites);
    bool ok = false;
    try {
        ok = Json::sax_parse(texto.data(), texto.data() + texto.size(), &lector, nlohmann::detail::input_format_t::json,
                             true, false);
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
    if (!ok)
        return tl::unexpected(lector.mensaje_.empty() ? std::string("invalid JSON") : lector.mensaje_);
    if (raiz.is_object()) {
        leidos.objeto = std::move(raiz);
    } else {
        leidos = ArgumentosLeidos();  // arguments that are not an object count as an empty object
    }
    return leidos;
}

}  // namespace vasmir
