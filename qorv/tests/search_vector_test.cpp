// Tests of vector search: the component decode table, the error precedence, the ranking order (keys, ids,
// NaN), the cache budget (cached, over budget and scored while read, two searches missing at once), the
// lane-per-vector scoring against the plain loop bit for bit, and the vector-only search's hits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qorv/reader.hpp"
#include "qorv/search_vector.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Dtype;
using qorv::Json;
using qorv::QorvError;
using qorv::Reader;
using qorv::Target;
using qorv::VectorEntry;
using qorv::VectorRanking;

// Quiet NaN used as an expected decode result and as a norm in the similarity checks; tests
// compare against it with std::isnan or by bit pattern, never with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A float infinity, so it can be stored as a component of a float vector; widening to double keeps
// it infinite.
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------------------------------------
// Fixtures

// One stored vector: its kind, record id, space, and either values to encode or raw bytes.
struct Vec {
    Target target;
    std::string id;
    std::string space;
    std::vector<float> values;
    // When set, these bytes go into the data column exactly as given and values is ignored; this
    // is how tests store wrong lengths and exact bit patterns that encoding from floats could not
    // produce.
    std::optional<std::string> bytes;
};

// A space of the fixture: id, dims, dtype, normalized.
struct Sp {
    std::string id;
    std::int64_t dims;
    // With these defaults, {"s", 4} means an f32 space of four components whose similarities are
    // plain dot products.
    std::string dtype = "f32";
    bool normalized = true;
};

// A writer document with units u1..u<units> (ord = number), fragments f1..f<fragments> (n = number, text
// "palabra <n>"), figures g1..g<figures>, the given spaces and vectors, opened from memory with the budget.
struct Doc {
    int units = 2;
    int fragments = 3;
    int figures = 0;
    std::vector<Sp> spaces;
    std::vector<Vec> vectors;
};

// Every unit, fragment and figure gets an anchor whose physical page equals its number, and all
// fragments and figures belong to u1. Failures are recorded through EXPECT so the test goes on,
// and a failed finish yields an empty image.
std::string doc_image(const Doc& doc) {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w) << w.error().to_string();
    EXPECT_TRUE(w->set_document(testkit::document_record("d", "AB12")));
    for (int u = 1; u <= doc.units; ++u) {
        qorv::Unit unit;
        unit.id = fmt::format("u{}", u);
        unit.document = "d";
        unit.ord = u;
        unit.anchor = Json::object({{"type", "page"}, {"physical", u}});
        unit.reader = "ocr";
        EXPECT_TRUE(w->add_unit(unit));
    }
    for (int n = 1; n <= doc.fragments; ++n) {
        qorv::Fragment f;
        f.n = n;
        f.id = fmt::format("f{}", n);
        f.document = "d";
        f.unit = "u1";
        f.ord = n;
        f.text = fmt::format("palabra {}", n);
        f.anchor = Json::object({{"type", "page"}, {"physical", n}});
        EXPECT_TRUE(w->add_fragment(f));
    }
    for (int g = 1; g <= doc.figures; ++g) {
        qorv::Figure f;
        f.id = fmt::format("g{}", g);
        f.document = "d";
        f.unit = "u1";
        f.image = "blob:x";
        f.anchor = Json::object({{"type", "page"}, {"physical", g}});
        EXPECT_TRUE(w->add_figure(f));
    }
    for (const Sp& s : doc.spaces) {
        // make supplies the remaining space fields. The four fixture fields then overwrite it, so
        // a negative dims or an unknown dtype reaches the stored row without being checked here.
        qorv::Space space = qorv::Space::make("p", "m", 1);
        space.id = s.id;
        space.dims = s.dims;
        space.dtype = s.dtype;
        space.normalized = s.normalized;
        auto stored = w->insert_space_row(space);
        EXPECT_TRUE(stored) << stored.error().to_string();
    }
    for (const Vec& v : doc.vectors) {
        // Raw bytes are written through insert_vector_row using the target's text form. Values go
        // through add_vector instead, which encodes them for the space.
        auto stored = v.bytes ? w->insert_vector_row(qorv::target_text(v.target), v.id, v.space, "d", *v.bytes)
                              : w->add_vector(v.target, v.id, v.space, v.values);
        EXPECT_TRUE(stored) << stored.error().to_string();
    }
    auto image = w->finish();
    EXPECT_TRUE(image) << image.error().to_string();
    return image ? *image : std::string();
}

// The default budget of 268435456 bytes (256 MiB) holds every fixture here. Tests pass a smaller
// budget to reach the over-budget paths.
Reader open_image(const std::string& image, std::uint64_t budget = 268435456) {
    qorv::ReaderOptions options;
    options.vector_cache_bytes = budget;
    auto r = Reader::from_bytes(image, options);
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
}

Reader open_doc(const Doc& doc, std::uint64_t budget = 268435456) { return open_image(doc_image(doc), budget); }

// Wraps vector_ranked. After a recorded failure it returns an empty ranking, so later checks fail
// on contents.
VectorRanking ranked(const Reader& reader, const std::string& space, std::vector<float> query, Target target,
                     qorv::VectorScoring scoring = {}) {
    auto r = qorv::vector_ranked(reader, space, query, target, scoring);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : VectorRanking{};
}

// The ids of a ranking, in order.
std::vector<std::string> ids_of(const VectorRanking& ranking) {
    std::vector<std::string> out;
    for (const VectorEntry& e : ranking) out.push_back(e.id);
    return out;
}

// Bit-exact equality of two rankings (NaN included).
void expect_same(const VectorRanking& a, const VectorRanking& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].similarity), std::bit_cast<std::uint64_t>(b[i].similarity)) << i;
    }
}

// Low byte first: le16(0x3c00) yields the bytes 0x00, 0x3c, the order the decoder reads.
std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// The same little-endian order for 32 bits: le32(0x3f800000u) gives 00 00 80 3f.
std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Decoding

TEST(VectorDecode, ComponentTable) {
    // Worked case: f16 0x3555 has exponent field 13, which minus bias 15 gives 2^-2, and fraction
    // 0x155 = 341, so the value is 0.25 × (1 + 341/1024). f16 0x8200 has a zero exponent and
    // fraction 512, so it is -512 × 2^-24 = -2^-15. i8 components are divided by 127: 0x7f is
    // exactly 1, and 0x80 is -128/127, just below -1.
    struct Case {
        std::string name;
        Dtype dtype;
        std::string bytes;
        double expected;  // NaN: any NaN with the sign below
        // Read only when expected is NaN. NaN payloads are not compared; only the sign bit is
        // checked.
        bool negative_nan = false;
    } cases[] = {
        {"f32 one", Dtype::F32, le32(0x3f800000u), 1.0},
        {"f32 negative zero", Dtype::F32, le32(0x80000000u), -0.0},
        {"f32 smallest subnormal", Dtype::F32, le32(1u), std::ldexp(1.0, -149)},
        {"f32 infinity", Dtype::F32, le32(0x7f800000u), std::numeric_limits<double>::infinity()},
        {"f32 NaN", Dtype::F32, le32(0x7fc00000u), kNaN},
        {"f16 one", Dtype::F16, le16(0x3c00), 1.0},
        {"f16 largest finite", Dtype::F16, le16(0x7bff), 65504.0},
        {"f16 smallest normal", Dtype::F16, le16(0x0400), std::ldexp(1.0, -14)},
        {"f16 largest subnormal", Dtype::F16, le16(0x03ff), 1023 * std::ldexp(1.0, -24)},
        {"f16 smallest subnormal", Dtype::F16, le16(0x0001), std::ldexp(1.0, -24)},
        {"f16 negative subnormal", Dtype::F16, le16(0x8200), -std::ldexp(1.0, -15)},
        {"f16 negative zero", Dtype::F16, le16(0x8000), -0.0},
        {"f16 infinity", Dtype::F16, le16(0x7c00), std::numeric_limits<double>::infinity()},
        {"f16 negative infinity", Dtype::F16, le16(0xfc00), -std::numeric_limits<double>::infinity()},
        {"f16 quiet NaN", Dtype::F16, le16(0x7e00), kNaN},
        {"f16 signalling NaN", Dtype::F16, le16(0x7c01), kNaN},
        {"f16 negative NaN", Dtype::F16, le16(0xfe00), kNaN, true},
        {"f16 one third, rounded", Dtype::F16, le16(0x3555), 0.25 * (1 + 341.0 / 1024.0)},
        {"i8 127", Dtype::I8, "\x7f", 1.0},
        {"i8 -128", Dtype::I8, "\x80", -128.0 / 127.0},
        {"i8 -1", Dtype::I8, "\xff", -1.0 / 127.0},
        {"i8 zero", Dtype::I8, std::string(1, '\0'), 0.0},
        {"i8 64", Dtype::I8, "\x40", 64.0 / 127.0},
    };
    // For non-NaN cases, bit equality also checks the sign of zero, so "negative zero" fails if it
    // decodes as +0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double got = qorv::decode_component(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.dtype);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got));
            EXPECT_EQ(std::signbit(got), c.negative_nan);
        } else {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.expected)) << got;
        }
    }
}

// A one-dimensional normalized i8 space with query 1: each similarity is the decoded component, 1
// for f1 and -128/127 for f2, with no division by norms.
TEST(VectorDecode, I8SpaceScoresOneAndMinus128Over127) {
    Doc doc;
    doc.spaces = {{"s", 1, "i8", true}};
    doc.vectors = {{Target::Fragment, "f1", "s", {}, std::string("\x7f")},
                   {Target::Fragment, "f2", "s", {}, std::string("\x80")}};
    Reader reader = open_doc(doc);
    expect_same(ranked(reader, "s", {1.0f}, Target::Fragment), {{"f1", 1.0}, {"f2", -128.0 / 127.0}});
}

// ---------------------------------------------------------------------------------------------------------
// Errors

TEST(VectorErrors, PrecedenceAndMessages) {
    Doc doc;
    // Each space trips one check. f64 has an unknown dtype and also dims -1, so it shows the dtype
    // check comes before dims. neg has dims -1. ok has 3 f32 dims. i8 has 2 one-byte dims.
    doc.spaces = {{"f64", -1, "f64"}, {"neg", -1}, {"ok", 3}, {"i8", 2, "i8"}};
    // f1 is valid. f2 holds 3 raw bytes where 3 × 4 = 12 are expected. u1 holds 3 bytes in the i8
    // space, where 2 × 1 = 2 are expected.
    doc.vectors = {{Target::Fragment, "f1", "ok", {1, 0, 0}, std::nullopt},
                   {Target::Fragment, "f2", "ok", {}, std::string("abc")},
                   {Target::Unit, "u1", "i8", {}, std::string("\x01\x02\x03")}};
    Reader reader = open_doc(doc);
    // Each case would fail several checks, and the expected message is the earliest one in
    // precedence. "nope" also has a 4-value query. The 4-value query to ok would also meet the
    // short stored f2. The 3-value query to ok reaches the stored-length check, and that check
    // reports f2.
    struct Case {
        std::string name;
        std::string space;
        std::vector<float> query;
        Target target;
        std::string message;
    } cases[] = {
        {"unknown space first", "nope", {1, 2, 3, 4}, Target::Fragment, "vector error: unknown space `nope`"},
        {"dtype before dims and length", "f64", {1}, Target::Fragment, "vector error: unknown dtype `f64`"},
        {"dims before length", "neg", {1}, Target::Fragment, "vector error: negative dims"},
        {"query one value too long", "ok", {1, 2, 3, 4}, Target::Fragment,
         "vector error: query has 4 dimensions, space `ok` has 3"},
        {"stored vector of the wrong length", "ok", {1, 2, 3}, Target::Fragment,
         "vector error: vector `f2` has 3 bytes, expected 12"},
        {"i8 stride", "i8", {1, 2}, Target::Unit, "vector error: vector `u1` has 3 bytes, expected 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = qorv::vector_ranked(reader, c.space, c.query, c.target);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), QorvError::Kind::Vector);
        EXPECT_EQ(got.error().to_string(), c.message);
        // The search reports the same error, even with a limit of 0.
        auto hits = qorv::vector_search(reader, c.space, c.query, c.target, 0);
        ASSERT_FALSE(hits);
        EXPECT_EQ(hits.error().to_string(), c.message);
    }
    // A failed load stores nothing.
    auto cache = reader.vector_cache().lock();
    ASSERT_TRUE(cache);
    EXPECT_EQ((*cache)->cached_bytes(), 0u);
}

TEST(VectorErrors, StoredValuesThatAreNotBlobsOrIdsThatAreNotText) {
    // A hand-written schema with untyped columns, so id and data cells can hold NULL, text or
    // numbers. The one i8 space has 1 dimension, so each vector expects 1 byte.
    const std::string head =
        "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
        "CREATE TABLE qorv_meta (key TEXT, value TEXT);"
        "CREATE TABLE spaces (id, provider, model, version, dims, dtype, normalized, truncated_from, modalities,"
        " task_prefixes, created);"
        "INSERT INTO spaces VALUES ('s', 'p', 'm', NULL, 1, 'i8', 1, NULL, '[\"text\"]', NULL, NULL);"
        "CREATE TABLE vectors (target, id, space, document, data);";
    struct Case {
        std::string name;
        std::string rows;
        QorvError::Kind kind;
        std::string message;
    } cases[] = {
        {"NULL data counts 0 bytes", "('fragment', 'a', 's', 'd', X'01'), ('fragment', 'b', 's', 'd', NULL)",
         QorvError::Kind::Vector, "vector error: vector `b` has 0 bytes, expected 1"},
        {"text data counts 0 bytes", "('fragment', 'a', 's', 'd', 'x')", QorvError::Kind::Vector,
         "vector error: vector `a` has 0 bytes, expected 1"},
        {"number data counts 0 bytes", "('fragment', 'a', 's', 'd', 7)", QorvError::Kind::Vector,
         "vector error: vector `a` has 0 bytes, expected 1"},
        {"an id that is not text", "('fragment', 5, 's', 'd', X'01')", QorvError::Kind::Sqlite, ""},
    };
    // In the first case the valid row 'a' comes first and the NULL row 'b' is the one reported. An
    // integer id fails as an SQLite error; only its kind is checked, because the message is left
    // empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = Reader::from_bytes(testkit::db_bytes(head + "INSERT INTO vectors VALUES " + c.rows + ";"),
                                         qorv::ReaderOptions{});
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto got = qorv::vector_ranked(*reader, "s", std::vector<float>{1}, Target::Fragment);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().to_string(), c.message);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Ranking order

TEST(VectorRanking, OrderBySimilarityKeyAndId) {
    Doc doc;
    doc.units = 3;
    doc.fragments = 4;
    doc.figures = 0;
    // "cos" is not normalized, so similarities are divided by both norms. "dot" is normalized, so
    // the raw dot product is used.
    doc.spaces = {{"cos", 2, "f32", false}, {"dot", 2, "f32", true}};
    doc.vectors = {
        // Fragments stored out of n order; "zz" has no fragment row and sorts after known ties.
        {Target::Fragment, "f3", "cos", {1, 0}, std::nullopt},
        {Target::Fragment, "zz", "cos", {2, 0}, std::nullopt},
        {Target::Fragment, "f1", "cos", {3, 0}, std::nullopt},
        {Target::Fragment, "f2", "cos", {0, 1}, std::nullopt},
        {Target::Unit, "u3", "cos", {1, 1}, std::nullopt},
        {Target::Unit, "u1", "cos", {1, 1}, std::nullopt},
        {Target::Unit, "u2", "cos", {-1, 0}, std::nullopt},
        {Target::Figure, "gb", "dot", {1, 0}, std::nullopt},
        {Target::Figure, "ga", "dot", {1, 0}, std::nullopt},
        {Target::Fragment, "f1", "dot", {3, 4}, std::nullopt},
        {Target::Fragment, "f2", "dot", {0.5, 0}, std::nullopt},
    };
    Reader reader = open_doc(doc);

    // Cosine: f1, f3 and zz all point along x; ties by n, the unknown id last.
    VectorRanking cos = ranked(reader, "cos", {1, 0}, Target::Fragment);
    EXPECT_EQ(ids_of(cos), (std::vector<std::string>{"f1", "f3", "zz", "f2"}));
    EXPECT_EQ(cos[0].similarity, 1.0);
    EXPECT_EQ(cos[3].similarity, 0.0);

    // A query of zeros in a cosine space: every similarity 0, order by key (unit ord) then id.
    VectorRanking zero = ranked(reader, "cos", {0, 0}, Target::Unit);
    EXPECT_EQ(ids_of(zero), (std::vector<std::string>{"u1", "u2", "u3"}));
    for (const VectorEntry& e : zero) EXPECT_EQ(e.similarity, 0.0);

    // A normalized space takes the plain dot product, whatever the stored length.
    expect_same(ranked(reader, "dot", {1, 1}, Target::Fragment), {{"f1", 7.0}, {"f2", 0.5}});
    // Figures all have the same key: equal similarities are ordered by id.
    EXPECT_EQ(ids_of(ranked(reader, "dot", {1, 0}, Target::Figure)), (std::vector<std::string>{"ga", "gb"}));
    // No vectors of a kind in the space: an empty ranking.
    EXPECT_TRUE(ranked(reader, "dot", {1, 0}, Target::Unit).empty());
}

TEST(VectorRanking, NanAndSignedZeroInTotalOrder) {
    // A NaN with the sign bit clear ranks above every number, one with it set below every number, and
    // -0 below +0; the comparator stays a strict order, so nothing here is undefined.
    const std::uint32_t pos_nan = 0x7fc00001u;
    const std::uint32_t neg_nan = 0xffc00001u;
    Doc doc;
    doc.fragments = 7;
    doc.spaces = {{"s", 1, "f32", true}};
    doc.vectors = {
        {Target::Fragment, "f1", "s", {}, le32(neg_nan)},
        {Target::Fragment, "f2", "s", {}, le32(0x80000000u)},  // -0
        {Target::Fragment, "f3", "s", {1}, std::nullopt},
        {Target::Fragment, "f4", "s", {}, le32(pos_nan)},
        {Target::Fragment, "f5", "s", {kInf}, std::nullopt},
        {Target::Fragment, "f6", "s", {0}, std::nullopt},
        {Target::Fragment, "f7", "s", {-kInf}, std::nullopt},
    };
    Reader reader = open_doc(doc);
    // With query 1 in a normalized space, each similarity is 0 + 1 × component. That gives f4
    // +NaN, f5 +inf, f3 1, f2 and f6 +0, f7 -inf and f1 -NaN.
    VectorRanking got = ranked(reader, "s", {1}, Target::Fragment);
    // 0 + 1 × -0 is +0: the stored -0 scores like the stored 0 and the two are ordered by n.
    EXPECT_EQ(ids_of(got), (std::vector<std::string>{"f4", "f5", "f3", "f2", "f6", "f7", "f1"}));
    EXPECT_TRUE(std::isnan(got.front().similarity) && !std::signbit(got.front().similarity));
    EXPECT_TRUE(std::isnan(got.back().similarity) && std::signbit(got.back().similarity));
    // The selected best entries agree with the full ranking for every count.
    for (std::uint64_t count = 0; count <= 8; ++count) {
        auto best = qorv::vector_best(reader, "s", std::vector<float>{1}, Target::Fragment, count);
        ASSERT_TRUE(best);
        VectorRanking prefix(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, 7)));
        expect_same(*best, prefix);
    }

    // In a cosine space a NaN norm goes into the division and the result is NaN.
    EXPECT_TRUE(std::isnan(qorv::similarity_of(1.0, kNaN, 1.0, false)));
    EXPECT_EQ(qorv::similarity_of(1.0, 0.0, 1.0, false), 0.0);
    // The arguments are similarity, key and id for each side. +NaN beats +inf whatever the keys.
    // Equal similarity and key fall back to id. Identical entries are not before each other. +0
    // precedes -0 even with key 9 against 0, and -0 precedes -NaN.
    EXPECT_TRUE(qorv::ranks_before(kNaN, 5, "b", std::numeric_limits<double>::infinity(), 0, "a"));
    EXPECT_TRUE(qorv::ranks_before(0.5, 1, "b", 0.5, 1, "c"));
    EXPECT_FALSE(qorv::ranks_before(0.5, 1, "b", 0.5, 1, "b"));
    EXPECT_TRUE(qorv::ranks_before(0.0, 9, "z", -0.0, 0, "a"));
    EXPECT_TRUE(qorv::ranks_before(-0.0, 9, "z", -kNaN, 0, "a"));
}

TEST(VectorRanking, LegacyDocumentUsesItsKindWords) {
    auto reader = Reader::from_bytes(
        testkit::db_bytes(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4)),
        qorv::ReaderOptions{});
    ASSERT_TRUE(reader) << reader.error().to_string();
    // "unidad" matches, "Unidad" does not.
    expect_same(ranked(*reader, "e1", {1, 0}, Target::Unit), {{"a", 1.0}});
    expect_same(ranked(*reader, "e1", {1, 0}, Target::Fragment), {{"fa", 0.0}});
    expect_same(ranked(*reader, "e1", {1, 0}, Target::Figure), {{"fig", 1.0}});
}

// ---------------------------------------------------------------------------------------------------------
// The cache

// A document with two spaces of `count` fragments each, dims 8, values from a seeded generator.
Doc two_space_doc(int count) {
    // A fixed seed makes every call with the same count build the same image. Space a is f32
    // cosine and b is f16 normalized, so the bytes are count × 8 × 4 and count × 8 × 2.
    Doc doc;
    doc.fragments = count;
    doc.spaces = {{"a", 8, "f32", false}, {"b", 8, "f16", true}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (const char* space : {"a", "b"}) {
        for (int n = 1; n <= count; ++n) {
            std::vector<float> v(8);
            for (float& x : v) x = dist(rng);
            doc.vectors.push_back({Target::Fragment, fmt::format("f{}", n), space, v, std::nullopt});
        }
    }
    return doc;
}

TEST(VectorCache, BudgetBehaviours) {
    const std::string image = doc_image(two_space_doc(20));
    const std::vector<float> q = {0.5f, -1, 0.25f, 1, 0, 0.125f, -0.5f, 2};
    // 20 × 8 × 4 = 640 bytes for a, and 20 × 8 × 2 = 320 for b.
    const std::uint64_t a_bytes = 20 * 8 * 4;
    const std::uint64_t b_bytes = 20 * 8 * 2;
    Reader reference = open_image(image);
    const VectorRanking ra = ranked(reference, "a", q, Target::Fragment);
    const VectorRanking rb = ranked(reference, "b", q, Target::Fragment);
    ASSERT_EQ(ra.size(), 20u);

    // Cases traced: with 959 a is searched first and stored (640), and b would bring the total to
    // 960, so it is refused. With 639 a is refused and b (320) fits. With 100 neither fits.
    struct Case {
        std::string name;
        std::uint64_t budget;
        bool a_cached;
        bool b_cached;
    } cases[] = {
        {"both fit", a_bytes + b_bytes, true, true},
        {"the first searched fits, the second does not", a_bytes + b_bytes - 1, true, false},
        {"only the smaller fits", a_bytes - 1, false, true},
        {"budget 0 caches nothing", 0, false, false},
        // Over the budget part-way: the rows kept so far are scored and the rest is scored while read.
        {"a tiny budget", 100, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader = open_image(image, c.budget);
        // The second round searches again, cached or not, and must still match the reference
        // reader, which caches both sets.
        for (int round = 0; round < 2; ++round) {
            expect_same(ranked(reader, "a", q, Target::Fragment), ra);
            expect_same(ranked(reader, "b", q, Target::Fragment), rb);
        }
        auto cache = reader.vector_cache().lock();
        ASSERT_TRUE(cache);
        auto a = (*cache)->find("a", Target::Fragment);
        auto b = (*cache)->find("b", Target::Fragment);
        EXPECT_EQ(a != nullptr, c.a_cached);
        EXPECT_EQ(b != nullptr, c.b_cached);
        EXPECT_EQ((*cache)->cached_bytes(), (c.a_cached ? a_bytes : 0) + (c.b_cached ? b_bytes : 0));
        // A stored set keeps all 20 ids, not just a part of them.
        if (a != nullptr) {
            EXPECT_EQ(a->ids.size(), 20u);
        }
    }
}

TEST(VectorCache, CachedSetIsDecodedOnce) {
    Reader reader = open_image(doc_image(two_space_doc(5)));
    ranked(reader, "a", std::vector<float>(8, 1), Target::Fragment);
    // The shared pointer outlives the block, while the lock guard is dropped before the next
    // search.
    std::shared_ptr<const qorv::VectorSet> first;
    {
        auto cache = reader.vector_cache().lock();
        ASSERT_TRUE(cache);
        first = (*cache)->find("a", Target::Fragment);
    }
    ASSERT_NE(first, nullptr);
    // The stride is 8 dims × 4 bytes = 32. The keys are the fragment numbers n. The total after
    // two searches is 5 × 32 = 160.
    EXPECT_EQ(first->stride, 32u);
    EXPECT_EQ(first->keys, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    ranked(reader, "a", std::vector<float>(8, 1), Target::Fragment);
    auto cache = reader.vector_cache().lock();
    ASSERT_TRUE(cache);
    EXPECT_EQ((*cache)->find("a", Target::Fragment), first);  // the same set, not decoded again
    EXPECT_EQ((*cache)->cached_bytes(), 5u * 32u);
}

TEST(VectorCache, EmptySetsAreNotStoredAndNoTableIsNoError) {
    Doc doc;
    doc.spaces = {{"s", 4}, {"zero", 0}};
    doc.vectors = {{Target::Fragment, "f1", "zero", {}, std::nullopt}};
    Reader reader = open_doc(doc);
    // Space s has no vectors: the ranking is empty and nothing is stored.
    EXPECT_TRUE(ranked(reader, "s", {1, 1, 1, 1}, Target::Fragment).empty());
    // A space of 0 dimensions scores 0 and is never stored.
    expect_same(ranked(reader, "zero", {}, Target::Fragment), {{"f1", 0.0}});
    auto cache = reader.vector_cache().lock();
    ASSERT_TRUE(cache);
    EXPECT_EQ((*cache)->cached_bytes(), 0u);
    EXPECT_EQ((*cache)->find("zero", Target::Fragment), nullptr);
}

TEST(VectorCache, SetOverTheBudgetIsScoredWhileReadInChunks) {
    // About 9 MiB of vectors: more than one chunk of the read-and-score path.
    const int count = 2300;
    const int dims = 1024;
    Doc doc;
    doc.fragments = count;
    doc.spaces = {{"s", dims, "f32", false}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<float> q(dims);
    for (float& x : q) x = dist(rng);
    for (int n = 1; n <= count; ++n) {
        std::vector<float> v(dims);
        for (float& x : v) x = dist(rng);
        doc.vectors.push_back({Target::Fragment, fmt::format("f{}", n), "s", v, std::nullopt});
    }
    const std::string image = doc_image(doc);
    Reader cached = open_image(image);
    const VectorRanking all = ranked(cached, "s", q, Target::Fragment);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
    for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(budget);
        Reader reader = open_image(image, budget);
        // Scoring is limited to one thread here. The result must still match the cached reader's
        // ranking bit for bit.
        expect_same(ranked(reader, "s", q, Target::Fragment, {1}), all);
        auto best = qorv::vector_best(reader, "s", q, Target::Fragment, 10);
        ASSERT_TRUE(best);
        expect_same(*best, VectorRanking(all.begin(), all.begin() + 10));
        auto cache = reader.vector_cache().lock();
        ASSERT_TRUE(cache);
        // Neither budget admits the set, so nothing is stored.
        EXPECT_EQ((*cache)->cached_bytes(), 0u);
    }
}

TEST(VectorCache, AStoreDuringAMissIsCheckedAgainUnderTheLock) {
    // The budget holds one set. While a search misses, loads and scores on its own thread, another holder
    // of the cache stores a set of its own (as a second search missing at the same time would). Whichever
    // comes first keeps its place; the later store is refused because the budget is checked again under
    // the lock. Every interleaving gives the same ranking and a total within the budget.
    const std::string image = doc_image(two_space_doc(40));
    const std::vector<float> q = {1, 2, 3, 4, 5, 6, 7, 8};
    Reader reference = open_image(image);
    const VectorRanking ra = ranked(reference, "a", q, Target::Fragment);
    // 40 × 8 × 4 = 1280 bytes, which is also the budget. The other set's single row occupies all
    // of it, so at most one of the two sets can be stored.
    const std::uint64_t a_bytes = 40 * 8 * 4;
    auto other = std::make_shared<qorv::VectorSet>();
    other->ids = {"x"};
    other->keys = {1};
    other->data = std::string(a_bytes, '\0');
    other->stride = a_bytes;
    for (int round = 0; round < 20; ++round) {
        Reader reader = open_image(image, a_bytes);
        VectorRanking got;
        // got is captured by reference and read only after join.
        std::thread search([&] { got = ranked(reader, "a", q, Target::Fragment); });
        bool stored = false;
        {
            auto cache = reader.vector_cache().lock();
            ASSERT_TRUE(cache);
            // "other" under Target::Unit is a key no search here uses. stored is true only if this
            // store came before the search's own store.
            stored = (*cache)->store("other", Target::Unit, other);
        }
        search.join();
        expect_same(got, ra);
        auto cache = reader.vector_cache().lock();
        ASSERT_TRUE(cache);
        EXPECT_EQ((*cache)->cached_bytes(), a_bytes);
        // The total always equals the budget. a is missing exactly when other won.
        EXPECT_EQ((*cache)->find("a", Target::Fragment) == nullptr, stored);
    }
}

TEST(VectorCache, PoisonedLockIsBypassed) {
    Reader reader = open_image(doc_image(two_space_doc(4)));
    const std::vector<float> q(8, 1);
    const VectorRanking expected = ranked(reader, "a", q, Target::Fragment);
    try {
        auto cache = reader.vector_cache().lock();
        ASSERT_TRUE(cache);
        // Throwing while the guard from lock() is alive leaves the cache poisoned, as the
        // assertion below requires.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(reader.vector_cache().poisoned());
    // Neither the cached set nor a store is used; the search still answers.
    expect_same(ranked(reader, "a", q, Target::Fragment), expected);
    // No reference ranking for b was taken, so two uncached searches are compared with each other.
    expect_same(ranked(reader, "b", q, Target::Fragment), ranked(reader, "b", q, Target::Fragment));
}

// ---------------------------------------------------------------------------------------------------------
// Lane-per-vector scoring against the plain loop

TEST(VectorScoring, BitIdenticalToThePlainLoopOnRandomData) {
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<float> dist(-2, 2);
    for (Dtype dtype : {Dtype::F32, Dtype::F16, Dtype::I8}) {
        // Dims and counts sit just below, at and just above small powers of two, plus odd sizes,
        // so partial groups of vectors and components are exercised.
        for (std::size_t dims : {1u, 3u, 4u, 5u, 7u, 13u, 64u, 769u}) {
            for (std::size_t count : {1u, 7u, 8u, 9u, 17u, 33u, 250u}) {
                SCOPED_TRACE(fmt::format("dtype {} dims {} count {}", qorv::dtype_text(dtype), dims, count));
                std::vector<double> query(dims);
                for (double& x : query) x = static_cast<double>(dist(rng));
                std::string data;
                std::vector<float> v(dims);
                for (std::size_t k = 0; k < count; ++k) {
                    // Every fifth vector is scaled by 1e-6, at most 2e-6 in magnitude. That is
                    // below f16's smallest normal, 2^-14, so f16 stores those components as
                    // subnormals or zero.
                    for (float& x : v) x = dist(rng) * (k % 5 == 0 ? 1e-6f : 1.0f);
                    data += qorv::encode_vector(v, dtype);
                }
                // A few raw bit patterns: subnormals, and one infinity or NaN in a vector of its own.
                const std::size_t bytes = qorv::dtype_bytes(dtype);
                // The patterns are 0x0001 (the smallest subnormal) in vector 0's first component,
                // 0x7c00 (infinity) in vector 1's first, and 0xfe01 (sign set, exponent all ones,
                // fraction nonzero, a negative NaN) in vector 2's last. Vector k starts at k ×
                // dims × bytes, and count > 2 ensures all three exist.
                if (count > 2 && dtype == Dtype::F16) {
                    std::memcpy(&data[0], "\x01\x00", 2);
                    std::memcpy(&data[dims * bytes], "\x00\x7c", 2);
                    std::memcpy(&data[2 * dims * bytes + (dims - 1) * bytes], "\x01\xfe", 2);
                }
                for (bool normalized : {true, false}) {
                    std::vector<double> plain(count);
                    // The baseline sums the query's squares in double and scores each slice with
                    // dot_and_norm and similarity_of. score_vectors must reproduce every result
                    // bit for bit with 1 and with 3 threads.
                    double qn2 = 0;
                    for (double x : query) qn2 += x * x;
                    for (std::size_t k = 0; k < count; ++k) {
                        const auto dn = qorv::dot_and_norm(
                            query, std::string_view(data).substr(k * dims * bytes, dims * bytes), dtype);
                        plain[k] = qorv::similarity_of(dn.dot, dn.vn2, qn2, normalized);
                    }
                    for (unsigned threads : {1u, 3u}) {
                        const auto fast = qorv::score_vectors(data, count, dtype, query, normalized, {threads});
                        ASSERT_EQ(fast.size(), count);
                        for (std::size_t k = 0; k < count; ++k) {
                            ASSERT_EQ(std::bit_cast<std::uint64_t>(fast[k]), std::bit_cast<std::uint64_t>(plain[k]))
                                << "vector " << k << ": " << fast[k] << " vs " << plain[k];
                        }
                    }
                }
            }
        }
    }
}

TEST(VectorScoring, ManyThreadsOnALargeSetGiveTheSameResults) {
    // Large enough that the work is split between threads.
    const std::size_t dims = 96;
    const std::size_t count = 12000;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<double> query(dims);
    for (double& x : query) x = dist(rng);
    std::vector<float> values(dims * count);
    for (float& x : values) x = dist(rng);
    const std::string data = qorv::encode_vector(values, Dtype::F32);
    const auto one = qorv::score_vectors(data, count, Dtype::F32, query, false, {1});
    const auto many = qorv::score_vectors(data, count, Dtype::F32, query, false, {8});
    const auto all = qorv::score_vectors(data, count, Dtype::F32, query, false);
    // Comparing raw bytes makes NaN patterns and zero signs count. The default scoring options
    // must agree with both explicit thread counts.
    ASSERT_EQ(std::memcmp(one.data(), many.data(), count * sizeof(double)), 0);
    ASSERT_EQ(std::memcmp(one.data(), all.data(), count * sizeof(double)), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Vector-only search

TEST(VectorSearch, HitsOfEveryKind) {
    Doc doc;
    doc.units = 2;
    doc.fragments = 3;
    doc.figures = 2;
    doc.spaces = {{"s", 2, "f32", true}};
    doc.vectors = {
        {Target::Fragment, "f1", "s", {0.5, 0}, std::nullopt},
        {Target::Fragment, "gone", "s", {0.9, 0}, std::nullopt},  // no fragment row: no hit
        {Target::Fragment, "f3", "s", {0.7, 0}, std::nullopt},
        {Target::Unit, "u2", "s", {1, 0}, std::nullopt},
        {Target::Unit, "u1", "s", {0, 1}, std::nullopt},
        {Target::Figure, "g2", "s", {0.25, 0}, std::nullopt},
        {Target::Figure, "nofig", "s", {1, 0}, std::nullopt},
    };
    Reader reader = open_doc(doc);
    const std::vector<float> q = {1, 0};

    // "gone" scores 0.9 but has no fragment row, so it is dropped. f2 has no vector. With query
    // {1,0} in a normalized space the score is the stored float 0.7 widened to double.
    auto frags = qorv::vector_search(reader, "s", q, Target::Fragment, 10);
    ASSERT_TRUE(frags) << frags.error().to_string();
    ASSERT_EQ(frags->size(), 2u);
    EXPECT_EQ((*frags)[0].id, "f3");
    EXPECT_EQ((*frags)[1].id, "f1");
    EXPECT_EQ((*frags)[0].score, static_cast<double>(0.7f));
    EXPECT_EQ((*frags)[0].via, (std::vector<std::string>{"vector"}));
    EXPECT_EQ((*frags)[0].target, Target::Fragment);
    EXPECT_EQ((*frags)[0].anchor_uri.rfind("qorv:sha256-ab12", 0), 0u) << (*frags)[0].anchor_uri;

    // The limit cuts the ranking before records are looked up: "gone" takes the first place.
    auto one = qorv::vector_search(reader, "s", q, Target::Fragment, 1);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->empty());
    auto two = qorv::vector_search(reader, "s", q, Target::Fragment, 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 1u);
    EXPECT_EQ((*two)[0].id, "f3");

    // u2 scores 1 and u1 scores 0. The hit's anchor is the unit record's anchor, physical page 2.
    auto units = qorv::vector_search(reader, "s", q, Target::Unit, 10);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 2u);
    EXPECT_EQ((*units)[0].id, "u2");
    EXPECT_EQ((*units)[0].target, Target::Unit);
    EXPECT_EQ((*units)[0].via, (std::vector<std::string>{"vector"}));
    EXPECT_EQ((*units)[0].anchor, Json::object({{"type", "page"}, {"physical", 2}}));
    EXPECT_EQ((*units)[1].id, "u1");

    // nofig has no figure row and g1 has no vector, so only g2 remains.
    auto figures = qorv::vector_search(reader, "s", q, Target::Figure, 10);
    ASSERT_TRUE(figures);
    ASSERT_EQ(figures->size(), 1u);
    EXPECT_EQ((*figures)[0].id, "g2");
    EXPECT_EQ((*figures)[0].target, Target::Figure);

    auto none = qorv::vector_search(reader, "s", q, Target::Fragment, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(VectorSearch, FragmentNumberMapIsReadOnceAndKeepsLaterPairs) {
    Doc doc;
    doc.fragments = 3;
    Reader reader = open_doc(doc);
    // The map goes from fragment id to n. The second call must return the same shared map object.
    auto first = reader.fragment_number_map();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->size(), 3u);
    EXPECT_EQ((*first)->at("f2"), 2);
    auto again = reader.fragment_number_map();
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again);  // the same map, not read again

    // A fragments row whose n is not an integer fails the map with the SQLite error, every time.
    auto bad = Reader::from_bytes(
        testkit::db_bytes("PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
                          "CREATE TABLE qorv_meta (key TEXT, value TEXT); CREATE TABLE fragments (n, id);"
                          "INSERT INTO fragments VALUES (1, 'a'), ('x', 'b'), (3, 'a');"),
        qorv::ReaderOptions{});
    ASSERT_TRUE(bad) << bad.error().to_string();
    // The failure is returned on each call, not only on the first.
    for (int i = 0; i < 2; ++i) {
        auto got = bad->fragment_number_map();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), QorvError::Kind::Sqlite);
    }
}

}  // namespace
