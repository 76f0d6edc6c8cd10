// The bodies of `revectorizar` and `espacio_de`: a document's fragments embedded into a new space, written to a
// file this call alone reserved, validated, hashed and given its final name (in the library folder, over the
// document, or as a copy beside it that never replaces a file), then entered in the library.
#include <algorithm>
#include <atomic>
#include <cerrno>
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

#include "base/durable_file.hpp"
#include "base/text.hpp"
#include "ficheros_io.hpp"
#include "qorv/reader.hpp"
#include "qorv/validate.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/importar.hpp"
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
        return tl::unexpected(texto_error_io(hecho.error()));
    return std::move(*hecho);
}

// Gives a copy beside the user's document the first free name among "{base} ({space}).qorv",
// "{base} ({space}) 2.qorv", ..., never replacing a file; the name taken, or the I/O error's text.
tl::expected<std::string, std::string> nombrar_copia(TemporalPropio& reservado, const std::string& carpeta,
                                                     const std::string& base, const std::string& espacio) {
    for (std::uint64_t k = 1; k <= 100000; ++k) {
        const std::string nombre =
            k == 1 ? fmt::format("{} ({}).qorv", base, espacio) : fmt::format("{} ({}) {}.qorv", base, espacio, k);
        auto hecho = reservado.commit_new(carpeta + "/" + nombre);
        if (hecho)
            return nombre;
        if (hecho.error().err != EEXIST)
            return tl::unexpected(texto_error_io(hecho.error().err));
    }
    return tl::unexpected(texto_error_io(EEXIST));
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

Resultado revectorizar_bloqueante(Estado& estado, const std::string& id, const OpcionesRevectorizar& opciones,
                                  Canal& canal) {
    // An unbounded count would let the test embedder allocate without limit and does not fit a space.
    if (opciones.dims < 1 || opciones.dims > kMaxDims)
        return fallo(fmt::format("Dimensiones no válidas: {}.", opciones.dims));
    const bool mismo_fichero = opciones.destino == "fichero";

    // The space.
    std::optional<qorv::Space> espacio = espacio_para_motor(estado, opciones.motor, opciones.dims);
    if (!espacio)
        return fallo(std::string(kSinModelo));
    espacio->created = qorv::now_timestamp();

    // The entry and its document's path.
    Entrada entrada;
    std::string ruta_doc;
    {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        const auto pos = posicion_entrada(biblioteca->entradas, id);
        if (!pos)
            return fallo(std::string(kNoEsta));
        entrada = biblioteca->entradas[*pos];
        auto ruta = ruta_documento(*biblioteca, entrada);
        if (!ruta)
            return fallo(ruta.error());
        ruta_doc = std::move(*ruta);
    }

    // The document: its fragments and a format-5.0 writer of it, read under its lock.
    auto doc = obtener_documento(estado, id);
    if (!doc)
        return fallo(doc.error());
    std::vector<qorv::Fragment> fragmentos;
    std::optional<qorv::Writer> writer;
    {
        auto bd = tomar((*doc)->bd, "documento");
        auto f = bd->fragments();
        if (!f)
            return fallo(f.error().to_string());
        fragmentos = std::move(*f);
        auto w = qorv::Writer::from_reader(*bd);
        if (!w)
            return fallo(w.error().to_string());
        writer.emplace(std::move(*w));
    }
    const std::optional<std::string> titulo = titulo_de((*doc)->documento);
    doc->reset();

    // A space the document already has is replaced together with its vectors.
    if (auto puesto = writer->replace_space(*espacio); !puesto)
        return fallo(puesto.error().to_string());

    // The vectors, batch by batch.
    const std::uint64_t total = fragmentos.size();
    const std::size_t lote = opciones.motor == "gemini" ? 64 : 16;
    for (std::size_t desde = 0; desde < fragmentos.size(); desde += lote) {
        emitir_progreso(canal, Progreso{"vectores", desde, total, std::nullopt});
        const std::size_t hasta = std::min(fragmentos.size(), desde + lote);
        std::vector<std::string> textos;
        for (std::size_t i = desde; i < hasta; ++i)
            textos.push_back(fragmentos[i].text);
        auto vectores = vectorizar_textos(estado, opciones.motor, textos, titulo, opciones.dims);
        if (!vectores)
            return fallo(vectores.error());
        for (std::size_t i = desde; i < hasta && i - desde < vectores->size(); ++i) {
            auto puesto =
                writer->add_vector(qorv::Target::Fragment, fragmentos[i].id, espacio->id, (*vectores)[i - desde]);
            if (!puesto)
                return fallo(puesto.error().to_string());
        }
    }
    emitir_progreso(canal, Progreso{"escribir", total, total, std::nullopt});

    // The write, into a file of this call's own in the destination's folder.
    const std::string ficheros = estado.datos + "/" + std::string(kCarpetaFicheros);
    const bool en_biblioteca = !entrada.ruta.has_value();
    const std::string carpeta = en_biblioteca ? ficheros : carpeta_de(ruta_doc, estado.datos);
    auto reservado = reservar(estado.datos, en_biblioteca, carpeta);
    if (!reservado)
        return fallo(reservado.error());
    if (auto guardado = writer->save_to(reservado->fichero()); !guardado)
        return fallo(guardado.error().to_string());
    writer.reset();

    const qorv::ValidationReport informe = qorv::validate_file(reservado->path());
    if (!informe.valid) {
        std::vector<std::string> codigos;
        for (const auto& e : informe.errors)
            codigos.push_back(e.code);
        return fallo(fmt::format("{}{}", kNoValido, fmt::join(codigos, ", ")));
    }
    auto sha = sha256_fichero(reservado->path());
    if (!sha)
        return fallo(sha.error());
    const std::string nuevo_id = *sha;
    // The new file read as it will be entered (the reader follows the file through its rename).
    auto lector = qorv::Reader::open(reservado->path());
    if (!lector)
        return fallo(lector.error().to_string());
    struct stat st {};
    if (::fstat(reservado->fd(), &st) != 0)
        return fallo(texto_error_io(errno));
    const auto bytes = static_cast<std::uint64_t>(st.st_size);

    if (mismo_fichero)
        cerrar_documento(estado, id);
    // From here to the answer the library stays locked: the file takes its final name, the entry follows and
    // the library is saved, in an order that leaves the library file naming, at every instant, files that
    // exist, each with its notes; a failed save puts the library in memory back as its file holds it.
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto& entradas = biblioteca->entradas;

    if (!mismo_fichero) {
        // A copy whose id an entry already has adds no second entry: the answer is that entry.
        if (const auto pos = posicion_entrada(entradas, nuevo_id)) {
            emitir_progreso(canal, Progreso{"hecho", total, total, std::nullopt});
            return Valor(serializar_entrada(entradas[*pos]));
        }
        std::string nombre;
        std::string colocado;
        if (en_biblioteca) {
            colocado = fmt::format("{}/{}.qorv", ficheros, nuevo_id);
            if (auto hecho = reservado->commit(colocado); !hecho)
                return fallo(texto_error_io(hecho.error().err));
            nombre = fmt::format("{} ({}).qorv", sin_qorv(entrada.nombre), espacio->id);
        } else {
            auto tomado = nombrar_copia(*reservado, carpeta, sin_barras(base_nombre(entrada.nombre)),
                                        nombre_fichero_seguro(espacio->id));
            if (!tomado)
                return fallo(tomado.error());
            nombre = *tomado;
            colocado = carpeta + "/" + nombre;
        }
        ganchos::paso("revectorizar: colocado");
        // No entry holds the new id (checked under this hold of the lock): on failure the placed file goes.
        const std::optional<std::string> ruta_nueva =
            en_biblioteca ? std::nullopt : std::optional<std::string>(base::lossy_utf8(colocado));
        auto hecha = entrada_desde_documento(nuevo_id, nombre, bytes, ruta_nueva, *lector, nullptr);
        if (!hecha) {
            ::unlink(colocado.c_str());
            return fallo(hecha.error().to_string());
        }
        entradas.insert(entradas.begin(), *hecha);
        if (auto guardada = guardar_biblioteca(*biblioteca); !guardada) {
            entradas.erase(entradas.begin());
            ::unlink(colocado.c_str());
            return fallo(guardada.error());
        }
        emitir_progreso(canal, Progreso{"hecho", total, total, std::nullopt});
        return Valor(serializar_entrada(*hecha));
    }

    // The same file. The entry may have left the library meanwhile: nothing takes its place and no other
    // entry is touched.
    const auto pos = posicion_entrada(entradas, id);
    if (!pos)
        return fallo(std::string(kNoEsta));
    const Entrada previa = entradas[*pos];
    // The library never holds one id twice. A rewrite whose bytes another entry already has (a copy made
    // earlier can have exactly these bytes) is refused before anything changes, rather than merged into that
    // entry: a merge would have to choose between two sets of notes and collections, a refusal loses none.
    if (nuevo_id != id) {
        if (const auto otra = posicion_entrada(entradas, nuevo_id))
            return fallo(fmt::format("{}{}", kYaEnBiblioteca, entradas[*otra].nombre));
    }
    const std::optional<std::string> ruta_nueva =
        en_biblioteca ? std::nullopt : std::optional<std::string>(base::lossy_utf8(ruta_doc));
    auto hecha = entrada_desde_documento(nuevo_id, previa.nombre, bytes, ruta_nueva, *lector, &previa);
    if (!hecha)
        return fallo(hecha.error().to_string());
    const Entrada nueva = std::move(*hecha);

    if (!en_biblioteca) {
        // Over the user's own document: first the note that lets a stopped process put the entry right, then
        // the rename, then the library. A failed save keeps the note, so the entry is put right at the next
        // start (or when its path is imported again). The notes beside the document stay where they are.
        if (auto anotada = anotar_reescritura(estado.datos, previa); !anotada)
            return fallo(anotada.error());
        ganchos::paso("revectorizar: anotado");
        if (auto hecho = reservado->commit(ruta_doc); !hecho) {
            olvidar_reescritura(estado.datos, id);
            return fallo(texto_error_io(hecho.error().err));
        }
        ganchos::paso("revectorizar: colocado");
        entradas[*pos] = nueva;
        if (auto guardada = guardar_biblioteca(*biblioteca); !guardada) {
            entradas[*pos] = previa;
            return fallo(guardada.error());
        }
        ganchos::paso("revectorizar: guardado");
        olvidar_reescritura(estado.datos, id);
        emitir_progreso(canal, Progreso{"hecho", total, total, std::nullopt});
        return Valor(serializar_entrada(nueva));
    }

    // A document of the library folder: the new file beside the old one, the notes copied (never moved), the
    // library saved naming the new file, and only then the old file and its notes removed. A stop at any step
    // leaves the saved library naming a file that exists, with its notes.
    const std::string colocado = fmt::format("{}/{}.qorv", ficheros, nuevo_id);
    if (auto hecho = reservado->commit(colocado); !hecho)
        return fallo(texto_error_io(hecho.error().err));
    ganchos::paso("revectorizar: colocado");
    const bool otro_fichero = colocado != ruta_doc;
    auto anotaciones_antes = ruta_anotaciones(*biblioteca, previa);
    auto anotaciones_despues = ruta_anotaciones(*biblioteca, nueva);
    bool notas_copiadas = false;
    if (otro_fichero && anotaciones_antes && anotaciones_despues && *anotaciones_antes != *anotaciones_despues) {
        auto notas = leer_fichero_entero(*anotaciones_antes);
        if (notas) {
            if (auto escritas = escribir_atomico(*anotaciones_despues, *notas); !escritas) {
                ::unlink(colocado.c_str());
                return fallo(escritas.error());
            }
            notas_copiadas = true;
        } else if (notas.error() != ENOENT) {
            ::unlink(colocado.c_str());
            return fallo(texto_error_io(notas.error()));
        }
    }
    ganchos::paso("revectorizar: notas");
    entradas[*pos] = nueva;
    if (auto guardada = guardar_biblioteca(*biblioteca); !guardada) {
        entradas[*pos] = previa;
        if (otro_fichero) {
            ::unlink(colocado.c_str());
            if (notas_copiadas)
                ::unlink(anotaciones_despues->c_str());
        }
        return fallo(guardada.error());
    }
    ganchos::paso("revectorizar: guardado");
    if (otro_fichero) {
        ::unlink(ruta_doc.c_str());
        if (notas_copiadas)
            ::unlink(anotaciones_antes->c_str());
    }
    emitir_progreso(canal, Progreso{"hecho", total, total, std::nullopt});
    return Valor(serializar_entrada(nueva));
}

Resultado espacio_de_bloqueante(Estado& estado, const std::string& motor, std::uint64_t dims) {
    if (dims < 1 || dims > kMaxDims)
        return Valor(Json(nullptr));
    std::optional<qorv::Space> espacio = espacio_para_motor(estado, motor, dims);
    return Valor(espacio ? qorv::to_json(*espacio) : Json(nullptr));
}

}  // namespace vasmir
