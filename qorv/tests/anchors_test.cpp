// Tests of anchors and anchor URIs: anchors with their end anchors and the URI each gives, the refusal of
// anything but an object, the URI writer on its own, labels, percent-encoding and whole numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "qorv/anchors.hpp"

namespace {

using base::Json;

// Label used by every URI table case. Its characters are all ones percent_encode leaves alone, so
// the expected URIs show it unchanged after "qorv:".
constexpr const char* kLabel = "sha256-3f2a9c";
// Used as the value whole_number saturates to, and as the largest chars end. In expected URIs it
// is written as 18446744073709551615.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A text that fails to parse records a non-fatal failure naming that text, then yields a
// default-constructed Json. The calling test keeps running, and the failure shows up in its later
// expectations.
Json parse(std::string_view text) {
    auto r = base::parse_json(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Json();
}

// An anchor as JSON text, its end anchor as JSON text (null for none), and the URI expected for them.
struct UriCase {
    const char* anchor;
    // A null pointer means no end anchor is passed at all. This differs from the JSON text "null",
    // which NullEndIsNoEnd covers.
    const char* end;
    // The whole expected URI, including the "qorv:" prefix and the label.
    std::string uri;
};

// Checks each case through anchor_uri and through the unchecked path (from_anchor + write_anchor_uri).
void expect_uris(const std::vector<UriCase>& cases) {
    for (const auto& c : cases) {
        // Tables hold many cases, so each failure is tagged with the anchor text and end text that
        // produced it.
        SCOPED_TRACE(std::string(c.anchor) + " / " + (c.end != nullptr ? c.end : "no end"));
        Json anchor = parse(c.anchor);
        // The optional owns the parsed end for the whole iteration, so end_ptr stays valid through
        // both calls below.
        std::optional<Json> end;
        if (c.end != nullptr)
            end = parse(c.end);
        const Json* end_ptr = end ? &*end : nullptr;
        auto uri = qorv::anchor_uri(kLabel, anchor, end_ptr);
        // ASSERT returns from expect_uris itself, so one refused anchor skips all remaining cases
        // of the table.
        ASSERT_TRUE(uri) << uri.error().to_string();
        EXPECT_EQ(*uri, c.uri);
        // The two-step path must give the same URI as anchor_uri for every object anchor here.
        // from_anchor builds the Locator and write_anchor_uri renders it with the label.
        EXPECT_EQ(qorv::write_anchor_uri(qorv::Locator::from_anchor(anchor, end_ptr), kLabel), c.uri);
    }
}

TEST(AnchorUri, WorkedExamples) {
    // The URI with no fragment; each case appends "#…" only when some field is written.
    const std::string base = std::string("qorv:") + kLabel;
    expect_uris({
        {R"({"type":"page","physical":12,"printed":"xii"})", R"({"type":"page","physical":14,"printed":"xiv"})",
         base + "#p=12&pe=14&f=xii&fe=xiv"},
        {R"({"type":"page","physical":12,"printed":"xii"})", R"({"type":"page","physical":12,"printed":"xii"})",
         base + "#p=12&f=xii"},
        {R"({"type":"page","physical":3,"printed":"3","chars":[10,42],"region":{"x":0.1,"y":0.25,"w":0.5,"h":0.125}})",
         nullptr, base + "#p=3&f=3&char=10,42&xywh=percent:10,25,50,12.5"},
        {R"({"type":"page","physical":5,"printed":"ñ"})", nullptr, base + "#p=5&f=%C3%B1"},
        {R"({"type":"time","t0":12.5,"t1":20})", nullptr, base + "#t=12.5,20"},
        {R"({"type":"time","t0":61,"t1":65})", R"({"type":"time","t0":70,"t1":75.25})", base + "#t=61,75.25"},
        {R"({"type":"time","t0":1.0000004})", nullptr, base + "#t=1"},
        {R"({"type":"section","path":["Part I","Ch. 2"],"paragraph":4,"printed":"17"})", nullptr,
         base + "#f=17&s=Part%20I/Ch.%202&para=4"},
        {R"({"type":"sheet","sheet":"Q1 sales","row_from":2,"row_to":10})", nullptr, base + "#sh=Q1%20sales&rows=2-10"},
        {R"({"type":"verse","line_from":3,"line_to":5,"printed":"12"})", nullptr, base + "#f=12&v=3-5"},
        {R"({"type":"canonical","scheme":"bible","ref":"Gen 1:1"})", nullptr, base + "#ref=bible:Gen%201%3A1"},
        {R"({"type":"slide","n":7})", nullptr, base + "#sl=7"},
        {R"({"type":"image","region":{"x":0,"y":0,"w":1,"h":1}})", nullptr, base + "#xywh=percent:0,0,100,100"},
    });
}

// Without a matching type string, only chars and region are read. "Page" in capitals and the
// number 7 match nothing. An empty region object reads every member as 0.
TEST(AnchorUri, TypesOutsideTheTableGiveOnlyCharAndRegion) {
    const std::string base = std::string("qorv:") + kLabel;
    expect_uris({
        {R"({})", nullptr, base},
        {R"({"physical":3,"printed":"x"})", nullptr, base},
        {R"({"physical":3,"chars":[1,2]})", nullptr, base + "#char=1,2"},
        {R"({"type":7,"physical":3,"region":{"x":0.5}})", nullptr, base + "#xywh=percent:50,0,0,0"},
        {R"({"type":"Page","physical":3,"printed":"3"})", nullptr, base},
        {R"({"type":"image","physical":3,"chars":[0,0]})", nullptr, base + "#char=0,0"},
        {R"({"type":"bogus","t0":1,"n":2,"sheet":"s","chars":[1,2],"region":{}})", nullptr,
         base + "#char=1,2&xywh=percent:0,0,0,0"},
    });
}

// physical must pass whole_number: 3.5, -2 and "3" are dropped, 4.0 gives 4, and 1e30 saturates to
// kU64Max. A numeric printed is written as number text: 12.0 stays "12.0", 1e300 becomes "1e+300"
// with its plus encoded as %2B. Null, boolean and array folios are dropped. End folios compare as
// written text, so printed 12 equals "12" but 12.0 does not.
TEST(AnchorUri, PageAnchors) {
    const std::string base = std::string("qorv:") + kLabel;
    expect_uris({
        {R"({"type":"page","physical":0})", nullptr, base + "#p=0"},
        {R"({"type":"page","physical":3.5})", nullptr, base},
        {R"({"type":"page","physical":-2})", nullptr, base},
        {R"({"type":"page","physical":"3"})", nullptr, base},
        {R"({"type":"page","physical":4.0})", nullptr, base + "#p=4"},
        {R"({"type":"page","physical":1e30})", nullptr, base + "#p=18446744073709551615"},
        {R"({"type":"page","physical":1,"printed":null})", nullptr, base + "#p=1"},
        {R"({"type":"page","physical":1,"printed":12})", nullptr, base + "#p=1&f=12"},
        {R"({"type":"page","physical":1,"printed":12.0})", nullptr, base + "#p=1&f=12.0"},
        {R"({"type":"page","physical":1,"printed":-2})", nullptr, base + "#p=1&f=-2"},
        {R"({"type":"page","physical":1,"printed":0.5})", nullptr, base + "#p=1&f=0.5"},
        {R"({"type":"page","physical":1,"printed":1e300})", nullptr, base + "#p=1&f=1e%2B300"},
        {R"({"type":"page","physical":1,"printed":true})", nullptr, base + "#p=1"},
        {R"({"type":"page","physical":1,"printed":["x"]})", nullptr, base + "#p=1"},
        {R"({"type":"page","physical":1,"printed":"a b/c"})", nullptr, base + "#p=1&f=a%20b%2Fc"},
        // The end anchor: page ends only from an end of type "page", each kept only when it differs.
        {R"({"type":"page"})", R"({"type":"page","printed":"iv"})", base + "#fe=iv"},
        {R"({"type":"page"})", R"({"type":"page","physical":4})", base + "#pe=4"},
        {R"({"type":"page","physical":2,"printed":"ii"})", R"({"type":"page","physical":2,"printed":"iii"})",
         base + "#p=2&f=ii&fe=iii"},
        {R"({"type":"page","physical":2,"printed":"ii"})", R"({"type":"page","physical":3,"printed":"ii"})",
         base + "#p=2&pe=3&f=ii"},
        {R"({"type":"page","physical":2,"printed":"12"})", R"({"type":"page","printed":12})", base + "#p=2&f=12"},
        {R"({"type":"page","physical":2,"printed":"12"})", R"({"type":"page","printed":12.0})",
         base + "#p=2&f=12&fe=12.0"},
        {R"({"type":"page","physical":1,"printed":"a"})", R"({"type":"section","physical":9,"printed":"x"})",
         base + "#p=1&f=a"},
        {R"({"type":"page","physical":1,"printed":"a"})", R"({"physical":9,"printed":"x"})", base + "#p=1&f=a"},
        {R"({"type":"page","physical":1,"printed":"a"})", R"({"type":"Page","physical":9})", base + "#p=1&f=a"},
        {R"({"type":"page","physical":1})", R"({"type":"page","physical":2.5,"printed":null})", base + "#p=1"},
        // Members of the end other than its page and folio are never read.
        {R"({"type":"page","physical":1})", R"({"type":"page","physical":2,"chars":[1,2],"region":{"x":1}})",
         base + "#p=1&pe=2"},
    });
}

// Unlike page anchors, these take fe from an end of any type, or of none, as long as the end is an
// object; a bare string end is ignored. fe appears only alongside f. Each path element is encoded
// before joining with "/", so a "/" inside an element becomes %2F. A non-string element leaves an
// empty segment ("a//b"). A non-array path writes nothing.
TEST(AnchorUri, SectionAndWebAnchors) {
    const std::string base = std::string("qorv:") + kLabel;
    expect_uris({
        {R"({"type":"section","path":["A"],"printed":"4"})", R"({"type":"page","printed":"6"})",
         base + "#f=4&fe=6&s=A"},
        {R"({"type":"web","path":["a"],"printed":"1","url":"https://x"})", R"({"printed":"2"})",
         base + "#f=1&fe=2&s=a"},
        {R"({"type":"section","path":["A"],"printed":"4"})", R"({"type":"section","printed":"4"})", base + "#f=4&s=A"},
        {R"({"type":"section","path":["A"]})", R"({"type":"section","printed":"6"})", base + "#s=A"},
        {R"({"type":"section","path":["A"],"printed":"4"})", R"("6")", base + "#f=4&s=A"},
        {R"({"type":"section","path":["A"],"printed":"4"})", R"({"type":"section"})", base + "#f=4&s=A"},
        {R"({"type":"section","path":[]})", nullptr, base},
        {R"({"type":"section","path":["a",7,"b"]})", nullptr, base + "#s=a//b"},
        {R"({"type":"section","path":"a"})", nullptr, base},
        {R"({"type":"section","path":["ñ/ü"]})", nullptr, base + "#s=%C3%B1%2F%C3%BC"},
        {R"({"type":"section","paragraph":2.5})", nullptr, base},
        {R"({"type":"web","paragraph":0})", nullptr, base + "#para=0"},
    });
}

// A missing or non-number t0 is written as 0, and t1 only when it is a number. A time end replaces
// t1; an end lacking t1 collapses the range to t0 alone ("t=61"). Ends of other types are ignored.
// Tiny values round to 0 with no minus sign, and 1e21 takes exponent form "1e+21".
TEST(AnchorUri, TimeAnchors) {
    const std::string base = std::string("qorv:") + kLabel;
    expect_uris({
        {R"({"type":"time"})", nullptr, base + "#t=0"},
        {R"({"type":"time","t1":5})", nullptr, base + "#t=0,5"},
        {R"({"type":"time","t0":61,"t1":65})", R"({"type":"time","t0":70})", base + "#t=61"},
        {R"({"type":"time","t0":61,"t1":65})", R"({"type":"page","t1":99})", base + "#t=61,65"},
        {R"({"type":"time","t0":"5","t1":"6"})", nullptr, base + "#t=0"},
        {R"({"type":"time","t0":-1e-7,"t1":1e-7})", nullptr, base + "#t=0,0"},
        {R"({"type":"time","t0":0.0078125,"t1":1e21})", nullptr, base + "#t=0.007812,1e+21"},
        {R"({"type":"time","t0":20.0,"t1":18446744073709551615})", nullptr, base + "#t=20,18446744073709552000"},
    });
}

// rows needs both bounds whole, so row_to -2 drops it. A numeric sheet name keeps its text "2.0".
// v gives one line when line_to is missing, equal or not whole, and keeps a reversed pair as
// "3-1". A missing line_from writes no v. ref needs a non-null value, and slide n must be a whole
// number, not a string.
TEST(AnchorUri, SheetVerseCanonicalAndSlideAnchors) {
    const std::string base = std::string("qorv:") + kLabel;
    expect_uris({
        {R"({"type":"sheet","sheet":"S","row_from":2})", nullptr, base + "#sh=S"},
        {R"({"type":"sheet","row_from":1,"row_to":2})", nullptr, base + "#rows=1-2"},
        {R"({"type":"sheet","sheet":2.0,"row_from":1,"row_to":-2})", nullptr, base + "#sh=2.0"},
        {R"({"type":"verse","line_from":3,"line_to":3})", nullptr, base + "#v=3"},
        {R"({"type":"verse","line_from":3})", nullptr, base + "#v=3"},
        {R"({"type":"verse","line_from":3,"line_to":2.5})", nullptr, base + "#v=3"},
        {R"({"type":"verse","line_from":3,"line_to":1})", nullptr, base + "#v=3-1"},
        {R"({"type":"verse","line_to":5,"printed":"12"})", nullptr, base + "#f=12"},
        {R"({"type":"canonical","scheme":"bible"})", nullptr, base},
        {R"({"type":"canonical","scheme":"bible","ref":3})", nullptr, base + "#ref=bible:3"},
        {R"({"type":"canonical","scheme":"bible","ref":null})", nullptr, base},
        {R"({"type":"slide","n":0})", nullptr, base + "#sl=0"},
        {R"({"type":"slide","n":"7"})", nullptr, base},
    });
}

// chars needs an array whose first two entries are whole numbers; later entries are ignored and
// 5.0 counts as 5. region must be an object, and its non-number members count as 0. Values are not
// clamped: w -1 gives -100, h 2 gives 200. h 1e308 times 100 overflows and is written as null.
TEST(AnchorUri, CharsAndRegion) {
    const std::string base = std::string("qorv:") + kLabel;
    expect_uris({
        {R"({"type":"page","chars":[5]})", nullptr, base},
        {R"({"type":"page","chars":[5,7.5]})", nullptr, base},
        {R"({"type":"page","chars":[-1,4]})", nullptr, base},
        {R"({"type":"page","chars":[5,9,12]})", nullptr, base + "#char=5,9"},
        {R"({"type":"page","chars":[5.0,9]})", nullptr, base + "#char=5,9"},
        {R"({"type":"page","chars":{"0":1,"1":2}})", nullptr, base},
        {R"({"type":"page","region":{"x":0.5}})", nullptr, base + "#xywh=percent:50,0,0,0"},
        {R"({"type":"page","region":[0.1,0.2,0.3,0.4]})", nullptr, base},
        {R"({"type":"page","region":{"x":"0.5","y":null,"w":-1,"h":2}})", nullptr, base + "#xywh=percent:0,0,-100,200"},
        {R"({"type":"page","region":{"x":0.123456789,"y":0.0003125,"w":-0.0000001,"h":1e308}})", nullptr,
         base + "#xywh=percent:12.3457,0.0312,0,null"},
    });
}

TEST(AnchorUri, NullEndIsNoEnd) {
    Json anchor = parse(R"({"type":"section","path":["A"],"printed":"4"})");
    // A JSON null end passed by pointer must give the same URI as the one-argument call.
    Json null_end(nullptr);
    auto with_null = qorv::anchor_uri(kLabel, anchor, &null_end);
    auto without = qorv::anchor_uri(kLabel, anchor);
    ASSERT_TRUE(with_null && without);
    EXPECT_EQ(*with_null, *without);
    EXPECT_EQ(*without, "qorv:sha256-3f2a9c#f=4&s=A");
}

TEST(AnchorUri, RefusesAnAnchorThatIsNotAnObject) {
    for (const char* text : {"null", "true", "3", "-2.5", R"("page")", "[]", R"([{"type":"page","physical":1}])"}) {
        SCOPED_TRACE(text);
        Json anchor = parse(text);
        auto uri = qorv::anchor_uri(kLabel, anchor);
        ASSERT_FALSE(uri);
        EXPECT_EQ(uri.error().kind(), qorv::QorvError::Kind::InvalidAnchor);
        EXPECT_EQ(uri.error().detail(), "anchor must be a JSON object");
        EXPECT_EQ(uri.error().to_string(), "invalid anchor: anchor must be a JSON object");
        // The unchecked path reads nothing and gives the label alone.
        Json end = parse(R"({"type":"page","physical":2})");
        // A non-object anchor yields an empty Locator even when a valid page end is supplied, so
        // the end is not read.
        EXPECT_EQ(qorv::Locator::from_anchor(anchor, &end), qorv::Locator{});
        EXPECT_EQ(qorv::write_anchor_uri(qorv::Locator::from_anchor(anchor), kLabel), "qorv:sha256-3f2a9c");
    }
}

// Fields are set directly, bypassing from_anchor, so combinations no anchor type yields (page with
// times) are still written. The key order is fixed by the writer. Times join with commas, rows and
// lines with a hyphen, and reference as scheme:ref.
TEST(AnchorUri, WritesEveryFieldInOrder) {
    qorv::Locator loc;
    loc.page = 1;
    loc.page_end = 2;
    loc.folio = "i";
    loc.folio_end = "ii";
    loc.times = std::vector<double>{1.5, 2.0};
    loc.section_path = std::vector<std::string>{"A", "B"};
    loc.paragraph = 3;
    loc.slide = 4;
    loc.sheet = "S";
    loc.rows = std::pair<std::uint64_t, std::uint64_t>(5, 6);
    loc.lines = std::vector<std::uint64_t>{7, 8};
    loc.reference = std::pair<std::string, std::string>("x", "y");
    loc.chars = std::pair<std::uint64_t, std::uint64_t>(9, kU64Max);
    loc.region = std::array<double, 4>{0.25, 0.5, 0.75, 1.0};
    EXPECT_EQ(qorv::write_anchor_uri(loc, "L"),
              "qorv:L#p=1&pe=2&f=i&fe=ii&t=1.5,2&s=A/B&para=3&sl=4&sh=S&rows=5-6&v=7-8&ref=x:y"
              "&char=9,18446744073709551615&xywh=percent:25,50,75,100");
    // An empty Locator writes no "#" at all.
    EXPECT_EQ(qorv::write_anchor_uri(qorv::Locator{}, "L"), "qorv:L");
}

// Times keep up to six decimals (0.0078125 gives 0.007812) and scaled region values up to four
// (0.03125 gives 0.0312). Negative zero prints as 0. Infinity, and 1e307 scaled past the double
// range, print null. 1e306 scaled to 1e308 takes exponent form.
TEST(AnchorUri, NumbersTheWriterRounds) {
    struct Case {
        std::vector<double> times;
        std::array<double, 4> region;
        const char* uri;
    } cases[] = {
        {{0.0078125, 0.0234375},
         {0.0003125, 0.0009375, 0, 0},
         "qorv:L#t=0.007812,0.023438&xywh=percent:0.0312,0.0938,0,0"},
        {{-0.0, 1.0000004}, {-0.0, -0.0000001, 0.1, 1e-10}, "qorv:L#t=0,1&xywh=percent:0,0,10,0"},
        {{std::numeric_limits<double>::infinity()}, {1e307, 1e306, 0, 0}, "qorv:L#t=null&xywh=percent:null,1e+308,0,0"},
    };
    for (const auto& c : cases) {
        qorv::Locator loc;
        loc.times = c.times;
        loc.region = c.region;
        EXPECT_EQ(qorv::write_anchor_uri(loc, "L"), c.uri);
    }
}

// sha256_id prefixes "sha256-" and lowercases ASCII letters only, accepting any text, empty
// included. anchor_uri percent-encodes the label, so "#" becomes %23 and cannot start the fragment
// early. An empty label leaves "qorv:" directly before the fragment.
TEST(AnchorLabel, Sha256IdAndEscapedLabels) {
    EXPECT_EQ(qorv::sha256_id("3F2A9C"), "sha256-3f2a9c");
    EXPECT_EQ(qorv::sha256_id("Zz-Ä9"), "sha256-zz-Ä9");  // not checked; only ASCII letters lowered
    EXPECT_EQ(qorv::sha256_id(""), "sha256-");
    Json anchor = parse(R"({"type":"page","physical":1})");
    struct Case {
        std::string label;
        const char* uri;
    } cases[] = {
        {qorv::sha256_id("ABCDEF0123"), "qorv:sha256-abcdef0123#p=1"},
        {"unknown", "qorv:unknown#p=1"},
        {"a b#c", "qorv:a%20b%23c#p=1"},
        {"", "qorv:#p=1"},
    };
    for (const auto& c : cases) {
        auto uri = qorv::anchor_uri(c.label, anchor);
        ASSERT_TRUE(uri);
        EXPECT_EQ(*uri, c.uri);
    }
}

// Letters, digits and "-._~" pass unchanged. Every other byte becomes "%" plus two uppercase hex
// digits. Encoding is per byte, so a four-byte UTF-8 character gives four escapes.
TEST(PercentEncode, BytesOutsideTheUnreservedSet) {
    struct Case {
        std::string text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"ñ", "%C3%B1"},
        {" /:#&%+", "%20%2F%3A%23%26%25%2B"},
        {"?=@!*'()[],;$", "%3F%3D%40%21%2A%27%28%29%5B%5D%2C%3B%24"},
        {std::string("\0\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
        {"\U0001F600", "%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qorv::percent_encode(c.text), c.encoded) << testing::PrintToString(c.text);
    }
}

// Unsigned values are taken exactly, even above 2^53, and signed values only when non-negative.
// The largest int64 passes through a double and rounds up to 2^63. A double must be whole and
// non-negative, with -0.0 giving 0. NaN and -infinity give none, while +infinity and any double at
// or above 2^64 saturate to kU64Max.
TEST(WholeNumber, KindsAndLimits) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<Json> value;  // none: no value at all
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"null", Json(nullptr), std::nullopt},
        {"boolean", Json(true), std::nullopt},
        {"text", Json("3"), std::nullopt},
        {"array", Json::array({1}), std::nullopt},
        {"unsigned zero", Json(std::uint64_t{0}), 0},
        {"largest unsigned", Json(kU64Max), kU64Max},
        {"unsigned above 2^53 taken exactly", Json(std::uint64_t{9007199254740993}), 9007199254740993u},
        {"negative signed", Json(std::int64_t{-1}), std::nullopt},
        {"smallest signed", Json(std::numeric_limits<std::int64_t>::min()), std::nullopt},
        {"non-negative signed", Json(std::int64_t{7}), 7},
        {"largest signed, taken as a double", Json(std::numeric_limits<std::int64_t>::max()), 9223372036854775808u},
        {"whole double", Json(4.0), 4},
        {"fraction", Json(3.5), std::nullopt},
        {"tiny fraction", Json(5e-324), std::nullopt},
        {"negative zero", Json(-0.0), 0},
        {"negative double", Json(-2.0), std::nullopt},
        {"NaN", Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {"infinity saturates", Json(kInf), kU64Max},
        {"minus infinity", Json(-kInf), std::nullopt},
        {"2^64 saturates", Json(18446744073709551616.0), kU64Max},
        {"huge double saturates", Json(1e300), kU64Max},
        {"largest double below 2^64", Json(18446744073709549568.0), 18446744073709549568u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The absent case passes a null pointer, not a JSON null, and both give no value.
        EXPECT_EQ(qorv::whole_number(c.value ? &*c.value : nullptr), c.expected);
    }
}

}  // namespace
