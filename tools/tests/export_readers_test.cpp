// Tests of the export against real readers: the BibTeX of every sample document and of a table of awkward
// metadata is parsed by an independent BibTeX parser (bibtex_check.py), and the CSL-JSON is rendered by
// citeproc-js with the APA style (csl_check.cjs). The checkers compare what they read with the CSL items.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "qorv/export.hpp"
#include "qorv/records.hpp"
#include "testkit/testkit.hpp"

namespace {

using base::Json;

// The root of the source tree, from a build-time macro; the two checker scripts, the CSL directory
// passed to the citeproc checker and the citeproc module are all found beneath it.
const std::string kSource = VASMIR_SOURCE_DIR;
// A fixed interpreter path: the BibTeX test skips when this file is not executable, so a python3
// elsewhere on PATH is not used.
const std::string kPython = "/usr/bin/python3";

// Metadata that is hard to write as BibTeX: accents, braces, TeX specials, many authors, no year, odd years
// and kinds of values, repeated keys, an internal member, line breaks in fields and addresses that TeX would
// read, names that BibTeX would split, control characters (C0 and C1) and name parts of white space alone.
const char* const kAwkward[] = {
    R"({"type":"book","title":"Crónica de Ávila: el ñandú y la cigüeña","author":[{"family":"Núñez","given":"José María"},
        {"family":"Ibáñez","given":"Íñigo"}],"issued":{"date-parts":[[1999,5]]},"publisher":"Ediciones Año",
        "publisher-place":"Cádiz","language":"es"})",
    R"({"type":"article-journal","title":"The DNA of {cells} and {Other} things","container-title":"Journal of {X}",
        "author":[{"literal":"ACME {Labs}"},{"literal":"Smith and Wesson"}],"issued":{"date-parts":[["2003"]]},
        "note":"a {b} c"})",
    R"({"type":"report","title":"50% of $5 & #1_x ^^5cinput ~home \\relax","author":[{"family":"Smith_&_Co",
        "given":"J%"}],"issued":{"date-parts":[[2010]]},"URL":"https://x.org/a_b?c=1&d=%20#e~f^g",
        "DOI":"10.1000/a_b%c#d","note":"\\input{/etc/passwd} ^^5c \\def\\x{y}","publisher":"A&B $",
        "collection-title":"Serie_1 #2","page":"12-14","edition":2,"volume":"7","issue":"3","ISBN":"978-84"})",
    R"({"type":"chapter","title":"Muchos autores","container-title":"Obra Colectiva","author":[
        {"family":"A1","given":"X"},{"family":"A2","given":"X"},{"family":"A3","given":"X"},{"family":"A4","given":"X"},
        {"family":"A5","given":"X"},{"family":"A6","given":"X"},{"family":"A7","given":"X"},{"family":"A8","given":"X"},
        {"family":"A9","given":"X"},{"family":"A10","given":"X"},{"family":"A11","given":"X"},{"family":"A12","given":"X"},
        {"family":"A13","given":"X"},{"family":"A14","given":"X"},{"family":"A15","given":"X"},{"family":"A16","given":"X"},
        {"family":"A17","given":"X"},{"family":"A18","given":"X"},{"family":"A19","given":"X"},{"family":"A20","given":"X"},
        {"family":"A21","given":"X"},{"family":"Gogh","given":"Vincent","non-dropping-particle":"van"},
        {"family":"Berg","non-dropping-particle":"van der"},{"given":"Solo"}],
        "editor":[{"family":"Eco","given":"Umberto"},{"literal":"Comité Editorial"}],"issued":{"date-parts":[[2015]]}})",
    R"({"type":"book","title":"Sin fecha","author":[{"family":"Ruiz"}]})",
    R"({"type":"book","title":"Fecha vacía","author":[{"family":"Ruiz"}],"issued":{"date-parts":[]}})",
    R"({"type":"chapter","title":"De bello Gallico","container-title":"Commentarii","author":[{"family":"Caesar",
        "given":"Gaius Iulius"}],"issued":{"date-parts":[[-50]]}})",
    R"({"type":"book","title":"Año con blancos","author":[{"family":"Prieto"}],"issued":{"date-parts":[[" 0850 "]]}})",
    R"({"type":"paper-conference","title":"Same key one","author":[{"family":"García"}],"issued":{"date-parts":[[2020]]},
        "container-title":"Actas del Congreso"})",
    R"({"type":"thesis","title":"Same key two","author":[{"family":"Garcia"}],"issued":{"date-parts":[[2020]]},
        "qorv":{"internal":true},"id":"old-id"})",
    R"({"type":"article-newspaper","title":"王 山","container-title":"日報","author":[{"family":"王","given":"小明"}],
        "issued":{"date-parts":[[2021]]}})",
    R"({"type":"book","title":"Left { alone and } Right {{ twice","author":[{"family":"Brace{","given":"}Open"},
        {"literal":"Odd } Co"}],"issued":{"date-parts":[[2012]]},"note":"} first {","URL":"https://x.org/{a"})",
    R"({"type":"book","title":"Dos\r\nlíneas\r\rTres\n\nFin","author":[{"family":"Ruiz\nPeña","given":"Ana\r\nMaría"},
        {"literal":"Grupo\r\nNorte"}],"issued":{"date-parts":[[2024]]},"publisher":"Casa\rEditorial","note":"uno\r\n\r\ndos",
        "URL":"https://x.org/^^5cinput/a b%zz{c}\\d<e>\"f\"ñ|`\r\ng%41%","DOI":"10.1000/^^5c%\t{x}\\y z"})",
    R"({"type":"book","title":"Nombres que BibTeX partiría","author":[{"family":"Smith and Jones","given":"Ana"},
        {"family":"Smith, Jr","given":"Bob"},{"family":"Ruiz","given":"and Ana"},{"family":"Pérez","given":"Luis, hijo"},
        {"family":"Lee AND Park","given":"Kim"},{"family":"Anderson","given":"Sandra"},{"family":"Oh and"}],
        "editor":[{"family":"Band\tand\tCo","given":"Eva"},{"family":"Sol\u00a0and\u00a0Sombra","given":"Luz\u2003AND\u2003Eva"}],
        "issued":{"date-parts":[[2022]]},"note":"uno\u0085dos"})",
    R"({"type":"report","title":"Con\u0000trol\u007f\ffeed\u2028sep\u2029par\ttab\u000b\u001b[0m","author":[
        {"family":"Nu\u0000l\f","given":"De\u007fl\u2028Ana"},{"family":"\u0000","given":"Solo"},
        {"literal":"\u007f\f","family":"Ruiz","given":"\u0001","non-dropping-particle":"\u0002"}],"note":"a\u000bb\u001bc\u0001","publisher":"P\u2028Q",
        "issued":{"date-parts":[[2023]]},"URL":"https://x.org/a\u2028b\u0000c\u007f"})",
    R"({"type":"article-journal","title":"C1\u0080 con\u009b[31mtrol\u0085Es\u009f",
        "container-title":"Re\u0090vista\u009c","author":[{"family":"   ","given":"Blank"},
        {"family":"\t\u00a0\u2003","given":"Tab"},{"literal":"\u00a0 ","family":"Ruiz","given":"\u2003"},
        {"family":" ","given":"\u0085"},{"family":"\u3000","non-dropping-particle":"van","given":"Ana"}],
        "editor":[{"literal":" \u009b "}],"note":"a\u0081b\u009bc\u0085d","issued":{"date-parts":[[2024]]},
        "DOI":"10.1000/$a\u009b","URL":"https://x.org/$5?p=$&q=\u0085"})",
    R"(42)",
};

// The documents of the awkward table.
std::vector<qorv::Document> awkward_documents() {
    // Each table entry becomes one document, in table order, whether or not its JSON parses, so
    // the table's length fixes the number of documents (17 now, doc0 to doc16).
    std::vector<qorv::Document> docs;
    for (const char* text : kAwkward) {
        auto metadata = base::parse_json(text);
        // EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
        // returning void; a bad entry is reported and the loop goes on.
        EXPECT_TRUE(metadata) << text;
        qorv::Document d;
        // The id comes from the count pushed so far, before this push: the first entry gets
        // "doc0", the second "doc1".
        d.id = "doc" + std::to_string(docs.size());
        // An entry that fails to parse still gets a document, with default Json as its metadata.
        // The last entry, 42, parses as a number rather than an object.
        d.metadata = metadata ? *metadata : Json();
        docs.push_back(std::move(d));
    }
    return docs;
}

// The BibTeX and CSL-JSON files of the sample library and of the awkward table, written once.
class ExportReaders : public ::testing::Test {
protected:
    // Runs once before the fixture's tests. It builds the sample library with the real tool,
    // exports each file in both formats through the tool's command line, and exports the awkward
    // table in-process.
    static void SetUpTestSuite() {
        // Heap objects behind static pointers so that the directory and its files outlive each
        // test and are shared by both; TearDownTestSuite frees them.
        dir_ = new testkit::TempDir();
        pairs_ = new std::vector<std::string>();
        const std::string library = dir_->file("samples");
        // A nonzero exit stops the set-up here and prints the tool's standard error.
        testkit::ProcessResult made = testkit::run_process(QORV_TOOL_PATH, {"samples", library});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        // These names must match the files the `samples` subcommand writes; a missing file makes
        // its export fail and the set-up stop.
        for (const char* name :
             {"libro.qorv", "diapositivas.qorv", "audio.qorv", "sellado.qorv", "libro.qorv.gz", "legado.qorv"}) {
            const std::string file = library + "/" + name;
            testkit::ProcessResult bib = testkit::run_process(QORV_TOOL_PATH, {"export", file, "--format", "bibtex"});
            testkit::ProcessResult csl = testkit::run_process(QORV_TOOL_PATH, {"export", file, "--format", "csl"});
            ASSERT_EQ(bib.exit_code, 0) << name << ": " << bib.err;
            ASSERT_EQ(csl.exit_code, 0) << name << ": " << csl.err;
            add_pair(name, bib.out, csl.out);
        }
        const std::vector<qorv::Document> docs = awkward_documents();
        // The awkward table is not in any document file, so it goes through the library's export
        // functions directly rather than through the tool.
        add_pair("awkward", qorv::to_bibtex(docs), qorv::csl_json_text(qorv::to_csl_json(docs)));
    }
    static void TearDownTestSuite() {
        delete pairs_;
        pairs_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    // Pushes the .bib path and then the .json path, so pairs_ alternates: BibTeX at even indices,
    // CSL-JSON at odd ones. Both the BibTeX checker's argument list and csl_files rely on this
    // order.
    static void add_pair(const std::string& name, const std::string& bibtex, const std::string& csl) {
        const std::string bib_path = dir_->file(name + ".bib");
        const std::string csl_path = dir_->file(name + ".json");
        testkit::write_file(bib_path, bibtex);
        testkit::write_file(csl_path, csl);
        pairs_->push_back(bib_path);
        pairs_->push_back(csl_path);
    }
    // The CSL-JSON files only.
    static std::vector<std::string> csl_files() {
        std::vector<std::string> files;
        // Starting at 1 and stepping by 2 takes the odd indices, the CSL-JSON path of each pair.
        for (std::size_t i = 1; i < pairs_->size(); i += 2)
            files.push_back((*pairs_)[i]);
        return files;
    }

    // Null outside the suite; set only by SetUpTestSuite and reset by TearDownTestSuite.
    static inline testkit::TempDir* dir_ = nullptr;
    static inline std::vector<std::string>* pairs_ = nullptr;
};

TEST_F(ExportReaders, BibtexParserReadsEveryField) {
    // X_OK asks whether the interpreter exists and can be executed; when it cannot, the test is
    // skipped rather than failed.
    if (access(kPython.c_str(), X_OK) != 0)
        GTEST_SKIP() << kPython << " is not installed; scripts/setup installs it with python3-bibtexparser";
    // Six sample files plus the awkward table give 7 pairs, so 14 paths. A different count means
    // the set-up did not finish or the sample list changed.
    ASSERT_EQ(pairs_->size(), 14u);
    // The script comes first, followed by all 14 paths in pair order, .bib and .json alternating.
    std::vector<std::string> args = {kSource + "/tools/tests/bibtex_check.py"};
    args.insert(args.end(), pairs_->begin(), pairs_->end());
    testkit::ProcessResult r = testkit::run_process(kPython, args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The checker's summary line must report exactly this total over all the files; adding a
    // sample file or a table row changes it, and this number must change with it.
    EXPECT_NE(r.out.find("23 entries read, 0 problems"), std::string::npos) << r.out << r.err;
}

TEST_F(ExportReaders, CiteprocRendersEveryItem) {
    // node is looked up on PATH. The test is skipped when node cannot be started or its version
    // check fails.
    testkit::ProcessResult version = testkit::run_process("node", {"--version"});
    if (!version.started || version.exit_code != 0)
        GTEST_SKIP() << "node is not installed; scripts/setup installs it";
    const std::string citeproc = kSource + "/web/node_modules/citeproc";
    // Once node is present, a missing citeproc module is a failure rather than a skip, since the
    // setup script installs both.
    ASSERT_EQ(access(citeproc.c_str(), R_OK), 0) << citeproc << " is missing: run scripts/setup (npm ci in web/)";
    // Arguments in order: the checker script, the citeproc module directory, the CSL directory
    // under tools/tests, and then only the CSL-JSON files.
    std::vector<std::string> args = {kSource + "/tools/tests/csl_check.cjs", citeproc, kSource + "/tools/tests/csl"};
    const std::vector<std::string> files = csl_files();
    args.insert(args.end(), files.begin(), files.end());
    testkit::ProcessResult r = testkit::run_process("node", args);
    ASSERT_TRUE(r.started);
    // A nonzero exit fails the test but lets the summary check below run too, so the output is
    // printed in both cases.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Every item rendered in both locales.
    EXPECT_NE(r.out.find("46 references rendered, 0 problems"), std::string::npos) << r.out << r.err;
}

}  // namespace
