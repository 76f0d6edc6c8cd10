// The embedded asset table: the brotli-compressed files of the page that the build step writes into the
// executable, their look-up by request path, and the content type each is served with.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vasmir::shell {

// One file of a compressed table: its key ("/" and the path under the asset folder), its plain size and the index
// of its compressed contents (identical contents are stored once).
struct EntradaComprimida {
    std::string_view clave;
    std::size_t tamano;
    std::size_t contenido;
};

// A table as the build step writes it.
struct TablaComprimida {
    std::span<const EntradaComprimida> entradas;
    std::span<const std::string_view> contenidos;  // brotli streams
};

// One asset ready to send.
struct Activo {
    std::string_view clave;
    std::string_view bytes;  // decompressed
    std::string tipo;        // content type
};

// Receives the warning of an index.html fallback (the path, without the token).
using Aviso = std::function<void(std::string_view)>;

// The assets of one table, decompressed once at construction.
struct Activos {
    // Decompresses every entry; a stream that does not decompress to its size aborts (the build is broken).
    explicit Activos(const TablaComprimida& tabla);

    // The asset for a request path (the part after the app root, with its query and fragment): drops them,
    // percent-decodes the path, removes one trailing "/" and the leading "/" (empty is "index.html"), then
    // tries the key, the key plus ".html", and "index.html" with a warning naming the path.
    std::optional<Activo> buscar(std::string_view ruta, const Aviso& aviso = {}) const;
    // The asset under exactly this key.
    std::optional<Activo> clave(std::string_view clave) const;

    std::unordered_map<std::string, std::string> contenido;  // key ("/index.html") -> decompressed bytes
};

// The content type of an asset: by signature (PNG, WOFF2, XML), then by extension, else
// application/octet-stream; an ".svg" key is image/svg+xml whatever its signature.
std::string tipo_contenido(std::string_view clave, std::string_view bytes);

// The content security policy of the page for a loopback server on `puerto`.
std::string politica_csp(unsigned puerto);

// nativo.js with this launch's loopback base in it.
std::string texto_nativo(std::string_view base);

}  // namespace vasmir::shell
