// Tests of the bibliography export: citation keys and their suffixes, the CSL items and their ids, and the
// BibTeX entries with their types, fields, names, titles and escaping.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "qorv/export.hpp"
#include "qorv/records.hpp"

namespace {

using base::Json;

// Parses a fixture's JSON text. If the text does not parse, a non-fatal failure naming the text is
// recorded and a default Json is returned, so the test goes on and its later expectations fail
// visibly rather than the run stopping.
Json parse(std::string_view text) {
    auto r = base::parse_json(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Json();
}

// Documents whose metadata are the given JSON texts.
std::vector<qorv::Document> documents(const std::vector<std::string>& metadata) {
    std::vector<qorv::Document> docs;
    for (const std::string& m : metadata) {
        qorv::Document d;
        // Ids run "d0", "d1", … by position. The CSL export does not use them: to_csl_json writes
        // the citation key as "id", as CslJson.ItemsDropInternalMemberBySwap shows.
        d.id = "d" + std::to_string(docs.size());
        d.metadata = parse(m);
        docs.push_back(std::move(d));
    }
    return docs;
}

// Runs the whole export path, documents to CSL items to citation_keys, so keys are computed from
// the copies without "qorv" and suffixed across the list. With one document no suffix is added,
// which is why BaseKeys can expect the bare base key here.
std::vector<std::string> keys_of(const std::vector<std::string>& metadata) {
    const std::vector<qorv::Document> docs = documents(metadata);
    return qorv::citation_keys(qorv::csl_items(docs));
}

// Each base key is letters from the first author's family name, else its literal, else its given
// name. Failing that, it is the first word of "title-short", else "title", else "anon". The year
// comes after, or "nd". Number years are truncated toward zero and clamped to 64 bits. Text years
// are trimmed and lose leading zeros, and a sign "+", a month or an out-of-range value gives "nd".
TEST(CitationKeys, BaseKeys) {
    struct Case {
        const char* what;
        const char* metadata;
        const char* key;
    } cases[] = {
        {"family and year", R"({"author":[{"family":"García","given":"Ana"}],"issued":{"date-parts":[[2020]]}})",
         "garcia2020"},
        {"particle not used", R"({"author":[{"family":"Berg","non-dropping-particle":"van der"}]})", "bergnd"},
        {"spaces and apostrophes dropped", R"({"author":[{"family":"van der Berg"},{"family":"Z"}]})", "vanderbergnd"},
        {"O'Brien", R"({"author":[{"family":"O'Brien"}],"issued":{"date-parts":[["1987"]]}})", "obrien1987"},
        {"compatibility forms decomposed", R"({"author":[{"family":"ﬁeld Ｋ"}]})", "fieldknd"},
        {"literal after an empty family", R"({"author":[{"family":"","literal":"ACME Labs"}]})", "acmelabsnd"},
        {"given when alone", R"({"author":[{"given":"Ana"}]})", "anand"},
        {"a number name gives no letters", R"({"author":[{"family":12}],"title":"Zeta"})", "zetand"},
        {"a number name in exponent form", R"({"author":[{"family":1e21}]})", "end"},
        {"first author not an object", R"({"author":["García",{"family":"Ruiz"}],"title":"Obra x"})", "obrand"},
        {"only the first author counts", R"({"author":[{"family":"王"},{"family":"Ruiz"}],"title":"山"})", "anonnd"},
        {"short title first", R"({"title-short":"Breve","title":"Largo"})", "brevend"},
        {"empty short title", R"({"title-short":"","title":"  Largo título"})", "largond"},
        {"number title", R"({"title":2020})", "anonnd"},
        {"only the first word is tried", R"({"title":"2020: Odisea"})", "anonnd"},
        {"first word after white space", R"({"title":"\u3000Über alles"})", "ubernd"},
        {"no title at all", R"({"type":"book"})", "anonnd"},
        {"metadata not an object", R"([1,2])", "anonnd"},
        {"text year +2020", R"({"title":"A","issued":{"date-parts":[["+2020"]]}})", "and"},
        {"negative year", R"({"title":"A","issued":{"date-parts":[[-43]]}})", "a-43"},
        {"negative text year", R"({"title":"A","issued":{"date-parts":[[" -0043 "]]}})", "a-43"},
        {"padded text year", R"({"title":"A","issued":{"date-parts":[["0050"]]}})", "a50"},
        {"fractional year", R"({"title":"A","issued":{"date-parts":[[1999.9]]}})", "a1999"},
        {"huge unsigned year", R"({"title":"A","issued":{"date-parts":[[18446744073709551615]]}})",
         "a9223372036854775807"},
        {"smallest year", R"({"title":"A","issued":{"date-parts":[[-9223372036854775808]]}})", "a-9223372036854775808"},
        {"text year out of range", R"({"title":"A","issued":{"date-parts":[["9223372036854775808"]]}})", "and"},
        {"lone minus", R"({"title":"A","issued":{"date-parts":[["-"]]}})", "and"},
        {"month text", R"({"title":"A","issued":{"date-parts":[["2003-05"]]}})", "and"},
        {"empty date parts", R"({"title":"A","issued":{"date-parts":[]}})", "and"},
    };
    // Each case is checked twice: directly through citation_key_base and through the
    // single-document list, so both paths must agree on the same metadata.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For "a number name in exponent form", the text form of 1e21 holds the letter e, so the
        // key becomes "e" + "nd" = "end". For "only the first author counts", 王 yields no letters
        // and the title 山 yields none either, so the key falls back to "anon".
        EXPECT_EQ(qorv::citation_key_base(parse(c.metadata)), c.key);
        EXPECT_EQ(keys_of({c.metadata}), std::vector<std::string>{c.key});
    }
}

// "García" with the number year 2020 and "Garcia" with the text year "2020" reduce to the same
// base, so both get suffixes. Suffixes are handed out in document order across the whole list,
// even when the repeats are not adjacent. A key that occurs once, such as jones2019, gets none.
TEST(CitationKeys, RepeatedKeysGetSuffixes) {
    const std::string garcia = R"({"author":[{"family":"García"}],"issued":{"date-parts":[[2020]]}})";
    EXPECT_EQ(keys_of({garcia, R"({"author":[{"family":"Garcia"}],"issued":{"date-parts":[["2020"]]}})"}),
              (std::vector<std::string>{"garcia2020a", "garcia2020b"}));
    const std::string smith = R"({"author":[{"family":"Smith"}],"issued":{"date-parts":[[2020]]}})";
    const std::string jones = R"({"author":[{"family":"Jones"}],"issued":{"date-parts":[[2019]]}})";
    EXPECT_EQ(keys_of({smith, jones, smith}), (std::vector<std::string>{"smith2020a", "jones2019", "smith2020b"}));

    // Past "z" the suffix goes on in bijective base 26.
    const std::vector<std::string> many = keys_of(std::vector<std::string>(703, smith));
    // Positions are 1-based, with letters a=1…z=26. For example, 52 = 1·26+26 gives "az", 702 =
    // 26·26+26 gives "zz", and 703 = 1·676+1·26+1 gives "aaa".
    ASSERT_EQ(many.size(), 703u);
    const std::pair<std::size_t, const char*> expected[] = {{1, "a"},   {26, "z"},  {27, "aa"},  {28, "ab"},
                                                            {52, "az"}, {53, "ba"}, {702, "zz"}, {703, "aaa"}};
    for (const auto& [k, suffix] : expected)
        EXPECT_EQ(many[k - 1], std::string("smith2020") + suffix) << k;
}

// Letters are lowered and reduced through compatibility decomposition: fullwidth Ｈ gives h, and
// Roman numerals Ⅹ and Ⅳ give x and iv. Accented letters keep their base letter (Ó gives o).
// Letters with no such decomposition, such as Æ, ø and Ł, are dropped.
TEST(CitationKeys, KeyLetters) {
    EXPECT_EQ(qorv::key_letters("García"), "garcia");
    EXPECT_EQ(qorv::key_letters("O'Brien"), "obrien");
    EXPECT_EQ(qorv::key_letters("van der Berg"), "vanderberg");
    EXPECT_EQ(qorv::key_letters("Ærøskøbing ŁÓDŹ"), "rskbingodz");  // letters without a decomposition are dropped
    EXPECT_EQ(qorv::key_letters("Ｈｅｌｌｏ ⅩⅣ"), "helloxiv");
    // The literal is split so that "Ab" is not read as more hex digits of the \xfe escape. The two
    // invalid UTF-8 bytes are skipped and yield nothing.
    EXPECT_EQ(qorv::key_letters("\xff\xfe"
                                "Ab"),
              "ab");
    EXPECT_EQ(qorv::key_letters(""), "");
}

// csl_items removes "qorv" by moving the last member into its slot, so a, qorv, b, c becomes a, c,
// b. Metadata that is not an object becomes an empty object.
TEST(CslJson, ItemsDropInternalMemberBySwap) {
    const auto docs = documents({
        R"({"a":1,"qorv":{"x":1},"b":2,"c":3})",
        R"({"a":1,"b":2,"qorv":true})",
        R"({"qorv":1})",
        R"({"id":"old","title":"T","qorv":null,"type":"book"})",
        R"("not an object")",
        R"(null)",
    });
    const std::vector<Json> items = qorv::csl_items(docs);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(base::compact_json(items[0]), R"({"a":1,"c":3,"b":2})");
    EXPECT_EQ(base::compact_json(items[1]), R"({"a":1,"b":2})");
    EXPECT_EQ(base::compact_json(items[2]), R"({})");
    EXPECT_EQ(base::compact_json(items[3]), R"({"id":"old","title":"T","type":"book"})");
    EXPECT_EQ(base::compact_json(items[4]), R"({})");
    EXPECT_EQ(base::compact_json(items[5]), R"({})");

    // to_csl_json sets "id" to the citation key. An existing "id" is overwritten in its own place
    // (item 3); otherwise "id" is appended at the end. Items 0, 1, 2, 4 and 5 all share the base
    // "anonnd", so item 4 is the fourth of them and gets "anonndd".
    const Json csl = qorv::to_csl_json(docs);
    ASSERT_TRUE(csl.is_array());
    ASSERT_EQ(csl.size(), 6u);
    EXPECT_EQ(base::compact_json(csl[0]), R"({"a":1,"c":3,"b":2,"id":"anonnda"})");
    EXPECT_EQ(base::compact_json(csl[3]), R"({"id":"tnd","title":"T","type":"book"})");
    EXPECT_EQ(base::compact_json(csl[4]), R"({"id":"anonndd"})");
    EXPECT_EQ(qorv::to_csl_json(std::vector<qorv::Document>{}), Json::array());
}

// A document of many members keeps every member, in order and whole; only "qorv" goes, its place taken by the
// last member, wherever it stands.
TEST(CslJson, ItemsKeepOrderAndContentOfManyMembers) {
    constexpr std::size_t kMembers = 3000;
    // The member values: texts, numbers, nested objects whose own order counts, arrays.
    auto value_text = [](std::size_t i) -> std::string {
        switch (i % 4) {
            case 0:
                return "\"v" + std::to_string(i) + "\"";
            case 1:
                return std::to_string(i) + ".5";
            case 2:
                return R"({"z":1,"a":[2,{"y":null,"b":"c"}]})";
            default:
                return "[" + std::to_string(i) + ",true]";
        }
    };
    // The "qorv" member is placed nowhere, first, in the middle and last. In the last case the
    // swap moves the member onto itself, so it is a plain removal.
    const std::optional<std::size_t> internal_at[] = {std::nullopt, 0, kMembers / 2, kMembers - 1};
    for (const auto& at : internal_at) {
        SCOPED_TRACE(at ? std::to_string(*at) : "no qorv member");
        std::vector<std::string> keys;
        std::string text = "{";
        for (std::size_t i = 0; i < kMembers; ++i) {
            // Keys run downward from "k3000" to "k1", so an implementation that sorted members by
            // key would reverse the order and fail the order check.
            const std::string key = at && i == *at ? "qorv" : "k" + std::to_string(kMembers - i);
            keys.push_back(key);
            // dump() writes the key as a quoted JSON string.
            text += (i > 0 ? "," : "") + Json(key).dump() + ":" + value_text(i);
        }
        text += "}";
        const std::vector<Json> items = qorv::csl_items(documents({text}));
        ASSERT_EQ(items.size(), 1u);
        // The expected members: the stored ones, the last moved into the place of "qorv".
        std::vector<std::size_t> order(kMembers);
        for (std::size_t i = 0; i < kMembers; ++i)
            order[i] = i;
        if (at) {
            order[*at] = kMembers - 1;
            order.pop_back();
        }
        ASSERT_EQ(items[0].size(), order.size());
        std::size_t n = 0;
        for (auto it = items[0].begin(); it != items[0].end(); ++it, ++n) {
            ASSERT_EQ(it.key(), keys[order[n]]) << n;
            // Values are compared as compact text, so the inner order of nested objects ("z"
            // before "a", "y" before "b") must survive the copy as well.
            ASSERT_EQ(base::compact_json(it.value()), base::compact_json(parse(value_text(order[n])))) << n;
        }
        // The copy is a working object: members are found by key, and the id goes last.
        EXPECT_EQ(items[0].find("qorv"), items[0].end());
        EXPECT_EQ(items[0].at(keys[order[1]]), parse(value_text(order[1])));
        const Json csl = qorv::to_csl_json(documents({text}));
        EXPECT_EQ(csl[0].size(), order.size() + 1);
        // --end() is the last member. No member is named "id", so to_csl_json appends it after all
        // the others.
        EXPECT_EQ((--csl[0].end()).key(), "id");
    }
}

// The pretty form indents by two spaces and writes "key": value. Numbers keep the form of the
// input (1.0, 1e-7, 1e21). Empty containers stay inline, non-ASCII text is kept raw, a newline is
// escaped, and there is no trailing newline.
TEST(CslJson, PrettyText) {
    const Json items = parse(R"([{"id":"a2020","n":1.0,"x":1e-7,"big":1e21,"e":[],"o":{},"l":[1,"ñ\n"]},{}])");
    EXPECT_EQ(qorv::csl_json_text(items),
              "[\n"
              "  {\n"
              "    \"id\": \"a2020\",\n"
              "    \"n\": 1.0,\n"
              "    \"x\": 1e-7,\n"
              "    \"big\": 1e21,\n"
              "    \"e\": [],\n"
              "    \"o\": {},\n"
              "    \"l\": [\n"
              "      1,\n"
              "      \"ñ\\n\"\n"
              "    ]\n"
              "  },\n"
              "  {}\n"
              "]");
    EXPECT_EQ(qorv::csl_json_text(Json::array()), "[]");
}

// Null, the empty string and the empty array give no field. Strings appear as they are, and
// numbers and booleans as their text (12.0 stays 12.0). Other arrays and objects, including the
// empty object, appear as compact JSON.
TEST(Bibtex, FieldText) {
    struct Case {
        const char* value;
        std::optional<std::string> text;
    } cases[] = {
        {"null", std::nullopt}, {R"("")", std::nullopt},
        {"[]", std::nullopt},   {R"("x y")", "x y"},
        {"12", "12"},           {"12.0", "12.0"},
        {"true", "true"},       {R"(["a","b"])", R"(["a","b"])"},
        {"{}", "{}"},           {R"({"k":1.5})", R"({"k":1.5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(qorv::field_text(parse(c.value)), c.text);
    }
}

TEST(Bibtex, Escaping) {
    // A backslash becomes \textbackslash{}, and braces that have a partner are escaped with a
    // backslash.
    EXPECT_EQ(qorv::bibtex_escape(R"(a\b{c}d)"), R"(a\textbackslash{}b\{c\}d)");
    EXPECT_EQ(qorv::bibtex_escape("# $ % & _"), R"(\# \$ \% \& \_)");
    EXPECT_EQ(qorv::bibtex_escape("^^5cinput ~x"), R"(\textasciicircum{}\textasciicircum{}5cinput \textasciitilde{}x)");
    EXPECT_EQ(qorv::bibtex_escape("García \"q\" @x 'y' <z>"), "García \"q\" @x 'y' <z>");
    // A brace without a partner is written by its name, so the field's braces stay balanced.
    EXPECT_EQ(qorv::bibtex_escape("a { b"), R"(a \textbraceleft{} b)");
    EXPECT_EQ(qorv::bibtex_escape("} x {y} {"), R"(\textbraceright{} x \{y\} \textbraceleft{})");
    // Braces pair innermost first: the second "{" pairs with "}", so the first "{" has no partner
    // and is named.
    EXPECT_EQ(qorv::bibtex_escape("{{a}"), R"(\textbraceleft{}\{a\})");
    // Line breaks become one space each (CR LF counts as one).
    EXPECT_EQ(qorv::bibtex_escape("a\r\nb\rc\nd\n\ne"), "a b c d  e");
    // A line break between a pair of braces does not break the pair: both are still escaped as
    // partners.
    EXPECT_EQ(qorv::bibtex_escape("{a\n}%"), "\\{a \\}\\%");

    // bibtex_title braces each word that starts with an upper-case letter. Here the two CR LF
    // pairs give two spaces, and "tres" stays bare.
    EXPECT_EQ(qorv::bibtex_title("Uno\r\n\r\nDos\ntres"), "{Uno}  {Dos} tres");

    // Controls but the tab are dropped, and the line and paragraph separators read as a space, in every field.
    struct Control {
        std::string_view text;
        std::string_view written;
    };
    const Control controls[] = {
        {std::string_view("a\0b", 3), "ab"},
        {"a\x7f"
         "b",
         "ab"},
        {"a\fb\vc\x1b[31md\x01", "abc[31md"},
        {"a\tb", "a\tb"},
        {"a\u2028b\u2029c\u0085d", "a b c d"},
        {"a\u0080b\u009b[31mc\u009fd\u0084", "ab[31mcd"},
        {"\u00a0\u00bf\u0100\u0180", "\u00a0\u00bf\u0100\u0180"},
        {"\u2027\u202a\u00a0", "\u2027\u202a\u00a0"},
        {"\xe2\x80", "\xe2\x80"},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qorv::bibtex_escape(c.text), c.written);
    }
    // The length of 11 counts "Uno" (3), NUL (1), U+2028 (3 bytes), "dos" (3) and DEL (1). The NUL
    // and DEL are dropped and the separator becomes a space, leaving "{Uno} dos".
    EXPECT_EQ(qorv::bibtex_title(std::string_view("Uno\0\u2028dos\x7f", 11)), "{Uno} dos");
    EXPECT_EQ(qorv::bibtex_title("Uno\u009b\u0085Dos\u0080"), "{Uno} {Dos}");
    EXPECT_EQ(qorv::bibtex_names(parse(R"([{"family":"Ru\u0000iz\f","given":"A\u2029B"}])")), "Ruiz, A B");

    // Only upper-case-initial words are braced. The text's own braces are escaped, not treated as
    // protection.
    EXPECT_EQ(qorv::bibtex_title("The DNA of {cells}"), R"({The} {DNA} of \{cells\})");
    // Leading and trailing spaces, tab and no-break space are kept, and they separate words, so
    // "Ñandú" and "Sol" are each braced.
    EXPECT_EQ(qorv::bibtex_title("  el Ñandú\tbajo\u00a0Sol  "), "  el {Ñandú}\tbajo\u00a0{Sol}  ");
    EXPECT_EQ(qorv::bibtex_title("ǅemal 50% A_b"), "ǅemal 50\\% {A\\_b}");  // a title-case letter is not upper case
    EXPECT_EQ(qorv::bibtex_title(""), "");
}

// Addresses are percent-encoded where RFC 3986 does not allow a byte raw; what it allows stays as it is.
TEST(Bibtex, Addresses) {
    struct Case {
        std::string_view address;
        std::string_view written;
    };
    // "$" becomes %24. An existing % followed by two hex digits is kept. Any other "%" becomes
    // %25, so "%c%2%" becomes %25c %252 %25. Non-ASCII and control bytes are encoded one byte at a
    // time in upper-case hex.
    const Case cases[] = {
        {"https://x.org/a_b-c.d~e?f=1&g=2;h=(3)*+,!'#i:j@k[l]", "https://x.org/a_b-c.d~e?f=1&g=2;h=(3)*+,!'#i:j@k[l]"},
        {"https://x.org/$5?a=$&b=%24", "https://x.org/%245?a=%24&b=%24"},
        {"https://x.org/a%20b%2f", "https://x.org/a%20b%2f"},
        {"10.1000/a%c%2%", "10.1000/a%25c%252%25"},
        {"https://x.org/^^5cinput", "https://x.org/%5E%5E5cinput"},
        {R"(https://x.org/{a}\b)", "https://x.org/%7Ba%7D%5Cb"},
        {"https://x.org/a b\tc\r\nd", "https://x.org/a%20b%09c%0D%0Ad"},
        {R"(https://x.org/<"q">|`)", "https://x.org/%3C%22q%22%3E%7C%60"},
        {"https://x.org/ñ", "https://x.org/%C3%B1"},
        {"https://x.org/a\u0085b\u009bc", "https://x.org/a%C2%85b%C2%9Bc"},
        {std::string_view("a\0\x7f", 3), "a%00%7F"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(qorv::bibtex_escape_address(c.address), c.written);
    }
}

// Names are joined with " and ". A family with a particle gives "particle family, given". A lone
// family, a literal or a lone given name is braced whole, and a particle without a family is
// dropped. A part holding a separate word "and" in any case and after any white space, or a comma,
// is braced; "andes" and "band" are not. Parts are otherwise kept as written, padding included. No
// usable name, or input that is not an array, gives nullopt.
TEST(Bibtex, Names) {
    struct Case {
        const char* names;
        std::optional<std::string> text;
    } cases[] = {
        {R"([{"literal":"ACME {Labs}"}])", R"({ACME \{Labs\}})"},
        {R"([{"family":"García","given":"Ana"},{"literal":"Grupo"}])", "García, Ana and {Grupo}"},
        {R"([{"family":"Gogh","given":"Vincent","non-dropping-particle":"van"}])", "van Gogh, Vincent"},
        {R"([{"family":"Gogh","non-dropping-particle":"van"}])", "{van Gogh}"},
        {R"([{"given":"Ana","non-dropping-particle":"de"}])", "{Ana}"},
        {R"([{"family":"","given":"Ana","literal":""}])", "{Ana}"},
        {R"([{"literal":7}])", "{7}"},
        {R"([{"family":12,"given":3.5}])", "12, 3.5"},
        {R"([{"family":"Smith_&_Co","given":"J%"}])", R"(Smith\_\&\_Co, J\%)"},
        // A part that BibTeX would split into two names, or into a family name and a suffix, is braced.
        {R"([{"family":"Smith and Jones","given":"Ana"}])", "{Smith and Jones}, Ana"},
        {R"([{"family":"Smith AND\tJones","given":"Ana"}])", "{Smith AND\tJones}, Ana"},
        {R"([{"family":"Smith\u00a0and\u00a0Jones","given":"Ana\u2003and\u2003Eva"}])",
         "{Smith\u00a0and\u00a0Jones}, {Ana\u2003and\u2003Eva}"},
        {R"([{"family":"Smith\u00a0andes","given":"Ana\u00a0band"}])", "Smith\u00a0andes, Ana\u00a0band"},
        {R"([{"family":"Smith, Jr","given":"Ana"}])", "{Smith, Jr}, Ana"},
        {R"([{"family":"Ruiz","given":"and Ana"}])", "Ruiz, {and Ana}"},
        {R"([{"family":"Ruiz","given":"Ana,María"}])", "Ruiz, {Ana,María}"},
        {R"([{"family":"Jones","given":"Ana","non-dropping-particle":"Smith and"}])", "{Smith and Jones}, Ana"},
        {R"([{"family":"Anderson","given":"Sandra"},{"family":"Band","given":"Andy"}])",
         "Anderson, Sandra and Band, Andy"},
        {R"([{"family":"Smith and Jones"}])", "{Smith and Jones}"},
        // A part of controls alone is no part.
        {R"([{"literal":"\u0000","family":"\u007f","given":"Ana"},{"family":"Ruiz","given":"\f"}])",
         "{Ana} and {Ruiz}"},
        {R"([{"family":"Ruiz","non-dropping-particle":"\u0001","given":"Ana"}])", "Ruiz, Ana"},
        {R"([{"family":"Ruiz\u0080","given":"A\u009bna"}])", "Ruiz, Ana"},
        // So is a part of white space alone, any white space: the name is what is left of it.
        {R"([{"family":"   ","given":"Blank"},{"family":"\t\u00a0\u2003\u0085","given":"Tab"}])", "{Blank} and {Tab}"},
        {R"([{"family":" \u0000\u3000","non-dropping-particle":"van","given":"Ana"}])", "{Ana}"},
        {R"([{"literal":"\u00a0","family":"Ruiz","given":"\u2003"},{"literal":" \u009f "}])", "{Ruiz}"},
        {R"([{"family":"Ruiz","non-dropping-particle":" \u00a0","given":"Ana"}])", "Ruiz, Ana"},
        {R"([{"family":" ","given":"\t"}])", std::nullopt},
        {R"([{"family":" Ruiz ","given":" Ana"}])", " Ruiz ,  Ana"},
        {R"(["García", {"non-dropping-particle":"van"}, null])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"family":"García"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        EXPECT_EQ(qorv::bibtex_names(parse(c.names)), c.text);
    }
}

// An entry is "@type{key," followed by fields of two-space indent joined with ",\n", then "}".
// With no fields, the body is one empty line. Fields follow a fixed order whatever the metadata
// order is. The DOI and URL use the address encoding, and the year is written only when the date
// gives one.
TEST(Bibtex, Entries) {
    struct Case {
        const char* what;
        const char* metadata;
        const char* entry;
    } cases[] = {
        {"chapter",
         R"({"type":"chapter","title":"Uno","container-title":"Obras completas","author":[{"family":"Ruiz"}]})",
         "@incollection{ruiznd,\n  author = {{Ruiz}},\n  title = {{Uno}},\n  booktitle = {{Obras} completas}\n}\n"},
        {"journal article", R"({"type":"article-journal","container-title":"Nature","issued":{"date-parts":[[2001]]}})",
         "@article{anon2001,\n  year = {2001},\n  journal = {{Nature}}\n}\n"},
        {"page number", R"({"type":"book","page":12})", "@book{anonnd,\n  pages = {12}\n}\n"},
        {"literal author", R"({"author":[{"literal":"ACME {Labs}"}]})",
         "@misc{acmelabsnd,\n  author = {{ACME \\{Labs\\}}}\n}\n"},
        {"two authors", R"({"author":[{"family":"García","given":"Ana"},{"literal":"Grupo"}]})",
         "@misc{garciand,\n  author = {García, Ana and {Grupo}}\n}\n"},
        {"backslash title", R"({"title":"a\\b"})", "@misc{abnd,\n  title = {a\\textbackslash{}b}\n}\n"},
        {"metadata not an object", R"(42)", "@misc{anonnd,\n\n}\n"},
        {"text year +2020", R"({"issued":{"date-parts":[["+2020"]]}})", "@misc{anonnd,\n\n}\n"},
        {"negative year", R"({"type":"thesis","issued":{"date-parts":[[-43]]}})",
         "@phdthesis{anon-43,\n  year = {-43}\n}\n"},
        {"every field in order",
         R"({"note":"n","language":"es","URL":"https://x.org/a_b?c=1&d=%20#e~f","ISBN":"978-0","DOI":"10.1/a_b%c",)"
         R"("edition":2,"page":"1-9","issue":"3","volume":"7","collection-title":"Serie & más",)"
         R"("publisher-place":"Madrid","publisher":"Ed. $5","container-title":"Actas","title":"Título",)"
         R"("editor":[{"family":"Eco","given":"U."}],"author":[{"family":"Paz"}],"type":"paper-conference",)"
         R"("issued":{"date-parts":[[1990,5]]}})",
         "@inproceedings{paz1990,\n"
         "  author = {{Paz}},\n"
         "  editor = {Eco, U.},\n"
         "  title = {{Título}},\n"
         "  year = {1990},\n"
         "  booktitle = {{Actas}},\n"
         "  publisher = {Ed. \\$5},\n"
         "  address = {Madrid},\n"
         "  series = {Serie \\& más},\n"
         "  volume = {7},\n"
         "  number = {3},\n"
         "  pages = {1-9},\n"
         "  edition = {2},\n"
         "  doi = {10.1/a_b%25c},\n"
         "  isbn = {978-0},\n"
         "  url = {https://x.org/a_b?c=1&d=%20#e~f},\n"
         "  language = {es},\n"
         "  note = {n}\n"
         "}\n"},
        {"types", R"({"type":"report","title":"","author":[],"volume":null,"note":[]})", "@techreport{anonnd,\n\n}\n"},
        {"other types are misc", R"({"type":"webpage","page":true})", "@misc{anonnd,\n  pages = {true}\n}\n"},
        {"magazine", R"({"type":"article-magazine","container-title":"la revista"})",
         "@article{anonnd,\n  journal = {la revista}\n}\n"},
        {"newspaper", R"({"type":"article-newspaper","note":["a","b"]})",
         "@article{anonnd,\n  note = {[\"a\",\"b\"]}\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto docs = documents({c.metadata});
        EXPECT_EQ(qorv::to_bibtex(docs), c.entry);
        // Rendering the CSL item with its computed key must give the same text as exporting the
        // document.
        EXPECT_EQ(qorv::bibtex_entry(qorv::csl_items(docs)[0]), c.entry);
    }
    // An explicit key replaces the computed one; here the computed one would have been "xnd".
    EXPECT_EQ(qorv::bibtex_entry(parse(R"({"title":"X"})"), "mykey"), "@misc{mykey,\n  title = {{X}}\n}\n");
}

TEST(Bibtex, ManyDocumentsInOrder) {
    const auto docs = documents({
        R"({"author":[{"family":"Smith"}],"issued":{"date-parts":[[2020]]}})",
        R"({"author":[{"family":"Jones"}],"issued":{"date-parts":[[2019]]}})",
        R"({"author":[{"family":"Smith"}],"issued":{"date-parts":[[2020]]},"qorv":{"k":1}})",
    });
    // Entries are separated by one blank line, with no trailing blank line. The third document's
    // "qorv" member adds no field, and its key gets its suffix from the first document's. An empty
    // list gives the empty text.
    EXPECT_EQ(qorv::to_bibtex(docs),
              "@misc{smith2020a,\n  author = {{Smith}},\n  year = {2020}\n}\n\n"
              "@misc{jones2019,\n  author = {{Jones}},\n  year = {2019}\n}\n\n"
              "@misc{smith2020b,\n  author = {{Smith}},\n  year = {2020}\n}\n");
    EXPECT_EQ(qorv::to_bibtex(std::vector<qorv::Document>{}), "");
}

}  // namespace
