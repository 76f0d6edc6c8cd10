// Fuzz target: any byte image through opening (as bytes and, for some inputs, as a file on disk), every
// reader and the validation of the file. Every call must give a value or a QorvError, and validation a
// report that leaves the file as it was; results are dropped and the sanitizers catch the rest.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "qorv/anchors.hpp"
#include "qorv/canon.hpp"
#include "qorv/cite.hpp"
#include "qorv/export.hpp"
#include "qorv/reader.hpp"
#include "qorv/validate.hpp"

namespace {

// Small limits, so that a gzip bomb or an oversized value stays cheap.
qorv::ReaderOptions fuzz_options(bool ignore_required_extensions) {
    qorv::ReaderOptions options;
    options.max_inflated_bytes = 8 << 20;
    options.max_value_bytes = 1 << 20;
    options.vector_cache_bytes = 64 << 10;
    options.ignore_required_extensions = ignore_required_extensions;
    return options;
}

// At most this many blob keys and space ids are looked up one by one per input.
constexpr std::size_t kMaxLookups = 64;

// Turns an anchor (and end) into URIs both ways and writes it canonically; the results are dropped.
void use_anchor(const qorv::Json& anchor, const qorv::Json* end) {
    (void)qorv::write_anchor_uri(qorv::Locator::from_anchor(anchor, end), "sha256-00");
    (void)qorv::anchor_uri("a b#", anchor, end);
    std::string text;
    qorv::write_canonical(anchor, text);
    (void)qorv::canonicalize(anchor);
}

// Cites an anchor (and end) with the document's metadata in both languages; the results are dropped.
void cite_anchor(const qorv::Json& anchor, const qorv::Json* end, const qorv::Json& metadata) {
    (void)qorv::short_citation(anchor, end, metadata, true);
    (void)qorv::short_citation(anchor, end, metadata, false);
}

// Runs every reader of an open document once, every stored anchor through the anchor and citation code,
// and the document record through the exports.
void read_everything(const qorv::Reader& r) {
    (void)r.meta();
    (void)r.extensions();
    (void)r.document_row();
    qorv::Json metadata;
    if (auto doc = r.document()) {
        std::string text;
        qorv::write_canonical(doc->metadata, text);
        (void)qorv::to_bibtex(std::span<const qorv::Document>(&*doc, 1));
        (void)qorv::csl_json_text(qorv::to_csl_json(std::span<const qorv::Document>(&*doc, 1)));
        metadata = doc->metadata;
    }
    if (auto units = r.units()) {
        for (const auto& u : *units) {
            use_anchor(u.anchor, nullptr);
            cite_anchor(u.anchor, nullptr, metadata);
        }
    }
    (void)r.sections();
    if (auto figures = r.figures()) {
        for (const auto& f : *figures)
            use_anchor(f.anchor, nullptr);
    }
    (void)r.provenance();
    (void)r.unit_by_ord(1);

    auto fragments = r.fragments();
    if (fragments) {
        for (const auto& f : *fragments) {
            use_anchor(f.anchor, f.anchor_end ? &*f.anchor_end : nullptr);
            cite_anchor(f.anchor, f.anchor_end ? &*f.anchor_end : nullptr, metadata);
        }
    }
    if (fragments && !fragments->empty())
        (void)r.fragment(fragments->front().id);
    (void)r.fragment("f1");
    const std::int64_t numbers[] = {
        1, 2, 3, 0, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    (void)r.fragments_by_n(numbers);

    if (auto spaces = r.spaces()) {
        std::size_t n = 0;
        for (const auto& space : *spaces) {
            if (++n > kMaxLookups)
                break;
            (void)r.space(space.id);
            (void)r.vectors_of_space(space.id);
        }
    }

    std::set<std::string> keys = r.blob_keys();
    if (auto list = r.blob_list()) {
        for (const auto& info : *list)
            keys.insert(info.key);
    }
    (void)r.blob_digests();
    std::size_t n = 0;
    for (const auto& key : keys) {
        if (++n > kMaxLookups)
            break;
        (void)r.blob(key);
        (void)r.blob("blob:" + key);
        (void)r.blob_by_uri(key);
        (void)r.blob_by_uri("blob:" + key);
    }
    (void)r.blob_keys();
}

// The one file of this process that inputs are written to for the openings by path, reused for every input
// and removed when the process exits normally.
class ScratchFile {
public:
    static ScratchFile& get() {
        static ScratchFile file;
        return file;
    }

    const std::string& path() const { return path_; }

    // Whether the file holds exactly these bytes.
    bool holds(const std::uint8_t* data, std::size_t size) const {
        std::string bytes(size + 1, '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0)
                return false;
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done == size && (size == 0 || std::memcmp(bytes.data(), data, size) == 0);
    }

    // Replaces the file's content; false when that fails.
    bool write(const std::uint8_t* data, std::size_t size) {
        if (fd_ < 0 || ::ftruncate(fd_, 0) != 0)
            return false;
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    ScratchFile() {
        std::string name = "/tmp/fuzz_reader-XXXXXX.qorv";
        fd_ = ::mkstemps(name.data(), 5);
        if (fd_ >= 0)
            path_ = name;
    }
    ~ScratchFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }

    int fd_ = -1;
    std::string path_;
};

// The checks-free path the validation of a file takes: the schema listed, the Reader built whatever the
// schema holds (virtual tables and views included), the version checked, then every reader.
void build_without_checks(std::string_view image, const qorv::ReaderOptions& options) {
    auto connection =
        qorv::open_bytes_connection(std::string(image), options.max_value_bytes, options.max_inflated_bytes);
    if (!connection)
        return;
    auto schema = qorv::read_schema(connection->get());
    if (!schema)
        return;
    const qorv::Dialect dialect = qorv::classify_dialect(*schema);
    if (dialect == qorv::Dialect::Unknown)
        return;
    (void)qorv::unsafe_schema_items(*schema, dialect);
    auto reader = qorv::Reader::build(std::move(*connection), std::move(*schema), dialect);
    if (!reader)
        return;
    (void)qorv::check_version(*reader);
    read_everything(*reader);
}

// Writes the input to the scratch file and opens it by path: through Reader::open, or with the small limits
// when the input is gzip or the extension check is to be skipped.
void open_by_path(const std::uint8_t* data, std::size_t size, bool ignore_required_extensions) {
    ScratchFile& file = ScratchFile::get();
    if (!file.write(data, size))
        return;
    // Validation gives a report for any file, keeps `valid` equal to having no errors and no check left unrun,
    // and never writes. It opens the file with the small limits, so that a gzip bomb stays cheap here too.
    const qorv::ValidationReport report = qorv::validate_file(file.path(), fuzz_options(true));
    if (report.valid != (report.errors.empty() && report.not_run.empty()) || !file.holds(data, size))
        std::abort();

    const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    if (!gzip && !ignore_required_extensions) {
        // The default limits are harmless here: the file is no larger than the input.
        if (auto reader = qorv::Reader::open(file.path()))
            read_everything(*reader);
        return;
    }
    // A gzip file goes through the small limits: with the defaults, gzip inside gzip could inflate gigabytes.
    const qorv::ReaderOptions options = fuzz_options(ignore_required_extensions);
    auto connection = qorv::open_file_connection(file.path(), options);
    if (!connection)
        return;
    if (auto reader = qorv::Reader::from_connection(std::move(connection->connection), options)) {
        read_everything(*reader);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The last byte picks the variants: SQLite images usually end in a zero byte, so by default they are
    // opened both ways with the extension check on, and mutations reach the other combinations.
    const std::uint8_t mode = size > 0 ? data[size - 1] : 0;
    const bool ignore_required_extensions = (mode & 2) != 0;

    const std::string_view image(reinterpret_cast<const char*>(data), size);
    const qorv::ReaderOptions options = fuzz_options(ignore_required_extensions);
    auto reader = qorv::Reader::from_bytes(image, options);
    if (reader) {
        read_everything(*reader);
    } else if (const auto kind = reader.error().kind(); kind == qorv::QorvError::Kind::UnsafeSchema ||
                                                        kind == qorv::QorvError::Kind::Unsupported ||
                                                        kind == qorv::QorvError::Kind::UnknownRequiredExtension) {
        // A document refused after its schema was read: read it the way the validation does.
        build_without_checks(image, options);
    }
    if ((mode & 1) == 0)
        open_by_path(data, size, ignore_required_extensions);
    return 0;
}
