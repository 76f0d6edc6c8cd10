// The notes of library steps ("paso-{id}.pendiente"): their text, written before a step changes anything,
// read back by start-up recovery, which trusts a note only as far as its strict form allows.
#include "vasmir/pasos.hpp"

#include <charconv>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/importar.hpp"

namespace vasmir {

namespace {

// The id a note is named after.
const std::string& clave(const Paso& paso) {
    return paso.antes.empty() ? paso.despues : paso.antes;
}

// An id of the note's text: "-" for none.
std::optional<std::string> id_de_texto(std::string_view t) {
    if (t == "-")
        return std::string();
    if (!id_valido(t))
        return std::nullopt;
    return std::string(t);
}

// Whether `nombre` is a file of the entry `id` in "ficheros".
bool de_entrada(std::string_view nombre, const std::string& id) {
    if (id.empty() || !nombre.starts_with(id))
        return false;
    nombre.remove_prefix(id.size());
    return nombre == ".qorv" || nombre == ".qorva.json";
}

// A decimal number of the whole text.
std::optional<std::uint64_t> numero(std::string_view t) {
    std::uint64_t n = 0;
    auto [fin, err] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (err != std::errc() || fin != t.data() + t.size() || t.empty())
        return std::nullopt;
    return n;
}

}  // namespace

std::string ruta_paso(const std::string& datos, const Paso& paso) {
    return fmt::format("{}/{}{}{}", datos, kPrefijoPaso, clave(paso), kSufijoNota);
}

std::string texto_paso(const Paso& paso) {
    std::string out = fmt::format("{}\n{}\n", paso.antes.empty() ? "-" : paso.antes,
                                  paso.despues.empty() ? "-" : paso.despues);
    for (const FicheroPaso& f : paso.ficheros)
        out += fmt::format("{} {} {}\n", f.nombre, f.identidad.device, f.identidad.inode);
    return out;
}

std::optional<Paso> leer_paso(std::string_view texto) {
    std::vector<std::string_view> lineas;
    while (!texto.empty()) {
        const std::size_t fin = texto.find('\n');
        if (fin == std::string_view::npos)
            return std::nullopt;  // every line ends in a newline: a cut note is refused
        lineas.push_back(texto.substr(0, fin));
        texto.remove_prefix(fin + 1);
    }
    if (lineas.size() < 2)
        return std::nullopt;
    auto antes = id_de_texto(lineas[0]);
    auto despues = id_de_texto(lineas[1]);
    if (!antes || !despues || (antes->empty() && despues->empty()) || *antes == *despues)
        return std::nullopt;
    Paso paso{std::move(*antes), std::move(*despues), {}};
    for (std::size_t i = 2; i < lineas.size(); ++i) {
        const std::string_view l = lineas[i];
        const std::size_t a = l.find(' ');
        const std::size_t b = a == std::string_view::npos ? a : l.find(' ', a + 1);
        if (b == std::string_view::npos)
            return std::nullopt;
        const std::string_view nombre = l.substr(0, a);
        auto dispositivo = numero(l.substr(a + 1, b - a - 1));
        auto inodo = numero(l.substr(b + 1));
        if (!dispositivo || !inodo || !(de_entrada(nombre, paso.antes) || de_entrada(nombre, paso.despues)))
            return std::nullopt;
        paso.ficheros.push_back(FicheroPaso{std::string(nombre), base::FileIdentity{*dispositivo, *inodo}});
    }
    return paso;
}

tl::expected<void, std::string> anotar_paso(const std::string& datos, const Paso& paso) {
    if (!id_valido(clave(paso)))
        return tl::unexpected(std::string(kIdNoValido));
    return escribir_atomico(ruta_paso(datos, paso), texto_paso(paso));
}

void olvidar_paso(const std::string& datos, const Paso& paso) {
    if (!id_valido(clave(paso)))
        return;
    if (::unlink(ruta_paso(datos, paso).c_str()) == 0)
        base::fsync_folder(datos);
}

std::optional<base::FileIdentity> identidad_en_ficheros(const std::string& datos, const std::string& nombre) {
    const std::string carpeta = fmt::format("{}/{}", datos, kCarpetaFicheros);
    base::Descriptor dir(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir.valid() || nombre.find('/') != std::string::npos ||
        ::fstatat(dir.get(), nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return base::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void anotar_fichero(const std::string& datos, Paso& paso, const std::string& nombre) {
    if (auto identidad = identidad_en_ficheros(datos, nombre))
        paso.ficheros.push_back(FicheroPaso{nombre, *identidad});
}

}  // namespace vasmir
