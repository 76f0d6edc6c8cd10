// Writes the seed corpus of the reader fuzz target into the folder named on the command line.
#include <cstdio>
#include <string>

#include "testkit/testkit.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    std::string dir = argv[1];
    std::string current = testkit::db_bytes(std::string(testkit::kSchema50) + std::string(testkit::kSample50));
    std::string legacy =
        testkit::db_bytes(std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4));
    testkit::write_file(dir + "/current.qorv", current);
    testkit::write_file(dir + "/legacy.qorv", legacy);
    testkit::write_file(dir + "/current.qorv.gz", testkit::gzip(current));
    testkit::write_file(dir + "/empty.db", testkit::db_bytes("PRAGMA user_version=1;"));
    return 0;
}
