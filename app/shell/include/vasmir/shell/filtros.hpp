// The window's checks that need no display: file dialog filters (a glob pattern that matches one extension in
// any letter case), and which addresses may go to the system's browser.
#pragma once

#include <string>
#include <string_view>

namespace vasmir::shell {

// "qorv" → "*.[qQ][oO][rR][vV]"; the glob's own special characters in an extension match themselves.
std::string patron_sin_caja(std::string_view extension);

// Whether a page's address may be handed to the system's browser: http or https, readable as a URI, not on the
// loopback server's origin (a loopback host with the port of `base`, "http://127.0.0.1:{port}/{token}/") and
// nowhere holding its token, which would let any other program on the machine use the server.
bool fuera_permitida(std::string_view uri, std::string_view base);

}  // namespace vasmir::shell
