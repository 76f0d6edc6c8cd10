// The open-document cache and the paths of an entry's document and annotation files.
#include "vasmir/abiertos.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/durable_file.hpp"
#include "base/text.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/notas.hpp"

namespace vasmir {

namespace {

constexpr std::string_view kNoEnBiblioteca = "El documento ya no está en la biblioteca.";

// Unit id to `ord`, a later unit winning a shared id.
std::unordered_map<std::string, std::int64_t, base::TextHash, std::equal_to<>> indice(
    const std::vector<qorv::Unit>& unidades) {
    std::unordered_map<std::string, std::int64_t, base::TextHash, std::equal_to<>> out;
    out.reserve(unidades.size());
    for (const qorv::Unit& u : unidades)
        out.insert_or_assign(u.id, u.ord);
    return out;
}

std::uint64_t generacion(const Abiertos& abiertos, std::string_view id) {
    auto it = abiertos.generaciones.find(std::string(id));
    return it == abiertos.generaciones.end() ? 0 : it->second;
}

// The cached handle of the id, made the most recently used; none when the cache has none. A handle of a file
// read in place that has changed since it was opened leaves the cache into `cambiado` (dropped by the caller
// after the lock): its reader would mix the two files.
std::shared_ptr<DocumentoAbierto> en_cache_abiertos(Abiertos& cache, std::string_view id,
                                                    std::shared_ptr<DocumentoAbierto>& cambiado) {
    auto& pares = cache.pares;
    auto it = std::find_if(pares.begin(), pares.end(), [&](const auto& par) { return par.first == id; });
    if (it != pares.end() && it->second->sello && !it->second->sello->holds()) {
        cambiado = std::move(it->second);
        pares.erase(it);
        return nullptr;
    }
    if (it == pares.end())
        return nullptr;
    std::rotate(it, it + 1, pares.end());
    return pares.back().second;
}

// The path of the entry `id` in the library, looked for at `posicion` first; the texts of a missing entry or
// an id that cannot name a file otherwise.
tl::expected<std::string, std::string> ruta_de_entrada_en_biblioteca(Estado& estado, std::string_view id,
                                                                     std::size_t posicion) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    const auto& entradas = biblioteca->entradas;
    auto it = posicion < entradas.size() && entradas[posicion].id == id
                  ? entradas.begin() + static_cast<std::ptrdiff_t>(posicion)
                  : std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == id; });
    if (it == entradas.end())
        return tl::unexpected(std::string(kNoEnBiblioteca));
    return ruta_documento(*biblioteca, *it);
}

// What opening a document file reads: the reader, then its units, then its document record.
struct DocumentoLeido {
    qorv::Reader reader;
    std::vector<qorv::Unit> unidades;
    qorv::Document documento;
};

// Opens the document at `ruta` with no lock held; the missing-file text or the first failure's text.
tl::expected<DocumentoLeido, std::string> leer_documento_abierto(const std::string& ruta) {
    if (auto falta = falta_fichero(ruta))
        return tl::unexpected(std::move(*falta));
    auto reader = qorv::Reader::open(ruta);
    if (!reader)
        return tl::unexpected(texto_error_documento(reader.error()));
    auto unidades = reader->units();
    if (!unidades)
        return tl::unexpected(unidades.error().to_string());
    auto documento = reader->document();
    if (!documento)
        return tl::unexpected(documento.error().to_string());
    return DocumentoLeido{std::move(*reader), std::move(*unidades), std::move(*documento)};
}

bool existe(const std::string& ruta) {
    struct stat st {};
    return ::stat(ruta.c_str(), &st) == 0;
}

// Whether a folder takes a new file: an empty probe file ".vasmir-{pid}" is created there, never through a
// link and never over an existing name, and removed again. A name already taken counts as not writable, and
// only a probe made by this call is ever removed.
bool se_puede_escribir(const std::string& carpeta) {
    const std::string sonda = fmt::format("{}/.vasmir-{}", carpeta.empty() ? "." : carpeta, ::getpid());
    const int fd = ::open(sonda.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(sonda.c_str());
    return true;
}

}  // namespace

DocumentoAbierto::DocumentoAbierto(qorv::Document documento_, std::vector<qorv::Unit> unidades_, qorv::Reader bd_)
    : documento(std::move(documento_)),
      unidades(std::move(unidades_)),
      indice_por_id(indice(unidades)),
      sello(bd_.file_stamp()),
      bd(std::move(bd_)) {}

DocumentoAbierto::DocumentoAbierto(
    qorv::Document documento_, std::unordered_map<std::string, std::int64_t, base::TextHash, std::equal_to<>> indice_,
    qorv::Reader bd_)
    : documento(std::move(documento_)),
      indice_por_id(std::move(indice_)),
      sello(bd_.file_stamp()),
      bd(std::move(bd_)) {}

tl::expected<std::shared_ptr<DocumentoAbierto>, std::string> obtener_documento(Estado& estado, std::string_view id) {
    return obtener_documento(estado, id, {});
}

tl::expected<std::shared_ptr<DocumentoAbierto>, std::string> obtener_documento(Estado& estado, std::string_view id,
                                                                               const std::function<void()>& al_abrir) {
    return obtener_documento(estado, id, al_abrir, kSinPosicion);
}

tl::expected<std::shared_ptr<DocumentoAbierto>, std::string> obtener_documento(Estado& estado, std::string_view id,
                                                                               const std::function<void()>& al_abrir,
                                                                               std::size_t posicion) {
    std::uint64_t visto;                         // the id's generation before the open, compared again before inserting
    std::shared_ptr<DocumentoAbierto> cambiado;  // a cached handle whose file changed, dropped after the lock
    {
        auto cache = tomar(estado.abiertos, "abiertos");
        if (auto hallado = en_cache_abiertos(*cache, id, cambiado))
            return hallado;
        visto = generacion(*cache, id);
    }

    auto ruta = ruta_de_entrada_en_biblioteca(estado, id, posicion);
    if (!ruta)
        return tl::unexpected(std::move(ruta.error()));

    // No lock is held from here until the handle is inserted.
    auto leido = leer_documento_abierto(*ruta);
    if (!leido)
        return tl::unexpected(std::move(leido.error()));
    auto handle = std::make_shared<DocumentoAbierto>(std::move(leido->documento), std::move(leido->unidades),
                                                     std::move(leido->reader));
    if (al_abrir)
        al_abrir();

    // Handles leaving the cache are dropped after the lock is released, so closing a file never holds it.
    std::vector<std::shared_ptr<DocumentoAbierto>> salientes;
    {
        auto cache = tomar(estado.abiertos, "abiertos");
        // A close of this id that ran while the file was being opened wins: the handle is not cached.
        if (generacion(*cache, id) == visto) {
            auto& pares = cache->pares;
            pares.emplace_back(std::string(id), handle);
            while (pares.size() > MAX_ABIERTOS) {
                salientes.push_back(std::move(pares.front().second));
                pares.erase(pares.begin());
            }
        }
    }
    return handle;
}

void cerrar_documento(Estado& estado, std::string_view id) {
    std::vector<std::shared_ptr<DocumentoAbierto>> salientes;
    {
        auto cache = tomar(estado.abiertos, "abiertos");
        auto& pares = cache->pares;
        for (auto& par : pares) {
            if (par.first == id)
                salientes.push_back(std::move(par.second));
        }
        std::erase_if(pares, [&](const auto& par) { return par.first == id; });
        if (auto it = cache->buscables.find(id); it != cache->buscables.end()) {
            salientes.push_back(std::move(it->second.documento));
            cache->buscables.erase(it);
        }
        ++cache->generaciones[std::string(id)];
    }
}

std::size_t max_buscables() {
    // Each kept document holds one descriptor and about a tenth of a MiB (its connection, parsed schema and
    // prepared statements).
    constexpr std::size_t kMaximo = 2048;
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur == RLIM_INFINITY)
        return kMaximo;
    const auto libres = limite.rlim_cur > 512 ? (limite.rlim_cur - 512) / 2 : 0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<rlim_t>(libres, kMaximo)), MAX_ABIERTOS, kMaximo);
}

tl::expected<std::shared_ptr<DocumentoAbierto>, std::string> obtener_para_buscar(Estado& estado, std::string_view id,
                                                                                 std::size_t posicion) {
    std::shared_ptr<DocumentoAbierto> cambiado;  // a handle whose file changed, dropped after the lock
    {
        auto cache = tomar(estado.abiertos, "abiertos");
        if (auto hallado = en_cache_abiertos(*cache, id, cambiado))
            return hallado;
    }
    // The library is asked first: a kept handle answers only for the file the entry still names.
    auto ruta = ruta_de_entrada_en_biblioteca(estado, id, posicion);
    if (!ruta)
        return tl::unexpected(std::move(ruta.error()));
    std::uint64_t visto;  // the id's generation before the open, compared again before keeping the handle
    {
        auto cache = tomar(estado.abiertos, "abiertos");
        auto& buscables = cache->buscables;
        if (auto it = buscables.find(id); it != buscables.end()) {
            // A file rewritten or replaced since (or another file named now) is opened again.
            const DocumentoAbierto& guardado = *it->second.documento;
            if (it->second.ruta == *ruta && guardado.sello && guardado.sello->holds())
                return it->second.documento;
            cambiado = std::move(it->second.documento);
            buscables.erase(it);
        }
        visto = generacion(*cache, id);
    }

    // No lock is held from here until the handle is kept.
    auto leido = leer_documento_abierto(*ruta);
    if (!leido)
        return tl::unexpected(std::move(leido.error()));
    auto indice_unidades = indice(leido->unidades);
    leido->unidades = {};
    // The decoded vectors of the documents kept for search are not kept with them: the library's documents
    // would hold them all in memory at once.
    if (auto vectores = leido->reader.vector_cache().lock())
        (*vectores)->set_budget(0);
    // Nor the pages the open read (every unit among them): a kept handle holds its schema and statements.
    leido->reader.release_cache_memory();
    auto handle = std::make_shared<DocumentoAbierto>(std::move(leido->documento), std::move(indice_unidades),
                                                     std::move(leido->reader));
    {
        auto cache = tomar(estado.abiertos, "abiertos");
        // Only a file read in place can be checked for changes later; a close of this id that ran while the
        // file was being opened wins; a full set keeps those it holds (a library searched in order would
        // otherwise evict every handle before its next use).
        if (handle->sello && generacion(*cache, id) == visto && cache->buscables.size() < max_buscables())
            cache->buscables.insert_or_assign(std::string(id), Buscable{*ruta, handle});
    }
    return handle;
}

std::uint64_t limite_descriptores(std::uint64_t actual, std::uint64_t maximo) {
    return std::max(actual, std::min(maximo, kMaxDescriptores));
}

void subir_limite_descriptores() {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur == RLIM_INFINITY)
        return;
    const rlim_t maximo = limite.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kMaxDescriptores) : limite.rlim_max;
    const auto deseado = static_cast<rlim_t>(limite_descriptores(limite.rlim_cur, maximo));
    if (deseado == limite.rlim_cur)
        return;
    limite.rlim_cur = deseado;
    ::setrlimit(RLIMIT_NOFILE, &limite);
}

std::vector<std::string> ids_de_biblioteca(Estado& estado) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    std::vector<std::string> ids;
    ids.reserve(biblioteca->entradas.size());
    for (const Entrada& e : biblioteca->entradas)
        ids.push_back(e.id);
    return ids;
}

std::size_t precargar_buscables(Estado& estado, const std::function<bool()>& seguir) {
    return precargar_buscables(estado, ids_de_biblioteca(estado), seguir);
}

std::size_t precargar_buscables(Estado& estado, const std::vector<std::string>& ids,
                                const std::function<bool()>& seguir) {
    const std::size_t sitio = max_buscables();
    std::size_t abiertos = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!seguir())
            break;
        {
            auto biblioteca = tomar(estado.biblioteca, "biblioteca");
            const auto& entradas = biblioteca->entradas;
            if (entradas.size() != ids.size() || entradas[i].id != ids[i])
                break;
        }
        {
            auto cache = tomar(estado.abiertos, "abiertos");
            if (cache->buscables.size() >= sitio)
                break;
            if (cache->buscables.contains(ids[i]))
                continue;
        }
        if (obtener_para_buscar(estado, ids[i], i))
            ++abiertos;
    }
    return abiertos;
}

Precarga::~Precarga() {
    {
        std::lock_guard<std::mutex> cerrojo(mutex_);
        fin_ = true;
    }
    cambio_.notify_all();
    if (hilo_.joinable())
        hilo_.join();
}

void Precarga::lanzar(Estado& estado) {
    // The library as the page has it now: a change from here on stops the warm-up.
    std::vector<std::string> ids = ids_de_biblioteca(estado);
    std::lock_guard<std::mutex> cerrojo(mutex_);
    if (corriendo_ || fin_)
        return;
    // The last warm-up has ended: its thread is past its last use of the lock.
    if (hilo_.joinable())
        hilo_.join();
    auto trabajo = [this, &estado, ids = std::move(ids)] {
        // Below the requests' threads: a request never waits for a core behind the warm-up.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        try {
            precargar_buscables(estado, ids, [this] { return seguir(); });
        } catch (...) {
            // A lock left unusable: the request that meets it next reports it.
        }
        {
            std::lock_guard<std::mutex> fin(mutex_);
            corriendo_ = false;
        }
        cambio_.notify_all();
    };
    // No thread to be had: there is no warm-up, and searches open what they need as before.
    try {
        hilo_ = std::thread(std::move(trabajo));
        corriendo_ = true;
    } catch (const std::system_error&) {
    }
}

void Precarga::entrar() {
    std::lock_guard<std::mutex> cerrojo(mutex_);
    ++en_curso_;
}

void Precarga::salir() {
    {
        std::lock_guard<std::mutex> cerrojo(mutex_);
        --en_curso_;
    }
    cambio_.notify_all();
}

bool Precarga::esperar(std::chrono::milliseconds espera) {
    std::unique_lock<std::mutex> cerrojo(mutex_);
    return cambio_.wait_for(cerrojo, espera, [&] { return !corriendo_; });
}

bool Precarga::seguir() {
    std::unique_lock<std::mutex> cerrojo(mutex_);
    cambio_.wait(cerrojo, [&] { return fin_ || en_curso_ == 0; });
    return !fin_;
}

std::optional<std::string> falta_fichero(const std::string& ruta) {
    if (existe(ruta))
        return std::nullopt;
    return fmt::format("No encuentro el fichero: {}", base::lossy_utf8(base::clipped(ruta, base::kQuotedPathBytes)));
}

tl::expected<std::string, std::string> ruta_documento(const Biblioteca& biblioteca, const Entrada& entrada) {
    if (entrada.ruta)
        return *entrada.ruta;
    if (!id_valido(entrada.id))
        return tl::unexpected(std::string(kIdNoValido));
    return fmt::format("{}/{}/{}.qorv", biblioteca.datos, kCarpetaFicheros, entrada.id);
}

std::optional<std::string> ruta_anotaciones_junto(const Entrada& entrada) {
    if (!entrada.ruta)
        return std::nullopt;
    // The final component of `ruta` and the folder holding it ("" for a bare name).
    std::string_view ruta = *entrada.ruta;
    while (ruta.size() > 1 && ruta.back() == '/')
        ruta.remove_suffix(1);
    if (ruta.empty() || ruta == "/")  // "" and "/" alone have no parent
        return std::nullopt;
    const std::size_t barra = ruta.rfind('/');
    std::string_view final = barra == std::string_view::npos ? ruta : ruta.substr(barra + 1);
    const std::string carpeta =
        barra == std::string_view::npos ? std::string() : std::string(ruta.substr(0, barra == 0 ? 1 : barra));

    // The stem: the final name without its last extension (a name whose only dot is its first character
    // keeps it), then without a further ".qorv" (case-sensitive), so "x.qorv" and "x.qorv.gz" both give "x".
    std::string tallo = "documento";
    if (!final.empty() && final != "." && final != "..") {
        std::string_view t = final;
        const std::size_t punto = t.rfind('.');
        if (punto != std::string_view::npos && punto != 0)
            t = t.substr(0, punto);
        if (t.size() >= 5 && t.substr(t.size() - 5) == ".qorv")
            t.remove_suffix(5);
        if (base::is_valid_utf8(t))
            tallo = std::string(t);
    }
    return carpeta.empty() ? tallo + ".qorva.json"
                           : fmt::format("{}{}{}.qorva.json", carpeta, carpeta == "/" ? "" : "/", tallo);
}

tl::expected<std::string, std::string> ruta_anotaciones(const Biblioteca& biblioteca, const Entrada& entrada) {
    auto en_datos = [&](std::string_view carpeta) -> tl::expected<std::string, std::string> {
        if (!id_valido(entrada.id))
            return tl::unexpected(std::string(kIdNoValido));
        return fmt::format("{}/{}/{}.qorva.json", biblioteca.datos, carpeta, entrada.id);
    };
    if (!entrada.ruta)
        return en_datos(kCarpetaFicheros);
    auto candidato = ruta_anotaciones_junto(entrada);
    if (!candidato)
        return en_datos(kCarpetaAnotaciones);

    // The file beside the document is this document's unless it holds another document's notes (documents
    // under one stem, "t.qorv" and "t.db", lead to one name): those are never read or written over for this
    // one, which keeps its notes in "anotaciones".
    // Notes kept in "anotaciones" while the document's folder could not be written stay in use, so they do
    // not vanish when that folder becomes writable; so do they when the file beside it names no document.
    auto reserva = en_datos(kCarpetaAnotaciones);
    const bool hay = existe(*candidato);
    if (hay) {
        const ClaseNotas clase = leer_notas_guardadas(*candidato, entrada.source_sha256).clase;
        if (clase != ClaseNotas::ajenas && (clase != ClaseNotas::sin_dueno || !reserva || !existe(*reserva)))
            return *candidato;
    }
    if (!reserva || hay || existe(*reserva))
        return reserva;
    if (se_puede_escribir(base::folder_of(*candidato)))
        return *candidato;
    return reserva;
}

}  // namespace vasmir
