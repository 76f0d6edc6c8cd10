// `download` against loopback fake hubs that count the requests and record their headers, with test
// catalogues and no waits between attempts.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/sha256.hpp"
#include "fake_servers.hpp"
#include "qorv/infer/manager.hpp"
#include "test_catalogs.hpp"
#include "testkit/testkit.hpp"

namespace qorv::infer {
namespace {

using namespace testing;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

class Download : public ::testing::Test {
protected:
    // A manager over the test catalogue, its cache in the test's folder.
    std::unique_ptr<ModelManager> manager(const ModelManagerOptions& options) {
        auto m = ModelManager::create(tmp_.path() + "/modelos", options);
        EXPECT_TRUE(m) << m.error().to_string();
        return m ? std::move(*m) : nullptr;
    }
    std::unique_ptr<ModelManager> manager(const FakeHub& hub, const std::vector<TestEntry>& entries) {
        return manager(test_options(hub.base(), entries));
    }

    // Runs the download, keeping its reports.
    tl::expected<void, InferError> run(const ModelManager& m, const std::string& id = "m") {
        return m.download(id, [this](DownloadProgress p) { reports_.push_back(std::move(p)); });
    }

    std::string path_of(const ModelManager& m, const std::string& file, const std::string& id = "m") {
        return m.model_dir(id) + "/" + file;
    }

    testkit::TempDir tmp_;
    std::vector<DownloadProgress> reports_;
};

// Serves `content` for GET, whole, whatever the request asks.
FakeHub::Handler whole(const std::string& content) {
    return [content](const Seen&) { return Answer{200, {}, content}; };
}

TEST_F(Download, NothingIsFetchedForVerifiedFiles) {
    const std::string a = pattern(3000, 1), b = pattern(5000, 2), c = pattern(5000, 3);
    FakeHub hub(whole(a));
    auto m = manager(hub, {TestEntry({file_for("a", a), file_for("sub/b", b), file_for("c", c)})});
    // a: verified; b: a complete part file; c: a final file of the right size that lost its marker.
    put_file(path_of(*m, "a"), a);
    put_file(path_of(*m, "a.ok"), *file_for("a", a).sha256);
    put_file(path_of(*m, "sub/b.part"), b);
    put_file(path_of(*m, "c"), c);

    ASSERT_TRUE(run(*m));
    EXPECT_EQ(hub.count(), 0U);
    // One report for the verified file; a part file found complete is verified without one.
    ASSERT_EQ(reports_.size(), 1U);
    EXPECT_EQ(reports_[0].file, "a");
    EXPECT_EQ(reports_[0].file_done, reports_[0].file_total);
    EXPECT_EQ(reports_[0].done, 3000U);
    EXPECT_EQ(reports_[0].total, 13000U);
    EXPECT_EQ(testkit::read_file(path_of(*m, "sub/b")), b);
    EXPECT_EQ(testkit::read_file(path_of(*m, "sub/b.ok")), *file_for("b", b).sha256);
    EXPECT_EQ(testkit::read_file(path_of(*m, "c.ok")), *file_for("c", c).sha256);
    EXPECT_FALSE(exists(path_of(*m, "sub/b.part")) || exists(path_of(*m, "c.part")));
    EXPECT_TRUE(m->is_downloaded("m"));

    // A second run finds every file verified and reports each once as complete, `done` growing to `total`.
    reports_.clear();
    ASSERT_TRUE(run(*m));
    EXPECT_EQ(hub.count(), 0U);
    ASSERT_EQ(reports_.size(), 3U);
    const std::vector<std::uint64_t> done = {3000, 8000, 13000};
    for (std::size_t i = 0; i < reports_.size(); ++i) {
        EXPECT_EQ(reports_[i].file_done, reports_[i].file_total);
        EXPECT_EQ(reports_[i].done, done[i]);
        EXPECT_EQ(reports_[i].total, 13000U);
    }
}

TEST_F(Download, ResumesAPartFile) {
    const std::string content = pattern(5000);
    struct Row {
        const char* name;
        bool honour_range;
        std::string kept;  // the part file before the download
    };
    for (const Row& row : {Row{"206", true, content.substr(0, 1000)}, Row{"200", false, std::string(1000, 'z')}}) {
        SCOPED_TRACE(row.name);
        reports_.clear();
        FakeHub hub([&](const Seen& s) {
            if (row.honour_range && s.header("range") == "bytes=1000-")
                return Answer{206, {{"Content-Range", "bytes 1000-4999/5000"}}, content.substr(1000)};
            return Answer{200, {}, content};
        });
        testkit::TempDir own;
        auto created =
            ModelManager::create(own.path(), test_options(hub.base(), {TestEntry({file_for("f", content)})}));
        ASSERT_TRUE(created);
        const auto& m = *created;
        put_file(path_of(*m, "f.part"), row.kept);
        ASSERT_TRUE(run(*m));
        ASSERT_EQ(hub.count(), 1U);
        EXPECT_EQ(hub.seen()[0].header("range"), "bytes=1000-");
        EXPECT_EQ(testkit::read_file(path_of(*m, "f")), content);
        ASSERT_EQ(reports_.size(), 1U);
        EXPECT_EQ(reports_[0].file_done, 5000U);
        EXPECT_EQ(reports_[0].done, 5000U);
    }
}

// A link at the part file's name, planted before the download or put there while the answer comes (a hard
// link to a file of the user's, or a symbolic one), with a hub that answers every request whole (200) and one
// that honours the range (206): the user's file keeps its bytes and modification time, only the link's name is
// set aside, and the model is fetched into a part file of the download's own.
TEST_F(Download, ALinkAtThePartNameNeverReachesTheFileItLeadsTo) {
    const std::string content = pattern(3900);
    const std::string theirs = pattern(960, 5);
    struct Row {
        const char* name;
        bool hard;             // a hard link, else a symbolic one
        bool honour_range;     // the hub answers a range request with 206
        bool while_answering;  // put in place of the download's own part file when the first request arrives
    };
    const Row rows[] = {
        {"hard link, 200", true, false, false},
        {"hard link, 206", true, true, false},
        {"symbolic link, 200", false, false, false},
        {"symbolic link, 206", false, true, false},
        {"hard link put while answering, 200", true, false, true},
        {"hard link put while answering, 206", true, true, true},
        {"symbolic link put while answering, 200", false, false, true},
        {"symbolic link put while answering, 206", false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testkit::TempDir own;
        const std::string user_file = own.path() + "/user/theirs";
        put_file(user_file, theirs);
        // A modification time well in the past, so that any write shows.
        const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, user_file.c_str(), old_times, 0), 0);
        const std::string part = own.path() + "/modelos/m/f.part";
        const auto plant = [&] {
            ::unlink(part.c_str());
            const int made =
                row.hard ? ::link(user_file.c_str(), part.c_str()) : ::symlink(user_file.c_str(), part.c_str());
            ASSERT_EQ(made, 0) << std::strerror(errno);
        };
        bool planted = false;
        FakeHub hub([&](const Seen& s) {
            if (row.while_answering && !planted) {
                planted = true;
                plant();
            }
            const std::string range = s.header("range");
            if (row.honour_range && range.rfind("bytes=", 0) == 0) {
                const std::size_t from = std::stoull(range.substr(6));
                return Answer{206, {{"Content-Range", fmt::format("bytes {}-3899/3900", from)}}, content.substr(from)};
            }
            return Answer{200, {}, content};
        });
        auto created = ModelManager::create(own.path() + "/modelos",
                                            test_options(hub.base(), {TestEntry({file_for("f", content)})}));
        ASSERT_TRUE(created);
        const auto& m = *created;
        if (row.while_answering) {
            put_file(part, content.substr(0, 960));  // the download's own, resumed from byte 960
        } else {
            std::filesystem::create_directories(own.path() + "/modelos/m");
            plant();
        }

        auto got = run(*m);
        EXPECT_TRUE(got) << got.error().to_string();
        const std::string after = testkit::read_file(user_file);
        EXPECT_TRUE(after == theirs) << "the user's file now holds " << after.size() << " bytes";
        struct stat st {};
        ASSERT_EQ(::stat(user_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_size, 960);
        if (got) {
            EXPECT_EQ(testkit::read_file(path_of(*m, "f")), content);
        }
        EXPECT_FALSE(exists(part));
        // The last request fetched the whole file: nothing of the planted file was taken as kept bytes.
        ASSERT_FALSE(hub.seen().empty());
        EXPECT_EQ(hub.seen().back().header("range"), "");
    }
}

TEST_F(Download, AnOversizedPartIsFetchedAgainFromTheStart) {
    const std::string content = pattern(5000);
    FakeHub hub(whole(content));
    auto m = manager(hub, {TestEntry({file_for("f", content)})});
    put_file(path_of(*m, "f.part"), pattern(6000, 9));
    ASSERT_TRUE(run(*m));
    ASSERT_EQ(hub.count(), 1U);
    EXPECT_EQ(hub.seen()[0].header("range"), "");
    EXPECT_EQ(testkit::read_file(path_of(*m, "f")), content);
}

TEST_F(Download, FailedAttemptsAreRetriedFourTimes) {
    const std::string content = pattern(5000);
    struct Row {
        const char* name;
        Answer answer;
        std::chrono::milliseconds stall;
        std::string error_start;
        InferError::Kind kind;
        std::string range_after_first;  // the Range of the later attempts
    };
    const std::vector<Row> rows = {
        {"clean short body", Answer{200, {}, content.substr(0, 4000)}, std::chrono::seconds(60),
         "download failed: f: got 4000 of 5000 bytes", InferError::Kind::Length, "bytes=4000-"},
        {"endless body", Answer{200, {}, content, Answer::Then::Endless}, std::chrono::seconds(60),
         "download failed: f: got ", InferError::Kind::Length, ""},
        // A second: an attempt the hub's thread has not read yet when the stall time is up goes uncounted, and
        // on a loaded machine a thread can wait some hundreds of milliseconds for a core.
        {"stalled body", Answer{200, {}, content.substr(0, 1000), Answer::Then::Stall}, std::chrono::seconds(1),
         "download failed: f: nothing received for 1 s", InferError::Kind::Stalled, "bytes=1000-"},
        {"error status", Answer{503, {}, "busy"}, std::chrono::seconds(60), "download failed: f: HTTP status 503",
         InferError::Kind::Status, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHub hub([&](const Seen&) { return row.answer; });
        auto options = test_options(hub.base(), {TestEntry({file_for("f", content)})});
        options.stall_timeout = row.stall;
        testkit::TempDir own;
        auto created = ModelManager::create(own.path(), options);
        ASSERT_TRUE(created);
        auto got = (*created)->download("m", nullptr);
        hub.release();
        ASSERT_FALSE(got);
        const std::string text = got.error().to_string();
        EXPECT_EQ(text.rfind(row.error_start, 0), 0U) << text;
        // What failed, where: the kind, the file and the host, for the program to say in its own words.
        EXPECT_EQ(got.error().kind(), row.kind) << text;
        EXPECT_EQ(got.error().file(), "f");
        EXPECT_EQ(got.error().place(), "127.0.0.1");
        ASSERT_EQ(hub.count(), 4U);
        const auto seen = hub.seen();
        EXPECT_EQ(seen[0].header("range"), "");
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].header("range"), row.range_after_first) << i;
        const std::string part = own.path() + "/m/f.part";
        if (std::string_view(row.name) == "endless body") {
            // Each attempt stops just past the size, and the next one deletes the oversized part.
            const std::uint64_t n = std::stoull(text.substr(row.error_start.size()));
            EXPECT_GT(n, 5000U);
            EXPECT_LE(n, 5000U + 256 * 1024);  // one read of the client past the size
            EXPECT_EQ(text, fmt::format("download failed: f: got {} of 5000 bytes", n));
            EXPECT_EQ(got.error().got(), std::to_string(n));
            EXPECT_EQ(got.error().expected(), "5000");
            EXPECT_EQ(testkit::read_file(part).size(), n);
        }
        EXPECT_FALSE(exists(own.path() + "/m/f"));
    }
}

// A server's answer that is not a success: one that another attempt may change (the server failing or busy, a
// request too slow or too frequent) is tried four times; one that stays (the file not there, or not for us) is
// told at once. Either way the error carries the status and the host. So is a host that cannot be found (here
// the hub sends the download to a name with a label longer than a name may hold, which the resolver refuses
// without asking the network).
TEST_F(Download, AnAnswerThatStaysIsToldAtOnce) {
    const std::string content = pattern(5000);
    const std::string nowhere = std::string(64, 'a') + ".example";
    struct Row {
        unsigned status;
        std::size_t requests;
        std::string location;  // where a redirect sends the download
    };
    const Row rows[] = {{404, 1, ""}, {410, 1, ""}, {401, 1, ""}, {403, 1, ""}, {418, 1, ""},
                        {500, 4, ""}, {503, 4, ""}, {408, 4, ""}, {429, 4, ""}, {302, 1, "https://" + nowhere + "/f"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        FakeHub hub([&](const Seen&) {
            if (!row.location.empty())
                return Answer{row.status, {{"Location", row.location}}};
            return Answer{row.status, {}, "no"};
        });
        testkit::TempDir own;
        auto created =
            ModelManager::create(own.path(), test_options(hub.base(), {TestEntry({file_for("f", content)})}));
        ASSERT_TRUE(created);
        auto got = (*created)->download("m", nullptr);
        ASSERT_FALSE(got);
        if (!row.location.empty()) {
            EXPECT_EQ(got.error().kind(), InferError::Kind::Unreachable) << got.error().to_string();
            EXPECT_EQ(got.error().place(), "127.0.0.1");
            EXPECT_EQ(got.error().to_string().rfind("no connection: could not reach 127.0.0.1: ", 0), 0U)
                << got.error().to_string();
            EXPECT_NE(got.error().to_string().find(nowhere), std::string::npos) << got.error().to_string();
        } else {
            EXPECT_EQ(got.error().kind(), InferError::Kind::Status);
            EXPECT_EQ(got.error().status(), static_cast<long>(row.status));
            EXPECT_EQ(got.error().place(), "127.0.0.1");
            EXPECT_EQ(got.error().file(), "f");
            EXPECT_EQ(got.error().to_string(), fmt::format("download failed: f: HTTP status {}", row.status));
        }
        EXPECT_EQ(hub.count(), row.requests);
    }
}

// A host that takes the connection's first packet and never answers (a network that drops what it cannot
// deliver) is told as not answering once the manager's time to connect has passed, and is not tried again:
// another attempt would first wait an hour.
TEST_F(Download, AConnectionThatHangsIsToldWithinTheTimeToConnect) {
    const std::string content = pattern(5000);
    SilentPort silent;
    auto options = test_options(silent.base(), {TestEntry({file_for("f", content)})});
    options.retry_sleep_unit = std::chrono::hours(1);
    options.connect_timeout = std::chrono::milliseconds(300);
    std::shared_ptr<ModelManager> m = manager(options);
    ASSERT_TRUE(m);
    // On a thread of its own that keeps the manager, so that a download left waiting cannot hold the check, which
    // waits much less than the program's 10 s: the manager's own time is the one that counts.
    auto answer = std::make_shared<std::promise<tl::expected<void, InferError>>>();
    auto got_future = answer->get_future();
    std::thread([m, answer] { answer->set_value(m->download("m", nullptr)); }).detach();
    ASSERT_EQ(got_future.wait_for(std::chrono::seconds(8)), std::future_status::ready)
        << "it waits for more than its time to connect, or to try again";
    const auto got = got_future.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), InferError::Kind::TimedOut) << got.error().to_string();
    EXPECT_EQ(got.error().place(), "127.0.0.1");
    EXPECT_EQ(got.error().to_string().rfind("no connection: no answer from 127.0.0.1: ", 0), 0U)
        << got.error().to_string();
    EXPECT_FALSE(exists(path_of(*m, "f")));
}

// A hub that cannot be connected to (here: nothing listens at its port any more) is told as that, at once: the
// attempts' waits would only hold the person at 0 % before saying the same. Another attempt here would first wait
// an hour, so a download that tried again would not answer within the minute the check waits for it.
TEST_F(Download, NoConnectionIsToldAtOnceAndNotTriedAgain) {
    const std::string content = pattern(5000);
    std::string base;
    {
        FakeHub gone(whole(content));
        base = gone.base();
    }
    auto options = test_options(base, {TestEntry({file_for("f", content)})});
    options.retry_sleep_unit = std::chrono::hours(1);
    std::shared_ptr<ModelManager> m = manager(options);
    ASSERT_TRUE(m);
    const std::string final_path = path_of(*m, "f");
    // The download runs on a thread of its own that keeps the manager, so a download left waiting cannot hold
    // the check.
    auto answer = std::make_shared<std::promise<tl::expected<void, InferError>>>();
    auto got_future = answer->get_future();
    std::thread([m, answer] { answer->set_value(m->download("m", nullptr)); }).detach();
    ASSERT_EQ(got_future.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "it waits to try again";
    const auto got = got_future.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), InferError::Kind::Refused) << got.error().to_string();
    EXPECT_EQ(got.error().place(), "127.0.0.1");
    EXPECT_EQ(got.error().to_string().rfind("connection refused by 127.0.0.1: ", 0), 0U) << got.error().to_string();
    EXPECT_FALSE(exists(final_path));
}

TEST_F(Download, ADigestMismatchDeletesThePartAndIsNotRetried) {
    const std::string content = pattern(5000);
    FakeHub hub(whole(content));
    const std::string expected(64, 'a');
    auto m = manager(hub, {TestEntry({TestFile("f", 5000, expected)})});
    auto got = run(*m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              fmt::format("checksum mismatch for f: expected {}, got {}", expected, base::sha256_hex(content)));
    EXPECT_EQ(got.error().kind(), InferError::Kind::Checksum);
    EXPECT_EQ(got.error().detail(), "f");
    EXPECT_EQ(hub.count(), 1U);
    EXPECT_FALSE(exists(path_of(*m, "f.part")) || exists(path_of(*m, "f")));
}

TEST_F(Download, RefusedBeforeAnyRequest) {
    FakeHub hub(whole("x"));
    struct Row {
        const char* name;
        std::vector<TestEntry> entries;
        const char* mirror;
        std::string id;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"unknown id", {TestEntry({})}, nullptr, "nope", "model not in the catalog: nope"},
        {"unpublished",
         {unpublished(TestEntry({TestFile("f", 1)}))},
         nullptr,
         "m",
         "unsupported: m is not published yet: build it locally (see the entry notes) and register it with "
         "import_local"},
        {"forty-zero revision",
         {at_revision(TestEntry({TestFile("f", 1)}), std::string(40, '0'))},
         nullptr,
         "m",
         "download failed: f: the hub publishes no checksum for this file"},
        {"null digest with a mirror",
         {TestEntry({TestFile("f", 1)})},
         "http://127.0.0.1:1/mirror",
         "m",
         "download failed: f: no published checksum to verify a mirror download"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EnvGuard mirror(kMirrorVariable, row.mirror);
        testkit::TempDir own;
        auto m = ModelManager::create(own.path(), test_options(hub.base(), row.entries));
        ASSERT_TRUE(m);
        auto got = (*m)->download(row.id, nullptr);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), row.error);
    }
    EXPECT_EQ(hub.count(), 0U);
}

TEST_F(Download, TheHubsDigest) {
    const std::string content = pattern(5000);
    const std::string digest = base::sha256_hex(content);
    struct Row {
        const char* name;
        std::vector<Answer> heads;  // the answers to successive HEADs; the last one repeats
        std::string error;          // "" for success
        std::size_t heads_seen;
    };
    const std::string quoted = "W/\"" + digest + "\"";
    const std::vector<Row> rows = {
        {"digest in a redirect", {Answer{302, {{"X-Linked-Etag", quoted}, {"Location", "/elsewhere"}}}}, "", 1},
        {"digest in a 200", {Answer{200, {{"X-Linked-Etag", "\"" + digest + "\""}}}}, "", 1},
        {"no header",
         {Answer{200, {{"ETag", "\"" + digest + "\""}}}},
         "download failed: f: the hub publishes no checksum for this file",
         1},
        {"not a digest",
         {Answer{200, {{"X-Linked-Etag", "\"" + std::string(40, 'a') + "\""}}}},
         "download failed: f: the hub publishes no checksum for this file",
         1},
        {"digest in capitals",
         {Answer{200, {{"X-Linked-Etag", "\"" + ascii_upper(digest) + "\""}}}},
         "download failed: f: the hub publishes no checksum for this file",
         1},
        // The file is not there: said so, not as a checksum that is missing, and not asked again.
        {"a 4xx", {Answer{404, {{"X-Linked-Etag", quoted}}}}, "download failed: f: HTTP status 404", 1},
        {"a 5xx, retried", {Answer{503}, Answer{500}, Answer{302, {{"X-Linked-Etag", quoted}}}}, "", 3},
        {"a 5xx four times", {Answer{503}}, "download failed: f: HTTP status 503", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t heads = 0;
        FakeHub hub([&](const Seen& s) {
            if (s.method == "HEAD")
                return row.heads[std::min(heads++, row.heads.size() - 1)];
            return Answer{200, {}, content};
        });
        testkit::TempDir own;
        auto m = ModelManager::create(own.path(), test_options(hub.base(), {TestEntry({TestFile("f", 5000)})}));
        ASSERT_TRUE(m);
        auto got = (*m)->download("m", nullptr);
        const auto seen = hub.seen();
        EXPECT_EQ(heads, row.heads_seen);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].method, "HEAD");
        EXPECT_EQ(seen[0].path, "/o/r/resolve/rev1/f");
        EXPECT_NE(seen[0].header("user-agent").rfind("qorv-infer/0.1 (+", 0), std::string::npos);
        if (!row.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), row.error);
            EXPECT_EQ(seen.size(), row.heads_seen);  // no GET
            EXPECT_FALSE(exists(own.path() + "/m/f.sha256"));
            continue;
        }
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_EQ(seen.size(), row.heads_seen + 1);
        EXPECT_EQ(seen.back().method, "GET");
        EXPECT_EQ(testkit::read_file(own.path() + "/m/f.ok"), digest);
        EXPECT_FALSE(exists(own.path() + "/m/f.sha256"));
        // Verified with the hub's digest: the next download asks nothing.
        ASSERT_TRUE((*m)->download("m", nullptr));
        EXPECT_EQ(hub.count(), seen.size());
    }
}

TEST_F(Download, TheHubsDigestIsKeptBesideThePart) {
    const std::string content = pattern(5000);
    const std::string digest = base::sha256_hex(content);
    struct Row {
        const char* name;
        std::string sidecar;
        std::string body;
        bool heads;
        std::string error;
    };
    const std::string other(64, 'b');
    const std::vector<Row> rows = {
        // An interrupted download kept the hub's digest: the next one asks only for the rest of the file.
        {"sidecar kept", digest + "\n", content, false, ""},
        {"sidecar not a digest", "junk", content, true, ""},
        {"mismatch with the sidecar", other, content, false,
         fmt::format("checksum mismatch for f: expected {}, got {}", other, digest)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHub hub([&](const Seen& s) {
            if (s.method == "HEAD")
                return Answer{302, {{"X-Linked-Etag", "\"" + digest + "\""}}};
            return Answer{200, {}, row.body};
        });
        testkit::TempDir own;
        auto m = ModelManager::create(own.path(), test_options(hub.base(), {TestEntry({TestFile("f", 5000)})}));
        ASSERT_TRUE(m);
        put_file(own.path() + "/m/f.sha256", row.sidecar);
        auto got = (*m)->download("m", nullptr);
        const auto seen = hub.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].method, row.heads ? "HEAD" : "GET");
        EXPECT_EQ(seen.back().method, "GET");
        if (row.error.empty()) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(testkit::read_file(own.path() + "/m/f.ok"), digest);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), row.error);
            EXPECT_FALSE(exists(own.path() + "/m/f.part"));
        }
        EXPECT_FALSE(exists(own.path() + "/m/f.sha256"));
    }
}

TEST_F(Download, ReportsEveryFourMiBAndAtTheEnd) {
    const std::string big = pattern(9 * kMiB);
    const std::string small = pattern(100, 3);
    FakeHub hub([&](const Seen& s) { return Answer{200, {}, s.path.ends_with("/big") ? big : small}; });
    auto m = manager(hub, {TestEntry({file_for("small", small), file_for("big", big)})});
    ASSERT_TRUE(run(*m));
    ASSERT_EQ(reports_.size(), 4U);
    EXPECT_EQ(reports_[0].file, "small");
    EXPECT_EQ(reports_[0].done, 100U);
    std::uint64_t last = 0;
    for (std::size_t i = 1; i < reports_.size(); ++i) {
        EXPECT_EQ(reports_[i].file, "big");
        if (i + 1 < reports_.size()) {
            EXPECT_GE(reports_[i].file_done - last, 4 * kMiB);
        }
        EXPECT_GT(reports_[i].file_done, last);
        EXPECT_EQ(reports_[i].done, 100 + reports_[i].file_done);
        EXPECT_EQ(reports_[i].total, 100 + 9 * kMiB);
        EXPECT_EQ(reports_[i].file_total, 9 * kMiB);
        last = reports_[i].file_done;
    }
    EXPECT_EQ(reports_.back().file_done, 9 * kMiB);
    EXPECT_EQ(testkit::read_file(path_of(*m, "big")), big);
}

TEST_F(Download, ASecondDownloadOfTheSameModelIsRefused) {
    const std::string content = pattern(5000);
    std::promise<void> go;
    std::shared_future<void> opened = go.get_future().share();
    FakeHub hub([&](const Seen&) {
        opened.wait();
        return Answer{200, {}, content};
    });
    auto m = manager(hub, {TestEntry({file_for("f", content)}), TestEntry({}, "other")});
    auto first = std::async(std::launch::async, [&] { return m->download("m", nullptr); });
    EXPECT_TRUE(hub.wait_count(1)) << "the first download never asked";
    auto second = m->download("m", nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "download failed: m is already downloading");
    EXPECT_EQ(second.error().kind(), InferError::Kind::Busy);
    EXPECT_TRUE(m->download("other", nullptr));  // another model is free to go
    go.set_value();
    ASSERT_TRUE(first.get());
    EXPECT_TRUE(m->download("m", nullptr));  // and the model itself once the first one ended
    EXPECT_EQ(hub.count(), 1U);
}

TEST_F(Download, FetchesFromTheMirror) {
    const std::string content = pattern(5000);
    FakeHub mirror(whole(content));
    auto options = test_options("https://hub.invalid", {TestEntry({file_for("f", content)})});
    auto m = manager(options);
    EnvGuard env(kMirrorVariable, (mirror.base() + "/copy//").c_str());
    ASSERT_TRUE(run(*m));
    ASSERT_EQ(mirror.count(), 1U);
    EXPECT_EQ(mirror.seen()[0].path, "/copy/o/r/resolve/rev1/f");
}

// Runs the download of "m" in a child process whose writes of a block or more (the part file's; the client's
// sockets are sent to, not written) fail with `err`, as a file system over its quota fails them: none that
// keeps quotas can be mounted here. The error's text, "" for a success, or "(child failed)".
std::string download_with_failing_writes(const ModelManager& m, int err) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "(child failed)";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // the count's low half
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 4096, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(2);
        auto got = m.download("m", nullptr);
        const std::string text = got ? "" : got.error().to_string().substr(0, 4000);
        ::_exit(::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "(child failed)";
    return text;
}

// HTTPS: the server's certificate is made for the test and trusted only through the options.
// A part file that cannot grow stays for a later resume, and the error names it with what it holds. A file size
// limit fails the write part way, as a disk filling does, and is tried again; a folder that is full (a small
// tmpfs) or over its quota is the folder's own state, which another attempt would meet the same: it is told at
// once.
TEST_F(Download, AWriteThatFailsNamesThePartFileAndWhatItHolds) {
    const std::string content = pattern(3 * kMiB, 4);
    struct Row {
        const char* name;
        int err;
        std::size_t requests;
    };
    const Row rows[] = {{"file size limit", EFBIG, 4}, {"over quota", EDQUOT, 1}, {"full folder", ENOSPC, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHub hub(whole(content));
        const auto options = test_options(hub.base(), {TestEntry({file_for("model.gguf", content)})});
        std::optional<testkit::SmallTmpfs> full;
        std::string folder = tmp_.file("modelos-" + std::to_string(row.err));
        if (row.err == ENOSPC) {
            full.emplace(folder, "size=1m");
            if (!full->mounted())
                GTEST_SKIP() << "mounting a tmpfs is not allowed here: the full folder's row was not run";
        }
        auto created = ModelManager::create(folder, options);
        ASSERT_TRUE(created);
        const auto& m = *created;
        const std::uint64_t room = kMiB + kMiB / 2;
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        auto* const handler = std::signal(SIGXFSZ, SIG_IGN);
        if (row.err == EFBIG) {
            rlimit limited = before;
            limited.rlim_cur = room;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        std::string failure;
        if (row.err == EDQUOT) {
            failure = download_with_failing_writes(*m, EDQUOT);
        } else {
            auto got = m->download("m", nullptr);
            failure = got ? "" : got.error().to_string();
        }
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, handler);

        const std::string part = path_of(*m, "model.gguf.part");
        const std::uint64_t kept = exists(part) ? testkit::read_file(part).size() : 0;
        EXPECT_EQ(failure, fmt::format("io: {} (os error {}) writing {}, which holds {} of its {} bytes and is kept to "
                                       "resume the download",
                                       std::strerror(row.err), row.err, part, kept, 3 * kMiB));
        if (row.err == EFBIG) {
            EXPECT_EQ(kept, room);
        }
        if (row.err == ENOSPC) {
            EXPECT_GT(kept, 0U);
        }
        EXPECT_EQ(testkit::read_file(part), content.substr(0, kept));
        EXPECT_FALSE(exists(path_of(*m, "model.gguf")));
        EXPECT_EQ(hub.count(), row.requests) << "attempts the hub saw";
        // With room again, the next download finishes the file.
        if (full) {
            ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0) << std::strerror(errno);
        }
        ASSERT_TRUE(m->download("m", nullptr));
        EXPECT_EQ(testkit::read_file(path_of(*m, "model.gguf")), content);
        EXPECT_FALSE(exists(part));
    }
}

class DownloadTls : public Download {
protected:
    void SetUp() override {
        certificate_ = make_test_certificate(tmp_.path());
        tls_ = std::make_unique<TlsServer>(certificate_);
        tls_->server().Get("/o/r/resolve/rev1/f", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(content_, "application/octet-stream");
        });
        tls_->server().Get(
            R"(/o/r/resolve/rev1/(https|http)-redirect)", [this](const httplib::Request& req, httplib::Response& res) {
                const std::string target =
                    req.matches[1] == "https" ? tls_->base() + "/o/r/resolve/rev1/f" : plain_.base() + "/f";
                res.set_redirect(target);
            });
        tls_->start();
    }

    tl::expected<void, InferError> fetch(const std::string& path, bool trusted) {
        testkit::TempDir own;
        auto options = test_options(tls_->base(), {TestEntry({file_for(path, content_)})});
        if (trusted)
            options.extra_ca_file = certificate_.cert_file;
        auto m = ModelManager::create(own.path(), options);
        EXPECT_TRUE(m);
        auto got = (*m)->download("m", nullptr);
        if (got) {
            EXPECT_EQ(testkit::read_file(own.path() + "/m/" + path), content_);
        }
        return got;
    }

    std::string content_ = pattern(5000);
    TestCertificate certificate_;
    std::unique_ptr<TlsServer> tls_;
    FakeHub plain_{whole(content_)};
};

TEST_F(DownloadTls, CertificatesAndRedirects) {
    auto untrusted = fetch("f", false);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().to_string().find("certificate"), std::string::npos) << untrusted.error().to_string();
    EXPECT_TRUE(fetch("f", true));

    EXPECT_TRUE(fetch("https-redirect", true));
    auto down = fetch("http-redirect", true);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().to_string().rfind("download failed: http-redirect: ", 0), 0U);
    EXPECT_EQ(plain_.count(), 0U);
}

}  // namespace
}  // namespace qorv::infer
