// The write of a file at a path the user chose, through a temporary unique to the call and recorded in the
// data folder.
#include "ficheros_io.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "base/os_error.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/temporales.hpp"

namespace vasmir {

tl::expected<void, std::string> escribir_en_ruta_elegida(const std::string& datos, const std::string& ruta,
                                                         const std::function<int(int fd)>& volcar) {
    // What lies at the target now. Only a regular file (or a link, which the rename replaces) is replaced:
    // a device node or a FIFO there is not ours to swap for a file.
    struct stat actual {};
    std::optional<mode_t> modo;
    if (::lstat(ruta.c_str(), &actual) == 0) {
        if (S_ISDIR(actual.st_mode))
            return tl::unexpected(base::os_error_text(EISDIR));
        if (!S_ISREG(actual.st_mode) && !S_ISLNK(actual.st_mode))
            return tl::unexpected(base::os_error_text(EINVAL));
        // A replaced file of the user's own keeps its mode, though never open to others' writing: a file left
        // writable by all (0666) would let anyone rewrite what the program puts there. One of another user's
        // lends nothing: the new file is the user's, with a plain create's mode.
        struct stat destino {};
        if (::stat(ruta.c_str(), &destino) == 0 && S_ISREG(destino.st_mode) && destino.st_uid == ::geteuid())
            modo = destino.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    }

    // A temporary of its own, recorded in the data folder, so that a start-up after a stop removes it and
    // nothing else of that folder.
    const std::string carpeta = base::folder_of(ruta);
    std::optional<TemporalPropio> temporal;
    if (auto hecho = crear_temporal(datos, Temporal::Guardado, 0666, carpeta); hecho)
        temporal.emplace(std::move(*hecho));
    else
        return tl::unexpected(hecho.error());

    // On failure the target is not touched: only the temporary goes.
    int err = 0;
    if (modo && ::fchmod(temporal->fd(), *modo) != 0)
        err = errno;
    if (err == 0)
        err = volcar(temporal->fd());
    if (err == 0) {
        if (auto hecho = temporal->commit(ruta); !hecho)
            err = hecho.error().err;
    }
    if (err != 0) {
        // The temporary goes before a full folder's free space is read: the room it took is not room lacking.
        temporal.reset();
        return tl::unexpected(texto_error_io_en(err, carpeta));
    }
    return {};
}

}  // namespace vasmir
