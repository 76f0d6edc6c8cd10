// Writes the seed corpus of a fuzz target into the folder named on the command line: for the reader (the
// default) the sample documents and a hostile set (broken, disguised or malicious files); for the JSON readers
// (`fuzz_json`) JSON texts of every kind of token, taken and refused; for the judge (`fuzz_juicio`) claims and
// passages. Each seed under 256 KiB.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "testkit/testkit.hpp"

namespace {

std::string sample50_sql() {
    return std::string(testkit::kSchema50) + std::string(testkit::kSample50);
}
std::string legacy_sql() {
    return std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4);
}

// The 5.0 schema with one piece of its text replaced (the seed writer stops when the piece is missing).
std::string schema50_with(std::string_view from, std::string_view to) {
    std::string schema(testkit::kSchema50);
    auto at = schema.find(from);
    if (at == std::string::npos) {
        std::fprintf(stderr, "fuzz_seeds: schema text not found: %.*s\n", static_cast<int>(from.size()), from.data());
        std::exit(1);
    }
    schema.replace(at, from.size(), to);
    return schema;
}

// The sample document after `sql`, as bytes.
std::string sample_then(std::string_view sql) {
    return testkit::db_bytes(sample50_sql() + std::string(sql));
}

// The sample data over a changed 5.0 schema, then `sql`, as bytes.
std::string changed_schema(const std::string& schema, std::string_view sql) {
    return testkit::db_bytes(schema + std::string(testkit::kSample50) + std::string(sql));
}

// The sample document after `sql` run with the schema writable, as bytes.
std::string sample_hacked(const testkit::TempDir& dir, std::string_view setup, std::string_view hack) {
    const std::string path = dir.file("hacked.qorv");
    std::filesystem::remove(path);
    testkit::make_db(path, sample50_sql() + std::string(setup));
    testkit::hack_db(path, hack);
    return testkit::read_file(path);
}

std::string nested_arrays(std::size_t n) {
    return std::string(n, '[') + "1" + std::string(n, ']');
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(20240611);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

// Flips `count` bytes, `stride` apart, from `offset` on.
std::string flip_run(std::string bytes, std::size_t offset, std::size_t count, std::size_t stride) {
    for (std::size_t i = 0; i < count; ++i)
        bytes = testkit::flip_byte(std::move(bytes), offset + i * stride);
    return bytes;
}

// The seeds of the JSON readers' target: values of every kind, the refusals the look-ahead and the parser make,
// white space runs and a library file's shape.
void write_json_seeds(const std::string& dir) {
    const std::string texts[] = {
        "[]",
        "{\"a\": [1, -2.5e+3, 0, true, false, null], \"b\": {\"c\": \"d\"}}",
        "\"\\ud83d\\ude00 \\u00e9 \xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80 \\\" \\\\ \\/ \\b \\f \\n \\r \\t\"",
        "   \n\n  [ 1 ,\n 2 ]  \n\n",
        "\xEF\xBB\xBF{\"k\":1,\"k\":2}",
        "[\"a\x01\", \"\xe0\x80\x80\", \"\xed\xa0\x80\", \"\xf4\x90\x80\x80\", \"\\ud800\\u0041\", \"\\q\"]",
        "[\"a\xe2\x82",
        "[1, 2] \"",
        "[01, -, 1., 1e, 1e+, -x, 1e400]",
        "[" + std::string(4100, '7') + "]",
        "[" + std::string(1000, ' ') + "x]",
        std::string(130, '[') + std::string(130, ']'),
        "[{\"id\": \"" + std::string(64, 'a') + "\", \"nombre\": \"libro.qorv\", \"anio\": 1999, \"espacios\": " +
            "[\"minilm@384\"], \"miniatura\": \"data:image/png;base64," + std::string(3000, 'Q') + "\"}]",
    };
    int n = 0;
    for (const std::string& text : texts)
        testkit::write_file(dir + "/json_" + std::to_string(n++) + ".json", text);
}

// A judge's input: the claim with its backslashes doubled, a backslash and a line break, then the passage.
std::string claim_and_passage(std::string_view claim, std::string_view passage) {
    std::string out;
    for (char c : claim) {
        out += c;
        if (c == '\\')
            out += c;
    }
    return out + "\\\n" + std::string(passage);
}

// The judge's seeds: the shapes of its word splitting and lookup.
void judge_seeds(const std::function<void(std::string_view, const std::string&)>& seed) {
    using namespace std::string_view_literals;
    seed("shared_words", claim_and_passage("El gato come", "Un gato duerme."));
    seed("no_long_word", claim_and_passage("Él y yo", "Él y yo"));
    seed("threshold", claim_and_passage("uno dos tres cuatro cinco", "UNO DOS TRES CUATRO"));
    seed("letter_case",
         claim_and_passage("ÁRBOL Ñandú ΟΔΟΣ Straße İSTANBUL", "árbol y ñandú, οδος, strasse, i̇stanbul"));
    seed("numbers_and_marks", claim_and_passage("año 2024 x² ¾¾¾ ⅫⅫⅫ", "a_b·c—dé\tfgh\u00a0ijk ⅻⅻⅻ 2024"));
    seed("repeated_words", claim_and_passage("gato gato GATO perro gato perro", "perro"));
    // Stray bytes, a cut sequence, an overlong one and a surrogate's.
    seed("ill_formed_utf8",
         claim_and_passage("abc\xff\xfe\x64\x65\x66 \xc3 ghi\xe2\x82", "ABC\xc0\xaf ghi \xed\xa0\x80\x64\x65\x66"));
    seed("nul_and_backslash", claim_and_passage("uno\0dos\\tres"sv, "dos\0tres"sv));
    seed("empty_passage", claim_and_passage("una afirmación", ""));
    {
        std::string many;
        for (int i = 0; i < 2000; ++i)
            many += "palabra" + std::to_string(i) + " ";
        seed("many_words", claim_and_passage(many, many.substr(many.size() / 2)));
    }
    {
        // Passage words far longer than the claim's one word, which they begin with.
        const std::string claim = "abcdefghijklmnopqrstuvwxyz";
        std::string passage;
        for (char c = 'a'; c <= 'p'; ++c)
            passage += claim + std::string(4070, c) + " ";
        seed("long_passage_words", claim_and_passage(claim, passage + claim));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER [fuzz_reader|fuzz_json|fuzz_juicio]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string_view target = argc == 3 ? argv[2] : "fuzz_reader";
    std::filesystem::create_directories(dir);
    if (target == "fuzz_json") {
        write_json_seeds(dir);
        return 0;
    }
    auto seed = [&](std::string_view name, const std::string& bytes) {
        testkit::write_file(dir + "/" + std::string(name), bytes);
    };
    if (target == "fuzz_juicio") {
        judge_seeds(seed);
        return 0;
    }
    if (target != "fuzz_reader") {
        std::fprintf(stderr, "fuzz_seeds: no seeds for %.*s\n", static_cast<int>(target.size()), target.data());
        return 2;
    }
    testkit::TempDir scratch;

    const std::string current = testkit::db_bytes(sample50_sql());
    const std::string legacy = testkit::db_bytes(legacy_sql());
    const std::string gz = testkit::gzip(current);

    // Well-formed documents.
    seed("current.qorv", current);
    seed("legacy.qorv", legacy);
    seed("legacy_rich.qorv",
         testkit::db_bytes(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4Rich)));
    seed("current.qorv.gz", gz);
    seed("empty.db", testkit::db_bytes("PRAGMA user_version=1;"));

    // Not SQLite, too short, truncated.
    seed("random.bin", random_bytes(4096));
    seed("text.txt", "This is a plain text file, not a document.\n");
    seed("empty.bin", "");
    seed("header_99.bin", testkit::truncate(current, 99));
    seed("first_100.qorv", testkit::truncate(current, 100));
    seed("first_half.qorv", testkit::truncate(current, current.size() / 2));

    // gzip: a bomb over the fuzz target's 8 MiB cap, corruption, nesting.
    seed("bomb.gz", testkit::gzip(std::string(9 << 20, '\0')));
    seed("gzip_bad_method.gz", testkit::flip_byte(gz, 2, 0x01));
    seed("gzip_block_type.gz", testkit::flip_byte(gz, 10, static_cast<std::uint8_t>(~gz[10] & 0x06)));
    seed("gzip_checksum.gz", testkit::flip_byte(gz, gz.size() - 8));
    seed("gzip_truncated.gz", testkit::truncate(gz, gz.size() / 2));
    seed("gzip_in_gzip.gz", testkit::gzip(gz));

    // Write-ahead-log header.
    {
        std::string wal = current;
        wal[18] = wal[19] = 2;
        seed("wal.qorv", wal);
    }

    // Objects able to run code or hide data, and disguises of them.
    seed("view_trigger.qorv",
         sample_then("CREATE VIEW v AS SELECT 1; CREATE TRIGGER t AFTER INSERT ON units BEGIN SELECT 1; END;"));
    seed("fts4.qorv", sample_then("DROP TABLE fragments_fts; CREATE VIRTUAL TABLE fragments_fts USING fts4(text);"));
    seed("rtree.qorv", sample_then("CREATE VIRTUAL TABLE extra USING rtree(id, a, b);"));
    seed("module_comment.qorv", sample_then("DROP TABLE fragments_fts;"
                                            "CREATE VIRTUAL TABLE fragments_fts USING /*fts5(*/ rtree(id, a, b);"));
    seed("module_column.qorv", sample_then("DROP TABLE fragments_fts;"
                                           "CREATE VIRTUAL TABLE fragments_fts USING rtree(id, \"using fts5(\", b);"));
    seed("disguised_vtab.qorv",
         sample_hacked(scratch, "CREATE VIRTUAL TABLE sneaky USING rtree(id, a, b);",
                       "PRAGMA writable_schema=ON;"
                       "UPDATE sqlite_master SET sql='CREATE TABLE sneaky(id, a, b)' WHERE name='sneaky';"));
    seed("disguised_fts.qorv", sample_hacked(scratch, "",
                                             "PRAGMA writable_schema=ON;"
                                             "UPDATE sqlite_master SET sql='CREATE TABLE fragments_fts(text, context)' "
                                             "WHERE name='fragments_fts';"));
    seed(
        "legacy_trigger.qorv",
        testkit::db_bytes(legacy_sql() + "DROP TRIGGER fragmentos_ai;"
                                         "CREATE TRIGGER fragmentos_ai AFTER INSERT ON unidades BEGIN SELECT 1; END;"));
    seed("name_not_utf8.qorv", sample_then("CREATE TABLE [t\xff](x);"));

    // Values out of shape: deep JSON, ill-formed UTF-8, NULLs, wrong types, numbers beyond range.
    seed("deep_127.qorv", sample_then("UPDATE units SET anchor = '" + nested_arrays(127) + "' WHERE id = 'u1';"));
    seed("deep_128.qorv", sample_then("UPDATE units SET anchor = '" + nested_arrays(128) +
                                      "' WHERE id = 'u1';"
                                      "UPDATE fragments SET anchor = '" +
                                      nested_arrays(128) + "' WHERE n = 1;"));
    seed("not_utf8.qorv",
         sample_then("UPDATE units SET text = CAST(X'48FF49' AS TEXT), anchor = CAST(X'7B2261223A2280227D' AS TEXT)"
                     "  WHERE id = 'u1';"
                     "UPDATE fragments SET id = CAST(X'66FF' AS TEXT) WHERE n = 1;"
                     "UPDATE blobs SET key = CAST(X'70FF' AS TEXT) WHERE key = 't1.png';"
                     "UPDATE qorv_meta SET value = CAST(X'35ED' AS TEXT) WHERE key = 'profile';"));
    seed("nulls.qorv", changed_schema(schema50_with("reader TEXT NOT NULL", "reader TEXT"),
                                      "UPDATE units SET reader = NULL WHERE id = 'u1';"));
    seed("vector_id_null.qorv",
         changed_schema(schema50_with("target TEXT NOT NULL, id TEXT NOT NULL", "target TEXT NOT NULL, id TEXT"),
                        "UPDATE vectors SET id = NULL WHERE id = 'f2';"));
    seed("blob_key_integer.qorv", changed_schema(schema50_with("blobs (key TEXT PRIMARY KEY", "blobs (key PRIMARY KEY"),
                                                 "INSERT INTO blobs VALUES (42, 'image/png', '', X'00');"));
    seed("numbers.qorv", sample_then("UPDATE spaces SET dims = 1e300, truncated_from = -1;"
                                     "UPDATE units SET ord = 1e300 WHERE id = 'u2';"
                                     "UPDATE units SET confidence = 1e999 WHERE id = 'u3';"
                                     "UPDATE documents SET bytes = -1e300, year = -44;"
                                     "UPDATE fragments SET ord = '99999999999999999999' WHERE n = 2;"));
    seed("dims_max.qorv", sample_then("UPDATE spaces SET dims = 9223372036854775807;"));
    seed("legacy_numbers.qorv",
         testkit::db_bytes(legacy_sql() + "UPDATE unidades SET orden = 1e300 WHERE id = 'a';"
                                          "UPDATE unidades SET orden = NULL WHERE id = 'b';"
                                          "INSERT INTO unidades (id, documento, orden, ancla, texto, lector, confianza)"
                                          "  VALUES ('c', 'd4', -9223372036854775808, '{}', 'c', 'ocr', 1);"));

    // Extension declarations.
    seed("extension_null.qorv",
         changed_schema(schema50_with("version TEXT NOT NULL, required", "version TEXT, required"),
                        "INSERT INTO extensions VALUES ('x-notes', NULL, 0);"));
    seed("extension_required.qorv",
         sample_then("INSERT INTO extensions VALUES ('x-sig', '1', 1), ('aa', '1', 'TRUE');"));

    // Corrupt pages.
    seed("corrupt_middle.qorv", flip_run(current, current.size() / 2, 64, 1));
    {
        std::string bytes = current;
        for (std::size_t end = 2 * 4096; end <= bytes.size(); end += 4096)
            bytes = flip_run(std::move(bytes), end - 300, 16, 9);
        seed("corrupt_cells.qorv", bytes);
    }
    seed("corrupt_page_count.qorv", testkit::flip_byte(current, 31, 0x40));
    return 0;
}
