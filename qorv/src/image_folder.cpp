// The folder document images are written to: the first of the program's cache folder, /var/tmp and the
// system's temporary folder with room for the image, a folder held in memory (tmpfs) only when no other can
// be used. A gzip document of a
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

// A new file without a name, open for reading and writing, and the folder it lies in.
struct UnlinkedFile {
    base::Descriptor file;
    std::string folder;
};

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

// A folder that could not take what was asked, and why: an error number, or, when that is 0, too little room
// for `needed` bytes with `available` free.
struct Failure {
    std::string folder;
    int err = 0;
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
};

// The folders to try, in order: those on disk first, then those in memory. The cache folder is made when
// missing; one that cannot be made is added to `failures` and left out.
std::vector<std::string> folders_in_order(std::vector<Failure>& failures) {
    const std::vector<Candidate> folders = candidates();
    std::vector<std::string> out;
    for (const bool memory : {false, true}) {
        for (const Candidate& c : folders) {
            if (in_memory(c.path) != memory)
                continue;
            if (c.create) {
                if (const int err = make_folder(c.path); err != 0) {
                    failures.push_back(Failure{c.path, err});
                    continue;
                }
            }
            out.push_back(c.path);
        }
    }
    return out;
}

// The space free in the folder's file system for a writer without privileges (statvfs f_bavail *
// f_frsize); none when it cannot be read.
std::optional<std::uint64_t> free_space(const std::string& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The error when no folder could make `what`: a folder too small in a sentence of its own, the others
// named together, each with its reason.
QorvError folders_failed(std::string_view what, const std::vector<Failure>& failures) {
    std::vector<std::string> texts;
    std::vector<std::string> reasons;
    for (const Failure& f : failures) {
        if (f.err == 0) {
            texts.push_back(
                fmt::format("not enough space in {} for the document's image: {} bytes needed, {} available",
                            base::lossy_utf8(f.folder), f.needed, f.available));
        } else {
            reasons.push_back(fmt::format("{}: {}", base::lossy_utf8(f.folder), std::strerror(f.err)));
        }
    }
    if (texts.empty() && reasons.empty())
        reasons.push_back("no folder to use");
    if (!reasons.empty())
        texts.push_back(fmt::format("cannot make {} in {}", what, fmt::join(reasons, "; ")));
    return QorvError::io(fmt::format("{}", fmt::join(texts, "; ")));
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

tl::expected<ImageOnDisk, QorvError> write_image(std::uint64_t size_hint, const ImageWriter& write) {
    std::vector<Failure> failures;
    std::uint64_t needed = size_hint;
    for (const std::string& folder : folders_in_order(failures)) {
        // A folder known to be too small is passed over before anything is written into it.
        const std::optional<std::uint64_t> room = free_space(folder);
        if (needed > 0 && room && *room < needed) {
            failures.push_back(Failure{folder, 0, needed, *room});
            continue;
        }
        Failure why{folder};
        std::optional<UnlinkedFile> file = unlinked_in(folder, why.err);
        if (!file) {
            failures.push_back(std::move(why));
            continue;
        }
        auto written = write(file->file.get());
        if (!written)
            return tl::unexpected(written.error());
        if (written->full) {
            // A full folder is no reason to give up while another may have room. The partial image goes
            // first: the space it took is free again, and the error reports what the folder really has.
            file->file.close();
            needed = std::max(needed, written->size);
            failures.push_back(Failure{folder, 0, needed, free_space(folder).value_or(0)});
            continue;
        }
        return ImageOnDisk{std::move(file->file), written->size, std::move(written->head)};
    }
    QorvError error = folders_failed("a temporary image of the document", failures);
    // Every folder failed for a fault of its own: the first one tried is the one to mend.
    std::optional<UnfitFolder> first;
    bool all_unfit = !failures.empty();
    for (const Failure& f : failures) {
        std::optional<UnfitFolder> unfit = f.err == 0
                                               ? UnfitFolder{f.folder, FolderReason::NoSpace, ENOSPC, f.available}
                                               : unfit_folder_of(f.folder, f.err);
        all_unfit = all_unfit && unfit.has_value();
        if (!first)
            first = std::move(unfit);
    }
    if (all_unfit && first)
        return tl::unexpected(QorvError::unfit(error.detail(), std::move(*first)));
    return tl::unexpected(std::move(error));
}

std::vector<std::string> image_folders() {
    std::vector<Failure> failures;
    return folders_in_order(failures);
}

std::optional<UnfitFolder> unfit_folder_of(const std::string& folder, int err) {
    const std::optional<FolderReason> reason = folder_reason(err);
    if (!reason)
        return std::nullopt;
    const std::uint64_t available = *reason == FolderReason::NoSpace ? free_space(folder).value_or(0) : 0;
    return UnfitFolder{folder, *reason, err, available};
}

}  // namespace qorv
