// The model manager: creation, the cache layout, the presence checks, removal, URLs and file digests.
#include "qorv/infer/manager.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "cache_files.hpp"

namespace qorv::infer {

namespace fs = std::filesystem;

namespace detail {

// Every failure of the bounded reader, including a path that is not a regular file or a read that
// hits the limit, gives nullopt, so callers treat the file as absent.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
    // Through the bounded reader: a FIFO or a device in the model folder answers at once, as no file.
    auto text = base::read_file_bounded(path, limit, base::Links::follow);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// The text must be valid UTF-8. It is trimmed of surrounding white space, so a marker written as a
// digest plus a newline still counts. When a digest is expected, the trimmed text must equal it
// exactly. Otherwise any well-formed sha256 hex string is accepted.
std::optional<std::string> digest_in(const std::optional<std::string>& text,
                                     const std::optional<std::string>& expected) {
    if (!text || !base::is_valid_utf8(*text))
        return std::nullopt;
    const std::string_view digest = base::trim_white_space(*text);
    if (expected ? digest != *expected : !is_sha256_hex(digest))
        return std::nullopt;
    return std::string(digest);
}

std::optional<std::string> mirror_base() {
    const char* value = std::getenv(kMirrorVariable);
    if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value))
        return std::nullopt;
    std::string base(value);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

}  // namespace detail

// Returns 0 when sysconf cannot report the sizes. recommended treats a memory of 0 as no limit and
// picks the first eligible candidate.
std::uint64_t system_total_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

namespace {

// The download agent: the options' time to connect, no overall limit, redirects followed to https, the stall
// limit.
http::ClientOptions agent_options(const ModelManagerOptions& options) {
    http::ClientOptions o;
    o.user_agent = std::string(kUserAgent);
    o.connect_timeout = options.connect_timeout;
    o.total_timeout = std::chrono::milliseconds(0);
    o.stall_timeout = options.stall_timeout;
    o.follow_redirects = true;
    o.extra_ca_file = options.extra_ca_file;
    return o;
}

}  // namespace

ModelManager::ModelManager(std::string root, Catalog catalog, ModelManagerOptions options)
    : root_(std::move(root)),
      catalog_(std::move(catalog)),
      options_(std::move(options)),
      agent_(agent_options(options_)) {}

// Catalogue first: a defective one leaves no folder behind.
tl::expected<std::unique_ptr<ModelManager>, InferError> ModelManager::create(std::string root,
                                                                             ModelManagerOptions options) {
    // A catalog_text option is parsed in place of the shipped catalogue. A parse error is returned
    // before any directory is touched.
    auto catalog = options.catalog_text ? load_catalog(*options.catalog_text) : load_catalog();
    if (!catalog)
        return tl::unexpected(std::move(catalog.error()));
    // create_directories succeeds when the root already exists. Any other failure is reported by
    // its errno value.
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return tl::unexpected(InferError::io_errno(ec.value()));
    return std::unique_ptr<ModelManager>(new ModelManager(std::move(root), std::move(*catalog), std::move(options)));
}

// Without a total_memory callback the answer is 0, which recommended treats as unknown memory.
std::uint64_t ModelManager::total_memory() const {
    return options_.total_memory ? options_.total_memory() : 0;
}

// The id is not checked here. The path stays inside the root only because the catalogue loader
// refuses ids such as "..", "a/b" and "a\\b".
std::string ModelManager::model_dir(std::string_view id) const {
    return root_ + "/" + std::string(id);
}

// The ".ok" file beside a model file holds that file's digest. file_ok reads it to decide whether
// the file is complete.
std::string ModelManager::marker_path(std::string_view file_path) {
    return std::string(file_path) + ".ok";
}

// Returns the path of the first file with this role. An unknown id or role gives nullopt, and the
// file does not have to exist.
std::optional<std::string> ModelManager::file_path(std::string_view id, std::string_view role) const {
    const CatalogEntry* e = entry(id);
    if (e == nullptr)
        return std::nullopt;
    for (const FileEntry& f : e->files)
        if (f.role == role)
            return model_dir(id) + "/" + f.path;
    return std::nullopt;
}

// The size must equal the catalogue's byte count, and the marker must hold a digest: the
// catalogue's sha256 when one is given, otherwise any well-formed one. For example, a 5000-byte
// file listed at 5000 bytes with no marker is not ok. stat follows symlinks.
bool ModelManager::file_ok(std::string_view id, const FileEntry& file) const {
    const std::string path = model_dir(id) + "/" + file.path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.bytes)
        return false;
    return detail::digest_in(detail::read_small_file(marker_path(path)), file.sha256).has_value();
}

// An unknown id is false. An entry with no files is true, because the loop finds no file to fail.
bool ModelManager::is_downloaded(std::string_view id) const {
    const CatalogEntry* e = entry(id);
    if (e == nullptr)
        return false;
    for (const FileEntry& f : e->files)
        if (!file_ok(id, f))
            return false;
    return true;
}

// lstat is used so that a directory or a dangling symlink at the path counts as present. A missing
// directory counts as success. remove_all removes a symlink itself, not the folder it points to.
tl::expected<void, InferError> ModelManager::delete_model(std::string_view id) const {
    if (entry(id) == nullptr)
        return tl::unexpected(InferError(InferError::Kind::NotInCatalog, std::string(id)));
    const std::string dir = model_dir(id);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return {};
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec)
        return tl::unexpected(InferError::io_errno(ec.value()));
    return {};
}

std::string ModelManager::resolve_download_url(const FileEntry& file) const {
    const auto mirror = detail::mirror_base();
    if (!mirror)
        return file.url;
    const std::size_t at = file.url.find(options_.hub_base);
    if (at == std::string::npos)
        return file.url;
    std::string url = file.url;
    url.replace(at, options_.hub_base.size(), *mirror);
    return url;
}

// Reads in 1 MiB blocks until end of file and retries reads interrupted by a signal. The result is
// 64 lower-case hex digits, the form that digest_in accepts.
tl::expected<std::string, InferError> ModelManager::sha256_file(const std::string& path) {
    // Without waiting, and only a regular file: a FIFO in the model folder would hold the thread for ever.
    auto opened = base::open_regular(path, base::Links::follow);
    if (!opened)
        return tl::unexpected(InferError::io_errno(opened.error()));
    const int fd = opened->get();
    std::vector<char> block(std::size_t{1} << 20);
    base::Sha256 hash;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return tl::unexpected(InferError::io_errno(errno));
        if (n == 0)
            break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    const base::Digest256 digest = hash.finish();
    return base::hex_lower(digest);
}

}  // namespace qorv::infer
