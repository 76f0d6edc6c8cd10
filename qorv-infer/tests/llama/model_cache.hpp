// A model cache for the generator and judge tests: a one-model catalogue and a model file put in place as downloaded
// and verified.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "qorv/infer/catalog.hpp"
#include "qorv/infer/manager.hpp"
#include "testkit/testkit.hpp"

namespace qorv::infer::testing {

// A catalogue of one model "{id}" of the given kind and engine whose one "model" file "model.gguf" has `bytes` bytes
// and no known digest, with an optional judge calibration.
inline std::string one_model_catalog(const std::string& id, const std::string& kind, const std::string& engine,
                                     std::uint64_t bytes, const std::optional<JudgeCalibration>& calibration) {
    const auto calibration_json = [](const Calibration& c) {
        return base::Json{{"temperature", c.temperature}, {"prior_correction", c.prior_correction}};
    };
    base::Json judge = nullptr;
    if (calibration)
        judge = {{"choice", calibration_json(calibration->choice)}, {"noul", calibration_json(calibration->noul)}};
    base::Json file = {{"role", "model"},
                       {"path", "model.gguf"},
                       {"url", "https://example.invalid/model.gguf"},
                       {"bytes", bytes},
                       {"sha256", nullptr}};
    base::Json model = {{"id", id},
                        {"name", id},
                        {"family", "f"},
                        {"kind", kind},
                        {"kinds", {kind}},
                        {"engine", engine},
                        {"format", "gguf"},
                        {"license", "Apache-2.0"},
                        {"source", "https://example.invalid"},
                        {"revision", "r"},
                        {"bytes", bytes},
                        {"files", base::Json::array({file})},
                        {"modalities", {"text"}},
                        {"platforms", {"linux"}},
                        {"min_memory_mb", 1},
                        {"judge_calibration", judge},
                        {"published", true}};
    base::Json root = {{"qorv_models", 1}, {"updated", "test"}, {"models", base::Json::array({model})}};
    root["recommendations"] = base::Json::object();
    return root.dump();
}

// A manager over `root` whose catalogue holds the model file `model` as "{id}", already downloaded.
inline std::unique_ptr<ModelManager> manager_with(const std::string& root, const std::string& id,
                                                  const std::string& kind, const std::string& engine,
                                                  const std::string& model,
                                                  const std::optional<JudgeCalibration>& calibration) {
    ModelManagerOptions options;
    options.catalog_text = one_model_catalog(id, kind, engine, std::filesystem::file_size(model), calibration);
    auto manager = ModelManager::create(root, options);
    if (!manager)
        return nullptr;
    std::filesystem::create_directories(root + "/" + id);
    std::filesystem::copy_file(model, root + "/" + id + "/model.gguf");
    ::testkit::write_file(root + "/" + id + "/model.gguf.ok", std::string(64, 'a'));
    return std::move(*manager);
}

}  // namespace qorv::infer::testing
