// The one error type of the inference library: a kind and an owned detail (three texts for a checksum
// mismatch; the file, the host and the status or byte counts of a download that failed). Its display form is an
// English prefix followed by the detail; `Other` shows the detail alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qorv::infer {

class InferError {
public:
    enum class Kind : std::uint8_t {
        NotInCatalog,
        NotDownloaded,
        Load,
        Inference,
        BadInput,
        Unsupported,
        Download,     // a download that failed for another reason than those below
        Unreachable,  // no connection: the host could not be found or reached
        Refused,      // the host refused the connection
        ProxyRefused, // the proxy the connection goes through refused it
        TimedOut,     // no connection: the host did not answer within the time to connect
        Status,       // the server answered a status that is not a success (`status()`)
        Stalled,      // a transfer that received nothing for the stall time
        Length,       // a body shorter or longer than the file's size (`got()` of `expected()` bytes)
        NoChecksum,   // no checksum is known to verify the file with
        Busy,         // the model is already downloading
        Checksum,
        Io,
        Json,
        Other,
    };

    InferError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    // An operating-system error: the system's message and the error number.
    static InferError io_errno(int err);
    // The same, met in the folder `folder` (which `place()` then names).
    static InferError io_in(int err, std::string folder);
    // No connection to `host` (kind `Unreachable`, `Refused` or `ProxyRefused`, whose host is the proxy's), with
    // the transport's description.
    static InferError connection(Kind kind, std::string host, std::string_view message);
    // A checksum mismatch of one file: its path, the digest expected and the digest found.
    static InferError checksum(std::string file, std::string expected, std::string got);
    // A download of the file `file` from `host` that failed (a kind from `Download` to `NoChecksum`), with the
    // library's text of why; the detail is "{file}: {text}".
    static InferError download(Kind kind, std::string file, std::string host, std::string_view text);
    // The server at `host` answered the request for `file` with `status`, which is not a success.
    static InferError status(std::string file, std::string host, long status);
    // The body of `file` from `host` ended after `got` bytes, or ran past them, of the `expected` ones.
    static InferError length(std::string file, std::string host, std::uint64_t got, std::uint64_t expected);

    Kind kind() const { return kind_; }
    // The variant's text; for `Checksum` the file.
    const std::string& detail() const { return detail_; }
    // The digests of a `Checksum` error, the byte counts (decimal) of a `Length` one (empty for other kinds).
    const std::string& expected() const { return expected_; }
    const std::string& got() const { return got_; }
    // The operating-system error number behind the error, 0 when there is none; and what it concerns: the
    // folder of an I/O error met in a known folder, the host of a connection not made or of a download that
    // failed ("" otherwise).
    int os_error() const { return os_error_; }
    const std::string& place() const { return place_; }
    // The catalogue path of the file whose download failed ("" when the error is not about one file's transfer).
    const std::string& file() const { return file_; }
    // The HTTP status of a `Status` error, 0 for other kinds.
    long status() const { return status_; }
    // This error with its system error number and the folder it concerns.
    InferError with_place(int err, std::string folder) &&;

    // The display form, e.g. "download failed: model.gguf: got 4000 of 5000 bytes".
    std::string to_string() const;

    bool operator==(const InferError&) const = default;

private:
    Kind kind_;
    std::string detail_;
    std::string expected_;
    std::string got_;
    int os_error_ = 0;
    std::string place_;
    std::string file_;
    long status_ = 0;
};

}  // namespace qorv::infer

template <>
struct fmt::formatter<qorv::infer::InferError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const qorv::infer::InferError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
