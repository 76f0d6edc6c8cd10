// What a command body returns: a JSON value, or JSON text it wrote itself; or one failure text.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace vasmir {

// The success value of a body: a JSON value encoded once, compactly, by the frame; or ready JSON text
// (a dump or a verdict that the body wrote in its own number form), passed through unchanged.
class Valor {
public:
    Valor(base::Json valor) : valor_(std::move(valor)) {}  // NOLINT: bodies return plain JSON values

    static Valor texto(std::string json) {
        Valor v{base::Json()};
        v.texto_ = std::move(json);
        v.listo_ = true;
        return v;
    }

    // The compact JSON text of the answer.
    std::string compacto() const { return listo_ ? texto_ : base::compact_json(valor_); }

    // The compact JSON text, taking ready text out of the value rather than copying it.
    std::string tomar_compacto() { return listo_ ? std::move(texto_) : base::compact_json(valor_); }

    bool es_texto() const { return listo_; }
    const base::Json& json() const { return valor_; }

private:
    base::Json valor_;
    std::string texto_;
    bool listo_ = false;
};

// A body's answer: its value, or the one failure text shown to the user.
using Resultado = tl::expected<Valor, std::string>;

}  // namespace vasmir
