// The model commands: `modelos` (the local models that run here), `descargar_modelo` (a model's download
// with its progress, at most one record per 200 ms and always the last) and `borrar_modelo`.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "qorv/error.hpp"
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

// The sentence of a server's answer `status` (not a success) to the request for a model's file: what it means
// for the person, by its class.
std::string texto_de_estado(long status, const std::string& host, const std::string& fichero) {
    if (status == 404 || status == 410)
        return fmt::format("El servidor {} ha respondido {}: el fichero {} del modelo no está ahí", host, status,
                           fichero);
    if (status == 401 || status == 403 || status == 407)
        return fmt::format("El servidor {} ha respondido {}: no da acceso al fichero {}", host, status, fichero);
    if (status >= 500 || status == 408 || status == 429)
        return fmt::format("El servidor {} ha respondido {}: ahora no puede atender la descarga", host, status);
    return fmt::format("El servidor {} ha respondido {} al pedirle el fichero {}", host, status, fichero);
}

// The text of a failed download, in the program's words, naming what the person must act on: no connection
// (the host not found, not reached, refusing it or not answering), the server's answer, a transfer that
// stalled or was cut short, a file that did not match its checksum, and a model folder that is full,
// read-only, forbidden or gone, naming the host, the file or the folder. The library's own words follow where
// they add what the sentence does not say (the transport's description of a failure).
std::string texto_de_descarga(const qorv::infer::InferError& e, const qorv::infer::ModelManager& gestor,
                              const std::string& id) {
    using Kind = qorv::infer::InferError::Kind;
    const std::string detalle = base::lossy_utf8(e.detail());
    const std::string host = base::lossy_utf8(e.place());
    const std::string fichero = base::lossy_utf8(e.file());
    // What the library's text says after the file, or the host, it begins with.
    const auto resto = [&](const std::string& inicio) {
        return detalle.substr(std::min(detalle.size(), inicio.size() + 2));
    };
    switch (e.kind()) {
        case Kind::Unreachable:
            return fmt::format("Sin conexión: no se pudo llegar a {}", detalle);
        case Kind::Refused:
            return fmt::format("El servidor {} ha rechazado la conexión: {}", host, resto(e.place()));
        case Kind::ProxyRefused:
            return fmt::format("El proxy {} ha rechazado la conexión: {}", host, resto(e.place()));
        case Kind::TimedOut:
            return fmt::format("Sin conexión: {} no ha respondido en {}: {}", host,
                               qorv::infer::http::duration_text(gestor.agent().options().connect_timeout),
                               resto(e.place()));
        case Kind::Status:
            return texto_de_estado(e.status(), host, fichero);
        case Kind::Stalled:
            return fmt::format(
                "La descarga de {} se detuvo: {} no envió datos durante {}; lo recibido se guarda para continuar",
                fichero, host, qorv::infer::http::duration_text(gestor.options().stall_timeout));
        case Kind::Length:
            if (std::strtoull(e.got().c_str(), nullptr, 10) < std::strtoull(e.expected().c_str(), nullptr, 10))
                return fmt::format(
                    "La descarga de {} desde {} se cortó: llegaron {} de sus {} bytes; lo recibido "
                    "se guarda para continuar",
                    fichero, host, e.got(), e.expected());
            return fmt::format("El servidor {} envió más de los {} bytes del fichero {}; la descarga se paró ahí", host,
                               e.expected(), fichero);
        case Kind::NoChecksum:
            return fmt::format("No se puede verificar el fichero {}: no hay suma de comprobación publicada para él",
                               fichero);
        case Kind::Checksum:
            return fmt::format(
                "El fichero {} descargado no coincide con su suma de comprobación y se ha "
                "descartado: se esperaba el SHA-256 {} y llegó {}",
                detalle, e.expected(), e.got());
        case Kind::Busy:
            return fmt::format("El modelo {} ya se está descargando", id);
        case Kind::Download:
            if (!fichero.empty())
                return fmt::format("La descarga de {} desde {} falló: {}", fichero, host, resto(e.file()));
            return e.to_string();
        case Kind::Io:
            break;
        default:
            return e.to_string();
    }
    const int err = e.os_error();
    const std::string carpeta = e.place().empty() ? gestor.model_dir(id) : e.place();
    const auto motivo = qorv::folder_reason(err);
    if (!motivo)
        return e.to_string();
    // A folder that is there is named as the nearest one that exists; a missing one as itself.
    return texto_error_io_en(err, *motivo == qorv::FolderReason::Missing ? carpeta : carpeta_existente(carpeta));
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
        return tl::unexpected(texto_de_descarga(descarga.error(), gestor, id));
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
