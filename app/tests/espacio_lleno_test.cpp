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
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/durable_file.hpp"
#include "base/json.hpp"
#include "fixtures.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/importar.hpp"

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

std::vector<std::uint8_t> bytes(const std::string& texto) {
    return std::vector<std::uint8_t>(texto.begin(), texto.end());
}

class EspacioLleno : public pruebas::ConDatos {
protected:
    void SetUp() override {
        fs::create_directories(tmp.file("xdg"));
        datos_fs.emplace(datos(), "size=4m");
        docs_fs.emplace(tmp.file("docs"), "size=4m");
        if (!datos_fs->mounted() || !docs_fs->mounted())
            GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        estado = arrancar();
    }

    // The library and the collections as the commands answer them.
    std::pair<std::string, std::string> en_memoria() {
        return {vasmir::biblioteca_bloqueante(*estado)->compacto(),
                vasmir::colecciones_bloqueante(*estado)->compacto()};
    }

    std::optional<testkit::SmallTmpfs> datos_fs;  // the data folder
    std::optional<testkit::SmallTmpfs> docs_fs;   // the person's folder, "docs"
    std::unique_ptr<vasmir::Estado> estado;       // dropped before the folders are unmounted
};

TEST_F(EspacioLleno, EveryWriteNamesTheFullFolderAndLosesNothing) {
    const std::string docs = tmp.file("docs");
    const std::string ficheros = en_datos("ficheros");
    vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });

    // An entry kept in place (with its notes beside it), one copied into the library (with its notes), two
    // collections, the first large.
    const std::string informe = docs + "/Informe.qorv";
    pruebas::escribir_documento(informe, con_miniatura("informe"));
    auto fila = vasmir::importar_fichero(*estado, informe, "Informe.qorv", false);
    ASSERT_TRUE(fila.ok) << fila.error.value_or("");
    const std::string en_sitio = fila.entrada->id;
    const Json copiada_filas =
        Json::parse(vasmir::importar_bytes_bloqueante(*estado, "Copia.qorv",
                                                      bytes(pruebas::bytes_documento(con_miniatura("copia"))))
                        ->compacto());
    ASSERT_TRUE(copiada_filas[0]["ok"].get<bool>()) << copiada_filas.dump();
    const std::string copiada = copiada_filas[0]["entrada"]["id"].get<std::string>();
    for (const std::string& id : {en_sitio, copiada})
        ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id, "notas de " + id).has_value());
    ASSERT_TRUE(fs::exists(docs + "/Informe.qorva.json"));
    vasmir::Coleccion grande{"grande", "Grande", {}};
    for (int i = 0; i < 400; ++i)
        grande.items.push_back(fmt::format("{:064}", i));
    ASSERT_TRUE(vasmir::guardar_coleccion_bloqueante(*estado, grande).has_value());
    ASSERT_TRUE(vasmir::guardar_coleccion_bloqueante(*estado, {"chica", "Chica", {"x"}}).has_value());

    // Documents still to import: one plain, one gzip-wrapped, one for a library that keeps copies, and bytes.
    const std::string nuevo = docs + "/Nuevo.qorv";
    pruebas::escribir_documento(nuevo, con_miniatura("nuevo"));
    const std::string gz = docs + "/Nuevo.qorv.gz";
    testkit::write_file(gz, testkit::gzip(pruebas::bytes_documento(con_miniatura("gz"))));
    const std::string otro = docs + "/Otro.qorv";
    pruebas::escribir_documento(otro, con_miniatura("otro"));
    const std::vector<std::uint8_t> entregados = bytes(pruebas::bytes_documento(con_miniatura("bytes")));
    const std::string notas(65536, 'n');

    const auto revectorizar = [&](const std::string& id, const std::string& destino) {
        return vasmir::revectorizar_bloqueante(*estado, id,
                                               vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, destino}, canal);
    };
    struct Caso {
        std::string nombre;
        std::string lleno;    // the folder whose file system is full
        std::string carpeta;  // the folder the error names
        std::function<vasmir::Resultado()> orden;
    };
    const std::string d = datos();
    const std::vector<Caso> casos = {
        {"importar en su sitio", d, d, [&] { return vasmir::importar_bloqueante(*estado, {nuevo}, canal); }},
        {"importar gzip en su sitio", d, d, [&] { return vasmir::importar_bloqueante(*estado, {gz}, canal); }},
        {"importar con copia", d, ficheros,
         [&] {
             vasmir::tomar(estado->biblioteca, "biblioteca")->copiar_ficheros = true;
             auto r = vasmir::importar_bloqueante(*estado, {otro}, canal);
             vasmir::tomar(estado->biblioteca, "biblioteca")->copiar_ficheros = false;
             return r;
         }},
        {"importar_bytes", d, d, [&] { return vasmir::importar_bytes_bloqueante(*estado, "Bytes.qorv", entregados); }},
        {"copiar_fichero", docs, docs,
         [&] {
             vasmir::conceder_ruta_guardar(*estado, docs + "/Copia.qorv");
             return vasmir::copiar_fichero_bloqueante(*estado, copiada, docs + "/Copia.qorv");
         }},
        {"escribir_fichero", docs, docs,
         [&] {
             vasmir::conceder_ruta_guardar(*estado, docs + "/notas.md");
             return vasmir::escribir_fichero_bloqueante(*estado, docs + "/notas.md", bytes(notas));
         }},
        {"guardar_anotaciones en la biblioteca", d, ficheros,
         [&] { return vasmir::guardar_anotaciones_bloqueante(*estado, copiada, notas); }},
        {"guardar_anotaciones junto al documento", docs, docs,
         [&] { return vasmir::guardar_anotaciones_bloqueante(*estado, en_sitio, notas); }},
        {"guardar_coleccion", d, d,
         [&] {
             return vasmir::guardar_coleccion_bloqueante(*estado, {"chica", "Renombrada", {"y"}});
         }},
        {"borrar_coleccion", d, d, [&] { return vasmir::borrar_coleccion_bloqueante(*estado, "chica"); }},
        {"recordar_posicion", d, d, [&] { return vasmir::recordar_posicion_bloqueante(*estado, en_sitio, 7); }},
        {"quitar", d, d, [&] { return vasmir::quitar_bloqueante(*estado, en_sitio); }},
        {"revectorizar a una copia en la biblioteca", d, ficheros, [&] { return revectorizar(copiada, "copia"); }},
        {"revectorizar en la biblioteca", d, ficheros, [&] { return revectorizar(copiada, "fichero"); }},
        {"revectorizar a una copia junto al documento", docs, docs, [&] { return revectorizar(en_sitio, "copia"); }},
        {"revectorizar en su sitio", docs, docs, [&] { return revectorizar(en_sitio, "fichero"); }},
    };
    const std::string esperado_en =
        "No hay espacio suficiente en {} ({} bytes disponibles): No space left on device (os error 28)";
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        const auto memoria = en_memoria();
        const auto en_datos_antes = contenido(d);
        const auto en_docs_antes = contenido(docs);
        ASSERT_TRUE(llenar_dejando(c.lleno, kLibres));
        EXPECT_EQ(pruebas::fallo_de(c.orden()), fmt::format(fmt::runtime(esperado_en), c.carpeta, kLibres));
        // Nothing partial stayed, and nothing was lost or changed, in memory or on disk.
        EXPECT_EQ(testkit::free_bytes(c.lleno), kLibres);
        fs::remove(c.lleno + "/relleno");
        EXPECT_TRUE(en_memoria() == memoria) << "the library or the collections changed in memory";
        EXPECT_EQ(diferencias(en_datos_antes, contenido(d)), std::vector<std::string>{});
        EXPECT_EQ(diferencias(en_docs_antes, contenido(docs)), std::vector<std::string>{});
    }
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
