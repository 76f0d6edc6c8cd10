// Tests of lexical search: query parsing (phrases, quotes, CJK, duplicates), word runs and fold keys, the MATCH
// expression, the choice of strategy, rankings against the bare statements on the same connection, hostile
// query texts, very long queries, and the lexical-only search's hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "qorv/reader.hpp"
#include "qorv/search_lexical.hpp"
#include "qorv/sqlite.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Json;
using qorv::LexicalEntry;
using qorv::LexicalRanking;
using qorv::LexicalStrategy;
using qorv::ParsedQuery;
using qorv::QorvError;
using qorv::Reader;

using Terms = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------------------
// Fixtures

// Tokyo, and Tokyo Tower, in kanji and katakana.
const char* const kTokyo = "\xE6\x9D\xB1\xE4\xBA\xAC";                                           // 2 code points
const char* const kTokyoTower = "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xBF\xE3\x83\xAF\xE3\x83\xBC";  // 5

struct Frag {
    std::int64_t n;
    std::string text;
    std::string context = "";
};

// A document made by the writer with one unit and the given fragments (ids "f<n>"), with or without the
// trigram index.
std::string write_doc(const testkit::TempDir& dir, const std::string& name, const std::vector<Frag>& frags,
                      bool trigram) {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w) << w.error().to_string();
    EXPECT_TRUE(w->set_document(testkit::document_record("d", "AB12cd")));
    qorv::Unit u;
    u.id = "u1";
    u.document = "d";
    u.ord = 1;
    u.anchor = Json::object({{"type", "page"}, {"physical", 1}});
    u.text = "text";
    u.reader = "ocr";
    EXPECT_TRUE(w->add_unit(u));
    for (const Frag& f : frags) {
        qorv::Fragment r;
        r.n = f.n;
        r.id = fmt::format("f{}", f.n);
        r.document = "d";
        r.unit = "u1";
        r.ord = f.n;
        r.text = f.text;
        r.context = f.context;
        r.anchor = Json::object({{"type", "page"}, {"physical", f.n}, {"printed", fmt::format("{}", f.n)}});
        auto added = w->add_fragment(r);
        EXPECT_TRUE(added) << added.error().to_string();
    }
    w->set_trigram(trigram);
    std::string path = dir.file(name);
    auto saved = w->save(path);
    EXPECT_TRUE(saved) << saved.error().to_string();
    return path;
}

Reader open(const std::string& path) {
    auto r = Reader::open(path);
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
}

// The rows of a statement with bound texts, read as (integer, double): the oracle the rankings must equal.
LexicalRanking run_oracle(const Reader& reader, const std::string& sql, const std::vector<std::string>& texts,
                          std::optional<std::int64_t> limit) {
    auto stmt = qorv::Statement::prepare(reader.connection(), sql);
    EXPECT_TRUE(stmt) << stmt.error().to_string();
    int i = 1;
    for (const std::string& t : texts) {
        EXPECT_TRUE(stmt->bind_text(i++, t));
    }
    if (limit) {
        EXPECT_TRUE(stmt->bind_int64(i, *limit));
    }
    LexicalRanking out;
    while (true) {
        auto row = stmt->step();
        EXPECT_TRUE(row);
        if (!row || !*row)
            break;
        out.push_back({stmt->column_int64(0), stmt->column_double(1)});
    }
    return out;
}

LexicalRanking word_oracle(const Reader& reader, const std::string& match, std::int64_t limit) {
    return run_oracle(reader,
                      "SELECT rowid, bm25(fragments_fts, 1.0, 0.5, 0.5, 1.0) AS r FROM fragments_fts "
                      "WHERE fragments_fts MATCH ?1 ORDER BY r, rowid LIMIT ?2",
                      {match}, limit);
}

// The substring ranking computed in C++: terms found byte for byte, count descending, then n.
LexicalRanking substring_oracle(const std::vector<Frag>& frags, const Terms& terms, bool all, std::size_t limit) {
    LexicalRanking out;
    for (const Frag& f : frags) {
        std::size_t h = 0;
        for (const std::string& t : terms)
            h += f.text.find(t) != std::string::npos ? 1 : 0;
        if (all ? h == terms.size() : h > 0)
            out.push_back({f.n, static_cast<double>(h)});
    }
    std::sort(out.begin(), out.end(), [](const LexicalEntry& a, const LexicalEntry& b) {
        return a.score != b.score ? a.score > b.score : a.n < b.n;
    });
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

LexicalRanking ranked(const Reader& reader, std::string_view query, std::uint64_t limit = 20) {
    auto r = qorv::lexical_ranked(reader, query, limit);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : LexicalRanking();
}

// The number of statements SQLite starts on the reader's connection while `body` runs.
template <class Body>
int statements_run(const Reader& reader, Body body) {
    int count = 0;
    sqlite3_trace_v2(
        reader.connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void*) {
            ++*static_cast<int*>(ctx);
            return 0;
        },
        &count);
    body();
    sqlite3_trace_v2(reader.connection(), 0, nullptr, nullptr);
    return count;
}

// ---------------------------------------------------------------------------------------------------------
// Parsing

TEST(ParseQuery, Table) {
    struct Case {
        std::string query;
        Terms terms;
        bool all;
        bool cjk;
    };
    // clang-format off
    const Case cases[] = {
        {"", {}, false, false},
        {"   \t\n", {}, false, false},
        {"?!", {}, false, false},
        {"Puccini Tosca", {"Puccini", "Tosca"}, false, false},
        {"\"Maria Callas\" Tosca", {"Maria Callas"}, true, false},
        {"\"Maria   Callas!\" \"Tosca\"", {"Maria Callas", "Tosca"}, true, false},
        {"\"Maria Callas", {"Maria", "Callas"}, false, false},  // opener without closer separates
        {"Tosca\"", {"Tosca"}, false, false},                    // opener as the last code point
        {"a\"b", {"a", "b"}, false, false},
        {"\xE2\x80\x9EMaria Callas\xE2\x80\x9C x", {"Maria Callas"}, true, false},  // U+201E closed by U+201C
        {"\xE2\x80\x9EMaria Callas\xE2\x80\x9D x", {"Maria Callas"}, true, false},  // U+201E closed by U+201D
        {"\xE2\x80\x9EMaria\xE2\x80\x9D Callas\xE2\x80\x9C x", {"Maria"}, true, false},  // the first closer
        // U+201C is closed only by U+201D: two unclosed openers separate.
        {"\xE2\x80\x9CMaria Callas\xE2\x80\x9C x", {"Maria", "Callas", "x"}, false, false},
        {"\xE2\x80\x9CMaria Callas\xE2\x80\x9D x", {"Maria Callas"}, true, false},
        {"\xC2\xABTosca\xC2\xBB Puccini", {"Tosca"}, true, false},
        {"\xC2\xAB" "a \xC2\xAB" "b \xC2\xAB" "c\xC2\xBB d", {"a b c"}, true, false},  // inner openers are text
        {"\xE2\x80\x9E" "a \xE2\x80\x9E" "b\xE2\x80\x9C c\xE2\x80\x9D \"d\"", {"a b", "d"}, true, false},
        // U+00BB, U+201D and U+2019 never open; the apostrophe is no quote.
        {"\xC2\xBBTosca\xC2\xAB x", {"Tosca", "x"}, false, false},
        {"\xE2\x80\x9D" "a\xE2\x80\x9D b", {"a", "b"}, false, false},
        {"\xE2\x80\x99" "a\xE2\x80\x99 b", {"a", "b"}, false, false},
        {"'Tosca' x", {"Tosca", "x"}, false, false},
        // A phrase without word characters is dropped; with no phrase left the words count.
        {"\"\" Tosca", {"Tosca"}, false, false},
        {"\"?!\" Tosca Verdi", {"Tosca", "Verdi"}, false, false},
        {"\"?!\" \"Tosca\" Verdi", {"Tosca"}, true, false},
        // Duplicates by fold key: the first stays as written.
        {"\xC3\x9C" "ber \xC3\xBC" "ber uber", {"\xC3\x9C" "ber"}, false, false},
        {"Caf\xC3\xA9 caf\xC3\xA9", {"Caf\xC3\xA9"}, false, false},
        {"Cafe\xCC\x81 caf\xC3\xA9", {"Caf\xC3\xA9"}, false, false},  // NFC first: the term is composed
        {"\"Tosca\" \"TOSCA\" \"t\xC3\xB3sca\"", {"Tosca"}, true, false},
        // Full lower case: final sigma in context.
        {"\xCE\xA3\xCE\x91\xCE\xA3 \xCF\x83\xCE\xB1\xCF\x82", {"\xCE\xA3\xCE\x91\xCE\xA3"}, false, false},
        {"\xC4\xB0stanbul istanbul", {"\xC4\xB0stanbul"}, false, false},
        {"e-mail 2024", {"e", "mail", "2024"}, false, false},
        // CJK detection.
        {kTokyoTower, {kTokyoTower}, false, true},
        {"\xE3\x80\x8C\xE3\x80\x8D x", {"x"}, false, false},   // U+300C, U+300D: CJK punctuation only
        {"\xE1\x84\x80", {"\xE1\x84\x80"}, false, false},      // U+1100 Hangul Jamo is not CJK
        {"\xEF\xBD\xB6\xEF\xBE\x80", {"\xEF\xBD\xB6\xEF\xBE\x80"}, false, true},  // halfwidth katakana
        {"\xEF\xBC\xA1", {"\xEF\xBC\xA1"}, false, false},      // fullwidth A is not CJK
        {"\xF0\xA0\x80\x80", {"\xF0\xA0\x80\x80"}, false, true},  // U+20000
        {"\xEA\xB0\x80 x", {"\xEA\xB0\x80", "x"}, false, true},   // U+AC00 Hangul syllable
        {"x \"\xE4\xB8\x80\"", {"\xE4\xB8\x80"}, true, true},
        {"\"?\xE3\x80\x82\" x", {"x"}, false, false},          // an ideographic full stop is not CJK
        {"\"\xE4\xB8\x80?\" x", {"\xE4\xB8\x80"}, true, true},
        {"\"x\" \xE4\xB8\x80", {"x"}, true, true},              // ignored words still mark the query CJK
        // Ill-formed UTF-8 and controls separate words.
        {"a\xFF" "b\xC0\xAF" "c", {"a", "b", "c"}, false, false},
        {std::string("a\0b", 3), {"a", "b"}, false, false},
        {"\xED\xA0\x80x", {"x"}, false, false},  // an encoded surrogate
    };
    // clang-format on
    for (const Case& c : cases) {
        ParsedQuery q = qorv::parse_query(c.query);
        EXPECT_EQ(q.terms, c.terms) << c.query;
        EXPECT_EQ(q.all_terms, c.all) << c.query;
        EXPECT_EQ(q.cjk, c.cjk) << c.query;
    }
}

TEST(ParseQuery, UnclosedOpenersInBulkStayLinear) {
    // Fifty thousand openers with no closer: each one separates, and the parse ends at once.
    std::string query;
    for (int i = 0; i < 50000; ++i)
        query +=
            "\xC2\xAB"
            "w";
    ParsedQuery q = qorv::parse_query(query);
    EXPECT_EQ(q.terms, Terms{"w"});
    EXPECT_FALSE(q.all_terms);
}

TEST(WordRuns, Table) {
    // clang-format off
    const std::pair<std::string, Terms> cases[] = {
        {"", {}},
        {"e-mail", {"e", "mail"}},
        {"a\u0301b", {"a\u0301b"}},                  // a mark joins the run
        {"x\u00B2 \u2160", {"x\u00B2", "\u2160"}},    // No and Nl are word characters
        {"a_b", {"a", "b"}},                          // connector punctuation separates
        {"a\u200Db", {"a", "b"}},                     // a format character separates
        {"\U0001F600a\uE000b", {"a", "b"}},           // symbols and private use separate
        {"\u00DCBER", {"\u00DCBER"}},                  // no case change
        {"  a  ", {"a"}},
    };
    // clang-format on
    for (const auto& [text, runs] : cases)
        EXPECT_EQ(qorv::word_runs(text), runs) << text;
}

TEST(FoldKey, Table) {
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"Caf\u00E9", "cafe"},
        {"CAFE", "cafe"},
        {"cafe\u0301", "cafe"},
        {"\u00DCber", "uber"},
        {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma
        {"\u0130", "i"},                                // dotted capital I: NFD, mark removed
        {"\uFB01", "\uFB01"},                           // a compatibility ligature stays
        {"\u1E9E", "\u00DF"},                           // capital sharp s
        {"\u0915\u093E", "\u0915\u093E"},               // a spacing mark (Mc) is kept
    };
    // clang-format on
    for (const auto& [text, key] : cases)
        EXPECT_EQ(qorv::fold_key(text), key) << text;
}

TEST(FtsExpression, Table) {
    EXPECT_EQ(qorv::fts_expression(ParsedQuery{}), std::nullopt);
    EXPECT_EQ(qorv::fts_expression(ParsedQuery{{"Puccini", "Tosca"}, false, false}), "\"Puccini\" OR \"Tosca\"");
    EXPECT_EQ(qorv::fts_expression(ParsedQuery{{"Maria Callas", "Tosca"}, true, false}),
              "\"Maria Callas\" AND \"Tosca\"");
    EXPECT_EQ(qorv::fts_expression(ParsedQuery{{"a\"b", "\""}, false, false}), "\"a\"\"b\" OR \"\"\"\"");
    EXPECT_EQ(qorv::fts_expression(qorv::parse_query("NEAR(a b) OR c* col:d ^e")),
              "\"NEAR\" OR \"a\" OR \"b\" OR \"OR\" OR \"c\" OR \"col\" OR \"d\" OR \"e\"");
}

// ---------------------------------------------------------------------------------------------------------
// Strategies

std::vector<Frag> cjk_frags() {
    return {
        {1, std::string("Plain text on Tosca.")},
        {2, std::string("xyz ") + kTokyoTower + " def"},
        {3, std::string(kTokyo) + " only"},
        {4, std::string(kTokyoTower) + kTokyoTower + " ab " + kTokyo},
        {5, std::string("\xE6\x9D\xB1 \xE4\xBA\xAC")},
    };
}

TEST(LexicalStrategy, ChoiceByQueryAndTrigramTable) {
    testkit::TempDir dir;
    Reader with = open(write_doc(dir, "with.qorv", cjk_frags(), true));
    Reader without = open(write_doc(dir, "without.qorv", cjk_frags(), false));
    ASSERT_TRUE(with.has_trigram_index());
    ASSERT_FALSE(without.has_trigram_index());
    struct Case {
        std::string query;
        LexicalStrategy with_trigram;
        LexicalStrategy without_trigram;
    };
    const Case cases[] = {
        {"Tosca", LexicalStrategy::WordIndex, LexicalStrategy::WordIndex},
        {"ab", LexicalStrategy::WordIndex, LexicalStrategy::WordIndex},
        {kTokyo, LexicalStrategy::Substring, LexicalStrategy::Substring},
        {kTokyoTower, LexicalStrategy::Trigram, LexicalStrategy::Substring},
        {std::string(kTokyoTower) + " ab", LexicalStrategy::Substring, LexicalStrategy::Substring},
        {std::string(kTokyoTower) + " abc", LexicalStrategy::Trigram, LexicalStrategy::Substring},
        // A phrase counts its spaces: 2 CJK code points and a space make 3.
        {"\"\xE6\x9D\xB1 \xE4\xBA\xAC\"", LexicalStrategy::Trigram, LexicalStrategy::Substring},
    };
    for (const Case& c : cases) {
        ParsedQuery q = qorv::parse_query(c.query);
        EXPECT_EQ(qorv::lexical_strategy(with, q), c.with_trigram) << c.query;
        EXPECT_EQ(qorv::lexical_strategy(without, q), c.without_trigram) << c.query;
    }
}

TEST(LexicalRanked, EachStrategyEqualsItsStatement) {
    testkit::TempDir dir;
    const std::vector<Frag> frags = cjk_frags();
    Reader with = open(write_doc(dir, "with.qorv", frags, true));
    Reader without = open(write_doc(dir, "without.qorv", frags, false));

    // Trigram index: bm25 with default weights, negative scores.
    LexicalRanking tri = ranked(with, kTokyoTower);
    EXPECT_EQ(tri, run_oracle(with,
                              "SELECT rowid, bm25(fragments_fts_trigram) AS r FROM fragments_fts_trigram "
                              "WHERE fragments_fts_trigram MATCH ?1 ORDER BY r, rowid LIMIT ?2",
                              {std::string("\"") + kTokyoTower + "\""}, 20));
    ASSERT_EQ(tri.size(), 2u);
    EXPECT_LT(tri[0].score, 0);

    // Substring scan without the trigram table: counts of terms found.
    const Terms two = {kTokyoTower, "ab"};
    EXPECT_EQ(ranked(without, kTokyoTower), substring_oracle(frags, {kTokyoTower}, false, 20));
    EXPECT_EQ(ranked(with, std::string(kTokyoTower) + " ab"), substring_oracle(frags, two, false, 20));
    EXPECT_EQ(ranked(with, std::string(kTokyoTower) + " ab"), (LexicalRanking{{4, 2}, {2, 1}}));
    // Two phrases: both must occur.
    EXPECT_EQ(ranked(with, std::string("\"") + kTokyoTower + "\" \"ab\""), (LexicalRanking{{4, 2}}));
    // A phrase term keeps its single spaces; the scan is byte for byte.
    EXPECT_EQ(ranked(without, "\"\xE6\x9D\xB1 \xE4\xBA\xAC\""), (LexicalRanking{{5, 1}}));
    EXPECT_EQ(ranked(without, std::string(kTokyo) + " ABC"), (LexicalRanking{{2, 1}, {3, 1}, {4, 1}}));

    // The substring scan's statement, as the documented text, gives the same rows.
    EXPECT_EQ(ranked(without, std::string(kTokyo) + " abc"),
              run_oracle(without,
                         "SELECT n, h FROM (SELECT \"n\" AS n, ((instr(\"text\", ?1) > 0) + (instr(\"text\", ?2) > 0)) "
                         "AS h FROM \"fragments\") WHERE h > 0 ORDER BY h DESC, n LIMIT 20",
                         {kTokyo, "abc"}, std::nullopt));
}

TEST(LexicalRanked, WordIndexEqualsTheBareStatement) {
    testkit::TempDir dir;
    const std::vector<Frag> frags = {
        {1, "alpha beta gamma", "context alpha"},
        {2, "alpha alpha alpha beta"},
        {3, "gamma delta", "alpha beta"},
        {4, "Alpha beta", ""},
        {5, "alpha beta", ""},  // the same text as 4: equal scores, ordered by n
        {6, "\xC3\xA1lpha caf\xC3\xA9 beta"},
        {7, "nothing here"},
        {9, "beta"},
    };
    Reader reader = open(write_doc(dir, "words.qorv", frags, false));
    const std::pair<std::string, std::string> cases[] = {
        {"alpha", "\"alpha\""},
        {"alpha beta", "\"alpha\" OR \"beta\""},
        {"\"alpha beta\"", "\"alpha beta\""},
        {"\"alpha beta\" \"gamma\"", "\"alpha beta\" AND \"gamma\""},
        {"cafe ALPHA", "\"cafe\" OR \"ALPHA\""},
        {"zzz", "\"zzz\""},
    };
    for (const auto& [query, match] : cases) {
        LexicalRanking got = ranked(reader, query);
        EXPECT_EQ(got, word_oracle(reader, match, 20)) << query;
        for (std::size_t i = 1; i < got.size(); ++i) {
            EXPECT_TRUE(got[i - 1].score < got[i].score ||
                        (got[i - 1].score == got[i].score && got[i - 1].n < got[i].n))
                << query;
        }
    }
    LexicalRanking ab = ranked(reader, "alpha beta");
    ASSERT_FALSE(ab.empty());
    EXPECT_LT(ab[0].score, 0);
    auto pos4 = std::find_if(ab.begin(), ab.end(), [](const LexicalEntry& e) { return e.n == 4; });
    ASSERT_NE(pos4, ab.end());
    ASSERT_NE(pos4 + 1, ab.end());
    EXPECT_EQ((pos4 + 1)->n, 5);
    EXPECT_EQ((pos4 + 1)->score, pos4->score);

    // Limits: 0 gives nothing; anything above the largest signed value behaves like it.
    EXPECT_TRUE(ranked(reader, "alpha", 0).empty());
    EXPECT_EQ(ranked(reader, "alpha", 2), word_oracle(reader, "\"alpha\"", 2));
    EXPECT_EQ(ranked(reader, "alpha", std::numeric_limits<std::uint64_t>::max()),
              word_oracle(reader, "\"alpha\"", std::numeric_limits<std::int64_t>::max()));
}

TEST(LexicalRanked, SubstringLimits) {
    testkit::TempDir dir;
    const std::vector<Frag> frags = cjk_frags();
    Reader reader = open(write_doc(dir, "without.qorv", frags, false));
    EXPECT_TRUE(ranked(reader, kTokyo, 0).empty());
    EXPECT_EQ(ranked(reader, kTokyo, 1), substring_oracle(frags, {kTokyo}, false, 1));
    EXPECT_EQ(ranked(reader, kTokyo, std::numeric_limits<std::uint64_t>::max()),
              substring_oracle(frags, {kTokyo}, false, 100));
}

TEST(LexicalRanked, NoTermsRunsNoStatement) {
    testkit::TempDir dir;
    Reader reader = open(write_doc(dir, "a.qorv", cjk_frags(), false));
    for (const char* query : {"", "   ", "?!", "\"\"", "\xC2\xAB\xC2\xBB"}) {
        int run = statements_run(reader, [&] {
            auto r = qorv::lexical_ranked(reader, query, 20);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->empty());
        });
        EXPECT_EQ(run, 0) << query;
        auto hits = qorv::lexical_search(reader, query, 20);
        ASSERT_TRUE(hits);
        EXPECT_TRUE(hits->empty());
    }
    // The counter sees a query that has terms.
    EXPECT_GE(statements_run(reader, [&] { ASSERT_TRUE(qorv::lexical_ranked(reader, "Tosca", 20)); }), 1);
}

TEST(LexicalRanked, HostileQueriesStayTerms) {
    testkit::TempDir dir;
    const std::vector<Frag> frags = {
        {1, "alpha OR beta"}, {2, "near alpha"}, {3, "drop table fragments"}, {4, "col d e"}};
    Reader reader = open(write_doc(dir, "h.qorv", frags, false));
    // Each hostile text ranks exactly as its words as a plain OR query.
    const std::pair<std::string, std::string> cases[] = {
        {"alpha OR beta", "\"alpha\" OR \"OR\" OR \"beta\""},
        {"alpha AND NOT beta", "\"alpha\" OR \"AND\" OR \"NOT\" OR \"beta\""},
        {"NEAR(alpha beta, 2)", "\"NEAR\" OR \"alpha\" OR \"beta\" OR \"2\""},
        {"text:alpha ^near alpha*", "\"text\" OR \"alpha\" OR \"near\""},
        {"'); DROP TABLE fragments; --", "\"DROP\" OR \"TABLE\" OR \"fragments\""},
        {"\"alpha\"\"beta\"", "\"alpha\" AND \"beta\""},
        {std::string("alpha\0beta", 10), "\"alpha\" OR \"beta\""},
        {"alpha\xFF\xFE"
         "beta",
         "\"alpha\" OR \"beta\""},
        {"{col d} - e", "\"col\" OR \"d\" OR \"e\""},
    };
    for (const auto& [query, match] : cases)
        EXPECT_EQ(ranked(reader, query), word_oracle(reader, match, 20)) << query;
    // Nothing was changed.
    EXPECT_EQ(ranked(reader, "drop").size(), 1u);

    // A query keeps its first 256 distinct terms (after duplicates are dropped): "alpha" is the 256th and
    // ranks, "table" is the 300th and does not; two thousand terms cost no more.
    for (int total : {300, 2000}) {
        std::string many = "w0 W0";
        std::string match = "\"w0\"";
        for (int i = 1; i < total - 1; ++i) {
            std::string term = i == 255 ? std::string("alpha") : fmt::format("w{}", i);
            many += " " + term;
            if (i < 256)
                match += " OR \"" + term + "\"";
        }
        many += " table";
        auto parsed = qorv::parse_query(many);
        ASSERT_EQ(parsed.terms.size(), 256u);
        EXPECT_EQ(parsed.terms.back(), "alpha");
        EXPECT_EQ(ranked(reader, many), word_oracle(reader, match, 20)) << total;
        EXPECT_EQ(ranked(reader, many).size(), 2u) << total;
    }
}

// A CJK term of two code points per index (U+4E00 onwards, disjoint pairs).
std::string cjk_term(int i) {
    std::string out;
    for (char32_t c : {static_cast<char32_t>(0x4E00 + 2 * i), static_cast<char32_t>(0x4E01 + 2 * i)}) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

TEST(LexicalRanked, SubstringScanOfManyTerms) {
    // Fragments holding different subsets of the terms, so counts and ties vary.
    std::vector<Frag> frags;
    for (int f = 1; f <= 12; ++f) {
        std::string text = "x";
        for (int i = 0; i < 200; i += f)
            text += cjk_term(i) + " ";
        text += cjk_term(990 + f) + cjk_term(1999);
        frags.push_back({f, text});
    }
    frags.push_back({13, cjk_term(0) + cjk_term(5)});
    frags.push_back({14, cjk_term(0) + cjk_term(5)});
    testkit::TempDir dir;
    Reader reader = open(write_doc(dir, "many.qorv", frags, true));

    // Past 256 terms only the first 256 rank: the later ones (the fragments' own 990.. and 1999) are dropped.
    for (int count : {1, 2, 99, 100, 101, 256, 257, 300, 2000}) {
        Terms terms;
        std::string query, phrases;
        for (int i = 0; i < count; ++i) {
            if (i < 256)
                terms.push_back(cjk_term(i));
            query += cjk_term(i) + " ";
            phrases += "\"" + cjk_term(i) + "\" ";
        }
        EXPECT_EQ(ranked(reader, query, 50), substring_oracle(frags, terms, false, 50)) << count;
        EXPECT_EQ(ranked(reader, phrases, 50), substring_oracle(frags, terms, true, 50)) << count;
    }
    // More terms than the connection allows parameters: the terms travel as one array, same ranking.
    sqlite3_limit(reader.connection(), SQLITE_LIMIT_VARIABLE_NUMBER, 120);
    for (int count : {100, 120, 121, 300}) {
        Terms terms;
        std::string query, phrases;
        for (int i = 0; i < count; ++i) {
            if (i < 256)
                terms.push_back(cjk_term(i));
            query += cjk_term(i) + " ";
            phrases += "\"" + cjk_term(i) + "\" ";
        }
        EXPECT_EQ(ranked(reader, query, 50), substring_oracle(frags, terms, false, 50)) << count;
        EXPECT_EQ(ranked(reader, phrases, 50), substring_oracle(frags, terms, true, 50)) << count;
    }

    LexicalRanking pair = ranked(reader, cjk_term(0) + " " + cjk_term(5), 50);
    ASSERT_GE(pair.size(), 4u);
    EXPECT_EQ(LexicalRanking(pair.begin(), pair.begin() + 4), (LexicalRanking{{1, 2}, {5, 2}, {13, 2}, {14, 2}}));
}

// ---------------------------------------------------------------------------------------------------------
// Dialects, missing tables, fragment numbers

TEST(LexicalRanked, LegacyDocumentUsesItsWordIndex) {
    testkit::TempDir dir;
    std::string path = dir.file("legacy.qorv");
    testkit::make_sample_legacy4(path);
    Reader reader = open(path);
    ASSERT_EQ(reader.dialect(), qorv::Dialect::Legacy4);
    LexicalRanking got = ranked(reader, "segunda primera");
    EXPECT_EQ(got, run_oracle(reader,
                              "SELECT rowid, bm25(fragmentos_fts, 1.0, 0.5, 0.5, 1.0) AS r FROM fragmentos_fts "
                              "WHERE fragmentos_fts MATCH ?1 ORDER BY r, rowid LIMIT ?2",
                              {"\"segunda\" OR \"primera\""}, 20));
    EXPECT_EQ(got.size(), 2u);
    // CJK on a legacy file: substring scan through the Spanish names.
    EXPECT_TRUE(ranked(reader, kTokyo).empty());

    auto hits = qorv::lexical_search(reader, "Segunda", 20);
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, "fb");
    EXPECT_EQ((*hits)[0].anchor_uri.rfind("qorv:sha256-bb22", 0), 0u) << (*hits)[0].anchor_uri;

    auto numbers = qorv::fragment_numbers(reader);
    ASSERT_TRUE(numbers);
    std::sort(numbers->begin(), numbers->end());
    EXPECT_EQ(*numbers, (std::vector<std::pair<std::string, std::int64_t>>{{"fa", 1}, {"fb", 2}}));
}

TEST(LexicalRanked, MissingTables) {
    testkit::TempDir dir;
    std::string base = write_doc(dir, "base.qorv", cjk_frags(), false);

    // No word index: the statement's own error, no other strategy tried.
    std::string no_fts = dir.file("nofts.qorv");
    testkit::edit_copy(base, no_fts, "DROP TABLE fragments_fts;");
    Reader a = open(no_fts);
    auto err = qorv::lexical_ranked(a, "Tosca", 20);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind(), QorvError::Kind::Sqlite);
    EXPECT_NE(err.error().detail().find("fragments_fts"), std::string::npos) << err.error().detail();
    // A CJK query does not need it.
    EXPECT_EQ(ranked(a, kTokyo).size(), 3u);
    EXPECT_FALSE(qorv::lexical_search(a, "Tosca", 20));

    // No fragments table: the scan and the number list are empty.
    std::string no_frag = dir.file("nofrag.qorv");
    testkit::edit_copy(base, no_frag, "DROP TABLE fragments_fts; DROP TABLE fragments;");
    Reader b = open(no_frag);
    EXPECT_TRUE(ranked(b, kTokyo).empty());
    auto numbers = qorv::fragment_numbers(b);
    ASSERT_TRUE(numbers);
    EXPECT_TRUE(numbers->empty());
}

TEST(FragmentNumbers, EveryRowAndTypeErrors) {
    testkit::TempDir dir;
    Reader reader = open(write_doc(dir, "a.qorv", cjk_frags(), false));
    auto numbers = qorv::fragment_numbers(reader);
    ASSERT_TRUE(numbers);
    std::sort(numbers->begin(), numbers->end());
    EXPECT_EQ(*numbers, (std::vector<std::pair<std::string, std::int64_t>>{
                            {"f1", 1}, {"f2", 2}, {"f3", 3}, {"f4", 4}, {"f5", 5}}));

    // A legacy file's untyped columns may hold an id that is not text.
    std::string path = dir.file("legacy.qorv");
    testkit::make_db(path, std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4) +
                               "INSERT INTO fragmentos VALUES (3, 42, 'd4', 'a', 3, 'x', '', NULL, '{}', NULL, NULL);");
    Reader legacy = open(path);
    auto bad = qorv::fragment_numbers(legacy);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), QorvError::Kind::Sqlite);
}

// ---------------------------------------------------------------------------------------------------------
// Lexical-only search

TEST(LexicalSearch, HitsInRankOrderSkippingMissingRows) {
    testkit::TempDir dir;
    const std::vector<Frag> frags = {{1, "alpha beta"}, {2, "alpha alpha"}, {3, "alpha"}, {4, "beta"}};
    std::string base = write_doc(dir, "a.qorv", frags, false);
    Reader full = open(base);
    LexicalRanking rank = ranked(full, "alpha beta");
    ASSERT_EQ(rank.size(), 4u);

    // The index still lists fragment 2, whose row is gone: its hit is skipped.
    std::string gapped = dir.file("gap.qorv");
    testkit::edit_copy(base, gapped, "DELETE FROM fragments WHERE n = 2;");
    Reader reader = open(gapped);
    LexicalRanking rank_gap = ranked(reader, "alpha beta");
    ASSERT_EQ(rank_gap, rank);
    auto hits = qorv::lexical_search(reader, "alpha beta", 20);
    ASSERT_TRUE(hits) << hits.error().to_string();
    std::vector<std::string> ids;
    for (const qorv::Hit& h : *hits) {
        ids.push_back(h.id);
        EXPECT_EQ(h.via, Terms{"lexical"});
        EXPECT_EQ(h.target, qorv::Target::Fragment);
    }
    std::vector<std::string> expected;
    for (const LexicalEntry& e : rank) {
        if (e.n != 2)
            expected.push_back(fmt::format("f{}", e.n));
    }
    EXPECT_EQ(ids, expected);
    ASSERT_FALSE(hits->empty());
    const qorv::Hit& first = (*hits)[0];
    EXPECT_EQ(first.score, rank[0].score);
    std::int64_t n = rank[0].n;
    EXPECT_EQ(first.anchor_uri, fmt::format("qorv:sha256-ab12cd#p={}&f={}", n, n));
    EXPECT_EQ(first.anchor, Json::object({{"type", "page"}, {"physical", n}, {"printed", fmt::format("{}", n)}}));

    // The limit is the statement's.
    auto one = qorv::lexical_search(reader, "alpha beta", 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);

    // Substring scores are counts.
    auto cjk = qorv::lexical_search(open(write_doc(dir, "c.qorv", cjk_frags(), false)), kTokyo, 20);
    ASSERT_TRUE(cjk);
    ASSERT_EQ(cjk->size(), 3u);
    EXPECT_EQ((*cjk)[0].score, 1.0);
}

}  // namespace
