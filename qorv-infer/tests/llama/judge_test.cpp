// The local citation judge on a random-weight model: option scores from letter logits, calibration with the "N/A" prior
// and its cache, the judgement, and opening a judge from the model cache.
#include <cmath>

#include <gtest/gtest.h>

#include "model_cache.hpp"
#include "models.hpp"
#include "qorv/infer/generate.hpp"
#include "qorv/infer/judge.hpp"

namespace qorv::infer {
namespace {

// Loads a generator on the given model file with one thread, a 1024-token context and no GPU, so
// the judge's system text, task, content and option list fit in one prompt; a failed load is
// recorded with its error text.
std::shared_ptr<Generator> generator_on(const std::string& path) {
    GeneratorOptions options;
    options.threads = 1;
    options.n_ctx = 1024;
    options.gpu = false;
    auto generator = load_generator(path, options);
    EXPECT_TRUE(generator.has_value()) << generator.error().to_string();
    return *generator;
}

// The Judge returned is a variant, and the tests read its LocalJudge alternative with std::get to
// inspect letter tokens, calibrations and the prior cache.
Judge tiny_judge() {
    auto judge = new_local_judge(generator_on(testing::tiny_llama_file()));
    EXPECT_TRUE(judge.has_value()) << judge.error().to_string();
    return std::move(*judge);
}

// The option names YES and NO, in this order, are what the prior cache key is built from; the
// descriptions come from the support-task texts.
const std::vector<JudgeOption> kYesNo = {{"YES", std::string(kSupportYesText)}, {"NO", std::string(kSupportNoText)}};
const std::string kContent = "Claim: the sea is wide.\nPassage: The sea is wide.";

// Runs of one prompt may differ in the last digits: a later run decodes only the part not yet in the memory.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance = 5e-3F) {
    ASSERT_EQ(got.size(), want.size());
    // Compared element by element, with the index streamed so that a failure names the position.
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << "at " << i;
}

// The expected prior-corrected probabilities.
std::vector<float> corrected(std::vector<float> p, const std::vector<float>& prior) {
    // Each probability is divided by its prior, which is floored at 1e-6 so that a zero prior
    // gives a large but finite value; for example, p {0.5, 0.5} with prior {0, 1} gives {500000,
    // 0.5}, and after normalising this is about {0.999999, 0.000001}.
    for (std::size_t i = 0; i < std::min(p.size(), prior.size()); ++i)
        p[i] = p[i] / std::max(prior[i], 1e-6F);
    // The sum is taken after the division, so the returned values again add up to 1.
    float sum = 0;
    for (float x : p)
        sum += x;
    for (float& x : p)
        x /= sum;
    return p;
}

TEST(LocalJudge, OptionScoresAreTheLetterLogits) {
    Judge judge = tiny_judge();
    const LocalJudge& local = std::get<LocalJudge>(judge);
    // For each letter A to Z, the judge's letter_tokens entry at index c - 'A' must equal the
    // first token of that letter tokenized on its own.
    for (char c = 'A'; c <= 'Z'; ++c) {
        auto t = tokenize(local.generator->model, std::string(1, c), false, false);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(local.letter_tokens[static_cast<std::size_t>(c - 'A')], t->front());
    }
    // With no calibration set, both tasks use temperature 1 and no prior correction.
    EXPECT_EQ(local.choice.temperature, 1.0F);
    EXPECT_FALSE(local.choice.prior_correction || local.noul.prior_correction);

    const std::vector<JudgeOption> options = relation_descriptions();
    auto scores = option_logprobs(judge, kRelationTask, kContent, options);
    ASSERT_TRUE(scores.has_value()) << scores.error().to_string();
    // A fresh generator decodes the whole prompt, as the judge's first run did.
    auto logits = next_token_logits(
        *generator_on(testing::tiny_llama_file()),
        {{Role::System, std::string(kJudgeSystemText)}, {Role::User, judge_prompt(kRelationTask, kContent, options)}},
        "");
    ASSERT_TRUE(logits.has_value());
    // The relation task has seven options, so there are seven scores, each being the next-token
    // logit of the letters A to G in turn.
    ASSERT_EQ(scores->size(), 7U);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_NEAR((*scores)[i], (*logits)[static_cast<std::size_t>(local.letter_tokens[i])], 1e-4F);

    // Without prior correction the probabilities are the softmax at the temperature.
    auto probs = score_options(judge, kRelationTask, kContent, options, 0.5F, false);
    ASSERT_TRUE(probs.has_value());
    expect_close(*probs, softmax_with_temperature(*scores, 0.5F));
    // With prior correction off, no N/A prompt is scored and nothing is stored in the cache.
    EXPECT_TRUE(local.prior_cache->entries.empty());

    // Both an empty list and 27 options, one more than the letters A to Z, are refused with the
    // same message.
    std::vector<JudgeOption> too_many(27, JudgeOption{"x", std::nullopt});
    for (const auto& bad : {std::vector<JudgeOption>{}, too_many}) {
        auto r = score_options(judge, "t", "c", bad, 1.0F, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "bad input: between 1 and 26 labels");
    }
}

TEST(LocalJudge, PriorCorrectionDividesByTheCachedNaPrior) {
    Judge judge = tiny_judge();
    const LocalJudge& local = std::get<LocalJudge>(judge);
    const float t = 0.8F;
    auto raw = option_logprobs(judge, kSupportTask, kContent, kYesNo);
    // This is the calibration input: the same task and options scored on the N/A content instead
    // of the claim and passage.
    auto na = option_logprobs(judge, kSupportTask, kNoContent, kYesNo);
    ASSERT_TRUE(raw.has_value() && na.has_value());
    const std::vector<float> p = softmax_with_temperature(*raw, t);

    // A miss computes the prior from the "N/A" content and keeps it under the task and option names.
    auto first = score_options(judge, kSupportTask, kContent, kYesNo, t, true);
    ASSERT_TRUE(first.has_value());
    // The key is the task text followed by each option name in order, with the byte 0x01 before
    // every name.
    const std::string key = std::string(kSupportTask) + "\x01YES\x01NO";
    ASSERT_EQ(local.prior_cache->entries.count(key), 1U);
    expect_close(local.prior_cache->entries.at(key), softmax_with_temperature(*na, t));
    // The first result is the claim's softmax divided by the N/A softmax at the same temperature,
    // then renormalised.
    expect_close(*first, corrected(p, softmax_with_temperature(*na, t)));

    // A hit uses the stored prior as it is (a zero divides by 1e-6) and renormalises.
    local.prior_cache->entries[key] = {0.0F, 1.0F};
    auto second = score_options(judge, kSupportTask, kContent, kYesNo, t, true);
    ASSERT_TRUE(second.has_value());
    expect_close(*second, corrected(p, {0.0F, 1.0F}));
    EXPECT_NEAR((*second)[0] + (*second)[1], 1.0F, 1e-6F);
    // With the prior {0, 1}, YES is divided by 1e-6 and NO by 1, so YES takes over 0.99 unless its
    // raw probability is below about 1e-4 of NO's.
    EXPECT_GT((*second)[0], 0.99F);
    // Descriptions and content are not part of the key.
    auto other =
        score_options(judge, kSupportTask, "Claim: x\nPassage: y", {{"YES", std::nullopt}, {"NO", "n"}}, t, true);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(local.prior_cache->entries.size(), 1U);
}

TEST(LocalJudge, JudgementWithCalibrationsAndCachedPriors) {
    Judge judge = tiny_judge();
    LocalJudge& local = std::get<LocalJudge>(judge);
    // The noul calibration applies to the YES/NO support task and the choice calibration to the
    // relation task, as the expected values below use 0.7 and 1.3 respectively.
    local.noul = {0.7F, true};
    local.choice = {1.3F, true};
    const CitationSource source{"Livy", std::nullopt, -44};
    auto first = judge_citation(judge, " the sea is wide ", "The sea is wide.", source);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // One prior is stored per task, support and relation, each computed on its first miss.
    EXPECT_EQ(local.prior_cache->entries.size(), 2U);

    // The second judgement of the same tasks runs no "N/A" prompt: stored priors are used as they are.
    const std::string support_key = std::string(kSupportTask) + "\x01YES\x01NO";
    std::string relation_key(kRelationTask);
    for (const JudgeOption& o : relation_descriptions())
        relation_key += "\x01" + o.name;
    ASSERT_EQ(local.prior_cache->entries.count(support_key), 1U);
    ASSERT_EQ(local.prior_cache->entries.count(relation_key), 1U);
    const std::vector<float> support_prior = {0.25F, 0.75F};
    const std::vector<float> relation_prior = {0.1F, 0.2F, 0.1F, 0.2F, 0.1F, 0.2F, 0.1F};
    local.prior_cache->entries[support_key] = support_prior;
    local.prior_cache->entries[relation_key] = relation_prior;
    auto second = judge_citation(judge, "the sea is wide", "The sea is wide.", source);
    ASSERT_TRUE(second.has_value());
    // A hit reads the stored prior and does not overwrite it.
    EXPECT_EQ(local.prior_cache->entries.at(support_key), support_prior);

    const std::string content = judge_content("the sea is wide", "The sea is wide.", source);
    auto yes_no = option_logprobs(judge, kSupportTask, content, kYesNo);
    auto relations = option_logprobs(judge, kRelationTask, content, relation_descriptions());
    ASSERT_TRUE(yes_no.has_value() && relations.has_value());
    // supported is the YES entry of the corrected support probabilities, at the noul temperature
    // and with the overridden prior.
    EXPECT_NEAR(second->supported, corrected(softmax_with_temperature(*yes_no, 0.7F), support_prior)[0], 5e-3F);
    const std::vector<float> probs = corrected(softmax_with_temperature(*relations, 1.3F), relation_prior);
    ASSERT_EQ(second->scores.size(), 7U);
    std::vector<float> got;
    for (std::size_t i = 0; i < 7; ++i) {
        // The scores come in Relation order, with entry i holding Relation i.
        EXPECT_EQ(second->scores[i].first, static_cast<Relation>(i));
        got.push_back(second->scores[i].second);
    }
    expect_close(got, probs);
    // The chosen relation is whatever top_relation picks from those scores.
    EXPECT_EQ(second->relation, top_relation(second->scores));
}

// This model's vocabulary has no single token for Q, so building the letter table fails and names
// the letter.
TEST(LocalJudge, EveryLetterMustBeOneToken) {
    const testkit::ModelSpec spec = testkit::without_single_q(testkit::tiny_llama());
    auto judge = new_local_judge(generator_on(testing::model_file("no-single-q", spec)));
    ASSERT_FALSE(judge);
    EXPECT_EQ(judge.error().to_string(), "unsupported: option letter Q is not a single token for this model");
}

TEST(OpenJudge, FromTheModelCache) {
    const ::testkit::TempDir dir;
    const std::string model = testing::tiny_llama_file();
    struct Case {
        const char* name;
        std::string engine;
        std::optional<JudgeCalibration> calibration;
        std::string error;  // empty: opens
    };
    const std::vector<Case> cases = {
        {"calibrated", "llama.cpp", JudgeCalibration{{0.5F, true}, {2.0F, false}}, ""},
        {"no calibration", "llama.cpp", std::nullopt, ""},
        {"onnx", "onnxruntime", std::nullopt, "unsupported: j needs qorv-infer built with the murel-onnx feature"},
    };
    // Each case gets its own root folder, since manager_with copies the model into
    // root/j/model.gguf and copy_file fails when the target already exists.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager =
            testing::manager_with(dir.path() + "/" + std::to_string(n++), "j", "judge", c.engine, model, c.calibration);
        ASSERT_NE(manager, nullptr);
        auto judge = open_judge(*manager, "j");
        // The onnxruntime engine is refused at opening, with its message checked and no judge
        // built.
        if (!c.error.empty()) {
            ASSERT_FALSE(judge);
            EXPECT_EQ(judge.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(judge.has_value()) << judge.error().to_string();
        const LocalJudge& local = std::get<LocalJudge>(*judge);
        // A catalogue entry with null judge_calibration gives the default calibration values.
        const JudgeCalibration want = c.calibration.value_or(JudgeCalibration{});
        EXPECT_EQ(local.choice.temperature, want.choice.temperature);
        EXPECT_EQ(local.choice.prior_correction, want.choice.prior_correction);
        EXPECT_EQ(local.noul.temperature, want.noul.temperature);
        EXPECT_EQ(local.noul.prior_correction, want.noul.prior_correction);
    }
    // An id outside the one-model catalogue is reported as not in the catalogue.
    auto manager = testing::manager_with(dir.path() + "/x", "j", "judge", "llama.cpp", model, std::nullopt);
    auto unknown = open_judge(*manager, "other");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "model not in the catalog: other");
}

}  // namespace
}  // namespace qorv::infer
