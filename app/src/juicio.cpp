// Claim judging with the local citation judge over the loaded-model slots, with Gemini and its response
// schema, and with the overlap of the claim's and the passage's words.
#include "vasmir/juicio.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "base/text.hpp"
#include "qorv/infer/judge.hpp"
#include "vasmir/modelos.hpp"
#include "vasmir/registro_modelos.hpp"

namespace vasmir {

namespace {

using Json = base::Json;

constexpr float kUmbralApoyo = 0.6F;
constexpr std::size_t kMinimoLetras = 3;

// Whether a character belongs inside a word: alphabetic, or a decimal, letter or other number.
bool de_palabra(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    const auto tipo = static_cast<UCharCategory>(u_charType(c));
    return tipo == U_DECIMAL_DIGIT_NUMBER || tipo == U_LETTER_NUMBER || tipo == U_OTHER_NUMBER;
}

// Calls `f` with each word of a lower-cased text (a view into it): a run of word characters, when it holds
// at least `kMinimoLetras` of them.
template <class F>
void cada_palabra(std::string_view texto, F&& f) {
    std::size_t pos = 0;
    std::size_t inicio = 0;
    std::size_t letras = 0;
    while (pos < texto.size()) {
        const std::size_t aqui = pos;
        if (de_palabra(static_cast<UChar32>(base::next_code_point(texto, pos)))) {
            if (letras++ == 0)
                inicio = aqui;
        } else {
            if (letras >= kMinimoLetras)
                f(texto.substr(inicio, aqui - inicio));
            letras = 0;
        }
    }
    if (letras >= kMinimoLetras)
        f(texto.substr(inicio));
}

// The distinct words of a claim, each marked once the passage holds it. The words are kept in the claim's
// own lower-cased text, rewritten in place as words each followed by a NUL (which no word holds); a table of
// their places, open addressing with a keyed hash, sized once for every word the text holds so that it is at
// most two-thirds full. What it takes is about two and a half times the claim's text, however many words.
class PalabrasDeAfirmacion {
public:
    explicit PalabrasDeAfirmacion(std::string minusculas) : texto_(std::move(minusculas)) {
        std::size_t todas = 0;
        cada_palabra(texto_, [&](std::string_view) { ++todas; });
        if (todas == 0 || texto_.size() >= kMarca)
            return;
        tabla_.assign(todas + todas / 2 + 1, 0);
        std::size_t escritos = 0;
        // Each word is written no later than where it was read (a word and a NUL take no more than the word
        // and the separator after it); the last word may have no separator, hence the one byte more.
        texto_.push_back('\0');
        cada_palabra(std::string_view(texto_).substr(0, texto_.size() - 1), [&](std::string_view p) {
            std::uint32_t& hueco = buscar(p);
            if (hueco != 0)
                return;
            std::memmove(texto_.data() + escritos, p.data(), p.size());
            hueco = static_cast<std::uint32_t>(escritos) + 1;
            escritos += p.size();
            texto_[escritos++] = '\0';
            ++distintas_;
        });
    }

    std::size_t distintas() const { return distintas_; }
    std::size_t marcadas() const { return marcadas_; }

    // Marks the word when it is one of the claim's.
    void marcar(std::string_view p) {
        if (distintas_ == 0)
            return;
        std::uint32_t& hueco = buscar(p);
        if (hueco != 0 && (hueco & kMarca) == 0) {
            hueco |= kMarca;
            ++marcadas_;
        }
    }

private:
    // The word's slot: its own, or the empty one where it would go.
    std::uint32_t& buscar(std::string_view p) {
        std::size_t i = static_cast<std::size_t>(base::text_hash(p) % tabla_.size());
        for (;; i = i + 1 == tabla_.size() ? 0 : i + 1) {
            std::uint32_t& hueco = tabla_[i];
            if (hueco == 0)
                return hueco;
            // The stored word up to its NUL, compared whole: a longer word is not read past the claim's text.
            if (std::string_view(texto_.data() + ((hueco & ~kMarca) - 1)) == p)
                return hueco;
        }
    }

    static constexpr std::uint32_t kMarca = 0x80000000U;  // in a slot: the word was seen in the passage

    std::string texto_;
    std::vector<std::uint32_t> tabla_;  // a word's place in `texto_` plus one, 0 for an empty slot
    std::size_t distintas_ = 0;
    std::size_t marcadas_ = 0;
};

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

std::set<std::string> conjunto_de_palabras(std::string_view texto) {
    std::set<std::string> palabras;
    cada_palabra(base::lower_case(texto), [&](std::string_view p) { palabras.emplace(p); });
    return palabras;
}

Veredicto juzgar_por_solapamiento(std::string_view afirmacion, std::string_view pasaje) {
    // The claim's words are kept, the passage's only looked up one after another: a passage of millions of
    // words costs its text in lower case and nothing per word (a set of them took fifteen times the text).
    PalabrasDeAfirmacion palabras(base::lower_case(afirmacion));
    float parte = 0.0F;
    if (palabras.distintas() > 0) {
        cada_palabra(base::lower_case(pasaje), [&](std::string_view p) { palabras.marcar(p); });
        parte = static_cast<float>(palabras.marcadas()) / static_cast<float>(palabras.distintas());
    }
    return {parte > kUmbralApoyo ? "APOYO_DIRECTO" : "CONTEXTO", parte};
}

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
