// The bodies of `revectorizar` and `espacio_de`: a driver over named steps (read, embed, write-validate-hash,
// then one of place a copy, rewrite in place, rewrite in the library folder), each stating what it holds.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/bounded_read.hpp"
#include "base/durable_file.hpp"
#include "base/os_error.hpp"
#include "base/test_control.hpp"
#include "base/text.hpp"
#include "qorv/reader.hpp"
#include "qorv/validate.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/pasos.hpp"
#include "vasmir/recuperacion.hpp"
#include "vasmir/temporales.hpp"
#include "vasmir/vectorizar.hpp"

namespace vasmir {

namespace {

using base::Json;

constexpr std::string_view kNoEsta = "No está en la biblioteca.";
constexpr std::string_view kSinModelo = "No hay modelo de vectores descargado.";
constexpr std::string_view kNoValido = "El fichero revectorizado no es válido: ";
constexpr std::string_view kYaEnBiblioteca =
    "El resultado es idéntico a otro documento de la biblioteca y no se ha cambiado nada: ";

// A file in the destination's folder that this call alone created (`Temporal::Revectorizado` in the library
// folder, `Temporal::RevectorizadoJunto` beside a document kept in place), held under its lock until it
// takes its final name, so that a start-up sweep tells it from the leftover of a stopped process; removed
// when the object goes unless it was placed.
tl::expected<TemporalPropio, std::string> reservar(const std::string& datos, bool en_biblioteca,
                                                   const std::string& carpeta) {
    auto hecho =
        crear_temporal(datos, en_biblioteca ? Temporal::Revectorizado : Temporal::RevectorizadoJunto, 0666, carpeta);
    if (!hecho)
        return tl::unexpected(hecho.error());
    return std::move(*hecho);
}

// Whether a failed placing still put the file at its name: only the flush of the folder came after the rename.
bool colocado_pese_a(const base::FileError& error) {
    return error.step == "fsync folder";
}

// Gives a copy of digest `id` beside the user's document the first free name among "{base} ({space}).qorv",
// "{base} ({space}) 2.qorv", ..., never replacing a file. Each name is noted (`anotar_copia`) before it is
// taken, so that a stop leaves a record of the copy it placed; a failure forgets the note. The name taken, or
// the I/O error's text.
tl::expected<std::string, std::string> nombrar_copia(TemporalPropio& reservado, const std::string& datos,
                                                     const std::string& id, NotaCopia nota, const std::string& carpeta,
                                                     const std::string& base, const std::string& espacio) {
    for (std::uint64_t k = 1; k <= kMaxNumeroCopia; ++k) {
        const std::string nombre = nombre_de_copia(base, espacio, k);
        const std::string ruta = carpeta + "/" + nombre;
        struct stat st {};
        if (::lstat(ruta.c_str(), &st) == 0)
            continue;  // taken already: passed over without a note
        nota.ruta = ruta;
        if (auto anotada = anotar_copia(datos, id, nota); !anotada)
            return tl::unexpected(anotada.error());
        base::test_control::step("revectorizar: anotado");
        auto hecho = reservado.commit_new(ruta);
        if (hecho || colocado_pese_a(hecho.error()))
            return nombre;
        if (hecho.error().err != EEXIST) {
            olvidar_copia(datos, id);
            return tl::unexpected(texto_error_io_en(hecho.error().err, carpeta));
        }
    }
    olvidar_copia(datos, id);
    return tl::unexpected(base::os_error_text(EEXIST));
}

// The copy beside the document that an earlier run of this very re-vectorisation placed and noted, when its note
// still waits (a stop came before the save, and the library has not been known whole at a start since, so the
// note could not be settled): its path, when the note proves it the copy that run made, as a start would before
// removing it (made from entry `origen`, of the copy form in `carpeta`, reached without links, a regular file
// with the noted identity, size and modification time, the file the record of its reserved name proves, and
// the bytes of digest `id`). Taking it, rather than placing a second copy whose note would replace this one,
// leaves no copy of the program's that no note or entry accounts for.
std::optional<std::string> copia_que_espera(const std::string& datos, const std::string& id, const std::string& carpeta,
                                            const Entrada& origen) {
    const std::optional<std::string> texto = leer_nota(ruta_nota_copia(datos, id));
    const std::optional<NotaCopia> nota = texto ? leer_nota_copia(*texto) : std::nullopt;
    if (!nota || nota->origen != origen.id || base::folder_of(nota->ruta) != carpeta)
        return std::nullopt;
    const std::string nombre = nota->ruta.substr(nota->ruta.rfind('/') + 1);
    if (!es_nombre_de_copia(nombre, origen.nombre))
        return std::nullopt;
    auto fd_carpeta = abrir_carpeta_sin_enlaces(carpeta);
    if (!fd_carpeta)
        return std::nullopt;
    const base::Descriptor fd(
        ::openat(fd_carpeta->get(), nombre.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || huella_de(st) != nota->huella ||
        !copia_probada_por_registro(datos, fd.get(), carpeta, *nota))
        return std::nullopt;
    auto sha = sha256_descriptor(fd.get());
    if (!sha || *sha != id)
        return std::nullopt;
    return nota->ruta;
}

// The folder of a path; the data folder for a path without one.
std::string carpeta_de(const std::string& ruta, const std::string& datos) {
    const auto barra = ruta.rfind('/');
    if (barra == std::string::npos)
        return datos;
    return barra == 0 ? std::string("/") : ruta.substr(0, barra);
}

// The position of the first entry with exactly this id.
std::optional<std::size_t> posicion_entrada(const std::vector<Entrada>& entradas, std::string_view id) {
    for (std::size_t i = 0; i < entradas.size(); ++i)
        if (entradas[i].id == id)
            return i;
    return std::nullopt;
}

// The entry's title for the engine: the metadata member "title" when it is text.
std::optional<std::string> titulo_de(const qorv::Document& documento) {
    if (const Json* t = base::find_member(documento.metadata, "title"); t != nullptr && t->is_string())
        return t->get<std::string>();
    return std::nullopt;
}

// A name's base as one file name: a "/" in an entry's display name would place the copy in another folder.
std::string sin_barras(std::string nombre) {
    std::replace(nombre.begin(), nombre.end(), '/', '-');
    return nombre;
}

// The name without its trailing ".qorv" endings.
std::string sin_qorv(std::string_view nombre) {
    while (nombre.ends_with(".qorv"))
        nombre.remove_suffix(5);
    return std::string(nombre);
}

// The failed answer with this text.
Resultado fallo(std::string texto) {
    return tl::unexpected(std::move(texto));
}

}  // namespace

std::string nombre_fichero_seguro(std::string_view id) {
    std::string out(id);
    std::replace(out.begin(), out.end(), ':', '-');
    std::replace(out.begin(), out.end(), '/', '-');
    return out;
}

std::string base_nombre(std::string_view nombre) {
    while (nombre.ends_with(".gz"))
        nombre.remove_suffix(3);
    return sin_qorv(nombre);
}

std::string base_de_copia(std::string_view nombre) {
    return sin_barras(base_nombre(nombre));
}

std::string nombre_de_copia(std::string_view base, std::string_view espacio, std::uint64_t k) {
    return k == 1 ? fmt::format("{} ({}).qorv", base, espacio) : fmt::format("{} ({}) {}.qorv", base, espacio, k);
}

bool es_nombre_de_copia(std::string_view nombre, std::string_view nombre_origen) {
    const std::string inicio = base_de_copia(nombre_origen) + " (";
    if (!nombre.starts_with(inicio) || !nombre.ends_with(".qorv") || nombre.find('/') != std::string_view::npos)
        return false;
    nombre.remove_prefix(inicio.size());
    nombre.remove_suffix(5);
    // "{espacio})" or "{espacio}) {k}" with 2 <= k <= kMaxNumeroCopia written without leading zeros.
    if (nombre.ends_with(')'))
        return nombre.size() > 1;
    const std::size_t blanco = nombre.rfind(") ");
    if (blanco == std::string_view::npos || blanco == 0)
        return false;
    const std::string_view numero = nombre.substr(blanco + 2);
    std::uint64_t k = 0;
    const auto [fin, error] = std::from_chars(numero.data(), numero.data() + numero.size(), k);
    return error == std::errc() && fin == numero.data() + numero.size() && !numero.starts_with('0') && k >= 2 &&
           k <= kMaxNumeroCopia;
}

namespace {

// What the first step finds and every later step reads: the entry as it was, its document's path, the new
// space, and where the new file is written.
struct Pedido {
    Entrada entrada;             // the entry as found at the start
    std::string ruta_doc;        // its document's path
    qorv::Space espacio;         // the new space, `created` set
    bool mismo_fichero = false;  // `destino` "fichero": the document's own file and entry are replaced
    bool en_biblioteca = false;  // the document lies in the library folder (the entry has no `ruta`)
    std::string ficheros;        // the library folder
    std::string carpeta;         // the folder the new file is written in
    std::uint64_t total = 0;     // fragments of the document
};

// The document as read under its lock: its fragments, a format-5.0 writer of it, and its title.
struct Leido {
    std::vector<qorv::Fragment> fragmentos;
    std::optional<qorv::Writer> writer;
    std::optional<std::string> titulo;
};

// The new file, written, valid and hashed, still under the name this call reserved.
struct Nuevo {
    TemporalPropio reservado;
    std::string id;       // its SHA-256
    qorv::Reader lector;  // the file read as it will be entered (it follows the file through its rename)
    std::uint64_t bytes = 0;
};

// Step "space, entry, document". Holds the library lock only to find the entry, then the document's lock only
// to read its fragments and make a writer of it. Nothing on disk changes.
tl::expected<std::pair<Pedido, Leido>, std::string> leer_origen(Estado& estado, const std::string& id,
                                                                const OpcionesRevectorizar& opciones) {
    Pedido pedido;
    pedido.mismo_fichero = opciones.destino == "fichero";
    std::optional<qorv::Space> espacio = espacio_para_motor(estado, opciones.motor, opciones.dims);
    if (!espacio)
        return tl::unexpected(std::string(kSinModelo));
    const auto reloj = ganchos::reloj;
    espacio->created = reloj ? reloj() : qorv::now_timestamp();
    pedido.espacio = std::move(*espacio);
    {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        const auto pos = posicion_entrada(biblioteca->entradas, id);
        if (!pos)
            return tl::unexpected(std::string(kNoEsta));
        pedido.entrada = biblioteca->entradas[*pos];
        auto ruta = ruta_documento(*biblioteca, pedido.entrada);
        if (!ruta)
            return tl::unexpected(ruta.error());
        pedido.ruta_doc = std::move(*ruta);
    }
    pedido.ficheros = estado.datos + "/" + std::string(kCarpetaFicheros);
    pedido.en_biblioteca = !pedido.entrada.ruta.has_value();
    pedido.carpeta = pedido.en_biblioteca ? pedido.ficheros : carpeta_de(pedido.ruta_doc, estado.datos);

    auto doc = obtener_documento(estado, id);
    if (!doc)
        return tl::unexpected(doc.error());
    Leido leido;
    {
        auto bd = tomar((*doc)->bd, "documento");
        auto f = bd->fragments();
        if (!f)
            return tl::unexpected(f.error().to_string());
        leido.fragmentos = std::move(*f);
        auto w = qorv::Writer::from_reader(*bd);
        if (!w)
            return tl::unexpected(w.error().to_string());
        leido.writer.emplace(std::move(*w));
    }
    leido.titulo = titulo_de((*doc)->documento);
    pedido.total = leido.fragmentos.size();
    return std::pair{std::move(pedido), std::move(leido)};
}

// Step "embed": the space put into the writer (a space the document already has is replaced together with
// its vectors) and the fragments embedded batch by batch, each batch announced first. No lock is held and
// nothing on disk changes.
tl::expected<void, std::string> vectorizar(Estado& estado, const OpcionesRevectorizar& opciones, const Pedido& pedido,
                                           Leido& leido, Canal& canal) {
    if (auto puesto = leido.writer->replace_space(pedido.espacio); !puesto)
        return tl::unexpected(puesto.error().to_string());
    const std::vector<qorv::Fragment>& fragmentos = leido.fragmentos;
    const std::size_t lote = opciones.motor == "gemini" ? 64 : 16;
    for (std::size_t desde = 0; desde < fragmentos.size(); desde += lote) {
        emitir_progreso(canal, Progreso{"vectores", desde, pedido.total, std::nullopt});
        const std::size_t hasta = std::min(fragmentos.size(), desde + lote);
        std::vector<std::string> textos;
        for (std::size_t i = desde; i < hasta; ++i)
            textos.push_back(fragmentos[i].text);
        auto vectores = vectorizar_textos(estado, opciones.motor, textos, leido.titulo, opciones.dims);
        if (!vectores)
            return tl::unexpected(vectores.error());
        for (std::size_t i = desde; i < hasta && i - desde < vectores->size(); ++i) {
            auto puesto = leido.writer->add_vector(qorv::Target::Fragment, fragmentos[i].id, pedido.espacio.id,
                                                   (*vectores)[i - desde]);
            if (!puesto)
                return tl::unexpected(puesto.error().to_string());
        }
    }
    return {};
}

// Step "write, validate, hash": the writer saved into a file of this call's own in the new file's folder,
// validated, hashed, opened and measured. No lock is held. The file stays under its reserved name: whatever
// fails here, or later before it is placed, removes it.
tl::expected<Nuevo, std::string> escribir_nuevo(const std::string& datos, const Pedido& pedido, Leido& leido) {
    std::optional<TemporalPropio> reservado;
    if (auto hecho = reservar(datos, pedido.en_biblioteca, pedido.carpeta); hecho)
        reservado.emplace(std::move(*hecho));
    else
        return tl::unexpected(hecho.error());
    // The journal SQLite keeps beside the file while it writes it is made by the reservation, and recorded.
    const qorv::CompanionHook companero = [&](const std::string& ruta) { return reservado->hacer_companero(ruta); };
    if (auto guardado = leido.writer->save_to(reservado->fichero(), companero); !guardado) {
        // A folder that is full is named as every write names it, with the room it has once the partial file
        // is gone (the reserved file goes now, not when the answer is returned).
        if (const int err = guardado.error().no_space_error(); err != 0) {
            reservado.reset();
            return tl::unexpected(texto_error_io_en(err, pedido.carpeta));
        }
        return tl::unexpected(guardado.error().to_string());
    }
    leido.writer.reset();

    const qorv::ValidationReport informe = qorv::validate_file(reservado->path());
    // A folder unfit for the check's working copy says nothing of the new file: the folder is named instead,
    // with its fault.
    if (!informe.not_run.empty()) {
        const qorv::UnfitFolder& carpeta = informe.not_run.front().folder;
        return tl::unexpected(texto_error_io_en(carpeta.err, carpeta.folder));
    }
    if (!informe.valid) {
        std::vector<std::string> codigos;
        for (const auto& e : informe.errors)
            codigos.push_back(e.code);
        return tl::unexpected(fmt::format("{}{}", kNoValido, fmt::join(codigos, ", ")));
    }
    auto sha = sha256_fichero(reservado->path());
    if (!sha)
        return tl::unexpected(sha.error());
    auto lector = qorv::Reader::open(reservado->path());
    if (!lector)
        return tl::unexpected(lector.error().to_string());
    struct stat st {};
    if (::fstat(reservado->fd(), &st) != 0)
        return tl::unexpected(base::os_error_text(errno));
    return Nuevo{std::move(*reservado), std::move(*sha), std::move(*lector), static_cast<std::uint64_t>(st.st_size)};
}

// Step "place a copy". Called with the library lock held, which stays held to the answer. A copy whose id an
// entry already has adds nothing: the answer is that entry. Otherwise the copy's path is noted, the file takes
// its final name (in the library folder by its digest, or beside the user's document under a name no file
// has), the entry goes in front, the library is saved and the note goes. A failure after the file was placed
// removes it and the entry; a stop leaves the note, by which the next start takes away a copy no entry names.
// So the saved library never names a missing file and no copy stays that no entry names.
tl::expected<Entrada, std::string> colocar_copia(Biblioteca& biblioteca, const Pedido& pedido, Nuevo& nuevo) {
    auto& entradas = biblioteca.entradas;
    const std::string& datos = biblioteca.datos;
    if (const auto pos = posicion_entrada(entradas, nuevo.id))
        return entradas[*pos];
    std::string nombre;
    std::string colocado;
    bool reusada = false;  // the copy an earlier run left, noted, is the one entered
    // What ties the note to this copy alone: the reserved file's random part, and its identity, size and
    // modification time, which the finished copy keeps through its rename.
    NotaCopia nota;
    nota.azar = std::string(nuevo.reservado.azar());
    nota.origen = pedido.entrada.id;
    struct stat st {};
    if (::fstat(nuevo.reservado.fd(), &st) != 0)
        return tl::unexpected(base::os_error_text(errno));
    nota.huella = huella_de(st);
    if (pedido.en_biblioteca) {
        colocado = fmt::format("{}/{}.qorv", pedido.ficheros, nuevo.id);
        nota.ruta = colocado;
        if (auto anotada = anotar_copia(datos, nuevo.id, nota); !anotada)
            return tl::unexpected(anotada.error());
        base::test_control::step("revectorizar: anotado");
        if (auto hecho = nuevo.reservado.commit(colocado); !hecho && !colocado_pese_a(hecho.error())) {
            olvidar_copia(datos, nuevo.id);
            return tl::unexpected(texto_error_io_en(hecho.error().err, pedido.ficheros));
        }
        nombre = fmt::format("{} ({}).qorv", sin_qorv(pedido.entrada.nombre), pedido.espacio.id);
    } else if (auto previa = copia_que_espera(datos, nuevo.id, pedido.carpeta, pedido.entrada)) {
        // The reserved file goes with `nuevo`; the earlier copy, with its note, is the one entered.
        colocado = *previa;
        nombre = colocado.substr(colocado.rfind('/') + 1);
        reusada = true;
    } else {
        auto tomado = nombrar_copia(nuevo.reservado, datos, nuevo.id, nota, pedido.carpeta,
                                    base_de_copia(pedido.entrada.nombre), nombre_fichero_seguro(pedido.espacio.id));
        if (!tomado)
            return tl::unexpected(tomado.error());
        nombre = *tomado;
        colocado = pedido.carpeta + "/" + nombre;
    }
    base::test_control::step("revectorizar: colocado");
    // No entry holds the new id (checked under this hold of the lock): on failure the placed file goes. An
    // earlier copy taken again stays as it was found, its note waiting.
    const auto deshacer = [&] {
        if (reusada)
            return;
        ::unlink(colocado.c_str());
        olvidar_copia(datos, nuevo.id);
    };
    const std::optional<std::string> ruta_nueva =
        pedido.en_biblioteca ? std::nullopt : std::optional<std::string>(base::lossy_utf8(colocado));
    auto hecha = entrada_desde_documento(nuevo.id, nombre, nuevo.bytes, ruta_nueva, nuevo.lector, nullptr);
    if (!hecha) {
        deshacer();
        return tl::unexpected(hecha.error().to_string());
    }
    entradas.insert(entradas.begin(), *hecha);
    if (auto guardada = guardar_biblioteca(biblioteca); !guardada) {
        entradas.erase(entradas.begin());
        deshacer();
        return tl::unexpected(guardada.error());
    }
    base::test_control::step("revectorizar: guardado");
    olvidar_copia(datos, nuevo.id);
    return std::move(*hecha);
}

// The entry that replaces the old one in a rewrite, and where it goes.
struct Reescritura {
    std::size_t pos = 0;  // the old entry's position
    Entrada previa;       // the old entry
    Entrada nueva;        // the entry of the new file, keeping the old one's name, times and place
};

// Called with the library lock held. The entry may have left the library meanwhile: nothing takes its place
// and no other entry is touched. The library never holds one id twice: a rewrite whose bytes another entry
// already has (a copy made earlier can have exactly these bytes) is refused before anything changes, rather
// than merged into that entry: a merge would have to choose between two sets of notes and collections, a
// refusal loses none.
tl::expected<Reescritura, std::string> preparar_reescritura(const Biblioteca& biblioteca, const std::string& id,
                                                            const Pedido& pedido, const Nuevo& nuevo) {
    const auto& entradas = biblioteca.entradas;
    const auto pos = posicion_entrada(entradas, id);
    if (!pos)
        return tl::unexpected(std::string(kNoEsta));
    Reescritura r;
    r.pos = *pos;
    r.previa = entradas[*pos];
    if (nuevo.id != id) {
        if (const auto otra = posicion_entrada(entradas, nuevo.id))
            return tl::unexpected(fmt::format("{}{}", kYaEnBiblioteca, base::clipped(entradas[*otra].nombre)));
    }
    const std::optional<std::string> ruta_nueva =
        pedido.en_biblioteca ? std::nullopt : std::optional<std::string>(base::lossy_utf8(pedido.ruta_doc));
    auto hecha = entrada_desde_documento(nuevo.id, r.previa.nombre, nuevo.bytes, ruta_nueva, nuevo.lector, &r.previa);
    if (!hecha)
        return tl::unexpected(hecha.error().to_string());
    r.nueva = std::move(*hecha);
    return r;
}

// While the library that stood before this start is not known whole, that library may name the old id too: a
// rewrite is then kept as a removal of it (see `Biblioteca::quitadas`), so that the library put back lists the
// document once, under the id the answer gave. What `quitadas` held before, for a failed save to put back.
std::vector<std::string> quitar_previa(Biblioteca& biblioteca, const Reescritura& r) {
    std::vector<std::string> antes = biblioteca.quitadas;
    if (biblioteca.interina && r.previa.id != r.nueva.id) {
        std::erase(biblioteca.quitadas, r.nueva.id);
        if (std::find(biblioteca.quitadas.begin(), biblioteca.quitadas.end(), r.previa.id) == biblioteca.quitadas.end())
            biblioteca.quitadas.push_back(r.previa.id);
    }
    return antes;
}

// Step "rewrite in place", over the user's own document. Called with the library lock held. An error means
// the document is as it was: first the note that lets a stopped process put the entry right, then the
// library's new text written and flushed beside its file, and only then the rename over the document; after
// it only the library's rename remains, which needs no space. Should even that fail, the document already
// holds the new content and the answer is the new entry: the note stays, so the library file is put right at
// the next start (or when the path is imported again). The notes beside the document stay where they are.
tl::expected<Entrada, std::string> reescribir_en_su_sitio(Biblioteca& biblioteca, const Pedido& pedido, Nuevo& nuevo,
                                                          const Reescritura& r) {
    const std::string& datos = biblioteca.datos;
    if (auto anotada = anotar_reescritura(datos, r.previa); !anotada)
        return tl::unexpected(anotada.error());
    base::test_control::step("revectorizar: anotado");
    biblioteca.entradas[r.pos] = r.nueva;
    const std::vector<std::string> quitadas_antes = quitar_previa(biblioteca, r);
    auto preparado = preparar_guardado(biblioteca);
    if (!preparado) {
        biblioteca.entradas[r.pos] = r.previa;
        biblioteca.quitadas = quitadas_antes;
        olvidar_reescritura(datos, r.previa.id);
        return tl::unexpected(preparado.error());
    }
    if (auto hecho = nuevo.reservado.commit(pedido.ruta_doc); !hecho && !colocado_pese_a(hecho.error())) {
        biblioteca.entradas[r.pos] = r.previa;
        biblioteca.quitadas = quitadas_antes;
        olvidar_reescritura(datos, r.previa.id);
        return tl::unexpected(texto_error_io_en(hecho.error().err, pedido.carpeta));
    }
    base::test_control::step("revectorizar: colocado");
    if (auto guardada = preparado->colocar(); !guardada)
        return r.nueva;
    base::test_control::step("revectorizar: guardado");
    olvidar_reescritura(datos, r.previa.id);
    return r.nueva;
}

// The entry's notes given a second name in the same folder (a hard link made at the notes' temporary name,
// placed later by a rename): no byte is copied, so the time under the library lock does not grow with the notes'
// size, holes and all, and they take no more room. Until `colocar` the name they will have is not theirs; the
// temporary name goes with the object unless it was placed.
class NotasEnlazadas {
public:
    // Links the notes at `antes` (a regular file reached without a link) to the temporary of `despues`; none
    // when there are no notes, the I/O error's text when the link cannot be made.
    static tl::expected<std::optional<NotasEnlazadas>, std::string> enlazar(const std::string& antes,
                                                                            const std::string& despues) {
        auto notas = base::open_regular(antes, base::Links::refuse);
        if (!notas) {
            if (notas.error() == ENOENT)
                return std::optional<NotasEnlazadas>();
            return tl::unexpected(base::os_error_text(notas.error()));
        }
        const std::string temporal = ruta_temporal(despues);
        // A leftover at the temporary name is no one's (the library lock is held): it gives way.
        ::unlink(temporal.c_str());
        if (::link(antes.c_str(), temporal.c_str()) != 0)
            return tl::unexpected(texto_error_io_en(errno, base::folder_of(despues)));
        NotasEnlazadas enlazadas(std::move(*notas), temporal);
        // The old name must still have led to the file opened: else the link is not of the notes.
        struct stat abierta {};
        struct stat enlazada {};
        if (::fstat(enlazadas.fd_.get(), &abierta) != 0 || ::lstat(temporal.c_str(), &enlazada) != 0 ||
            abierta.st_dev != enlazada.st_dev || abierta.st_ino != enlazada.st_ino)
            return tl::unexpected(base::os_error_text(ESTALE));
        return std::optional<NotasEnlazadas>(std::move(enlazadas));
    }

    NotasEnlazadas(NotasEnlazadas&& otra) noexcept
        : fd_(std::move(otra.fd_)), temporal_(std::exchange(otra.temporal_, std::string())) {}
    NotasEnlazadas& operator=(NotasEnlazadas&&) = delete;
    ~NotasEnlazadas() {
        if (!temporal_.empty())
            ::unlink(temporal_.c_str());
    }

    // The notes' descriptor (their identity, size and time are those of the old name too).
    int fd() const { return fd_.get(); }

    // Renames the temporary name to `despues` and flushes the folder; the I/O error's text on failure.
    tl::expected<void, std::string> colocar(const std::string& despues) {
        if (::rename(temporal_.c_str(), despues.c_str()) != 0)
            return tl::unexpected(texto_error_io_en(errno, base::folder_of(despues)));
        temporal_.clear();
        base::fsync_folder(base::folder_of(despues));
        return {};
    }

private:
    NotasEnlazadas(base::Descriptor fd, std::string temporal) : fd_(std::move(fd)), temporal_(std::move(temporal)) {}

    base::Descriptor fd_;
    std::string temporal_;  // "" once placed
};

// Step "rewrite in the library folder". Called with the library lock held. The new file beside the old one,
// the notes given the new name too (a link, never a copy nor a move), the library saved naming the new file,
// and only then the old file and the old name of the notes removed. A stop at any step leaves the saved library
// naming a file that exists, with its notes; a failed save removes what this step made. Before the new file
// takes its name, a note records both sides with their identities (the notes' new name made and held, not yet
// placed), so that the next start finishes a step whose save happened (the old names go) or undoes one whose
// save did not (the new ones go): the notes keep one name either way. While the library that stood before this
// start is not known whole, that library may name the old copy too (put back, it must open with its notes), so
// nothing of the old side goes, as with a removal: the old file and the notes' old name stay, and the note
// proves only the new side, so that no start removes the old one; once the library is known whole and nothing
// names them, they are moved into "recuperados", never deleted.
tl::expected<Entrada, std::string> reescribir_en_biblioteca(Biblioteca& biblioteca, const Pedido& pedido, Nuevo& nuevo,
                                                            const Reescritura& r) {
    const std::string& datos = biblioteca.datos;
    const std::string colocado = fmt::format("{}/{}.qorv", pedido.ficheros, nuevo.id);
    const bool otro_fichero = colocado != pedido.ruta_doc;
    const bool conservar_previa = biblioteca.interina;
    auto anotaciones_antes = ruta_anotaciones(biblioteca, r.previa);
    auto anotaciones_despues = ruta_anotaciones(biblioteca, r.nueva);
    std::optional<NotasEnlazadas> notas_nuevas;
    std::optional<Paso> paso;
    if (otro_fichero) {
        if (anotaciones_antes && anotaciones_despues && *anotaciones_antes != *anotaciones_despues) {
            // Notes are never dropped, nor copied: a sparse file of gigabytes would be written out in full while
            // every library command waits.
            auto enlazadas = NotasEnlazadas::enlazar(*anotaciones_antes, *anotaciones_despues);
            if (!enlazadas)
                return tl::unexpected(enlazadas.error());
            if (*enlazadas)
                notas_nuevas.emplace(std::move(**enlazadas));
        }
        base::test_control::step("revectorizar: notas enlazadas");
        Paso p{r.previa.id, nuevo.id, {}};
        const std::pair<int, const char*> nuevos[] = {{nuevo.reservado.fd(), ".qorv"},
                                                      {notas_nuevas ? notas_nuevas->fd() : -1, ".qorva.json"}};
        for (const auto& [fd, sufijo] : nuevos) {
            if (fd < 0)
                continue;
            if (int err = anotar_descriptor(p, nuevo.id + sufijo, fd); err != 0)
                return tl::unexpected(base::os_error_text(err));
        }
        if (!conservar_previa) {
            for (const char* sufijo : {".qorv", ".qorva.json"})
                anotar_fichero(datos, p, r.previa.id + sufijo);
        }
        if (auto anotado = anotar_paso(datos, p); !anotado)
            return tl::unexpected(anotado.error());
        paso = std::move(p);
    }
    // What this step made goes, and its note with it: the library in memory and on disk names the old files.
    const auto deshacer = [&](bool colocados) {
        if (colocados && otro_fichero) {
            ::unlink(colocado.c_str());
            if (notas_nuevas)
                ::unlink(anotaciones_despues->c_str());
        }
        if (paso)
            olvidar_paso(datos, *paso);
    };
    if (auto hecho = nuevo.reservado.commit(colocado); !hecho && !colocado_pese_a(hecho.error())) {
        deshacer(false);
        return tl::unexpected(texto_error_io_en(hecho.error().err, pedido.ficheros));
    }
    base::test_control::step("revectorizar: colocado");
    if (notas_nuevas) {
        if (auto hecho = notas_nuevas->colocar(*anotaciones_despues); !hecho) {
            ::unlink(colocado.c_str());
            if (paso)
                olvidar_paso(datos, *paso);
            return tl::unexpected(hecho.error());
        }
    }
    base::test_control::step("revectorizar: notas");
    biblioteca.entradas[r.pos] = r.nueva;
    const std::vector<std::string> quitadas_antes = quitar_previa(biblioteca, r);
    if (auto guardada = guardar_biblioteca(biblioteca); !guardada) {
        biblioteca.entradas[r.pos] = r.previa;
        biblioteca.quitadas = quitadas_antes;
        deshacer(true);
        return tl::unexpected(guardada.error());
    }
    base::test_control::step("revectorizar: guardado");
    if (otro_fichero && !conservar_previa) {
        ::unlink(pedido.ruta_doc.c_str());
        if (notas_nuevas)
            ::unlink(anotaciones_antes->c_str());
    }
    if (paso)
        olvidar_paso(datos, *paso);
    return r.nueva;
}

}  // namespace

// The driver: read, embed, write; then, under the library lock, the step that gives the new file its place
// and the library its entry. Every step before the lock leaves the disk as it was (the reserved file goes).
Resultado revectorizar_bloqueante(Estado& estado, const std::string& id, const OpcionesRevectorizar& opciones,
                                  Canal& canal) {
    // An unbounded count would let the test embedder allocate without limit and does not fit a space.
    if (opciones.dims < 1 || opciones.dims > kMaxDims)
        return fallo(fmt::format("Dimensiones no válidas: {}.", opciones.dims));
    auto origen = leer_origen(estado, id, opciones);
    if (!origen)
        return fallo(origen.error());
    auto& [pedido, leido] = *origen;
    if (auto hecho = vectorizar(estado, opciones, pedido, leido, canal); !hecho)
        return fallo(hecho.error());
    emitir_progreso(canal, Progreso{"escribir", pedido.total, pedido.total, std::nullopt});
    auto nuevo = escribir_nuevo(estado.datos, pedido, leido);
    if (!nuevo)
        return fallo(nuevo.error());

    if (pedido.mismo_fichero)
        cerrar_documento(estado, id);
    // From here to the answer the library stays locked: the file takes its final name, the entry follows and
    // the library is saved, in an order that leaves the library file naming, at every instant, files that
    // exist, each with its notes; a failed save puts the library in memory back as its file holds it.
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    tl::expected<Entrada, std::string> entrada = tl::unexpected(std::string());
    if (!pedido.mismo_fichero) {
        entrada = colocar_copia(*biblioteca, pedido, *nuevo);
    } else if (auto r = preparar_reescritura(*biblioteca, id, pedido, *nuevo); !r) {
        entrada = tl::unexpected(std::move(r.error()));
    } else if (pedido.en_biblioteca) {
        entrada = reescribir_en_biblioteca(*biblioteca, pedido, *nuevo, *r);
    } else {
        entrada = reescribir_en_su_sitio(*biblioteca, pedido, *nuevo, *r);
    }
    if (!entrada)
        return fallo(entrada.error());
    emitir_progreso(canal, Progreso{"hecho", pedido.total, pedido.total, std::nullopt});
    return Valor(serializar_entrada(*entrada));
}

Resultado espacio_de_bloqueante(Estado& estado, const std::string& motor, std::uint64_t dims) {
    if (dims < 1 || dims > kMaxDims)
        return Valor(Json(nullptr));
    std::optional<qorv::Space> espacio = espacio_para_motor(estado, motor, dims);
    return Valor(espacio ? qorv::to_json(*espacio) : Json(nullptr));
}

}  // namespace vasmir
