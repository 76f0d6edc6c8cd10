// The measurement log: one compact JSON line per measurement, appended under a process-wide lock.
#include "vasmir/medidas.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/descriptor.hpp"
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
    // Without waiting, and only onto a regular file: a FIFO at the name (the data folder may come from a
    // backup or a sync) would hold the open, the command that measures and, through the lock, every later
    // measurement, until something read it; a device would take the lines.
    base::Descriptor fd(::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // One write per line: with O_APPEND the whole line lands at the end of the file.
    std::string_view resto = linea;
    while (!resto.empty()) {
        const ssize_t n = ::write(fd.get(), resto.data(), resto.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        resto.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace vasmir
