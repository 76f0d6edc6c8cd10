// Hexadecimal, UTF-8 repair, full lower case, base64, SHA-256 and the shortest double and float texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace {

TEST(Text, HexLower) {
    EXPECT_EQ(base::hex_lower(std::string_view("\x00\x0f\xa0", 3)), "000fa0");
    EXPECT_EQ(base::hex_lower(std::string_view()), "");
}

// Standard lossy decoding, and whether what ends the bytes is a sequence that more bytes could complete.
TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
        bool unfinished = false;
    } cases[] = {
        {"abc", "abc"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD", true},                        // truncated 3-byte sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC3", "\xEF\xBF\xBD", true},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD", true},
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},                                     // cut short by a byte, not by the end
        {"\xED\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate's start: nothing completes it
        {"\xF4\x90", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xA9", "\xEF\xBF\xBD"},                  // a continuation byte leads nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::lossy_utf8(c.in), c.out) << base::hex_lower(c.in);
        EXPECT_EQ(base::is_valid_utf8(c.in), c.in == c.out);
        EXPECT_EQ(base::is_unfinished_utf8(c.in), c.unfinished) << base::hex_lower(c.in);
    }
}

// Full lower case by the root locale, as ICU's UnicodeString::toLower gives it, over UTF-8 without a copy.
TEST(Text, FullLowerCase) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Tosca", "tosca"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: a final sigma
        {"\xCE\xA3", "\xCF\x83"},                                                  // Σ alone is not final
        // İ (U+0130) lowers to "i" and U+0307, three bytes from two: longer than the text.
        {"\xC4\xB0", "i\xCC\x87"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
        {"\xC3\x89", "\xC3\xA9"},  // É
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::lower_case(c.in), c.out) << base::hex_lower(c.in);
        std::string out = "kept ";
        base::append_lower_case(c.in, out);
        EXPECT_EQ(out, "kept " + c.out) << base::hex_lower(c.in);
    }
}

TEST(Text, Base64) {
    EXPECT_EQ(base::base64_encode(""), "");
    EXPECT_EQ(base::base64_encode("f"), "Zg==");
    EXPECT_EQ(base::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base::base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base::base64_encode(std::string_view("\xD7\x6D\xF8", 3)), "1234");
}

TEST(Text, Sha256) {
    EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Text, ShortestDouble) {
    EXPECT_EQ(base::shortest_double(2.0), "2.0");
    EXPECT_EQ(base::shortest_double(3.0), "3.0");
    EXPECT_EQ(base::shortest_double(0.1), "0.1");
    EXPECT_EQ(base::shortest_double(1e300), "1e+300");
    EXPECT_EQ(base::shortest_double(-0.0), "-0.0");
    EXPECT_EQ(base::shortest_double(0.8f), "0.800000011920929");
}

TEST(Text, ShortestFloatTable) {
    struct Case {
        float in;
        std::string out;
    };
    const Case cases[] = {
        {0.8F, "0.8"},
        {1.0F, "1.0"},
        {0.0F, "0.0"},
        {-0.0F, "-0.0"},
        {1e-7F, "1e-7"},
        {0.00001F, "0.00001"},
        {0.000012F, "0.000012"},
        {1.5e-6F, "1.5e-6"},
        {0.1F, "0.1"},
        {1.0F / 3.0F, "0.33333334"},
        {-2.5F, "-2.5"},
        {123456.0F, "123456.0"},
        {1e15F, "1000000000000000.0"},
        {1e16F, "1e16"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::shortest_float(c.in), c.out) << c.out;
}

// Every finite float reads back from its text as the same value, with at most nine significant digits.
TEST(Text, ShortestFloatReadsBack) {
    std::mt19937 rng(20261214);
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f))
            continue;
        const std::string text = base::shortest_float(f);
        const float back = std::strtof(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text;
        std::string digits;
        for (char c : text.substr(0, text.find('e')))
            if (c >= '0' && c <= '9')
                digits += c;
        digits.erase(0, digits.find_first_not_of('0'));
        digits.erase(digits.find_last_not_of('0') + 1);
        EXPECT_LE(digits.size(), 9U) << text;
    }
}

TEST(Text, WhiteSpaceAndCase) {
    EXPECT_TRUE(base::is_unicode_white_space(0x3000));
    EXPECT_TRUE(base::is_unicode_white_space('\t'));
    EXPECT_FALSE(base::is_unicode_white_space(0x200B));
    EXPECT_TRUE(base::ascii_iequals("CREATE", "create"));
    EXPECT_FALSE(base::ascii_iequals("creat", "create"));
}

TEST(Text, TrimWhiteSpace) {
    EXPECT_EQ(base::trim_white_space(" \t2003\u3000\n"), "2003");
    EXPECT_EQ(base::trim_white_space("\u00a0a b\u2029"), "a b");
    EXPECT_EQ(base::trim_white_space(" \u200b "), "\u200b");  // zero-width space is not white space
    EXPECT_EQ(base::trim_white_space("\xff "), "\xff");       // ill-formed bytes stay as text
    EXPECT_EQ(base::trim_white_space(" \u0085 "), "");
    EXPECT_EQ(base::trim_white_space(""), "");
}

TEST(Text, PercentDecodeOnce) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a%20b", "a b"}, {"%41%4a%4A", "AJJ"}, {"%C3%A9", "\u00e9"}, {"%2541", "%41"},  // once only
        {"%4", "%4"},     {"%zz%", "%zz%"},     {"100%", "100%"},     {"%FF", "\ufffd"}, {"%E2%82", "\ufffd"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::percent_decode_lossy(c.in), c.out) << c.in;
}

}  // namespace

// Doubles take the same layout over their own shortest digits, and read back as the same value.
TEST(Text, JsonDoubleLayout) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {0.00001, "0.00001"},
        {1.5e-6, "1.5e-6"},
        {1e300, "1e300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::json_double(c.in), c.out) << c.out;
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d))
            continue;
        const std::string text = base::json_double(d);
        const double back = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    }
}
