// The `cite` and `export` subcommands: thin wrappers over the format library's citation and export
// functions, reading the document record of one file.
#include "cite.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "qorv/cite.hpp"
#include "qorv/export.hpp"
#include "qorv/reader.hpp"

namespace {

// Writes the text to a stream; false when the stream refused it.
bool say(std::FILE* stream, std::string_view text) {
    const bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && ok;
}

// Reports an error on standard error; the exit code of a failed command.
int fail(const qorv::QorvError& error) {
    say(stderr, error.to_string() + "\n");
    return 1;
}

// Prints the text on standard output; the exit code.
int print(std::string_view text) {
    if (!say(stdout, text)) {
        say(stderr, "qorv: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

// The document record of the file at `path`.
tl::expected<qorv::Document, qorv::QorvError> read_document(std::string_view path) {
    auto reader = qorv::Reader::open(std::string(path));
    if (!reader)
        return tl::unexpected(reader.error());
    return reader->document();
}

}  // namespace

int run_cite(std::span<const std::string_view> args) {
    std::vector<std::string_view> positional;
    std::optional<std::string_view> lang;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--lang") {
            if (lang || i + 1 >= args.size())
                return -1;
            lang = args[++i];
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2 && positional.size() != 3)
        return -1;

    auto anchor = base::parse_json(positional[1]);
    if (!anchor)
        return fail(qorv::QorvError::json(anchor.error()));
    std::optional<base::Json> end;
    if (positional.size() == 3) {
        auto parsed = base::parse_json(positional[2]);
        if (!parsed)
            return fail(qorv::QorvError::json(parsed.error()));
        end = std::move(*parsed);
    }
    auto doc = read_document(positional[0]);
    if (!doc)
        return fail(doc.error());
    const bool english = !qorv::spanish_forms(lang.value_or(""));
    return print(qorv::short_citation(*anchor, end ? &*end : nullptr, doc->metadata, english) + "\n");
}

int run_export(std::span<const std::string_view> args) {
    if (args.size() != 3 || args[1] != "--format" || (args[2] != "bibtex" && args[2] != "csl"))
        return -1;
    auto doc = read_document(args[0]);
    if (!doc)
        return fail(doc.error());
    const std::span<const qorv::Document> docs(&*doc, 1);
    if (args[2] == "bibtex")
        return print(qorv::to_bibtex(docs));
    return print(qorv::csl_json_text(qorv::to_csl_json(docs)) + "\n");
}
