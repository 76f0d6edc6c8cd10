// The citation judge: how a passage relates to a claim and how likely it supports it, read from a model's
// next-token logits over lettered options. `Judge` holds one kind of judge; every operation on it dispatches
// to the kind it holds, so another kind only adds an alternative and its own overloads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/infer/catalog.hpp"
#include "qorv/infer/error.hpp"
#include "qorv/infer/judge_server.hpp"

namespace qorv::infer {

class ModelManager;
struct Generator;

// How a passage relates to a claim, in the labels' fixed order (letters A to G).
enum class Relation : std::uint8_t {
    ApoyoDirecto,
    AplicacionDeMarco,
    Contexto,
    Contradiccion,
    ImposibleTemporal,
    OpinionReferida,
    AfirmacionNegativa,
};

inline constexpr std::size_t kRelationCount = 7;

// The relation's label, e.g. "APOYO_DIRECTO".
std::string_view relation_label(Relation relation);

// One option of a multiple-choice task.
struct JudgeOption {
    std::string name;
    std::optional<std::string> description;
};

// What is known about the cited source.
struct CitationSource {
    std::optional<std::string> author;
    std::optional<std::string> title;
    std::optional<std::int32_t> year;
};

// The result of judging one citation.
struct Judgement {
    std::vector<std::pair<Relation, float>> scores;
    float supported = 0.0F;
    Relation relation = Relation::Contexto;
};

// Option probabilities for the content "N/A", by task and option names.
struct PriorCache {
    std::mutex mutex;
    std::map<std::string, std::vector<float>, std::less<>> entries;
};

// A judge that runs a local model through a shared generator.
struct LocalJudge {
    std::array<std::int32_t, 26> letter_tokens{};  // the single token of each capital letter A to Z
    std::shared_ptr<Generator> generator;
    Calibration choice;  // the relation task's
    Calibration noul;    // the support task's
    std::unique_ptr<PriorCache> prior_cache = std::make_unique<PriorCache>();
};

// A citation judge of one of the kinds the library builds: a local model, or a client of a judge server.
using Judge = std::variant<LocalJudge, JudgeServer>;

// The texts of the prompts.
inline constexpr std::string_view kJudgeSystemText =
    "You are a careful, skeptical judge. Read the task, the content and the options, and choose the single best "
    "option. Answer with the letter of that option only.";
inline constexpr std::string_view kSupportTask =
    "Checking academic citations. Does the passage support the claim, so that a skeptical reader checking the "
    "citation would agree the source says it?";
inline constexpr std::string_view kSupportYesText = "The passage states or clearly entails the claim.";
inline constexpr std::string_view kSupportNoText =
    "The passage only shares the topic, says something different, or contradicts the claim.";
inline constexpr std::string_view kRelationTask =
    "Checking academic citations. How does the passage relate to the claim?";
inline constexpr std::string_view kNoContent = "N/A";

// A local judge over a shared generator: each letter A to Z must be one token of its model.
tl::expected<Judge, InferError> new_local_judge(std::shared_ptr<Generator> generator);

// The local judge of a downloaded catalogue model, with the entry's calibration when it has one.
tl::expected<Judge, InferError> open_judge(const ModelManager& manager, std::string_view id);

// Judges one citation: the support probability and the relation of the passage to the claim.
tl::expected<Judgement, InferError> judge_citation(const Judge& judge, std::string_view claim, std::string_view passage,
                                                   const std::optional<CitationSource>& source);
tl::expected<Judgement, InferError> judge_citation(const LocalJudge& judge, std::string_view claim,
                                                   std::string_view passage,
                                                   const std::optional<CitationSource>& source);

// The probability of "YES" in a two-option task, scored with the judge's support calibration.
tl::expected<float, InferError> support_probability(const Judge& judge, std::string_view task, std::string_view content,
                                                    std::string_view yes_text, std::string_view no_text);

// Calibrated probabilities of the options, in option order; with prior correction divided by the probabilities
// the same task gives for the content "N/A" (computed once per task and option names) and renormalised.
tl::expected<std::vector<float>, InferError> score_options(const Judge& judge, std::string_view task,
                                                           std::string_view content,
                                                           const std::vector<JudgeOption>& options, float temperature,
                                                           bool prior_correction);

// Raw scores of the options: 1 to 26 options, else "between 1 and 26 labels".
tl::expected<std::vector<float>, InferError> option_logprobs(const Judge& judge, std::string_view task,
                                                             std::string_view content,
                                                             const std::vector<JudgeOption>& options);
// A local judge's scores: the next-token logit of each option's letter.
tl::expected<std::vector<float>, InferError> option_logprobs(const LocalJudge& judge, std::string_view task,
                                                             std::string_view content,
                                                             const std::vector<JudgeOption>& options);

// What each kind of judge offers the shared scoring: its cache of "N/A" priors (none for a kind without one)
// and the calibration of its support task.
inline PriorCache* prior_cache_of(const LocalJudge& judge) {
    return judge.prior_cache.get();
}
inline Calibration support_calibration(const LocalJudge& judge) {
    return judge.noul;
}

// A server judge: "/judge/classify" gives ln(max(p, 1e-12)) of each of the server's probabilities, one value per
// entry of its `probs`; "/judge/support" gives the judgement as the server's pairs, the later pair winning ties.
// It keeps no priors and applies no calibration.
tl::expected<std::vector<float>, InferError> option_logprobs(const JudgeServer& judge, std::string_view task,
                                                             std::string_view content,
                                                             const std::vector<JudgeOption>& options);
tl::expected<Judgement, InferError> judge_citation(const JudgeServer& judge, std::string_view claim,
                                                   std::string_view passage,
                                                   const std::optional<CitationSource>& source);
inline PriorCache* prior_cache_of(const JudgeServer&) {
    return nullptr;
}
inline Calibration support_calibration(const JudgeServer&) {
    return Calibration{};
}

// Softmax of the values at temperature T (1 when T is not above 0 or NaN): the subtraction of the largest value
// and the division by T in 32 bits, the exponential and the sum in 64 bits.
std::vector<float> softmax_with_temperature(std::span<const float> values, float temperature);

// The user prompt of a task: the trimmed task and content, one lettered line per option, the closing request.
std::string judge_prompt(std::string_view task, std::string_view content, const std::vector<JudgeOption>& options);

// The content of a citation: an optional "Source: " line, then the trimmed claim and passage.
std::string judge_content(std::string_view claim, std::string_view passage,
                          const std::optional<CitationSource>& source);

// The relation whose label is exactly the text.
std::optional<Relation> parse_relation(std::string_view text);

// The seven relations as options: label and English description.
std::vector<JudgeOption> relation_descriptions();

// The relation of the greatest score by the IEEE total order, the later one on ties; "CONTEXTO" when none.
Relation top_relation(const std::vector<std::pair<Relation, float>>& scores);

}  // namespace qorv::infer
