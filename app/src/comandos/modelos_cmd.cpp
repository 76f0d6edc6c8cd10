// The model commands: `modelos` (the local models that run here), `descargar_modelo` (a model's download
// with its progress, at most one record per 200 ms and always the last) and `borrar_modelo`.
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/cuerpos_modelos.hpp"
#include "vasmir/modelos.hpp"
#include "vasmir/registro_modelos.hpp"

namespace vasmir {

namespace {

// What follows the id of a catalogue model that is not published.
constexpr std::string_view kNoPublicado =
    " is not published yet: build it locally (see the entry notes) and register it with import_local";

// The nearest folder of `carpeta` (itself or a folder above it) that exists: a read-only or full file system
// is named by a folder the person can find, not by the model's folder that could not be made in it.
std::string carpeta_existente(std::string carpeta) {
    for (;;) {
        struct stat st {};
        if (::stat(carpeta.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return carpeta;
        const std::size_t barra = carpeta.find_last_of('/');
        if (barra == std::string::npos || barra == 0)
            return barra == 0 ? "/" : carpeta;
        carpeta.resize(barra);
    }
}

// The text of a failed download that the person must act on, in the program's words: no connection (the
// host not reached, or refusing it) and a model folder that is full, read-only, forbidden or gone, naming the
// host or the folder. Any other failure as the inference library writes it.
std::string texto_de_descarga(const qorv::infer::InferError& e, const std::string& carpeta_modelo) {
    using Kind = qorv::infer::InferError::Kind;
    const std::string detalle = base::lossy_utf8(e.detail());
    switch (e.kind()) {
        case Kind::Unreachable:
            return fmt::format("Sin conexión: no se pudo llegar a {}", detalle);
        case Kind::Refused:
            return fmt::format("El servidor {} ha rechazado la conexión: {}", base::lossy_utf8(e.place()),
                               detalle.substr(std::min(detalle.size(), e.place().size() + 2)));
        case Kind::Io:
            break;
        default:
            return e.to_string();
    }
    const int err = e.os_error();
    const std::string carpeta = e.place().empty() ? carpeta_modelo : e.place();
    switch (err) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EACCES:
        case EPERM:
            return texto_error_io_en(err, carpeta_existente(carpeta));
        case ENOENT:
        case ENOTDIR:
            return texto_error_io_en(err, carpeta);
        default:
            return e.to_string();
    }
}

}  // namespace

Resultado modelos_bloqueante(Estado& estado) {
    auto registro = gestor_modelos(estado);
    if (!registro)
        return tl::unexpected(std::move(registro.error()));
    base::Json filas = base::Json::array();
    for (const FilaModelo& fila : listar_modelos(*(*registro)->gestor))
        filas.push_back(fila_json(fila));
    return Valor(std::move(filas));
}

Resultado descargar_modelo_bloqueante(Estado& estado, const std::string& id, Canal& canal) {
    auto registro = gestor_modelos(estado);
    if (!registro)
        return tl::unexpected(std::move(registro.error()));
    const qorv::infer::ModelManager& gestor = *(*registro)->gestor;
    const qorv::infer::CatalogEntry* entrada = gestor.entry(id);
    if (entrada == nullptr)
        return tl::unexpected(qorv::infer::InferError(qorv::infer::InferError::Kind::NotInCatalog, id).to_string());
    // The front end shows this text as it is, without the library's category word in front.
    if (!entrada->published)
        return tl::unexpected(id + std::string(kNoPublicado));
    // Made once per call, just before the download: its last record counts as sent a second ago.
    EstadoAviso aviso = EstadoAviso::nuevo();
    auto descarga = gestor.download(id, [&](const qorv::infer::DownloadProgress& p) {
        avisar_descarga(aviso, canal, AvisoDescarga{p.file, p.done, p.total});
    });
    if (!descarga)
        return tl::unexpected(texto_de_descarga(descarga.error(), gestor.model_dir(id)));
    return Valor(base::Json(nullptr));
}

Resultado borrar_modelo_bloqueante(Estado& estado, const std::string& id) {
    auto registro = gestor_modelos(estado);
    if (!registro)
        return tl::unexpected(std::move(registro.error()));
    if (auto borrado = eliminar_modelo(**registro, id); !borrado)
        return tl::unexpected(std::move(borrado.error()));
    return Valor(base::Json(nullptr));
}

}  // namespace vasmir
