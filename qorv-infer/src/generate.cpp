// Generation support: opening a generator, prompt prefill with reuse of the common start, the logits of the next token
// after a chat prompt, the chat tokens and the sampler chain.
#include "qorv/infer/generate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv/infer/manager.hpp"

namespace qorv::infer {

namespace {

// Empties the context's memory and the record of what it holds.
void forget_memory(GenerationState& state) {
    if (llama_memory_t memory = llama_get_memory(state.context.ctx()))
        llama_memory_clear(memory, true);
    state.tokens.clear();
}

// Where the prompt's decoding starts: past the common start with the tokens held (but never past the last prompt
// token), with the memory cut back there or cleared.
std::size_t reuse_common_start(GenerationState& state, const std::vector<Token>& prompt) {
    const std::size_t limit = std::min(state.tokens.size(), prompt.size());
    std::size_t common = 0;
    while (common < limit && state.tokens[common] == prompt[common])
        ++common;
    const std::size_t keep = common == prompt.size() ? common - 1 : common;
    llama_memory_t memory = llama_get_memory(state.context.ctx());
    if (keep > 0 && memory != nullptr && llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(keep), -1))
        return keep;
    if (memory != nullptr)
        llama_memory_clear(memory, true);
    return 0;
}

// The prompt's tokens from `start` on, in chunks of the context's batch size; only the prompt's last token asks for
// logits.
tl::expected<void, InferError> decode_from(GenerationState& state, const std::vector<Token>& prompt,
                                           std::size_t start) {
    LlamaContext& context = state.context;
    // llama.cpp may grant a smaller batch than asked (never more than the context length): a larger one would stop the
    // process.
    const std::size_t chunk = std::max<std::size_t>(std::min(context.n_batch(), llama_n_batch(context.ctx())), 1);
    for (std::size_t from = start; from < prompt.size(); from += chunk) {
        const std::size_t to = std::min(prompt.size(), from + chunk);
        context.batch_clear();
        for (std::size_t i = from; i < to; ++i) {
            if (auto added = context.batch_add(prompt[i], static_cast<llama_pos>(i), i + 1 == prompt.size()); !added)
                return added;
        }
        state.last_submitted += to - from;
        if (auto decoded = context.decode(); !decoded)
            return decoded;
    }
    llama_synchronize(context.ctx());
    return {};
}

// Whether the marker's text is one control token of the vocabulary; that token.
std::optional<Token> control_marker(const LlamaModel& model, std::string_view marker) {
    auto tokens = tokenize(model, marker, false, true);
    if (!tokens || tokens->size() != 1)
        return std::nullopt;
    if (!llama_vocab_is_control(model.vocab(), tokens->front()))
        return std::nullopt;
    return tokens->front();
}

}  // namespace

tl::expected<std::shared_ptr<Generator>, InferError> open_generator(const ModelManager& manager, std::string_view id,
                                                                    const GeneratorOptions& options) {
    const CatalogEntry* entry = manager.entry(id);
    if (entry == nullptr)
        return tl::unexpected(InferError(InferError::Kind::NotInCatalog, std::string(id)));
    for (const FileEntry& file : entry->files) {
        if (!manager.file_ok(id, file))
            return tl::unexpected(InferError(InferError::Kind::NotDownloaded, std::string(id)));
    }
    const std::optional<std::string> path = manager.file_path(id, "model");
    if (!path)
        return tl::unexpected(InferError(InferError::Kind::NotDownloaded, std::string(id)));
    return load_generator(*path, options);
}

tl::expected<std::shared_ptr<Generator>, InferError> load_generator(const std::filesystem::path& path,
                                                                    const GeneratorOptions& options) {
    auto model = load_model(path, options.gpu);
    if (!model)
        return tl::unexpected(model.error());
    ContextOptions context_options;
    context_options.threads = options.threads;
    context_options.n_ctx = options.n_ctx;
    context_options.n_batch = 512;
    context_options.n_ubatch = 512;
    context_options.n_seq_max = 1;
    auto context = new_context(*model, context_options);
    if (!context)
        return tl::unexpected(context.error());
    std::string architecture = model_meta(*model, "general.architecture").value_or("");
    return std::make_shared<Generator>(std::move(architecture), std::move(*model), std::move(*context));
}

tl::expected<void, InferError> prefill(GenerationState& state, const std::vector<Token>& prompt) {
    state.last_submitted = 0;
    if (prompt.size() >= state.context.n_ctx())
        return tl::unexpected(InferError(
            InferError::Kind::BadInput,
            fmt::format("prompt of {} tokens does not fit the context ({})", prompt.size(), state.context.n_ctx())));
    if (prompt.empty())
        return tl::unexpected(InferError(InferError::Kind::BadInput, "empty prompt"));
    const std::size_t start = reuse_common_start(state, prompt);
    if (auto decoded = decode_from(state, prompt, start); !decoded) {
        // The memory may now hold part of the new prompt: start the next prefill from an empty one.
        forget_memory(state);
        return decoded;
    }
    state.tokens = prompt;
    return {};
}

tl::expected<void, InferError> decode_next(GenerationState& state, Token token) {
    LlamaContext& context = state.context;
    context.batch_clear();
    auto done = context.batch_add(token, static_cast<llama_pos>(state.tokens.size()), true);
    if (done)
        done = context.decode();
    if (!done) {
        // The memory may hold more or less than `tokens` now: start the next prefill from an empty one.
        forget_memory(state);
        return done;
    }
    llama_synchronize(context.ctx());
    state.tokens.push_back(token);
    return {};
}

tl::expected<std::vector<Token>, InferError> tokenize_chat(const LlamaModel& model, std::string_view architecture,
                                                           const std::vector<ChatMessage>& messages,
                                                           bool add_generation_prompt, std::string_view suffix) {
    std::vector<std::pair<std::string_view, Token>> markers;
    for (std::string_view marker : chat_template_markers()) {
        if (auto token = control_marker(model, marker))
            markers.emplace_back(marker, *token);
    }
    std::vector<Token> out;
    std::string run;  // text since the last marker, read with special-token parsing off
    const auto flush_run = [&]() -> tl::expected<void, InferError> {
        if (run.empty())
            return {};
        auto tokens = tokenize(model, run, false, false);
        if (!tokens)
            return tl::unexpected(tokens.error());
        out.insert(out.end(), tokens->begin(), tokens->end());
        run.clear();
        return {};
    };
    for (const ChatPart& part : chat_parts(architecture, messages, add_generation_prompt)) {
        if (!part.from_template) {
            run += part.text;
            continue;
        }
        std::string_view text = part.text;
        while (!text.empty()) {
            // The earliest marker in the rest of the template text.
            std::size_t at = std::string_view::npos;
            const std::pair<std::string_view, Token>* found = nullptr;
            for (const auto& marker : markers) {
                const std::size_t pos = text.find(marker.first);
                if (pos < at) {
                    at = pos;
                    found = &marker;
                }
            }
            if (found == nullptr) {
                run += text;
                break;
            }
            run += text.substr(0, at);
            if (auto flushed = flush_run(); !flushed)
                return tl::unexpected(flushed.error());
            out.push_back(found->second);
            text.remove_prefix(at + found->first.size());
        }
    }
    run += suffix;
    if (auto flushed = flush_run(); !flushed)
        return tl::unexpected(flushed.error());
    return out;
}

tl::expected<std::vector<float>, InferError> next_token_logits(Generator& generator,
                                                               const std::vector<ChatMessage>& messages,
                                                               std::string_view suffix) {
    auto tokens = tokenize_chat(generator.model, generator.architecture, messages, true, suffix);
    if (!tokens)
        return tl::unexpected(tokens.error());
    auto state = generator.state.lock();
    if (!state)
        return tl::unexpected(InferError(InferError::Kind::Other, "poisoned lock"));
    if (auto filled = prefill(**state, *tokens); !filled)
        return tl::unexpected(filled.error());
    const std::int32_t n_vocab = vocab_size(generator.model);
    const float* logits = llama_get_logits_ith((*state)->context.ctx(), -1);
    if (logits == nullptr)
        return tl::unexpected(InferError(InferError::Kind::Inference, "no logits for output -1"));
    return std::vector<float>(logits, logits + std::max(n_vocab, std::int32_t{0}));
}

SamplerChain build_sampler(float temperature, std::int32_t top_k, float top_p, float min_p, std::uint32_t seed) {
    SamplerChain chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (temperature <= 0.0F) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
        return chain;
    }
    if (top_k > 0)
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(top_k));
    if (top_p < 1.0F)
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(top_p, 1));
    if (min_p > 0.0F)
        llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(min_p, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));
    return chain;
}

}  // namespace qorv::infer
