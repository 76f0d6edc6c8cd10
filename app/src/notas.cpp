// The notes files of the library's documents as stored: whose notes a file holds, setting aside one that
// cannot be taken as a document's notes, and finding the files set aside.
#include "vasmir/notas.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/comandos.hpp"

namespace vasmir {

namespace {

// The source an item of a collection names ("qorv:" for none), or nothing when the item is not an object with
// a `target` whose `source` is a text.
std::optional<std::string_view> fuente_de_item(const base::Json& item) {
    const base::Json* fuente = base::find_member(base::find_member(item, "target"), "source");
    if (fuente == nullptr || !fuente->is_string())
        return std::nullopt;
    return std::string_view(fuente->get_ref<const std::string&>());
}

// The names in folder `carpeta` that begin with `prefijo` (none when the folder cannot be read).
std::vector<std::string> nombres_con_prefijo(const std::string& carpeta, std::string_view prefijo) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(carpeta.c_str());
    if (dir == nullptr)
        return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view nombre = e->d_name;
        if (nombre.starts_with(prefijo))
            out.emplace_back(nombre);
    }
    ::closedir(dir);
    return out;
}

// The items of a notes collection: an object of type "AnnotationCollection" whose `first`.`items` is a list;
// nothing for any other value.
const base::Json* items_de_coleccion(const base::Json& valor) {
    const base::Json* tipo = base::find_member(valor, "type");
    const base::Json* items = base::find_member(base::find_member(valor, "first"), "items");
    if (tipo == nullptr || *tipo != "AnnotationCollection" || items == nullptr || !items->is_array())
        return nullptr;
    return items;
}

}  // namespace

std::string fuente_de_notas(std::string_view source_sha256) {
    return source_sha256.empty() ? std::string("qorv:") : fmt::format("qorv:sha256-{}", source_sha256);
}

NotasGuardadas leer_notas_guardadas(const std::string& ruta, std::string_view source_sha256) {
    auto fd = base::open_regular(ruta, base::Links::refuse);
    if (!fd)
        return {fd.error() == ENOENT ? ClaseNotas::ausentes : ClaseNotas::ilegibles, {}};
    // Another user's file at the name is not the person's writing, whatever it names: anyone who may write
    // in the document's folder could otherwise put words in the person's notes.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid())
        return {ClaseNotas::ilegibles, {}};
    auto texto = base::read_open_file(fd->get(), kMaxAnotaciones);
    if (!texto || !base::is_valid_utf8(*texto))
        return {ClaseNotas::ilegibles, {}};
    auto valor = base::parse_json(*texto);
    if (!valor)
        return {ClaseNotas::ilegibles, {}};
    const base::Json* items = items_de_coleccion(*valor);
    if (items == nullptr)
        return {ClaseNotas::ilegibles, {}};

    // Every item names this document, or none; or every item another one, the same.
    const std::string propia = fuente_de_notas(source_sha256);
    std::optional<std::string_view> otra;
    bool alguna_propia = false;
    for (const base::Json& item : *items) {
        auto fuente = fuente_de_item(item);
        if (!fuente || !fuente->starts_with("qorv:"))
            return {ClaseNotas::ilegibles, {}};
        if (*fuente == "qorv:")
            continue;
        if (*fuente == propia) {
            alguna_propia = true;
        } else if (!otra) {
            otra = *fuente;
        } else if (*otra != *fuente) {
            return {ClaseNotas::ilegibles, {}};
        }
    }
    if (otra)
        return {alguna_propia ? ClaseNotas::ilegibles : ClaseNotas::ajenas, {}};
    return {alguna_propia ? ClaseNotas::propias : ClaseNotas::sin_dueno, std::move(*texto)};
}

bool nombran_otro_documento(std::string_view texto, std::string_view source_sha256) {
    auto valor = base::parse_json(texto);
    if (!valor)
        return false;
    const base::Json* items = items_de_coleccion(*valor);
    if (items == nullptr)
        return false;
    const std::string propia = fuente_de_notas(source_sha256);
    return std::any_of(items->begin(), items->end(), [&](const base::Json& item) {
        auto fuente = fuente_de_item(item);
        return !fuente || *fuente != propia;
    });
}

tl::expected<std::string, int> apartar_notas(const std::string& ruta) {
    std::string sello = qorv::now_timestamp();
    std::erase(sello, '-');
    std::erase(sello, ':');
    const std::string base = fmt::format("{}{}{}", ruta, kSufijoApartadas, sello);
    for (int n = 1; n < 100; ++n) {
        const std::string destino = n == 1 ? base : fmt::format("{}-{}", base, n);
        if (::renameat2(AT_FDCWD, ruta.c_str(), AT_FDCWD, destino.c_str(), RENAME_NOREPLACE) == 0) {
            base::fsync_folder(base::folder_of(ruta));
            return destino;
        }
        if (errno != EEXIST)
            return tl::unexpected(errno);
    }
    return tl::unexpected(EEXIST);
}

std::string texto_no_apartada(int err, const std::string& ruta) {
    return fmt::format("{}{}: {}", kNoSePudoApartar, base::lossy_utf8(base::clipped(ruta, base::kQuotedPathBytes)),
                       texto_error_io_en(err, base::folder_of(ruta)));
}

std::vector<std::string> notas_apartadas(const Biblioteca& biblioteca, const Entrada& entrada) {
    // The names the entry's notes may have: the one in use, and for a document kept in place both the one
    // beside it and the one in "anotaciones".
    std::vector<std::string> nombres;
    if (auto ruta = ruta_anotaciones(biblioteca, entrada))
        nombres.push_back(std::move(*ruta));
    if (entrada.ruta && id_valido(entrada.id)) {
        nombres.push_back(fmt::format("{}/{}/{}.qorva.json", biblioteca.datos, kCarpetaAnotaciones, entrada.id));
        if (auto junto = ruta_anotaciones_junto(entrada))
            nombres.push_back(std::move(*junto));
    }
    std::sort(nombres.begin(), nombres.end());
    nombres.erase(std::unique(nombres.begin(), nombres.end()), nombres.end());

    std::vector<std::string> apartadas;
    for (const std::string& nombre : nombres) {
        const std::string carpeta = base::folder_of(nombre);
        const std::string final = nombre.substr(nombre.rfind('/') + 1);
        for (const std::string& n : nombres_con_prefijo(carpeta, final + std::string(kSufijoApartadas)))
            apartadas.push_back(fmt::format("{}/{}", carpeta, n));
    }
    std::sort(apartadas.begin(), apartadas.end());
    return apartadas;
}

}  // namespace vasmir
