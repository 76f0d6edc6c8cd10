// File helper of the command bodies: writing a file at a path the user chose, whole, through a temporary of
// its own in the same folder. (Files are read through the bounded reader, base/bounded_read.hpp.)
#pragma once

#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace vasmir {

// Writes a file at a path of the user's choosing. `volcar` writes the content into the descriptor it gets
// and returns 0 or the error number. The content goes to a temporary in the target's folder created with
// O_CREAT|O_EXCL|O_NOFOLLOW under a name unique to the call (never a file that exists there), is flushed, and
// the temporary is renamed over the target; then the folder is flushed. A new file gets a plain create's
// mode, a replaced one of the user's own keeps its own without write access for others. On failure the temporary is removed and the old file stays whole. The
// temporary is recorded in the data folder `datos` while it exists (see temporales.hpp). The error is the
// I/O error's text; a full folder (the target's, or the data folder where the record goes) is named with its
// free space (`texto_error_io_en`).
tl::expected<void, std::string> escribir_en_ruta_elegida(const std::string& datos, const std::string& ruta,
                                                         const std::function<int(int fd)>& volcar);

}  // namespace vasmir
