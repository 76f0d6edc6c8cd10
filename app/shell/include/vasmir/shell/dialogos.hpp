// The file dialogs' options and the test mode's dialog queue, which tests fill over HTTP and which the
// dialogs answer from instead of asking a person.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vasmir::shell {

// A file filter: its name and the extensions it matches (any letter case).
struct Filtro {
    std::string nombre;
    std::vector<std::string> extensiones;
};

struct OpcionesDialogo {
    bool multiple = false;
    std::vector<Filtro> filtros;
    std::string ruta;
};

// The failure text of a queued path outside the temporary folder.
inline constexpr std::string_view kRutaFuera = "Ruta de prueba fuera de la carpeta temporal.";

// The queue of answers of the test mode's dialogs. Thread-safe.
class ColaDialogos {
public:
    // Adds the answers of a body {"abrir":[[paths]|null...],"guardar":[path|null...]}; every path must be
    // absolute, without "." or ".." components, with its parent folder (resolved) under the temporary
    // folder. The failure text when the body is not that; nothing is added then.
    std::optional<std::string> llenar(std::string_view json);
    // The next open answer; nullopt (cancelled) when the queue is empty.
    std::optional<std::vector<std::string>> abrir();
    // The next save answer; nullopt (cancelled) when the queue is empty.
    std::optional<std::string> guardar();

private:
    struct RespuestaAbrir {
        bool cancelado = false;
        std::vector<std::string> rutas;
    };
    std::mutex mutex_;
    std::deque<RespuestaAbrir> abrir_;
    std::deque<std::optional<std::string>> guardar_;
};

// Whether a test path is acceptable (see `llenar`): against the system's temporary folder, or against
// `temporal`. Nothing is when the temporary folder resolves to "/".
bool ruta_de_prueba_valida(const std::string& ruta);
bool ruta_de_prueba_valida(const std::string& ruta, const std::string& temporal);

// The test mode's dialog queue, for the system's temporary folder or for `temporal`; none (the reason on
// standard error) when that folder does not resolve or resolves to "/": the dialogs then never answer from
// a queue.
std::shared_ptr<ColaDialogos> cola_de_pruebas();
std::shared_ptr<ColaDialogos> cola_de_pruebas(const std::string& temporal);

}  // namespace vasmir::shell
