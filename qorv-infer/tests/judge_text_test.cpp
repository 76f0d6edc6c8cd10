// The judge's texts and arithmetic: prompt and content texts, labels, softmax and the top relation.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qorv/infer/judge.hpp"

namespace qorv::infer {
namespace {

// `judge_content` trims the claim and the passage, and a source with only a year gives "Source:
// -44". `judge_prompt` trims the task and the content, then letters the options A), B) as "name:
// description".
TEST(JudgeText, GoldenSupportPrompt) {
    const std::string content = judge_content("  Caesar crossed the Rubicon.\n",
                                              "\tIn 49 BC Caesar crossed the river. ", CitationSource{{}, {}, -44});
    EXPECT_EQ(content, "Source: -44\nClaim: Caesar crossed the Rubicon.\nPassage: In 49 BC Caesar crossed the river.");
    const std::vector<JudgeOption> options = {{"YES", std::string(kSupportYesText)},
                                              {"NO", std::string(kSupportNoText)}};
    // The newlines and spaces around the task and the content are dropped from the output.
    EXPECT_EQ(judge_prompt("\n " + std::string(kSupportTask) + " \n", "\n" + content + "\n\n", options),
              "Task: Checking academic citations. Does the passage support the claim, so that a skeptical reader "
              "checking the citation would agree the source says it?\n\n<content>\nSource: -44\nClaim: Caesar "
              "crossed the Rubicon.\nPassage: In 49 BC Caesar crossed the river.\n</content>\n\nOptions:\n"
              "A) YES: The passage states or clearly entails the claim.\nB) NO: The passage only shares the topic, "
              "says something different, or contradicts the claim.\n\nAnswer with one letter.");
    // The system text is pinned word for word.
    EXPECT_EQ(kJudgeSystemText,
              "You are a careful, skeptical judge. Read the task, the content and the options, and choose the single "
              "best option. Answer with the letter of that option only.");
}

TEST(JudgeText, SourceLinesAndUntrimmedOptionTexts) {
    // An empty source gives no Source line, the same as no source at all.
    EXPECT_EQ(judge_content("c", "p", CitationSource{}), "Claim: c\nPassage: p");
    EXPECT_EQ(judge_content("c", "p", std::nullopt), "Claim: c\nPassage: p");
    // The source fields are joined with ", " in the order author, title, year.
    EXPECT_EQ(judge_content("c", "p", CitationSource{"Livy", "Ab Urbe Condita", 9}),
              "Source: Livy, Ab Urbe Condita, 9\nClaim: c\nPassage: p");
    // A source field is not trimmed: " T " keeps its spaces, giving two after "Source:".
    EXPECT_EQ(judge_content("c", "p", CitationSource{{}, " T ", {}}), "Source:  T \nClaim: c\nPassage: p");
    // Option names and descriptions are kept as given, and an option without a description has no
    // colon.
    EXPECT_EQ(judge_prompt("t", "c", {{" x ", std::nullopt}, {"y", " d "}}),
              "Task: t\n\n<content>\nc\n</content>\n\nOptions:\nA)  x \nB) y:  d \n\nAnswer with one letter.");
}

TEST(JudgeText, RelationsInTableOrder) {
    const std::vector<JudgeOption> options = relation_descriptions();
    // The table has one entry per relation, seven labels here.
    ASSERT_EQ(options.size(), kRelationCount);
    const char* labels[] = {"APOYO_DIRECTO",      "APLICACION_DE_MARCO", "CONTEXTO",           "CONTRADICCION",
                            "IMPOSIBLE_TEMPORAL", "OPINION_REFERIDA",    "AFIRMACION_NEGATIVA"};
    // The index in the table is the Relation value, in both directions of label lookup.
    for (std::size_t i = 0; i < kRelationCount; ++i) {
        EXPECT_EQ(options[i].name, labels[i]);
        EXPECT_EQ(parse_relation(labels[i]), static_cast<Relation>(i));
        EXPECT_EQ(relation_label(static_cast<Relation>(i)), labels[i]);
    }
    EXPECT_EQ(options[0].description, "The passage directly states the claim or logically entails it.");
    EXPECT_EQ(options[4].description,
              "The source cannot speak about what the claim says because of chronology: it was written before the "
              "events, works or ideas the claim attributes to it.");
    // `parse_relation` matches exactly: no case folding and no trimming.
    for (const char* other : {"contexto", " CONTEXTO", "CONTEXTO ", "", "N/A"})
        EXPECT_EQ(parse_relation(other), std::nullopt) << other;
}

TEST(JudgeText, SoftmaxWithTemperature) {
    // No values give no probabilities.
    EXPECT_TRUE(softmax_with_temperature({}, 1.0F).empty());
    const std::vector<float> v = {1.0F, 2.0F, 0.5F};
    const std::vector<float> at_one = softmax_with_temperature(v, 1.0F);
    // A temperature of zero, below zero or NaN gives the same result as 1.
    for (float bad : {0.0F, -3.0F, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(softmax_with_temperature(v, bad), at_one);
    // The subtraction and division in 32 bits, the exponential and the sum in 64.
    const float t = 0.7F;
    double e[3], s = 0;
    for (int i = 0; i < 3; ++i) {
        const float scaled = (v[i] - 2.0F) / t;
        e[i] = std::exp(static_cast<double>(scaled));
        s += e[i];
    }
    const std::vector<float> at_t = softmax_with_temperature(v, t);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(at_t[i], static_cast<float>(e[i] / s));
    // A huge spread neither overflows nor loses the small values to NaN.
    const std::vector<float> spread = softmax_with_temperature(std::vector<float>{-1000.0F, 1000.0F, 0.0F}, 1.0F);
    EXPECT_EQ(spread, (std::vector<float>{0.0F, 1.0F, 0.0F}));
}

TEST(JudgeText, TopRelationTakesTheLaterOfEqualScores) {
    using R = Relation;
    // With no scores the relation is Contexto.
    EXPECT_EQ(top_relation({}), R::Contexto);
    // A tie at 0.2 goes to the later pair.
    EXPECT_EQ(top_relation({{R::Contexto, 0.2F}, {R::ApoyoDirecto, 0.2F}}), R::ApoyoDirecto);
    EXPECT_EQ(top_relation({{R::Contradiccion, 0.5F}, {R::Contexto, 0.1F}}), R::Contradiccion);
    // Total order: +0 above -0, NaN above everything.
    EXPECT_EQ(top_relation({{R::OpinionReferida, 0.0F}, {R::Contexto, -0.0F}}), R::OpinionReferida);
    // NaN ranks above 1.0 in the total order, so the NaN pair wins.
    EXPECT_EQ(top_relation({{R::AfirmacionNegativa, std::numeric_limits<float>::quiet_NaN()}, {R::Contexto, 1.0F}}),
              R::AfirmacionNegativa);
    // With only negative scores, the one nearest zero wins.
    EXPECT_EQ(top_relation({{R::Contexto, -2.0F}, {R::ApoyoDirecto, -1.0F}}), R::ApoyoDirecto);
}

}  // namespace
}  // namespace qorv::infer
