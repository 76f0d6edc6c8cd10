// One pass over a call's argument text: nlohmann's SAX parser feeding the linear-time JSON builder, with the
// byte arrays of file contents diverted into bytes, bounds on nesting, values and memory, and a quick look at
// the strings' lengths before anything is built.
#include "vasmir/argumentos.hpp"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <semaphore>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/json_builder.hpp"
#include "base/json_string.hpp"
#include "base/text.hpp"
#include "qorv/records.hpp"

namespace vasmir {

namespace {

using base::Json;

// Estimated bytes in memory of what one value adds to the tree, counted as the allocator's chunks (a request
// of r bytes takes r + 8 rounded up to 16, at least 32). A value's slot (16 bytes) in an array: up to three
// per element while the array grows, its old and new buffers both standing. A member's value has its slot
// in the member (see `kCosteClave`).
constexpr std::size_t kCosteHueco = 3 * 16;
// A string's object on the heap (32 bytes, a chunk of 48); a longer string adds the chunk of its text.
constexpr std::size_t kCosteCadena = 48;
// An array's or an object's vector on the heap (24 bytes, a chunk of 32, sometimes 48 when the allocator
// hands over a free chunk whole). Counted as 32 and with no slot, an array of empty arrays or objects took
// half again its estimate.
constexpr std::size_t kCosteContenedor = 48;
// What one member of an object costs while the object is built (see `base::JsonBuilder`): its key and value
// among the gathered members (48 bytes), twice over for the growth of their vector; its slots in the key index
// (up to 8 of 8 bytes just after the index grew); and its place in the finished object (48), which is made
// while the gathered members still stand. Left out, a body of short keys took five times its text.
constexpr std::size_t kCosteClave = 2 * 48 + 64 + 48;
// What the reader keeps besides the tree, each up to three times over while its vector grows: per top-level
// member, where its key list and bytes are (8 bytes); per member whose value is an object, the copy of its
// name with the list of the object's keys (56); per key in such a list, its copy (32).
constexpr std::size_t kCosteRastro = 3 * 8;
constexpr std::size_t kCosteListaClaves = 3 * 56;
constexpr std::size_t kCosteClaveListada = 3 * 32;
constexpr std::size_t kCadenaCorta = 15;  // held inside the string object itself
// A text at least this long is taken from the parser's buffer whatever the buffer's capacity (see `tomar`).
constexpr std::size_t kTextoTomado = 65536;
// The reader's own state: the builder's stack of open containers, the parser's, the root.
constexpr std::size_t kCosteFijo = 16384;

// Strings at least this long as written are read here rather than by the parser, whose lexer holds two copies of
// a string's text as it grows (up to four times the text) and whose message on a fault quotes the whole string.
constexpr std::size_t kCadenaLarga = 65536;

// Decodes the inside of a JSON string, t[desde, hasta), into `out` (by the parser's own rules, json_string.hpp:
// escapes, surrogate pairs, no control characters, well-formed UTF-8). Gives the place of the first fault (where
// the element the parser would refuse begins), or npos when there is none; `out` then holds what came before it.
std::size_t decodificar_cadena(std::string_view t, std::size_t desde, std::size_t hasta, std::string& out) {
    out.reserve(hasta - desde);
    const auto byte = [&](std::size_t k) {
        return k < hasta ? static_cast<int>(static_cast<unsigned char>(t[k])) : -1;
    };
    std::size_t p = desde;
    while (p < hasta) {
        // A run that needs no decoding, copied whole.
        std::size_t q = p;
        while (q < hasta && base::json_string_plain(static_cast<unsigned char>(t[q])))
            ++q;
        out.append(t.data() + p, q - p);
        p = q;
        if (p >= hasta)
            break;
        const base::JsonStringElement e = base::json_string_element(byte, p);
        if (e.length == 0)
            return p;
        if (e.value == base::JsonStringElement::kCopied)
            out.append(t.data() + p, e.length);
        else
            base::append_utf8(out, e.value);
        p += e.length;
    }
    return std::string_view::npos;
}

// The argument text as the parser reads it, one byte at a time, with each long string read here instead: the
// parser is handed an empty string in its place, and the string's value waits for the reader's callback
// (`completar`). A long string with a fault is handed over from the fault on, so that the parser refuses it
// itself with its own words and quotes only what follows the fault; what came before it waits in the same way.
// The parser's message then places the fault too early on its line, by `saltados_en_linea()` bytes.
class Fuente {
public:
    explicit Fuente(std::string_view texto) : texto_(texto) {}

    char actual() const { return cierre_sustituto_ ? '"' : texto_[pos_]; }
    bool agotada() const { return !cierre_sustituto_ && pos_ >= texto_.size(); }
    void avanzar() {
        if (cierre_sustituto_) {
            cierre_sustituto_ = false;
            pos_ = reanudar_;
            return;
        }
        const std::size_t i = pos_++;
        const char c = texto_[i];
        if (c == '\n')
            saltados_en_linea_ = 0;
        if (dentro_) {
            dentro_ = i != cierre_;
            return;
        }
        if (c != '"')
            return;
        cierre_ = cierre_de(i + 1);
        dentro_ = true;
        const std::size_t hasta = std::min(cierre_, texto_.size());
        if (hasta - (i + 1) < kCadenaLarga)
            return;
        std::string valor;
        const std::size_t fallo = decodificar_cadena(texto_, i + 1, hasta, valor);
        if (fallo == std::string_view::npos && cierre_ < texto_.size()) {
            valor.shrink_to_fit();
            pendiente_ = std::move(valor);
            cierre_sustituto_ = true;
            reanudar_ = cierre_ + 1;
            dentro_ = false;
            saltados_en_linea_ += hasta - (i + 1);
            return;
        }
        // From the fault on (or, for a string left open, from its end), the parser reads on its own.
        const std::size_t desde = fallo == std::string_view::npos ? hasta : fallo;
        prefijo_ = std::move(valor);
        saltados_en_linea_ += desde - (i + 1);
        pos_ = desde;
    }

    // Gives a string the parser has just read its value: the long string read here, or the part of one read
    // here before the parser took over.
    void completar(std::string& v) {
        if (pendiente_) {
            v = std::move(*pendiente_);
            pendiente_.reset();
        } else if (prefijo_) {
            prefijo_->append(v);
            v = std::move(*prefijo_);
            prefijo_.reset();
        }
    }

    std::size_t saltados_en_linea() const { return saltados_en_linea_; }

private:
    // The place of the quote that closes the string opened before `desde`, npos when none does.
    std::size_t cierre_de(std::size_t desde) const {
        const char* const inicio = texto_.data();
        const char* const fin = inicio + texto_.size();
        const char* q = inicio + desde;
        for (;;) {
            const char* c = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(fin - q)));
            if (c == nullptr)
                return std::string_view::npos;
            std::size_t barras = 0;
            for (const char* b = c; b > inicio + desde && b[-1] == '\\'; --b)
                ++barras;
            if (barras % 2 == 0)
                return static_cast<std::size_t>(c - inicio);
            q = c + 1;
        }
    }

    std::string_view texto_;
    std::size_t pos_ = 0;
    bool dentro_ = false;                   // inside a string the parser reads itself
    std::size_t cierre_ = 0;                // where that string closes (npos: it does not)
    bool cierre_sustituto_ = false;         // the parser reads the closing quote of an empty string next
    std::size_t reanudar_ = 0;              // and then the text from here
    std::optional<std::string> pendiente_;  // the value of the long string read here
    std::optional<std::string> prefijo_;    // what of a long string came before its fault
    std::size_t saltados_en_linea_ = 0;     // bytes kept from the parser since the last line feed it read
};

// The parser's view of a `Fuente`: an input iterator whose copies all read the same source.
class IteradorFuente {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    IteradorFuente() = default;
    explicit IteradorFuente(Fuente* f) : fuente_(f) {}
    char operator*() const { return fuente_->actual(); }
    IteradorFuente& operator++() {
        fuente_->avanzar();
        return *this;
    }
    IteradorFuente operator++(int) {
        IteradorFuente antes = *this;
        fuente_->avanzar();
        return antes;
    }
    // An iterator without a source stands for the end.
    bool operator==(const IteradorFuente& otro) const { return fin() == otro.fin(); }
    bool operator!=(const IteradorFuente& otro) const { return !(*this == otro); }

private:
    bool fin() const { return fuente_ == nullptr || fuente_->agotada(); }
    Fuente* fuente_ = nullptr;
};

// The parser's message with its column moved past the bytes it did not read, and quoting only the end of the
// token it stopped in (the fault is at its end; see `base::clipped_end`).
std::string mensaje_del_analizador(std::string mensaje, std::size_t saltados) {
    const auto corchete = mensaje.find("] ");
    if (corchete != std::string::npos)
        mensaje.erase(0, corchete + 2);
    constexpr std::string_view kColumna = ", column ";
    if (const auto col = mensaje.find(kColumna);
        saltados > 0 && mensaje.starts_with("parse error at line") && col != std::string::npos) {
        const std::size_t desde = col + kColumna.size();
        std::size_t hasta = desde;
        std::uint64_t columna = 0;
        while (hasta < mensaje.size() && mensaje[hasta] >= '0' && mensaje[hasta] <= '9')
            columna = columna * 10 + static_cast<std::uint64_t>(mensaje[hasta++] - '0');
        mensaje.replace(desde, hasta - desde, std::to_string(columna + saltados));
    }
    for (std::string_view marca : {std::string_view("last read: '"), std::string_view("parsing '")}) {
        const auto m = mensaje.find(marca);
        if (m == std::string::npos)
            continue;
        const std::size_t inicio = m + marca.size();
        // The token ends at the last quote, before the "; expected ..." that may follow it.
        std::size_t fin = mensaje.rfind("'; expected ");
        if (fin == std::string::npos || fin < inicio)
            fin = mensaje.size() > inicio && mensaje.back() == '\'' ? mensaje.size() - 1 : mensaje.size();
        mensaje.replace(inicio, fin - inicio,
                        base::clipped_end(std::string_view(mensaje).substr(inicio, fin - inicio)));
        break;
    }
    return base::clipped(mensaje, 3 * base::kQuotedBytes);
}

// Builds the arguments object. The array value of a top-level member named in `claves_bytes` is read
// element by element into bytes: a 256 MiB file must not become 256 million JSON values. Every other value
// counts towards the limits' element and memory bounds.
class LectorArgumentos {
public:
    LectorArgumentos(Json& raiz, ArgumentosLeidos& leidos, const std::vector<std::string_view>& claves_bytes,
                     const LimitesArgumentos& limites, Fuente& fuente)
        : constructor_(raiz), leidos_(leidos), claves_bytes_(claves_bytes), limites_(limites), fuente_(fuente) {}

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
        fuente_.completar(v);
        if (!bytes_) {
            std::string texto;
            return tomar(v, texto) && gastar(kCosteCadena + largo(texto.capacity())) && valor(Json(std::move(texto)));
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
        if (!contar() || !gastar(hueco_al_entrar() + kCosteContenedor))
            return false;
        en_objeto_[prof_] = true;
        if (prof_ == 2 && raiz_objeto_) {
            if (!gastar(kCosteListaClaves + largo(clave_.size())))
                return false;
            leidos_.claves.emplace_back(clave_, std::vector<std::string>());
            claves_vivas_.push_back(true);
            rastros_[miembro_].claves = static_cast<std::uint32_t>(leidos_.claves.size());
            claves_miembro_ = &leidos_.claves.back().second;
        }
        if (prof_ == 1)
            raiz_objeto_ = true;
        constructor_.start_object();
        return true;
    }
    bool key(std::string& texto) {
        fuente_.completar(texto);
        if (bytes_)
            return true;
        std::string nombre;
        if (!tomar(texto, nombre) || !gastar(kCosteClave + largo(nombre.capacity())))
            return false;
        if (prof_ == 1) {
            if (!gastar(kCosteRastro))
                return false;
            clave_ = nombre;
            const bool nueva = constructor_.key(nombre);
            miembro_ = constructor_.key_position();
            if (nueva) {
                rastros_.emplace_back();
            } else {
                // A member given twice keeps its last value, and nothing read for the earlier one stays. It
                // is found by its place among the members, not by a walk over every member read so far: a
                // body of many object members must not cost the square of their number.
                Rastro& r = rastros_[miembro_];
                if (r.claves != 0)
                    claves_vivas_[r.claves - 1] = false;
                if (r.bytes != 0)
                    bytes_vivos_[r.bytes - 1] = false;
                r = Rastro();
            }
            return true;
        }
        if (prof_ == 2 && claves_miembro_ != nullptr) {
            if (!gastar(kCosteClaveListada + largo(nombre.size())))
                return false;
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
            bytes_vivos_.push_back(true);
            rastros_[miembro_].bytes = static_cast<std::uint32_t>(leidos_.bytes.size());
            bytes_ = &leidos_.bytes.back().second;
            prof_bytes_ = 0;
            return true;
        }
        if (!gastar(hueco_al_entrar() + kCosteContenedor))
            return false;
        en_objeto_[prof_] = false;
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
        mensaje_ = mensaje_del_analizador(ex.what(), fuente_.saltados_en_linea());
        return false;
    }

    // Once the text is read: drops what was read for members given again later.
    void terminar() {
        leidos_.memoria_estimada = memoria_;
        compactar(leidos_.claves, claves_vivas_);
        compactar(leidos_.bytes, bytes_vivos_);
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
    // The same for a container just entered (its parent one level up).
    std::size_t hueco_al_entrar() const { return prof_ > 1 && en_objeto_[prof_ - 1] ? 0 : kCosteHueco; }
    // The heap chunk of a string's text of this capacity, none for a short one.
    static std::size_t largo(std::size_t capacidad) {
        return capacidad > kCadenaCorta ? std::max<std::size_t>(32, (capacidad + 1 + 8 + 15) & ~std::size_t{15}) : 0;
    }
    // The text of a string or a key as the tree keeps it, in `out`. The parser's buffer, whose capacity grows by
    // doubling, is taken when it holds little more than the text, or when the text is long (a copy would stand
    // beside it); otherwise the text is copied to its own size, so that a short text does not keep twice its
    // length, and the buffer serves the next one (counted once, at its largest). False past the memory bound.
    bool tomar(std::string& v, std::string& out) {
        if (v.size() >= kTextoTomado || v.capacity() - v.size() <= v.size() / 4) {
            out = std::move(v);
            return true;
        }
        if (v.capacity() > tampon_) {
            if (!gastar(largo(v.capacity()) - largo(tampon_)))
                return false;
            tampon_ = v.capacity();
        }
        out = std::string(v);
        return true;
    }
    // The slot of a value about to be placed: in an array, or nothing more in an object (its member paid).
    std::size_t hueco() const { return prof_ > 0 && en_objeto_[prof_] ? 0 : kCosteHueco; }
    // A value that holds nothing on the heap beyond its slot, or a string already paid for.
    bool valor(Json&& v) {
        if (!contar() || !gastar(hueco()))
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
    // Keeps the entries whose flag is set, in their order.
    template <class T>
    static void compactar(std::vector<T>& lista, const std::vector<bool>& vivas) {
        std::size_t puestas = 0;
        for (std::size_t i = 0; i < lista.size(); ++i) {
            if (!vivas[i])
                continue;
            if (puestas != i)
                lista[puestas] = std::move(lista[i]);
            ++puestas;
        }
        lista.erase(lista.begin() + static_cast<std::ptrdiff_t>(puestas), lista.end());
    }

    // What was read for each top-level member, by its place: its entry in `leidos_.claves` and in
    // `leidos_.bytes`, plus one (0 for none).
    struct Rastro {
        std::uint32_t claves = 0;
        std::uint32_t bytes = 0;
    };

    base::JsonBuilder constructor_;
    ArgumentosLeidos& leidos_;
    const std::vector<std::string_view>& claves_bytes_;
    const LimitesArgumentos& limites_;
    Fuente& fuente_;
    std::size_t prof_ = 0;              // open arrays and objects
    std::size_t elementos_ = 0;         // values read outside the byte arrays
    std::size_t memoria_ = kCosteFijo;  // their estimated bytes in memory
    std::size_t tampon_ = 0;            // the largest capacity of the parser's buffer left to it
    bool raiz_objeto_ = false;
    std::bitset<base::kMaxJsonDepth + 2> en_objeto_;  // per level of nesting: the container there is an object
    std::string clave_;                               // the top-level member being read
    std::size_t miembro_ = 0;                         // and its place among the top-level members
    std::vector<Rastro> rastros_;
    std::vector<bool> claves_vivas_;  // per entry of `leidos_.claves`: false once its member was given again
    std::vector<bool> bytes_vivos_;   // the same for `leidos_.bytes`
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
    Fuente fuente(texto);
    LectorArgumentos lector(raiz, leidos, claves_bytes, limites, fuente);
    bool ok = false;
    try {
        ok = Json::sax_parse(IteradorFuente(&fuente), IteradorFuente(), &lector, nlohmann::detail::input_format_t::json,
                             true, false);
    } catch (const std::exception& e) {
        return tl::unexpected(mensaje_del_analizador(e.what(), 0));
    }
    if (!ok)
        return tl::unexpected(lector.mensaje_.empty() ? std::string("invalid JSON") : lector.mensaje_);
    lector.terminar();
    if (raiz.is_object()) {
        leidos.objeto = std::move(raiz);
    } else {
        leidos = ArgumentosLeidos();  // arguments that are not an object count as an empty object
    }
    return leidos;
}

}  // namespace vasmir
