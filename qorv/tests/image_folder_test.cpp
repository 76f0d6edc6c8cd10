// Where document images go: a gzip document is inflated into a folder on disk even when the temporary folder
// is held in memory, a folder too small gives way to the next, and a folder that cannot take the image is
// named in the error with what was needed and what it has.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

constexpr std::uint64_t kMiB = 1048576;

using testkit::SmallTmpfs;

// An environment variable set for a scope, then put back as it was.
class EnvSetting {
public:
    EnvSetting(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvSetting() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The image folders set for a scope, then the default again.
struct FoldersSet {
    explicit FoldersSet(std::optional<std::vector<std::string>> folders) {
        qorv::set_image_folders(std::move(folders));
    }
    ~FoldersSet() { qorv::set_image_folders(std::nullopt); }
};

// A document of `bytes` bytes of zeros in one blob: small as gzip, large inflated.
std::string large_image(std::uint64_t bytes) {
    return testkit::db_bytes(
        fmt::format("PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
                    "CREATE TABLE qorv_meta (key TEXT, value TEXT); CREATE TABLE blobs (key, mime, sha256, data);"
                    "INSERT INTO blobs VALUES ('z', 'x/z', '', zeroblob({}));",
                    bytes));
}

// "opened", or the error's display form.
std::string open_outcome(const std::string& path) {
    auto reader = qorv::Reader::open(path);
    if (!reader)
        return reader.error().to_string();
    auto blob = reader->blob_extent_by_uri("blob:z");
    return blob && *blob ? "opened" : "opened, blob unread";
}

// With the temporary folder on a small tmpfs, a gzip document that inflates past the tmpfs's size opens,
// its image in the cache folder on disk (made private), and the tmpfs hardly grows.
TEST(ImageFolder, GzipImageStaysOutOfATmpfsTemporaryFolder) {
    testkit::TempDir tmp;
    SmallTmpfs ram(tmp.file("ram"), "size=8m");
    if (!ram.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const std::string path = tmp.file("d.qorv.gz");
    testkit::write_file(path, testkit::gzip(large_image(12 * kMiB)));
    EnvSetting tmpdir("TMPDIR", ram.path());
    EnvSetting cache("XDG_CACHE_HOME", tmp.file("cache"));
    FoldersSet defaults(std::nullopt);

    const std::uint64_t before = ram.used();
    auto reader = qorv::Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_LE(ram.used(), before + 2 * kMiB);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("cache/qorv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Folders that cannot take an image are named in the error, with the reason, or with the room needed and the
// room they really have; a later folder that can is used, also after one that filled up part-way.
TEST(ImageFolder, ErrorsNameTheFolder) {
    testkit::TempDir tmp;
    const std::string gz = tmp.file("d.qorv.gz");
    const std::string image = large_image(12 * kMiB);
    testkit::write_file(gz, testkit::gzip(image));
    std::string wal = testkit::db_bytes(
        "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
        "CREATE TABLE qorv_meta (key TEXT, value TEXT);");
    wal[18] = wal[19] = 2;
    const std::string wal_path = tmp.file("wal.qorv");
    testkit::write_file(wal_path, wal);
    testkit::write_file(tmp.file("a-file"), "x");
    ::mkdir(tmp.file("disk").c_str(), 0700);
    const std::string cannot = "I/O error: cannot make a temporary image of the document in ";

    struct Case {
        std::string name;
        std::vector<std::string> folders;
        std::string path;
        std::string outcome;
    };
    std::vector<Case> cases = {
        {"missing folder", {tmp.file("missing")}, gz, cannot + tmp.file("missing") + ": No such file or directory"},
        {"missing folder, write-ahead-log copy",
         {tmp.file("missing")},
         wal_path,
         cannot + tmp.file("missing") + ": No such file or directory"},
        {"a file, not a folder", {tmp.file("a-file")}, gz, cannot + tmp.file("a-file") + ": Not a directory"},
        {"missing folder, then one that takes it", {tmp.file("missing"), tmp.file("disk")}, gz, "opened"},
    };
    SmallTmpfs ram(tmp.file("ram"), "size=8m");
    SmallTmpfs small(tmp.file("small"), "size=4m");
    SmallTmpfs room(tmp.file("room"), "size=16m");
    SmallTmpfs read_only(tmp.file("ro"), "size=1m");
    if (read_only.mounted())
        ::mount("tmpfs", read_only.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m");
    // A write-ahead-log document larger than `ram`, copied whole: its size is known before the copy.
    std::string wal_large = large_image(10 * kMiB);
    wal_large[18] = wal_large[19] = 2;
    const std::string wal_large_path = tmp.file("wal-large.qorv");
    testkit::write_file(wal_large_path, wal_large);
    // The error of a folder too small for `needed` bytes: its free space is what it has with no partial
    // image of ours left in it (the folders are empty between the cases).
    auto too_small = [](const SmallTmpfs& folder, std::uint64_t needed) {
        return fmt::format("not enough space in {} for the document's image: {} bytes needed, {} available",
                           folder.path(), needed, testkit::free_bytes(folder.path()));
    };
    if (ram.mounted() && small.mounted() && room.mounted()) {
        // Found too small while writing, its partial image gone before its free space is read.
        cases.push_back({"too small", {ram.path()}, gz, "I/O error: " + too_small(ram, image.size())});
        // The second is passed over before writing, as the first told the size.
        cases.push_back({"too small, twice",
                         {ram.path(), small.path()},
                         gz,
                         "I/O error: " + too_small(ram, image.size()) + "; " + too_small(small, image.size())});
        cases.push_back({"too small, and missing",
                         {tmp.file("missing"), ram.path()},
                         gz,
                         "I/O error: " + too_small(ram, image.size()) +
                             "; cannot make a temporary image of the document in " + tmp.file("missing") +
                             ": No such file or directory"});
        cases.push_back({"too small, then one with room", {ram.path(), small.path(), room.path()}, gz, "opened"});
        cases.push_back({"write-ahead-log copy too small",
                         {ram.path()},
                         wal_large_path,
                         "I/O error: " + too_small(ram, wal_large.size())});
        cases.push_back({"write-ahead-log copy too small, then one with room",
                         {ram.path(), room.path()},
                         wal_large_path,
                         "opened"});
        cases.push_back({"read-only", {read_only.path()}, gz, cannot + read_only.path() + ": Read-only file system"});
        // A folder on disk is taken before one in memory, whatever the order.
        cases.push_back({"in memory, then on disk", {ram.path(), tmp.file("disk")}, gz, "opened"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoldersSet set(c.folders);
        const std::string outcome = open_outcome(c.path);
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
        // A folder that was too small keeps nothing of the image.
        for (const SmallTmpfs* full : {&ram, &small}) {
            if (full->mounted()) {
                EXPECT_LE(full->used(), 64 * 1024u) << full->path();
            }
        }
    }
    if (!ram.mounted() || !small.mounted() || !room.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here: the rows of full and read-only folders were not run";
}

}  // namespace
