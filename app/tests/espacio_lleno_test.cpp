// Every command that writes, run with the folder it writes to full (the data folder and the person's folder
// each on a small tmpfs of their own): the error names that folder and the room it really has, and nothing of
// the library's or the person's is lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "fixtures.hpp"
#include "qorv/reader.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/cuerpos_documento.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/registro_modelos.hpp"

namespace espacio_lleno {

namespace fs = std::filesystem;
using base::Json;

// The room left in a full folder: less than any of the writes below needs, more than nothing, so that a free
// space read while a partial file still takes some of it shows.
constexpr std::uint64_t kLibres = 16384;

// Fills the file system of `carpeta` until exactly `libres` bytes stay free: a file "relleno" grown until the
// disk refuses, then cut back by that much. True when the free space is then exactly that.
bool llenar_dejando(const std::string& carpeta, std::uint64_t libres) {
    const int fd = ::open((carpeta + "/relleno").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string trozo(65536, 'x');
    while (base::write_all(fd, trozo) == 0) {
    }
    struct stat st {};
    const bool cortado = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= libres &&
                         ::ftruncate(fd, st.st_size - static_cast<off_t>(libres)) == 0;
    ::close(fd);
    return cortado && testkit::free_bytes(carpeta) == libres;
}

// Every regular file under `raiz` with its bytes ("relleno" left out).
std::map<std::string, std::string> contenido(const std::string& raiz) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(raiz)) {
        if (e.is_regular_file() && e.path().filename() != "relleno")
            out[fs::relative(e.path(), raiz).string()] = testkit::read_file(e.path().string());
    }
    return out;
}

// The files added, removed or changed between two snapshots of `contenido`, by name.
std::vector<std::string> diferencias(const std::map<std::string, std::string>& antes,
                                     const std::map<std::string, std::string>& despues) {
    std::vector<std::string> out;
    for (const auto& [nombre, bytes] : antes) {
        auto it = despues.find(nombre);
        if (it == despues.end())
            out.push_back("-" + nombre);
        else if (it->second != bytes)
            out.push_back("~" + nombre);
    }
    for (const auto& [nombre, bytes] : despues) {
        if (!antes.contains(nombre))
            out.push_back("+" + nombre);
    }
    return out;
}

// A document whose first unit has a thumbnail of 30000 bytes: the document and its library entry (the thumbnail
// as a data URI) each take more than `kLibres`.
pruebas::Doc con_miniatura(const std::string& id) {
    pruebas::Doc d;
    d.id = id;
    d.miniatura_tipo = "image/png";
    d.miniatura_bytes = 30000;
    return d;
}

using pruebas::bytes;

// What one writing command is run as: its name, the folder it writes to (made full, read-only or gone), the
// folder its error names, and the command.
struct Caso {
    std::string nombre;
    std::string lleno;    // the folder made unfit
    std::string carpeta;  // the folder the error names
    std::function<vasmir::Resultado()> orden;
};

// A library with an entry kept in place (with its notes beside it), one copied into the library (with its
// notes) and two collections, documents still to import, and every command that writes, each as a `Caso`.
class Escrituras : public pruebas::ConDatos {
protected:
    // Mounts a small tmpfs on the data folder and on the person's folder when `montar`; false when that is
    // not allowed here.
    bool preparar(bool montar) {
        fs::create_directories(tmp.file("xdg"));
        fs::create_directories(datos());
        fs::create_directories(tmp.file("docs"));
        if (montar) {
            datos_fs.emplace(datos(), "size=4m");
            docs_fs.emplace(tmp.file("docs"), "size=4m");
            if (!datos_fs->mounted() || !docs_fs->mounted())
                return false;
        }
        estado = arrancar();
        // The model manager is made at its first use, in the data folder: made now, so that a re-vectorisation
        // run with that folder unfit reaches its own writes.
        EXPECT_TRUE(vasmir::gestor_modelos(*estado).has_value());
        return true;
    }

    // The library and the collections as the commands answer them.
    std::pair<std::string, std::string> en_memoria() {
        return {vasmir::biblioteca_bloqueante(*estado)->compacto(),
                vasmir::colecciones_bloqueante(*estado)->compacto()};
    }

    // Fills the library and gives every command that writes.
    std::vector<Caso> casos() {
        const std::string docs = tmp.file("docs");
        const std::string ficheros = en_datos("ficheros");
        const std::string informe = docs + "/Informe.qorv";
        pruebas::escribir_documento(informe, con_miniatura("informe"));
        auto fila = vasmir::importar_fichero(*estado, informe, "Informe.qorv", false);
        EXPECT_TRUE(fila.ok) << fila.error.value_or("");
        en_sitio = fila.entrada ? fila.entrada->id : std::string();
        const Json copiada_filas =
            Json::parse(vasmir::importar_bytes_bloqueante(*estado, "Copia.qorv",
                                                          bytes(pruebas::bytes_documento(con_miniatura("copia"))))
                            ->compacto());
        EXPECT_TRUE(copiada_filas[0]["ok"].get<bool>()) << copiada_filas.dump();
        copiada = copiada_filas[0]["entrada"]["id"].get<std::string>();
        for (const std::string& id : {en_sitio, copiada})
            EXPECT_TRUE(
                vasmir::guardar_anotaciones_bloqueante(*estado, id, pruebas::notas_de({"notas de " + id})).has_value());
        EXPECT_TRUE(fs::exists(docs + "/Informe.qorva.json"));
        vasmir::Coleccion grande{"grande", "Grande", {}};
        for (int i = 0; i < 400; ++i)
            grande.items.push_back(fmt::format("{:064}", i));
        EXPECT_TRUE(vasmir::guardar_coleccion_bloqueante(*estado, grande).has_value());
        EXPECT_TRUE(vasmir::guardar_coleccion_bloqueante(*estado, {"chica", "Chica", {"x"}}).has_value());

        // Documents still to import: one plain, one gzip-wrapped, one for a library that keeps copies, and bytes.
        nuevo = docs + "/Nuevo.qorv";
        pruebas::escribir_documento(nuevo, con_miniatura("nuevo"));
        gz = docs + "/Nuevo.qorv.gz";
        testkit::write_file(gz, testkit::gzip(pruebas::bytes_documento(con_miniatura("gz"))));
        otro = docs + "/Otro.qorv";
        pruebas::escribir_documento(otro, con_miniatura("otro"));
        entregados = bytes(pruebas::bytes_documento(con_miniatura("bytes")));
        notas = std::string(65536, 'n');

        const auto revectorizar = [this](const std::string& id, const std::string& destino) {
            return vasmir::revectorizar_bloqueante(
                *estado, id, vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, destino}, canal);
        };
        const std::string d = datos();
        return {
            {"importar en su sitio", d, d, [this] { return vasmir::importar_bloqueante(*estado, {nuevo}, canal); }},
            {"importar gzip en su sitio", d, d, [this] { return vasmir::importar_bloqueante(*estado, {gz}, canal); }},
            {"importar con copia", d, ficheros,
             [this] {
                 vasmir::tomar(estado->biblioteca, "biblioteca")->copiar_ficheros = true;
                 auto r = vasmir::importar_bloqueante(*estado, {otro}, canal);
                 vasmir::tomar(estado->biblioteca, "biblioteca")->copiar_ficheros = false;
                 return r;
             }},
            {"importar_bytes", d, d,
             [this] { return vasmir::importar_bytes_bloqueante(*estado, "Bytes.qorv", entregados); }},
            {"copiar_fichero", docs, docs,
             [this, docs] {
                 vasmir::conceder_ruta_guardar(*estado, docs + "/Copia.qorv");
                 return vasmir::copiar_fichero_bloqueante(*estado, copiada, docs + "/Copia.qorv");
             }},
            {"escribir_fichero", docs, docs,
             [this, docs] {
                 vasmir::conceder_ruta_guardar(*estado, docs + "/notas.md");
                 return vasmir::escribir_fichero_bloqueante(*estado, docs + "/notas.md", bytes(notas));
             }},
            {"guardar_anotaciones en la biblioteca", d, ficheros,
             [this] { return vasmir::guardar_anotaciones_bloqueante(*estado, copiada, notas); }},
            {"guardar_anotaciones junto al documento", docs, docs,
             [this] { return vasmir::guardar_anotaciones_bloqueante(*estado, en_sitio, notas); }},
            {"guardar_coleccion", d, d,
             [this] {
                 return vasmir::guardar_coleccion_bloqueante(*estado, {"chica", "Renombrada", {"y"}});
             }},
            {"borrar_coleccion", d, d, [this] { return vasmir::borrar_coleccion_bloqueante(*estado, "chica"); }},
            {"recordar_posicion", d, d, [this] { return vasmir::recordar_posicion_bloqueante(*estado, en_sitio, 7); }},
            {"quitar", d, d, [this] { return vasmir::quitar_bloqueante(*estado, en_sitio); }},
            {"revectorizar a una copia en la biblioteca", d, ficheros,
             [this, revectorizar] { return revectorizar(copiada, "copia"); }},
            {"revectorizar en la biblioteca", d, ficheros,
             [this, revectorizar] { return revectorizar(copiada, "fichero"); }},
            {"revectorizar a una copia junto al documento", docs, docs,
             [this, revectorizar] { return revectorizar(en_sitio, "copia"); }},
            {"revectorizar en su sitio", docs, docs,
             [this, revectorizar] { return revectorizar(en_sitio, "fichero"); }},
        };
    }

    // Runs each case with its folder made unfit by `estropear` and made right again by `arreglar`: the error is
    // `esperado` filled with the folder it names, and nothing of the library's or the person's changed, in
    // memory or on disk.
    // `cambios`, when given, lists the changes to the data folder a case is meant to make.
    void cada_caso(const std::function<void(const Caso&)>& estropear, const std::function<void(const Caso&)>& arreglar,
                   const std::function<std::string(const Caso&)>& esperado,
                   const std::function<std::vector<std::string>(const Caso&)>& cambios = {}) {
        const std::string docs = tmp.file("docs");
        for (const Caso& c : casos()) {
            SCOPED_TRACE(c.nombre);
            const auto memoria = en_memoria();
            const auto en_datos_antes = contenido(datos());
            const auto en_docs_antes = contenido(docs);
            estropear(c);
            const vasmir::Resultado r = c.orden();
            const std::string error = pruebas::fallo_de(r);
            arreglar(c);
            EXPECT_EQ(error, esperado(c));
            // A document read whole that the library could not take says so in its row, for the page to tell
            // it as not added rather than as not opened.
            if (r && c.nombre.starts_with("importar") && !error.empty()) {
                EXPECT_EQ(base::Json::parse(r->compacto())[0].value("fallo", ""), "biblioteca");
            }
            EXPECT_TRUE(en_memoria() == memoria) << "the library or the collections changed in memory";
            EXPECT_EQ(diferencias(en_datos_antes, contenido(datos())),
                      cambios ? cambios(c) : std::vector<std::string>{});
            EXPECT_EQ(diferencias(en_docs_antes, contenido(docs)), std::vector<std::string>{});
        }
    }

    std::optional<testkit::SmallTmpfs> datos_fs;  // the data folder
    std::optional<testkit::SmallTmpfs> docs_fs;   // the person's folder, "docs"
    std::unique_ptr<vasmir::Estado> estado;       // dropped before the folders are unmounted
    vasmir::Canal canal{1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; }};
    std::string en_sitio, copiada, nuevo, gz, otro, notas;
    std::vector<std::uint8_t> entregados;
};

class EspacioLleno : public Escrituras {
protected:
    void SetUp() override {
        if (!preparar(true))
            GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    }
};

TEST_F(EspacioLleno, EveryWriteNamesTheFullFolderAndLosesNothing) {
    const std::string esperado_en =
        "No hay espacio suficiente en {} ({} bytes disponibles): No space left on device (os error 28)";
    cada_caso([](const Caso& c) { ASSERT_TRUE(llenar_dejando(c.lleno, kLibres)); },
              [](const Caso& c) {
                  // Nothing partial stayed.
                  EXPECT_EQ(testkit::free_bytes(c.lleno), kLibres);
                  fs::remove(c.lleno + "/relleno");
              },
              [&](const Caso& c) { return fmt::format(fmt::runtime(esperado_en), c.carpeta, kLibres); });
}

// The same commands with the folder they write to read-only (its file system remounted so: permission bits
// do not hold back a test run as root): the error names the folder and says it cannot be written.
TEST_F(EspacioLleno, EveryWriteNamesTheReadOnlyFolderAndLosesNothing) {
    const auto remontar = [](const std::string& carpeta, unsigned long solo_lectura) {
        return ::mount("tmpfs", carpeta.c_str(), "tmpfs", MS_REMOUNT | solo_lectura, "size=4m") == 0;
    };
    cada_caso([&](const Caso& c) { ASSERT_TRUE(remontar(c.lleno, MS_RDONLY)); },
              [&](const Caso& c) { ASSERT_TRUE(remontar(c.lleno, 0)); },
              [](const Caso& c) {
                  return fmt::format("La carpeta {} es de solo lectura: Read-only file system (os error 30)",
                                     c.carpeta);
              });
}

// The same commands with the folder they write to gone (moved away while the program runs): the error names
// the folder and says it is no longer there.
class CarpetaIda : public Escrituras {
protected:
    void SetUp() override { preparar(false); }
};

TEST_F(CarpetaIda, EveryWriteNamesTheVanishedFolderAndLosesNothing) {
    const std::string junto = "guardar_anotaciones junto al documento";
    cada_caso([](const Caso& c) { fs::rename(c.lleno, c.lleno + ".ida"); },
              [](const Caso& c) { fs::rename(c.lleno + ".ida", c.lleno); },
              [&](const Caso& c) {
                  // Notes whose document's folder takes no new file go to the data folder's "anotaciones".
                  if (c.nombre == junto)
                      return std::string();
                  // A re-vectorisation reads its document first, and that lies in the folder that is gone.
                  if (c.nombre.starts_with("revectorizar"))
                      return fmt::format("No encuentro el fichero: {}",
                                         c.carpeta == tmp.file("docs") ? tmp.file("docs/Informe.qorv")
                                                                       : en_datos("ficheros/" + copiada + ".qorv"));
                  return fmt::format("La carpeta {} no existe: No such file or directory (os error 2)", c.carpeta);
              },
              [&](const Caso& c) {
                  return c.nombre == junto ? std::vector<std::string>{"+anotaciones/" + en_sitio + ".qorva.json"}
                                           : std::vector<std::string>{};
              });
}

// What is read, not written, gone with its folder or alone: a document to import and the library's copy of a
// document to save elsewhere. The text names the folder that is gone, or the file, and an import says the
// document could not be read (not that the library could not take it).
TEST_F(CarpetaIda, AFileToReadThatIsGoneIsNamedWithItsFolder) {
    casos();  // the library with its copied document
    const std::string ida = tmp.file("ida");
    const std::string docs = tmp.file("docs");
    const auto fila = [&](const std::string& ruta) {
        auto r = vasmir::importar_bloqueante(*estado, {ruta}, canal);
        return r ? base::Json::parse(r->compacto())[0] : base::Json();
    };
    // [path, error of its row]
    const std::vector<std::pair<std::string, std::string>> filas = {
        {ida + "/Tesis.qorv", fmt::format("La carpeta {} no existe: No such file or directory (os error 2)", ida)},
        {docs + "/Ninguno.qorv", fmt::format("No encuentro el fichero: {}", docs + "/Ninguno.qorv")},
    };
    for (const auto& [ruta, error] : filas) {
        const base::Json j = fila(ruta);
        EXPECT_EQ(j.value("error", ""), error);
        EXPECT_FALSE(j.contains("fallo")) << j.dump();
    }
    const std::string ficheros = en_datos("ficheros");
    fs::rename(ficheros, ficheros + ".ida");
    vasmir::conceder_ruta_guardar(*estado, docs + "/Copia.qorv");
    const std::string copia =
        pruebas::fallo_de(vasmir::copiar_fichero_bloqueante(*estado, copiada, docs + "/Copia.qorv"));
    fs::rename(ficheros + ".ida", ficheros);
    EXPECT_EQ(copia, fmt::format("La carpeta {} no existe: No such file or directory (os error 2)", ficheros));
    EXPECT_FALSE(fs::exists(docs + "/Copia.qorv"));
}

// The very first import into a library that keeps copies writes the library file before its copy takes its
// name; with room for the copy alone, that write fails naming the data folder, and nothing of the import stays.
TEST_F(EspacioLleno, AFirstImportWithACopyWithRoomForTheCopyAloneLeavesNothing) {
    vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
    const std::string primero = tmp.file("docs/Primero.qorv");
    pruebas::escribir_documento(primero, con_miniatura("primero"));
    ASSERT_FALSE(fs::exists(en_datos("biblioteca.json")));
    vasmir::tomar(estado->biblioteca, "biblioteca")->copiar_ficheros = true;
    const std::uint64_t pagina = 4096;
    const std::uint64_t libres = (fs::file_size(primero) + pagina - 1) / pagina * pagina;
    const auto antes = contenido(datos());
    ASSERT_TRUE(llenar_dejando(datos(), libres));
    EXPECT_TRUE(pruebas::lleno_en(pruebas::fallo_de(vasmir::importar_bloqueante(*estado, {primero}, canal)), datos()));
    EXPECT_EQ(testkit::free_bytes(datos()), libres);
    fs::remove(datos() + "/relleno");
    EXPECT_EQ(diferencias(antes, contenido(datos())), std::vector<std::string>{});
    EXPECT_EQ(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size(), 0U);
}

}  // namespace espacio_lleno

namespace espacio_lleno {

// A document `doc` that validates, with a passage long enough that the validator's working copy of it does
// not fit in `kLibres` bytes.
void escribir_documento_valido(const std::string& ruta, const std::string& doc) {
    std::string pasaje;
    for (int i = 0; i < 4000; ++i)
        pasaje += fmt::format("pasaje {} ", i);
    pruebas::escribir_documento_valido(ruta, doc, "V", pasaje);
}

// The folders the validator's working copy goes to, set for a scope.
struct CarpetasDeCopia {
    explicit CarpetasDeCopia(std::vector<std::string> carpetas) { qorv::set_image_folders(std::move(carpetas)); }
    ~CarpetasDeCopia() { qorv::set_image_folders(std::nullopt); }
    CarpetasDeCopia(const CarpetasDeCopia&) = delete;
    CarpetasDeCopia& operator=(const CarpetasDeCopia&) = delete;
};

// A full folder for the validator's working copy is no finding about the document: the next folder takes the
// copy, so a valid document stays valid and both re-vectorisations in place go through; where no folder has
// room, `validar` reports the index check as not run, naming the full folder (an incomplete report, neither
// valid nor with an error), the re-vectorisations name the full folder, and nothing changes.
TEST_F(EspacioLleno, AFullFolderForTheValidatorsCopyIsNamedNotCalledDamage) {
    testkit::SmallTmpfs llena(tmp.file("copia-llena"), "size=1m");
    testkit::SmallTmpfs holgada(tmp.file("copia-holgada"), "size=8m");
    ASSERT_TRUE(llena.mounted() && holgada.mounted());
    *vasmir::tomar(estado->pruebas, "pruebas") = true;
    const std::string docs = tmp.file("docs");
    const std::string valido = docs + "/Valido.qorv";
    escribir_documento_valido(valido, "v");
    escribir_documento_valido(docs + "/Otro.qorv", "w");
    auto fila = vasmir::importar_fichero(*estado, valido, "Valido.qorv", false);
    ASSERT_TRUE(fila.ok) << fila.error.value_or("");
    std::string en_sitio = fila.entrada->id;
    const Json filas = Json::parse(
        vasmir::importar_bytes_bloqueante(*estado, "Copia.qorv", bytes(testkit::read_file(docs + "/Otro.qorv")))
            ->compacto());
    ASSERT_TRUE(filas[0]["ok"].get<bool>()) << filas.dump();
    std::string copiada = filas[0]["entrada"]["id"].get<std::string>();
    ASSERT_TRUE(llenar_dejando(llena.path(), kLibres));
    const auto revectorizar = [&](const std::string& id) {
        return vasmir::revectorizar_bloqueante(
            *estado, id, vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "fichero"}, canal);
    };
    const auto validar = [&](const std::string& id) {
        auto r = vasmir::validar_bloqueante(*estado, id);
        return r ? Json::parse(r->compacto()) : Json(r.error());
    };
    {
        CarpetasDeCopia carpetas({llena.path(), holgada.path()});
        for (std::string* id : {&en_sitio, &copiada}) {
            const Json informe = validar(*id);
            ASSERT_TRUE(informe.is_object()) << informe.dump();
            EXPECT_TRUE(informe["valid"].get<bool>()) << informe.dump();
            auto nueva = revectorizar(*id);
            ASSERT_TRUE(nueva.has_value()) << nueva.error();
            *id = Json::parse(nueva->compacto())["id"].get<std::string>();
        }
    }
    CarpetasDeCopia carpetas({llena.path()});
    const auto en_datos_antes = contenido(datos());
    const auto en_docs_antes = contenido(docs);
    for (const std::string& id : {en_sitio, copiada}) {
        const Json informe = validar(id);
        ASSERT_TRUE(informe.is_object()) << informe.dump();
        EXPECT_EQ(informe["valid"], false) << informe.dump();
        EXPECT_EQ(informe["errors"], Json::array()) << informe.dump();
        const std::string motivo = fmt::format(
            "FTS index not checked: not enough space in {} for the validator's working copy ({} bytes available)",
            llena.path(), kLibres);
        EXPECT_EQ(informe["not_run"], Json::array({Json::object({{"code", "E070"},
                                                                 {"message", motivo},
                                                                 {"folder", llena.path()},
                                                                 {"reason", "no_space"},
                                                                 {"available", kLibres}})}))
            << informe.dump();
        EXPECT_TRUE(pruebas::lleno_en(pruebas::fallo_de(revectorizar(id)), llena.path()));
    }
    EXPECT_EQ(testkit::free_bytes(llena.path()), kLibres);
    EXPECT_EQ(diferencias(en_datos_antes, contenido(datos())), std::vector<std::string>{});
    EXPECT_EQ(diferencias(en_docs_antes, contenido(docs)), std::vector<std::string>{});
}

}  // namespace espacio_lleno

namespace espacio_lleno {

// A gzip document is read from its decompressed copy, made in a folder for temporary copies. With that folder
// read-only, full or gone the document is fine: importing it and opening it say that its temporary copy could
// not be written, naming the folder and its fault, and the import's row is marked so ("fallo": "copia"), not
// as a document that could not be opened.
class CopiaTemporal : public pruebas::ConDatos {};

TEST_F(CopiaTemporal, AGzipDocumentWithoutAFolderForItsCopyNamesTheFolder) {
    testkit::SmallTmpfs solo_lectura(tmp.file("ro"), "size=1m,ro");
    testkit::SmallTmpfs llena(tmp.file("llena"), "size=16k");
    if (!solo_lectura.mounted() || !llena.mounted())
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const std::string ida = tmp.file("ida");
    const std::string holgada = tmp.file("holgada");
    const std::string docs = tmp.file("docs");
    fs::create_directories(holgada);
    fs::create_directories(docs);
    auto estado = arrancar();
    const std::string gz = docs + "/Tesis.qorv.gz";
    escribir_documento_valido(docs + "/Tesis.qorv", "t");
    testkit::write_file(gz, testkit::gzip(testkit::read_file(docs + "/Tesis.qorv")));
    fs::remove(docs + "/Tesis.qorv");
    struct Caso {
        std::string nombre;
        std::string carpeta;
        std::string motivo;
    };
    const std::vector<Caso> casos = {
        {"read-only", solo_lectura.path(),
         fmt::format("La carpeta {} es de solo lectura: Read-only file system (os error 30)", solo_lectura.path())},
        {"full", llena.path(),
         fmt::format("No hay espacio suficiente en {} (16384 bytes disponibles): No space left on device (os error 28)",
                     llena.path())},
        {"gone", ida, fmt::format("La carpeta {} no existe: No such file or directory (os error 2)", ida)},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        CarpetasDeCopia carpetas({c.carpeta});
        const auto fila = vasmir::importar_fichero(*estado, gz, "Tesis.qorv.gz", false);
        EXPECT_FALSE(fila.ok);
        EXPECT_EQ(fila.error, std::string(vasmir::kSinCopiaTemporal) + c.motivo);
        EXPECT_EQ(vasmir::serializar_resultado(fila)["fallo"], "copia");
    }
    std::string id;
    {
        CarpetasDeCopia carpetas({holgada});
        const auto fila = vasmir::importar_fichero(*estado, gz, "Tesis.qorv.gz", false);
        ASSERT_TRUE(fila.ok) << fila.error.value_or("");
        id = fila.entrada->id;
    }
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        CarpetasDeCopia carpetas({c.carpeta});
        const auto abierto = vasmir::abrir_bloqueante(*estado, id);
        ASSERT_FALSE(abierto.has_value());
        EXPECT_EQ(abierto.error(), std::string(vasmir::kSinCopiaTemporal) + c.motivo);
    }
    CarpetasDeCopia carpetas({holgada});
    EXPECT_TRUE(vasmir::abrir_bloqueante(*estado, id).has_value());
}

// What start-up tells the page of the data folder itself: nothing while it can be written and has room; that
// it is full (with the room it has) or read-only, as soon as it is, and nothing again once it is right.
TEST_F(EspacioLleno, StartUpTellsOfADataFolderFullOrReadOnly) {
    const auto carpeta = [this] {
        return Json::parse(vasmir::iniciar_bloqueante(*estado, false)->compacto())["carpeta"];
    };
    EXPECT_EQ(carpeta(), nullptr);
    ASSERT_TRUE(llenar_dejando(datos(), kLibres));
    EXPECT_EQ(carpeta(), Json::parse(fmt::format(R"({{"motivo":"llena","ruta":{},"libres":{}}})",
                                                 Json(datos()).dump(), kLibres)));
    fs::remove(datos() + "/relleno");
    EXPECT_EQ(carpeta(), nullptr);
    ASSERT_EQ(::mount("tmpfs", datos().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"), 0);
    EXPECT_EQ(carpeta(), Json::parse(fmt::format(R"({{"motivo":"solo_lectura","ruta":{}}})", Json(datos()).dump())));
    ASSERT_EQ(::mount("tmpfs", datos().c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
    EXPECT_EQ(carpeta(), nullptr);
}

}  // namespace espacio_lleno
