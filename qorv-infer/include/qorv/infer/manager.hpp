// The model manager: the model cache folder, the parsed catalogue and the HTTP agent. It answers the
// catalogue lookups, says whether a model's files are present and verified, removes a model, and downloads a
// model's files with resume, retries, progress reports and SHA-256 verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/infer/catalog.hpp"
#include "qorv/infer/error.hpp"
#include "qorv/infer/http.hpp"

namespace qorv::infer {

// The User-Agent of every request the manager makes.
inline constexpr std::string_view kUserAgent = "qorv-infer/0.1 (+https://brannoch.com/vasmir)";

// The environment variable whose value replaces the hub base in download URLs.
inline constexpr const char* kMirrorVariable = "QORV_MODELS_MIRROR";

// The machine's total physical memory in bytes (pages times page size); 0 when the system cannot say.
std::uint64_t system_total_memory();

// What the manager is built with. Only tests change these; the program always takes the defaults.
struct ModelManagerOptions {
    std::optional<std::string> catalog_text;           // none: the built-in catalogue
    std::string hub_base = std::string(kHubBase);      // what a mirror replaces in URLs
    std::string extra_ca_file;                         // a PEM bundle trusted besides the system's
    std::chrono::milliseconds retry_sleep_unit{1000};  // the waits between attempts are 2, 4 and 6 units
    std::chrono::milliseconds stall_timeout{60000};    // a transfer that receives nothing this long fails
    // A host that has not answered the connection this long is told as not answering, at once: a network that
    // drops what it cannot deliver would otherwise hold the download at 0 % for libcurl's minutes.
    std::chrono::milliseconds connect_timeout{10000};
    std::function<std::uint64_t()> total_memory = system_total_memory;
};

// One progress report of a download.
struct DownloadProgress {
    std::string id;
    std::string file;  // the file's catalogue path
    std::uint64_t file_done = 0;
    std::uint64_t file_total = 0;
    std::uint64_t done = 0;  // the model's bytes in place, this file's included
    std::uint64_t total = 0;
};

// Receives each report, between reads of the body, on the downloading thread.
using ProgressCallback = std::function<void(DownloadProgress)>;

class ModelManager {
public:
    // Parses the catalogue (its fault is the `Json` error), creates the root folder with its missing parents
    // (`Io`), and builds the HTTP agent.
    static tl::expected<std::unique_ptr<ModelManager>, InferError> create(std::string root,
                                                                          ModelManagerOptions options = {});

    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    const std::string& root() const { return root_; }
    const Catalog& catalog() const { return catalog_; }
    const http::Client& agent() const { return agent_; }
    const ModelManagerOptions& options() const { return options_; }

    // The machine's total physical memory through the options' function (0 when unknown).
    std::uint64_t total_memory() const;

    // The catalogue lookups.
    const CatalogEntry* entry(std::string_view id) const { return infer::entry(catalog_, id); }
    std::vector<CatalogEntry> runnable_entries() const { return infer::runnable_entries(catalog_); }
    std::optional<CatalogEntry> recommended(ModelKind kind, Platform platform, std::uint64_t memory) const {
        return infer::recommended(catalog_, kind, platform, memory);
    }

    // root/id, whether or not the id is in the catalogue.
    std::string model_dir(std::string_view id) const;
    // The path with ".ok" appended.
    static std::string marker_path(std::string_view file_path);
    // root/id/path of the entry's first file with that role; none for an unknown id or role.
    std::optional<std::string> file_path(std::string_view id, std::string_view role) const;
    // Whether the file is in place with its catalogue size and a marker holding its digest (any 64 lower-case
    // hexadecimal digits when the catalogue has none). Never hashes the file, never touches the network.
    bool file_ok(std::string_view id, const FileEntry& file) const;
    // Whether every file of a catalogue entry passes `file_ok`; false for an unknown id.
    bool is_downloaded(std::string_view id) const;
    // Removes the model's folder with everything in it; nothing to do when it does not exist.
    tl::expected<void, InferError> delete_model(std::string_view id) const;
    // The file's URL, with the hub base replaced by the mirror of QORV_MODELS_MIRROR when one is set.
    std::string resolve_download_url(const FileEntry& file) const;
    // The file's SHA-256, read in 1 MiB blocks, as 64 lower-case hexadecimal digits.
    static tl::expected<std::string, InferError> sha256_file(const std::string& path);

    // Downloads every file of the model that is not yet verified, resuming part files, and verifies each.
    tl::expected<void, InferError> download(std::string_view id, const ProgressCallback& callback) const;

private:
    ModelManager(std::string root, Catalog catalog, ModelManagerOptions options);

    std::string root_;
    Catalog catalog_;
    ModelManagerOptions options_;
    http::Client agent_;
    // The ids this manager is downloading now: a second download of one of them is refused.
    mutable std::mutex downloading_mutex_;
    mutable std::set<std::string, std::less<>> downloading_;
};

}  // namespace qorv::infer
