// What the window lets become its top-level page: the application's own page and nothing else of its origin.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "vasmir/shell/navegacion.hpp"

namespace {

using vasmir::shell::navegacion_permitida;

TEST(Navegacion, OnlyTheApplicationsPageIsTheTopLevel) {
    const std::pair<std::string, bool> casos[] = {
        {"vasmir://app/", true},
        {"vasmir://app/index.html", true},
        {"vasmir://app/index.html?pruebas", true},
        {"vasmir://app/#/leer/abc?u=5", true},
        {"vasmir://app/index.html?pruebas#/c/1a2b3c4d", true},
        {"VASMIR://APP/", true},
        // A document's blob, or any other asset, loads in the page; it never replaces it.
        {"vasmir://app/qorv/" + std::string(64, 'a') + "/pagina-01.png", false},
        {"vasmir://app/qorv/" + std::string(64, 'a') + "/html", false},
        {"vasmir://app/assets/index-abc123.js", false},
        {"vasmir://app/nativo.js", false},
        {"vasmir://app/icono.svg", false},
        {"vasmir://app/index.htm", false},
        {"vasmir://app/index.html/", false},
        {"vasmir://app//index.html", false},
        {"vasmir://app/%2Findex.html", false},
        {"vasmir://app/index.html%3F", false},
        {"vasmir://app/Index.html", false},
        {"vasmir://app", false},
        {"vasmir://otra/", false},
        {"vasmir://app:80/", false},
        {"vasmir://yo@app/", false},
        {"https://example.org/", false},
        {"http://127.0.0.1:4567/" + std::string(64, 'a') + "/", false},
        {"file:///etc/hostname", false},
        {"about:blank", false},
        {"data:text/html,<p>x</p>", false},
        {"no es una dirección", false},
        {"", false},
    };
    for (const auto& [uri, permitida] : casos)
        EXPECT_EQ(navegacion_permitida(uri), permitida) << uri;
}

}  // namespace
