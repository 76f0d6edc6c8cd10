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
        Checksum,
        Io,
        Json,
        Other,
    };

    InferError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    // An operating-system error: the system's message and the error number.
    static InferError io_errno(int err);
    // A checksum mismatch of one file: its path, the digest expected and the digest found.
    static InferError checksum(std::string file, std::string expected, std::string got);

    Kind kind() const { return kind_; }
    // The variant's text; for `Checksum` the file.
    const std::string& detail() const { return detail_; }
    // The digests of a `Checksum` error (empty for other kinds).
    const std::string& expected() const { return expected_; }
    const std::string& got() const { return got_; }

    // The display form, e.g. "download failed: model.gguf: got 4000 of 5000 bytes".
    std::string to_string() const;

    bool operator==(const InferError&) const = default;

private:
    Kind kind_;
    std::string detail_;
    std::string expected_;
    std::string got_;
};

}  // namespace qorv::infer

template <>
struct fmt::formatter<qorv::infer::InferError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const qorv::infer::InferError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
