// Small catalogues for the manager and download tests, written as JSON text for `ModelManagerOptions`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "qorv/infer/manager.hpp"

namespace qorv::infer::testing {

struct TestFile {
    TestFile(std::string path_, std::uint64_t bytes_, std::optional<std::string> sha256_ = std::nullopt)
        : path(std::move(path_)), bytes(bytes_), sha256(std::move(sha256_)) {}

    std::string path;
    std::uint64_t bytes;
    std::optional<std::string> sha256;  // none: null in the catalogue
    std::string role = "model";
};

struct TestEntry {
    TestEntry(std::vector<TestFile> files_, std::string id_ = "m") : id(std::move(id_)), files(std::move(files_)) {}

    std::string id;
    std::string revision = "rev1";
    std::vector<TestFile> files;
    bool published = true;
};

// An entry of another revision, or not published.
inline TestEntry at_revision(TestEntry e, std::string revision) {
    e.revision = std::move(revision);
    return e;
}
inline TestEntry unpublished(TestEntry e) {
    e.published = false;
    return e;
}

// A file of the catalogue for known bytes, with their digest.
inline TestFile file_for(std::string path, const std::string& bytes) {
    return TestFile{std::move(path), bytes.size(), base::sha256_hex(bytes)};
}

// The catalogue text: each entry's files at "{hub}/o/r/resolve/{revision}/{path}".
std::string catalog_text(const std::string& hub, const std::vector<TestEntry>& entries);

// The options of a test manager: the catalogue, the hub, and no waits between attempts.
ModelManagerOptions test_options(const std::string& hub, const std::vector<TestEntry>& entries);

}  // namespace qorv::infer::testing
