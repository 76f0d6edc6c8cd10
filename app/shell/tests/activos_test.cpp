// The asset table: look-up by request path with its fallbacks, content types, the page's policy, and every
// embedded asset against the manifest the build step wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <brotli/encode.h>

#include "base/sha256.hpp"
#include "vasmir/shell/activos.hpp"

// Tables built into the program. `tabla_prueba` is checked below against the file named by
// MANIFIESTO_PRUEBA.
const vasmir::shell::TablaComprimida& tabla_prueba();
#ifdef MANIFIESTO_WEB
// Declared only when MANIFIESTO_WEB is defined, the same condition as the test that uses it.
const vasmir::shell::TablaComprimida& tabla_web();
#endif

namespace {

using vasmir::shell::Activos;
using vasmir::shell::EntradaComprimida;
using vasmir::shell::TablaComprimida;

// A table made at run time from (key, bytes) pairs, each compressed on its own.
struct TablaHecha {
    // Compresses each file with Brotli at quality 5 and window 22, into a buffer 64 bytes larger
    // than the encoder's worst case. `n` goes in as the buffer's size and comes out as the
    // compressed length, which the buffer is then cut to.
    explicit TablaHecha(std::vector<std::pair<std::string, std::string>> ficheros) : ficheros_(std::move(ficheros)) {
        for (const auto& [clave, datos] : ficheros_) {
            std::string salida(BrotliEncoderMaxCompressedSize(datos.size()) + 64, '\0');
            std::size_t n = salida.size();
            EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, datos.size(),
                                              reinterpret_cast<const std::uint8_t*>(datos.data()), &n,
                                              reinterpret_cast<std::uint8_t*>(salida.data())));
            salida.resize(n);
            flujos_.push_back(std::move(salida));
        }
        // The views are taken only after every stream has been pushed. A push can reallocate
        // `flujos_` and move short strings' bytes, so a view taken earlier could point at freed
        // memory.
        for (std::size_t i = 0; i < ficheros_.size(); ++i) {
            vistas_.emplace_back(flujos_[i]);
            // Each entry holds the key, the plain size and the index of its stream in `vistas_`.
            entradas_.push_back(EntradaComprimida{ficheros_[i].first, ficheros_[i].second.size(), i});
        }
    }
    // The views in the table point into `flujos_`.
    TablaComprimida tabla() const { return {entradas_, vistas_}; }

private:
    std::vector<std::pair<std::string, std::string>> ficheros_;
    std::vector<std::string> flujos_;
    std::vector<std::string_view> vistas_;
    std::vector<EntradaComprimida> entradas_;
};

TEST(Activos, LookUpWithFallbacks) {
    TablaHecha hecha({{"/index.html", "<!doctype html>pagina"},
                      {"/acerca.html", "acerca"},
                      {"/assets/a b.js", "ab"},
                      {"/assets/100%.css", "cien"},
                      {"/fuentes/mano.woff2", "wOF2mano"},
                      {"/assets/mano-x.woff2", "wOF2mano"},
                      {"/carpeta/index.html", "sub"}});
    const Activos activos(hecha.tabla());
    // `aviso` is the path the look-up reports when it falls back to /index.html, or nullopt when
    // it finds the file itself.
    struct Caso {
        std::string ruta;
        std::string clave;
        std::optional<std::string> aviso;
    } casos[] = {
        {"", "/index.html", std::nullopt},
        {"/", "/index.html", std::nullopt},
        {"index.html", "/index.html", std::nullopt},
        {"/biblioteca/0123abcd", "/index.html", "biblioteca/0123abcd"},
        {"acerca", "/acerca.html", std::nullopt},
        {"acerca/", "/acerca.html", std::nullopt},
        {"acerca.html?x=1#frag", "/acerca.html", std::nullopt},
        {"acerca#frag?no", "/acerca.html", std::nullopt},
        {"assets/a%20b.js", "/assets/a b.js", std::nullopt},
        {"assets/100%25.css", "/assets/100%.css", std::nullopt},
        {"assets/a b.js?v=2", "/assets/a b.js", std::nullopt},
        {"fuentes/mano.woff2/", "/fuentes/mano.woff2", std::nullopt},
        {"carpeta", "/index.html", "carpeta"},
        {"carpeta/index.html", "/carpeta/index.html", std::nullopt},
        {"acerca//", "/index.html", "acerca/"},
        {"nada.js", "/index.html", "nada.js"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE("path \"" + c.ruta + "\"");
        std::optional<std::string> aviso;
        // The callback records what the look-up reports. For "/biblioteca/0123abcd" that is
        // "biblioteca/0123abcd", without the leading slash, and for "acerca//" it is "acerca/".
        auto a = activos.buscar(c.ruta, [&](std::string_view r) { aviso = std::string(r); });
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->clave, c.clave);
        EXPECT_EQ(aviso, c.aviso);
    }
    // The two names of one font answer the same bytes.
    EXPECT_EQ(activos.buscar("fuentes/mano.woff2")->bytes, activos.buscar("assets/mano-x.woff2")->bytes);
}

// The server hands the look-up only the path after the token, so the warning never names it.
TEST(Activos, WarningNamesThePathOnly) {
    TablaHecha hecha(std::vector<std::pair<std::string, std::string>>{{"/index.html", "pagina"}});
    const Activos activos(hecha.tabla());
    std::string aviso;
    // The query, with its token, and the leading slash are both dropped from what is reported.
    activos.buscar("/lector/abc?token=1", [&](std::string_view r) { aviso = std::string(r); });
    EXPECT_EQ(aviso, "lector/abc");
}

TEST(Activos, ContentTypes) {
    // Bytes that begin with the PNG file signature, so the signature check can be told apart from
    // the extension check.
    const std::string png = "\x89PNG\r\n\x1a\n....";
    struct Caso {
        std::string clave;
        std::string bytes;
        std::string tipo;
    } casos[] = {
        {"/index.html", "<!doctype html>", "text/html; charset=utf-8"},
        {"/tema.js", "1", "text/javascript; charset=utf-8"},
        {"/assets/x.css", "a{}", "text/css; charset=utf-8"},
        {"/icono.svg", "<svg/>", "image/svg+xml"},
        {"/icono.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
        {"/datos.json", "{}", "application/json"},
        {"/manifest.webmanifest", "{}", "application/manifest+json"},
        {"/fuentes/mano.woff2", "wOF2....", "font/woff2"},
        {"/icono-192.png", png, "image/png"},
        {"/LEEME.txt", "hola", "text/plain; charset=utf-8"},
        {"/_headers", "/*", "application/octet-stream"},
        // The signature wins over the extension.
        {"/imagen.bin", png, "image/png"},
        {"/fuente", "wOF2", "font/woff2"},
        {"/csl/apa.csl", "<?xml version=\"1.0\"?>", "application/xml"},
        {"/csl/locales-es-ES.xml", "<?xml version=\"1.0\"?>", "application/xml"},
        {"/raro.js", png, "image/png"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.clave);
        EXPECT_EQ(vasmir::shell::tipo_contenido(c.clave, c.bytes), c.tipo);
    }
}

TEST(Activos, PolicyForAPort) {
    EXPECT_EQ(vasmir::shell::politica_csp(41234),
              "base-uri 'self'; connect-src 'self' http://127.0.0.1:41234; default-src 'self'; font-src 'self' data:; "
              "form-action 'none'; frame-ancestors 'none'; frame-src 'none'; img-src 'self' http://127.0.0.1:41234 "
              "blob: data: https:; media-src 'self' http://127.0.0.1:41234 blob: https:; object-src 'none'; "
              "script-src 'self'; style-src 'self' 'unsafe-inline'");
}

TEST(Activos, NativeScriptCarriesTheBase) {
    // The native script must carry the base as a quoted JavaScript string. The placeholder
    // `__VASMIR_BASE__` must not be left anywhere in it.
    const std::string js = vasmir::shell::texto_nativo("http://127.0.0.1:5/abc/");
    EXPECT_NE(js.find("const BASE = \"http://127.0.0.1:5/abc/\";"), std::string::npos);
    EXPECT_EQ(js.find("__VASMIR_BASE__"), std::string::npos);
}

// Every embedded asset decompresses to the plain size and SHA-256 its manifest gives.
void contra_manifiesto(const TablaComprimida& tabla, const std::string& manifiesto) {
    // Each manifest line holds the key, a tab, then the plain size and the hex SHA-256, separated
    // by whitespace.
    std::ifstream f(manifiesto);
    ASSERT_TRUE(f) << manifiesto;
    std::map<std::string, std::pair<std::size_t, std::string>> esperado;
    std::string linea;
    while (std::getline(f, linea)) {
        std::istringstream partes(linea);
        std::string clave, digest;
        std::size_t tamano = 0;
        std::getline(partes, clave, '\t');
        partes >> tamano >> digest;
        esperado[clave] = {tamano, digest};
    }
    // Without this, an empty manifest would pass with nothing checked.
    ASSERT_FALSE(esperado.empty());
    const Activos activos(tabla);
    // Equal counts, together with every manifest key being found, make the two key sets the same.
    ASSERT_EQ(activos.contenido.size(), esperado.size());
    for (const auto& [clave, valor] : esperado) {
        SCOPED_TRACE(clave);
        auto it = activos.contenido.find(clave);
        ASSERT_NE(it, activos.contenido.end());
        EXPECT_EQ(it->second.size(), valor.first);
        EXPECT_EQ(base::sha256_hex(it->second), valor.second);
    }
    // Identical contents are stored once.
    std::set<std::string> distintos;
    for (const auto& [clave, bytes] : activos.contenido)
        distintos.insert(bytes);
    // `contenidos` holds one stream for each distinct content. Two keys with the same bytes, such
    // as the two font names, count once here but twice in `contenido`.
    EXPECT_EQ(tabla.contenidos.size(), distintos.size());
}

TEST(Activos, TestPageMatchesItsManifest) {
    contra_manifiesto(tabla_prueba(), MANIFIESTO_PRUEBA);
}

#ifdef MANIFIESTO_WEB
TEST(Activos, FrontEndMatchesItsManifest) {
    contra_manifiesto(tabla_web(), MANIFIESTO_WEB);
}
#endif

}  // namespace
