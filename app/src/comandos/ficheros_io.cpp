// Whole-file reads (a link in place of a file the program reads on its own account is refused) and the write
// of a file at a path the user chose, through a temporary unique to the call and recorded in the data folder.
#include "ficheros_io.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/temporales.hpp"

namespace vasmir {

tl::expected<int, int> abrir_regular(const std::string& ruta, Enlaces enlaces) {
    // O_NONBLOCK until the check: opening a FIFO for reading would otherwise wait for a writer. O_NOFOLLOW
    // refuses a link in place of the file, so the file checked below is the one the name holds itself.
    const int fd = ::open(
        ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (enlaces == Enlaces::NoSeguir ? O_NOFOLLOW : 0));
    if (fd < 0)
        return tl::unexpected(errno);
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        err = errno;
    if (err != 0) {
        ::close(fd);
        return tl::unexpected(err);
    }
    return fd;
}

tl::expected<std::string, int> leer_fichero_entero(const std::string& ruta) {
    auto fd = abrir_regular(ruta, Enlaces::NoSeguir);
    if (!fd)
        return tl::unexpected(fd.error());
    std::string out;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(*fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(*fd);
            return tl::unexpected(err);
        }
        if (n == 0)
            break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(*fd);
    return out;
}

tl::expected<void, std::string> escribir_en_ruta_elegida(const std::string& datos, const std::string& ruta,
                                                         const std::function<int(int fd)>& volcar) {
    // What lies at the target now. Only a regular file (or a link, which the rename replaces) is replaced:
    // a device node or a FIFO there is not ours to swap for a file.
    struct stat actual {};
    std::optional<mode_t> modo;
    if (::lstat(ruta.c_str(), &actual) == 0) {
        if (S_ISDIR(actual.st_mode))
            return tl::unexpected(texto_error_io(EISDIR));
        if (!S_ISREG(actual.st_mode) && !S_ISLNK(actual.st_mode))
            return tl::unexpected(texto_error_io(EINVAL));
        struct stat destino {};
        if (::stat(ruta.c_str(), &destino) == 0 && S_ISREG(destino.st_mode))
            modo = destino.st_mode & 07777;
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
