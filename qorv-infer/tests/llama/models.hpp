// The models the binding and engine tests share: made once per test program in a temporary folder.
#pragma once

#include <string>

#include "qorv/infer/testkit.hpp"
#include "testkit/testkit.hpp"

namespace qorv::infer::testing {

// The folder the models of this test program live in, removed at exit.
inline const ::testkit::TempDir& model_dir() {
    static const ::testkit::TempDir dir;
    return dir;
}

// The path of a model made from the description `spec` under `name`, made on first use.
inline std::string model_file(const std::string& name, const testkit::ModelSpec& spec) {
    const std::string path = model_dir().file(name + ".gguf");
    if (!std::filesystem::exists(path))
        testkit::make_model(spec, path);
    return path;
}

// The tiny llama on the llama-spm vocabulary.
inline std::string tiny_llama_file() {
    return model_file("tiny-llama", testkit::tiny_llama());
}

// The 6-layer gemma-embedding model.
inline std::string gemma_embedding_file() {
    return model_file("gemma-embedding", testkit::tiny_gemma_embedding());
}

}  // namespace qorv::infer::testing
