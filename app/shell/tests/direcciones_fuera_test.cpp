// What of the loopback server's addresses may leave the window: addresses handed to the system's browser, and
// the token check of data handed to other programs (clipboard and drag targets).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

#include "vasmir/shell/direcciones_fuera.hpp"

namespace {

using vasmir::shell::fuera_permitida;
using vasmir::shell::lleva_token;
using vasmir::shell::token_de_base;

// Addresses handed to the system's browser: never one of the loopback server's, by any spelling of its
// host, nor any that holds its token.
TEST(FueraDeLaVentana, TheServersOwnAddressesStay) {
    const std::string token(64, 'a');
    const std::string base = "http://127.0.0.1:4567/" + token + "/";
    const std::pair<std::string, bool> casos[] = {
        {"https://example.org/ventana-nueva", true},
        {"http://example.org:4567/x", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.0.0.1:4567/" + token + "/qorv/id/pagina.png", false},
        {"http://127.0.0.1:4567/", false},
        {"HTTP://127.0.0.1:4567/x", false},
        {"http://localhost:4567/x", false},
        {"http://LOCALHOST.:4567/x", false},
        {"http://127.0.0.2:4567/x", false},
        {"http://[::1]:4567/x", false},
        {"https://127.0.0.1:4567/x", false},
        {"https://example.org/?t=" + token, false},
        {"https://example.org/#" + std::string(64, 'A'), false},
        {"ftp://example.org/x", false},
        {"no es una dirección", false},
    };
    for (const auto& [uri, permitida] : casos)
        EXPECT_EQ(fuera_permitida(uri, base), permitida) << uri;
}

TEST(FueraDeLaVentana, TokenOfABase) {
    const std::pair<const char*, const char*> casos[] = {
        {"http://127.0.0.1:4567/abc123/", "abc123"},
        {"http://127.0.0.1:4567//abc123/qorv/x", "abc123"},
        {"http://127.0.0.1:4567/abc123", "abc123"},
        {"http://127.0.0.1:4567/abc123?x#y", "abc123"},
        {"http://127.0.0.1:4567/", ""},
        {"http://127.0.0.1:4567", ""},
        {"sin esquema", ""},
    };
    for (const auto& [base, token] : casos)
        EXPECT_EQ(token_de_base(base), token) << base;
}

// UTF-16 text of an ASCII string, little or big endian.
std::string utf16(std::string_view ascii, bool grande) {
    std::string s;
    for (char c : ascii) {
        if (grande)
            s += '\0';
        s += c;
        if (!grande)
            s += '\0';
    }
    return s;
}

// The token in the targets of a clipboard or a drag: plain text, markup, URI lists, UTF-16 markup.
TEST(FueraDeLaVentana, DataHoldingTheToken) {
    const std::string token = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    std::string mayusculas = token;
    for (char& c : mayusculas)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string direccion = "http://127.0.0.1:4567/" + token + "/qorv/x/pagina.png";
    const std::pair<std::string, bool> casos[] = {
        {direccion + "\r\n", true},
        {"<meta charset=\"utf-8\"><img src=\"" + direccion + "\">", true},
        {"<img src=\"http://127.0.0.1:4567/" + mayusculas + "/qorv/x\">", true},
        {utf16("<img src=\"" + direccion + "\">", false), true},
        {utf16("<img src=\"" + direccion + "\">", true), true},
        {token, true},
        {"<img src=\"vasmir://app/qorv/x/pagina.png\">", false},
        {token.substr(0, 63), false},
        {token.substr(1), false},
        {utf16(token.substr(0, 63), false), false},
        {"", false},
    };
    for (const auto& [datos, lleva] : casos)
        EXPECT_EQ(lleva_token(datos, token), lleva) << datos;
    EXPECT_FALSE(lleva_token("cualquier cosa", ""));
}

}  // namespace
