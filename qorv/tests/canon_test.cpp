// Tests of canonical JSON: worked values and their texts, key order, decimal rounding, string escaping,
// number texts (JavaScript's String(x) as the oracle) and properties over random JSON values.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "qorv/canon.hpp"
#include "testkit/testkit.hpp"

namespace {

using base::Json;
using Kind = Json::value_t;

// Shared limits for the cases below; kMax is the largest finite double here, and SaturatingInt64
// declares its own int64 kMax that hides this one.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// A failed parse is recorded as a test failure naming the text, and a null Json comes back so the
// surrounding case keeps running instead of dereferencing an empty result.
Json parse(std::string_view text) {
    auto r = base::parse_json(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Json();
}

// Starts from an empty buffer, so the result is exactly the canonical text;
// WriteAppendsToTheBuffer checks appending on its own.
std::string canonical_text(const Json& v) {
    std::string out;
    qorv::write_canonical(v, out);
    return out;
}

// The written form includes the surrounding quotes, as the Escapes cases show.
std::string escaped(std::string_view text) {
    std::string out;
    qorv::write_canonical_string(text, out);
    return out;
}

// Whether two values are identical: the same kinds all the way down, the same member order, and doubles
// equal bit for bit (nlohmann's == calls 2 and 2.0 equal).
bool same(const Json& a, const Json& b) {
    // Kinds are compared before anything else, so unsigned 2 and float 2.0 differ here although ==
    // would call them equal.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
        case Kind::object: {
            if (a.size() != b.size())
                return false;
            // Both objects are walked in step; the sizes already match, so ib cannot pass b.end().
            // Keys are matched in iteration order, so the same members in another order count as
            // different.
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !same(ia.value(), ib.value()))
                    return false;
            }
            return true;
        }
        case Kind::array: {
            if (a.size() != b.size())
                return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same(a[i], b[i]))
                    return false;
            }
            return true;
        }
        case Kind::number_float:
            // Comparing bits tells 0.0 from -0.0 and treats a NaN as equal to a NaN with the same
            // bits, neither of which == does.
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        default:
            // Strings, booleans, null and the two integer kinds end here; the kinds already match,
            // so == cannot equate values across kinds.
            return a == b;
    }
}

// Keys in iteration order, used to check the member order that canonicalize leaves behind.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        out.push_back(it.key());
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Values and their canonical texts

TEST(CanonicalJson, ValuesGiveTheirTextAndCanonicalKind) {
    // Each case is checked three ways: the text written from the raw value, the kind of the
    // canonicalized value, and the text written from that canonical value, which must equal the
    // first. Whole doubles below 2^53 in magnitude become integers (2.0 gives unsigned 2, -3.0
    // signed -3), while 2^53 and above stay doubles. The double nearest 5e-7 lies just under
    // 0.0000005, so it rounds to 0 and becomes unsigned.
    struct Case {
        const char* name;
        Json value;
        const char* text;
        Kind kind;  // of the canonical value
    } cases[] = {
        {"members sorted, nested values", parse(R"({"b":1,"a":[true,null,"x\ty"],"A":2.50,"é":0.1})"),
         R"({"A":2.5,"a":[true,null,"x\ty"],"b":1,"é":0.1})", Kind::object},
        {"one third", Json(1.0 / 3.0), "0.333333", Kind::number_float},
        {"whole double", parse("2.0"), "2", Kind::number_unsigned},
        {"negative whole double", parse("-3.0"), "-3", Kind::number_integer},
        {"negative zero", parse("-0.0"), "0", Kind::number_unsigned},
        {"rounded to zero", parse("1e-7"), "0", Kind::number_unsigned},
        {"rounded up", parse("1.5e-6"), "0.000002", Kind::number_float},
        {"1e20 stays a double", parse("1e20"), "100000000000000000000", Kind::number_float},
        {"1e21 in exponent form", parse("1e21"), "1e+21", Kind::number_float},
        {"above 2^53 stays a double", parse("9007199254740994.0"), "9007199254740994", Kind::number_float},
        {"2^53 stays a double", parse("9007199254740992.0"), "9007199254740992", Kind::number_float},
        {"2^53 - 1 becomes an integer", parse("9007199254740991.0"), "9007199254740991", Kind::number_unsigned},
        {"-(2^53 - 1) becomes an integer", parse("-9007199254740991.0"), "-9007199254740991", Kind::number_integer},
        {"beyond 64 bits", parse("12345678901234567890.0"), "12345678901234567000", Kind::number_float},
        {"largest unsigned", parse("18446744073709551615"), "18446744073709551615", Kind::number_unsigned},
        {"smallest signed", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808",
         Kind::number_integer},
        {"non-negative signed stays signed", Json(std::int64_t{5}), "5", Kind::number_integer},
        {"negative rounds to positive zero", Json(-1e-9), "0", Kind::number_unsigned},
        {"tie to even, down", Json(0.0078125), "0.007812", Kind::number_float},
        {"tie to even, up", Json(0.0234375), "0.023438", Kind::number_float},
        {"just below 5e-7", Json(4.9999999e-7), "0", Kind::number_unsigned},
        {"5e-7 lies below the half", Json(5e-7), "0", Kind::number_unsigned},
        {"just above 5e-7", Json(5.000001e-7), "0.000001", Kind::number_float},
        {"sum noise rounded away", Json(0.1 + 0.2), "0.3", Kind::number_float},
        {"NaN", Json(kNaN), "null", Kind::null},
        {"infinity", Json(kInf), "null", Kind::null},
        {"minus infinity", Json(-kInf), "null", Kind::null},
        {"empty containers", parse(R"({"z":[],"y":{}})"), R"({"y":{},"z":[]})", Kind::object},
        {"booleans and null", parse("[false,true,null]"), "[false,true,null]", Kind::array},
        {"nested object sorted", parse(R"([{"b":{"d":1,"c":2.0}}])"), R"([{"b":{"c":2,"d":1}}])", Kind::array},
    };
    for (const auto& c : cases) {
        // The case name is attached to any failure inside this iteration.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonical_text(c.value), c.text);
        // Canonicalizing must not change the text: 2.0 is written "2" both before and after it
        // turns into unsigned 2.
        Json canonical = qorv::canonicalize(c.value);
        EXPECT_EQ(canonical.type(), c.kind);
        EXPECT_EQ(canonical_text(canonical), c.text);
    }
}

TEST(CanonicalJson, CanonicalValueHoldsTheRoundedDouble) {
    // The canonical value holds the rounded double itself, not just its text: 1/3 becomes the
    // double 0.333333, so exact equality holds.
    EXPECT_EQ(qorv::canonicalize(Json(1.0 / 3.0)).get<double>(), 0.333333);
    EXPECT_EQ(qorv::canonicalize(parse("2.0")).get<std::uint64_t>(), 2u);
    EXPECT_EQ(qorv::canonicalize(parse("-3.0")).get<std::int64_t>(), -3);
    // Inside nesting, 0.1234567 rounds to 0.123457, -0.0 becomes unsigned 0 and every object is
    // reordered; same() also checks kinds and member order.
    Json nested = qorv::canonicalize(parse(R"({"b":[0.1234567,{"y":1,"x":-0.0}],"a":"t"})"));
    EXPECT_TRUE(same(nested, parse(R"({"a":"t","b":[0.123457,{"x":0,"y":1}]})")));
}

// Both writers append to what the buffer already holds rather than replacing it, and the string
// writer adds its quotes.
TEST(CanonicalJson, WriteAppendsToTheBuffer) {
    std::string out = "prefix:";
    qorv::write_canonical(parse(R"({"b":1,"a":2})"), out);
    EXPECT_EQ(out, R"(prefix:{"a":2,"b":1})");
    qorv::write_canonical_string("q", out);
    EXPECT_EQ(out, R"(prefix:{"a":2,"b":1}"q")");
}

TEST(CanonicalJson, DeepestParsedValueRoundTrips) {
    // Nests 1.0 to the parser's depth limit, so writing and canonicalizing must both cope with the
    // deepest value the parser accepts; the inner 1.0 is written as 1.
    std::string text = std::string(base::kMaxJsonDepth, '[') + "1.0" + std::string(base::kMaxJsonDepth, ']');
    Json v = parse(text);
    std::string expected = std::string(base::kMaxJsonDepth, '[') + "1" + std::string(base::kMaxJsonDepth, ']');
    EXPECT_EQ(canonical_text(v), expected);
    EXPECT_EQ(canonical_text(qorv::canonicalize(v)), expected);
}

// ---------------------------------------------------------------------------------------------------------
// Key order

TEST(CanonKeyOrder, ObjectMembersFollowUtf16Order) {
    Json obj = Json::object();
    // Keys go in scrambled. In UTF-16, U+1F600 is D83D DE00 and so sorts before U+E000, although
    // its UTF-8 lead byte F0 is above E000's EE; byte order would give the opposite.
    for (const char* key : {"\U0001F600", "b", "", "\u00E9", "aa", "\uE000", "A", "a"})
        obj[key] = 1;
    const std::vector<std::string> expected = {"", "A", "a", "aa", "b", "\u00E9", "\U0001F600", "\uE000"};
    EXPECT_EQ(keys_of(qorv::canonicalize(obj)), expected);
    // The raw, unsorted object is passed here, so write_canonical sorts members by itself without
    // canonicalize.
    EXPECT_EQ(canonical_text(obj),
              "{\"\":1,\"A\":1,\"a\":1,\"aa\":1,\"b\":1,\"\u00E9\":1,\"\U0001F600\":1,\"\uE000\":1}");
}

TEST(CanonKeyOrder, Utf16Comparisons) {
    using std::strong_ordering;
    // Pairs with their expected order. Ill-formed bytes count as U+FFFD: "\xFF" against U+FFFD
    // decodes alike, so the bytes decide (FF above EF). A cut "a\xF0\x9F" reads as a, FFFD, which
    // is greater than a, D83D.
    struct Case {
        std::string a, b;
        strong_ordering expected;
    } cases[] = {
        {"", "", strong_ordering::equal},
        {"", "a", strong_ordering::less},
        {"a", "aa", strong_ordering::less},
        {"A", "a", strong_ordering::less},
        {"b", "aa", strong_ordering::greater},
        {"\u00E9", "b", strong_ordering::greater},
        {"\U0001F600", "\uE000", strong_ordering::less},  // high surrogate D83D < E000
        {"\U0001F600x", "\uE000", strong_ordering::less},
        {"\uFFFF", "\U00010000", strong_ordering::greater},
        {"\uD7FF", "\U00010000", strong_ordering::less},
        {"\U0001F600", "\U0001F601", strong_ordering::less},  // same high surrogate, low decides
        {"\U0001F6FF", "\U0001F700", strong_ordering::less},  // D83D DEFF < D83D DF00
        {"\U0001FFFF", "\U00020000", strong_ordering::less},  // D83F < D840
        {"\U0010FFFF", "\uE000", strong_ordering::less},
        {"x\U0001F600", "x\uE000", strong_ordering::less},  // shared lead byte region, then the split
        {"\u00E9", "\u00E9", strong_ordering::equal},
        {"\u00E9", "\u00EA", strong_ordering::less},  // shared first byte C3
        // Ill-formed bytes count as U+FFFD; texts that then decode alike are ordered by their bytes.
        {"\xFF", "\uFFFF", strong_ordering::less},
        {"\xFF", "\U00010000", strong_ordering::greater},
        {"\xFE", "\xFF", strong_ordering::less},
        {"\xFF", "\uFFFD", strong_ordering::greater},
        {"\xC3", "\u00E9", strong_ordering::greater},  // a cut sequence: U+FFFD against U+00E9
        {"a\xF0\x9F", "a\xF0\x9F\x98\x80", strong_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
        EXPECT_TRUE(qorv::cmp_utf16(c.a, c.b) == c.expected);
        // Swapping the arguments must reverse the result: 0 <=> expected turns less into greater
        // and keeps equal as equal.
        EXPECT_TRUE(qorv::cmp_utf16(c.b, c.a) == (0 <=> c.expected));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Rounding

TEST(CanonRounding, SixDecimals) {
    // 0.0078125 is 1/128, exact in binary, so its sixth decimal is a true tie and goes to the even
    // 2; 0.0234375 (3/128) goes from 7 up to 8. The literal 9007199254740993.0 is not listed
    // because it already converts to 2^53.
    struct Case {
        double x, expected;
    } cases[] = {
        {0.0078125, 0.007812},  // exact tie: even sixth digit
        {0.0234375, 0.023438},
        {4.9999999e-7, 0.0},
        {5e-7, 0.0},  // exact value just below 0.0000005
        {5.000001e-7, 0.000001},
        {1.5e-6, 0.000002},
        {1.0 / 3.0, 0.333333},
        {-2.0 / 3.0, -0.666667},
        {1.0000004, 1.0},
        {0.1 + 0.2, 0.3},
        {123456.1234565, 123456.123457},
        {5e-324, 0.0},
        {9007199254740992.0, 9007199254740992.0},
        {9007199254740994.0, 9007199254740994.0},
        {1e300, 1e300},
        {kMax, kMax},  // every integer digit written out and read back
        {-kMax, -kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.x));
        double y = qorv::round6(c.x);
        EXPECT_EQ(y, c.expected);
        // Fails only for a zero whose sign bit is set; negative results such as -0.666667 pass.
        EXPECT_FALSE(std::signbit(y) && y == 0);
    }
}

TEST(CanonRounding, ZerosBecomePositiveZero) {
    // Each of these rounds to zero, and the result must be positive zero even when the input was
    // negative.
    for (double x : {-0.0, -1e-9, -4e-7, 0.0}) {
        double y = qorv::round6(x);
        EXPECT_EQ(y, 0.0);
        EXPECT_FALSE(std::signbit(y)) << x;
    }
}

TEST(CanonRounding, NonFiniteValuesPassUnchanged) {
    // Infinities come back as they are and NaN stays NaN, so callers decide how to write them.
    EXPECT_EQ(qorv::round6(kInf), kInf);
    EXPECT_EQ(qorv::round6(-kInf), -kInf);
    EXPECT_TRUE(std::isnan(qorv::round6(kNaN)));
}

TEST(CanonRounding, OtherDigitCounts) {
    // Ties go to even at every digit count: 0.03125 to 4 places gives 0.0312, 2.5 to 0 places
    // gives 2, 3.5 gives 4. Counts outside 0..20 return the input untouched.
    struct Case {
        double x;
        int digits;
        double expected;
    } cases[] = {
        {0.03125, 4, 0.0312},  // exact tie: even fourth digit
        {0.09375, 4, 0.0938},       {12.5, 4, 12.5},  {10.000000000000002, 4, 10.0},
        {-0.00001, 4, 0.0},         {2.5, 0, 2.0},    {3.5, 0, 4.0},
        {1.0 / 3.0, 20, 1.0 / 3.0}, {1.25, -1, 1.25},  // outside 0..20: unchanged
        {1.25, 21, 1.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} to {}", c.x, c.digits));
        double y = qorv::round_decimals(c.x, c.digits);
        EXPECT_EQ(y, c.expected);
        // No expected value here is negative, so a set sign bit can only come from a zero such as
        // -0.00001 rounding to -0.0.
        EXPECT_FALSE(std::signbit(y));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Strings and numbers

TEST(CanonString, Escapes) {
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"", R"("")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x0B", R"("\u000b")"},
        {"\x1F", R"("\u001f")"},
        {"\x01\x1A", R"("\u0001\u001a")"},
        {"a/b", R"("a/b")"},
        {"\x7F", "\"\x7F\""},
        {"\u2028\u2029", "\"\u2028\u2029\""},
        {"\u00E9\U0001F600\uE000", "\"\u00E9\U0001F600\uE000\""},
        {"x\"y\\z\n", R"("x\"y\\z\n")"},
        {"\xFF\xC3", "\"\xFF\xC3\""},  // ill-formed bytes are copied
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(escaped(c.text), c.written);
    }
}

TEST(CanonNumber, NumberTextsByKind) {
    // Integers of either kind print every digit. Doubles are first rounded to six decimals (-1e-9
    // gives 0, 1/3 gives 0.333333) and then laid out. Non-finite doubles and values that are not
    // numbers give null.
    struct Case {
        Json number;
        const char* text;
    } cases[] = {
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(std::uint64_t{0}), "0"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::int64_t{-1}), "-1"},
        {Json(std::int64_t{42}), "42"},
        {Json(2.0), "2"},
        {Json(-0.0), "0"},
        {Json(-1e-9), "0"},
        {Json(1.0 / 3.0), "0.333333"},
        {Json(1e21), "1e+21"},
        {Json(1e-7), "0"},
        {Json(12345678901234567890.0), "12345678901234567000"},
        {Json(9007199254740992.0), "9007199254740992"},
        {Json(kNaN), "null"},
        {Json(kInf), "null"},
        {Json(-kInf), "null"},
        {Json("5"), "null"},  // not a number
        {Json(nullptr), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number.dump());
        EXPECT_EQ(qorv::write_canonical_number(c.number), c.text);
    }
}

TEST(FormatNumber, Layouts) {
    // No rounding to six decimals happens here: 1/3 keeps 16 digits and 1.5e-6 gives 0.0000015.
    // Plain decimals run from 1e-6 up to below 1e21; smaller and larger magnitudes take exponent
    // form.
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {12.0, "12"},
        {-1.5, "-1.5"},
        {123.456, "123.456"},
        {0.1, "0.1"},
        {1e-6, "0.000001"},
        {1.5e-6, "0.0000015"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e21, "1.5e+21"},
        {123456789012345680000.0, "123456789012345680000"},
        {12345678901234567890.0, "12345678901234567000"},
        {1e300, "1e+300"},
        {kMax, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {9007199254740993.0, "9007199254740992"},
        {0.000123, "0.000123"},
        {1.0 / 3.0, "0.3333333333333333"},
        {kNaN, "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qorv::format_number(c.x), c.text);
    }
}

// The doubles checked against JavaScript: random bit patterns and the places where the layout changes.
std::vector<double> oracle_values() {
    std::vector<double> values;
    std::mt19937_64 rng(0x5eed0f0a);
    // Random bit patterns read as doubles; those with the all-ones exponent (infinities and NaNs)
    // are dropped so every value has a number text.
    while (values.size() < 100000) {
        double x = std::bit_cast<double>(rng());
        if (std::isfinite(x))
            values.push_back(x);
    }
    // Subnormals and the normal boundary.
    for (int i = 0; i < 2000; ++i)
        values.push_back(std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull));
    // The two smallest subnormals, a small one, the largest subnormal and the smallest normal,
    // each with both signs.
    for (std::uint64_t bits : {0x1ull, 0x2ull, 0xFull, 0x000FFFFFFFFFFFFFull, 0x0010000000000000ull}) {
        values.push_back(std::bit_cast<double>(bits));
        values.push_back(-std::bit_cast<double>(bits));
    }
    values.push_back(0.0);
    values.push_back(-0.0);
    values.push_back(kMax);
    values.push_back(-kMax);
    // Integers near 2^53 (and twice it, where the spacing is 2).
    for (double base : {9007199254740992.0, 18014398509481984.0}) {
        for (int d = -64; d <= 64; ++d) {
            values.push_back(base + d);
            values.push_back(-(base + d));
        }
    }
    // Every power of ten and its neighbours, which covers the layout boundaries 1e-7, 1e-6, 1e21.
    for (int e = -323; e <= 308; ++e) {
        const std::string text = fmt::format("1e{}", e);
        double p = 0;
        std::from_chars(text.data(), text.data() + text.size(), p);
        double up = p, down = p;
        values.push_back(p);
        for (int step = 0; step < 8; ++step) {
            up = std::nextafter(up, kInf);
            // down steps toward zero; -up adds the negative of each upper neighbour.
            down = std::nextafter(down, 0.0);
            values.push_back(up);
            values.push_back(down);
            values.push_back(-up);
        }
    }
    // Short decimals, whose shortest digits are few.
    for (int i = 0; i < 5000; ++i) {
        // The mantissa lies in [-1000000, 1000000] and the scale runs from 10^-30 to 10^29, giving
        // values with few significant digits.
        double mantissa = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000);
        values.push_back(mantissa * std::pow(10.0, static_cast<int>(rng() % 60) - 30));
    }
    return values;
}

TEST(FormatNumberOracle, MatchesJavaScriptString) {
    // The oracle needs node on PATH; without it the test is skipped, not failed.
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "node is not installed: the JavaScript String(x) oracle cannot run";
    }
    const std::vector<double> values = oracle_values();
    testkit::TempDir dir;
    std::string bits;
    // Values travel to node as 16 hex digits of their bits, one per line, so no decimal conversion
    // on the C++ side shapes the input.
    for (double x : values)
        bits += fmt::format("{:016x}\n", std::bit_cast<std::uint64_t>(x));
    const std::string path = dir.file("bits.txt");
    testkit::write_file(path, bits);

    // The script rebuilds each double bit for bit by writing the 64 bits big-endian and reading
    // them back as a double. It prints String(x) for each value, one line per value in input
    // order, and skips the empty line after the final newline.
    const char* script =
        "const fs=require(\"fs\");const b=Buffer.alloc(8);const out=[];"
        "for(const l of fs.readFileSync(process.argv[1],\"utf8\").split(\"\\n\")){if(l===\"\")continue;"
        "b.writeBigUInt64BE(BigInt(\"0x\"+l));out.push(String(b.readDoubleBE(0)));}"
        "process.stdout.write(out.join(\"\\n\")+\"\\n\");";
    // The script is wrapped in single quotes for the shell and contains none itself; only double
    // quotes appear inside it.
    const std::string command = fmt::format("node -e '{}' '{}'", script, path);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[1 << 16];
    // Reads to end of output; node's results may exceed one buffer.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        output.append(buf, n);
    // pclose returns node's exit status, so any failure in the script stops the test before
    // results are compared.
    ASSERT_EQ(pclose(pipe), 0) << "node failed";

    // Outputs are paired with values by position: line i belongs to values[i].
    std::size_t line_start = 0, mismatches = 0, i = 0;
    for (; i < values.size() && line_start < output.size(); ++i) {
        std::size_t line_end = output.find('\n', line_start);
        ASSERT_NE(line_end, std::string::npos);
        std::string_view expected(output.data() + line_start, line_end - line_start);
        line_start = line_end + 1;
        std::string got = qorv::format_number(values[i]);
        // Every mismatch is counted, but only the first 20 are reported, to keep the log readable.
        if (got != expected && ++mismatches <= 20) {
            ADD_FAILURE() << fmt::format("bits {:016x}: got {}, JavaScript gives {}",
                                         std::bit_cast<std::uint64_t>(values[i]), got, expected);
        }
    }
    // Together with the next check this catches node printing too few or too many lines.
    EXPECT_EQ(i, values.size()) << "node printed fewer lines than values";
    EXPECT_EQ(line_start, output.size()) << "node printed more lines than values";
    EXPECT_EQ(mismatches, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Properties over random values

// Random JSON values of every kind from a fixed seed.
class RandomJson {
public:
    // A fixed seed makes each test's sequence of values repeat exactly from run to run.
    explicit RandomJson(std::uint64_t seed) : rng_(seed) {}

    Json value(int depth) {
        // At depth 6 or more only the first nine choices remain, which leaves out arrays (9) and
        // objects (default), so nesting stops there. Strings take two of the slots.
        switch (below(depth >= 6 ? 9 : 11)) {
            case 0:
                return Json(nullptr);
            case 1:
                return Json(below(2) == 1);
            case 2:
                // Either a full random 64-bit value or one below 1000.
                return Json(below(2) ? rng_() : below(1000));
            case 3:
                // Three times in four, a negative from -1 to -2^20; otherwise one of the four
                // lowest int64 values, starting at the minimum.
                return Json(below(4) ? -static_cast<std::int64_t>(1 + below(1u << 20))
                                     : std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(below(4)));
            case 4:
                return Json(double_from_bits());
            case 5:
                return Json(decimal_double());
            case 6:
                // Whole-number doubles of random size, from shifting the random bits right by 0 to
                // 63 places. A zero times -1.0 gives -0.0.
                return Json(static_cast<double>(static_cast<std::int64_t>(rng_() >> (below(64)))) * sign());
            case 7:
            case 8:
                return Json(text());
            case 9: {
                Json arr = Json::array();
                for (std::size_t n = below(5); n > 0; --n)
                    arr.push_back(value(depth + 1));
                return arr;
            }
            default: {
                Json obj = Json::object();
                // A repeated key overwrites the earlier member, so an object may hold fewer
                // members than drawn.
                for (std::size_t n = below(6); n > 0; --n)
                    obj[text()] = value(depth + 1);
                return obj;
            }
        }
    }

    // A short text from an alphabet of ASCII, controls, escapes, and characters of every UTF-8 length,
    // including both sides of the surrogate range and astral ones.
    std::string text() {
        // Each entry is one whole character, so any concatenation is well-formed UTF-8, which
        // to_utf16 relies on.
        static const char* const kAlphabet[] = {
            "a",      "b",      "A",      "~",          "/",          "\"",         "\\",     "\x01",
            "\x0B",   "\x1F",   "\n",     "\t",         "\x7F",       "\u00E9",     "\u00EA", "\u2028",
            "\uD7FF", "\uE000", "\uFFFF", "\U00010000", "\U0001F600", "\U0010FFFF", "\u4E2D",
        };
        std::string out;
        for (std::size_t n = below(6); n > 0; --n)
            out += kAlphabet[below(std::size(kAlphabet))];
        return out;
    }

private:
    // n must be nonzero; every caller passes a positive constant or the alphabet size.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    double sign() { return below(2) ? 1.0 : -1.0; }

    double double_from_bits() {
        // Redraws until the bits give a finite double.
        for (;;) {
            double x = std::bit_cast<double>(rng_());
            if (std::isfinite(x))
                return x;
        }
    }

    // A value with few decimals around the sixth, so the rounding has work to do.
    double decimal_double() {
        // The mantissa lies within ±10^7 and the scale runs from 10^-12 to 10^3, so many values
        // carry digits past the sixth decimal.
        double mantissa = static_cast<double>(static_cast<std::int64_t>(rng_() % 20000001) - 10000000);
        return mantissa * std::pow(10.0, static_cast<int>(below(16)) - 12);
    }

    std::mt19937_64 rng_;
};

TEST(CanonProperty, CanonicalizeIsIdempotentAndKeepsTheText) {
    // canonicalize(c) must reproduce c in kinds, member order and double bits, and c must write
    // the same text as the value it came from.
    RandomJson gen(20240611);
    for (int i = 0; i < 4000; ++i) {
        Json x = gen.value(0);
        Json c = qorv::canonicalize(x);
        ASSERT_TRUE(same(qorv::canonicalize(c), c)) << x.dump();
        ASSERT_EQ(canonical_text(x), canonical_text(c)) << x.dump();
    }
}

TEST(CanonProperty, TextParsesBackToTheSameText) {
    RandomJson gen(77);
    for (int i = 0; i < 4000; ++i) {
        std::string text = canonical_text(gen.value(0));
        // Written text, including exponent forms like 1e+21 and escaped strings, must parse, and
        // the parsed value must write the same text again.
        auto parsed = base::parse_json(text);
        ASSERT_TRUE(parsed) << text;
        ASSERT_EQ(canonical_text(*parsed), text);
    }
}

// The UTF-16 form of well-formed UTF-8.
std::u16string to_utf16(std::string_view s) {
    // Well-formed input is assumed, and the lead byte alone sets the length. A code point above
    // U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose top ten bits give
    // D800+3D = D83D and whose low ten bits give DC00+200 = DE00.
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c0 = static_cast<unsigned char>(s[i]);
        std::size_t len = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c0 : len == 2 ? c0 & 0x1F : len == 3 ? c0 & 0x0F : c0 & 0x07;
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp > 0xFFFF) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

TEST(CanonProperty, KeyOrderAgreesWithUtf16Strings) {
    RandomJson gen(31337);
    for (int i = 0; i < 20000; ++i) {
        std::string a = gen.text(), b = gen.text();
        // Every other pair has b start with a, exercising shared prefixes.
        if (i % 2 == 0)
            b = a + b;  // many shared prefixes
        if (i % 3 == 0 && !a.empty()) {
            // a less its last character, then more text
            std::size_t cut = a.size() - 1;
            // Steps back over continuation bytes (10xxxxxx) to the lead byte of a's last
            // character, so the prefix taken stays well-formed.
            while (cut > 0 && (static_cast<unsigned char>(a[cut]) & 0xC0) == 0x80)
                --cut;
            b = a.substr(0, cut) + b;
        }
        // u16string comparison orders by char16_t code units, which is the order cmp_utf16 must
        // match on well-formed input.
        auto expected = to_utf16(a) <=> to_utf16(b);
        ASSERT_TRUE(qorv::cmp_utf16(a, b) == expected)
            << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
    }
}

}  // namespace

namespace {

TEST(CanonNumber, SaturatingInt64) {
    // Every number kind maps to an int64 clamped to its range. Doubles truncate toward zero
    // (1999.7 gives 1999, -0.5 gives 0), NaN gives 0, and non-numbers give nullopt. Unsigned 2^63
    // is one above the int64 maximum and clamps to it.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Json number;
        std::optional<std::int64_t> value;
    } cases[] = {
        {Json(std::int64_t{-43}), -43},
        {Json(kMin), kMin},
        {Json(std::uint64_t{1999}), 1999},
        {Json(std::uint64_t{9223372036854775808u}), kMax},
        {Json(std::numeric_limits<std::uint64_t>::max()), kMax},
        {Json(1999.7), 1999},
        {Json(-43.9), -43},
        {Json(-0.5), 0},
        {Json(9223372036854775808.0), kMax},
        {Json(1e300), kMax},
        {Json(-9223372036854775808.0), kMin},
        {Json(-1e300), kMin},
        {Json(kInf), kMax},
        {Json(-kInf), kMin},
        {Json(kNaN), 0},
        {Json("12"), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json(true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number.dump());
        EXPECT_EQ(qorv::saturating_int64(c.number), c.value);
    }
}

}  // namespace
