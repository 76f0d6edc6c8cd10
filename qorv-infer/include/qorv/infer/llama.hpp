// The thin layer over llama.cpp that every local engine shares: the backend's one-time start with the library's
// log callback, shared model handles, contexts with their reusable batch, metadata, tokenising and token texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ggml.h>
#include <llama.h>
#include <mtmd.h>
#include <tl/expected.hpp>

#include "qorv/infer/error.hpp"

namespace qorv::infer {

// A llama.cpp token id.
using Token = llama_token;

// Starts the llama.cpp backend once per process, with `infer_log` routing every log line of llama.cpp, mtmd and
// the mtmd helper. Concurrent first callers wait until the one start has finished.
void init_backend();

// The log callback: error lines always reach standard error; other levels only while QORV_INFER_LOG is set
// (to any value, the empty one included), read at every call.
void infer_log(ggml_log_level level, const char* text, void* user_data);

// Shared ownership of one loaded model; released with llama_model_free when the last holder lets go.
class LlamaModel {
public:
    LlamaModel() = default;
    // Takes ownership of a model llama.cpp loaded.
    explicit LlamaModel(llama_model* model);

    llama_model* get() const { return model_.get(); }
    const llama_vocab* vocab() const { return llama_model_get_vocab(model_.get()); }
    // The number of holders of the model (for tests).
    long holders() const { return model_.use_count(); }
    // A weak view of the model, to see whether it was released (for tests).
    std::weak_ptr<llama_model> watch() const { return model_; }
    explicit operator bool() const { return model_ != nullptr; }

private:
    std::shared_ptr<llama_model> model_;
};

// The settings of a new context; every other llama.cpp parameter keeps its default.
struct ContextOptions {
    std::optional<std::uint32_t> threads;  // both thread counts, when present
    std::uint32_t n_ctx = 512;
    std::uint32_t n_batch = 512;
    std::uint32_t n_ubatch = 512;
    std::uint32_t n_seq_max = 1;
    std::optional<enum llama_pooling_type> pooling;  // present: the context computes embeddings with it
};

// A context with its token batch, keeping its model alive. Not for two threads at once.
class LlamaContext {
public:
    LlamaContext(LlamaModel model, llama_context* ctx, llama_batch batch, std::uint32_t n_ctx, std::uint32_t n_batch);
    ~LlamaContext();
    LlamaContext(LlamaContext&& other) noexcept;
    LlamaContext& operator=(LlamaContext&&) = delete;
    LlamaContext(const LlamaContext&) = delete;

    llama_context* ctx() const { return ctx_; }
    const LlamaModel& model() const { return model_; }
    std::uint32_t n_ctx() const { return n_ctx_; }
    std::uint32_t n_batch() const { return n_batch_; }

    // Empties the batch.
    void batch_clear() { batch_.n_tokens = 0; }
    // Adds a token for sequence 0 at `pos`; -1 when the batch is full ("batch add failed (-1)").
    tl::expected<void, InferError> batch_add(Token token, llama_pos pos, bool output);
    // The number of tokens in the batch.
    std::int32_t batch_size() const { return batch_.n_tokens; }
    // Runs the batch; a non-zero result is "llama_process returned {}".
    tl::expected<void, InferError> decode();

private:
    LlamaModel model_;
    llama_context* ctx_;
    llama_batch batch_;
    std::int32_t capacity_;
    std::uint32_t n_ctx_;
    std::uint32_t n_batch_;
};

// Loads a model file; the path reaches llama.cpp as its own bytes. gpu offloads every layer.
tl::expected<LlamaModel, InferError> load_model(const std::filesystem::path& path, bool gpu);

// A metadata value as text (at most 511 bytes), or absent for a missing key or a key holding NUL.
std::optional<std::string> model_meta(const LlamaModel& model, std::string_view key);

// A new context on the model, which takes a reference to it.
tl::expected<LlamaContext, InferError> new_context(const LlamaModel& model, const ContextOptions& options);

// The tokens of a text. add_special adds the model's beginning and end markers; parse_special reads
// special-token texts inside the text as their tokens.
tl::expected<std::vector<Token>, InferError> tokenize(const LlamaModel& model, std::string_view text, bool add_special,
                                                      bool parse_special);

// The bytes of a token (not necessarily complete UTF-8); special renders control tokens as their text.
std::string token_piece(const LlamaModel& model, Token token, bool special);

// The size of a vocabulary: the length of a logits row.
std::int32_t vocab_size(const LlamaModel& model);

// A path as the NUL-terminated bytes llama.cpp takes; "path has NUL" when it holds one.
tl::expected<std::string, InferError> path_bytes(const std::filesystem::path& path);

// A loaded image and audio projector (an mtmd context), released with mtmd_free.
struct ProjectorFree {
    void operator()(mtmd_context* p) const { mtmd_free(p); }
};
using Projector = std::unique_ptr<mtmd_context, ProjectorFree>;

// Loads a projector file for the model: GPU use as given, no timings, no warm-up, the image token maximum when
// above 0, the thread count when present.
tl::expected<Projector, InferError> load_projector(const std::filesystem::path& path, const LlamaModel& model, bool gpu,
                                                   std::int32_t image_max_tokens, std::optional<std::uint32_t> threads);

namespace detail {
// `tokenize` with the first attempt's buffer of `first_capacity` tokens (tests reach the second call with it).
tl::expected<std::vector<Token>, InferError> tokenize_with(const LlamaModel& model, std::string_view text,
                                                           bool add_special, bool parse_special,
                                                           std::size_t first_capacity);
}  // namespace detail

}  // namespace qorv::infer
