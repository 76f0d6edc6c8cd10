// Test-only helpers: SQLite files made from SQL text, edited copies, gzip, byte flips and truncation, small
// tmpfs mounts to fill, and the schemas of both dialects as SQL. No binary fixture is ever committed; tests
// make theirs here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "qorv/records.hpp"

namespace testkit {

// A fresh folder under the system's temporary folder, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file named `name` inside the folder.
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// A small tmpfs mounted on a new folder `where` (mount options such as "size=8m") for the object's life, to
// make a file system run out of room; `mounted()` is false where mounting is not allowed (a test that needs
// one is then skipped).
class SmallTmpfs {
public:
    SmallTmpfs(std::string where, const std::string& options);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& path() const { return where_; }
    // The bytes in use on it.
    std::uint64_t used() const;

private:
    std::string where_;
    bool mounted_ = false;
};

// The bytes free for a writer without privileges on the file system of `path` (statvfs f_bavail * f_frsize),
// 0 when it cannot be read.
std::uint64_t free_bytes(const std::string& path);

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

// Waits until a file written now beside `path` is stamped later than `path` (file times move by the kernel's
// clock tick, not by the nanosecond), so that a write made next tells itself from the one before; false when
// that has not happened within 20 s. The probe file is removed.
bool wait_for_a_later_file_time(const std::string& path);

// Creates (or extends) the SQLite database at `path` by running `sql`. Aborts the test program with a
// message when SQLite refuses the SQL: fixtures are expected to be right.
void make_db(const std::string& path, std::string_view sql);

// The bytes of a database made in memory by running `sql`.
std::string db_bytes(std::string_view sql);

// Copies the database file `src` to `dst` and runs `sql` on the copy.
void edit_copy(const std::string& src, const std::string& dst, std::string_view sql);

// Runs `sql` on an existing database with defensive mode off and writable_schema allowed, for making
// files that SQLite itself would not write (hostile schemas).
void hack_db(const std::string& path, std::string_view sql);

std::string gzip(std::string_view bytes);
// The bytes with the byte at `offset` XOR-ed with `mask`.
std::string flip_byte(std::string bytes, std::size_t offset, std::uint8_t mask = 0xff);
std::string truncate(std::string bytes, std::size_t size);

// The format-5.0 schema as the writer creates it, with the application id and user version 500 declared
// first: for files made from SQL that the writer cannot make (hostile, untyped or damaged ones).
extern const std::string_view kSchema50;
// A small, complete 5.0 document to go with kSchema50: a document row, three units, fragments with
// their full-text index filled, a section, a figure, a space with vectors, blobs, provenance and meta.
extern const std::string_view kSample50;
// The legacy 4.x schema (Spanish names, untyped columns, with its full-text index and triggers).
extern const std::string_view kSchemaLegacy4;
// A small legacy document to go with kSchemaLegacy4.
extern const std::string_view kSampleLegacy4;
// A fuller legacy document to go with kSchemaLegacy4: meta generador/creado, a presentation whose metadata
// has title, subtitle, authors with ORCID, date, year, publisher and provenance; units stored with tied and
// NULL numbers and Spanish anchors (one not JSON); images with and without a matching blob and an empty one;
// two spaces (modalities as an array and as plain text); vectors of every legacy target; two provenance rows.
extern const std::string_view kSampleLegacy4Rich;

// What one run of a program left behind: its exit code (-1 when it could not start or did not exit
// normally), its standard output and its standard error.
struct ProcessResult {
    bool started = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `program` (a path, or a name looked up in PATH) with `args` and this process's environment, standard
// input from /dev/null, standard output and standard error captured in full; waits for it to end.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args);

// Convenience: a file holding kSchema50 + kSample50 (or the legacy pair) at `path`.
void make_sample50(const std::string& path);
void make_sample_legacy4(const std::string& path);

// A document record for writer fixtures: kind "document", MIME type "application/pdf", created and
// updated at 2026-01-01T00:00:00Z, with the given id, source digest and metadata.
qorv::Document document_record(std::string id, std::string source_sha256,
                               base::Json metadata = base::Json::object({{"type", "book"}}));

}  // namespace testkit
