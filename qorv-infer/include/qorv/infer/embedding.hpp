// Text embedding: the tasks and their prefixes, the description of a vector space and the check of two spaces,
// truncation and normalisation, the embedding engine interface with its llama.cpp engine and its deterministic
// test engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/guarded.hpp"
#include "qorv/infer/error.hpp"
#include "qorv/infer/llama.hpp"

namespace qorv::infer {

class ModelManager;

// The purpose of an embedding, which chooses the prefix put before the text.
struct EmbedTask {
    enum class Kind : std::uint8_t {
        Query,
        Document,
        QuestionAnswering,
        FactChecking,
        Classification,
        Clustering,
        SentenceSimilarity,
        CodeRetrieval,
        Raw,
    };
    Kind kind = Kind::Raw;
    std::optional<std::string> title;  // Document only

    static EmbedTask Query() { return {Kind::Query, {}}; }
    static EmbedTask Document(std::optional<std::string> title) { return {Kind::Document, std::move(title)}; }
    static EmbedTask QuestionAnswering() { return {Kind::QuestionAnswering, {}}; }
    static EmbedTask FactChecking() { return {Kind::FactChecking, {}}; }
    static EmbedTask Classification() { return {Kind::Classification, {}}; }
    static EmbedTask Clustering() { return {Kind::Clustering, {}}; }
    static EmbedTask SentenceSimilarity() { return {Kind::SentenceSimilarity, {}}; }
    static EmbedTask CodeRetrieval() { return {Kind::CodeRetrieval, {}}; }
    static EmbedTask Raw() { return {Kind::Raw, {}}; }
};

// Task name to prefix template, in order.
using TaskPrefixes = std::vector<std::pair<std::string, std::string>>;

// The space an engine's vectors live in.
struct EmbeddingSpace {
    std::string id;  // model "@" dims
    std::string provider;
    std::string model;
    std::optional<std::string> version;  // a checkpoint, optionally followed by "+" and a variant tag
    std::uint32_t dims = 0;
    std::string dtype;
    bool normalized = false;
    std::optional<std::uint32_t> truncated_from;
    std::vector<std::string> modalities;
    std::optional<TaskPrefixes> task_prefixes;

    bool operator==(const EmbeddingSpace&) const = default;
};

// Whether vectors of two spaces can be compared.
struct SpaceCheck {
    enum class Kind : std::uint8_t { Compatible, Variant, Incompatible };
    Kind kind = Kind::Compatible;
    std::string text;  // the note of a variant, the message of an incompatibility

    bool operator==(const SpaceCheck&) const = default;
};

// The prefix put before a text for a task ("" for Raw).
std::string task_prefix(const EmbedTask& task);

// The prefixes of both engines: "document" then "query".
TaskPrefixes default_task_prefixes();

// A version without its variant tag: the part before the first "+".
std::string version_base(std::string_view version);

// Compares a stored space with the one an engine would produce; the first rule that applies decides.
SpaceCheck check_space(const EmbeddingSpace& stored, const EmbeddingSpace& candidate);

// The first `dims` values (all when absent) scaled to unit length; "dims {} out of range (native {})" for 0 or
// more than the vector holds.
tl::expected<std::vector<float>, InferError> truncate_and_normalize(std::vector<float> v,
                                                                    std::optional<std::uint32_t> dims);

using Embeddings = std::vector<std::vector<float>>;

// An embedding engine. Engines are held behind shared handles and may be used from several threads.
class Embedder {
public:
    virtual ~Embedder();
    // One vector per text, in order; the first failure ends the call.
    virtual tl::expected<Embeddings, InferError> embed(const std::vector<std::string>& texts, const EmbedTask& task,
                                                       std::optional<std::uint32_t> dims) = 0;
    // The space the vectors of `dims` values (the native length when absent) live in.
    virtual EmbeddingSpace space(std::optional<std::uint32_t> dims) = 0;
};

// The settings of a llama.cpp embedding engine.
struct EmbedderOptions {
    std::string model;                   // the model name written into the space
    std::optional<std::string> version;  // the space version
    std::optional<std::uint32_t> threads;
    std::int32_t image_max_tokens = 0;  // applied when above 0
    std::uint32_t n_ctx = 2048;         // the longest input in tokens
    bool gpu = false;
    bool use_mmproj = false;
};

// A local embedding model run through llama.cpp; its context is used under one lock, one text at a time.
class LlamaEmbedder final : public Embedder {
public:
    LlamaEmbedder(EmbedderOptions options, std::filesystem::path path, LlamaModel model, LlamaContext context,
                  Projector projector);

    tl::expected<Embeddings, InferError> embed(const std::vector<std::string>& texts, const EmbedTask& task,
                                               std::optional<std::uint32_t> dims) override;
    EmbeddingSpace space(std::optional<std::uint32_t> dims) override;

    const EmbedderOptions& options() const { return options_; }
    const std::filesystem::path& path() const { return path_; }
    const LlamaModel& model() const { return model_; }
    // The native vector length: the length of the pooled vector llama.cpp stores.
    std::uint32_t n_embd() const { return n_embd_; }
    // "text", then "image" and "audio" when a loaded projector supports them.
    std::vector<std::string> modalities();

private:
    struct Engine {
        Projector projector;  // released after the context
        std::optional<LlamaContext> context;
    };

    EmbedderOptions options_;
    std::filesystem::path path_;
    LlamaModel model_;  // released last
    base::Guarded<Engine> engine_;
    std::uint32_t n_embd_;
};

// Opens the embedding model of a catalogue entry from the model cache.
tl::expected<std::shared_ptr<LlamaEmbedder>, InferError> open_embedder(const ModelManager& manager, std::string_view id,
                                                                       EmbedderOptions options);

// Loads an embedding model (and its projector, when given and asked for).
tl::expected<std::shared_ptr<LlamaEmbedder>, InferError> load_embedder(
    const std::filesystem::path& model_path, const std::optional<std::filesystem::path>& projector_path,
    EmbedderOptions options);

// Embeds one tokenised input alone (the memory is cleared first) and returns its pooled vector.
tl::expected<std::vector<float>, InferError> embed_tokens(LlamaContext& context, const std::vector<Token>& tokens);

// The pooled vector of sequence 0.
tl::expected<std::vector<float>, InferError> pooled_embedding(const LlamaContext& context);

// The deterministic test engine: vectors from a hash of the text, no model needed.
class FakeEmbedder final : public Embedder {
public:
    explicit FakeEmbedder(std::uint32_t dims) : dims_(dims) {}

    tl::expected<Embeddings, InferError> embed(const std::vector<std::string>& texts, const EmbedTask& task,
                                               std::optional<std::uint32_t> dims) override;
    EmbeddingSpace space(std::optional<std::uint32_t> dims) override;

    std::uint32_t dims() const { return dims_; }

private:
    std::uint32_t dims_;
};

// The space of a test engine of native length `native` at `dims`.
EmbeddingSpace fake_space(std::uint32_t native, std::optional<std::uint32_t> dims);

// The 64-bit FNV-1a hash of bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

}  // namespace qorv::infer
