// Tests of validation: the issue sink and the report's JSON form, the anchor checks and the fragment
// crossings, and one table of files (a clean writer document and edited, hacked or wrapped copies of it)
// with the exact report each must give.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "qorv/validate.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace qorv {
// Findings print as their three texts in failure messages.
void PrintTo(const ValidationIssue& i, std::ostream* os) {
    *os << i.code << " | " << i.message << " | " << i.where;
}
// A check not run prints as its code, its reason and its folder.
void PrintTo(const CheckNotRun& c, std::ostream* os) {
    *os << c.code << " | " << c.message << " | " << c.folder.folder << " " << folder_reason_name(c.folder.reason)
        << " (os error " << c.folder.err << ", " << c.folder.available << " bytes)";
}
}  // namespace qorv

namespace {

using qorv::IssueSink;
using qorv::Json;
using qorv::ValidationIssue;
using qorv::ValidationReport;
using qorv::Writer;

// One fixed stamp fills every created, updated and at column. The written files then do not depend
// on the clock, and the exact reports and the seal-related cases repeat from run to run.
constexpr const char* kStamp = "2026-01-15T10:00:00Z";

// The argument order matches the order of the three texts in the expected lists below.
ValidationIssue issue(std::string code, std::string message, std::string where) {
    return ValidationIssue{std::move(code), std::move(message), std::move(where)};
}

// The lines of a report's findings, for readable failure messages.
std::string describe(const std::vector<ValidationIssue>& issues) {
    std::string out;
    for (const auto& i : issues)
        out += "  " + i.code + " | " + i.message + " | " + i.where + "\n";
    // The marker makes an empty list visible in a failure message, rather than printing nothing.
    return out.empty() ? "  (none)\n" : out;
}

// ---------------------------------------------------------------------------------------------------------
// The issue sink and the report

TEST(IssueSink, KeepsTheFirstFiftyOfACodeAndCountsTheRest) {
    // The cap is per code: E040 is raised 51 times, count reports all 51, and the report keeps
    // only the first 50 in the order they came. The later E090 is not held back by the E040 cap,
    // so it sits at index 50.
    IssueSink sink;
    for (int i = 0; i < 51; ++i)
        sink.error("E040", "m" + std::to_string(i), "units/" + std::to_string(i));
    sink.error("E090", "units.ord is not 1..N", "units");
    sink.warning("W100", "w", "qorv_meta.profile");
    EXPECT_EQ(sink.count("E040"), 51u);
    EXPECT_EQ(sink.count("E041"), 0u);
    // finish consumes the sink and takes the version and profile words into the report. valid is
    // false because errors is not empty.
    ValidationReport report = std::move(sink).finish(std::string("5.0"), {"core"});
    ASSERT_EQ(report.errors.size(), 51u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(report.errors[static_cast<std::size_t>(i)].message, "m" + std::to_string(i));
    EXPECT_EQ(report.errors[50], issue("E090", "units.ord is not 1..N", "units"));
    EXPECT_EQ(report.warnings, std::vector<ValidationIssue>{issue("W100", "w", "qorv_meta.profile")});
    EXPECT_FALSE(report.valid);
    EXPECT_EQ(report.version, "5.0");
    EXPECT_EQ(report.profile, std::vector<std::string>{"core"});
}

TEST(IssueSink, DowngradedCodesBecomeWarningsUnderTheSameCap) {
    // Downgraded codes go to warnings. The cap and the count are per code whatever the route, so
    // the 61st E041, offered directly as a warning, is counted but dropped. The undowngraded E040
    // stays an error and makes the report invalid.
    IssueSink sink;
    sink.set_downgrade({"E041", "E032"});
    for (int i = 0; i < 60; ++i)
        sink.error("E041", "unknown anchor type `x`", "units/u");
    sink.warning("E041", "offered as a warning", "units/v");  // counted under the same code: dropped
    sink.error("E040", "anchor is not an object", "units/w");
    EXPECT_EQ(sink.count("E041"), 61u);
    ValidationReport report = std::move(sink).finish(std::nullopt, {});
    EXPECT_EQ(report.warnings.size(), 50u);
    EXPECT_EQ(report.errors, std::vector<ValidationIssue>{issue("E040", "anchor is not an object", "units/w")});
    EXPECT_FALSE(report.valid);

    IssueSink only_downgraded;
    only_downgraded.set_downgrade({"E032"});
    only_downgraded.error("E032", "unknown dtype `f64`", "s");
    // Warnings never make a report invalid, so a sink whose only finding was downgraded gives a
    // valid report.
    EXPECT_TRUE(std::move(only_downgraded).finish(std::nullopt, {}).valid);
}

// Members come in a fixed order: valid, version, profile, errors, then warnings. An absent version
// is written as null. not_run appears only when some check did not run, which is why the first two
// forms have no such member.
TEST(ValidationReport, JsonFormKeepsTheMemberOrder) {
    IssueSink sink;
    sink.error("E001", "cannot read", "x.qorv");
    sink.warning("W110", "legacy QORV 4.0 file", "header");
    ValidationReport absent = std::move(sink).finish(std::nullopt, {});
    EXPECT_EQ(base::compact_json(qorv::to_json(absent)),
              R"({"valid":false,"version":null,"profile":[],"errors":[{"code":"E001","message":"cannot read",)"
              R"("where":"x.qorv"}],"warnings":[{"code":"W110","message":"legacy QORV 4.0 file","where":"header"}]})");
    ValidationReport empty = IssueSink().finish(std::string("5.1"), {"core", "media"});
    EXPECT_EQ(base::compact_json(qorv::to_json(empty)),
              R"({"valid":true,"version":"5.1","profile":["core","media"],"errors":[],"warnings":[]})");
    // A check that did not run leaves the report incomplete: not valid, though it holds no error.
    IssueSink incomplete;
    incomplete.warning("W100", "profile `semantic` without vectors", "qorv_meta.profile");
    incomplete.not_run("E070", "FTS index not checked",
                       qorv::UnfitFolder{"/var/tmp", qorv::FolderReason::NoSpace, ENOSPC, 4096});
    // The free space only where the folder's fault is want of it.
    incomplete.not_run("E001", "document not checked",
                       qorv::UnfitFolder{"/tmp", qorv::FolderReason::ReadOnly, EROFS, 4096});
    // Reasons are written in snake case. available appears only for the no-space reason, so the
    // read-only entry has none even though its folder record carries 4096. The os error number is
    // not written at all.
    EXPECT_EQ(base::compact_json(qorv::to_json(std::move(incomplete).finish(std::string("5.0"), {"core"}))),
              R"({"valid":false,"version":"5.0","profile":["core"],"errors":[],"warnings":[{"code":"W100",)"
              R"("message":"profile `semantic` without vectors","where":"qorv_meta.profile"}],)"
              R"("not_run":[{"code":"E070","message":"FTS index not checked","folder":"/var/tmp",)"
              R"("reason":"no_space","available":4096},)"
              R"({"code":"E001","message":"document not checked","folder":"/tmp","reason":"read_only"}]})");
}

// ---------------------------------------------------------------------------------------------------------
// One anchor

struct AnchorCase {
    std::string anchor;                        // JSON text
    std::optional<std::uint64_t> code_points;  // the unit text's code points; none: range check off
    std::string code;                          // "" when the anchor passes
    std::string message;
};

// check_anchor returns only the first fault, as a code and a message, or nothing when the anchor
// passes. Checks run in this order: object, type (a string), known type (case-sensitive, so "Page"
// and "" are unknown, E041), the type's required members, then region, then chars.
TEST(CheckAnchor, FindsTheFirstFaultOfEachAnchor) {
    const std::string page_fault = "page anchor misses or mistypes a required member";
    const std::string time_fault = "time anchor misses or mistypes a required member";
    // Per the cases: page needs an integral physical of at least 1 (3.0 passes) and a printed that
    // is a string or null. time needs non-negative numbers with t0 <= t1. slide needs n >= 1.
    // sheet needs a string sheet and integral rows in any order. verse needs only line_from.
    // section needs a string array. canonical and web need their strings. image needs nothing.
    // region must be an object with four numeric x, y, w, h, of any sign.
    const AnchorCase cases[] = {
        {"5", std::nullopt, "E040", "anchor is not an object"},
        {"[]", std::nullopt, "E040", "anchor is not an object"},
        {R"({"physical":1})", std::nullopt, "E040", "anchor without type"},
        {R"({"type":7})", std::nullopt, "E040", "anchor without type"},
        {R"({"type":"Page"})", std::nullopt, "E041", "unknown anchor type `Page`"},
        {R"({"type":""})", std::nullopt, "E041", "unknown anchor type ``"},
        // page
        {R"({"type":"page","physical":0,"printed":null})", std::nullopt, "E040", page_fault},
        {R"({"type":"page","physical":2.5,"printed":null})", std::nullopt, "E040", page_fault},
        {R"({"type":"page","physical":2})", std::nullopt, "E040", page_fault},
        {R"({"type":"page","physical":2,"printed":12})", std::nullopt, "E040", page_fault},
        {R"({"type":"page","physical":"2","printed":"ii"})", std::nullopt, "E040", page_fault},
        {R"({"type":"page","physical":3.0,"printed":null})", std::nullopt, "", ""},
        {R"({"type":"page","physical":3,"printed":""})", std::nullopt, "", ""},
        // time
        {R"({"type":"time","t0":5,"t1":4})", std::nullopt, "E040", time_fault},
        {R"({"type":"time","t0":-1,"t1":4})", std::nullopt, "E040", time_fault},
        {R"({"type":"time","t0":1})", std::nullopt, "E040", time_fault},
        {R"({"type":"time","t0":"1","t1":2})", std::nullopt, "E040", time_fault},
        {R"({"type":"time","t0":2,"t1":2})", std::nullopt, "", ""},
        {R"({"type":"time","t0":0.25,"t1":1e9})", std::nullopt, "", ""},
        // slide, sheet, verse
        {R"({"type":"slide","n":0})", std::nullopt, "E040", "slide anchor misses or mistypes a required member"},
        {R"({"type":"slide","n":1})", std::nullopt, "", ""},
        {R"({"type":"sheet","sheet":"A","row_from":9,"row_to":2})", std::nullopt, "", ""},
        {R"({"type":"sheet","sheet":"A","row_from":1.5,"row_to":2})", std::nullopt, "E040",
         "sheet anchor misses or mistypes a required member"},
        {R"({"type":"sheet","row_from":1,"row_to":2})", std::nullopt, "E040",
         "sheet anchor misses or mistypes a required member"},
        {R"({"type":"verse","line_from":-3})", std::nullopt, "", ""},
        {R"({"type":"verse","line_to":3})", std::nullopt, "E040", "verse anchor misses or mistypes a required member"},
        // section, canonical, web, image
        {R"({"type":"section","path":[]})", std::nullopt, "", ""},
        {R"({"type":"section","path":["a",7]})", std::nullopt, "E040",
         "section anchor misses or mistypes a required member"},
        {R"({"type":"section","path":"a"})", std::nullopt, "E040",
         "section anchor misses or mistypes a required member"},
        {R"({"type":"canonical","scheme":"bible","ref":"Jn 1:1"})", std::nullopt, "", ""},
        {R"({"type":"canonical","scheme":"bible"})", std::nullopt, "E040",
         "canonical anchor misses or mistypes a required member"},
        {R"({"type":"web","url":"https://example.org"})", std::nullopt, "", ""},
        {R"({"type":"web","url":null})", std::nullopt, "E040", "web anchor misses or mistypes a required member"},
        {R"({"type":"image","anything":[1,{"x":null}]})", std::nullopt, "", ""},
        // region
        {R"({"type":"image","region":{"x":0,"y":0,"w":1}})", std::nullopt, "E040", "bad region"},
        {R"({"type":"image","region":[0,0,1,1]})", std::nullopt, "E040", "bad region"},
        {R"({"type":"image","region":{"x":"0","y":0,"w":1,"h":1}})", std::nullopt, "E040", "bad region"},
        {R"({"type":"image","region":{"x":-5,"y":1e300,"w":0,"h":-0.5,"z":"ignored"}})", std::nullopt, "", ""},
        // chars
        {R"({"type":"image","chars":[1,2,3]})", std::nullopt, "E040", "bad chars"},
        {R"({"type":"image","chars":[1]})", std::nullopt, "E040", "bad chars"},
        {R"({"type":"image","chars":[1.5,4]})", std::nullopt, "E040", "bad chars"},
        {R"({"type":"image","chars":["1",4]})", std::nullopt, "E040", "bad chars"},
        {R"({"type":"image","chars":{"0":1}})", std::nullopt, "E040", "bad chars"},
        {R"({"type":"image","chars":[5,3]})", std::nullopt, "", ""},
        {R"({"type":"image","chars":[5,3]})", 10, "E042", "chars [5,3] out of range (unit text has 10 code points)"},
        {R"({"type":"image","chars":[3,120]})", 100, "E042",
         "chars [3,120] out of range (unit text has 100 code points)"},
        {R"({"type":"image","chars":[-2,4]})", 100, "E042",
         "chars [-2,4] out of range (unit text has 100 code points)"},
        {R"({"type":"image","chars":[1.0,1e21]})", 5, "E042",
         "chars [1,1000000000000000000000] out of range (unit text has 5 code points)"},
        {R"({"type":"image","chars":[0,100]})", 100, "", ""},
        {R"({"type":"image","chars":[0,0]})", 0, "", ""},
        {R"({"type":"image","chars":[0,1]})", 0, "E042", "chars [0,1] out of range (unit text has 0 code points)"},
        // the first fault only: a bad region hides bad chars
        {R"({"type":"image","region":{},"chars":[1]})", std::nullopt, "E040", "bad region"},
        {R"({"type":"page","physical":0,"region":{}})", std::nullopt, "E040", page_fault},
    };
    // Without a code-point count, the range check is off, so [5,3] passes structurally. With a
    // count, chars fails when the start exceeds the end, is negative, or the end exceeds the
    // count. The end may equal the count ([0,100] against 100; [0,0] against 0). Messages print
    // integral floats as integers: 1.0 becomes 1, and 1e21 is written out in full.
    for (const AnchorCase& c : cases) {
        SCOPED_TRACE(c.anchor);
        auto anchor = base::parse_json(c.anchor);
        ASSERT_TRUE(anchor);
        auto got = qorv::check_anchor(*anchor, c.code_points.has_value(), c.code_points.value_or(0));
        // gtest evaluates the streamed text only when the expectation fails, which is exactly when
        // got holds a value, so the dereference there always has something to read.
        if (c.code.empty()) {
            EXPECT_FALSE(got) << got->first << " " << got->second;
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->first, c.code);
            EXPECT_EQ(got->second, c.message);
        }
    }
}

// check_anchor_text parses the text and then applies check_anchor, reporting at the given
// location. Absent text, empty text, trailing text and a second value all give "not valid JSON".
// Whitespace around a single value is allowed.
TEST(CheckAnchorText, ParsesBoundedJsonAndCountsNormalizedCodePoints) {
    struct Case {
        std::optional<std::string> anchor;
        std::optional<std::string> unit_text;
        std::vector<ValidationIssue> want;
    };
    // 128 nested empty arrays form otherwise valid JSON, so their rejection can only come from the
    // parser's nesting bound.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    const Case cases[] = {
        {std::nullopt, std::nullopt, {issue("E040", "anchor is not valid JSON", "here")}},
        {"", std::nullopt, {issue("E040", "anchor is not valid JSON", "here")}},
        {R"({"type":"image"} x)", std::nullopt, {issue("E040", "anchor is not valid JSON", "here")}},
        {R"({"type":"image"}{})", std::nullopt, {issue("E040", "anchor is not valid JSON", "here")}},
        {deep, std::nullopt, {issue("E040", "anchor is not valid JSON", "here")}},
        {" \n{\"type\":\"image\"}\t ", std::nullopt, {}},
        {"5", std::nullopt, {issue("E040", "anchor is not an object", "here")}},
        // "e" and a combining acute accent: one code point once composed.
        {R"({"type":"image","chars":[0,2]})",
         "e\xCC\x81",
         {issue("E042", "chars [0,2] out of range (unit text has 1 code points)", "here")}},
        {R"({"type":"image","chars":[0,1]})", "e\xCC\x81", {}},
        {R"({"type":"image","chars":[0,4]})", "a\xC3\xB1o\xF0\x9F\x98\x80", {}},
        {R"({"type":"image","chars":[0,5]})",
         "a\xC3\xB1o\xF0\x9F\x98\x80",
         {issue("E042", "chars [0,5] out of range (unit text has 4 code points)", "here")}},
        {R"({"type":"image","chars":[0,1]})",
         "",
         {issue("E042", "chars [0,1] out of range (unit text has 0 code points)", "here")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.anchor.value_or("(none)"));
        IssueSink sink;
        std::optional<std::uint64_t> points;
        // Code points are counted only when a unit text exists. The count is taken after
        // composing, so "e" followed by a combining accent counts as 1, and chars [0,2] fails
        // against it while [0,1] passes.
        if (c.unit_text)
            points = qorv::unit_code_points(*c.unit_text);
        qorv::check_anchor_text(sink, c.anchor, points, "here");
        ValidationReport report = std::move(sink).finish(std::nullopt, {});
        EXPECT_EQ(report.errors, c.want) << describe(report.errors);
    }
}

// Any number with no fractional part counts as integral, however large (1e300 and the unsigned
// maximum). Strings, null, fractions and a null pointer for an absent member do not.
TEST(AnchorHelpers, IntegralNumbersStrippedPositionsAndEndUnits) {
    const Json values = base::parse_json(R"([3, -3, 3.0, 2.5, "3", null, 1e300, 18446744073709551615])").value();
    const bool integral[] = {true, true, true, false, false, false, true, true};
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(qorv::is_integral_number(&values[i]), integral[i]) << i;
    EXPECT_FALSE(qorv::is_integral_number(nullptr));

    // strip_position removes chars and region from the top level only; a "chars" nested under n
    // stays. A value that is not an object comes back unchanged.
    EXPECT_EQ(
        qorv::strip_position(base::parse_json(R"({"type":"page","chars":[1,2],"region":{},"n":{"chars":1}})").value()),
        base::parse_json(R"({"type":"page","n":{"chars":1}})").value());
    EXPECT_EQ(qorv::strip_position(Json::array({1, 2})), Json::array({1, 2}));

    auto entry = [](const char* id, const char* anchor) {
        return Json{{"id", id}, {"anchor", base::parse_json(anchor).value()}};
    };
    // The list holds u1 twice and an entry without an anchor (u4), so the search must skip missing
    // anchors and treat an id by its entries, not by a single position.
    const std::vector<Json> units = {
        entry("u1", R"({"type":"page","physical":1})"),
        entry("u2", R"({"type":"page","physical":2,"region":{"x":0,"y":0,"w":1,"h":1}})"),
        entry("u3", R"({"type":"page","physical":1})"),
        Json{{"id", "u4"}},
        entry("u1", R"({"type":"page","physical":3})"),
    };
    const Json page1 = base::parse_json(R"({"physical":1,"type":"page","chars":[0,3]})").value();
    const Json page2 = base::parse_json(R"({"type":"page","physical":2.0})").value();
    const Json page3 = base::parse_json(R"({"type":"page","physical":3})").value();
    // From the cases: the search starts after the first entry with the given id, passes over every
    // entry of that id, and returns the first other id whose anchor matches once position members
    // are stripped. The match ignores key order and treats 2 and 2.0 alike, so u2, with a region,
    // matches page2. An id not in the list, or an empty list, gives nothing.
    EXPECT_EQ(qorv::find_end_unit(units, "u1", page2), "u2");
    EXPECT_EQ(qorv::find_end_unit(units, "u1", page1), "u3");  // its own unit's anchor does not count
    EXPECT_EQ(qorv::find_end_unit(units, "u2", page1), "u3");
    // After u3 only u4 (no anchor) and the second u1 (physical 3) follow, so nothing after u3
    // matches page2.
    EXPECT_EQ(qorv::find_end_unit(units, "u3", page2), std::nullopt);  // only earlier units match
    EXPECT_EQ(qorv::find_end_unit(units, "u1", page3), std::nullopt);  // entries of its own id are skipped
    EXPECT_EQ(qorv::find_end_unit(units, "u9", page2), std::nullopt);
    EXPECT_EQ(qorv::find_end_unit({}, "u1", page2), std::nullopt);
    // Several entries of its own id holding the anchor are passed over together, to a later one of another id.
    const std::vector<Json> repeated = {
        entry("u1", R"({"type":"page","physical":1})"), entry("u1", R"({"type":"page","physical":3})"),
        entry("u1", R"({"type":"page","physical":3})"), entry("u5", R"({"type":"page","physical":3})")};
    EXPECT_EQ(qorv::find_end_unit(repeated, "u1", page3), "u5");
}

// ---------------------------------------------------------------------------------------------------------
// Fixtures

// The parts of the clean document a case may change before it is saved.
using Tweak = std::function<void(Writer&)>;

// Document "d1" and reader "ocr" are fixed, so cases vary only id, ord, anchor and text.
qorv::Unit make_unit(std::string id, std::int64_t ord, Json anchor, std::string text) {
    qorv::Unit u;
    u.id = std::move(id);
    u.document = "d1";
    u.ord = ord;
    u.anchor = std::move(anchor);
    u.text = std::move(text);
    u.reader = "ocr";
    return u;
}

// id and ord both come from n (n = 2 gives id "f2" and ord 2). The SQL edits below select
// fragments by n, and the locations name them by id. The text includes n, so each fragment has its
// own text for the full-text index.
qorv::Fragment make_fragment(std::int64_t n, std::string unit, Json anchor, std::optional<Json> anchor_end = {}) {
    qorv::Fragment f;
    f.n = n;
    f.id = "f" + std::to_string(n);
    f.document = "d1";
    f.unit = std::move(unit);
    f.ord = n;
    f.text = "Texto del fragmento " + std::to_string(n);
    f.anchor = std::move(anchor);
    f.anchor_end = std::move(anchor_end);
    return f;
}

// A null printed gives a JSON null, the page without a folio that the crossing cases need.
Json page(int physical, const char* printed) {
    return Json{{"type", "page"}, {"physical", physical}, {"printed", printed ? Json(printed) : Json(nullptr)}};
}

// An ASSERT in a void helper returns only from the helper. Callers go on after a fatal failure,
// which is why the parameterised test checks HasFatalFailure right after building a file.
void check(const tl::expected<void, qorv::QorvError>& done) {
    ASSERT_TRUE(done) << done.error().to_string();
}

// Adds the document row and two pages, with a unit_count of `unit_count`.
void add_document(Writer& w, std::int64_t unit_count) {
    qorv::Document d;
    d.id = "d1";
    d.kind = "document";
    d.metadata = Json{{"type", "book"}, {"title", "Libro de prueba"}};
    // The digest of the id text gives a well-formed hex value without needing any source file.
    d.source_sha256 = base::sha256_hex("d1");
    d.mime = "application/pdf";
    d.bytes = 1000;
    // The caller passes the count so cases that add units can keep it equal to the real number;
    // otherwise W102 would join their expected report.
    d.unit_count = unit_count;
    d.created = d.updated = kStamp;
    check(w.set_document(d));
}

// The clean document: a book of two pages with two fragments, a figure, a blob, an embedding space with a
// vector per fragment and a provenance row; profile "core semantic". `tweak` runs before it is saved.
void write_document(const std::string& path, const Tweak& tweak = nullptr, std::optional<qorv::Seal> seal = {}) {
    // The clean file must validate with no finding. Every case below is this file plus one change,
    // so each expected report lists only that change's effects.
    auto created = Writer::create();
    ASSERT_TRUE(created);
    Writer& w = *created;
    add_document(w, 2);
    check(w.add_unit(make_unit("u1", 1, page(1, "1"), "Primera página del libro.")));
    check(w.add_unit(make_unit("u2", 2, page(2, "2"), "Segunda página.")));
    Json anchor1 = page(1, "1");
    // chars [0,7] lies within u1's text, so the clean file carries a position member without
    // drawing an E042.
    anchor1["chars"] = Json::array({0, 7});
    check(w.add_fragment(make_fragment(1, "u1", anchor1)));
    check(w.add_fragment(make_fragment(2, "u2", page(2, "2"))));
    ASSERT_TRUE(w.add_blob("p1.png", "image/png", "PNG bytes"));
    qorv::Figure fig;
    fig.id = "fig1";
    fig.document = "d1";
    fig.unit = "u1";
    fig.image = "blob:p1.png";
    fig.anchor = page(1, "1");
    fig.anchor["region"] = Json{{"x", 0.1}, {"y", 0.2}, {"w", 0.5}, {"h", 0.25}};
    check(w.add_figure(fig));
    // make gives the id "tiny@4", which the vectors and the expected locations use. Four f32
    // elements make each vector 16 bytes, the length E030 checks against dims times element size
    // (4 x 4).
    qorv::Space space = qorv::Space::make("test", "tiny", 4);
    space.created = kStamp;
    check(w.put_space(space));
    const float v1[] = {1, 0, 0, 0};
    const float v2[] = {0, 1, 0, 0};
    // Both fragments get a vector, so the "semantic" profile word has vectors behind it and W100
    // stays away.
    check(w.add_vector(qorv::Target::Fragment, "f1", "tiny@4", v1));
    check(w.add_vector(qorv::Target::Fragment, "f2", "tiny@4", v2));
    qorv::Provenance p;
    p.document = "d1";
    p.stage = "ocr";
    p.at = kStamp;
    check(w.add_provenance(p));
    w.meta()["created"] = kStamp;
    // The tweak runs after all clean rows and before the seal, so a sealed or signed file covers
    // the tweak's rows as well.
    if (tweak)
        tweak(w);
    w.set_seal(std::move(seal));
    check(w.save(path));
}

// A fixed seed gives the same key every run. Byte i is i*5+2 (2, 7, 12, ... up to 157 for i = 31),
// so signed files repeat exactly.
qorv::SigningKey test_key() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(i * 5 + 2);
    return qorv::SigningKey::from_seed(seed);
}

using Maker = std::function<void(const std::string& path)>;

// The clean document changed by `tweak`, sealed with `seal`, then edited with `sql` (none when empty).
Maker document(Tweak tweak = nullptr, std::string sql = {}, std::optional<qorv::Seal> seal = {}) {
    // The lambda captures by copy because the Maker is called long after the arguments passed to
    // document are gone.
    return [=](const std::string& path) {
        write_document(path, tweak, seal);
        // Edits run on the saved file with foreign keys off, so they can leave references
        // dangling. An empty string leaves the file exactly as written.
        if (!sql.empty())
            testkit::make_db(path, "PRAGMA foreign_keys = OFF;" + sql);
    };
}

Maker edited(std::string sql) {
    return document(nullptr, std::move(sql));
}

// The clean document with its schema text rewritten by `schema_sql` (writable schema), then edited by `sql`.
Maker hacked(std::string schema_sql, std::string sql) {
    // The schema text is rewritten first, then the data edits run, so an edit may use a constraint
    // the rewrite relaxed, such as storing NULL in a formerly NOT NULL column.
    return [=](const std::string& path) {
        write_document(path);
        testkit::hack_db(path, "PRAGMA writable_schema = ON;" + schema_sql);
        if (!sql.empty())
            testkit::make_db(path, "PRAGMA foreign_keys = OFF;" + sql);
    };
}

// A column of a table made nullable (its NOT NULL dropped from the stored CREATE statement).
std::string nullable(const std::string& table, const std::string& declaration, const std::string& relaxed) {
    // The replace applies only to the named table's stored statement. The declaration must appear
    // there word for word, or nothing changes and the later NULL update fails against the original
    // constraint.
    return "UPDATE sqlite_master SET sql = replace(sql, '" + declaration + "', '" + relaxed + "') WHERE name = '" +
           table + "';";
}

// The inner file is written beside the target with a ".plain" suffix and left there; only the
// target path holds the gzip bytes.
Maker gzipped(Maker inner) {
    return [inner = std::move(inner)](const std::string& path) {
        inner(path + ".plain");
        testkit::write_file(path, testkit::gzip(testkit::read_file(path + ".plain")));
    };
}

Maker bytes(std::string content) {
    return [content = std::move(content)](const std::string& path) { testkit::write_file(path, content); };
}

Maker sql_file(std::string sql) {
    return [sql = std::move(sql)](const std::string& path) { testkit::make_db(path, sql); };
}

// What a case's report must be; "{path}" in a message or location stands for the file's path.
struct FileCase {
    // version and profile default to what the clean file reports. Cases whose header is never read
    // set version to nullopt and profile to empty. options is set only where a case needs reader
    // limits other than the defaults.
    std::string name;
    Maker make;
    std::vector<ValidationIssue> errors;
    std::vector<ValidationIssue> warnings;
    std::optional<std::string> version = "5.0";
    std::vector<std::string> profile = {"core", "semantic"};
    std::optional<qorv::ReaderOptions> options = std::nullopt;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the first "{path}" is replaced; each expected text holds at most one.
std::string fill_path(std::string text, const std::string& path) {
    if (auto at = text.find("{path}"); at != std::string::npos)
        text.replace(at, 6, path);
    return text;
}

std::vector<FileCase> file_cases() {
    std::vector<FileCase> out;
    const auto none = std::vector<ValidationIssue>{};
    // Cases run in the order they are added here, and the parameterised suite names each one from
    // its name field.
    auto add = [&](FileCase c) { out.push_back(std::move(c)); };

    // Clean files, plain and wrapped, sealed and signed, with the trigram index.
    add({"clean", document(), none, none});
    // A gzip-wrapped file is still read and checked in full; the wrapping itself draws only the
    // E003 warning.
    add({"gzip_wrapped",
         gzipped(document()),
         none,
         {issue("E003", "QORV 5.0 files must not be gzip-wrapped", "container")}});
    add({"sealed", document(nullptr, {}, qorv::Seal::hash_only()), none, none});
    add({"signed", document(nullptr, {}, qorv::Seal::sign(test_key())), none, none});
    add({"trigram_index", document([](Writer& w) { w.set_trigram(true); }), none, none});

    // Files that cannot be opened or recognised.
    add({"text_file",
         bytes("just some text, not a document\n"),
         {issue("E001", "not an SQLite database: {path} does not start with the SQLite header", "{path}")},
         none,
         std::nullopt,
         {}});
    // The maker writes nothing, so the open fails and the OS error text is reported at the path.
    add({"missing_file",
         [](const std::string&) {},
         {issue("E001", "I/O error: No such file or directory (os error 2)", "{path}")},
         none,
         std::nullopt,
         {}});
    {
        qorv::ReaderOptions small;
        // The cap is 1 << 20 = 1048576 bytes. The input inflates to 16 + (2 << 20) = 2097168
        // bytes, past the cap. Because it starts with the SQLite header, the cap rather than the
        // header check refuses it.
        small.max_inflated_bytes = 1 << 20;
        // The SQLite magic first: an image of zeros alone is refused by its first bytes, before the cap.
        add({"gzip_beyond_the_cap",
             bytes(testkit::gzip(std::string("SQLite format 3\0", 16) + std::string(2 << 20, '\0'))),
             {issue("E001", "too large: gzip input expands beyond 1048576 bytes", "{path}")},
             none,
             std::nullopt,
             {},
             small});
    }
    add({"schema_unreadable",
         [](const std::string& path) {
             write_document(path + ".full");
             // Keeping 100 bytes leaves the header readable but cuts away every page holding the
             // schema.
             testkit::write_file(path, testkit::truncate(testkit::read_file(path + ".full"), 100));
         },
         {issue("E001", "cannot read the SQLite schema: SQLite error: database disk image is malformed",
                "sqlite_master")},
         none,
         std::nullopt,
         {}});
    // A plain SQLite file has application_id and user_version 0, so E002 reports both and neither
    // version nor profile is read.
    add({"foreign_database",
         sql_file("CREATE TABLE notes (x);"),
         {issue("E002", "not an QORV database (application_id 0, user_version 0)", "header")},
         none,
         std::nullopt,
         {}});
    add({"user_version_600",
         edited("PRAGMA user_version = 600;"),
         {issue("E002", "not a supported QORV file: user_version 600 is not 5.x", "header")},
         none,
         std::nullopt,
         {}});
    add({"foreign_application_id",
         edited("PRAGMA application_id = 0;"),
         {issue("E002", "not a supported QORV file: application_id 0 is not QORV (1364152918)", "header")},
         none,
         std::nullopt,
         {}});

    // Legacy files: only their version, missing tables and unsafe objects.
    add({"legacy", testkit::make_sample_legacy4, none, {issue("W110", "legacy QORV 4.0 file", "header")}, "4.0", {}});
    // A legacy file is checked only for its tables and unsafe objects: a dropped table is E010,
    // and a view standing in for a table is E020, while W110 stays.
    add({"legacy_damaged",
         [](const std::string& path) {
             testkit::make_sample_legacy4(path);
             testkit::make_db(path,
                              "DROP TABLE fragmentos_fts; DROP TABLE unidades;"
                              "CREATE VIEW unidades AS SELECT 1 AS id;");
         },
         {issue("E010", "missing legacy table `fragmentos_fts`", "fragmentos_fts"),
          issue("E020", "view unidades is not allowed", "view unidades")},
         {issue("W110", "legacy QORV 4.0 file", "header")},
         "4.0",
         {}});

    // A legacy file whose rows the reader cannot decode is not valid either.
    add({"legacy_unreadable_rows",
         [](const std::string& path) {
             testkit::make_sample_legacy4(path);
             // Storing an integer where the legacy reader expects text makes the typed read fail.
             // That failure is reported as E001 under fragments, so the file is invalid.
             testkit::make_db(path, "UPDATE fragmentos SET texto = 7;");
         },
         {issue("E001", "invalid data: bad fragment row: invalid type: integer `7`, expected a string", "fragments")},
         {issue("W110", "legacy QORV 4.0 file", "header")},
         "4.0",
         {}});

    // Unsafe objects: reported in their place, and nothing else is said about (or run on) them.
    add({"view_and_trigger_before_missing_table",
         edited("CREATE VIEW v AS SELECT 1; CREATE TRIGGER t AFTER INSERT ON units BEGIN SELECT 1; END;"
                "DROP TABLE provenance;"),
         {issue("E020", "trigger t is not allowed", "trigger t"), issue("E020", "view v is not allowed", "view v"),
          issue("E010", "missing table `provenance`", "provenance")},
         none});
    // A virtual table of another module named units draws only E020. Nothing else is said about
    // units, so no row check touched it.
    add({"units_as_foreign_virtual_table",
         edited("DROP TABLE units; CREATE VIRTUAL TABLE units USING rtree(id, a, b);"),
         {issue("E020", "virtual table units is not allowed", "virtual table units")},
         none});
    // A module that does not exist fails whatever touches the table: any statement on it would show.
    add({"units_of_a_missing_module",
         [](const std::string& path) {
             write_document(path);
             testkit::make_db(path, "PRAGMA foreign_keys = OFF; DROP TABLE units;");
             // A virtual table of a module that does not exist cannot be created through SQL, so
             // its row is written into sqlite_master directly.
             testkit::hack_db(path,
                              "PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES ('table', 'units', "
                              "'units', 0, 'CREATE VIRTUAL TABLE units USING nosuchmodule(id, ord, anchor, text)');");
         },
         {issue("E020", "virtual table units is not allowed", "virtual table units")},
         none});
    add({"units_as_view",
         edited("DROP TABLE units; CREATE VIEW units AS SELECT * FROM fragments;"),
         {issue("E020", "view units is not allowed", "view units")},
         none});
    // Fragment 1's text changed, but no E070 follows: beside a foreign virtual table no index is
    // examined.
    add({"fts_index_of_another_module",
         edited("DROP TABLE fragments_fts; CREATE VIRTUAL TABLE fragments_fts USING fts4(text);"
                "UPDATE fragments SET text = 'not in any index' WHERE n = 1;"),
         {issue("E020", "virtual table fragments_fts is not allowed", "virtual table fragments_fts")},
         none});
    add({"virtual_table_disguised_as_table",
         [](const std::string& path) {
             write_document(path);
             testkit::make_db(path, "CREATE VIRTUAL TABLE sneaky USING rtree(id, a, b);");
             // The stored statement is rewritten to read as a plain table. The expected E020 shows
             // the object is still recognised as a virtual table.
             testkit::hack_db(path,
                              "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                              "'CREATE TABLE sneaky(id, a, b)' WHERE name = 'sneaky';");
         },
         {issue("E020", "virtual table sneaky is not allowed", "virtual table sneaky")},
         none});
    // Unsafe objects are still errors at a newer minor version; only the version warning is added.
    add({"unsafe_at_newer_minor_version",
         edited("PRAGMA user_version = 512; CREATE VIEW v AS SELECT 1;"),
         {issue("E020", "view v is not allowed", "view v")},
         {issue("W105", "newer minor version 5.1", "header")},
         "5.1"});

    // Newer minor versions: unknown anchor types and dtypes are warnings there, errors in 5.0.
    add({"newer_minor_version",
         edited("PRAGMA user_version = 512;"),
         none,
         {issue("W105", "newer minor version 5.1", "header")},
         "5.1"});
    // At a newer minor version, unknown anchor types and dtypes move to warnings with their codes
    // unchanged, after W105.
    add({"newer_minor_version_unknown_type_and_dtype",
         edited("PRAGMA user_version = 599; UPDATE units SET anchor = '{\"type\":\"Page\"}' WHERE id = 'u2';"
                "UPDATE spaces SET dtype = 'f64';"),
         none,
         {issue("W105", "newer minor version 5.9", "header"), issue("E041", "unknown anchor type `Page`", "units/u2"),
          issue("E032", "unknown dtype `f64`", "tiny@4")},
         "5.9"});
    // At 5.0 the same two changes are errors, in the order units, then spaces.
    add({"unknown_type_and_dtype",
         edited("UPDATE units SET anchor = '{\"type\":\"Page\"}' WHERE id = 'u2'; UPDATE spaces SET dtype = 'f64';"),
         {issue("E041", "unknown anchor type `Page`", "units/u2"), issue("E032", "unknown dtype `f64`", "tiny@4")},
         none});

    // Tables, columns and meta keys.
    add({"missing_table",
         edited("DROP TABLE provenance;"),
         {issue("E010", "missing table `provenance`", "provenance")},
         none});
    // Dropping one column is E011, named as table.column both in the message and in the location.
    add({"missing_column",
         edited("ALTER TABLE sections DROP COLUMN summary;"),
         {issue("E011", "missing column `sections.summary`", "sections.summary")},
         none});
    // The two missing keys are reported in the validator's own order, not in the order of the SQL.
    add({"missing_meta_keys",
         edited("DELETE FROM qorv_meta WHERE key IN ('document_id', 'generator');"),
         {issue("E012", "missing qorv_meta key `generator`", "generator"),
          issue("E012", "missing qorv_meta key `document_id`", "document_id")},
         none});
    // The profile value is split at any Unicode white space, including the leading code point
    // 12288, the tab and the newline. Runs of spaces give no empty words, and an unknown word such
    // as "extra" is kept without a finding.
    add({"profile_words_split_at_unicode_white_space",
         edited("UPDATE qorv_meta SET value = char(12288) || ' core' || char(9) || char(10) || 'semantic  extra ' "
                "WHERE key = 'profile';"),
         none,
         none,
         "5.0",
         {"core", "semantic", "extra"}});

    // The document row.
    add({"two_document_rows",
         edited("INSERT INTO documents (id, kind, metadata, source_sha256, mime, bytes, unit_count, created, updated)"
                " VALUES ('d2', 'document', '[]', 'aa', 'text/plain', 0, 7, 'x', 'x');"),
         {issue("E013", "documents has 2 rows, expected 1", "documents"),
          issue("E051", "metadata needs a string `type` and `title`", "d2")},
         none});
    // Zero document rows is E013 alone; no metadata check can run without a row.
    add({"no_document_row",
         edited("DELETE FROM documents;"),
         {issue("E013", "documents has 0 rows, expected 1", "documents")},
         none});
    add({"metadata_not_an_object",
         edited("UPDATE documents SET metadata = '[]';"),
         {issue("E051", "metadata needs a string `type` and `title`", "d1")},
         none});
    // type and title must both be strings inside an object; a numeric title fails just as an array
    // does.
    add({"metadata_title_not_text",
         edited("UPDATE documents SET metadata = '{\"type\":\"book\",\"title\":5}';"),
         {issue("E051", "metadata needs a string `type` and `title`", "d1")},
         none});
    // The rewrite lets metadata hold NULL, which reads as invalid JSON rather than as a missing
    // column.
    add({"metadata_null",
         hacked(nullable("documents", "metadata TEXT NOT NULL", "metadata TEXT"),
                "UPDATE documents SET metadata = NULL;"),
         {issue("E050", "metadata is not valid JSON", "d1")},
         none});
    // metadata and rights are each checked separately, so two bad columns give two findings on the
    // same row.
    add({"metadata_and_rights_not_json",
         edited("UPDATE documents SET metadata = '{', rights = 'CC BY';"),
         {issue("E050", "metadata is not valid JSON", "d1"), issue("E050", "rights is not valid JSON", "d1")},
         none});
    // rights holding valid JSON draws nothing, so rights is only required to parse.
    add({"rights_json", edited("UPDATE documents SET rights = '{\"license\":\"CC-BY-4.0\"}';"), none, none});

    // Extensions.
    add({"required_extensions",
         document([](Writer& w) {
             // Only required extensions draw E060, and they are reported sorted by name (aa-first
             // before zz-later) whatever order they were added in; the optional one draws nothing.
             check(w.add_extension({"zz-later", "1", true}));
             check(w.add_extension({"x-optional", "1", false}));
             check(w.add_extension({"aa-first", "2", true}));
         }),
         {issue("E060", "unknown required extension `aa-first`", "aa-first"),
          issue("E060", "unknown required extension `zz-later`", "zz-later")},
         none});

    // Units.
    add({"units_numbered_1_2_4",
         document([](Writer& w) { check(w.add_unit(make_unit("u3", 4, page(4, "4"), "Cuarta."))); },
                  "UPDATE documents SET unit_count = 3;"),
         {issue("E090", "units.ord is not 1..N", "units")},
         none});
    // Shifting every ord to 2..3 keeps them consecutive but still fails, because numbering must
    // start at 1.
    add({"units_numbered_2_3",
         edited("UPDATE units SET ord = ord + 1;"),
         {issue("E090", "units.ord is not 1..N", "units")},
         none});
    // A unit_count that disagrees with the rows is only a warning, so the file stays valid.
    add({"unit_count_differs",
         edited("UPDATE documents SET unit_count = 3;"),
         none,
         {issue("W102", "unit_count 3 but 2 units", "documents.unit_count")}});

    // Anchors of units, fragments and figures.
    add({"unit_anchors",
         hacked(nullable("units", "anchor TEXT NOT NULL", "anchor TEXT"),
                "UPDATE units SET anchor = NULL WHERE id = 'u1'; UPDATE units SET anchor = '5' WHERE id = 'u2';"),
         {issue("E040", "anchor is not valid JSON", "units/u1"), issue("E040", "anchor is not an object", "units/u2")},
         none});
    // An object without a type is the second check in line, after the object check itself.
    add({"unit_anchor_without_type",
         edited("UPDATE units SET anchor = '{\"physical\":1}' WHERE id = 'u1';"),
         {issue("E040", "anchor without type", "units/u1")},
         none});
    // u1's text becomes "e" plus a combining accent, one code point once composed. f1's [0,2] then
    // fails against it, while the figure's [1,1] passes because its end equals the count. u2's
    // [3,120] fails against its 15 code points. f2's anchor_end with [5,3] draws nothing.
    add({"chars_against_unit_texts",
         edited("UPDATE units SET text = 'e' || char(769) WHERE id = 'u1';"
                "UPDATE units SET anchor = json_set(anchor, '$.chars', json('[3,120]')) WHERE id = 'u2';"
                "UPDATE fragments SET anchor = json_set(anchor, '$.chars', json('[0,2]')) WHERE n = 1;"
                "UPDATE fragments SET anchor_end = json_set(anchor, '$.chars', json('[5,3]')) WHERE n = 2;"
                "UPDATE figures SET anchor = json_set(anchor, '$.chars', json('[1,1]'));"),
         {issue("E042", "chars [3,120] out of range (unit text has 15 code points)", "units/u2"),
          issue("E042", "chars [0,2] out of range (unit text has 1 code points)", "fragments/f1")},
         none});
    // The location of an anchor_end finding adds "/anchor_end", so it is told apart from the
    // fragment's start anchor.
    add({"fragment_and_figure_anchors",
         edited("UPDATE fragments SET anchor = '{\"type\":\"time\",\"t0\":5,\"t1\":4}' WHERE n = 1;"
                "UPDATE fragments SET anchor_end = 'null x' WHERE n = 2;"
                "UPDATE figures SET anchor = json_set(anchor, '$.region', json('{\"x\":0,\"y\":0,\"w\":1}'));"),
         {issue("E040", "time anchor misses or mistypes a required member", "fragments/f1"),
          issue("E040", "anchor is not valid JSON", "fragments/f2/anchor_end"),
          issue("E040", "bad region", "figures/fig1")},
         none});
    // A fragment whose unit does not exist has no text to count, so its [5,3] is left unchecked,
    // as with the range check off above.
    add({"fragment_of_an_unknown_unit",
         edited("UPDATE fragments SET unit = 'u9', anchor = json_set(anchor, '$.chars', json('[5,3]')) WHERE n = 1;"),
         none, none});

    // Spaces and vectors.
    add({"unknown_dtype_vectors_not_measured",
         edited("UPDATE spaces SET dtype = 'f64'; UPDATE vectors SET data = x'00';"),
         {issue("E032", "unknown dtype `f64`", "tiny@4")},
         none});
    // An f16 vector of 384 elements needs 768 bytes (384 x 2). zeroblob(1536) is twice that. hex()
    // of a 768-byte blob is text of 1536 characters, so stored text is measured by its length too.
    // The row in the unknown space ghost@4 is E031, listed before the E030s.
    add({"vector_lengths",
         document(
             [](Writer& w) {
                 qorv::Space half = qorv::Space::make("test", "half", 384);
                 half.dtype = "f16";
                 half.created = kStamp;
                 check(w.put_space(half));
                 const std::vector<float> v(384, 0.5f);
                 check(w.add_vector(qorv::Target::Fragment, "f1", "half@384", v));
                 check(w.add_vector(qorv::Target::Fragment, "f2", "half@384", v));
                 check(w.add_vector(qorv::Target::Unit, "u1", "half@384", v));
             },
             "UPDATE vectors SET data = zeroblob(1536) WHERE space = 'half@384' AND id = 'f2';"
             "UPDATE vectors SET data = hex(data) WHERE space = 'half@384' AND id = 'u1';"
             "INSERT INTO vectors VALUES ('fragment', 'f9', 'ghost@4', 'd1', zeroblob(16));"),
         {issue("E031", "unknown space `ghost@4`", "vectors/ghost@4/fragment/f9"),
          issue("E030", "vector length 1536 != 384 x 2", "vectors/half@384/fragment/f2"),
          issue("E030", "vector length 1536 != 384 x 2", "vectors/half@384/unit/u1")},
         none});
    // A NULL vector measures as length 0.
    add({"vector_null",
         hacked(nullable("vectors", "data BLOB NOT NULL", "data BLOB"),
                "UPDATE vectors SET data = NULL WHERE id = 'f1';"),
         {issue("E030", "vector length 0 != 4 x 4", "vectors/tiny@4/fragment/f1")},
         none});

    // Integrity: the full-text index, blob digests, the content hash and the signature.
    add({"fts_out_of_sync",
         edited("UPDATE fragments SET text = 'otro texto distinto' WHERE n = 1;"),
         {issue("E070", "FTS index out of sync: database disk image is malformed", "fragments_fts")},
         none});
    // A listed trigger never runs and leaves the index check in place; a listed view or foreign virtual table
    // could be the content an index reads, so beside one no index is examined.
    add({"fts_out_of_sync_beside_a_trigger",
         edited("UPDATE fragments SET text = 'otro texto distinto' WHERE n = 1;"
                "CREATE TRIGGER t AFTER INSERT ON fragments BEGIN SELECT 1; END;"),
         {issue("E020", "trigger t is not allowed", "trigger t"),
          issue("E070", "FTS index out of sync: database disk image is malformed", "fragments_fts")},
         none});
    // Beside a view no index is examined, so the out-of-step index draws no E070, unlike the case
    // beside a trigger.
    add({"fts_out_of_sync_beside_a_view",
         edited("UPDATE fragments SET text = 'otro texto distinto' WHERE n = 1; CREATE VIEW v AS SELECT 1;"),
         {issue("E020", "view v is not allowed", "view v")},
         none});
    // The delete command removes fragment 1 from the trigram index only. The finding is still
    // located at fragments_fts.
    add({"trigram_out_of_sync",
         document([](Writer& w) { w.set_trigram(true); },
                  "INSERT INTO fragments_fts_trigram(fragments_fts_trigram, rowid, text) "
                  "VALUES ('delete', 1, 'Texto del fragmento 1');"),
         {issue("E070", "FTS index out of sync: database disk image is malformed", "fragments_fts")},
         none});
    // Digests compare as exact text, so an upper-case copy of the correct hex digest is a
    // mismatch.
    add({"blob_digest_upper_case",
         edited("UPDATE blobs SET sha256 = upper(sha256);"),
         {issue("E080", "blob sha256 mismatch", "p1.png")},
         none});
    // The added blob carries its own correct digest and draws nothing; only the blob whose data
    // changed is reported.
    add({"blob_data_changed",
         edited("INSERT INTO blobs VALUES ('a.bin', 'application/octet-stream', '" + base::sha256_hex("y") +
                "', 'y'); UPDATE blobs SET data = 'other' WHERE key = 'p1.png';"),
         {issue("E080", "blob sha256 mismatch", "p1.png")},
         none});
    // The units edit runs after sealing, so the stored content hash no longer matches the content.
    add({"content_changed_after_sealing",
         document(nullptr, "UPDATE units SET text = 'cambiado' WHERE id = 'u2';", qorv::Seal::hash_only()),
         {issue("E081", "content_sha256 does not match the canonical dump", "qorv_meta.content_sha256")},
         none});
    // With an earlier error the content hash is not compared, so the edit after sealing adds no
    // E081 beside the E012.
    add({"sealed_with_an_earlier_error",
         document(nullptr,
                  "UPDATE units SET text = 'cambiado' WHERE id = 'u2'; DELETE FROM qorv_meta WHERE key = "
                  "'generator';",
                  qorv::Seal::hash_only()),
         {issue("E012", "missing qorv_meta key `generator`", "generator")},
         none});
    add({"signature_without_signer",
         document(nullptr, "DELETE FROM qorv_meta WHERE key = 'signer';", qorv::Seal::sign(test_key())),
         {issue("E082", "signature does not verify", "qorv_meta.signature")},
         none});
    add({"signature_changed",
         document(nullptr, "UPDATE qorv_meta SET value = value || 'AA' WHERE key = 'signature';",
                  qorv::Seal::sign(test_key())),
         {issue("E082", "signature does not verify", "qorv_meta.signature")},
         none});
    // Deleting the content hash of a signed file draws no finding, so the signature is only
    // checked when the hash is there.
    add({"signature_without_hash",
         document(nullptr, "DELETE FROM qorv_meta WHERE key = 'content_sha256';", qorv::Seal::sign(test_key())), none,
         none});

    // Records the typed readers cannot read.
    add({"unit_confidence_not_a_number",
         edited("UPDATE units SET confidence = 'high' WHERE id = 'u2';"),
         {issue("E001", "invalid data: bad unit row: invalid type: string \"high\", expected f64", "units")},
         none});
    // dims 1e300 fails the typed space read (E001), yet vectors are still measured, against a dims
    // of 0. Each 16-byte vector is therefore reported as "16 != 0 x 4", before the read failure.
    add({"dims_not_an_integer",
         edited("UPDATE spaces SET dims = 1e300;"),
         {issue("E030", "vector length 16 != 0 x 4", "vectors/tiny@4/fragment/f1"),
          issue("E030", "vector length 16 != 0 x 4", "vectors/tiny@4/fragment/f2"),
          issue("E001", "invalid data: bad space row: invalid type: floating point `1e+300`, expected i64", "spaces")},
         none});
    // The blob listing fails on a key that is not text; the digests too, which skips the digest check.
    add({"blob_key_not_text",
         hacked(nullable("blobs", "key TEXT PRIMARY KEY", "key PRIMARY KEY"),
                "INSERT INTO blobs VALUES (42, 'image/png', '', x'00');"),
         {issue("E001", "SQLite error: Invalid column type Integer at index: 0, name: key", "blobs")},
         none});

    // Fragments that cross units.
    auto crossing = [](Json a1, Json a2, Json end) {
        // Each crossing file adds units u3 and u4 with anchors a1 and a2, and a fragment 3 in u3
        // whose anchor_end is end; unit_count is raised to 4 so no W102 joins.
        return document(
            [=](Writer& w) {
                check(w.add_unit(make_unit("u3", 3, a1, "Tercera.")));
                check(w.add_unit(make_unit("u4", 4, a2, "Cuarta.")));
                check(w.add_fragment(make_fragment(3, "u3", a1, end)));
            },
            "UPDATE documents SET unit_count = 4;");
    };
    {
        Json end = page(4, nullptr);
        end["chars"] = Json::array({0, 10});
        // end carries chars, which the end-unit search strips, so it matches u4. The crossing goes
        // from a page with the folio "iv" to one with none, giving W103.
        add({"crossing_into_a_page_without_folio",
             crossing(page(3, "iv"), page(4, nullptr), end),
             none,
             {issue("W103", "fragment crosses from body to body matter, or between a page with a folio and one without",
                    "fragments/f3")}});
    }
    {
        Json front = page(3, "iii");
        front["matter"] = "front";
        // A "front" matter on u3's page and none on u4's counts as a crossing from front to body
        // matter.
        add({"crossing_from_front_matter",
             crossing(front, page(4, "1"), page(4, "1")),
             none,
             {issue("W103",
                    "fragment crosses from front to body matter, or between a page with a folio and one without",
                    "fragments/f3")}});
        add({"crossing_suppressed_by_a_null_unit_anchor",
             [inner = crossing(front, page(4, "1"), page(4, "1"))](const std::string& path) {
                 inner(path);
                 testkit::hack_db(
                     path, "PRAGMA writable_schema = ON;" + nullable("units", "anchor TEXT NOT NULL", "anchor TEXT"));
                 // Making u1's anchor NULL gives E040, and the W103 of the same crossing is no
                 // longer reported.
                 testkit::make_db(path, "UPDATE units SET anchor = NULL WHERE id = 'u1';");
             },
             {issue("E040", "anchor is not valid JSON", "units/u1")},
             none});
        // An end equal to the fragment's own unit's anchor finds no later unit, so nothing is
        // reported.
        add({"ending_in_its_own_unit", crossing(front, page(4, "1"), front), none, none});
        // The end matches u2, which comes before u3, and the search looks only past u3, so no
        // crossing is found.
        add({"ending_in_no_later_unit", crossing(front, page(4, "1"), page(2, "2")), none, none});
    }

    // Profile claims.
    add({"semantic_without_vectors",
         edited("DELETE FROM vectors;"),
         none,
         {issue("W100", "profile `semantic` without vectors", "qorv_meta.profile")}});
    // Claiming "media" with no time anchor is only a warning; the profile words change with it.
    add({"media_without_time_anchors",
         edited("UPDATE qorv_meta SET value = 'core media' WHERE key = 'profile';"),
         none,
         {issue("W101", "profile `media` without time anchors", "qorv_meta.profile")},
         "5.0",
         {"core", "media"}});
    // A single time anchor on one unit is enough to satisfy the media claim.
    add({"media_with_a_time_anchor",
         edited("UPDATE qorv_meta SET value = 'core media' WHERE key = 'profile';"
                "UPDATE units SET anchor = '{\"type\":\"time\",\"t0\":0,\"t1\":3}' WHERE id = 'u2';"),
         none,
         none,
         "5.0",
         {"core", "media"}});
    // Without the anchor column the check reports E011 only; the media claim, which would read
    // that column, draws no W101.
    add({"media_without_unit_anchors",
         edited(
             "UPDATE qorv_meta SET value = 'core media' WHERE key = 'profile'; ALTER TABLE units DROP COLUMN anchor;"),
         {issue("E011", "missing column `units.anchor`", "units.anchor")},
         none,
         "5.0",
         {"core", "media"}});
    return out;
}

// Each FileCase becomes one test, named by its name field.
class Files : public testing::TestWithParam<FileCase> {};

TEST_P(Files, GiveTheirExactReport) {
    const FileCase& c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file(c.name + ".qorv");
    c.make(path);
    // Helpers assert without stopping the caller, so a failed build shows up here and the test
    // stops before validating a half-made file.
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // The bytes are kept to prove below that validation leaves the file untouched; the missing
    // file has none.
    const std::string before = c.name == "missing_file" ? std::string() : testkit::read_file(path);

    ValidationReport want;
    want.version = c.version;
    want.profile = c.profile;
    // "{path}" is filled only in errors, because no expected warning names the path.
    for (ValidationIssue i : c.errors) {
        i.message = fill_path(i.message, path);
        i.where = fill_path(i.where, path);
        want.errors.push_back(std::move(i));
    }
    for (ValidationIssue i : c.warnings)
        want.warnings.push_back(i);
    // None of these cases expects a check not run, so valid follows from the errors alone.
    want.valid = want.errors.empty();

    ValidationReport got = c.options ? qorv::validate_file(path, *c.options) : qorv::validate_file(path);
    // This holds for every report checked here: valid exactly when there are no errors.
    EXPECT_EQ(got.valid, got.errors.empty());
    EXPECT_EQ(got.valid, want.valid);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.profile, want.profile);
    EXPECT_EQ(got.errors, want.errors) << "got errors:\n" << describe(got.errors);
    EXPECT_EQ(got.warnings, want.warnings) << "got warnings:\n" << describe(got.warnings);
    if (c.name != "missing_file") {
        EXPECT_EQ(testkit::read_file(path), before) << "validation changed the file";
    }
    // A second run gives the same report.
    EXPECT_EQ(c.options ? qorv::validate_file(path, *c.options) : qorv::validate_file(path), got);
}

INSTANTIATE_TEST_SUITE_P(Validation, Files, testing::ValuesIn(file_cases()),
                         [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------
// Bounds and robustness

TEST(Validation, ManyIdenticalFaultsGiveFiftyFindings) {
    // The 120 units p3 to p122 each have a page anchor without physical, giving 120 identical
    // E040s, of which the report keeps the first 50. unit_count is set to 122 after saving, so
    // neither W102 nor the ord check adds anything.
    testkit::TempDir dir;
    const std::string path = dir.file("many.qorv");
    write_document(path, [](Writer& w) {
        for (int i = 3; i <= 122; ++i) {
            check(w.add_unit(make_unit("p" + std::to_string(i), i, Json{{"type", "page"}}, "x")));
        }
    });
    testkit::make_db(path, "UPDATE documents SET unit_count = 122;");
    const ValidationReport report = qorv::validate_file(path);
    ASSERT_EQ(report.errors.size(), 50u) << describe(report.errors);
    for (const ValidationIssue& i : report.errors) {
        EXPECT_EQ(i.code, "E040");
        EXPECT_EQ(i.message, "page anchor misses or mistypes a required member");
    }
    // Findings follow unit order, so the first one kept is the earliest added unit, p3.
    EXPECT_EQ(report.errors.front().where, "units/p3");
    EXPECT_TRUE(report.warnings.empty()) << describe(report.warnings);
    EXPECT_FALSE(report.valid);
}

// The document's own texts that a finding quotes (object and extension names, dtypes, space and record ids,
// anchor types, matters, blob keys) are quoted at most a few hundred bytes each, however long they are.
TEST(Validation, FindingsQuoteAFewHundredBytesOfTheDocumentsTexts) {
    testkit::TempDir dir;
    const std::string path = dir.file("long.qorv");
    const std::string x(100000, 'x');
    const std::string lit = "'" + x + "'";
    // The file is built from testkit's schema and sample SQL rather than the Writer, so any text,
    // however long, can be put in names, ids, dtypes, types, matters and blob keys.
    testkit::make_db(path, std::string(testkit::kSchema50) + std::string(testkit::kSample50) + "CREATE VIEW \"v" + x +
                               "\" AS SELECT 1;"
                               "INSERT INTO extensions VALUES (" +
                               lit +
                               ", '1', 1);"
                               "INSERT INTO spaces VALUES (" +
                               lit + ", 'p', 'm', NULL, 4, " + lit +
                               ", 1, NULL, '[]', NULL, NULL);"
                               "INSERT INTO vectors VALUES ('fragment', " +
                               lit + ", 'y' || " + lit +
                               ", 'doc1', X'00');"
                               "UPDATE units SET anchor = json_object('type', " +
                               lit +
                               ") WHERE id = 'u3';"
                               "UPDATE units SET anchor = json_object('type', 'page', 'physical', 2, 'printed', '1', "
                               "'matter', " +
                               lit +
                               ") WHERE id = 'u2';"
                               "UPDATE fragments SET anchor_end = (SELECT anchor FROM units WHERE id = 'u2'), "
                               "id = 'f' || " +
                               lit +
                               " WHERE id = 'f1';"
                               "INSERT INTO blobs VALUES (" +
                               lit + ", 'image/png', 'ff', X'00');");
    const ValidationReport report = qorv::validate_file(path);
    std::set<std::string> codes;
    for (const auto* list : {&report.errors, &report.warnings}) {
        for (const ValidationIssue& i : *list) {
            SCOPED_TRACE(i.code);
            codes.insert(i.code);
            // The bounds of 500 bytes for a message and 800 for a location are far below the
            // 100000-byte texts, so the quotes must be cut short.
            EXPECT_LE(i.message.size(), 500u) << i.message.substr(0, 300);
            EXPECT_LE(i.where.size(), 800u) << i.where.substr(0, 300);
        }
    }
    // Each listed code must appear, which shows that every long text reached a finding rather than
    // being skipped.
    for (const char* code : {"E020", "E031", "E032", "E041", "E060", "E080", "W103"})
        EXPECT_TRUE(codes.contains(code)) << code << " not found";
}

// The working-copy folders set for a scope, then the default again.
struct CopyFolders {
    // The folder list applies for this object's lifetime. The destructor restores the default with
    // nullopt, and copying is deleted so the restore happens once.
    explicit CopyFolders(std::vector<std::string> folders) { qorv::set_image_folders(std::move(folders)); }
    ~CopyFolders() { qorv::set_image_folders(std::nullopt); }
    CopyFolders(const CopyFolders&) = delete;
    CopyFolders& operator=(const CopyFolders&) = delete;
};

// With no room for the full-text check's working copy in any folder, the check does not run and the report
// says so, naming the first full folder: no E070 it never saw, and no pass either (an index out of step would
// otherwise read as valid). With room in a later folder the check runs there as usual.
TEST(Validation, AFullFolderForTheWorkingCopyLeavesTheIndexCheckNotRun) {
    testkit::TempDir dir;
    // Each far smaller than the document's copy.
    testkit::SmallTmpfs full(dir.file("full"), "size=16k");
    testkit::SmallTmpfs also_full(dir.file("also-full"), "size=16k");
    // Mounting needs privileges the host may not grant; without them the test is skipped, not
    // failed.
    if (!full.mounted() || !also_full.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const std::string room = dir.file("room");
    ASSERT_TRUE(std::filesystem::create_directory(room));
    const std::string out_of_step_sql = "UPDATE fragments SET text = 'otro texto distinto' WHERE n = 1;";
    const ValidationIssue out_of_step =
        issue("E070", "FTS index out of sync: database disk image is malformed", "fragments_fts");
    // The finding names the first full folder only, even when several folders are tried and all
    // are full. It reports the free bytes of that folder, which is all of its 16384.
    const qorv::CheckNotRun not_run{"E070",
                                    "FTS index not checked: not enough space in " + full.path() +
                                        " for the validator's working copy (16384 bytes available)",
                                    qorv::UnfitFolder{full.path(), qorv::FolderReason::NoSpace, ENOSPC, 16384}};
    struct Case {
        std::string name;
        Maker make;
        std::vector<std::string> folders;
        std::vector<ValidationIssue> errors;
        std::vector<qorv::CheckNotRun> not_run;
    };
    // Every folder full leaves E070 not run, whether the index is in step or not. Room in a later
    // folder lets the check run there, finding nothing or the usual E070.
    const std::vector<Case> cases = {
        {"in step, every folder full", document(), {full.path(), also_full.path()}, {}, {not_run}},
        {"out of step, every folder full", edited(out_of_step_sql), {full.path(), also_full.path()}, {}, {not_run}},
        {"trigram out of step, every folder full",
         document([](Writer& w) { w.set_trigram(true); },
                  "INSERT INTO fragments_fts_trigram(fragments_fts_trigram, rowid, text) "
                  "VALUES ('delete', 1, 'Texto del fragmento 1');"),
         {full.path()},
         {},
         {not_run}},
        {"in step, room in a later folder", document(), {full.path(), room}, {}, {}},
        {"out of step, room in a later folder", edited(out_of_step_sql), {full.path(), room}, {out_of_step}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("doc.qorv");
        // Every case reuses the same path, so the previous case's file is removed first.
        std::filesystem::remove(path);
        c.make(path);
        // The folder list is set after the file is built, so it affects only the validation.
        CopyFolders folders(c.folders);
        const ValidationReport report = qorv::validate_file(path);
        EXPECT_EQ(report.errors, c.errors) << describe(report.errors);
        EXPECT_EQ(report.not_run, c.not_run);
        EXPECT_EQ(report.valid, c.errors.empty() && c.not_run.empty());
        // Nothing of the copy stays behind.
        EXPECT_EQ(testkit::free_bytes(full.path()), 16384u);
    }
}

// For the calling thread, while in scope, without the power to pass over a folder's permissions (the tests run
// as root): a folder of mode 0555 then refuses it a new entry, as it refuses anyone else.
class WithoutOverride {
public:
    // capget reads the calling thread's capability sets. If that fails, nothing is dropped and the
    // destructor restores nothing.
    WithoutOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
        // Only the effective set of the first word changes. The three bits cleared let root pass
        // over file modes and ownership; the permitted set keeps them, so they can be raised
        // again.
        fewer[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER));
        // The restore is made only when this drop succeeded, so a failed capset leaves the thread
        // as it was.
        dropped_ = ::syscall(SYS_capset, &header_, fewer) == 0;
    }
    ~WithoutOverride() {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutOverride(const WithoutOverride&) = delete;
    WithoutOverride& operator=(const WithoutOverride&) = delete;

private:
    // Version 3 with pid 0 names the calling thread; capset acts on that thread alone.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits each set across two words, so two data structs are read and written.
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

// Any fault of the folders for a working copy (read-only, forbidden, missing, full) leaves what the copy was
// for not run, naming the first folder tried and its fault: never a finding about the document it never
// checked. The index check's copy, and the image a gzip document is read from (then nothing is checked). A
// fit folder later in the list takes the copy as usual.
TEST(Validation, AnUnfitFolderForTheWorkingCopyLeavesTheCheckNotRun) {
    testkit::TempDir dir;
    testkit::SmallTmpfs read_only(dir.file("ro"), "size=1m,ro");
    testkit::SmallTmpfs full(dir.file("full"), "size=16k");
    if (!read_only.mounted() || !full.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const std::string forbidden = dir.file("forbidden");
    ASSERT_TRUE(std::filesystem::create_directory(forbidden));
    // Mode 0555 refuses new entries to anyone without override powers. Root keeps those powers
    // unless WithoutOverride drops them around validation.
    ASSERT_EQ(::chmod(forbidden.c_str(), 0555), 0);
    // This path is never created, so it stands for a folder that does not exist.
    const std::string missing = dir.file("missing");
    const std::string room = dir.file("room");
    ASSERT_TRUE(std::filesystem::create_directory(room));
    const Maker out_of_step = edited("UPDATE fragments SET text = 'otro texto distinto' WHERE n = 1;");
    // A read-only folder reports 0 available bytes, since the free space is not what stops it.
    const qorv::CheckNotRun fts_read_only{"E070",
                                          "FTS index not checked: " + read_only.path() +
                                              " is read-only, so the validator's working copy "
                                              "cannot be made there",
                                          qorv::UnfitFolder{read_only.path(), qorv::FolderReason::ReadOnly, EROFS, 0}};
    struct Case {
        std::string name;
        Maker make;
        std::vector<std::string> folders;
        std::vector<ValidationIssue> errors;
        std::vector<qorv::CheckNotRun> not_run;
    };
    // Each unfit folder gives its own reason and errno. With read-only first and full second, only
    // the first folder is named. For gzip input the image itself needs the copy, so the whole
    // document goes unchecked under E001.
    const std::vector<Case> cases = {
        {"read-only", out_of_step, {read_only.path()}, {}, {fts_read_only}},
        {"forbidden",
         out_of_step,
         {forbidden},
         {},
         {{"E070", "FTS index not checked: no permission to write the validator's working copy in " + forbidden,
           qorv::UnfitFolder{forbidden, qorv::FolderReason::Forbidden, EACCES, 0}}}},
        {"missing",
         out_of_step,
         {missing},
         {},
         {{"E070",
           "FTS index not checked: " + missing + ", the folder for the validator's working copy, does not exist",
           qorv::UnfitFolder{missing, qorv::FolderReason::Missing, ENOENT, 0}}}},
        {"read-only, then full", out_of_step, {read_only.path(), full.path()}, {}, {fts_read_only}},
        {"missing, then room",
         out_of_step,
         {missing, room},
         {issue("E070", "FTS index out of sync: database disk image is malformed", "fragments_fts")},
         {}},
        {"gzip, read-only",
         gzipped(out_of_step),
         {read_only.path()},
         {},
         {{"E001",
           "document not checked: " + read_only.path() +
               " is read-only, so the validator's working copy cannot be made there",
           qorv::UnfitFolder{read_only.path(), qorv::FolderReason::ReadOnly, EROFS, 0}}}},
        {"gzip, full",
         gzipped(out_of_step),
         {full.path()},
         {},
         {{"E001",
           "document not checked: not enough space in " + full.path() +
               " for the validator's working copy (16384 bytes available)",
           qorv::UnfitFolder{full.path(), qorv::FolderReason::NoSpace, ENOSPC, 16384}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("doc.qorv");
        std::filesystem::remove(path);
        c.make(path);
        CopyFolders folders(c.folders);
        ValidationReport report;
        {
            // Powers are dropped only for the validation, so building the files and removing the
            // temporary folders afterwards still run with them.
            WithoutOverride refused;
            report = qorv::validate_file(path);
        }
        EXPECT_EQ(report.errors, c.errors) << describe(report.errors);
        EXPECT_EQ(report.not_run, c.not_run);
        // Every case here either leaves a check not run or reports E070, so none is valid.
        EXPECT_FALSE(report.valid);
    }
}

// Damaged copies of a document, wrapped and not: each gives a report, `valid` is false exactly when there
// are errors, and the file is left as it was.
TEST(Validation, DamagedCopiesGiveAReportAndStayUntouched) {
    testkit::TempDir dir;
    const std::string clean = dir.file("clean.qorv");
    write_document(clean, nullptr, qorv::Seal::hash_only());
    const std::string image = testkit::read_file(clean);
    std::vector<std::string> damaged;
    // One byte is flipped every 997 bytes, on bit offset % 8. At offset 997, for example, the mask
    // is 1 << 5 = 32.
    for (std::size_t offset = 0; offset < image.size(); offset += 997) {
        damaged.push_back(testkit::flip_byte(image, offset, static_cast<std::uint8_t>(1u << (offset % 8))));
    }
    // The truncations run from an empty file through a cut inside the header to half the image.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{4096}, image.size() / 2}) {
        damaged.push_back(testkit::truncate(image, size));
    }
    // The gzip variants cover a cut stream, a valid stream holding a damaged image, and a document
    // gzipped twice.
    const std::string gz = testkit::gzip(image);
    damaged.push_back(testkit::truncate(gz, gz.size() / 2));
    damaged.push_back(testkit::gzip(testkit::flip_byte(image, image.size() / 3)));
    damaged.push_back(testkit::gzip(gz));
    std::size_t n = 0;
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(n);
        const std::string path = dir.file("damaged" + std::to_string(n++) + ".qorv");
        testkit::write_file(path, bytes);
        const ValidationReport report = qorv::validate_file(path);
        EXPECT_EQ(report.valid, report.errors.empty());
        // The only checks are that valid agrees with errors and that the bytes are unchanged.
        // Which findings a damaged copy gives is left open.
        EXPECT_EQ(testkit::read_file(path), bytes);
    }
}

}  // namespace
