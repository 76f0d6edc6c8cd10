// Tests of the bounded reader: every kind of thing at a name answers at once, and no file is read past its
// bound, whatever size it claims or reaches.
#include "base/bounded_read.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "deadline.hpp"

namespace fs = std::filesystem;

namespace bounded_read_test {

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "acotado-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The resident peak of this process, in bytes.
long peak_bytes() {
    struct rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    return use.ru_maxrss * 1024L;
}

TEST(BoundedRead, EveryKindAtTheNameAnswersAtOnce) {
    Folder dir;
    put(dir.at("fichero"), "abc");
    put(dir.at("justo"), std::string(16, 'x'));
    put(dir.at("grande"), std::string(17, 'x'));
    put(dir.at("vacio"), "");
    ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
    fs::create_directory(dir.at("carpeta"));
    fs::create_symlink(dir.at("fichero"), dir.at("enlace"));
    // A FIFO reached through a link that is followed still answers at once.
    fs::create_symlink(dir.at("fifo"), dir.at("enlace-fifo"));

    struct Row {
        const char* name;
        base::Links links;
        int err;             // 0 for a read that succeeds
        const char* content; // what it gives then
    };
    const Row rows[] = {
        {"fichero", base::Links::refuse, 0, "abc"},
        {"justo", base::Links::refuse, 0, "xxxxxxxxxxxxxxxx"},
        {"vacio", base::Links::refuse, 0, ""},
        {"grande", base::Links::refuse, base::kFileTooLarge, nullptr},
        {"fifo", base::Links::refuse, base::kNotRegularFile, nullptr},
        {"carpeta", base::Links::refuse, base::kNotRegularFile, nullptr},
        {"enlace", base::Links::refuse, ELOOP, nullptr},
        {"enlace", base::Links::follow, 0, "abc"},
        {"enlace-fifo", base::Links::follow, base::kNotRegularFile, nullptr},
        {"falta", base::Links::refuse, ENOENT, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An open that waits (for a FIFO's writer) fails the row within seconds instead of hanging the test.
        const auto answer = deadline::answered_within(5, [&] {
            auto got = base::read_file_bounded(dir.at(row.name), 16, row.links);
            return got ? "content " + *got : "error " + std::to_string(got.error());
        });
        ASSERT_TRUE(answer) << "no answer within 5 s";
        EXPECT_EQ(*answer, row.err == 0 ? std::string("content ") + row.content : "error " + std::to_string(row.err))
            << base::read_error_text(row.err);
    }
    EXPECT_EQ(base::read_error_text(base::kNotRegularFile), "not a regular file");
    EXPECT_EQ(base::read_error_text(base::kFileTooLarge), "file too large");
}

TEST(BoundedRead, AHugeSparseFileIsRefusedWithoutReadingIt) {
    Folder dir;
    const std::string path = dir.at("disperso");
    {
        base::Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::ftruncate(fd.get(), off_t{512} << 20), 0);
    }
    const long before = peak_bytes();
    auto got = base::read_file_bounded(path, std::size_t{16} << 20);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), base::kFileTooLarge);
    EXPECT_LT(peak_bytes() - before, 8L << 20);
}

TEST(BoundedRead, AFileThatClaimsNoSizeIsStillHeldToTheBound) {
    // /proc files report a size of 0 and give their bytes only when read.
    auto whole = base::read_file_bounded("/proc/self/status", 1 << 20, base::Links::follow);
    ASSERT_TRUE(whole) << base::read_error_text(whole.error());
    EXPECT_NE(whole->find("VmPeak"), std::string::npos);
    auto cut = base::read_file_bounded("/proc/self/status", 64, base::Links::follow);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), base::kFileTooLarge);
}

TEST(BoundedRead, MessagesQuoteAFewHundredBytesCutAtACharacter) {
    const std::string long_text(1 << 20, 'a');
    EXPECT_EQ(base::clipped(long_text, 200), std::string(200, 'a') + "\u2026");
    EXPECT_EQ(base::clipped("corto", 200), "corto");
    // "ñ" is two bytes: a cut in its middle goes back to its start.
    EXPECT_EQ(base::clipped("aaañ", 4), "aaa\u2026");
    EXPECT_EQ(base::clipped("aaañ", 5), "aaañ");
}

}  // namespace bounded_read_test
