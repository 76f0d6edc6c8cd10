// Benchmark of the bibliography export of a document whose metadata has many members (200,000 by default):
// `qorv export` as BibTeX and as CSL-JSON against `qorv info` of the same file, each the median of three runs.
//   bench_export [MEMBERS]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"

#include "bench_tiempo.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

constexpr int kRuns = 3;
constexpr double kAim = 5.0;  // an export within 5x reading the document's information

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_export: {}\n", message);
    std::exit(1);
}

// A document of one unit whose metadata holds a title, an author, a year and `members` more members.
void make_document(const std::string& path, std::size_t members) {
    std::string text = R"({"type":"book","title":"Muchos miembros","author":[{"family":"Ruiz","given":"Ana"}],)"
                       R"("issued":{"date-parts":[[2020]]})";
    for (std::size_t i = 0; i < members; ++i)
        text += fmt::format(R"(,"clave{}":"valor {}")", i, i);
    text += "}";
    auto metadata = base::parse_json(text);
    if (!metadata)
        die("cannot parse the metadata");
    auto w = qorv::Writer::create();
    if (!w)
        die(w.error().to_string());
    qorv::Document d;
    d.id = "miembros";
    d.kind = "book";
    d.metadata = std::move(*metadata);
    d.source_sha256 = std::string(64, 'b');
    d.mime = "application/pdf";
    d.unit_count = 1;
    d.created = d.updated = "2026-01-01T00:00:00Z";
    qorv::Unit u;
    u.id = "u1";
    u.document = "miembros";
    u.ord = 1;
    u.anchor = base::Json::object({{"type", "page"}, {"n", 1}});
    u.reader = "ocr";
    if (!w->set_document(d) || !w->add_unit(u))
        die("cannot build the document");
    if (auto saved = w->save(path); !saved)
        die(saved.error().to_string());
}

// The median time of a `qorv` command on the file; its output must be at least `min_bytes` long.
double time_tool(const std::vector<std::string>& args, std::size_t min_bytes) {
    return bench::median_seconds(kRuns, [&] {
        testkit::ProcessResult r = testkit::run_process(QORV_TOOL_PATH, args);
        if (!r.started || r.exit_code != 0 || r.out.size() < min_bytes)
            die(fmt::format("qorv {} failed: {}", args[0], r.err));
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t members = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    testkit::TempDir dir;
    const std::string path = dir.file("miembros.qorv");
    make_document(path, members);

    const double info = time_tool({"info", path}, members * 10);
    const double bibtex = time_tool({"export", path, "--format", "bibtex"}, 10);
    const double csl = time_tool({"export", path, "--format", "csl"}, members * 10);
    std::printf("export: %zu metadata members, qorv info %.3f s\n", members, info);
    std::printf("export: BibTeX %.3f s, ratio %.2f against info (aim at most %.0f: %s)\n", bibtex, bibtex / info, kAim,
                bench::aim(bibtex / info <= kAim));
    std::printf("export: CSL-JSON %.3f s, ratio %.2f against info (aim at most %.0f: %s)\n", csl, csl / info, kAim,
                bench::aim(csl / info <= kAim));
    return bench::aims_exit_code();
}
