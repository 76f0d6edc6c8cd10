// File helpers of the command bodies: reading a whole regular file, and writing a file at a path the user
// chose, whole, through a temporary of its own in the same folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace vasmir {

// Whether a symbolic link as the last component of a path is followed: for a file the user chose (a document
// to copy), or not, for a file the program reads from the user's folders on its own account.
enum class Enlaces : std::uint8_t { Seguir, NoSeguir };

// The whole content of a regular file the program reads on its own account (an annotation file beside a
// document, the demonstration script); the error number on failure: ELOOP for a symbolic link, which is
// never followed (a folder the user downloaded could point it at any file of theirs), EINVAL for a file that
// is not regular, such as a FIFO, which would never end or block the open.
tl::expected<std::string, int> leer_fichero_entero(const std::string& ruta);

// Opens a regular file for reading; the descriptor, or the error number (EINVAL for one that is not
// regular, ELOOP for a symbolic link that `enlaces` says not to follow). The caller closes it.
tl::expected<int, int> abrir_regular(const std::string& ruta, Enlaces enlaces);

// Writes a file at a path of the user's choosing. `volcar` writes the content into the descriptor it gets
// and returns 0 or the error number. The content goes to a temporary in the target's folder created with
// O_CREAT|O_EXCL|O_NOFOLLOW under a name unique to the call (never a file that exists there), is flushed, and
// the temporary is renamed over the target; then the folder is flushed. A new file gets a plain create's
// mode, a replaced one keeps its own. On failure the temporary is removed and the old file stays whole. The
// temporary is recorded in the data folder `datos` while it exists (see temporales.hpp). The error is the
// I/O error's text; a full folder (the target's, or the data folder where the record goes) is named with its
// free space (`texto_error_io_en`).
tl::expected<void, std::string> escribir_en_ruta_elegida(const std::string& datos, const std::string& ruta,
                                                         const std::function<int(int fd)>& volcar);

}  // namespace vasmir
