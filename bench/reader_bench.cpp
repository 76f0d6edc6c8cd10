// Benchmark of the document reader: opening a 2,000-unit document and reading its document row and every
// unit, against the same statements stepped with raw SQLite calls in the same run.
//   bench_reader [REPETITIONS]   (by default enough repetitions for a few seconds per measurement)
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

#include "bench_text.hpp"

namespace {

using bench::Lcg;
using bench::make_text;

using base::Json;
using Clock = std::chrono::steady_clock;

constexpr int kUnits = 2000;
constexpr int kWarmUps = 2;
constexpr double kSecondsPerMeasurement = 3.0;
constexpr int kMinRepetitions = 8;
constexpr int kMaxRepetitions = 500;

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_reader: {}\n", message);
    std::exit(1);
}

// ---------------------------------------------------------------------------------------------------------
// The document

// SQL text with single quotes doubled.
std::string sql_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    out += '\'';
    return out;
}

// The word-position array of an OCR page: every word with its box and confidence.
std::string make_words(Lcg& rng, const std::vector<std::string_view>& words) {
    std::string json = "[";
    int x = 72, y = 90;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const int width = static_cast<int>(words[i].size()) * 9;
        if (x + width > 540) {
            x = 72;
            y += 18;
        }
        if (i > 0)
            json += ',';
        json +=
            fmt::format(R"({{"text":"{}","box":[{},{},{},14],"c":0.{}}})", words[i], x, y, width, 80 + rng.next(20));
        x += width + 6;
    }
    json += ']';
    return json;
}

// The SQL of a 2,000-unit current-format document: meta, a document row with citation metadata, and units
// of 1-2 KB of text with page anchors, some with notes, headers, footers and word arrays.
std::string make_document_sql() {
    std::string sql(testkit::kSchema50);
    sql += "BEGIN;\n";
    sql +=
        "INSERT INTO qorv_meta VALUES ('qorv_version', '5.0'), ('profile', 'core'), ('generator', 'bench'),"
        " ('document_id', 'libro'), ('created', '2026-03-01T10:00:00Z');\n";
    const std::string metadata =
        R"({"type":"book","id":"libro","title":"Orígenes de las lenguas romances en la península",)"
        R"("author":[{"family":"Menéndez","given":"Ramón"},{"family":"García","given":"Elena"}],)"
        R"("editor":[{"family":"López","given":"Ana"}],"issued":{"date-parts":[[1926,3,1]]},)"
        R"("publisher":"Centro de Estudios","publisher-place":"Madrid","edition":"3","ISBN":"978-84-00-00000-0",)"
        R"("language":"es","number-of-pages":2000,"collection-title":"Biblioteca de filología"})";
    const std::string rights = R"({"license":"CC-BY-4.0","holder":"Centro de Estudios","year":1926})";
    sql += fmt::format(
        "INSERT INTO documents VALUES ('libro', 'document', {}, '{}', 'blob:source.pdf', 'application/pdf', "
        "48000000, {}, NULL, '2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z', {}, 'Ramón Menéndez; Elena García', "
        "1926, 'es', {});\n",
        sql_quote(metadata), std::string(64, 'a'), kUnits, sql_quote("Orígenes de las lenguas romances"),
        sql_quote(rights));

    Lcg rng(20260301);
    for (int k = 1; k <= kUnits; ++k) {
        std::vector<std::string_view> words;
        const std::string text = make_text(rng, 1000 + rng.next(1000), &words);
        const std::string printed = k <= 12 ? fmt::format("p{}", k) : fmt::format("{}", k - 12);
        const std::string anchor = fmt::format(R"({{"type":"page","n":{},"printed":"{}"}})", k, printed);
        const bool ocr = k % 4 == 0;
        const std::string notes =
            k % 10 == 0 ? sql_quote(fmt::format(R"({{"footnotes":[{{"n":{},"text":"Véase el capítulo {}."}}]}})",
                                                k / 10, 1 + k / 100))
                        : "NULL";
        const std::string header = k % 2 == 0 ? sql_quote("Orígenes de las lenguas romances") : "NULL";
        const std::string footer = k % 3 == 0 ? sql_quote(fmt::format("— {} —", printed)) : "NULL";
        const std::string image = ocr ? sql_quote(fmt::format("blob:page-{}.png", k)) : "NULL";
        const std::string thumbnail = ocr ? sql_quote(fmt::format("blob:thumb-{}.png", k)) : "NULL";
        const std::string words_json = ocr ? sql_quote(make_words(rng, words)) : "NULL";
        sql += fmt::format(
            "INSERT INTO units VALUES ('u{:04}', 'libro', {}, {}, {}, {}, {}, {}, {}, {}, '{}', {}, '{}', NULL, NULL, "
            "{});\n",
            k, k, sql_quote(anchor), sql_quote(text), notes, header, footer, image, thumbnail, ocr ? "ocr" : "text",
            ocr ? fmt::format("0.{}", 85 + rng.next(15)) : std::string("1.0"), printed, words_json);
    }
    sql += "COMMIT;\n";
    return sql;
}

// ---------------------------------------------------------------------------------------------------------
// The baseline: the reader's statements stepped with raw SQLite calls

constexpr const char* kDocumentSql =
    R"(SELECT "id" AS "id", "kind" AS "kind", "metadata" AS "metadata", "source_sha256" AS "source_sha256", )"
    R"("source_ref" AS "source_ref", "mime" AS "mime", "bytes" AS "bytes", "unit_count" AS "unit_count", )"
    R"("duration" AS "duration", "created" AS "created", "updated" AS "updated", "title" AS "title", )"
    R"("authors" AS "authors", "year" AS "year", "language" AS "language", "rights" AS "rights" )"
    R"(FROM "documents" ORDER BY rowid)";

constexpr const char* kUnitsSql =
    R"(SELECT "id" AS "id", "document" AS "document", "ord" AS "ord", "anchor" AS "anchor", "text" AS "text", )"
    R"("notes" AS "notes", "header" AS "header", "footer" AS "footer", "image" AS "image", )"
    R"("thumbnail" AS "thumbnail", "reader" AS "reader", "confidence" AS "confidence", "printed" AS "printed", )"
    R"("t0" AS "t0", "t1" AS "t1", "words" AS "words" FROM "units" ORDER BY ord, id)";

struct RawDocument {
    std::string id, kind;
    Json metadata;
    std::string source_sha256;
    std::optional<std::string> source_ref;
    std::string mime;
    std::int64_t bytes = 0, unit_count = 0;
    std::optional<double> duration;
    std::string created, updated;
    std::optional<std::string> title, authors;
    std::optional<std::int64_t> year;
    std::optional<std::string> language;
    std::optional<Json> rights;
};

struct RawUnit {
    std::string id, document;
    std::int64_t ord = 0;
    Json anchor;
    std::string text;
    std::optional<Json> notes;
    std::optional<std::string> header, footer, image, thumbnail;
    std::string reader;
    double confidence = 1.0;
    std::optional<std::string> printed;
    std::optional<double> t0, t1;
    std::optional<Json> words;
};

// A text cell as a string ("" for NULL).
std::string text_at(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

// A text cell, absent when NULL.
std::optional<std::string> opt_text_at(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL)
        return std::nullopt;
    return text_at(st, i);
}

// A JSON-text cell parsed; the document is generated, so a parse failure is a fault of this program.
Json json_at(sqlite3_stmt* st, int i) {
    auto parsed = base::parse_json(text_at(st, i));
    if (!parsed)
        die(fmt::format("bad JSON in column {}: {}", i, parsed.error().to_string()));
    return std::move(*parsed);
}

// A JSON-text cell parsed, absent when NULL.
std::optional<Json> opt_json_at(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL)
        return std::nullopt;
    return json_at(st, i);
}

std::optional<double> opt_double_at(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(st, i);
}

std::optional<std::int64_t> opt_int_at(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(st, i);
}

// Prepares one statement or stops the program.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    return st;
}

// Reads the document row with raw calls.
std::optional<RawDocument> raw_document(sqlite3* db) {
    sqlite3_stmt* st = prepare(db, kDocumentSql);
    std::optional<RawDocument> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
        RawDocument d;
        d.id = text_at(st, 0);
        d.kind = text_at(st, 1);
        d.metadata = json_at(st, 2);
        d.source_sha256 = text_at(st, 3);
        d.source_ref = opt_text_at(st, 4);
        d.mime = text_at(st, 5);
        d.bytes = sqlite3_column_int64(st, 6);
        d.unit_count = sqlite3_column_int64(st, 7);
        d.duration = opt_double_at(st, 8);
        d.created = text_at(st, 9);
        d.updated = text_at(st, 10);
        d.title = opt_text_at(st, 11);
        d.authors = opt_text_at(st, 12);
        d.year = opt_int_at(st, 13);
        d.language = opt_text_at(st, 14);
        d.rights = opt_json_at(st, 15);
        out = std::move(d);
    }
    sqlite3_finalize(st);
    return out;
}

// Reads every unit with raw calls.
std::vector<RawUnit> raw_units(sqlite3* db) {
    sqlite3_stmt* st = prepare(db, kUnitsSql);
    std::vector<RawUnit> out;
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        RawUnit u;
        u.id = text_at(st, 0);
        u.document = text_at(st, 1);
        u.ord = sqlite3_column_int64(st, 2);
        u.anchor = json_at(st, 3);
        u.text = text_at(st, 4);
        u.notes = opt_json_at(st, 5);
        u.header = opt_text_at(st, 6);
        u.footer = opt_text_at(st, 7);
        u.image = opt_text_at(st, 8);
        u.thumbnail = opt_text_at(st, 9);
        u.reader = text_at(st, 10);
        u.confidence = sqlite3_column_double(st, 11);
        u.printed = opt_text_at(st, 12);
        u.t0 = opt_double_at(st, 13);
        u.t1 = opt_double_at(st, 14);
        u.words = opt_json_at(st, 15);
        out.push_back(std::move(u));
    }
    if (rc != SQLITE_DONE)
        die(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return out;
}

// Opens the file read-only with raw calls.
sqlite3* raw_open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        die(fmt::format("cannot open {}", path));
    }
    return db;
}

// ---------------------------------------------------------------------------------------------------------
// The work measured on each side; each returns the total text length read, so that nothing is skipped.

std::size_t total_text(const auto& units) {
    std::size_t n = 0;
    for (const auto& u : units)
        n += u.text.size();
    return n;
}

std::size_t qorv_open_and_units(const std::string& path) {
    auto reader = qorv::Reader::open(path);
    if (!reader)
        die(reader.error().to_string());
    auto doc = reader->document();
    if (!doc)
        die(doc.error().to_string());
    auto units = reader->units();
    if (!units)
        die(units.error().to_string());
    return total_text(*units) + doc->id.size();
}

std::size_t raw_open_and_units(const std::string& path) {
    sqlite3* db = raw_open(path);
    auto doc = raw_document(db);
    if (!doc)
        die("no document row");
    auto units = raw_units(db);
    sqlite3_close(db);
    return total_text(units) + doc->id.size();
}

// ---------------------------------------------------------------------------------------------------------
// Measurement

// Milliseconds one call of `fn` takes.
double time_ms(const std::function<std::size_t()>& fn, std::size_t expected) {
    const auto start = Clock::now();
    const std::size_t got = fn();
    const auto stop = Clock::now();
    if (got != expected)
        die("the two sides read different data");
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

// Times both sides alternately (warm-up first) and prints the best time of each and the ratio ours / baseline;
// the best of several runs is the one least disturbed by whatever else the machine is doing.
// `repetitions` 0 picks a count that keeps the measurement to a few seconds.
void compare(std::string_view name, const std::function<std::size_t()>& ours,
             const std::function<std::size_t()>& baseline, int repetitions) {
    const std::size_t expected = baseline();
    for (int i = 0; i < kWarmUps; ++i) {
        time_ms(ours, expected);
        time_ms(baseline, expected);
    }
    if (repetitions <= 0) {
        const double one = time_ms(ours, expected) + time_ms(baseline, expected);
        repetitions = std::clamp(static_cast<int>(kSecondsPerMeasurement * 1000.0 / std::max(one, 0.001)),
                                 kMinRepetitions, kMaxRepetitions);
    }
    std::vector<double> ours_ms, baseline_ms;
    for (int i = 0; i < repetitions; ++i) {
        ours_ms.push_back(time_ms(ours, expected));
        baseline_ms.push_back(time_ms(baseline, expected));
    }
    const double a = *std::min_element(ours_ms.begin(), ours_ms.end());
    const double b = *std::min_element(baseline_ms.begin(), baseline_ms.end());
    fmt::print("{}: qorv {:.1f} ms, raw sqlite {:.1f} ms, ratio {:.2f} (best of {})\n", name, a, b, a / b,
               repetitions);
    std::fflush(stdout);
}

// Checks once that both sides read the same units, so that the comparison is between equal work.
void check_same_units(const std::string& path) {
    auto reader = qorv::Reader::open(path);
    if (!reader)
        die(reader.error().to_string());
    auto ours = reader->units();
    if (!ours)
        die(ours.error().to_string());
    sqlite3* db = raw_open(path);
    auto raw = raw_units(db);
    sqlite3_close(db);
    if (ours->size() != raw.size() || ours->size() != static_cast<std::size_t>(kUnits))
        die("unit counts differ");
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const qorv::Unit& a = (*ours)[i];
        const RawUnit& b = raw[i];
        if (a.id != b.id || a.ord != b.ord || a.text != b.text || a.anchor != b.anchor || a.words != b.words ||
            a.notes != b.notes || a.confidence != b.confidence) {
            die(fmt::format("unit {} differs between the two sides", b.id));
        }
    }
}

}  // namespace

// Builds the document, checks both sides agree, and prints one comparison line per measurement.
int main(int argc, char** argv) {
    int repetitions = 0;
    if (argc > 1) {
        std::string_view arg(argv[1]);
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), repetitions);
        if (ec != std::errc() || end != arg.data() + arg.size() || repetitions <= 0) {
            die("usage: bench_reader [REPETITIONS]");
        }
    }

    testkit::TempDir dir;
    const std::string path = dir.file("bench.qorv");
    testkit::make_db(path, make_document_sql());
    check_same_units(path);

    compare(
        "reader_open_and_units", [&] { return qorv_open_and_units(path); }, [&] { return raw_open_and_units(path); },
        repetitions);

    // The same units read over connections that are already open, to separate opening from reading.
    auto reader = qorv::Reader::open(path);
    if (!reader)
        die(reader.error().to_string());
    sqlite3* db = raw_open(path);
    compare(
        "reader_units_only",
        [&] {
            auto units = reader->units();
            if (!units)
                die(units.error().to_string());
            return total_text(*units);
        },
        [&] { return total_text(raw_units(db)); }, repetitions);
    sqlite3_close(db);
    return 0;
}
