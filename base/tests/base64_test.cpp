// The strict base64 decoder: what it accepts, what it refuses and how it describes each fault.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.hpp"

namespace {

using base::Base64Error;
using K = Base64Error::Kind;

// Covers the empty text, one and two padding symbols, a NUL byte, and both non-letter symbols '+'
// and '/'.
TEST(Base64Decode, AcceptsCanonicalTexts) {
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"1234", std::string("\xD7\x6D\xF8", 3)},
        {"AA==", std::string(1, '\0')},
        {"+/+/", std::string("\xFB\xFF\xBF", 3)},
        {"////", std::string("\xFF\xFF\xFF", 3)},
    };
    for (const auto& c : cases) {
        auto got = base::base64_decode(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.bytes) << c.text;
    }
}

TEST(Base64Decode, RoundTripsEveryLength) {
    // A fixed seed keeps the bytes the same on every run; lengths 0 to 100 give each remainder
    // modulo 3, and so no, one or two pads, many times.
    std::mt19937 rng(7);
    for (std::size_t n = 0; n <= 100; ++n) {
        std::string bytes(n, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(rng() & 0xff);
        auto got = base::base64_decode(base::base64_encode(bytes));
        ASSERT_TRUE(got.has_value()) << n;
        EXPECT_EQ(*got, bytes) << n;
    }
}

// Canonical means exactly one text per byte string: a last group decodes if and only if encoding its
// bytes gives the same text back, over every symbol of a one- and a two-byte last group.
TEST(Base64Decode, LastGroupDecodesOnlyInItsCanonicalForm) {
    static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // One-byte groups: b supplies two bits and its low four must be zero, so 4 of 64 symbols pass
    // for each a, 256 in all; two-byte groups: c's low two bits must be zero, so 64 × 64 × 16 =
    // 65536.
    std::size_t accepted_one = 0, accepted_two = 0;
    for (char a : kSymbols) {
        for (char b : kSymbols) {
            // The full group "QUJD" in front places this last group at offset 4, so a rejected b
            // is reported at offset 5.
            std::string one = std::string("QUJD") + a + b + "==";
            auto got = base::base64_decode(one);
            if (got) {
                ++accepted_one;
                EXPECT_EQ(base::base64_encode(*got), one);
            } else {
                // The symbol is compared as an unsigned char so bytes and error fields agree in
                // sign.
                EXPECT_EQ(got.error(), (Base64Error{K::InvalidLastSymbol, 5, static_cast<unsigned char>(b)})) << one;
            }
            for (char c : kSymbols) {
                std::string two = std::string(1, a) + b + c + "=";
                auto got2 = base::base64_decode(two);
                if (got2) {
                    ++accepted_two;
                    EXPECT_EQ(base::base64_encode(*got2), two);
                } else {
                    EXPECT_EQ(got2.error().kind, K::InvalidLastSymbol) << two;
                }
            }
        }
    }
    // Every byte value, and every pair of byte values, has exactly one text.
    EXPECT_EQ(accepted_one, 256u);
    EXPECT_EQ(accepted_two, 65536u);
}

// Order matters: a bad symbol is reported even where the length or padding is also wrong
// ("Zm9v\xC3\xA9", "Zg=!"); a length fault comes before a padding fault.
TEST(Base64Decode, RefusesWithTheFirstFault) {
    struct Case {
        const char* why;
        std::string text;
        Base64Error error;
        // Printable symbols are quoted; others appear as lower-case 0x hex. For InvalidLength the
        // offset field holds the whole length, as "Zg" shows with 2.
        const char* shown;
    } cases[] = {
        {"URL-safe alphabet", "ab-_", {K::InvalidSymbol, 2, '-'}, "invalid symbol '-' at offset 2"},
        {"space inside", "Zm9v Zg==", {K::InvalidSymbol, 4, ' '}, "invalid symbol 0x20 at offset 4"},
        {"leading space", " Zm9v", {K::InvalidSymbol, 0, ' '}, "invalid symbol 0x20 at offset 0"},
        {"trailing line feed", "Zm9v\n", {K::InvalidSymbol, 4, '\n'}, "invalid symbol 0x0a at offset 4"},
        {"line break inside", "Zm9v\r\nZm9v", {K::InvalidSymbol, 4, '\r'}, "invalid symbol 0x0d at offset 4"},
        {"tab", "Zm\t9v", {K::InvalidSymbol, 2, '\t'}, "invalid symbol 0x09 at offset 2"},
        {"NUL byte", std::string("Zm9\0", 4), {K::InvalidSymbol, 3, 0}, "invalid symbol 0x00 at offset 3"},
        {"non-ASCII byte", "Zm9v\xC3\xA9", {K::InvalidSymbol, 4, 0xC3}, "invalid symbol 0xc3 at offset 4"},
        {"symbol after a bad padding is still a symbol fault",
         "Zg=!",
         {K::InvalidSymbol, 3, '!'},
         "invalid symbol '!' at offset 3"},
        {"missing padding (two symbols)", "Zg", {K::InvalidLength, 2, 0}, "invalid length 2 (not a multiple of 4)"},
        {"missing padding (three symbols)", "Zm8", {K::InvalidLength, 3, 0}, "invalid length 3 (not a multiple of 4)"},
        {"short padding", "Zg=", {K::InvalidLength, 3, 0}, "invalid length 3 (not a multiple of 4)"},
        {"one stray symbol", "Zm9vZ", {K::InvalidLength, 5, 0}, "invalid length 5 (not a multiple of 4)"},
        {"padding past the group", "Zm8==", {K::InvalidLength, 5, 0}, "invalid length 5 (not a multiple of 4)"},
        {"32-byte key without padding",
         std::string(43, 'A'),
         {K::InvalidLength, 43, 0},
         "invalid length 43 (not a multiple of 4)"},
        {"padding in the middle", "Zg==Zg==", {K::InvalidPadding, 2, '='}, "invalid padding at offset 2"},
        {"symbol after one pad", "Zm=v", {K::InvalidPadding, 2, '='}, "invalid padding at offset 2"},
        {"three pads", "Z===", {K::InvalidPadding, 1, '='}, "invalid padding at offset 1"},
        {"a whole group of pads", "Zm9v====", {K::InvalidPadding, 4, '='}, "invalid padding at offset 4"},
        {"pads only", "====", {K::InvalidPadding, 0, '='}, "invalid padding at offset 0"},
        {"stray low bits, one byte",
         "Zh==",
         {K::InvalidLastSymbol, 1, 'h'},
         "invalid last symbol 'h' at offset 1 (unused low bits are not zero)"},
        {"stray low bits, two bytes",
         "Zm9=",
         {K::InvalidLastSymbol, 2, '9'},
         "invalid last symbol '9' at offset 2 (unused low bits are not zero)"},
        {"stray low bits in a longer text",
         "Zm9vZm9=",
         {K::InvalidLastSymbol, 6, '9'},
         "invalid last symbol '9' at offset 6 (unused low bits are not zero)"},
    };
    for (const auto& c : cases) {
        auto got = base::base64_decode(c.text);
        ASSERT_FALSE(got.has_value()) << c.why;
        EXPECT_EQ(got.error(), c.error) << c.why;
        // to_string and fmt formatting are both checked, so the two renderings of an error must
        // stay identical.
        EXPECT_EQ(got.error().to_string(), c.shown) << c.why;
        EXPECT_EQ(fmt::format("{}", got.error()), c.shown) << c.why;
    }
}

}  // namespace
