// The `qorv` command-line driver: a thin table of subcommands over the format library, for tests,
// benchmarks and people looking into a document. It adds no behaviour of its own.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "cite.hpp"
#include "qorv/anchors.hpp"
#include "qorv/canon.hpp"
#include "qorv/dump.hpp"
#include "qorv/reader.hpp"
#include "qorv/seal.hpp"
#include "qorv/sqlite.hpp"
#include "qorv/writer.hpp"
#include "samples.hpp"
#include "search.hpp"
#include "validate.hpp"

namespace {

using base::Json;

// Exit codes: success, a document error, a command line that does not parse.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// One subcommand: its name, its argument synopsis, a one-line summary and the function that runs it with
// the arguments after the name. A function returns the exit code, or -1 when its arguments do not fit.
struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view summary;
    int (*run)(std::span<const std::string_view> args);
};

constexpr int kBadArguments = -1;

int run_info(std::span<const std::string_view> args);
int run_uri(std::span<const std::string_view> args);
int run_dump(std::span<const std::string_view> args);
int run_hash(std::span<const std::string_view> args);
int run_verify(std::span<const std::string_view> args);
int run_convert(std::span<const std::string_view> args);
int run_seal(std::span<const std::string_view> args);
int run_corpus(std::span<const std::string_view> args);

constexpr Command kCommands[] = {
    {"info", "FILE", "print the document's dialect, version, meta map, record counts and document row as JSON",
     &run_info},
    {"uri", "LABEL ANCHOR [END]", "print the anchor URI of an anchor (and end anchor) given as JSON text", &run_uri},
    {"dump", "FILE", "print the document's whole logical content as canonical JSON", &run_dump},
    {"hash", "FILE", "print the document's content hash", &run_hash},
    {"verify", "FILE", "check the document's seal: its stored content hash and, when signed, the signature",
     &run_verify},
    {"convert", "FILE OUT", "write FILE (any readable version) to OUT as a format 5.0 document", &run_convert},
    {"validate", "FILE",
     "print the document's validation report as JSON (valid, version, profile, errors, warnings, and not_run when "
     "a check could not run); exit 1 when it has errors, 3 when a check did not run and none was found",
     &run_validate},
    {"seal", "FILE OUT [KEYFILE]",
     "write FILE to OUT as format 5.0 with its content hash, signed with the key in KEYFILE when one is given",
     &run_seal},
    {"samples", "DIR", "write a small library of sample documents into DIR (book, slides, audio, sealed, gzip, legacy)",
     &run_samples},
    {"cite", "FILE ANCHOR [END] [--lang es|en]",
     "print the author-date citation of an anchor (and end anchor) given as JSON text, in Spanish or English",
     &run_cite},
    {"export", "FILE --format bibtex|csl", "print the document's reference as BibTeX or as a CSL-JSON array",
     &run_export},
    {"corpus", "DIR --docs N --fragments M --dims D [--fake-space]",
     "write N synthetic documents of M fragments each, with D-dimensional vectors, into DIR (for benchmarks); "
     "--fake-space writes the test engine's 768-dimensional space instead of a synthetic one",
     &run_corpus},
    {"search", "FILE QUERY [--mode lexica|semantica|hibrida] [--limit N] [--space ID --like RECORD_ID]",
     "search the document and print its hits, best first, as JSON lines (lexical unless --like names a query "
     "vector; --like takes the stored vector of that record in space ID)",
     &run_search},
};

// The usage text: the synopsis of every subcommand.
std::string usage() {
    std::string text = "usage: qorv COMMAND [ARGUMENTS]\n       qorv --help\n\ncommands:\n";
    for (const Command& c : kCommands) {
        text += fmt::format("  {} {}\n      {}\n", c.name, c.synopsis, c.summary);
    }
    return text;
}

// Writes the whole text to a stream and flushes it; false when the stream refused it.
bool write_all(std::FILE* stream, std::string_view text) {
    bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && ok;
}

// Reports a library error on standard error in its display form; the exit code of a failed command.
int fail(const qorv::QorvError& error) {
    write_all(stderr, error.to_string() + "\n");
    return kExitFailed;
}

// Prints one JSON value as one compact line on standard output.
int print_json(const Json& value) {
    if (!write_all(stdout, base::compact_json(value) + "\n")) {
        write_all(stderr, "qorv: cannot write to standard output\n");
        return kExitFailed;
    }
    return kExitOk;
}

// The name the tool prints for a dialect.
std::string_view dialect_name(qorv::Dialect dialect) {
    switch (dialect) {
        case qorv::Dialect::Current:
            return "current";
        case qorv::Dialect::Legacy4:
            return "legacy4";
        case qorv::Dialect::Unknown:
            break;
    }
    return "unknown";
}

// The logical tables whose rows `info` counts, in order, with the names it prints.
const std::pair<std::string_view, const qorv::TableDef*> kCounted[] = {
    {"units", &qorv::tables::units},           {"sections", &qorv::tables::sections},
    {"fragments", &qorv::tables::fragments},   {"figures", &qorv::tables::figures},
    {"spaces", &qorv::tables::spaces},         {"provenance", &qorv::tables::provenance},
    {"extensions", &qorv::tables::extensions}, {"blobs", &qorv::tables::blobs},
};

// The number of rows of a logical table, counted by the database (0 when the document lacks the table);
// no row is decoded, so a row that would not decode is still counted (validation reports it).
tl::expected<std::size_t, qorv::QorvError> count_rows(const qorv::Reader& reader, const qorv::TableDef& def) {
    const qorv::ResolvedTable* table = reader.table(def.logical);
    if (table == nullptr)
        return 0;
    // The table name comes from the document's resolved schema, quoted; nothing else enters the text.
    std::string quoted = "\"";
    for (char c : table->name) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    auto stmt = qorv::Statement::prepare(reader.connection(), "SELECT count(*) FROM " + quoted + "\"");
    if (!stmt)
        return tl::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row)
        return tl::unexpected(row.error());
    return *row ? static_cast<std::size_t>(stmt->column_int64(0)) : 0;
}

// `qorv info FILE`: opens the document and prints one JSON object with its dialect, version, meta map, the
// number of records of each kind and the document row (null when the file has none).
int run_info(std::span<const std::string_view> args) {
    if (args.size() != 1)
        return kBadArguments;
    auto reader = qorv::Reader::open(std::string(args[0]));
    if (!reader)
        return fail(reader.error());

    auto meta = reader->meta();
    if (!meta)
        return fail(meta.error());
    // The map's keys are distinct: appended, not looked up (an object's operator[] walks its members).
    Json meta_json = Json::object();
    for (const auto& [key, value] : *meta)
        meta_json.get_ref<Json::object_t&>().emplace_back(key, value);

    Json counts = Json::object();
    for (const auto& [name, def] : kCounted) {
        auto n = count_rows(*reader, *def);
        if (!n)
            return fail(n.error());
        counts[std::string(name)] = *n;
    }

    Json document(nullptr);
    auto doc = reader->document();
    if (doc) {
        document = qorv::to_json(*doc);
    } else if (doc.error().kind() != qorv::QorvError::Kind::NotFound) {
        return fail(doc.error());
    }

    Json out = Json::object();
    out["dialect"] = dialect_name(reader->dialect());
    out["version"] = reader->version();
    out["meta"] = std::move(meta_json);
    out["counts"] = std::move(counts);
    out["document"] = std::move(document);
    return print_json(out);
}

// `qorv uri LABEL ANCHOR [END]`: prints the anchor URI of the anchor, and of its end anchor when one is given,
// both as JSON text, under the document label LABEL.
int run_uri(std::span<const std::string_view> args) {
    if (args.size() != 2 && args.size() != 3)
        return kBadArguments;
    auto anchor = base::parse_json(args[1]);
    if (!anchor)
        return fail(qorv::QorvError::json(anchor.error()));
    Json end;
    if (args.size() == 3) {
        auto parsed = base::parse_json(args[2]);
        if (!parsed)
            return fail(qorv::QorvError::json(parsed.error()));
        end = std::move(*parsed);
    }
    auto uri = qorv::anchor_uri(args[0], *anchor, args.size() == 3 ? &end : nullptr);
    if (!uri)
        return fail(uri.error());
    if (!write_all(stdout, *uri + "\n")) {
        write_all(stderr, "qorv: cannot write to standard output\n");
        return kExitFailed;
    }
    return kExitOk;
}

// Prints one line of text on standard output.
int print_line(std::string_view text) {
    if (!write_all(stdout, std::string(text) + "\n")) {
        write_all(stderr, "qorv: cannot write to standard output\n");
        return kExitFailed;
    }
    return kExitOk;
}

// `qorv dump FILE`: the canonical text of the document's dump, written to standard output as it is read.
// A read that fails midway leaves the text written so far, and exit 1.
int run_dump(std::span<const std::string_view> args) {
    if (args.size() != 1)
        return kBadArguments;
    auto reader = qorv::Reader::open(std::string(args[0]));
    if (!reader)
        return fail(reader.error());
    bool written = true;
    auto dumped = qorv::write_dump(*reader, [&](std::string_view piece) {
        written = written && std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
    });
    if (!dumped)
        return fail(dumped.error());
    if (!written) {
        write_all(stderr, "qorv: cannot write to standard output\n");
        return kExitFailed;
    }
    return print_line("");
}

// `qorv hash FILE`: the content hash of the document.
int run_hash(std::span<const std::string_view> args) {
    if (args.size() != 1)
        return kBadArguments;
    auto reader = qorv::Reader::open(std::string(args[0]));
    if (!reader)
        return fail(reader.error());
    auto hash = qorv::document_content_hash(*reader);
    if (!hash)
        return fail(hash.error());
    return print_line(*hash);
}

// `qorv verify FILE`: recomputes the content hash and compares it with the stored one, then checks the
// signature when the document is signed. Prints "sealed" or "signed by SIGNER"; a failure is the reason on
// standard error and exit 1.
int run_verify(std::span<const std::string_view> args) {
    if (args.size() != 1)
        return kBadArguments;
    auto reader = qorv::Reader::open(std::string(args[0]));
    if (!reader)
        return fail(reader.error());
    auto meta = reader->meta();
    if (!meta)
        return fail(meta.error());
    auto text_of = [&](const char* key) -> std::string {
        auto it = meta->find(key);
        return it != meta->end() ? it->second : std::string();
    };
    const std::string stored = text_of("content_sha256");
    if (stored.empty())
        return fail(qorv::QorvError(qorv::QorvError::Kind::Signature, "the document is not sealed"));
    auto computed = qorv::document_content_hash(*reader);
    if (!computed)
        return fail(computed.error());
    if (stored != *computed) {
        return fail(qorv::QorvError(qorv::QorvError::Kind::Signature,
                                    fmt::format("content hash {} does not match the content ({})", stored, *computed)));
    }
    const std::string signer = text_of("signer");
    const std::string signature = text_of("signature");
    if (signer.empty() && signature.empty())
        return print_line("sealed");
    if (auto ok = qorv::verify_signature(stored, signature, signer); !ok)
        return fail(ok.error());
    return print_line("signed by " + signer);
}

// Converts the document at `in` into a writer, applies `seal` (none: unsealed), and saves it at `out`.
int convert_to(std::string_view in, std::string_view out, std::optional<qorv::Seal> seal) {
    auto reader = qorv::Reader::open(std::string(in));
    if (!reader)
        return fail(reader.error());
    auto writer = qorv::Writer::from_reader(*reader);
    if (!writer)
        return fail(writer.error());
    writer->set_seal(std::move(seal));
    if (auto saved = writer->save(std::string(out)); !saved)
        return fail(saved.error());
    return kExitOk;
}

// `qorv convert FILE OUT`: the document as format 5.0, unsealed.
int run_convert(std::span<const std::string_view> args) {
    if (args.size() != 2)
        return kBadArguments;
    return convert_to(args[0], args[1], std::nullopt);
}

// `qorv seal FILE OUT [KEYFILE]`: the document as format 5.0 with its content hash, and signed when a key
// file is given. The key is only ever read from a file, never from the command line or the environment.
int run_seal(std::span<const std::string_view> args) {
    if (args.size() != 2 && args.size() != 3)
        return kBadArguments;
    if (args.size() == 2)
        return convert_to(args[0], args[1], qorv::Seal::hash_only());
    auto key = qorv::SigningKey::read_file(std::string(args[2]));
    if (!key)
        return fail(key.error());
    return convert_to(args[0], args[1], qorv::Seal::sign(std::move(*key)));
}

// Reads a whole decimal number of at most 9 digits, or none.
std::optional<std::uint64_t> small_number(std::string_view text) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// A small deterministic generator (splitmix64), so that a corpus is the same on every run.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // A float in [-1, 1).
    float unit() { return static_cast<float>(static_cast<double>(next() >> 11) / 4503599627370496.0 - 1.0); }
};

// The space of the application's test engine at its native 768 dimensions, as it stores it: its vectors are
// searched by the application's own query embedding in test mode.
qorv::Space fake_engine_space() {
    qorv::Space space = qorv::Space::make("qorv", "qorv-fake", 768);
    space.version = "1";
    space.task_prefixes = Json{{"document", "title: {title} | text: "}, {"query", "task: search result | query: "}};
    return space;
}

// Writes one synthetic document of `fragments` fragments (ten per page) with a `dims`-dimensional space (the
// test engine's with `fake_space`, whose dims are 768).
tl::expected<void, qorv::QorvError> write_corpus_document(const std::string& path, std::uint64_t index,
                                                          std::uint64_t fragments, std::uint64_t dims,
                                                          bool fake_space) {
    static constexpr std::string_view kWords[] = {
        "lengua", "historia", "texto",  "palabra", "ciudad", "río",     "memoria", "archivo", "carta",
        "viaje",  "mar",      "tiempo", "luz",     "piedra", "camino",  "puerto",  "libro",   "voz",
        "the",    "river",    "letter", "harbour", "stone",  "journey", "light",   "memory",  "record",
        "de",     "la",       "el",     "y",       "en",     "que",     "los",     "una",     "con"};
    SplitMix rng{index * 0x100000001b3ull + 17};
    auto writer = qorv::Writer::create();
    if (!writer)
        return tl::unexpected(writer.error());

    const std::uint64_t pages = fragments == 0 ? 1 : (fragments + 9) / 10;
    const std::string doc_id = fmt::format("corpus-{:05}", index);
    qorv::Document doc;
    doc.id = doc_id;
    doc.kind = "document";
    doc.metadata = Json{{"type", "book"}, {"title", fmt::format("Documento sintético {}", index)}};
    doc.source_sha256 = base::sha256_hex(doc_id);
    doc.mime = "application/pdf";
    doc.bytes = static_cast<std::int64_t>(fragments * 200);
    doc.unit_count = static_cast<std::int64_t>(pages);
    doc.created = doc.updated = "2026-01-01T00:00:00Z";
    if (auto r = writer->set_document(doc); !r)
        return tl::unexpected(r.error());

    auto sentence = [&](std::size_t words) {
        std::string text;
        for (std::size_t w = 0; w < words; ++w) {
            if (w > 0)
                text += ' ';
            text += kWords[rng.next() % std::size(kWords)];
        }
        return text + ".";
    };
    std::vector<std::string> page_texts(pages);
    std::uint64_t n = 0;
    for (std::uint64_t p = 1; p <= pages; ++p) {
        qorv::Unit unit;
        unit.id = fmt::format("u{}", p);
        unit.document = doc_id;
        unit.ord = static_cast<std::int64_t>(p);
        unit.anchor = Json{{"type", "page"}, {"physical", p}, {"printed", fmt::format("{}", p)}};
        unit.reader = "synthetic";
        unit.printed = fmt::format("{}", p);
        for (std::uint64_t k = 0; k < 10 && n < fragments; ++k, ++n)
            page_texts[p - 1] += sentence(30) + " ";
        unit.text = page_texts[p - 1];
        if (auto r = writer->add_unit(unit); !r)
            return tl::unexpected(r.error());
    }

    if (fake_space)
        dims = 768;
    qorv::Space space = fake_space ? fake_engine_space() : qorv::Space::make("synthetic", "corpus", dims);
    space.created = doc.created;  // fixed times: the same arguments give the same file content
    if (dims > 0) {
        if (auto r = writer->put_space(space); !r)
            return tl::unexpected(r.error());
    }
    std::vector<float> vector(dims);
    for (std::uint64_t f = 1; f <= fragments; ++f) {
        qorv::Fragment frag;
        frag.n = static_cast<std::int64_t>(f);
        frag.id = fmt::format("f{}", f);
        frag.document = doc_id;
        const std::uint64_t page = (f - 1) / 10 + 1;
        frag.unit = fmt::format("u{}", page);
        frag.ord = static_cast<std::int64_t>(f);
        frag.text = sentence(30);
        frag.anchor = Json{{"type", "page"}, {"physical", page}, {"printed", fmt::format("{}", page)}};
        if (auto r = writer->add_fragment(frag); !r)
            return tl::unexpected(r.error());
        if (dims == 0)
            continue;
        double norm = 0;
        for (auto& v : vector) {
            v = rng.unit();
            norm += static_cast<double>(v) * v;
        }
        const double scale = norm > 0 ? 1.0 / std::sqrt(norm) : 0.0;
        for (auto& v : vector)
            v = static_cast<float>(v * scale);
        if (auto r = writer->add_vector(qorv::Target::Fragment, frag.id, space.id, vector); !r)
            return tl::unexpected(r.error());
    }
    writer->meta()["created"] = doc.created;
    return writer->save(path);
}

// `qorv corpus DIR --docs N --fragments M --dims D [--fake-space]`: a large synthetic corpus for benchmarks,
// the same on every run.
int run_corpus(std::span<const std::string_view> args) {
    bool fake_space = false;
    if (args.size() == 8 && args[7] == "--fake-space") {
        fake_space = true;
        args = args.first(7);
    }
    if (args.size() != 7)
        return kBadArguments;
    std::optional<std::uint64_t> docs, fragments, dims;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        auto value = small_number(args[i + 1]);
        if (!value)
            return kBadArguments;
        if (args[i] == "--docs")
            docs = value;
        else if (args[i] == "--fragments")
            fragments = value;
        else if (args[i] == "--dims")
            dims = value;
        else
            return kBadArguments;
    }
    if (!docs || !fragments || !dims || *dims > 65536)
        return kBadArguments;
    std::error_code ec;
    std::filesystem::create_directories(std::string(args[0]), ec);
    if (ec)
        return fail(qorv::QorvError::io_errno(ec.value()));
    for (std::uint64_t d = 1; d <= *docs; ++d) {
        const std::string path =
            (std::filesystem::path(std::string(args[0])) / fmt::format("corpus-{:05}.qorv", d)).string();
        if (auto r = write_corpus_document(path, d, *fragments, *dims, fake_space); !r)
            return fail(r.error());
        if (int code = print_line(path); code != kExitOk)
            return code;
    }
    return kExitOk;
}

// Finds the subcommand named `name`, or null.
const Command* find_command(std::string_view name) {
    for (const Command& c : kCommands) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

}  // namespace

// Dispatches the first argument to its subcommand; usage on standard error (exit 2) for anything else.
int main(int argc, char** argv) {
    // SQLite's process-wide options, before its first use.
    qorv::configure_sqlite();
    std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) {
        write_all(stderr, usage());
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        return write_all(stdout, usage()) ? kExitOk : kExitFailed;
    }
    const Command* command = find_command(args[0]);
    if (command == nullptr) {
        write_all(stderr, fmt::format("qorv: unknown command \"{}\"\n\n{}", args[0], usage()));
        return kExitUsage;
    }
    int code = command->run(std::span<const std::string_view>(args).subspan(1));
    if (code == kBadArguments) {
        write_all(stderr, fmt::format("qorv {}: expected {}\n\n{}", command->name, command->synopsis, usage()));
        return kExitUsage;
    }
    return code;
}
