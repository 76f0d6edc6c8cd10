// Tests of search hits: the document label (lowered digest, "unknown" without a readable row), the anchor URI
// of fragment hits with and without end anchors, unit and figure hits, and the JSON form of a hit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qorv/hits.hpp"
#include "qorv/reader.hpp"
#include "qorv/records.hpp"
#include "qorv/search_lexical.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Hit;
using qorv::Json;
using qorv::Target;

// Source digest the sample document is expected to store, in lower case; each case whose documents
// row is readable expects "sha256-" followed by it, even after upper() has changed the stored
// text.
const char* const kDigest = "aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44";

// Opens a document by path for a test; a failed opening is reported as a test failure together
// with the error's display form.
qorv::Reader open(const std::string& path) {
    auto r = qorv::Reader::open(path);
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
}

// Builds a fragment whose number, id and text are fixed (7, "f7", "text"), so each case varies
// only the start and end anchors and always expects the hit id "f7".
qorv::Fragment fragment(Json anchor, std::optional<Json> end) {
    qorv::Fragment f;
    f.n = 7;
    f.id = "f7";
    f.text = "text";
    f.anchor = std::move(anchor);
    f.anchor_end = std::move(end);
    return f;
}

// Each case edits a copy of the sample with its SQL and checks the label. Upper-cased hex is
// lowered back, and in the mixed case only the ASCII letters change while the two non-ASCII bytes
// are kept as they are.
TEST(DocumentLabel, DigestLoweredOrUnknown) {
    testkit::TempDir dir;
    const struct {
        std::string name;
        std::string sql;
        std::string label;
    } cases[] = {
        {"plain.qorv", "", std::string("sha256-") + kDigest},
        {"upper.qorv", "UPDATE documents SET source_sha256 = upper(source_sha256);", std::string("sha256-") + kDigest},
        {"mixed.qorv", "UPDATE documents SET source_sha256 = 'AbC-\xC3\x91z';", "sha256-abc-\xC3\x91z"},
        {"empty.qorv", "DELETE FROM documents;", "unknown"},
        {"badrow.qorv", "UPDATE documents SET unit_count = 'many';", "unknown"},
        {"notable.qorv", "DROP TABLE documents;", "unknown"},
    };
    // One base sample is made and each case works on its own copy, so an edit such as DROP TABLE
    // never reaches the next case; an empty SQL text leaves the copy as made.
    std::string base = dir.file("base.qorv");
    testkit::make_sample50(base);
    for (const auto& c : cases) {
        std::string path = dir.file(c.name);
        testkit::edit_copy(base, path, c.sql);
        // A missing table, an empty table and a row with a text in the integer column unit_count
        // all give "unknown" rather than an error.
        EXPECT_EQ(qorv::document_label(open(path)), c.label) << c.name;
    }
    // Without a document row the hits still come, named "unknown".
    auto hits = qorv::lexical_search(open(dir.file("empty.qorv")), "pagina", 10);
    // The search for "pagina" still finds its three hits in the copy whose documents table was
    // emptied; rfind with position 0 tests that each URI starts with the "unknown" label.
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 3u);
    for (const Hit& hit : *hits)
        EXPECT_EQ(hit.anchor_uri.rfind("qorv:unknown", 0), 0u) << hit.anchor_uri;
}

// Worked example: start page 12 printed "xii" and end page 14 printed "xiv" give
// p=12&pe=14&f=xii&fe=xiv, with physical numbers before printed ones and each end right after its
// start.
TEST(FragmentHit, AnchorUriFromStartAndEnd) {
    const Json start = Json::parse(R"({"type":"page","physical":12,"printed":"xii"})");
    const Json end = Json::parse(R"({"type":"page","physical":14,"printed":"xiv"})");
    const std::string label = "sha256-ab";
    const struct {
        std::optional<Json> end;
        std::string uri;
    } cases[] = {
        {end, "qorv:sha256-ab#p=12&pe=14&f=xii&fe=xiv"},
        {Json(nullptr), "qorv:sha256-ab#p=12&f=xii"},  // JSON null: no end anchor
        {std::nullopt, "qorv:sha256-ab#p=12&f=xii"},
    };
    for (const auto& c : cases) {
        // The score and the list of ways the hit was found pass through unchanged, and the target
        // is Fragment in every case.
        Hit hit = qorv::fragment_hit(fragment(start, c.end), label, -1.5, {"lexical", "vector"});
        EXPECT_EQ(hit.anchor_uri, c.uri);
        EXPECT_EQ(hit.anchor, start);  // the start anchor only
        EXPECT_EQ(hit.id, "f7");
        EXPECT_EQ(hit.via, (std::vector<std::string>{"lexical", "vector"}));
        EXPECT_EQ(hit.score, -1.5);
        EXPECT_EQ(hit.target, Target::Fragment);
    }
    // An anchor that is not an object, or says nothing placeable, gives the label alone; a label with other
    // characters is percent-encoded.
    EXPECT_EQ(qorv::fragment_hit(fragment(Json("x"), std::nullopt), "unknown", 0, {}).anchor_uri, "qorv:unknown");
    // An empty object has no page fields, so no fragment part is added; the space in "a b" becomes
    // %20.
    EXPECT_EQ(qorv::fragment_hit(fragment(Json::object(), std::nullopt), "a b", 0, {}).anchor_uri, "qorv:a%20b");
}

// Units and figures are found only by vectors, so via is the single entry "vector" for both
// targets; a slide anchor with n 7 becomes the fragment "sl=7".
TEST(RecordHit, UnitsAndFiguresCarryVectorAndTheirTarget) {
    for (Target target : {Target::Unit, Target::Figure}) {
        Hit hit = qorv::record_hit(target, "u2", Json::parse(R"({"type":"slide","n":7})"), "sha256-ab", 0.25);
        EXPECT_EQ(hit.id, "u2");
        EXPECT_EQ(hit.via, std::vector<std::string>{"vector"});
        EXPECT_EQ(hit.anchor_uri, "qorv:sha256-ab#sl=7");
        EXPECT_EQ(hit.anchor, Json::parse(R"({"type":"slide","n":7})"));
        EXPECT_EQ(hit.score, 0.25);
        EXPECT_EQ(hit.target, target);
    }
}

TEST(HitJson, MembersInOrderAndNonFiniteScores) {
    Hit hit = qorv::record_hit(Target::Figure, "g1", Json::parse(R"({"type":"slide","n":7})"), "sha256-ab", 0.5);
    // The compact text pins the member order: id, via, anchor_uri, anchor, score, target.
    EXPECT_EQ(base::compact_json(qorv::to_json(hit)),
              R"({"id":"g1","via":["vector"],"anchor_uri":"qorv:sha256-ab#sl=7","anchor":{"type":"slide","n":7},)"
              R"("score":0.5,"target":"figure"})");
    hit.target = Target::Unit;
    // JSON has no NaN or infinity, so a non-finite score is written as null; both NaN and negative
    // infinity are checked, and the target text follows the enum ("unit").
    hit.score = std::numeric_limits<double>::quiet_NaN();
    Json j = qorv::to_json(hit);
    EXPECT_TRUE(j["score"].is_null());
    EXPECT_EQ(j["target"], "unit");
    hit.score = -std::numeric_limits<double>::infinity();
    EXPECT_TRUE(qorv::to_json(hit)["score"].is_null());
}

}  // namespace
