// The stored vector rows of a space in both dialects, and the byte-budgeted cache of decoded vector sets with
// its poisonable lock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/reader.hpp"
#include "qorv/vectors.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::QorvError;
using qorv::Reader;
using qorv::Target;
using qorv::VectorCache;
using qorv::VectorRow;
using qorv::VectorSet;

constexpr std::string_view kCurrent =
    "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
    "CREATE TABLE qorv_meta (key TEXT, value TEXT);\n";
// Smallest legacy-dialect database, marked by user_version 400 and the legacy table names. Like
// kCurrent it has no vector table of its own.
constexpr std::string_view kLegacy =
    "PRAGMA user_version = 400; CREATE TABLE qorv (clave TEXT, valor TEXT); CREATE TABLE documentos (id TEXT);\n";

// Opens a document made from SQL text in memory.
tl::expected<Reader, QorvError> open_sql(std::string_view sql) {
    // Default reader options. A failure comes back inside the expected value, so each test can
    // print error().to_string() before it stops.
    return Reader::from_bytes(testkit::db_bytes(sql), qorv::ReaderOptions{});
}

// Four little-endian f32 ones and zeros, as the sample stores them.
std::string f32x4(int one_at) {
    // Sixteen zero bytes hold four zero floats, and only element one_at gets its top two bytes
    // set. For one_at = 2, bytes 10 and 11 become 0x80 and 0x3F, so element 2 reads 00 00 80 3F in
    // little-endian order.
    std::string bytes(16, '\0');
    bytes[static_cast<std::size_t>(one_at) * 4 + 2] = '\x80';
    bytes[static_cast<std::size_t>(one_at) * 4 + 3] = '\x3F';
    return bytes;
}

// ---------------------------------------------------------------------------------------------------------
// Rows of a space

TEST(VectorRows, BothDialectsInStoredTargetOrder) {
    // Each case pairs a whole sample document with the exact rows, in order, that one space must
    // yield. EXPECT_EQ compares the full vector, so an extra, missing or reordered row fails the
    // case.
    struct Case {
        std::string name;
        std::string sql;
        std::string space;
        std::vector<VectorRow> expected;
    } cases[] = {
        {"current: figure, then fragments by id, then unit",
         std::string(testkit::kSchema50) + std::string(testkit::kSample50),
         "m@4",
         {{"figure", "g1", f32x4(3)},
          {"fragment", "f1", f32x4(0)},
          {"fragment", "f2", f32x4(1)},
          {"unit", "u1", f32x4(2)}}},
        // Stored order Unidad < figura < fragmento < unidad; only the exact legacy words are translated.
        {"legacy: kinds translated, Unidad kept",
         std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4),
         "e1",
         {{"Unidad", "z", std::string(8, '\0')},
          {"figure", "fig", std::string("\0\0\x80\x3F\0\0\x80\x3F", 8)},
          {"fragment", "fa", std::string("\0\0\0\0\0\0\x80\x3F", 8)},
          {"unit", "a", std::string("\0\0\x80\x3F\0\0\0\0", 8)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_sql(c.sql);
        ASSERT_TRUE(reader) << reader.error().to_string();
        // Rows come sorted by the stored target word, then by id. The legacy case shows that the
        // sort runs on the untranslated words. That is why Unidad, whose upper-case letter sorts
        // first, leads the list although it is not translated.
        auto got = reader->vectors_of_space(c.space);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, c.expected);
    }
}

// Rows pass through unchecked for target kind and data length. A missing vectors table or an
// unmatched space yields an empty list rather than an error. A text cell keeps its bytes, while
// NULL, integer and real cells become empty data.
TEST(VectorRows, StoredValuesPassThrough) {
    struct Case {
        std::string name;
        std::string sql;
        std::string space;
        std::vector<VectorRow> expected;
    } cases[] = {
        {"no vectors table", std::string(kCurrent), "s", {}},
        {"no vectors table, legacy", std::string(kLegacy), "s", {}},
        {"space without vectors",
         std::string(kCurrent) + "CREATE TABLE vectors (target, id, space, document, data);"
                                 "INSERT INTO vectors VALUES ('unit', 'u', 'other', 'd', X'01');",
         "s",
         {}},
        {"space id is bound, never SQL",
         std::string(kCurrent) + "CREATE TABLE vectors (target, id, space, document, data);"
                                 "INSERT INTO vectors VALUES ('unit', 'u', 'other', 'd', X'01');",
         "x' OR '1'='1",
         {}},
        {"data of every type, other kinds and lengths unchecked",
         std::string(kCurrent) +
             "CREATE TABLE vectors (target, id, space, document, data);"
             "INSERT INTO vectors VALUES ('unit', 'n', 's', 'd', NULL), ('unit', 't', 's', 'd', 'abc'),"
             "('unit', 'i', 's', 'd', 7), ('unit', 'r', 's', 'd', 2.5), ('page', 'p', 's', 'd', X'0102'),"
             "('unit', 'b', 's', 'd', X'010203'), ('unit', 'e', 's', 'd', X'');",
         "s",
         {{"page", "p", "\x01\x02"},
          {"unit", "b", "\x01\x02\x03"},
          {"unit", "e", ""},
          {"unit", "i", ""},
          {"unit", "n", ""},
          {"unit", "r", ""},
          {"unit", "t", "abc"}}},
        {"table without a data column",
         std::string(kCurrent) + "CREATE TABLE vectors (target, id, space, document);"
                                 "INSERT INTO vectors VALUES ('unit', 'u', 's', 'd');",
         "s",
         {{"unit", "u", ""}}},
        {"legacy words only in a legacy file",
         std::string(kCurrent) + "CREATE TABLE vectors (target, id, space, document, data);"
                                 "INSERT INTO vectors VALUES ('unidad', 'u', 's', 'd', X'01');",
         "s",
         {{"unidad", "u", "\x01"}}},
        {"legacy words with surrounding text stay",
         std::string(kLegacy) +
             "CREATE TABLE vectores (objetivo, id, espacio, documento, valores);"
             "INSERT INTO vectores VALUES ('unidad ', 'a', 's', 'd', X'01'), ('figuras', 'b', 's', 'd', "
             "X'01'), ('fragmento', 'c', 's', 'd', X'01');",
         "s",
         {{"figuras", "b", "\x01"}, {"fragment", "c", "\x01"}, {"unidad ", "a", "\x01"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_sql(c.sql);
        ASSERT_TRUE(reader) << reader.error().to_string();
        // The injection case matches no row because the space id is bound as a parameter. Spliced
        // into quotes, the same text would have turned the filter into one that also matches space
        // 'other'.
        auto got = reader->vectors_of_space(c.space);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, c.expected);
    }
}

// Each case stores one good row and then one bad row. A single non-text target or id fails the
// whole call with a Sqlite error instead of returning the good row alone. Invalid UTF-8 stored as
// TEXT counts as bad too.
TEST(VectorRows, TargetAndIdMustBeText) {
    struct Case {
        std::string name;
        std::string bad_row;  // stored after a good row ('unit', 'a')
    } cases[] = {
        {"NULL id", "('unit', NULL, 's', 'd', X'01')"},
        {"integer id", "('unit', 5, 's', 'd', X'01')"},
        {"blob id", "('unit', X'62', 's', 'd', X'01')"},
        {"invalid UTF-8 id", "('unit', CAST(X'FF' AS TEXT), 's', 'd', X'01')"},
        {"NULL target", "(NULL, 'b', 's', 'd', X'01')"},
        {"real target", "(1.5, 'b', 's', 'd', X'01')"},
        {"invalid UTF-8 target", "(CAST(X'E2' AS TEXT), 'b', 's', 'd', X'01')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_sql(std::string(kCurrent) + "CREATE TABLE vectors (target, id, space, document, data);" +
                               "INSERT INTO vectors VALUES ('unit', 'a', 's', 'd', X'01'), " + c.bad_row + ";");
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto got = reader->vectors_of_space("s");
        // got->size() is only streamed when this assertion fails, that is when got holds rows, so
        // the dereference is reached only with a value.
        ASSERT_FALSE(got) << "gave " << got->size() << " rows";
        EXPECT_EQ(got.error().kind(), QorvError::Kind::Sqlite) << got.error().to_string();
    }
}

// The same rule holds in the legacy dialect: the sample's valid rows for e1 do not save a call
// that meets one NULL id.
TEST(VectorRows, LegacyNullIdFails) {
    auto reader = open_sql(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4) +
                           "INSERT INTO vectores VALUES ('unidad', NULL, 'e1', 'd4', X'01');");
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto got = reader->vectors_of_space("e1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), QorvError::Kind::Sqlite);
}

// ---------------------------------------------------------------------------------------------------------
// The decoded-vector cache

// A set of `n` data bytes, or null for n < 0.
std::shared_ptr<const VectorSet> set_of(int n) {
    // Negative sizes stand for no set at all, which lets a step table mix missing sets with empty
    // and sized ones.
    if (n < 0)
        return nullptr;
    auto set = std::make_shared<VectorSet>();
    // Every byte is 0x01; the tests look only at the byte count and at pointer identity.
    set->data.assign(static_cast<std::size_t>(n), '\x01');
    return set;
}

// Each step stores a set, then checks the return value, the running byte total and what find gives
// back. With budget 10, 4 then 6 reach exactly 10 and a further 1 is refused. A replacement under
// the same key adds its size rather than swapping it: 4 then 3 gives 7, a following 4 would reach
// 11 and is refused, and 3 reaches 10. With budget 5, a 6-byte set is refused but 5 fits.
TEST(VectorCache, StoreRule) {
    struct Step {
        std::string space;
        Target target;
        int bytes;  // -1: no set at all
        bool stored;
        std::uint64_t cached_after;
    };
    struct Case {
        std::string name;
        std::uint64_t budget;
        std::vector<Step> steps;
    } cases[] = {
        {"fills up to the budget exactly",
         10,
         {{"s", Target::Fragment, 4, true, 4}, {"s", Target::Unit, 6, true, 10}, {"t", Target::Figure, 1, false, 10}}},
        {"empty and missing sets are never stored",
         10,
         {{"s", Target::Fragment, 0, false, 0}, {"s", Target::Fragment, -1, false, 0}}},
        {"a replacement counts again and the total never shrinks",
         10,
         {{"s", Target::Unit, 4, true, 4},
          {"s", Target::Unit, 3, true, 7},
          {"s", Target::Unit, 4, false, 7},
          {"s", Target::Unit, 3, true, 10}}},
        {"zero budget", 0, {{"s", Target::Unit, 1, false, 0}}},
        {"one set larger than the budget", 5, {{"s", Target::Unit, 6, false, 0}, {"s", Target::Unit, 5, true, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VectorCache cache(c.budget);
        // held mirrors the last set accepted for each key. A refused store leaves the earlier set
        // in place, so find must still return that earlier set.
        std::map<std::pair<std::string, Target>, std::shared_ptr<const VectorSet>> held;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            auto set = set_of(s.bytes);
            EXPECT_EQ(cache.store(s.space, s.target, set), s.stored);
            const auto key = std::pair(s.space, s.target);
            if (s.stored)
                held[key] = set;
            EXPECT_EQ(cache.cached_bytes(), s.cached_after);
            EXPECT_LE(cache.cached_bytes(), c.budget);
            // held[key] inserts a null pointer for a key never stored, and null is what find is
            // expected to return there.
            EXPECT_EQ(cache.find(s.space, s.target), held[key]);
        }
    }
}

// A set is found only under the exact space text and target. The same space with another target,
// or a prefix of the space id, gives null.
TEST(VectorCache, KeysAreSpaceAndTarget) {
    VectorCache cache(100);
    auto a = set_of(1);
    auto b = set_of(2);
    ASSERT_TRUE(cache.store("m@4", Target::Fragment, a));
    ASSERT_TRUE(cache.store("m@8", Target::Fragment, b));
    EXPECT_EQ(cache.find("m@4", Target::Fragment), a);
    EXPECT_EQ(cache.find("m@8", Target::Fragment), b);
    EXPECT_EQ(cache.find("m@4", Target::Unit), nullptr);
    EXPECT_EQ(cache.find("m@4", Target::Figure), nullptr);
    EXPECT_EQ(cache.find("m@", Target::Fragment), nullptr);
}

// Lowering the budget evicts nothing: the 8 bytes stay counted. Since 8 already exceeds 5, even a
// 1-byte set is refused.
TEST(VectorCache, BudgetLoweredBelowTotal) {
    VectorCache cache(10);
    ASSERT_TRUE(cache.store("s", Target::Unit, set_of(8)));
    cache.set_budget(5);
    EXPECT_FALSE(cache.store("s", Target::Fragment, set_of(1)));
    EXPECT_EQ(cache.cached_bytes(), 8u);
}

// These words match the target text of stored rows in the current dialect, as the sample rows and
// the writer's vector rows show.
TEST(VectorCache, TargetWords) {
    EXPECT_EQ(qorv::target_text(Target::Fragment), "fragment");
    EXPECT_EQ(qorv::target_text(Target::Unit), "unit");
    EXPECT_EQ(qorv::target_text(Target::Figure), "figure");
}

// A lock taken and released normally leaves the cache usable. A holder that throws while holding
// the lock poisons it. Two lock() calls in a row then both fail, showing the poison stays.
TEST(VectorCache, ReaderLockStaysUnusableAfterAFailedHolder) {
    auto reader = open_sql(std::string(testkit::kSchema50) + std::string(testkit::kSample50));
    ASSERT_TRUE(reader) << reader.error().to_string();
    {
        auto lock = reader->vector_cache().lock();
        ASSERT_TRUE(lock);
        // A freshly opened reader starts with an empty cache.
        EXPECT_EQ((*lock)->cached_bytes(), 0u);
    }
    EXPECT_THROW(
        {
            auto lock = reader->vector_cache().lock();
            ASSERT_TRUE(lock);
            (*lock)->store("m@4", Target::Unit, set_of(4));
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    EXPECT_FALSE(reader->vector_cache().lock());
    EXPECT_FALSE(reader->vector_cache().lock());
}

}  // namespace
