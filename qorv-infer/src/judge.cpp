// The citation judge: opening a local judge, option scores from the next-token logits of the option letters,
// calibration with temperature and "N/A" prior, and the judgement of one citation.
#include "qorv/infer/judge.hpp"

#include <fmt/format.h>

#include "qorv/infer/generate.hpp"
#include "qorv/infer/manager.hpp"

namespace qorv::infer {

namespace {

// The prior cache's key: the task, then the option names, separated by U+0001.
std::string prior_key(std::string_view task, const std::vector<JudgeOption>& options) {
    // Only the option names enter the key, never their descriptions or any content, because the
    // prior is always scored on kNoContent; two option lists that differ only in descriptions
    // therefore share one cached prior.
    std::string key(task);
    for (const JudgeOption& option : options) {
        key += '\x01';
        key += option.name;
    }
    return key;
}

// The option probabilities of a judge of any kind, with the prior correction when asked for.
template <class AnyJudge>
tl::expected<std::vector<float>, InferError> calibrated_scores(const AnyJudge& judge, std::string_view task,
                                                               std::string_view content,
                                                               const std::vector<JudgeOption>& options,
                                                               float temperature, bool prior_correction) {
    // For a local judge these are raw letter logits; for a server judge they are
    // log-probabilities. Either way the softmax below turns them into a distribution over the
    // options, in option order.
    auto scores = option_logprobs(judge, task, content, options);
    if (!scores)
        return tl::unexpected(scores.error());
    // Temperature flattens or sharpens the result: logits [2, 0] give [0.88, 0.12] at temperature
    // 1 and [0.73, 0.27] at temperature 2. A non-positive temperature is treated as 1.
    std::vector<float> p = softmax_with_temperature(*scores, temperature);
    if (!prior_correction)
        return p;
    // With a null cache the prior is computed again on every call and never stored.
    PriorCache* cache = prior_cache_of(judge);
    const std::string key = prior_key(task, options);
    std::optional<std::vector<float>> prior;
    // The lock covers only the lookup. The prior is copied out so the lock is released before any
    // model run.
    if (cache != nullptr) {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (auto it = cache->entries.find(key); it != cache->entries.end())
            prior = it->second;
    }
    // Two callers that miss at the same time can both compute the prior. insert_or_assign lets the
    // later write replace the earlier one, so the entry stays a single complete vector.
    if (!prior) {
        // Computed without the cache lock: the model run takes the generator's lock, never this one's.
        auto prior_scores = option_logprobs(judge, task, kNoContent, options);
        if (!prior_scores)
            return tl::unexpected(prior_scores.error());
        prior = softmax_with_temperature(*prior_scores, temperature);
        if (cache != nullptr) {
            std::lock_guard<std::mutex> lock(cache->mutex);
            cache->entries.insert_or_assign(key, *prior);
        }
    }
    // Each probability is divided by what the judge gives that option with no content, then
    // renormalised. Example: p [0.6, 0.4] with prior [0.75, 0.25] gives [0.8, 1.6], which
    // renormalises to [0.333, 0.667]. The 1e-6 floor keeps a zero prior from dividing by zero. If
    // the sizes differ, entries past the shorter vector stay undivided.
    const std::size_t n = std::min(p.size(), prior->size());
    for (std::size_t i = 0; i < n; ++i)
        p[i] = p[i] / std::max((*prior)[i], 1e-6F);
    // The division leaves p unnormalised, so the sum is taken again over all of p.
    float sum = 0.0F;
    for (float x : p)
        sum += x;
    for (float& x : p)
        x /= sum;
    return p;
}

// The error of an option count outside 1 to 26.
std::optional<InferError> bad_option_count(const std::vector<JudgeOption>& options) {
    // The cap of 26 matches the letters A to Z in the prompt and the 26 entries of letter_tokens,
    // which option i indexes directly.
    if (options.empty() || options.size() > 26)
        return InferError(InferError::Kind::BadInput, "between 1 and 26 labels");
    return std::nullopt;
}

// The support task's two options.
std::vector<JudgeOption> support_options(std::string_view yes_text, std::string_view no_text) {
    // YES comes first, so callers read the support probability from front() of the scored vector.
    return {{"YES", std::string(yes_text)}, {"NO", std::string(no_text)}};
}

}  // namespace

// An option's score is the logit of a single token, so each letter A to Z must tokenize to exactly
// one token. A model that splits a letter is refused before the judge is built.
tl::expected<Judge, InferError> new_local_judge(std::shared_ptr<Generator> generator) {
    LocalJudge judge;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        auto tokens = tokenize(generator->model, std::string_view(&letter, 1), false, false);
        if (!tokens)
            return tl::unexpected(tokens.error());
        if (tokens->size() != 1)
            return tl::unexpected(
                InferError(InferError::Kind::Unsupported,
                           fmt::format("option letter {} is not a single token for this model", letter)));
        // The slot is the letter's offset from 'A', which is the same index option i uses when it
        // is labelled with letter 'A' + i.
        judge.letter_tokens[static_cast<std::size_t>(letter - 'A')] = tokens->front();
    }
    // The generator moves into the judge only after all 26 letters pass. On an early return it is
    // released together with the argument.
    judge.generator = std::move(generator);
    return Judge(std::move(judge));
}

tl::expected<Judge, InferError> open_judge(const ModelManager& manager, std::string_view id) {
    const CatalogEntry* entry = manager.entry(id);
    if (entry == nullptr)
        return tl::unexpected(InferError(InferError::Kind::NotInCatalog, std::string(id)));
    // Catalog entries for the onnxruntime engine are refused here, before any model is opened.
    if (entry->engine == "onnxruntime")
        return tl::unexpected(InferError(InferError::Kind::Unsupported,
                                         fmt::format("{} needs qorv-infer built with the murel-onnx feature", id)));
    GeneratorOptions options;
    options.threads = std::nullopt;
    // The context window is fixed at 8192 tokens for judging, with the GPU requested and the
    // thread count left unset.
    options.n_ctx = 8192;
    options.gpu = true;
    auto generator = open_generator(manager, id, options);
    if (!generator)
        return tl::unexpected(generator.error());
    auto judge = new_local_judge(std::move(*generator));
    if (!judge)
        return judge;
    // Without a catalog calibration, choice and noul keep the defaults of LocalJudge.
    if (entry->judge_calibration) {
        // The variant holds a LocalJudge here because new_local_judge only ever returns one.
        auto& local = std::get<LocalJudge>(*judge);
        local.choice = entry->judge_calibration->choice;
        local.noul = entry->judge_calibration->noul;
    }
    return judge;
}

tl::expected<std::vector<float>, InferError> option_logprobs(const LocalJudge& judge, std::string_view task,
                                                             std::string_view content,
                                                             const std::vector<JudgeOption>& options) {
    if (auto bad = bad_option_count(options))
        return tl::unexpected(*bad);
    // The prompt is the fixed system text plus a user turn that lists the options as lettered
    // lines.
    const std::vector<ChatMessage> messages = {
        {Role::System, std::string(kJudgeSystemText)},
        {Role::User, judge_prompt(task, content, options)},
    };
    // One forward pass yields the logits for the token after the prompt. No text is generated.
    auto logits = next_token_logits(*judge.generator, messages, "");
    if (!logits)
        return tl::unexpected(logits.error());
    std::vector<float> scores;
    scores.reserve(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
        const auto token = static_cast<std::size_t>(judge.letter_tokens[i]);
        // A letter token beyond the logits vector scores a logit of 0, not a probability of 0.
        scores.push_back(token < logits->size() ? (*logits)[token] : 0.0F);
    }
    return scores;
}

tl::expected<std::vector<float>, InferError> option_logprobs(const Judge& judge, std::string_view task,
                                                             std::string_view content,
                                                             const std::vector<JudgeOption>& options) {
    // The count is checked before dispatch so both judge kinds reject an empty or oversized option
    // list the same way.
    if (auto bad = bad_option_count(options))
        return tl::unexpected(*bad);
    return std::visit([&](const auto& kind) { return option_logprobs(kind, task, content, options); }, judge);
}

tl::expected<std::vector<float>, InferError> score_options(const Judge& judge, std::string_view task,
                                                           std::string_view content,
                                                           const std::vector<JudgeOption>& options, float temperature,
                                                           bool prior_correction) {
    // Each kind goes through calibrated_scores, so the softmax and the optional prior correction
    // behave alike for local and server judges.
    return std::visit(
        [&](const auto& kind) {
            return calibrated_scores(kind, task, content, options, temperature, prior_correction);
        },
        judge);
}

tl::expected<float, InferError> support_probability(const Judge& judge, std::string_view task, std::string_view content,
                                                    std::string_view yes_text, std::string_view no_text) {
    // The YES/NO support question uses the support calibration of whichever kind the judge holds,
    // not the relation-choice calibration.
    const Calibration noul = std::visit([](const auto& kind) { return support_calibration(kind); }, judge);
    auto probs = score_options(judge, task, content, support_options(yes_text, no_text), noul.temperature,
                               noul.prior_correction);
    if (!probs)
        return tl::unexpected(probs.error());
    // An empty result yields 0 rather than an error.
    return probs->empty() ? 0.0F : probs->front();
}

// Two questions are scored on the same content: the YES/NO support question with the noul
// calibration, then the relation choice with the choice calibration. Each question may add one
// more model run for its prior on a cache miss.
tl::expected<Judgement, InferError> judge_citation(const LocalJudge& judge, std::string_view claim,
                                                   std::string_view passage,
                                                   const std::optional<CitationSource>& source) {
    const std::string content = judge_content(claim, passage, source);
    auto supported = calibrated_scores(judge, kSupportTask, content, support_options(kSupportYesText, kSupportNoText),
                                       judge.noul.temperature, judge.noul.prior_correction);
    if (!supported)
        return tl::unexpected(supported.error());
    // relation_descriptions keeps the kRelations order, so probability i belongs to Relation i.
    auto probs = calibrated_scores(judge, kRelationTask, content, relation_descriptions(), judge.choice.temperature,
                                   judge.choice.prior_correction);
    if (!probs)
        return tl::unexpected(probs.error());
    Judgement judgement;
    judgement.supported = supported->empty() ? 0.0F : supported->front();
    // The bound ignores any probabilities beyond the known relation count.
    for (std::size_t i = 0; i < std::min(kRelationCount, probs->size()); ++i)
        judgement.scores.emplace_back(static_cast<Relation>(i), (*probs)[i]);
    judgement.relation = top_relation(judgement.scores);
    return judgement;
}

tl::expected<Judgement, InferError> judge_citation(const Judge& judge, std::string_view claim, std::string_view passage,
                                                   const std::optional<CitationSource>& source) {
    return std::visit([&](const auto& kind) { return judge_citation(kind, claim, passage, source); }, judge);
}

}  // namespace qorv::infer
