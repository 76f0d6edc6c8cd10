// The library, collection, file and annotation command bodies, called directly and checked on disk: import
// progress and rows, URIs and display names, removal, positions, collections, annotations, and the writes
// to paths granted by the save dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/test_control.hpp"
#include "fixtures.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/medidas.hpp"

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr const char* kNoEsta = "No está en la biblioteca.";
constexpr const char* kSinConcesion = "No se puede escribir en esa ruta: elígela en el diálogo de guardar.";

// The compact JSON of a body's answer; a failure shows as a test failure.
std::string json_de(const vasmir::Resultado& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? r->compacto() : std::string();
}

// The failure text of a body's answer.
std::string error_de(const vasmir::Resultado& r) {
    EXPECT_FALSE(r.has_value()) << (r ? r->compacto() : "");
    return r ? std::string() : r.error();
}

Json json(const vasmir::Resultado& r) {
    return Json::parse(json_de(r));
}

pruebas::Doc con_id(const std::string& id) {
    pruebas::Doc d;
    d.id = id;
    return d;
}

using pruebas::bytes;

class Comandos : public pruebas::ConDatos {
protected:
    Comandos() {
        estado = arrancar();
        fs::create_directories(tmp.file("docs"));
    }

    // A document written to "docs/{nombre}"; `id` makes its bytes its own.
    std::string doc(const std::string& nombre, const std::string& id = "doc") {
        const std::string ruta = tmp.file("docs/" + nombre);
        pruebas::escribir_documento(ruta, con_id(id));
        return ruta;
    }

    // Imports the paths with a channel that records its messages.
    Json importar(const std::vector<std::string>& rutas) {
        vasmir::Canal canal(1, [this](std::uint64_t, std::uint64_t, std::string_view m) {
            mensajes.emplace_back(m);
            // The library as it was when this record went out.
            entradas_al_avisar.push_back(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size());
            return true;
        });
        return json(vasmir::importar_bloqueante(*estado, rutas, canal));
    }

    // Imports one document from bytes (copied into "ficheros") and returns its id.
    std::string importar_copia(const std::string& id) {
        const Json filas =
            json(vasmir::importar_bytes_bloqueante(*estado, id + ".qorv", bytes(pruebas::bytes_documento(con_id(id)))));
        EXPECT_TRUE(filas[0]["ok"].get<bool>()) << filas.dump();
        return filas[0]["entrada"]["id"].get<std::string>();
    }

    std::unique_ptr<vasmir::Estado> estado;
    std::vector<std::string> mensajes;
    std::vector<std::size_t> entradas_al_avisar;
};

TEST_F(Comandos, ImportSendsProgressBeforeEachFileAndAnswersRowsInOrder) {
    const std::string uno = doc("uno.qorv", "uno");
    const std::string dos = doc("dos.qorv", "dos");
    ::setenv("QORV_MEDIR", "", 1);
    const Json filas = importar({tmp.file("docs/falta.qorv"), uno, dos});
    EXPECT_EQ(mensajes, (std::vector<std::string>{
                            R"({"fase":"importar","hecho":0,"total":3,"detalle":"falta.qorv"})",
                            R"({"fase":"importar","hecho":1,"total":3,"detalle":"uno.qorv"})",
                            R"({"fase":"importar","hecho":2,"total":3,"detalle":"dos.qorv"})",
                        }));
    EXPECT_EQ(entradas_al_avisar, (std::vector<std::size_t>{0, 0, 1}));
    ASSERT_EQ(filas.size(), 3u);
    EXPECT_EQ(filas[0].dump(), R"x({"nombre":"falta.qorv","ok":false,"error":"No encuentro el fichero: )x" +
                                   tmp.file("docs/falta.qorv") + R"x("})x");
    EXPECT_EQ(filas[1]["entrada"]["ruta"], fs::canonical(uno).string());
    EXPECT_EQ(filas[2]["nombre"], "dos.qorv");
    EXPECT_TRUE(filas[2]["ok"].get<bool>());
    // Newest first, and one measurement per file.
    const Json lista = json(vasmir::biblioteca_bloqueante(*estado));
    ASSERT_EQ(lista.size(), 2u);
    EXPECT_EQ(lista[0]["nombre"], "dos.qorv");
    EXPECT_EQ(lista[1], filas[1]["entrada"]);
    const std::string log = testkit::read_file(en_datos(std::string(vasmir::kFicheroMedidas)));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);

    mensajes.clear();
    EXPECT_EQ(importar({}).dump(), "[]");
    EXPECT_TRUE(mensajes.empty());
}

TEST_F(Comandos, ContentUriPercentEscapesAndFileUris) {
    const std::string espacio = doc("mi doc.qorv", "espacio");
    const std::string absoluta = doc("abs.qorv", "absoluta");
    const std::string uri = "content://com.android.providers/document/1";
    const Json filas =
        importar({uri, tmp.file("docs/mi%20doc.qorv"), "file://" + absoluta, tmp.file("docs/%6D%69 doc.qorv%zz")});
    ASSERT_EQ(mensajes.size(), 4u);
    EXPECT_EQ(mensajes[0], R"({"fase":"importar","hecho":0,"total":4})");
    EXPECT_EQ(filas[0].dump(),
              R"({"nombre":")" + uri + R"(","ok":false,"error":"URI de contenido no admitido en esta plataforma"})");
    EXPECT_EQ(filas[1]["nombre"], "mi doc.qorv");
    EXPECT_EQ(filas[1]["entrada"]["ruta"], fs::canonical(espacio).string());
    EXPECT_EQ(filas[2]["nombre"], "abs.qorv");
    EXPECT_EQ(filas[2]["entrada"]["ruta"], fs::canonical(absoluta).string());
    // Escapes of either case are decoded; a "%" without two hexadecimal digits stays as it is.
    EXPECT_EQ(filas[3]["nombre"], "mi doc.qorv%zz");
    EXPECT_EQ(filas[3]["error"], "No encuentro el fichero: " + tmp.file("docs/mi doc.qorv%zz"));
}

// A path names the file it names: one holding "%20" is that very file when a file has that name, and is
// decoded only when none has; a file URI is always decoded.
TEST_F(Comandos, APathIsTheFileItNamesBeforeItsDecodedForm) {
    const std::string escrito = doc("informe%20final.qorv", "escrito");
    const std::string decodificado = doc("informe final.qorv", "decodificado");
    const std::string solo = doc("solo decodificado.qorv", "solo");
    struct Caso {
        std::string elemento;
        std::string nombre;
        std::string fichero;
    };
    const Caso casos[] = {
        {tmp.file("docs/informe%20final.qorv"), "informe%20final.qorv", escrito},
        {tmp.file("docs/solo%20decodificado.qorv"), "solo decodificado.qorv", solo},
        {"file://" + tmp.file("docs/informe%20final.qorv"), "informe final.qorv", decodificado},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.elemento);
        mensajes.clear();
        const Json filas = importar({c.elemento});
        ASSERT_EQ(filas.size(), 1u);
        EXPECT_EQ(filas[0]["nombre"], c.nombre);
        EXPECT_FALSE(filas[0].contains("repetido"));
        EXPECT_EQ(filas[0]["entrada"]["ruta"], fs::canonical(c.fichero).string());
        ASSERT_EQ(mensajes.size(), 1u);
        EXPECT_EQ(Json::parse(mensajes[0])["detalle"], c.nombre);
    }
}

TEST_F(Comandos, DisplayNames) {
    fs::create_directories(tmp.file("a/b.qorv"));
    const std::vector<std::pair<std::string, std::string>> casos = {
        {tmp.file("a/b.qorv/"), "b.qorv"}, {tmp.file("a/."), "a"}, {tmp.file("a/.."), "documento.qorv"},
        {"/", "documento.qorv"},           {"", "documento.qorv"}, {"./", "documento.qorv"},
        {"x//y.qorv//", "y.qorv"},
    };
    std::vector<std::string> rutas;
    for (const auto& c : casos)
        rutas.push_back(c.first);
    const Json filas = importar(rutas);
    ASSERT_EQ(filas.size(), casos.size());
    for (std::size_t i = 0; i < casos.size(); ++i) {
        EXPECT_EQ(filas[i]["nombre"], casos[i].second) << casos[i].first;
        EXPECT_FALSE(filas[i]["ok"].get<bool>()) << casos[i].first;
        EXPECT_EQ(Json::parse(mensajes[i])["detalle"], casos[i].second) << casos[i].first;
    }
}

// "%00" would end the path at the NUL for the system, importing "x" in place of "x\0.qorv".
TEST_F(Comandos, APathWithANulByteIsRefusedAfterItsProgressWithoutMeasurement) {
    doc("x", "nulo");
    ::setenv("QORV_MEDIR", "", 1);
    const Json filas = importar({tmp.file("docs/x%00.qorv")});
    ASSERT_EQ(mensajes.size(), 1u);
    EXPECT_EQ(mensajes[0], R"({"fase":"importar","hecho":0,"total":1,"detalle":"x\u0000.qorv"})");
    EXPECT_EQ(filas.dump(), R"([{"nombre":"x\u0000.qorv","ok":false,"error":"La ruta contiene un carácter nulo."}])");
    EXPECT_EQ(json_de(vasmir::biblioteca_bloqueante(*estado)), "[]");
    EXPECT_FALSE(fs::exists(en_datos(std::string(vasmir::kFicheroMedidas))));
}

TEST_F(Comandos, ADuplicateLeavesTheLibraryFileUntouched) {
    const std::string ruta = doc("uno.qorv");
    const Json primera = importar({ruta});
    const std::string biblioteca_json = en_datos("biblioteca.json");
    struct stat antes {};
    ASSERT_EQ(::stat(biblioteca_json.c_str(), &antes), 0);
    const std::string contenido = testkit::read_file(biblioteca_json);

    fs::copy_file(ruta, tmp.file("docs/copia.qorv"));
    const Json segunda = importar({tmp.file("docs/copia.qorv")});
    EXPECT_TRUE(segunda[0]["ok"].get<bool>());
    EXPECT_TRUE(segunda[0]["repetido"].get<bool>());
    EXPECT_EQ(segunda[0]["entrada"], primera[0]["entrada"]);
    struct stat despues {};
    ASSERT_EQ(::stat(biblioteca_json.c_str(), &despues), 0);
    EXPECT_EQ(despues.st_ino, antes.st_ino);  // a rewrite renames a new file into place
    EXPECT_EQ(testkit::read_file(biblioteca_json), contenido);
}

// Bytes that are not a document are refused by the name the page gave, not by the program's temporaries.
TEST_F(Comandos, ImportFromBytesNamesTheFileAsThePageGaveIt) {
    const Json filas = json(vasmir::importar_bytes_bloqueante(*estado, "Mis notas.txt", bytes(std::string(200, 'x'))));
    ASSERT_EQ(filas.size(), 1u);
    EXPECT_FALSE(filas[0]["ok"].get<bool>());
    const std::string error = filas[0]["error"].get<std::string>();
    EXPECT_EQ(error, "not an SQLite database: Mis notas.txt does not start with the SQLite header");
    EXPECT_TRUE(json(vasmir::biblioteca_bloqueante(*estado)).empty());
}

TEST_F(Comandos, ImportFromBytesUsesItsOwnTemporaryAndLeavesNone) {
    // Names an earlier process may have left, as links to a file of the user's: passed over, never written
    // through.
    testkit::write_file(tmp.file("ajeno"), "ajeno");
    for (int n = 0; n < 64; ++n) {
        fs::create_symlink(tmp.file("ajeno"),
                           en_datos(".import-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".qorv"));
    }
    auto sin_temporales = [&] {
        for (const std::string& n : pruebas::nombres(datos()))
            EXPECT_FALSE(n.starts_with(".import-")) << n;
    };

    const Json vacio = json(vasmir::importar_bytes_bloqueante(*estado, "vacío.qorv", {}));
    ASSERT_EQ(vacio.size(), 1u);
    EXPECT_EQ(vacio[0]["nombre"], "vacío.qorv");
    EXPECT_FALSE(vacio[0]["ok"].get<bool>());
    EXPECT_TRUE(vacio[0]["error"].is_string());
    EXPECT_EQ(testkit::read_file(tmp.file("ajeno")), "ajeno");

    const std::string id = importar_copia("bytes");
    EXPECT_TRUE(fs::exists(en_datos("ficheros/" + id + ".qorv")));
    EXPECT_FALSE(json(vasmir::biblioteca_bloqueante(*estado))[0].contains("ruta"));
    EXPECT_EQ(testkit::read_file(tmp.file("ajeno")), "ajeno");
    for (const auto& e : fs::directory_iterator(datos())) {
        if (e.path().filename().string().starts_with(".import-"))
            fs::remove(e.path());  // the links not used by this process's calls
    }
    importar_copia("otro");
    sin_temporales();
}

TEST_F(Comandos, RemovingACopiedAndAnInPlaceEntry) {
    const std::string copiada = importar_copia("copiada");
    const std::string ruta = doc("Tesis.qorv", "en-sitio");
    const std::string en_sitio = importar({ruta})[0]["entrada"]["id"].get<std::string>();
    for (const std::string& id : {copiada, en_sitio})
        EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, "{}")), "null");
    const std::string notas_copia = en_datos("ficheros/" + copiada + ".qorva.json");
    const std::string notas_en_sitio = tmp.file("docs/Tesis.qorva.json");
    ASSERT_TRUE(fs::exists(notas_copia));
    ASSERT_TRUE(fs::exists(notas_en_sitio));
    vasmir::guardar_coleccion_bloqueante(*estado, {"c", "C", {"x"}});
    const std::string antes_colecciones = json_de(vasmir::colecciones_bloqueante(*estado));

    EXPECT_EQ(json_de(vasmir::quitar_bloqueante(*estado, copiada)), "null");
    EXPECT_FALSE(fs::exists(en_datos("ficheros/" + copiada + ".qorv")));
    EXPECT_FALSE(fs::exists(notas_copia));
    EXPECT_EQ(json_de(vasmir::quitar_bloqueante(*estado, en_sitio)), "null");
    EXPECT_TRUE(fs::exists(ruta));
    EXPECT_TRUE(fs::exists(notas_en_sitio));
    EXPECT_EQ(testkit::read_file(en_datos("biblioteca.json")), "[]");
    EXPECT_EQ(json_de(vasmir::colecciones_bloqueante(*estado)), antes_colecciones);

    // An id not in the library: no error, the file rewritten with the same entries.
    fs::remove(en_datos("biblioteca.json"));
    EXPECT_EQ(json_de(vasmir::quitar_bloqueante(*estado, "nadie")), "null");
    EXPECT_EQ(testkit::read_file(en_datos("biblioteca.json")), "[]");
}

TEST_F(Comandos, RememberingThePosition) {
    const std::string id = importar_copia("posicion");
    EXPECT_EQ(json_de(vasmir::recordar_posicion_bloqueante(*estado, id, 12)), "null");
    const Json entrada = json(vasmir::biblioteca_bloqueante(*estado))[0];
    EXPECT_EQ(entrada["ultimaUnidad"], 12);
    ASSERT_TRUE(entrada["abierto"].is_string());
    EXPECT_EQ(entrada["abierto"].get<std::string>().size(), 20u);
    EXPECT_NE(testkit::read_file(en_datos("biblioteca.json")).find("\"ultimaUnidad\": 12"), std::string::npos);

    const std::string antes = json_de(vasmir::biblioteca_bloqueante(*estado));
    EXPECT_EQ(json_de(vasmir::recordar_posicion_bloqueante(*estado, "nadie", -3)), "null");
    EXPECT_EQ(json_de(vasmir::biblioteca_bloqueante(*estado)), antes);
}

TEST_F(Comandos, CollectionsKeepTheirOrderAndASavedOneMovesLast) {
    EXPECT_EQ(json_de(vasmir::colecciones_bloqueante(*estado)), "[]");
    for (const char* id : {"1", "2", "3"})
        EXPECT_EQ(json_de(vasmir::guardar_coleccion_bloqueante(*estado, {id, std::string("C") + id, {"b", "a"}})),
                  "null");
    EXPECT_EQ(json_de(vasmir::guardar_coleccion_bloqueante(*estado, {"1", "Nueva", {"sin-entrada", "sin-entrada"}})),
              "null");
    const std::string esperado = R"([{"id":"2","nombre":"C2","items":["b","a"]},)"
                                 R"({"id":"3","nombre":"C3","items":["b","a"]},)"
                                 R"({"id":"1","nombre":"Nueva","items":["sin-entrada","sin-entrada"]}])";
    EXPECT_EQ(json_de(vasmir::colecciones_bloqueante(*estado)), esperado);
    const std::string fichero = testkit::read_file(en_datos("colecciones.json"));
    EXPECT_EQ(Json::parse(fichero).dump(), esperado);
    EXPECT_NE(fichero.find("\n  {\n    \"id\": \"2\","), std::string::npos) << fichero;

    fs::remove(en_datos("colecciones.json"));
    EXPECT_EQ(json_de(vasmir::borrar_coleccion_bloqueante(*estado, "nadie")), "null");
    EXPECT_EQ(testkit::read_file(en_datos("colecciones.json")), fichero);
    EXPECT_EQ(json_de(vasmir::borrar_coleccion_bloqueante(*estado, "3")), "null");
    EXPECT_EQ(Json::parse(testkit::read_file(en_datos("colecciones.json"))).size(), 2u);
}

// A document's notes come back byte for byte as they were saved, in any layout; notes that are not this
// document's (here not UTF-8) answer no text and are named as set aside.
TEST_F(Comandos, AnnotationsRoundTripByteForByte) {
    const std::string id = importar_copia("notas");
    EXPECT_EQ(json_de(vasmir::leer_anotaciones_bloqueante(*estado, id)), "null");
    const std::string bonita = pruebas::notas_de({"comillas \" y \\ y\n líneas ñ"});
    for (const std::string& texto : {bonita, Json::parse(bonita).dump(), pruebas::notas_de({}),
                                     std::string(" \n") + pruebas::notas_de({"\u00f1 \\u00f1"})}) {
        EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, texto)), "null");
        EXPECT_EQ(testkit::read_file(en_datos("ficheros/" + id + ".qorva.json")), texto);
        EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, id)), Json(texto));
    }
    testkit::write_file(en_datos("ficheros/" + id + ".qorva.json"), "{\"a\":\"\xff\"}");
    const Json r = json(vasmir::leer_anotaciones_bloqueante(*estado, id));
    EXPECT_TRUE(r["texto"].is_null()) << r.dump();
    EXPECT_EQ(r["apartadas"].size(), 1u);

    const std::vector<std::string> antes = pruebas::nombres(en_datos("ficheros"));
    EXPECT_EQ(error_de(vasmir::leer_anotaciones_bloqueante(*estado, "nadie")), kNoEsta);
    EXPECT_EQ(error_de(vasmir::guardar_anotaciones_bloqueante(*estado, "nadie", "{}")), kNoEsta);
    EXPECT_EQ(pruebas::nombres(en_datos("ficheros")), antes);
}

// Notes are read under the library lock, so only up to the most the program writes: a larger file answers
// no text, as one that cannot be read does, at once and for little memory, even a sparse one of 256 MiB; one of
// exactly that size is read whole.
TEST_F(Comandos, AnnotationsLargerThanTheProgramWritesReadAsNone) {
    const std::string id = importar_copia("notas");
    const std::string ruta = en_datos("ficheros/" + id + ".qorva.json");
    // A collection of this document padded with white space to `bytes`.
    const auto de_tamano = [&](std::uint64_t bytes) {
        testkit::write_file(ruta, pruebas::notas_de({"n"}));
        ASSERT_EQ(::truncate(ruta.c_str(), static_cast<off_t>(bytes)), 0);
        const int fd = ::open(ruta.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string hueco(std::uint64_t{1} << 20, ' ');
        for (std::uint64_t hecho = pruebas::notas_de({"n"}).size();
             bytes <= vasmir::kMaxAnotaciones + 1 && hecho < bytes;) {
            const std::size_t n = std::min<std::uint64_t>(hueco.size(), bytes - hecho);
            ASSERT_EQ(::pwrite(fd, hueco.data(), n, static_cast<off_t>(hecho)), static_cast<ssize_t>(n));
            hecho += n;
        }
        ::close(fd);
    };
    // Whether the answer holds no text (looked at without writing out what a wrong answer holds).
    const auto nulo = [&] {
        auto r = vasmir::leer_anotaciones_bloqueante(*estado, id);
        return r && (r->json().is_null() || (r->json().is_object() && r->json()["texto"].is_null()));
    };
    de_tamano(std::uint64_t{256} << 20);
    {
        const pruebas::PicoMemoria pico;
        EXPECT_TRUE(nulo());
        EXPECT_LT(pico.crecimiento(), 8LL << 20);
    }
    de_tamano(vasmir::kMaxAnotaciones + 1);
    EXPECT_TRUE(nulo());
    de_tamano(vasmir::kMaxAnotaciones);
    auto entero = vasmir::leer_anotaciones_bloqueante(*estado, id);
    ASSERT_TRUE(entero);
    EXPECT_EQ(entero->json()["texto"].get_ref<const std::string&>().size(), vasmir::kMaxAnotaciones);
}

// A notes file the program cannot take whole as this document's notes (another program's shape, this collection
// with its items under another key, torn, not UTF-8, larger than the program writes, a link, another
// document's notes at a name that is this entry's alone) is set aside at the opening, before anything is
// written: whole, beside where it was, under the name the answer gives, and named again at each opening. The
// next save writes the new notes at the name and sets nothing more aside. For notes in the library folder and
// beside a document kept in place.
TEST_F(Comandos, NotesNotThisDocumentsAreSetAsideAtTheOpening) {
    const std::string en_biblioteca = importar_copia("notas");
    const std::string junto = importar({doc("Tesis.qorv")})[0]["entrada"]["id"].get<std::string>();
    std::string grande(vasmir::kMaxAnotaciones + (std::size_t{4} << 20) / 10, ' ');
    grande.front() = '{';
    grande.back() = '}';
    const std::string propias = pruebas::notas_de({"una", "dos", "tres"});
    std::string otra_clave = propias;
    otra_clave.replace(otra_clave.find("\"items\""), 7, "\"cosas\"");
    const std::string de_otro = pruebas::notas_de({"ajena"}, std::string(64, 'b'));
    // This document's notes with another document's among them: taken as neither document's.
    Json mezcla = Json::parse(propias);
    mezcla["first"]["items"].push_back(Json::parse(de_otro)["first"]["items"][0]);
    const std::string secreto = tmp.file("secreto.txt");
    testkit::write_file(secreto, propias);
    struct Caso {
        std::string nombre;
        std::string bytes;  // written at the name, or the target of a link there when `enlace`
        bool enlace = false;
        bool de_otro_usuario = false;  // the file is given to another user
    };
    const std::vector<Caso> casos = {
        {"another program's JSON", R"({"programa":"otro","notas":[1,2,3]})"},
        {"the collection with its items under another key", otra_clave},
        {"items that are not notes", R"({"type":"AnnotationCollection","first":{"items":[1,2,3]}})"},
        {"torn", propias.substr(0, propias.size() / 2)},
        {"empty", ""},
        {"not UTF-8", "{\"nota\":\"caf\xe9\"}"},
        {"over the bound", grande},
        {"a link to notes", propias, true},
        {"this document's notes mixed with another's", mezcla.dump(2)},
        {"this document's notes in another user's file", propias, false, true},
    };
    const struct {
        std::string donde;
        std::string id;
        std::string ruta;
    } lugares[] = {
        {"in the library folder", en_biblioteca, en_datos("ficheros/" + en_biblioteca + ".qorva.json")},
        {"beside the document", junto, tmp.file("docs/Tesis.qorva.json")},
    };
    const std::string nuevas = pruebas::notas_de({"nueva"});
    for (const auto& l : lugares) {
        std::vector<Caso> todos = casos;
        // Another document's notes at a name that only this entry has are set aside like the rest (beside the
        // document they send this one to "anotaciones" instead: see the test of documents under one stem).
        if (l.ruta.starts_with(datos()))
            todos.push_back({"another document's notes", de_otro});
        for (const Caso& c : todos) {
            SCOPED_TRACE(l.donde + ": " + c.nombre);
            if (c.enlace)
                fs::create_symlink(secreto, l.ruta);
            else
                testkit::write_file(l.ruta, c.bytes);
            // Only a test run as root can give a file away.
            if (c.de_otro_usuario && ::geteuid() != 0) {
                fs::remove(l.ruta);
                continue;
            }
            if (c.de_otro_usuario) {
                ASSERT_EQ(::lchown(l.ruta.c_str(), 4242, 4242), 0);
            }
            const Json abierto = json(vasmir::leer_anotaciones_bloqueante(*estado, l.id));
            ASSERT_TRUE(abierto.is_object() && abierto["apartadas"].size() == 1) << abierto.dump().substr(0, 300);
            EXPECT_TRUE(abierto["texto"].is_null());
            const std::string apartadas = abierto["apartadas"][0].get<std::string>();
            EXPECT_TRUE(apartadas.starts_with(l.ruta + ".apartado-")) << apartadas;
            EXPECT_EQ(fs::is_symlink(apartadas), c.enlace);
            EXPECT_TRUE(testkit::read_file(apartadas) == c.bytes) << "the notes set aside are not whole";
            EXPECT_FALSE(fs::exists(fs::symlink_status(l.ruta)));

            EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, l.id, nuevas)), "null");
            EXPECT_EQ(testkit::read_file(l.ruta), nuevas);
            EXPECT_TRUE(testkit::read_file(apartadas) == c.bytes);
            // Named again at the next opening, with the notes saved since.
            const Json otra_vez = json(vasmir::leer_anotaciones_bloqueante(*estado, l.id));
            EXPECT_EQ(otra_vez, Json({{"texto", nuevas}, {"apartadas", {apartadas}}}));
            fs::remove(apartadas);
            fs::remove(l.ruta);
        }
    }
    EXPECT_EQ(testkit::read_file(secreto), propias);
}

// What a save finds at the name that it cannot take as this document's notes (it came after the opening) is
// set aside before the write, and the answer says where.
TEST_F(Comandos, ASaveSetsAsideWhatCameAfterTheOpening) {
    const std::string id = importar_copia("notas");
    const std::string ruta = en_datos("ficheros/" + id + ".qorva.json");
    EXPECT_EQ(json_de(vasmir::leer_anotaciones_bloqueante(*estado, id)), "null");
    testkit::write_file(ruta, "{\"programa\":\"otro\"}");
    const Json r = json(vasmir::guardar_anotaciones_bloqueante(*estado, id, pruebas::notas_de({"nueva"})));
    ASSERT_TRUE(r.is_object() && r.contains("apartadas")) << r.dump();
    EXPECT_EQ(testkit::read_file(r["apartadas"].get<std::string>()), "{\"programa\":\"otro\"}");
    EXPECT_EQ(testkit::read_file(ruta), pruebas::notas_de({"nueva"}));
}

// Every versioned read answers the version of what is stored (the SHA-256 of the file's bytes; none for no
// notes), and a save that names the version it replaces writes only over that one: a save based on any other
// (another view saved since, notes appeared where it read none, the same notes written otherwise, notes gone)
// is refused, writing nothing, and the view reads again. Notes set aside leave no version behind.
TEST_F(Comandos, ASaveReplacesOnlyTheVersionItRead) {
    const std::string id = importar_copia("notas");
    const std::string ruta = en_datos("ficheros/" + id + ".qorva.json");
    const auto leer = [&] { return json(vasmir::leer_anotaciones_bloqueante(*estado, id, true)); };
    const auto guardar = [&](const std::string& texto, const vasmir::VersionNotas& base) {
        return vasmir::guardar_anotaciones_bloqueante(*estado, id, texto, base);
    };
    const auto leidas = [](const Json& texto, const Json& version) {
        return Json({{"texto", texto}, {"version", version}, {"apartadas", Json::array()}});
    };
    const std::string uno = pruebas::notas_de({"uno"});
    const std::string dos = pruebas::notas_de({"uno", "dos"});
    const std::string tres = pruebas::notas_de({"tres"});
    const std::string v_uno = base::sha256_hex(uno);
    const std::string v_dos = base::sha256_hex(dos);

    EXPECT_EQ(leer(), leidas(nullptr, nullptr));
    EXPECT_EQ(json(guardar(uno, std::nullopt)), Json({{"version", v_uno}}));
    EXPECT_EQ(leer(), leidas(uno, v_uno));
    EXPECT_EQ(json(guardar(dos, v_uno)), Json({{"version", v_dos}}));
    EXPECT_EQ(leer(), leidas(dos, v_dos));

    struct Caso {
        std::string nombre;
        std::function<void()> antes;  // what another view did since the reading
        vasmir::VersionNotas base;    // what this view read
    };
    const std::vector<Caso> casos = {
        {"a version saved over since", [&] { testkit::write_file(ruta, dos); }, v_uno},
        {"none read, notes saved since", [&] { testkit::write_file(ruta, dos); }, std::nullopt},
        {"the same notes written otherwise", [&] { testkit::write_file(ruta, Json::parse(dos).dump()); }, v_dos},
        {"notes read, gone since", [&] { fs::remove(ruta); }, v_dos},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        c.antes();
        const bool habia = fs::exists(ruta);
        const std::string antes = habia ? testkit::read_file(ruta) : std::string();
        EXPECT_EQ(error_de(guardar(tres, c.base)), vasmir::kNotasCambiadas);
        ASSERT_EQ(fs::exists(ruta), habia);
        if (habia) {
            EXPECT_EQ(testkit::read_file(ruta), antes);
        }
    }
    EXPECT_EQ(pruebas::nombres(en_datos("ficheros")), (std::vector<std::string>{id + ".qorv"}));

    // Another program's file, set aside at the reading: no version; a save based on none writes.
    testkit::write_file(ruta, "{\"programa\":\"otro\"}");
    const Json abierto = leer();
    EXPECT_TRUE(abierto["texto"].is_null() && abierto["version"].is_null()) << abierto.dump();
    EXPECT_EQ(abierto["apartadas"].size(), 1u);
    EXPECT_EQ(json(guardar(tres, std::nullopt)), Json({{"version", base::sha256_hex(tres)}}));
    // Set aside at the save: refused when the save named notes, and what stood there is set aside all the same.
    testkit::write_file(ruta, "{\"programa\":\"otro\"}");
    EXPECT_EQ(error_de(guardar(uno, base::sha256_hex(tres))), vasmir::kNotasCambiadas);
    EXPECT_FALSE(fs::exists(ruta));
    const Json r = json(guardar(uno, std::nullopt));
    EXPECT_EQ(r["version"], v_uno);
    EXPECT_EQ(testkit::read_file(ruta), uno);
    // A save that names no version replaces what is there, as it always did.
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, dos)), "null");
    EXPECT_EQ(testkit::read_file(ruta), dos);
}

// A notes collection is stored only when every item names this document: one naming none ("qorv:") while the
// document has a fingerprint, one naming another document, this document's mixed with those, an item naming
// nothing at all, are refused with nothing written, with or without a version. A document with no fingerprint
// takes notes that name none. A text that is not a collection is stored as it came.
TEST_F(Comandos, NotesThatDoNotNameTheDocumentAreRefused) {
    const std::string id = importar_copia("notas");
    const std::string sin_huella = importar_copia("sin huella");
    for (vasmir::Entrada& e : vasmir::tomar(estado->biblioteca, "biblioteca")->entradas)
        if (e.id == sin_huella)
            e.source_sha256.clear();
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const auto con_item = [](const std::string& notas, const Json& item) {
        Json c = Json::parse(notas);
        c["first"]["items"].push_back(item);
        return c.dump();
    };
    const Json de_b = Json::parse(pruebas::notas_de({"ajena"}, b))["first"]["items"][0];
    const Json sin_fuente = {{"type", "Annotation"}, {"target", {{"selector", Json::array()}}}};
    struct Caso {
        std::string nombre;
        std::string id;
        std::string texto;
        bool se_guarda;
    };
    const std::vector<Caso> casos = {
        {"this document's", id, pruebas::notas_de({"mía"}, a), true},
        {"no notes", id, pruebas::notas_de({}, a), true},
        {"not a collection", id, "{\"programa\":\"otro\"}", true},
        {"not JSON", id, "nuevo", true},
        {"naming no document", id, pruebas::notas_de({"de nadie"}, ""), false},
        {"another document's", id, pruebas::notas_de({"ajena"}, b), false},
        {"this document's with one naming none", id,
         con_item(pruebas::notas_de({"mía"}, a), Json::parse(pruebas::notas_de({"x"}, ""))["first"]["items"][0]),
         false},
        {"this document's with another's", id, con_item(pruebas::notas_de({"mía"}, a), de_b), false},
        {"an item with no source", id, con_item(pruebas::notas_de({"mía"}, a), sin_fuente), false},
        {"no fingerprint: naming no document", sin_huella, pruebas::notas_de({"de nadie"}, ""), true},
        {"no fingerprint: naming a document", sin_huella, pruebas::notas_de({"mía"}, a), false},
    };
    for (const Caso& c : casos) {
        for (const bool con_version : {false, true}) {
            SCOPED_TRACE(c.nombre + (con_version ? " (with a version)" : ""));
            const std::string ruta = en_datos("ficheros/" + c.id + ".qorva.json");
            fs::remove(ruta);
            const std::optional<vasmir::VersionNotas> base =
                con_version ? std::optional<vasmir::VersionNotas>(vasmir::VersionNotas()) : std::nullopt;
            const auto r = vasmir::guardar_anotaciones_bloqueante(*estado, c.id, c.texto, base);
            if (c.se_guarda) {
                EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
                EXPECT_EQ(testkit::read_file(ruta), c.texto);
            } else {
                EXPECT_EQ(error_de(r), vasmir::kNotasDeOtro);
                EXPECT_FALSE(fs::exists(ruta));
            }
        }
    }
}

// Documents kept in place in one folder under one stem ("t.qorv", "t.qorv.gz" and "t.db", three different
// documents) each keep their own notes: the first to save takes "t.qorva.json", the others, finding another
// document's notes there, keep theirs in the data folder's "anotaciones"; nothing is written over. The plain
// and gzip forms of one document still share one file.
TEST_F(Comandos, DocumentsUnderOneStemKeepTheirOwnNotes) {
    auto con_huella = [&](const std::string& nombre, char huella, const std::string& id) {
        pruebas::Doc d = con_id(id);
        d.source_sha256 = std::string(64, huella);
        std::string bytes = pruebas::bytes_documento(d);
        if (nombre.ends_with(".gz"))
            bytes = testkit::gzip(bytes);
        testkit::write_file(tmp.file("docs/" + nombre), bytes);
        const Json filas = importar({tmp.file("docs/" + nombre)});
        EXPECT_TRUE(filas[0]["ok"].get<bool>()) << filas.dump();
        return filas[0]["entrada"]["id"].get<std::string>();
    };
    const std::string plano = con_huella("t.qorv", 'a', "t");
    const std::string gzip = con_huella("t.qorv.gz", 'b', "tgz");
    const std::string db = con_huella("t.db", 'c', "tdb");
    const std::string misma_gz = con_huella("u.qorv.gz", 'a', "u");
    const std::string misma = con_huella("u.qorv", 'a', "u");

    const struct {
        std::string id;
        char huella;
        std::vector<std::string> notas;
    } docs[] = {{plano, 'a', {"uno", "dos", "tres"}}, {gzip, 'b', {"del gz"}}, {db, 'c', {"de la base"}}};
    // Notes that name no document would go with whichever of them read the shared name next: refused, and
    // nothing is written.
    for (const auto& d : docs) {
        EXPECT_EQ(error_de(vasmir::guardar_anotaciones_bloqueante(*estado, d.id, pruebas::notas_de(d.notas, ""))),
                  vasmir::kNotasDeOtro);
        EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, d.id, true)),
                  Json({{"texto", nullptr}, {"version", nullptr}, {"apartadas", Json::array()}}));
    }
    EXPECT_FALSE(fs::exists(tmp.file("docs/t.qorva.json")));
    for (const auto& d : docs) {
        EXPECT_EQ(json_de(vasmir::leer_anotaciones_bloqueante(*estado, d.id)), "null");
        EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(
                      *estado, d.id, pruebas::notas_de(d.notas, std::string(64, d.huella)))),
                  "null");
    }
    EXPECT_EQ(testkit::read_file(tmp.file("docs/t.qorva.json")), pruebas::notas_de({"uno", "dos", "tres"}));
    for (const auto& d : docs) {
        SCOPED_TRACE(std::string(1, d.huella));
        EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, d.id)),
                  Json(pruebas::notas_de(d.notas, std::string(64, d.huella))));
        if (d.id != plano) {
            EXPECT_EQ(testkit::read_file(en_datos("anotaciones/" + d.id + ".qorva.json")),
                      pruebas::notas_de(d.notas, std::string(64, d.huella)));
        }
    }
    // Saved again, each where it was.
    EXPECT_EQ(
        json_de(vasmir::guardar_anotaciones_bloqueante(*estado, gzip, pruebas::notas_de({}, std::string(64, 'b')))),
        "null");
    EXPECT_EQ(testkit::read_file(tmp.file("docs/t.qorva.json")), pruebas::notas_de({"uno", "dos", "tres"}));
    // The first with no notes left: a file that names no document does not take the others' place.
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, plano, pruebas::notas_de({}))), "null");
    EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, db)),
              Json(pruebas::notas_de({"de la base"}, std::string(64, 'c'))));

    // One document, plain and gzip: one file beside them.
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, misma_gz, pruebas::notas_de({"compartida"}))),
              "null");
    EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, misma)), Json(pruebas::notas_de({"compartida"})));
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")),
              (std::vector<std::string>{"t.db", "t.qorv", "t.qorv.gz", "t.qorva.json", "u.qorv", "u.qorv.gz",
                                        "u.qorva.json"}));
}

TEST_F(Comandos, AnnotationsBesideTheDocumentOrInTheDataFolder) {
    const std::string id = importar({doc("Tesis.qorv")})[0]["entrada"]["id"].get<std::string>();
    // A file of the user's with the library's fixed temporary name stays as it is.
    testkit::write_file(tmp.file("docs/Tesis.qorva.json.tmp"), "mío");
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, pruebas::notas_de({"junto"}))), "null");
    EXPECT_EQ(testkit::read_file(tmp.file("docs/Tesis.qorva.json")), pruebas::notas_de({"junto"}));
    EXPECT_EQ(testkit::read_file(tmp.file("docs/Tesis.qorva.json.tmp")), "mío");
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")),
              (std::vector<std::string>{"Tesis.qorv", "Tesis.qorva.json", "Tesis.qorva.json.tmp"}));

    // A folder that takes no new file (the probe's name is taken, which counts the same) and holds no
    // annotation file: the data folder's "anotaciones".
    fs::create_directories(tmp.file("otra"));
    fs::copy_file(tmp.file("docs/Tesis.qorv"), tmp.file("otra/Otra.qorv"));
    vasmir::tomar(estado->biblioteca, "biblioteca")->entradas[0].ruta = tmp.file("otra/Otra.qorv");
    testkit::write_file(tmp.file("otra/.vasmir-" + std::to_string(::getpid())), "");
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, pruebas::notas_de({"aparte"}))), "null");
    EXPECT_EQ(testkit::read_file(en_datos("anotaciones/" + id + ".qorva.json")), pruebas::notas_de({"aparte"}));
    EXPECT_FALSE(fs::exists(tmp.file("otra/Otra.qorva.json")));
    EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, id)), Json(pruebas::notas_de({"aparte"})));
}

// Another program's file at the notes name beside a document in a folder that takes no writes (its file system
// read-only: permission bits do not hold back a test run as root) can be neither set aside nor written over:
// it stays untouched and named, and the document's notes live in the data folder's "anotaciones", read and
// saved as with nothing at that name. A setting aside that fails otherwise (here a name too long for the
// folder) says that it was the setting aside that failed, and of which file.
TEST_F(Comandos, AForeignFileInAReadOnlyFolderIsLeftAndNamed) {
    testkit::SmallTmpfs carpeta(tmp.file("ro"), "size=1m");
    if (!carpeta.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const std::string documento = carpeta.path() + "/t.qorv";
    pruebas::escribir_documento(documento, con_id("t"));
    const std::string ajeno = carpeta.path() + "/t.qorva.json";
    testkit::write_file(ajeno, "{\"programa\":\"otro\"}");
    const std::string id = importar({documento})[0]["entrada"]["id"].get<std::string>();
    ASSERT_EQ(::mount("tmpfs", carpeta.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);

    const std::string notas = pruebas::notas_de({"en la biblioteca"});
    const std::string version = base::sha256_hex(notas);
    EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, id, true)),
              Json({{"texto", nullptr}, {"version", nullptr}, {"apartadas", Json::array()}, {"ajeno", ajeno}}));
    EXPECT_EQ(json(vasmir::guardar_anotaciones_bloqueante(*estado, id, notas, vasmir::VersionNotas())),
              Json({{"version", version}}));
    EXPECT_EQ(testkit::read_file(en_datos("anotaciones/" + id + ".qorva.json")), notas);
    EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, id, true)),
              Json({{"texto", notas}, {"version", version}, {"apartadas", Json::array()}, {"ajeno", ajeno}}));
    EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, id)), Json(notas));
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, notas)), "null");
    EXPECT_EQ(testkit::read_file(ajeno), "{\"programa\":\"otro\"}");
    EXPECT_EQ(pruebas::nombres(carpeta.path()), (std::vector<std::string>{"t.qorv", "t.qorva.json"}));
    ASSERT_EQ(::mount("tmpfs", carpeta.path().c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);

    // A stem as long as a name can be with the notes' ending: the name set aside would be longer.
    const std::string tallo(NAME_MAX - std::string(".qorva.json").size(), 'n');
    const std::string largo = tmp.file("docs/" + tallo + ".qorv");
    pruebas::escribir_documento(largo, con_id("largo"));
    const std::string otro = importar({largo})[0]["entrada"]["id"].get<std::string>();
    const std::string ruta = tmp.file("docs/" + tallo + ".qorva.json");
    testkit::write_file(ruta, "{\"programa\":\"otro\"}");
    const std::string fallo = "No se pudo apartar " + ruta + ": File name too long (os error 36)";
    EXPECT_EQ(error_de(vasmir::leer_anotaciones_bloqueante(*estado, otro, true)), fallo);
    EXPECT_EQ(error_de(vasmir::guardar_anotaciones_bloqueante(*estado, otro, notas)), fallo);
    EXPECT_EQ(testkit::read_file(ruta), "{\"programa\":\"otro\"}");
}

// Whether the file at `ruta` was opened or read while `hacer` ran (seen by inotify, which also sees an open
// that fails its checks afterwards).
bool tocado_durante(const std::string& ruta, const std::function<void()>& hacer) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(::inotify_add_watch(fd, ruta.c_str(), IN_OPEN | IN_ACCESS), 0);
    hacer();
    alignas(inotify_event) char eventos[4096];
    const ssize_t n = ::read(fd, eventos, sizeof eventos);
    ::close(fd);
    return n > 0;
}

// An annotation file beside a document that is a symbolic link (or anything but a regular file) reads as no
// annotations and is set aside, and what it points at is never opened: a folder the user downloaded cannot
// hand another file of theirs to the page. A save sets the link aside, and leaves its target whole.
TEST_F(Comandos, AnnotationFileThatIsALinkIsNeverFollowed) {
    const std::string id = importar({doc("Tesis.qorv")})[0]["entrada"]["id"].get<std::string>();
    const std::string anotaciones = tmp.file("docs/Tesis.qorva.json");
    const std::string secreto = tmp.file("secreto.txt");
    testkit::write_file(secreto, pruebas::notas_de({"privada"}));
    fs::create_directories(tmp.file("carpeta"));
    struct Caso {
        const char* nombre;
        std::function<void()> poner;  // makes what stands at the annotation path
    };
    const std::vector<Caso> casos = {
        {"link to a file", [&] { fs::create_symlink(secreto, anotaciones); }},
        {"relative link", [&] { fs::create_symlink("../secreto.txt", anotaciones); }},
        {"link to a link",
         [&] {
             fs::create_symlink(secreto, tmp.file("enlace"));
             fs::create_symlink(tmp.file("enlace"), anotaciones);
         }},
        {"link to a folder", [&] { fs::create_symlink(tmp.file("carpeta"), anotaciones); }},
        {"dangling link", [&] { fs::create_symlink(tmp.file("no-existe"), anotaciones); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(anotaciones.c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directory(anotaciones); }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        fs::remove(tmp.file("enlace"));
        fs::remove(anotaciones);
        c.poner();
        std::string respuesta;
        const bool tocado =
            tocado_durante(secreto, [&] { respuesta = json_de(vasmir::leer_anotaciones_bloqueante(*estado, id)); });
        EXPECT_TRUE(Json::parse(respuesta)["texto"].is_null()) << respuesta;
        EXPECT_FALSE(tocado) << "the link's target was opened";
        EXPECT_FALSE(fs::exists(fs::symlink_status(anotaciones))) << "not set aside";
    }

    // The same text as a regular file of its own is read; a save over a link sets the link aside and leaves
    // the target whole.
    for (const auto& e : fs::directory_iterator(tmp.file("docs")))
        if (e.path().filename().string().starts_with("Tesis.qorva.json.apartado-"))
            fs::remove_all(e.path());
    testkit::write_file(anotaciones, testkit::read_file(secreto));
    EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, id)), Json(pruebas::notas_de({"privada"})));
    fs::remove(anotaciones);
    fs::create_symlink(secreto, anotaciones);
    const Json r = json(vasmir::guardar_anotaciones_bloqueante(*estado, id, "nuevo"));
    EXPECT_TRUE(fs::is_symlink(r["apartadas"].get<std::string>())) << r.dump();
    EXPECT_FALSE(fs::is_symlink(anotaciones));
    EXPECT_EQ(testkit::read_file(anotaciones), "nuevo");
    EXPECT_EQ(testkit::read_file(secreto), pruebas::notas_de({"privada"}));
}

// The writes go only to a path the save dialog granted, once per grant.
TEST_F(Comandos, WritingNeedsAGrantUsedOnce) {
    const std::string destino = tmp.file("fuera/notas.md");
    fs::create_directories(tmp.file("fuera"));
    EXPECT_EQ(error_de(vasmir::escribir_fichero_bloqueante(*estado, destino, bytes("uno"))), kSinConcesion);
    EXPECT_FALSE(fs::exists(destino));

    vasmir::conceder_ruta_guardar(*estado, destino);
    EXPECT_EQ(error_de(vasmir::escribir_fichero_bloqueante(*estado, destino + "x", bytes("uno"))), kSinConcesion);
    EXPECT_EQ(json_de(vasmir::escribir_fichero_bloqueante(*estado, destino, bytes("uno"))), "null");
    EXPECT_EQ(testkit::read_file(destino), "uno");
    EXPECT_EQ(error_de(vasmir::escribir_fichero_bloqueante(*estado, destino, bytes("dos"))), kSinConcesion);
    EXPECT_EQ(testkit::read_file(destino), "uno");

    // A new file gets a plain create's mode; a replaced one keeps its own. An empty `datos` empties it.
    const mode_t mascara = ::umask(022);
    ::umask(mascara);
    struct stat st {};
    ASSERT_EQ(::stat(destino.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mascara);
    ::chmod(destino.c_str(), 0604);
    vasmir::conceder_ruta_guardar(*estado, destino);
    EXPECT_EQ(json_de(vasmir::escribir_fichero_bloqueante(*estado, destino, {})), "null");
    EXPECT_EQ(testkit::read_file(destino), "");
    ASSERT_EQ(::stat(destino.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(pruebas::nombres(tmp.file("fuera")), std::vector<std::string>{"notas.md"});

    // A granted path that cannot be written: the folder named with the OS error, and the grant is used up all
    // the same.
    const std::string sin_carpeta = tmp.file("no-existe/notas.md");
    vasmir::conceder_ruta_guardar(*estado, sin_carpeta);
    EXPECT_EQ(error_de(vasmir::escribir_fichero_bloqueante(*estado, sin_carpeta, bytes("x"))),
              "La carpeta " + tmp.file("no-existe") + " no existe: No such file or directory (os error 2)");
    EXPECT_EQ(error_de(vasmir::escribir_fichero_bloqueante(*estado, sin_carpeta, bytes("x"))), kSinConcesion);
}

// Only a regular file (or a link, which the new file replaces) is swapped for the written one: a FIFO or a
// device node at the chosen path stays, and so does a folder.
TEST_F(Comandos, OnlyAFileOrALinkIsReplaced) {
    const std::string fifo = tmp.file("tubo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string carpeta = tmp.file("carpeta");
    fs::create_directories(carpeta);
    const std::string enlace = tmp.file("enlace");
    testkit::write_file(tmp.file("apuntado"), "apuntado");
    fs::create_symlink(tmp.file("apuntado"), enlace);
    for (const std::string& r : {fifo, carpeta, enlace})
        vasmir::conceder_ruta_guardar(*estado, r);

    EXPECT_EQ(error_de(vasmir::escribir_fichero_bloqueante(*estado, fifo, bytes("x"))),
              "Invalid argument (os error 22)");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(error_de(vasmir::escribir_fichero_bloqueante(*estado, carpeta, bytes("x"))),
              "Is a directory (os error 21)");
    EXPECT_EQ(json_de(vasmir::escribir_fichero_bloqueante(*estado, enlace, bytes("nuevo"))), "null");
    EXPECT_FALSE(fs::is_symlink(enlace));
    EXPECT_EQ(testkit::read_file(enlace), "nuevo");
    EXPECT_EQ(testkit::read_file(tmp.file("apuntado")), "apuntado");
    for (const std::string& n : pruebas::nombres(tmp.path()))
        EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

TEST_F(Comandos, CopyingALibraryDocument) {
    const std::string id = importar_copia("copia");
    const std::string destino = tmp.file("fuera.qorv");
    testkit::write_file(destino, "viejo");

    EXPECT_EQ(error_de(vasmir::copiar_fichero_bloqueante(*estado, id, destino)), kSinConcesion);
    vasmir::conceder_ruta_guardar(*estado, destino);
    // An unknown id answers first and keeps the grant.
    EXPECT_EQ(error_de(vasmir::copiar_fichero_bloqueante(*estado, "nadie", destino)), kNoEsta);
    EXPECT_EQ(testkit::read_file(destino), "viejo");
    EXPECT_EQ(json_de(vasmir::copiar_fichero_bloqueante(*estado, id, destino)), "null");
    EXPECT_EQ(testkit::read_file(destino), testkit::read_file(en_datos("ficheros/" + id + ".qorv")));
    EXPECT_EQ(error_de(vasmir::copiar_fichero_bloqueante(*estado, id, destino)), kSinConcesion);

    // The library's file gone: the file named, the old copy whole, no temporary left.
    fs::remove(en_datos("ficheros/" + id + ".qorv"));
    testkit::write_file(destino, "viejo");
    vasmir::conceder_ruta_guardar(*estado, destino);
    EXPECT_EQ(error_de(vasmir::copiar_fichero_bloqueante(*estado, id, destino)),
              "No encuentro el fichero: " + en_datos("ficheros/" + id + ".qorv"));
    EXPECT_EQ(testkit::read_file(destino), "viejo");
    for (const std::string& n : pruebas::nombres(tmp.path()))
        EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

// A write that fails part-way (the file-size limit of a child process) leaves the old file whole and no
// temporary behind.
TEST_F(Comandos, AWriteFailingPartWayLeavesTheOldFileWhole) {
    fs::create_directories(tmp.file("fuera"));
    const std::string destino = tmp.file("fuera/grande.bin");
    testkit::write_file(destino, "viejo");
    const std::string id = importar_copia("limite");
    const std::string copia = tmp.file("fuera/copia.qorv");
    testkit::write_file(copia, "viejo");
    vasmir::conceder_ruta_guardar(*estado, destino);
    vasmir::conceder_ruta_guardar(*estado, copia);

    const pid_t hijo = ::fork();
    ASSERT_GE(hijo, 0);
    if (hijo == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limite{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limite);
        auto escrito = vasmir::escribir_fichero_bloqueante(*estado, destino, std::vector<std::uint8_t>(65536, 'x'));
        auto copiado = vasmir::copiar_fichero_bloqueante(*estado, id, copia);
        const bool ok = !escrito && escrito.error() == "File too large (os error 27)" && !copiado &&
                        copiado.error() == "File too large (os error 27)";
        std::_Exit(ok ? 0 : 1);
    }
    int estado_hijo = 0;
    ASSERT_EQ(::waitpid(hijo, &estado_hijo, 0), hijo);
    ASSERT_TRUE(WIFEXITED(estado_hijo));
    EXPECT_EQ(WEXITSTATUS(estado_hijo), 0);
    EXPECT_EQ(testkit::read_file(destino), "viejo");
    EXPECT_EQ(testkit::read_file(copia), "viejo");
    EXPECT_EQ(pruebas::nombres(tmp.file("fuera")), (std::vector<std::string>{"copia.qorv", "grande.bin"}));
}

// Fills the file system of `carpeta` up to its last byte with a file named "relleno".
void llenar(const std::string& carpeta) {
    const int fd = ::open((carpeta + "/relleno").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string trozo(65536, 'x');
    while (base::write_all(fd, trozo) == 0) {
    }
    ::close(fd);
}

// A full folder is named in the error with the space it really has: the data folder when the record of an
// export's temporary cannot be written there although the export goes to a folder with room, and the
// chosen folder when the file itself does not fit (its partial temporary gone before the space is read).
TEST_F(Comandos, AFullFolderIsNamedWithItsFreeSpace) {
    estado.reset();
    testkit::SmallTmpfs datos_chicos(datos(), "size=1m");
    testkit::SmallTmpfs fuera_chica(tmp.file("fuera-chica"), "size=1m");
    if (!datos_chicos.mounted() || !fuera_chica.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    estado = arrancar();
    const std::string id = importar({doc("Tesis.qorv")})[0]["entrada"]["id"].get<std::string>();
    const std::string registros = en_datos("temporales");
    fs::create_directories(registros);
    fs::create_directories(tmp.file("fuera"));

    struct Caso {
        std::string nombre;
        std::string destino;  // granted before the call ("" for none)
        std::function<vasmir::Resultado()> orden;
    };
    const std::vector<Caso> casos = {
        {"escribir_fichero", tmp.file("fuera/notas.md"),
         [&] { return vasmir::escribir_fichero_bloqueante(*estado, tmp.file("fuera/notas.md"), bytes("notas")); }},
        {"copiar_fichero", tmp.file("fuera/copia.qorv"),
         [&] { return vasmir::copiar_fichero_bloqueante(*estado, id, tmp.file("fuera/copia.qorv")); }},
        {"guardar_anotaciones junto al documento", "",
         [&] { return vasmir::guardar_anotaciones_bloqueante(*estado, id, "notas"); }},
    };
    llenar(datos());
    const std::string lleno_datos =
        fmt::format("No hay espacio suficiente en {} ({} bytes disponibles): No space left on device (os error 28)",
                    registros, testkit::free_bytes(registros));
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        if (!c.destino.empty())
            vasmir::conceder_ruta_guardar(*estado, c.destino);
        EXPECT_EQ(error_de(c.orden()), lleno_datos);
    }
    EXPECT_TRUE(pruebas::nombres(tmp.file("fuera")).empty());
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), std::vector<std::string>{"Tesis.qorv"});

    // With room in the data folder, an export larger than the chosen folder.
    fs::remove(en_datos("relleno"));
    const std::string grande = tmp.file("fuera-chica/grande.bin");
    vasmir::conceder_ruta_guardar(*estado, grande);
    const std::string error =
        error_de(vasmir::escribir_fichero_bloqueante(*estado, grande, std::vector<std::uint8_t>(2 << 20, 'x')));
    EXPECT_EQ(error, fmt::format("No hay espacio suficiente en {} ({} bytes disponibles): No space left on device "
                                 "(os error 28)",
                                 fuera_chica.path(), testkit::free_bytes(fuera_chica.path())));
    EXPECT_EQ(testkit::free_bytes(fuera_chica.path()), 1U << 20);
    EXPECT_TRUE(pruebas::nombres(fuera_chica.path()).empty());
    estado.reset();
}

class Guardados : public Comandos {
protected:
    ~Guardados() override { base::test_control::set(nullptr); }

    // The disk is full for the two library files.
    static void disco_lleno(bool si) {
        if (si)
            base::test_control::set_at(base::test_control::Point::write, [](std::string_view destino) {
                return destino.ends_with(".json") ? ENOSPC : 0;
            });
        else
            base::test_control::set(nullptr);
    }

    // The library and the collections as the commands answer them, and as the files hold them.
    std::pair<Json, Json> en_memoria() {
        return {json(vasmir::biblioteca_bloqueante(*estado)), json(vasmir::colecciones_bloqueante(*estado))};
    }
    std::pair<Json, Json> en_disco() {
        Json entradas = Json::array(), colecciones = Json::array();
        const auto leidas = vasmir::leer_entradas(testkit::read_file(en_datos("biblioteca.json")));
        const auto leidos = vasmir::leer_colecciones(testkit::read_file(en_datos("colecciones.json")));
        EXPECT_TRUE(leidas && leidos);
        for (const auto& e : leidas.value_or(std::vector<vasmir::Entrada>{}))
            entradas.push_back(vasmir::serializar_entrada(e));
        for (const auto& c : leidos.value_or(std::vector<vasmir::Coleccion>{}))
            colecciones.push_back(vasmir::serializar_coleccion(c));
        return {entradas, colecciones};
    }
};

// When its save fails, on a full disk or at the flush of the folder once the new text took the file's name,
// every command that saves answers the error (a full disk naming the data folder) and leaves the library and
// the collections in memory exactly as the files hold them, now and at the next start; once the fault is gone
// the same call does the whole work, and what it saved is what a restart reads.
TEST_F(Guardados, MemoryEqualsDiskWhenASaveFails) {
    const std::string en_sitio = importar({doc("a.qorv", "a")})[0]["entrada"]["id"].get<std::string>();
    std::string copiada = importar_copia("b");
    EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, copiada, "notas")), "null");
    vasmir::guardar_coleccion_bloqueante(*estado, {"c1", "Uno", {"x"}});
    vasmir::guardar_coleccion_bloqueante(*estado, {"c2", "Dos", {}});
    vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });

    struct Caso {
        std::string nombre;
        std::string fichero;  // the library file the command saves
        std::function<vasmir::Resultado()> orden;
    };
    int n = 0;  // each import a document of its own
    const std::vector<Caso> casos = {
        {"importar", "biblioteca.json",
         [&] {
             return vasmir::importar_bloqueante(
                 *estado, {doc(fmt::format("nuevo{}.qorv", n), "nuevo" + std::to_string(n))}, canal);
         }},
        {"importar_bytes", "biblioteca.json",
         [&] {
             return vasmir::importar_bytes_bloqueante(*estado, "c.qorv",
                                                      bytes(pruebas::bytes_documento(con_id("c" + std::to_string(n)))));
         }},
        {"guardar_coleccion nueva", "colecciones.json",
         [&] {
             return vasmir::guardar_coleccion_bloqueante(*estado, {"c3", "Tres", {}});
         }},
        {"guardar_coleccion renombrada", "colecciones.json",
         [&] {
             return vasmir::guardar_coleccion_bloqueante(*estado, {"c1", fmt::format("Renombrada {}", n), {"y"}});
         }},
        {"borrar_coleccion", "colecciones.json", [&] { return vasmir::borrar_coleccion_bloqueante(*estado, "c2"); }},
        {"recordar_posicion", "biblioteca.json",
         [&] { return vasmir::recordar_posicion_bloqueante(*estado, en_sitio, 7 + n); }},
        {"quitar", "biblioteca.json", [&] { return vasmir::quitar_bloqueante(*estado, copiada); }},
    };
    for (const bool lleno : {true, false}) {
        // The collection and the copy the first round removed are there again for the second (the copy's
        // document written anew, so its id may differ).
        if (!lleno) {
            vasmir::guardar_coleccion_bloqueante(*estado, {"c2", "Dos", {}});
            copiada = importar_copia("b");
            EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, copiada, "notas")), "null");
            n = 1;
        }
        for (const Caso& c : casos) {
            SCOPED_TRACE(c.nombre + (lleno ? ", a full disk" : ", the folder's flush after the rename"));
            const auto antes = en_memoria();
            const auto ficheros_antes = pruebas::nombres(en_datos("ficheros"));
            if (lleno)
                disco_lleno(true);
            else
                pruebas::sin_carpeta_tras_colocar(en_datos(c.fichero));
            const std::string fallo = pruebas::fallo_de(c.orden());
            disco_lleno(false);
            if (lleno) {
                EXPECT_TRUE(pruebas::lleno_en(fallo, datos()));
            } else {
                EXPECT_NE(fallo, "");
            }
            EXPECT_EQ(en_memoria(), antes);
            EXPECT_EQ(en_memoria(), en_disco());
            EXPECT_EQ(pruebas::nombres(en_datos("ficheros")), ficheros_antes);
            estado = arrancar();
            EXPECT_EQ(en_memoria(), antes) << "at the next start";

            EXPECT_EQ(pruebas::fallo_de(c.orden()), "");
            const auto despues = en_memoria();
            EXPECT_NE(despues, antes);
            EXPECT_EQ(despues, en_disco());
            estado = arrancar();
            EXPECT_EQ(en_memoria(), despues);
        }
    }
    // The removed copy's files went with the successful removal, and nothing temporary stayed.
    EXPECT_FALSE(fs::exists(en_datos("ficheros/" + copiada + ".qorv")));
    EXPECT_FALSE(fs::exists(en_datos("ficheros/" + copiada + ".qorva.json")));
    for (const std::string& n : pruebas::nombres(datos()))
        EXPECT_FALSE(n.ends_with(".tmp") || n.starts_with(".import-") || n.ends_with(vasmir::kSufijoAnterior)) << n;
}

// `quitar` stopped right after its save: the restarted library no longer names the entry, and every entry it
// names opens with its notes (the removed copy's files, now named by nothing, may stay).
TEST_F(Guardados, RemovalStoppedAfterItsSaveLeavesEveryEntryWhole) {
    const std::string quedan = importar_copia("a");
    const std::string va = importar_copia("b");
    for (const std::string& id : {quedan, va})
        EXPECT_EQ(json_de(vasmir::guardar_anotaciones_bloqueante(*estado, id, pruebas::notas_de({"notas " + id}))),
                  "null");
    EXPECT_TRUE(pruebas::detenido_en("quitar: guardado", [&] { (void)vasmir::quitar_bloqueante(*estado, va); }));
    estado = arrancar();
    const Json lista = json(vasmir::biblioteca_bloqueante(*estado));
    ASSERT_EQ(lista.size(), 1U);
    EXPECT_EQ(lista[0]["id"], quedan);
    EXPECT_TRUE(vasmir::obtener_documento(*estado, quedan).has_value());
    EXPECT_EQ(json(vasmir::leer_anotaciones_bloqueante(*estado, quedan)), Json(pruebas::notas_de({"notas " + quedan})));
}

}  // namespace
