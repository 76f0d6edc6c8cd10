// The `qorv` command-line driver: a thin table of subcommands over the format library, for tests,
// benchmarks and people looking into a document. It adds no behaviour of its own.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "qorv/anchors.hpp"
#include "qorv/canon.hpp"
#include "qorv/dump.hpp"
#include "qorv/seal.hpp"
#include "qorv/writer.hpp"
#include "qorv/reader.hpp"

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

constexpr Command kCommands[] = {
    {"info", "FILE", "print the document's dialect, version, meta map, record counts and document row as JSON",
     &run_info},
    {"uri", "LABEL ANCHOR [END]", "print the anchor URI of an anchor (and end anchor) given as JSON text", &run_uri},
    {"dump", "FILE", "print the document's whole logical content as canonical JSON", &run_dump},
    {"hash", "FILE", "print the document's content hash", &run_hash},
    {"verify", "FILE", "check the document's seal: its stored content hash and, when signed, the signature",
     &run_verify},
    {"convert", "FILE OUT", "write FILE (any readable version) to OUT as a format 5.0 document", &run_convert},
    {"seal", "FILE OUT [KEYFILE]",
     "write FILE to OUT as format 5.0 with its content hash, signed with the key in KEYFILE when one is given",
     &run_seal},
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

// The number of records one reader method gives, or the error it met.
template <auto Method>
tl::expected<std::size_t, qorv::QorvError> count_of(const qorv::Reader& reader) {
    auto records = (reader.*Method)();
    if (!records)
        return tl::unexpected(records.error());
    return records->size();
}

// Counts the records of one kind in a document.
using Counter = tl::expected<std::size_t, qorv::QorvError> (*)(const qorv::Reader&);

// The record counts `info` prints, in order.
constexpr std::pair<std::string_view, Counter> kCounters[] = {
    {"units", &count_of<&qorv::Reader::units>},           {"sections", &count_of<&qorv::Reader::sections>},
    {"fragments", &count_of<&qorv::Reader::fragments>},   {"figures", &count_of<&qorv::Reader::figures>},
    {"spaces", &count_of<&qorv::Reader::spaces>},         {"provenance", &count_of<&qorv::Reader::provenance>},
    {"extensions", &count_of<&qorv::Reader::extensions>}, {"blobs", &count_of<&qorv::Reader::blob_list>},
};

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
    Json meta_json = Json::object();
    for (const auto& [key, value] : *meta)
        meta_json[key] = value;

    Json counts = Json::object();
    for (const auto& [name, counter] : kCounters) {
        auto n = counter(*reader);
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

// Opens FILE and dumps it.
tl::expected<Json, qorv::QorvError> dump_file(std::string_view path) {
    auto reader = qorv::Reader::open(std::string(path));
    if (!reader)
        return tl::unexpected(reader.error());
    return reader->dump();
}

// `qorv dump FILE`: the canonical text of the document's dump.
int run_dump(std::span<const std::string_view> args) {
    if (args.size() != 1)
        return kBadArguments;
    auto dump = dump_file(args[0]);
    if (!dump)
        return fail(dump.error());
    std::string text;
    qorv::write_canonical(*dump, text);
    return print_line(text);
}

// `qorv hash FILE`: the content hash of the document.
int run_hash(std::span<const std::string_view> args) {
    if (args.size() != 1)
        return kBadArguments;
    auto dump = dump_file(args[0]);
    if (!dump)
        return fail(dump.error());
    return print_line(qorv::content_hash(*dump));
}

// `qorv verify FILE`: recomputes the content hash and compares it with the stored one, then checks the
// signature when the document is signed. Prints "sealed" or "signed by SIGNER"; a failure is the reason on
// standard error and exit 1.
int run_verify(std::span<const std::string_view> args) {
    if (args.size() != 1)
        return kBadArguments;
    auto dump = dump_file(args[0]);
    if (!dump)
        return fail(dump.error());
    const Json& meta = (*dump)["meta"];
    auto text_of = [&](const char* key) -> std::string {
        auto it = meta.find(key);
        return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string stored = text_of("content_sha256");
    if (stored.empty())
        return fail(qorv::QorvError(qorv::QorvError::Kind::Signature, "the document is not sealed"));
    const std::string computed = qorv::content_hash(*dump);
    if (stored != computed) {
        return fail(qorv::QorvError(qorv::QorvError::Kind::Signature,
                                    fmt::format("content hash {} does not match the content ({})", stored, computed)));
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
