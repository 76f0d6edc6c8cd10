// Benchmark of local inference on a random-weight llama of 12 layers and 768 dimensions made at run time:
// 1,000 texts embedded through the embedding engine and 256 tokens decoded one by one through the generator,
// each against the same work written directly on llama.cpp's API in this process. Prints both throughputs and
// their ratio (aim: at least 0.95).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <llama.h>
#include <unistd.h>

#include "bench_text.hpp"
#include "qorv/infer/embedding.hpp"
#include "qorv/infer/generate.hpp"
#include "qorv/infer/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qorv::infer::Token;

constexpr int kTexts = 1000;
constexpr int kDecoded = 256;
constexpr std::uint32_t kThreads = 4;

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_inference: {}\n", message);
    std::exit(1);
}

double seconds_of(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Short deterministic texts of 8 to 40 words.
std::vector<std::string> texts() {
    bench::Lcg lcg(17);
    std::vector<std::string> out;
    for (int i = 0; i < kTexts; ++i) {
        const std::uint32_t words = 8 + lcg.next(33);
        std::string text;
        for (std::uint32_t w = 0; w < words; ++w) {
            if (w > 0)
                text += ' ';
            text += bench::kWords[lcg.next(static_cast<std::uint32_t>(std::size(bench::kWords)))];
        }
        out.push_back(std::move(text));
    }
    return out;
}

// The prompt both decoders start from.
std::vector<Token> prompt_tokens(const qorv::infer::LlamaModel& model) {
    auto tokens = qorv::infer::tokenize(model, "<|im_start|>user\nTell a long story.<|im_end|>\n", false, true);
    if (!tokens)
        die(tokens.error().to_string());
    return *tokens;
}

// The tokens chosen and the seconds spent choosing them (model loading left out).
struct Decoded {
    std::vector<Token> tokens;
    double seconds = 0;
};

// The generator's way: prefill, then greedy tokens decoded one by one.
Decoded decode_with_generator(const std::filesystem::path& path) {
    qorv::infer::GeneratorOptions options;
    options.threads = kThreads;
    options.n_ctx = 1024;
    options.gpu = false;
    auto generator = qorv::infer::load_generator(path, options);
    if (!generator)
        die(generator.error().to_string());
    const std::vector<Token> prompt = prompt_tokens((*generator)->model);
    const auto start = Clock::now();
    auto state = (*generator)->state.lock();
    if (!state)
        die("poisoned lock");
    qorv::infer::GenerationState& s = **state;
    if (auto filled = qorv::infer::prefill(s, prompt); !filled)
        die(filled.error().to_string());
    qorv::infer::SamplerChain sampler = qorv::infer::build_sampler(0.0F, 0, 1.0F, 0.0F, 0);
    std::vector<Token> out;
    for (int i = 0; i < kDecoded; ++i) {
        const Token token = llama_sampler_sample(sampler.get(), s.context.ctx(), -1);
        out.push_back(token);
        if (auto next = qorv::infer::decode_next(s, token); !next)
            die(next.error().to_string());
    }
    return {out, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The same work on llama.cpp's API alone.
Decoded decode_direct(const std::filesystem::path& path) {
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(path.c_str(), model_params);
    if (model == nullptr)
        die("direct load failed");
    llama_context_params params = llama_context_default_params();
    params.n_ctx = 1024;
    params.n_batch = 512;
    params.n_ubatch = 512;
    params.n_seq_max = 1;
    params.n_threads = static_cast<std::int32_t>(kThreads);
    params.n_threads_batch = static_cast<std::int32_t>(kThreads);
    llama_context* ctx = llama_init_from_model(model, params);
    if (ctx == nullptr)
        die("direct context failed");
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const std::string text = "<|im_start|>user\nTell a long story.<|im_end|>\n";
    std::vector<Token> prompt(text.size() + 8);
    prompt.resize(
        static_cast<std::size_t>(llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()),
                                                prompt.data(), static_cast<std::int32_t>(prompt.size()), false, true)));
    const auto start = Clock::now();
    llama_batch batch = llama_batch_init(512, 0, 1);
    const auto add = [&](Token token, llama_pos pos, bool output) {
        batch.token[batch.n_tokens] = token;
        batch.pos[batch.n_tokens] = pos;
        batch.n_seq_id[batch.n_tokens] = 1;
        batch.seq_id[batch.n_tokens][0] = 0;
        batch.logits[batch.n_tokens] = output ? 1 : 0;
        ++batch.n_tokens;
    };
    for (std::size_t i = 0; i < prompt.size(); ++i)
        add(prompt[i], static_cast<llama_pos>(i), i + 1 == prompt.size());
    if (llama_decode(ctx, batch) != 0)
        die("direct prefill failed");
    llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
    std::vector<Token> out;
    auto pos = static_cast<llama_pos>(prompt.size());
    for (int i = 0; i < kDecoded; ++i) {
        const Token token = llama_sampler_sample(sampler, ctx, -1);
        out.push_back(token);
        batch.n_tokens = 0;
        add(token, pos++, true);
        if (llama_decode(ctx, batch) != 0)
            die("direct decode failed");
        llama_synchronize(ctx);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    llama_sampler_free(sampler);
    llama_batch_free(batch);
    llama_free(ctx);
    llama_model_free(model);
    return {out, seconds};
}

constexpr std::uint32_t kEmbedContext = 2048;
constexpr std::string_view kQueryPrefix = "task: search result | query: ";

// The engine's way: every text embedded for a query through the embedding engine; the tokens it read.
std::size_t embed_with_engine(const std::filesystem::path& path, const std::vector<std::string>& inputs) {
    qorv::infer::EmbedderOptions options;
    options.model = "bench";
    options.threads = kThreads;
    options.n_ctx = kEmbedContext;
    options.gpu = false;
    auto embedder = qorv::infer::load_embedder(path, std::nullopt, options);
    if (!embedder)
        die(embedder.error().to_string());
    auto vectors = (*embedder)->embed(inputs, qorv::infer::EmbedTask::Query(), std::nullopt);
    if (!vectors)
        die(vectors.error().to_string());
    std::size_t tokens = 0;
    for (const std::string& text : inputs) {
        auto t = qorv::infer::tokenize((*embedder)->model(), std::string(kQueryPrefix) + text, true, false);
        tokens += t ? t->size() : 0;
    }
    return tokens;
}

// The same work on llama.cpp's API alone: one mean-pooled context, each text decoded alone, normalised.
void embed_direct_api(const std::filesystem::path& path, const std::vector<std::string>& inputs) {
    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(path.c_str(), model_params);
    if (model == nullptr)
        die("direct load failed");
    llama_context_params params = llama_context_default_params();
    params.n_ctx = kEmbedContext;
    params.n_batch = kEmbedContext;
    params.n_ubatch = kEmbedContext;
    params.n_seq_max = 1;
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    params.n_threads = static_cast<std::int32_t>(kThreads);
    params.n_threads_batch = static_cast<std::int32_t>(kThreads);
    llama_context* ctx = llama_init_from_model(model, params);
    if (ctx == nullptr)
        die("direct context failed");
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const auto n_embd = static_cast<std::size_t>(llama_model_n_embd(model));
    llama_batch batch = llama_batch_init(static_cast<std::int32_t>(kEmbedContext), 0, 1);
    std::vector<float> vector(n_embd);
    for (const std::string& text : inputs) {
        const std::string input = std::string(kQueryPrefix) + text;
        std::vector<Token> tokens(input.size() + 8);
        const std::int32_t n = llama_tokenize(vocab, input.data(), static_cast<std::int32_t>(input.size()),
                                              tokens.data(), static_cast<std::int32_t>(tokens.size()), true, false);
        if (n < 0)
            die("direct tokenize failed");
        llama_memory_clear(llama_get_memory(ctx), true);
        batch.n_tokens = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            batch.token[i] = tokens[static_cast<std::size_t>(i)];
            batch.pos[i] = i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = 1;
        }
        batch.n_tokens = n;
        if (llama_decode(ctx, batch) != 0)
            die("direct embedding decode failed");
        llama_synchronize(ctx);
        const float* pooled = llama_get_embeddings_seq(ctx, 0);
        if (pooled == nullptr)
            die("no pooled embedding");
        double sum = 0;
        for (std::size_t i = 0; i < n_embd; ++i)
            sum += static_cast<double>(pooled[i]) * static_cast<double>(pooled[i]);
        const double norm = std::sqrt(sum);
        for (std::size_t i = 0; i < n_embd; ++i)
            vector[i] = sum > 0 ? static_cast<float>(static_cast<double>(pooled[i]) / norm) : pooled[i];
    }
    llama_batch_free(batch);
    llama_free(ctx);
    llama_model_free(model);
}

}  // namespace

int main() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    qorv::infer::init_backend();
    char folder[] = "/tmp/bench-inference-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        die("no temporary folder");
    const std::filesystem::path path = std::filesystem::path(folder) / "llama-12x768.gguf";
    qorv::infer::testkit::ModelSpec spec = qorv::infer::testkit::tiny_llama();
    spec.layers = 12;
    spec.width = 768;
    spec.feed_forward = 3072;
    spec.heads = 12;
    spec.heads_kv = 12;
    const double made = seconds_of([&] { qorv::infer::testkit::make_model(spec, path.string()); });
    fmt::print("model: 12 layers, 768 wide, {:.0f} MB, made in {:.1f} s\n",
               static_cast<double>(std::filesystem::file_size(path)) / 1e6, made);

    const std::vector<std::string> inputs = texts();
    std::size_t embedded_tokens = 0;
    const double embed_engine = seconds_of([&] { embedded_tokens = embed_with_engine(path, inputs); });
    const double embed_direct = seconds_of([&] { embed_direct_api(path, inputs); });
    fmt::print("embedding: {} texts ({} tokens): engine {:.1f} texts/s, direct {:.1f} texts/s, ratio {:.3f}\n", kTexts,
               embedded_tokens, kTexts / embed_engine, kTexts / embed_direct, embed_direct / embed_engine);

    const Decoded generator = decode_with_generator(path);
    const Decoded direct = decode_direct(path);
    fmt::print("decoding: {} tokens one by one: generator {:.1f} tokens/s, direct {:.1f} tokens/s, ratio {:.3f}{}\n",
               kDecoded, kDecoded / generator.seconds, kDecoded / direct.seconds, direct.seconds / generator.seconds,
               generator.tokens == direct.tokens ? "" : " (the two chose different tokens)");
    std::filesystem::remove_all(folder);
    return 0;
}
