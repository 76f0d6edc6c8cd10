// Start-up recovery after a stop: the leftovers of every kind of temporary go, the user's files that only
// look like ours stay, library copies no library file names are moved aside (a set-aside library's stay),
// a step's note removes only the files it noted, and odd notes never hold the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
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
#include "qorv/reader.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/canal.hpp"
#include "vasmir/cuerpos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/importar.hpp"
#include "vasmir/recuperacion.hpp"
#include "vasmir/temporales.hpp"

namespace fs = std::filesystem;
using base::Json;
using vasmir::kTemporales;
using vasmir::Lugar;
using vasmir::Medio;
using vasmir::Temporal;

namespace {

constexpr std::string_view kAzarDeUsuario = "0123456789abcdef0123456789abcdef";

// Every path under a folder.
std::set<std::string> todo_bajo(const std::string& raiz) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(raiz))
        out.insert(e.path().string());
    return out;
}

// A name of the form of a kind, with a middle chosen by the test.
std::string nombre_como(const vasmir::TipoTemporal& t) {
    std::string medio;
    if (t.medio == Medio::Azar)
        medio = kAzarDeUsuario;
    else if (t.medio == Medio::Id)
        medio = std::string(64, 'c');
    return std::string(t.prefijo) + medio + std::string(t.sufijo);
}

// A file's content, or a mark for a file that is not there.
std::string contenido(const std::string& ruta) {
    return fs::exists(ruta) ? testkit::read_file(ruta) : std::string("(no está)");
}

using pruebas::bytes;

// Imports, as bytes, a document with id `id` under the name "{id}.qorv"; returns its library entry's id.
std::string importar_documento(vasmir::Estado& estado, const std::string& id) {
    pruebas::Doc d;
    d.id = id;
    const Json filas = Json::parse(
        vasmir::importar_bytes_bloqueante(estado, id + ".qorv", bytes(pruebas::bytes_documento(d)))->compacto());
    return filas[0]["entrada"]["id"].get<std::string>();
}

class Recuperacion : public pruebas::ConDatos {
protected:
    Recuperacion() {
        estado = arrancar();
        for (const char* c : {"docs", "fuera"})
            fs::create_directories(tmp.file(c));
        const std::string doc = tmp.file("docs/a.qorv");
        pruebas::Doc d;
        d.id = "a";
        pruebas::escribir_documento(doc, d);
        vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
        const Json filas = Json::parse(vasmir::importar_bloqueante(*estado, {doc}, canal)->compacto());
        EXPECT_TRUE(filas[0]["ok"].get<bool>());
        id_a = filas[0]["entrada"]["id"].get<std::string>();
    }

    // Writes a file where the user chose, as an export does.
    void exportar(const std::string& ruta) {
        vasmir::conceder_ruta_guardar(*estado, ruta);
        EXPECT_TRUE(vasmir::escribir_fichero_bloqueante(*estado, ruta, bytes("exportado")).has_value());
    }

    std::unique_ptr<vasmir::Estado> estado;
    std::string id_a;  // the entry of "docs/a.qorv", kept in place
};

// The device and inode of a file (a link not followed).
base::FileIdentity identidad(const std::string& ruta) {
    return base::identity_of_entry(ruta).value();
}

// Writes at `ruta` a document that validates, which a re-vectorisation may rewrite.
void escribir_documento_valido(const std::string& ruta) {
    pruebas::escribir_documento_valido(ruta, "r", "R", "un pasaje");
}

// A file as a record holds it: its identity and birth time (none where the file system keeps none).
vasmir::MarcaTemporal marca(const std::string& ruta) {
    const base::Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
    return vasmir::MarcaTemporal{identidad(ruta), vasmir::nacimiento_de(fd.get())};
}

// A file as a note holds it: its identity, size and modification time.
vasmir::Huella huella(const std::string& ruta) {
    struct stat st {};
    EXPECT_EQ(::stat(ruta.c_str(), &st), 0) << ruta;
    return vasmir::huella_de(st);
}

// Plants a copy note of digest `id` with the note's text for `nota`.
void plantar_nota_copia(const std::string& datos, const std::string& id, const vasmir::NotaCopia& nota) {
    testkit::write_file(vasmir::ruta_nota_copia(datos, id), vasmir::texto_nota_copia(nota));
}

// Plants the record `{azar}.registro` in the folder of records.
void plantar_registro(const std::string& datos, std::string_view azar, const vasmir::TextoRegistro& registro) {
    fs::create_directories(datos + "/temporales");
    testkit::write_file(datos + "/temporales/" + std::string(azar) + ".registro", vasmir::escribir_registro(registro));
}

// Every kind of the table, left by a writer that stopped while it held it (with the companion a library
// keeps beside it, and, outside the data folder, its record), is gone after the next start; a temporary a
// live writer holds stays, with its record.
TEST_F(Recuperacion, LeftoversOfEveryKindGoAtTheNextStart) {
    exportar(tmp.file("fuera/notas.txt"));
    const std::set<std::string> antes = todo_bajo(tmp.path());
    std::size_t esperados = 0;
    for (const vasmir::TipoTemporal& t : kTemporales) {
        const std::size_t carpetas = t.lugar == Lugar::Fuera ? 2 : 1;
        esperados += carpetas * (1 + (t.companero.empty() ? 0 : 1) + (t.lugar == Lugar::Fuera ? 1 : 0));
    }
    EXPECT_TRUE(pruebas::detenido_en("parado", [&] {
        std::vector<vasmir::TemporalPropio> propios;
        std::vector<base::SaveTemporary> fijos;
        for (std::size_t i = 0; i < std::size(kTemporales); ++i) {
            const vasmir::TipoTemporal& t = kTemporales[i];
            if (t.medio != Medio::Azar) {
                const std::string ruta = vasmir::carpeta_de_lugar(datos(), t.lugar) + "/" + nombre_como(t);
                auto f = base::SaveTemporary::open(ruta);
                if (!f || base::write_all(f->fd(), "a medias") != 0)
                    std::_Exit(4);
                fijos.push_back(std::move(*f));
                continue;
            }
            const std::vector<std::string> carpetas =
                t.lugar == Lugar::Fuera ? std::vector<std::string>{tmp.file("docs"), tmp.file("fuera")}
                                        : std::vector<std::string>{""};
            for (const std::string& carpeta : carpetas) {
                auto p = vasmir::crear_temporal(datos(), static_cast<Temporal>(i), 0644, carpeta);
                if (!p || base::write_all(p->fd(), "a medias") != 0)
                    std::_Exit(5);
                // The companion as a library makes it: through the temporary, which records it where it has a
                // record.
                if (!t.companero.empty()) {
                    if (p->hacer_companero(p->path() + std::string(t.companero)) != 0)
                        std::_Exit(6);
                    testkit::write_file(p->path() + std::string(t.companero), "diario");
                }
                propios.push_back(std::move(*p));
            }
        }
        base::test_control::step("parado");
    }));
    std::vector<std::string> dejados;
    for (const std::string& r : todo_bajo(tmp.path()))
        if (!antes.contains(r))
            dejados.push_back(r);
    EXPECT_EQ(dejados.size(), esperados);

    // The port file's temporary, as the shell writes it, left by a start that stopped.
    testkit::write_file(en_datos("puerto-servir.tmp"), "4");
    dejados.push_back(en_datos("puerto-servir.tmp"));

    std::vector<vasmir::TemporalPropio> vivos;
    for (Temporal t : {Temporal::Importacion, Temporal::Revectorizado, Temporal::Guardado})
        vivos.push_back(vasmir::crear_temporal(datos(), t, 0644, tmp.file("fuera")).value());

    estado = arrancar();
    for (const std::string& r : dejados)
        EXPECT_FALSE(fs::exists(fs::symlink_status(r))) << r;
    for (const vasmir::TemporalPropio& v : vivos)
        EXPECT_TRUE(fs::exists(v.path())) << v.path();
    EXPECT_EQ(pruebas::nombres(en_datos("temporales")).size(), 1U);
    EXPECT_EQ(testkit::read_file(tmp.file("fuera/notas.txt")), "exportado");
}

// A stop at any point of a write beside the person's files (an export over a file of theirs, a copy of a
// library document, notes saved beside a document kept in place, that document re-vectorised into its own
// file) leaves, after the next start, nothing of the program's there and no record, and the person's files as
// they were: the target whole, old or new. The record holds the temporary's identity before it has a name.
TEST_F(Recuperacion, AStopAtAnyPointOfAWriteBesideThePersonsFilesLeavesNothingOfOurs) {
    const std::string docs = tmp.file("docs");
    testkit::write_file(docs + "/victima.txt", "mío");
    testkit::write_file(docs + "/informe.txt", "viejo");
    const std::string doc_a = docs + "/a.qorv";
    const std::string bytes_a = testkit::read_file(doc_a);
    // A document that validates, kept in place, to be re-vectorised into its own file.
    const std::string doc_r = docs + "/r.qorv";
    escribir_documento_valido(doc_r);
    const std::string bytes_r = testkit::read_file(doc_r);
    ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_r, "r.qorv", false).ok);
    // The entry of a name now (a re-vectorisation gives it a new id).
    const auto id_de = [&](const std::string& nombre) {
        for (const vasmir::Entrada& e : vasmir::tomar(estado->biblioteca, "biblioteca")->entradas)
            if (e.nombre == nombre)
                return e.id;
        return std::string();
    };
    struct Orden {
        std::string nombre;
        std::string destino;
        std::function<void()> ejecutar;
        std::function<bool(const std::string& hay)> entero;  // whether the target is whole, old or new
        std::string nuevo;                                   // the target once the command has run whole
    };
    const std::vector<Orden> ordenes = {
        {"an export over a file of the person's", docs + "/informe.txt",
         [&] {
             vasmir::conceder_ruta_guardar(*estado, docs + "/informe.txt");
             (void)vasmir::escribir_fichero_bloqueante(*estado, docs + "/informe.txt", bytes("nuevo"));
         },
         [](const std::string& hay) { return hay == "viejo" || hay == "nuevo"; }, "nuevo"},
        {"a copy of a library document", docs + "/copia.qorv",
         [&] {
             vasmir::conceder_ruta_guardar(*estado, docs + "/copia.qorv");
             (void)vasmir::copiar_fichero_bloqueante(*estado, id_de("a.qorv"), docs + "/copia.qorv");
         },
         [&](const std::string& hay) { return hay == "(no está)" || hay == bytes_a; }, bytes_a},
        {"notes beside a document kept in place", docs + "/a.qorva.json",
         [&] { (void)vasmir::guardar_anotaciones_bloqueante(*estado, id_de("a.qorv"), "notas nuevas"); },
         [](const std::string& hay) { return hay == "(no está)" || hay == "notas nuevas"; }, "notas nuevas"},
        {"a re-vectorisation into the document's own file", doc_r,
         [&] {
             *vasmir::tomar(estado->pruebas, "pruebas") = true;
             vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
             (void)vasmir::revectorizar_bloqueante(
                 *estado, id_de("r.qorv"), vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "fichero"}, canal);
         },
         [&](const std::string&) { return qorv::Reader::open(doc_r).has_value(); }, std::string()},
    };
    // Whether a name is one of the program's temporaries (or a companion of one) made beside the person's files.
    const auto nuestro = [](const std::string& nombre) {
        for (const vasmir::TipoTemporal& t : kTemporales)
            if (t.lugar == Lugar::Fuera && (vasmir::medio_de(t, nombre, false) || vasmir::medio_de(t, nombre, true)))
                return true;
        return false;
    };
    for (const Orden& o : ordenes) {
        std::size_t paradas = 0;
        for (std::size_t n = 1;; ++n) {
            SCOPED_TRACE(o.nombre + ", stopped at point " + std::to_string(n));
            const bool parado = pruebas::detenido_en_punto(n, o.ejecutar);
            estado = arrancar();
            for (const std::string& nombre : pruebas::nombres(docs))
                EXPECT_FALSE(nuestro(nombre)) << nombre;
            EXPECT_EQ(pruebas::nombres(en_datos("temporales")), std::vector<std::string>{});
            EXPECT_EQ(contenido(docs + "/victima.txt"), "mío");
            EXPECT_TRUE(o.entero(contenido(o.destino)));
            if (!parado) {
                // The command ran whole: the target holds what it wrote (the re-vectorised file, its new id).
                if (o.nuevo.empty()) {
                    EXPECT_NE(contenido(doc_r), bytes_r);
                    EXPECT_EQ(id_de("r.qorv"), vasmir::sha256_fichero(doc_r).value_or(""));
                } else {
                    EXPECT_EQ(contenido(o.destino), o.nuevo);
                }
                break;
            }
            ++paradas;
        }
        EXPECT_GE(paradas, 4U) << o.nombre;
    }
}

// A record's text read back: its companions' marks survive the round trip in order; a companion line of an
// ending SQLite never makes, or with a malformed mark, makes the whole record unreadable (and so proves
// nothing), and a path is never taken for a companion line.
TEST(RegistroTemporal, CompanionsRoundTripAndMalformedLinesProveNothing) {
    const vasmir::MarcaTemporal m1{{1, 2}, 3};
    const vasmir::MarcaTemporal m2{{4, 5}, std::nullopt};
    const std::vector<vasmir::TextoRegistro> buenos = {
        {m1, "/a/.nuevo-x.qorv", {}},
        {m1, "/a/.nuevo-x.qorv", {{"-journal", m2}}},
        {std::nullopt, "/a/b\n+c", {{"-wal", m1}, {"-shm", m2}}},
    };
    for (const vasmir::TextoRegistro& r : buenos) {
        const std::string texto = vasmir::escribir_registro(r);
        SCOPED_TRACE(texto);
        const auto leido = vasmir::leer_registro(texto);
        ASSERT_TRUE(leido.has_value());
        EXPECT_EQ(leido->marca, r.marca);
        EXPECT_EQ(leido->ruta, r.ruta);
        EXPECT_EQ(leido->companeros, r.companeros);
    }
    for (const char* malo : {"1 2 3\n+-otro 4 5 6\n/a", "1 2 3\n+-journal 4 x 6\n/a", "1 2 3\n+-journal 4 5 6",
                             "1 2\n/a", "1 2 3\n+-journal\n/a"}) {
        SCOPED_TRACE(malo);
        EXPECT_FALSE(vasmir::leer_registro(malo).has_value());
    }
}

// A re-vectorisation into a copy beside the person's document, stopped once SQLite's journal beside its
// temporary exists (made and recorded, about to be written and flushed): at the next start the record proves
// the journal ours and it goes, also when the temporary's name now holds a file of the person's (a journal left
// there would be rolled back into that file); a file of the person's put at the journal's name is not proven
// ours and stays, while the temporary, proven, goes. No record is left.
TEST_F(Recuperacion, TheJournalBesideATemporaryGoesAsItsRecordProvesIt) {
    const std::string docs = tmp.file("docs");
    escribir_documento_valido(docs + "/r.qorv");
    auto fila = vasmir::importar_fichero(*estado, docs + "/r.qorv", "r.qorv", false);
    ASSERT_TRUE(fila.ok);
    const std::string id = fila.entrada->id;
    const auto revectorizar = [&] {
        *vasmir::tomar(estado->pruebas, "pruebas") = true;
        vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
        (void)vasmir::revectorizar_bloqueante(*estado, id,
                                              vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "copia"}, canal);
    };
    struct Caso {
        std::string nombre;
        bool temporal_ajeno;  // the temporary's name holds a file of the person's
        bool diario_ajeno;    // the journal's name holds a file of the person's
    };
    const Caso casos[] = {{"the temporary replaced by the person's own file", true, false},
                          {"the journal replaced by the person's own file", false, true}};
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        ASSERT_TRUE(pruebas::detenido_en("temporal: compañero", revectorizar));
        std::string temporal;
        for (const std::string& n : pruebas::nombres(docs))
            if (n.starts_with(".nuevo-") && n.ends_with(".qorv"))
                temporal = docs + "/" + n;
        ASSERT_FALSE(temporal.empty()) << "no temporary beside the document";
        const std::string diario = temporal + "-journal";
        ASSERT_TRUE(fs::exists(diario));
        // What SQLite writes first into its journal (its header), as a stop at the journal's flush leaves it.
        std::ofstream(diario, std::ios::binary | std::ios::app) << std::string(512, '\xd9');
        if (c.temporal_ajeno) {
            fs::remove(temporal);
            testkit::write_file(temporal, "mío, con el nombre del temporal");
        }
        if (c.diario_ajeno) {
            fs::remove(diario);
            testkit::write_file(diario, "mío, con el nombre del diario");
        }
        estado = arrancar();
        EXPECT_EQ(fs::exists(temporal), c.temporal_ajeno);
        EXPECT_EQ(fs::exists(diario), c.diario_ajeno);
        if (c.temporal_ajeno) {
            EXPECT_EQ(contenido(temporal), "mío, con el nombre del temporal");
        }
        if (c.diario_ajeno) {
            EXPECT_EQ(contenido(diario), "mío, con el nombre del diario");
        }
        EXPECT_EQ(pruebas::nombres(en_datos("temporales")), std::vector<std::string>{});
        fs::remove(temporal);
        fs::remove(diario);
    }
}

// Files named like each kind (and like the names an earlier program gave), put by the user beside a document
// kept in place, in a folder the program exported to, or by another user in a shared folder, stay at a start:
// outside the data folder only a recorded temporary is ours, and a record naming a file of another random
// part proves nothing.
TEST_F(Recuperacion, TheUsersLookAlikesStay) {
    const std::string compartida = tmp.file("compartida");
    fs::create_directories(compartida);
    ::chmod(compartida.c_str(), 01777);
    exportar(tmp.file("fuera/notas.txt"));
    exportar(compartida + "/informe.txt");

    std::vector<std::string> nombres = {".nuevo-123-4.qorv", ".nuevo-123-4.qorv-journal", ".vasmir-guardar-7-1.tmp",
                                        ".import-1-2.qorv", ".vasmir-4242"};
    for (const vasmir::TipoTemporal& t : kTemporales) {
        nombres.push_back(nombre_como(t));
        if (!t.companero.empty())
            nombres.push_back(nombre_como(t) + std::string(t.companero));
    }
    std::vector<std::string> del_usuario;
    for (const char* carpeta : {"docs", "fuera", "compartida"}) {
        for (const std::string& n : nombres) {
            del_usuario.push_back(tmp.file(std::string(carpeta) + "/" + n));
            testkit::write_file(del_usuario.back(), "mío");
        }
    }
    // Another user's file (when the test may give it one).
    if (::geteuid() == 0) {
        EXPECT_EQ(::chown((compartida + "/" + nombre_como(vasmir::tipo_de(Temporal::Guardado))).c_str(), 12345, 12345),
                  0);
    }
    // A record of this program whose own random part is not the file's.
    fs::create_directories(en_datos("temporales"));
    testkit::write_file(en_datos("temporales/ffffffffffffffffffffffffffffffff.registro"),
                        tmp.file("fuera/.vasmir-guardar-" + std::string(kAzarDeUsuario) + ".tmp"));

    estado = arrancar();
    for (const std::string& r : del_usuario)
        EXPECT_EQ(contenido(r), "mío") << r;
    EXPECT_EQ(pruebas::nombres(en_datos("temporales")), std::vector<std::string>{});
}

// A library copy (with its notes) that no entry names and no note accounts for (a removal stopped between the
// save and the removal, its note gone, as a data folder from an earlier program has none) is moved into
// "recuperados", byte for byte, when the library loaded cleanly; after an unreadable library, or while a
// set-aside library cannot be read (what it names is unknown), nothing of "ficheros" is moved.
TEST_F(Recuperacion, AnUnnamedCopyIsMovedAsideNeverDeleted) {
    struct Caso {
        std::string nombre;
        bool biblioteca_rota;
        bool apartada_ilegible;
    };
    for (const Caso& c : {Caso{"clean library", false, false}, Caso{"unreadable library", true, false},
                          Caso{"unreadable set-aside library", false, true}}) {
        SCOPED_TRACE(c.nombre);
        const std::string id = [&] {
            const std::string texto = pruebas::bytes_documento([&] {
                pruebas::Doc d;
                d.id = c.nombre;
                return d;
            }());
            const Json filas =
                Json::parse(vasmir::importar_bytes_bloqueante(*estado, "b.qorv", bytes(texto))->compacto());
            return filas[0]["entrada"]["id"].get<std::string>();
        }();
        ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id, "notas").has_value());
        const std::string copia = en_datos("ficheros/" + id + ".qorv");
        const std::string notas = en_datos("ficheros/" + id + ".qorva.json");
        const std::string bytes_copia = testkit::read_file(copia);
        // A removal notes its files only while the library is whole: before that, nothing of "ficheros" goes.
        const bool entera = !vasmir::tomar(estado->biblioteca, "biblioteca")->interina;
        EXPECT_TRUE(pruebas::detenido_en("quitar: guardado", [&] { (void)vasmir::quitar_bloqueante(*estado, id); }));
        EXPECT_EQ(fs::remove(en_datos("paso-" + id + ".pendiente")), entera);
        if (c.biblioteca_rota)
            testkit::write_file(en_datos("biblioteca.json"), "[");
        if (c.apartada_ilegible)
            fs::create_symlink(tmp.file("disco-desconectado/biblioteca.json"),
                               en_datos("biblioteca.json.roto-20260101T000000Z"));

        estado = arrancar();
        const std::string recuperados = en_datos("recuperados");
        if (c.biblioteca_rota || c.apartada_ilegible) {
            EXPECT_EQ(contenido(copia), bytes_copia);
            EXPECT_EQ(contenido(notas), "notas");
            EXPECT_FALSE(fs::exists(recuperados + "/" + id + ".qorv"));
        } else {
            EXPECT_FALSE(fs::exists(copia));
            EXPECT_FALSE(fs::exists(notas));
            EXPECT_EQ(contenido(recuperados + "/" + id + ".qorv"), bytes_copia);
            EXPECT_EQ(contenido(recuperados + "/" + id + ".qorva.json"), "notas");
        }
    }
}

// A library file that was not read whole (missing while "ficheros" holds copies, empty, zeroed, torn at any
// point, not JSON, JSON but not a library, or set aside by the person) leaves what it named unknown. An
// import saves a new library and the starts after it load that one whole, yet none of them moves anything of
// "ficheros", each saying why once on standard error, and each tells the page (`iniciar`) what was found and
// which files stand for the lost library; once the person puts the old library back it opens whole, each entry
// with its file and its notes, the entry imported meanwhile with them, and nothing of it is in "recuperados".
// When the person then removes what stood for the lost library, the library is whole: the page is told nothing
// and the entry imported meanwhile stays, with its copy.
TEST_F(Recuperacion, ADamagedLibraryPutBackOpensWhole) {
    struct Caso {
        std::string nombre;
        std::function<void(const std::string& ruta, const std::string& texto)> danar;
    };
    const auto escrita = [](std::function<std::string(const std::string&)> como) {
        return [como](const std::string& ruta, const std::string& texto) { testkit::write_file(ruta, como(texto)); };
    };
    const auto cortada = [&](std::size_t partes, std::size_t de) {
        return escrita([=](const std::string& t) { return t.substr(0, t.size() * partes / de); });
    };
    const std::vector<Caso> casos = {
        {"missing", [](const std::string& ruta, const std::string&) { fs::remove(ruta); }},
        {"empty", escrita([](const std::string&) { return std::string(); })},
        {"zeroed", escrita([](const std::string& t) { return std::string(t.size(), '\0'); })},
        {"torn at a third", cortada(1, 3)},
        {"torn at a half", cortada(1, 2)},
        {"torn at two thirds", cortada(2, 3)},
        {"torn in its last characters", escrita([](const std::string& t) { return t.substr(0, t.size() - 3); })},
        {"not JSON", escrita([](const std::string&) { return std::string("esto no es JSON"); })},
        {"JSON but not a library", escrita([](const std::string&) { return std::string("[{\"nombre\": 1}]"); })},
        {"set aside by the person after a failed read",
         [](const std::string& ruta, const std::string&) { fs::rename(ruta, ruta + ".roto-20260101T000000Z"); }},
    };
    const std::string doc_a = tmp.file("docs/a.qorv");
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        estado.reset();
        fs::remove_all(tmp.file("xdg"));
        estado = arrancar();
        // Four library copies with notes, and a document kept in place with its notes beside it.
        std::map<std::string, std::string> notas;  // by entry id
        for (int k = 0; k < 4; ++k) {
            pruebas::Doc d;
            d.id = c.nombre + std::to_string(k);
            const Json filas = Json::parse(
                vasmir::importar_bytes_bloqueante(*estado, d.id + ".qorv", bytes(pruebas::bytes_documento(d)))
                    ->compacto());
            notas[filas[0]["entrada"]["id"].get<std::string>()] = pruebas::notas_de({"notas " + d.id});
        }
        ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_a, "a.qorv", false).ok);
        notas[id_a] = pruebas::notas_de({"notas de a, " + c.nombre});
        for (const auto& [id, texto] : notas)
            ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id, texto).has_value());
        const std::string texto = testkit::read_file(en_datos("biblioteca.json"));

        c.danar(en_datos("biblioteca.json"), texto);
        estado = arrancar();
        const bool falta = c.nombre == "missing";
        EXPECT_FALSE(estado->hallada.entera);
        const Json aviso = Json::parse(vasmir::iniciar_bloqueante(*estado, false)->compacto())["biblioteca"];
        ASSERT_TRUE(aviso.is_object()) << aviso.dump();
        EXPECT_EQ(aviso["motivo"], falta ? "falta" : "rota");
        EXPECT_EQ(aviso["ruta"], en_datos("biblioteca.json"));
        ASSERT_EQ(aviso["ficheros"].size(), 1U) << aviso.dump();
        EXPECT_TRUE(aviso["ficheros"][0].get<std::string>().starts_with(
            en_datos(falta ? "biblioteca.json.falta-" : "biblioteca.json.roto-")))
            << aviso.dump();
        EXPECT_TRUE(fs::exists(aviso["ficheros"][0].get<std::string>()));
        pruebas::Doc otro;
        otro.id = c.nombre + " otro";
        const Json filas = Json::parse(
            vasmir::importar_bytes_bloqueante(*estado, "otro.qorv", bytes(pruebas::bytes_documento(otro)))->compacto());
        const std::string id_otro = filas[0]["entrada"]["id"].get<std::string>();
        testing::internal::CaptureStderr();
        estado = arrancar();
        estado = arrancar();
        const std::string dicho = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size(), 1U);
        std::size_t lineas = 0;
        for (std::size_t i = dicho.find("no se leyó entera"); i != std::string::npos;
             i = dicho.find("no se leyó entera", i + 1))
            ++lineas;
        EXPECT_EQ(lineas, 2U) << dicho;
        EXPECT_NE(dicho.find("ponga una copia buena como"), std::string::npos) << dicho;

        EXPECT_FALSE(estado->hallada.entera);
        testkit::write_file(en_datos("biblioteca.json"), texto);
        estado = arrancar();
        EXPECT_FALSE(estado->hallada.entera);
        const std::vector<vasmir::Entrada> entradas = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas;
        ASSERT_EQ(entradas.size(), notas.size() + 1);
        EXPECT_EQ(entradas[0].id, id_otro);
        notas[id_otro] = pruebas::notas_de({"notas " + otro.id});
        ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id_otro, notas[id_otro]).has_value());
        std::size_t abiertas = 0;
        for (const vasmir::Entrada& e : entradas) {
            const bool abre = vasmir::obtener_documento(*estado, e.id).has_value();
            EXPECT_TRUE(abre) << e.nombre;
            EXPECT_EQ(Json::parse(vasmir::leer_anotaciones_bloqueante(*estado, e.id)->compacto()), Json(notas[e.id]))
                << e.nombre;
            abiertas += abre ? 1 : 0;
        }
        EXPECT_EQ(abiertas, notas.size());
        EXPECT_FALSE(fs::exists(en_datos("recuperados")));

        // Accounted for: the copy the put-back library does not name is no longer kept back.
        const std::vector<std::string> sin_cuenta = vasmir::bibliotecas_sin_cuenta(datos());
        EXPECT_EQ(sin_cuenta.size(), 1U);
        for (const std::string& n : sin_cuenta)
            fs::remove(en_datos(n));
        estado = arrancar();
        EXPECT_TRUE(estado->hallada.entera);
        EXPECT_TRUE(Json::parse(vasmir::iniciar_bloqueante(*estado, false)->compacto())["biblioteca"].is_null());
        EXPECT_FALSE(fs::exists(en_datos("recuperados")));
        EXPECT_FALSE(fs::exists(en_datos(std::string(vasmir::kFicheroInterina))));
        EXPECT_EQ(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size(), notas.size());
        for (const auto& [id, texto] : notas) {
            EXPECT_TRUE(vasmir::obtener_documento(*estado, id).has_value()) << texto;
            EXPECT_EQ(Json::parse(vasmir::leer_anotaciones_bloqueante(*estado, id)->compacto()), Json(texto));
        }
        // Removed once the library is whole, it stays removed: nothing brings it back at a later start.
        ASSERT_TRUE(vasmir::quitar_bloqueante(*estado, id_otro).has_value());
        estado = arrancar();
        EXPECT_EQ(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size(), notas.size() - 1);
    }
}

// A library not read whole (torn, or missing while "ficheros" holds its copies), what the page tells the person
// holds: importing the documents again brings back each entry with its notes, a document kept in place (its
// notes beside it) and a library copy (its notes in "ficheros") alike.
TEST_F(Recuperacion, ImportedAgainAfterALostLibraryEachEntryComesBackWithItsNotes) {
    const std::string doc_a = tmp.file("docs/a.qorv");
    for (const bool rota : {true, false}) {
        const std::string caso = rota ? "torn" : "missing";
        SCOPED_TRACE(caso);
        estado.reset();
        fs::remove_all(tmp.file("xdg"));
        estado = arrancar();
        ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_a, "a.qorv", false).ok);
        pruebas::Doc d;
        d.id = "copiado";
        const std::vector<std::uint8_t> b = bytes(pruebas::bytes_documento(d));
        const auto importar_b = [&] {
            const Json filas = Json::parse(vasmir::importar_bytes_bloqueante(*estado, "b.qorv", b)->compacto());
            return filas[0]["entrada"]["id"].get<std::string>();
        };
        const std::string id_b = importar_b();
        const std::map<std::string, std::string> notas = {{id_a, pruebas::notas_de({"notas de a, " + caso})},
                                                          {id_b, pruebas::notas_de({"notas de b, " + caso})}};
        for (const auto& [id, texto] : notas)
            ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id, texto).has_value());
        if (rota)
            testkit::write_file(en_datos("biblioteca.json"), "[{\"id\": ");
        else
            fs::remove(en_datos("biblioteca.json"));

        estado = arrancar();
        EXPECT_FALSE(estado->hallada.entera);
        EXPECT_TRUE(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.empty());
        ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_a, "a.qorv", false).ok);
        EXPECT_EQ(importar_b(), id_b);
        for (const auto& [id, texto] : notas)
            EXPECT_EQ(Json::parse(vasmir::leer_anotaciones_bloqueante(*estado, id)->compacto()), Json(texto));
    }
}

// While the library is not known whole, each save of it is kept beside it too, whichever way the save goes: an
// import kept in place, an import of bytes, a re-vectorisation that rewrites the document in place (its save
// made ready ahead of the rename) and a removal. The good copy put back then gets all of it back.
TEST_F(Recuperacion, WhileTheLibraryIsNotWholeEachSaveIsKeptBesideIt) {
    const std::string buena = testkit::read_file(en_datos("biblioteca.json"));
    testkit::write_file(en_datos("biblioteca.json"), "[");
    estado = arrancar();
    ASSERT_FALSE(estado->hallada.entera);
    const std::string interina = en_datos(std::string(vasmir::kFicheroInterina));
    // The interim file holds the library's entries (with the ids removed meanwhile, when there are any).
    const auto al_lado = [&](std::vector<std::string> quitadas = {}) {
        if (!fs::exists(interina))
            return false;
        const Json i = Json::parse(testkit::read_file(interina));
        const Json b = Json::parse(testkit::read_file(en_datos("biblioteca.json")));
        if (quitadas.empty())
            return i == b;
        return i.is_object() && i["entradas"] == b && i["quitadas"] == Json(quitadas);
    };
    const std::string doc_r = tmp.file("docs/r.qorv");
    escribir_documento_valido(doc_r);
    ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_r, "r.qorv", false).ok);
    EXPECT_TRUE(al_lado()) << "import kept in place";
    const std::string id_b = importar_documento(*estado, "b");
    EXPECT_TRUE(al_lado()) << "import of bytes";
    *vasmir::tomar(estado->pruebas, "pruebas") = true;
    vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
    const std::string id_r = vasmir::sha256_fichero(doc_r).value();
    ASSERT_TRUE(vasmir::revectorizar_bloqueante(
                    *estado, id_r, vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "fichero"}, canal)
                    .has_value());
    const std::string id_r2 = vasmir::sha256_fichero(doc_r).value();
    ASSERT_NE(id_r2, id_r);
    // The rewrite replaced an id, which the good copy may name: kept as a removal.
    EXPECT_TRUE(al_lado({id_r})) << "rewrite in place";
    ASSERT_TRUE(vasmir::quitar_bloqueante(*estado, id_b).has_value());
    EXPECT_TRUE(al_lado({id_r, id_b})) << "removal";

    testkit::write_file(en_datos("biblioteca.json"), buena);
    for (const std::string& n : vasmir::bibliotecas_sin_cuenta(datos()))
        fs::remove(en_datos(n));
    estado = arrancar();
    EXPECT_TRUE(estado->hallada.entera);
    std::vector<std::string> ids;
    for (const vasmir::Entrada& e : vasmir::tomar(estado->biblioteca, "biblioteca")->entradas)
        ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{id_r2, id_a}));
    EXPECT_FALSE(fs::exists(interina));
}

// The interim file is a library file: one that cannot be read whole (torn, a link, a FIFO, a folder, a sparse
// file past the bound) leaves what it named unknown, as a torn library does. It is set aside and told to the
// page, and the copy imported while the library was not whole stays in "ficheros" while the set-aside file
// stands, though the good library is back; a link's target is neither read nor touched.
TEST_F(Recuperacion, AnInterimFileNotReadWholeKeepsWhatItNamed) {
    const std::string buena = testkit::read_file(en_datos("biblioteca.json"));
    const std::string interina = en_datos(std::string(vasmir::kFicheroInterina));
    // A library of someone else's, outside, naming a file of theirs.
    const std::string ajena = tmp.file("fuera/ajena.json");
    std::string texto_ajeno = buena;
    texto_ajeno.replace(texto_ajeno.find(id_a), id_a.size(), std::string(64, 'f'));
    struct Caso {
        const char* nombre;
        std::function<void(const std::string&)> plantar;
    };
    const std::vector<Caso> casos = {
        {"torn", [](const std::string& r) { testkit::write_file(r, "[{\"id\": "); }},
        {"link", [&](const std::string& r) { fs::create_symlink(ajena, r); }},
        {"fifo", [](const std::string& r) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }},
        {"folder", [](const std::string& r) { fs::create_directory(r); }},
        {"sparse",
         [](const std::string& r) {
             testkit::write_file(r, "[");
             fs::resize_file(r, std::uintmax_t{3} << 30);
         }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        estado.reset();
        fs::remove_all(tmp.file("xdg"));
        testkit::write_file(ajena, texto_ajeno);
        estado = arrancar();
        testkit::write_file(en_datos("biblioteca.json"), buena);
        estado = arrancar();
        // Torn, then an import of a library copy while it is not whole, then the good copy put back.
        testkit::write_file(en_datos("biblioteca.json"), "[");
        estado = arrancar();
        const std::string copia = en_datos("ficheros/" + importar_documento(*estado, "b") + ".qorv");
        ASSERT_TRUE(fs::exists(copia));
        estado.reset();
        testkit::write_file(en_datos("biblioteca.json"), buena);
        for (const std::string& n : vasmir::bibliotecas_sin_cuenta(datos()))
            fs::remove(en_datos(n));
        fs::remove(interina);
        c.plantar(interina);

        estado = arrancar();
        EXPECT_FALSE(estado->hallada.entera);
        EXPECT_TRUE(fs::exists(copia));
        EXPECT_FALSE(fs::exists(en_datos("recuperados"))) << pruebas::nombres(en_datos("recuperados")).size();
        const Json aviso = Json::parse(vasmir::iniciar_bloqueante(*estado, false)->compacto())["biblioteca"];
        ASSERT_TRUE(aviso.is_object()) << aviso.dump();
        ASSERT_EQ(aviso["ficheros"].size(), 1U) << aviso.dump();
        EXPECT_TRUE(aviso["ficheros"][0].get<std::string>().starts_with(interina + ".roto-")) << aviso.dump();
        EXPECT_EQ(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size(), 1U);
        EXPECT_EQ(testkit::read_file(ajena), texto_ajeno);
        // Still so at the next start, and the library saved meanwhile keeps its copy beside it.
        estado = arrancar();
        EXPECT_FALSE(estado->hallada.entera);
        EXPECT_TRUE(fs::exists(copia));
    }
}

// The interim file never falls behind the library: a save whose interim file cannot be written fails whole (a
// removal then keeps its entry and its copy), so no later start brings back an entry whose files are gone; a
// start that could not save the library with the interim entries keeps the file in step until a save does;
// and at a first start (no library, nothing it names) the entries of an interim file left there come back once,
// the file goes, and one removed then stays removed.
TEST_F(Recuperacion, TheInterimFileNeverFallsBehindTheLibrary) {
    const std::string interina = en_datos(std::string(vasmir::kFicheroInterina));
    const std::string buena = testkit::read_file(en_datos("biblioteca.json"));
    {
        SCOPED_TRACE("a removal whose interim file cannot be written");
        testkit::write_file(en_datos("biblioteca.json"), "[");
        estado = arrancar();
        const std::string id_b = importar_documento(*estado, "b");
        base::test_control::set_at(base::test_control::Point::write, [](std::string_view destino) {
            return destino.ends_with(vasmir::kFicheroInterina) ? ENOSPC : 0;
        });
        const bool quitada = vasmir::quitar_bloqueante(*estado, id_b).has_value();
        base::test_control::set_at(base::test_control::Point::write, {});
        estado = arrancar();
        const std::vector<vasmir::Entrada> entradas = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas;
        const bool esta = std::any_of(entradas.begin(), entradas.end(), [&](const auto& e) { return e.id == id_b; });
        EXPECT_NE(esta, quitada);
        for (const vasmir::Entrada& e : entradas)
            EXPECT_TRUE(vasmir::obtener_documento(*estado, e.id).has_value()) << e.nombre;
    }
    {
        SCOPED_TRACE("a removal after a start whose library could not be saved with the interim entries");
        estado.reset();
        fs::remove_all(tmp.file("xdg"));
        estado = arrancar();
        testkit::write_file(en_datos("biblioteca.json"), "[");
        estado = arrancar();
        const std::string id_c = importar_documento(*estado, "c");
        estado.reset();
        testkit::write_file(en_datos("biblioteca.json"), buena);
        for (const std::string& n : vasmir::bibliotecas_sin_cuenta(datos()))
            fs::remove(en_datos(n));
        base::test_control::set_at(base::test_control::Point::write, [](std::string_view destino) {
            return destino.ends_with("/biblioteca.json") ? ENOSPC : 0;
        });
        estado = arrancar();
        base::test_control::set_at(base::test_control::Point::write, {});
        ASSERT_EQ(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size(), 2U);
        ASSERT_TRUE(vasmir::quitar_bloqueante(*estado, id_c).has_value());
        estado = arrancar();
        const std::vector<vasmir::Entrada> entradas = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas;
        ASSERT_EQ(entradas.size(), 1U);
        EXPECT_EQ(entradas[0].id, id_a);
        EXPECT_FALSE(fs::exists(interina));
    }
    {
        SCOPED_TRACE("an interim file at a first start");
        estado.reset();
        fs::remove_all(tmp.file("xdg"));
        fs::create_directories(datos());
        testkit::write_file(interina, buena);
        estado = arrancar();
        EXPECT_TRUE(estado->hallada.entera);
        ASSERT_EQ(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size(), 1U);
        EXPECT_FALSE(fs::exists(interina));
        ASSERT_TRUE(vasmir::quitar_bloqueante(*estado, id_a).has_value());
        estado = arrancar();
        EXPECT_TRUE(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.empty());
    }
}

// A library that was not read whole, and what its put-back must keep: "a" kept in place, and "y", a library copy
// with notes, are in the good copy; the copy torn, a start takes the library as not whole, and "y" is imported
// again (the same document: its copy and notes in "ficheros" are the good copy's too). The test then saves
// the library while it is not whole, and looks at the next start and at the start after a put-back.
class NoEntera : public Recuperacion {
protected:
    // Builds the library above in a fresh data folder; `entera`: the same library read whole, never torn.
    void preparar(bool entera = false) {
        estado.reset();
        fs::remove_all(tmp.file("xdg"));
        estado = arrancar();
        ASSERT_TRUE(vasmir::importar_fichero(*estado, tmp.file("docs/a.qorv"), "a.qorv", false).ok);
        if (bytes_y.empty()) {
            pruebas::Doc y;
            y.id = "y";
            bytes_y = pruebas::bytes_documento(y);
            id_y = base::sha256_hex(bytes_y);
        }
        ASSERT_TRUE(importar_y());
        notas_y = pruebas::notas_de({kNotasY}, huella_y);
        ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id_y, notas_y).has_value());
        buena = testkit::read_file(en_datos("biblioteca.json"));
        if (entera)
            return;
        testkit::write_file(en_datos("biblioteca.json"), "[");
        estado = arrancar();
        ASSERT_FALSE(estado->hallada.entera);
        ASSERT_TRUE(importar_y());
    }

    // Imports "y" as bytes; whether its row is its entry.
    bool importar_y() {
        const Json filas =
            Json::parse(vasmir::importar_bytes_bloqueante(*estado, "y.qorv", bytes(bytes_y))->compacto());
        return filas[0]["ok"].get<bool>() && filas[0]["entrada"]["id"] == id_y;
    }

    // The good copy put back as the message asks, its set-aside file deleted; then a start.
    void reponer() {
        estado.reset();
        testkit::write_file(en_datos("biblioteca.json"), buena);
        for (const std::string& n : vasmir::bibliotecas_sin_cuenta(datos()))
            fs::remove(en_datos(n));
        estado = arrancar();
        EXPECT_TRUE(estado->hallada.entera);
    }

    // Whether the library names `id`; every entry it names opens, "y" with its notes.
    bool nombra(const std::string& id) {
        bool esta = false;
        const std::vector<vasmir::Entrada> entradas = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas;
        for (const vasmir::Entrada& e : entradas) {
            EXPECT_TRUE(vasmir::obtener_documento(*estado, e.id).has_value()) << e.nombre << " has no document";
            if (e.id == id_y) {
                EXPECT_EQ(Json::parse(vasmir::leer_anotaciones_bloqueante(*estado, e.id)->compacto()), Json(notas_y));
            }
            esta = esta || e.id == id;
        }
        return esta;
    }

    // Removed from the library, "y"'s copy and notes are kept: in "ficheros" while the library is not known
    // whole, moved into "recuperados" once it is, never deleted.
    void y_guardada() {
        const std::string nombre = id_y + ".qorva.json";
        const std::string donde = fs::exists(en_datos("ficheros/" + nombre)) ? "ficheros/" : "recuperados/";
        EXPECT_EQ(contenido(en_datos(donde + nombre)), notas_y);
        EXPECT_TRUE(fs::exists(en_datos(donde + id_y + ".qorv")));
    }

    static constexpr const char* kNotasY = "notas de y";
    std::string bytes_y;
    std::string id_y;
    std::string huella_y = std::string(64, 'a');  // the source fingerprint of "y", which its notes name
    std::string notas_y = pruebas::notas_de({kNotasY});
    std::string buena;  // the good library's text
};

// A save that fails after it wrote its text (the library's own write on a full disk; while the library is not
// whole, its rename after the interim file's) or once a file took its name (the flush of the folder after the
// interim file's rename, or after the library file's) leaves the library as the failure said, at the next start
// and, while the library is not whole, after a put-back alike: a failed import does not come back as an entry, a
// failed removal, after which the person wrote a note, keeps its entry, its copy and its notes, and a failed
// rewrite of a library copy keeps the entry of the old copy, which opens with its notes.
TEST_F(NoEntera, AFailedSaveStaysFailedAtTheNextStartAndAfterAPutBack) {
    using base::test_control::Point;
    pruebas::Doc x;
    x.id = "x";
    const std::string bytes_x = pruebas::bytes_documento(x);
    const std::string id_x = base::sha256_hex(bytes_x);
    // "y" validates, so that a re-vectorisation can rewrite it.
    const std::string doc_y = tmp.file("fuera/y.qorv");
    escribir_documento_valido(doc_y);
    bytes_y = testkit::read_file(doc_y);
    id_y = base::sha256_hex(bytes_y);
    huella_y = std::string(64, 'b');
    struct Falla {
        const char* nombre;
        std::function<void()> poner;
        bool tambien_entera;  // it fails a save of a library read whole too
    };
    const std::vector<Falla> fallas = {
        {"the library's write on a full disk",
         [] {
             base::test_control::set_at(Point::write, [](std::string_view destino) {
                 return destino.ends_with("/biblioteca.json") ? ENOSPC : 0;
             });
         },
         false},
        {"the library's rename after the interim file's",
         [this] {
             base::test_control::set_at(Point::step, [this](std::string_view paso) {
                 if (paso == "biblioteca: interina colocada")
                     fs::rename(en_datos("biblioteca.json.tmp"), tmp.file("fuera/movido"));
                 return 0;
             });
         },
         false},
        {"the flush of the folder after the interim file's rename",
         [this] { pruebas::sin_carpeta_tras_colocar(datos() + "/" + std::string(vasmir::kFicheroInterina)); }, false},
        {"the flush of the folder after the library file's rename",
         [this] { pruebas::sin_carpeta_tras_colocar(datos() + "/" + std::string(vasmir::kFicheroBiblioteca)); }, true},
    };
    // The commands that fail: an import of "x", a removal of "y", an import of "y" again after its removal,
    // whose copy replaces "y"'s own (the good copy names it): that one stays, never deleted; and a rewrite of
    // "y"'s library copy by a re-vectorisation.
    enum class Orden { Importar, Quitar, Reimportar, Reescribir };
    for (const Falla& falla : fallas) {
        for (const bool entera : {false, true}) {
            if (entera && !falla.tambien_entera)
                continue;
            for (const Orden orden : {Orden::Importar, Orden::Quitar, Orden::Reimportar, Orden::Reescribir}) {
                SCOPED_TRACE(fmt::format("{}, {}, the library {}", falla.nombre,
                                         orden == Orden::Importar     ? "an import"
                                         : orden == Orden::Quitar     ? "a removal"
                                         : orden == Orden::Reimportar ? "an import again after a removal"
                                                                      : "a rewrite",
                                         entera ? "read whole" : "not whole"));
                preparar(entera);
                if (orden == Orden::Reimportar) {
                    ASSERT_TRUE(vasmir::quitar_bloqueante(*estado, id_y).has_value());
                }
                *vasmir::tomar(estado->pruebas, "pruebas") = true;
                vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
                falla.poner();
                const std::string fallo = pruebas::fallo_de(
                    orden == Orden::Importar ? vasmir::importar_bytes_bloqueante(*estado, "x.qorv", bytes(bytes_x))
                    : orden == Orden::Quitar ? vasmir::quitar_bloqueante(*estado, id_y)
                    : orden == Orden::Reimportar
                        ? vasmir::importar_bytes_bloqueante(*estado, "y.qorv", bytes(bytes_y))
                        : vasmir::revectorizar_bloqueante(
                              *estado, id_y, vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "fichero"},
                              canal));
                base::test_control::set({});
                EXPECT_NE(fallo, "");
                // Nothing of a failed import or rewrite stays in "ficheros" (nor, later, in "recuperados"): only
                // "y"'s copy and notes are there, unless a removal of a library read whole took them.
                const std::vector<std::string> de_y = {id_y + ".qorv", id_y + ".qorva.json"};
                const bool sin_y = entera && orden == Orden::Reimportar;
                if (orden != Orden::Quitar) {
                    EXPECT_EQ(pruebas::nombres(en_datos("ficheros")), sin_y ? std::vector<std::string>{} : de_y)
                        << "after the failure";
                }
                if (orden == Orden::Quitar) {
                    notas_y = pruebas::notas_de({"notas tras el fallo"}, huella_y);
                    ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id_y, notas_y).has_value());
                }
                // Whether the library still lists the id the command was about: the failure leaves it as it was.
                const std::string id = orden == Orden::Importar ? id_x : id_y;
                const bool queda = orden == Orden::Quitar || orden == Orden::Reescribir;
                estado = arrancar();
                EXPECT_EQ(nombra(id), queda) << "at the next start";
                if (entera) {
                    // A removal read whole deletes "y"'s copy and notes: nothing of it is kept back.
                    if (orden != Orden::Reimportar)
                        y_guardada();
                    continue;
                }
                reponer();
                EXPECT_EQ(nombra(id), queda) << "after the put-back";
                y_guardada();
                if (orden == Orden::Importar) {
                    EXPECT_EQ(pruebas::nombres(en_datos("ficheros")), de_y) << "after the put-back";
                    EXPECT_FALSE(fs::exists(en_datos("recuperados")))
                        << pruebas::nombres(en_datos("recuperados")).size();
                }
            }
        }
    }
}

// A save while the library is not whole stopped at any point (an import, and the removal of a document the
// good copy names too) leaves one answer: what the next start finds is what the start after a put-back finds,
// and the removed document's copy and notes are kept, never deleted.
TEST_F(NoEntera, AStopAnywhereInASaveGivesOneAnswerBeforeAndAfterAPutBack) {
    pruebas::Doc x;
    x.id = "x";
    const std::string bytes_x = pruebas::bytes_documento(x);
    const std::string id_x = base::sha256_hex(bytes_x);
    for (const bool quitar : {false, true}) {
        std::size_t paradas = 0;
        for (std::size_t n = 1;; ++n) {
            SCOPED_TRACE(fmt::format("{} stopped at point {}", quitar ? "a removal" : "an import", n));
            preparar();
            const bool parado = pruebas::detenido_en_punto(n, [&] {
                if (quitar)
                    (void)vasmir::quitar_bloqueante(*estado, id_y);
                else
                    (void)vasmir::importar_bytes_bloqueante(*estado, "x.qorv", bytes(bytes_x));
            });
            const std::string id = quitar ? id_y : id_x;
            estado = arrancar();
            const bool antes = nombra(id);
            reponer();
            EXPECT_EQ(nombra(id), antes) << "the put-back changed the answer";
            y_guardada();
            if (!parado) {
                EXPECT_EQ(antes, !quitar) << "the command, run whole";
                break;
            }
            ++paradas;
        }
        EXPECT_GE(paradas, 4U);
    }
}

// A re-vectorisation that rewrites "y"'s library copy while the library is not whole, stopped at each point of
// its steps (every file it writes, every step it takes) or run whole, then the library accounted for (the good
// copy put back, or the set-aside file removed): the rewrite counts as a removal of the old id, so the library
// lists "y" exactly once, under the id the next start found, before and after it is accounted for, and that
// entry opens with "y"'s notes. "y"'s old copy and notes are kept, never deleted. Run whole, a note written on
// the new entry leaves the old one's notes as they were.
TEST_F(NoEntera, ARewriteWhileNotWholeListsTheDocumentOnceAndKeepsTheOldCopy) {
    const std::string doc_y = tmp.file("fuera/y.qorv");
    escribir_documento_valido(doc_y);
    bytes_y = testkit::read_file(doc_y);
    id_y = base::sha256_hex(bytes_y);
    huella_y = std::string(64, 'b');
    const auto revectorizar = [&] {
        vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
        return vasmir::revectorizar_bloqueante(
            *estado, id_y, vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "fichero"}, canal);
    };
    // The entries of "y" the library lists (all but "a"); each opens, with `notas`.
    const auto de_y = [&](const std::string& notas) {
        std::vector<std::string> ids;
        for (const vasmir::Entrada& e : vasmir::tomar(estado->biblioteca, "biblioteca")->entradas) {
            EXPECT_TRUE(vasmir::obtener_documento(*estado, e.id).has_value()) << e.nombre << " has no document";
            if (e.id == id_a)
                continue;
            ids.push_back(e.id);
            EXPECT_EQ(Json::parse(vasmir::leer_anotaciones_bloqueante(*estado, e.id)->compacto()), Json(notas));
        }
        return ids;
    };
    for (const bool reponer_buena : {true, false}) {
        std::size_t paradas = 0;
        for (std::size_t n = 1;; ++n) {
            SCOPED_TRACE(fmt::format("stopped at point {}, the library {}", n,
                                     reponer_buena ? "put back" : "accounted for without a put-back"));
            preparar();
            notas_y = pruebas::notas_de({kNotasY}, huella_y);
            *vasmir::tomar(estado->pruebas, "pruebas") = true;
            const bool parado = pruebas::detenido_en_punto(n, [&] { (void)revectorizar(); });
            std::string notas = notas_y;
            if (!parado) {
                SCOPED_TRACE("run whole");
                preparar();
                *vasmir::tomar(estado->pruebas, "pruebas") = true;
                const auto hecha = revectorizar();
                ASSERT_TRUE(hecha.has_value());
                const std::string id_nuevo = Json::parse(hecha->compacto())["id"].get<std::string>();
                EXPECT_EQ(de_y(notas_y), std::vector<std::string>{id_nuevo});
                notas = pruebas::notas_de({"notas nuevas"}, huella_y);
                ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id_nuevo, notas).has_value());
            }
            estado = arrancar();
            const std::vector<std::string> antes = de_y(notas);
            EXPECT_EQ(antes.size(), 1U) << "entries of \"y\" at the next start";
            if (reponer_buena) {
                reponer();
            } else {
                estado.reset();
                for (const std::string& nombre : vasmir::bibliotecas_sin_cuenta(datos()))
                    fs::remove(en_datos(nombre));
                estado = arrancar();
                EXPECT_TRUE(estado->hallada.entera);
            }
            EXPECT_EQ(de_y(notas), antes) << "once the library is accounted for";
            y_guardada();
            if (!parado)
                break;
            ++paradas;
        }
        EXPECT_GE(paradas, 6U);
    }
}

// "a", kept in place, rewritten (its file now holds other bytes of the same document) and imported again while
// the library is not whole, whether or not this start had imported it before the rewrite: the entry takes the
// id of the bytes at its path, the new file's SHA-256, as a rewrite's entry does. The library lists "a" once,
// under that id, at the next start, after a put-back (at once, or after a further start while not whole) and
// once the library is accounted for without one.
TEST_F(NoEntera, ARewrittenPathImportedAgainWhileNotWholeTakesTheIdOfItsBytes) {
    const std::string doc_a = tmp.file("docs/a.qorv");
    const std::string original = testkit::read_file(doc_a);
    pruebas::Doc reescrito;
    reescrito.id = "a";
    reescrito.unidades = 3;
    // The ids of the entries kept at "a"'s path.
    const auto de_a = [&] {
        std::vector<std::string> ids;
        for (const vasmir::Entrada& e : vasmir::tomar(estado->biblioteca, "biblioteca")->entradas) {
            if (e.ruta == fs::canonical(doc_a).string())
                ids.push_back(e.id);
        }
        return ids;
    };
    enum class Cuenta { Reponer, ArrancarYReponer, SinReponer };
    for (const bool importada_antes : {true, false}) {
        for (const Cuenta cuenta : {Cuenta::Reponer, Cuenta::ArrancarYReponer, Cuenta::SinReponer}) {
            SCOPED_TRACE(fmt::format("{}, then {}",
                                     importada_antes ? "imported before the rewrite" : "first imported after it",
                                     cuenta == Cuenta::Reponer            ? "a put-back"
                                     : cuenta == Cuenta::ArrancarYReponer ? "a start and a put-back"
                                                                          : "accounted for without a put-back"));
            testkit::write_file(doc_a, original);
            preparar();
            if (importada_antes) {
                ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_a, "a.qorv", false).ok);
                ASSERT_EQ(de_a(), std::vector<std::string>{id_a});
            }
            pruebas::escribir_documento(doc_a, reescrito);
            const std::string id_nuevo = vasmir::sha256_fichero(doc_a).value();
            ASSERT_NE(id_nuevo, id_a);
            const vasmir::ResultadoImportacion fila = vasmir::importar_fichero(*estado, doc_a, "a.qorv", false);
            ASSERT_TRUE(fila.ok) << fila.error.value_or("");
            EXPECT_EQ(fila.entrada->id, id_nuevo);
            EXPECT_EQ(de_a(), std::vector<std::string>{id_nuevo}) << "after the import";
            estado = arrancar();
            EXPECT_EQ(de_a(), std::vector<std::string>{id_nuevo}) << "at the next start";
            if (cuenta == Cuenta::ArrancarYReponer) {
                estado = arrancar();
                ASSERT_FALSE(estado->hallada.entera);
            }
            if (cuenta == Cuenta::SinReponer) {
                estado.reset();
                for (const std::string& nombre : vasmir::bibliotecas_sin_cuenta(datos()))
                    fs::remove(en_datos(nombre));
                estado = arrancar();
                EXPECT_TRUE(estado->hallada.entera);
            } else {
                reponer();
                // The good copy's entry put right: its position, name and time added stay.
                const std::vector<vasmir::Entrada> buenas = vasmir::leer_entradas(buena).value();
                const std::vector<vasmir::Entrada> ahora = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas;
                ASSERT_EQ(ahora.size(), buenas.size());
                for (std::size_t i = 0; i < ahora.size(); ++i) {
                    EXPECT_EQ(ahora[i].nombre, buenas[i].nombre);
                    EXPECT_EQ(ahora[i].anadido, buenas[i].anadido);
                }
            }
            EXPECT_EQ(de_a(), std::vector<std::string>{id_nuevo}) << "once the library is accounted for";
            EXPECT_TRUE(nombra(id_y));
            estado = arrancar();
            EXPECT_EQ(de_a(), std::vector<std::string>{id_nuevo}) << "at the start after that";
        }
    }
}

// The very first import of a data folder, stopped at any point: the next start finds no library lost (no note
// of a missing one, no line asking for a copy of it), and "ficheros" holds only what the library names, so
// nothing of that import is kept back for ever.
TEST_F(Recuperacion, AFirstImportStoppedAnywhereLeavesNoLibraryMissing) {
    pruebas::Doc d;
    d.id = "primero";
    const std::string texto = pruebas::bytes_documento(d);
    std::size_t paradas = 0;
    for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE("stopped at point " + std::to_string(n));
        estado.reset();
        fs::remove_all(tmp.file("xdg"));
        estado = arrancar();
        const bool parado = pruebas::detenido_en_punto(
            n, [&] { (void)vasmir::importar_bytes_bloqueante(*estado, "primero.qorv", bytes(texto)); });
        testing::internal::CaptureStderr();
        estado = arrancar();
        const std::string dicho = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vasmir::bibliotecas_sin_cuenta(datos()), std::vector<std::string>{});
        EXPECT_EQ(dicho.find("no se leyó entera"), std::string::npos) << dicho;
        std::vector<std::string> nombrados;
        for (const vasmir::Entrada& e : vasmir::tomar(estado->biblioteca, "biblioteca")->entradas)
            nombrados.push_back(e.id + ".qorv");
        EXPECT_EQ(pruebas::nombres(en_datos("ficheros")), nombrados);
        for (const std::string& nombre : pruebas::nombres(datos()))
            EXPECT_FALSE(nombre.ends_with(".pendiente")) << nombre;
        if (!parado)
            break;
        ++paradas;
    }
    EXPECT_GE(paradas, 4U);
}

// A set-aside library is read at most once by a start, however many steps of the recovery have notes to
// settle (a step note, a copy note, a rewrite note) and copies to look at; the recovery reads none: what a
// library that was not read whole named is unknown, so all of them wait.
TEST_F(Recuperacion, ASetAsideLibraryIsReadAtMostOncePerStart) {
    const std::string id = importar_documento(*estado, "b");
    ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id, "notas").has_value());
    EXPECT_TRUE(pruebas::detenido_en("quitar: guardado", [&] { (void)vasmir::quitar_bloqueante(*estado, id); }));
    const std::string doc_a = tmp.file("docs/a.qorv");
    plantar_nota_copia(datos(), std::string(64, 'e'),
                       vasmir::NotaCopia{std::string(32, '1'), huella(doc_a), id_a, tmp.file("docs/a (x).qorv")});
    testkit::write_file(en_datos("reescritura-" + id_a + ".pendiente"), doc_a);
    const std::string apartada = en_datos("biblioteca.json.roto-20260101T000000Z");
    testkit::write_file(apartada, "[{\"id\": \"" + id + "\",");

    const base::Descriptor aviso(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(aviso.valid());
    // Closes are watched too: the system merges an event with the unread one before it when they are alike.
    ASSERT_GE(::inotify_add_watch(aviso.get(), apartada.c_str(), IN_OPEN | IN_CLOSE), 0);
    estado = arrancar();
    std::size_t aperturas = 0;
    alignas(inotify_event) char sucesos[4096];
    for (ssize_t n; (n = ::read(aviso.get(), sucesos, sizeof sucesos)) > 0;) {
        for (char* p = sucesos; p < sucesos + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
            aperturas += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0 ? 1 : 0;
    }
    EXPECT_LE(aperturas, 1U);
    // What the notes would settle waits for the library to be accounted for.
    EXPECT_TRUE(fs::exists(en_datos("paso-" + id + ".pendiente")));
    EXPECT_TRUE(fs::exists(en_datos("ficheros/" + id + ".qorv")));
}

// While a library file is unaccounted for, the notes that would remove a file wait, and what they rely on
// stays: a copy beside a document whose re-vectorisation stopped before its save keeps its note and the record
// of its reserved name; a rewrite note whose entry is not in the library loaded keeps too (the entry may be in
// the library put back). Once the person removes the set-aside file, the next start removes the copy and both
// notes go.
TEST_F(Recuperacion, WhileALibraryIsUnaccountedForItsNotesWait) {
    const std::string doc_r = tmp.file("docs/r.qorv");
    escribir_documento_valido(doc_r);
    ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_r, "r.qorv", false).ok);
    const std::string id_r = vasmir::sha256_fichero(doc_r).value();
    *vasmir::tomar(estado->pruebas, "pruebas") = true;
    EXPECT_TRUE(pruebas::detenido_en("revectorizar: colocado", [&] {
        vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
        (void)vasmir::revectorizar_bloqueante(*estado, id_r,
                                              vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "copia"}, canal);
    }));
    const std::vector<std::string> docs = pruebas::nombres(tmp.file("docs"));
    ASSERT_EQ(docs.size(), 3U);  // a.qorv, r.qorv and the copy
    const std::string nota_reescritura = en_datos("reescritura-" + std::string(64, 'f') + ".pendiente");
    testkit::write_file(nota_reescritura, tmp.file("docs/otro.qorv"));
    const std::string apartada = en_datos("biblioteca.json.roto-20260101T000000Z");
    testkit::write_file(apartada, "[");

    estado = arrancar();
    estado = arrancar();
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), docs);
    EXPECT_EQ(pruebas::nombres(en_datos("temporales")).size(), 1U);
    EXPECT_TRUE(fs::exists(nota_reescritura));
    std::size_t notas_copia = 0;
    for (const std::string& n : pruebas::nombres(datos()))
        notas_copia += n.starts_with("copia-") ? 1 : 0;
    EXPECT_EQ(notas_copia, 1U);

    fs::remove(apartada);
    estado = arrancar();
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), (std::vector<std::string>{"a.qorv", "r.qorv"}));
    EXPECT_EQ(pruebas::nombres(en_datos("temporales")), std::vector<std::string>{});
    for (const std::string& n : pruebas::nombres(datos()))
        EXPECT_TRUE(!n.starts_with("copia-") && !n.starts_with("reescritura-")) << n;
    EXPECT_FALSE(fs::exists(en_datos("recuperados")));
}

// A re-vectorisation to a copy beside its document, stopped after placing the copy while the library is
// unaccounted for, then run again whole: the copy of those bytes that waits on its note is the one entered, so
// once the person accounts for the library there is one copy beside the document, named by the library, and
// none that nothing accounts for. The clock is fixed, so that both runs write the same bytes.
TEST_F(Recuperacion, ACopyWaitingOnItsNoteIsTheOneARunAgainEnters) {
    const pruebas::RelojFijo reloj;
    const std::string doc_r = tmp.file("docs/r.qorv");
    escribir_documento_valido(doc_r);
    ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_r, "r.qorv", false).ok);
    const std::string id_r = vasmir::sha256_fichero(doc_r).value();
    const auto revectorizar = [&] {
        *vasmir::tomar(estado->pruebas, "pruebas") = true;
        vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
        return vasmir::revectorizar_bloqueante(*estado, id_r,
                                               vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "copia"}, canal);
    };
    const std::string apartada = en_datos("biblioteca.json.roto-20260101T000000Z");
    testkit::write_file(apartada, "[");
    EXPECT_TRUE(pruebas::detenido_en("revectorizar: colocado", [&] { (void)revectorizar(); }));
    estado = arrancar();
    const std::vector<std::string> con_copia = pruebas::nombres(tmp.file("docs"));
    ASSERT_EQ(con_copia.size(), 3U);  // a.qorv, r.qorv and the copy
    const auto hecha = revectorizar();
    ASSERT_TRUE(hecha.has_value()) << hecha.error();
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), con_copia);

    fs::remove(apartada);
    estado = arrancar();
    EXPECT_EQ(pruebas::nombres(tmp.file("docs")), con_copia);
    std::size_t copias = 0;
    for (const vasmir::Entrada& e : vasmir::tomar(estado->biblioteca, "biblioteca")->entradas) {
        if (e.ruta && *e.ruta != doc_r && *e.ruta != tmp.file("docs/a.qorv")) {
            ++copias;
            EXPECT_TRUE(std::find(con_copia.begin(), con_copia.end(), fs::path(*e.ruta).filename()) != con_copia.end());
        }
    }
    EXPECT_EQ(copias, 1U);
    for (const std::string& n : pruebas::nombres(datos()))
        EXPECT_FALSE(n.ends_with(".pendiente")) << n;
    EXPECT_EQ(pruebas::nombres(en_datos("temporales")), std::vector<std::string>{});
}

// The waiting copy a run again enters is the one its note and record prove, as a start would before removing
// it: a note of another entry's re-vectorisation, or a copy whose record of its reserved name is gone, proves
// nothing, and the run places a copy of its own beside it, leaving the file found as it was.
TEST_F(Recuperacion, AWaitingCopyItsNoteDoesNotProveIsNotEntered) {
    enum class Caso : std::uint8_t { NotaDeOtraEntrada, SinRegistro };
    const pruebas::RelojFijo reloj;
    for (const Caso caso : {Caso::NotaDeOtraEntrada, Caso::SinRegistro}) {
        SCOPED_TRACE(static_cast<int>(caso));
        estado.reset();
        fs::remove_all(tmp.file("xdg"));
        fs::remove_all(tmp.file("junto"));
        fs::create_directories(tmp.file("junto"));
        estado = arrancar();
        const std::string doc_r = tmp.file("junto/r.qorv");
        escribir_documento_valido(doc_r);
        ASSERT_TRUE(vasmir::importar_fichero(*estado, doc_r, "r.qorv", false).ok);
        const std::string id_r = vasmir::sha256_fichero(doc_r).value();
        const auto revectorizar = [&] {
            *vasmir::tomar(estado->pruebas, "pruebas") = true;
            vasmir::Canal canal(1, [](std::uint64_t, std::uint64_t, std::string_view) { return true; });
            return vasmir::revectorizar_bloqueante(
                *estado, id_r, vasmir::OpcionesRevectorizar{"prueba", std::nullopt, 8, "copia"}, canal);
        };
        testkit::write_file(en_datos("biblioteca.json.roto-20260101T000000Z"), "[");
        EXPECT_TRUE(pruebas::detenido_en("revectorizar: colocado", [&] { (void)revectorizar(); }));
        estado = arrancar();
        const std::vector<std::string> con_copia = pruebas::nombres(tmp.file("junto"));
        ASSERT_EQ(con_copia.size(), 2U);  // r.qorv and the copy
        const std::string primera = tmp.file("junto/" + (con_copia[0] == "r.qorv" ? con_copia[1] : con_copia[0]));
        const base::FileIdentity antes = identidad(primera);
        std::vector<std::string> notas;
        for (const std::string& n : pruebas::nombres(datos()))
            if (n.starts_with("copia-"))
                notas.push_back(n);
        ASSERT_EQ(notas.size(), 1U);
        if (caso == Caso::NotaDeOtraEntrada) {
            // The same note, made from another entry.
            std::string texto = contenido(en_datos(notas[0]));
            const std::size_t origen = texto.find(id_r);
            ASSERT_NE(origen, std::string::npos);
            texto.replace(origen, id_r.size(), id_a);
            testkit::write_file(en_datos(notas[0]), texto);
        } else {
            const std::vector<std::string> registros = pruebas::nombres(en_datos("temporales"));
            ASSERT_EQ(registros.size(), 1U);
            fs::remove(en_datos("temporales/" + registros[0]));
        }
        const auto hecha = revectorizar();
        ASSERT_TRUE(hecha.has_value()) << hecha.error();
        EXPECT_EQ(pruebas::nombres(tmp.file("junto")).size(), 3U);
        EXPECT_EQ(identidad(primera), antes);
        const vasmir::Entrada nueva = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.front();
        ASSERT_TRUE(nueva.ruta.has_value());
        EXPECT_NE(*nueva.ruta, primera);
    }
}

// A removal stopped after its save leaves a note of the copy and notes it meant to remove; the next start
// removes only what is still the very file noted, and only while what every library file names is known: a
// copy put back at the name since (another file of the same bytes) is moved aside, never deleted; while a
// set-aside library is there (which may name the id) the note waits and both files stay; a note not of the
// program's form proves nothing (it is moved aside, with the files it would name treated as any unnamed file,
// and a file it points at outside stays).
TEST_F(Recuperacion, AStepNoteRemovesOnlyTheFilesItNoted) {
    enum class Variante : std::uint8_t { Intacta, CopiaRepuesta, NotaAjena, NombradaApartada };
    struct Caso {
        std::string nombre;
        Variante variante;
    };
    const std::string victima = tmp.file("fuera/victima.qorv");
    testkit::write_file(victima, "mío");
    const Caso casos[] = {{"as the stop left it", Variante::Intacta},
                          {"copy put back at its name", Variante::CopiaRepuesta},
                          {"note of another form", Variante::NotaAjena},
                          {"named by a set-aside library", Variante::NombradaApartada}};
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        pruebas::Doc d;
        d.id = c.nombre;
        const std::string texto = pruebas::bytes_documento(d);
        const Json filas = Json::parse(vasmir::importar_bytes_bloqueante(*estado, "b.qorv", bytes(texto))->compacto());
        const std::string id = filas[0]["entrada"]["id"].get<std::string>();
        ASSERT_TRUE(vasmir::guardar_anotaciones_bloqueante(*estado, id, "notas").has_value());
        const std::string copia = en_datos("ficheros/" + id + ".qorv");
        const std::string notas = en_datos("ficheros/" + id + ".qorva.json");
        const std::string nota = en_datos("paso-" + id + ".pendiente");
        EXPECT_TRUE(pruebas::detenido_en("quitar: guardado", [&] { (void)vasmir::quitar_bloqueante(*estado, id); }));
        ASSERT_TRUE(fs::exists(nota));
        switch (c.variante) {
            case Variante::Intacta:
                break;
            case Variante::CopiaRepuesta:
                fs::remove(copia);
                testkit::write_file(copia, texto);
                break;
            case Variante::NotaAjena:
                testkit::write_file(nota, id + "\n-\n" + id + ".qorv 1 2\n../../../fuera/victima.qorv 1 2\n");
                break;
            case Variante::NombradaApartada:
                testkit::write_file(en_datos("biblioteca.json.roto-20260101T000000Z"), "[{\"id\": \"" + id + "\",");
                break;
        }

        estado = arrancar();
        const std::string recuperados = en_datos("recuperados");
        EXPECT_EQ(fs::exists(nota), c.variante == Variante::NombradaApartada);
        EXPECT_EQ(contenido(victima), "mío");
        switch (c.variante) {
            case Variante::Intacta:
                EXPECT_FALSE(fs::exists(copia));
                EXPECT_FALSE(fs::exists(notas));
                EXPECT_FALSE(fs::exists(recuperados + "/" + id + ".qorv"));
                break;
            case Variante::CopiaRepuesta:
                EXPECT_FALSE(fs::exists(notas));
                EXPECT_EQ(contenido(recuperados + "/" + id + ".qorv"), texto);
                break;
            case Variante::NotaAjena:
                EXPECT_TRUE(fs::exists(recuperados + "/paso-" + id + ".pendiente"));
                EXPECT_EQ(contenido(recuperados + "/" + id + ".qorv"), texto);
                EXPECT_EQ(contenido(recuperados + "/" + id + ".qorva.json"), "notas");
                break;
            case Variante::NombradaApartada:
                EXPECT_EQ(contenido(copia), texto);
                EXPECT_EQ(contenido(notas), "notas");
                break;
        }
    }
}

// A FIFO and a 512 MiB (sparse) file named like a rewrite note or like a record of a temporary, set-aside
// libraries of 1 GiB each, 64 GiB in all (sparse), and one that is a FIFO, then FIFOs in the place of the
// library's own files: each start ends (a child process stands in for it, so a start that never ends fails
// the test instead of holding it); the odd notes are left as they are, and a library file that is a FIFO is
// set aside.
TEST_F(Recuperacion, OddNotesNeitherHoldNorLoseTheStart) {
    fs::create_directories(en_datos("temporales"));
    struct Caso {
        std::string ruta;
        off_t tamano;  // 0 for a FIFO
    };
    const std::string nota = en_datos("reescritura-" + std::string(64, 'd'));
    constexpr off_t kGrande = off_t{512} << 20;
    std::vector<Caso> casos = {
        {nota + "1.pendiente", 0},
        {nota + "2.pendiente", kGrande},
        {en_datos("temporales/11111111111111111111111111111111.registro"), 0},
        {en_datos("temporales/22222222222222222222222222222222.registro"), kGrande},
        {en_datos("biblioteca.json.roto-20260101T000001Z"), 0},
    };
    // Set-aside libraries of 64 GiB in all.
    for (int i = 10; i < 74; ++i)
        casos.push_back({en_datos("biblioteca.json.roto-20260101T0000" + std::to_string(i) + "Z"), off_t{1} << 30});
    for (const Caso& c : casos) {
        if (c.tamano == 0) {
            ASSERT_EQ(::mkfifo(c.ruta.c_str(), 0600), 0) << c.ruta;
        } else {
            testkit::write_file(c.ruta, "");
            ASSERT_EQ(::truncate(c.ruta.c_str(), c.tamano), 0);
        }
    }
    // Runs `arranque` in a child; its exit status, or none when it never ends.
    const auto en_hijo = [](const std::function<int()>& arranque) -> std::optional<int> {
        const pid_t hijo = ::fork();
        if (hijo == 0) {
            // The child never returns into the test (nor runs its teardown), whatever the start does.
            try {
                std::_Exit(arranque());
            } catch (...) {
                std::_Exit(6);
            }
        }
        if (hijo < 0)
            return std::nullopt;
        int estado_hijo = 0;
        pid_t visto = 0;
        // A bound for a start that hangs, far above what a start takes; not a measure of it.
        for (int i = 0; i < 600 && visto == 0; ++i) {
            visto = ::waitpid(hijo, &estado_hijo, WNOHANG);
            if (visto == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (visto == 0) {
            ::kill(hijo, SIGKILL);
            ::waitpid(hijo, &estado_hijo, 0);
            ADD_FAILURE() << "a start did not end within 30 s (its child process was killed)";
            return std::nullopt;
        }
        return WIFEXITED(estado_hijo) ? WEXITSTATUS(estado_hijo) : 128 + WTERMSIG(estado_hijo);
    };
    // The recovery the start runs (the credential store, which a forked child would wait for, is left out).
    EXPECT_EQ(en_hijo([&] {
                  vasmir::Biblioteca biblioteca;
                  biblioteca.datos = datos();
                  vasmir::CargaBiblioteca carga{};
                  biblioteca.entradas = vasmir::cargar_entradas(datos(), carga);
                  vasmir::recuperar(biblioteca, carga);
                  const bool leida = carga == vasmir::CargaBiblioteca::Leida;
                  return leida ? 0 : 3;
              }),
              0);
    for (const Caso& c : casos) {
        struct stat st {};
        ASSERT_EQ(::lstat(c.ruta.c_str(), &st), 0) << c.ruta;
        if (c.tamano == 0)
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.ruta;
        else
            EXPECT_EQ(st.st_size, c.tamano) << c.ruta;
    }

#if !defined(VASMIR_ASAN)
    // A set-aside library of half a million ids, none of them a file of "ficheros": the start ends having
    // taken less than 32 MiB more memory (the sanitizer's allocator holds memory of its own: plain build only).
    for (const Caso& c : casos)
        if (c.tamano > kGrande)
            fs::remove(c.ruta);
    {
        std::ofstream ids(en_datos("biblioteca.json.roto-20260101T000002Z"));
        for (std::uint64_t i = 0; i < 500000; ++i)
            ids << fmt::format("\"{:064x}\",", i);
    }
    EXPECT_EQ(en_hijo([&] {
                  // The peak of resident memory, from now on, in bytes.
                  const auto pico = [] {
                      std::ifstream estado("/proc/self/status");
                      for (std::string linea; std::getline(estado, linea);)
                          if (linea.starts_with("VmHWM:"))
                              return std::stoull(linea.substr(6)) * 1024;
                      return 0ULL;
                  };
                  std::ofstream("/proc/self/clear_refs") << "5";
                  const auto antes = pico();
                  vasmir::Biblioteca biblioteca;
                  biblioteca.datos = datos();
                  vasmir::CargaBiblioteca carga{};
                  biblioteca.entradas = vasmir::cargar_entradas(datos(), carga);
                  vasmir::recuperar(biblioteca, carga);
                  const bool leida = carga == vasmir::CargaBiblioteca::Leida;
                  return !leida ? 3 : pico() - antes < (32ULL << 20) ? 0 : 5;
              }),
              0);
#endif

    // The library's own files as FIFOs: each is set aside, and the start goes on with empty lists.
    for (const char* nombre : {"biblioteca.json", "colecciones.json"}) {
        fs::remove(en_datos(nombre));
        ASSERT_EQ(::mkfifo(en_datos(nombre).c_str(), 0600), 0);
    }
    EXPECT_EQ(en_hijo([&] {
                  vasmir::CargaBiblioteca carga{};
                  const bool vacias =
                      vasmir::cargar_entradas(datos(), carga).empty() && vasmir::cargar_colecciones(datos()).empty();
                  return vacias && carga == vasmir::CargaBiblioteca::Apartada ? 0 : 3;
              }),
              0);
    for (const char* nombre : {"biblioteca.json", "colecciones.json"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(en_datos(nombre)))) << nombre;
        std::size_t apartados = 0;
        for (const std::string& n : pruebas::nombres(datos()))
            apartados += n.starts_with(std::string(nombre) + ".roto-") && fs::is_fifo(en_datos(n)) ? 1 : 0;
        EXPECT_EQ(apartados, std::string_view(nombre) == "biblioteca.json" ? 2U : 1U) << nombre;
    }

#if !defined(VASMIR_ASAN)
    // The library's own files of 4 GiB (sparse): each is set aside unread, and the start goes on within 256 MiB
    // more address space than it had (the sanitizer's allocator reserves room of its own: plain build only).
    constexpr off_t kEnorme = off_t{4} << 30;
    for (const char* nombre : {"biblioteca.json", "colecciones.json"}) {
        testkit::write_file(en_datos(nombre), "");
        ASSERT_EQ(::truncate(en_datos(nombre).c_str(), kEnorme), 0);
    }
    EXPECT_EQ(en_hijo([&] {
                  std::uint64_t paginas = 0;
                  std::ifstream("/proc/self/statm") >> paginas;
                  const rlim_t limite = paginas * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
                  const struct rlimit r { limite, limite };
                  if (::setrlimit(RLIMIT_AS, &r) != 0)
                      return 4;
                  vasmir::CargaBiblioteca carga{};
                  const bool vacias =
                      vasmir::cargar_entradas(datos(), carga).empty() && vasmir::cargar_colecciones(datos()).empty();
                  return vacias && carga == vasmir::CargaBiblioteca::Apartada ? 0 : 3;
              }),
              0);
    for (const char* nombre : {"biblioteca.json", "colecciones.json"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(en_datos(nombre)))) << nombre;
        std::size_t apartados = 0;
        for (const std::string& n : pruebas::nombres(datos()))
            apartados += n.starts_with(std::string(nombre) + ".roto-") && fs::is_regular_file(en_datos(n)) &&
                                 fs::file_size(en_datos(n)) == static_cast<std::uintmax_t>(kEnorme)
                             ? 1
                             : 0;
        EXPECT_EQ(apartados, 1U) << nombre;
    }
#endif
}

// A rewrite note whose entry's document is now a large sparse file (no document): each start leaves the note
// and the file as they are without reading the file whole (the start runs in a child, whose bytes read are
// counted).
TEST_F(Recuperacion, ARewriteNoteOnAFileThatIsNoDocumentDoesNotReadItWhole) {
    const std::string doc_a = tmp.file("docs/a.qorv");
    const std::string nota = en_datos("reescritura-" + id_a + ".pendiente");
    testkit::write_file(nota, doc_a);
    constexpr off_t kGrande = off_t{256} << 20;
    testkit::write_file(doc_a, "");
    ASSERT_EQ(::truncate(doc_a.c_str(), kGrande), 0);
    // The bytes this process has read so far.
    const auto leidos = [] {
        std::ifstream io("/proc/self/io");
        for (std::string linea; std::getline(io, linea);)
            if (linea.starts_with("rchar:"))
                return std::stoull(linea.substr(6));
        return 0ULL;
    };
    const pid_t hijo = ::fork();
    if (hijo == 0) {
        const auto antes = leidos();
        vasmir::Biblioteca biblioteca;
        biblioteca.datos = datos();
        vasmir::CargaBiblioteca carga{};
        biblioteca.entradas = vasmir::cargar_entradas(datos(), carga);
        vasmir::recuperar(biblioteca, carga);
        std::_Exit(leidos() - antes < static_cast<unsigned long long>(kGrande / 16) ? 0 : 5);
    }
    int estado_hijo = 0;
    ASSERT_EQ(::waitpid(hijo, &estado_hijo, 0), hijo);
    EXPECT_TRUE(WIFEXITED(estado_hijo) && WEXITSTATUS(estado_hijo) == 0) << estado_hijo;
    EXPECT_EQ(contenido(nota), doc_a);
    EXPECT_EQ(fs::file_size(doc_a), static_cast<std::uintmax_t>(kGrande));
}

// What start-up finds in its data folder may come from a backup, a sync or another account: planted notes,
// records and links, each followed by a restart, touch none of the user's files. Each case plants what
// names a victim so that one guard alone stands between it and the victim: the copy's name form, its
// identity, size and modification time, the record of its random part, its bytes, a temporary's birth time, a path
// reached without links and without "..", a companion only with its temporary, and the program's folders only as real
// folders.
TEST_F(Recuperacion, PlantedNotesRecordsAndLinksTouchNoneOfTheUsersFiles) {
    exportar(tmp.file("fuera/notas.txt"));
    const std::string docs = tmp.file("docs");
    const auto usuario = [&](const std::string& nombre) {
        fs::create_directories(tmp.file(nombre));
        return tmp.file(nombre);
    };
    const auto azar = [](char c) { return std::string(32, c); };
    const auto sha = [](const std::string& ruta) { return vasmir::sha256_fichero(ruta).value(); };
    // A copy note for `victima` (its digest; its identity, size and time unless others are given) made from
    // entry `origen` under the random part of `r`, with the record of that reserved name beside `ruta` agreeing
    // (the file's identity and birth time) unless `registro` is false.
    const auto nota = [&](const std::string& victima, const std::string& ruta, const std::string& origen,
                          std::optional<vasmir::Huella> otra = std::nullopt, char r = '1', bool registro = true) {
        plantar_nota_copia(datos(), sha(victima),
                           vasmir::NotaCopia{azar(r), otra.value_or(huella(victima)), origen, ruta});
        if (registro)
            plantar_registro(datos(), azar(r),
                             {marca(victima), base::folder_of(ruta) + "/.nuevo-" + azar(r) + ".qorv"});
    };
    struct Caso {
        std::string nombre;
        std::function<std::vector<std::string>()> plantar;  // the victims
        std::function<void()> deshacer = [] {};             // puts the data folder back as it was
        bool espera = false;                                // a copy note waits (what a library names is unknown)
    };
    const std::vector<Caso> casos = {
        {"a copy note naming a user's document",
         [&] {
             const std::string v = docs + "/tesis.qorv";
             pruebas::Doc d;
             d.id = "tesis";
             pruebas::escribir_documento(v, d);
             nota(v, v, id_a);
             return std::vector<std::string>{v};
         }},
        {"a copy note naming a file that is not a document",
         [&] {
             const std::string v = docs + "/tesis.pdf";
             testkit::write_file(v, "%PDF-1.7 mío");
             nota(v, v, id_a);
             return std::vector<std::string>{v};
         }},
        {"a copy note whose path goes through \"..\"",
         [&] {
             const std::string v = docs + "/a (espacio) 3.qorv";
             testkit::write_file(v, "mío, con dos puntos");
             nota(v, en_datos("ficheros/../../../../docs/a (espacio) 3.qorv"), id_a);
             return std::vector<std::string>{v};
         }},
        {"a copy note whose path goes through a link to a folder",
         [&] {
             // An entry of a folder that is now a link to a folder of the user's.
             fs::create_directories(tmp.file("real"));
             pruebas::Doc d;
             d.id = "b";
             pruebas::escribir_documento(tmp.file("real/b.qorv"), d);
             EXPECT_TRUE(vasmir::importar_fichero(*estado, tmp.file("real/b.qorv"), "b.qorv", false).ok);
             const std::string id_b = vasmir::sha256_fichero(tmp.file("real/b.qorv")).value();
             const std::string v = usuario("usuario-enlace") + "/b (espacio).qorv";
             testkit::write_file(v, "mío, tras un enlace");
             fs::rename(tmp.file("real"), tmp.file("real-movida"));
             fs::create_directory_symlink(tmp.file("usuario-enlace"), tmp.file("real"));
             nota(v, tmp.file("real/b (espacio).qorv"), id_b);
             return std::vector<std::string>{v};
         }},
        {"a copy note whose copy changed in place since",
         [&] {
             const std::string v = docs + "/a (espacio).qorv";
             testkit::write_file(v, "mío, escrito sobre la copia");
             plantar_nota_copia(datos(), std::string(64, 'e'), vasmir::NotaCopia{azar('2'), huella(v), id_a, v});
             plantar_registro(datos(), azar('2'), {marca(v), docs + "/.nuevo-" + azar('2') + ".qorv"});
             return std::vector<std::string>{v};
         }},
        {"a copy note naming another file than the one it noted",
         [&] {
             const std::string v = docs + "/a (espacio) 2.qorv";
             testkit::write_file(v, "mío, con los bytes de la copia");
             nota(v, v, id_a, huella(docs + "/a.qorv"));
             return std::vector<std::string>{v};
         }},
        {"a copy note with a user's file's identity and size, but not its modification time",
         [&] {
             const std::string v = docs + "/a (espacio) 5.qorv";
             testkit::write_file(v, "mío, de la forma de una copia");
             vasmir::Huella h = huella(v);
             h.modificado -= 1;
             nota(v, v, id_a, h);
             return std::vector<std::string>{v};
         }},
        {"a copy note whose random part no record of its reserved name proves",
         [&] {
             const std::string v = docs + "/a (espacio) 6.qorv";
             testkit::write_file(v, "mío, con todas las marcas de una copia");
             nota(v, v, id_a, std::nullopt, 'd', false);
             return std::vector<std::string>{v};
         }},
        {"a record naming a user's file given the inode its temporary freed",
         [&] {
             // The file at the recorded name has the recorded device and inode, but was born after the record.
             const std::string v = docs + "/.nuevo-" + azar('e') + ".qorv";
             testkit::write_file(v, "mío, en el inodo que dejó el temporal");
             testkit::write_file(v + "-journal", "mío");
             vasmir::MarcaTemporal m = marca(v);
             m.nacimiento = m.nacimiento.value_or(1) - 1;
             plantar_registro(datos(), azar('e'), {m, v});
             return std::vector<std::string>{v, v + "-journal"};
         }},
        {"a record naming a user's look-alike through \"..\"",
         [&] {
             const std::string v = usuario("usuario-puntos") + "/.vasmir-guardar-" + azar('3') + ".tmp";
             testkit::write_file(v, "mío");
             plantar_registro(datos(), azar('3'),
                              {marca(v), tmp.file("fuera/../usuario-puntos/.vasmir-guardar-" + azar('3') + ".tmp")});
             return std::vector<std::string>{v};
         }},
        {"a record naming a user's look-alike through a link",
         [&] {
             const std::string v = usuario("usuario-registro") + "/.nuevo-" + azar('4') + ".qorv";
             testkit::write_file(v, "mío");
             testkit::write_file(v + "-journal", "mío");
             fs::create_directory_symlink(tmp.file("usuario-registro"), tmp.file("enlace"));
             plantar_registro(datos(), azar('4'), {marca(v), tmp.file("enlace/.nuevo-" + azar('4') + ".qorv")});
             return std::vector<std::string>{v, v + "-journal"};
         }},
        {"a lone journal look-alike",
         [&] {
             const std::string fuera = docs + "/.nuevo-" + azar('5') + ".qorv-journal";
             const std::string dentro = en_datos("ficheros/.nuevo-" + azar('6') + ".qorv-journal");
             testkit::write_file(fuera, "mío");
             testkit::write_file(dentro, "mío");
             plantar_registro(datos(), azar('5'), {marca(docs + "/a.qorv"), docs + "/.nuevo-" + azar('5') + ".qorv"});
             return std::vector<std::string>{fuera, dentro};
         }},
        {"a user's file at a recorded name (its temporary placed already, or not made yet)",
         [&] {
             const std::string v = tmp.file("fuera/.vasmir-guardar-" + azar('7') + ".tmp");
             testkit::write_file(v, "mío");
             // The export's temporary became "notas.txt", which keeps its identity.
             plantar_registro(datos(), azar('7'), {marca(tmp.file("fuera/notas.txt")), v});
             // A record written before its temporary existed (a writer stopped in between).
             const std::string antes = tmp.file("fuera/.nuevo-" + azar('b') + ".qorv");
             testkit::write_file(antes, "mío también");
             plantar_registro(datos(), azar('b'), {std::nullopt, antes});
             return std::vector<std::string>{v, antes};
         }},
        {"\"ficheros\" replaced by a link to a user's folder",
         [&] {
             const std::string u = usuario("usuario-ficheros");
             std::vector<std::string> v = {
                 u + "/.importando-" + azar('8') + ".tmp", u + "/.nuevo-" + azar('8') + ".qorv",
                 u + "/" + std::string(64, 'c') + ".qorva.json.tmp", u + "/" + std::string(64, 'c') + ".qorva.json"};
             for (const std::string& r : v)
                 testkit::write_file(r, "mío");
             pruebas::Doc d;
             d.id = "suyo";
             const std::string suyo = u + "/suyo.qorv";
             pruebas::escribir_documento(suyo, d);
             v.push_back(u + "/" + sha(suyo) + ".qorv");
             fs::rename(suyo, v.back());
             nota(v.back(), en_datos("ficheros/" + sha(v.back()) + ".qorv"), id_a);
             fs::remove_all(en_datos("ficheros"));
             fs::create_directory_symlink(u, en_datos("ficheros"));
             return v;
         },
         [&] {
             fs::remove(en_datos("ficheros"));
             fs::create_directory(en_datos("ficheros"));
         }},
        {"\"temporales\" replaced by a link to a user's folder",
         [&] {
             const std::string u = usuario("usuario-temporales");
             const std::string v = usuario("usuario-nombrado") + "/.vasmir-guardar-" + azar('9') + ".tmp";
             testkit::write_file(v, "mío");
             const std::vector<std::string> suyos = {u + "/" + azar('9') + ".registro",
                                                     u + "/" + azar('a') + ".registro.tmp"};
             testkit::write_file(suyos[0], vasmir::escribir_registro({marca(v), v}));
             testkit::write_file(suyos[1], "mío");
             fs::remove_all(en_datos("temporales"));
             fs::create_directory_symlink(u, en_datos("temporales"));
             return std::vector<std::string>{v, suyos[0], suyos[1]};
         },
         [&] {
             fs::remove(en_datos("temporales"));
             fs::create_directory(en_datos("temporales"));
         }},
        {"a copy note for a copy that a set-aside library names",
         [&] {
             // The copy was entered and saved, then the library was set aside before the note went: while it
             // is there, what it names is unknown, and the note waits.
             const std::string v = docs + "/a (espacio) 4.qorv";
             testkit::write_file(v, "la copia que nombra la biblioteca apartada");
             nota(v, v, id_a);
             testkit::write_file(en_datos("biblioteca.json.roto-20260101T000000Z"),
                                 "[{\"id\": \"" + sha(v) + "\", \"ruta\": \"" + v + "\"},");
             return std::vector<std::string>{v};
         },
         [&] {
             fs::remove(en_datos("biblioteca.json.roto-20260101T000000Z"));
             for (const std::string& n : pruebas::nombres(datos()))
                 if (n.starts_with("copia-"))
                     fs::remove(en_datos(n));
         },
         true},
        {"a record whose \"..\" hides behind a NUL byte",
         [&] {
             const std::string v = usuario("usuario-nul") + "/.vasmir-guardar-" + azar('c') + ".tmp";
             testkit::write_file(v, "mío");
             plantar_registro(datos(), azar('c'),
                              {marca(v), tmp.file("fuera/..") + std::string(1, '\0') + "/usuario-nul/" +
                                             ".vasmir-guardar-" + azar('c') + ".tmp"});
             return std::vector<std::string>{v};
         }},
        {"a copy note whose name holds a NUL byte",
         [&] {
             // The name up to the NUL byte is a file of the user's of the copy's bytes and identity.
             const std::string v = docs + "/a (x";
             testkit::write_file(v, "mío, antes del NUL");
             nota(v, v + std::string(1, '\0') + ").qorv", id_a);
             return std::vector<std::string>{v};
         }},
        {"a step note not of the program's form, \"recuperados\" a link to a user's folder",
         [&] {
             const std::string u = usuario("usuario-recuperados");
             testkit::write_file(u + "/suyo.txt", "mío");
             testkit::write_file(en_datos("paso-" + std::string(64, 'f') + ".pendiente"), "no es de este programa\n");
             fs::create_directories(en_datos("recuperados"));
             fs::rename(en_datos("recuperados"), en_datos("recuperados-real"));
             fs::create_directory_symlink(u, en_datos("recuperados"));
             return std::vector<std::string>{u + "/suyo.txt"};
         },
         [&] {
             fs::remove(en_datos("paso-" + std::string(64, 'f') + ".pendiente"));
             fs::remove(en_datos("recuperados"));
             fs::rename(en_datos("recuperados-real"), en_datos("recuperados"));
         }},
    };
    // Every path outside the data folder (links not followed).
    const auto del_usuario = [&] {
        std::set<std::string> out;
        for (const std::string& r : todo_bajo(tmp.path()))
            if (!r.starts_with(tmp.file("xdg")))
                out.insert(r);
        return out;
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        std::vector<std::pair<std::string, std::string>> victimas;
        for (const std::string& v : c.plantar())
            victimas.emplace_back(v, testkit::read_file(v));
        const std::set<std::string> fuera = del_usuario();
        estado = arrancar();
        for (const auto& [ruta, bytes] : victimas)
            EXPECT_EQ(contenido(ruta), bytes) << ruta;
        // Nothing appears in the user's folders, and nothing goes from them.
        const std::set<std::string> despues = del_usuario();
        std::vector<std::string> cambiados;
        std::set_symmetric_difference(fuera.begin(), fuera.end(), despues.begin(), despues.end(),
                                      std::back_inserter(cambiados));
        EXPECT_EQ(cambiados, std::vector<std::string>{});
        // A note that proved nothing is set aside, not left to be read again nor deleted; one that waits stays.
        std::size_t notas = 0;
        for (const std::string& n : pruebas::nombres(datos()))
            notas += n.starts_with("copia-") ? 1 : 0;
        EXPECT_EQ(notas, c.espera ? 1U : 0U);
        c.deshacer();
    }
    EXPECT_EQ(testkit::read_file(tmp.file("fuera/notas.txt")), "exportado");
    EXPECT_GE(pruebas::nombres(en_datos("recuperados")).size(), 7U);
}

// A library file that is a link to a disk unplugged at the start is set aside as a library not read (with the
// line saying what to do), not taken for a missing one that the next save replaces; put back once the disk is
// there again, it opens with its entries, and the one imported meanwhile is kept in front of them.
TEST_F(Recuperacion, ALibraryLinkedToAnUnpluggedDiskIsSetAsideNotReplaced) {
    const std::string disco = tmp.file("disco");
    fs::create_directories(disco);
    fs::rename(en_datos("biblioteca.json"), disco + "/biblioteca.json");
    fs::create_symlink(disco + "/biblioteca.json", en_datos("biblioteca.json"));
    estado = arrancar();
    ASSERT_EQ(vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.size(), 1U);

    fs::rename(disco, disco + "-fuera");
    testing::internal::CaptureStderr();
    estado = arrancar();
    const std::string dicho = testing::internal::GetCapturedStderr();
    EXPECT_NE(dicho.find("no se leyó entera"), std::string::npos) << dicho;
    // The person goes on: an import saves a library of its own.
    const std::string id_b = importar_documento(*estado, "b");
    const std::vector<std::string> sin_cuenta = vasmir::bibliotecas_sin_cuenta(datos());
    ASSERT_EQ(sin_cuenta.size(), 1U);
    EXPECT_TRUE(fs::is_symlink(en_datos(sin_cuenta[0])));

    fs::rename(disco + "-fuera", disco);
    fs::rename(en_datos(sin_cuenta[0]), en_datos("biblioteca.json"));
    estado = arrancar();
    const std::vector<vasmir::Entrada> entradas = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas;
    ASSERT_EQ(entradas.size(), 2U);
    EXPECT_EQ(entradas[0].id, id_b);
    EXPECT_EQ(entradas[1].id, id_a);
}

// Each of the program's folders that is a link (or a file) is named once by a start, however many of the
// recovery's steps (and of its notes) reach for it; and nothing is moved through it.
TEST_F(Recuperacion, AFolderThatIsNotARealOneIsNamedOncePerStart) {
    pruebas::Doc d;
    d.id = "b";
    ASSERT_TRUE(vasmir::importar_bytes_bloqueante(*estado, "b.qorv", bytes(pruebas::bytes_documento(d))).has_value());
    const std::vector<std::string> carpetas = {"ficheros", "anotaciones", "temporales", "recuperados"};
    for (const std::string& c : carpetas) {
        fs::create_directories(tmp.file("suya-" + c));
        fs::create_directories(en_datos(c));
        fs::rename(en_datos(c), tmp.file("real-" + c));
        fs::create_directory_symlink(tmp.file("suya-" + c), en_datos(c));
    }
    // Notes that would each be moved into "recuperados".
    for (char c : {'a', 'b', 'c'})
        testkit::write_file(en_datos("paso-" + std::string(64, c) + ".pendiente"), "no es de este programa\n");
    testing::internal::CaptureStderr();
    estado = arrancar();
    const std::string dicho = testing::internal::GetCapturedStderr();
    for (const std::string& c : carpetas) {
        const std::string linea = en_datos(c) + " no es una carpeta sino un enlace";
        std::size_t veces = 0;
        for (std::size_t i = dicho.find(linea); i != std::string::npos; i = dicho.find(linea, i + 1))
            ++veces;
        EXPECT_EQ(veces, 1U) << c << "\n" << dicho;
        EXPECT_EQ(pruebas::nombres(tmp.file("suya-" + c)), std::vector<std::string>{}) << c;
    }
}

// Makes a folder read-only for whoever runs the test (for root, whom permissions do not stop, immutable);
// false when the system does not allow it.
bool solo_lectura(const std::string& carpeta, bool si) {
    if (::geteuid() != 0)
        return ::chmod(carpeta.c_str(), si ? 0555 : 0755) == 0;
    base::Descriptor fd(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY));
    int banderas = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &banderas) != 0)
        return false;
    banderas = si ? banderas | FS_IMMUTABLE_FL : banderas & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &banderas) == 0;
}

// A temporary left beside a document (a writer stopped dead) in a folder that is absent at the next start
// (an unplugged disk) or read-only keeps its record, and goes with it at the first start that can remove it.
TEST_F(Recuperacion, ATemporaryOutOfReachKeepsItsRecordUntilItGoes) {
    struct Caso {
        std::string nombre;
        std::function<bool(const std::string&)> apartar;  // takes the folder out of reach; false: cannot here
        std::function<void(const std::string&)> volver;
    };
    const std::vector<Caso> casos = {
        {"an unplugged disk",
         [](const std::string& c) {
             fs::rename(c, c + "-fuera");
             return true;
         },
         [](const std::string& c) { fs::rename(c + "-fuera", c); }},
        {"a read-only folder", [](const std::string& c) { return solo_lectura(c, true); },
         [](const std::string& c) { solo_lectura(c, false); }},
    };
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        const std::string carpeta = tmp.file("disco" + std::to_string(n++));
        fs::create_directories(carpeta);
        std::string dejado;
        EXPECT_TRUE(pruebas::detenido_en("parado", [&] {
            auto p = vasmir::crear_temporal(datos(), Temporal::Guardado, 0644, carpeta);
            if (!p)
                std::_Exit(4);
            base::test_control::step("parado");
        }));
        const std::vector<std::string> registros = pruebas::nombres(en_datos("temporales"));
        ASSERT_EQ(registros.size(), 1U);
        ASSERT_EQ(pruebas::nombres(carpeta).size(), 1U);
        dejado = carpeta + "/" + pruebas::nombres(carpeta)[0];
        if (!c.apartar(carpeta)) {
            std::printf("(%s: not possible on this system)\n", c.nombre.c_str());
            fs::remove(dejado);
            fs::remove(en_datos("temporales/" + registros[0]));
            continue;
        }
        estado = arrancar();
        EXPECT_EQ(pruebas::nombres(en_datos("temporales")), registros);
        c.volver(carpeta);
        EXPECT_TRUE(fs::exists(dejado));
        estado = arrancar();
        EXPECT_FALSE(fs::exists(dejado));
        EXPECT_EQ(pruebas::nombres(en_datos("temporales")), std::vector<std::string>{});
    }
}

}  // namespace
