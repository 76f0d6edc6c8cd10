// The start-up and measurement commands: `iniciar` (platform, capabilities, test mode, benchmark queries,
// demonstration script), `ficheros_pendientes` (the documents named on the command line, once) and `medida`.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/inicio.hpp"
#include "vasmir/medidas.hpp"
#include "vasmir/recuperacion.hpp"

namespace vasmir {

namespace {

// An environment variable counts as set only when it is present and its value is valid UTF-8 (an empty
// value counts); its value then.
std::optional<std::string> variable(const char* nombre) {
    const char* valor = std::getenv(nombre);
    if (valor == nullptr || !base::is_valid_utf8(valor))
        return std::nullopt;
    return std::string(valor);
}

// The most bytes of a demonstration script: it travels to the page in the answer of `iniciar`, which no
// call's text may exceed either.
constexpr std::size_t kMaxGuion = kCuerpoComun;

// The demonstration script named by QORV_GUION: the file's JSON value, or null when the variable is not set,
// the file cannot be read (a link in place of the file, something else than a regular file, a file larger
// than `kMaxGuion`) or its content is not one JSON value.
base::Json guion() {
    auto ruta = variable("QORV_GUION");
    if (!ruta)
        return nullptr;
    auto texto = base::read_file_bounded(*ruta, kMaxGuion, base::Links::refuse);
    if (!texto)
        return nullptr;
    auto valor = base::parse_json(*texto);
    return valor ? std::move(*valor) : base::Json(nullptr);
}

// The benchmark queries: while measuring, the non-empty pieces of QORV_MEDIR_CONSULTAS split at "|",
// unchanged and in order; none otherwise.
base::Json consultas() {
    base::Json lista = base::Json::array();
    if (!variable("QORV_MEDIR"))
        return lista;
    const std::string todas = variable("QORV_MEDIR_CONSULTAS").value_or(std::string());
    std::string_view resto = todas;
    for (;;) {
        const std::size_t barra = resto.find('|');
        const std::string_view pieza = resto.substr(0, barra);
        if (!pieza.empty())
            lista.push_back(std::string(pieza));
        if (barra == std::string_view::npos)
            break;
        resto.remove_prefix(barra + 1);
    }
    return lista;
}

}  // namespace

namespace {

// What the page must tell the person of the library this start found: null when it is known whole; else
// {`motivo` "rota", "falta" or "interina", `ruta` the library file's path, `ficheros` the full paths of the
// files that stand for the library not read whole (set aside, or the note of a missing one)}.
base::Json aviso_biblioteca(const std::string& datos, const EstadoBiblioteca& hallada) {
    if (hallada.entera)
        return nullptr;
    // Only the interim file (the entries saved while the library was not known whole) was not read whole,
    // beside a library read whole: that file is what is told, and nothing is asked of the library.
    const auto de_interina = [](const std::string& n) { return n.starts_with(kFicheroInterina); };
    const bool interina = hallada.carga == CargaBiblioteca::Leida && !hallada.sin_cuenta.empty() &&
                          std::all_of(hallada.sin_cuenta.begin(), hallada.sin_cuenta.end(), de_interina);
    // Torn when this start set its file aside or could not read it, or an earlier start set one aside;
    // missing when only the note of a missing one stands for it.
    const bool rota = hallada.carga == CargaBiblioteca::Apartada || hallada.carga == CargaBiblioteca::Retenida ||
                      std::any_of(hallada.sin_cuenta.begin(), hallada.sin_cuenta.end(),
                                  [](const std::string& n) { return n.find(kSufijoApartada) != std::string::npos; });
    base::Json ficheros = base::Json::array();
    for (const std::string& nombre : hallada.sin_cuenta)
        ficheros.push_back(fmt::format("{}/{}", datos, nombre));
    // A file that could be neither read nor set aside stands at its own name.
    if (ficheros.empty() && hallada.carga == CargaBiblioteca::Retenida)
        ficheros.push_back(fmt::format("{}/{}", datos, kFicheroBiblioteca));
    base::Json aviso = base::Json::object();
    aviso["motivo"] = interina ? "interina" : rota ? "rota" : "falta";
    aviso["ruta"] = fmt::format("{}/{}", datos, kFicheroBiblioteca);
    aviso["ficheros"] = std::move(ficheros);
    return aviso;
}

// What the page must tell the person of the collections this start found: null when no collections file stands
// set aside; else {`motivo` "rota", `ruta` the collections file's path, `ficheros` the full paths of the files
// not read whole}.
base::Json aviso_colecciones(const std::string& datos, const EstadoBiblioteca& hallada) {
    if (hallada.colecciones.empty())
        return nullptr;
    base::Json ficheros = base::Json::array();
    for (const std::string& nombre : hallada.colecciones)
        ficheros.push_back(fmt::format("{}/{}", datos, nombre));
    base::Json aviso = base::Json::object();
    aviso["motivo"] = "rota";
    aviso["ruta"] = fmt::format("{}/{}", datos, kFicheroColecciones);
    aviso["ficheros"] = std::move(ficheros);
    return aviso;
}

// Below this much free space the data folder counts as full: a library save, an import or a note would fail.
constexpr std::uint64_t kLibresMinimos = 1024 * 1024;

// What the page must tell the person of the data folder `datos` itself, asked at every start (it can change
// while the program is closed): null when it can be written and has room; else {`motivo` "solo_lectura" (its
// file system is mounted read-only), "sin_permiso" (the program may not write there) or "llena" (less than
// `kLibresMinimos` free, with `libres` the bytes free), `ruta` the folder}. Documents still open and read; what
// would be written there (imports, notes, collections) fails and is told where it happens.
base::Json aviso_carpeta(const std::string& datos) {
    const auto aviso = [&datos](const char* motivo) {
        base::Json a = base::Json::object();
        a["motivo"] = motivo;
        a["ruta"] = base::lossy_utf8(datos);
        return a;
    };
    if (::access(datos.c_str(), W_OK) != 0) {
        const auto motivo = base::folder_reason(errno);
        if (motivo == base::FolderReason::ReadOnly)
            return aviso("solo_lectura");
        if (motivo == base::FolderReason::Forbidden)
            return aviso("sin_permiso");
        return nullptr;
    }
    struct statvfs vfs {};
    if (::statvfs(datos.c_str(), &vfs) != 0)
        return nullptr;
    const std::uint64_t libres = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (libres >= kLibresMinimos)
        return nullptr;
    base::Json llena = aviso("llena");
    llena["libres"] = libres;
    return llena;
}

}  // namespace

Resultado iniciar_bloqueante(Estado& estado, bool pruebas) {
    if (auto inicio = INICIO_PROCESO.leer()) {
        const auto ahora = std::chrono::steady_clock::now();
        const double ms = ahora > *inicio ? std::chrono::duration<double, std::milli>(ahora - *inicio).count() : 0.0;
        registrar_medida(estado.datos, "proceso_hasta_nucleo", ms, "");
    }

    // The variable is read on every call, so a later call can switch the test mode off.
    const bool modo_pruebas = pruebas && variable("QORV_PRUEBAS").has_value();
    *tomar(estado.pruebas, "pruebas") = modo_pruebas;

    base::Json respuesta = base::Json::object();
    respuesta["plataforma"] = "linux";
    base::Json capacidades = base::Json::object();
    capacidades["iaLocal"] = true;
    capacidades["webgpu"] = false;
    // Learnt once at start-up: asking the store again here could stall on a bus that does not answer.
    capacidades["llavero"] = estado.llavero;
    // Without file dialogs (a browser over `--servir` outside test mode) nothing can be written to a file
    // of the user's choosing: the page saves by downloads.
    capacidades["escribirEnFichero"] = estado.dialogos;
    capacidades["pruebas"] = modo_pruebas;
    respuesta["capacidades"] = std::move(capacidades);
    respuesta["consultas"] = consultas();
    respuesta["guion"] = guion();
    respuesta["biblioteca"] = aviso_biblioteca(estado.datos, estado.hallada);
    respuesta["colecciones"] = aviso_colecciones(estado.datos, estado.hallada);
    respuesta["carpeta"] = aviso_carpeta(estado.datos);
    // The key of what the page keeps for this data folder (its notes not yet saved, what it has shown): two
    // data folders never share it, and the folder's path does not reach the page's storage.
    respuesta["clave_datos"] = base::sha256_hex(estado.datos);
    return Valor(std::move(respuesta));
}

Resultado ficheros_pendientes_bloqueante(Estado& estado) {
    *tomar(estado.listo, "listo") = true;
    std::vector<std::string> rutas;
    {
        auto pendientes = tomar(estado.pendientes, "pendientes");
        rutas.swap(*pendientes);
    }
    {
        // Paths that arrived after start-up took the process-wide list.
        auto globales = tomar(PENDIENTES(), "PENDIENTES");
        for (std::string& r : *globales)
            rutas.push_back(std::move(r));
        globales->clear();
    }
    base::Json lista = base::Json::array();
    const std::string* anterior = nullptr;
    for (const std::string& r : rutas) {
        if (anterior == nullptr || *anterior != r)
            lista.push_back(r);
        anterior = &r;
    }
    return Valor(std::move(lista));
}

Resultado medida_bloqueante(Estado& estado, const std::string& nombre, double ms,
                            const std::optional<std::string>& detalle) {
    registrar_medida(estado.datos, nombre, ms, detalle.value_or(std::string()));
    return Valor(base::Json(variable("QORV_MEDIR").has_value()));
}

}  // namespace vasmir
