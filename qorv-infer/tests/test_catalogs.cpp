// Small catalogues for the manager and download tests.
#include "test_catalogs.hpp"

#include "base/json.hpp"

namespace qorv::infer::testing {

std::string catalog_text(const std::string& hub, const std::vector<TestEntry>& entries) {
    base::Json models = base::Json::array();
    for (const TestEntry& e : entries) {
        const std::string source = hub + "/o/r";
        base::Json files = base::Json::array();
        std::uint64_t total = 0;
        for (const TestFile& f : e.files) {
            files.push_back({{"role", f.role},
                             {"path", f.path},
                             {"url", source + "/resolve/" + e.revision + "/" + f.path},
                             {"bytes", f.bytes},
                             {"sha256", f.sha256 ? base::Json(*f.sha256) : base::Json(nullptr)}});
            total += f.bytes;
        }
        models.push_back({{"id", e.id},
                          {"name", e.id},
                          {"family", "f"},
                          {"kind", "embed"},
                          {"kinds", {"embed"}},
                          {"engine", "llama.cpp"},
                          {"format", "gguf"},
                          {"license", "Apache-2.0"},
                          {"source", source},
                          {"revision", e.revision},
                          {"bytes", total},
                          {"files", files},
                          {"modalities", {"text"}},
                          {"platforms", {"linux"}},
                          {"min_memory_mb", 1},
                          {"published", e.published}});
    }
    base::Json root = {{"qorv_models", 1}, {"updated", "test"}, {"models", models}, {"recommendations", {}}};
    // The assignment makes recommendations an explicit empty JSON object.
    root["recommendations"] = base::Json::object();
    return root.dump();
}

// hub_base matches the hub in the file URLs, so the manager treats them as hub files for the
// mirror rule, and a zero retry sleep unit makes retries wait zero milliseconds.
ModelManagerOptions test_options(const std::string& hub, const std::vector<TestEntry>& entries) {
    ModelManagerOptions o;
    o.catalog_text = catalog_text(hub, entries);
    o.hub_base = hub;
    o.retry_sleep_unit = std::chrono::milliseconds(0);
    return o;
}

}  // namespace qorv::infer::testing
