// What of the loopback server's addresses may leave the window: the policy for addresses handed to the
// system's browser, and the check of data handed to other programs for the server's token.
#include "vasmir/shell/direcciones_fuera.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace vasmir::shell {

namespace {

// Whether `datos` hold `token` (ASCII) with its characters `paso` bytes apart, the other bytes of each
// character zero, in any letter case: paso 1 is UTF-8, paso 2 with `desfase` 0 or 1 is UTF-16 LE or BE.
bool contiene(std::string_view datos, std::string_view token, std::size_t paso, std::size_t desfase) {
    const std::size_t largo = token.size() * paso;
    if (datos.size() < largo)
        return false;
    for (std::size_t inicio = 0; inicio + largo <= datos.size(); ++inicio) {
        bool igual = true;
        for (std::size_t i = 0; i < largo && igual; ++i) {
            const char c = datos[inicio + i];
            if (i % paso == desfase) {
                igual = g_ascii_tolower(c) == g_ascii_tolower(token[i / paso]);
            } else {
                igual = c == '\0';
            }
        }
        if (igual)
            return true;
    }
    return false;
}

}  // namespace

std::string token_de_base(std::string_view base) {
    const auto esquema = base.find("://");
    if (esquema == std::string_view::npos)
        return {};
    const auto ruta = base.find('/', esquema + 3);
    if (ruta == std::string_view::npos)
        return {};
    std::string_view resto = base.substr(ruta);
    resto.remove_prefix(std::min(resto.find_first_not_of('/'), resto.size()));
    return std::string(resto.substr(0, resto.find_first_of("/?#")));
}

bool lleva_token(std::string_view datos, std::string_view token) {
    if (token.empty())
        return false;
    return contiene(datos, token, 1, 0) || contiene(datos, token, 2, 0) || contiene(datos, token, 2, 1);
}

bool fuera_permitida(std::string_view uri, std::string_view base) {
    const std::string texto(uri);
    GUri* direccion = g_uri_parse(texto.c_str(), G_URI_FLAGS_NONE, nullptr);
    GUri* servidor = g_uri_parse(std::string(base).c_str(), G_URI_FLAGS_NONE, nullptr);
    bool permitida = false;
    if (direccion != nullptr && servidor != nullptr) {
        std::string esquema = g_uri_get_scheme(direccion);
        for (char& c : esquema)
            c = g_ascii_tolower(c);
        const char* host_c = g_uri_get_host(direccion);
        std::string host = host_c != nullptr ? host_c : "";
        for (char& c : host)
            c = g_ascii_tolower(c);
        if (host.ends_with('.'))
            host.pop_back();
        int puerto = g_uri_get_port(direccion);
        if (puerto < 0)
            puerto = esquema == "https" ? 443 : 80;
        bool bucle = host == "localhost" || host.ends_with(".localhost");
        if (GInetAddress* ip = g_inet_address_new_from_string(host.c_str())) {
            bucle = bucle || g_inet_address_get_is_loopback(ip) || host.starts_with("::ffff:127.");
            g_object_unref(ip);
        }
        const bool con_token = lleva_token(texto, token_de_base(base));
        permitida = (esquema == "http" || esquema == "https") && !host.empty() &&
                    !(bucle && puerto == g_uri_get_port(servidor)) && !con_token;
    }
    if (direccion != nullptr)
        g_uri_unref(direccion);
    if (servidor != nullptr)
        g_uri_unref(servidor);
    return permitida;
}

}  // namespace vasmir::shell
