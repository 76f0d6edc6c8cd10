// The library files: their exact bytes, the strict reader's refusals and acceptances, the temporary names
// of atomic writes, and what happens to a planted link or a torn file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fixtures.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/biblioteca.hpp"

namespace fs = std::filesystem;
using vasmir::Coleccion;
using vasmir::Entrada;

namespace {

Entrada entrada_minima() {
    Entrada e;
    e.id = std::string(64, 'a');
    e.source_sha256 = "s";
    e.nombre = "n.qorv";
    e.titulo = "T";
    e.tipo = "book";
    e.version = "5.0";
    e.unidades = 3;
    e.bytes = 1024;
    e.anadido = "2026-03-01T09:30:00Z";
    return e;
}

const std::string kEntradaMinima = R"({
    "id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "source_sha256": "s",
    "nombre": "n.qorv",
    "titulo": "T",
    "autores": "",
    "anio": null,
    "tipo": "book",
    "version": "5.0",
    "legacy": false,
    "unidades": 3,
    "bytes": 1024,
    "espacios": [],
    "anadido": "2026-03-01T09:30:00Z"
  })";

TEST(FicherosBiblioteca, GoldenBytes) {
    EXPECT_EQ(vasmir::texto_biblioteca({}), "[]");
    EXPECT_EQ(vasmir::texto_colecciones({}), "[]");

    // All optional members absent: 13 members, `anio` as null, no final newline.
    EXPECT_EQ(vasmir::texto_biblioteca({entrada_minima()}), "[\n  " + kEntradaMinima + "\n]");

    Entrada llena = entrada_minima();
    llena.anio = 1999;
    llena.legacy = true;
    llena.unidades = -2;
    llena.bytes = 18446744073709551615ull;
    llena.espacios = {"a@4", "b@8"};
    llena.ruta = "/x/y.qorv";
    llena.abierto = "2026-03-02T10:00:00Z";
    llena.ultimaUnidad = 0;
    llena.miniatura = "data:image/png;base64,AA==";
    EXPECT_EQ(vasmir::texto_biblioteca({llena, entrada_minima()}),
              R"([
  {
    "id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "source_sha256": "s",
    "nombre": "n.qorv",
    "titulo": "T",
    "autores": "",
    "anio": 1999,
    "tipo": "book",
    "version": "5.0",
    "legacy": true,
    "unidades": -2,
    "bytes": 18446744073709551615,
    "espacios": [
      "a@4",
      "b@8"
    ],
    "ruta": "/x/y.qorv",
    "anadido": "2026-03-01T09:30:00Z",
    "abierto": "2026-03-02T10:00:00Z",
    "ultimaUnidad": 0,
    "miniatura": "data:image/png;base64,AA=="
  },
  )" + kEntradaMinima +
                  "\n]");

    EXPECT_EQ(vasmir::texto_colecciones({Coleccion{"c1", "Tesis", {"x"}}, Coleccion{"c2", "Vacía", {}}}),
              R"([
  {
    "id": "c1",
    "nombre": "Tesis",
    "items": [
      "x"
    ]
  },
  {
    "id": "c2",
    "nombre": "Vacía",
    "items": []
  }
])");
}

TEST(FicherosBiblioteca, ValuesSurviveAWriteAndARead) {
    Entrada rara = entrada_minima();
    rara.titulo = "comillas \" barra \\ salto\nfin, ñandú 漢字 \x01";
    rara.unidades = INT64_MIN;
    rara.bytes = 18446744073709551615ull;
    rara.ultimaUnidad = 0;
    rara.anio = -44;
    Entrada vacia = entrada_minima();
    for (const std::vector<Entrada>& lista : {std::vector<Entrada>{}, std::vector<Entrada>{rara, vacia}}) {
        auto leida = vasmir::leer_entradas(vasmir::texto_biblioteca(lista));
        ASSERT_TRUE(leida.has_value()) << leida.error();
        EXPECT_EQ(*leida, lista);
    }
    std::vector<Coleccion> colecciones = {{"c", "n", {"a", "b"}}, {"d", "", {}}};
    EXPECT_EQ(vasmir::leer_colecciones(vasmir::texto_colecciones(colecciones)).value(), colecciones);
}

// A library text of the minimal entry with `cambio` inserted before its member "tipo".
std::string con(const std::string& cambio) {
    std::string t = "[" + kEntradaMinima + "]";
    return t.replace(t.find("\"tipo\""), 0, cambio);
}

// The same text with `antes` replaced by `despues`.
std::string cambiado(const std::string& antes, const std::string& despues) {
    std::string t = con("");
    return t.replace(t.find(antes), antes.size(), despues);
}

TEST(FicherosBiblioteca, StrictReaderRefusals) {
    struct Caso {
        const char* que;
        std::string texto;
    };
    const std::vector<Caso> casos = {
        {"duplicate key", con(R"("id": "b", )")},
        {"year with a fraction", cambiado(R"("anio": null)", R"("anio": 2001.0)")},
        {"byte-order mark", "\xEF\xBB\xBF" + con("")},
        {"trailing text", con("") + " x"},
        {"second value", con("") + " []"},
        {"missing member", cambiado(R"("tipo": "book",)", "")},
        {"not an array", kEntradaMinima},
        {"negative bytes", cambiado("1024", "-1")},
        {"unidades as text", cambiado(R"("unidades": 3)", R"("unidades": "3")")},
        {"unidades beyond 64 bits", cambiado(R"("unidades": 3)", R"("unidades": 9223372036854775808)")},
        {"unit with an exponent", con(R"("ultimaUnidad": 1e3, )")},
        {"espacios with a number", cambiado(R"("espacios": [])", R"("espacios": ["a", 1])")},
        {"legacy as a number", cambiado(R"("legacy": false)", R"("legacy": 0)")},
        {"id as null", cambiado(R"("id": "aaaa)", R"("id": null, "x": "aaaa)")},
        {"invalid UTF-8", con("\"miniatura\": \"\xff\", ")},
        {"short array form", R"([["a","s","n","t","","x"]])"},
        {"one good, one bad", "[" + kEntradaMinima + ", 3]"},
        {"empty file", ""},
    };
    for (const Caso& c : casos) {
        auto r = vasmir::leer_entradas(c.texto);
        EXPECT_FALSE(r.has_value()) << c.que;
    }
    EXPECT_FALSE(vasmir::leer_colecciones(R"([{"id": "c", "nombre": "n"}])").has_value());
    EXPECT_FALSE(vasmir::leer_colecciones(R"([{"id": "c", "nombre": "n", "items": [], "items": []}])").has_value());
}

TEST(FicherosBiblioteca, StrictReaderAcceptances) {
    // A further member is skipped and gone after the next write; white space around the array is fine.
    auto extra = vasmir::leer_entradas(" \r\n\t" + con(R"("color": {"a": [1, 2]}, )") + "\n ");
    ASSERT_TRUE(extra.has_value()) << extra.error();
    EXPECT_EQ(vasmir::texto_biblioteca(*extra), vasmir::texto_biblioteca({entrada_minima()}));

    // Optional members given as null are absent.
    auto nulos =
        vasmir::leer_entradas(con(R"("ruta": null, "abierto": null, "ultimaUnidad": null, "miniatura": null, )"));
    ASSERT_TRUE(nulos.has_value()) << nulos.error();
    EXPECT_EQ(nulos->at(0), entrada_minima());

    // The array form: all 17 values in member order, the optional ones given.
    auto arreglo = vasmir::leer_entradas(
        R"([["id1", "s", "n", "t", "a", 2001, "book", "5.0", true, 4, 5, ["e"], null, "2026-01-01T00:00:00Z", null, 7, null]])");
    ASSERT_TRUE(arreglo.has_value()) << arreglo.error();
    EXPECT_EQ(arreglo->at(0).id, "id1");
    EXPECT_EQ(arreglo->at(0).anio, 2001);
    EXPECT_FALSE(arreglo->at(0).ruta.has_value());
    EXPECT_EQ(arreglo->at(0).ultimaUnidad, 7);
    EXPECT_EQ(arreglo->at(0).espacios, std::vector<std::string>{"e"});

    auto coleccion =
        vasmir::leer_colecciones(R"([["c", "n", ["x", "y"]], {"id": "d", "nombre": "m", "items": [], "z": 1}])");
    ASSERT_TRUE(coleccion.has_value()) << coleccion.error();
    EXPECT_EQ(coleccion->at(0), (Coleccion{"c", "n", {"x", "y"}}));
    EXPECT_EQ(coleccion->at(1), (Coleccion{"d", "m", {}}));
}

TEST(FicherosBiblioteca, TemporaryNames) {
    struct Caso {
        std::string destino;
        std::string temporal;
    };
    const std::vector<Caso> casos = {
        {"/d/biblioteca.json", "/d/biblioteca.json.tmp"},
        {"/d/colecciones.json", "/d/colecciones.json.tmp"},
        {"/d/Tesis.qorva.json", "/d/Tesis.qorva.json.tmp"},
        {"/d/notas", "/d/notas.x.tmp"},
        {"/d/.oculto", "/d/.oculto.x.tmp"},
        {"/d.e/sin", "/d.e/sin.x.tmp"},
        {"/d/a.\xff", "/d/a.x.tmp"},
        {"rel.json", "rel.json.tmp"},
    };
    for (const Caso& c : casos)
        EXPECT_EQ(vasmir::ruta_temporal(c.destino), c.temporal) << c.destino;
}

TEST(FicherosBiblioteca, AtomicWriteRefusesAPlantedLinkAndLeavesNoTemporary) {
    testkit::TempDir tmp;
    const std::string destino = tmp.file("biblioteca.json");
    const std::string victima = tmp.file("victima");
    testkit::write_file(victima, "intacto");
    // A link planted at the temporary name must not make the write land in the file it points to; it is not
    // removed either (another save could be racing for the name), so the write fails.
    ASSERT_EQ(::symlink(victima.c_str(), (destino + ".tmp").c_str()), 0);
    auto enlazado = vasmir::escribir_atomico(destino, "[]");
    ASSERT_FALSE(enlazado.has_value());
    EXPECT_NE(enlazado.error().find("(os error 40)"), std::string::npos) << enlazado.error();
    EXPECT_EQ(testkit::read_file(victima), "intacto");
    EXPECT_FALSE(fs::exists(destino));
    fs::remove(destino + ".tmp");
    ASSERT_TRUE(vasmir::escribir_atomico(destino, "[]").has_value());
    EXPECT_EQ(testkit::read_file(destino), "[]");

    // A leftover temporary is replaced, and a second write leaves only the target.
    testkit::write_file(destino + ".tmp", "resto de un fallo anterior, más largo que lo nuevo");
    ASSERT_TRUE(vasmir::escribir_atomico(destino, "[1]").has_value());
    EXPECT_EQ(testkit::read_file(destino), "[1]");
    EXPECT_FALSE(fs::exists(destino + ".tmp"));

    // A target that cannot be replaced (a folder) keeps its place and leaves no temporary.
    const std::string carpeta = tmp.file("notas.qorva.json");
    fs::create_directory(carpeta);
    fs::create_directory(carpeta + "/dentro");
    auto fallo = vasmir::escribir_atomico(carpeta, "{}");
    ASSERT_FALSE(fallo.has_value());
    EXPECT_NE(fallo.error().find("(os error "), std::string::npos) << fallo.error();
    EXPECT_TRUE(fs::is_directory(carpeta));
    EXPECT_FALSE(fs::exists(carpeta + ".tmp"));
}

class CargaBiblioteca : public pruebas::ConDatos {};

// Names in a folder that start with a prefix.
std::vector<std::string> con_prefijo(const std::string& carpeta, const std::string& prefijo) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(carpeta)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(prefijo))
            out.push_back(n);
    }
    return out;
}

TEST_F(CargaBiblioteca, ATornFileIsSetAsideAndTheLibraryStartsEmpty) {
    fs::create_directories(datos());
    const std::string torn = "[" + kEntradaMinima.substr(0, 100);
    const std::string sin_miembro = "[{\"id\": \"x\"}]";
    testkit::write_file(en_datos("biblioteca.json"), torn);
    testkit::write_file(en_datos("colecciones.json"), sin_miembro);

    testing::internal::CaptureStderr();
    auto estado = arrancar();
    const std::string avisos = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(estado);
    EXPECT_TRUE(vasmir::tomar(estado->biblioteca, "b")->entradas.empty());
    EXPECT_TRUE(vasmir::tomar(estado->biblioteca, "b")->colecciones.empty());

    // Both files moved aside whole, under their names followed by ".roto-" and the time; a line each.
    auto apartados = con_prefijo(datos(), "biblioteca.json.roto-");
    ASSERT_EQ(apartados.size(), 1u);
    EXPECT_EQ(testkit::read_file(en_datos(apartados[0])), torn);
    auto apartadas = con_prefijo(datos(), "colecciones.json.roto-");
    ASSERT_EQ(apartadas.size(), 1u);
    EXPECT_EQ(testkit::read_file(en_datos(apartadas[0])), sin_miembro);
    EXPECT_FALSE(fs::exists(en_datos("biblioteca.json")));
    EXPECT_NE(avisos.find(apartados[0]), std::string::npos) << avisos;
    EXPECT_NE(avisos.find(apartadas[0]), std::string::npos) << avisos;

    // A second torn file within the same second does not replace the first one set aside.
    testkit::write_file(en_datos("biblioteca.json"), "\xEF\xBB\xBF[]");
    testing::internal::CaptureStderr();
    arrancar();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(con_prefijo(datos(), "biblioteca.json.roto-").size(), 2u);
}

// Library files of one long string, the shape of a file planted to exhaust the memory of every start (as a
// whole file, past a string's end, as a member's value): each is set aside for at most three times its size
// in memory, and the line that says so quotes only the start of the string.
TEST_F(CargaBiblioteca, OneLongStringCostsAtMostThreeTimesItsSizeAndAShortLine) {
    fs::create_directories(datos());
#if !defined(VASMIR_ASAN)
    const std::size_t n = std::size_t{40} << 20;
#else
    const std::size_t n = std::size_t{4} << 20;  // the messages only
#endif
    const std::string largo(n, 'a');
    const std::string casos[] = {
        "\"" + largo + "\"",
        "[\"" + largo + "\x01\"]",
        "[{\"legacy\": \"" + largo + "\"}]",
    };
    const std::string errores = tmp.file("errores.txt");
    for (const std::string& texto : casos) {
        SCOPED_TRACE(texto.substr(0, 12));
        testkit::write_file(en_datos("biblioteca.json"), texto);
        const auto crecimiento =
            pruebas::crecimiento_en_hijo([&] { return vasmir::cargar_entradas(datos()).empty(); }, errores);
        ASSERT_TRUE(crecimiento.has_value());
        const std::string avisos = testkit::read_file(errores);
        EXPECT_FALSE(fs::exists(en_datos("biblioteca.json")));
        EXPECT_LT(avisos.size(), 2048u) << avisos.substr(0, 300);
        EXPECT_NE(avisos.find("biblioteca.json.roto-"), std::string::npos) << avisos.substr(0, 300);
#if !defined(VASMIR_ASAN)
        // The sanitizer's allocator holds memory of its own: plain build only.
        EXPECT_LE(*crecimiento, 3LL * static_cast<long long>(n));
#endif
        for (const std::string& apartado : con_prefijo(datos(), "biblioteca.json.roto-"))
            fs::remove(en_datos(apartado));
    }
}

TEST_F(CargaBiblioteca, AMissingFileIsAnEmptyListAndNothingIsReported) {
    testing::internal::CaptureStderr();
    auto estado = arrancar();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(vasmir::tomar(estado->biblioteca, "b")->entradas.empty());
    EXPECT_TRUE(con_prefijo(datos(), "biblioteca.json").empty());
}

TEST_F(CargaBiblioteca, SavedListsLoadAgainAndExtraKeysGoAtTheNextSave) {
    fs::create_directories(datos());
    testkit::write_file(en_datos("biblioteca.json"), con(R"("otra": 1, )"));
    auto estado = arrancar();
    {
        auto b = vasmir::tomar(estado->biblioteca, "b");
        ASSERT_EQ(b->entradas.size(), 1u);
        b->colecciones.push_back(Coleccion{"c", "n", {"s"}});
        ASSERT_TRUE(vasmir::guardar_biblioteca(*b).has_value());
        ASSERT_TRUE(vasmir::guardar_colecciones(*b).has_value());
    }
    EXPECT_EQ(testkit::read_file(en_datos("biblioteca.json")), vasmir::texto_biblioteca({entrada_minima()}));
    auto otra = arrancar();
    EXPECT_EQ(vasmir::tomar(otra->biblioteca, "b")->entradas, std::vector<Entrada>{entrada_minima()});
    EXPECT_EQ(vasmir::tomar(otra->biblioteca, "b")->colecciones, (std::vector<Coleccion>{{"c", "n", {"s"}}}));
    EXPECT_TRUE(con_prefijo(datos(), "biblioteca.json.").empty());
}

}  // namespace
