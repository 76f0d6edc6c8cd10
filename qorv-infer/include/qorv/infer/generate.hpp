// Generation support: a loaded language model with one inference context and the prompt tokens that context holds,
// prompt prefill with reuse of the previous prompt's common start, the next token's logits after a chat prompt, the
// sampler chain and the tokenisation of chat texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>
#include <tl/expected.hpp>

#include "base/guarded.hpp"
#include "qorv/infer/chat.hpp"
#include "qorv/infer/error.hpp"
#include "qorv/infer/llama.hpp"

namespace qorv::infer {

class ModelManager;

// How a generator is opened.
struct GeneratorOptions {
    std::optional<std::uint32_t> threads;  // both llama.cpp thread counts; none keeps llama.cpp's defaults
    std::uint32_t n_ctx = 8192;
    bool gpu = true;
};

// What the generator's lock guards: the tokens of sequence 0 as held in the context's memory, and the context.
struct GenerationState {
    std::vector<Token> tokens;
    LlamaContext context;
    // The number of tokens the last prefill submitted to the model.
    std::size_t last_submitted = 0;
};

// A language model with one inference context, shared by its holders.
struct Generator {
    Generator(std::string architecture, LlamaModel model, LlamaContext context)
        : architecture(std::move(architecture)),
          model(std::move(model)),
          state(GenerationState{{}, std::move(context), 0}) {}

    std::string architecture;  // "general.architecture", empty when absent: it selects the chat template
    LlamaModel model;
    base::Guarded<GenerationState> state;
};

// The generator of a downloaded catalogue model: every file verified and a "model" file.
tl::expected<std::shared_ptr<Generator>, InferError> open_generator(const ModelManager& manager, std::string_view id,
                                                                    const GeneratorOptions& options);

// The generator of a model file: a context of `n_ctx` tokens, batches of 512, one sequence, logits.
tl::expected<std::shared_ptr<Generator>, InferError> load_generator(const std::filesystem::path& path,
                                                                    const GeneratorOptions& options);

// Brings the context's memory to hold exactly the prompt, decoding only what follows the common start of the tokens
// already held and the prompt (at least the last token, whose logits become the last output). The caller holds the
// generator's lock. On a failed decode the memory is cleared and `tokens` emptied.
tl::expected<void, InferError> prefill(GenerationState& state, const std::vector<Token>& prompt);

// Decodes one chosen token after the tokens held, at position n = their count, with its logits as the last output, and
// appends it to `tokens`. The caller holds the generator's lock. On a failed decode the memory is cleared and `tokens`
// emptied.
tl::expected<void, InferError> decode_next(GenerationState& state, Token token);

// The chat tokens of a conversation followed by a suffix, such that control tokens come only from the template's own
// markers: message texts and the suffix are read with special-token parsing off.
tl::expected<std::vector<Token>, InferError> tokenize_chat(const LlamaModel& model, std::string_view architecture,
                                                           const std::vector<ChatMessage>& messages,
                                                           bool add_generation_prompt, std::string_view suffix);

// The logits of the token that follows the chat prompt of the messages (with the model's turn opened) and the suffix:
// one float per vocabulary entry.
tl::expected<std::vector<float>, InferError> next_token_logits(Generator& generator,
                                                               const std::vector<ChatMessage>& messages,
                                                               std::string_view suffix);

// Frees a sampler chain.
struct SamplerFree {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using SamplerChain = std::unique_ptr<llama_sampler, SamplerFree>;

// A sampler chain: greedy for a temperature of 0 or below; otherwise top-k (k > 0), top-p (p < 1), min-p (p > 0), the
// temperature and a draw seeded with `seed`.
SamplerChain build_sampler(float temperature, std::int32_t top_k, float top_p, float min_p, std::uint32_t seed);

}  // namespace qorv::infer
