// The measurement log: one compact JSON line per measurement, appended under a process-wide lock.
#include "vasmir/medidas.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "qorv/writer.hpp"

namespace vasmir {

namespace {

// Serialises the appends of this process. A plain mutex: a holder that failed leaves nothing to distrust in
// an append log, so the lock is used as it is found.
std::mutex& cerrojo_medidas() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string linea_medida(std::string_view medida, double ms, std::string_view detalle) {
    base::Json linea = base::Json::object();
    linea["medida"] = std::string(medida);
    const double redondo = std::round(ms * 10.0) / 10.0;
    linea["ms"] = std::isfinite(redondo) ? base::Json(redondo) : base::Json(nullptr);
    linea["detalle"] = std::string(detalle);
    linea["plataforma"] = "linux";
    return qorv::json_text(linea);
}

bool midiendo() {
    const char* activo = std::getenv("QORV_MEDIR");
    return activo != nullptr && base::is_valid_utf8(activo);
}

void registrar_medida(const std::string& datos, std::string_view medida, double ms, std::string_view detalle) {
    if (!midiendo())
        return;
    const std::string linea = linea_medida(medida, ms, detalle) + "\n";
    const std::string ruta = datos + "/" + std::string(kFicheroMedidas);

    std::lock_guard<std::mutex> guarda(cerrojo_medidas());
    // Only onto the log's own file: a link at the name (the data folder may come from a backup or a sync, or
    // hold a link someone planted) would make every measurement append its detail to the file it leads to,
    // and a FIFO there would hold the open, the command that measures and, through the lock, every later
    // measurement. Such a name gets no line.
    auto fd = base::open_own_file(ruta, base::OwnContent::append);
    if (!fd)
        return;
    // One write per line: with O_APPEND the whole line lands at the end of the file.
    std::string_view resto = linea;
    while (!resto.empty()) {
        const ssize_t n = ::write(fd->get(), resto.data(), resto.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        resto.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace vasmir
