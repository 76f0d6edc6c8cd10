// Query and passage embedding with the local, Gemini and test engines, the conversions between the two space
// records, and the shared query vector of a cache key.
#include "vasmir/vectorizar.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "vasmir/gemini.hpp"
#include "vasmir/modelos.hpp"
#include "vasmir/registro_modelos.hpp"

namespace vasmir {

namespace infer = qorv::infer;

// One embedding of a key in flight: its callers wait until `hecho`.
struct VueloConsulta {
    // Waiters lock this mutex and wait on `cambio` until `hecho` is set. The setter takes the same
    // mutex first, so a wakeup cannot fall between a waiter's check and its wait.
    std::mutex mutex;
    std::condition_variable cambio;
    // It is atomic so that vector_de_consulta can read it under the cache lock without taking the
    // flight's mutex.
    std::atomic<bool> hecho{false};
};

namespace {

// The dims as the inference library takes them; none when they do not fit.
std::optional<std::uint32_t> dims_motor(std::uint64_t dims) {
    // Above the 32-bit maximum the cast would wrap. For example, 2^32 + 8 would become 8, so such
    // a request gets no value instead.
    if (dims > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(dims);
}

// A stored integer as the inference library's: negative values become 0 and those too large the largest,
// which no engine produces, so that such a space never matches one.
std::uint32_t saturar(std::int64_t valor) {
    if (valor < 0)
        return 0;
    // This line is only reached with a value of 0 or more, so the unsigned cast keeps it. For
    // example, 5000000000 gives 4294967295.
    if (static_cast<std::uint64_t>(valor) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(valor);
}

// The embedding model chosen for this machine, when the catalogue has it and its files are all in place;
// else the text of the failure.
tl::expected<std::string, std::string> modelo_vectores(const infer::ModelManager& gestor) {
    // An empty optional means the catalogue offers no Embed-kind model for this machine.
    std::optional<std::string> id = elegir_modelo(gestor, infer::ModelKind::Embed);
    if (!id)
        return tl::unexpected(std::string("No hay modelo de vectores en el catálogo."));
    if (!gestor.is_downloaded(*id))
        return tl::unexpected(std::string("El modelo de vectores no está descargado."));
    return std::move(*id);
}

// The local engine of `id`: the one in the vector-model map, else opened now with no lock held and stored
// (replacing one another caller stored meanwhile).
tl::expected<std::shared_ptr<infer::Embedder>, std::string> motor_local(RegistroModelos& registro,
                                                                        const std::string& id) {
    {
        // When an engine for this id is already in the map, it is returned under the lock without
        // opening any files.
        auto vectores = tomar(registro.cargados.vectores, "vectores");
        if (auto it = vectores->find(id); it != vectores->end())
            return it->second;
    }
    infer::EmbedderOptions opciones;
    opciones.model = std::string(kModeloVectoresLocal);
    opciones.version = std::string(kVersionVectoresLocal);
    opciones.threads = std::nullopt;
    opciones.n_ctx = 2048;
    opciones.gpu = true;
    opciones.use_mmproj = false;
    // The engine is opened outside the lock, so other users of the map are not held up during a
    // load. Two callers may therefore both open the same id, and the later store wins.
    auto abierto = infer::open_embedder(*registro.gestor, id, std::move(opciones));
    if (!abierto)
        return tl::unexpected(fmt::format("{}", abierto.error()));
    std::shared_ptr<infer::Embedder> motor = std::move(*abierto);
    std::shared_ptr<infer::Embedder> sustituido;  // released after the lock
    {
        auto vectores = tomar(registro.cargados.vectores, "vectores");
        std::shared_ptr<infer::Embedder>& hueco = (*vectores)[id];
        // The engine stored by another caller moves into `sustituido`. It is destroyed at return,
        // once this scope's lock is gone, and callers already holding it keep it alive.
        sustituido = std::exchange(hueco, motor);
    }
    return motor;
}

}  // namespace

std::optional<qorv::Space> espacio_para_motor(Estado& estado, std::string_view motor, std::uint64_t dims) {
    // The Gemini space is built from constants and the requested dims alone. It needs neither the
    // model registry nor the 32-bit dims check.
    if (motor == "gemini") {
        qorv::Space espacio = qorv::Space::make("google", std::string(kModeloVectoresGemini), dims);
        espacio.version = std::string(kModeloVectoresGemini);
        // A request below the native size, say kNativoGemini minus 256, records truncated_from.
        // Dims equal to or above the native size leave it unset.
        if (dims < kNativoGemini)
            espacio.truncated_from = kNativoGemini;
        base::Json prefijos = base::Json::object();
        prefijos["query"] = "taskType=RETRIEVAL_QUERY";
        prefijos["document"] = "taskType=RETRIEVAL_DOCUMENT; title={title}";
        espacio.task_prefixes = std::move(prefijos);
        return espacio;
    }
    // Local and test spaces need dims that fit the inference library's uint32; otherwise no space
    // is returned.
    const std::optional<std::uint32_t> d = dims_motor(dims);
    if (!d)
        return std::nullopt;
    auto registro = gestor_modelos(estado);
    if (!registro)
        return std::nullopt;
    // The test space comes from the library's fake space. The registry is only required to exist.
    if (motor == "prueba")
        return espacio_desde_motor(infer::fake_space(kNativoPrueba, *d));
    const infer::ModelManager& gestor = *(*registro)->gestor;
    auto id = modelo_vectores(gestor);
    if (!id)
        return std::nullopt;
    const infer::CatalogEntry* entrada = gestor.entry(*id);
    infer::EmbeddingSpace espacio;
    // The id joins the model constant and the dims, so dims 256 give "<model>@256".
    espacio.id = fmt::format("{}@{}", kModeloVectoresLocal, *d);
    espacio.provider = "google";
    espacio.model = std::string(kModeloVectoresLocal);
    // A catalogue entry that carries its own space_version overrides the default version.
    espacio.version = entrada->space_version ? *entrada->space_version : std::string(kVersionVectoresLocal);
    espacio.dims = *d;
    espacio.dtype = "f32";
    espacio.normalized = true;
    if (*d < kNativoLocal)
        espacio.truncated_from = kNativoLocal;
    espacio.modalities = {"text"};
    espacio.task_prefixes = infer::default_task_prefixes();
    return espacio_desde_motor(espacio);
}

tl::expected<VectoresMotor, std::string> vectorizar_local(Estado& estado, std::string_view motor,
                                                          const std::vector<std::string>& textos, bool consulta,
                                                          const std::optional<std::string>& titulo,
                                                          std::uint64_t dims) {
    // The test engine is refused unless the state's `pruebas` flag is set.
    if (motor == "prueba" && !*tomar(estado.pruebas, "pruebas"))
        return tl::unexpected(std::string("El modelo de pruebas solo existe en modo pruebas."));
    auto registro = gestor_modelos(estado);
    if (!registro)
        return tl::unexpected(std::move(registro.error()));
    std::shared_ptr<infer::Embedder> engine;
    if (motor == "prueba") {
        // A fresh fake embedder is made on each call and is never stored in the model map.
        engine = std::make_shared<infer::FakeEmbedder>(kNativoPrueba);
    } else {
        auto id = modelo_vectores(*(*registro)->gestor);
        if (!id)
            return tl::unexpected(std::move(id.error()));
        auto local = motor_local(**registro, *id);
        if (!local)
            return tl::unexpected(std::move(local.error()));
        engine = std::move(*local);
    }
    // Dims are checked only after the engine is obtained. A local model may therefore be opened
    // and cached even when this request then fails.
    const std::optional<std::uint32_t> d = dims_motor(dims);
    if (!d)
        return tl::unexpected(fmt::format("dims {} out of range", dims));
    // Queries use the Query task. Passages use Document, which carries the optional title.
    const infer::EmbedTask tarea = consulta ? infer::EmbedTask::Query() : infer::EmbedTask::Document(titulo);
    auto vectores = engine->embed(textos, tarea, *d);
    if (!vectores)
        return tl::unexpected(fmt::format("{}", vectores.error()));
    // The returned space is the engine's own for these dims, so it describes the space the vectors
    // were made in.
    return VectoresMotor{espacio_desde_motor(engine->space(*d)), std::move(*vectores)};
}

tl::expected<std::vector<std::vector<float>>, std::string> vectorizar_textos(Estado& estado, std::string_view motor,
                                                                             const std::vector<std::string>& textos,
                                                                             const std::optional<std::string>& titulo,
                                                                             std::uint64_t dims) {
    // Gemini passages go to vectorizar_con_gemini with the stored key. Every other engine goes
    // through vectorizar_local with consulta set to false.
    if (motor == "gemini") {
        std::optional<std::string> clave = *tomar(estado.clave_gemini, "clave_gemini");
        if (!clave)
            return tl::unexpected(std::string("Falta la clave de Gemini."));
        return vectorizar_con_gemini(*clave, textos, TareaVector::Documento, dims, true, titulo);
    }
    auto hecho = vectorizar_local(estado, motor, textos, false, titulo, dims);
    if (!hecho)
        return tl::unexpected(std::move(hecho.error()));
    return std::move(hecho->vectores);
}

// Converts field by field. Task prefixes are sorted by task name so the JSON object is filled in a
// fixed order. stable_sort keeps duplicate names in their original order, so the later duplicate
// overwrites the earlier one.
qorv::Space espacio_desde_motor(const infer::EmbeddingSpace& espacio) {
    qorv::Space out;
    out.id = espacio.id;
    out.provider = espacio.provider;
    out.model = espacio.model;
    out.version = espacio.version;
    out.dims = espacio.dims;
    out.dtype = espacio.dtype;
    out.normalized = espacio.normalized;
    if (espacio.truncated_from)
        out.truncated_from = *espacio.truncated_from;
    // modalities is always set to an array, which stays empty when the engine lists none.
    out.modalities = base::Json::array();
    for (const std::string& m : espacio.modalities)
        out.modalities.push_back(m);
    if (espacio.task_prefixes) {
        infer::TaskPrefixes ordenados = *espacio.task_prefixes;
        std::stable_sort(ordenados.begin(), ordenados.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        base::Json prefijos = base::Json::object();
        for (auto& [tarea, prefijo] : ordenados)
            prefijos[tarea] = std::move(prefijo);
        out.task_prefixes = std::move(prefijos);
    }
    return out;
}

// Turns a stored space record back into the library's form so it can be compared. Stored records
// may hold out-of-range numbers or ill-typed JSON, and this conversion tolerates both.
infer::EmbeddingSpace espacio_para_comprobar(const qorv::Space& espacio) {
    infer::EmbeddingSpace out;
    out.id = espacio.id;
    out.provider = espacio.provider;
    out.model = espacio.model;
    out.version = espacio.version;
    out.dims = saturar(espacio.dims);
    out.dtype = espacio.dtype;
    out.normalized = espacio.normalized;
    if (espacio.truncated_from)
        out.truncated_from = saturar(*espacio.truncated_from);
    // A non-array modalities value gives an empty list, and each non-string element is skipped on
    // its own.
    if (espacio.modalities.is_array())
        for (const base::Json& m : espacio.modalities)
            if (m.is_string())
                out.modalities.push_back(m.get<std::string>());
    // Prefixes are taken all or nothing. One non-string value leaves task_prefixes unset, so
    // {"query":"a","document":1} gives none.
    if (espacio.task_prefixes && espacio.task_prefixes->is_object()) {
        infer::TaskPrefixes prefijos;
        bool todos_texto = true;
        for (const auto& [tarea, prefijo] : espacio.task_prefixes->items()) {
            if (!prefijo.is_string()) {
                todos_texto = false;
                break;
            }
            prefijos.emplace_back(tarea, prefijo.get<std::string>());
        }
        if (todos_texto)
            out.task_prefixes = std::move(prefijos);
    }
    return out;
}

namespace {

// Ends a flight when its embedder leaves, however it leaves: the waiters wake and look again.
class FinVuelo {
public:
    explicit FinVuelo(std::shared_ptr<VueloConsulta> vuelo) : vuelo_(std::move(vuelo)) {}
    FinVuelo(const FinVuelo&) = delete;
    FinVuelo& operator=(const FinVuelo&) = delete;
    // Sets hecho under the flight's mutex, then wakes every waiter outside the lock. Each waiter
    // then re-checks the cache.
    ~FinVuelo() {
        {
            std::lock_guard<std::mutex> cerrojo(vuelo_->mutex);
            vuelo_->hecho = true;
        }
        vuelo_->cambio.notify_all();
    }

private:
    std::shared_ptr<VueloConsulta> vuelo_;
};

}  // namespace

std::optional<std::vector<float>> vector_de_consulta(Estado& estado, const std::string& clave,
                                                     const EmbeberConsulta& embed) {
    // Loops until the key is found in the cache or this call becomes the one that embeds it. Each
    // waiting round starts again from the cache lookup.
    for (;;) {
        std::shared_ptr<VueloConsulta> ajeno;
        std::shared_ptr<VueloConsulta> propio;
        {
            auto cache = tomar(estado.cache_clave, "cache_clave");
            if (auto it = cache->find(clave); it != cache->end())
                return it->second;
            // operator[] leaves an empty slot when the key had no flight, and the else branch
            // fills it.
            std::shared_ptr<VueloConsulta>& vuelo = cache->en_curso[clave];
            // A flight already over (its embedder left without clearing its mark) is taken over.
            if (vuelo && !vuelo->hecho) {
                ajeno = vuelo;
                // This hook runs under the cache lock each time a caller is about to wait on
                // another's flight.
                if (cache->al_esperar)
                    cache->al_esperar();
            } else {
                vuelo = std::make_shared<VueloConsulta>();
                propio = vuelo;
            }
        }
        if (ajeno) {
            std::unique_lock<std::mutex> cerrojo(ajeno->mutex);
            ajeno->cambio.wait(cerrojo, [&] { return ajeno->hecho.load(); });
            // After the flight ends, the cache holds the vector, or the embedding failed and this
            // caller may start its own flight.
            continue;
        }
        // This is declared before embed(), so the flight ends even if embed throws. It is also
        // declared before `cache`, so its destructor runs after the cache lock is released.
        FinVuelo fin(propio);
        std::optional<std::vector<float>> vector = embed();
        // An empty vector counts as a failure: it is neither cached nor returned.
        if (vector && vector->empty())
            vector.reset();
        auto cache = tomar(estado.cache_clave, "cache_clave");
        if (vector)
            (*cache)[clave] = *vector;
        // The mark is removed only while it still points to this call's flight, so a flight that
        // replaced it is left alone.
        if (auto it = cache->en_curso.find(clave); it != cache->en_curso.end() && it->second == propio)
            cache->en_curso.erase(it);
        // On failure this caller gets nullopt. Its waiters then find no cached value and embed
        // again themselves.
        return vector;
    }
}

}  // namespace vasmir
