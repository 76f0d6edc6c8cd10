// The window's navigation policy: what may become its top-level page.
#include "vasmir/shell/navegacion.hpp"

#include <glib.h>

#include <string>

namespace vasmir::shell {

bool navegacion_permitida(std::string_view uri) {
    // The path is compared as written, so no escape spells another file as the page.
    GUri* direccion = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (direccion == nullptr)
        return false;
    const char* esquema = g_uri_get_scheme(direccion);
    const char* host = g_uri_get_host(direccion);
    const std::string_view ruta = g_uri_get_path(direccion);
    // A blob or any other address of the app scheme as the top-level page would replace the application
    // with content the page only ever loads as an image or a medium.
    const bool permitida = esquema != nullptr && g_ascii_strcasecmp(esquema, "vasmir") == 0 && host != nullptr &&
                           g_ascii_strcasecmp(host, "app") == 0 && g_uri_get_userinfo(direccion) == nullptr &&
                           g_uri_get_port(direccion) == -1 && (ruta == "/" || ruta == "/index.html");
    g_uri_unref(direccion);
    return permitida;
}

}  // namespace vasmir::shell
