// The folder document images are written to: the program's cache folder, /var/tmp or the system's temporary
// folder, in that order, a folder held in memory (tmpfs) only when no other can be used. A gzip document of a
// few megabytes may inflate to hundreds, and where the temporary folder is tmpfs every open one would hold
// its full size in memory, out of sight of the program's own size.
#include "image_folder.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qorv/reader.hpp"

namespace qorv {

namespace {

// A folder to try, and whether it is ours to create (the cache folder) when missing.
struct Candidate {
    std::string path;
    bool create = false;
};

std::mutex setting_lock;
std::optional<std::vector<std::string>> set_folders;  // set_image_folders' list, none for the default

// An absolute path from the environment variable, or "".
std::string absolute_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// The folders to try, in order: those set, or the cache folder ($XDG_CACHE_HOME, else ~/.cache, then
// "qorv"; a relative value is ignored, as the XDG rule says), /var/tmp and the system's temporary folder.
std::vector<Candidate> candidates() {
    {
        std::lock_guard<std::mutex> hold(setting_lock);
        if (set_folders) {
            std::vector<Candidate> out;
            for (const std::string& folder : *set_folders)
                out.push_back(Candidate{folder, false});
            return out;
        }
    }
    std::vector<Candidate> out;
    std::string cache = absolute_env("XDG_CACHE_HOME");
    if (cache.empty() && !absolute_env("HOME").empty())
        cache = absolute_env("HOME") + "/.cache";
    if (!cache.empty())
        out.push_back(Candidate{cache + "/qorv", true});
    out.push_back(Candidate{"/var/tmp", false});
    const std::string tmp = absolute_env("TMPDIR");
    out.push_back(Candidate{tmp.empty() ? "/tmp" : tmp, false});
    return out;
}

// Whether the folder's file system keeps its files in memory (tmpfs, ramfs). A folder that cannot be looked
// at counts as on disk: trying it reports why.
bool in_memory(const std::string& folder) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0)
        return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// The cache folder with its parents, the folder itself private (0700); 0 or the error number.
int make_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

// Runs `make` (giving the result or an error number) on each candidate, those on disk first, then those in
// memory; the first result, or an error naming each folder tried and why it failed, after `what`.
template <class Result, class Make>
tl::expected<Result, QorvError> in_first_folder(std::string_view what, Make make) {
    const std::vector<Candidate> folders = candidates();
    std::vector<std::string> failures;
    for (const bool memory : {false, true}) {
        for (const Candidate& c : folders) {
            if (in_memory(c.path) != memory)
                continue;
            if (c.create) {
                if (const int err = make_folder(c.path); err != 0) {
                    failures.push_back(fmt::format("{}: {}", base::lossy_utf8(c.path), std::strerror(err)));
                    continue;
                }
            }
            int err = 0;
            if (std::optional<Result> made = make(c.path, err))
                return std::move(*made);
            failures.push_back(fmt::format("{}: {}", base::lossy_utf8(c.path), std::strerror(err)));
        }
    }
    if (failures.empty())
        failures.push_back("no folder to use");
    return tl::unexpected(QorvError::io(fmt::format("cannot make {} in {}", what, fmt::join(failures, "; "))));
}

// A nameless file in `folder`, or none with the error number in `err`.
std::optional<UnlinkedFile> unlinked_in(const std::string& folder, int& err) {
    // O_EXCL: the file can never be given a name later (linkat through /proc).
    base::Descriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (file.valid())
        return UnlinkedFile{std::move(file), folder};
    // EISDIR from a kernel without O_TMPFILE, EOPNOTSUPP from a file system without it: a named file made
    // exclusively, whose name goes before anything is written to it.
    if (errno != EISDIR && errno != EOPNOTSUPP) {
        err = errno;
        return std::nullopt;
    }
    std::string pattern = folder + "/qorv-image-XXXXXX";
    file = base::Descriptor(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.valid() || ::unlink(pattern.c_str()) != 0) {
        err = errno;
        return std::nullopt;
    }
    return UnlinkedFile{std::move(file), folder};
}

}  // namespace

void set_image_folders(std::optional<std::vector<std::string>> folders) {
    std::lock_guard<std::mutex> hold(setting_lock);
    set_folders = std::move(folders);
}

tl::expected<UnlinkedFile, QorvError> create_unlinked_file() {
    return in_first_folder<UnlinkedFile>("a temporary image of the document", unlinked_in);
}

tl::expected<std::string, QorvError> create_private_folder() {
    return in_first_folder<std::string>("a private folder for the document's copy",
                                        [](const std::string& folder, int& err) -> std::optional<std::string> {
                                            std::string pattern = folder + "/qorv-check-XXXXXX";
                                            if (::mkdtemp(pattern.data()) == nullptr) {
                                                err = errno;
                                                return std::nullopt;
                                            }
                                            return pattern;
                                        });
}

QorvError no_room_for_image(const std::string& folder, std::uint64_t needed) {
    struct statvfs vfs {};
    const std::uint64_t available =
        ::statvfs(folder.c_str(), &vfs) == 0 ? static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize : 0;
    return QorvError::io(fmt::format("not enough space in {} for the document's image: {} bytes needed, {} available",
                                     base::lossy_utf8(folder), needed, available));
}

}  // namespace qorv
