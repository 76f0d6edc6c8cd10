// SQLite's process-wide options as this library sets them, checked in a process whose first SQLite use is the
// library's own: a program of its own, since the other test programs start SQLite while they build their
// test lists. The document is made by the test, in this process; a child process (this program again, run
// with "--first-use" and the document's path) does nothing before Reader::open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sqlite3.h>

#include "qorv/reader.hpp"
#include "testkit/testkit.hpp"

namespace {

constexpr const char* kFirstUse = "--first-use";

// The child: opens the document with the library, its first use of SQLite, and exits 0 only when the memory
// statistics are off (with them on, the open connection's memory would be counted). 2 when the document
// cannot be read.
int first_use(const char* path) {
    auto reader = qorv::Reader::open(path);
    if (!reader || !reader->meta())
        return 2;
    return sqlite3_memory_used() == 0 ? 0 : 1;
}

// SQLite keeps no memory statistics where the library started it: keeping them would put every allocation
// of every connection behind one global mutex.
TEST(FirstUse, MemoryStatisticsAreOff) {
    testkit::TempDir tmp;
    const std::string path = tmp.file("d.qorv");
    testkit::make_db(path,
                     "PRAGMA application_id = 1364152918; PRAGMA user_version = 500;"
                     "CREATE TABLE qorv_meta(key TEXT, value TEXT);");
    const testkit::ProcessResult child = testkit::run_process("/proc/self/exe", {kFirstUse, path});
    EXPECT_EQ(child.exit_code, 0) << child.err;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kFirstUse) == 0)
        return first_use(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
