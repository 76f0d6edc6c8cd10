// What of the loopback server's addresses may leave the window for another program: which page addresses go
// to the system's browser, and whether data the window hands over (clipboard, drags) holds the server's token.
#pragma once

#include <string>
#include <string_view>

namespace vasmir::shell {

// Whether a page's address may be handed to the system's browser: http or https, readable as a URI, not on the
// loopback server's origin (a loopback host with the port of `base`, "http://127.0.0.1:{port}/{token}/") and
// nowhere holding its token, which would let any other program on the machine use the server.
bool fuera_permitida(std::string_view uri, std::string_view base);

// The token of a loopback base: its first path segment ("" when it has none).
std::string token_de_base(std::string_view base);

// Whether `datos` (bytes of any clipboard or drag target) hold `token` in any letter case, as UTF-8/ASCII or as
// UTF-16 (either byte order). An empty token is never held.
bool lleva_token(std::string_view datos, std::string_view token);

}  // namespace vasmir::shell
