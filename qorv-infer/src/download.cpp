// A model's download: each file not yet verified is fetched into its ".part" file (resumed with a range
// request), retried up to four attempts, verified against its SHA-256 and put in place with its marker.
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/durable_file.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "cache_files.hpp"
#include "qorv/infer/manager.hpp"

namespace qorv::infer {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = std::size_t{1} << 20;           // the body is written in 1 MiB blocks
constexpr std::uint64_t kReportStep = std::uint64_t{4} << 20;  // a report at most every 4 MiB of a file
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;
constexpr int kLastAttempt = 3;
constexpr std::string_view kUnknownRevision = "0000000000000000000000000000000000000000";

// Why an attempt ended, and whether another attempt may follow it.
struct Failure {
    InferError error;
    bool retry = false;
};

// The folder part of a path.
std::string folder_of(const std::string& path) {
    return fs::path(path).parent_path().string();
}

// Whether an error writing in a folder is the folder's own state (full, over quota, read-only, not writable
// for the program): another attempt a few seconds later meets the same, so none is made.
bool folder_unfit(int err) {
    const auto reason = base::folder_reason(err);
    return reason && *reason != base::FolderReason::Missing;
}

// A part file that could not be written or flushed: the system's text, then the part file's path and how
// much of the file it holds. The part file stays for the next download to resume, so on a full disk this
// says where the space went and how much of it. The error carries the part file's folder.
InferError part_file_error(int err, const std::string& part, std::uint64_t file_bytes) {
    struct stat st {};
    const std::uint64_t kept = ::stat(part.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return InferError(InferError::Kind::Io,
                      fmt::format("{} writing {}, which holds {} of its {} bytes and is kept to resume the download",
                                  base::os_error_text(err), part, kept, file_bytes))
        .with_place(err, folder_of(part));
}

// The host of an address "scheme://[user@]host[:port]/...", without its port ("" when there is none).
std::string host_of(std::string_view url) {
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[')
        return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

// Whether another attempt may get another answer than `status` (not a success): a server's failure, a request
// that took too long or came too often. A file that is not there (404, 410) or not for us (401, 403) stays so a
// few seconds later, and is told at once.
bool status_may_change(long status) {
    return status >= 500 || status == 408 || status == 429;
}

// The size of a file, or none when its metadata cannot be read.
std::optional<std::uint64_t> size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// An X-Linked-Etag value without white space, a weak mark "W/" and its quotes.
std::string etag_value(std::string_view v) {
    v = base::trim_white_space(v);
    if (v.substr(0, 2) == "W/")
        v.remove_prefix(2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// The failure of a request to `url` that did not complete. No connection made (the host not found, not
// reached, refusing it, or not answering within the time to connect) is told as such at once and not tried
// again: the attempts' waits would only hold the person at 0 % for seconds before saying the same. Any other
// (a transfer that stalled, a connection lost) is a download failure worth another try.
Failure transport_failure(const FileEntry& file, const std::string& url, const http::Error& error) {
    switch (error.kind) {
        case http::Error::Kind::Unreachable:
            return Failure{InferError::connection(InferError::Kind::Unreachable, host_of(url), error.message), false};
        case http::Error::Kind::Refused:
            if (error.proxy)
                return Failure{InferError::connection(InferError::Kind::ProxyRefused, error.peer, error.message),
                               false};
            return Failure{InferError::connection(InferError::Kind::Refused,
                                                  error.peer.empty() ? host_of(url) : error.peer, error.message),
                           false};
        case http::Error::Kind::TimedOut:
            return Failure{InferError::connection(InferError::Kind::TimedOut, host_of(url), error.message), false};
        case http::Error::Kind::Stalled:
            return Failure{InferError::download(InferError::Kind::Stalled, file.path, host_of(url), error.message),
                           true};
        default:
            return Failure{InferError::download(InferError::Kind::Download, file.path, host_of(url), error.message),
                           true};
    }
}

// Marks an id as downloading for the life of the guard.
class DownloadingMark {
public:
    DownloadingMark(std::mutex& mutex, std::set<std::string, std::less<>>& ids, std::string id)
        : mutex_(mutex), ids_(ids), id_(std::move(id)) {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ = ids_.insert(id_).second;
    }
    ~DownloadingMark() {
        if (!taken_)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.erase(id_);
    }
    DownloadingMark(const DownloadingMark&) = delete;
    DownloadingMark& operator=(const DownloadingMark&) = delete;
    bool taken() const { return taken_; }

private:
    std::mutex& mutex_;
    std::set<std::string, std::less<>>& ids_;
    std::string id_;
    bool taken_ = false;
};

// One file's transfer into its part file: the attempts, and what they share.
class FileTransfer {
public:
    FileTransfer(const ModelManager& manager, const CatalogEntry& entry, const FileEntry& file, std::string part,
                 std::string sidecar, const ProgressCallback& report_to, std::uint64_t done, std::uint64_t total)
        : manager_(manager),
          entry_(entry),
          file_(file),
          part_(std::move(part)),
          sidecar_(std::move(sidecar)),
          report_to_(report_to),
          done_(done),
          total_(total),
          digest_(file.sha256) {}

    // The digest the part file must have, known once an attempt succeeded.
    const std::string& digest() const { return *digest_; }

    // Up to four attempts, with waits of 2, 4 and 6 sleep units between them.
    tl::expected<void, InferError> run() {
        for (int attempt = 0;; ++attempt) {
            auto outcome = attempt_once();
            if (outcome)
                return {};
            if (!outcome.error().retry || attempt == kLastAttempt)
                return tl::unexpected(std::move(outcome.error().error));
            const auto wait = manager_.options().retry_sleep_unit * (2 * (attempt + 1));
            if (wait.count() > 0)
                std::this_thread::sleep_for(wait);
        }
    }

private:
    // One attempt: the digest when it is not known yet, then the missing bytes of the part file.
    tl::expected<void, Failure> attempt_once() {
        if (!digest_) {
            auto found = find_digest();
            if (!found)
                return tl::unexpected(std::move(found.error()));
            digest_ = std::move(*found);
        }
        struct stat st {};
        if (::lstat(part_.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return tl::unexpected(Failure{InferError::io_errno(errno), true});
            return fetch(0);
        }
        // A complete part file is only read (hashed) and renamed, never written: it is verified as it is.
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file_.bytes)
            return {};
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > file_.bytes) {
            if (::unlink(part_.c_str()) != 0)
                return tl::unexpected(Failure{InferError::io_errno(errno), true});
            return fetch(0);
        }
        // The part file is the download's own only as a regular file with this one name. A link planted at
        // it (symbolic, or a hard link to a file elsewhere, whose bytes a write here would change) or another
        // kind of file is set aside: its name alone is removed, what it leads to keeps every byte, and the
        // file is fetched from its start into a part file of its own.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
            if (::unlink(part_.c_str()) != 0)
                return tl::unexpected(Failure{
                    InferError(InferError::Kind::Io,
                               fmt::format("{} is not the download's own part file and could not be set aside: {}",
                                           part_, base::os_error_text(errno))),
                    true});
            return fetch(0);
        }
        return fetch(static_cast<std::uint64_t>(st.st_size));
    }

    // The digest of a file the catalogue gives none for: the sidecar's, else the one the hub publishes in the
    // X-Linked-Etag header of the file's address (kept in the sidecar). A mirror or an unknown revision has
    // none to offer, and nothing is asked of them.
    tl::expected<std::string, Failure> find_digest() {
        if (auto kept = detail::digest_in(detail::read_small_file(sidecar_), std::nullopt))
            return *kept;
        const std::string host = host_of(file_.url);
        const Failure none{InferError::download(InferError::Kind::NoChecksum, file_.path, host,
                                                "the hub publishes no checksum for this file"),
                           false};
        if (detail::mirror_base())
            return tl::unexpected(Failure{InferError::download(InferError::Kind::NoChecksum, file_.path,
                                                               host_of(manager_.resolve_download_url(file_)),
                                                               "no published checksum to verify a mirror download"),
                                          false});
        if (entry_.revision == kUnknownRevision)
            return tl::unexpected(none);

        http::Request request;
        request.method = http::Method::Head;
        request.url = file_.url;
        request.follow_redirects = false;
        auto head = manager_.agent().send(request, http::Receiver{});
        if (!head)
            return tl::unexpected(transport_failure(file_, request.url, head.error()));
        // A file the hub does not have (or does not give) is told as that, not as a checksum it lacks.
        if (head->status >= 400)
            return tl::unexpected(
                Failure{InferError::status(file_.path, host, head->status), status_may_change(head->status)});
        const auto etag = head->header("X-Linked-Etag");
        if (head->status < 200 || !etag)
            return tl::unexpected(none);
        std::string digest = etag_value(*etag);
        if (!is_sha256_hex(digest))
            return tl::unexpected(none);
        if (auto written = base::write_file_durably(sidecar_, sidecar_ + ".tmp", digest); !written)
            return tl::unexpected(Failure{InferError::io_errno(written.error().err), false});
        return digest;
    }

    // One GET of the bytes from `kept` on (the whole file when nothing is kept).
    tl::expected<void, Failure> fetch(std::uint64_t kept) {
        http::Request request;
        request.url = manager_.resolve_download_url(file_);
        if (kept > 0)
            request.headers.push_back({"Range", fmt::format("bytes={}-", kept)});
        fd_.close();
        failure_.reset();
        block_.clear();
        block_.reserve(kBlock);

        http::Receiver receiver;
        host_ = host_of(request.url);
        receiver.on_head = [&](const http::Head& head) { return open_part(head, kept); };
        receiver.on_body = [&](std::string_view piece) { return take(piece); };
        auto head = manager_.agent().send(request, receiver);
        // What arrived before a transport failure stays in the part file for the next attempt.
        if (fd_.valid() && !failure_)
            flush();
        if (const int err = fd_.close(); err != 0 && !failure_)
            failure_ = Failure{part_file_error(err, part_, file_.bytes), !folder_unfit(err)};
        if (failure_)
            return tl::unexpected(std::move(*failure_));
        if (!head)
            return tl::unexpected(transport_failure(file_, request.url, head.error()));
        if (n_ != file_.bytes)
            return tl::unexpected(Failure{InferError::length(file_.path, host_, n_, file_.bytes), true});
        return {};
    }

    // The answer's head: a success status opens the part file, appending to it after a 206 to a range
    // request, else from its start.
    bool open_part(const http::Head& head, std::uint64_t kept) {
        if (head.status < 200 || head.status >= 300) {
            failure_ = Failure{InferError::status(file_.path, host_, head.status), status_may_change(head.status)};
            return false;
        }
        const bool resume = head.status == 206 && kept > 0;
        // Only into the download's own part file (see `attempt_once`), checked on the open descriptor before a
        // byte of it changes: a link put at the name since is refused here and set aside by the next attempt.
        auto opened = base::open_own_file(part_, resume ? base::OwnContent::append : base::OwnContent::empty);
        if (!opened) {
            const int err = opened.error();
            failure_ = Failure{err == ELOOP || err < 0
                                   ? InferError(InferError::Kind::Io,
                                                fmt::format("{} is not the download's own part file ({}): nothing "
                                                            "was written to it",
                                                            part_, base::own_file_error_text(err)))
                                   : InferError::io_in(err, folder_of(part_)),
                               err < 0 || !folder_unfit(err)};
            return false;
        }
        // Appended to only while it holds the bytes the range asked from.
        struct stat st {};
        if (resume && (::fstat(opened->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != kept)) {
            failure_ = Failure{InferError::download(InferError::Kind::Download, file_.path, host_,
                                                    "the part file changed while the download was under way"),
                               true};
            return false;
        }
        fd_ = std::move(*opened);
        n_ = resume ? kept : 0;
        last_ = 0;
        sent_ = n_;
        return true;
    }

    // A piece of the body, gathered into 1 MiB blocks. A body that runs past the file's size is cut right
    // after the piece that crossed it, so an endless answer cannot fill the disk.
    bool take(std::string_view piece) {
        while (!piece.empty()) {
            const std::size_t room = kBlock - block_.size();
            const std::size_t part = std::min(room, piece.size());
            block_.append(piece.substr(0, part));
            piece.remove_prefix(part);
            if (block_.size() == kBlock && !flush())
                return false;
        }
        if (n_ + block_.size() > file_.bytes) {
            if (!flush())
                return false;
            failure_ = Failure{InferError::length(file_.path, host_, n_, file_.bytes), true};
            return false;
        }
        return true;
    }

    // Writes the gathered block to the part file, then reports progress every 4 MiB and at the file's end.
    bool flush() {
        if (block_.empty())
            return true;
        if (int err = base::write_all(fd_.get(), block_); err != 0) {
            failure_ = Failure{part_file_error(err, part_, file_.bytes), !folder_unfit(err)};
            return false;
        }
        n_ += block_.size();
        block_.clear();
        // Start writing the part file to disk as it grows, so that its flush before the rename is short.
        if (n_ - sent_ >= kWriteBackStep) {
            ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            sent_ = n_;
        }
        if (n_ - last_ >= kReportStep || n_ == file_.bytes) {
            if (report_to_)
                report_to_(DownloadProgress{entry_.id, file_.path, n_, file_.bytes, done_ + n_, total_});
            last_ = n_;
        }
        return true;
    }

    const ModelManager& manager_;
    const CatalogEntry& entry_;
    const FileEntry& file_;
    const std::string part_;
    const std::string sidecar_;
    const ProgressCallback& report_to_;
    const std::uint64_t done_;
    const std::uint64_t total_;
    std::optional<std::string> digest_;

    // The attempt under way.
    std::string host_;  // the host asked
    base::Descriptor fd_;
    std::optional<Failure> failure_;
    std::string block_;
    std::uint64_t n_ = 0;     // bytes of the file in the part file
    std::uint64_t last_ = 0;  // `n_` at the last report
    std::uint64_t sent_ = 0;  // `n_` when write-back was last started
};

// Flushes a file's data to disk; gives 0 or the error number.
int fsync_file(const std::string& path) {
    // Without waiting: a FIFO put at the name answers at once (fsync refuses it).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

}  // namespace

tl::expected<void, InferError> ModelManager::download(std::string_view id, const ProgressCallback& callback) const {
    const CatalogEntry* e = entry(id);
    if (e == nullptr)
        return tl::unexpected(InferError(InferError::Kind::NotInCatalog, std::string(id)));
    if (!e->published)
        return tl::unexpected(InferError(
            InferError::Kind::Unsupported,
            fmt::format("{} is not published yet: build it locally (see the entry notes) and register it with "
                        "import_local",
                        id)));
    // Two downloads of one model would write the same part files.
    DownloadingMark mark(downloading_mutex_, downloading_, std::string(id));
    if (!mark.taken())
        return tl::unexpected(InferError(InferError::Kind::Busy, fmt::format("{} is already downloading", id)));

    const std::string dir = model_dir(id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return tl::unexpected(InferError::io_in(ec.value(), dir));

    std::uint64_t total = 0;
    for (const FileEntry& f : e->files)
        total += f.bytes;
    std::uint64_t done = 0;

    for (const FileEntry& f : e->files) {
        if (file_ok(id, f)) {
            done += f.bytes;
            if (callback)
                callback(DownloadProgress{e->id, f.path, f.bytes, f.bytes, done, total});
            continue;
        }
        const std::string final_path = dir + "/" + f.path;
        const std::string part = final_path + ".part";
        const std::string sidecar = final_path + ".sha256";
        fs::create_directories(folder_of(final_path), ec);
        if (ec)
            return tl::unexpected(InferError::io_in(ec.value(), folder_of(final_path)));
        // A complete file without a valid marker is verified again without being fetched.
        if (size_of(final_path) == f.bytes && ::rename(final_path.c_str(), part.c_str()) != 0)
            return tl::unexpected(InferError::io_errno(errno));

        FileTransfer transfer(*this, *e, f, part, sidecar, callback, done, total);
        if (auto fetched = transfer.run(); !fetched)
            return tl::unexpected(std::move(fetched.error()));

        auto got = sha256_file(part);
        if (!got)
            return tl::unexpected(std::move(got.error()));
        if (*got != transfer.digest()) {
            ::unlink(part.c_str());
            ::unlink(sidecar.c_str());
            return tl::unexpected(InferError::checksum(f.path, transfer.digest(), *got));
        }
        // The verified bytes reach the disk before they take the final name, and the name before the marker.
        if (int err = fsync_file(part); err != 0)
            return tl::unexpected(part_file_error(err, part, f.bytes));
        if (::rename(part.c_str(), final_path.c_str()) != 0)
            return tl::unexpected(InferError::io_errno(errno));
        if (int err = base::fsync_folder(folder_of(final_path)); err != 0)
            return tl::unexpected(InferError::io_errno(err));
        if (auto written =
                base::write_file_durably(marker_path(final_path), marker_path(final_path) + ".tmp", transfer.digest());
            !written)
            return tl::unexpected(InferError::io_errno(written.error().err));
        ::unlink(sidecar.c_str());
        done += f.bytes;
    }
    return {};
}

}  // namespace qorv::infer
