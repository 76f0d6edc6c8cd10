// Tests of the record types: decoding row objects (fits, misfits, missing fields), decoding lists of rows,
// the serialised form, the lenient flag rule and the description of found values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qorv/records.hpp"

namespace {

using qorv::Json;

// A complete units row, every column present as the row reader gives it.
Json unit_row() {
    // Four columns hold null, so those optional fields decode as absent, and the other values
    // already have the serialised types and field order; UnitForm relies on this when it expects
    // to_json of the decoded unit to equal this exact object.
    return Json::parse(R"({"id":"u1","document":"d1","ord":3,"anchor":{"kind":"page","page":3},"text":"Hello",
        "notes":null,"header":"Head","footer":null,"image":"blob:abc","thumbnail":null,"reader":"ocr",
        "confidence":0.75,"printed":"iii","t0":null,"t1":2.5,"words":[{"w":"Hello"}]})");
}

// The misfit message of decoding `row` as a unit (empty when it decodes).
std::string unit_error(const Json& row) {
    // The result is truthy on success, and error() then gives the misfit text that the tests
    // compare word for word.
    auto r = qorv::Unit::from_row(row);
    // An empty string means the row decoded, so a test can assert success by comparing with "".
    return r ? std::string() : r.error();
}

// The keys of an object, in order.
std::vector<std::string> keys_of(const Json& obj) {
    // Iteration follows the object's own member order; the serialise test expects declaration
    // order rather than sorted order, so this helper exposes whatever order to_json inserted.
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        out.push_back(it.key());
    return out;
}

TEST(RecordDecode, CompleteUnitRowFillsEveryField) {
    auto r = qorv::Unit::from_row(unit_row());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, "u1");
    EXPECT_EQ(r->document, "d1");
    EXPECT_EQ(r->ord, 3);
    EXPECT_EQ(r->anchor, Json::parse(R"({"kind":"page","page":3})"));
    EXPECT_EQ(r->text, "Hello");
    EXPECT_FALSE(r->notes.has_value());
    EXPECT_EQ(r->header, "Head");
    EXPECT_FALSE(r->footer.has_value());
    EXPECT_EQ(r->image, "blob:abc");
    EXPECT_FALSE(r->thumbnail.has_value());
    EXPECT_EQ(r->reader, "ocr");
    // Exact equality is sound here because 0.75 is exactly representable as a double.
    EXPECT_EQ(r->confidence, 0.75);
    EXPECT_EQ(r->printed, "iii");
    EXPECT_FALSE(r->t0.has_value());
    EXPECT_EQ(r->t1, 2.5);
    EXPECT_EQ(r->words, Json::parse(R"([{"w":"Hello"}])"));
}

// Each case overwrites one column of an otherwise valid row. Messages read "invalid type: <found>,
// expected <wanted>", except unsigned integers past the i64 maximum, which are the right type with
// the wrong value and read "invalid value". Integral floats such as 3.0 are still rejected, so
// floats are never narrowed to integers.
TEST(RecordDecode, UnitFieldMisfits) {
    struct Case {
        const char* column;
        Json value;
        const char* message;
    } cases[] = {
        {"reader", nullptr, "invalid type: null, expected a string"},
        {"ord", 3.0, "invalid type: floating point `3.0`, expected i64"},
        {"ord", "3", "invalid type: string \"3\", expected i64"},
        {"ord", -2.5, "invalid type: floating point `-2.5`, expected i64"},
        {"ord", 1e300, "invalid type: floating point `1e+300`, expected i64"},
        {"ord", std::numeric_limits<double>::quiet_NaN(), "invalid type: floating point `NaN`, expected i64"},
        {"ord", true, "invalid type: boolean `true`, expected i64"},
        {"ord", Json::array(), "invalid type: sequence, expected i64"},
        {"ord", Json::object(), "invalid type: map, expected i64"},
        {"ord", std::uint64_t{9223372036854775808u}, "invalid value: integer `9223372036854775808`, expected i64"},
        {"ord", std::numeric_limits<std::uint64_t>::max(),
         "invalid value: integer `18446744073709551615`, expected i64"},
        // A blob in an integer column arrives as its base64 text.
        {"ord", "AAEC", "invalid type: string \"AAEC\", expected i64"},
        {"confidence", nullptr, "invalid type: null, expected f64"},
        {"confidence", "0.5", "invalid type: string \"0.5\", expected f64"},
        {"t0", "1", "invalid type: string \"1\", expected f64"},
        {"header", 7, "invalid type: integer `7`, expected a string"},
        {"image", false, "invalid type: boolean `false`, expected a string"},
        {"text", nullptr, "invalid type: null, expected a string"},
    };
    // Each case starts from a fresh copy of the row, so only the one replaced column can misfit
    // and the message belongs to it.
    for (const auto& c : cases) {
        Json row = unit_row();
        row[c.column] = c.value;
        // The streamed column name and dumped value identify the failing case in the test output.
        EXPECT_EQ(unit_error(row), c.message) << c.column << " = " << c.value.dump();
    }
}

// Both ends of the signed 64-bit range and the values around zero must decode unchanged.
TEST(RecordDecode, IntegerFieldTakesTheWholeSignedRange) {
    for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                           std::numeric_limits<std::int64_t>::max()}) {
        Json row = unit_row();
        row["ord"] = v;
        auto r = qorv::Unit::from_row(row);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ord, v);
    }
    // The largest value as the parser gives it: an unsigned integer.
    Json row = unit_row();
    // The parser stores non-negative integers as unsigned. 9223372036854775807 still fits i64 and
    // is accepted, while 9223372036854775808, one more, is the "invalid value" case in
    // UnitFieldMisfits.
    row["ord"] = Json::parse("9223372036854775807");
    ASSERT_TRUE(row["ord"].is_number_unsigned());
    EXPECT_EQ(qorv::Unit::from_row(row)->ord, std::numeric_limits<std::int64_t>::max());
}

// Float fields accept integers and round them to the nearest double. 18446744073709551615 has no
// exact double and rounds up to 2^64 = 18446744073709551616. 9007199254740993 is 2^53 + 1, halfway
// between two doubles, and rounds to the even one, 9007199254740992.
TEST(RecordDecode, IntegersInFloatFieldsBecomeNearestDouble) {
    struct Case {
        Json value;
        double expected;
    } cases[] = {
        {Json::parse("1"), 1.0},
        {std::int64_t{-5}, -5.0},
        {std::numeric_limits<std::uint64_t>::max(), 18446744073709551616.0},
        {Json::parse("9007199254740993"), 9007199254740992.0},
    };
    for (const auto& c : cases) {
        Json row = unit_row();
        // The required confidence and the optional t0 get the same value, so the rule is checked
        // for both plain and optional float fields.
        row["confidence"] = c.value;
        row["t0"] = c.value;
        auto r = qorv::Unit::from_row(row);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->confidence, c.expected) << c.value.dump();
        EXPECT_EQ(r->t0, c.expected) << c.value.dump();
    }
}

// JSON-valued fields accept any value, including strings, zero and null, without checking its
// type.
TEST(RecordDecode, JsonValueFieldsTakeAnyValue) {
    Json row = unit_row();
    row["anchor"] = nullptr;          // required: null is a value
    row["notes"] = "{not json";       // a column whose text did not parse arrives as a string
    row["words"] = Json::parse("0");  // a falsy value is still present
    auto r = qorv::Unit::from_row(row);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->anchor.is_null());
    EXPECT_EQ(r->notes, Json("{not json"));
    EXPECT_EQ(r->words, Json::parse("0"));

    // A fragment row with a section that did not parse as JSON and a null anchor_end, to check the
    // optional JSON fields.
    Json frag = Json::parse(R"({"n":1,"id":"f1","document":"d","unit":"u","ord":1,"text":"t","context":"",
        "section":"{not json","anchor":{},"anchor_end":null,"search_text":null})");
    auto f = qorv::Fragment::from_row(frag);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->section, Json("{not json"));
    EXPECT_FALSE(f->anchor_end.has_value());
    // For an optional JSON field, null means absent. The required anchor above instead keeps null
    // as its value.
    frag["section"] = nullptr;  // the stored JSON text "null"
    f = qorv::Fragment::from_row(frag);
    ASSERT_TRUE(f) << f.error();
    EXPECT_FALSE(f->section.has_value());
}

// The misfit reported is the first in the row's member order, not in field order. Swapping the
// same two members changes which message wins.
TEST(RecordDecode, FirstMisfitInRowOrderWins) {
    Json row = Json::parse(R"({"text":5,"ord":"x"})");
    EXPECT_EQ(unit_error(row), "invalid type: integer `5`, expected a string");
    row = Json::parse(R"({"ord":"x","text":5})");
    EXPECT_EQ(unit_error(row), "invalid type: string \"x\", expected i64");

    // A misfit is reported even when required fields are missing.
    EXPECT_EQ(unit_error(Json::parse(R"({"confidence":null})")), "invalid type: null, expected f64");
}

// Once reader is erased it is named. After document is also erased, document wins because it comes
// earlier in field order. An empty object names id, the first field.
TEST(RecordDecode, MissingFields) {
    // The first missing required field in field order is named.
    Json row = unit_row();
    row.erase("reader");
    EXPECT_EQ(unit_error(row), "missing field `reader`");
    row.erase("document");
    EXPECT_EQ(unit_error(row), "missing field `document`");
    EXPECT_EQ(unit_error(Json::object()), "missing field `id`");

    // Missing optional fields are absent; no default is filled in.
    row = unit_row();
    // These four are optional fields of different kinds: string, JSON, float and JSON.
    for (const char* k : {"header", "notes", "t1", "words"})
        row.erase(k);
    auto r = qorv::Unit::from_row(row);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->header.has_value());
    EXPECT_FALSE(r->notes.has_value());
    EXPECT_FALSE(r->t1.has_value());
    EXPECT_FALSE(r->words.has_value());

    // The flag is required too.
    auto e = qorv::Extension::from_row(Json::parse(R"({"name":"x","version":"1"})"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "missing field `required`");
}

// These members match no field. "Reader" and "ORD" would misfit if names were matched without
// regard to case, so a decode equal to the plain row shows they were skipped.
TEST(RecordDecode, UnknownMembersAreSkipped) {
    Json row = unit_row();
    row["extra"] = Json::array({1, 2});
    row["Reader"] = nullptr;  // names compare exactly, letter case included
    row["ORD"] = "x";
    auto with = qorv::Unit::from_row(row);
    auto without = qorv::Unit::from_row(unit_row());
    ASSERT_TRUE(with) << with.error();
    EXPECT_EQ(*with, *without);
}

// Once present, the flag never misfits. Non-zero numbers are true, and so are strings that are
// exactly "1" or "true" in any letter case. Everything else, null included, is false.
TEST(RecordDecode, ExtensionRequiredIsLenient) {
    struct Case {
        Json value;
        bool expected;
    } cases[] = {
        {2, true},  {0.5, true},      {"TRUE", true}, {"1", true},      {true, true},
        {0, false}, {nullptr, false}, {"yes", false}, {"true ", false}, {false, false},
    };
    for (const auto& c : cases) {
        Json row = {{"name", "x"}, {"version", "1"}, {"required", c.value}};
        auto r = qorv::Extension::from_row(row);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->required, c.expected) << c.value.dump();
    }
}

// Any row that is not a JSON object fails, whatever the record type.
TEST(RecordDecode, NonObjectRowFails) {
    EXPECT_FALSE(qorv::Unit::from_row(Json::array()));
    EXPECT_FALSE(qorv::Extension::from_row(nullptr));
    EXPECT_FALSE(qorv::Document::from_row("row"));
}

// decode_rows wraps the first row error as InvalidData, with the detail "bad <label> row: "
// followed by the decoder's message. to_string then adds the "invalid data: " prefix.
TEST(RecordRows, UnitRowWithNullReaderFailsTheWholeList) {
    Json bad = unit_row();
    bad["reader"] = nullptr;
    std::vector<Json> rows = {unit_row(), bad};
    auto r = qorv::decode_rows<qorv::Unit>(rows, "unit", qorv::Unit::from_row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qorv::QorvError::Kind::InvalidData);
    EXPECT_EQ(r.error().to_string(), "invalid data: bad unit row: invalid type: null, expected a string");
}

// Rows u3 and u4 are both bad. Decoding stops at u3, so u4's message never appears and u4 and u5
// are never visited.
TEST(RecordRows, StopsAtTheFirstFailingRow) {
    std::vector<Json> rows;
    for (int i = 1; i <= 5; ++i) {
        Json row = unit_row();
        row["id"] = "u" + std::to_string(i);
        row["ord"] = i;
        rows.push_back(row);
    }
    rows[2]["ord"] = 3.0;
    rows[3]["ord"] = "also bad";
    std::vector<std::string> visited;
    // Recording each id before delegating shows that decode_rows calls the decoder once per row,
    // in input order, and calls nothing after the failure.
    auto counting = [&](const Json& row) {
        visited.push_back(row["id"].get<std::string>());
        return qorv::Unit::from_row(row);
    };
    auto r = qorv::decode_rows<qorv::Unit>(rows, "unit", counting);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "bad unit row: invalid type: floating point `3.0`, expected i64");
    EXPECT_EQ(visited, (std::vector<std::string>{"u1", "u2", "u3"}));
}

// The output keeps input order, here the unsorted b, a, c. An empty input is a success with an
// empty list, not an error.
TEST(RecordRows, KeepsRowOrder) {
    std::vector<Json> rows;
    for (const char* name : {"b", "a", "c"})
        rows.push_back({{"name", name}, {"version", "1"}, {"required", 0}});
    auto r = qorv::decode_rows<qorv::Extension>(rows, "extension", qorv::Extension::from_row);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].name, "b");
    EXPECT_EQ((*r)[1].name, "a");
    EXPECT_EQ((*r)[2].name, "c");

    auto empty = qorv::decode_rows<qorv::Extension>({}, "extension", qorv::Extension::from_row);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Default-constructed records show that to_json writes every field, absent ones as null, in
// declaration order.
TEST(RecordSerialise, KeysInFieldOrderWithNullForAbsent) {
    using V = std::vector<std::string>;
    EXPECT_EQ(keys_of(qorv::to_json(qorv::Document{})),
              (V{"id", "kind", "metadata", "source_sha256", "source_ref", "mime", "bytes", "unit_count", "duration",
                 "created", "updated", "title", "authors", "year", "language", "rights"}));
    EXPECT_EQ(keys_of(qorv::to_json(qorv::Unit{})),
              (V{"id", "document", "ord", "anchor", "text", "notes", "header", "footer", "image", "thumbnail", "reader",
                 "confidence", "printed", "t0", "t1", "words"}));
    EXPECT_EQ(keys_of(qorv::to_json(qorv::Section{})),
              (V{"id", "document", "parent", "level", "title", "unit_from", "unit_to", "summary"}));
    EXPECT_EQ(keys_of(qorv::to_json(qorv::Fragment{})), (V{"n", "id", "document", "unit", "ord", "text", "context",
                                                           "section", "anchor", "anchor_end", "search_text"}));
    EXPECT_EQ(keys_of(qorv::to_json(qorv::Figure{})),
              (V{"id", "document", "unit", "image", "caption", "description", "anchor"}));
    EXPECT_EQ(keys_of(qorv::to_json(qorv::Provenance{})),
              (V{"document", "stage", "provider", "model", "detail", "ms", "at"}));
    EXPECT_EQ(keys_of(qorv::to_json(qorv::Extension{})), (V{"name", "version", "required"}));
}

// The decoded unit serialises back to exactly unit_row(). Null columns stay as keys, ord stays an
// integer and confidence stays a float.
TEST(RecordSerialise, UnitForm) {
    auto u = qorv::Unit::from_row(unit_row());
    ASSERT_TRUE(u);
    Json j = qorv::to_json(*u);
    EXPECT_EQ(j, unit_row());
    EXPECT_TRUE(j["t0"].is_null());
    EXPECT_TRUE(j["ord"].is_number_integer());
    EXPECT_TRUE(j["confidence"].is_number_float());

    // An absent optional string still produces its key, with null as the value.
    u->image.reset();
    u->anchor = nullptr;
    EXPECT_TRUE(qorv::to_json(*u).contains("image"));
    EXPECT_TRUE(qorv::to_json(*u)["image"].is_null());
    EXPECT_TRUE(qorv::to_json(*u)["anchor"].is_null());
}

// JSON has no infinity or NaN, so such floats serialise as null. For the required confidence, that
// null then fails to read back.
TEST(RecordSerialise, NonFiniteFloatsBecomeNull) {
    for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        qorv::Unit u;
        u.confidence = v;
        u.t1 = v;
        Json j = qorv::to_json(u);
        EXPECT_TRUE(j["confidence"].is_null()) << v;
        EXPECT_TRUE(j["t1"].is_null()) << v;
        // The null reads back as a misfit of the required float.
        EXPECT_EQ(unit_error(j), "invalid type: null, expected f64");
    }
    qorv::Document d;
    d.duration = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(qorv::to_json(d)["duration"].is_null());
}

// Decoding the flag is lenient, but writing it always produces a JSON boolean, never a number or
// string.
TEST(RecordSerialise, ExtensionRequiredIsABoolean) {
    Json j = qorv::to_json(qorv::Extension{"ext", "2", true});
    ASSERT_TRUE(j["required"].is_boolean());
    EXPECT_EQ(j, Json::parse(R"({"name":"ext","version":"2","required":true})"));
    EXPECT_EQ(qorv::to_json(qorv::Extension{"ext", "2", false})["required"], Json(false));
}

// Each record type must satisfy from_row(to_json(x)) == x with every field set. The negative year
// shows signed integers survive the trip.
TEST(RecordSerialise, EveryRecordRoundTrips) {
    qorv::Document d{"d1",
                     "document",
                     Json::parse(R"({"type":"book","title":"T"})"),
                     "ab12",
                     "blob:k",
                     "application/pdf",
                     1234,
                     2,
                     12.5,
                     "2024-01-01",
                     "2024-01-02",
                     "T",
                     "A. Author",
                     -44,
                     "la",
                     Json::parse(R"({"license":"CC0"})")};
    qorv::Section s{"s1", "d1", "s0", 2, "Intro", "u1", "u2", "sum"};
    qorv::Fragment f{7,
                     "f7",
                     "d1",
                     "u1",
                     3,
                     "text",
                     "ctx",
                     Json::parse(R"({"title":"Intro"})"),
                     Json::object(),
                     Json::parse(R"({"offset":4})"),
                     "extra"};
    qorv::Figure g{"g1", "d1", "u1", "blob:img", "cap", "desc", Json::parse(R"({"page":1})")};
    qorv::Provenance p{"d1", "ocr", "local", "m1", Json::parse("[1,2]"), 850, "2024-01-01"};
    qorv::Extension e{"ext", "1.0", true};
    auto u = *qorv::Unit::from_row(unit_row());

    EXPECT_EQ(qorv::Document::from_row(qorv::to_json(d)), d);
    EXPECT_EQ(qorv::Unit::from_row(qorv::to_json(u)), u);
    EXPECT_EQ(qorv::Section::from_row(qorv::to_json(s)), s);
    EXPECT_EQ(qorv::Fragment::from_row(qorv::to_json(f)), f);
    EXPECT_EQ(qorv::Figure::from_row(qorv::to_json(g)), g);
    EXPECT_EQ(qorv::Provenance::from_row(qorv::to_json(p)), p);
    EXPECT_EQ(qorv::Extension::from_row(qorv::to_json(e)), e);

    // With every optional field absent too.
    qorv::Document bare_d{"d1", "sheet", nullptr, "ab", {}, "text/csv", 0, 0, {}, "c", "u", {}, {}, {}, {}, {}};
    qorv::Provenance bare_p{"d1", "import", {}, {}, {}, {}, "now"};
    EXPECT_EQ(qorv::Document::from_row(qorv::to_json(bare_d)), bare_d);
    EXPECT_EQ(qorv::Provenance::from_row(qorv::to_json(bare_p)), bare_p);
}

// Booleans are returned as they are. A number is true when non-zero, and -0.0 counts as zero. A
// string is true only when it is exactly "1" or "true" in any letter case, with no trimming. Null,
// arrays and objects are false whatever they contain.
TEST(LenientBool, Values) {
    struct Case {
        Json value;
        bool expected;
    } cases[] = {
        {true, true},
        {false, false},
        {Json::parse("1"), true},
        {Json::parse("2"), true},
        {std::int64_t{-1}, true},
        {0.5, true},
        {-0.0, false},
        {Json::parse("0"), false},
        {std::int64_t{0}, false},
        {0.0, false},
        {"1", true},
        {"true", true},
        {"True", true},
        {"tRuE", true},
        {"TRUE", true},
        {"0", false},
        {"yes", false},
        {"true ", false},
        {" 1", false},
        {"", false},
        {nullptr, false},
        {Json::array({true}), false},
        {Json::object({{"a", true}}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qorv::lenient_bool(c.value), c.expected) << c.value.dump();
}

TEST(DescribeFound, Values) {
    struct Case {
        Json value;
        std::string text;
    } cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {Json::parse("3"), "integer `3`"},
        {std::int64_t{-3}, "integer `-3`"},
        {std::numeric_limits<std::int64_t>::min(), "integer `-9223372036854775808`"},
        {std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
        {3.0, "floating point `3.0`"},
        {-0.0, "floating point `-0.0`"},
        {0.1, "floating point `0.1`"},
        {1e300, "floating point `1e+300`"},
        {std::numeric_limits<double>::infinity(), "floating point `inf`"},
        {"3", "string \"3\""},
        {"", "string \"\""},
        {"a\"b\\c", "string \"a\\\"b\\\\c\""},
        {"l1\nl2\tx\r", "string \"l1\\nl2\\tx\\r\""},
        {std::string("a\x01"
                     "b\x7f",
                     4),
         "string \"a\\u0001b\\u007f\""},
        {"ñ€", "string \"ñ€\""},
        {std::string("a\xff"), "string \"a\xef\xbf\xbd\""},
        // A long text is quoted by its first 200 bytes, cut at a character, and an ellipsis.
        {std::string(1 << 20, 'a'), "string \"" + std::string(200, 'a') + "\"\u2026"},
        {std::string(199, 'a') + "\xc3\xb1" + std::string(100, 'b'), "string \"" + std::string(199, 'a') + "\"\u2026"},
        {Json::array({1}), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qorv::describe_found(c.value), c.text)
            << c.value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace
