// The body of `buscar`: the scope, each document's search (one after another or side by side on the search
// pool), the notices, the merge of several documents' hits in scope order, the reported mode and the
// measurement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "qorv/search_lexical.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/busqueda.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/medidas.hpp"

namespace vasmir {

namespace {

using base::Json;
using ResultadoDocumento = tl::expected<BusquedaDocumento, std::string>;

constexpr std::uint64_t kLimitePorDefecto = 30;
// A query at least this long searches the documents of the library one after another.
constexpr std::size_t kConsultaLarga = 65536;

// The ids in scope, each with the place in the library of the first entry of that id (kSinPosicion for an id
// given): every library entry in library order (copied under the library lock) for "biblioteca", else the one
// id as given. The places let each document's search find its entry at once: looked up by a walk over the
// library, n entries cost n² steps.
struct EnAmbito {
    std::vector<std::string> ids;
    std::vector<std::size_t> posiciones;
};

EnAmbito ids_en_ambito(Estado& estado, const std::string& ambito) {
    if (ambito != "biblioteca")
        return {{ambito}, {kSinPosicion}};
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    const auto& entradas = biblioteca->entradas;
    EnAmbito out;
    out.ids.reserve(entradas.size());
    out.posiciones.reserve(entradas.size());
    // The ids come from the library file: keyed hash.
    std::unordered_map<std::string_view, std::size_t, base::TextHash, std::equal_to<>> primeras;
    primeras.reserve(entradas.size());
    for (std::size_t i = 0; i < entradas.size(); ++i) {
        out.ids.push_back(entradas[i].id);
        out.posiciones.push_back(primeras.try_emplace(entradas[i].id, i).first->second);
    }
    return out;
}

// One library search spread over the search pool: workers take the next unsearched position until none is
// left, so each holds at most one document (and its lock) at a time; results land at their scope position.
struct Reparticion {
    Reparticion(Estado& e, EnAmbito a, const PeticionBusqueda& p, const qorv::PreparedQuery& c, std::uint64_t l)
        : estado(e),
          ids(std::move(a.ids)),
          posiciones(std::move(a.posiciones)),
          peticion(p),
          consulta(c),
          limite(l),
          resultados(ids.size()),
          fallos(ids.size()) {}

    Estado& estado;
    const std::vector<std::string> ids;
    const std::vector<std::size_t> posiciones;
    // The caller's, not a copy (its query may be megabytes long): the caller waits for every worker to end.
    const PeticionBusqueda& peticion;
    const qorv::PreparedQuery& consulta;
    const std::uint64_t limite;
    std::atomic<std::size_t> siguiente{0};
    std::atomic<bool> parar{false};  // a document threw: the search stops as the sequential one would
    std::vector<std::optional<ResultadoDocumento>> resultados;
    std::vector<std::exception_ptr> fallos;
    std::mutex mutex;
    std::condition_variable terminado;
    std::size_t activos = 0;

    // A worker's loop: searches positions until none is left or one threw.
    void trabajar() {
        while (!parar.load()) {
            const std::size_t i = siguiente.fetch_add(1);
            if (i >= ids.size())
                break;
            try {
                // The pool's workers fill the cores already: each scores its document's vectors alone.
                resultados[i] = buscar_en_documento(estado, ids[i], peticion, consulta, limite, qorv::VectorScoring{1},
                                                    posiciones[i]);
            } catch (...) {
                fallos[i] = std::current_exception();
                parar.store(true);
            }
        }
    }

    // Marks one worker as ended.
    void salir() {
        std::lock_guard<std::mutex> c(mutex);
        if (--activos == 0)
            terminado.notify_all();
    }
};

// Every document's outcome in scope order, searched side by side on the search pool. A position no worker
// reached (its task cancelled, no thread to run it) is searched here afterwards, so the answer is always
// complete; a document whose search threw rethrows here, in scope order, as the sequential search would.
std::vector<ResultadoDocumento> buscar_repartido(Estado& estado, const EnAmbito& ambito,
                                                 const PeticionBusqueda& peticion, const qorv::PreparedQuery& consulta,
                                                 std::uint64_t limite) {
    auto r = std::make_shared<Reparticion>(estado, ambito, peticion, consulta, limite);
    const std::vector<std::string>& ids = r->ids;
    const std::size_t nucleos = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t tareas = std::min(nucleos, ids.size());
    r->activos = tareas;
    for (std::size_t t = 0; t < tareas; ++t) {
        pool_busqueda().enviar([r](std::uint64_t, bool cancelada) {
            if (!cancelada)
                r->trabajar();
            r->salir();
        });
    }
    {
        std::unique_lock<std::mutex> c(r->mutex);
        r->terminado.wait(c, [&] { return r->activos == 0; });
    }
    std::vector<ResultadoDocumento> salida;
    salida.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (r->fallos[i])
            std::rethrow_exception(r->fallos[i]);
        if (r->resultados[i])
            salida.push_back(std::move(*r->resultados[i]));
        else
            salida.push_back(buscar_en_documento(estado, ids[i], peticion, consulta, limite, {}, r->posiciones[i]));
    }
    return salida;
}

// Every document's outcome in scope order, searched one after another.
std::vector<ResultadoDocumento> buscar_en_orden(Estado& estado, const EnAmbito& ambito,
                                                const PeticionBusqueda& peticion, const qorv::PreparedQuery& consulta,
                                                std::uint64_t limite) {
    std::vector<ResultadoDocumento> salida;
    salida.reserve(ambito.ids.size());
    for (std::size_t i = 0; i < ambito.ids.size(); ++i)
        salida.push_back(
            buscar_en_documento(estado, ambito.ids[i], peticion, consulta, limite, {}, ambito.posiciones[i]));
    return salida;
}

Json aviso(const std::string& documento, const std::string& motivo) {
    return Json::object({{"documento", documento}, {"motivo", motivo}});
}

}  // namespace

PoolBloqueante& pool_busqueda() {
    static PoolBloqueante pool(PoolBloqueante::Ajustes{std::max<std::size_t>(1, std::thread::hardware_concurrency()),
                                                       std::chrono::seconds(10)});
    return pool;
}

std::uint64_t ms_redondeados(double ms) {
    if (std::isnan(ms) || ms <= 0)
        return 0;
    const double r = std::round(ms);
    if (r >= 18446744073709551616.0)  // 2^64: past the range
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

Resultado buscar_bloqueante(Estado& estado, const PeticionBusqueda& peticion) {
    return buscar_bloqueante(estado, peticion, Reparto::paralelo);
}

Resultado buscar_bloqueante(Estado& estado, const PeticionBusqueda& peticion, Reparto reparto) {
    const std::uint64_t limite = peticion.limite.value_or(kLimitePorDefecto);
    const auto inicio = std::chrono::steady_clock::now();
    const EnAmbito ambito = ids_en_ambito(estado, peticion.ambito);
    const std::vector<std::string>& ids = ambito.ids;
    const std::size_t m = ids.size();

    // The query is parsed once for every document. Each document's search then costs about the size of the
    // query's terms (SQLite's reading of the expression, the query's embedding): a long query searches one
    // document after another, so that the library costs no more than one document.
    const qorv::PreparedQuery consulta = qorv::prepare_query(peticion.consulta);
    const bool repartir = reparto == Reparto::paralelo && m > 1 && peticion.consulta.size() < kConsultaLarga;
    std::vector<ResultadoDocumento> resultados = repartir ? buscar_repartido(estado, ambito, peticion, consulta, limite)
                                                          : buscar_en_orden(estado, ambito, peticion, consulta, limite);

    std::string modo = peticion.modo;
    Json avisos = Json::array();
    std::vector<std::vector<Acierto>> listas;
    for (std::size_t i = 0; i < m; ++i) {
        ResultadoDocumento& r = resultados[i];
        if (!r) {
            avisos.push_back(aviso(ids[i], r.error()));
            continue;
        }
        if (r->motivo)
            avisos.push_back(aviso(ids[i], *r->motivo));
        if (m == 1)
            modo = r->modo;
        listas.push_back(std::move(r->aciertos));
    }

    std::vector<Acierto> aciertos;
    std::string_view medida;
    if (m == 1) {
        if (!listas.empty())
            aciertos = std::move(listas.front());
        medida = "buscar_documento";
    } else {
        if (m >= 2 && avisos.size() == m)
            modo = "lexica";
        aciertos = fusionar_aciertos(std::move(listas), limite);
        medida = "buscar_biblioteca";
    }

    const auto fin = std::chrono::steady_clock::now();
    const double ms = fin < inicio ? 0.0 : std::chrono::duration<double, std::milli>(fin - inicio).count();
    // The detail holds the whole query: made only when it is recorded.
    if (midiendo())
        registrar_medida(estado.datos, medida, ms,
                         fmt::format("{} \u00b7 {} \u00b7 {} aciertos \u00b7 {} documentos", peticion.consulta, modo,
                                     aciertos.size(), m));

    Json lista = Json::array();
    for (const Acierto& a : aciertos)
        lista.push_back(acierto_json(a));
    return Valor(Json::object(
        {{"aciertos", std::move(lista)}, {"modo", modo}, {"avisos", std::move(avisos)}, {"ms", ms_redondeados(ms)}}));
}

}  // namespace vasmir
