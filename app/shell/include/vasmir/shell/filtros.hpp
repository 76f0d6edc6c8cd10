// The window's file dialog filters: a glob pattern that matches one extension in any letter case.
#pragma once

#include <string>
#include <string_view>

namespace vasmir::shell {

// "qorv" → "*.[qQ][oO][rR][vV]"; the glob's own special characters in an extension match themselves.
std::string patron_sin_caja(std::string_view extension);

}  // namespace vasmir::shell
