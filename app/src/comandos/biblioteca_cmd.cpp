// The library commands: the entry list, imports from paths and URIs (with progress) and from bytes, removal
// of an entry, and the remembered reading position.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "base/test_control.hpp"
#include "base/text.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/pasos.hpp"
#include "vasmir/temporales.hpp"

namespace vasmir {

namespace {

constexpr std::string_view kUriContenido = "URI de contenido no admitido en esta plataforma";
constexpr std::string_view kRutaConNulo = "La ruta contiene un carácter nulo.";
constexpr std::string_view kNombrePorDefecto = "documento.qorv";

// The display name of a path: its last component that is neither empty nor "." (so trailing separators and
// a final "." are passed over: "a/b.qorv/" gives "b.qorv", "a/." gives "a"); "documento.qorv" when there is
// none (an empty path, a root) or it is "..".
std::string nombre_visible(std::string_view ruta) {
    std::string_view ultimo;
    while (!ruta.empty()) {
        const std::size_t barra = ruta.find('/');
        const std::string_view componente = ruta.substr(0, barra);
        if (!componente.empty() && componente != ".")
            ultimo = componente;
        if (barra == std::string_view::npos)
            break;
        ruta.remove_prefix(barra + 1);
    }
    if (ultimo.empty() || ultimo == "..")
        return std::string(kNombrePorDefecto);
    return std::string(ultimo);
}

// The path an element of `rutas` names. A file URI loses its "file://" and is percent-decoded. A plain path is
// decoded too (so "%20" reaches a file whose name has a space), unless the element as given names an existing
// file: then it is that very file, and "informe%20final.qorv" never opens "informe final.qorv" beside it.
std::string ruta_de_elemento(std::string_view elemento) {
    if (elemento.starts_with("file://"))
        return base::percent_decode_lossy(elemento.substr(7));
    const std::string tal_cual(elemento);
    struct stat st {};
    if (tal_cual.find('\0') == std::string::npos && ::lstat(tal_cual.c_str(), &st) == 0)
        return tal_cual;
    return base::percent_decode_lossy(elemento);
}

// A row that failed before the import started.
ResultadoImportacion fila_fallida(std::string nombre, std::string_view error) {
    ResultadoImportacion fila;
    fila.nombre = std::move(nombre);
    fila.error = std::string(error);
    return fila;
}

base::Json filas_json(const std::vector<ResultadoImportacion>& filas) {
    base::Json lista = base::Json::array();
    for (const ResultadoImportacion& f : filas)
        lista.push_back(serializar_resultado(f));
    return lista;
}

}  // namespace

Resultado biblioteca_bloqueante(Estado& estado) {
    std::vector<Entrada> entradas;
    {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        entradas = biblioteca->entradas;
    }
    base::Json lista = base::Json::array();
    for (const Entrada& e : entradas)
        lista.push_back(serializar_entrada(e));
    return Valor(std::move(lista));
}

Resultado importar_bloqueante(Estado& estado, const std::vector<std::string>& rutas, Canal& canal) {
    const std::uint64_t total = rutas.size();
    std::vector<ResultadoImportacion> filas;
    filas.reserve(rutas.size());
    for (std::uint64_t i = 0; i < total; ++i) {
        const std::string& elemento = rutas[i];
        if (elemento.starts_with("content://")) {
            emitir_progreso(canal, Progreso{"importar", i, total, std::nullopt});
            filas.push_back(fila_fallida(elemento, kUriContenido));
            continue;
        }
        const std::string ruta = ruta_de_elemento(elemento);
        std::string nombre = nombre_visible(ruta);
        emitir_progreso(canal, Progreso{"importar", i, total, nombre});
        // The system's calls end a path at its first NUL: "%00" would import a file other than the one named.
        if (ruta.find('\0') != std::string::npos) {
            filas.push_back(fila_fallida(std::move(nombre), kRutaConNulo));
            continue;
        }
        filas.push_back(importar_fichero(estado, ruta, nombre, false));
    }
    return Valor(filas_json(filas));
}

Resultado importar_bytes_bloqueante(Estado& estado, const std::string& nombre, const std::vector<std::uint8_t>& datos) {
    // Each call has a temporary of its own, so two calls at once cannot import each other's bytes; it is held
    // under its lock while the call lasts (so a start-up sweep knows it from a stopped process's leftover)
    // and removed when the call ends.
    std::optional<TemporalPropio> temporal;
    if (auto hecho = crear_temporal(estado.datos, Temporal::Importacion, 0600); hecho)
        temporal.emplace(std::move(*hecho));
    else
        return tl::unexpected(hecho.error());
    const std::string ruta = temporal->path();
    if (int err = base::write_all(temporal->fd(),
                                  std::string_view(reinterpret_cast<const char*>(datos.data()), datos.size()));
        err != 0) {
        // The bytes written so far go before a full data folder's free space is read: that room is not lacking.
        temporal.reset();
        return tl::unexpected(texto_error_io_en(err, estado.datos));
    }
    std::vector<ResultadoImportacion> filas;
    filas.push_back(importar_fichero(estado, ruta, nombre, true));
    return Valor(filas_json(filas));
}

Resultado quitar_bloqueante(Estado& estado, const std::string& id) {
    cerrar_documento(estado, id);
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto& entradas = biblioteca->entradas;
    // The files of the library's own copy (with its annotation file) go only after the library no longer
    // names them: a stop in between leaves unnamed files, never an entry without its file. A document kept in
    // the user's folder and the notes beside it stay.
    std::vector<std::string> a_borrar;
    // Those files, noted with their identities before the save: a stop after it leaves a removal whose entry
    // is gone, which the next start finishes by removing those very files (see recuperacion.hpp).
    std::optional<Paso> paso;
    auto it = std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == id; });
    // While the library that stood before this start is not known whole, that library may name the same
    // document (imported again meanwhile), with its copy and notes: nothing of "ficheros" goes. The removal is
    // kept in the interim file instead, so that the library put back does not bring the entry back; its files
    // are set aside, never deleted, once the library is known whole and nothing names them.
    const bool interina = biblioteca->interina;
    const std::vector<std::string> quitadas_antes = biblioteca->quitadas;
    if (interina && it != entradas.end() &&
        std::find(biblioteca->quitadas.begin(), biblioteca->quitadas.end(), id) == biblioteca->quitadas.end())
        biblioteca->quitadas.push_back(id);
    if (!interina && it != entradas.end() && !it->ruta) {
        if (auto documento = ruta_documento(*biblioteca, *it))
            a_borrar.push_back(std::move(*documento));
        if (auto anotaciones = ruta_anotaciones(*biblioteca, *it))
            a_borrar.push_back(std::move(*anotaciones));
        Paso p{id, {}, {}};
        for (const char* sufijo : {".qorv", ".qorva.json"})
            anotar_fichero(estado.datos, p, id + sufijo);
        if (!p.ficheros.empty()) {
            if (auto anotado = anotar_paso(estado.datos, p); !anotado)
                return tl::unexpected(anotado.error());
            paso = std::move(p);
        }
    }
    // What is removed, with its places, to be put back when the save fails.
    std::vector<std::pair<std::size_t, Entrada>> quitadas;
    for (std::size_t i = 0; i < entradas.size(); ++i) {
        if (entradas[i].id == id)
            quitadas.emplace_back(i, entradas[i]);
    }
    std::erase_if(entradas, [&](const Entrada& e) { return e.id == id; });
    if (auto guardado = guardar_biblioteca(*biblioteca); !guardado) {
        for (auto& [i, e] : quitadas)
            entradas.insert(entradas.begin() + static_cast<std::ptrdiff_t>(i), std::move(e));
        biblioteca->quitadas = quitadas_antes;
        if (paso)
            olvidar_paso(estado.datos, *paso);
        return tl::unexpected(guardado.error());
    }
    base::test_control::step("quitar: guardado");
    for (const std::string& ruta : a_borrar)
        ::unlink(ruta.c_str());
    if (paso)
        olvidar_paso(estado.datos, *paso);
    return Valor(nullptr);
}

Resultado recordar_posicion_bloqueante(Estado& estado, const std::string& id, std::int64_t ord) {
    auto biblioteca = tomar(estado.biblioteca, "biblioteca");
    auto& entradas = biblioteca->entradas;
    auto it = std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == id; });
    std::optional<Entrada> antes;
    if (it != entradas.end()) {
        antes = *it;
        it->ultimaUnidad = ord;
        it->abierto = qorv::now_timestamp();
    }
    if (auto guardado = guardar_biblioteca(*biblioteca); !guardado) {
        // The library in memory stays what its file holds.
        if (antes) {
            it->ultimaUnidad = antes->ultimaUnidad;
            it->abierto = antes->abierto;
        }
        return tl::unexpected(guardado.error());
    }
    return Valor(nullptr);
}

}  // namespace vasmir
