// Benchmark of local inference on a random-weight llama of 12 layers and 768 dimensions made at run time:
// 1,000 texts embedded through the embedding engine and 256 tokens decoded one by one through the generator,
// each against the same work written directly on llama.cpp's API in this process. The two sides take turns in
// four rounds, so a change in the machine's load falls on both. Prints both throughputs and their ratio (aim:
// at least 0.95).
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

#include "bench_tiempo.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qorv::infer::Token;

// Split evenly into kRounds rounds: 1000 / 4 gives 250 texts per round, with no remainder left
// out.
constexpr int kTexts = 1000;
// Each side decodes 256 / 4 = 64 tokens per round.
constexpr int kDecoded = 256;
constexpr int kRounds = 4;
constexpr std::uint32_t kThreads = 4;
// Direct also uses this as n_batch and n_ubatch for embeddings, so a tokenized text must fit in
// 2048 tokens to go through one decode call.
constexpr std::uint32_t kEmbedContext = 2048;
// The prompt plus all 256 decoded tokens must fit in this context, since the context is never
// cleared between rounds.
constexpr std::uint32_t kGenerateContext = 1024;
// Direct::embed prepends this to each text before tokenizing; the engine side is asked for a query
// embedding instead.
constexpr std::string_view kQueryPrefix = "task: search result | query: ";
// Both decoders tokenize it with add_special false and parse_special true, so the chat markers are
// read as special tokens and no start token is added.
constexpr std::string_view kPrompt = "<|im_start|>user\nTell a long story.<|im_end|>\n";

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_inference: {}\n", message);
    std::exit(1);
}

// Times one call only; the rounds in main add these single timings together.
double seconds_of(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Short deterministic texts of 8 to 40 words.
std::vector<std::string> texts() {
    // A fixed seed, so every run builds the same 1,000 texts.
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

// A model, a context and a batch on llama.cpp's API alone.
class Direct {
public:
    // Loads the model with no GPU layers so both sides compute on the CPU with kThreads threads;
    // any load or context failure ends the run.
    Direct(const std::filesystem::path& path, std::uint32_t n_ctx, bool embeddings) {
        llama_model_params model_params = llama_model_default_params();
        model_params.n_gpu_layers = 0;
        model_ = llama_model_load_from_file(path.c_str(), model_params);
        if (model_ == nullptr)
            die("direct load failed");
        llama_context_params params = llama_context_default_params();
        params.n_ctx = n_ctx;
        // For embeddings the batch and micro-batch equal the whole context, so a text is decoded
        // in one micro-batch and mean pooling sees all of its tokens at once.
        params.n_batch = embeddings ? n_ctx : 512;
        params.n_ubatch = params.n_batch;
        params.n_seq_max = 1;
        params.n_threads = static_cast<std::int32_t>(kThreads);
        params.n_threads_batch = static_cast<std::int32_t>(kThreads);
        if (embeddings) {
            params.embeddings = true;
            params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
        }
        ctx_ = llama_init_from_model(model_, params);
        if (ctx_ == nullptr)
            die("direct context failed");
        // Holds n_batch token ids (embd 0) with one sequence id each; decode writes into it
        // without checking size, so callers keep batches within n_batch.
        batch_ = llama_batch_init(static_cast<std::int32_t>(params.n_batch), 0, 1);
    }
    // Frees in the reverse order of creation: the context is made from the model, so the model
    // goes last.
    ~Direct() {
        llama_batch_free(batch_);
        llama_free(ctx_);
        llama_model_free(model_);
    }
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;

    std::vector<Token> tokenize(std::string_view text, bool add_special, bool parse_special) const {
        // Room for one token per byte plus 8; llama_tokenize returns a negative count when the
        // buffer is too small, which ends the run.
        std::vector<Token> tokens(text.size() + 8);
        const std::int32_t n =
            llama_tokenize(llama_model_get_vocab(model_), text.data(), static_cast<std::int32_t>(text.size()),
                           tokens.data(), static_cast<std::int32_t>(tokens.size()), add_special, parse_special);
        if (n < 0)
            die("direct tokenize failed");
        tokens.resize(static_cast<std::size_t>(n));
        return tokens;
    }

    // Decodes the tokens at positions from `first` on; only the last gives an output.
    void decode(const std::vector<Token>& tokens, llama_pos first, bool all_outputs) {
        // The batch is reused: each call overwrites the first tokens.size() slots and sets the
        // count only after filling them.
        batch_.n_tokens = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            batch_.token[i] = tokens[i];
            batch_.pos[i] = first + static_cast<llama_pos>(i);
            batch_.n_seq_id[i] = 1;
            batch_.seq_id[i][0] = 0;
            // Embedding asks for every token's output, prefill only for the last, and each
            // single-token step for its one token.
            batch_.logits[i] = all_outputs || i + 1 == tokens.size() ? 1 : 0;
        }
        batch_.n_tokens = static_cast<std::int32_t>(tokens.size());
        if (llama_decode(ctx_, batch_) != 0)
            die("direct decode failed");
        // Waits for the computation to finish so the timing covers the whole decode, not just its
        // submission.
        llama_synchronize(ctx_);
    }

    // Each text with the query prefix, embedded alone and normalised.
    void embed(const std::vector<std::string>& inputs) {
        const auto n_embd = static_cast<std::size_t>(llama_model_n_embd(model_));
        std::vector<float> vector(n_embd);
        for (const std::string& text : inputs) {
            // Each text starts from an empty memory at position 0, so no earlier text's tokens
            // enter its pooled vector.
            llama_memory_clear(llama_get_memory(ctx_), true);
            decode(tokenize(std::string(kQueryPrefix) + text, true, false), 0, true);
            // The mean-pooled vector of sequence 0, the only sequence in the batch.
            const float* pooled = llama_get_embeddings_seq(ctx_, 0);
            if (pooled == nullptr)
                die("no pooled embedding");
            // Divides by the L2 norm: a pooled (3, 4) has sum 25 and norm 5, giving (0.6, 0.8).
            double sum = 0;
            for (std::size_t i = 0; i < n_embd; ++i)
                sum += static_cast<double>(pooled[i]) * static_cast<double>(pooled[i]);
            for (std::size_t i = 0; i < n_embd; ++i)
                vector[i] = static_cast<float>(static_cast<double>(pooled[i]) / std::sqrt(sum));
        }
    }

    // Exposed so DirectDecoder's sampler can read the last decode's logits.
    llama_context* ctx() const { return ctx_; }

private:
    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    llama_batch batch_{};
};

// Greedy token-by-token decoding through the generator, as the answer loop does it.
class GeneratorDecoder {
public:
    // Loads the generator on the CPU with the same threads and context size as DirectDecoder, and
    // tokenizes the prompt once here, outside any timing.
    explicit GeneratorDecoder(const std::filesystem::path& path) {
        qorv::infer::GeneratorOptions options;
        options.threads = kThreads;
        options.n_ctx = kGenerateContext;
        options.gpu = false;
        auto generator = qorv::infer::load_generator(path, options);
        if (!generator)
            die(generator.error().to_string());
        generator_ = *generator;
        auto prompt = qorv::infer::tokenize(generator_->model, kPrompt, false, true);
        if (!prompt)
            die(prompt.error().to_string());
        prompt_ = *prompt;
    }

    // The prompt's prefill, then `n` tokens.
    void run(int n, bool with_prefill) {
        // The generator's state stays locked for the whole run; a poisoned lock ends the
        // benchmark.
        auto state = generator_->state.lock();
        if (!state)
            die("poisoned lock");
        qorv::infer::GenerationState& s = **state;
        // Only the first round prefills; later rounds continue from the state the previous round
        // left.
        if (with_prefill) {
            if (auto filled = qorv::infer::prefill(s, prompt_); !filled)
                die(filled.error().to_string());
        }
        for (int i = 0; i < n; ++i) {
            // Samples from the last output of the previous decode, which is the prompt's last
            // token in the first step.
            const Token token = llama_sampler_sample(sampler_.get(), s.context.ctx(), -1);
            // Kept so main can compare the tokens chosen by the two sides.
            chosen.push_back(token);
            if (auto next = qorv::infer::decode_next(s, token); !next)
                die(next.error().to_string());
        }
    }

    std::vector<Token> chosen;

private:
    std::shared_ptr<qorv::infer::Generator> generator_;
    std::vector<Token> prompt_;
    qorv::infer::SamplerChain sampler_ = qorv::infer::build_sampler(0.0F, 0, 1.0F, 0.0F, 0);
};

// The same decoding on llama.cpp's API alone.
class DirectDecoder {
public:
    // A non-embedding Direct gets a batch of 512, which the prompt must fit; the chain holds only
    // a greedy sampler, added here.
    explicit DirectDecoder(const std::filesystem::path& path) : direct_(path, kGenerateContext, false) {
        llama_sampler_chain_add(sampler_, llama_sampler_init_greedy());
    }
    ~DirectDecoder() { llama_sampler_free(sampler_); }
    DirectDecoder(const DirectDecoder&) = delete;
    DirectDecoder& operator=(const DirectDecoder&) = delete;

    // After prefill, pos_ is the prompt length: a 12-token prompt puts the first sampled token at
    // position 12, the next at 13, and so on across rounds.
    void run(int n, bool with_prefill) {
        if (with_prefill) {
            const std::vector<Token> prompt = direct_.tokenize(kPrompt, false, true);
            direct_.decode(prompt, 0, false);
            pos_ = static_cast<llama_pos>(prompt.size());
        }
        for (int i = 0; i < n; ++i) {
            const Token token = llama_sampler_sample(sampler_, direct_.ctx(), -1);
            chosen.push_back(token);
            direct_.decode({token}, pos_++, true);
        }
    }

    std::vector<Token> chosen;

private:
    Direct direct_;
    // Initialized before the constructor body runs, which then adds the greedy sampler; the
    // destructor frees the chain.
    llama_sampler* sampler_ = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_pos pos_ = 0;
};

}  // namespace

int main() {
    // Silences llama.cpp's log so the output holds only the figures.
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    qorv::infer::init_backend();
    // mkdtemp replaces the X's in place; the folder and the model in it are removed at the end.
    char folder[] = "/tmp/bench-inference-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        die("no temporary folder");
    const std::filesystem::path path = std::filesystem::path(folder) / "llama-12x768.gguf";
    // A 768-wide model with 12 heads gives heads 64 wide; equal kv heads mean no grouped
    // attention, and the feed-forward is 4 × 768.
    qorv::infer::testkit::ModelSpec spec = qorv::infer::testkit::tiny_llama();
    spec.layers = 12;
    spec.width = 768;
    spec.feed_forward = 3072;
    spec.heads = 12;
    spec.heads_kv = 12;
    // Making the model is timed once and reported, apart from either comparison.
    const double made = seconds_of([&] { qorv::infer::testkit::make_model(spec, path.string()); });
    fmt::print("model: {} layers, {} wide, {:.0f} MB, made in {:.1f} s; {} threads\n", spec.layers, spec.width,
               static_cast<double>(std::filesystem::file_size(path)) / 1e6, made, kThreads);

    // Embedding: a quarter of the texts per round, the engine first, then the direct code.
    const std::vector<std::string> inputs = texts();
    {
        qorv::infer::EmbedderOptions options;
        options.model = "bench";
        options.threads = kThreads;
        options.n_ctx = kEmbedContext;
        options.gpu = false;
        auto engine = qorv::infer::load_embedder(path, std::nullopt, options);
        if (!engine)
            die(engine.error().to_string());
        Direct direct(path, kEmbedContext, true);
        double engine_seconds = 0, direct_seconds = 0;
        // 1000 / 4 = 250; round r covers texts r×250 up to (r+1)×250.
        const std::size_t per_round = inputs.size() / kRounds;
        for (int r = 0; r < kRounds; ++r) {
            // The round's texts are copied before either timing starts, so the copy is counted on
            // neither side.
            const std::vector<std::string> round(inputs.begin() + static_cast<std::ptrdiff_t>(r * per_round),
                                                 inputs.begin() + static_cast<std::ptrdiff_t>((r + 1) * per_round));
            // Within each round the engine runs first and the direct code right after, so a change
            // in load touches both.
            engine_seconds += seconds_of([&] {
                auto vectors = (*engine)->embed(round, qorv::infer::EmbedTask::Query(), std::nullopt);
                if (!vectors)
                    die(vectors.error().to_string());
            });
            direct_seconds += seconds_of([&] { direct.embed(round); });
        }
        // The ratio is direct time over engine time, which equals engine throughput over direct
        // throughput: engine 10 s against direct 9.6 s gives 0.96, which meets the aim.
        fmt::print(
            "embedding: {} texts: engine {:.1f} texts/s, direct {:.1f} texts/s, ratio {:.3f} (aim at least 0.95: {})\n",
            kTexts, kTexts / engine_seconds, kTexts / direct_seconds, direct_seconds / engine_seconds,
            bench::aim(direct_seconds / engine_seconds >= 0.95));
    }

    // Decoding: the prompt, then a quarter of the tokens per round on each side.
    {
        GeneratorDecoder generator(path);
        DirectDecoder direct(path);
        double generator_seconds = 0, direct_seconds = 0;
        for (int r = 0; r < kRounds; ++r) {
            // Round 0 includes the prompt's prefill on both sides; every round decodes 64 tokens.
            generator_seconds += seconds_of([&] { generator.run(kDecoded / kRounds, r == 0); });
            direct_seconds += seconds_of([&] { direct.run(kDecoded / kRounds, r == 0); });
        }
        fmt::print(
            "decoding: {} tokens one by one: generator {:.1f} tokens/s, direct {:.1f} tokens/s, ratio {:.3f} (aim at "
            "least 0.95: {}){}\n",
            kDecoded, kDecoded / generator_seconds, kDecoded / direct_seconds, direct_seconds / generator_seconds,
            bench::aim(direct_seconds / generator_seconds >= 0.95),
            generator.chosen == direct.chosen ? "" : " (the two chose different tokens)");
    }
    std::filesystem::remove_all(folder);
    // The exit code reflects whether the aims checked through bench::aim were met.
    return bench::aims_exit_code();
}
