// Display texts of the inference library's errors.
#include "qorv/infer/error.hpp"

#include "base/bounded_read.hpp"
#include "base/os_error.hpp"

namespace qorv::infer {

// "{message} (os error {n})", the system's own wording of the error number.
InferError InferError::io_errno(int err) {
    // The detail is the system's text for err, and the kind is Io.
    InferError e(Kind::Io, base::os_error_text(err));
    // The bounded reader's own refusals have no system error number.
    if (err != base::kNotRegularFile && err != base::kFileTooLarge)
        e.os_error_ = err;
    return e;
}

// The io error is built from err, then with_place adds the folder as its place and sets the error
// number.
InferError InferError::io_in(int err, std::string folder) {
    return io_errno(err).with_place(err, std::move(folder));
}

// The host appears both in the detail and as the place. Host h with message m gives the detail "h:
// m", which to_string shows for Refused as "connection refused by h: m".
InferError InferError::connection(Kind kind, std::string host, std::string_view message) {
    InferError e(kind, fmt::format("{}: {}", host, message));
    e.place_ = std::move(host);
    return e;
}

InferError InferError::download(Kind kind, std::string file, std::string host, std::string_view text) {
    InferError e(kind, fmt::format("{}: {}", file, text));
    e.file_ = std::move(file);
    e.place_ = std::move(host);
    return e;
}

// For example, file f with status 404 gives the detail "f: HTTP status 404", shown as "download
// failed: f: HTTP status 404". The number is also kept in status_.
InferError InferError::status(std::string file, std::string host, long status) {
    InferError e = download(Kind::Status, std::move(file), std::move(host), fmt::format("HTTP status {}", status));
    e.status_ = status;
    return e;
}

InferError InferError::length(std::string file, std::string host, std::uint64_t got, std::uint64_t expected) {
    InferError e =
        download(Kind::Length, std::move(file), std::move(host), fmt::format("got {} of {} bytes", got, expected));
    // The counts are kept as decimal text in the same two fields that checksum fills with digests.
    e.got_ = std::to_string(got);
    e.expected_ = std::to_string(expected);
    return e;
}

// This can be called only on a temporary, as in io_in; it moves the error out after setting the
// number and place.
InferError InferError::with_place(int err, std::string folder) && {
    os_error_ = err;
    place_ = std::move(folder);
    return std::move(*this);
}

InferError InferError::checksum(std::string file, std::string expected, std::string got) {
    // The detail is the file name alone. to_string adds the expected and received values from the
    // two fields.
    InferError e(Kind::Checksum, std::move(file));
    e.expected_ = std::move(expected);
    e.got_ = std::move(got);
    return e;
}

// The variant's prefix followed by its text.
std::string InferError::to_string() const {
    // Every download-side kind shares the "download failed: " prefix. Other, and any kind outside
    // the switch, show the detail with no prefix.
    switch (kind_) {
        case Kind::NotInCatalog:
            return "model not in the catalog: " + detail_;
        case Kind::NotDownloaded:
            return "model not downloaded: " + detail_;
        case Kind::Load:
            return "could not load: " + detail_;
        case Kind::Inference:
            return "inference failed: " + detail_;
        case Kind::BadInput:
            return "bad input: " + detail_;
        case Kind::Unsupported:
            return "unsupported: " + detail_;
        case Kind::Download:
        case Kind::Status:
        case Kind::Stalled:
        case Kind::Length:
        case Kind::NoChecksum:
        case Kind::Busy:
            return "download failed: " + detail_;
        case Kind::Unreachable:
            return "no connection: could not reach " + detail_;
        case Kind::Refused:
            return "connection refused by " + detail_;
        case Kind::ProxyRefused:
            return "connection refused by the proxy " + detail_;
        case Kind::TimedOut:
            return "no connection: no answer from " + detail_;
        case Kind::Checksum:
            return fmt::format("checksum mismatch for {}: expected {}, got {}", detail_, expected_, got_);
        case Kind::Io:
            return "io: " + detail_;
        case Kind::Json:
            return "json: " + detail_;
        case Kind::Other:
            break;
    }
    return detail_;
}

}  // namespace qorv::infer
