// Where document images go: a gzip document is inflated into a folder on disk even when the temporary folder
// is held in memory, and a folder that cannot take the image is named in the error with what was needed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

constexpr std::uint64_t kMiB = 1048576;

// A small tmpfs mounted on a new folder for the test's life; `mounted()` is false where mounting is not
// allowed (the tests that need one are then skipped).
class SmallTmpfs {
public:
    SmallTmpfs(std::string where, const std::string& options) : where_(std::move(where)) {
        ::mkdir(where_.c_str(), 0700);
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_)
            ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& path() const { return where_; }
    // The bytes in use on it.
    std::uint64_t used() const {
        struct statvfs vfs {};
        if (::statvfs(where_.c_str(), &vfs) != 0)
            return 0;
        return static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
    }

private:
    std::string where_;
    bool mounted_ = false;
};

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

// Folders that cannot take an image are named in the error, with the reason or the room needed; a later
// folder that can is used.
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
    SmallTmpfs read_only(tmp.file("ro"), "size=1m");
    if (read_only.mounted())
        ::mount("tmpfs", read_only.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m");
    if (ram.mounted()) {
        cases.push_back({"too small",
                         {ram.path()},
                         gz,
                         fmt::format("I/O error: not enough space in {} for the document's image: {} bytes needed, ",
                                     ram.path(), image.size())});
        cases.push_back({"read-only", {read_only.path()}, gz, cannot + read_only.path() + ": Read-only file system"});
        // A folder on disk is taken before one in memory, whatever the order.
        cases.push_back({"in memory, then on disk", {ram.path(), tmp.file("disk")}, gz, "opened"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoldersSet set(c.folders);
        const std::string outcome = open_outcome(c.path);
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    }
    if (!ram.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here: the rows of full and read-only folders were not run";
}

}  // namespace
