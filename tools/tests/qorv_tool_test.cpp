// Tests of the `qorv` command-line driver, run as a separate process on documents the testkit writes: the
// JSON that `info` prints, the error texts and exit codes of failures, and the usage rules.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "qorv/reader.hpp"
#include "qorv/seal.hpp"
#include "testkit/testkit.hpp"

namespace {

using base::Json;

using RunResult = testkit::ProcessResult;

// Runs the built tool with `args`, standard output and standard error captured.
RunResult run_tool(const std::vector<std::string>& args) {
    // A process that cannot be started is recorded as a non-fatal failure, and the result is still
    // returned, so the caller's own checks on exit code and output still run and report.
    RunResult result = testkit::run_process(QORV_TOOL_PATH, args);
    if (!result.started)
        ADD_FAILURE() << "cannot start " << QORV_TOOL_PATH;
    return result;
}

// The object `info` printed: exactly one line of JSON text.
Json parse_info(const RunResult& r) {
    // This check is needed beside the next one: for empty output, size() - 1 wraps to npos and
    // find also returns npos, so the one-line check alone would pass on "".
    EXPECT_FALSE(r.out.empty());
    // The first newline must be the last character, so "{...}\n" passes and "{...}\n{...}\n"
    // fails.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "expected one line: " << r.out;
    // These are EXPECT checks and not ASSERT checks because gtest's ASSERT macros can only be used
    // in functions returning void, and this one returns a Json.
    auto parsed = base::parse_json(r.out);
    EXPECT_TRUE(parsed.has_value()) << r.out;
    // When parsing fails, a default-constructed Json is returned, so the caller's comparisons fail
    // instead of dereferencing an empty optional.
    return parsed ? *parsed : Json();
}

// The member names of an object, in order.
std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    // Names are collected in the order the iterator yields them. The comparisons against
    // kInfoMembers and kCountMembers then check the member order the tool printed, not just the
    // set of members.
    for (auto it = object.begin(); it != object.end(); ++it)
        names.push_back(it.key());
    return names;
}

// These are the top-level members of `info` output in the required order. Both the current and the
// legacy tests compare against this list.
const std::vector<std::string> kInfoMembers = {"dialect", "version", "meta", "counts", "document"};
// These are the members of "counts" in the required order. The values are compared separately.
const std::vector<std::string> kCountMembers = {"units",  "sections",   "fragments",  "figures",
                                                "spaces", "provenance", "extensions", "blobs"};

TEST(QorvInfo, CurrentDocument) {
    testkit::TempDir dir;
    const std::string path = dir.file("sample.qorv");
    // The testkit writes the 5.0 sample. Every exact value below (ids, counts, title, year) comes
    // from that sample.
    testkit::make_sample50(path);

    RunResult r = run_tool({"info", path});
    // ASSERT stops the test here on failure, so a failed run never reaches parse_info with error
    // output instead of JSON.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A successful `info` writes nothing to standard error, not even warnings.
    EXPECT_EQ(r.err, "");
    Json info = parse_info(r);

    EXPECT_EQ(member_names(info), kInfoMembers);
    EXPECT_EQ(info["dialect"], "current");
    EXPECT_EQ(info["version"], "5.0");
    // The whole meta object is compared at once, so an extra or missing meta key fails the test.
    EXPECT_EQ(info["meta"], Json::parse(R"({"created":"2026-01-02T03:04:05Z","document_id":"doc1",
        "generator":"testkit","profile":"core","qorv_version":"5.0"})"));

    EXPECT_EQ(member_names(info["counts"]), kCountMembers);
    EXPECT_EQ(info["counts"], Json::parse(R"({"units":3,"sections":2,"fragments":4,"figures":1,"spaces":1,
        "provenance":2,"extensions":0,"blobs":2})"));

    const Json& doc = info["document"];
    EXPECT_EQ(doc["id"], "doc1");
    EXPECT_EQ(doc["kind"], "document");
    EXPECT_EQ(doc["metadata"]["author"][0]["family"], "Ruiz");  // the metadata column arrives parsed
    EXPECT_EQ(doc["metadata"]["issued"]["date-parts"][0][0], 1999);
    EXPECT_EQ(doc["source_ref"], "blob:source.pdf");
    EXPECT_EQ(doc["unit_count"], 3);
    // Empty columns are printed as JSON null rather than left out of the object.
    EXPECT_EQ(doc["duration"], nullptr);
    EXPECT_EQ(doc["title"], "Historia de las lenguas");
    EXPECT_EQ(doc["year"], 1999);
    EXPECT_EQ(doc["rights"], nullptr);
}

// `info` counts rows without decoding them: a unit and a fragment that would not decode are still counted
// (validation reports them), and every count is the table's row count.
TEST(QorvInfo, CountsRowsThatDoNotDecode) {
    testkit::TempDir dir;
    const std::string path = dir.file("bad.qorv");
    // The schema and sample SQL are run first. The two UPDATEs then store non-numeric text in the
    // ord column of one unit and one fragment. Both are still counted.
    testkit::make_db(path, std::string(testkit::kSchema50) + std::string(testkit::kSample50) +
                               "UPDATE units SET ord = 'x' WHERE id = 'u1'; UPDATE fragments SET ord = 'y' "
                               "WHERE id = 'f1';");
    RunResult r = run_tool({"info", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // These counts are identical to the clean sample's counts in CurrentDocument, which shows that
    // the corrupted rows are neither skipped nor fatal.
    EXPECT_EQ(parse_info(r)["counts"], Json::parse(R"({"units":3,"sections":2,"fragments":4,"figures":1,"spaces":1,
        "provenance":2,"extensions":0,"blobs":2})"));
}

TEST(QorvInfo, LegacyDocument) {
    testkit::TempDir dir;
    const std::string path = dir.file("legacy.qorv");
    // This writes a 4.0-format document through the testkit, which the tool must read through its
    // legacy path.
    testkit::make_sample_legacy4(path);

    RunResult r = run_tool({"info", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Json info = parse_info(r);

    // Legacy documents print the same top-level members in the same order as current ones.
    EXPECT_EQ(member_names(info), kInfoMembers);
    EXPECT_EQ(info["dialect"], "legacy4");
    EXPECT_EQ(info["version"], "4.0");
    EXPECT_EQ(member_names(info["counts"]), kCountMembers);
    const Json& counts = info["counts"];
    EXPECT_EQ(counts["units"], 2);
    // The legacy sample yields zero sections, and the member is still printed with 0 rather than
    // left out.
    EXPECT_EQ(counts["sections"], 0);
    EXPECT_EQ(counts["fragments"], 2);
    EXPECT_EQ(counts["figures"], 1);
    EXPECT_EQ(counts["spaces"], 1);
    EXPECT_EQ(counts["provenance"], 1);
    EXPECT_EQ(counts["extensions"], 0);
    EXPECT_EQ(counts["blobs"], 2);
    // Legacy columns arrive under their current names.
    EXPECT_EQ(info["document"]["id"], "d4");
    EXPECT_EQ(info["document"]["title"], "Crónica");
    EXPECT_EQ(info["document"]["year"], 1901);
    // Legacy values arrive translated: the kind, and the metadata as CSL-JSON.
    EXPECT_EQ(info["document"]["kind"], "document");
    EXPECT_EQ(info["document"]["metadata"]["type"], "book");
    EXPECT_EQ(info["document"]["metadata"]["title"], "Crónica");
    EXPECT_EQ(info["document"]["metadata"]["issued"], Json::parse(R"({"date-parts":[[1901]]})"));
    // Legacy meta values are passed through, as the generator shows.
    EXPECT_EQ(info["meta"]["generator"], "orvenalis 4");
}

TEST(QorvDump, DumpHashAndVerify) {
    testkit::TempDir dir;
    const std::string path = dir.file("d.qorv");
    testkit::make_sample50(path);

    // `dump` prints the document as JSON followed by one newline. Only the document id is checked
    // here.
    RunResult dump = run_tool({"dump", path});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    Json value = Json::parse(dump.out);
    EXPECT_EQ(value["document"]["id"], "doc1");
    RunResult hash = run_tool({"hash", path});
    ASSERT_EQ(hash.exit_code, 0) << hash.err;
    // Unsealed: the hash is the digest of the dump's canonical text.
    std::string text = dump.out.substr(0, dump.out.size() - 1);
    // `hash` prints the lowercase hex SHA-256 of that text and a newline.
    EXPECT_EQ(hash.out, base::sha256_hex(text) + "\n");

    RunResult unsealed = run_tool({"verify", path});
    // An unsealed document is a verification failure (exit 1) with a fixed message on standard
    // error.
    EXPECT_EQ(unsealed.exit_code, 1);
    EXPECT_EQ(unsealed.err, "signature error: the document is not sealed\n");

    // The first 64 characters of the hash output are the hex digest: SHA-256 has 32 bytes, and
    // each byte is two hex characters.
    const std::string digest = hash.out.substr(0, 64);
    const std::string sealed = dir.file("sealed.qorv");
    // The document is sealed by hand in a copy, by adding the content digest as a qorv_meta row.
    // The unsealed original is left unchanged for later steps.
    testkit::edit_copy(path, sealed, "INSERT INTO qorv_meta VALUES ('content_sha256', '" + digest + "');");
    RunResult ok = run_tool({"verify", sealed});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "sealed\n");
    EXPECT_EQ(run_tool({"hash", sealed}).out, hash.out);  // the seal members are not hashed

    // A fixed seed gives the same key on every run. The test can therefore compute the expected
    // signer id and signature itself.
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    auto key = qorv::SigningKey::from_seed(seed);
    const std::string signed_path = dir.file("signed.qorv");
    testkit::edit_copy(sealed, signed_path,
                       "INSERT INTO qorv_meta VALUES ('signer', '" + qorv::signer_id(key) + "'), ('signature', '" +
                           qorv::sign_hash(key, digest) + "');");
    RunResult good = run_tool({"verify", signed_path});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    // A signed document verifies with "signed by " followed by the same signer id the library
    // computes.
    EXPECT_EQ(good.out, "signed by " + qorv::signer_id(key) + "\n");

    const std::string tampered = dir.file("tampered.qorv");
    // The unit text changes while the stored digest and signature stay the same, so the content no
    // longer matches its seal.
    testkit::edit_copy(signed_path, tampered, "UPDATE units SET text = 'otra cosa' WHERE id = 'u1';");
    RunResult bad = run_tool({"verify", tampered});
    EXPECT_EQ(bad.exit_code, 1);
    // rfind(prefix, 0) == 0 is a starts-with test. Only the beginning of the message is fixed, and
    // it must name the stored digest.
    EXPECT_EQ(bad.err.rfind("signature error: content hash " + digest + " does not match the content", 0), 0u)
        << bad.err;
}

TEST(QorvConvert, ConvertAndSealRoundTrip) {
    testkit::TempDir dir;
    const std::string legacy = dir.file("legacy.qorv");
    testkit::make_sample_legacy4(legacy);

    // A legacy document becomes a 5.0 one with the same records.
    const std::string converted = dir.file("converted.qorv");
    // `convert` takes an input and an output path. The output is then read back with `info`.
    RunResult conv = run_tool({"convert", legacy, converted});
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    Json info = parse_info(run_tool({"info", converted}));
    EXPECT_EQ(info["dialect"], "current");
    EXPECT_EQ(info["version"], "5.0");
    // The converted document records the version it came from in its meta.
    EXPECT_EQ(info["meta"]["converted_from"], "4.0");
    EXPECT_EQ(info["counts"]["units"], 2);
    EXPECT_EQ(info["document"]["title"], "Crónica");

    // Hash only: verifies as sealed, and the content hash is that of the unsealed conversion.
    const std::string sealed = dir.file("sealed.qorv");
    // With no key argument, `seal` writes only the content hash, and the result verifies as
    // "sealed".
    ASSERT_EQ(run_tool({"seal", converted, sealed}).exit_code, 0);
    EXPECT_EQ(run_tool({"verify", sealed}).out, "sealed\n");
    // Sealing does not change the content hash, so the sealed and unsealed files hash the same.
    EXPECT_EQ(run_tool({"hash", sealed}).out, run_tool({"hash", converted}).out);

    // Signed with a key read from a file.
    const std::string key = dir.file("key.hex");
    // The key file holds 64 hex characters and a trailing newline. This shows that the tool
    // accepts a newline after the key.
    testkit::write_file(key, std::string(64, 'a') + "\n");
    const std::string signed_path = dir.file("signed.qorv");
    RunResult sign = run_tool({"seal", converted, signed_path, key});
    ASSERT_EQ(sign.exit_code, 0) << sign.err;
    RunResult verified = run_tool({"verify", signed_path});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    // Only the prefix is checked, because the signer id that follows depends on the key derived
    // from the file.
    EXPECT_EQ(verified.out.rfind("signed by ed25519:", 0), 0u) << verified.out;

    // A key file that is not a key is refused, and nothing is written.
    const std::string bad_key = dir.file("bad.key");
    // This text cannot be read as a key, so `seal` must fail before writing the output.
    testkit::write_file(bad_key, "not a key");
    const std::string never = dir.file("never.qorv");
    RunResult refused = run_tool({"seal", converted, never, bad_key});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err, "");
    // POSIX access with F_OK returns -1 when the path does not exist. This proves that no partial
    // output was left behind.
    EXPECT_EQ(access(never.c_str(), F_OK), -1);

    RunResult missing = run_tool({"convert", dir.file("missing.qorv"), dir.file("out.qorv")});
    EXPECT_EQ(missing.exit_code, 1);
    // A missing input gives an "I/O error:" line carrying the operating system's message and error
    // number.
    EXPECT_EQ(missing.err, "I/O error: No such file or directory (os error 2)\n");
}

// Converting X.qorv.tmp to X.qorv would write over its input (the output's temporary name): refused, and the
// input stays as it was.
TEST(QorvConvert, InputThatIsTheOutputsTemporaryIsRefused) {
    testkit::TempDir dir;
    const std::string input = dir.file("X.qorv.tmp");
    // The input is given the output's temporary name, "X.qorv" plus ".tmp".
    testkit::make_sample50(input);
    // The input's bytes are read before the run so that they can be compared afterwards.
    const std::string before = testkit::read_file(input);
    RunResult r = run_tool({"convert", input, dir.file("X.qorv")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "I/O error: the output's temporary file is the input: " + input + "\n");
    // The refusal happens before anything touches the input, so its bytes are unchanged.
    EXPECT_EQ(testkit::read_file(input), before);
    // The final output is not created either.
    EXPECT_EQ(access(dir.file("X.qorv").c_str(), F_OK), -1);
}

TEST(QorvCorpus, WritesSyntheticDocumentsThatRead) {
    testkit::TempDir dir;
    const std::string out = dir.file("corpus");
    // This writes two documents of 25 fragments each, with 8-dimension vectors.
    RunResult r = run_tool({"corpus", out, "--docs", "2", "--fragments", "25", "--dims", "8"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // `corpus` prints each written path on its own line. Files are numbered from 1 with five
    // digits.
    EXPECT_EQ(r.out, out + "/corpus-00001.qorv\n" + out + "/corpus-00002.qorv\n");
    Json info = parse_info(run_tool({"info", out + "/corpus-00002.qorv"}));
    EXPECT_EQ(info["counts"]["fragments"], 25);
    // Three units are expected here for 25 fragments, the same number the document row reports in
    // unit_count.
    EXPECT_EQ(info["counts"]["units"], 3);
    EXPECT_EQ(info["counts"]["spaces"], 1);
    EXPECT_EQ(info["document"]["unit_count"], 3);
    // The same arguments give the same content.
    const std::string again = dir.file("again");
    // This run asks for only one document, in another folder. Its first document must still hash
    // the same as the first document of the two-document run.
    ASSERT_EQ(run_tool({"corpus", again, "--docs", "1", "--fragments", "25", "--dims", "8"}).exit_code, 0);
    EXPECT_EQ(run_tool({"hash", again + "/corpus-00001.qorv"}).out, run_tool({"hash", out + "/corpus-00001.qorv"}).out);

    // The test engine's space, whatever dims are asked for.
    const std::string fake = dir.file("fake");
    // With --fake-space, the space written is the test engine's space. Its dims are 768 even
    // though --dims 8 is given.
    ASSERT_EQ(run_tool({"corpus", fake, "--docs", "1", "--fragments", "3", "--dims", "8", "--fake-space"}).exit_code,
              0);
    // The library reader opens the file directly here, not the tool, so that the stored space
    // record can be checked field by field.
    auto reader = qorv::Reader::open(fake + "/corpus-00001.qorv");
    ASSERT_TRUE(reader.has_value());
    auto spaces = reader->spaces();
    ASSERT_TRUE(spaces.has_value());
    ASSERT_EQ(spaces->size(), 1U);
    const qorv::Space& space = spaces->front();
    EXPECT_EQ(space.id, "qorv-fake@768");
    EXPECT_EQ(space.provider, "qorv");
    EXPECT_EQ(space.version, "1");
    EXPECT_EQ(space.dims, 768);
    // task_prefixes is compared as serialized text, which fixes both its members and their order.
    EXPECT_EQ(space.task_prefixes->dump(),
              R"({"document":"title: {title} | text: ","query":"task: search result | query: "})");

    // Each of these must be refused as a usage error (exit 2): a non-numeric count, a missing
    // --dims, the unknown flag --fake, and the unknown option --pages.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"corpus", out, "--docs", "x", "--fragments", "1", "--dims", "1"},
             {"corpus", out, "--docs", "1", "--fragments", "1"},
             {"corpus", out, "--docs", "1", "--fragments", "1", "--dims", "1", "--fake"},
             {"corpus", out, "--docs", "1", "--pages", "1", "--dims", "1"}}) {
        EXPECT_EQ(run_tool(bad).exit_code, 2);
    }
}

// `validate` prints the report as one line of JSON in its member order, and exits 0 only when it is valid.
TEST(QorvValidate, PrintsTheReportAndExitsByValidity) {
    testkit::TempDir dir;
    // `samples` writes the sample documents into the folder, including libro.qorv and
    // libro.qorv.gz, which are used below.
    ASSERT_EQ(run_tool({"samples", dir.path()}).exit_code, 0);

    const RunResult gz = run_tool({"validate", dir.file("libro.qorv.gz")});
    // A gzip-wrapped 5.0 file still validates (exit 0). The wrapping appears only as warning E003.
    EXPECT_EQ(gz.exit_code, 0) << gz.out << gz.err;
    EXPECT_EQ(gz.out,
              "{\"valid\":true,\"version\":\"5.0\",\"profile\":[\"core\",\"semantic\"],\"errors\":[],\"warnings\":"
              "[{\"code\":\"E003\",\"message\":\"QORV 5.0 files must not be gzip-wrapped\","
              "\"where\":\"container\"}]}\n");
    EXPECT_EQ(gz.err, "");

    const std::string text = dir.file("notes.txt");
    testkit::write_file(text, "not a document\n");
    const RunResult bad = run_tool({"validate", text});
    EXPECT_EQ(bad.exit_code, 1);
    // A file that is not SQLite gives "valid" false, a null version and an empty profile. The
    // file's path appears both in the message and in "where".
    EXPECT_EQ(bad.out,
              "{\"valid\":false,\"version\":null,\"profile\":[],\"errors\":[{\"code\":\"E001\",\"message\":"
              "\"not an SQLite database: " +
                  text + " does not start with the SQLite header\",\"where\":\"" + text + "\"}],\"warnings\":[]}\n");

    // Too few or too many file arguments are usage errors (exit 2), not validation failures.
    EXPECT_EQ(run_tool({"validate"}).exit_code, 2);
    EXPECT_EQ(run_tool({"validate", text, text}).exit_code, 2);
}

// Runs the built tool with every folder its working copies may go to (the cache folder, /var/tmp and the
// temporary folder) on one tmpfs at `folder` mounted with `options` (by default 16 KiB: no room), in a mount
// namespace of the tool's own, so that nothing outside it sees the mounts. Not started when that is not
// allowed here.
RunResult run_tool_without_room(const std::string& folder, const std::vector<std::string>& args,
                                const std::string& options = "size=16k") {
    // Under `sh -c`, $0 is the folder argument and "$@" is the tool path followed by its
    // arguments. A failure in either mount exits with 125 before the tool runs. exec replaces the
    // shell, so the exit code is the tool's own.
    const std::string script = "mount -t tmpfs -o " + options +
                               " tmpfs \"$0\" && mount --bind \"$0\" /var/tmp || exit 125; "
                               "XDG_CACHE_HOME=\"$0\" TMPDIR=\"$0\" exec \"$@\"";
    // unshare gets a new mount namespace with private propagation, so the tmpfs and bind mounts
    // are not seen outside this process tree.
    std::vector<std::string> all = {"--mount", "--propagation", "private", "sh", "-c", script, folder, QORV_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = testkit::run_process("unshare", all);
    // Exit code 125 comes from the script's own mount failure. An "unshare:" message means the
    // namespace could not be created. In both cases the tool never ran, so the result is marked
    // not started.
    if (r.exit_code == 125 || (!r.err.empty() && r.err.starts_with("unshare:")))
        r.started = false;
    return r;
}

// With no room anywhere for the working copy of the full-text check, or only read-only folders, `validate` prints
// an incomplete report: the check under "not_run" with the first folder tried and its fault, "valid" false and
// exit 3, for a document whose index is out of step (with room: E070 and exit 1) as for one in step. Never a
// pass.
TEST(QorvValidate, WithoutRoomForTheWorkingCopyTheReportIsIncomplete) {
    testkit::TempDir dir;
    // The sample files come from the tool's own `samples` command. libro.qorv is the copy whose
    // full-text index is in step.
    ASSERT_EQ(run_tool({"samples", dir.path()}).exit_code, 0);
    const std::string in_step = dir.file("libro.qorv");
    const std::string out_of_step = dir.file("desfasado.qorv");
    // The fragment text is changed directly in a copy, while the full-text index stays as it was,
    // so the index no longer matches the text.
    testkit::edit_copy(in_step, out_of_step, "UPDATE fragments SET text = 'otro texto distinto' WHERE n = 1;");
    const std::string e070 = R"({"code":"E070","message":"FTS index out of sync: database disk image is malformed",)"
                             R"("where":"fragments_fts"})";
    const std::string head = R"({"valid":false,"version":"5.0","profile":["core","semantic"],"errors":[)";
    const std::string folder = dir.file("lleno");
    // The first folder tried: the cache folder, made there.
    const std::string copies = folder + "/qorv";
    // The 16384 available bytes are the whole tmpfs: size=16k is 16 × 1024 bytes.
    const std::string reason = "FTS index not checked: not enough space in " + copies +
                               " for the validator's working copy (16384 bytes available)";
    // This is the expected end of output for both no-room cases. The check is listed under
    // "not_run", with its folder, a "no_space" reason and the byte count.
    const std::string not_run = R"(],"warnings":[],"not_run":[{"code":"E070","message":")" + reason +
                                R"(","folder":")" + copies + R"(","reason":"no_space","available":16384}]})" + "\n";
    struct Case {
        std::string name;
        std::string path;
        bool room;
        int exit_code;
        std::string out;
        // This field holds the tmpfs mount options used only when room is false. The read-only
        // case sets "ro" instead.
        std::string options = "size=16k";  // the tmpfs's mount options without room
    };
    // The cases run in order, and the first one has room. If a later case cannot start its
    // namespace and the test is skipped, the cases before it have already been checked.
    const std::vector<Case> cases = {
        {"out of step, with room", out_of_step, true, 1, head + e070 + "],\"warnings\":[]}\n"},
        {"out of step, no room", out_of_step, false, 3, head + not_run},
        {"in step, no room", in_step, false, 3, head + not_run},
        // Read-only: the cache folder cannot be made there, so /var/tmp is the first folder tried.
        {"out of step, read-only", out_of_step, false, 3,
         head +
             R"(],"warnings":[],"not_run":[{"code":"E070","message":"FTS index not checked: /var/tmp is )"
             R"(read-only, so the validator's working copy cannot be made there","folder":"/var/tmp",)"
             R"("reason":"read_only"}]})" +
             "\n",
         "ro"},
        {"in step, with room", in_step, true, 0,
         R"({"valid":true,"version":"5.0","profile":["core","semantic"],"errors":[],"warnings":[]})"
         "\n"},
    };
    // The mount point is created once, as an ordinary folder. Each no-room run mounts over it only
    // inside its own namespace.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with room run the tool directly, with the real cache and temporary folders.
        const RunResult r =
            c.room ? run_tool({"validate", c.path}) : run_tool_without_room(folder, {"validate", c.path}, c.options);
        // GTEST_SKIP returns from the test body, so no further cases run after the first one that
        // cannot start.
        if (!r.started)
            GTEST_SKIP() << "a private mount namespace with a tmpfs is not allowed here: " << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // An incomplete report (exit 3) still writes nothing to standard error. Everything is
        // carried in the JSON.
        EXPECT_EQ(r.err, "");
    }
}

TEST(QorvUri, PrintsTheAnchorUriOrTheError) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"uri", "sha256-3f2a9c", R"({"type":"page","physical":12,"printed":"xii"})",
          R"({"type":"page","physical":14,"printed":"xiv"})"},
         0,
         "qorv:sha256-3f2a9c#p=12&pe=14&f=xii&fe=xiv\n",
         ""},
        {{"uri", "sha256-3f2a9c", R"({"type":"time","t0":12.5,"t1":20})"}, 0, "qorv:sha256-3f2a9c#t=12.5,20\n", ""},
        {{"uri", "sha256-3f2a9c", R"({"type":"page","physical":5})", "null"}, 0, "qorv:sha256-3f2a9c#p=5\n", ""},
        {{"uri", "a b", "{}"}, 0, "qorv:a%20b\n", ""},
        {{"uri", "x", "[1]"}, 1, "", "invalid anchor: anchor must be a JSON object\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run_tool(c.args);
        // The anchor argument is streamed with each failure to show which case failed. Every case
        // has at least three arguments.
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2];
        EXPECT_EQ(r.out, c.out) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
    }
    // Text that is not valid JSON gives a "JSON error" that names a line and column.
    RunResult bad = run_tool({"uri", "x", "{nope"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err.rfind("JSON error: ", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find(" at line 1 column "), std::string::npos) << bad.err;
}

TEST(QorvInfo, DocumentWithoutDocumentRowPrintsNull) {
    testkit::TempDir dir;
    const std::string sample = dir.file("sample.qorv");
    const std::string path = dir.file("no-document.qorv");
    testkit::make_sample50(sample);
    // The only document row is deleted, while the units and other tables are kept.
    testkit::edit_copy(sample, path, "DELETE FROM documents;");

    RunResult r = run_tool({"info", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json info = parse_info(r);
    EXPECT_EQ(member_names(info), kInfoMembers);
    // Without a document row, "document" is printed as null, and the command still succeeds.
    EXPECT_TRUE(info["document"].is_null());
    EXPECT_EQ(info["counts"]["units"], 3);
}

TEST(QorvInfo, InvalidUtf8InTextIsReplacedNotFatal) {
    testkit::TempDir dir;
    const std::string sample = dir.file("sample.qorv");
    const std::string path = dir.file("bad-utf8.qorv");
    testkit::make_sample50(sample);
    // A value that is not valid UTF-8 is stored as TEXT in a meta row, which `info` prints inside
    // "meta".
    testkit::edit_copy(sample, path, "UPDATE qorv_meta SET value = CAST(X'41FF42' AS TEXT) WHERE key = 'profile';");

    RunResult r = run_tool({"info", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json info = parse_info(r);
    // The expected value replaces the invalid byte with the UTF-8 encoded replacement character.
    // The letters around it are kept.
    EXPECT_EQ(info["meta"]["profile"],
              "A\xEF\xBF\xBD"
              "B");
}

// A file the tool must refuse: how to make it, and the exact error line it must print (with {path} standing
// for the file's path), or the start of that line.
struct RefusedCase {
    // This name becomes the suffix of the instantiated test's name.
    const char* name;
    // This function writes the input file. When it is nullptr, no file is made, so the path stays
    // missing.
    void (*make)(const std::string& path);
    std::string expected;
    // When this is true, only the start of the error line is compared. The line must still be the
    // only line on standard error.
    bool prefix_only = false;
};

// Replaces "{path}" in `text` with `path`.
std::string with_path(std::string text, const std::string& path) {
    // Only the first "{path}" is replaced. The 6 below is the length of "{path}".
    auto at = text.find("{path}");
    if (at != std::string::npos)
        text.replace(at, 6, path);
    return text;
}

class QorvInfoRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(QorvInfoRefuses, PrintsTheErrorOnStandardErrorAndExitsOne) {
    const RefusedCase& c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file("input.qorv");
    // A case with no maker leaves the path missing, which is how the "Missing" case gets its
    // error.
    if (c.make != nullptr)
        c.make(path);

    RunResult r = run_tool({"info", path});
    EXPECT_EQ(r.exit_code, 1);
    // A refused file produces no partial JSON on standard output.
    EXPECT_EQ(r.out, "");
    const std::string expected = with_path(c.expected, path);
    if (c.prefix_only) {
        // The first expected.size() characters of the error must equal the expected text. If the
        // error is shorter, substr returns all of it and the comparison fails.
        EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
        // The single newline must be the last character, so the error is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
        EXPECT_EQ(r.err, expected + "\n");
    }
}

// Each case is named by its name field, through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Files, QorvInfoRefuses,
    ::testing::Values(RefusedCase{"NotSqlite",
                                  [](const std::string& p) { testkit::write_file(p, std::string(200, 'x')); },
                                  "not an SQLite database: {path} does not start with the SQLite header"},
                      RefusedCase{"Empty", [](const std::string& p) { testkit::write_file(p, ""); },
                                  "not an SQLite database: {path} does not start with the SQLite header"},
                      RefusedCase{"Missing", nullptr, "I/O error: No such file or directory (os error 2)"},
                      RefusedCase{"SqliteWithoutSchema",
                                  [](const std::string& p) { testkit::make_db(p, "CREATE TABLE t (x INTEGER);"); },
                                  "not a supported QORV file: SQLite database without the QORV schema"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A command line the tool does not run: the arguments, the expected exit code, and whether the usage text
// goes to standard output (help) or standard error.
TEST(QorvCite, CitationsInBothLanguages) {
    testkit::TempDir dir;
    const std::string path = dir.file("sample.qorv");
    testkit::make_sample50(path);
    struct Case {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{R"({"type":"page","printed":"12"})"}, "(Ruiz, 1999, p. 12)\n"},
        {{R"({"type":"page","printed":"12"})", R"({"type":"page","printed":"14"})", "--lang", "es-ES"},
         "(Ruiz, 1999, pp. 12-14)\n"},
        {{"--lang", "ES", R"({"type":"page"})"}, "(Ruiz, 1999, s. p.)\n"},
        {{R"({"type":"page"})", "--lang", "en"}, "(Ruiz, 1999, n. pag.)\n"},
        {{R"({"type":"slide","n":4})", "--lang", "es_MX"}, "(Ruiz, 1999, diap. 4)\n"},
        {{R"({"type":"time","t0":3725})", R"({"type":"time","t1":3800})"}, "(Ruiz, 1999, 1:02:05-1:03:20)\n"},
        {{"null"}, "(Ruiz, 1999)\n"},
    };
    for (const auto& c : cases) {
        // The document path is placed before the case's own arguments.
        std::vector<std::string> args = {"cite", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_tool(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }

    // An anchor that is not valid JSON fails with exit 1 and a "JSON error:" line, and nothing is
    // printed on standard output.
    RunResult bad_anchor = run_tool({"cite", path, "{type:"});
    EXPECT_EQ(bad_anchor.exit_code, 1);
    EXPECT_EQ(bad_anchor.out, "");
    EXPECT_EQ(bad_anchor.err.rfind("JSON error: ", 0), 0u) << bad_anchor.err;
    RunResult missing = run_tool({"cite", dir.file("missing.qorv"), "{}"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err, "");
}

TEST(QorvExport, BibtexAndCsl) {
    testkit::TempDir dir;
    const std::string path = dir.file("sample.qorv");
    testkit::make_sample50(path);

    RunResult bib = run_tool({"export", path, "--format", "bibtex"});
    ASSERT_EQ(bib.exit_code, 0) << bib.err;
    // In the expected BibTeX, the key is ruiz1999, the author is "Family, Given", and the
    // capitalized word Historia is wrapped in braces.
    EXPECT_EQ(bib.out,
              "@book{ruiz1999,\n  author = {Ruiz, Ana},\n  title = {{Historia} de las lenguas},\n"
              "  year = {1999}\n}\n");
    RunResult csl = run_tool({"export", path, "--format", "csl"});
    ASSERT_EQ(csl.exit_code, 0) << csl.err;
    // The CSL output is pretty-printed with two-space indentation. The prefix check fixes that
    // layout and that "type" comes first.
    EXPECT_EQ(csl.out.rfind("[\n  {\n    \"type\": \"book\",", 0), 0u) << csl.out;
    auto items = base::parse_json(csl.out);
    ASSERT_TRUE(items) << csl.out;
    // After parsing, the compact form compares the whole content, including member order, without
    // depending on whitespace.
    EXPECT_EQ(base::compact_json(*items),
              R"([{"type":"book","title":"Historia de las lenguas","author":[{"family":"Ruiz","given":"Ana"}],)"
              R"("issued":{"date-parts":[[1999]]},"id":"ruiz1999"}])");

    RunResult missing = run_tool({"export", dir.file("missing.qorv"), "--format", "csl"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
}

// This struct describes a command line the tool does not run: the arguments, the expected exit
// code, and whether the usage text goes to standard output (help) or standard error.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;
};

class QorvUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(QorvUsage, PrintsUsage) {
    const UsageCase& c = GetParam();
    RunResult r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // The usage text must be on the stream chosen by on_stdout, and the other stream must stay
    // empty.
    const std::string& usage_stream = c.on_stdout ? r.out : r.err;
    const std::string& other_stream = c.on_stdout ? r.err : r.out;
    // Two fixed pieces of the usage text are checked, not the whole text.
    EXPECT_NE(usage_stream.find("usage: qorv"), std::string::npos) << usage_stream;
    EXPECT_NE(usage_stream.find("info FILE"), std::string::npos) << usage_stream;
    EXPECT_EQ(other_stream, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, QorvUsage,
    ::testing::Values(UsageCase{"Help", {"--help"}, 0, true}, UsageCase{"NoArguments", {}, 2, false},
                      UsageCase{"UnknownCommand", {"frobnicate", "x.qorv"}, 2, false},
                      UsageCase{"InfoWithoutFile", {"info"}, 2, false},
                      UsageCase{"InfoWithTwoFiles", {"info", "a.qorv", "b.qorv"}, 2, false},
                      UsageCase{"UriWithoutAnchor", {"uri", "label"}, 2, false},
                      UsageCase{"CiteWithoutAnchor", {"cite", "a.qorv"}, 2, false},
                      UsageCase{"CiteLangWithoutTag", {"cite", "a.qorv", "{}", "--lang"}, 2, false},
                      UsageCase{"CiteTwoLangs", {"cite", "a.qorv", "{}", "--lang", "es", "--lang", "en"}, 2, false},
                      UsageCase{"ExportWithoutFormat", {"export", "a.qorv"}, 2, false},
                      UsageCase{"ExportUnknownFormat", {"export", "a.qorv", "--format", "ris"}, 2, false}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

}  // namespace

TEST(QorvSearch, PrintsLexicalHitsAsJsonLines) {
    testkit::TempDir dir;
    const std::string path = dir.file("sample.qorv");
    testkit::make_sample50(path);
    // Without --like, the search is lexical, as the via check below shows.
    RunResult r = run_tool({"search", path, "pagina lenguas"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<Json> hits;
    std::size_t start = 0;
    // Each output line is one JSON hit. ASSERT_NE requires every line, including the last, to end
    // with a newline.
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        auto hit = base::parse_json(r.out.substr(start, end - start));
        ASSERT_TRUE(hit) << r.out;
        hits.push_back(std::move(*hit));
        start = end + 1;
    }
    // The sample has four fragments, and all four match this query.
    ASSERT_EQ(hits.size(), 4u) << r.out;
    std::vector<std::string> ids;
    for (const Json& hit : hits) {
        EXPECT_EQ(member_names(hit),
                  (std::vector<std::string>{"id", "via", "anchor_uri", "anchor", "score", "target"}));
        EXPECT_EQ(hit["via"], Json::array({"lexical"}));
        EXPECT_EQ(hit["target"], "fragment");
        // Lexical scores are negative, and a lower score comes first.
        EXPECT_LT(hit["score"].get<double>(), 0);
        // Every anchor URI begins with the document's qorv label.
        EXPECT_EQ(hit["anchor_uri"].get<std::string>().rfind(
                      "qorv:sha256-aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44", 0),
                  0u);
        ids.push_back(hit["id"].get<std::string>());
    }
    // The ids are sorted before comparing, because the output order follows the scores.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
    // Scores must not decrease from one line to the next, so the most negative score comes first.
    for (std::size_t i = 1; i < hits.size(); ++i)
        EXPECT_LE(hits[i - 1]["score"].get<double>(), hits[i]["score"].get<double>());

    // With --limit 1, the explicit lexical mode prints exactly the first line of the default
    // output.
    RunResult one = run_tool({"search", path, "pagina lenguas", "--mode", "lexica", "--limit", "1"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out, r.out.substr(0, r.out.find('\n') + 1));
    // A query with no words finds nothing. That is success with empty output, not an error.
    RunResult none = run_tool({"search", path, "?!"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "");

    RunResult missing = run_tool({"search", dir.file("missing.qorv"), "x"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err, "");
    // Each of these is a usage error: no query, an unknown mode, a negative or missing limit,
    // --space or --like alone, semantic mode without both, lexical mode with both, or a repeated
    // --mode.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"search", path},
             {"search", path, "x", "--mode", "exacta"},
             {"search", path, "x", "--limit", "-1"},
             {"search", path, "x", "--limit"},
             {"search", path, "x", "--space", "s"},
             {"search", path, "x", "--like", "f1"},
             {"search", path, "x", "--mode", "semantica"},
             {"search", path, "x", "--mode", "lexica", "--space", "s", "--like", "f1"},
             {"search", path, "x", "--mode", "lexica", "--mode", "lexica"}}) {
        RunResult r2 = run_tool(bad);
        // The last argument is shown with a failure to tell the cases apart.
        EXPECT_EQ(r2.exit_code, 2) << bad.back();
        EXPECT_EQ(r2.out, "");
    }
}

TEST(QorvSearch, VectorAndHybridModesTakeTheStoredVectorOfARecord) {
    testkit::TempDir dir;
    const std::string path = dir.file("sample.qorv");
    testkit::make_sample50(path);
    // The lines of standard output as JSON values.
    auto lines = [](const std::string& out) {
        std::vector<Json> hits;
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            // Unlike the loop in the lexical test, a last line without a newline is ignored here
            // instead of failing.
            if (end == std::string::npos)
                break;
            auto hit = base::parse_json(out.substr(start, end - start));
            EXPECT_TRUE(hit) << out;
            if (hit)
                hits.push_back(std::move(*hit));
            start = end + 1;
        }
        return hits;
    };

    // A semantic search takes its query vector from record f2's stored vector in space m@4. The
    // text query is empty.
    RunResult vec = run_tool({"search", path, "", "--mode", "semantica", "--space", "m@4", "--like", "f2"});
    ASSERT_EQ(vec.exit_code, 0) << vec.err;
    std::vector<Json> hits = lines(vec.out);
    ASSERT_FALSE(hits.empty()) << vec.out;
    // The record matches its own vector best, so f2 comes first with score 1.0.
    EXPECT_EQ(hits[0]["id"], "f2");
    EXPECT_EQ(hits[0]["score"], 1.0);
    for (const Json& hit : hits) {
        EXPECT_EQ(hit["via"], Json::array({"vector"}));
        EXPECT_EQ(hit["target"], "fragment");
    }

    // Hybrid is the default with --like: f2 is first in the vector ranking, so it scores at least 1/11 and
    // its via ends with "vector"; f1 and f3 are found by words alone.
    RunResult hybrid = run_tool({"search", path, "pagina lenguas", "--space", "m@4", "--like", "f2"});
    ASSERT_EQ(hybrid.exit_code, 0) << hybrid.err;
    hits = lines(hybrid.out);
    bool found = false;
    for (const Json& hit : hits) {
        if (hit["id"] != "f2")
            continue;
        found = true;
        // 1/11 is about 0.0909, the smallest hybrid score allowed here for f2.
        EXPECT_GE(hit["score"].get<double>(), 1.0 / 11);
        EXPECT_EQ(hit["via"].back(), "vector");
    }
    EXPECT_TRUE(found) << hybrid.out;
    // f2 is also first overall in the hybrid ranking.
    EXPECT_EQ(hits[0]["id"], "f2") << hybrid.out;

    // Errors about the vector setup exit 1 with a "vector error:" message: an unknown space, or a
    // record with no stored vector in the space.
    for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"search", path, "x", "--mode", "hibrida", "--space", "nope", "--like", "f1"},
              "vector error: unknown space `nope`\n"},
             {{"search", path, "x", "--mode", "semantica", "--space", "m@4", "--like", "zz"},
              "vector error: no stored vector of `zz` in space `m@4`\n"}}) {
        RunResult r = run_tool(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
}
