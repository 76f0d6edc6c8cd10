// Random-weight GGUF models made at run time from the vocabulary files of llama.cpp's tree, for the tests and
// benchmarks of the local engines. Nothing is downloaded and no model file is committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv::infer::testkit {

// The path of llama.cpp's vocabulary file "ggml-vocab-{name}.gguf" (e.g. "llama-spm", "qwen2", "gemma-4").
std::string vocab_path(std::string_view name);

// What to make. The defaults are the tiny llama: 2 layers, 64 wide, feed-forward 128, 4 heads.
struct ModelSpec {
    std::string vocab = "llama-spm";
    std::string arch = "llama";
    std::uint32_t layers = 2;
    std::uint32_t width = 64;
    std::uint32_t feed_forward = 128;
    std::uint32_t heads = 4;
    std::uint32_t heads_kv = 4;
    std::uint32_t context_length = 8192;
    std::uint64_t seed = 1;
    // Text metadata set after the vocabulary's keys (e.g. a long "general.name").
    std::vector<std::pair<std::string, std::string>> texts;
    // Token texts replaced by id.
    std::vector<std::pair<std::int32_t, std::string>> token_texts;
    // The end-of-generation token, when set.
    std::optional<std::int32_t> eos_token;
};

// The tiny llama on a vocabulary.
ModelSpec tiny_llama(std::string vocab = "llama-spm");
// A non-causal gemma-embedding model: 6 layers (the default sliding-window period), 64 wide.
ModelSpec tiny_gemma_embedding();

// The model description with the vocabulary's "\u2581Q" and "Q" renamed, so that the letter Q is no longer one token while
// "A" to "P" stay single tokens.
ModelSpec without_single_q(ModelSpec spec);

// Writes the model to `path`; aborts the test program with a message when llama.cpp refuses the description.
void make_model(const ModelSpec& spec, const std::string& path);

// The id of a token text in a vocabulary file, or -1.
std::int32_t token_id(std::string_view vocab, std::string_view text);

}  // namespace qorv::infer::testkit
