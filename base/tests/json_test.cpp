// The bounded JSON parser: depth limit, number kinds, errors with positions.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/durable_file.hpp"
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
    // An empty view with no bytes behind it (a body that never came) is refused like an empty text.
    auto none = base::parse_json(std::string_view{});
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().has_position);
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

// The parse of a file as it is read: the same values and refusals as the parse of its text, a bound, and no
// token of the file built whole for a message.
namespace json_file_test {

// A file of the test, removed with it.
class TextFile {
public:
    explicit TextFile(const std::string& text) {
        char name[] = "/tmp/json-file-XXXXXX";
        fd_ = base::Descriptor(::mkstemp(name));
        path_ = name;
        EXPECT_EQ(base::write_all(fd_.get(), text), 0);
        ::lseek(fd_.get(), 0, SEEK_SET);
    }
    ~TextFile() { ::unlink(path_.c_str()); }
    int fd() const { return fd_.get(); }

private:
    base::Descriptor fd_;
    std::string path_;
};

tl::expected<base::Json, base::JsonError> parse_file(const std::string& text, std::size_t bound = 1 << 20,
                                                     bool refuse_duplicate_keys = false) {
    TextFile file(text);
    return base::parse_json_file(file.fd(), bound, base::kMaxJsonDepth, refuse_duplicate_keys);
}

// The file's parse gives what the text's does: the same value, or the same refusal in the same place.
void expect_same_parse(const std::string& text) {
    auto whole = base::parse_json(text);
    auto read = parse_file(text);
    ASSERT_EQ(read.has_value(), whole.has_value()) << (read ? "taken" : read.error().to_string());
    if (whole) {
        EXPECT_EQ(*read, *whole);
        return;
    }
    EXPECT_EQ(read.error().to_string(), whole.error().to_string());
    EXPECT_EQ(read.error().has_position, whole.error().has_position);
    EXPECT_EQ(read.error().read_error, 0);
}

TEST(ParseJsonFile, TakesAndRefusesWhatTheTextParseDoes) {
    const std::string deep(128, '[');
    const char* const texts[] = {
        // Taken.
        "[]",
        " \n{\"b\":1,\"a\":2}\t",
        "[3, -3, 3.0, 18446744073709551615, -9223372036854775808, -0, 1E+2, 0.5e-3]",
        "\"\\ud83d\\ude00 \xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80 \\u0000 \\\" \\\\ \\/ \\b \\f \\n \\r \\t\"",
        "[true, false, null, {\"a\": {\"b\": [1, {\"c\": \"d\"}]}}]",
        "   \n\n  [ 1 ,\n 2 ]  \n\n",
        "12",
        "\xEF\xBB\xBF[1]",
        "[\"\x7f\", \"\xed\x9f\xbf\", \"\xf4\x8f\xbf\xbf\"]",
        // Refused.
        "",
        "hola",
        "{} x",
        "{\"a\":}",
        "\"\xff\"",
        "[1,]",
        "nul",
        "1 2",
        "[01]",
        "[-]",
        "[1.]",
        "[1e]",
        "[1e+]",
        "[-x]",
        "\"\\x\"",
        "\"\\u12g4\"",
        "\"\\ud800\"",
        "\"\\ud800\\u0041\"",
        "\"\\ud800x\"",
        "\"\\udc00\"",
        "\"a\x01\"",
        "[\"a\n\"]",
        "\"abc",
        "[\"\xe0\x80\x80\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xe2\x82\"]",
        "[1,\n 2,\n x]",
        "[1e400]",
        "/* c */ 1",
        "[\"a\" \"b\"]",
        "{\"a\" 1}",
        "[1,\n\n   \"\\q\"]",
        "\xEF\xBB[1]",
        deep.c_str(),
        // A token the look-ahead refuses after a value the parser had taken whole: still refused.
        "[1] \"",
        "{\"a\":1}\"\x01\"",
        "[[[]]-",
        // The parser's own refusal ahead of the token the look-ahead refuses.
        "[n\"",
        "[tru-",
        // Worded by the parser in both: a control character, and a text ending inside a UTF-8 sequence.
        "[\"a\x1f\"]",
        "[\"a\t\"]",
        "[\"a\xe2\x82",
        "\"\xf0\x9f\x98",
        "\"\\u12",
        "[1.5e",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        expect_same_parse(text);
    }
    // Tokens across the file's blocks of 64 KiB, and longer than the longest number taken.
    const std::string block(65536 - 3, ' ');
    for (const std::string& text :
         {block + "[\"\xe2\x82\xac\", 12, \"a\\u00e9\x01\"]", block + "[\"" + std::string(70000, 'a') + "\\ud800\"]",
          block + "[-1.25e+17, \"\\ud83d\\ude00\"]", "[" + std::string(4096, '7') + "]",
          "[" + std::string(4097, '7') + "]", "[1] " + std::string(4097, '7'), "[0." + std::string(5000, '0') + "1, 2]",
          "[-" + std::string(5000, '9') + "e]", "[1e" + std::string(5000, '4') + "]"}) {
        SCOPED_TRACE(text.substr(0, 80));
        expect_same_parse(text);
    }
    // The limits and the refusal of repeated keys hold as in the text parse.
    EXPECT_EQ(parse_file(R"({"a":1,"a":2})", 1 << 20, true).error().message, "duplicate key \"a\"");
    EXPECT_EQ(parse_file(R"({"a":1,"a":2})").value()["a"], 2);
    auto over = parse_file(number_array(1000000), 16 << 20);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "JSON value has more than 1000000 elements");
}

TEST(ParseJsonFile, PlacesErrorsInTheFileAcrossSkippedWhiteSpace) {
    // Of a run of white space only its first byte reaches the parser, and of a refused string only its opening
    // quote and the element refused: the place is still the file's, the end of the text included.
    const struct {
        std::string text;
        std::size_t line, column;
    } rows[] = {
        {"[1,\n\n   \n  x]", 4, 3},
        {"[\n\n\n  \"a\x01\"]", 4, 5},
        {"[\n  \n" + std::string(100, ' ') + "]]", 3, 102},
        {"{\"a\":\n   \n [" + nested(130) + "]}", 3, 128},
        {"[1,\n   \n   ", 3, 3},  // the end of the text, after a run
        {"[1,  ", 1, 5},
        {"[\n  \"" + std::string(300, 'a') + "\n\"]", 3, 1},  // a line feed counts as read
        {"[ \n \"" + std::string(300, 'a') + "\xe0\x80\x80", 2, 304},
        {"[\n" + std::string(5000, '1') + "  \n x", 2, 5000},  // a number too long: at its end
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto whole = base::parse_json(row.text);
        auto read = parse_file(row.text);
        ASSERT_FALSE(whole);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().line, row.line) << read.error().to_string();
        EXPECT_EQ(read.error().column, row.column) << read.error().to_string();
        EXPECT_EQ(whole.error().to_string(), read.error().to_string());
    }
}

// How many reads the process has made, as the kernel counts them; -1 when it does not say.
long long read_calls() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("syscr:"))
            return std::stoll(line.substr(6));
    return -1;
}

TEST(ParseJsonFile, ReadsTheFileInBlocks) {
    // 2 MiB of the shapes the reader looks at: strings, numbers, runs of white space, strings across blocks.
    std::string text = "[";
    for (int i = 0; text.size() < (std::size_t{2} << 20); ++i)
        text += fmt::format("{{\"n\": {}, \"t\": \"{}\"}},\n    ", i * 7919, std::string(i % 9000, 'x'));
    const std::string cases[] = {text + "0]", text + "0 x"};
    for (const std::string& t : cases) {
        TextFile file(t);
        const long long before = read_calls();
        if (before < 0)
            GTEST_SKIP() << "/proc/self/io is not there";
        auto parsed = base::parse_json_file(file.fd(), std::size_t{1} << 30);
        const long long reads = read_calls() - before;
        EXPECT_EQ(parsed.has_value(), t.back() == ']');
        // Each block read once for the parser and once more ahead of a string across its end, and read again to
        // place an error: a few reads per 64 KiB.
        EXPECT_LE(reads, 4 * static_cast<long long>(t.size() >> 16) + 16);
    }
}

TEST(ParseJsonFile, AFileOverItsBoundIsRefusedAsSuch) {
    EXPECT_TRUE(parse_file("[1,2]", 5));
    auto over = parse_file("[1, 2]", 5);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().read_error, base::kFileTooLarge);
    EXPECT_EQ(over.error().message, "file too large");
    // Read from where the descriptor stands.
    TextFile file("xx[7]");
    ::lseek(file.fd(), 2, SEEK_SET);
    EXPECT_EQ(base::parse_json_file(file.fd(), 3).value(), base::Json::array({7}));
    // A descriptor that cannot be read.
    auto closed = base::parse_json_file(-1, 10);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().read_error, EBADF);
}

// The growth of the resident peak of a child running `run`, in bytes; -1 when it failed. The child's allocator
// gives every block of 1 MiB or more back when it is freed, as a fresh process does with large ones: what is
// measured is what the parse holds at once, not what the allocator kept of earlier tests.
long long peak_growth_in_child(const std::function<bool()>& run) {
    int ends[2];
    if (::pipe(ends) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        const auto peak = [] {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("VmHWM:"))
                    return std::stoll(line.substr(6)) * 1024;
            return 0LL;
        };
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long long before = peak();
        long long growth = run() ? peak() - before : -1;
        (void)!::write(ends[1], &growth, sizeof growth);
        std::_Exit(0);
    }
    ::close(ends[1]);
    long long growth = -1;
    if (::read(ends[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return growth;
}

#if !defined(VASMIR_ASAN)
// Texts whose parse nlohmann's lexer would end in a message quoting megabytes (its whole last token, or all it
// read since the last string or number): each is refused with a short message, for little memory.
TEST(ParseJsonFile, ALongRefusedTokenCostsNeitherMemoryNorALongMessage) {
    const std::size_t n = std::size_t{16} << 20;
    const std::string cases[] = {
        "[\"" + std::string(n, 'a') + "\x01\"]",  // a control character at a long string's end
        "[\"" + std::string(n, 'a') + "\\q\"]",   // a bad escape there
        "[\"" + std::string(n, 'a') + "\xff\"]",  // a byte that is not UTF-8
        "[\"" + std::string(n, 'a'),              // no closing quote
        "[" + std::string(n, '1') + "]",          // a number of 16 million digits
        "[" + std::string(n, ' ') + "]]",         // a parser's refusal after a long run of white space
        "[" + std::string(n, ' ') + "x]",         // and the lexer's, which quotes all it read since the "["
        // Ill-formed UTF-8 at a long string's end, each range of the second byte: an overlong E0, a surrogate,
        // an overlong F0, past U+10FFFF, an overlong C1.
        "[\"" + std::string(n, 'a') + "\xe0\x80\x80\"]", "[\"" + std::string(n, 'a') + "\xed\xa0\x80\"]",
        "[\"" + std::string(n, 'a') + "\xf0\x80\x80\x80\"]", "[\"" + std::string(n, 'a') + "\xf4\x90\x80\x80\"]",
        "[\"" + std::string(n, 'a') + "\xc1\xbf\"]",
        "[-" + std::string(n, '1') + "e]",  // a long number the lexer refuses
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(text.size() - 4));
        TextFile file(text);
        const long long growth = peak_growth_in_child([&] {
            auto parsed = base::parse_json_file(file.fd(), std::size_t{1} << 30);
            return !parsed && parsed.error().to_string().size() < 400;
        });
        EXPECT_GE(growth, 0) << "accepted, or a long message";
        EXPECT_LT(growth, 8LL << 20);
    }
}

// One long string, the shape of a file planted to exhaust memory: the value and the parser's two copies of the
// token, never the file's bytes besides.
TEST(ParseJsonFile, ALongStringCostsAtMostThreeTimesItsSize) {
    const std::size_t n = std::size_t{40} << 20;
    TextFile file("\"" + std::string(n, 'a') + "\"");
    const long long growth = peak_growth_in_child([&] {
        auto parsed = base::parse_json_file(file.fd(), std::size_t{1} << 30);
        return parsed && parsed->get_ref<const std::string&>().size() == n;
    });
    EXPECT_GT(growth, 0);
    EXPECT_LE(growth, 3LL * static_cast<long long>(n));
}
#endif

}  // namespace json_file_test
