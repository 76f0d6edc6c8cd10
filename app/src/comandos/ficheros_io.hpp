// File helpers of the command bodies: reading a whole regular file, and writing a file at a path the user
// chose, whole, through a temporary of its own in the same folder.
#pragma once

#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace vasmir {

// The whole content of a regular file; the error number on failure (EINVAL for a file that is not regular,
// such as a FIFO, which would never end or block the open).
tl::expected<std::string, int> leer_fichero_entero(const std::string& ruta);

// Opens a regular file for reading; the descriptor, or the error number (EINVAL for one that is not
// regular). The caller closes it.
tl::expected<int, int> abrir_regular(const std::string& ruta);

// Writes a file at a path of the user's choosing. `volcar` writes the content into the descriptor it gets
// and returns 0 or the error number. The content goes to a temporary in the target's folder created with
// O_CREAT|O_EXCL|O_NOFOLLOW under a name unique to the call (never a file that exists there), is flushed, and
// the temporary is renamed over the target; then the folder is flushed. A new file gets a plain create's
// mode, a replaced one keeps its own. On failure the temporary is removed and the old file stays whole. The
// error is the I/O error's text.
tl::expected<void, std::string> escribir_en_ruta_elegida(const std::string& ruta,
                                                         const std::function<int(int fd)>& volcar);

}  // namespace vasmir
