// The bounded JSON parser: depth limit, number kinds, errors with positions.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJson, DepthLimitIs127Levels) {
    EXPECT_TRUE(base::parse_json(nested(127)).has_value());
    auto deep = base::parse_json(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().message.find("recursion limit"), std::string::npos);
    // Objects count like arrays, and a very deep text costs nothing.
    std::string objs;
    for (int i = 0; i < 128; ++i)
        objs += "{\"a\":";
    objs += "1" + std::string(128, '}');
    EXPECT_FALSE(base::parse_json(objs).has_value());
    EXPECT_FALSE(base::parse_json(std::string(1000000, '[')).has_value());
}

// An array of `numbers` numbers: numbers + 1 values in all.
std::string number_array(std::size_t numbers) {
    std::string text = "[";
    for (std::size_t i = 0; i < numbers; ++i)
        text += i == 0 ? "7" : ",7";
    return text + "]";
}

TEST(ParseJson, ElementLimitCountsEveryValue) {
    // 999,999 numbers and their array are 1,000,000 values: accepted; one number more is refused.
    auto fits = base::parse_json(number_array(999999));
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->size(), 999999u);
    auto over = base::parse_json(number_array(1000000));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(), "JSON value has more than 1000000 elements");
    // Strings, literals and objects count too; keys do not.
    std::string mixed = "[";
    for (int i = 0; i < 250000; ++i)
        mixed += i == 0 ? "{\"k\":\"s\"},null,true" : ",{\"k\":\"s\"},null,true";
    auto many = base::parse_json(mixed + "]");  // 1 + 250000 * 4 values
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().message, "JSON value has more than 1000000 elements");
}

TEST(ParseJson, KeepsTheThreeNumberKinds) {
    auto v = base::parse_json(R"([3, -3, 3.0, 18446744073709551615, -9223372036854775808])").value();
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
    EXPECT_TRUE(v[2].is_number_float());
    EXPECT_EQ(v[3].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(v[4].get<std::int64_t>(), INT64_MIN);
}

TEST(ParseJson, KeepsMemberOrderAndAllowsOuterWhiteSpace) {
    auto v = base::parse_json(" \n{\"b\":1,\"a\":2}\t").value();
    EXPECT_EQ(v.begin().key(), "b");
}

TEST(ParseJson, RefusesBadTexts) {
    for (const char* bad : {"", "hola", "{} x", "{\"a\":}", "\"\xff\"", "[1,]", "nul"}) {
        auto r = base::parse_json(bad);
        EXPECT_FALSE(r.has_value()) << bad;
        if (!r) {
            EXPECT_TRUE(r.error().has_position);
        }
    }
}

TEST(ParseJson, ErrorPositionIsLineAndColumn) {
    auto r = base::parse_json("[1,\n 2,\n x]");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().line, 3u);
    EXPECT_NE(r.error().to_string().find(" at line 3 column "), std::string::npos);
}

TEST(ParseJson, DuplicateKeysKeepTheLastValueUnlessRefused) {
    const std::string text = R"([{"a":1,"b":{"a":2,"c":3},"a":4}])";
    EXPECT_EQ(base::parse_json(text).value()[0]["a"], 4);
    auto refused = base::parse_json(text, base::kMaxJsonDepth, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "duplicate key \"a\"");
    // The same key in sibling or nested objects is not a duplicate.
    EXPECT_TRUE(base::parse_json(R"([{"a":1},{"a":2,"b":{"a":3}}])", base::kMaxJsonDepth, true).has_value());
    EXPECT_FALSE(base::parse_json(R"({"b":{"x":1,"x":2}})", base::kMaxJsonDepth, true).has_value());
}

// Objects past a few members find their keys by hash: a key repeated far from its first place, in a large
// object or inside one, is found like one in a small object, and keeps its first place.
TEST(ParseJson, RepeatedKeysOfLargeObjects) {
    // {"k0":0,...,"k{n-1}":n-1} with `extra` appended members.
    const auto object = [](int n, const std::string& extra) {
        std::string text = "{";
        for (int i = 0; i < n; ++i)
            text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
        return text + extra + "}";
    };
    struct Case {
        std::string text;
        std::string refused;  // the message when repeats are refused; empty when the text has none
        std::string path;     // a JSON pointer to a value that keeps the last one given
        int value;
    } cases[] = {
        {object(1000, ",\"k3\":-1"), "duplicate key \"k3\"", "/k3", -1},
        {object(1000, ",\"k999\":-2,\"k0\":-3"), "duplicate key \"k999\"", "/k0", -3},
        {object(20, ",\"k19\":-4"), "duplicate key \"k19\"", "/k19", -4},
        {object(2000, ",\"x\":" + object(1000, ",\"k500\":-5")), "duplicate key \"k500\"", "/x/k500", -5},
        {object(2000, ",\"x\":" + object(1000, "")), "", "/x/k500", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(c.text.size() - 30));
        auto kept = base::parse_json(c.text);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->at(base::Json::json_pointer(c.path)), c.value);
        auto fourth = std::next(kept->begin(), 3);  // the members stay in the order first given
        EXPECT_EQ(fourth.key(), "k3");
        auto refused = base::parse_json(c.text, base::kMaxJsonDepth, true);
        EXPECT_EQ(refused.has_value(), c.refused.empty());
        if (!refused) {
            EXPECT_EQ(refused.error().message, c.refused);
        }
    }
}

}  // namespace
