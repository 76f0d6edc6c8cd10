// Tests of the `samples` subcommand: every sample document it writes opens with the reader and holds
// consistent records (unit order and counts, character ranges, times, regions, media blobs, the seal).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../qorv/samples.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "qorv/canon.hpp"
#include "qorv/dump.hpp"
#include "qorv/reader.hpp"
#include "qorv/seal.hpp"
#include "qorv/validate.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

using base::Json;

// The code points of a UTF-8 text.
std::u32string decode(std::string_view text) {
    // Collects code points by byte offset: next_code_point reads the code point that starts at pos
    // and moves pos past it, and the loop ends once pos reaches the end. The result's size is a
    // count of code points, not bytes. For example, "año" is 4 bytes but decodes to 3 code points.
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(base::next_code_point(text, pos));
    return out;
}

// One sample library written once for all the tests in this file.
class Samples : public ::testing::Test {
protected:
    // Runs the subcommand once for the whole suite. It writes into a nested path,
    // "biblioteca/nueva", that does not exist yet, so the run must create the folders itself. Its
    // exit code is kept so each test can check that the library was actually written.
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        const std::string target = dir_->file("biblioteca/nueva");
        const std::string_view args[] = {target};
        exit_code_ = run_samples(args);
        root_ = target;
    }
    // Deletes the directory object shared by the suite and nulls the pointer, so nothing outlives
    // the suite.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Opens a sample by its file name under root_. The result carries either a reader or the error
    // it met.
    static tl::expected<qorv::Reader, qorv::QorvError> open(std::string_view name) {
        return qorv::Reader::open(root_ + "/" + std::string(name));
    }

    // Owned through a raw pointer. It is made in SetUpTestSuite, deleted in TearDownTestSuite, and
    // also reused by tests as a scratch area.
    static inline testkit::TempDir* dir_ = nullptr;
    static inline std::string root_;
    // Stays at -1 until the setup run finishes, so a test that asserts 0 fails if the library was
    // never written.
    static inline int exit_code_ = -1;
};

TEST_F(Samples, RefusesArgumentsThatDoNotFit) {
    // Covers no arguments, one empty argument and two arguments. Each must give -1, which is
    // distinct from the 1 returned when the folder cannot be made.
    const std::vector<std::vector<std::string_view>> cases = {{}, {""}, {"a", "b"}};
    for (const auto& args : cases)
        EXPECT_EQ(run_samples(args), -1) << args.size();
}

TEST_F(Samples, FailsWhenTheFolderCannotBeMade) {
    testkit::TempDir dir;
    // A regular file placed where the tool needs a folder. Both the file's own path and a path
    // beneath it must make the run fail with exit code 1.
    const std::string blocker = dir.file("ocupado");
    testkit::write_file(blocker, "not a folder");
    const std::vector<std::string> targets = {blocker, blocker + "/dentro"};
    for (const std::string& target : targets) {
        const std::string_view args[] = {target};
        EXPECT_EQ(run_samples(args), 1) << target;
    }
}

TEST_F(Samples, EveryFileOpensWithConsistentUnits) {
    ASSERT_EQ(exit_code_, 0);
    struct Case {
        std::string_view file;
        std::size_t units;
        std::string_view anchor_type;  // "" where the legacy dialect names it otherwise
        std::string_view kind;         // the kind a reader chooses its view by
    };
    // An empty anchor_type skips the anchor type check, since the legacy file names its anchors
    // differently.
    const Case cases[] = {
        {"libro.qorv", 7, "page", "document"},    {"diapositivas.qorv", 4, "slide", "slides"},
        {"audio.qorv", 3, "time", "audio"},       {"sellado.qorv", 7, "page", "document"},
        {"libro.qorv.gz", 7, "page", "document"}, {"legado.qorv", 2, "", "document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file));
        auto reader = open(c.file);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto doc = reader->document();
        auto units = reader->units();
        auto fragments = reader->fragments();
        ASSERT_TRUE(doc && units && fragments);
        EXPECT_EQ(units->size(), c.units);
        // The document record's own unit_count must agree with the number of unit rows actually
        // read.
        EXPECT_EQ(doc->unit_count, static_cast<std::int64_t>(c.units));
        EXPECT_EQ(doc->kind, c.kind);
        // A collection of the library keeps a document only by a fingerprint of 64 hexadecimal digits.
        EXPECT_TRUE(doc->source_sha256.size() == 64 &&
                    doc->source_sha256.find_first_not_of("0123456789abcdef") == std::string::npos)
            << doc->source_sha256;
        EXPECT_FALSE(fragments->empty());
        std::set<std::string> ids;
        for (std::size_t i = 0; i < units->size(); ++i) {
            const qorv::Unit& u = (*units)[i];
            // The i-th unit in read order must have ord i+1, so units come back sorted, starting
            // at 1, with no gaps.
            EXPECT_EQ(u.ord, static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(u.document, doc->id);
            // Collects every unit id, so the fragment loop below can check references and any
            // duplicate id is reported.
            EXPECT_TRUE(ids.insert(u.id).second) << u.id;
            if (!c.anchor_type.empty()) {
                EXPECT_EQ(u.anchor.value("type", ""), c.anchor_type);
            }
            if (c.anchor_type == "slide") {
                // Slides also repeat their position in the anchor's "n" member, which must equal
                // ord.
                EXPECT_EQ(u.anchor.value("n", 0), u.ord);
            }
        }
        std::set<std::string> fragment_ids;
        for (const qorv::Fragment& f : *fragments) {
            EXPECT_EQ(f.document, doc->id);
            // Every fragment must point at a unit of this same document and have an id unique
            // within it.
            EXPECT_TRUE(ids.count(f.unit)) << f.id;
            EXPECT_TRUE(fragment_ids.insert(f.id).second) << f.id;
        }
    }
}

// Every sample validates without errors; the gzip-wrapped book and the legacy file carry the one warning
// their container or dialect calls for.
TEST_F(Samples, EveryFileValidatesWithoutErrors) {
    ASSERT_EQ(exit_code_, 0);
    struct Case {
        std::string_view file;
        std::string_view version;
        std::vector<std::string> warnings;  // codes
    };
    const Case cases[] = {
        {"libro.qorv", "5.0", {}},   {"diapositivas.qorv", "5.0", {}},   {"audio.qorv", "5.0", {}},
        {"sellado.qorv", "5.0", {}}, {"libro.qorv.gz", "5.0", {"E003"}}, {"legado.qorv", "4.0", {"W110"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file));
        // Validates the file on disk by path, independently of Reader::open.
        const qorv::ValidationReport report = qorv::validate_file(root_ + "/" + std::string(c.file));
        std::string errors;
        for (const auto& e : report.errors)
            errors += e.code + " " + e.message + " at " + e.where + "\n";
        EXPECT_TRUE(report.valid) << errors;
        EXPECT_EQ(report.version, std::string(c.version));
        std::vector<std::string> codes;
        for (const auto& w : report.warnings)
            codes.push_back(w.code);
        // Warning codes are compared as an ordered vector, so both their count and their order
        // must match exactly.
        EXPECT_EQ(codes, c.warnings);
    }
}

// The streamed dump and content hash of every sample equal those of its whole-value dump.
TEST_F(Samples, StreamedDumpEqualsWholeValue) {
    ASSERT_EQ(exit_code_, 0);
    for (std::string_view file :
         {"libro.qorv", "diapositivas.qorv", "audio.qorv", "sellado.qorv", "libro.qorv.gz", "legado.qorv"}) {
        SCOPED_TRACE(std::string(file));
        auto reader = open(file);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto dump = reader->dump();
        ASSERT_TRUE(dump) << dump.error().to_string();
        std::string whole, streamed;
        // Serializes the fully built dump value in canonical form, as the reference bytes.
        qorv::write_canonical(*dump, whole);
        // Builds the same dump in pieces through the callback. The concatenated pieces must be
        // byte-identical to the whole-value form.
        ASSERT_TRUE(qorv::write_dump(*reader, [&](std::string_view piece) { streamed.append(piece); }));
        EXPECT_EQ(streamed, whole);
        // Computes the content hash straight from the reader. It must equal the hash of the whole
        // dump value.
        auto hash = qorv::document_content_hash(*reader);
        ASSERT_TRUE(hash);
        EXPECT_EQ(*hash, qorv::content_hash(*dump));
    }
}

// Every sample converted to format 5.0 validates without errors: the legacy file's anchors arrive as
// complete page anchors.
TEST_F(Samples, EveryFileConvertedValidates) {
    ASSERT_EQ(exit_code_, 0);
    for (std::string_view file :
         {"libro.qorv", "diapositivas.qorv", "audio.qorv", "sellado.qorv", "libro.qorv.gz", "legado.qorv"}) {
        SCOPED_TRACE(std::string(file));
        auto reader = open(file);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto writer = qorv::Writer::from_reader(*reader);
        ASSERT_TRUE(writer) << writer.error().to_string();
        // Each iteration overwrites the same output path, so a file is only checked right after it
        // was saved.
        const std::string out = dir_->file("convertido.qorv");
        ASSERT_TRUE(writer->save(out));
        const qorv::ValidationReport report = qorv::validate_file(out);
        std::string errors;
        for (const auto& e : report.errors)
            errors += e.code + " " + e.message + " at " + e.where + "\n";
        EXPECT_TRUE(report.valid) << errors;
        // Unlike the originals, the converted files carry no warnings. The E003 and W110 of the
        // gzip and legacy samples must not survive conversion.
        EXPECT_TRUE(report.warnings.empty());
    }
}

TEST_F(Samples, BookPagesAndCharacterRanges) {
    auto reader = open("libro.qorv");
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto units = reader->units();
    auto fragments = reader->fragments();
    ASSERT_TRUE(units && fragments);
    std::set<std::string> folios;
    int inferred = 0;
    for (const qorv::Unit& u : *units) {
        ASSERT_TRUE(u.anchor.contains("printed")) << u.id;
        // The physical page number must equal the unit's ord.
        EXPECT_EQ(u.anchor["physical"], u.ord);
        // Only string folios are collected; a non-string "printed" value is allowed but not
        // counted.
        if (u.anchor["printed"].is_string())
            folios.insert(u.anchor["printed"].get<std::string>());
        if (u.anchor.value("source", "") == "inferred")
            ++inferred;
        ASSERT_TRUE(u.image.has_value()) << u.id;
        auto blob = reader->blob_by_uri(*u.image);
        ASSERT_TRUE(blob && *blob) << *u.image;
        EXPECT_EQ((*blob)->mime, "image/png");
        EXPECT_EQ((*blob)->data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    }
    EXPECT_TRUE(folios.count("i") && folios.count("ii"));
    // Exactly one page is marked as having an inferred folio.
    EXPECT_EQ(inferred, 1);

    bool accented = false;
    for (const qorv::Fragment& f : *fragments) {
        SCOPED_TRACE(f.id);
        const qorv::Unit* unit = nullptr;
        for (const qorv::Unit& u : *units)
            if (u.id == f.unit)
                unit = &u;
        ASSERT_NE(unit, nullptr);
        const std::u32string text = decode(unit->text);
        // Precomposed text only: no combining marks, so the code points are those of the NFC form.
        for (char32_t c : text)
            EXPECT_FALSE(c >= 0x300 && c <= 0x36f);
        ASSERT_TRUE(f.anchor.contains("chars"));
        // Character ranges count code points, not bytes, so they are applied to the decoded text.
        // For example, if the text is "año", the range [1, 2] selects "ñ", though "ñ" occupies
        // bytes 1 and 2.
        const auto start = f.anchor["chars"][0].get<std::uint64_t>();
        const auto end = f.anchor["chars"][1].get<std::uint64_t>();
        ASSERT_LE(start, end);
        // Together with start ≤ end, this keeps substr within the decoded text.
        ASSERT_LE(end, text.size());
        EXPECT_EQ(text.substr(start, end - start), decode(f.text));
        // A byte size that differs from the code-point count means the page has at least one
        // multi-byte character. Requiring one somewhere ensures the range check above really tells
        // code points apart from bytes.
        accented = accented || unit->text.size() != text.size();
    }
    EXPECT_TRUE(accented);

    auto figures = reader->figures();
    ASSERT_TRUE(figures);
    ASSERT_FALSE(figures->empty());
    for (const qorv::Figure& g : *figures) {
        const Json& region = g.anchor["region"];
        // Each figure's region needs all four of x, y, w and h, and each must be numeric.
        for (const char* member : {"x", "y", "w", "h"}) {
            ASSERT_TRUE(region.contains(member)) << member;
            EXPECT_TRUE(region[member].is_number()) << member;
        }
    }
    auto spaces = reader->spaces();
    ASSERT_TRUE(spaces);
    // Exactly one embedding space is present.
    ASSERT_EQ(spaces->size(), 1u);
    auto vectors = reader->vectors_of_space(spaces->front().id);
    ASSERT_TRUE(vectors);
    // That space holds one vector per fragment.
    EXPECT_EQ(vectors->size(), fragments->size());
}

// The samples a person turns page by page show an image of each unit: a small PNG per page and per slide.
TEST_F(Samples, PagesAndSlidesCarryImages) {
    ASSERT_EQ(exit_code_, 0);
    for (std::string_view file : {"libro.qorv", "diapositivas.qorv"}) {
        SCOPED_TRACE(std::string(file));
        auto reader = open(file);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto units = reader->units();
        ASSERT_TRUE(units && !units->empty());
        std::set<std::string> images;
        for (const qorv::Unit& u : *units) {
            SCOPED_TRACE(u.id);
            ASSERT_TRUE(u.image.has_value());
            // No two units may share an image.
            EXPECT_TRUE(images.insert(*u.image).second);
            auto blob = reader->blob_by_uri(*u.image);
            ASSERT_TRUE(blob && *blob) << *u.image;
            EXPECT_EQ((*blob)->mime, "image/png");
            EXPECT_EQ((*blob)->data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            // Each image must stay under 1024 bytes.
            EXPECT_LT((*blob)->data.size(), 1024u);
        }
    }
}

// Every sample's citation names its author's surname, as its card does.
TEST_F(Samples, EverySampleCitesItsAuthor) {
    ASSERT_EQ(exit_code_, 0);
    struct Case {
        std::string_view file;
        std::string_view citation;
    };
    const Case cases[] = {
        {"libro.qorv", "(Olivares, 2026)\n"},    {"diapositivas.qorv", "(Ibarra, 2026)\n"},
        {"audio.qorv", "(Carrasco, 2026)\n"},    {"sellado.qorv", "(Olivares, 2026)\n"},
        {"libro.qorv.gz", "(Olivares, 2026)\n"}, {"legado.qorv", "(Salas, 1911)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file));
        // Runs the built tool as a separate process with the arguments "cite", the file path and
        // "null". Stdout must match exactly, trailing newline included.
        testkit::ProcessResult r =
            testkit::run_process(QORV_TOOL_PATH, {"cite", root_ + "/" + std::string(c.file), "null"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.citation);
    }
}

TEST_F(Samples, AudioTimesAreOrdered) {
    auto reader = open("audio.qorv");
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto doc = reader->document();
    auto units = reader->units();
    ASSERT_TRUE(doc && units);
    ASSERT_TRUE(doc->source_ref.has_value());
    auto wav = reader->blob_by_uri(*doc->source_ref);
    ASSERT_TRUE(wav && *wav);
    EXPECT_EQ((*wav)->mime, "audio/wav");
    EXPECT_EQ((*wav)->data.substr(0, 4), "RIFF");
    EXPECT_EQ((*wav)->data.substr(8, 4), "WAVE");
    double previous_end = 0;
    for (const qorv::Unit& u : *units) {
        SCOPED_TRACE(u.id);
        const double t0 = u.anchor["t0"].get<double>();
        const double t1 = u.anchor["t1"].get<double>();
        EXPECT_LE(t0, t1);
        // Stretches may touch but not overlap; the 1e-9 allows for floating-point rounding.
        EXPECT_GE(t0, previous_end - 1e-9);
        previous_end = t1;
        // Word timings as readers take them: the stretch's start, then one [start, length] pair in
        // centiseconds per word of the text, each word inside the stretch.
        ASSERT_TRUE(u.words && u.words->is_object());
        EXPECT_DOUBLE_EQ((*u.words)["t0"].get<double>(), t0);
        const Json& cs = (*u.words)["cs"];
        ASSERT_TRUE(cs.is_array());
        // Words are counted as spaces plus one, which assumes single spaces. For example, "hola
        // mundo" has one space, so two words, and cs must hold 4 numbers.
        std::size_t words = 1;
        for (char ch : u.text)
            words += ch == ' ' ? 1 : 0;
        ASSERT_EQ(cs.size(), 2 * words) << u.text;
        std::int64_t previous_word_end = 0;
        // Starts are offsets from the stretch's t0. Each word must begin no earlier than the
        // previous word ends, and must last more than zero.
        for (std::size_t k = 0; k < cs.size(); k += 2) {
            const auto start = cs[k].get<std::int64_t>();
            const auto length = cs[k + 1].get<std::int64_t>();
            EXPECT_GE(start, previous_word_end);
            EXPECT_GT(length, 0);
            previous_word_end = start + length;
        }
        // The last word's end, in centiseconds, converted to seconds and added to t0, must fall
        // within the stretch. For example, with t0 = 1.5 and a last end of 120, 1.5 + 1.2 = 2.7
        // must be at most t1.
        EXPECT_LE(t0 + static_cast<double>(previous_word_end) / 100, t1 + 1e-9);
    }
    ASSERT_TRUE(doc->duration.has_value());
    EXPECT_LE(previous_end, *doc->duration + 1e-9);
    // The tone lasts the whole document (8 kHz, 16-bit mono after a 44-byte header), so every word plays.
    EXPECT_DOUBLE_EQ(static_cast<double>((*wav)->data.size() - 44) / 16000.0, *doc->duration);
}

TEST_F(Samples, SealedBookHashAndSignatureHold) {
    auto reader = open("sellado.qorv");
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto meta = reader->meta();
    auto dump = reader->dump();
    ASSERT_TRUE(meta && dump);
    ASSERT_TRUE(meta->count("content_sha256") && meta->count("signature") && meta->count("signer"));
    // The stored content hash must equal one freshly computed from the dump, so the sealed content
    // matches what was hashed.
    EXPECT_EQ(meta->at("content_sha256"), qorv::content_hash(*dump));
    // Checks the signature over the stored hash against the recorded signer. On failure, the error
    // text is printed.
    auto verified = qorv::verify_signature(meta->at("content_sha256"), meta->at("signature"), meta->at("signer"));
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().to_string());
}

}  // namespace
