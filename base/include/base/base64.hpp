// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

namespace base {

// The bytes in standard base64, padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

}  // namespace base
