// The test mode's dialog queue and the check that keeps its paths inside the temporary folder.
#include "vasmir/shell/dialogos.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "base/json.hpp"

namespace vasmir::shell {

namespace {

// The resolved form of a path, or "" when it does not resolve.
std::string resuelta(const std::string& ruta) {
    // `realpath` needs the path to exist, so a missing file or folder resolves to "".
    char buffer[PATH_MAX];
    if (!::realpath(ruta.c_str(), buffer))
        return {};
    return buffer;
}

}  // namespace

bool ruta_de_prueba_valida(const std::string& ruta) {
    return ruta_de_prueba_valida(ruta, g_get_tmp_dir());
}

bool ruta_de_prueba_valida(const std::string& ruta, const std::string& temporal_sin_resolver) {
    // Relative paths are refused, and so are embedded NULs, which `c_str` would cut short before
    // `realpath` sees them.
    if (!ruta.starts_with('/') || ruta.find('\0') != std::string::npos)
        return false;
    // No "." or ".." component anywhere: the queue names files, never walks.
    std::size_t inicio = 1;
    // Walks every component between slashes. The bound includes the end, so the last component is
    // checked too; an empty component from "//" or a trailing "/" is allowed. For example,
    // "/tmp/../etc/x" yields "tmp" and then "..", so it is refused.
    while (inicio <= ruta.size()) {
        std::size_t fin = ruta.find('/', inicio);
        if (fin == std::string::npos)
            fin = ruta.size();
        const std::string_view parte(ruta.data() + inicio, fin - inicio);
        if (parte == "." || parte == "..")
            return false;
        inicio = fin + 1;
    }
    const std::size_t barra = ruta.find_last_of('/');
    // Only the parent must exist, since a save answer may name a file not yet created. For
    // example, "/tmp/sub/f.txt" gives "/tmp/sub", and "/f" gives "/".
    const std::string padre = barra == 0 ? std::string("/") : ruta.substr(0, barra);
    const std::string temporal = resuelta(temporal_sin_resolver);
    const std::string carpeta = resuelta(padre);
    // A temporary folder that is the root would admit every path on the machine.
    if (temporal.empty() || temporal == "/" || carpeta.empty())
        return false;
    // The parent resolved (symbolic links followed) must be the temporary folder or inside it.
    return carpeta == temporal || (carpeta.starts_with(temporal) && carpeta[temporal.size()] == '/');
}

std::shared_ptr<ColaDialogos> cola_de_pruebas() {
    return cola_de_pruebas(g_get_tmp_dir());
}

std::shared_ptr<ColaDialogos> cola_de_pruebas(const std::string& temporal) {
    // Only decides whether a queue exists; the queue itself keeps no folder, and `llenar` checks
    // paths with the one-argument form.
    const std::string resuelto = resuelta(temporal);
    if (resuelto.empty() || resuelto == "/") {
        std::fprintf(stderr,
                     "aviso: la carpeta temporal «%s» es la raíz o no existe; los diálogos de prueba no se activan\n",
                     temporal.c_str());
        return nullptr;
    }
    return std::make_shared<ColaDialogos>();
}

std::optional<std::string> ColaDialogos::llenar(std::string_view json) {
    auto valor = base::parse_json(json);
    if (!valor || !valor->is_object())
        return std::string("Cuerpo no válido.");
    // Answers are gathered in local queues first, so a body that fails partway adds nothing at
    // all.
    std::deque<ColaDialogos::RespuestaAbrir> abrir;
    std::deque<std::optional<std::string>> guardar;
    auto ruta = [](const base::Json& v) -> std::optional<std::string> {
        if (!v.is_string() || !ruta_de_prueba_valida(v.get<std::string>()))
            return std::nullopt;
        return v.get<std::string>();
    };
    // A missing member adds nothing, so "{}" succeeds and changes nothing.
    if (const auto* a = base::find_member(*valor, "abrir")) {
        if (!a->is_array())
            return std::string("Cuerpo no válido.");
        for (const auto& respuesta : *a) {
            if (respuesta.is_null()) {
                // A null answer is queued as a cancel, and `abrir` later turns it into none.
                abrir.push_back({true, {}});
                continue;
            }
            if (!respuesta.is_array())
                return std::string("Cuerpo no válido.");
            std::vector<std::string> rutas;
            // An empty array is a non-cancelled answer with no paths: `abrir` then returns an
            // empty list, not none.
            for (const auto& r : respuesta) {
                auto buena = ruta(r);
                if (!buena)
                    return std::string(kRutaFuera);
                rutas.push_back(std::move(*buena));
            }
            abrir.push_back({false, std::move(rutas)});
        }
    }
    if (const auto* g = base::find_member(*valor, "guardar")) {
        if (!g->is_array())
            return std::string("Cuerpo no válido.");
        for (const auto& respuesta : *g) {
            if (respuesta.is_null()) {
                guardar.emplace_back();
                continue;
            }
            auto buena = ruta(respuesta);
            if (!buena)
                return std::string(kRutaFuera);
            guardar.emplace_back(std::move(*buena));
        }
    }
    // The lock is held only to append, after all parsing and path checks have finished.
    std::lock_guard cerrojo(mutex_);
    for (auto& a : abrir)
        abrir_.push_back(std::move(a));
    for (auto& g : guardar)
        guardar_.push_back(std::move(g));
    return std::nullopt;
}

std::optional<std::vector<std::string>> ColaDialogos::abrir() {
    std::lock_guard cerrojo(mutex_);
    if (abrir_.empty())
        return std::nullopt;
    // The answer is consumed even when it is a cancel.
    RespuestaAbrir r = std::move(abrir_.front());
    abrir_.pop_front();
    if (r.cancelado)
        return std::nullopt;
    return std::move(r.rutas);
}

std::optional<std::string> ColaDialogos::guardar() {
    std::lock_guard cerrojo(mutex_);
    if (guardar_.empty())
        return std::nullopt;
    // A queued null comes back as none, exactly like an empty queue.
    auto r = std::move(guardar_.front());
    guardar_.pop_front();
    return r;
}

}  // namespace vasmir::shell
