// The model catalogue: its records, the loader of the built-in JSON text, and the three lookups (an entry by
// id, the entries this build runs, the recommended entry for a kind, a platform and an amount of memory).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/infer/error.hpp"

namespace qorv::infer {

// What a package serves, in declaration order.
enum class ModelKind : std::uint8_t { Embed, Generate, Judge };

// The platforms a package is meant for, in declaration order.
enum class Platform : std::uint8_t { Macos, Ios, Windows, Linux, Android, Web };

// The platform this build asks for.
inline constexpr Platform kThisPlatform = Platform::Linux;

// The catalogue's names: "embed", "generate", "judge"; "macos", "ios", "windows", "linux", "android", "web".
std::string_view kind_name(ModelKind kind);
std::string_view platform_name(Platform platform);

// One score calibration of the citation judge.
struct Calibration {
    float temperature = 1.0F;
    bool prior_correction = false;
};

// The judge's calibrations for its two question forms.
struct JudgeCalibration {
    Calibration choice;
    Calibration noul;
};

// One file of a package.
struct FileEntry {
    std::string role;
    std::string path;  // relative, "/"-separated, inside the model's folder
    std::string url;
    std::uint64_t bytes = 0;
    std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits, or none when not known
};

// One package of the catalogue: the 21 keys in declaration order.
struct CatalogEntry {
    std::string id;  // one safe path component: the name of its folder in the model cache
    std::string name;
    std::string family;
    ModelKind kind = ModelKind::Embed;
    std::vector<ModelKind> kinds;
    std::string engine;
    std::string format;
    std::string license;
    std::optional<std::string> license_url;
    std::string source;
    std::string revision;
    std::uint64_t bytes = 0;
    std::vector<FileEntry> files;
    std::vector<std::string> modalities;
    std::vector<Platform> platforms;
    std::uint64_t min_memory_mb = 0;
    std::optional<std::string> space_version;
    std::optional<std::string> dtype;
    std::optional<JudgeCalibration> judge_calibration;
    std::optional<std::string> notes;
    bool published = true;
};

// Platform name, then kind name, then candidate ids in order of preference.
using Recommendations = std::map<std::string, std::map<std::string, std::vector<std::string>>, std::less<>>;

// The parsed catalogue.
struct Catalog {
    std::uint32_t qorv_models = 0;
    std::string updated;
    std::vector<CatalogEntry> models;  // file order
    Recommendations recommendations;
};

// The https origin of the public model hub that every built-in `source` and `url` begins with.
inline constexpr std::string_view kHubBase = "https://huggingface.co";

// The built-in catalogue's JSON text, embedded at build time.
std::string_view builtin_catalog_text();

// Parses a catalogue text: one JSON object and nothing after it; exact member names in any order, unknown
// members skipped, repeated keys and missing required keys refused, strict types; ids and file paths must be
// safe to use inside the model cache. Fails with `Json` and the first fault.
tl::expected<Catalog, InferError> load_catalog(std::string_view text);

// Parses the built-in catalogue.
tl::expected<Catalog, InferError> load_catalog();

// Whether a text is 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// The entry whose id equals `id` byte for byte, or null.
const CatalogEntry* entry(const Catalog& catalog, std::string_view id);

// Copies of the entries whose engine is "llama.cpp" or "server", in catalogue order.
std::vector<CatalogEntry> runnable_entries(const Catalog& catalog);

// The first published "llama.cpp" candidate of the platform's list for the kind whose memory need fits half
// the memory (`memory` >> 21 MiB); the last such candidate when none fits; the first when `memory` is 0.
std::optional<CatalogEntry> recommended(const Catalog& catalog, ModelKind kind, Platform platform,
                                        std::uint64_t memory);

}  // namespace qorv::infer
