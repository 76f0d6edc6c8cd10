// Whether the window finds a GPU: render nodes and their drivers laid out in a temporary folder as the kernel
// lays them out under /dev/dri and /sys/class/drm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "vasmir/shell/aceleracion.hpp"

namespace {

namespace fs = std::filesystem;
using vasmir::shell::hay_aceleracion_grafica;

// One layout under test: the device names to create, the value handed to the software-GL switch,
// and the answer `hay_aceleracion_grafica` must give for it.
struct Caso {
    const char* nombre;
    std::vector<std::pair<std::string, std::string>> nodos;  // device name -> its driver ("" for no sysfs entry)
    // nullptr leaves the switch unset; in these cases only "1" turns acceleration off, while "0"
    // and "" leave it on.
    const char* gl_software;
    bool esperado;
};

TEST(Aceleracion, AHardwareRenderNodeUnlessSoftwareIsAsked) {
    const Caso casos[] = {
        {"no DRI folder", {}, nullptr, false},
        {"a card without a render node", {{"card0", "i915"}}, nullptr, false},
        {"a GPU's render node", {{"card0", "i915"}, {"renderD128", "i915"}}, nullptr, true},
        {"a render node of unknown driver", {{"renderD128", ""}}, nullptr, true},
        {"a virtual GEM node only", {{"renderD128", "vgem"}}, nullptr, false},
        {"a virtual KMS node only", {{"renderD128", "vkms"}}, nullptr, false},
        {"a virtual node beside a GPU", {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, nullptr, true},
        {"software GL asked for", {{"renderD128", "i915"}}, "1", false},
        {"software GL switched off", {{"renderD128", "i915"}}, "0", true},
        {"software GL empty", {{"renderD128", "i915"}}, "", true},
    };
    // The folder name carries the process id, so two runs at once don't build in the same place.
    const fs::path raiz = fs::temp_directory_path() / ("vasmir-aceleracion-" + std::to_string(::getpid()));
    for (const auto& c : casos) {
        // Each case starts from an empty folder, so nodes made for the previous case can't change
        // this one's answer.
        fs::remove_all(raiz);
        const fs::path dri = raiz / "dev-dri";
        const fs::path drm = raiz / "sys-class-drm";
        // The sysfs folder is always made; the DRI folder only when there are nodes, so the first
        // case sees no DRI folder at all.
        fs::create_directories(drm);
        if (!c.nodos.empty()) fs::create_directories(dri);
        for (const auto& [nodo, driver] : c.nodos) {
            std::ofstream(dri / nodo).put('\0');
            // An empty driver leaves the node with no sysfs entry, which the unknown-driver case
            // still counts as a GPU.
            if (driver.empty()) continue;
            fs::create_directories(raiz / "drivers" / driver);
            fs::create_directories(drm / nodo / "device");
            // The driver is a symlink whose target folder is named after it, as `device/driver` is
            // under /sys/class/drm.
            fs::create_directory_symlink(raiz / "drivers" / driver, drm / nodo / "device" / "driver");
        }
        EXPECT_EQ(hay_aceleracion_grafica(dri, drm, c.gl_software), c.esperado) << c.nombre;
    }
    fs::remove_all(raiz);
}

}  // namespace
