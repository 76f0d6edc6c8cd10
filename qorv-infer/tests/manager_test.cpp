// The model manager without the network: creation, the cache layout, the presence checks, removal, the
// mirror rule and file digests.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "fake_servers.hpp"
#include "qorv/infer/manager.hpp"
#include "test_catalogs.hpp"
#include "testkit/testkit.hpp"

namespace qorv::infer {
namespace {

using namespace testing;

// The fixture builds a manager on a root whose parents do not exist yet, with three catalogue
// entries: the one addressed as m with files f and g/h, "empty" with no files, and "nodigest" with
// a 4-byte file n that has no digest.
class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = ModelManager::create(
            tmp_.path() + "/a/b/modelos",
            test_options("https://hub.test", {TestEntry({file_, TestFile("g/h", 3, std::string(64, '1'))}),
                                              TestEntry({}, "empty"), TestEntry({TestFile("n", 4)}, "nodigest")}));
        // A failed creation stops this test's setup before m_ is read.
        ASSERT_TRUE(m) << m.error().to_string();
        m_ = std::move(*m);
    }

    // content_ is declared before file_ because members initialise in declaration order, and
    // file_for reads content_ to set the file's size and digest.
    std::string content_ = pattern(5000);
    TestFile file_ = file_for("f", content_);
    testkit::TempDir tmp_;
    std::unique_ptr<ModelManager> m_;
};

TEST_F(Manager, CreationAndLayout) {
    // Creation makes every missing parent of the root.
    EXPECT_TRUE(exists(tmp_.path() + "/a/b/modelos"));
    EXPECT_EQ(m_->model_dir("m"), tmp_.path() + "/a/b/modelos/m");
    // model_dir only joins the root and the id, so ids outside the catalogue get a path too.
    EXPECT_EQ(m_->model_dir("not-listed"), tmp_.path() + "/a/b/modelos/not-listed");
    EXPECT_EQ(ModelManager::marker_path("/x/model.gguf"), "/x/model.gguf.ok");
    EXPECT_EQ(m_->file_path("m", "model"), tmp_.path() + "/a/b/modelos/m/f");  // the first file of the role
    EXPECT_EQ(m_->file_path("m", "mmproj"), std::nullopt);
    EXPECT_EQ(m_->file_path("nope", "model"), std::nullopt);
    EXPECT_EQ(m_->agent().options().user_agent.rfind("qorv-infer/0.1 (+", 0), 0U);
    EXPECT_EQ(m_->agent().options().connect_timeout, std::chrono::seconds(10));  // the options' time to connect
    EXPECT_EQ(m_->agent().options().total_timeout.count(), 0);

    // A defective catalogue builds no manager and creates no folder; nor does a root that cannot be made.
    ModelManagerOptions bad;
    // The "{}" catalogue lacks the required fields and fails as Json, and the checks show that the
    // catalogue is parsed before any folder is made.
    bad.catalog_text = "{}";
    auto refused = ModelManager::create(tmp_.path() + "/never", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), InferError::Kind::Json);
    EXPECT_FALSE(exists(tmp_.path() + "/never"));
    // A regular file in the middle of the root path makes folder creation fail with an Io error
    // whose text starts with "io: ".
    put_file(tmp_.path() + "/plain", "x");
    auto blocked = ModelManager::create(tmp_.path() + "/plain/modelos");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), InferError::Kind::Io);
    EXPECT_EQ(blocked.error().to_string().rfind("io: ", 0), 0U);

    // The built-in catalogue and the system's memory by default.
    auto builtin = ModelManager::create(tmp_.path() + "/builtin");
    ASSERT_TRUE(builtin);
    EXPECT_EQ((*builtin)->catalog().models.size(), 23U);
    EXPECT_EQ((*builtin)->total_memory(), system_total_memory());
    EXPECT_GT(system_total_memory(), 0U);
}

TEST_F(Manager, FileOk) {
    const std::string path = m_->model_dir("m") + "/f";
    const std::string digest = *file_.sha256;
    struct Row {
        const char* name;
        std::string content;
        std::optional<std::string> marker;
        bool ok;
    };
    // file_ok trusts the marker, not the bytes: the size must match the catalogue, and the marker,
    // trimmed of blanks and line ends and at most 4096 bytes long, must equal the digest exactly,
    // including case.
    const std::vector<Row> rows = {
        {"marker", content_, digest, true},
        {"marker and a line end", content_, digest + "\n", true},
        {"marker between blanks", content_, " \t" + digest + "\r\n ", true},
        {"marker in capitals", content_, ascii_upper(digest), false},
        {"no marker", content_, std::nullopt, false},
        {"another digest", content_, std::string(64, 'a'), false},
        {"marker over 4 KiB", content_, digest + std::string(4097 - digest.size(), ' '), false},
        {"marker of exactly 4 KiB", content_, digest + std::string(4096 - digest.size(), ' '), true},
        {"wrong size", content_ + "x", digest, false},
        {"the content is not hashed", pattern(5000, 99), digest, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        put_file(path, row.content);
        ::unlink((path + ".ok").c_str());
        if (row.marker)
            put_file(path + ".ok", *row.marker);
        EXPECT_EQ(m_->file_ok("m", m_->entry("m")->files[0]), row.ok);
    }
    ::unlink(path.c_str());
    put_file(path + ".ok", digest);
    EXPECT_FALSE(m_->file_ok("m", m_->entry("m")->files[0]));  // no file

    // Without a catalogue digest any 64 lower-case hexadecimal digits will do.
    const FileEntry none{"model", "n", "", 4, std::nullopt};
    const std::string npath = m_->model_dir("nodigest") + "/n";
    put_file(npath, "abcd");
    for (const auto& [marker, ok] : std::vector<std::pair<std::string, bool>>{{std::string(64, 'c') + "\n", true},
                                                                              {std::string(64, 'C'), false},
                                                                              {"xyz", false},
                                                                              {std::string(63, 'c'), false},
                                                                              {"", false}}) {
        put_file(npath + ".ok", marker);
        EXPECT_EQ(m_->file_ok("nodigest", none), ok) << marker;
    }
}

TEST_F(Manager, IsDownloadedAndDeleteModel) {
    EXPECT_FALSE(m_->is_downloaded("nope"));
    // A model with no files counts as downloaded.
    EXPECT_TRUE(m_->is_downloaded("empty"));
    EXPECT_FALSE(m_->is_downloaded("m"));
    put_file(m_->model_dir("m") + "/f", content_);
    put_file(m_->model_dir("m") + "/f.ok", *file_.sha256);
    EXPECT_FALSE(m_->is_downloaded("m"));  // g/h is missing
    put_file(m_->model_dir("m") + "/g/h", "abc");
    put_file(m_->model_dir("m") + "/g/h.ok", std::string(64, '0'));
    EXPECT_FALSE(m_->is_downloaded("m"));  // and its marker holds another digest
    // An empty marker also fails, so g/h, and with it m, stays not downloaded.
    put_file(m_->model_dir("m") + "/g/h.ok", "");
    EXPECT_FALSE(m_->is_downloaded("m"));

    ASSERT_TRUE(m_->delete_model("m"));
    EXPECT_FALSE(exists(m_->model_dir("m")));
    EXPECT_TRUE(m_->delete_model("m"));  // a missing folder is no failure
    auto unknown = m_->delete_model("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "model not in the catalog: nope");
}

TEST_F(Manager, ResolveDownloadUrl) {
    const FileEntry f{"model", "x.gguf", "https://hub.test/o/r/resolve/rev1/x.gguf", 1, std::nullopt};
    const FileEntry elsewhere{"model", "x.gguf", "https://other.test/o/r/x.gguf", 1, std::nullopt};
    struct Row {
        const char* mirror;
        std::string url;
    };
    // The mirror replaces the hub prefix of hub URLs; unset, empty or not valid UTF-8 leaves the
    // URL as it is, and trailing slashes are trimmed, so "/" yields a bare path.
    const std::vector<Row> rows = {
        {nullptr, f.url},
        {"", f.url},
        {"https://m.test/\xff", f.url},
        {"https://m.test", "https://m.test/o/r/resolve/rev1/x.gguf"},
        {"https://m.test/base///", "https://m.test/base/o/r/resolve/rev1/x.gguf"},
        {"/", "/o/r/resolve/rev1/x.gguf"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/o/r/resolve/rev1/x.gguf"},
    };
    for (const Row& row : rows) {
        // EnvGuard sets the mirror variable for this row, or unsets it for nullptr.
        EnvGuard env(kMirrorVariable, row.mirror);
        EXPECT_EQ(m_->resolve_download_url(f), row.url) << (row.mirror ? row.mirror : "(unset)");
        // URLs outside the hub base ignore the mirror.
        EXPECT_EQ(m_->resolve_download_url(elsewhere), elsewhere.url);
    }
}

TEST_F(Manager, Sha256File) {
    // The sizes cover an empty file, exactly 1 MiB and 1 MiB plus 3 bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 3}) {
        const std::string bytes = pattern(size, 5);
        put_file(tmp_.path() + "/h", bytes);
        auto got = ModelManager::sha256_file(tmp_.path() + "/h");
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, base::sha256_hex(bytes)) << size;
    }
    auto missing = ModelManager::sha256_file(tmp_.path() + "/missing");
    ASSERT_FALSE(missing);
    // A missing file surfaces the OS error text and number.
    EXPECT_EQ(missing.error().to_string(), "io: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qorv::infer
