// The Gemini client: the origin check, the authenticated POST with its error texts, the body read whole as
// JSON, and the batch embeddings with their normalisation in single precision.
#include "vasmir/gemini.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/text.hpp"
#include "qorv/infer/http.hpp"

namespace vasmir {

namespace http = qorv::infer::http;

namespace {

// The text of an error status: the string at "/error/message" of a JSON body, else the status.
std::string texto_de_estado(long estado, const std::string& cuerpo, bool cuerpo_entero) {
    if (cuerpo_entero) {
        if (auto valor = base::parse_json(cuerpo)) {
            const base::Json* mensaje = base::find_member(base::find_member(*valor, "error"), "message");
            if (mensaje != nullptr && mensaje->is_string())
                return "Gemini: " + base::clipped(mensaje->get_ref<const std::string&>());
        }
    }
    return fmt::format("Gemini: {}", estado);
}

// The first `max` Unicode scalar values of a text; ill-formed UTF-8 is first repaired, each bad sequence
// becoming one U+FFFD.
std::string cortar_caracteres(const std::string& texto, std::size_t max) {
    const std::string reparado = base::is_valid_utf8(texto) ? std::string() : base::lossy_utf8(texto);
    const std::string_view t = reparado.empty() ? std::string_view(texto) : std::string_view(reparado);
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max && pos < t.size(); ++n)
        base::next_code_point(t, pos);
    return std::string(t.substr(0, pos));
}

// One entry of a batch request, its members in the order the API documents.
base::Json entrada_vector(const std::string& texto, TareaVector tarea, std::uint64_t dims, bool tipos_de_tarea,
                          const std::optional<std::string>& titulo) {
    std::string contenido = cortar_caracteres(texto, kMaxCaracteresVectorGemini);
    if (!tipos_de_tarea)
        contenido.insert(0, tarea == TareaVector::Consulta ? "task: search result | query: " : "title: none | text: ");
    base::Json parte = base::Json::object();
    parte["text"] = std::move(contenido);
    base::Json entrada = base::Json::object();
    entrada["model"] = fmt::format("models/{}", kModeloVectoresGemini);
    entrada["content"] = base::Json::object({{"parts", base::Json::array({std::move(parte)})}});
    entrada["outputDimensionality"] = dims;
    if (tipos_de_tarea) {
        entrada["taskType"] = tarea == TareaVector::Consulta ? "RETRIEVAL_QUERY" : "RETRIEVAL_DOCUMENT";
        if (tarea == TareaVector::Documento && titulo)
            entrada["title"] = *titulo;
    }
    return entrada;
}

// Scales a vector to unit length in single precision: the squares summed in order, each value divided by the
// square root of the sum; a vector whose sum is not above zero stays as it is.
void normalizar_f32(std::vector<float>& v) {
    float suma = 0.0F;
    for (float x : v)
        suma += x * x;
    if (suma > 0.0F) {
        const float raiz = std::sqrt(suma);
        for (float& x : v)
            x /= raiz;
    }
}

// Appends the vectors of one batch answer: each element of "embeddings" gives one vector of its numeric
// "values" (others skipped); an answer without an "embeddings" array gives none.
void leer_vectores(const base::Json& respuesta, std::vector<std::vector<float>>& vectores) {
    const base::Json* embeddings = base::find_member(respuesta, "embeddings");
    if (embeddings == nullptr || !embeddings->is_array())
        return;
    for (const base::Json& elemento : *embeddings) {
        std::vector<float> v;
        const base::Json* valores = base::find_member(elemento, "values");
        if (valores != nullptr && valores->is_array()) {
            v.reserve(valores->size());
            for (const base::Json& x : *valores)
                if (x.is_number())
                    v.push_back(static_cast<float>(x.get<double>()));
        }
        normalizar_f32(v);
        vectores.push_back(std::move(v));
    }
}

}  // namespace

bool clave_gemini_valida(std::string_view clave) {
    for (char c : clave) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E)
            return false;
    }
    return true;
}

tl::expected<std::string, std::string> origen_gemini(std::string_view valor) {
    if (valor.empty())
        return std::string(kOrigenGeminiPublico);
    if (!http::secret_origin_allowed(valor))
        return tl::unexpected(fmt::format("Gemini: dirección no permitida: {}", valor));
    return std::string(valor);
}

tl::expected<long, FalloGemini> llamar_gemini(std::string_view clave, std::string_view ruta, const base::Json& cuerpo,
                                              const LectorGemini& lector, const AjustesGemini& ajustes) {
    const char* variable = std::getenv(kVariableOrigenGemini);
    auto origen = origen_gemini(variable != nullptr ? variable : "");
    if (!origen)
        return tl::unexpected(FalloGemini{FalloGemini::Tipo::Llamada, std::move(origen.error())});
    // The key goes into a header: a line break there could add headers or requests of its own.
    if (!clave_gemini_valida(clave))
        return tl::unexpected(
            FalloGemini{FalloGemini::Tipo::Llamada, "La clave de Gemini contiene caracteres no válidos."});

    // A client of its own per call: no connection outlives it. No user agent of ours; and no redirect is
    // followed, since the key header would travel with it to whatever host the redirect names.
    http::ClientOptions opciones;
    opciones.total_timeout = ajustes.limite;
    opciones.follow_redirects = false;
    opciones.extra_ca_file = ajustes.ca_extra;
    const http::Client cliente(opciones);
    http::Request peticion;
    peticion.method = http::Method::Post;
    peticion.url = fmt::format("{}/v1beta/{}", *origen, ruta);
    peticion.headers = {{"x-goog-api-key", std::string(clave)}, {"content-type", "application/json"}};
    peticion.body = cuerpo.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
    peticion.follow_redirects = false;

    long estado = 0;
    bool con_cabecera = false;
    bool exito = false;
    bool detenida = false;
    std::string cuerpo_error;
    bool error_entero = true;
    http::Receiver receptor;
    receptor.on_head = [&](const http::Head& cabecera) {
        con_cabecera = true;
        estado = cabecera.status;
        exito = estado >= 200 && estado <= 299;
        return true;
    };
    receptor.on_body = [&](std::string_view trozo) {
        if (exito) {
            if (lector && !lector(trozo)) {
                detenida = true;
                return false;
            }
            return true;
        }
        // An error body over the cap is read no further and counts as one that is not JSON.
        if (trozo.size() > kMaxRespuestaGemini - cuerpo_error.size()) {
            error_entero = false;
            return false;
        }
        cuerpo_error.append(trozo);
        return true;
    };
    auto hecho = cliente.send(peticion, receptor);
    if (!con_cabecera)
        return tl::unexpected(FalloGemini{FalloGemini::Tipo::Llamada, "Gemini: " + hecho.error().message});
    if (!exito)
        return tl::unexpected(FalloGemini{FalloGemini::Tipo::Llamada,
                                          texto_de_estado(estado, cuerpo_error, error_entero && hecho.has_value())});
    if (detenida)
        return tl::unexpected(FalloGemini{FalloGemini::Tipo::Detenida, "stopped by the reader"});
    if (!hecho)
        return tl::unexpected(FalloGemini{FalloGemini::Tipo::Lectura, std::move(hecho.error().message)});
    return estado;
}

tl::expected<base::Json, std::string> llamar_gemini_json(std::string_view clave, std::string_view ruta,
                                                         const base::Json& cuerpo, const AjustesGemini& ajustes) {
    std::string leido;
    bool demasiado = false;
    auto hecho = llamar_gemini(
        clave, ruta, cuerpo,
        [&](std::string_view trozo) {
            // Never more than the cap in memory, whatever the server sends.
            if (trozo.size() > kMaxRespuestaGemini - leido.size()) {
                demasiado = true;
                return false;
            }
            leido.append(trozo);
            return true;
        },
        ajustes);
    if (demasiado)
        return tl::unexpected(std::string("Gemini: respuesta demasiado grande"));
    if (!hecho)
        return tl::unexpected(std::move(hecho.error().texto));
    auto valor = base::parse_json(leido);
    if (!valor)
        return tl::unexpected(valor.error().to_string());
    return std::move(*valor);
}

tl::expected<std::vector<std::vector<float>>, std::string> vectorizar_con_gemini(
    std::string_view clave, const std::vector<std::string>& textos, TareaVector tarea, std::uint64_t dims,
    bool tipos_de_tarea, const std::optional<std::string>& titulo, const AjustesGemini& ajustes) {
    std::vector<std::vector<float>> vectores;
    if (textos.empty())
        return vectores;
    vectores.reserve(textos.size());
    const std::string ruta = fmt::format("models/{}:batchEmbedContents", kModeloVectoresGemini);
    for (std::size_t inicio = 0; inicio < textos.size(); inicio += kLoteVectoresGemini) {
        const std::size_t fin = std::min(textos.size(), inicio + kLoteVectoresGemini);
        base::Json peticiones = base::Json::array();
        for (std::size_t i = inicio; i < fin; ++i)
            peticiones.push_back(entrada_vector(textos[i], tarea, dims, tipos_de_tarea, titulo));
        base::Json cuerpo = base::Json::object();
        cuerpo["requests"] = std::move(peticiones);
        auto respuesta = llamar_gemini_json(clave, ruta, cuerpo, ajustes);
        if (!respuesta)
            return tl::unexpected(std::move(respuesta.error()));
        leer_vectores(*respuesta, vectores);
    }
    // The counts are compared once, over every batch.
    if (vectores.size() != textos.size())
        return tl::unexpected(
            fmt::format("Gemini devolvió {} vectores para {} textos", vectores.size(), textos.size()));
    return vectores;
}

}  // namespace vasmir
