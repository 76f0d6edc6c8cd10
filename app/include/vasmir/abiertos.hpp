// The cache of open documents (at most six shared handles, least recently used first) and where an entry's
// document file and annotation file lie.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/guarded.hpp"
#include "base/keyed_hash.hpp"
#include "qorv/reader.hpp"
#include "qorv/records.hpp"
#include "vasmir/biblioteca.hpp"

namespace vasmir {

struct Estado;

inline constexpr std::size_t MAX_ABIERTOS = 6;

// A shared handle of one opened document: its record and units, read once when it was opened, a map from
// unit id to `ord`, and the reader under a lock of its own (one user of the reader at a time).
struct DocumentoAbierto {
    DocumentoAbierto(qorv::Document documento_, std::vector<qorv::Unit> unidades_, qorv::Reader bd_);
    // A handle for search alone: the unit index without the units (see `obtener_para_buscar`).
    DocumentoAbierto(qorv::Document documento_,
                     std::unordered_map<std::string, std::int64_t, base::TextHash, std::equal_to<>> indice_,
                     qorv::Reader bd_);

    const qorv::Document documento;
    const std::vector<qorv::Unit> unidades;  // by `ord`, then `id`; empty in a handle for search alone
    // The document's unit ids, by a keyed hash; a later unit wins a shared id.
    const std::unordered_map<std::string, std::int64_t, base::TextHash, std::equal_to<>> indice_por_id;
    // The state of a file read in place when it was opened (none for a private image): a file changed since
    // is opened again rather than read on from the old handle.
    const std::optional<qorv::FileStamp> sello;
    base::Guarded<qorv::Reader> bd;
};

// A document kept open for search: its handle (without units) and the document path it was opened from.
struct Buscable {
    std::string ruta;
    std::shared_ptr<DocumentoAbierto> documento;
};

// The cache part of `Estado`.
struct Abiertos {
    // (entry id, handle), least recently used first; the same id may occur twice after two concurrent opens.
    std::vector<std::pair<std::string, std::shared_ptr<DocumentoAbierto>>> pares;
    // The documents read in place that searches opened, kept open for the next search (opening a document
    // costs many times its search), up to `max_buscables()`; keyed by entry id (from requests: keyed hash).
    std::unordered_map<std::string, Buscable, base::TextHash, std::equal_to<>> buscables;
    // How many times each id was closed: an open that started before a close must not put its handle back
    // into the cache after it. The ids come from requests: keyed hash.
    std::unordered_map<std::string, std::uint64_t, base::TextHash, std::equal_to<>> generaciones;
};

// A handle of the entry's open document, from the cache or opened now (no lock held while the file is read).
// A cached handle whose file read in place has changed since it was opened leaves the cache for a new one.
// Errors: "El documento ya no está en la biblioteca.", "No encuentro el fichero: {path}", an invalid id's
// text, or the format library's text.
tl::expected<std::shared_ptr<DocumentoAbierto>, std::string> obtener_documento(Estado& estado, std::string_view id);
// The same; `al_abrir` runs after a miss has opened the file, with no lock held, before the handle is put into
// the cache (tests close the id there).
tl::expected<std::shared_ptr<DocumentoAbierto>, std::string> obtener_documento(Estado& estado, std::string_view id,
                                                                               const std::function<void()>& al_abrir);

// No place in the library known for an entry.
inline constexpr std::size_t kSinPosicion = static_cast<std::size_t>(-1);
// The same, with the place in the library of the entry's id that the caller found when it read the library
// (the first entry of that id): looked at first, so that a search of the whole library finds each entry at
// once rather than by a walk over the library. An entry moved since is found by the walk.
tl::expected<std::shared_ptr<DocumentoAbierto>, std::string> obtener_documento(Estado& estado, std::string_view id,
                                                                               const std::function<void()>& al_abrir,
                                                                               std::size_t posicion);

// How many documents searches keep open: half the descriptors the process may still open beyond a reserve of
// 512 for everything else (one descriptor each), at most 2,048, at least `MAX_ABIERTOS`.
std::size_t max_buscables();

// The most descriptors start-up asks for: enough for `max_buscables()` at its bound and the reserve beside it.
inline constexpr std::uint64_t kMaxDescriptores = 16384;
// The soft descriptor limit start-up sets from the soft limit `actual` and the hard limit `maximo`: the hard
// limit, at most kMaxDescriptores, and never below `actual`.
std::uint64_t limite_descriptores(std::uint64_t actual, std::uint64_t maximo);
// Raises the process's soft descriptor limit as `limite_descriptores` says (desktops start programs at 1,024,
// which kept only 256 documents open for search); a refusal leaves the limit as it was. The program starts
// no process of its own, so none inherits the raised limit but the web engine's, which opens files as it
// pleases too.
void subir_limite_descriptores();

// A handle of the entry's document for a search: the cached handle of `obtener_documento` when there is one,
// else one kept open by an earlier search (while the library still names the same file and that file is
// unchanged), else the file opened now, and kept open for later searches when it is read in place and there is
// room. A handle opened here holds the document record and the unit index but not the units. The same errors
// as `obtener_documento`, with the entry looked up in the library first.
tl::expected<std::shared_ptr<DocumentoAbierto>, std::string> obtener_para_buscar(Estado& estado, std::string_view id,
                                                                                 std::size_t posicion);

// The ids of the library's entries, in library order.
std::vector<std::string> ids_de_biblioteca(Estado& estado);
// Opens for search (as `obtener_para_buscar` does, keeping what it opens), in library order, the documents of
// the library `ids` (as it was read) not kept yet, while there is room. `seguir` is asked before each document
// and stops the walk when it answers false; so does a library that changed since it was read (an entry no
// longer at its place). A document that fails to open is passed over. Answers how many documents it opened.
std::size_t precargar_buscables(Estado& estado, const std::vector<std::string>& ids,
                                const std::function<bool()>& seguir);
// The same over the library as it is now.
std::size_t precargar_buscables(Estado& estado, const std::function<bool()>& seguir);

// The warm-up of the documents kept for search, on a thread of its own: started once the page has the
// library, it runs `precargar_buscables`, stepping aside while any request runs (it waits before each
// document until none does, at a lower priority than the requests), and ends with its owner.
class Precarga {
public:
    Precarga() = default;
    ~Precarga();
    Precarga(const Precarga&) = delete;
    Precarga& operator=(const Precarga&) = delete;

    // Starts the warm-up of `estado` (which outlives this) unless one is running.
    void lanzar(Estado& estado);
    // A request starts, or ends.
    void entrar();
    void salir();
    // Whether no warm-up runs, waiting at most `espera` for the one running to end.
    bool esperar(std::chrono::milliseconds espera);

private:
    // Waits until no request runs; false once the owner ends.
    bool seguir();

    std::mutex mutex_;
    std::condition_variable cambio_;
    std::size_t en_curso_ = 0;
    bool corriendo_ = false;
    bool fin_ = false;
    std::thread hilo_;
};

// Counts one request as running for the lifetime of this object.
class PeticionEnCurso {
public:
    explicit PeticionEnCurso(Precarga& precarga) : precarga_(precarga) { precarga_.entrar(); }
    ~PeticionEnCurso() { precarga_.salir(); }
    PeticionEnCurso(const PeticionEnCurso&) = delete;
    PeticionEnCurso& operator=(const PeticionEnCurso&) = delete;

private:
    Precarga& precarga_;
};

// Drops the cache's handles of the id, those kept for search too; holders of a handle keep using it.
void cerrar_documento(Estado& estado, std::string_view id);

// The answer for a document file that is not there (moved, deleted, or its folder gone), as every command that
// reads an entry's file gives it: "No encuentro el fichero: {path}"; none when the file is there.
std::optional<std::string> falta_fichero(const std::string& ruta);

// The entry's document file: its `ruta`, or "ficheros/{id}.qorv" in the data folder. Touches no file. An id
// that is not 64 lower-case hexadecimal digits never becomes part of a path: kIdNoValido.
tl::expected<std::string, std::string> ruta_documento(const Biblioteca& biblioteca, const Entrada& entrada);

// The entry's annotation file: "ficheros/{id}.qorva.json" for a copied document; for one kept in place the
// file "{stem}.qorva.json" beside it when that exists and does not hold another document's notes (see
// notas.hpp), else "anotaciones/{id}.qorva.json" when that exists or the file beside it holds another
// document's notes, else the file beside it when its folder can be written, else the one in "anotaciones".
// The caller holds the library lock (this checks, reads and probes the file system). The notes commands go
// to "anotaciones/{id}.qorva.json" too when the file beside the document is not its notes and its folder
// takes no writes, so that it cannot be set aside.
tl::expected<std::string, std::string> ruta_anotaciones(const Biblioteca& biblioteca, const Entrada& entrada);

// The name "{stem}.qorva.json" beside a document kept in place (see `ruta_anotaciones`), whatever stands there;
// none for an entry without `ruta` or one whose `ruta` has no folder ("" or "/"). Touches no file.
std::optional<std::string> ruta_anotaciones_junto(const Entrada& entrada);

}  // namespace vasmir
