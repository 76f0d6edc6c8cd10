// Tests of the durable whole-file write: the target only ever holds a complete file, and a failure leaves
// neither a temporary file nor a changed target.
#include "base/durable_file.hpp"
#include "base/test_control.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "durable-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Names in the folder, sorted.
std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

struct WriteCase {
    const char* name;
    bool target_exists;
    bool stale_temporary;
};

class DurableWriteTest : public ::testing::TestWithParam<WriteCase> {};

// A new file, a replaced file and a stale temporary all end with exactly the new bytes under the target and
// no temporary left.
TEST_P(DurableWriteTest, TargetHoldsNewBytesAndNoTemporaryRemains) {
    TempFolder dir;
    const std::string target = dir.file("a.qorv");
    const std::string temp = dir.file("a.qorv.tmp");
    if (GetParam().target_exists)
        put(target, "old contents that are longer than the new ones");
    if (GetParam().stale_temporary)
        put(temp, "half-written leftover");
    const std::string bytes("new\0bytes", 9);
    auto r = base::write_file_durably(target, temp, bytes);
    ASSERT_TRUE(r) << r.error().step;
    EXPECT_EQ(slurp(target), bytes);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.qorv"});
}

INSTANTIATE_TEST_SUITE_P(Cases, DurableWriteTest,
                         ::testing::Values(WriteCase{"fresh", false, false}, WriteCase{"replace", true, false},
                                           WriteCase{"stale_temporary", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DurableWrite, EmptyBytesGiveAnEmptyFile) {
    TempFolder dir;
    ASSERT_TRUE(base::write_file_durably(dir.file("e"), dir.file("e.tmp"), ""));
    EXPECT_TRUE(fs::exists(dir.file("e")));
    EXPECT_EQ(fs::file_size(dir.file("e")), 0u);
}

// A symbolic link planted at the temporary name is neither written through nor removed: the write fails.
TEST(DurableWrite, LinkAtTemporaryNameIsRefused) {
    TempFolder dir;
    const std::string victim = dir.file("victim");
    put(victim, "precious");
    fs::create_symlink(victim, dir.file("t.tmp"));
    auto r = base::write_file_durably(dir.file("t"), dir.file("t.tmp"), "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, "open");
    EXPECT_EQ(r.error().err, ELOOP);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file("t.tmp"))));
    EXPECT_FALSE(fs::exists(dir.file("t")));
}

// The opener of the program's own files, for each way of treating the content, against what may stand at the
// name: nothing (made), a file of its own (emptied or appended to), and a symbolic link, a hard link, a
// FIFO (no reader: ENXIO at once) and a folder (refused, the file a link leads to keeping its bytes and modification
// time).
TEST(OwnFile, OnlyAFileWithThisOneNameIsWritten) {
    struct Row {
        const char* name;
        std::function<void(const TempFolder&, const std::string& at)> plant;
        int err;  // 0: opened
    };
    const std::vector<Row> rows = {
        {"nothing", [](const TempFolder&, const std::string&) {}, 0},
        {"its own file", [](const TempFolder&, const std::string& at) { put(at, "older"); }, 0},
        {"symbolic link", [](const TempFolder& d, const std::string& at) { fs::create_symlink(d.file("theirs"), at); },
         ELOOP},
        {"hard link", [](const TempFolder& d, const std::string& at) { fs::create_hard_link(d.file("theirs"), at); },
         base::kOtherNames},
        {"FIFO", [](const TempFolder&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, ENXIO},
        {"folder", [](const TempFolder&, const std::string& at) { fs::create_directory(at); }, EISDIR},
    };
    const std::pair<base::OwnContent, const char*> contents[] = {
        // What a file that held "older" holds after "new" is written: longer than the write, so that a file
        // left uncut shows its tail.
        {base::OwnContent::empty, "new"},
        {base::OwnContent::append, "oldernew"}};
    for (const Row& row : rows) {
        for (const auto& [content, after] : contents) {
            SCOPED_TRACE(fmt::format("{}, content {}", row.name, static_cast<int>(content)));
            TempFolder dir;
            put(dir.file("theirs"), "their bytes");
            const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("theirs").c_str(), old_times, 0), 0);
            const std::string at = dir.file("own");
            row.plant(dir, at);
            // On its own clock: an open that waits (on a FIFO with no reader) fails the row within seconds, and
            // a reader is then opened to let it go.
            auto pending = std::async(std::launch::async, [&at, mode = content] { return base::open_own_file(at, mode); });
            base::Descriptor reader;  // held until the row ends, so that a write into the FIFO finds it
            if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "the open waits";
                reader = base::Descriptor(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                pending.wait();
            }
            auto fd = pending.get();
            if (row.err != 0) {
                EXPECT_FALSE(fd) << "opened";
                if (!fd) {
                    EXPECT_EQ(fd.error(), row.err) << base::own_file_error_text(fd.error());
                }
            }
            if (fd) {
                EXPECT_EQ(base::write_all(fd->get(), "new"), 0);
                fd->close();
            } else if (row.err == 0) {
                ADD_FAILURE() << base::own_file_error_text(fd.error());
            }
            if (row.err == 0) {
                const bool had = std::string_view(row.name) == "its own file";
                EXPECT_EQ(slurp(at), had ? after : "new");
            }
            EXPECT_EQ(slurp(dir.file("theirs")), "their bytes");
            struct stat st {};
            ASSERT_EQ(::stat(dir.file("theirs").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        }
    }
    EXPECT_EQ(base::own_file_error_text(base::kOtherNames), "the file there has other names (hard links)");
}

// Failures of each stage: the error number and step are reported, the target keeps its old bytes, and no
// temporary file is left behind.
TEST(DurableWrite, FailuresLeaveTargetAndRemoveTemporary) {
    {
        SCOPED_TRACE("missing folder");
        TempFolder dir;
        auto r = base::write_file_durably(dir.file("no/such/a"), dir.file("no/such/a.tmp"), "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().err, ENOENT);
        EXPECT_EQ(r.error().step, "open");
        EXPECT_TRUE(listing(dir.path()).empty());
    }
    {
        SCOPED_TRACE("temporary name taken by a folder");
        TempFolder dir;
        put(dir.file("a"), "old");
        fs::create_directories(dir.file("a.tmp/inner"));
        auto r = base::write_file_durably(dir.file("a"), dir.file("a.tmp"), "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().err, EISDIR);
        EXPECT_EQ(r.error().step, "open");
        EXPECT_EQ(slurp(dir.file("a")), "old");
    }
    {
        SCOPED_TRACE("rename over a folder");
        TempFolder dir;
        fs::create_directories(dir.file("a/inner"));
        auto r = base::write_file_durably(dir.file("a"), dir.file("a.tmp"), "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, "rename");
        EXPECT_TRUE(fs::is_directory(dir.file("a/inner")));
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a"});
    }
    {
        SCOPED_TRACE("write beyond the file size limit");
        TempFolder dir;
        put(dir.file("a"), "old");
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto r = base::write_file_durably(dir.file("a"), dir.file("a.tmp"), std::string(4096, 'x'));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, "write");
        EXPECT_EQ(r.error().err, EFBIG);
        EXPECT_EQ(slurp(dir.file("a")), "old");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a"});
    }
}

// Clears the test hook when a test ends, however it ends.
struct HookReset {
    ~HookReset() { base::test_control::set(nullptr); }
};

// Two writes to one target overlapping: the second finds the temporary locked by the first and fails at
// "lock" without touching it; the first completes. A temporary nobody holds any more is reused.
TEST(DurableWriteLock, OverlappingWriteFailsAndTheFirstCompletes) {
    TempFolder dir;
    HookReset reset;
    const std::string target = dir.file("a.json");
    const std::string temp = dir.file("a.json.tmp");
    put(target, "old");
    tl::expected<void, base::FileError> rival;
    bool ran = false;
    base::test_control::set_at(base::test_control::Point::temporary_locked, [&](std::string_view) {
        base::test_control::set(nullptr);
        rival = base::write_file_durably(target, temp, "second");
        ran = true;
        return 0;
    });
    auto first = base::write_file_durably(target, temp, "first");
    ASSERT_TRUE(ran);
    ASSERT_TRUE(first) << first.error().step;
    ASSERT_FALSE(rival);
    EXPECT_EQ(rival.error().step, "lock");
    EXPECT_EQ(rival.error().err, EWOULDBLOCK);
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a.json"});
}

// A temporary held by another process's open file (as a save in another program holds it) refuses the
// write and keeps its bytes; once released it is stale and reused.
TEST(DurableWriteLock, HeldTemporaryIsLeftAloneAndReusedOnceReleased) {
    TempFolder dir;
    const std::string target = dir.file("a");
    const std::string temp = dir.file("a.tmp");
    put(temp, "another save's half");
    const int holder = ::open(temp.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto refused = base::write_file_durably(target, temp, "mine");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, "lock");
    EXPECT_EQ(slurp(temp), "another save's half");
    EXPECT_FALSE(fs::exists(target));
    ::close(holder);
    ASSERT_TRUE(base::write_file_durably(target, temp, "mine"));
    EXPECT_EQ(slurp(target), "mine");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a"});
}

// The temporary moved away between its open and its lock (the save that held it renamed it into place) is
// not written: the name is opened again and the moved file keeps its bytes.
TEST(DurableWriteLock, TemporaryRenamedAwayIsOpenedAgain) {
    TempFolder dir;
    HookReset reset;
    const std::string temp = dir.file("a.tmp");
    put(temp, "renamed elsewhere");
    int calls = 0;
    base::test_control::set_at(base::test_control::Point::temporary_locked, [&](std::string_view path) {
        if (calls++ == 0)
            fs::rename(std::string(path), dir.file("moved"));
        return 0;
    });
    ASSERT_TRUE(base::write_file_durably(dir.file("a"), temp, "new"));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(slurp(dir.file("a")), "new");
    EXPECT_EQ(slurp(dir.file("moved")), "renamed elsewhere");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "moved"}));
}

// A temporary that is a second name of another file is not truncated through: that file keeps its bytes.
TEST(DurableWriteLock, HardLinkedTemporaryLeavesTheOtherFileAlone) {
    TempFolder dir;
    put(dir.file("other"), "kept");
    fs::create_hard_link(dir.file("other"), dir.file("a.tmp"));
    ASSERT_TRUE(base::write_file_durably(dir.file("a"), dir.file("a.tmp"), "new"));
    EXPECT_EQ(slurp(dir.file("other")), "kept");
    EXPECT_EQ(slurp(dir.file("a")), "new");
}

// The temporary that is the input of the save is refused before anything is written to it.
TEST(DurableWriteLock, TemporaryThatIsTheInputIsRefused) {
    TempFolder dir;
    const std::string temp = dir.file("a.tmp");
    put(temp, "the input");
    auto input = base::identity_at(temp);
    ASSERT_TRUE(input);
    auto r = base::SaveTemporary::open(temp, input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, "input");
    EXPECT_EQ(slurp(temp), "the input");
}

// A FIFO at the temporary name neither blocks the write nor is written: it is refused at once.
TEST(DurableWriteLock, FifoAtTemporaryNameIsRefused) {
    TempFolder dir;
    ASSERT_EQ(::mkfifo(dir.file("a.tmp").c_str(), 0600), 0);
    auto r = base::write_file_durably(dir.file("a"), dir.file("a.tmp"), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, "open");
    EXPECT_FALSE(fs::exists(dir.file("a")));
}

// A new temporary is created only under a free name and is held from the start: a sweep leaves it while its
// writer lives and removes it once the writer is gone (here a child stopped without clean-up).
TEST(DurableTemporary, CreatedHeldAndSweptOnlyOnceItsWriterIsGone) {
    TempFolder dir;
    put(dir.file("taken"), "user's");
    auto clash = base::SaveTemporary::create(dir.file("taken"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().err, EEXIST);
    EXPECT_EQ(slurp(dir.file("taken")), "user's");

    {
        auto held = base::SaveTemporary::create(dir.file(".held"));
        ASSERT_TRUE(held) << held.error().step;
        EXPECT_FALSE(base::remove_stale_temporary(dir.file(".held")));
        EXPECT_TRUE(fs::exists(dir.file(".held")));
    }
    EXPECT_FALSE(fs::exists(dir.file(".held")));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = base::SaveTemporary::create(dir.file(".left"));
        std::_Exit(held && base::write_all(held->fd(), "half") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(slurp(dir.file(".left")), "half");
    EXPECT_TRUE(base::remove_stale_temporary(dir.file(".left")));

    // A link is never followed nor removed; a folder is not a temporary.
    fs::create_symlink(dir.file("taken"), dir.file(".link"));
    fs::create_directory(dir.file(".folder"));
    EXPECT_FALSE(base::remove_stale_temporary(dir.file(".link")));
    EXPECT_FALSE(base::remove_stale_temporary(dir.file(".folder")));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{".folder", ".link", "taken"}));
}

// Placing without replacing: a taken name fails and the temporary stays held for the next name.
TEST(DurableTemporary, CommitNewNeverReplaces) {
    TempFolder dir;
    put(dir.file("a"), "old");
    auto held = base::SaveTemporary::create(dir.file(".t"));
    ASSERT_TRUE(held);
    ASSERT_EQ(base::write_all(held->fd(), "new"), 0);
    auto refused = held->commit_new(dir.file("a"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().err, EEXIST);
    EXPECT_FALSE(base::remove_stale_temporary(dir.file(".t")));
    ASSERT_TRUE(held->commit_new(dir.file("b")));
    EXPECT_EQ(slurp(dir.file("a")), "old");
    EXPECT_EQ(slurp(dir.file("b")), "new");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// The full-disk seam: the write fails with the given error, the target stays and no temporary remains.
TEST(DurableWrite, InjectedWriteErrorLeavesTheTarget) {
    TempFolder dir;
    put(dir.file("a"), "old");
    base::test_control::set_at(base::test_control::Point::write, [](std::string_view) { return ENOSPC; });
    auto r = base::write_file_durably(dir.file("a"), dir.file("a.tmp"), "new");
    base::test_control::set(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err, ENOSPC);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(slurp(dir.file("a")), "old");
}
