// The generator: prompt prefill with reuse of the common start, its failures and their recovery, the sampler chain, and
// opening a generator from the model cache.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "model_cache.hpp"
#include "models.hpp"
#include "qorv/infer/generate.hpp"
#include "qorv/infer/manager.hpp"

namespace qorv::infer {
namespace {

using testing::tiny_llama_file;

// A generator on the tiny llama with one thread and a short context.
std::shared_ptr<Generator> tiny_generator(std::uint32_t n_ctx = 256) {
    GeneratorOptions options;
    options.threads = 1;
    options.n_ctx = n_ctx;
    options.gpu = false;
    auto generator = load_generator(tiny_llama_file(), options);
    EXPECT_TRUE(generator.has_value()) << generator.error().to_string();
    return *generator;
}

// A prompt of `n` tokens of ordinary text, different for each `salt`.
std::vector<Token> some_tokens(std::size_t n, int salt) {
    std::vector<Token> tokens(n);
    for (std::size_t i = 0; i < n; ++i)
        tokens[i] = static_cast<Token>(300 + (static_cast<int>(i) * 7 + salt * 131) % 20000);
    return tokens;
}

// The logits of the last output after prefilling the prompt.
std::vector<float> prefill_logits(Generator& generator, const std::vector<Token>& prompt) {
    auto state = generator.state.lock();
    EXPECT_TRUE(state.has_value());
    auto filled = prefill(**state, prompt);
    EXPECT_TRUE(filled.has_value()) << filled.error().to_string();
    const float* row = llama_get_logits_ith((*state)->context.ctx(), -1);
    EXPECT_NE(row, nullptr);
    return std::vector<float>(row, row + vocab_size(generator.model));
}

std::size_t argmax(const std::vector<float>& v) {
    return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Logits equal within 1e-4 with the same most likely token.
void expect_same_logits(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    float worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LT(worst, 1e-4F);
    EXPECT_EQ(argmax(got), argmax(want));
}

std::size_t last_submitted(Generator& generator) {
    return (*generator.state.lock())->last_submitted;
}

TEST(Prefill, DecodesOnlyWhatFollowsTheCommonStart) {
    auto generator = tiny_generator();
    const std::vector<Token> first = some_tokens(40, 1);
    std::vector<Token> longer = first;
    longer.insert(longer.end(), {501, 502, 503, 504, 505});
    const std::vector<Token> other = some_tokens(30, 2);

    prefill_logits(*generator, first);
    EXPECT_EQ(last_submitted(*generator), 40U);
    const std::vector<float> again = prefill_logits(*generator, first);
    EXPECT_EQ(last_submitted(*generator), 1U);
    const std::vector<float> extended = prefill_logits(*generator, longer);
    EXPECT_EQ(last_submitted(*generator), 5U);
    const std::vector<float> unrelated = prefill_logits(*generator, other);
    EXPECT_EQ(last_submitted(*generator), 30U);
    EXPECT_EQ((*generator->state.lock())->tokens, other);

    // What reuse gives equals what a fresh context computes.
    expect_same_logits(again, prefill_logits(*tiny_generator(), first));
    expect_same_logits(extended, prefill_logits(*tiny_generator(), longer));
    expect_same_logits(unrelated, prefill_logits(*tiny_generator(), other));
}

TEST(DecodeNext, GrowsTheHeldTokensThatTheNextPrefillReuses) {
    auto generator = tiny_generator();
    const std::vector<Token> prompt = some_tokens(12, 6);
    prefill_logits(*generator, prompt);
    std::vector<Token> conversation = prompt;
    std::vector<float> logits;
    {
        auto state = generator->state.lock();
        for (Token t : {Token{700}, Token{701}, Token{702}}) {
            ASSERT_TRUE(decode_next(**state, t).has_value());
            conversation.push_back(t);
        }
        EXPECT_EQ((*state)->tokens, conversation);
        const float* row = llama_get_logits_ith((*state)->context.ctx(), -1);
        logits.assign(row, row + vocab_size(generator->model));
    }
    expect_same_logits(logits, prefill_logits(*tiny_generator(), conversation));
    // A follow-up that repeats the conversation decodes only what is new.
    conversation.insert(conversation.end(), {800, 801});
    expect_same_logits(prefill_logits(*generator, conversation), prefill_logits(*tiny_generator(), conversation));
    EXPECT_EQ(last_submitted(*generator), 2U);
}

TEST(Prefill, APromptMustLeaveOnePositionFree) {
    auto generator = tiny_generator(64);
    auto state = generator->state.lock();
    const std::uint32_t n_ctx = (*state)->context.n_ctx();
    auto full = prefill(**state, some_tokens(n_ctx, 3));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_string(),
              fmt::format("bad input: prompt of {} tokens does not fit the context ({})", n_ctx, n_ctx));
    EXPECT_TRUE(prefill(**state, some_tokens(n_ctx - 1, 3)).has_value());
    EXPECT_EQ((*state)->tokens.size(), n_ctx - 1);
}

// Makes the next decode of a context stop: llama_decode then returns 2.
bool abort_now(void*) {
    return true;
}

TEST(Prefill, AFailedDecodeLeavesAnEmptyMemoryThatTheNextPrefillRefills) {
    auto generator = tiny_generator();
    const std::vector<Token> prompt = some_tokens(20, 4);
    const std::vector<float> fresh = prefill_logits(*tiny_generator(), prompt);
    const Token n_vocab = vocab_size(generator->model);
    struct Case {
        const char* name;
        std::function<void(GenerationState&)> break_it;
        std::vector<Token> bad_prompt;
        std::string error;
    };
    std::vector<Token> invalid = prompt;
    invalid.resize(12);
    invalid.push_back(n_vocab);  // a token id outside the vocabulary
    const std::vector<Case> cases = {
        {"token outside the vocabulary", [](GenerationState&) {}, invalid,
         "inference failed: llama_process returned -1"},
        {"aborted decode", [](GenerationState& s) { llama_set_abort_callback(s.context.ctx(), abort_now, nullptr); },
         some_tokens(25, 4), "inference failed: llama_process returned 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefill_logits(*generator, prompt);
        {
            auto state = generator->state.lock();
            c.break_it(**state);
            auto failed = prefill(**state, c.bad_prompt);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().to_string(), c.error);
            EXPECT_TRUE((*state)->tokens.empty());
            llama_set_abort_callback((*state)->context.ctx(), nullptr, nullptr);
        }
        // The memory kept nothing of either prompt: the whole prompt is decoded again, with a fresh result.
        expect_same_logits(prefill_logits(*generator, prompt), fresh);
        EXPECT_EQ(last_submitted(*generator), prompt.size());
    }
}

TEST(Sampler, GreedyAndSeededDraws) {
    auto generator = tiny_generator();
    const std::vector<Token> prompt = some_tokens(10, 5);
    const std::vector<float> logits = prefill_logits(*generator, prompt);
    auto state = generator->state.lock();
    llama_context* ctx = (*state)->context.ctx();

    // Temperature 0 or below: the greedy sampler alone, whatever the rest says.
    for (float t : {0.0F, -1.0F}) {
        SamplerChain greedy = build_sampler(t, 1, 0.01F, 0.99F, 7);
        EXPECT_EQ(llama_sampler_chain_n(greedy.get()), 1);
        EXPECT_EQ(static_cast<std::size_t>(llama_sampler_sample(greedy.get(), ctx, -1)), argmax(logits));
    }
    // top-k, top-p, min-p, temperature and the draw; each limit left out at its neutral value.
    EXPECT_EQ(llama_sampler_chain_n(build_sampler(0.8F, 40, 0.9F, 0.05F, 1).get()), 5);
    EXPECT_EQ(llama_sampler_chain_n(build_sampler(0.8F, 0, 1.0F, 0.0F, 1).get()), 2);
    EXPECT_EQ(llama_sampler_chain_n(build_sampler(0.8F, 5, 1.0F, 0.0F, 1).get()), 3);

    // One seed gives one token; with top-k 1 the draw can only take the most likely one.
    for (std::uint32_t seed : {1U, 2U, 99U}) {
        const Token a = llama_sampler_sample(build_sampler(1.5F, 0, 1.0F, 0.0F, seed).get(), ctx, -1);
        const Token b = llama_sampler_sample(build_sampler(1.5F, 0, 1.0F, 0.0F, seed).get(), ctx, -1);
        EXPECT_EQ(a, b) << seed;
    }
    EXPECT_EQ(static_cast<std::size_t>(llama_sampler_sample(build_sampler(2.0F, 1, 1.0F, 0.0F, 3).get(), ctx, -1)),
              argmax(logits));
}

TEST(OpenGenerator, NeedsEveryFileVerified) {
    const ::testkit::TempDir root;
    ModelManagerOptions options;
    options.catalog_text = testing::one_model_catalog("g", "generate", "llama.cpp", 123, std::nullopt);
    auto manager = ModelManager::create(root.path(), options);
    ASSERT_TRUE(manager.has_value()) << manager.error().to_string();
    auto missing = open_generator(**manager, "g", GeneratorOptions{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "model not downloaded: g");
    auto unknown = open_generator(**manager, "nope", GeneratorOptions{});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "model not in the catalog: nope");
}

}  // namespace
}  // namespace qorv::infer
