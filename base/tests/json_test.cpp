// The bounded JSON parser: depth limit, number kinds, errors with positions.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, DepthLimitIs127Levels) {
    EXPECT_TRUE(base::parse_json(nested(127)).has_value());
    auto deep = base::parse_json(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().message.find("recursion limit"), std::string::npos);
    // Objects count like arrays, and a very deep text costs nothing.
    std::string objs;
    for (int i = 0; i < 128; ++i) objs += "{\"a\":";
    objs += "1" + std::string(128, '}');
    EXPECT_FALSE(base::parse_json(objs).has_value());
    EXPECT_FALSE(base::parse_json(std::string(1000000, '[')).has_value());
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

}  // namespace
