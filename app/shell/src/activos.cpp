// The embedded asset table at run time: decompression, look-up by request path with the page's fallbacks,
// content types, the page's content security policy and nativo.js with the launch's base.
#include "vasmir/shell/activos.hpp"

#include <cstdio>
#include <cstdlib>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "nativo_js.hpp"

namespace vasmir::shell {

namespace {

// The plain bytes of one brotli stream that must decompress to exactly `tamano` bytes.
std::optional<std::string> descomprimir(std::string_view flujo, std::size_t tamano) {
    // The buffer is sized to the expected plain size, and `n` goes in as the room available and
    // comes back as the bytes written.
    std::string salida(tamano, '\0');
    std::size_t n = tamano;
    // One spare byte tells a stream longer than its size from an exact one.
    if (tamano == 0) {
        // With an expected size of zero the output goes to this single byte: a successful decode
        // that still wrote nothing proves the stream is empty.
        char sobra = 0;
        n = 1;
        if (BrotliDecoderDecompress(flujo.size(), reinterpret_cast<const std::uint8_t*>(flujo.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(&sobra)) != BROTLI_DECODER_RESULT_SUCCESS ||
            n != 0)
            return std::nullopt;
        return salida;
    }
    // A decode that is not a success fails, as does one that wrote fewer bytes than the entry's
    // size. A stream larger than `tamano` cannot succeed here because the buffer has no more room.
    if (BrotliDecoderDecompress(flujo.size(), reinterpret_cast<const std::uint8_t*>(flujo.data()), &n,
                                reinterpret_cast<std::uint8_t*>(salida.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        n != tamano)
        return std::nullopt;
    return salida;
}

bool termina(std::string_view texto, std::string_view fin) {
    return texto.ends_with(fin);
}

}  // namespace

Activos::Activos(const TablaComprimida& tabla) {
    for (const auto& e : tabla.entradas) {
        // Skips the placeholder entry with an empty key that the build step writes when the folder
        // has no files.
        if (e.clave.empty())
            continue;
        auto bytes = descomprimir(tabla.contenidos[e.contenido], e.tamano);
        if (!bytes) {
            std::fprintf(stderr, "la tabla de recursos web está dañada: %.*s\n", static_cast<int>(e.clave.size()),
                         e.clave.data());
            std::abort();
        }
        // Keys come from the build step's ordered map, so each key appears once. Entries that
        // share one stream each get their own decompressed copy.
        contenido.emplace(std::string(e.clave), std::move(*bytes));
    }
}

std::optional<Activo> Activos::clave(std::string_view clave) const {
    auto it = contenido.find(std::string(clave));
    if (it == contenido.end())
        return std::nullopt;
    // The returned views point into this map's strings, so they stay valid only while this
    // `Activos` lives unchanged.
    return Activo{it->first, it->second, tipo_contenido(it->first, it->second)};
}

std::optional<Activo> Activos::buscar(std::string_view ruta, const Aviso& aviso) const {
    // When there is no '?' or '#', the whole path is kept.
    ruta = ruta.substr(0, ruta.find_first_of("?#"));
    std::string camino = base::percent_decode_lossy(ruta);
    // Only one slash is removed. For example, "/ajustes/?x=1" becomes "/ajustes/", then "ajustes",
    // and the lookup tries "/ajustes", then "/ajustes.html", then "/index.html" with the warning
    // "ajustes".
    if (camino.ends_with('/'))
        camino.pop_back();
    if (camino.starts_with('/'))
        camino.erase(0, 1);
    if (camino.empty())
        camino = "index.html";
    if (auto a = clave("/" + camino))
        return a;
    if (auto a = clave("/" + camino + ".html"))
        return a;
    // The warning gets the decoded path without its leading slash.
    if (aviso)
        aviso(camino);
    // This is still none when the table holds no "/index.html".
    return clave("/index.html");
}

std::string tipo_contenido(std::string_view clave, std::string_view bytes) {
    // The extension is checked before any signature, so an SVG that begins with "<?xml" is not
    // served as application/xml.
    if (termina(clave, ".svg"))
        return "image/svg+xml";
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (bytes.starts_with("wOF2"))
        return "font/woff2";
    if (bytes.starts_with("<?xml"))
        return "application/xml";
    static const std::pair<std::string_view, std::string_view> kPorExtension[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".woff2", "font/woff2"},
        {".png", "image/png"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // The first extension that matches in table order wins. A key with no listed extension falls
    // through to octet-stream.
    for (const auto& [extension, tipo] : kPorExtension)
        if (termina(clave, extension))
            return std::string(tipo);
    return "application/octet-stream";
}

std::string politica_csp(unsigned puerto) {
    // The loopback origin is the `{0}` of the policy, admitted for connections, images and media
    // beside 'self'.
    const std::string q = fmt::format("http://127.0.0.1:{}", puerto);
    return fmt::format(
        "base-uri 'self'; connect-src 'self' {0}; default-src 'self'; font-src 'self' data:; form-action 'none'; "
        "frame-ancestors 'none'; frame-src 'none'; img-src 'self' {0} blob: data: https:; media-src 'self' {0} "
        "blob: https:; object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'",
        q);
}

std::string texto_nativo(std::string_view base) {
    // The base goes in as a JSON string; it holds only URL characters, so it needs no escaping beyond quotes.
    std::string texto(kNativoJs);
    // The marker includes its quotes, so the whole JSON string literal in nativo.js is replaced.
    // Without the marker the text is returned unchanged.
    const std::string marca = "\"__VASMIR_BASE__\"";
    const auto donde = texto.find(marca);
    if (donde != std::string::npos) {
        std::string cita = "\"";
        for (char c : base) {
            // Quotes, backslashes and control characters are dropped rather than escaped, so the
            // result is always a well-formed JSON string.
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
                continue;
            cita += c;
        }
        cita += '"';
        texto.replace(donde, marca.size(), cita);
    }
    return texto;
}

}  // namespace vasmir::shell
