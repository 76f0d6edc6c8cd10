// The judge's texts and arithmetic that need no model: relation labels, prompt and content texts, the
// softmax with temperature and the choice of the top relation.
#include <bit>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "qorv/infer/judge.hpp"

namespace qorv::infer {

namespace {

struct RelationText {
    std::string_view label;
    std::string_view description;
};

// The position in this array is the Relation value. relation_label, parse_relation and
// relation_descriptions all convert between index and enum directly.
constexpr std::array<RelationText, kRelationCount> kRelations = {{
    {"APOYO_DIRECTO", "The passage directly states the claim or logically entails it."},
    {"APLICACION_DE_MARCO",
     "The claim applies a concept or framework from the passage to a new domain the passage does not discuss."},
    {"CONTEXTO", "The passage is on the same topic and gives background, but does not establish this specific claim."},
    {"CONTRADICCION", "The passage states the opposite of the claim or gives a different fact, number, date or name."},
    {"IMPOSIBLE_TEMPORAL",
     "The source cannot speak about what the claim says because of chronology: it was written before the events, "
     "works or ideas the claim attributes to it."},
    {"OPINION_REFERIDA", "The claim reports someone's view, and the passage is where that view is stated or reported."},
    {"AFIRMACION_NEGATIVA",
     "The claim says something is absent or does not happen, while the passage only discusses what is present."},
}};

// A key whose signed order is the IEEE 754 total order of the float.
std::int32_t total_order_key(float value) {
    // Non-negative floats already order correctly as signed integers, while negative ones order
    // backwards. XOR with INT32_MAX flips every bit but the sign, which reverses them. This puts
    // −0.0 (key −1) below +0.0 (key 0), and a positive NaN above +infinity.
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

}  // namespace

std::string_view relation_label(Relation relation) {
    return kRelations[static_cast<std::size_t>(relation)].label;
}

// The match is exact and case-sensitive against the labels above.
std::optional<Relation> parse_relation(std::string_view text) {
    for (std::size_t i = 0; i < kRelations.size(); ++i) {
        if (kRelations[i].label == text)
            return static_cast<Relation>(i);
    }
    return std::nullopt;
}

std::vector<JudgeOption> relation_descriptions() {
    std::vector<JudgeOption> options;
    for (const RelationText& r : kRelations)
        options.push_back({std::string(r.label), std::string(r.description)});
    return options;
}

// The Source line lists only the fields present, in author, title, year order. Author "A" with
// year 1999 and no title gives "Source: A, 1999". The line is left out when no field is set.
std::string judge_content(std::string_view claim, std::string_view passage,
                          const std::optional<CitationSource>& source) {
    std::string out;
    if (source) {
        std::vector<std::string> parts;
        if (source->author)
            parts.push_back(*source->author);
        if (source->title)
            parts.push_back(*source->title);
        if (source->year)
            parts.push_back(std::to_string(*source->year));
        if (!parts.empty()) {
            out += "Source: ";
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i > 0)
                    out += ", ";
                out += parts[i];
            }
            out += '\n';
        }
    }
    out += "Claim: ";
    out += base::trim_white_space(claim);
    out += "\nPassage: ";
    out += base::trim_white_space(passage);
    return out;
}

// Letters run from 'A' in option order, matching the letter_tokens index used for scoring. Callers
// keep the count within 26.
std::string judge_prompt(std::string_view task, std::string_view content, const std::vector<JudgeOption>& options) {
    std::string out = "Task: ";
    out += base::trim_white_space(task);
    out += "\n\n<content>\n";
    out += base::trim_white_space(content);
    out += "\n</content>\n\nOptions:\n";
    char letter = 'A';
    for (const JudgeOption& option : options) {
        out += letter++;
        out += ") ";
        out += option.name;
        if (option.description) {
            out += ": ";
            out += *option.description;
        }
        out += '\n';
    }
    out += "\nAnswer with one letter.";
    return out;
}

std::vector<float> softmax_with_temperature(std::span<const float> values, float temperature) {
    if (values.empty())
        return {};
    // The largest non-NaN value is subtracted before exponentiating, so the top term is exp(0) = 1
    // and no term overflows.
    float m = -std::numeric_limits<float>::infinity();
    for (float v : values) {
        if (!std::isnan(v) && v > m)
            m = v;
    }
    const float t = temperature > 0.0F ? temperature : 1.0F;
    std::vector<double> e;
    e.reserve(values.size());
    // Exponentials and their sum are kept in double and converted to float only after dividing.
    double sum = 0.0;
    for (float v : values) {
        const float scaled = (v - m) / t;
        e.push_back(std::exp(static_cast<double>(scaled)));
        sum += e.back();
    }
    std::vector<float> out;
    out.reserve(values.size());
    for (double x : e)
        out.push_back(static_cast<float>(x / sum));
    return out;
}

Relation top_relation(const std::vector<std::pair<Relation, float>>& scores) {
    // An empty list yields Contexto, the same fallback the server path relies on.
    if (scores.empty())
        return Relation::Contexto;
    std::size_t best = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        // Using >= means the last of several tied maxima wins.
        if (total_order_key(scores[i].second) >= total_order_key(scores[best].second))
            best = i;
    }
    return scores[best].first;
}

}  // namespace qorv::infer
