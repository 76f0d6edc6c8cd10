// The search of one library document (the first document space an engine can embed the query in, then
// lexical, vector or hybrid search, each hit with its fragment's text and a short citation) and the merging
// of several documents' hit lists.
#include "vasmir/busqueda.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "qorv/cite.hpp"
#include "qorv/infer/embedding.hpp"
#include "qorv/search_hybrid.hpp"
#include "qorv/search_lexical.hpp"
#include "qorv/search_vector.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/modelos.hpp"
#include "vasmir/registro_modelos.hpp"
#include "vasmir/vectorizar.hpp"

namespace vasmir {

namespace infer = qorv::infer;

namespace {

// The query engines available now, in the order they are tried, and the Gemini key copied for "gemini".
struct Motores {
    std::vector<std::string> palabras;
    std::optional<std::string> clave;
};

// "local" when the chosen embedding model is downloaded, "gemini" when a key is held, "prueba" in test
// mode; each `Estado` lock taken on its own and briefly.
Motores motores_disponibles(Estado& estado) {
    Motores out;
    out.clave = *tomar(estado.clave_gemini, "clave_gemini");
    if (auto registro = gestor_modelos(estado)) {
        const infer::ModelManager& gestor = *(*registro)->gestor;
        std::optional<std::string> id = elegir_modelo(gestor, infer::ModelKind::Embed);
        if (id && gestor.is_downloaded(*id))
            out.palabras.emplace_back("local");
    }
    if (out.clave)
        out.palabras.emplace_back("gemini");
    if (*tomar(estado.pruebas, "pruebas"))
        out.palabras.emplace_back("prueba");
    return out;
}

// Whether the engine's space can answer for the document's.
bool compatibles(std::string_view motor, const qorv::Space& documento, const qorv::Space& motor_espacio) {
    if (motor == "gemini")
        return documento.compatible_with(motor_espacio) ||
               (documento.model == kModeloVectoresGemini && motor_espacio.model == kModeloVectoresGemini &&
                documento.dims == motor_espacio.dims);
    const infer::SpaceCheck comprobado =
        infer::check_space(espacio_para_comprobar(documento), espacio_para_comprobar(motor_espacio));
    return comprobado.kind != infer::SpaceCheck::Kind::Incompatible;
}

// The query's vector in the document space by the engine (no `Estado` lock held while it embeds); none when
// the engine fails or gives nothing.
std::optional<std::vector<float>> embeber(Estado& estado, std::string_view motor, const Motores& motores,
                                          const qorv::Space& documento, const std::string& consulta) {
    const auto dims = static_cast<std::uint64_t>(documento.dims);
    std::vector<std::vector<float>> vectores;
    if (motor == "gemini") {
        const bool tipos =
            documento.task_prefixes && documento.task_prefixes->dump().find("taskType=") != std::string::npos;
        auto hecho =
            vectorizar_con_gemini(*motores.clave, {consulta}, TareaVector::Consulta, dims, tipos, std::nullopt);
        if (!hecho)
            return std::nullopt;
        vectores = std::move(*hecho);
    } else {
        auto hecho = vectorizar_local(estado, motor, {consulta}, true, std::nullopt, dims);
        if (!hecho)
            return std::nullopt;
        vectores = std::move(hecho->vectores);
    }
    if (vectores.empty())
        return std::nullopt;
    return std::move(vectores.back());
}

// The chosen document space's id and the query vector: the first (document space, engine) pair, document
// spaces outside, that gives one.
std::optional<std::pair<std::string, std::vector<float>>> elegir_par(Estado& estado,
                                                                     const std::vector<qorv::Space>& espacios,
                                                                     const Motores& motores,
                                                                     const std::string& consulta) {
    for (const qorv::Space& documento : espacios) {
        // A stored space with negative dims holds no vectors any engine makes.
        if (documento.dims < 0)
            continue;
        for (const std::string& motor : motores.palabras) {
            std::optional<qorv::Space> espacio =
                espacio_para_motor(estado, motor, static_cast<std::uint64_t>(documento.dims));
            if (!espacio || !compatibles(motor, documento, *espacio))
                continue;
            const std::string clave = fmt::format("{}|{}|{}", espacio->id, motor, consulta);
            std::optional<std::vector<float>> vector =
                vector_de_consulta(estado, clave, [&] { return embeber(estado, motor, motores, documento, consulta); });
            if (vector)
                return std::make_pair(documento.id, std::move(*vector));
        }
    }
    return std::nullopt;
}

}  // namespace

base::Json acierto_json(const Acierto& acierto) {
    base::Json out = base::Json::object();
    out["fragment_id"] = acierto.fragment_id;
    out["n"] = acierto.n;
    out["score"] = std::isfinite(acierto.score) ? base::Json(acierto.score) : base::Json(nullptr);
    out["via"] = acierto.via;
    out["anchor"] = acierto.anchor;
    out["anchor_uri"] = acierto.anchor_uri;
    out["documento"] = acierto.documento;
    out["texto"] = acierto.texto;
    out["contexto"] = acierto.contexto;
    out["unidad_ord"] = acierto.unidad_ord;
    out["folio"] = acierto.folio ? base::Json(*acierto.folio) : base::Json(nullptr);
    out["cita"] = acierto.cita;
    return out;
}

tl::expected<BusquedaDocumento, std::string> buscar_en_documento(Estado& estado, std::string_view id,
                                                                 const PeticionBusqueda& peticion,
                                                                 std::uint64_t limite) {
    return buscar_en_documento(estado, id, peticion, limite, qorv::VectorScoring{});
}

tl::expected<BusquedaDocumento, std::string> buscar_en_documento(Estado& estado, std::string_view id,
                                                                 const PeticionBusqueda& peticion, std::uint64_t limite,
                                                                 const qorv::VectorScoring& puntuacion) {
    return buscar_en_documento(estado, id, peticion, qorv::prepare_query(peticion.consulta), limite, puntuacion,
                               kSinPosicion);
}

tl::expected<BusquedaDocumento, std::string> buscar_en_documento(
    Estado& estado, std::string_view id, const PeticionBusqueda& peticion, const qorv::PreparedQuery& consulta,
    std::uint64_t limite, const qorv::VectorScoring& puntuacion, std::size_t posicion) {
    auto abierto = obtener_para_buscar(estado, id, posicion);
    if (!abierto)
        return tl::unexpected(std::move(abierto.error()));
    const DocumentoAbierto& documento = **abierto;
    auto bd = tomar((*abierto)->bd, "documento");
    const qorv::Reader& lector = *bd;

    BusquedaDocumento out;
    std::optional<std::pair<std::string, std::vector<float>>> elegido;
    if (peticion.modo != "lexica") {
        auto espacios = lector.spaces();
        if (!espacios)
            return tl::unexpected(fmt::format("{}", espacios.error()));
        if (espacios->empty()) {
            out.motivo = "sin-vectores";
        } else {
            const Motores motores = motores_disponibles(estado);
            if (motores.palabras.empty()) {
                out.motivo = "sin-modelo";
            } else {
                elegido = elegir_par(estado, *espacios, motores, peticion.consulta);
                if (!elegido)
                    out.motivo = "incompatible";
            }
        }
    }

    // The hits, and for a lexical search the fragments it read them from (reused when each hit's id names one
    // fragment: then reading it again by id would give the same row).
    std::vector<qorv::Hit> hits;
    std::vector<std::optional<qorv::Fragment>> leidos;
    if (elegido) {
        const auto& [espacio, vector] = *elegido;
        auto hallados = peticion.modo == "semantica"
                            ? qorv::vector_search(lector, espacio, vector, qorv::Target::Fragment, limite, puntuacion)
                            : qorv::hybrid_search(lector, consulta, vector, espacio, limite, puntuacion);
        if (!hallados)
            return tl::unexpected(fmt::format("{}", hallados.error()));
        hits = std::move(*hallados);
        out.modo = peticion.modo;
    } else {
        auto hallados = qorv::lexical_search_with_fragments(lector, consulta, limite);
        if (!hallados)
            return tl::unexpected(fmt::format("{}", hallados.error()));
        std::vector<std::string> ids;
        ids.reserve(hallados->size());
        for (const qorv::FragmentHit& h : *hallados)
            ids.push_back(h.hit.id);
        auto unicos = lector.fragment_ids_unique(ids);
        if (!unicos)
            return tl::unexpected(fmt::format("{}", unicos.error()));
        hits.reserve(hallados->size());
        if (*unicos)
            leidos.reserve(hallados->size());
        for (qorv::FragmentHit& h : *hallados) {
            hits.push_back(std::move(h.hit));
            if (*unicos)
                leidos.emplace_back(std::move(h.fragment));
        }
        out.modo = "lexica";
    }

    const bool ingles = !qorv::spanish_forms(peticion.lengua);
    out.aciertos.reserve(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        qorv::Hit& hit = hits[i];
        std::optional<qorv::Fragment> leido;
        if (i < leidos.size()) {
            leido = std::move(leidos[i]);
        } else {
            auto fragmento = lector.fragment(hit.id);
            if (!fragmento)
                return tl::unexpected(fmt::format("{}", fragmento.error()));
            leido = std::move(*fragmento);
        }
        if (!leido)
            continue;
        qorv::Fragment& f = *leido;
        const base::Json* fin = f.anchor_end && !f.anchor_end->is_null() ? &*f.anchor_end : nullptr;
        Acierto a;
        a.cita = qorv::short_citation(hit.anchor, fin, documento.documento.metadata, ingles);
        if (hit.anchor.is_object())
            if (auto it = hit.anchor.find("printed"); it != hit.anchor.end() && it->is_string())
                a.folio = it->get<std::string>();
        auto unidad = documento.indice_por_id.find(f.unit);
        a.unidad_ord = unidad != documento.indice_por_id.end() ? unidad->second : 1;
        a.fragment_id = std::move(hit.id);
        a.n = f.n;
        a.score = hit.score;
        a.via = std::move(hit.via);
        a.anchor = std::move(hit.anchor);
        a.anchor_uri = std::move(hit.anchor_uri);
        a.documento = std::string(id);
        a.texto = std::move(f.text);
        a.contexto = std::move(f.context);
        out.aciertos.push_back(std::move(a));
    }
    // The pages this search read leave the connection's cache: the documents kept open for search would
    // otherwise hold up to SQLite's cache of each at once.
    lector.release_cache_memory();
    return out;
}

std::vector<Acierto> fusionar_aciertos(std::vector<std::vector<Acierto>> listas, std::uint64_t limite) {
    struct Registro {
        double clave;
        std::size_t lista;
        Acierto acierto;
    };
    std::vector<Registro> registros;
    std::size_t total = 0;
    for (const auto& lista : listas)
        total += lista.size();
    registros.reserve(total);
    for (std::size_t i = 0; i < listas.size(); ++i)
        for (std::size_t r = 0; r < listas[i].size(); ++r)
            registros.push_back({1.0 / (static_cast<double>(r) + 10.0 + 1.0), i, std::move(listas[i][r])});
    // Larger first; unordered values (NaN) count as equal, and the next criterion decides.
    const auto antes = [](double a, double b) { return a > b; };
    const auto despues = [](double a, double b) { return a < b; };
    std::stable_sort(registros.begin(), registros.end(), [&](const Registro& a, const Registro& b) {
        if (antes(a.clave, b.clave))
            return true;
        if (despues(a.clave, b.clave))
            return false;
        if (antes(a.acierto.score, b.acierto.score))
            return true;
        if (despues(a.acierto.score, b.acierto.score))
            return false;
        if (a.lista != b.lista)
            return a.lista < b.lista;
        return a.acierto.n < b.acierto.n;
    });
    std::vector<Acierto> out;
    const std::size_t quedan = static_cast<std::size_t>(std::min<std::uint64_t>(limite, registros.size()));
    out.reserve(quedan);
    for (std::size_t k = 0; k < quedan; ++k)
        out.push_back(std::move(registros[k].acierto));
    return out;
}

}  // namespace vasmir
