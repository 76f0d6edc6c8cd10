// Tests of hybrid search: fused scores and their order, the candidate pool, vector ids without a fragment,
// one-sided results, the order in which errors are reported, and the limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qorv/reader.hpp"
#include "qorv/search_hybrid.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Hit;
using qorv::Json;
using qorv::QorvError;
using qorv::Reader;
using qorv::Target;

using Ids = std::vector<std::string>;
using Via = std::vector<std::string>;

// A writer document with fragments f1..f<texts.size()> (n = number) holding the given texts, and a
// one-dimensional normalized space "s" whose vectors have the given values (the similarity to the query
// vector {1} is the value itself, so the vector ranking is by value descending).
Reader make_doc(const std::vector<std::string>& texts, const std::vector<std::pair<std::string, float>>& vectors) {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w) << w.error().to_string();
    EXPECT_TRUE(w->set_document(testkit::document_record("d", "cd34")));
    qorv::Unit u;
    u.id = "u1";
    u.document = "d";
    u.ord = 1;
    u.anchor = Json::object({{"type", "page"}, {"physical", 1}});
    u.reader = "ocr";
    EXPECT_TRUE(w->add_unit(u));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        qorv::Fragment f;
        f.n = static_cast<std::int64_t>(i + 1);
        f.id = fmt::format("f{}", i + 1);
        f.document = "d";
        f.unit = "u1";
        f.ord = f.n;
        f.text = texts[i];
        f.anchor = Json::object({{"type", "page"}, {"physical", 1}});
        EXPECT_TRUE(w->add_fragment(f));
    }
    qorv::Space space = qorv::Space::make("p", "m", 1);
    space.id = "s";
    EXPECT_TRUE(w->put_space(space));
    for (const auto& [id, value] : vectors) {
        const std::vector<float> v = {value};
        auto added = w->add_vector(Target::Fragment, id, "s", v);
        EXPECT_TRUE(added) << added.error().to_string();
    }
    auto image = w->finish();
    EXPECT_TRUE(image) << image.error().to_string();
    auto r = Reader::from_bytes(*image, qorv::ReaderOptions{});
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
}

std::vector<Hit> search(const Reader& reader, const std::string& query, std::uint64_t limit,
                        const std::string& space = "s") {
    const std::vector<float> qv = {1};
    auto hits = qorv::hybrid_search(reader, query, qv, space, limit);
    EXPECT_TRUE(hits) << hits.error().to_string();
    return hits ? *hits : std::vector<Hit>{};
}

Ids ids_of(const std::vector<Hit>& hits) {
    Ids out;
    for (const Hit& h : hits) out.push_back(h.id);
    return out;
}

// Five fragments of two words each, all holding "comun", so the lexical ranking of "comun" is f1..f5.
const std::vector<std::string> kFive = {"comun alfa", "comun unico", "comun beta", "comun gamma", "comun delta"};

TEST(HybridSearch, FusedScoresViaAndOrder) {
    // Vector order: ghost (no fragment), f5, f4, f2, f1, f3.
    Reader reader = make_doc(kFive, {{"f1", 0.1f}, {"f2", 0.7f}, {"f3", 0.05f}, {"f4", 0.8f}, {"f5", 0.9f},
                                     {"ghost", 0.95f}});

    // "unico" is lexical place 1 for f2, whose vector place is 4 (the ghost holds place 1).
    std::vector<Hit> hits = search(reader, "unico", 10);
    ASSERT_EQ(ids_of(hits), (Ids{"f2", "f5", "f4", "f1", "f3"}));
    EXPECT_EQ(hits[0].score, 1.0 / 11 + 1.0 / 14);
    EXPECT_EQ(hits[0].via, (Via{"lexical", "vector"}));
    EXPECT_EQ(hits[1].score, 1.0 / 12);
    EXPECT_EQ(hits[1].via, (Via{"vector"}));
    EXPECT_EQ(hits[4].score, 1.0 / 16);
    EXPECT_EQ(hits[0].target, Target::Fragment);
    EXPECT_EQ(hits[0].anchor_uri.rfind("qorv:sha256-cd34", 0), 0u) << hits[0].anchor_uri;

    // A query without word characters: the vector ranking alone, 1/(p + 10), the ghost keeping place 1.
    hits = search(reader, "?!", 10);
    ASSERT_EQ(ids_of(hits), (Ids{"f5", "f4", "f2", "f1", "f3"}));
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].score, 1.0 / static_cast<double>(i + 12));
        EXPECT_EQ(hits[i].via, (Via{"vector"}));
    }
}

TEST(HybridSearch, LexicalOneAndVectorThreeScoreOneEleventhPlusOneThirteenth) {
    Reader reader = make_doc(kFive, {{"f1", 0.1f}, {"f2", 0.7f}, {"f3", 0.05f}, {"f4", 0.8f}, {"f5", 0.9f}});
    std::vector<Hit> hits = search(reader, "unico", 10);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].id, "f2");
    EXPECT_EQ(hits[0].score, 1.0 / 11 + 1.0 / 13);
    EXPECT_EQ(hits[0].via, (Via{"lexical", "vector"}));
}

TEST(HybridSearch, EqualFusedScoresAreOrderedByN) {
    // Lexical f1..f5; vector f2, f1, f3, f4, f5: f1 and f2 both score 1/11 + 1/12.
    Reader reader = make_doc(kFive, {{"f1", 0.8f}, {"f2", 0.9f}, {"f3", 0.7f}, {"f4", 0.6f}, {"f5", 0.5f}});
    std::vector<Hit> hits = search(reader, "comun", 10);
    ASSERT_EQ(ids_of(hits), (Ids{"f1", "f2", "f3", "f4", "f5"}));
    EXPECT_EQ(hits[0].score, hits[1].score);
}

TEST(HybridSearch, OneSidedResults) {
    // No vectors for the space: the lexical ranking alone.
    Reader lexical_only = make_doc(kFive, {});
    std::vector<Hit> hits = search(lexical_only, "unico", 10);
    ASSERT_EQ(ids_of(hits), (Ids{"f2"}));
    EXPECT_EQ(hits[0].score, 1.0 / 11);
    EXPECT_EQ(hits[0].via, (Via{"lexical"}));
    // Vectors only for ids that are not fragments: vector contributions are dropped.
    Reader ghosts = make_doc(kFive, {{"x", 1}, {"y", 0.5f}});
    EXPECT_EQ(ids_of(search(ghosts, "alfa", 10)), (Ids{"f1"}));
    EXPECT_TRUE(search(ghosts, "?", 10).empty());
}

TEST(HybridSearch, CandidatePool) {
    // 100 fragments matching alike (lexical order f1..f100); vector order f100..f1.
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, float>> vectors;
    for (int n = 1; n <= 100; ++n) {
        texts.push_back(fmt::format("comun w{}", n));
        vectors.emplace_back(fmt::format("f{}", n), static_cast<float>(n) / 100.0f);
    }
    Reader reader = make_doc(texts, vectors);

    // limit 10: each ranking gives 50 candidates, so no fragment is in both.
    std::vector<Hit> hits = search(reader, "comun", 10);
    ASSERT_EQ(ids_of(hits), (Ids{"f1", "f100", "f2", "f99", "f3", "f98", "f4", "f97", "f5", "f96"}));
    EXPECT_EQ(hits[0].score, 1.0 / 11);
    EXPECT_EQ(hits[0].via, (Via{"lexical"}));
    EXPECT_EQ(hits[1].via, (Via{"vector"}));

    // limit 80: the pool is 80; f21 is at vector place 80 (both), f1 at vector place 100 (lexical only).
    hits = search(reader, "comun", 80);
    ASSERT_EQ(hits.size(), 80u);
    EXPECT_EQ(hits[0].id, "f1");
    EXPECT_EQ(hits[0].via, (Via{"lexical"}));
    bool found = false;
    for (const Hit& h : hits) {
        if (h.id == "f21") {
            found = true;
            EXPECT_EQ(h.via, (Via{"lexical", "vector"}));
            EXPECT_EQ(h.score, 1.0 / 31 + 1.0 / 90);
        }
    }
    EXPECT_TRUE(found);
}

TEST(HybridSearch, ErrorsInStepOrderAndLimitZero) {
    Reader reader = make_doc(kFive, {{"f1", 0.5f}});
    const std::vector<float> qv = {1};
    const std::vector<float> too_long = {1, 2};
    struct Case {
        std::string name;
        std::string query;
        std::vector<float> vector;
        std::string space;
        std::uint64_t limit;
        std::string message;  // empty: no error, no hits
    } cases[] = {
        {"unknown space even with lexical hits", "comun", qv, "nope", 10, "vector error: unknown space `nope`"},
        {"query vector of the wrong length", "comun", too_long, "s", 10,
         "vector error: query has 2 dimensions, space `s` has 1"},
        {"limit 0 still reports errors", "comun", qv, "nope", 0, "vector error: unknown space `nope`"},
        {"limit 0 gives no hits", "comun", qv, "s", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = qorv::hybrid_search(reader, c.query, c.vector, c.space, c.limit);
        if (c.message.empty()) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_TRUE(got->empty());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.message);
        }
    }

    // The lexical ranking's error comes first: a document without a word index fails with the SQLite error
    // although the space is unknown too; a query without terms runs no SQL and meets the space error.
    auto bare = Reader::from_bytes(
        testkit::db_bytes("PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
                          "CREATE TABLE qorv_meta (key TEXT, value TEXT);"),
        qorv::ReaderOptions{});
    ASSERT_TRUE(bare) << bare.error().to_string();
    auto lexical_first = qorv::hybrid_search(*bare, "comun", qv, "nope", 10);
    ASSERT_FALSE(lexical_first);
    EXPECT_EQ(lexical_first.error().kind(), QorvError::Kind::Sqlite);
    auto no_terms = qorv::hybrid_search(*bare, "...", qv, "nope", 10);
    ASSERT_FALSE(no_terms);
    EXPECT_EQ(no_terms.error().to_string(), "vector error: unknown space `nope`");
}

}  // namespace
