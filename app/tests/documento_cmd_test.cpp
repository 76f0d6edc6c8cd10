// The document command bodies, called directly: the summary of `abrir`, the record commands, the dump and the
// validation, the citations and references, and the record encoders they answer with; on documents written at
// run time by the writer (edited with SQL where the writer cannot make the case).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/descriptor.hpp"
#include "base/sha256.hpp"
#include "fixtures.hpp"
#include "qorv/reader.hpp"
#include "qorv/records.hpp"
#include "qorv/space.hpp"
#include "qorv/writer.hpp"
#include "salida_prueba.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/cuerpos_documento.hpp"
#include "vasmir/pool.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using vasmir::Resultado;

// One unit of a test document.
struct Unidad {
    // Position of the unit in the document; `escribir` also writes it as the anchor's physical
    // page plus one, so ord 2 is physical page 3.
    std::string id;
    std::int64_t ord;
    // Printed page label; when absent the anchor's `printed` is JSON null rather than a missing
    // key.
    std::optional<std::string> printed;
};

// What a test document holds.
struct Hechura {
    std::string kind = "book";
    std::optional<std::string> source_ref;
    // Sixty-four hex digits; the `uri_ancla` tests expect exactly this digest after `sha256-`.
    std::string source_sha256 = std::string(64, 'a');
    // Two authors with family names only and no year, which is why the citations read "García y
    // Ruiz, s. f." and "García and Ruiz, n.d.".
    Json metadata = Json::object(
        {{"type", "book"},
         {"title", "Crónica"},
         {"author", Json::array({Json::object({{"family", "García"}}), Json::object({{"family", "Ruiz"}})})}});
    // Both the `document` record and the `detalle` of each `abrir` measurement carry this title.
    std::optional<std::string> title = "Título";
    // Labels chosen for the folio lookup: a bracketed "[12]" beside a plain "12", one numeral in
    // two cases, "1" twice (ords 4 and 6), one absent label, one empty label and a Greek word in
    // two cases.
    std::vector<Unidad> unidades = {{"u0", 0, "[12]"}, {"u1", 1, "12"},  {"u2", 2, "XIV"}, {"u3", 3, "xiv"},
                                    {"u4", 4, "1"},    {"u5", 5, {}},    {"u6", 6, "1"},   {"u7", 7, ""},
                                    {"u8", 8, "ΟΔΟΣ"}, {"u9", 9, "οδοσ"}};
    bool registros = true;  // a section, fragments, a figure, a space, an extension and a provenance stage
};

// A document the validator finds nothing wrong with: units at positions 1 and 2.
Hechura valida() {
    Hechura h;
    // Replaces the ten default units, whose labels exist only to exercise folio matching, with two
    // plainly numbered ones.
    h.unidades = {{"u1", 1, "1"}, {"u2", 2, "2"}};
    return h;
}

// Writes the document with the writer and returns nothing; failures fail the test.
void escribir(const std::string& ruta, const Hechura& h) {
    // The ASSERTs in this void helper return from it on failure, so nothing after a failed step is
    // written or saved.
    auto w = qorv::Writer::create();
    ASSERT_TRUE(w.has_value());
    // Every record below points at the document id "d", which `testkit::document_record` is given
    // here.
    qorv::Document d = testkit::document_record("d", h.source_sha256, h.metadata);
    d.kind = h.kind;
    d.source_ref = h.source_ref;
    d.title = h.title;
    // The declared count always equals the number of units written, including zero for an empty
    // list.
    d.unit_count = static_cast<std::int64_t>(h.unidades.size());
    ASSERT_TRUE(w->set_document(d).has_value());
    for (const Unidad& u : h.unidades) {
        qorv::Unit unit;
        unit.id = u.id;
        unit.document = "d";
        unit.ord = u.ord;
        // The same label goes both into the anchor and into the unit's own `printed` column.
        unit.anchor = Json::object(
            {{"type", "page"}, {"physical", u.ord + 1}, {"printed", u.printed ? Json(*u.printed) : Json(nullptr)}});
        unit.text = "texto " + u.id;
        unit.reader = "ocr";
        unit.printed = u.printed;
        ASSERT_TRUE(w->add_unit(unit).has_value());
    }
    if (h.registros) {
        // Starts at the first unit, so a document with records needs at least one unit; the
        // empty-document test turns `registros` off.
        qorv::Section s{"s1", "d", std::nullopt, 1, "Capítulo", h.unidades.front().id, std::nullopt, std::nullopt};
        ASSERT_TRUE(w->add_section(s).has_value());
        // Three fragments: 1 and 3 in u1 and 2 in u2, which is what the by-unit lookup test
        // expects back.
        for (std::int64_t n = 1; n <= 3; ++n) {
            qorv::Fragment f;
            f.n = n;
            f.id = "f" + std::to_string(n);
            f.document = "d";
            f.unit = n == 2 ? "u2" : "u1";
            f.ord = n;
            f.text = "fragmento " + std::to_string(n);
            f.anchor = Json::object({{"type", "page"}, {"physical", 2}, {"printed", nullptr}});
            // Only fragment 2 gets a section path and an end anchor; the other two keep them null,
            // and the encoder tests check those nulls are written.
            if (n == 2) {
                f.section = Json::object({{"path", Json::array({"Capítulo"})}});
                f.anchor_end = Json::object({{"type", "page"}, {"physical", 3}, {"printed", nullptr}});
            }
            ASSERT_TRUE(w->add_fragment(f).has_value());
        }
        // No description is given, so the figure command answers `description` as null.
        qorv::Figure fig{"fig1",
                         "d",
                         "u1",
                         "blob:img",
                         "Mapa",
                         std::nullopt,
                         Json::object({{"type", "page"}, {"physical", 2}, {"printed", nullptr}})};
        ASSERT_TRUE(w->add_figure(fig).has_value());
        // The blob behind the figure's `blob:img` image reference.
        ASSERT_TRUE(w->add_blob("img", "image/png", "png").has_value());
        ASSERT_TRUE(w->put_space(qorv::Space::make("p", "m", 4)).has_value());
        ASSERT_TRUE(w->add_extension(qorv::Extension{"x-notas", "1.0", false}).has_value());
        // No model is given, so the provenance command answers `model` as null.
        qorv::Provenance p{"d", "ocr", "tess", std::nullopt, Json::object({{"x", 1}}), 5, "2026-01-01T00:00:00Z"};
        ASSERT_TRUE(w->add_provenance(p).has_value());
    }
    ASSERT_TRUE(w->save(ruta).has_value());
}

// Parses a body's answer as the frame encodes it.
Json json_de(const Resultado& r) {
    // EXPECT rather than ASSERT, so a failed command is reported and the caller gets null and goes
    // on to its own checks.
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r)
        return nullptr;
    // Reparses the compact text, the same bytes the command frame would send, instead of the
    // in-memory value.
    auto j = base::parse_json(r->compacto());
    EXPECT_TRUE(j.has_value());
    return j.value_or(nullptr);
}

// The keys of an object, in order.
std::vector<std::string> claves(const Json& objeto) {
    std::vector<std::string> out;
    // The encoder and `abrir` tests compare against unsorted key lists, so they rely on `Json`
    // keeping the order the keys were written in.
    for (const auto& [k, v] : objeto.items())
        out.push_back(k);
    return out;
}

class Documento : public pruebas::ConDatos {
protected:
    // Each test starts from a fresh state built by the `ConDatos` base.
    Documento() { estado = arrancar(); }

    // Adds an entry for the file at `ruta` (kept in place), newest first; its id is the file's SHA-256.
    std::string registrar(const std::string& ruta) {
        vasmir::Entrada e;
        // The id comes from the file's bytes, so two documents written from the same `Hechura`
        // would get the same id; tests that need two give them different titles.
        e.id = base::sha256_hex(testkit::read_file(ruta));
        e.ruta = ruta;
        auto biblioteca = vasmir::tomar(estado->biblioteca, "biblioteca");
        biblioteca->entradas.insert(biblioteca->entradas.begin(), e);
        return e.id;
    }

    // Writes a document, runs `sql` on it when given, and adds it to the library.
    std::string agregar(const Hechura& h = {}, const std::string& sql = "") {
        // A counter keeps each document in its own file within one test.
        const std::string ruta = tmp.file("doc" + std::to_string(n_++) + ".qorv");
        escribir(ruta, h);
        // The SQL is run on the file after the writer has saved it, for cases the writer refuses
        // to make.
        if (!sql.empty())
            testkit::make_db(ruta, sql);
        return registrar(ruta);
    }

    // Ids of the documents that are held open in `abiertos`, in the order it keeps them.
    std::vector<std::string> en_cache() {
        std::vector<std::string> out;
        for (const auto& par : vasmir::tomar(estado->abiertos, "abiertos")->pares)
            out.push_back(par.first);
        return out;
    }

    // Owned here until a test moves it into a shared pointer for the dispatcher.
    std::unique_ptr<vasmir::Estado> estado;
    int n_ = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Record encoders

// Every key is written in column order; an absent value and a non-finite number are null.
TEST(Codificadores, EveryKeyAbsentAndNonFiniteAsNull) {
    // Non-finite values set on nullable number fields, to check that the encoders write null
    // instead of a token that is not valid JSON.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    qorv::Document d;
    d.duration = inf;
    qorv::Unit u;
    u.confidence = nan;
    u.t0 = -inf;
    u.t1 = nan;
    // For each record type: the encoded object, its full key list in order, and the keys expected
    // to be null.
    struct Caso {
        Json json;
        std::vector<std::string> claves;
        std::vector<std::string> nulos;
    } casos[] = {
        {qorv::to_json(d),
         {"id", "kind", "metadata", "source_sha256", "source_ref", "mime", "bytes", "unit_count", "duration", "created",
          "updated", "title", "authors", "year", "language", "rights"},
         {"source_ref", "duration", "title", "authors", "year", "language", "rights"}},
        {qorv::to_json(u),
         {"id", "document", "ord", "anchor", "text", "notes", "header", "footer", "image", "thumbnail", "reader",
          "confidence", "printed", "t0", "t1", "words"},
         {"notes", "header", "footer", "image", "thumbnail", "confidence", "printed", "t0", "t1", "words"}},
        {qorv::to_json(qorv::Section{}),
         {"id", "document", "parent", "level", "title", "unit_from", "unit_to", "summary"},
         {"parent", "unit_to", "summary"}},
        {qorv::to_json(qorv::Fragment{}),
         {"n", "id", "document", "unit", "ord", "text", "context", "section", "anchor", "anchor_end", "search_text"},
         {"section", "anchor_end", "search_text"}},
        {qorv::to_json(qorv::Figure{}),
         {"id", "document", "unit", "image", "caption", "description", "anchor"},
         {"caption", "description"}},
        {qorv::to_json(qorv::Provenance{}),
         {"document", "stage", "provider", "model", "detail", "ms", "at"},
         {"provider", "model", "detail", "ms"}},
        {qorv::to_json(qorv::Space{}),
         {"id", "provider", "model", "version", "dims", "dtype", "normalized", "truncated_from", "modalities",
          "task_prefixes", "created"},
         {"version", "truncated_from", "task_prefixes", "created"}},
        {qorv::to_json(qorv::Extension{}), {"name", "version", "required"}, {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.json.dump());
        EXPECT_EQ(claves(c.json), c.claves);
        // Keys in `nulos` must be present and null, not left out.
        for (const std::string& k : c.nulos)
            EXPECT_TRUE(c.json.at(k).is_null()) << k;
        const std::string texto = base::compact_json(c.json);
        // Checked on the text as well as on the value, so that neither `Infinity` nor `NaN`
        // reaches the output.
        EXPECT_EQ(texto.find("Infinity"), std::string::npos);
        EXPECT_EQ(texto.find("NaN"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------------------
// abrir

TEST_F(Documento, AbrirAnswersTheThirteenKeys) {
    // Meta keys chosen for byte order: uppercase "Zeta" (0x5A) sorts before lowercase "a_b" and
    // "qorv_version", and "ñu", whose first byte is 0xC3, sorts last.
    const std::string id = agregar({}, "INSERT INTO qorv_meta VALUES ('Zeta', 'z'), ('ñu', 'n'), ('a_b', 'x');");
    const Json v = json_de(vasmir::abrir_bloqueante(*estado, id));
    EXPECT_EQ(claves(v),
              (std::vector<std::string>{"entrada", "version", "legacy", "meta", "document", "sections", "spaces",
                                        "figuras", "fragmentos", "extensions", "folios", "ids", "medio"}));
    EXPECT_EQ(v["entrada"], id);
    EXPECT_EQ(v["version"], "5.0");
    EXPECT_EQ(v["legacy"], false);
    const std::vector<std::string> meta = claves(v["meta"]);
    EXPECT_TRUE(std::is_sorted(meta.begin(), meta.end())) << v["meta"].dump();
    EXPECT_EQ(meta.front(), "Zeta");
    EXPECT_EQ(meta.back(), "ñu");
    EXPECT_NE(std::find(meta.begin(), meta.end(), "qorv_version"), meta.end());
    EXPECT_EQ(v["document"]["title"], "Título");
    // Sixteen, the full key list of the document encoder, so no key is dropped on the way through
    // `abrir`.
    EXPECT_EQ(v["document"].size(), 16u);
    ASSERT_EQ(v["sections"].size(), 1u);
    EXPECT_EQ(v["sections"][0]["id"], "s1");
    EXPECT_TRUE(v["sections"][0]["unit_to"].is_null());
    ASSERT_EQ(v["spaces"].size(), 1u);
    // Eleven, the full key list of the space encoder.
    EXPECT_EQ(v["spaces"][0].size(), 11u);
    // Figures and fragments are answered as counts, not as arrays of records.
    EXPECT_EQ(v["figuras"], 1);
    EXPECT_EQ(v["fragmentos"], 3);
    EXPECT_EQ(v["extensions"], Json::parse(R"([{"name":"x-notas","version":"1.0","required":false}])"));
    // One label per unit in ord order, with null for u5 and "" for u7 kept apart.
    EXPECT_EQ(v["folios"], Json::parse(R"(["[12]","12","XIV","xiv","1",null,"1","","ΟΔΟΣ","οδοσ"])"));
    EXPECT_EQ(v["ids"], Json::parse(R"(["u0","u1","u2","u3","u4","u5","u6","u7","u8","u9"])"));
    // Null for a document whose kind is "book".
    EXPECT_TRUE(v["medio"].is_null());
}

// A FIFO where a document's file should be, kept in place (its file swapped for one) or copied into
// "ficheros": `abrir` answers at once with the reader's refusal, and holds no thread of the pool (here of one
// thread) meanwhile, so the next command is answered too.
TEST_F(Documento, AbrirOfAFifoAnswersAtOnce) {
    const std::string en_sitio = tmp.file("tubo.qorv");
    escribir(en_sitio, {});
    const std::string id_en_sitio = registrar(en_sitio);
    // The entry's id was already taken from the real file, so the entry stays known while its path
    // now leads to a FIFO.
    ASSERT_EQ(::unlink(en_sitio.c_str()), 0);
    ASSERT_EQ(::mkfifo(en_sitio.c_str(), 0600), 0);
    vasmir::Entrada copiada;
    // An entry with no path; its file is looked for under "ficheros/<id>.qorv" in the data folder,
    // where the FIFO is made.
    copiada.id = std::string(64, 'c');
    vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.push_back(copiada);
    const std::string en_ficheros = en_datos("ficheros/" + copiada.id + ".qorv");
    ASSERT_EQ(::mkfifo(en_ficheros.c_str(), 0600), 0);

    // The dispatcher needs the state registered as shared, so the fixture's pointer is emptied
    // here.
    std::shared_ptr<vasmir::Estado> compartido(estado.release());
    vasmir::registrar_estado(compartido);
    {
        // A single thread, so a blocked `abrir` would leave the later `biblioteca` command
        // unanswered.
        vasmir::PoolBloqueante pool(vasmir::PoolBloqueante::Ajustes{1, std::chrono::seconds(10)});
        const auto llamar = [&](const std::string& orden, const std::string& argumentos, const std::string& fifo) {
            auto salida = std::make_shared<pruebas::SalidaGrabada>();
            EXPECT_TRUE(vasmir::despachar_comando(pool, orden, vasmir::Argumentos::de_json(argumentos), salida));
            // Far above what an answer takes; not a measure of it. An open that waits for a writer is let go
            // by one, so that the test fails rather than hangs.
            std::string respuesta = salida->respuesta(std::chrono::seconds(20));
            // On a timeout, opening the FIFO for writing without blocking releases a reader
            // waiting in open; the prefix keeps the answer from ever matching the expected error.
            if (respuesta == "(sin respuesta)" && !fifo.empty()) {
                base::Descriptor(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                respuesta = "(sin respuesta) " + salida->respuesta();
            }
            return respuesta;
        };
        // Both a FIFO at the entry's own path and one in "ficheros" must be refused the same way.
        for (const auto& [id, fifo] : {std::pair{id_en_sitio, en_sitio}, std::pair{copiada.id, en_ficheros}}) {
            SCOPED_TRACE(fifo);
            EXPECT_EQ(llamar("abrir", R"({"id":")" + id + R"("})", fifo),
                      "error I/O error: not a regular file: " + fifo);
        }
        // Only answered if no pool thread is still stuck on a FIFO.
        EXPECT_TRUE(llamar("biblioteca", "{}", "").starts_with("ok ["));
    }
    // Unregisters the shared state before it is destroyed.
    vasmir::registrar_estado(nullptr);
}

TEST_F(Documento, AbrirWithoutUnitsTablesOrFiniteDuration) {
    Hechura vacio;
    vacio.unidades = {};
    vacio.registros = false;
    // Dropping the table leaves `extensions` empty instead of failing, and 1e999 overflows to
    // infinity when stored, which must come back as null.
    const std::string id = agregar(vacio, "DROP TABLE extensions; UPDATE documents SET duration = 1e999;");
    const Json v = json_de(vasmir::abrir_bloqueante(*estado, id));
    EXPECT_EQ(v["folios"], Json::array());
    EXPECT_EQ(v["ids"], Json::array());
    EXPECT_EQ(v["extensions"], Json::array());
    EXPECT_TRUE(v["document"].contains("duration"));
    EXPECT_TRUE(v["document"]["duration"].is_null());
    // Called again to check the raw compact text, where the key must be written as null rather
    // than left out.
    auto r = vasmir::abrir_bloqueante(*estado, id);
    ASSERT_TRUE(r);
    EXPECT_NE(r->compacto().find(R"("duration":null)"), std::string::npos);
}

TEST_F(Documento, AbrirMedio) {
    struct Caso {
        std::string kind;
        std::optional<std::string> ref;
        bool medio;
    } casos[] = {
        {"audio", "grabacion.ogg", true},   {"video", "pelicula.mp4", true}, {"Audio", "grabacion.ogg", false},
        {"audio ", "grabacion.ogg", false}, {"audio", std::nullopt, false},  {"book", "libro.pdf", false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.kind);
        Hechura h;
        h.kind = c.kind;
        h.source_ref = c.ref;
        const Json v = json_de(vasmir::abrir_bloqueante(*estado, agregar(h)));
        if (c.medio)
            EXPECT_EQ(v["medio"], Json::object({{"ref", *c.ref}, {"mime", "application/pdf"}}));
        else
            EXPECT_TRUE(v["medio"].is_null()) << v["medio"].dump();
    }
}

TEST_F(Documento, AbrirLegacy) {
    const std::string ruta = tmp.file("antiguo.qorv");
    testkit::make_sample_legacy4(ruta);
    const Json v = json_de(vasmir::abrir_bloqueante(*estado, registrar(ruta)));
    EXPECT_EQ(v["legacy"], true);
    // The version comes from the reader, not from the writer's current one.
    EXPECT_EQ(v["version"], qorv::Reader::open(ruta).value().version());
    EXPECT_EQ(v["version"], "4.0");
    EXPECT_EQ(v["ids"], Json::parse(R"(["a","b"])"));
    // The counts are those of the records the legacy tables give.
    auto lector = qorv::Reader::open(ruta).value();
    // Guards against both sides being zero, which would make the count comparison prove nothing.
    EXPECT_GT(lector.fragments().value().size(), 0u);
    EXPECT_EQ(v["fragmentos"], lector.fragments().value().size());
    EXPECT_EQ(v["figuras"], lector.figures().value().size());
}

// `entrada` is the argument as given: an entry id that is not 64 hexadecimal digits too.
TEST_F(Documento, AbrirEntradaIsTheArgumentByteForByte) {
    const std::string ruta = tmp.file("raro.qorv");
    escribir(ruta, {});
    vasmir::Entrada e;
    // Not a hash: a space, a non-ASCII letter and a tab, echoed unchanged in `entrada`.
    e.id = "Id raro ñ\t";
    e.ruta = ruta;
    vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.push_back(e);
    EXPECT_EQ(json_de(vasmir::abrir_bloqueante(*estado, e.id))["entrada"], e.id);
}

TEST_F(Documento, AbrirRecordsOneMeasurementPerCall) {
    const std::string id = agregar();
    ::setenv("QORV_MEDIR", "1", 1);
    ASSERT_TRUE(vasmir::abrir_bloqueante(*estado, id));
    ASSERT_TRUE(vasmir::abrir_bloqueante(*estado, id));
    ::unsetenv("QORV_MEDIR");
    // Each measured call appends one JSON line to this file in the data folder.
    std::istringstream lineas(testkit::read_file(en_datos("medidas.jsonl")));
    int n = 0;
    for (std::string linea; std::getline(lineas, linea); ++n) {
        const Json m = Json::parse(linea);
        EXPECT_EQ(m["medida"], "abrir_documento");
        EXPECT_EQ(m["detalle"], "Título");
        EXPECT_GE(m["ms"].get<double>(), 0.0);
    }
    // Two calls give two lines, so a repeat call on an already open document is measured too.
    EXPECT_EQ(n, 2);
}

TEST_F(Documento, AbrirAnswersOnlyTheFailingReadsError) {
    // A text value where `level` must be a number makes the reader's sections read fail.
    const std::string id = agregar({}, "UPDATE sections SET level = 'alto';");
    const std::string ruta = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.front().ruta.value();
    // The error is taken from the reader itself, so the test does not hard-code its wording.
    auto esperado = qorv::Reader::open(ruta).value().sections();
    ASSERT_FALSE(esperado);
    auto r = vasmir::abrir_bloqueante(*estado, id);
    ASSERT_FALSE(r);
    // `abrir` passes the failing read's error through as its own error string, unchanged.
    EXPECT_EQ(r.error(), esperado.error().to_string());
    EXPECT_TRUE(r.error().starts_with("invalid data: ")) << r.error();
}

// ---------------------------------------------------------------------------------------------------------
// Record commands

// The `ord` of each element of an array of records.
std::vector<std::int64_t> ords(const Json& registros) {
    std::vector<std::int64_t> out;
    for (const Json& r : registros)
        out.push_back(r["ord"].get<std::int64_t>());
    return out;
}

TEST_F(Documento, UnidadesByRange) {
    const std::string id = agregar();
    struct Caso {
        // Both ends are inclusive.
        std::int64_t desde, hasta;
        std::vector<std::int64_t> ords;
    } casos[] = {
        {3, 5, {3, 4, 5}},
        {5, 3, {}},
        {0, 1000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {-3, 0, {0}},
        {std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::max(),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(testing::Message() << c.desde << ".." << c.hasta);
        const Json v = json_de(vasmir::unidades_bloqueante(*estado, id, c.desde, c.hasta));
        EXPECT_EQ(ords(v), c.ords);
        for (const Json& u : v)
            EXPECT_EQ(u.size(), 16u);
    }
}

TEST_F(Documento, FragmentosByUnit) {
    const std::string id = agregar();
    auto ns = [](const Json& v) {
        std::vector<std::int64_t> out;
        for (const Json& f : v)
            out.push_back(f["n"].get<std::int64_t>());
        return out;
    };
    EXPECT_EQ(ns(json_de(vasmir::fragmentos_bloqueante(*estado, id, std::nullopt))),
              (std::vector<std::int64_t>{1, 2, 3}));
    // u1 holds fragments 1 and 3, as `escribir` places them.
    EXPECT_EQ(ns(json_de(vasmir::fragmentos_bloqueante(*estado, id, "u1"))), (std::vector<std::int64_t>{1, 3}));
    // Unit ids match by exact case, and an unknown unit gives an empty array rather than an error.
    EXPECT_EQ(json_de(vasmir::fragmentos_bloqueante(*estado, id, "U1")), Json::array());
    EXPECT_EQ(json_de(vasmir::fragmentos_bloqueante(*estado, id, "nada")), Json::array());

    const Json todos = json_de(vasmir::fragmentos_bloqueante(*estado, id, std::nullopt));
    ASSERT_EQ(todos.size(), 3u);
    EXPECT_EQ(todos[0].size(), 11u);
    EXPECT_TRUE(todos[0].contains("section") && todos[0]["section"].is_null());
    EXPECT_TRUE(todos[0].contains("anchor_end") && todos[0]["anchor_end"].is_null());
    // Only fragment 2 was given a section.
    EXPECT_EQ(todos[1]["section"], Json::parse(R"({"path":["Capítulo"]})"));
}

TEST_F(Documento, FigurasYProcedencia) {
    const std::string id = agregar();
    const Json figuras = json_de(vasmir::figuras_bloqueante(*estado, id));
    ASSERT_EQ(figuras.size(), 1u);
    EXPECT_EQ(figuras[0]["image"], "blob:img");
    EXPECT_TRUE(figuras[0]["description"].is_null());
    const Json etapas = json_de(vasmir::procedencia_bloqueante(*estado, id));
    ASSERT_EQ(etapas.size(), 1u);
    EXPECT_EQ(etapas[0]["stage"], "ocr");
    EXPECT_TRUE(etapas[0]["model"].is_null());

    Hechura sin;
    sin.registros = false;
    const std::string otro = agregar(sin);
    // A document with no such records answers empty arrays.
    EXPECT_EQ(json_de(vasmir::procedencia_bloqueante(*estado, otro)), Json::array());
    EXPECT_EQ(json_de(vasmir::figuras_bloqueante(*estado, otro)), Json::array());
}

TEST_F(Documento, UnidadesPorFolio) {
    const std::string id = agregar();
    struct Caso {
        std::string folio;
        std::vector<std::int64_t> ords;
    } casos[] = {
        {"[12]", {1}},  {"12", {1}},     {" 12 ", {1}},   {"[[12]]", {1}}, {"\u3000[12]\n", {1}},
        {"[ 12 ]", {}}, {"XIV", {2, 3}}, {"xiv", {2, 3}}, {"Xiv", {2, 3}}, {"1", {4, 6}},
        {"", {7}},      {"[]", {7}},     {"ΟΔΟΣ", {8}},   {"οδος", {8}},   {"13", {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE("folio \"" + c.folio + "\"");
        EXPECT_EQ(json_de(vasmir::unidades_por_folio_bloqueante(*estado, id, c.folio)), Json(c.ords));
    }
}

// Every command with an id that is not in the library, and with an entry whose file is gone.
TEST_F(Documento, UnknownIdAndMissingFile) {
    const std::string ruta = tmp.file("perdido.qorv");
    escribir(ruta, {});
    const std::string perdido = registrar(ruta);
    ::unlink(ruta.c_str());
    const Json ancla = Json::object({{"type", "page"}, {"physical", 1}});
    using Cuerpo = std::function<Resultado(const std::string&)>;
    auto& e = *estado;
    const std::vector<std::pair<std::string, Cuerpo>> cuerpos = {
        {"abrir", [&](const std::string& id) { return vasmir::abrir_bloqueante(e, id); }},
        {"unidades", [&](const std::string& id) { return vasmir::unidades_bloqueante(e, id, 0, 10); }},
        {"fragmentos", [&](const std::string& id) { return vasmir::fragmentos_bloqueante(e, id, std::nullopt); }},
        {"figuras", [&](const std::string& id) { return vasmir::figuras_bloqueante(e, id); }},
        {"procedencia", [&](const std::string& id) { return vasmir::procedencia_bloqueante(e, id); }},
        {"unidades_por_folio",
         [&](const std::string& id) { return vasmir::unidades_por_folio_bloqueante(e, id, "1"); }},
        {"volcado", [&](const std::string& id) { return vasmir::volcado_bloqueante(e, id); }},
        {"citar", [&](const std::string& id) { return vasmir::citar_bloqueante(e, id, ancla, "es", std::nullopt); }},
        {"uri_ancla", [&](const std::string& id) { return vasmir::uri_ancla_bloqueante(e, id, ancla, std::nullopt); }},
        {"referencia", [&](const std::string& id) { return vasmir::referencia_bloqueante(e, id, "bibtex"); }},
    };
    for (const auto& [nombre, cuerpo] : cuerpos) {
        SCOPED_TRACE(nombre);
        // A well-formed id that no entry has.
        auto desconocido = cuerpo(std::string(64, 'f'));
        ASSERT_FALSE(desconocido);
        EXPECT_EQ(desconocido.error(), "El documento ya no está en la biblioteca.");
        auto sin_fichero = cuerpo(perdido);
        ASSERT_FALSE(sin_fichero);
        EXPECT_EQ(sin_fichero.error(), "No encuentro el fichero: " + ruta);
    }
    // `validar` words the unknown-id error differently from the other commands.
    auto desconocido = vasmir::validar_bloqueante(e, std::string(64, 'f'));
    ASSERT_FALSE(desconocido);
    EXPECT_EQ(desconocido.error(), "No está en la biblioteca.");
    // `validar` says the file is missing, as opening it does: a document that is not there is not judged.
    auto sin_fichero = vasmir::validar_bloqueante(e, perdido);
    ASSERT_FALSE(sin_fichero) << sin_fichero->compacto();
    EXPECT_EQ(sin_fichero.error(), "No encuentro el fichero: " + ruta);
}

// `validar` of an entry whose file was moved away, or whose folder is gone, answers that the file is missing
// (what opening it answers), never a report that calls a document that is not there invalid; a file that is
// there but no document still gets its report.
TEST_F(Documento, ValidarOfAMissingFileSaysItIsMissing) {
    const std::string carpeta = tmp.file("carpeta");
    ASSERT_TRUE(fs::create_directory(carpeta));
    struct Caso {
        std::string nombre;
        std::string ruta;
        std::function<void()> quitar;  // makes the file missing
        std::function<void()> volver;  // puts it back
    };
    const std::string movido = tmp.file("movido.qorv");
    const std::string en_carpeta = carpeta + "/en-carpeta.qorv";
    const std::vector<Caso> casos = {
        {"the file moved away", movido, [&] { fs::rename(movido, movido + ".lejos"); },
         [&] { fs::rename(movido + ".lejos", movido); }},
        {"its folder gone", en_carpeta, [&] { fs::rename(carpeta, carpeta + ".ida"); },
         [&] { fs::rename(carpeta + ".ida", carpeta); }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Hechura h = valida();
        h.title = c.nombre;  // a document of its own, with an id of its own
        escribir(c.ruta, h);
        const std::string id = registrar(c.ruta);
        // Valid before the file goes away, so the later error comes only from it being missing.
        EXPECT_EQ(json_de(vasmir::validar_bloqueante(*estado, id))["valid"], true);
        c.quitar();
        auto r = vasmir::validar_bloqueante(*estado, id);
        ASSERT_FALSE(r) << r->compacto();
        EXPECT_EQ(r.error(), "No encuentro el fichero: " + c.ruta);
        // The same text `abrir` gives for the same missing file.
        EXPECT_EQ(r.error(), vasmir::abrir_bloqueante(*estado, id).error());
        c.volver();
        // Valid again once restored, so the missing-file answer leaves nothing behind for the
        // entry.
        EXPECT_EQ(json_de(vasmir::validar_bloqueante(*estado, id))["valid"], true);
    }
    const std::string roto = tmp.file("roto.qorv");
    // A file that exists but is no document gets a report with one E001 error located at its path
    // and a null version, not a missing-file error.
    testkit::write_file(roto, "no es un documento\n");
    const Json informe = json_de(vasmir::validar_bloqueante(*estado, registrar(roto)));
    EXPECT_EQ(informe["valid"], false);
    EXPECT_TRUE(informe["version"].is_null());
    ASSERT_EQ(informe["errors"].size(), 1u) << informe.dump();
    EXPECT_EQ(informe["errors"][0]["code"], "E001");
    EXPECT_EQ(informe["errors"][0]["where"], roto);
    EXPECT_EQ(claves(informe), (std::vector<std::string>{"valid", "version", "profile", "errors", "warnings"}));
}

// ---------------------------------------------------------------------------------------------------------
// Dump and validation

TEST_F(Documento, VolcadoIsTheToolsDump) {
    Hechura h;
    // Numbers whose text form must match the tool's: shortest round-trip 0.1, exponent form
    // "1e+21", and 2^53 with no fractional part.
    h.metadata["numeros"] = Json::array({0.1, 1e21, 9007199254740992.0});
    const std::string id = agregar(h);
    const std::string ruta = vasmir::tomar(estado->biblioteca, "biblioteca")->entradas.front().ruta.value();
    auto r = vasmir::volcado_bloqueante(*estado, id);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->es_texto());
    // The reference is the command-line tool's `dump` of the same file.
    const testkit::ProcessResult herramienta = testkit::run_process(QORV_TOOL_PATH, {"dump", ruta});
    ASSERT_EQ(herramienta.exit_code, 0) << herramienta.err;
    ASSERT_TRUE(herramienta.out.ends_with("\n"));
    // The tool ends its output with a newline that the command's answer does not have.
    EXPECT_EQ(r->compacto(), herramienta.out.substr(0, herramienta.out.size() - 1));
    EXPECT_NE(r->compacto().find("[0.1,1e+21,9007199254740992]"), std::string::npos);
    // A current-version dump has no `legacy` key; the legacy test below finds it set to true.
    EXPECT_EQ(r->compacto().find("\"legacy\""), std::string::npos);
    EXPECT_EQ(en_cache(), std::vector<std::string>{id});  // volcado opens the document in the cache
}

TEST_F(Documento, VolcadoOfALegacyDocument) {
    const std::string ruta = tmp.file("antiguo.qorv");
    testkit::make_sample_legacy4(ruta);
    auto r = vasmir::volcado_bloqueante(*estado, registrar(ruta));
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->compacto().find("\"legacy\":true"), std::string::npos);
}

TEST_F(Documento, ValidarLeavesTheCacheAlone) {
    const std::string abierto = agregar(valida());
    Hechura otro = valida();
    // A different title gives a different file and so a different id.
    otro.title = "Otro";
    const std::string cerrado = agregar(otro);
    ASSERT_TRUE(vasmir::abrir_bloqueante(*estado, abierto));
    const Json informe = json_de(vasmir::validar_bloqueante(*estado, cerrado));
    EXPECT_EQ(informe["valid"], true) << informe.dump();
    EXPECT_EQ(informe["version"], "5.0");
    EXPECT_EQ(json_de(vasmir::validar_bloqueante(*estado, abierto))["valid"], true);
    // Validating the closed document did not add it to the cache, and validating the open one kept
    // it.
    EXPECT_EQ(en_cache(), std::vector<std::string>{abierto});
}

// A file whose only findings are warnings is valid.
TEST_F(Documento, ValidarWarningsOnly) {
    // Setting the profile to "semantic" yields warnings only, so the report is still valid.
    const std::string id = agregar(valida(), "UPDATE qorv_meta SET value = 'semantic' WHERE key = 'profile';");
    const Json informe = json_de(vasmir::validar_bloqueante(*estado, id));
    EXPECT_EQ(informe["valid"], true) << informe.dump();
    EXPECT_EQ(informe["errors"], Json::array());
    ASSERT_FALSE(informe["warnings"].empty()) << informe.dump();
}

// ---------------------------------------------------------------------------------------------------------
// Citations and references

TEST_F(Documento, CitarLengua) {
    const std::string id = agregar();
    const Json ancla = Json::object({{"type", "page"}, {"physical", 3}, {"printed", "12"}});
    const auto espanol = json_de(vasmir::citar_bloqueante(*estado, id, ancla, "es", std::nullopt)).get<std::string>();
    const auto ingles = json_de(vasmir::citar_bloqueante(*estado, id, ancla, "en", std::nullopt)).get<std::string>();
    // The page comes from the anchor's printed "12", not its physical 3.
    EXPECT_EQ(espanol, "(García y Ruiz, s. f., p. 12)");
    EXPECT_EQ(ingles, "(García and Ruiz, n.d., p. 12)");
    struct Caso {
        std::string lengua;
        bool espanol;
    } casos[] = {{"es", true}, {"ES", true},   {"es-MX", true}, {"es_ES", true},
                 {"e", false}, {"spa", false}, {"", false},     {"en", false}};
    for (const Caso& c : casos) {
        SCOPED_TRACE("lengua \"" + c.lengua + "\"");
        EXPECT_EQ(json_de(vasmir::citar_bloqueante(*estado, id, ancla, c.lengua, std::nullopt)),
                  c.espanol ? espanol : ingles);
    }
}

TEST_F(Documento, FinAbsentAndNullAgree) {
    const std::string id = agregar();
    const Json ancla = Json::object({{"type", "page"}, {"physical", 3}, {"printed", "12"}});
    const Json fin = Json::object({{"type", "page"}, {"physical", 5}, {"printed", "14"}});
    auto cita = [&](const std::optional<Json>& f) {
        return json_de(vasmir::citar_bloqueante(*estado, id, ancla, "en", f));
    };
    auto uri = [&](const std::optional<Json>& f) {
        return json_de(vasmir::uri_ancla_bloqueante(*estado, id, ancla, f));
    };
    // An absent `fin` and a JSON null `fin` give the same answer for both commands.
    EXPECT_EQ(cita(std::nullopt), cita(Json(nullptr)));
    EXPECT_EQ(uri(std::nullopt), uri(Json(nullptr)));
    // Both printed labels make a page range.
    EXPECT_EQ(cita(fin), "(García and Ruiz, n.d., pp. 12-14)");
    // Physical pages go to p and pe, printed labels to f and fe.
    EXPECT_EQ(uri(fin), "qorv:sha256-" + std::string(64, 'a') + "#p=3&pe=5&f=12&fe=14");
}

TEST_F(Documento, UriAncla) {
    Hechura h;
    // Uppercase hex in the stored digest comes out lowercase in the URI.
    h.source_sha256 = "ABCDEF" + std::string(58, 'A');
    const std::string id = agregar(h);
    const Json ancla = Json::object({{"type", "page"}, {"physical", 3}});
    EXPECT_EQ(json_de(vasmir::uri_ancla_bloqueante(*estado, id, ancla, std::nullopt)),
              "qorv:sha256-abcdef" + std::string(58, 'a') + "#p=3");
    // A string or an array as the anchor fails with the same error.
    for (const Json& mala : {Json("p. 3"), Json::array({1, 2})}) {
        auto r = vasmir::uri_ancla_bloqueante(*estado, id, mala, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid anchor: anchor must be a JSON object");
    }
}

TEST_F(Documento, Referencia) {
    const std::string id = agregar();
    const auto bibtex = json_de(vasmir::referencia_bloqueante(*estado, id, "bibtex")).get<std::string>();
    EXPECT_TRUE(bibtex.starts_with("@")) << bibtex;
    EXPECT_NE(bibtex.find("Crónica"), std::string::npos);
    // Only the exact lowercase "bibtex" gives BibTeX; any other format, an uppercase or padded one
    // included, gives CSL JSON.
    for (const std::string formato : {"BIBTEX", "csl", "", " bibtex"}) {
        SCOPED_TRACE("formato \"" + formato + "\"");
        const auto csl = json_de(vasmir::referencia_bloqueante(*estado, id, formato)).get<std::string>();
        // The CSL answer is an array of one item, indented by two spaces per level.
        EXPECT_TRUE(csl.starts_with("[\n  {\n    \"")) << csl;
        const Json items = Json::parse(csl);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]["title"], "Crónica");
        // The CSL item carries no `qorv` key.
        EXPECT_FALSE(items[0].contains("qorv"));
    }
}

}  // namespace
