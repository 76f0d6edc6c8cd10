// The library files: the JSON form of entries and collections, their strict readers, loading at start-up
// with a torn or invalid file set aside, and the atomic write of every library file.
#include "vasmir/biblioteca.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/durable_file.hpp"
#include "base/os_error.hpp"
#include "base/test_control.hpp"
#include "base/text.hpp"
#include "qorv/records.hpp"
#include "qorv/writer.hpp"

namespace vasmir {

namespace {

using qorv::describe_found;

// ---------------------------------------------------------------------------------------------------------
// Member decoders: each checks one JSON value against a member's type and stores it.

std::string mal_tipo(std::string_view clave, std::string_view esperado, const Json& v) {
    return fmt::format("member `{}`: expected {}, found {}", clave, esperado, describe_found(v));
}

tl::expected<void, std::string> texto(std::string_view clave, const Json& v, std::string& out) {
    if (!v.is_string())
        return tl::unexpected(mal_tipo(clave, "a string", v));
    out = v.get<std::string>();
    return {};
}

tl::expected<void, std::string> texto_opcional(std::string_view clave, const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string())
        return tl::unexpected(mal_tipo(clave, "a string or null", v));
    out = v.get<std::string>();
    return {};
}

// An integer that fits a signed 64-bit value; a number with a fraction or exponent is not an integer.
tl::expected<std::int64_t, std::string> entero(std::string_view clave, const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    }
    return tl::unexpected(mal_tipo(clave, "a signed 64-bit integer", v));
}

tl::expected<void, std::string> entero_opcional(std::string_view clave, const Json& v,
                                                std::optional<std::int64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    auto n = entero(clave, v);
    if (!n)
        return tl::unexpected(n.error());
    out = *n;
    return {};
}

tl::expected<void, std::string> textos(std::string_view clave, const Json& v, std::vector<std::string>& out) {
    if (!v.is_array())
        return tl::unexpected(mal_tipo(clave, "an array of strings", v));
    out.clear();
    out.reserve(v.size());
    for (const Json& e : v) {
        if (!e.is_string())
            return tl::unexpected(mal_tipo(clave, "an array of strings", e));
        out.push_back(e.get<std::string>());
    }
    return {};
}

// One member of a record: its key, whether it may be missing or null, and its decoder.
template <class T>
struct Miembro {
    std::string_view clave;
    bool opcional;
    std::function<tl::expected<void, std::string>(const Json&, T&)> leer;
};

const std::vector<Miembro<Entrada>>& miembros_entrada() {
    using R = tl::expected<void, std::string>;
    static const std::vector<Miembro<Entrada>> kMiembros = {
        {"id", false, [](const Json& v, Entrada& e) { return texto("id", v, e.id); }},
        {"source_sha256", false, [](const Json& v, Entrada& e) { return texto("source_sha256", v, e.source_sha256); }},
        {"nombre", false, [](const Json& v, Entrada& e) { return texto("nombre", v, e.nombre); }},
        {"titulo", false, [](const Json& v, Entrada& e) { return texto("titulo", v, e.titulo); }},
        {"autores", false, [](const Json& v, Entrada& e) { return texto("autores", v, e.autores); }},
        {"anio", true, [](const Json& v, Entrada& e) { return entero_opcional("anio", v, e.anio); }},
        {"tipo", false, [](const Json& v, Entrada& e) { return texto("tipo", v, e.tipo); }},
        {"version", false, [](const Json& v, Entrada& e) { return texto("version", v, e.version); }},
        {"legacy", false,
         [](const Json& v, Entrada& e) -> R {
             if (!v.is_boolean())
                 return tl::unexpected(mal_tipo("legacy", "a boolean", v));
             e.legacy = v.get<bool>();
             return {};
         }},
        {"unidades", false,
         [](const Json& v, Entrada& e) -> R {
             auto n = entero("unidades", v);
             if (!n)
                 return tl::unexpected(n.error());
             e.unidades = *n;
             return {};
         }},
        {"bytes", false,
         [](const Json& v, Entrada& e) -> R {
             if (!v.is_number_unsigned())
                 return tl::unexpected(mal_tipo("bytes", "an unsigned 64-bit integer", v));
             e.bytes = v.get<std::uint64_t>();
             return {};
         }},
        {"espacios", false, [](const Json& v, Entrada& e) { return textos("espacios", v, e.espacios); }},
        {"ruta", true, [](const Json& v, Entrada& e) { return texto_opcional("ruta", v, e.ruta); }},
        {"anadido", false, [](const Json& v, Entrada& e) { return texto("anadido", v, e.anadido); }},
        {"abierto", true, [](const Json& v, Entrada& e) { return texto_opcional("abierto", v, e.abierto); }},
        {"ultimaUnidad", true,
         [](const Json& v, Entrada& e) { return entero_opcional("ultimaUnidad", v, e.ultimaUnidad); }},
        {"miniatura", true, [](const Json& v, Entrada& e) { return texto_opcional("miniatura", v, e.miniatura); }},
    };
    return kMiembros;
}

const std::vector<Miembro<Coleccion>>& miembros_coleccion() {
    static const std::vector<Miembro<Coleccion>> kMiembros = {
        {"id", false, [](const Json& v, Coleccion& c) { return texto("id", v, c.id); }},
        {"nombre", false, [](const Json& v, Coleccion& c) { return texto("nombre", v, c.nombre); }},
        {"items", false, [](const Json& v, Coleccion& c) { return textos("items", v, c.items); }},
    };
    return kMiembros;
}

// Decodes a record from an object (members matched by key, unknown ones skipped, each at most once) or from
// an array holding exactly its values in member order.
template <class T>
tl::expected<T, std::string> deserializar(const Json& value, const std::vector<Miembro<T>>& miembros) {
    T out{};
    if (value.is_array()) {
        if (value.size() != miembros.size()) {
            return tl::unexpected(
                fmt::format("invalid length {}, expected an array of {} values", value.size(), miembros.size()));
        }
        for (std::size_t i = 0; i < miembros.size(); ++i) {
            auto hecho = miembros[i].leer(value[i], out);
            if (!hecho)
                return tl::unexpected(hecho.error());
        }
        return out;
    }
    if (!value.is_object())
        return tl::unexpected(fmt::format("expected an object, found {}", describe_found(value)));
    std::vector<bool> visto(miembros.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < miembros.size(); ++i) {
            if (it.key() != miembros[i].clave)
                continue;
            if (visto[i])
                return tl::unexpected(fmt::format("duplicate member `{}`", miembros[i].clave));
            visto[i] = true;
            auto hecho = miembros[i].leer(it.value(), out);
            if (!hecho)
                return tl::unexpected(hecho.error());
            break;
        }
    }
    for (std::size_t i = 0; i < miembros.size(); ++i) {
        if (!visto[i] && !miembros[i].opcional)
            return tl::unexpected(fmt::format("missing member `{}`", miembros[i].clave));
    }
    return out;
}

// The records of a parsed library file: one array of them, each read strictly.
template <class T>
tl::expected<std::vector<T>, std::string> decodificar_lista(const Json& json, const std::vector<Miembro<T>>& miembros) {
    if (!json.is_array())
        return tl::unexpected(fmt::format("expected an array, found {}", describe_found(json)));
    std::vector<T> out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        auto uno = deserializar<T>(json[i], miembros);
        if (!uno)
            return tl::unexpected(fmt::format("element {}: {}", i, uno.error()));
        out.push_back(std::move(*uno));
    }
    return out;
}

// What a library file's text must not start with: nlohmann's reader would skip a byte-order mark silently.
constexpr std::string_view kMarcaOrden = "\xEF\xBB\xBF";
constexpr std::string_view kConMarcaOrden = "the text starts with a byte-order mark";

// A whole library file's text: one array of records, read strictly.
template <class T>
tl::expected<std::vector<T>, std::string> leer_lista(std::string_view texto_fichero,
                                                     const std::vector<Miembro<T>>& miembros) {
    if (texto_fichero.starts_with(kMarcaOrden))
        return tl::unexpected(std::string(kConMarcaOrden));
    auto json = base::parse_json(texto_fichero, base::kMaxJsonDepth, true);
    if (!json)
        return tl::unexpected(json.error().to_string());
    return decodificar_lista<T>(*json, miembros);
}

// The most a library file may hold: far more than a library of thousands of entries with their thumbnails
// takes. A larger one (planted, or a sparse file of any size) would exhaust the memory of every start.
constexpr std::size_t kMaxFicheroLista = std::size_t{1} << 30;

// Why a library file could not be read: the error number of its open or read (`base::kNotRegularFile`,
// `base::kFileTooLarge` among them), or 0 and what is wrong with its text.
struct FalloLista {
    int err = 0;
    std::string motivo;
};

// The JSON text of a whole library file read from the open file `fd` as it is parsed: its bytes are never held
// whole, so the read costs the values and the parser's copies of one token, not the file's size besides.
tl::expected<Json, FalloLista> leer_json_de(int fd) {
    std::array<char, kMarcaOrden.size()> inicio{};
    ssize_t n = 0;
    do {
        n = ::pread(fd, inicio.data(), inicio.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return tl::unexpected(FalloLista{errno, {}});
    if (std::string_view(inicio.data(), static_cast<std::size_t>(n)) == kMarcaOrden)
        return tl::unexpected(FalloLista{0, std::string(kConMarcaOrden)});
    auto json = base::parse_json_file(fd, kMaxFicheroLista, base::kMaxJsonDepth, true);
    if (!json)
        return tl::unexpected(FalloLista{json.error().read_error, json.error().to_string()});
    return std::move(*json);
}

// A whole library file of records read from the open file `fd` (see `leer_json_de`).
template <class T>
tl::expected<std::vector<T>, FalloLista> leer_lista_de(int fd, const std::vector<Miembro<T>>& miembros) {
    auto json = leer_json_de(fd);
    if (!json)
        return tl::unexpected(std::move(json.error()));
    auto lista = decodificar_lista<T>(*json, miembros);
    if (!lista)
        return tl::unexpected(FalloLista{0, std::move(lista.error())});
    return std::move(*lista);
}

// The interim file read from the open file `fd`: the library's array of entries, or the object of entries and
// removed ids (see `ContenidoInterina`), each read strictly.
tl::expected<ContenidoInterina, FalloLista> leer_interina_de(int fd) {
    auto json = leer_json_de(fd);
    if (!json)
        return tl::unexpected(std::move(json.error()));
    const auto mal = [](std::string motivo) { return tl::unexpected(FalloLista{0, std::move(motivo)}); };
    ContenidoInterina out;
    if (json->is_array()) {
        auto lista = decodificar_lista<Entrada>(*json, miembros_entrada());
        if (!lista)
            return mal(std::move(lista.error()));
        out.entradas = std::move(*lista);
        return out;
    }
    if (!json->is_object() || json->size() != 2 || !json->contains("entradas") || !json->contains("quitadas"))
        return mal("expected an array of entries, or an object of `entradas` and `quitadas`");
    auto lista = decodificar_lista<Entrada>((*json)["entradas"], miembros_entrada());
    if (!lista)
        return mal(fmt::format("member `entradas`: {}", lista.error()));
    out.entradas = std::move(*lista);
    if (auto hecho = textos("quitadas", (*json)["quitadas"], out.quitadas); !hecho)
        return mal(std::move(hecho.error()));
    for (const std::string& id : out.quitadas) {
        if (!id_valido(id))
            return mal("member `quitadas`: an id that is not 64 lower-case hexadecimal digits");
    }
    return out;
}

std::string indentado(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Moves an unreadable library file out of the way of the next save: to its name followed by ".roto-" and the
// UTC time, or, should that name be taken, by a further "-2", "-3", ... (never replacing a file). What was
// done: `Apartada`, or `Retenida` when it could not be moved.
CargaBiblioteca apartar(const std::string& ruta, const std::string& motivo) {
    std::string sello = qorv::now_timestamp();
    std::erase(sello, '-');
    std::erase(sello, ':');
    const std::string base_nombre = ruta + std::string(kSufijoApartada) + sello;
    std::string destino = base_nombre;
    for (int n = 2;; ++n) {
        if (::renameat2(AT_FDCWD, ruta.c_str(), AT_FDCWD, destino.c_str(), RENAME_NOREPLACE) == 0) {
            std::fprintf(stderr, "vasmir: no se pudo leer %s (%s); se ha apartado como %s\n", ruta.c_str(),
                         motivo.c_str(), destino.c_str());
            return CargaBiblioteca::Apartada;
        }
        if (errno != EEXIST || n > 1000) {
            std::fprintf(stderr, "vasmir: no se pudo leer %s (%s) ni apartarlo: %s\n", ruta.c_str(), motivo.c_str(),
                         base::os_error_text(errno).c_str());
            return CargaBiblioteca::Retenida;
        }
        destino = fmt::format("{}-{}", base_nombre, n);
    }
}

// The reason a library file is set aside for a failed open or read.
std::string motivo_de_error(int err) {
    if (err == base::kNotRegularFile)
        return "no es un fichero regular";
    if (err == base::kFileTooLarge)
        return fmt::format("ocupa más de {} bytes", kMaxFicheroLista);
    return base::os_error_text(err);
}

// A library file's list; `carga` says whether the file was there and read whole, and if not what became of it.
// The file is opened without waiting (a FIFO at the name would hold the start for ever), and only a regular
// file is read.
// `enlaces` says whether a link at the name is followed; `leido`, when given, is set to the identity of the
// file read.
// `leer` reads the open file whole.
template <class R>
R cargar(const std::string& datos, std::string_view nombre, const std::function<tl::expected<R, FalloLista>(int)>& leer,
         CargaBiblioteca& carga, base::Links enlaces = base::Links::follow, base::FileIdentity* leido = nullptr) {
    carga = CargaBiblioteca::Ausente;
    const std::string ruta = datos + "/" + std::string(nombre);
    auto fd = base::open_regular(ruta, enlaces);
    if (!fd) {
        // A link whose file cannot be found now (on a disk that is unplugged) is a library that was not read,
        // not a missing one: taken for none, it would be replaced by the next save.
        struct stat st {};
        if (fd.error() == ELOOP && enlaces == base::Links::refuse)
            carga = apartar(ruta, "es un enlace");
        else if (fd.error() != ENOENT)
            carga = apartar(ruta, motivo_de_error(fd.error()));
        else if (::lstat(ruta.c_str(), &st) == 0)
            carga = apartar(ruta, "es un enlace a un fichero que no se encuentra");
        return {};
    }
    if (leido != nullptr)
        *leido = base::identity_of(fd->get()).value_or(base::FileIdentity{});
    auto lista = leer(fd->get());
    if (!lista) {
        carga = apartar(ruta, lista.error().err != 0 ? motivo_de_error(lista.error().err) : lista.error().motivo);
        return {};
    }
    carga = CargaBiblioteca::Leida;
    return std::move(*lista);
}

}  // namespace

bool id_valido(std::string_view id) {
    if (id.size() != 64)
        return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

Json serializar_entrada(const Entrada& e) {
    Json o = Json::object();
    o["id"] = e.id;
    o["source_sha256"] = e.source_sha256;
    o["nombre"] = e.nombre;
    o["titulo"] = e.titulo;
    o["autores"] = e.autores;
    o["anio"] = e.anio ? base::json_integer(*e.anio) : Json(nullptr);
    o["tipo"] = e.tipo;
    o["version"] = e.version;
    o["legacy"] = e.legacy;
    o["unidades"] = base::json_integer(e.unidades);
    o["bytes"] = e.bytes;
    o["espacios"] = Json::array();
    for (const std::string& s : e.espacios)
        o["espacios"].push_back(s);
    if (e.ruta)
        o["ruta"] = *e.ruta;
    o["anadido"] = e.anadido;
    if (e.abierto)
        o["abierto"] = *e.abierto;
    if (e.ultimaUnidad)
        o["ultimaUnidad"] = base::json_integer(*e.ultimaUnidad);
    if (e.miniatura)
        o["miniatura"] = *e.miniatura;
    return o;
}

Json serializar_coleccion(const Coleccion& c) {
    Json o = Json::object();
    o["id"] = c.id;
    o["nombre"] = c.nombre;
    o["items"] = Json::array();
    for (const std::string& s : c.items)
        o["items"].push_back(s);
    return o;
}

tl::expected<Entrada, std::string> deserializar_entrada(const Json& value) {
    return deserializar<Entrada>(value, miembros_entrada());
}

tl::expected<Coleccion, std::string> deserializar_coleccion(const Json& value) {
    return deserializar<Coleccion>(value, miembros_coleccion());
}

tl::expected<std::vector<Entrada>, std::string> leer_entradas(std::string_view texto_fichero) {
    return leer_lista<Entrada>(texto_fichero, miembros_entrada());
}

tl::expected<std::vector<Coleccion>, std::string> leer_colecciones(std::string_view texto_fichero) {
    return leer_lista<Coleccion>(texto_fichero, miembros_coleccion());
}

std::string texto_biblioteca(const std::vector<Entrada>& entradas) {
    Json lista = Json::array();
    for (const Entrada& e : entradas)
        lista.push_back(serializar_entrada(e));
    return indentado(lista);
}

std::string texto_colecciones(const std::vector<Coleccion>& colecciones) {
    Json lista = Json::array();
    for (const Coleccion& c : colecciones)
        lista.push_back(serializar_coleccion(c));
    return indentado(lista);
}

std::vector<Entrada> cargar_entradas(const std::string& datos) {
    CargaBiblioteca carga{};
    return cargar_entradas(datos, carga);
}

std::vector<Entrada> cargar_entradas(const std::string& datos, CargaBiblioteca& carga) {
    return cargar<std::vector<Entrada>>(
        datos, kFicheroBiblioteca, [](int fd) { return leer_lista_de<Entrada>(fd, miembros_entrada()); }, carga);
}

std::vector<Coleccion> cargar_colecciones(const std::string& datos) {
    CargaBiblioteca carga{};
    return cargar_colecciones(datos, carga);
}

std::vector<Coleccion> cargar_colecciones(const std::string& datos, CargaBiblioteca& carga) {
    return cargar<std::vector<Coleccion>>(
        datos, kFicheroColecciones, [](int fd) { return leer_lista_de<Coleccion>(fd, miembros_coleccion()); }, carga);
}

ContenidoInterina cargar_interina(const std::string& datos, CargaBiblioteca& carga, base::FileIdentity& leido) {
    return cargar<ContenidoInterina>(datos, kFicheroInterina, leer_interina_de, carga, base::Links::refuse, &leido);
}

std::string texto_interina(const Biblioteca& biblioteca) {
    if (biblioteca.quitadas.empty())
        return texto_biblioteca(biblioteca.entradas);
    Json entradas = Json::array();
    for (const Entrada& e : biblioteca.entradas)
        entradas.push_back(serializar_entrada(e));
    Json quitadas = Json::array();
    for (const std::string& id : biblioteca.quitadas)
        quitadas.push_back(id);
    Json o = Json::object();
    o["entradas"] = std::move(entradas);
    o["quitadas"] = std::move(quitadas);
    return indentado(o);
}

tl::expected<void, std::string> guardar_biblioteca(const Biblioteca& biblioteca) {
    auto preparado = preparar_guardado(biblioteca);
    if (!preparado)
        return tl::unexpected(std::move(preparado.error()));
    return preparado->colocar();
}

tl::expected<GuardadoPreparado, std::string> preparar_guardado(const Biblioteca& biblioteca) {
    const std::string destino = biblioteca.datos + "/" + std::string(kFicheroBiblioteca);
    // Both texts are written and flushed before either is renamed: a full disk fails the save before either
    // file changes, never between them.
    std::optional<base::SaveTemporary> interina;
    if (biblioteca.interina) {
        const std::string ruta = biblioteca.datos + "/" + std::string(kFicheroInterina);
        auto hecho = base::prepare_file_durably(ruta, ruta_temporal(ruta), texto_interina(biblioteca));
        if (!hecho)
            return tl::unexpected(texto_error_io_en(hecho.error().err, biblioteca.datos));
        interina.emplace(std::move(*hecho));
    }
    auto hecho = base::prepare_file_durably(destino, ruta_temporal(destino), texto_biblioteca(biblioteca.entradas));
    if (!hecho)
        return tl::unexpected(texto_error_io_en(hecho.error().err, biblioteca.datos));
    return GuardadoPreparado(std::move(*hecho), destino, std::move(interina));
}

namespace {

// A library file a save replaces, kept under a second name (its name followed by `kSufijoAnterior`, a hard
// link) until the save has answered, so that a save answered as failed can put it back.
struct SegundoNombre {
    std::string ruta;      // the file the save replaces
    std::string anterior;  // its second name
    bool habia = true;     // a file stood at `ruta` before the save
};

// Gives the file at `ruta` its second name (none stood there: nothing to keep). The error number.
tl::expected<SegundoNombre, int> tomar_anterior(const std::string& ruta) {
    SegundoNombre s{ruta, ruta + std::string(kSufijoAnterior)};
    // A second name left by a save that stopped is the program's own, in its own folder.
    if (::unlink(s.anterior.c_str()) != 0 && errno != ENOENT)
        return tl::unexpected(errno);
    if (::link(ruta.c_str(), s.anterior.c_str()) != 0) {
        if (errno != ENOENT)
            return tl::unexpected(errno);
        s.habia = false;
    }
    return s;
}

// Drops the second name: the file at the name is the save's answer.
void olvidar_anterior(const SegundoNombre& s) {
    if (s.habia)
        ::unlink(s.anterior.c_str());
}

// Puts the file that stood before back at its name (removes the new one when none stood there); whether it is
// back. A rename needs no new descriptor, so it works where the folder's flush could not open the folder.
bool devolver_anterior(const SegundoNombre& s) {
    return s.habia ? ::rename(s.anterior.c_str(), s.ruta.c_str()) == 0 : ::unlink(s.ruta.c_str()) == 0;
}

}  // namespace

// The one place of the rule "the interim file first, its failure is the save's": the interim file is renamed
// first, so that a stop before the library's rename leaves it ahead of the library (what it adds and removes
// is taken at the next start, the command never having answered), never behind it (what was removed would
// come back). Each file that stood before keeps a second name until the save is done, and is put back should
// a later step fail, the flush of the folder after a rename among them: the new text is then at the name
// already, and would be what the next start reads while the answer says the save failed. The answer, a
// failure, so holds at the next start and after a put-back alike.
tl::expected<void, std::string> GuardadoPreparado::colocar() {
    const std::string carpeta = base::folder_of(destino_);
    auto biblioteca = tomar_anterior(destino_);
    if (!biblioteca)
        return tl::unexpected(texto_error_io_en(biblioteca.error(), carpeta));
    std::optional<SegundoNombre> interina;
    if (interina_) {
        const std::string ruta = carpeta + "/" + std::string(kFicheroInterina);
        auto tomada = tomar_anterior(ruta);
        if (!tomada) {
            olvidar_anterior(*biblioteca);
            return tl::unexpected(texto_error_io_en(tomada.error(), carpeta));
        }
        interina = std::move(*tomada);
        if (auto hecho = interina_->commit(ruta); !hecho) {
            // Only the folder's flush failed: the new text is at the interim name already, where the next start
            // would take it over the library, which this failure leaves as it was.
            if (hecho.error().step == "fsync folder" && devolver_anterior(*interina))
                base::fsync_folder(carpeta);
            olvidar_anterior(*interina);
            olvidar_anterior(*biblioteca);
            return tl::unexpected(base::os_error_text(hecho.error().err));
        }
        base::test_control::step("biblioteca: interina colocada");
    }
    auto hecho = temporal_.commit(destino_);
    if (!hecho) {
        // Renamed already when only the folder's flush failed. The library goes back first: a stop between the
        // two leaves the interim file ahead of it, never behind.
        const bool colocada = hecho.error().step == "fsync folder";
        if (!colocada || devolver_anterior(*biblioteca)) {
            if (interina)
                devolver_anterior(*interina);
            base::fsync_folder(carpeta);
            olvidar_anterior(*biblioteca);
            if (interina)
                olvidar_anterior(*interina);
            return tl::unexpected(base::os_error_text(hecho.error().err));
        }
        // The new text stays at the name and cannot be put back: it is the answer, as what the next start reads.
        std::fprintf(stderr, "vasmir: no se pudo asegurar %s ni devolver el anterior: %s\n", destino_.c_str(),
                     base::os_error_text(hecho.error().err).c_str());
    }
    olvidar_anterior(*biblioteca);
    if (interina)
        olvidar_anterior(*interina);
    return {};
}

// Through the library's own placing: a failure once the new text is at the name puts the previous file back.
tl::expected<void, std::string> guardar_colecciones(const Biblioteca& biblioteca) {
    const std::string destino = biblioteca.datos + "/" + std::string(kFicheroColecciones);
    auto hecho = base::prepare_file_durably(destino, ruta_temporal(destino), texto_colecciones(biblioteca.colecciones));
    if (!hecho)
        return tl::unexpected(texto_error_io_en(hecho.error().err, biblioteca.datos));
    return GuardadoPreparado(std::move(*hecho), destino).colocar();
}

std::string ruta_temporal(std::string_view destino) {
    const std::size_t barra = destino.rfind('/');
    const std::size_t inicio = barra == std::string_view::npos ? 0 : barra + 1;
    const std::string_view nombre = destino.substr(inicio);
    const std::size_t punto = nombre.rfind('.');
    // No dot, or the only dot first ("hidden" names): there is no extension to keep.
    if (punto == std::string_view::npos || punto == 0)
        return std::string(destino) + ".x.tmp";
    const std::string_view extension = nombre.substr(punto + 1);
    const std::string_view hasta_punto = destino.substr(0, inicio + punto + 1);
    if (!base::is_valid_utf8(extension))
        return std::string(hasta_punto) + "x.tmp";
    return std::string(hasta_punto) + std::string(extension) + ".tmp";
}

tl::expected<void, std::string> escribir_atomico(const std::string& destino, std::string_view bytes) {
    auto hecho = base::write_file_durably(destino, ruta_temporal(destino), bytes);
    // The temporary is gone by now, so the free space read for a full folder is the room the write had: the
    // data folder for the library's own files and notes, "ficheros" or "anotaciones" for an entry's notes.
    if (!hecho)
        return tl::unexpected(texto_error_io_en(hecho.error().err, base::folder_of(destino)));
    return {};
}

// The folder is named with what is wrong with it. A full one with its free space (statvfs f_bavail *
// f_frsize): it is not always the one the user chose (the data folder holds the record of a temporary made
// elsewhere), and "full" alone says neither. A read-only one, one the program may not write in, and one that
// is gone (moved, deleted, an unplugged disk): the system's bare text names no folder at all.
std::string texto_error_io_en(int err, const std::string& carpeta) {
    const std::string nombre = base::lossy_utf8(carpeta);
    const auto motivo = base::folder_reason(err);
    if (!motivo)
        return base::os_error_text(err);
    switch (*motivo) {
        case base::FolderReason::NoSpace: {
            struct statvfs vfs {};
            if (::statvfs(carpeta.c_str(), &vfs) != 0)
                return fmt::format("No hay espacio suficiente en {}: {}", nombre, base::os_error_text(err));
            return fmt::format("No hay espacio suficiente en {} ({} bytes disponibles): {}", nombre,
                               static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, base::os_error_text(err));
        }
        case base::FolderReason::ReadOnly:
            return fmt::format("La carpeta {} es de solo lectura: {}", nombre, base::os_error_text(err));
        case base::FolderReason::Forbidden:
            return fmt::format("No hay permiso para escribir en la carpeta {}: {}", nombre, base::os_error_text(err));
        case base::FolderReason::Missing: {
            // Only the folder's own absence is named so: a file missing inside a folder that is there is not.
            struct stat st {};
            if (::stat(carpeta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fmt::format("La carpeta {} no existe: {}", nombre, base::os_error_text(err));
            return base::os_error_text(err);
        }
    }
    return base::os_error_text(err);
}

std::string texto_error_documento(const qorv::QorvError& e) {
    if (const auto& carpeta = e.unfit_folder())
        return fmt::format("{}{}", kSinCopiaTemporal, texto_error_io_en(carpeta->err, carpeta->folder));
    return e.to_string();
}

std::string texto_error_lectura(int err, const std::string& ruta) {
    const std::string nombre = base::lossy_utf8(base::clipped(ruta, base::kQuotedPathBytes));
    const auto motivo = base::folder_reason(err);
    if (motivo == base::FolderReason::Missing) {
        // A folder that is gone is named (moved, deleted, an unplugged disk); else the file itself.
        const std::string carpeta = base::folder_of(ruta);
        struct stat st {};
        if (::stat(carpeta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return texto_error_io_en(err, carpeta);
        return fmt::format("No encuentro el fichero: {}", nombre);
    }
    if (motivo == base::FolderReason::Forbidden)
        return fmt::format("No hay permiso para leer {}: {}", nombre, base::os_error_text(err));
    return base::os_error_text(err);
}

}  // namespace vasmir
