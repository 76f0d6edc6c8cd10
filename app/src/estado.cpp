// `Estado` and start-up: the data folder, the seeded hash of the query-vector cache, the process-wide
// pending list, and `preparar_estado`.
#include "vasmir/estado.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/keyed_hash.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/recuperacion.hpp"
#include "vasmir/temporales.hpp"

namespace vasmir {

namespace {

std::uint64_t aleatorio64() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ static_cast<std::uint64_t>(rd());
}

// The user's home folder: $HOME when absolute, else the password database's entry.
std::optional<std::string> carpeta_personal() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home);
    struct passwd pw {};
    struct passwd* hallado = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &hallado) == 0 && hallado != nullptr &&
        pw.pw_dir != nullptr && pw.pw_dir[0] == '/')
        return std::string(pw.pw_dir);
    return std::nullopt;
}

}  // namespace

HashSemilla::HashSemilla() : k0_(aleatorio64()), k1_(aleatorio64()) {}

// SipHash-1-3 of the text under the seed.
std::size_t HashSemilla::operator()(std::string_view texto) const {
    return static_cast<std::size_t>(base::siphash(texto, base::HashKey{k0_, k1_}, 1, 3));
}

CacheClave::iterator CacheClave::find(std::string_view clave) {
    auto it = indice_.find(clave);
    if (it == indice_.end())
        return lista_.end();
    lista_.splice(lista_.begin(), lista_, it->second);
    return it->second;
}

std::vector<float>& CacheClave::operator[](const std::string& clave) {
    if (auto it = find(clave); it != lista_.end())
        return it->second;
    lista_.emplace_front(clave, std::vector<float>());
    indice_.emplace(std::string_view(lista_.front().first), lista_.begin());
    while (lista_.size() > maxima_) {
        indice_.erase(std::string_view(lista_.back().first));
        lista_.pop_back();
    }
    return lista_.front().second;
}

void CacheClave::clear() {
    indice_.clear();
    lista_.clear();
}

Estado::Estado(std::string datos_, Biblioteca biblioteca_, std::optional<std::string> clave, bool llavero_,
               bool dialogos_)
    : datos(std::move(datos_)),
      llavero(llavero_),
      dialogos(dialogos_),
      biblioteca(std::move(biblioteca_)),
      clave_gemini(clave),
      cache_clave(CacheClave()),
      clave_persistida(clave.has_value()) {}

CerrojoInutilizable::CerrojoInutilizable(std::string_view parte)
    : std::runtime_error(fmt::format("el cerrojo de `{}` quedó inutilizable por un fallo anterior", parte)) {}

void conceder_ruta_guardar(Estado& estado, const std::string& ruta) {
    tomar(estado.rutas_guardar, "rutas_guardar")->insert(ruta);
}

base::Guarded<std::vector<std::string>>& PENDIENTES() {
    static base::Guarded<std::vector<std::string>> pendientes;
    return pendientes;
}

tl::expected<std::string, std::string> carpeta_datos() {
    // A relative $XDG_DATA_HOME is ignored, as the XDG rule says.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base_datos;
    if (xdg != nullptr && xdg[0] == '/') {
        base_datos = xdg;
    } else {
        auto home = carpeta_personal();
        if (!home)
            return tl::unexpected(std::string("no se pudo resolver la carpeta de datos de la aplicación"));
        base_datos = *home + "/.local/share";
    }
    while (base_datos.size() > 1 && base_datos.back() == '/')
        base_datos.pop_back();
    return fmt::format("{}{}{}", base_datos, base_datos == "/" ? "" : "/", kIdentificador);
}

bool es_argumento_documento(std::string_view argumento) {
    if (!base::is_valid_utf8(argumento))
        return false;
    // Full Unicode lower-casing maps no character but ASCII letters onto the ASCII letters of these endings
    // (only the Kelvin sign becomes ASCII, as "k"), so lowering ASCII gives the same answer here.
    const std::string bajo = base::ascii_lower(argumento);
    return bajo.ends_with(".qorv") || bajo.ends_with(".qorv.gz");
}

tl::expected<std::unique_ptr<Estado>, std::string> preparar_estado(const Arranque& arranque) {
    auto datos = carpeta_datos();
    if (!datos)
        return tl::unexpected(datos.error());
    std::error_code ec;
    std::filesystem::create_directories(*datos, ec);
    if (ec)
        return tl::unexpected(base::os_error_text(ec.value()));

    LecturaLlavero llavero = consultar_llavero(arranque.espera_llavero);
    // A stored key that could not travel in a header as it is (a line break, say) counts as no key.
    if (llavero.clave && !clave_gemini_valida(*llavero.clave))
        llavero.clave.reset();

    for (std::string_view carpeta : {kCarpetaFicheros, kCarpetaAnotaciones, kCarpetaRegistros})
        std::filesystem::create_directories(fmt::format("{}/{}", *datos, carpeta), ec);  // a failure shows later

    Biblioteca biblioteca;
    biblioteca.datos = *datos;
    CargaBiblioteca carga{};
    biblioteca.entradas = cargar_entradas(*datos, carga);
    CargaBiblioteca carga_colecciones{};
    biblioteca.colecciones = cargar_colecciones(*datos, carga_colecciones);
    // No command runs yet: what a stopped process left is put right.
    EstadoBiblioteca hallada = recuperar(biblioteca, carga);
    // A collections file not read whole is told in the page until the person has acted on it: while it stands
    // and no whole collections file has been written since (by a collection made again, a good copy put back,
    // or the empty list the page starts when the person acknowledges the message).
    if (carga_colecciones != CargaBiblioteca::Leida)
        hallada.colecciones = colecciones_sin_cuenta(*datos);
    if (carga_colecciones == CargaBiblioteca::Retenida)
        hallada.colecciones.emplace_back(kFicheroColecciones);
    auto estado = std::make_unique<Estado>(*datos, std::move(biblioteca), std::move(llavero.clave), llavero.respondio,
                                           arranque.dialogos);
    estado->hallada = std::move(hallada);

    std::vector<std::string> rutas;
    for (std::size_t i = 1; i < arranque.argumentos.size(); ++i) {
        if (es_argumento_documento(arranque.argumentos[i]))
            rutas.push_back(arranque.argumentos[i]);
    }
    {
        auto globales = tomar(PENDIENTES(), "PENDIENTES");
        for (std::string& r : *globales)
            rutas.push_back(std::move(r));
        globales->clear();
    }
    if (!rutas.empty()) {
        auto pendientes = tomar(estado->pendientes, "pendientes");
        for (std::string& r : rutas)
            pendientes->push_back(std::move(r));
    }
    return estado;
}

}  // namespace vasmir
