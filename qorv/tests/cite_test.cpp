// Tests of author-date citations: whole citations over metadata and anchors in both languages, the choice of
// Spanish from a language tag, the Spanish "e", years of every kind, and the locator of every anchor type.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "qorv/cite.hpp"

namespace {

using base::Json;

// Parses the JSON text of a case. If the text does not parse, it records a non-fatal failure that
// names the text and returns a default Json, so the rest of the case still runs.
Json parse(std::string_view text) {
    auto r = base::parse_json(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Json();
}

// Metadata with the given author array text and first date part text.
Json metadata_with(std::string_view authors, std::string_view year) {
    // The year text is spliced in without quotes, so "1999" becomes a JSON number and a quoted
    // argument becomes a string. The author array text is spliced in the same way.
    return parse(std::string(R"({"type":"book","title":"T","author":)") + std::string(authors) +
                 R"(,"issued":{"date-parts":[[)" + std::string(year) + "]]}}");
}

// Three names give "García et al." in both languages, as the first two cases expect.
constexpr const char* kThree = R"([{"family":"García"},{"family":"Iglesias"},{"family":"Hielo"}])";
// The second family name starts with "I", which selects the Spanish "e". The given name "Ana"
// never appears in an expected citation.
constexpr const char* kGarciaIglesias = R"([{"family":"García","given":"Ana"},{"family":"Iglesias"}])";
// "Hielo" starts with "Hie", and the Spanish case expects "y" before it, unlike names where "Hi"
// is followed by a consonant.
constexpr const char* kGarciaHielo = R"([{"family":"García"},{"family":"Hielo"}])";
// Only the printed label 12 reaches the locator; the physical index 3 appears in no expected text.
constexpr const char* kPage12 = R"({"type":"page","physical":3,"printed":12})";

// Each case runs the whole of short_citation: name part, year and locator, joined as "(name, year,
// locator)". The locator and its comma are left out only when there is none; an empty locator
// still adds ", ", as the canonical case without a ref shows.
TEST(ShortCitation, WholeCitations) {
    struct Case {
        const char* what;
        // When no author element yields a name, the name part falls back to a non-empty
        // `title-short`, then to `title` trimmed and cut at its first colon, then to empty text. A
        // non-object metadata value, or `author` that is not an array, yields nothing.
        Json metadata;
        const char* anchor;
        const char* end;  // null for none
        // True selects English forms such as "n.d." and "slide"; false selects Spanish ones such
        // as "s. f." and "diap.".
        bool english;
        const char* citation;
    } cases[] = {
        {"three authors, Spanish", metadata_with(kThree, "1999"), kPage12, nullptr, false, "(García et al., 1999, p. 12)"},
        {"three authors, English", metadata_with(kThree, "1999"), kPage12, nullptr, true, "(García et al., 1999, p. 12)"},
        {"Spanish e before Iglesias", metadata_with(kGarciaIglesias, "1999"), kPage12, nullptr, false,
         "(García e Iglesias, 1999, p. 12)"},
        {"Spanish y before Hielo", metadata_with(kGarciaHielo, "1999"), kPage12, nullptr, false,
         "(García y Hielo, 1999, p. 12)"},
        {"English and", metadata_with(kGarciaHielo, "1999"), kPage12, nullptr, true, "(García and Hielo, 1999, p. 12)"},
        {"one author with a particle", metadata_with(R"([{"family":"Gogh","non-dropping-particle":"van"}])", "1888"),
         kPage12, nullptr, true, "(van Gogh, 1888, p. 12)"},
        {"elements without a name are skipped",
         metadata_with(R"([{}, 7, {"literal":"Grupo Norte"}, {"family":""}])", "2001"), kPage12, nullptr, true,
         "(Grupo Norte, 2001, p. 12)"},
        {"no name: the title before its colon",
         parse(R"({"author":[{},{}],"title":"  Don Quijote: segunda parte","issued":{"date-parts":[[1615]]}})"),
         kPage12, nullptr, false, "(Don Quijote, 1615, p. 12)"},
        {"no name: the short title first",
         parse(R"({"title-short":"Quijote","title":"Don Quijote: segunda parte"})"), kPage12, nullptr, false,
         "(Quijote, s. f., p. 12)"},
        {"empty short title: the title", parse(R"({"title-short":"","title":"Obra"})"), kPage12, nullptr, true,
         "(Obra, n.d., p. 12)"},
        {"author not an array", parse(R"({"author":{"family":"X"},"title":5})"), kPage12, nullptr, true,
         "(, n.d., p. 12)"},
        {"range of pages", metadata_with(kThree, "1999"), kPage12, R"({"type":"page","printed":14})", true,
         "(García et al., 1999, pp. 12-14)"},
        {"section without a place: no locator", metadata_with(kGarciaHielo, "1999"), R"({"type":"section"})",
         nullptr, true, "(García and Hielo, 1999)"},
        {"unknown type: no locator", metadata_with(kGarciaHielo, "1999"), R"({"type":"map"})", nullptr, true,
         "(García and Hielo, 1999)"},
        {"no type: no locator", metadata_with(kGarciaHielo, "1999"), R"({"printed":4})", nullptr, true,
         "(García and Hielo, 1999)"},
        {"anchor not an object", metadata_with(kGarciaHielo, "1999"), R"("page")", nullptr, true,
         "(García and Hielo, 1999)"},
        {"canonical without ref: empty locator", metadata_with(kGarciaHielo, "1999"), R"({"type":"canonical"})",
         nullptr, true, "(García and Hielo, 1999, )"},
        {"metadata not an object", parse(R"(["García"])"), R"({"type":"slide","n":4})", nullptr, true,
         "(, n.d., slide 4)"},
        {"metadata null, Spanish", Json(nullptr), R"({"type":"slide","n":4})", nullptr, false, "(, s. f., diap. 4)"},
        {"null end anchor counts as none", metadata_with(kGarciaHielo, "1999"), R"({"type":"time","t0":3725})",
         "null", true, "(García and Hielo, 1999, 1:02:05)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json anchor = parse(c.anchor);
        // Having no end and having an end that parses to JSON null are kept apart here. The last
        // case checks that a null end anchor gives the same single locator as no end.
        const std::optional<Json> end = c.end != nullptr ? std::optional<Json>(parse(c.end)) : std::nullopt;
        // The pointer into the optional stays valid for the call because `end` outlives it.
        EXPECT_EQ(qorv::short_citation(anchor, end ? &*end : nullptr, c.metadata, c.english), c.citation);
    }
}

// Spanish forms are chosen only when the tag's first two characters are "es" in any ASCII case and
// the tag either ends there or goes on with "-" or "_". So "esp", "es MX", "ês" and a leading
// separator all fail.
TEST(ShortCitation, SpanishFromLanguageTag) {
    struct Case {
        std::string_view tag;
        bool spanish;
    } cases[] = {
        {"es", true},   {"ES", true},     {"Es", true},  {"es-ES", true}, {"es_MX", true}, {"es-419", true},
        {"", false},    {"en", false},    {"e", false},  {"esp", false},  {"spa", false},  {"en-ES", false},
        {"-es", false}, {"es MX", false}, {"ês", false}, {"_es", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tag));
        EXPECT_EQ(qorv::spanish_forms(c.tag), c.spanish);
    }
}

// With Spanish forms the conjunction is "e" before a second name that starts with I, Í, Hi or Hí,
// in any case, when no other vowel follows that letter. "Hierro", "Iago", "Iúri", "Hiüs" and "ÍO"
// take "y", as do "Huerta", "H" and "van Ingen", whose first letter is v.
TEST(ShortCitation, SpanishConjunctionBeforeSecondName) {
    struct Case {
        const char* second;
        const char* conjunction;
    } cases[] = {
        {"Ibáñez", "e"}, {"Hidalgo", "e"}, {"Í", "e"},     {"Hierro", "y"},   {"Iago", "y"},
        {"Huerta", "y"}, {"van Ingen", "y"}, {"IGLESIAS", "e"}, {"HÍ", "e"},   {"Hi", "e"},
        {"Iñaki", "e"},  {"Hiüs", "y"},     {"Iúri", "y"},   {"H", "y"},       {"Ruiz", "y"},
        {"ÍO", "y"},     {"Hí-Ho", "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        // The metadata is built in code and the anchor is JSON null, so the citation has no
        // locator and only the conjunction varies between cases.
        const Json meta = Json{{"author", Json::array({Json{{"family", "García"}}, Json{{"family", c.second}}})},
                               {"issued", Json{{"date-parts", Json::array({Json::array({2000})})}}}};
        EXPECT_EQ(qorv::short_citation(Json(nullptr), nullptr, meta, false),
                  std::string("(García ") + c.conjunction + " " + c.second + ", 2000)");
        // English always uses "and", whatever the second name.
        EXPECT_EQ(qorv::short_citation(Json(nullptr), nullptr, meta, true),
                  std::string("(García and ") + c.second + ", 2000)");
    }
}

TEST(ShortCitation, Years) {
    struct Case {
        const char* issued;  // the `issued` member as JSON text
        const char* english;
        const char* spanish;
    } cases[] = {
        {R"({"date-parts":[[1999]]})", "1999", "1999"},
        {R"({"date-parts":[["2003"]]})", "2003", "2003"},
        {R"({"date-parts":[[" 2003\u3000"]]})", "2003", "2003"},
        {R"({"date-parts":[["+2003"]]})", "2003", "2003"},
        {R"({"date-parts":[["0050"]]})", "50", "50"},
        {R"({"date-parts":[["-43"]]})", "43 BC", "43 a. C."},
        {R"({"date-parts":[["2003-05"]]})", "n.d.", "s. f."},
        {R"({"date-parts":[["+"]]})", "n.d.", "s. f."},
        {R"({"date-parts":[["+-5"]]})", "n.d.", "s. f."},
        {R"({"date-parts":[[""]]})", "n.d.", "s. f."},
        {R"({"date-parts":[["٢٠٠٣"]]})", "n.d.", "s. f."},
        {R"({"date-parts":[["9223372036854775808"]]})", "n.d.", "s. f."},
        {R"({"date-parts":[["-9223372036854775808"]]})", "9223372036854775808 BC", "9223372036854775808 a. C."},
        {R"({"date-parts":[[-9223372036854775808]]})", "9223372036854775808 BC", "9223372036854775808 a. C."},
        {R"({"date-parts":[[-1e300]]})", "9223372036854775808 BC", "9223372036854775808 a. C."},
        {R"({"date-parts":[[18446744073709551615]]})", "9223372036854775807", "9223372036854775807"},
        {R"({"date-parts":[[1e300]]})", "9223372036854775807", "9223372036854775807"},
        {R"({"date-parts":[[-43]]})", "43 BC", "43 a. C."},
        {R"({"date-parts":[[0]]})", "0 BC", "0 a. C."},
        {R"({"date-parts":[[-0.5]]})", "0 BC", "0 a. C."},
        {R"({"date-parts":[[1999.7]]})", "1999", "1999"},
        {R"({"date-parts":[[1999, 5, 3], [2001]]})", "1999", "1999"},
        {R"({"date-parts":[]})", "n.d.", "s. f."},
        {R"({"date-parts":[[]]})", "n.d.", "s. f."},
        {R"({"date-parts":[1999]})", "n.d.", "s. f."},
        {R"({"date-parts":[[null]]})", "n.d.", "s. f."},
        {R"({"date-parts":[[true]]})", "n.d.", "s. f."},
        {R"({"raw":"1999"})", "n.d.", "s. f."},
        {R"([[1999]])", "n.d.", "s. f."},
    };
    // Numbers are truncated toward zero: 1999.7 gives 1999, and -0.5 gives 0 and so "0 BC". They
    // are clamped to the signed 64-bit range, so 1e300 and 18446744073709551615 give
    // 9223372036854775807. Strings are not clamped: "9223372036854775808" is one past the range
    // and gives "n.d.", while its negative fits exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issued);
        // A literal author "A" fixes the name part so only the year differs. The year comes from
        // the first element of the first date part, after trimming whitespace (the ideographic
        // space too) and one leading "+".
        const Json meta = Json{{"author", Json::array({Json{{"literal", "A"}}})}, {"issued", parse(c.issued)}};
        const Json anchor = Json(nullptr);
        EXPECT_EQ(qorv::short_citation(anchor, nullptr, meta, true), std::string("(A, ") + c.english + ")");
        EXPECT_EQ(qorv::short_citation(anchor, nullptr, meta, false), std::string("(A, ") + c.spanish + ")");
    }
}

// An anchor, an end anchor (null for none) and the locator in English and in Spanish (null for none).
struct LocatorCase {
    const char* anchor;
    const char* end;
    const char* english;
    const char* spanish;
};

// Runs citation_locator on each case in both languages with the same parsed anchors, so each row
// shows which forms differ by language.
void expect_locators(const std::vector<LocatorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.anchor) + " / " + (c.end != nullptr ? c.end : "no end"));
        const Json anchor = parse(c.anchor);
        const std::optional<Json> end = c.end != nullptr ? std::optional<Json>(parse(c.end)) : std::nullopt;
        const Json* end_ptr = end ? &*end : nullptr;
        // Turns the table's null pointers into std::nullopt, so "no locator" and an empty locator
        // such as "" compare differently.
        auto as_optional = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
        EXPECT_EQ(qorv::citation_locator(anchor, end_ptr, true), as_optional(c.english));
        EXPECT_EQ(qorv::citation_locator(anchor, end_ptr, false), as_optional(c.spanish));
    }
}

// A page range needs an end anchor of the same type whose printed label differs from the start's
// in kind or value, giving "pp. 12-14". An equal label, another type or no end gives a single "p.
// 12". A missing label gives "n. pag." or "s. p.", an inferred label is bracketed, and the
// foliation "leaf" or "column" swaps the prefix.
TEST(CitationLocator, Pages) {
    // When the start has no printed label but the end has one, only the end's label is shown, as
    // "p. xiv". A label that is neither a string nor a number prints as empty text. Number labels
    // keep "5.0", "1e21" and "-3" as given.
    expect_locators({
        {R"({"type":"page","printed":12})", R"({"type":"page","printed":12})", "p. 12", "p. 12"},
        {R"({"type":"page","printed":12})", R"({"type":"page","printed":14})", "pp. 12-14", "pp. 12-14"},
        {R"({"type":"page","printed":12})", R"({"type":"section","printed":14})", "p. 12", "p. 12"},
        {R"({"type":"page","printed":12})", R"({"printed":14})", "p. 12", "p. 12"},
        {R"({"type":"page","physical":7})", nullptr, "n. pag.", "s. p."},
        {R"({"type":"page","printed":null})", R"({"type":"page"})", "n. pag.", "s. p."},
        {R"({"type":"page"})", R"({"type":"page","printed":"xiv"})", "p. xiv", "p. xiv"},
        {R"({"type":"page","printed":"iv","source":"inferred"})", nullptr, "p. [iv]", "p. [iv]"},
        {R"({"type":"page","printed":"iv","source":"printed"})", nullptr, "p. iv", "p. iv"},
        {R"({"type":"page","printed":3,"source":"inferred"})", R"({"type":"page","printed":5})", "pp. [3]-5",
         "pp. [3]-5"},
        {R"({"type":"page","printed":true,"source":"inferred"})", nullptr, "p. ", "p. "},
        {R"({"type":"page","printed":"3r","foliation":"leaf"})", R"({"type":"page","printed":"4v","foliation":"leaf"})",
         "fols. 3r-4v", "fols. 3r-4v"},
        {R"({"type":"page","printed":3,"foliation":"column"})", nullptr, "col. 3", "col. 3"},
        {R"({"type":"page","printed":3,"foliation":"column"})", R"({"type":"page","printed":4,"foliation":"column"})",
         "cols. 3-4", "cols. 3-4"},
        {R"({"type":"page","printed":12})", R"({"type":"page","printed":3,"foliation":"column"})", "p. 12-col. 3",
         "p. 12-col. 3"},
        {R"({"type":"page","printed":12,"foliation":"other"})", R"({"type":"page","printed":13})", "pp. 12-13",
         "pp. 12-13"},
        // Printed labels and types are compared by kind as well as value.
        {R"({"type":"page","printed":5})", R"({"type":"page","printed":"5"})", "pp. 5-5", "pp. 5-5"},
        {R"({"type":"page","printed":12})", R"({"type":"page","printed":12.0})", "pp. 12-12.0", "pp. 12-12.0"},
        {R"({"type":"page","printed":5.0})", nullptr, "p. 5.0", "p. 5.0"},
        {R"({"type":"page","printed":1e21})", nullptr, "p. 1e21", "p. 1e21"},
        {R"({"type":"page","printed":-3})", nullptr, "p. -3", "p. -3"},
        // Sections and web pages with a printed label take the page rule.
        {R"({"type":"section","printed":"7","path":["A"]})", nullptr, "p. 7", "p. 7"},
        {R"({"type":"web","printed":7})", R"({"type":"web","printed":9})", "pp. 7-9", "pp. 7-9"},
        {R"({"type":"section","printed":null,"path":["A"]})", nullptr, "§ A", "§ A"},
    });
}

// Called directly, page_locator compares the `type` members of both anchors by kind and value, and
// an absent member differs from a null one. Only an identical type, including both absent, lets
// the end's label form a range.
TEST(CitationLocator, PageRuleTypesCompared) {
    // Called directly, anchors of one type (even both without one) form a range; any difference ends it.
    struct Case {
        const char* anchor;
        const char* end;
        const char* text;
    } cases[] = {
        {R"({"printed":1})", R"({"printed":2})", "pp. 1-2"},
        {R"({"type":1,"printed":1})", R"({"type":1,"printed":2})", "pp. 1-2"},
        {R"({"type":1,"printed":1})", R"({"type":1.0,"printed":2})", "p. 1"},
        {R"({"type":"page","printed":1})", R"({"printed":2})", "p. 1"},
        {R"({"printed":1})", R"({"type":null,"printed":2})", "p. 1"},
        {R"("page")", R"({"type":"page","printed":2})", "n. pag."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.anchor) + " / " + c.end);
        // Both texts parse here, so every case passes a real end anchor. A start that is not an
        // object still gives "n. pag.", even though the end has a label.
        const Json anchor = parse(c.anchor), end = parse(c.end);
        EXPECT_EQ(qorv::page_locator(anchor, &end, true), c.text);
    }
    // An integer is one value however it is held: built signed here, parsed unsigned in the end anchor.
    const Json built = Json{{"type", "page"}, {"printed", std::int64_t{5}}};
    // Parsing gives this 5 as an unsigned integer, while `built` holds a signed one. The expected
    // "p. 5" shows the two compare equal, so no range is formed.
    const Json parsed = parse(R"({"type":"page","printed":5})");
    EXPECT_EQ(qorv::page_locator(built, &parsed, true), "p. 5");
    const Json negative = Json{{"type", "page"}, {"printed", std::int64_t{-5}}};
    // -5 and 5 differ, so a range is printed with a hyphen straight after the negative start: "pp.
    // -5-5".
    EXPECT_EQ(qorv::page_locator(negative, &parsed, true), "pp. -5-5");

    const Json anchor = parse(R"({"type":"page","printed":"x"})");
    // A null end pointer means no end; with Spanish forms a single page keeps the prefix "p.".
    EXPECT_EQ(qorv::page_locator(anchor, nullptr, false), "p. x");
    const Json nothing(nullptr);
    // A null anchor with a null end gives the Spanish "s. p." for a missing page label.
    EXPECT_EQ(qorv::page_locator(nothing, &nothing, false), "s. p.");
}

// A section's locator is "§" with the last element of `path`, then ", para." or ", párr." and the
// paragraph when there is one. If that last element is not a string, the heading text is empty. A
// non-array path without a paragraph, or an empty path with a null paragraph, gives no locator.
TEST(CitationLocator, SectionsAndParagraphs) {
    expect_locators({
        {R"({"type":"section","path":["Intro","Scope"]})", nullptr, "§ Scope", "§ Scope"},
        {R"({"type":"section","path":["Métodos"],"paragraph":3})", nullptr, "§ Métodos, para. 3", "§ Métodos, párr. 3"},
        {R"({"type":"web","paragraph":"4a"})", nullptr, "para. 4a", "párr. 4a"},
        {R"({"type":"web","path":["A", 5]})", nullptr, "§ ", "§ "},
        {R"({"type":"section","path":[],"paragraph":null})", nullptr, nullptr, nullptr},
        {R"({"type":"section","path":"Scope"})", nullptr, nullptr, nullptr},
        {R"({"type":"section","paragraph":true})", nullptr, "para. ", "párr. "},
        {R"({"type":"section","paragraph":2.5})", nullptr, "para. 2.5", "párr. 2.5"},
    });
}

// `t0` is taken as whole seconds, truncated and floored at zero: 3725 = 1·3600 + 2·60 + 5 gives
// "1:02:05", and 65.7 gives "1:05". Hours appear only from 3600 up and may exceed two digits. A
// time end anchor adds "-" and its own `t0`, or 0:00 when that is absent; no expected text depends
// on `t1`. A string `t0` counts as 0.
TEST(CitationLocator, Times) {
    expect_locators({
        {R"({"type":"time","t0":3725})", nullptr, "1:02:05", "1:02:05"},
        {R"({"type":"time","t0":3725,"t1":4000})", nullptr, "1:02:05", "1:02:05"},
        {R"({"type":"time","t0":3725})", R"({"type":"time","t0":3790,"t1":3800})", "1:02:05-1:03:20",
         "1:02:05-1:03:20"},
        {R"({"type":"time","t0":65})", R"({"type":"time","t0":150,"t1":"x"})", "1:05-2:30", "1:05-2:30"},
        {R"({"type":"time","t0":65})", R"({"type":"time"})", "1:05-0:00", "1:05-0:00"},
        {R"({"type":"time","t0":65})", R"({"type":"page","t1":99})", "1:05", "1:05"},
        {R"({"type":"time","t0":65.7})", nullptr, "1:05", "1:05"},
        {R"({"type":"time","t0":59.999})", nullptr, "0:59", "0:59"},
        {R"({"type":"time","t0":3600})", nullptr, "1:00:00", "1:00:00"},
        {R"({"type":"time","t0":360000})", nullptr, "100:00:00", "100:00:00"},
        {R"({"type":"time","t0":-5})", nullptr, "0:00", "0:00"},
        {R"({"type":"time","t0":"12"})", nullptr, "0:00", "0:00"},
        {R"({"type":"time"})", nullptr, "0:00", "0:00"},
        {R"({"type":"time","t0":1e300})", nullptr, "5124095576030431:00:15", "5124095576030431:00:15"},
        {R"({"type":"time","t0":18446744073709551615})", nullptr, "5124095576030431:00:15",
         "5124095576030431:00:15"},
    });
}

// A slide shows `n` after "slide" or "diap.": a whole-valued 4.0 prints as "4", and
// 18446744073709551615 prints as its nearest double in shortest form. Sheets and verses go
// singular when the end equals the start, even across kinds (2 and "2"); a null or absent end also
// counts as singular. Canonical anchors print `ref` only when it is a string.
TEST(CitationLocator, SlidesSheetsVersesCanonical) {
    expect_locators({
        {R"({"type":"slide","n":4})", nullptr, "slide 4", "diap. 4"},
        {R"({"type":"slide","n":"4b"})", nullptr, "slide 4b", "diap. 4b"},
        {R"({"type":"slide","n":4.0})", nullptr, "slide 4", "diap. 4"},
        {R"({"type":"slide","n":18446744073709551615})", nullptr, "slide 18446744073709552000",
         "diap. 18446744073709552000"},
        {R"({"type":"slide","n":-9223372036854775808})", nullptr, "slide -9223372036854775808",
         "diap. -9223372036854775808"},
        {R"({"type":"slide","n":1e-7})", nullptr, "slide 1e-7", "diap. 1e-7"},
        {R"({"type":"slide"})", nullptr, "slide ", "diap. "},
        {R"({"type":"sheet","sheet":"Data","row_from":2,"row_to":9})", nullptr, "Data, rows 2-9", "Data, filas 2-9"},
        {R"({"type":"sheet","sheet":"Data","row_from":2,"row_to":2})", nullptr, "Data, row 2", "Data, fila 2"},
        {R"({"type":"sheet","sheet":"Data","row_from":2,"row_to":"2"})", nullptr, "Data, row 2", "Data, fila 2"},
        {R"({"type":"sheet","sheet":7,"row_from":2})", nullptr, ", rows 2-", ", filas 2-"},
        {R"({"type":"sheet"})", nullptr, ", row ", ", fila "},
        {R"({"type":"verse","line_from":3})", nullptr, "v. 3", "v. 3"},
        {R"({"type":"verse","line_from":3,"line_to":7})", nullptr, "vv. 3-7", "vv. 3-7"},
        {R"({"type":"verse","line_from":3,"line_to":3})", nullptr, "v. 3", "v. 3"},
        {R"({"type":"verse","line_from":3,"line_to":null})", nullptr, "v. 3", "v. 3"},
        {R"({"type":"verse","line_to":7})", nullptr, "vv. -7", "vv. -7"},
        {R"({"type":"verse","line_from":3,"line_to":[]})", nullptr, "vv. 3-", "vv. 3-"},
        {R"({"type":"canonical","ref":"Jn 3:16"})", nullptr, "Jn 3:16", "Jn 3:16"},
        {R"({"type":"canonical","ref":316})", nullptr, "", ""},
        {R"({"type":"canonical"})", nullptr, "", ""},
        {R"({"type":"Page","printed":1})", nullptr, nullptr, nullptr},
        {R"({"type":["page"],"printed":1})", nullptr, nullptr, nullptr},
        {R"([{"type":"page"}])", nullptr, nullptr, nullptr},
    });
}

// citation_name takes a non-empty string `literal` first. Next comes a non-empty string `family`,
// prefixed by a non-empty string non-dropping particle and a space, and then `given`. The dropping
// particle and the suffix never appear. An author with none of these, or one that is not an
// object, has no name.
TEST(CitationName, NameRule) {
    struct Case {
        const char* author;
        std::optional<std::string> name;
    } cases[] = {
        {R"({"literal":"ACME","family":"X"})", "ACME"},
        {R"({"literal":"","family":"García","given":"Ana"})", "García"},
        {R"({"family":"Gogh","non-dropping-particle":"van","dropping-particle":"x","suffix":"Jr."})", "van Gogh"},
        {R"({"family":"Gogh","non-dropping-particle":""})", "Gogh"},
        {R"({"family":"Gogh","non-dropping-particle":3})", "Gogh"},
        {R"({"family":"","given":"Ana"})", "Ana"},
        {R"({"family":5,"given":"Ana"})", "Ana"},
        {R"({"non-dropping-particle":"van"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"("García")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.author);
        EXPECT_EQ(qorv::citation_name(parse(c.author)), c.name);
    }
}

}  // namespace
