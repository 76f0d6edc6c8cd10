// Whether the machine draws with a GPU: a DRI render node this process can open, of a hardware driver.
#include "vasmir/shell/aceleracion.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace vasmir::shell {

namespace {

// Kernel drivers that expose a render node without any GPU behind it.
bool driver_de_software(std::string_view driver) { return driver == "vgem" || driver == "vkms"; }

}  // namespace

bool hay_aceleracion_grafica(const std::filesystem::path& dri, const std::filesystem::path& drm, const char* gl_software) {
    if (gl_software != nullptr && *gl_software != '\0' && std::string_view(gl_software) != "0") return false;
    std::error_code ec;
    std::filesystem::directory_iterator it(dri, ec);
    if (ec) return false;
    for (const auto& entrada : it) {
        const std::string nombre = entrada.path().filename().string();
        if (nombre.rfind("renderD", 0) != 0) continue;
        if (::access(entrada.path().c_str(), R_OK | W_OK) != 0) continue;
        std::error_code ec_driver;
        const auto driver = std::filesystem::read_symlink(drm / nombre / "device" / "driver", ec_driver);
        if (!ec_driver && driver_de_software(driver.filename().string())) continue;
        return true;
    }
    return false;
}

}  // namespace vasmir::shell
