// The one error type of the inference library: a kind and an owned detail (three texts for a checksum
// mismatch). Its display form is an English prefix followed by the detail; `Other` shows the detail alone.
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
        Download,
        Unreachable,  // no connection: the host could not be found or reached
        Refused,      // the host refused the connection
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
    // No connection to `host` (kind `Unreachable` or `Refused`), with the transport's description.
    static InferError connection(Kind kind, std::string host, std::string_view message);
    // A checksum mismatch of one file: its path, the digest expected and the digest found.
    static InferError checksum(std::string file, std::string expected, std::string got);

    Kind kind() const { return kind_; }
    // The variant's text; for `Checksum` the file.
    const std::string& detail() const { return detail_; }
    // The digests of a `Checksum` error (empty for other kinds).
    const std::string& expected() const { return expected_; }
    const std::string& got() const { return got_; }
    // The operating-system error number behind the error, 0 when there is none; and what it concerns: the
    // folder of an I/O error met in a known folder, the host of a connection not made ("" otherwise).
    int os_error() const { return os_error_; }
    const std::string& place() const { return place_; }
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
};

}  // namespace qorv::infer

template <>
struct fmt::formatter<qorv::infer::InferError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const qorv::infer::InferError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
