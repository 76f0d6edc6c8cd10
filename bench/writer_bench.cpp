// Benchmark of the document writer: writing and finishing a 2,000-unit, 100,000-fragment document (meta,
// full-text index rebuilt, compaction, image), against the same work done with raw SQLite calls in the same run.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "qorv/records.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

#include "bench_text.hpp"

namespace {

using bench::Lcg;
using bench::make_text;

using base::Json;
using Clock = std::chrono::steady_clock;

constexpr int kUnits = 2000;
constexpr int kFragments = 100000;
// 100000 / 2000 = 50 fragments per unit; raw_write relies on fragments being stored unit by unit
// in exactly this count.
constexpr int kFragmentsPerUnit = kFragments / kUnits;
constexpr int kRuns = 3;
// Both sides' `created` meta value, so that their images can be compared byte for byte.
constexpr std::string_view kCreated = "2026-03-01T10:00:00Z";

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_writer: {}\n", message);
    std::exit(1);
}

// ---------------------------------------------------------------------------------------------------------
// The document

// Both sides' input, built once outside the timings: the library's records, and for the raw side the
// same values with the JSON columns already as their compact texts.
struct Input {
    qorv::Document document;
    std::vector<qorv::Unit> units;
    std::vector<qorv::Fragment> fragments;

    // These compact texts are made once with qorv::json_text, so the raw side binds the same bytes
    // the writer produces without timing the conversion.
    std::string metadata_text;
    std::string rights_text;
    std::vector<std::string> anchor_texts;  // one per unit; its fragments share it
};

// The compact text of a page anchor, written by hand.
std::string anchor_text(int k) {
    // The result must equal qorv::json_text of the anchor built in make_input, which checks it: k
    // = 7 gives {"type":"page","physical":7,"printed":"7"}.
    return fmt::format(R"({{"type":"page","physical":{},"printed":"{}"}})", k, k);
}

Input make_input() {
    Input in;
    qorv::Document& d = in.document;
    d.id = "libro";
    d.kind = "document";
    d.metadata = Json::parse(
        R"({"type":"book","id":"libro","title":"Orígenes de las lenguas romances en la península",)"
        R"("author":[{"family":"Menéndez","given":"Ramón"},{"family":"García","given":"Elena"}],)"
        R"("issued":{"date-parts":[[1926,3,1]]},"publisher":"Centro de Estudios","language":"es"})");
    d.source_sha256 = std::string(64, 'a');
    d.source_ref = "blob:source.pdf";
    d.mime = "application/pdf";
    d.bytes = 48000000;
    d.unit_count = kUnits;
    d.created = "2026-03-01T10:00:00Z";
    d.updated = "2026-03-01T10:00:00Z";
    d.title = "Orígenes de las lenguas romances";
    d.authors = "Ramón Menéndez; Elena García";
    d.year = 1926;
    d.language = "es";
    d.rights = Json::parse(R"({"license":"CC-BY-4.0","holder":"Centro de Estudios","year":1926})");
    in.metadata_text = qorv::json_text(d.metadata);
    in.rights_text = qorv::json_text(*d.rights);

    // A fixed seed gives the same text in every run and on both sides.
    Lcg rng(20260301);
    in.units.reserve(kUnits);
    in.fragments.reserve(kFragments);
    in.anchor_texts.reserve(kUnits);
    // n counts fragments over all units, 1 to 100000, and serves as each fragment's n, id number
    // and ord.
    std::int64_t n = 0;
    for (int k = 1; k <= kUnits; ++k) {
        in.anchor_texts.push_back(anchor_text(k));
        Json anchor = Json::object();
        anchor["type"] = "page";
        anchor["physical"] = k;
        anchor["printed"] = fmt::format("{}", k);
        if (qorv::json_text(anchor) != in.anchor_texts.back())
            die("the hand-written anchor text differs from the writer's");

        qorv::Unit u;
        // Unit ids are zero-padded to four digits (u0001 to u2000), fragment ids to six (f000001).
        u.id = fmt::format("u{:04}", k);
        u.document = d.id;
        u.ord = k;
        u.anchor = anchor;
        u.reader = "text";
        u.printed = fmt::format("{}", k);
        std::string text;
        for (int i = 0; i < kFragmentsPerUnit; ++i) {
            qorv::Fragment f;
            f.n = ++n;
            f.id = fmt::format("f{:06}", n);
            f.document = d.id;
            f.unit = u.id;
            f.ord = n;
            f.text = make_text(rng, 190 + rng.next(20));
            // Every fragment of a unit carries the unit's anchor, which is why raw_write can bind
            // one anchor text per unit.
            f.anchor = anchor;
            // The unit text is its fragments' texts joined by single newlines, with none before
            // the first or after the last.
            if (!text.empty())
                text += '\n';
            text += f.text;
            in.fragments.push_back(std::move(f));
        }
        u.text = std::move(text);
        in.units.push_back(std::move(u));
    }
    return in;
}

// ---------------------------------------------------------------------------------------------------------
// The library's side

std::string qorv_write(const Input& in) {
    // Every step's error is turned into text and ends the run, so a timing only covers a complete
    // image.
    auto w = qorv::Writer::create();
    if (!w)
        die(w.error().to_string());
    if (auto r = w->set_document(in.document); !r)
        die(r.error().to_string());
    for (const qorv::Unit& u : in.units)
        if (auto r = w->add_unit(u); !r)
            die(r.error().to_string());
    for (const qorv::Fragment& f : in.fragments)
        if (auto r = w->add_fragment(f); !r)
            die(r.error().to_string());
    // The meta value is changed after the rows and before finish, so the image carries the same
    // created value as the raw side.
    w->meta()["created"] = std::string(kCreated);
    auto image = w->finish();
    if (!image)
        die(image.error().to_string());
    return std::move(*image);
}

// ---------------------------------------------------------------------------------------------------------
// The baseline: the same rows and the same finishing steps with raw SQLite calls

void check(sqlite3* db, int rc) {
    // DONE and ROW are accepted too, so the same check wraps both steps and calls that return OK.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        die(sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr));
    return st;
}

void bind_text(sqlite3* db, sqlite3_stmt* st, int i, std::string_view text) {
    // SQLITE_STATIC means SQLite keeps the pointer without copying; every bound text lives in
    // `in`, `meta` or locals that outlast the step.
    check(db, sqlite3_bind_text64(st, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void bind_opt_text(sqlite3* db, sqlite3_stmt* st, int i, const std::optional<std::string>& text) {
    if (text)
        bind_text(db, st, i, *text);
    else
        check(db, sqlite3_bind_null(st, i));
}

void step_reset(sqlite3* db, sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE)
        die(sqlite3_errmsg(db));
    // Resetting lets the one prepared statement run again for the next row with new bindings.
    check(db, sqlite3_reset(st));
}

std::int64_t count(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = prepare(db, sql);
    // The query must yield one row; its first column is the count.
    if (sqlite3_step(st) != SQLITE_ROW)
        die(sqlite3_errmsg(db));
    const std::int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

std::string raw_write(const Input& in) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves the connection without its own locking, which fits because one thread uses
    // it.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(":memory:", &db, flags, nullptr) != SQLITE_OK)
        die("cannot open an in-memory database");
    int fk_on = 0;
    // Foreign key enforcement is turned on for this connection, so the rows go in parents first:
    // the document, then units, then fragments.
    check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_on));
    const std::string schema(testkit::kSchema50);
    exec(db, schema.c_str());

    // All rows go in one transaction; otherwise each insert would commit on its own.
    exec(db, "BEGIN");
    const qorv::Document& d = in.document;
    sqlite3_stmt* st = prepare(db,
                               "INSERT INTO documents (id, kind, metadata, source_sha256, source_ref, mime, bytes, "
                               "unit_count, duration, created, updated, title, authors, year, language, rights) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    bind_text(db, st, 1, d.id);
    bind_text(db, st, 2, d.kind);
    bind_text(db, st, 3, in.metadata_text);
    bind_text(db, st, 4, d.source_sha256);
    bind_opt_text(db, st, 5, d.source_ref);
    bind_text(db, st, 6, d.mime);
    check(db, sqlite3_bind_int64(st, 7, d.bytes));
    check(db, sqlite3_bind_int64(st, 8, d.unit_count));
    // duration is left null; the other columns given NULL in the inserts below are not filled
    // either.
    check(db, sqlite3_bind_null(st, 9));
    bind_text(db, st, 10, d.created);
    bind_text(db, st, 11, d.updated);
    bind_opt_text(db, st, 12, d.title);
    bind_opt_text(db, st, 13, d.authors);
    // year is dereferenced without a check; make_input always sets it.
    check(db, sqlite3_bind_int64(st, 14, *d.year));
    bind_opt_text(db, st, 15, d.language);
    bind_text(db, st, 16, in.rights_text);
    step_reset(db, st);
    sqlite3_finalize(st);

    st = prepare(db,
                 "INSERT INTO units (id, document, ord, anchor, text, notes, header, footer, image, thumbnail, "
                 "reader, confidence, printed, t0, t1, words) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, NULL, NULL, NULL, ?6, ?7, ?8, NULL, NULL, NULL)");
    for (std::size_t i = 0; i < in.units.size(); ++i) {
        const qorv::Unit& u = in.units[i];
        bind_text(db, st, 1, u.id);
        bind_text(db, st, 2, u.document);
        check(db, sqlite3_bind_int64(st, 3, u.ord));
        // Units are bound in input order, so the unit at position i uses anchor text i.
        bind_text(db, st, 4, in.anchor_texts[i]);
        bind_text(db, st, 5, u.text);
        bind_text(db, st, 6, u.reader);
        check(db, sqlite3_bind_double(st, 7, u.confidence));
        bind_opt_text(db, st, 8, u.printed);
        step_reset(db, st);
    }
    sqlite3_finalize(st);

    st = prepare(db,
                 "INSERT INTO fragments (n, id, document, unit, ord, text, context, section, anchor, anchor_end, "
                 "search_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, NULL, NULL)");
    for (std::size_t i = 0; i < in.fragments.size(); ++i) {
        const qorv::Fragment& f = in.fragments[i];
        check(db, sqlite3_bind_int64(st, 1, f.n));
        bind_text(db, st, 2, f.id);
        bind_text(db, st, 3, f.document);
        bind_text(db, st, 4, f.unit);
        check(db, sqlite3_bind_int64(st, 5, f.ord));
        bind_text(db, st, 6, f.text);
        bind_text(db, st, 7, f.context);
        // Fragment i belongs to unit i / 50: fragments 0 to 49 to unit 0, fragment 50 to unit 1.
        bind_text(db, st, 8, in.anchor_texts[i / kFragmentsPerUnit]);
        step_reset(db, st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");

    // Meta as finishing writes it: the profile from the same two counts, the keys in byte-wise order.
    std::string profile = "core";
    // The profile gains " semantic" if any vector row exists and " media" if any unit's anchor
    // type is time; this input has neither, so it stays "core".
    if (count(db, "SELECT count(*) FROM vectors") > 0)
        profile += " semantic";
    if (count(db,
              "SELECT count(*) FROM units WHERE json_valid(anchor) AND json_extract(anchor, '$.type') = 'time'") > 0)
        profile += " media";
    const std::string created(kCreated);
    const std::string generator(qorv::kGenerator);
    // The five keys are listed in byte-wise order, the order the rows are inserted.
    const std::pair<std::string_view, std::string_view> meta[] = {{"created", created},
                                                                   {"document_id", d.id},
                                                                   {"generator", generator},
                                                                   {"profile", profile},
                                                                   {"qorv_version", "5.0"}};
    // Whatever the schema script put into qorv_meta is cleared before the five keys are written.
    exec(db, "DELETE FROM qorv_meta");
    st = prepare(db, "INSERT INTO qorv_meta (key, value) VALUES (?1, ?2)");
    for (const auto& [key, value] : meta) {
        bind_text(db, st, 1, key);
        bind_text(db, st, 2, value);
        step_reset(db, st);
    }
    sqlite3_finalize(st);

    // The full-text index is rebuilt with one command once all fragments are in.
    exec(db, "INSERT INTO fragments_fts(fragments_fts) VALUES('rebuild')");
    // VACUUM rebuilds the database compactly before it is serialized.
    exec(db, "VACUUM");

    sqlite3_int64 size = 0;
    // With flags 0 SQLite returns its own copy of the database, freed with sqlite3_free once
    // copied into the string.
    unsigned char* data = sqlite3_serialize(db, "main", &size, 0);
    if (data == nullptr)
        die("cannot serialize the database");
    std::string image(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    sqlite3_free(data);
    // Bytes 18 and 19 of the SQLite header are the file format write and read versions; both are
    // set to 1 so the byte-for-byte comparison in main can hold.
    if (image.size() > 19) {
        image[18] = 1;
        image[19] = 1;
    }
    sqlite3_close(db);
    return image;
}

// ---------------------------------------------------------------------------------------------------------
// Checking and measurement

// The fragment count and the number of fragments the full-text index finds for one word, read from an image.
std::pair<std::int64_t, std::int64_t> image_counts(const std::string& image) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        die("cannot open an in-memory database");
    // SQLITE_DESERIALIZE_FREEONCLOSE hands the buffer to SQLite, so it comes from sqlite3_malloc64
    // and is not freed here.
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
    if (copy == nullptr)
        die("out of memory");
    std::copy(image.begin(), image.end(), copy);
    const int rc = sqlite3_deserialize(db, "main", copy, static_cast<sqlite3_int64>(image.size()),
                                       static_cast<sqlite3_int64>(image.size()),
                                       SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    check(db, rc);
    const std::int64_t fragments = count(db, "SELECT count(*) FROM fragments");
    // Both images hold the same fragments, so the match counts must agree; main also rejects 0, so
    // the index must be populated.
    const std::int64_t found = count(db, "SELECT count(*) FROM fragments_fts WHERE fragments_fts MATCH 'pergamino'");
    sqlite3_close(db);
    return {fragments, found};
}

// Milliseconds one call of `fn` takes.
double time_ms(const std::function<std::string()>& fn) {
    const auto start = Clock::now();
    // The image is built inside the timed span but destroyed after stop, so freeing it is not
    // counted.
    const std::string image = fn();
    const auto stop = Clock::now();
    if (image.empty())
        die("empty image");
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

}  // namespace

// Builds the input, checks once that both sides write the same file and fragments, then times them alternately.
int main() {
    const Input in = make_input();

    // The first call of each side is the check and the warm-up: the same file, byte for byte.
    const std::string our_image = qorv_write(in);
    const std::string raw_image = raw_write(in);
    if (our_image != raw_image)
        die(fmt::format("the images differ: qorv {} bytes, raw sqlite {} bytes", our_image.size(), raw_image.size()));
    const auto ours = image_counts(our_image);
    const auto raw = image_counts(raw_image);
    // Each image must hold all 100000 fragments, so the byte-equal images also hold the expected
    // rows.
    if (ours.first != kFragments || raw.first != kFragments)
        die(fmt::format("fragment counts differ: qorv {}, raw sqlite {}", ours.first, raw.first));
    if (ours.second != raw.second || ours.second == 0)
        die(fmt::format("full-text matches differ: qorv {}, raw sqlite {}", ours.second, raw.second));

    std::vector<double> ours_ms, raw_ms;
    // The sides alternate within each run so that slow spells of the machine fall on both.
    for (int i = 0; i < kRuns; ++i) {
        ours_ms.push_back(time_ms([&] { return qorv_write(in); }));
        raw_ms.push_back(time_ms([&] { return raw_write(in); }));
    }
    // Best times of each side; a ratio a / b above 1 means the library took longer than raw
    // SQLite.
    const double a = *std::min_element(ours_ms.begin(), ours_ms.end());
    const double b = *std::min_element(raw_ms.begin(), raw_ms.end());
    fmt::print("writer_100k_fragments: qorv {:.1f} ms, raw sqlite {:.1f} ms, ratio {:.2f} (best of {})\n", a, b,
               a / b, kRuns);
    std::fflush(stdout);
    return 0;
}
