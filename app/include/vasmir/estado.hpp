// The application's shared state `Estado`, built once at start-up by `preparar_estado`: the data folder, the
// library, the open-document cache, the Gemini key, the paths waiting to be opened, the query-vector cache,
// the model record and the flags, each behind a lock of its own that stays unusable once a holder failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/guarded.hpp"
#include "qorv/infer/manager.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/llavero.hpp"
#include "vasmir/recuperacion.hpp"

namespace vasmir {

// The application identifier, the name of the data folder.
inline constexpr std::string_view kIdentificador = "com.brannoch.vasmir";

// A hash of texts keyed by a seed drawn at random for each cache (SipHash-1-3), so that nobody can choose
// keys that all fall into one bucket.
class HashSemilla {
public:
    HashSemilla();  // a fresh random seed
    HashSemilla(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
    std::size_t operator()(std::string_view texto) const;

private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

// One query embedding in flight, which other callers of its key wait for.
struct VueloConsulta;

// The most query vectors the cache keeps (a local model's 768 floats take 3 KB each).
inline constexpr std::size_t kMaximoCacheClave = 2048;

// The query-vector cache: key "{space}|{engine}|{query}" to the query's vector, least recently used first out
// once it holds `maxima` vectors, so that a long session of distinct queries cannot grow it without end.
// Beside the vectors, under the same lock, the keys being embedded now; emptying the cache leaves them (each
// ends on its own).
class CacheClave {
    using Lista = std::list<std::pair<const std::string, std::vector<float>>>;

public:
    using iterator = Lista::iterator;

    explicit CacheClave(std::size_t maxima = kMaximoCacheClave) : maxima_(maxima == 0 ? 1 : maxima) {}
    CacheClave(CacheClave&&) = default;
    CacheClave& operator=(CacheClave&&) = default;

    // The pair of a key, which becomes the most recently used; end() when absent.
    iterator find(std::string_view clave);
    iterator end() { return lista_.end(); }
    // The vector of a key, inserted empty when absent (the least recently used goes past the bound); either
    // way it becomes the most recently used.
    std::vector<float>& operator[](const std::string& clave);
    std::size_t count(std::string_view clave) const { return indice_.count(clave); }
    std::size_t size() const { return lista_.size(); }
    bool empty() const { return lista_.empty(); }
    std::size_t maxima() const { return maxima_; }
    void clear();

    std::unordered_map<std::string, std::shared_ptr<VueloConsulta>, HashSemilla> en_curso;
    // Called under the lock each time a caller finds its key being embedded by another and waits for it; none
    // by default. Tests hold an embedding until the searches they expect are waiting for it.
    std::function<void()> al_esperar;

private:
    std::size_t maxima_;
    Lista lista_;  // most recently used first
    // Keys viewed in the list's own strings, which never move while their pair is in the list.
    std::unordered_map<std::string_view, iterator, HashSemilla> indice_;
};

// The shared model record (the model manager and the loaded-model slots), built on first use by the AI
// services; only a handle of it is kept here.
struct RegistroModelos;

// The one shared state of the application. Every part but `datos` has its own lock; a caller holds at most
// one at a time (the single exception: the key lock, then `clave_persistida`).
struct Estado {
    Estado(std::string datos_, Biblioteca biblioteca_, std::optional<std::string> clave, bool llavero_ = false,
           bool dialogos_ = true);

    const std::string datos;  // the data folder; never changes
    // Whether a Secret Service answered the key read at start-up (an answer without an entry counts); never
    // changes, read without a lock.
    const bool llavero;
    // Whether the shell has file dialogs that hand the commands paths to write to: the window's own, or the
    // test mode's stub under `--servir`. A browser without them saves by downloads and opens by its own
    // file picker instead. Never changes, read without a lock.
    const bool dialogos;
    base::Guarded<Biblioteca> biblioteca;
    // What start-up found of the library (see `recuperar`): set before any command runs, then never changed,
    // read without a lock.
    EstadoBiblioteca hallada;
    base::Guarded<Abiertos> abiertos;
    base::Guarded<std::optional<std::string>> clave_gemini;
    base::Guarded<std::vector<std::string>> pendientes;
    base::Guarded<CacheClave> cache_clave;
    base::Guarded<std::shared_ptr<RegistroModelos>> gestor;
    // What the model manager is built with. Only C++ tests change it, before the record is first built.
    qorv::infer::ModelManagerOptions opciones_modelos;
    base::Guarded<bool> clave_persistida;
    base::Guarded<bool> listo;
    base::Guarded<bool> pruebas;
    // The paths a save dialog returned in this run and no write has used yet: `escribir_fichero` and
    // `copiar_fichero` write only there, once per grant.
    base::Guarded<std::set<std::string>> rutas_guardar;
    // The warm-up of the documents kept for search, and the count of requests running that it waits on. Last,
    // so that it ends (its thread joined) before any part it uses goes.
    Precarga precarga;
};

// A lock of `Estado` (or of an open document) left unusable by a holder that failed. Thrown by `tomar`: the
// command that meets it stops abnormally, as the holder did.
class CerrojoInutilizable : public std::runtime_error {
public:
    explicit CerrojoInutilizable(std::string_view parte);
};

// Takes a part's lock, or throws CerrojoInutilizable naming the part.
template <class T>
typename base::Guarded<T>::Lock tomar(base::Guarded<T>& parte, std::string_view nombre) {
    auto cerrojo = parte.lock();
    if (!cerrojo)
        throw CerrojoInutilizable(nombre);
    return std::move(*cerrojo);
}

// Lets the next `escribir_fichero` or `copiar_fichero` write to `ruta` (exact bytes), once: the save dialog
// (and its test stub) calls it with the path the user chose.
void conceder_ruta_guardar(Estado& estado, const std::string& ruta);

// The paths waiting to be opened that arrive outside `Estado` (from process start on); start-up takes them.
base::Guarded<std::vector<std::string>>& PENDIENTES();

// What start-up takes from the shell: the command line, the program's own path first, and how long the
// credential store may take to answer.
struct Arranque {
    std::vector<std::string> argumentos;
    std::chrono::milliseconds espera_llavero = kEsperaLlavero;
    bool dialogos = true;  // see `Estado::dialogos`
};

// The data folder: `$XDG_DATA_HOME` (when set to an absolute path; otherwise `$HOME/.local/share`) joined
// with the application identifier. The error when neither gives a folder.
tl::expected<std::string, std::string> carpeta_datos();

// Whether a command-line argument names a document to open: its lower-case text ends with ".qorv" or
// ".qorv.gz". An argument that is not valid UTF-8 is skipped.
bool es_argumento_documento(std::string_view argumento);

// Builds `Estado`: creates the data folder (a failure stops start-up with the I/O error's text) and its
// folders "ficheros" and "anotaciones", reads the key from the credential store (noting whether it
// answered; a key that `clave_gemini_valida` refuses counts as none), loads the library files, and queues the document
// arguments of the command line followed by everything in PENDIENTES.
tl::expected<std::unique_ptr<Estado>, std::string> preparar_estado(const Arranque& arranque);

}  // namespace vasmir
