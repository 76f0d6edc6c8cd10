// The command frame: matching names, decoding every argument type with its failure texts, the order of
// channel messages, end marks and the answer, abnormal stops, and the blocking pool's growth, order and
// closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "fixtures.hpp"
#include "salida_prueba.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/llamada.hpp"
#include "vasmir/pool.hpp"

using pruebas::SalidaGrabada;
using vasmir::Argumentos;
using vasmir::Estado;
using vasmir::Llamada;
using vasmir::Resultado;
using vasmir::Valor;

namespace {

// The one timeout for every wait in these helpers: a wait that runs it out returns false instead
// of hanging, so a missing concurrency shows up as a failed expectation after 30 seconds.
constexpr auto kEspera = std::chrono::seconds(30);

// A point where `n` bodies meet: true once all have arrived, false if they never do (no concurrency).
class Encuentro {
public:
    // `n` is the number of arrivals that completes the meeting; the count is never reset, so one
    // Encuentro serves a single meeting.
    explicit Encuentro(int n) : n_(n) {}
    // Counts this arrival, wakes the earlier arrivals so they re-check the count, then waits for
    // the rest; it returns the predicate's last value, so with n = 8 and only 7 callers each of
    // them returns false once kEspera has passed.
    bool llegar() {
        std::unique_lock<std::mutex> c(mutex_);
        ++llegados_;
        // The notify must come before this caller waits: without it, callers already waiting would
        // never see the last arrival's increment and would all time out.
        cambio_.notify_all();
        return cambio_.wait_for(c, kEspera, [&] { return llegados_ >= n_; });
    }

private:
    int n_;
    // Arrivals so far, read and written only under mutex_.
    int llegados_ = 0;
    std::mutex mutex_;
    std::condition_variable cambio_;
};

// A gate that holds bodies until the test opens it.
class Puerta {
public:
    // Records one more waiter so that `esperan` can see it, then blocks until `abrir`; after
    // kEspera it returns even if the gate is still shut, so a test that never opens it cannot
    // hang.
    void esperar() {
        std::unique_lock<std::mutex> c(mutex_);
        ++esperando_;
        // `esperan` waits on the same condition variable, so this wakes it to re-count the
        // waiters.
        cambio_.notify_all();
        cambio_.wait_for(c, kEspera, [&] { return abierta_; });
    }
    // Returns true once at least `n` callers have entered `esperar`, false after kEspera; tests
    // use it to know their bodies are really running and held before acting.
    bool esperan(int n) {
        std::unique_lock<std::mutex> c(mutex_);
        return cambio_.wait_for(c, kEspera, [&] { return esperando_ >= n; });
    }
    // Opening is final: abierta_ never goes back to false, so later `esperar` calls pass straight
    // through.
    void abrir() {
        std::lock_guard<std::mutex> c(mutex_);
        abierta_ = true;
        cambio_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cambio_;
    int esperando_ = 0;
    bool abierta_ = false;
};

// Each test has its data folder, its registered Estado and a pool of its own, so task numbers start at 1.
class Marco : public pruebas::ConDatos {
protected:
    // The state is registered process-wide so that dispatched commands find it; the ASSERT ends
    // the test here if start-up failed, before any command runs.
    void SetUp() override {
        std::shared_ptr<Estado> estado = arrancar();
        ASSERT_TRUE(estado);
        vasmir::registrar_estado(estado);
    }
    // The pool goes first so that no body is still running while its substitute or the registered
    // state is removed underneath it.
    void TearDown() override {
        pool.reset();  // waits for the bodies still running
        vasmir::quitar_sustitutos();
        vasmir::registrar_estado(nullptr);
    }

    // The EXPECT checks only that the name was taken as a command; the body itself runs on the
    // pool, and its events and answer are read afterwards through the returned output.
    std::shared_ptr<SalidaGrabada> despachar(const std::string& orden, Argumentos args,
                                             SalidaGrabada::Escrituras e = SalidaGrabada::Escrituras::bien) {
        auto salida = std::make_shared<SalidaGrabada>(e);
        EXPECT_TRUE(vasmir::despachar_comando(*pool, orden, std::move(args), salida)) << orden;
        return salida;
    }
    // Answers come back as recorded text: "ok " followed by the compact JSON value, or "error "
    // followed by the failure text.
    std::string llamar(const std::string& orden, const std::string& json) {
        return despachar(orden, Argumentos::de_json(json))->respuesta();
    }

    // Destroyed in TearDown before the substitutes go, and built anew for each test.
    std::unique_ptr<vasmir::PoolBloqueante> pool = std::make_unique<vasmir::PoolBloqueante>();
};

// Every command answers "decoded" once its arguments decode, so each case shows only the decoding.
void sustituir_todas(const std::vector<std::string>& ordenes) {
    // The substitute never reads its arguments, so every failure text the table expects comes from
    // the frame's decoding, which runs before the body.
    for (const auto& o : ordenes)
        vasmir::sustituir_cuerpo(o, [](Estado&, Llamada&) -> Resultado { return Valor(base::Json("decoded")); });
}

// Each failure text names the first argument that failed and the command, then the reader's own
// words, as in "invalid type: floating point `30.0`, expected u64".
TEST_F(Marco, DecodingTableAcceptsAndRefusesWithTheReadersTexts) {
    sustituir_todas({"buscar", "generar", "revectorizar", "guardar_coleccion", "medida", "unidades", "fragmentos",
                     "importar", "quitar", "escribir_fichero", "espacio_de", "recordar_posicion", "iniciar", "citar",
                     "uri_ancla"});
    // A case passes only if decoding accepted every argument and the substitute's answer came
    // through unchanged.
    const std::string ok = R"(ok "decoded")";
    // `gen` and `rev` supply the other required arguments of their commands, so the cases for
    // those commands differ only in `o`.
    const std::string gen = R"("prompt":"x","canal":"__CHANNEL__:1")";
    const std::string rev = R"("id":"x","canal":"__CHANNEL__:1")";
    struct Caso {
        std::string orden, args, esperado;
    };
    // Points worth noting: a number written with a fraction or an exponent is refused as floating
    // point even when its value is whole (30.0, 1e2 read as 100.0); a struct is taken as an object
    // or as an array in field order whose length must match exactly; a repeated known field (`id`)
    // is refused while a repeated unknown one (`color`) is ignored.
    const std::vector<Caso> casos = {
        // PeticionBusqueda and its optional natural `limite`.
        {"buscar", R"({"p":{"ambito":"biblioteca","consulta":"q","modo":"lexica","lengua":"es"}})", ok},
        {"buscar", R"({"p":{"ambito":"b","consulta":"q","modo":"m","lengua":"es","limite":null}})", ok},
        {"buscar", R"({"p":{"ambito":"b","consulta":"q","modo":"m","lengua":"es","limite":0}})", ok},
        {"buscar", R"({"p":{"ambito":"b","consulta":"q","modo":"m","lengua":"es","limite":30.0}})",
         "error invalid args `p` for command `buscar`: invalid type: floating point `30.0`, expected u64"},
        {"buscar", R"({"p":{"ambito":"b","consulta":"q","modo":"m","lengua":"es","limite":1e2}})",
         "error invalid args `p` for command `buscar`: invalid type: floating point `100.0`, expected u64"},
        {"buscar", R"({"p":{"ambito":"b","consulta":"q","modo":"m","lengua":"es","limite":-1}})",
         "error invalid args `p` for command `buscar`: invalid value: integer `-1`, expected u64"},
        {"buscar", R"({"p":{"ambito":"b","consulta":"q","lengua":"es"}})",
         "error invalid args `p` for command `buscar`: missing field `modo`"},
        {"buscar", R"({"p":["b","q","m",null,"es"]})", ok},
        {"buscar", R"({"p":"b"})",
         "error invalid args `p` for command `buscar`: invalid type: string \"b\", expected struct PeticionBusqueda"},
        // OpcionesGenerar: numbers, the stop list, and the array form.
        {"generar", "{" + gen + R"(,"o":{"motor":"prueba","temperature":1}})", ok},
        {"generar", "{" + gen + R"(,"o":{"motor":"prueba","max_tokens":900.5}})",
         "error invalid args `o` for command `generar`: invalid type: floating point `900.5`, expected u32"},
        {"generar", "{" + gen + R"(,"o":{"motor":"prueba","max_tokens":-1}})",
         "error invalid args `o` for command `generar`: invalid value: integer `-1`, expected u32"},
        {"generar", "{" + gen + R"(,"o":{"motor":"prueba","max_tokens":4294967296}})",
         "error invalid args `o` for command `generar`: invalid value: integer `4294967296`, expected u32"},
        {"generar", "{" + gen + R"(,"o":{"motor":"prueba","max_tokens":4294967295}})", ok},
        {"generar", "{" + gen + R"(,"o":{"motor":"prueba","stop":["a",3]}})",
         "error invalid args `o` for command `generar`: invalid type: integer `3`, expected a string"},
        {"generar", "{" + gen + R"(,"o":{"motor":"prueba","temperature":"0.2"}})",
         "error invalid args `o` for command `generar`: invalid type: string \"0.2\", expected f32"},
        {"generar", "{" + gen + R"(,"o":{"modelo":"m"}})",
         "error invalid args `o` for command `generar`: missing field `motor`"},
        {"generar", "{" + gen + R"(,"o":["local",null,null,0.5,10,["x"]]})", ok},
        {"generar", "{" + gen + R"(,"o":["local",null,null,0.5,10]})",
         "error invalid args `o` for command `generar`: invalid length 5, expected struct OpcionesGenerar with 6 "
         "elements"},
        {"generar", "{" + gen + R"(,"o":["local",null,null,0.5,10,null,1]})",
         "error invalid args `o` for command `generar`: invalid length 7, expected struct OpcionesGenerar with 6 "
         "elements"},
        // OpcionesRevectorizar.
        {"revectorizar", "{" + rev + R"(,"o":["local",null,8,"copia"]})", ok},
        {"revectorizar", "{" + rev + R"(,"o":{"motor":"local","dims":1.5,"destino":"copia"}})",
         "error invalid args `o` for command `revectorizar`: invalid type: floating point `1.5`, expected u64"},
        {"revectorizar", "{" + rev + R"(,"o":{"motor":"local","dims":-1,"destino":"copia"}})",
         "error invalid args `o` for command `revectorizar`: invalid value: integer `-1`, expected u64"},
        {"revectorizar", "{" + rev + R"(,"o":{"motor":"local","destino":"copia"}})",
         "error invalid args `o` for command `revectorizar`: missing field `dims`"},
        // Coleccion.
        {"guardar_coleccion", R"({"c":{"id":"a","nombre":"n"}})",
         "error invalid args `c` for command `guardar_coleccion`: missing field `items`"},
        {"guardar_coleccion", R"({"c":{"id":"a","nombre":"n","id":"b","items":[]}})",
         "error invalid args `c` for command `guardar_coleccion`: duplicate field `id`"},
        {"guardar_coleccion", R"({"c":{"id":"a","nombre":"n","items":[],"color":"rojo","color":1}})", ok},
        {"guardar_coleccion", R"({"c":["a","n",["s1","s1"]]})", ok},
        {"guardar_coleccion", R"({"c":5})",
         "error invalid args `c` for command `guardar_coleccion`: invalid type: integer `5`, expected struct "
         "Coleccion"},
        // Missing keys, integers, text or null.
        {"medida", R"({"ms":1})",
         "error invalid args `nombre` for command `medida`: command medida missing required key nombre"},
        {"medida", R"({"nombre":"x","ms":"1"})",
         "error invalid args `ms` for command `medida`: invalid type: string \"1\", expected f64"},
        {"medida", R"({"nombre":"x","ms":2.5,"detalle":null})", ok},
        {"unidades", R"({"id":"x","desde":1.5,"hasta":2})",
         "error invalid args `desde` for command `unidades`: invalid type: floating point `1.5`, expected i64"},
        {"unidades", R"({"id":"x","desde":-3,"hasta":2})", ok},
        {"unidades", R"({"id":"x","desde":1,"hasta":9223372036854775808})",
         "error invalid args `hasta` for command `unidades`: invalid value: integer `9223372036854775808`, "
         "expected i64"},
        {"unidades", R"({"desde":"no"})",
         "error invalid args `id` for command `unidades`: command unidades missing required key id"},
        {"fragmentos", R"({"id":"x"})", ok},
        {"fragmentos", R"({"id":"x","unidad":null})", ok},
        {"fragmentos", R"({"id":"x","unidad":3})",
         "error invalid args `unidad` for command `fragmentos`: invalid type: integer `3`, expected a string"},
        {"iniciar", R"({"pruebas":1})",
         "error invalid args `pruebas` for command `iniciar`: invalid type: integer `1`, expected a boolean"},
        {"espacio_de", R"({"motor":"prueba","dims":-2})",
         "error invalid args `dims` for command `espacio_de`: invalid value: integer `-2`, expected u64"},
        {"citar", R"({"id":"x","ancla":null,"lengua":"es"})", ok},
        {"uri_ancla", R"({"id":"x","fin":{}})",
         "error invalid args `ancla` for command `uri_ancla`: command uri_ancla missing required key ancla"},
        // Lists, channels and bytes.
        {"importar", R"({"rutas":"a.qorv","canal":"__CHANNEL__:1"})",
         "error invalid args `rutas` for command `importar`: invalid type: string \"a.qorv\", expected a sequence"},
        {"importar", R"({"rutas":[],"canal":"canal-7"})",
         "error invalid args `canal` for command `importar`: invalid channel value `canal-7`, expected a string in "
         "the `__CHANNEL__:ID` format"},
        {"importar", R"({"rutas":[],"canal":"__CHANNEL__:"})",
         "error invalid args `canal` for command `importar`: invalid channel value `__CHANNEL__:`, expected a "
         "string in the `__CHANNEL__:ID` format"},
        {"importar", R"({"rutas":[],"canal":7})",
         "error invalid args `canal` for command `importar`: invalid type: integer `7`, expected a string"},
        {"escribir_fichero", R"({"ruta":"r","datos":[0,255,-0]})", ok},
        {"escribir_fichero", R"({"ruta":"r","datos":[0,256]})",
         "error invalid args `datos` for command `escribir_fichero`: invalid value: integer `256`, expected u8"},
        {"escribir_fichero", R"({"ruta":"r","datos":[-1]})",
         "error invalid args `datos` for command `escribir_fichero`: invalid value: integer `-1`, expected u8"},
        {"escribir_fichero", R"({"ruta":"r","datos":[1,[2]]})",
         "error invalid args `datos` for command `escribir_fichero`: invalid type: sequence, expected u8"},
        {"escribir_fichero", R"({"ruta":"r","datos":"AAE="})",
         "error invalid args `datos` for command `escribir_fichero`: invalid type: string \"AAE=\", expected a "
         "sequence"},
        // An argument the command does not take is ignored; arguments that are not an object are none.
        {"quitar", R"({"id":"x","otro":[1,2]})", ok},
        {"quitar", R"(["x"])", "error invalid args `id` for command `quitar`: command quitar missing required key id"},
        {"quitar", "", "error invalid args `id` for command `quitar`: command quitar missing required key id"},
        {"recordar_posicion", R"({"id":"x","ord":"1"})",
         "error invalid args `ord` for command `recordar_posicion`: invalid type: string \"1\", expected i64"},
    };
    // The arguments are streamed into the failure message so a failing case shows which row it
    // was.
    for (const auto& c : casos)
        EXPECT_EQ(llamar(c.orden, c.args), c.esperado) << c.orden << " " << c.args;

    // A value of any length is quoted by its first 200 bytes, whatever its place in the message.
    const std::string largo(1 << 20, 'v'), corto = std::string(200, 'v');
    // A 1 MiB channel value is quoted as its first 200 bytes followed by an ellipsis; here the
    // ellipsis sits inside the backquotes of the channel text.
    EXPECT_EQ(llamar("importar", R"({"rutas":[],"canal":")" + largo + R"("})"),
              "error invalid args `canal` for command `importar`: invalid channel value `" + corto +
                  "\u2026`, expected a string in the `__CHANNEL__:ID` format");
    // For a type error the ellipsis follows the closing double quote instead, so the marker's
    // place depends on the message form while the 200-byte cut does not.
    EXPECT_EQ(llamar("importar", R"({"rutas":")" + largo + R"(","canal":"__CHANNEL__:1"})"),
              "error invalid args `rutas` for command `importar`: invalid type: string \"" + corto +
                  "\"\u2026, expected a sequence");

    // A raw byte payload fails at the first key; a command without keys takes it.
    EXPECT_EQ(despachar("importar", Argumentos::de_bytes())->respuesta(),
              "error invalid args `rutas` for command `importar`: command importar expected a value for key rutas "
              "but the IPC call used a bytes payload");
    // `biblioteca` reads no keys, so neither a bytes payload nor unparseable JSON can make any key
    // fail for it.
    sustituir_todas({"biblioteca"});
    EXPECT_EQ(despachar("biblioteca", Argumentos::de_bytes())->respuesta(), ok);
    EXPECT_EQ(llamar("biblioteca", "not json at all"), ok);
    // The parser's own words after the fixed prefix are not pinned here, so only the prefix is
    // compared, by `rfind` at position 0.
    EXPECT_EQ(llamar("quitar", "{\"id\":")
                  .rfind("error invalid args `id` for command `quitar`: the arguments are "
                         "not valid JSON: ",
                         0),
              0u);
}

// A name counts only when it matches a known command exactly: case, spaces, a missing letter or an
// extra suffix all fail.
TEST_F(Marco, NamesMatchWholeAndExact) {
    for (const char* nombre : {"Biblioteca", "biblioteca ", "bibliotec", " biblioteca", "", "x", "unidades_por_folio_",
                               "ficheros_pendientesX"}) {
        auto salida = std::make_shared<SalidaGrabada>();
        // On a name that is not a command, dispatch returns false and writes nothing, not even an
        // answer, to the output it was given.
        EXPECT_FALSE(vasmir::despachar_comando(*pool, nombre, Argumentos::de_json("{}"), salida)) << nombre;
        EXPECT_TRUE(salida->eventos().empty());
    }
    // The not-found text is built on its own, apart from dispatch.
    EXPECT_EQ(vasmir::texto_orden_no_encontrada("Biblioteca"), "Command Biblioteca not found");
    // A name of any length is quoted by its first 200 bytes.
    EXPECT_EQ(vasmir::texto_orden_no_encontrada(std::string(1 << 20, 'b')),
              "Command " + std::string(200, 'b') + "\u2026 not found");
    // Each of these names must be recognised; together with the loop above, this shows that
    // near-misses of real names are refused.
    for (const char* nombre : {"abrir",
                               "biblioteca",
                               "borrar_clave",
                               "borrar_coleccion",
                               "borrar_modelo",
                               "buscar",
                               "citar",
                               "colecciones",
                               "copiar_fichero",
                               "descargar_modelo",
                               "escribir_fichero",
                               "espacio_de",
                               "estado_clave",
                               "ficheros_pendientes",
                               "figuras",
                               "fragmentos",
                               "generar",
                               "guardar_anotaciones",
                               "guardar_clave",
                               "guardar_coleccion",
                               "importar",
                               "importar_bytes",
                               "iniciar",
                               "juzgar",
                               "leer_anotaciones",
                               "medida",
                               "modelos",
                               "procedencia",
                               "quitar",
                               "recordar_posicion",
                               "referencia",
                               "revectorizar",
                               "unidades",
                               "unidades_por_folio",
                               "uri_ancla",
                               "validar",
                               "volcado"})
        EXPECT_TRUE(vasmir::es_orden(nombre)) << nombre;
}

// `juzgar` keeps its real body here, and decoding fails before that body can run.
TEST_F(Marco, DecodingFailsBeforeTheBodyAndEveryChannelGetsItsEndMark) {
    EXPECT_EQ(llamar("juzgar", "{}"),
              "error invalid args `afirmacion` for command `juzgar`: command juzgar missing required key afirmacion");
    // A body that fails still leaves the end mark of its decoded channel before the answer.
    auto s = despachar("descargar_modelo", Argumentos::de_json(R"({"id":"m","canal":"__CHANNEL__:4"})"));
    // `descargar_modelo` also keeps its real body, which decodes its channel and then fails on an
    // unknown model id.
    EXPECT_EQ(s->respuesta(), "error model not in the catalog: m");
    // "fin 4 0" is the end mark for channel 4 after zero messages; it is written before the error
    // answer even though the body failed.
    EXPECT_EQ(s->eventos(), (std::vector<std::string>{"fin 4 0", "error model not in the catalog: m"}));
}

// Clearing the registration made in SetUp leaves dispatched calls without any state to work on.
TEST_F(Marco, WithoutEstadoACallFailsClearly) {
    vasmir::registrar_estado(nullptr);
    EXPECT_EQ(llamar("quitar", R"({"id":"x"})"), "error " + std::string(vasmir::kSinEstado));
    // Decoding comes first.
    EXPECT_EQ(llamar("quitar", "{}"),
              "error invalid args `id` for command `quitar`: command quitar missing required key id");
}

// The decoded values themselves, read through a call directly.
TEST(Decodificacion, ValuesAsTheBodiesReceiveThem) {
    {
        // The query text keeps its surrounding spaces, and an absent `limite` decodes to an empty
        // optional.
        Llamada l("buscar", Argumentos::de_json(R"({"p":{"ambito":"b","consulta":" q ","modo":"m","lengua":"es"}})"));
        auto p = l.peticion_busqueda("p");
        EXPECT_FALSE(l.fallida());
        EXPECT_EQ(p.consulta, " q ");
        EXPECT_FALSE(p.limite.has_value());
    }
    {
        // Array form, in field order ambito, consulta, modo, limite, lengua; a 0 there is a
        // present limit, not an absent one.
        Llamada l("buscar", Argumentos::de_json(R"({"p":["b","q","m",0,"en"]})"));
        auto p = l.peticion_busqueda("p");
        ASSERT_TRUE(p.limite.has_value());
        EXPECT_EQ(*p.limite, 0u);
        EXPECT_EQ(p.lengua, "en");
    }
    {
        // The integer 1 is taken as the float 1.0, the u32 maximum is accepted at its edge, an
        // empty `stop` is present but empty, and the unknown `x` is ignored.
        Llamada l("generar", Argumentos::de_json(
                                 R"({"o":{"motor":"local","temperature":1,"max_tokens":4294967295,"stop":[],"x":1}})"));
        auto o = l.opciones_generar("o");
        EXPECT_FALSE(l.fallida());
        EXPECT_EQ(o.temperature, 1.0f);
        EXPECT_EQ(o.max_tokens, std::numeric_limits<std::uint32_t>::max());
        ASSERT_TRUE(o.stop.has_value());
        EXPECT_TRUE(o.stop->empty());
        EXPECT_FALSE(o.modelo.has_value());
    }
    {
        // Array order motor, modelo, system, temperature, max_tokens, stop; each null becomes an
        // absent optional.
        Llamada l("generar", Argumentos::de_json(R"({"o":["gemini","g",null,0.1,null,["###"]]})"));
        auto o = l.opciones_generar("o");
        EXPECT_EQ(o.motor, "gemini");
        EXPECT_EQ(o.modelo, "g");
        EXPECT_FALSE(o.system.has_value());
        EXPECT_EQ(o.temperature, 0.1f);
        EXPECT_FALSE(o.max_tokens.has_value());
        EXPECT_EQ(o.stop, std::vector<std::string>{"###"});
    }
    {
        // Array order motor, modelo, dims, destino.
        Llamada l("revectorizar", Argumentos::de_json(R"({"o":["local","m",384,"fichero"]})"));
        auto o = l.opciones_revectorizar("o");
        EXPECT_EQ(o.dims, 384u);
        EXPECT_EQ(o.modelo, "m");
        EXPECT_EQ(o.destino, "fichero");
    }
    {
        // In object form the keys may come in any order, the unknown `z` is dropped, and duplicate
        // items are kept as given.
        Llamada l("guardar_coleccion", Argumentos::de_json(R"({"c":{"items":["s","s"],"nombre":"","id":"1","z":0}})"));
        auto c = l.coleccion("c");
        EXPECT_EQ(c, (vasmir::Coleccion{"1", "", {"s", "s"}}));
    }
    {
        // JSON arguments pass unchanged, arrays of small numbers included; `fin` missing is absent.
        Llamada l("uri_ancla", Argumentos::de_json(R"({"id":"x","ancla":{"type":"page","n":[1,2,"x"]}})"));
        EXPECT_EQ(l.texto("id"), "x");
        EXPECT_EQ(base::compact_json(l.json("ancla")), R"({"type":"page","n":[1,2,"x"]})");
        EXPECT_FALSE(l.json_o_nulo("fin").has_value());
        EXPECT_FALSE(l.fallida());
    }
    {
        // An integer `ms` is read as the double 3.0.
        Llamada l("medida", Argumentos::de_json(R"({"nombre":"n","ms":3,"detalle":"d"})"));
        EXPECT_EQ(l.texto("nombre"), "n");
        EXPECT_EQ(l.numero("ms"), 3.0);
        EXPECT_EQ(l.texto_o_nulo("detalle"), "d");
    }
    {
        // A notes version: missing, null (no notes were read) and a text stay apart; a flag missing is false.
        Llamada l("guardar_anotaciones", Argumentos::de_json(R"({"a":null,"b":"v","c":true,"d":null})"));
        using Version = std::optional<std::optional<std::string>>;
        // Three states: the outer optional is empty for a missing key, the inner one is empty for
        // null, and a string fills both.
        EXPECT_EQ(l.texto_nulo_o_ausente("x"), Version());
        EXPECT_EQ(l.texto_nulo_o_ausente("a"), Version(std::optional<std::string>()));
        EXPECT_EQ(l.texto_nulo_o_ausente("b"), Version(std::optional<std::string>("v")));
        EXPECT_TRUE(l.booleano_o_falso("c"));
        EXPECT_FALSE(l.booleano_o_falso("d"));
        EXPECT_FALSE(l.booleano_o_falso("y"));
        EXPECT_FALSE(l.fallida());
        // A value of the wrong type yields the same empty value as a missing key, but it marks the
        // call failed, so only `fallida` tells the two apart.
        Llamada mal("guardar_anotaciones", Argumentos::de_json(R"({"version":1})"));
        EXPECT_EQ(mal.texto_nulo_o_ausente("version"), Version());
        EXPECT_TRUE(mal.fallida());
        // A flag of the wrong type reads as false and also marks the call failed.
        Llamada mal_flag("leer_anotaciones", Argumentos::de_json(R"({"version":"si"})"));
        EXPECT_FALSE(mal_flag.booleano_o_falso("version"));
        EXPECT_TRUE(mal_flag.fallida());
    }
}

// Long strings (64 KiB and more) are read beside the parser: their values are the parser's own, and a text the
// parser refuses is refused at the same place with the same words, quoting at most the last 200 bytes of what
// it read. Each case's expectation comes from the parser over the same text.
TEST(Decodificacion, LongStringsReadAsTheParserReadsThemAndFaultsQuotedShort) {
    // 100,000 bytes, well past the 64 KiB where long strings start to be read beside the parser.
    const std::string largo(100000, 'p');
    // Every JSON escape form, including a surrogate pair and an escaped NUL, so values decoded
    // beside the parser must match the parser's own decoding of the same escapes.
    const std::string escapes = R"(\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000)";
    const std::vector<std::string> textos = {
        // read
        R"({"a":")" + largo + escapes + R"(","b":")" + largo + "\u00e9\"}",
        "{\"" + largo + "\":{\"" + largo + "\":1},\n\"c\":\"" + escapes + largo + "\"}",
        // refused: a bad byte, an unpaired surrogate, a lone low surrogate (escaped, and as UTF-8 bytes), a bad
        // escape, a control character, left open, then a bad literal after a long string on the same line, a bad
        // byte in a string under the bound, a long number
        R"({"a":")" + largo + "\xff\"}",
        R"({"a":")" + largo + R"(\uD83Dx"})",
        R"({"a":")" + largo + R"(\udc00"})",
        R"({"a":")" + largo + "\xed\xb0\x80\"}",
        R"({"a":")" + largo + R"(\q"})",
        R"({"a":")" + largo + "\x01\"}",
        R"({"a":")" + largo,
        R"({"a":")" + largo + R"(", "b": tru})",
        R"({"a":")" + std::string(60000, 'p') + "\xff\"}",
        R"({"a":1)" + std::string(400000, '1') + "}",
    };
    // Each text runs through both readers, and the parser's result, value or error, becomes the
    // expectation.
    for (const std::string& texto : textos) {
        SCOPED_TRACE(texto.substr(0, 20) + "..." + texto.substr(texto.size() - 12));
        std::string esperado;
        base::Json valor;
        try {
            valor = base::Json::parse(texto);
        } catch (const std::exception& e) {
            esperado = e.what();
            // Drops the bracketed tag at the front of the parser's message, up to and including "]
            // ", leaving the words to compare.
            esperado.erase(0, esperado.find("] ") + 2);
        }
        // An empty list of byte keys, so nothing is read as a byte array.
        auto leidos = vasmir::leer_argumentos(texto, {});
        if (esperado.empty()) {
            ASSERT_TRUE(leidos) << leidos.error();
            EXPECT_EQ(leidos->objeto, valor);
            continue;
        }
        ASSERT_FALSE(leidos);
        // The parser's words up to the quote, which is the end of what it read.
        const std::string_view mensaje = leidos.error();
        // The parser's message quotes what it read starting at " '"; the words before that quote
        // must match exactly.
        const std::size_t cita = esperado.find(" '");
        ASSERT_NE(cita, std::string::npos) << esperado.substr(0, 300);
        EXPECT_EQ(mensaje.substr(0, cita), std::string_view(esperado).substr(0, cita));
        // The bound is the words, then 2 bytes for " '", 200 quoted bytes, 3 bytes for a UTF-8
        // ellipsis and 1 closing quote, so however long the input was, the message stays short.
        EXPECT_LE(mensaje.size(), cita + 2 + 200 + 3 + 1) << mensaje;
    }
}

// `-0` is taken as the byte 0, and the key named as bytes comes back through `bytes_de`, not
// through the object.
TEST(Decodificacion, BytesAreReadWithoutAJsonValuePerByte) {
    // The bytes come out of the side list; the arguments object holds only null where they were.
    auto leidos = vasmir::leer_argumentos(R"({"nombre":"a","datos":[0,1,255,-0]})", {"datos"});
    ASSERT_TRUE(leidos);
    EXPECT_TRUE(leidos->objeto["datos"].is_null());
    ASSERT_NE(leidos->bytes_de("datos"), nullptr);
    EXPECT_EQ(leidos->bytes_de("datos")->datos, (std::vector<std::uint8_t>{0, 1, 255, 0}));

    // Builds a call with `datos` read as bytes and `max` as the byte limit; reading `nombre` first
    // makes its failure come before any byte failure, and the result is either the failure text or
    // the bytes as characters.
    auto bytes = [](const std::string& json, std::uint64_t max) {
        Llamada l("importar_bytes", Argumentos::de_json(json), nullptr, {"datos"}, max);
        l.texto("nombre");
        auto datos = l.bytes("datos");
        return l.fallida() ? l.fallo() : std::string(datos.begin(), datos.end());
    };
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":[97,98,99]})", 3), "abc");
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":[]})", 3), "");
    // Past the limit: the one sentence the user sees, not wrapped; an earlier bad element is reported.
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":[1,2,3,4]})", 3), vasmir::kDatosDemasiadoGrandes);
    // The limit of 3 is passed at the fourth element, before the bad fifth one is reached, so the
    // size failure wins.
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":[1,2,3,4,"x"]})", 3), vasmir::kDatosDemasiadoGrandes);
    // Here the bad element is second, before the limit is reached, so the type failure is
    // reported, wrapped in the usual argument form.
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":[1,true,3,4]})", 3),
              "invalid args `datos` for command `importar_bytes`: invalid type: boolean `true`, expected u8");
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":[1,{"a":[1]},3]})", 9),
              "invalid args `datos` for command `importar_bytes`: invalid type: map, expected u8");
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":[1.0]})", 9),
              "invalid args `datos` for command `importar_bytes`: invalid type: floating point `1.0`, expected u8");
    // Decoding stops at the first key that fails: a missing name comes before oversized bytes.
    EXPECT_EQ(bytes(R"({"datos":[1,2,3,4]})", 3),
              "invalid args `nombre` for command `importar_bytes`: command importar_bytes missing required key nombre");
    // A member given twice keeps its last value.
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":[1],"datos":"x"})", 9),
              "invalid args `datos` for command `importar_bytes`: invalid type: string \"x\", expected a sequence");
    // After a string, a later byte array takes over; 120 is the ASCII code of 'x'.
    EXPECT_EQ(bytes(R"({"nombre":"a","datos":"x","datos":[120]})", 9), "x");

    // Values outside the byte arrays are bounded like any JSON text from outside: the bound counts every
    // member's values together, and a byte array's elements do not count.
    const auto valores = [](std::size_t n, std::string_view v) {
        std::string texto = "[";
        for (std::size_t i = 0; i < n; ++i) {
            texto += v;
            texto += ',';
        }
        texto.back() = ']';
        return texto;
    };
    const std::string limite = fmt::format("JSON value has more than {} elements", base::kMaxJsonElements);
    // Worked count for the second case: the object, the name string and the array count 3
    // elements, plus n − 3 zeros, makes exactly n, which is accepted; n − 2 zeros makes n + 1,
    // which is refused.
    const std::size_t n = base::kMaxJsonElements;
    struct Caso {
        std::string texto;
        bool leido;
    } casos[] = {
        {R"({"nombre":"a","datos":)" + valores(n + 5, "7") + "}", true},
        {R"({"nombre":"a","x":)" + valores(n - 3, "0") + "}", true},  // the object, the name, the array: n
        {R"({"nombre":"a","x":)" + valores(n - 2, "0") + "}", false},
        {R"({"nombre":"a","x":)" + valores(n / 2, "{}") + R"(,"y":)" + valores(n / 2, "[]") + "}", false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.texto.substr(0, 40));
        auto leidos = vasmir::leer_argumentos(c.texto, {"datos"});
        EXPECT_EQ(leidos.has_value(), c.leido);
        // The text is checked only when the case expected a refusal and got one; a wrong outcome
        // is already reported by the line above.
        if (!c.leido && !leidos) {
            EXPECT_EQ(leidos.error(), limite);
        }
    }
}

// A top-level member given again replaces what was read for it: the key list of an object value and the bytes
// of a byte array stay only for its last value, whatever came between, and the other members keep theirs.
TEST(Decodificacion, AMemberGivenAgainKeepsOnlyWhatItsLastValueRead) {
    using Lista = std::vector<std::string>;
    // Traced: `c` ends as {"nombre":1}; `d` goes from bytes [1,2] to an object to bytes [7], so it
    // ends with bytes and no key list; `e` goes from an object to 3, so it ends with neither; `o`
    // is given once.
    auto leidos = vasmir::leer_argumentos(
        R"({"c":{"id":1,"id":2},"d":[1,2],"o":{"z":0},"c":{"nombre":1},"d":{"x":1},"e":{"a":1},"d":[7],"e":3})",
        {"d"});
    ASSERT_TRUE(leidos) << leidos.error();
    ASSERT_NE(leidos->claves_de("c"), nullptr);
    EXPECT_EQ(*leidos->claves_de("c"), Lista{"nombre"});
    ASSERT_NE(leidos->claves_de("o"), nullptr);
    EXPECT_EQ(*leidos->claves_de("o"), Lista{"z"});
    EXPECT_EQ(leidos->claves_de("d"), nullptr);  // an object between two byte arrays left no key list
    EXPECT_EQ(leidos->claves_de("e"), nullptr);  // nor an object followed by a number
    ASSERT_NE(leidos->bytes_de("d"), nullptr);
    EXPECT_EQ(leidos->bytes_de("d")->datos, std::vector<std::uint8_t>{7});
    // Key lists remain only for `c` and `o`, and bytes only for `d`.
    EXPECT_EQ(leidos->claves.size(), 2u);
    EXPECT_EQ(leidos->bytes.size(), 1u);
    // The object keeps each member at its first place, with its last value.
    EXPECT_EQ(base::compact_json(leidos->objeto), R"({"c":{"nombre":1},"d":null,"o":{"z":0},"e":3})");
}

// Every text but a file's content is bounded in bytes (a name 4 KiB, a path the system's limit), and the values
// of a text are bounded by its length. A string that cannot fit the longest text of a command with a file's
// bytes is refused before anything is parsed; a refused text is never echoed.
TEST_F(Marco, TextsAndValuesBoundedByTheirBytes) {
    // Only these commands' decoding is under test; none of their real bodies run.
    sustituir_todas({"medida", "importar", "importar_bytes", "escribir_fichero", "copiar_fichero", "quitar"});
    const std::string ok = R"(ok "decoded")";
    const auto letras = [](std::size_t n) { return std::string(n, 'n'); };
    // `{"id":[v,v,...]}` with `n` values.
    const auto lista = [](std::size_t n, std::string_view v) {
        std::string texto = R"({"id":[)";
        for (std::size_t i = 0; i < n; ++i)
            texto.append(v).append(i + 1 < n ? "," : "]}");
        return texto;
    };
    // Each escape is six bytes of text, so 4096 of them come to 24,576 bytes, exactly the string
    // bound the later cases hit at 24,577.
    std::string escapado;  // 4096 letters written as escapes: 24,576 bytes of text
    for (int i = 0; i < 4096; ++i)
        escapado += "\\u0041";
    // Closes the object with a one-byte array, so commands that take a file's bytes get their byte
    // argument and only the text under test varies.
    const std::string datos = R"(,"datos":[1]})";
    struct Caso {
        std::string orden, args, esperado;
    } casos[] = {
        {"medida", R"({"ms":1,"nombre":")" + letras(4096) + "\"}", ok},
        {"medida", R"({"ms":1,"nombre":")" + letras(4097) + "\"}",
         "error invalid args `nombre` for command `medida`: invalid length 4097, expected a string of at most 4096 "
         "bytes"},
        {"importar", R"({"canal":"__CHANNEL__:1","rutas":["a",")" + letras(PATH_MAX + 1) + "\"]}",
         "error invalid args `rutas` for command `importar`: invalid length 4097, expected a string of at most 4096 "
         "bytes"},
        {"copiar_fichero", R"({"id":"x","destino":")" + letras(PATH_MAX) + "\"}", ok},
        {"copiar_fichero", R"({"id":"x","destino":")" + letras(PATH_MAX + 1) + "\"}",
         "error invalid args `destino` for command `copiar_fichero`: invalid length 4097, expected a string of at "
         "most 4096 bytes"},
        {"escribir_fichero", R"({"ruta":")" + letras(PATH_MAX + 1) + "\"" + datos,
         "error invalid args `ruta` for command `escribir_fichero`: invalid length 4097, expected a string of at "
         "most 4096 bytes"},
        {"importar_bytes", R"({"nombre":")" + escapado + "\"" + datos, ok},
        {"importar_bytes", R"({"nombre":")" + letras(24577) + "\"" + datos,
         "error invalid args `nombre` for command `importar_bytes`: the arguments are not valid JSON: JSON string "
         "longer than 24576 bytes"},
        {"importar_bytes", R"({"nombre":"x","otro":")" + letras(24577) + "\"" + datos,
         "error invalid args `nombre` for command `importar_bytes`: the arguments are not valid JSON: JSON string "
         "longer than 24576 bytes"},
        // One value per 16 bytes of text (at least 4,096), and twice the text (at least 1 MiB) in memory.
        {"quitar", lista(4093, "0"),
         "error invalid args `id` for command `quitar`: invalid type: sequence, expected a string"},
        {"quitar", lista(4095, "0"),
         "error invalid args `id` for command `quitar`: the arguments are not valid JSON: JSON value has more than "
         "4096 elements"},
        {"quitar", lista(40000, "10000"),
         "error invalid args `id` for command `quitar`: the arguments are not valid JSON: JSON value has more than "
         "15000 elements"},
        {"quitar", lista(100000, R"("a")"),
         "error invalid args `id` for command `quitar`: the arguments are not valid JSON: JSON value takes more "
         "than 1048576 bytes in memory"},
    };
    // Only the first 60 bytes of the arguments go into a failure message, since some cases run to
    // hundreds of kilobytes.
    for (const Caso& c : casos)
        EXPECT_EQ(llamar(c.orden, c.args), c.esperado) << c.orden << " " << c.args.substr(0, 60);
}

// A test body that sends three progress records and answers the number of channels it got.
Resultado tres_progresos(Estado&, Llamada& l) {
    // Three records, with hecho 0, 1 and 2 out of a total of 3, go to the first channel; the
    // answer is the channel count, 1 for `importar`'s single `canal`.
    for (std::uint64_t i = 0; i < 3; ++i)
        vasmir::emitir_progreso(l.canales().front(), vasmir::Progreso{"importar", i, 3, std::nullopt});
    return Valor(base::Json(l.canales().size()));
}

TEST_F(Marco, ChannelMessagesThenEndMarkThenTheAnswer) {
    // The substitute replaces `importar`'s body, so the events show only what the frame adds
    // around it.
    vasmir::sustituir_cuerpo("importar", tres_progresos);
    auto s = despachar("importar", Argumentos::de_json(R"({"rutas":[],"canal":"__CHANNEL__:12"})"));
    EXPECT_EQ(s->respuesta(), "ok 1");
    // The messages take positions 0 to 2, and "fin 12 3" marks the end after 3 messages, so the
    // page knows none are still due before the answer.
    EXPECT_EQ(s->eventos(), (std::vector<std::string>{
                                R"(m 12 0 {"fase":"importar","hecho":0,"total":3})",
                                R"(m 12 1 {"fase":"importar","hecho":1,"total":3})",
                                R"(m 12 2 {"fase":"importar","hecho":2,"total":3})",
                                "fin 12 3",
                                "ok 1",
                            }));
    // An output that fails (or throws on) every write still gets its one answer.
    for (auto e : {SalidaGrabada::Escrituras::fallan, SalidaGrabada::Escrituras::lanzan}) {
        // Whether every write fails or throws, the recorded answer is still "ok 1", and it is
        // given exactly once.
        auto f = despachar("importar", Argumentos::de_json(R"({"rutas":[],"canal":"__CHANNEL__:1"})"), e);
        EXPECT_EQ(f->respuesta(), "ok 1");
        EXPECT_EQ(f->respuestas(), 1);
    }
}

TEST(Canales, ProgressRecordsAndTextPieces) {
    // `detalle` is left out of the record when it is absent.
    EXPECT_EQ(vasmir::texto_progreso({"vectores", 16, 40, std::nullopt}),
              R"({"fase":"vectores","hecho":16,"total":40})");
    // A total at the u64 maximum is written exactly, not rounded as a double would be.
    EXPECT_EQ(vasmir::texto_progreso({"descargar", 0, 18446744073709551615u, "a/b.gguf"}),
              R"({"fase":"descargar","hecho":0,"total":18446744073709551615,"detalle":"a/b.gguf"})");

    std::vector<std::string> llegados;
    // The writer gets the channel id, the message's position and the text, and returns whether the
    // write succeeded.
    vasmir::Canal canal(3, [&](std::uint64_t id, std::uint64_t indice, std::string_view m) {
        EXPECT_EQ(id, 3u);
        EXPECT_EQ(indice, llegados.size());
        llegados.emplace_back(m);
        return true;
    });
    // Quotes, a backslash, a newline, a tab and a control byte must all come back unchanged after
    // the JSON round trip.
    const std::string trozo = "dijo \"sí\" \\ y\nluego\ttab \x01";
    vasmir::enviar_trozo(canal, trozo);
    vasmir::enviar_trozo(canal, "");
    ASSERT_EQ(llegados.size(), 2u);
    auto vuelta = base::parse_json(llegados[0]);
    ASSERT_TRUE(vuelta);
    EXPECT_EQ(vuelta->get<std::string>(), trozo);
    // An empty piece is still sent, as the JSON string "".
    EXPECT_EQ(llegados[1], "\"\"");
    // `siguiente` is the position the next message will take: two were written, so it is 2.
    EXPECT_EQ(canal.siguiente(), 2u);
}

TEST(Canales, AFailedWriteTakesNoPosition) {
    // The page delivers in position order and holds back whatever follows a gap, so a message that was not
    // written must leave its position to the next one.
    std::vector<std::string> llegados;
    bool falla = false;
    vasmir::Canal canal(1, [&](std::uint64_t, std::uint64_t indice, std::string_view m) {
        if (falla)
            return false;
        llegados.push_back(std::to_string(indice) + ":" + std::string(m));
        return true;
    });
    vasmir::enviar_trozo(canal, "a");
    falla = true;
    // The failed progress write returns false and takes no position, so the next piece gets
    // position 1.
    EXPECT_FALSE(vasmir::emitir_progreso(canal, {"importar", 1, 2, std::nullopt}));
    falla = false;
    vasmir::enviar_trozo(canal, "c");
    EXPECT_EQ(llegados, (std::vector<std::string>{"0:\"a\"", "1:\"c\""}));
    EXPECT_EQ(canal.siguiente(), 2u);
}

TEST(Canales, DownloadProgressAtMostEvery200MsAndAlwaysTheLast) {
    using namespace std::chrono;
    // The fake clock starts at 1000 s; `en` sets it to that point plus the given milliseconds.
    steady_clock::time_point ahora{seconds(1000)};
    auto en = [&](int ms) { ahora = steady_clock::time_point{seconds(1000)} + milliseconds(ms); };
    std::vector<std::string> enviados;
    vasmir::Canal canal(9, [&](std::uint64_t, std::uint64_t, std::string_view m) {
        enviados.emplace_back(m);
        return true;
    });
    // The notice state reads time only through this function, so the test controls the clock
    // completely.
    vasmir::EstadoAviso estado = vasmir::EstadoAviso::nuevo([&] { return ahora; });
    // Returns whether the call sent a record, by comparing the count of sent records before and
    // after.
    auto aviso = [&](int ms, std::uint64_t hecho, std::uint64_t total) {
        en(ms);
        const std::size_t antes = enviados.size();
        vasmir::avisar_descarga(estado, canal, {"m/f.gguf", hecho, total});
        return enviados.size() > antes;
    };
    EXPECT_TRUE(aviso(0, 1, 100));     // the first notice, at once
    EXPECT_FALSE(aviso(150, 2, 100));  // 150 ms after the last sent
    EXPECT_FALSE(aviso(199, 3, 100));
    // At exactly 200 ms a record is sent, so the interval is inclusive.
    EXPECT_TRUE(aviso(200, 4, 100));     // 200 ms after it
    EXPECT_TRUE(aviso(250, 100, 100));   // within the window, but the whole model is done
    // The last record went out at 250, so 449 is only 199 ms later and is held back.
    EXPECT_FALSE(aviso(449, 100, 200));  // measured from the last one sent (250)
    EXPECT_TRUE(aviso(450, 101, 200));
    EXPECT_EQ(enviados.front(), R"({"fase":"descargar","hecho":1,"total":100,"detalle":"m/f.gguf"})");
    // The records sent were at 0, 200, 250 and 450, so index 2 is the completed one from 250.
    EXPECT_EQ(enviados[2], R"({"fase":"descargar","hecho":100,"total":100,"detalle":"m/f.gguf"})");
    // A clock that reads earlier than the last record counts as no time passed.
    EXPECT_FALSE(aviso(100, 102, 200));
}

// A throw in the body becomes an "error task N panicked" answer, written after the channel's end
// marks.
TEST_F(Marco, AThrowingBodyAnswersTheAbnormalStopAfterItsEndMarks) {
    vasmir::sustituir_cuerpo("importar", [](Estado&, Llamada& l) -> Resultado {
        vasmir::enviar_trozo(l.canales().front(), "antes");
        throw std::runtime_error("se rompió \"esto\"");
    });
    auto s = despachar("importar", Argumentos::de_json(R"({"rutas":[],"canal":"__CHANNEL__:2"})"));
    // The exception's text is quoted with its inner quotes escaped; this is task 1 of this test's
    // pool.
    EXPECT_EQ(s->respuesta(), R"(error task 1 panicked with message "se rompió \"esto\"")");
    EXPECT_EQ(s->eventos(), (std::vector<std::string>{R"(m 2 0 "antes")", "fin 2 1",
                                                      R"(error task 1 panicked with message "se rompió \"esto\"")"}));

    vasmir::sustituir_cuerpo("importar", [](Estado&, Llamada&) -> Resultado { throw 42; });
    auto t = despachar("importar", Argumentos::de_json(R"({"rutas":[],"canal":"__CHANNEL__:3"})"));
    // A thrown value that is not an exception gives no message, only "panicked"; its end mark "fin
    // 3 0" still comes first.
    EXPECT_EQ(t->respuesta(), "error task 2 panicked");
    EXPECT_EQ(t->eventos(), (std::vector<std::string>{"fin 3 0", "error task 2 panicked"}));
}

// Tasks in order: 1 is the first `biblioteca`, 2 is `quitar`, 3 and 4 are the later `biblioteca`
// calls.
TEST_F(Marco, AFailureUnderTheLibraryLockLeavesOnlyThatLockUnusable) {
    // The body throws while it still holds the library lock, after changing the entries, which
    // leaves the lock unusable from then on.
    vasmir::sustituir_cuerpo("quitar", [](Estado& e, Llamada&) -> Resultado {
        auto biblioteca = vasmir::tomar(e.biblioteca, "biblioteca");
        biblioteca->entradas.clear();
        throw std::runtime_error("a medias");
    });
    // A library command as the library commands are written: the lock, then the list.
    vasmir::sustituir_cuerpo("biblioteca", [](Estado& e, Llamada&) -> Resultado {
        auto biblioteca = vasmir::tomar(e.biblioteca, "biblioteca");
        return Valor(base::Json::array());
    });
    EXPECT_EQ(llamar("biblioteca", "{}"), "ok []");
    EXPECT_EQ(llamar("quitar", R"({"id":"x"})"), R"(error task 2 panicked with message "a medias")");
    // Both later calls fail with the same lock message, so an unusable lock stays that way rather
    // than recovering after one refusal.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(llamar("biblioteca", "{}"),
                  "error task " + std::to_string(3 + i) +
                      " panicked with message \"el cerrojo de `biblioteca` quedó inutilizable por un fallo anterior\"");
    // `medida` takes no library lock: it answers as it always does.
    const std::string medida = llamar("medida", R"({"nombre":"webview_hasta_interfaz","ms":12.5,"detalle":null})");
    // A failure elsewhere in the state does not reach `medida`: it neither panics nor goes
    // unanswered.
    EXPECT_EQ(medida.find("panicked"), std::string::npos) << medida;
    EXPECT_NE(medida, "(sin respuesta)");
}

// Each body returns true only if all eight are inside the body at the same time; a pool that ran
// fewer at once would answer "ok false" after 30 s.
TEST_F(Marco, EightSlowBodiesRunTogether) {
    auto encuentro = std::make_shared<Encuentro>(8);
    vasmir::sustituir_cuerpo(
        "biblioteca", [encuentro](Estado&, Llamada&) -> Resultado { return Valor(base::Json(encuentro->llegar())); });
    std::vector<std::shared_ptr<SalidaGrabada>> salidas;
    for (int i = 0; i < 8; ++i)
        salidas.push_back(despachar("biblioteca", Argumentos::de_json("{}")));
    for (auto& s : salidas)
        EXPECT_EQ(s->respuesta(), "ok true");
}

// The eight downloads are held at the gate, and `colecciones`, which keeps its real body, must
// still be answered while they wait.
TEST_F(Marco, LongBodiesDoNotHoldUpAShortCommand) {
    auto puerta = std::make_shared<Puerta>();
    vasmir::sustituir_cuerpo("descargar_modelo", [puerta](Estado&, Llamada&) -> Resultado {
        puerta->esperar();
        return Valor(base::Json(nullptr));
    });
    std::vector<std::shared_ptr<SalidaGrabada>> largas;
    for (int i = 0; i < 8; ++i)
        largas.push_back(despachar(
            "descargar_modelo", Argumentos::de_json(R"({"id":"m","canal":"__CHANNEL__:)" + std::to_string(i) + "\"}")));
    // Makes sure all eight are really running and held before the short command is dispatched.
    ASSERT_TRUE(puerta->esperan(8));
    auto corta = despachar("colecciones", Argumentos::de_json("{}"));
    EXPECT_NE(corta->respuesta(), "(sin respuesta)");
    for (auto& s : largas)
        EXPECT_FALSE(s->respondida());
    puerta->abrir();
    for (auto& s : largas)
        EXPECT_EQ(s->respuesta(), "ok null");
}

// The body waits on a promise that is fulfilled only after `despachar` has returned, and also
// compares thread ids.
TEST_F(Marco, DispatchReturnsBeforeTheBodyStarts) {
    std::promise<void> despachado;
    auto listo = despachado.get_future().share();
    const auto hilo_llamante = std::this_thread::get_id();
    vasmir::sustituir_cuerpo("biblioteca", [listo, hilo_llamante](Estado&, Llamada&) -> Resultado {
        // If the handler ran the body itself, this would wait out the whole timeout.
        const bool tras_volver = listo.wait_for(kEspera) == std::future_status::ready;
        return Valor(base::Json::array({tras_volver, std::this_thread::get_id() != hilo_llamante}));
    });
    auto s = despachar("biblioteca", Argumentos::de_json("{}"));
    despachado.set_value();
    // [true,true] means the body ran after dispatch returned and on a thread other than the
    // caller's.
    EXPECT_EQ(s->respuesta(), "ok [true,true]");
}

TEST(Pool, PastTheCapWorkWaitsInOrder) {
    // A cap of one thread and 10 s of idle time, so the three later jobs can only wait in the
    // queue.
    vasmir::PoolBloqueante pool({1, std::chrono::seconds(10)});
    auto puerta = std::make_shared<Puerta>();
    std::mutex m;
    std::condition_variable acabado;
    std::vector<std::string> orden;
    int finales = 0;
    // `ejecutar_bloqueante` takes the work and a completion callback; the callback counts finished
    // jobs under the same mutex that guards `orden`.
    auto trabajo = [&](std::string nombre, bool esperar) {
        vasmir::ejecutar_bloqueante(
            pool,
            [&, nombre, esperar]() -> Resultado {
                if (esperar)
                    puerta->esperar();
                std::lock_guard<std::mutex> c(m);
                orden.push_back(nombre);
                return Valor(base::Json(nombre));
            },
            [&](Resultado) {
                std::lock_guard<std::mutex> c(m);
                ++finales;
                acabado.notify_all();
            });
    };
    trabajo("a", true);
    ASSERT_TRUE(puerta->esperan(1));
    for (const char* n : {"b", "c", "d"})
        trabajo(n, false);
    // Queuing more work did not add a thread beyond the cap of 1.
    EXPECT_EQ(pool.hilos(), 1u);
    puerta->abrir();
    std::unique_lock<std::mutex> c(m);
    ASSERT_TRUE(acabado.wait_for(c, kEspera, [&] { return finales == 4; }));
    // The queued work ran in the order it was handed in.
    EXPECT_EQ(orden, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Pool, ClosingCancelsWhatWaitsAndIdleThreadsEnd) {
    // Cap 1 and 20 ms of idle time; the held first job occupies the only thread, so both later
    // dispatches must wait in the queue.
    auto pool =
        std::make_unique<vasmir::PoolBloqueante>(vasmir::PoolBloqueante::Ajustes{1, std::chrono::milliseconds(20)});
    auto puerta = std::make_shared<Puerta>();
    std::vector<std::shared_ptr<SalidaGrabada>> salidas;
    // This test is not part of the fixture, so it clears any registered state itself.
    vasmir::registrar_estado(nullptr);
    vasmir::ejecutar_bloqueante(
        *pool,
        [puerta]() -> Resultado {
            puerta->esperar();
            return Valor(base::Json(1));
        },
        [](Resultado) {});
    ASSERT_TRUE(puerta->esperan(1));
    for (int i = 0; i < 2; ++i) {
        salidas.push_back(std::make_shared<SalidaGrabada>());
        ASSERT_TRUE(vasmir::despachar_comando(
            *pool, "importar", Argumentos::de_json(R"({"rutas":[],"canal":"__CHANNEL__:5"})"), salidas.back()));
    }
    // Closing cancels the queued tasks 2 and 3 with a "was cancelled" answer; task 1, still
    // running, is not among them.
    pool->cerrar();
    EXPECT_EQ(salidas[0]->respuesta(), "error task 2 was cancelled");
    EXPECT_EQ(salidas[1]->respuesta(), "error task 3 was cancelled");
    // Work handed in after closing is cancelled at once.
    auto tarde = std::make_shared<SalidaGrabada>();
    // Dispatch still accepts the name after closing, but the task is answered as cancelled
    // straight away.
    ASSERT_TRUE(vasmir::despachar_comando(*pool, "biblioteca", Argumentos::de_json("{}"), tarde));
    EXPECT_EQ(tarde->respuesta(), "error task 4 was cancelled");
    puerta->abrir();
    // The gate must open first, or destroying the pool would wait up to kEspera for the held body.
    pool.reset();

    // An idle thread ends after the idle time.
    vasmir::PoolBloqueante breve({4, std::chrono::milliseconds(20)});
    vasmir::ejecutar_bloqueante(
        breve, []() -> Resultado { return Valor(base::Json(1)); }, [](Resultado) {});
    bool sin_hilos = false;
    // Polls every 10 ms for up to 3000 rounds, about 30 s in all, for the thread count to fall to
    // 0.
    for (int i = 0; i < 3000 && !sin_hilos; ++i) {
        sin_hilos = breve.hilos() == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sin_hilos) << "an idle thread did not end in 30 s, its idle time being 20 ms";
}

}  // namespace
