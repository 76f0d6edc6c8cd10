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
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "qorv/reader.hpp"
#include "qorv/validate.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/vectorizar.hpp"

namespace vasmir {

namespace {

using base::Json;

constexpr std::string_view kNoEsta = "No está en la biblioteca.";
constexpr std::string_view kSinModelo = "No hay modelo de vectores descargado.";
constexpr std::string_view kNoValido = "El fichero revectorizado no es válido: ";

// The {n} of reserved names, shared by every call of the process.
std::atomic<std::uint64_t> g_reservas{0};

// A file in the destination's folder that this call alone created (".nuevo-{pid}-{n}.qorv", created
// exclusively and never through a link), removed when the object goes unless it took its final name. Another
// call, or the writer's own temporary next to it, can never share, replace or delete it.
class Reservado {
public:
    // Reserves the next free name in `carpeta`; the error is the I/O error's text.
    static tl::expected<Reservado, std::string> en(const std::string& carpeta) {
        for (int intento = 0; intento < 1000000; ++intento) {
            std::string ruta = fmt::format("{}/.nuevo-{}-{}.qorv", carpeta, ::getpid(), g_reservas.fetch_add(1));
            const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                return Reservado(std::move(ruta));
            }
            if (errno != EEXIST)
                return tl::unexpected(texto_error_io(errno));
        }
        return tl::unexpected(texto_error_io(EEXIST));
    }

    Reservado(Reservado&& otro) noexcept : ruta_(std::exchange(otro.ruta_, std::string())) {}
    Reservado& operator=(Reservado&&) = delete;
    ~Reservado() {
        if (!ruta_.empty())
            ::unlink(ruta_.c_str());
    }

    const std::string& ruta() const { return ruta_; }
    // The file took its final name: nothing to remove any more.
    void soltar() { ruta_.clear(); }

private:
    explicit Reservado(std::string ruta) : ruta_(std::move(ruta)) {}
    std::string ruta_;
};

// Renames without ever replacing a file: renameat2 with RENAME_NOREPLACE, or, where the file system does not
// take that flag, a hard link (which fails on an existing name) and the removal of the old name. 0 or errno.
int renombrar_sin_reemplazar(const std::string& origen, const std::string& destino) {
    if (::syscall(SYS_renameat2, AT_FDCWD, origen.c_str(), AT_FDCWD, destino.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(origen.c_str(), destino.c_str()) != 0)
        return errno;
    ::unlink(origen.c_str());
    return 0;
}

// Gives a copy beside the user's document the first free name among "{base} ({space}).qorv",
// "{base} ({space}) 2.qorv", ...; the name taken, or the I/O error's text.
tl::expected<std::string, std::string> nombrar_copia(const std::string& origen, const std::string& carpeta,
                                                     const std::string& base, const std::string& espacio) {
    for (std::uint64_t k = 1; k <= 100000; ++k) {
        const std::string nombre =
            k == 1 ? fmt::format("{} ({}).qorv", base, espacio) : fmt::format("{} ({}) {}.qorv", base, espacio, k);
        const int err = renombrar_sin_reemplazar(origen, carpeta + "/" + nombre);
        if (err == 0)
            return nombre;
        if (err != EEXIST)
            return tl::unexpected(texto_error_io(err));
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

// A file that has been given its final name: removed again when the command fails before its entry is in
// the library, unless it is the user's own document that it has already replaced, or a library-folder file
// that an entry with its id owns (same id, same bytes).
struct Colocado {
    std::string ruta;
    bool borrar_si_falla = true;

    // Removes the file when it must go; the caller holds the library lock.
    void deshacer(const Biblioteca& biblioteca, const std::string& id, bool en_carpeta_biblioteca) const {
        if (!borrar_si_falla)
            return;
        if (en_carpeta_biblioteca && posicion_entrada(biblioteca.entradas, id))
            return;
        ::unlink(ruta.c_str());
    }
};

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

    if (auto puesto = writer->put_space(*espacio); !puesto)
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
    auto reservado = Reservado::en(carpeta);
    if (!reservado)
        return fallo(reservado.error());
    if (auto guardado = writer->save(reservado->ruta()); !guardado)
        return fallo(guardado.error().to_string());
    writer.reset();

    const qorv::ValidationReport informe = qorv::validate_file(reservado->ruta());
    if (!informe.valid) {
        std::vector<std::string> codigos;
        for (const auto& e : informe.errors)
            codigos.push_back(e.code);
        return fallo(fmt::format("{}{}", kNoValido, fmt::join(codigos, ", ")));
    }
    auto sha = sha256_fichero(reservado->ruta());
    if (!sha)
        return fallo(sha.error());
    const std::string& nuevo_id = *sha;

    // A copy whose id an entry already has adds no second entry: the answer is that entry.
    auto entrada_existente = [&]() -> std::optional<Entrada> {
        if (mismo_fichero)
            return std::nullopt;
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        const auto pos = posicion_entrada(biblioteca->entradas, nuevo_id);
        return pos ? std::optional<Entrada>(biblioteca->entradas[*pos]) : std::nullopt;
    };
    if (auto existente = entrada_existente()) {
        emitir_progreso(canal, Progreso{"hecho", total, total, std::nullopt});
        return Valor(serializar_entrada(*existente));
    }

    // The final name.
    cerrar_documento(estado, id);
    Colocado colocado;
    std::string nombre;
    if (en_biblioteca || mismo_fichero) {
        colocado.ruta = en_biblioteca ? fmt::format("{}/{}.qorv", ficheros, nuevo_id) : ruta_doc;
        if (::rename(reservado->ruta().c_str(), colocado.ruta.c_str()) != 0)
            return fallo(texto_error_io(errno));
        // Over the user's own document the new file stays whatever follows: the old one is gone.
        colocado.borrar_si_falla = en_biblioteca;
        nombre = mismo_fichero ? entrada.nombre : fmt::format("{} ({}).qorv", sin_qorv(entrada.nombre), espacio->id);
    } else {
        auto tomado = nombrar_copia(reservado->ruta(), carpeta, sin_barras(base_nombre(entrada.nombre)),
                                    nombre_fichero_seguro(espacio->id));
        if (!tomado)
            return fallo(tomado.error());
        nombre = *tomado;
        colocado.ruta = carpeta + "/" + nombre;
    }
    reservado->soltar();

    // What fails from here on under the library lock removes the placed file when it must go.
    auto deshacer = [&](std::string texto) -> Resultado {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        colocado.deshacer(*biblioteca, nuevo_id, en_biblioteca);
        return fallo(std::move(texto));
    };
    auto lector = qorv::Reader::open(colocado.ruta);
    if (!lector)
        return deshacer(lector.error().to_string());
    struct stat st {};
    if (::stat(colocado.ruta.c_str(), &st) != 0)
        return deshacer(texto_error_io(errno));
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    const std::optional<std::string> ruta_nueva =
        en_biblioteca ? std::nullopt : std::optional<std::string>(base::lossy_utf8(colocado.ruta));

    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    Entrada nueva;
    if (mismo_fichero) {
        // The entry may have left the library meanwhile: nothing takes its place and no other entry is touched.
        const auto pos = posicion_entrada(biblioteca->entradas, id);
        if (!pos) {
            colocado.deshacer(*biblioteca, nuevo_id, en_biblioteca);
            return fallo(std::string(kNoEsta));
        }
        const Entrada previa = biblioteca->entradas[*pos];
        auto hecha = entrada_desde_documento(nuevo_id, previa.nombre, bytes, ruta_nueva, *lector, &previa);
        if (!hecha) {
            colocado.deshacer(*biblioteca, nuevo_id, en_biblioteca);
            return fallo(hecha.error().to_string());
        }
        nueva = std::move(*hecha);
        if (en_biblioteca) {
            auto anotaciones_antes = ruta_anotaciones(*biblioteca, previa);
            auto anotaciones_despues = ruta_anotaciones(*biblioteca, nueva);
            struct stat sa {};
            if (anotaciones_antes && anotaciones_despues && ::stat(anotaciones_antes->c_str(), &sa) == 0)
                ::rename(anotaciones_antes->c_str(), anotaciones_despues->c_str());
            if (ruta_doc != colocado.ruta)
                ::unlink(ruta_doc.c_str());
        }
        biblioteca->entradas[*pos] = nueva;
    } else {
        auto hecha = entrada_desde_documento(nuevo_id, nombre, bytes, ruta_nueva, *lector, nullptr);
        if (!hecha) {
            colocado.deshacer(*biblioteca, nuevo_id, en_biblioteca);
            return fallo(hecha.error().to_string());
        }
        if (const auto pos = posicion_entrada(biblioteca->entradas, nuevo_id)) {
            // Another call entered the same bytes meanwhile: its entry is the answer, and a copy of ours beside
            // the document goes.
            if (!en_biblioteca)
                ::unlink(colocado.ruta.c_str());
            emitir_progreso(canal, Progreso{"hecho", total, total, std::nullopt});
            return Valor(serializar_entrada(biblioteca->entradas[*pos]));
        }
        nueva = std::move(*hecha);
        biblioteca->entradas.insert(biblioteca->entradas.begin(), nueva);
    }
    if (auto guardada = guardar_biblioteca(*biblioteca); !guardada)
        return fallo(guardada.error());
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
