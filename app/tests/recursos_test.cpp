// The `qorv` resource handler: its paths, byte ranges, answers and headers, the served content types, the
// allowed origin, unusable locks, reading in pieces (also where incremental reading cannot be used) and the
// length limit of the reader; and the download of an entry's stored file.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/sha256.hpp"
#include "fixtures.hpp"
#include "qorv/writer.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/recursos.hpp"

namespace {

using Cabeceras = std::vector<std::pair<std::string, std::string>>;
using vasmir::RespuestaRecurso;

constexpr std::string_view kOrigen = "vasmir://app";
const Cabeceras kSoloTexto = {{"content-type", "text/plain; charset=utf-8"}};

std::string imagen(const std::vector<std::array<std::string, 3>>& blobs) {
    return pruebas::imagen_con_blobs(blobs);
}

// The whole body of an answer or a download, read from its source in small pieces.
template <class Respuesta>
std::string cuerpo(Respuesta& r) {
    if (!r.fuente)
        return r.texto;
    std::string out;
    std::array<char, 7> pieza{};
    for (;;) {
        auto n = r.fuente->leer(out.size(), pieza);
        if (!n) {
            ADD_FAILURE() << n.error();
            break;
        }
        if (*n == 0)
            break;
        out.append(pieza.data(), *n);
    }
    EXPECT_EQ(out.size(), r.fuente->longitud());
    return out;
}

// The value of a header, or none.
std::optional<std::string> cabecera(const RespuestaRecurso& r, std::string_view nombre) {
    for (const auto& [n, v] : r.cabeceras) {
        if (n == nombre)
            return v;
    }
    return std::nullopt;
}

class Recursos : public pruebas::ConDatos {
protected:
    Recursos() {
        estado = arrancar();
        id = agregar(imagen({{"ref", "image/png", "0123456789"},
                             {"a/b", "image/png", "ab"},
                             {"página 1", "image/png", "pag"},
                             {"vacio", "audio/ogg", ""},
                             {"png", "image/png", "x"},
                             {"PNG", "IMAGE/PNG", "x"},
                             {"opus", "audio/ogg; codecs=opus", "x"},
                             {"appogg", "application/ogg", "x"},
                             {"svg", "image/svg+xml", "x"},
                             {"html", "text/html", "x"},
                             {"salto", "image/png\r\nx-otra: 1", "x"},
                             {"largo", "image/" + std::string(250, 'p'), "x"},
                             {"grande", "video/mp4", std::string(600000, 'v')}}));
        con_clave_vacia = agregar(imagen({{"", "image/png", "k"}}));
    }

    // Adds a document image to the library, kept in place; its id is the file's SHA-256.
    std::string agregar(const std::string& bytes) {
        const std::string ruta = tmp.file(base::sha256_hex(bytes).substr(0, 12) + ".qorv");
        testkit::write_file(ruta, bytes);
        return registrar(ruta);
    }
    std::string registrar(const std::string& ruta) {
        vasmir::Entrada e;
        e.id = base::sha256_hex(testkit::read_file(ruta));
        e.ruta = ruta;
        vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.push_back(e);
        return e.id;
    }

    RespuestaRecurso servir(const std::string& ruta, std::optional<std::string_view> rango = std::nullopt,
                            std::string_view origen = kOrigen) {
        return vasmir::servir_recurso(*estado, ruta, rango, origen);
    }

    std::unique_ptr<vasmir::Estado> estado;
    std::string id;
    std::string con_clave_vacia;
};

TEST_F(Recursos, Paths) {
    struct Caso {
        std::string ruta;
        int estado;
        std::string cuerpo;
    } casos[] = {
        {"/", 400, "ruta"},
        {"", 400, "ruta"},
        {id, 400, "ruta"},
        {"//" + id + "/ref", 200, "0123456789"},
        {"/" + id + "/ref", 200, "0123456789"},
        {id + "/a/b", 200, "ab"},
        {id + "/", 404, "no está"},
        {con_clave_vacia + "/", 200, "k"},
        {id + "%2Fref", 200, "0123456789"},
        {id + "%2fref", 200, "0123456789"},
        {id + "/a%252Fb", 200, "ab"},
        {id + "/a%2Fb", 200, "ab"},
        {id + "/p%25C3%25A1gina%25201", 200, "pag"},
        {id + "/ref?v=2", 200, "0123456789"},
        {id + "/ref%3Fv=2", 404, "no está"},
        {id + "/nada", 404, "no está"},
        {id + "/REF", 404, "no está"},
        {std::string(64, 'f') + "/ref", 404, "no está"},
        {"no-es-un-id/ref", 404, "no está"},
        {id + "/%zz%4", 404, "no está"},
        {"%ff/ref", 404, "no está"},
    };
    for (Caso& c : casos) {
        SCOPED_TRACE("path \"" + c.ruta + "\"");
        RespuestaRecurso r = servir(c.ruta);
        EXPECT_EQ(r.estado, c.estado);
        EXPECT_EQ(cuerpo(r), c.cuerpo);
        if (c.estado != 200) {
            EXPECT_EQ(r.cabeceras, kSoloTexto);
            EXPECT_EQ(r.fuente, nullptr);
        }
    }
}

// The ranges of a 10-byte blob, served from a table read incrementally and from one without rowid (whole
// values).
TEST_F(Recursos, Ranges) {
    const std::string ruta = tmp.file("sin_rowid.qorv");
    testkit::write_file(ruta, imagen({{"ref", "image/png", "0123456789"}}));
    testkit::make_db(ruta,
                     "CREATE TABLE b2 (key TEXT PRIMARY KEY, mime TEXT NOT NULL, sha256 TEXT NOT NULL, data BLOB NOT "
                     "NULL) WITHOUT ROWID; INSERT INTO b2 SELECT * FROM blobs; DROP TABLE blobs;"
                     "ALTER TABLE b2 RENAME TO blobs;");
    const std::string sin_rowid = registrar(ruta);
    struct Caso {
        std::optional<std::string> rango;
        int estado;
        std::optional<std::string> content_range;
        std::string cuerpo;
    } casos[] = {
        {std::nullopt, 200, std::nullopt, "0123456789"},
        {"bytes=0-0", 206, "bytes 0-0/10", "0"},
        {"bytes=9-", 206, "bytes 9-9/10", "9"},
        {"bytes=0-1000", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=+2-+4", 206, "bytes 2-4/10", "234"},
        {"bytes=3-3", 206, "bytes 3-3/10", "3"},
        {"bytes=0-18446744073709551615", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=10-", 200, std::nullopt, "0123456789"},
        {"bytes=5-2", 200, std::nullopt, "0123456789"},
        {"bytes=-3", 200, std::nullopt, "0123456789"},
        {"bytes=0-1,4-5", 200, std::nullopt, "0123456789"},
        {"Bytes=0-1", 200, std::nullopt, "0123456789"},
        {"bytes= 0-1", 200, std::nullopt, "0123456789"},
        {"bytes=0- 1", 200, std::nullopt, "0123456789"},
        {"bytes=++1-2", 200, std::nullopt, "0123456789"},
        {"bytes=+-2", 200, std::nullopt, "0123456789"},
        {"bytes=1-+", 200, std::nullopt, "0123456789"},
        {"bytes=1--", 200, std::nullopt, "0123456789"},
        {"bytes=18446744073709551616-", 200, std::nullopt, "0123456789"},
        {"bytes=1", 200, std::nullopt, "0123456789"},
        {"bytes=", 200, std::nullopt, "0123456789"},
        {"bytes=1-2\xc3\xb1", 200, std::nullopt, "0123456789"},
        {" bytes=1-2", 200, std::nullopt, "0123456789"},
    };
    for (const std::string& doc : {id, sin_rowid}) {
        for (Caso& c : casos) {
            SCOPED_TRACE("range \"" + c.rango.value_or("(none)") + "\"");
            RespuestaRecurso r = servir(doc + "/ref", c.rango);
            EXPECT_EQ(r.estado, c.estado);
            EXPECT_EQ(cabecera(r, "content-range"), c.content_range);
            EXPECT_EQ(cabecera(r, "content-length"), std::to_string(c.cuerpo.size()));
            EXPECT_EQ(cuerpo(r), c.cuerpo);
        }
    }
}

TEST_F(Recursos, EmptyBlobWithARange) {
    for (const std::optional<std::string_view> rango :
         {std::optional<std::string_view>("bytes=0-"), std::optional<std::string_view>("bytes=0-0"),
          std::optional<std::string_view>()}) {
        RespuestaRecurso r = servir(id + "/vacio", rango);
        EXPECT_EQ(r.estado, 200);
        EXPECT_EQ(cabecera(r, "content-length"), "0");
        EXPECT_EQ(cabecera(r, "content-range"), std::nullopt);
        EXPECT_EQ(cuerpo(r), "");
    }
}

// The full header lists of 206 and 200 answers, in order, with the origin the transport allows. The
// document is kept in place, so its file may change under the same address: never cached without asking.
TEST_F(Recursos, HeadersInOrder) {
    RespuestaRecurso parcial = servir(id + "/ref", "bytes=0-0");
    EXPECT_EQ(parcial.cabeceras, (Cabeceras{{"content-type", "image/png"},
                                            {"accept-ranges", "bytes"},
                                            {"access-control-allow-origin", "vasmir://app"},
                                            {"cache-control", "no-cache"},
                                            {"content-range", "bytes 0-0/10"},
                                            {"content-length", "1"},
                                            {"x-content-type-options", "nosniff"},
                                            {"content-security-policy", "sandbox; default-src 'none'"}}));
    RespuestaRecurso entero = servir(id + "/html", std::nullopt, "http://127.0.0.1:41234");
    EXPECT_EQ(entero.cabeceras, (Cabeceras{{"content-type", "application/octet-stream"},
                                           {"accept-ranges", "bytes"},
                                           {"access-control-allow-origin", "http://127.0.0.1:41234"},
                                           {"cache-control", "no-cache"},
                                           {"content-length", "1"},
                                           {"content-disposition", "attachment"},
                                           {"x-content-type-options", "nosniff"},
                                           {"content-security-policy", "sandbox; default-src 'none'"}}));
}

// A document copied into the library keeps its bytes under its address for good and may be cached for a
// year; the same bytes kept in place, or an entry gone while its handle is still open, ask again every time.
TEST_F(Recursos, CacheHeaderOfCopiedAndKeptInPlaceEntries) {
    const std::string bytes = imagen({{"p", "image/png", "pagina"}});
    const std::string copiado = base::sha256_hex(bytes);
    std::filesystem::create_directories(en_datos("ficheros"));
    testkit::write_file(en_datos("ficheros/" + copiado + ".qorv"), bytes);
    {
        vasmir::Entrada e;
        e.id = copiado;
        vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.push_back(e);
    }
    const std::string en_sitio = tmp.file("en_sitio_cache.qorv");
    testkit::write_file(en_sitio, imagen({{"p", "image/png", "pagina"}, {"q", "image/png", "otra"}}));
    const std::string kept = registrar(en_sitio);

    for (const std::optional<std::string_view> rango :
         {std::optional<std::string_view>(), std::optional<std::string_view>("bytes=1-2")}) {
        RespuestaRecurso fijo = servir(copiado + "/p", rango);
        EXPECT_EQ(fijo.estado, rango ? 206 : 200);
        EXPECT_EQ(cabecera(fijo, "cache-control"), "max-age=31536000, immutable");
        RespuestaRecurso cambiante = servir(kept + "/p", rango);
        EXPECT_EQ(cambiante.estado, rango ? 206 : 200);
        EXPECT_EQ(cabecera(cambiante, "cache-control"), "no-cache");
    }

    // The handle stays open in the cache while the entry leaves the library.
    {
        auto biblioteca = vasmir::tomar(estado->biblioteca, "biblioteca");
        std::erase_if(biblioteca->entradas, [&](const vasmir::Entrada& e) { return e.id == copiado; });
    }
    RespuestaRecurso ido = servir(copiado + "/p");
    ASSERT_EQ(ido.estado, 200);
    EXPECT_EQ(cabecera(ido, "cache-control"), "no-cache");
}

TEST_F(Recursos, ServedContentTypes) {
    struct Caso {
        std::string clave;
        std::string tipo;
        bool adjunto;
    } casos[] = {
        {"png", "image/png", false},
        {"PNG", "IMAGE/PNG", false},
        {"opus", "audio/ogg; codecs=opus", false},
        {"appogg", "application/octet-stream", true},
        {"svg", "image/svg+xml", false},
        {"html", "application/octet-stream", true},
        {"salto", "application/octet-stream", true},
        {"largo", "application/octet-stream", true},  // 256 bytes
    };
    for (Caso& c : casos) {
        SCOPED_TRACE(c.clave);
        for (const std::optional<std::string_view> rango :
             {std::optional<std::string_view>(), std::optional<std::string_view>("bytes=0-")}) {
            RespuestaRecurso r = servir(id + "/" + c.clave, rango);
            EXPECT_EQ(r.estado, rango ? 206 : 200);
            EXPECT_EQ(cabecera(r, "content-type"), c.tipo);
            EXPECT_EQ(cabecera(r, "content-disposition"),
                      c.adjunto ? std::optional<std::string>("attachment") : std::nullopt);
        }
    }
    // The grammar alone: each text is served as it is (inline) or as an attachment of bytes.
    const std::pair<std::string, bool> tipos[] = {
        {"image/" + std::string(249, 'p'), true},  // 255 bytes
        {"video/mp4\t; a=b", true},
        {"image/png;", true},
        {"image/png ; ; a=b;", true},
        {"audio/ogg; codecs=\"opus\"", true},
        {"audio/ogg; n=\"a\\\"b; c\"", true},
        {"image/svg+xml", true},
        {"Video/MP4", true},
        {"image", false},
        {" image/png", false},
        {"image/png ", false},
        {"imagex/png", false},
        {"text/html", false},
        {"image/png, text/html", false},
        {"image/png,text/html", false},
        {"image/png;text/html", false},
        // A comma stands inside quotes only; quoted pairs and CR/LF anywhere are read as the grammar says.
        {"video/mp4; codecs=\"avc1.42E01E, mp4a.40.2\"", true},
        {"image/png; a=\"x,y\"", true},
        {"image/png; a=\",\"; b=c", true},
        {"image/png; a=\"x\\\", text/html\"", true},
        {"image/png; a=\"x\\\\\", text/html", false},
        {"video/mp4; codecs=avc1,mp4a", false},
        {"video/mp4; codecs=\"avc1\", mp4a", false},
        {"video/mp4; codecs=\"avc1\",text/html", false},
        {"image/png; a=\"x\r\ny\"", false},
        {"image/png; a=\"x\\\r\"", false},
        {"image/png; a=x\r\n", false},
        {"image/png; a=", false},
        {"image/png; =b", false},
        {"image/png; a=\"b", false},
        {"image/png; a=b c", false},
        {"image /png", false},
        {"image/", false},
        {"/png", false},
        {"image/png/x", false},
        {"image/png\r\nx: y", false},
        {"image/p\xc3\xb1g", false},
        {"", false},
    };
    for (const auto& [mime, servido] : tipos) {
        SCOPED_TRACE(mime);
        const auto [tipo, adjunto] = vasmir::tipo_servido(mime);
        EXPECT_EQ(tipo, servido ? mime : "application/octet-stream");
        EXPECT_EQ(adjunto, !servido);
    }
}

// A source hands over at most one piece per read, so the document's lock is never held for longer.
TEST_F(Recursos, ReadsInPieces) {
    RespuestaRecurso r = servir(id + "/grande", "bytes=1-");
    ASSERT_EQ(r.estado, 206);
    ASSERT_NE(r.fuente, nullptr);
    std::string destino(1 << 20, '\0');
    auto n = r.fuente->leer(0, destino);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, vasmir::kPiezaRecurso);
    auto ultimo = r.fuente->leer(599998, destino);
    ASSERT_TRUE(ultimo);
    EXPECT_EQ(*ultimo, 1u);
    EXPECT_EQ(r.fuente->leer(599999, destino).value_or(9), 0u);
    EXPECT_EQ(std::string(destino.data(), 1), "v");
}

// A document lock left unusable answers 500 "error"; a source meeting it fails instead of throwing.
TEST_F(Recursos, UnusableLock) {
    RespuestaRecurso antes = servir(id + "/ref");
    ASSERT_EQ(antes.estado, 200);
    auto doc = vasmir::obtener_documento(*estado, id);
    ASSERT_TRUE(doc);
    try {
        auto bd = vasmir::tomar((*doc)->bd, "documento");
        throw std::runtime_error("fallo con el cerrojo tomado");
    } catch (const std::runtime_error&) {
    }
    RespuestaRecurso r = servir(id + "/ref");
    EXPECT_EQ(r.estado, 500);
    EXPECT_EQ(r.cabeceras, kSoloTexto);
    EXPECT_EQ(r.texto, "error");
    std::array<char, 4> pieza{};
    EXPECT_FALSE(antes.fuente->leer(0, pieza));
    // Other documents are served as before.
    RespuestaRecurso otro = servir(con_clave_vacia + "/");
    EXPECT_EQ(otro.estado, 200);
}

// A document kept in place whose file is rewritten in place while it is open (as cp does, same inode): the
// next request reads the new file, opened again, never pages of the old one.
TEST_F(Recursos, ADocumentRewrittenInPlaceIsOpenedAgain) {
    const std::string ruta = tmp.file("en_sitio.qorv");
    testkit::write_file(ruta, imagen({{"m", "video/mp4", std::string(300000, 'a')}}));
    const std::string doc = registrar(ruta);
    RespuestaRecurso antes = servir(doc + "/m", "bytes=1000-1999");
    ASSERT_EQ(antes.estado, 206);
    EXPECT_EQ(cuerpo(antes), std::string(1000, 'a'));

    // Once the file clock has moved on: file times tell one write from the next.
    ASSERT_TRUE(testkit::wait_for_a_later_file_time(ruta)) << "file times did not move past the first write's in 20 s";
    {
        const std::string nuevo = imagen({{"m", "video/mp4", std::string(300000, 'b')}});
        std::ofstream out(ruta, std::ios::binary | std::ios::trunc);
        out.write(nuevo.data(), static_cast<std::streamsize>(nuevo.size()));
    }
    RespuestaRecurso despues = servir(doc + "/m", "bytes=1000-1999");
    EXPECT_EQ(despues.estado, 206);
    EXPECT_EQ(cuerpo(despues), std::string(1000, 'b'));
}

// A reader opened with a small length limit: a blob over it is not there, with and without a range.
TEST_F(Recursos, LengthLimitRefusesLikeTheWholeRead) {
    const std::string bytes =
        imagen({{"pequeno", "image/png", std::string(100, 'p')}, {"grande", "image/png", std::string(5000, 'g')}});
    qorv::ReaderOptions opciones;
    opciones.max_value_bytes = 4096;
    auto reader = qorv::Reader::from_bytes(bytes, opciones);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto whole = reader->blob_by_uri("blob:grande");
    auto extent = reader->blob_extent_by_uri("blob:grande");
    ASSERT_FALSE(whole);
    ASSERT_FALSE(extent);
    EXPECT_EQ(extent.error(), whole.error());
    auto documento = reader->document();
    auto unidades = reader->units();
    ASSERT_TRUE(documento && unidades);
    auto handle = std::make_shared<vasmir::DocumentoAbierto>(*documento, *unidades, std::move(*reader));
    vasmir::tomar(estado->abiertos, "abiertos")->pares.emplace_back("limitado", handle);

    for (const std::optional<std::string_view> rango :
         {std::optional<std::string_view>(), std::optional<std::string_view>("bytes=0-9")}) {
        RespuestaRecurso r = servir("limitado/grande", rango);
        EXPECT_EQ(r.estado, 404);
        EXPECT_EQ(r.cabeceras, kSoloTexto);
        EXPECT_EQ(r.texto, "no está");
        RespuestaRecurso pequeno = servir("limitado/pequeno", rango);
        EXPECT_EQ(pequeno.estado, rango ? 206 : 200);
    }
}

// The bytes a download hands over, read from its source in small pieces.
std::string bytes_de(vasmir::DescargaDocumento& d) {
    return cuerpo(d);
}

// An entry's stored file as a download: the whole file or one usable range, with the headers of a blob's
// answer and the entry's name; ids of another form, or without an entry or a file, are not there.
TEST_F(Recursos, StoredDocumentDownload) {
    std::string ruta;
    {
        auto biblioteca = vasmir::tomar(estado->biblioteca, "biblioteca");
        biblioteca->entradas.front().nombre = "Crónica \"1\".qorv";
        ruta = *biblioteca->entradas.front().ruta;
    }
    const std::string todo = testkit::read_file(ruta);
    std::string mayusculas = id;
    for (char& c : mayusculas)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Caso {
        std::string id;
        std::optional<std::string> rango;
        int estado;
        std::string cuerpo;
    } casos[] = {
        {id, std::nullopt, 200, todo},
        {id, "bytes=2-5", 206, todo.substr(2, 4)},
        {id, "bytes=10-", 206, todo.substr(10)},
        {id, "bytes=-3", 200, todo},
        {id, "bytes=0-1,4-5", 200, todo},
        {mayusculas, std::nullopt, 404, "no está"},
        {std::string(64, 'f'), std::nullopt, 404, "no está"},
        {id + "/x", std::nullopt, 404, "no está"},
        {"", std::nullopt, 404, "no está"},
        {"../../../../etc/passwd", std::nullopt, 404, "no está"},
    };
    for (Caso& c : casos) {
        SCOPED_TRACE(c.id + " " + c.rango.value_or("(none)"));
        auto d = vasmir::servir_documento(*estado, c.id, c.rango, kOrigen);
        EXPECT_EQ(d.estado, c.estado);
        EXPECT_EQ(d.fuente != nullptr, c.estado != 404);
        EXPECT_EQ(bytes_de(d), c.cuerpo);
        if (c.estado == 404) {
            EXPECT_EQ(d.cabeceras, kSoloTexto);
        }
    }

    auto d = vasmir::servir_documento(*estado, id, "bytes=2-5", kOrigen);
    bytes_de(d);
    const Cabeceras esperadas = {
        {"content-type", "application/octet-stream"},
        {"accept-ranges", "bytes"},
        {"access-control-allow-origin", std::string(kOrigen)},
        {"cache-control", "no-cache"},
        {"content-range", "bytes 2-5/" + std::to_string(todo.size())},
        {"content-length", "4"},
        {"content-disposition",
         "attachment; filename=\"Cr__nica _1_.qorv\"; filename*=UTF-8''Cr%C3%B3nica%20%221%22.qorv"},
        {"x-content-type-options", "nosniff"},
        {"content-security-policy", "sandbox; default-src 'none'"},
    };
    EXPECT_EQ(d.cabeceras, esperadas);

    // The entry's file gone: not there, said as every command that reads it says it. A library lock left
    // unusable: 500 "error".
    std::filesystem::remove(ruta);
    auto sin_fichero = vasmir::servir_documento(*estado, id, std::nullopt, kOrigen);
    EXPECT_EQ(sin_fichero.estado, 404);
    EXPECT_EQ(sin_fichero.fuente, nullptr);
    EXPECT_EQ(sin_fichero.texto, "No encuentro el fichero: " + ruta);
    try {
        auto biblioteca = vasmir::tomar(estado->biblioteca, "biblioteca");
        throw std::runtime_error("fallo con el cerrojo tomado");
    } catch (const std::runtime_error&) {
    }
    auto rota = vasmir::servir_documento(*estado, con_clave_vacia, std::nullopt, kOrigen);
    EXPECT_EQ(rota.estado, 500);
    EXPECT_EQ(rota.texto, "error");
}

// A file made shorter while its download is sent (a document kept in place, rewritten by another program):
// the read that meets the new end fails instead of handing over nothing, so the answer ends. Each read runs
// under a bound of 5 s: one that retried at the new end would never return; past the bound the file gets its
// length back, so that such a read ends and the test fails instead of hanging.
TEST_F(Recursos, ADownloadOfAFileMadeShorterFails) {
    std::string ruta;
    {
        auto biblioteca = vasmir::tomar(estado->biblioteca, "biblioteca");
        ruta = *biblioteca->entradas.front().ruta;
    }
    const std::uint64_t total = std::filesystem::file_size(ruta);
    auto d = vasmir::servir_documento(*estado, id, std::nullopt, kOrigen);
    ASSERT_NE(d.fuente, nullptr);
    std::array<char, 7> pieza{};
    ASSERT_EQ(d.fuente->leer(0, pieza).value_or(0), pieza.size());
    std::filesystem::resize_file(ruta, 10);
    // The read at `posicion`, or none when it has not returned within the bound.
    const auto leer = [&](std::uint64_t posicion) -> std::optional<tl::expected<std::size_t, std::string>> {
        auto lectura = std::async(std::launch::async, [&] { return d.fuente->leer(posicion, pieza); });
        if (lectura.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            return lectura.get();
        std::filesystem::resize_file(ruta, total);
        lectura.wait();
        return std::nullopt;
    };
    const std::pair<std::uint64_t, std::optional<std::size_t>> casos[] = {
        {7, 3},  // the bytes left before the new end
        {10, std::nullopt},
        {total - 1, std::nullopt},
        {total, 0},  // the end of the range as announced
    };
    for (const auto& [posicion, esperado] : casos) {
        SCOPED_TRACE(posicion);
        const auto leido = leer(posicion);
        ASSERT_TRUE(leido) << "the read did not return within 5 s";
        EXPECT_EQ(leido->has_value(), esperado.has_value());
        if (leido->has_value() && esperado) {
            EXPECT_EQ(**leido, *esperado);
        }
    }
}

// The download's name: ASCII as it is, other bytes, quotes and backslashes as "_" in the quoted name, and
// the whole UTF-8 name percent-encoded in the extended one.
TEST(Disposicion, NamesTheDownload) {
    const std::pair<std::string, std::string> casos[] = {
        {"libro.qorv", "attachment; filename=\"libro.qorv\"; filename*=UTF-8''libro.qorv"},
        {"", "attachment; filename=\"documento.qorv\"; filename*=UTF-8''documento.qorv"},
        {"a b\\c;d.qorv", "attachment; filename=\"a b_c;d.qorv\"; filename*=UTF-8''a%20b%5Cc%3Bd.qorv"},
        {"ñ\r\n.qorv", "attachment; filename=\"____.qorv\"; filename*=UTF-8''%C3%B1%0D%0A.qorv"},
    };
    for (const auto& [nombre, esperado] : casos)
        EXPECT_EQ(vasmir::disposicion_adjunto(nombre), esperado) << nombre;
}

// A name longer than 200 code points is cut to 200 before it is written, its extension (one or two short
// final parts) kept: the header of a name of any length stays a few kilobytes.
TEST(Disposicion, LongNamesAreCut) {
    const auto veces = [](std::string_view texto, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += texto;
        return out;
    };
    const std::pair<std::string, std::string> casos[] = {
        {veces("a", 10240) + ".qorv", veces("a", 195) + ".qorv"},
        {veces("ñ", 200000) + ".qorv.gz", veces("ñ", 192) + ".qorv.gz"},
        {veces("a", 200000), veces("a", 200)},
        {veces("ñ", 195) + ".qorv", veces("ñ", 195) + ".qorv"},
        {veces("ñ", 196) + ".qorv", veces("ñ", 195) + ".qorv"},
        {veces("x", 300) + ".abcdefghi", veces("x", 200)},
        {veces("x", 300) + ".a b", veces("x", 200)},
        {veces("x", 300) + ".tar.qorv.gz", veces("x", 192) + ".qorv.gz"},
        {veces("\xff", 300) + ".qorv", veces("\xef\xbf\xbd", 195) + ".qorv"},
        {veces("🙂", 300) + ".QORV", veces("🙂", 195) + ".QORV"},
    };
    for (const auto& [nombre, cortado] : casos) {
        SCOPED_TRACE(cortado.substr(0, 12) + "... " + std::to_string(nombre.size()) + " bytes");
        const std::string valor = vasmir::disposicion_adjunto(nombre);
        EXPECT_EQ(valor, vasmir::disposicion_adjunto(cortado));
        EXPECT_LT(valor.size(), 3400u);
    }
    // A name of 200 code points stands whole.
    const std::string justo = veces("ñ", 195) + ".qorv";
    EXPECT_NE(vasmir::disposicion_adjunto(justo).find("filename*=UTF-8''" + veces("%C3%B1", 195) + ".qorv"),
              std::string::npos);
}

}  // namespace
