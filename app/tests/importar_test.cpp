// Document import: duplicates, the copy and in-place branches, refused files, the entry's metadata rules,
// thumbnails, concurrent imports, repair of a lost document file, and the JSON of the rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/test_control.hpp"
#include "fixtures.hpp"
#include "qorv/reader.hpp"
#include "vasmir/importar.hpp"

namespace fs = std::filesystem;
using base::Json;
using vasmir::Entrada;
using vasmir::ResultadoImportacion;

namespace {

// Each test starts from the state that arrancar() builds and an empty docs folder in the temporary
// tree. The helpers below read the library's entries and its ficheros folder back for the checks.
class Importar : public pruebas::ConDatos {
protected:
    Importar() {
        estado = arrancar();
        // doc() writes into docs/, so the folder has to exist before any test builds a document.
        fs::create_directories(tmp.file("docs"));
    }

    // Writes a document built from d at docs/<nombre> and returns that path. Tests give relleno a
    // different value for each document they need imported as a new entry rather than as a
    // duplicate.
    std::string doc(const std::string& nombre, const pruebas::Doc& d = {}) {
        const std::string ruta = tmp.file("docs/" + nombre);
        pruebas::escribir_documento(ruta, d);
        return ruta;
    }

    // When temporal is true, the bytes at ruta are handed over as temporary ones. The tests show
    // they are then copied to ficheros/<id>.qorv and the entry keeps no path. The default name
    // n.qorv is the display name that the metadata tests expect as the title fallback.
    ResultadoImportacion importar(const std::string& ruta, const std::string& nombre = "n.qorv",
                                  bool temporal = false) {
        return vasmir::importar_fichero(*estado, ruta, nombre, temporal);
    }

    // Returns a copy of the in-memory entries, taken through tomar on the library; it does not
    // read biblioteca.json.
    std::vector<Entrada> entradas() { return vasmir::tomar(estado->biblioteca, "biblioteca")->entradas; }

    // Names in "ficheros".
    std::vector<std::string> ficheros() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(en_datos("ficheros")))
            out.push_back(e.path().filename().string());
        // Sorted so the checks can compare against fixed vectors whatever order the directory
        // yields.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<vasmir::Estado> estado;
};

TEST_F(Importar, InPlaceImportRecordsThePathAndWritesNothingToFicheros) {
    pruebas::Doc d;
    d.espacios = {"b-model", "a-model"};
    const std::string ruta = doc("Tesis.qorv", d);
    auto fila = importar(ruta, "Tesis.qorv");
    ASSERT_TRUE(fila.ok) << fila.error.value_or("");
    EXPECT_FALSE(fila.repetido);
    ASSERT_TRUE(fila.entrada);
    const Entrada& e = *fila.entrada;
    EXPECT_EQ(e.id, base::sha256_hex(testkit::read_file(ruta)));
    EXPECT_EQ(e.ruta, fs::canonical(ruta).string());
    EXPECT_EQ(e.nombre, "Tesis.qorv");
    EXPECT_EQ(e.tipo, "book");
    EXPECT_EQ(e.version, "5.0");
    EXPECT_FALSE(e.legacy);
    EXPECT_EQ(e.unidades, 2);
    EXPECT_EQ(e.bytes, fs::file_size(ruta));
    // The spaces were given as b-model then a-model; the entry holds them in sorted order, each
    // with the @4 suffix.
    EXPECT_EQ(e.espacios, (std::vector<std::string>{"a-model@4", "b-model@4"}));
    EXPECT_EQ(e.source_sha256, std::string(64, 'a'));
    // anadido is a 20-character text; only its length is checked here.
    EXPECT_EQ(e.anadido.size(), 20u);
    // A fresh import has not been opened and has no last unit; with the default document it also
    // has no thumbnail.
    EXPECT_FALSE(e.abierto || e.ultimaUnidad || e.miniatura);
    // In place, nothing is copied into ficheros.
    EXPECT_TRUE(ficheros().empty());
    // In the library and on disk.
    EXPECT_EQ(entradas(), std::vector<Entrada>{e});
    // The import is written out at once: biblioteca.json holds exactly the text that
    // texto_biblioteca gives for this one entry.
    EXPECT_EQ(testkit::read_file(en_datos("biblioteca.json")), vasmir::texto_biblioteca({e}));
}

// In place, the document read must be the file that was hashed: one put at the path while it is being
// opened is refused, and nothing enters the library.
TEST_F(Importar, InPlaceImportRefusesAFileSwappedWhileOpening) {
    const std::string ruta = doc("a.qorv");
    pruebas::Doc otro;
    otro.id = "otro";
    // A different document, with its id field changed, which the hook moves over ruta.
    const std::string intruso = doc("b.qorv", otro);
    int cambios = 0;
    // The hook runs at the header_checked point with the path being opened and renames the
    // intruder over it. The bytes read after the check therefore differ from the ones that were
    // checked.
    base::test_control::set_at(base::test_control::Point::header_checked, [&](std::string_view p) {
        fs::rename(intruso, std::string(p));
        ++cambios;
        return 0;
    });
    auto fila = importar(ruta, "a.qorv");
    // The hook is global state; clearing it here keeps later imports in this process from being
    // swapped.
    base::test_control::set(nullptr);
    // A single rename shows the import reached the hook point exactly once.
    EXPECT_EQ(cambios, 1);
    EXPECT_FALSE(fila.ok);
    // The message ends with the path as the caller passed it.
    EXPECT_EQ(fila.error.value_or(""), "I/O error: the file changed while it was being opened: " + ruta);
    EXPECT_TRUE(entradas().empty());
}

TEST_F(Importar, TemporaryBytesAreCopiedUnderTheirId) {
    const std::string ruta = doc("subida.qorv");
    auto fila = importar(ruta, "Subida.qorv", true);
    ASSERT_TRUE(fila.ok) << fila.error.value_or("");
    const std::string id = fila.entrada->id;
    // A temporary import keeps no path; the library's copy is found by its id.
    EXPECT_FALSE(fila.entrada->ruta.has_value());
    EXPECT_EQ(ficheros(), std::vector<std::string>{id + ".qorv"});
    EXPECT_EQ(testkit::read_file(en_datos("ficheros/" + id + ".qorv")), testkit::read_file(ruta));
    // The caller deletes its temporary file; the library's copy opens.
    fs::remove(ruta);
    EXPECT_TRUE(qorv::Reader::open(en_datos("ficheros/" + id + ".qorv")).has_value());
}

TEST_F(Importar, SameFileTwiceAndARenamedCopyAreDuplicates) {
    const std::string ruta = doc("a.qorv");
    auto primera = importar(ruta, "a.qorv");
    ASSERT_TRUE(primera.ok);
    // Snapshot of the library file after the first import, used to prove the duplicates leave it
    // byte for byte untouched.
    const std::string guardado = testkit::read_file(en_datos("biblioteca.json"));
    // The same bytes under another name give the same SHA-256 id, so this file counts as a
    // duplicate too.
    fs::copy_file(ruta, tmp.file("docs/otro nombre.qorv"));
    // Four imports: both paths, each one in place and as temporary bytes; every one must be a
    // duplicate of the first.
    for (const std::string& r : {ruta, tmp.file("docs/otro nombre.qorv")}) {
        for (bool temporal : {false, true}) {
            auto otra = importar(r, "otra.qorv", temporal);
            EXPECT_TRUE(otra.ok);
            EXPECT_TRUE(otra.repetido);
            // nombre echoes the name given to this import, while entrada is the entry stored by
            // the first one.
            EXPECT_EQ(otra.nombre, "otra.qorv");
            EXPECT_EQ(otra.entrada, primera.entrada);
        }
    }
    EXPECT_EQ(entradas().size(), 1u);
    EXPECT_EQ(testkit::read_file(en_datos("biblioteca.json")), guardado);
    EXPECT_TRUE(ficheros().empty());  // the temporary copies of the duplicates are gone
}

TEST_F(Importar, TheNewestImportComesFirst) {
    pruebas::Doc segundo;
    // A different relleno gives b.qorv other bytes and hence another id; with equal bytes it would
    // be a duplicate and the list would hold one entry.
    segundo.relleno = "otro";
    auto a = importar(doc("a.qorv"), "a.qorv");
    auto b = importar(doc("b.qorv", segundo), "b.qorv");
    ASSERT_TRUE(a.ok && b.ok);
    auto lista = entradas();
    ASSERT_EQ(lista.size(), 2u);
    // b.qorv was imported last, so it heads the list.
    EXPECT_EQ(lista[0].nombre, "b.qorv");
    EXPECT_EQ(lista[1].nombre, "a.qorv");
}

TEST_F(Importar, RefusedFilesAddNothing) {
    // 200 bytes that do not start with the SQLite header.
    testkit::write_file(tmp.file("docs/texto.qorv"), std::string(200, 'x'));
    const std::string fifo = tmp.file("docs/tubo.qorv");
    // A named pipe at a .qorv path; the extension alone does not make a file importable.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Caso {
        std::string ruta;
        std::string error;  // a part of the row's error text
    };
    // Each case runs both in place and as temporary bytes. error is only a part of the message;
    // for the directory, only the prefix is checked.
    const std::vector<Caso> casos = {
        {tmp.file("docs/texto.qorv"), "does not start with the SQLite header"},
        {tmp.file("docs/no-existe.qorv"), "No encuentro el fichero: " + tmp.file("docs/no-existe.qorv")},
        {"/dev/zero", "No es un fichero regular: /dev/zero"},
        {fifo, "No es un fichero regular: " + fifo},
        {"/proc/self/status", "No es un fichero regular: /proc/self/status"},
        {tmp.file("docs"), "No es un fichero regular: "},
    };
    for (const Caso& c : casos) {
        for (bool temporal : {false, true}) {
            auto fila = importar(c.ruta, "x.qorv", temporal);
            EXPECT_FALSE(fila.ok) << c.ruta;
            EXPECT_FALSE(fila.repetido);
            EXPECT_FALSE(fila.entrada.has_value());
            EXPECT_NE(fila.error.value_or("").find(c.error), std::string::npos) << c.ruta << ": " << *fila.error;
        }
    }
    // No refused file leaves an entry, a copy in ficheros, or even a biblioteca.json.
    EXPECT_TRUE(entradas().empty());
    EXPECT_TRUE(ficheros().empty());
    EXPECT_FALSE(fs::exists(en_datos("biblioteca.json")));
}

// A refused file is named as the user knows it: by its path, or by the name the page gave for its bytes;
// never by the program's own temporary copy of it.
TEST_F(Importar, ARefusedFileIsNamedAsTheUserKnowsIt) {
    const std::string ruta = tmp.file("docs/notas.txt");
    testkit::write_file(ruta, std::string(200, 'x'));
    struct Caso {
        std::string como;
        bool copiar;
        bool temporal;
        std::string nombrado;
    };
    // Whether or not the library copies files, an import from a path is named by that path; an
    // import of temporary bytes is named by the name it was given, Mis notas.txt.
    const std::vector<Caso> casos = {
        {"en su sitio", false, false, ruta},
        {"copiado a la biblioteca", true, false, ruta},
        {"bytes de la página", false, true, "Mis notas.txt"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.como);
        // The flag is set on the library itself, so each case sets it before its import rather
        // than relying on the previous case's value.
        vasmir::tomar(estado->biblioteca, "biblioteca")->copiar_ficheros = c.copiar;
        auto fila = importar(ruta, "Mis notas.txt", c.temporal);
        ASSERT_FALSE(fila.ok);
        const std::string error = fila.error.value_or("");
        EXPECT_NE(error.find(c.nombrado + " does not start with the SQLite header"), std::string::npos) << error;
        // datos() is the library's data folder, where the copies live; no part of the message may
        // point into it.
        EXPECT_EQ(error.find(datos()), std::string::npos) << error;
    }
    EXPECT_TRUE(entradas().empty());
}

TEST_F(Importar, MetadataRules) {
    struct Caso {
        const char* que;
        Json metadata;
        std::optional<std::string> title, authors;
        std::optional<std::int64_t> year;
        std::string titulo, autores;
        std::optional<std::int64_t> anio;
    };
    // Ana García comes from given and family, then Grupo from literal; the entry must join them as
    // Ana García; Grupo.
    const Json ana_grupo =
        Json::array({Json::object({{"given", "Ana"}, {"family", "García"}}), Json::object({{"literal", "Grupo"}})});
    // fecha(v) puts v as the only date part of issued. An integer, or a text of an optional sign
    // and digits that fits in int64, sets the year and beats the record's. A fraction, or a text
    // with a blank, is ignored in favour of the record's year. Null, or a text one past the int64
    // maximum, with no record year, gives none.
    auto fecha = [](Json v) {
        return Json::object({{"issued", Json::object({{"date-parts", Json::array({Json::array({v})})}})}});
    };
    // A string title in metadata, even an empty one, wins over the record's title. A title of any
    // other type, or metadata that is not an object, falls back to the record title and then to
    // n.qorv. Authors come from given and family, either one alone, or literal, joined with "; ".
    // Non-object authors give empty names; an array that yields no name at all falls back to the
    // record's authors.
    const std::vector<Caso> casos = {
        {"given+family and literal",
         Json::object({{"author", ana_grupo}}),
         {},
         {},
         {},
         "n.qorv",
         "Ana García; Grupo",
         {}},
        {"empty title wins", Json::object({{"title", ""}}), "Registro", {}, {}, "", "", {}},
        {"record title", Json::object({{"title", 3}}), "Registro", {}, {}, "Registro", "", {}},
        {"display name", Json::array(), {}, {}, {}, "n.qorv", "", {}},
        {"given or family alone",
         Json::object({{"author", Json::array({Json::object({{"family", "Solo"}}),
                                               Json::object({{"given", "Nombre"}, {"family", 1}})})}}),
         {},
         {},
         {},
         "n.qorv",
         "Solo; Nombre",
         {}},
        {"non-objects give empty names",
         Json::object({{"author", Json::array({1, "x"})}}),
         {},
         "R",
         {},
         "n.qorv",
         "; ",
         {}},
        {"empty literal and nothing else",
         Json::object({{"author", Json::array({Json::object({{"literal", ""}})})}}),
         {},
         "Del registro",
         {},
         "n.qorv",
         "Del registro",
         {}},
        {"empty array",
         Json::object({{"author", Json::array()}}),
         {},
         "Del registro",
         {},
         "n.qorv",
         "Del registro",
         {}},
        {"integer year", fecha(1999), {}, {}, 2000, "n.qorv", "", 1999},
        {"fractional year", fecha(1999.5), {}, {}, 2000, "n.qorv", "", 2000},
        {"text year", fecha("1999"), {}, {}, 2000, "n.qorv", "", 1999},
        {"signed text year", fecha("-44"), {}, {}, {}, "n.qorv", "", -44},
        {"text year with a blank", fecha(" 1999"), {}, {}, 2000, "n.qorv", "", 2000},
        {"text year too large", fecha("9223372036854775808"), {}, {}, {}, "n.qorv", "", {}},
        {"no year anywhere", fecha(nullptr), {}, {}, {}, "n.qorv", "", {}},
    };
    int i = 0;
    for (const Caso& c : casos) {
        pruebas::Doc d;
        d.metadata = c.metadata;
        d.title = c.title;
        d.authors = c.authors;
        d.year = c.year;
        // i is incremented here, so the files are m1.qorv onward. A distinct relleno per case
        // keeps any case from being taken as a duplicate of an earlier one and handed back its
        // entry.
        d.relleno = std::to_string(i++);
        auto fila = importar(doc("m" + std::to_string(i) + ".qorv", d), "n.qorv");
        ASSERT_TRUE(fila.ok) << c.que << ": " << fila.error.value_or("");
        EXPECT_EQ(fila.entrada->titulo, c.titulo) << c.que;
        EXPECT_EQ(fila.entrada->autores, c.autores) << c.que;
        EXPECT_EQ(fila.entrada->anio, c.anio) << c.que;
    }
}

TEST_F(Importar, ThumbnailRules) {
    struct Caso {
        const char* que;
        std::optional<std::string> tipo;
        std::size_t bytes;
        bool en_image;
        bool miniatura;
    };
    // Up to 96000 bytes is accepted and 96001 is not. png, jpeg, gif and webp (the last one read
    // from the image field) give a thumbnail; svg, html, a type with extra characters, and no type
    // give none.
    const std::vector<Caso> casos = {
        {"96000 bytes", "image/png", 96000, false, true},
        {"96001 bytes", "image/png", 96001, false, false},
        {"from image", "image/webp", 10, true, true},
        {"jpeg", "image/jpeg", 10, false, true},
        {"gif", "image/gif", 10, false, true},
        {"svg", "image/svg+xml", 10, false, false},
        {"html", "text/html", 10, false, false},
        {"a type that would break out of the URI", "image/png;base64,PHNjcmlwdD4=#", 10, false, false},
        {"none", std::nullopt, 0, false, false},
    };
    // As above, a distinct relleno per case keeps every document a new entry.
    int i = 0;
    for (const Caso& c : casos) {
        pruebas::Doc d;
        d.miniatura_tipo = c.tipo;
        d.miniatura_bytes = c.bytes;
        d.miniatura_en_image = c.en_image;
        d.relleno = std::to_string(i++);
        auto fila = importar(doc("t" + std::to_string(i) + ".qorv", d));
        ASSERT_TRUE(fila.ok) << c.que << ": " << fila.error.value_or("");
        ASSERT_EQ(fila.entrada->miniatura.has_value(), c.miniatura) << c.que;
        if (c.miniatura) {
            // The thumbnail must be a data URI of the declared type.
            const std::string prefijo = "data:" + *c.tipo + ";base64,";
            EXPECT_TRUE(fila.entrada->miniatura->starts_with(prefijo)) << c.que;
            // Base64 takes 4 characters per started group of 3 bytes: 10 bytes give (10+2)/3*4 =
            // 16 characters, and 96000 bytes give 128000.
            EXPECT_EQ(fila.entrada->miniatura->size(), prefijo.size() + (c.bytes + 2) / 3 * 4) << c.que;
        }
    }
}

TEST_F(Importar, ConcurrentImportsOfOneFileMakeOneEntry) {
    const std::string ruta = doc("a.qorv");
    // The first round imports in place and the second as temporary bytes; in each, eight threads
    // import the same file.
    for (bool temporal : {false, true}) {
        if (temporal) {
            // Only the in-memory list is emptied, so the second round sees the same bytes as new
            // again.
            vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.clear();
        }
        std::vector<ResultadoImportacion> filas(8);
        std::vector<std::thread> hilos;
        for (std::size_t i = 0; i < filas.size(); ++i)
            hilos.emplace_back([&, i] { filas[i] = importar(ruta, "a.qorv", temporal); });
        for (auto& h : hilos)
            h.join();
        int nuevas = 0;
        for (const auto& f : filas) {
            EXPECT_TRUE(f.ok) << f.error.value_or("");
            nuevas += f.repetido ? 0 : 1;
            EXPECT_EQ(f.entrada->id, filas[0].entrada->id);
        }
        // Exactly one thread reports a new entry; the other seven get it back as a duplicate.
        EXPECT_EQ(nuevas, 1);
        EXPECT_EQ(entradas().size(), 1u);
        const std::string id = filas[0].entrada->id;
        // The temporary round leaves one copy under the id, not one per thread.
        EXPECT_EQ(ficheros(), temporal ? std::vector<std::string>{id + ".qorv"} : std::vector<std::string>{});
    }
}

TEST_F(Importar, ALostDocumentFileIsRepairedByImportingItAgain) {
    // Kept in place, then moved: the entry takes the new path.
    const std::string ruta = doc("a.qorv");
    auto primera = importar(ruta, "a.qorv");
    ASSERT_TRUE(primera.ok);
    const std::string movida = tmp.file("docs/movida.qorv");
    fs::rename(ruta, movida);
    // The moved file has the same bytes, so it is a duplicate. The entry takes the new canonical
    // path and keeps its first anadido.
    auto reparada = importar(movida, "movida.qorv");
    ASSERT_TRUE(reparada.ok) << reparada.error.value_or("");
    EXPECT_TRUE(reparada.repetido);
    EXPECT_EQ(reparada.entrada->ruta, fs::canonical(movida).string());
    EXPECT_EQ(reparada.entrada->anadido, primera.entrada->anadido);
    EXPECT_EQ(entradas(), std::vector<Entrada>{*reparada.entrada});
    // The repair is written out too: biblioteca.json, read back, equals the in-memory list.
    EXPECT_EQ(vasmir::leer_entradas(testkit::read_file(en_datos("biblioteca.json"))).value(), entradas());
    EXPECT_TRUE(ficheros().empty());

    // Copied, then the copy lost: an in-place import copies it again.
    pruebas::Doc d;
    // relleno makes b.qorv differ from a.qorv, so it gets its own entry.
    d.relleno = "copiado";
    const std::string otro = doc("b.qorv", d);
    auto copiada = importar(otro, "b.qorv", true);
    ASSERT_TRUE(copiada.ok);
    const std::string copia = en_datos("ficheros/" + copiada.entrada->id + ".qorv");
    // The library's copy is lost, while the entry still has no path.
    fs::remove(copia);
    // An in-place import of the same bytes is a duplicate that rewrites the copy in ficheros and
    // leaves the entry without a path.
    auto de_nuevo = importar(otro, "b.qorv");
    ASSERT_TRUE(de_nuevo.ok) << de_nuevo.error.value_or("");
    EXPECT_TRUE(de_nuevo.repetido);
    EXPECT_FALSE(de_nuevo.entrada->ruta.has_value());
    EXPECT_EQ(testkit::read_file(copia), testkit::read_file(otro));
    EXPECT_EQ(ficheros(), std::vector<std::string>{copiada.entrada->id + ".qorv"});

    // Kept in place and lost, then handed over as temporary bytes: the library keeps the copy.
    fs::copy_file(movida, tmp.file("subida.qorv"));
    // movida held the first document's bytes, which now exist only in subida.qorv; the entry still
    // points at movida.
    fs::remove(movida);
    // Handed over as temporary bytes, the lost in-place entry becomes a copied one: its path is
    // dropped and the copy is kept under the first id.
    auto subida = importar(tmp.file("subida.qorv"), "subida.qorv", true);
    ASSERT_TRUE(subida.ok) << subida.error.value_or("");
    EXPECT_TRUE(subida.repetido);
    EXPECT_FALSE(subida.entrada->ruta.has_value());
    EXPECT_TRUE(fs::exists(en_datos("ficheros/" + primera.entrada->id + ".qorv")));
}

TEST_F(Importar, RowJson) {
    Entrada e;
    e.id = "i";
    e.anadido = "t";
    // Aggregate order: nombre, ok, entrada, repetido, error.
    ResultadoImportacion nueva{"a.qorv", true, e, false, std::nullopt};
    ResultadoImportacion repetida{"b.qorv", true, e, true, std::nullopt};
    ResultadoImportacion fallida{"c.qorv", false, std::nullopt, false, "mal"};
    const std::string entrada = base::compact_json(vasmir::serializar_entrada(e));
    // nombre and ok are always written; entrada only when present, repetido only when true, and
    // error only on a failure.
    EXPECT_EQ(vasmir::serializar_importacion({nueva, repetida, fallida}),
              R"([{"nombre":"a.qorv","ok":true,"entrada":)" + entrada + R"(},{"nombre":"b.qorv","ok":true,"entrada":)" +
                  entrada + R"(,"repetido":true},{"nombre":"c.qorv","ok":false,"error":"mal"}])");
    // No rows give an empty array.
    EXPECT_EQ(vasmir::serializar_importacion({}), "[]");
}

TEST_F(Importar, Sha256OfAFile) {
    const std::string ruta = tmp.file("uno");
    // A little over three mebibytes, checked against hashing the same bytes in memory.
    testkit::write_file(ruta, std::string(3 * 1048576 + 5, 'q'));
    EXPECT_EQ(vasmir::sha256_fichero(ruta).value(), base::sha256_hex(std::string(3 * 1048576 + 5, 'q')));
    testkit::write_file(ruta, "");
    // An empty file gives a digest, not a failure.
    EXPECT_EQ(vasmir::sha256_fichero(ruta).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A missing file and a character device both give no value.
    EXPECT_FALSE(vasmir::sha256_fichero(tmp.file("nada")).has_value());
    EXPECT_FALSE(vasmir::sha256_fichero("/dev/zero").has_value());
}

}  // namespace
