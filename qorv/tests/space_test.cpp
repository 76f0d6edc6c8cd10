// Tests of the embedding-space descriptor: decoding rows, the descriptor of a new space, its serialised
// form, the compatibility rule and the kind-aware JSON equality it uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv/space.hpp"

namespace {

using base::Json;
using qorv::Space;

// A complete spaces row, every column present as the row reader gives it.
Json space_row() {
    return Json::parse(R"({"id":"s1","provider":"google","model":"gemini-embedding-2","version":"v2","dims":768,
        "dtype":"f16","normalized":1,"truncated_from":3072,"modalities":["text","image"],
        "task_prefixes":{"query":"q: ","document":"d: "},"created":"2024-05-01T00:00:00Z"})");
}

// The message of decoding `row` as a space (empty when it decodes).
std::string space_error(const Json& row) {
    // An empty string means the row decoded, so a case that wrongly succeeds fails its comparison
    // with a non-empty expected message instead of passing silently.
    auto r = Space::from_row(row);
    return r ? std::string() : r.error();
}

// Every column lands in the field of the same name; modalities and task_prefixes stay as JSON
// values and are compared as whole JSON values.
TEST(SpaceDecode, CompleteRow) {
    auto s = Space::from_row(space_row());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->id, "s1");
    EXPECT_EQ(s->provider, "google");
    EXPECT_EQ(s->model, "gemini-embedding-2");
    EXPECT_EQ(s->version, "v2");
    EXPECT_EQ(s->dims, 768);
    EXPECT_EQ(s->dtype, "f16");
    EXPECT_TRUE(s->normalized);
    EXPECT_EQ(s->truncated_from, 3072);
    EXPECT_EQ(s->modalities, Json::parse(R"(["text","image"])"));
    EXPECT_EQ(s->task_prefixes, Json::parse(R"({"query":"q: ","document":"d: "})"));
    EXPECT_EQ(s->created, "2024-05-01T00:00:00Z");
}

// The cases show that no value of normalized makes decoding fail. Numbers count as true when
// non-zero (2 and 0.25 give true, 0 gives false), the string "True" gives true while "yes" gives
// false, and null and false give false.
TEST(SpaceDecode, NormalizedIsLenient) {
    struct Case {
        Json value;
        bool expected;
    } cases[] = {
        {Json::parse("0"), false},
        {Json::parse("1"), true},
        {Json::parse("2"), true},
        {"True", true},
        {"yes", false},
        {nullptr, false},
        {false, false},
        {0.25, true},
    };
    // Each case starts from a fresh copy of the row, so one case's value never carries into the
    // next.
    for (const auto& c : cases) {
        Json row = space_row();
        row["normalized"] = c.value;
        auto s = Space::from_row(row);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->normalized, c.expected) << c.value.dump();
    }
}

// The messages name the JSON kind found and the type expected. dims and truncated_from need an
// integer that fits i64. A float is a type error even with no fractional part (2.0). An unsigned
// value past the i64 maximum (9223372036854775808 is one above it) is a value error, not a type
// error. For truncated_from, a present null is accepted, so only a present value of the wrong kind
// fails.
TEST(SpaceDecode, Misfits) {
    struct Case {
        const char* column;
        Json value;
        const char* message;
    } cases[] = {
        {"dtype", nullptr, "invalid type: null, expected a string"},
        {"id", nullptr, "invalid type: null, expected a string"},
        {"provider", 5, "invalid type: integer `5`, expected a string"},
        {"model", Json::array(), "invalid type: sequence, expected a string"},
        {"version", 3, "invalid type: integer `3`, expected a string"},
        {"created", Json::object(), "invalid type: map, expected a string"},
        {"dims", 2.0, "invalid type: floating point `2.0`, expected i64"},
        {"dims", nullptr, "invalid type: null, expected i64"},
        {"dims", "768", "invalid type: string \"768\", expected i64"},
        {"dims", std::uint64_t{9223372036854775808u}, "invalid value: integer `9223372036854775808`, expected i64"},
        {"truncated_from", 1.5, "invalid type: floating point `1.5`, expected i64"},
        {"truncated_from", std::numeric_limits<std::uint64_t>::max(),
         "invalid value: integer `18446744073709551615`, expected i64"},
    };
    // Only the message is compared, so each case checks both that decoding fails and the exact
    // wording of the failure.
    for (const auto& c : cases) {
        Json row = space_row();
        row[c.column] = c.value;
        EXPECT_EQ(space_error(row), c.message) << c.column << " = " << c.value.dump();
    }
}

// Decoding checks kinds, not ranges: a negative dims and the i64 minimum as truncated_from both
// pass. Null in an optional column reads as absent. modalities accepts any JSON value. A column
// the descriptor does not know is ignored whatever its kind.
TEST(SpaceDecode, AcceptedValues) {
    Json row = space_row();
    row["dims"] = std::int64_t{-4};
    row["truncated_from"] = std::numeric_limits<std::int64_t>::min();
    row["modalities"] = "[not json";  // a column whose text did not parse arrives as a string
    row["version"] = nullptr;
    row["created"] = nullptr;
    row["task_prefixes"] = nullptr;
    row["unknown"] = 2.0;
    auto s = Space::from_row(row);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->dims, -4);
    EXPECT_EQ(s->truncated_from, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(s->modalities, Json("[not json"));
    EXPECT_FALSE(s->version.has_value());
    EXPECT_FALSE(s->created.has_value());
    EXPECT_FALSE(s->task_prefixes.has_value());

    // modalities is required only as a key, so a present null passes. The i64 maximum is the
    // largest dims that decodes, one below the unsigned value refused in the misfit table.
    row = space_row();
    row["modalities"] = nullptr;  // required, but any value fits
    row["truncated_from"] = nullptr;
    row["dims"] = Json::parse("9223372036854775807");
    s = Space::from_row(row);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->modalities.is_null());
    EXPECT_FALSE(s->truncated_from.has_value());
    EXPECT_EQ(s->dims, std::numeric_limits<std::int64_t>::max());
}

TEST(SpaceDecode, MissingKeys) {
    // Without a dtype key the type is f32; without optional keys those fields are absent.
    Json row = space_row();
    // Only optional keys are erased here, so decoding succeeds and shows the defaults: dtype falls
    // back to "f32", and the other fields become absent.
    for (const char* k : {"dtype", "version", "truncated_from", "task_prefixes", "created"})
        row.erase(k);
    auto s = Space::from_row(row);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->dtype, "f32");
    EXPECT_FALSE(s->version.has_value());
    EXPECT_FALSE(s->truncated_from.has_value());
    EXPECT_FALSE(s->task_prefixes.has_value());
    EXPECT_FALSE(s->created.has_value());

    // Each required key, missing alone, is named; with several missing, the first in field order.
    for (const char* k : {"id", "provider", "model", "dims", "normalized", "modalities"}) {
        // Each required key is erased from its own fresh row, so the message names exactly that
        // key.
        Json r = space_row();
        r.erase(k);
        EXPECT_EQ(space_error(r), fmt::format("missing field `{}`", k));
    }
    // This row lacks id, provider and model. The message names id because it comes first in the
    // descriptor's field order, even though the row lists modalities first.
    EXPECT_EQ(space_error(Json::parse(R"({"modalities":[],"normalized":true,"dims":1})")), "missing field `id`");
    row = space_row();
    row.erase("modalities");
    row.erase("normalized");
    // normalized is named over modalities because it comes before modalities in field order.
    EXPECT_EQ(space_error(row), "missing field `normalized`");

    // A misfit in a present key wins over missing keys.
    EXPECT_EQ(space_error(Json::parse(R"({"dims":2.0})")), "invalid type: floating point `2.0`, expected i64");
}

// Misfits follow the row's own key order, unlike missing keys, which follow field order. The same
// two bad values give different messages depending on which key the row holds first.
TEST(SpaceDecode, FirstMisfitInRowOrderWins) {
    EXPECT_EQ(space_error(Json::parse(R"({"dims":"x","id":1})")), "invalid type: string \"x\", expected i64");
    EXPECT_EQ(space_error(Json::parse(R"({"id":1,"dims":"x"})")), "invalid type: integer `1`, expected a string");
}

// make builds the id as model, "@", then the dimension count. It fixes dtype to "f32", normalized
// to true and modalities to ["text"], and leaves every optional field absent.
TEST(SpaceMake, NewEngineSpace) {
    Space s = Space::make("google", "gemini-embedding-2", 3072);
    EXPECT_EQ(s.id, "gemini-embedding-2@3072");
    EXPECT_EQ(s.provider, "google");
    EXPECT_EQ(s.model, "gemini-embedding-2");
    EXPECT_FALSE(s.version.has_value());
    EXPECT_EQ(s.dims, 3072);
    EXPECT_EQ(s.dtype, "f32");
    EXPECT_TRUE(s.normalized);
    EXPECT_FALSE(s.truncated_from.has_value());
    EXPECT_EQ(s.modalities, Json::array({"text"}));
    EXPECT_FALSE(s.task_prefixes.has_value());
    EXPECT_FALSE(s.created.has_value());
}

// The id prints the unsigned count in full, while dims is clamped to the i64 maximum. For counts
// this large, the id and dims therefore disagree.
TEST(SpaceMake, HugeDimensionCountIsClamped) {
    Space s = Space::make("p", "m", std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.dims, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(s.id, "m@18446744073709551615");
}

// to_json writes members in the descriptor's field order rather than sorted. Reading keys by
// iteration therefore relies on the JSON type keeping insertion order.
TEST(SpaceJson, SerialisedForm) {
    auto s = Space::from_row(space_row());
    ASSERT_TRUE(s);
    Json j = qorv::to_json(*s);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "model", "version", "dims", "dtype", "normalized",
                                              "truncated_from", "modalities", "task_prefixes", "created"}));
    EXPECT_TRUE(j["normalized"].is_boolean());  // the row held 1
    EXPECT_TRUE(j["dims"].is_number_integer());
    // Decoding the serialised form gives back an equal descriptor. The row's integer 1 came back
    // as true, and true decodes as true again.
    EXPECT_EQ(Space::from_row(j), *s);

    // Absent optional fields are written as explicit nulls rather than left out. Decoding those
    // nulls restores absence, so the round trip also holds for a freshly made space.
    Space m = Space::make("google", "e", 8);
    j = qorv::to_json(m);
    EXPECT_EQ(j, Json::parse(R"({"id":"e@8","provider":"google","model":"e","version":null,"dims":8,"dtype":"f32",
        "normalized":true,"truncated_from":null,"modalities":["text"],"task_prefixes":null,"created":null})"));
    EXPECT_EQ(Space::from_row(j), m);
}

// compatible_with ignores id, dtype, modalities and created. It compares provider
// (case-sensitively), model, version, dims, normalized, truncated_from and task_prefixes. Present
// against absent counts as a difference. task_prefixes match regardless of member order, but their
// values and member sets must be the same.
TEST(SpaceCompatible, Rule) {
    const Space base = *Space::from_row(space_row());
    struct Case {
        const char* what;
        void (*change)(Space&);
        bool compatible;
    } cases[] = {
        {"identical", [](Space&) {}, true},
        {"id", [](Space& s) { s.id = "other"; }, true},
        {"dtype", [](Space& s) { s.dtype = "i8"; }, true},
        {"modalities", [](Space& s) { s.modalities = Json::array({"audio"}); }, true},
        {"created", [](Space& s) { s.created.reset(); }, true},
        {"provider", [](Space& s) { s.provider = "Google"; }, false},
        {"model", [](Space& s) { s.model = "gemini-embedding-1"; }, false},
        {"version differs", [](Space& s) { s.version = "v3"; }, false},
        {"version absent", [](Space& s) { s.version.reset(); }, false},
        {"dims", [](Space& s) { s.dims = 769; }, false},
        {"normalized", [](Space& s) { s.normalized = false; }, false},
        {"truncated_from differs", [](Space& s) { s.truncated_from = 1536; }, false},
        {"truncated_from absent", [](Space& s) { s.truncated_from.reset(); }, false},
        {"task_prefixes absent", [](Space& s) { s.task_prefixes.reset(); }, false},
        {"task_prefixes reordered",
         [](Space& s) { s.task_prefixes = Json::parse(R"({"document":"d: ","query":"q: "})"); }, true},
        {"task_prefixes value", [](Space& s) { s.task_prefixes = Json::parse(R"({"query":"Q: ","document":"d: "})"); },
         false},
        {"task_prefixes extra member",
         [](Space& s) { s.task_prefixes = Json::parse(R"({"query":"q: ","document":"d: ","x":""})"); }, false},
    };
    // Each change is checked in both directions, so the rule must be symmetric: an absent field on
    // either side gives the same answer.
    for (const auto& c : cases) {
        Space other = base;
        c.change(other);
        EXPECT_EQ(base.compatible_with(other), c.compatible) << c.what;
        EXPECT_EQ(other.compatible_with(base), c.compatible) << c.what;
    }
}

// Optional fields compare by presence first, then by value. Absent against "" differs, while ""
// against "" matches.
TEST(SpaceCompatible, AbsentAndEmptyVersionDiffer) {
    Space a = Space::make("p", "m", 4);
    Space b = a;
    EXPECT_TRUE(a.compatible_with(b));  // both absent
    b.version = "";
    EXPECT_FALSE(a.compatible_with(b));
    a.version = "";
    EXPECT_TRUE(a.compatible_with(b));
}

TEST(SpaceCompatible, TaskPrefixNumbersCompareByKind) {
    Space a = Space::make("p", "m", 4);
    Space b = a;
    a.task_prefixes = Json::parse(R"({"k":1})");
    b.task_prefixes = Json::parse(R"({"k":1.0})");
    EXPECT_FALSE(a.compatible_with(b));
    b.task_prefixes = Json::parse(R"({"k":1})");
    EXPECT_TRUE(a.compatible_with(b));
    a.task_prefixes = Json(nullptr);  // decoded rows never hold this, but a caller may set it
    b.task_prefixes = Json(nullptr);
    EXPECT_TRUE(a.compatible_with(b));
}

// Numbers are equal only when their kind (unsigned, signed, float) and their value both match, so
// unsigned 1, signed 1 and 1.0 are three different values. Arrays compare element by element, with
// length and order. Objects compare by key set and value, in any order, recursively. An empty
// array and an empty object differ.
TEST(SpaceJson, StrictEquality) {
    struct Case {
        Json a;
        Json b;
        bool equal;
    } cases[] = {
        {std::uint64_t{1}, std::uint64_t{1}, true},
        {std::int64_t{-1}, std::int64_t{-1}, true},
        {1.0, 1.0, true},
        {std::uint64_t{1}, 1.0, false},
        {std::uint64_t{1}, std::int64_t{1}, false},
        {std::int64_t{-1}, -1.0, false},
        {std::uint64_t{1}, std::uint64_t{2}, false},
        {0.5, 0.25, false},
        {nullptr, nullptr, true},
        {nullptr, false, false},
        {true, true, true},
        {true, false, false},
        {"a", "a", true},
        {"a", "A", false},
        {"1", std::uint64_t{1}, false},
        {Json::parse("[1,2]"), Json::parse("[1,2]"), true},
        {Json::parse("[1,2]"), Json::parse("[2,1]"), false},
        {Json::parse("[1]"), Json::parse("[1,1]"), false},
        {Json::parse("[1]"), Json::parse("[1.0]"), false},
        {Json::parse(R"({"a":1,"b":[{"c":"x"}]})"), Json::parse(R"({"b":[{"c":"x"}],"a":1})"), true},
        {Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":1})"), false},
        {Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})"), false},
        {Json::parse(R"({"a":{"b":1}})"), Json::parse(R"({"a":{"b":1.0}})"), false},
        {Json::array(), Json::object(), false},
    };
    // Every pair is checked both ways, so the equality must be symmetric in every case of the
    // table.
    for (const auto& c : cases) {
        EXPECT_EQ(qorv::json_equal_strict(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(qorv::json_equal_strict(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
}

}  // namespace
