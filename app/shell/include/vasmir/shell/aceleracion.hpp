// Whether the machine draws with a GPU, which decides how the window's web view composites its page.
#pragma once

#include <filesystem>

namespace vasmir::shell {

// Whether graphics are accelerated by hardware: some DRI render node under `dri` ("renderD*") that this process
// may open, whose kernel driver (read under `drm`, the sysfs class folder of DRM devices) is not a software one
// ("vgem", "vkms"), while `gl_software` (the value of LIBGL_ALWAYS_SOFTWARE, or null) does not ask for software
// rendering. Without one, GL is Mesa's software renderer (llvmpipe), and a web view that composites through it
// spends hundreds of milliseconds of CPU on a frame.
bool hay_aceleracion_grafica(const std::filesystem::path& dri = "/dev/dri",
                             const std::filesystem::path& drm = "/sys/class/drm", const char* gl_software = nullptr);

}  // namespace vasmir::shell
