// Small helpers of the model cache shared by the manager and its download: marker and sidecar texts, the
// mirror setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv::infer::detail {

// Markers and sidecars hold one digest; a longer file is not read and matches nothing.
inline constexpr std::size_t kMaxDigestFileBytes = 4096;

// The whole text of a small file, or none when it cannot be read or is longer than `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit = kMaxDigestFileBytes);

// The digest a marker or sidecar text holds: the text without white space at both ends when it is valid
// UTF-8 and, for `expected` none, 64 lower-case hexadecimal digits; for `expected` given, only that digest.
std::optional<std::string> digest_in(const std::optional<std::string>& text,
                                     const std::optional<std::string>& expected);

// The mirror base of QORV_MODELS_MIRROR without its trailing slashes; none when it is unset, empty or not
// valid UTF-8.
std::optional<std::string> mirror_base();

}  // namespace qorv::infer::detail
