// One pass over a call's argument text: nlohmann's DOM builder driven through its SAX interface, with the
// byte arrays of file contents diverted into bytes and a depth bound on nesting.
#include "vasmir/argumentos.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "qorv/records.hpp"

namespace vasmir {

namespace {

using base::Json;

// Builds the arguments object. The array value of a top-level member named in `claves_bytes` is read
// element by element into bytes: a 256 MiB file must not become 256 million JSON values. Every other value
// counts towards `base::kMaxJsonElements`.
class LectorArgumentos : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    LectorArgumentos(Json& raiz, ArgumentosLeidos& leidos, const std::vector<std::string_view>& claves_bytes,
                     std::uint64_t max_bytes)
        : Base(raiz, false), leidos_(leidos), claves_bytes_(claves_bytes), max_bytes_(max_bytes) {}

    bool null() { return bytes_ ? elemento_ajeno(Json(nullptr)) : contar() && Base::null(); }
    bool boolean(bool v) { return bytes_ ? elemento_ajeno(Json(v)) : contar() && Base::boolean(v); }
    bool number_integer(std::int64_t v) {
        if (!bytes_)
            return contar() && Base::number_integer(v);
        if (prof_bytes_ == 0 && v >= 0 && v <= 255)  // "-0" reads as a negative integer 0
            return byte(static_cast<std::uint8_t>(v));
        return elemento_ajeno(Json(v), true);
    }
    bool number_unsigned(std::uint64_t v) {
        if (!bytes_)
            return contar() && Base::number_unsigned(v);
        if (prof_bytes_ == 0 && v <= 255)
            return byte(static_cast<std::uint8_t>(v));
        return elemento_ajeno(Json(v), true);
    }
    bool number_float(double v, const std::string& s) {
        return bytes_ ? elemento_ajeno(Json(v)) : contar() && Base::number_float(v, s);
    }
    bool string(std::string& v) {
        if (!bytes_)
            return contar() && Base::string(v);
        return prof_bytes_ == 0 ? elemento_ajeno(Json(std::move(v))) : true;
    }
    bool binary(Json::binary_t& v) { return bytes_ ? true : Base::binary(v); }

    bool start_object(std::size_t n) {
        if (!entrar())
            return false;
        if (!bytes_ && !contar())
            return false;
        if (bytes_) {
            if (prof_bytes_ == 0)
                elemento_ajeno(Json::object());
            ++prof_bytes_;
            return true;
        }
        if (prof_ == 2 && raiz_objeto_) {
            leidos_.claves.emplace_back(clave_, std::vector<std::string>());
            claves_miembro_ = &leidos_.claves.back().second;
        }
        if (prof_ == 1)
            raiz_objeto_ = true;
        return Base::start_object(n);
    }
    bool key(std::string& nombre) {
        if (bytes_)
            return true;
        if (prof_ == 1) {
            // A member given twice keeps its last value, and nothing read for the earlier one stays.
            clave_ = nombre;
            quitar(leidos_.bytes, nombre);
            quitar(leidos_.claves, nombre);
        } else if (prof_ == 2 && claves_miembro_ != nullptr) {
            claves_miembro_->push_back(nombre);
        }
        return Base::key(nombre);
    }
    bool end_object() {
        --prof_;
        if (bytes_) {
            --prof_bytes_;
            return true;
        }
        if (prof_ == 1)
            claves_miembro_ = nullptr;
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (!entrar())
            return false;
        if (!bytes_ && !contar())
            return false;
        if (bytes_) {
            if (prof_bytes_ == 0)
                elemento_ajeno(Json::array());
            ++prof_bytes_;
            return true;
        }
        if (prof_ == 2 && raiz_objeto_ &&
            std::find(claves_bytes_.begin(), claves_bytes_.end(), clave_) != claves_bytes_.end()) {
            leidos_.bytes.emplace_back(clave_, BytesLeidos());
            bytes_ = &leidos_.bytes.back().second;
            prof_bytes_ = 0;
            return true;
        }
        return Base::start_array(n);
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
            return Base::null();  // the member stays, null; its bytes are in `leidos_.bytes`
        }
        return Base::end_array();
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
        if (++elementos_ > base::kMaxJsonElements) {
            mensaje_ = fmt::format("JSON value has more than {} elements", base::kMaxJsonElements);
            return false;
        }
        return true;
    }
    bool byte(std::uint8_t b) {
        if (++bytes_->elementos > max_bytes_ && !bytes_->fallo && !bytes_->demasiados) {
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

    ArgumentosLeidos& leidos_;
    const std::vector<std::string_view>& claves_bytes_;
    std::uint64_t max_bytes_;
    std::size_t prof_ = 0;       // open arrays and objects
    std::size_t elementos_ = 0;  // values read outside the byte arrays
    bool raiz_objeto_ = false;
    std::string clave_;  // the top-level member being read
    std::vector<std::string>* claves_miembro_ = nullptr;
    BytesLeidos* bytes_ = nullptr;  // the byte array being read, if any
    std::size_t prof_bytes_ = 0;    // nesting inside one of its elements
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

tl::expected<ArgumentosLeidos, std::string> leer_argumentos(std::string_view texto,
                                                            const std::vector<std::string_view>& claves_bytes,
                                                            std::uint64_t max_bytes) {
    ArgumentosLeidos leidos;
    Json raiz;
    LectorArgumentos lector(raiz, leidos, claves_bytes, max_bytes);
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
