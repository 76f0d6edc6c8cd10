// Claim judging with the local citation judge over the loaded-model slots, and with Gemini and its response
// schema (the overlap of the claim's and the passage's words is solapamiento.cpp's).
#include "vasmir/juicio.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "qorv/infer/judge.hpp"
#include "vasmir/modelos.hpp"
#include "vasmir/registro_modelos.hpp"

namespace vasmir {

namespace {

using Json = base::Json;

// The seven relation labels in their fixed order.
std::vector<std::string> etiquetas() {
    std::vector<std::string> resultado;
    for (std::size_t i = 0; i < qorv::infer::kRelationCount; ++i)
        resultado.emplace_back(qorv::infer::relation_label(static_cast<qorv::infer::Relation>(i)));
    return resultado;
}

// The generateContent body: the prompt, temperature 0, and a schema asking for a label and a probability.
Json cuerpo_juicio(std::string_view afirmacion, std::string_view pasaje) {
    const std::vector<std::string> lista = etiquetas();
    const std::string prompt = fmt::format(
        "¿El PASAJE respalda la AFIRMACIÓN? Responde con la relación (una de {}) y la probabilidad (0-1) de que el "
        "pasaje la respalde directamente o por aplicación de su marco.\n\nAFIRMACIÓN: {}\n\nPASAJE: {}",
        fmt::join(lista, ", "), afirmacion, pasaje);
    Json parte = Json::object();
    parte["text"] = prompt;
    Json contenido = Json::object();
    contenido["role"] = "user";
    contenido["parts"] = Json::array({parte});
    Json relacion = Json::object();
    relacion["type"] = "STRING";
    relacion["enum"] = lista;
    Json probabilidad = Json::object();
    probabilidad["type"] = "NUMBER";
    Json propiedades = Json::object();
    propiedades["relacion"] = std::move(relacion);
    propiedades["probabilidad"] = std::move(probabilidad);
    Json esquema = Json::object();
    esquema["type"] = "OBJECT";
    esquema["properties"] = std::move(propiedades);
    esquema["required"] = Json::array({"relacion", "probabilidad"});
    Json config = Json::object();
    config["temperature"] = 0;
    config["responseMimeType"] = "application/json";
    config["responseSchema"] = std::move(esquema);
    Json cuerpo = Json::object();
    cuerpo["contents"] = Json::array({contenido});
    cuerpo["generationConfig"] = std::move(config);
    return cuerpo;
}

// The text of the reply's first part, or "{}" when there is none.
std::string texto_de_respuesta(const Json& respuesta) {
    const Json* candidatos = base::find_member(respuesta, "candidates");
    if (candidatos == nullptr || !candidatos->is_array() || candidatos->empty())
        return "{}";
    const Json* partes = base::find_member(base::find_member((*candidatos)[0], "content"), "parts");
    if (partes == nullptr || !partes->is_array() || partes->empty())
        return "{}";
    const Json* texto = base::find_member((*partes)[0], "text");
    return texto != nullptr && texto->is_string() ? texto->get<std::string>() : "{}";
}

}  // namespace

// The slots' locks are taken in one order only: the judge's, then the language model's briefly inside it.
tl::expected<Veredicto, std::string> juzgar_local(RegistroModelos& registro, std::string_view afirmacion,
                                                  std::string_view pasaje) {
    namespace qi = qorv::infer;
    const qi::ModelManager& gestor = *registro.gestor;
    // The language slot is read alone, its lock held only for the read.
    std::optional<std::string> id_lenguaje;
    {
        auto lenguaje = tomar(registro.cargados.lenguaje, "lenguaje");
        if (*lenguaje)
            id_lenguaje = (*lenguaje)->id;
    }
    std::optional<std::string> id;
    if (id_lenguaje) {
        const qi::CatalogEntry* entrada = gestor.entry(*id_lenguaje);
        if (entrada != nullptr &&
            std::find(entrada->kinds.begin(), entrada->kinds.end(), qi::ModelKind::Judge) != entrada->kinds.end())
            id = id_lenguaje;
    }
    if (!id)
        id = elegir_modelo(gestor, qi::ModelKind::Judge);
    if (!id)
        return tl::unexpected(std::string("No hay modelo del juez en el catálogo."));
    const qi::CatalogEntry* entrada = gestor.entry(*id);
    if (entrada == nullptr || !gestor.is_downloaded(*id))
        return tl::unexpected(std::string("El modelo del juez no está descargado."));

    // Held until the verdict is made; the language slot's lock is taken inside it only briefly.
    auto ranura = tomar(registro.cargados.juez, "juez");
    std::optional<ModeloJuez>& juez = *ranura;
    if (!juez || juez->id != *id) {
        std::shared_ptr<qi::Generator> compartido;
        {
            auto lenguaje = tomar(registro.cargados.lenguaje, "lenguaje");
            if (*lenguaje && (*lenguaje)->id == *id)
                compartido = (*lenguaje)->generador;
        }
        // Over the loaded language model when the slot holds this one, so that one model serves both; the
        // judge opened on its own gets the entry's calibration from `open_judge`.
        const bool sobre_lenguaje = compartido != nullptr;
        auto nuevo = sobre_lenguaje ? qi::new_local_judge(std::move(compartido)) : qi::open_judge(gestor, *id);
        if (nuevo && sobre_lenguaje && entrada->judge_calibration) {
            auto& local = std::get<qi::LocalJudge>(*nuevo);
            local.choice = entrada->judge_calibration->choice;
            local.noul = entrada->judge_calibration->noul;
        }
        if (!nuevo)
            return tl::unexpected(nuevo.error().to_string());
        juez = ModeloJuez{*id, std::make_shared<qi::Judge>(std::move(*nuevo))};
    }
    auto juicio = qi::judge_citation(*juez->juez, afirmacion, pasaje, std::nullopt);
    if (!juicio)
        return tl::unexpected(juicio.error().to_string());
    return Veredicto{std::string(qi::relation_label(juicio->relation)), juicio->supported};
}

tl::expected<Veredicto, std::string> juzgar_con_gemini(std::string_view clave, std::string_view afirmacion,
                                                       std::string_view pasaje, const AjustesGemini& ajustes) {
    auto respuesta = llamar_gemini_json(clave, "models/gemini-flash-latest:generateContent",
                                        cuerpo_juicio(afirmacion, pasaje), ajustes);
    if (!respuesta)
        return tl::unexpected(std::move(respuesta.error()));
    auto objeto = base::parse_json(texto_de_respuesta(*respuesta));
    if (!objeto || !objeto->is_object())
        return Veredicto{"CONTEXTO", 0.0F};
    const Json* probabilidad = base::find_member(*objeto, "probabilidad");
    const Json* relacion = base::find_member(*objeto, "relacion");
    const double p = probabilidad != nullptr && probabilidad->is_number() ? probabilidad->get<double>() : 0.0;
    Veredicto veredicto;
    veredicto.label = relacion != nullptr && relacion->is_string() ? relacion->get<std::string>() : "CONTEXTO";
    veredicto.supported = static_cast<float>(std::clamp(p, 0.0, 1.0));
    return veredicto;
}

}  // namespace vasmir
