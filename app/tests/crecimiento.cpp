// The growth table: every surface that reads outside text or files, fed an input of n and of 4n elements
// through its real entry point. A row fails when 4n costs more than 8 times n, in time or in peak memory:
// linear is about 4x, quadratic 16x. Peak memory is counted by this program's own operator new; time is the
// process's CPU time; each size's cost is the best of several runs, n and 4n in turn.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/json.hpp"
#include "bench_colisiones.hpp"
#include "qorv/dump.hpp"
#include "qorv/export.hpp"
#include "qorv/reader.hpp"
#include "qorv/records.hpp"
#include "salida_prueba.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/argumentos.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/comandos.hpp"
#include "vasmir/cuerpos_busqueda.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/pool.hpp"

// The memory this program holds through operator new, and its highest value since the last reset: what a
// row's run adds on every thread, counted as the allocator's chunks (the usable size and the chunk's header).
namespace crecimiento {

std::atomic<std::int64_t> g_vivos{0};
std::atomic<std::int64_t> g_pico{0};

std::int64_t coste(void* p) {
    return static_cast<std::int64_t>(::malloc_usable_size(p)) + 8;
}

void* anotar(void* p) {
    if (p == nullptr)
        throw std::bad_alloc();
    const std::int64_t ahora = g_vivos.fetch_add(coste(p), std::memory_order_relaxed) + coste(p);
    std::int64_t pico = g_pico.load(std::memory_order_relaxed);
    while (ahora > pico && !g_pico.compare_exchange_weak(pico, ahora, std::memory_order_relaxed)) {
    }
    return p;
}

void* reservar(std::size_t n) {
    return anotar(std::malloc(n == 0 ? 1 : n));
}

void* reservar_alineado(std::size_t n, std::align_val_t a) {
    void* p = nullptr;
    if (::posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(a)), n == 0 ? 1 : n) != 0)
        p = nullptr;
    return anotar(p);
}

void liberar(void* p) noexcept {
    if (p == nullptr)
        return;
    g_vivos.fetch_sub(coste(p), std::memory_order_relaxed);
    std::free(p);
}

// Whether `malloc_trim` gives memory back: only in a memory row's own process, where what is given back is
// what the row checks.
std::atomic<bool> g_devolver{false};

}  // namespace crecimiento

// The allocator's return of free memory to the system, which the dispatcher asks for after a call with a text
// or an answer of a mebibyte or more: left undone in the growth rows, whose memory stays with the allocator (see
// `Entorno`). Its cost, a system call per free block that every other core running the program's threads must
// answer with a flush of its address translations, is one that a loaded machine multiplies many times over, and
// it fell on the 4n runs whose answer passes that size but not on their n. The memory rows' processes, which
// check that memory is given back, do it.
extern "C" int malloc_trim(std::size_t pad) noexcept {
    static const auto real = reinterpret_cast<int (*)(std::size_t)>(::dlsym(RTLD_NEXT, "malloc_trim"));
    return crecimiento::g_devolver.load(std::memory_order_relaxed) && real != nullptr ? real(pad) : 0;
}

void* operator new(std::size_t n) {
    return crecimiento::reservar(n);
}
void* operator new[](std::size_t n) {
    return crecimiento::reservar(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return crecimiento::reservar_alineado(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return crecimiento::reservar_alineado(n, a);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return crecimiento::reservar(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return crecimiento::reservar(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return crecimiento::reservar_alineado(n, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return crecimiento::reservar_alineado(n, a);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    crecimiento::liberar(p);
}
void operator delete[](void* p) noexcept {
    crecimiento::liberar(p);
}
void operator delete(void* p, std::size_t) noexcept {
    crecimiento::liberar(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    crecimiento::liberar(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    crecimiento::liberar(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    crecimiento::liberar(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    crecimiento::liberar(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    crecimiento::liberar(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    crecimiento::liberar(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    crecimiento::liberar(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    crecimiento::liberar(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    crecimiento::liberar(p);
}

namespace crecimiento {

using base::Json;

// Past this ratio of 4n over n a row fails (linear is about 4, quadratic 16).
constexpr double kRazonMaxima = 8.0;
// Rounds of a measurement (a run at n, then one at 4n): at least the first, and the rest only while a ratio is
// over the limit.
constexpr int kVueltas = 2;
constexpr int kVueltasMaximas = 8;
// A peak below this is counted as this much, so that a row whose n run adds next to nothing does not fail
// on a ratio of two tiny figures.
constexpr std::int64_t kPisoMemoria = 64 << 10;

// One run of a row at one size: `preparar` (not measured) gets the input ready, `correr` is measured.
struct Corrida {
    std::function<void()> preparar = [] {};
    std::function<void()> correr;
};

// A row of the table: its name, its n, and how to make the run at a size.
struct Fila {
    std::string nombre;
    std::size_t n;
    std::function<Corrida(std::size_t n)> hacer;
};

// What one size cost: the best time of its runs and the lowest peak they added.
struct Coste {
    double segundos = 1e300;
    std::int64_t memoria = INT64_MAX;
};

// The CPU time of the whole process (every thread: a command's body runs on the pool's), in seconds. Unlike
// the wall clock it does not count the time a loaded machine keeps the run waiting for a core.
double segundos_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run: its time and its peak, each kept when lower than the size's best so far.
void medir_una(Corrida& c, Coste& coste) {
    c.preparar();
    const std::int64_t base = g_vivos.load();
    g_pico.store(base);
    const double t0 = segundos_cpu();
    c.correr();
    const double s = segundos_cpu() - t0;
    coste.segundos = std::min(coste.segundos, s);
    coste.memoria = std::min(coste.memoria, g_pico.load() - base);
}

// One measurement of a row: the best of each size's runs, and how many rounds it took.
struct Medida {
    Coste n, n4;
    int vueltas = 0;
    double razon_tiempo() const { return n4.segundos / n.segundos; }
    double razon_memoria() const {
        return static_cast<double>(std::max(n4.memoria, kPisoMemoria)) /
               static_cast<double>(std::max(n.memoria, kPisoMemoria));
    }
};

// Measures a row: rounds of a run at n and one at 4n, `kVueltas` of them and then more, up to
// `kVueltasMaximas`, while a ratio of the bests is over the limit. A slowdown that a loaded machine put on
// some runs of one size is left behind once one run of that size goes undisturbed; a step that grows faster
// than its input costs every run at 4n as much, however many rounds.
Medida medir(Corrida& a, Corrida& b) {
    Medida m;
    while (m.vueltas < kVueltasMaximas &&
           (m.vueltas < kVueltas || m.razon_tiempo() > kRazonMaxima || m.razon_memoria() > kRazonMaxima)) {
        medir_una(a, m.n);
        medir_una(b, m.n4);
        ++m.vueltas;
    }
    return m;
}

std::string linea(const Fila& f, const Medida& m) {
    return fmt::format(
        "{:<44} n={:<7} {:8.2f} ms {:8.2f} ms  x{:5.2f}   {:8.0f} KiB {:8.0f} KiB  x{:5.2f}  ({} rounds)", f.nombre,
        f.n, 1e3 * m.n.segundos, 1e3 * m.n4.segundos, m.razon_tiempo(), static_cast<double>(m.n.memoria) / 1024,
        static_cast<double>(m.n4.memoria) / 1024, m.razon_memoria(), m.vueltas);
}

// --- The inputs -----------------------------------------------------------------------------------------

// The folder of the table's files and the state its commands run against: a data folder whose library holds
// the two entries the notes rows read, with no session bus and no measurement.
struct Entorno {
    testkit::TempDir tmp;
    std::shared_ptr<vasmir::Estado> estado;
    std::unique_ptr<vasmir::PoolBloqueante> pool;

    Entorno() {
        // Memory freed by a run stays with the allocator (no return to the system at each free, no fresh mapping
        // per large block, no trim after a large call: see `malloc_trim` above), so that a 4n run does not pay
        // page faults an n run, served from what was freed, does not: the table compares what the code does,
        // not how often the system hands out zeroed pages.
        ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
        ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.file("no-bus")).c_str(), 1);
        ::unsetenv("QORV_MEDIR");
        std::filesystem::create_directories(datos());
        testkit::write_file(datos() + "/biblioteca.json", vasmir::texto_biblioteca({entrada(1), entrada(2)}));
        auto e = vasmir::preparar_estado(vasmir::Arranque{});
        if (!e) {
            std::fprintf(stderr, "crecimiento: %s\n", e.error().c_str());
            std::abort();
        }
        estado = std::move(*e);
        vasmir::registrar_estado(estado);
        pool = std::make_unique<vasmir::PoolBloqueante>();
    }
    ~Entorno() {
        pool.reset();
        vasmir::registrar_estado(nullptr);
    }
    std::string datos() const { return tmp.file("xdg") + "/com.brannoch.vasmir"; }

    // A library entry whose id is `i` in 64 hexadecimal digits.
    static vasmir::Entrada entrada(std::size_t i) {
        vasmir::Entrada e;
        e.id = fmt::format("{:064x}", i);
        e.source_sha256 = e.id;
        e.nombre = fmt::format("documento {}.qorv", i);
        e.titulo = fmt::format("Historia de las lenguas, tomo {}", i);
        e.autores = "Ana García; Luis Pérez";
        e.anio = 1999;
        e.tipo = "book";
        e.version = "5.0";
        e.unidades = 120;
        e.bytes = 1 << 20;
        e.espacios = {"m@64"};
        e.anadido = "2026-03-01T09:30:00Z";
        return e;
    }
};

Entorno& entorno() {
    static Entorno e;
    return e;
}

// A call's output of type `S`, and a future that is ready once the last holder (the pool, after the answer)
// has let go of it.
template <class S>
std::pair<std::shared_ptr<S>, std::future<void>> salida_con_suelta() {
    auto suelta = std::make_shared<std::promise<void>>();
    std::future<void> soltada = suelta->get_future();
    std::shared_ptr<S> salida(new S(), [suelta](S* s) {
        delete s;
        suelta->set_value();
    });
    return {std::move(salida), std::move(soltada)};
}

// Drops the test's hold on a call's output and waits for the pool to let go of the call: what the call held
// is then freed within its run, not during the next one (which would hide that run's own peak). False, with
// the reason on stderr, when the pool still holds it after two minutes.
template <class S>
bool esperar_suelta(std::shared_ptr<S>& salida, std::future<void>& soltada, std::string_view nombre) {
    salida.reset();
    if (soltada.wait_for(std::chrono::minutes(2)) == std::future_status::ready)
        return true;
    std::fprintf(stderr, "%.*s: the pool still held the call two minutes after its answer\n",
                 static_cast<int>(nombre.size()), nombre.data());
    return false;
}

// Runs a command through the dispatcher and waits for its answer, which must be a success.
Corrida orden(const std::string& nombre, std::string texto) {
    auto argumentos = std::make_shared<std::string>();
    Corrida c;
    c.preparar = [argumentos, texto] { *argumentos = texto; };
    c.correr = [argumentos, nombre] {
        auto [salida, soltada] = salida_con_suelta<pruebas::SalidaGrabada>();
        vasmir::despachar_comando(*entorno().pool, nombre, vasmir::Argumentos::de_json(std::move(*argumentos)), salida);
        const std::string r = salida->respuesta();
        if (!r.starts_with("ok "))
            ADD_FAILURE() << nombre << " answered " << base::clipped(r, 300);
        EXPECT_TRUE(esperar_suelta(salida, soltada, nombre));
    };
    return c;
}

// A command body of `medida` that carries `miembros` (text of the members after its own, each with a leading
// comma) and `relleno` bytes of padding strings: the padding keeps the body within the bounds that scale with
// a text's length, so that what is measured is the members' shape and not a refusal.
std::string cuerpo_medida(const std::string& miembros, std::size_t relleno) {
    std::string texto = R"({"nombre":"crecimiento","ms":1)";
    if (relleno > 0) {
        texto += R"(,"relleno":[)";
        for (std::size_t hecho = 0; hecho < relleno; hecho += 16384)
            texto += (hecho == 0 ? "\"" : ",\"") + std::string(16384, 'r') + "\"";
        texto += "]";
    }
    return texto + miembros + "}";
}

// A 5.0 document whose `metadata` is `metadata`, and the run that reads it as `qorv info` does: open, the
// document row, its JSON.
Corrida leer_documento(const std::string& ruta, const std::string& sql) {
    Corrida c;
    c.preparar = [ruta, sql] {
        if (!std::filesystem::exists(ruta))
            testkit::make_db(ruta, sql);
    };
    c.correr = [ruta] {
        auto reader = qorv::Reader::open(ruta);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto doc = reader->document();
        ASSERT_TRUE(doc) << doc.error().to_string();
        const std::string texto = base::compact_json(qorv::to_json(*doc));
        ASSERT_GT(texto.size(), 0u);
    };
    return c;
}

// A JSON text as an SQL string literal.
std::string literal_sql(const Json& v) {
    std::string texto = base::compact_json(v);
    std::string out = "'";
    for (char ch : texto) {
        out += ch;
        if (ch == '\'')
            out += '\'';
    }
    return out + "'";
}

// The most keys of one std::hash a row takes (its 4n).
constexpr std::size_t kClavesQueChocan = 40000;

Corrida metadatos(std::size_t n, bool chocan) {
    Json meta = Json::object({{"type", "book"}, {"title", "Historia"}});
    auto& miembros = meta.get_ref<Json::object_t&>();
    std::vector<std::string> claves;
    if (chocan) {
        // Made once, for the largest size; a smaller one takes the first of them. All share one value of the
        // standard library's string hash, so a table hashed by it puts them all in one probe run.
        static const std::vector<std::string> hechas = bench::claves_de_un_hash(kClavesQueChocan, true);
        if (n > hechas.size() || !std::all_of(hechas.begin(), hechas.end(), [&](const std::string& k) {
                return std::hash<std::string>{}(k) == std::hash<std::string>{}(hechas.front());
            }))
            ADD_FAILURE() << "the keys made to collide are too few or do not share std::hash";
        claves.assign(hechas.begin(), hechas.begin() + static_cast<std::ptrdiff_t>(std::min(n, hechas.size())));
    } else {
        for (std::size_t i = 0; i < n; ++i)
            claves.push_back(fmt::format("clave{:011}", i));  // 16 bytes, as the keys that collide
    }
    for (std::size_t i = 0; i < n; ++i)
        miembros.emplace_back(claves[i], Json(i));
    const std::string sql = std::string(testkit::kSchema50) + std::string(testkit::kSample50) +
                            "UPDATE documents SET metadata = " + literal_sql(meta) + ";";
    return leer_documento(entorno().tmp.file(fmt::format("meta-{}-{}.qorv", chocan ? "chocan" : "llanas", n)), sql);
}

Corrida procedencia(std::size_t n) {
    Json proc = Json::object();
    auto& miembros = proc.get_ref<Json::object_t&>();
    for (std::size_t i = 0; i < n; ++i)
        miembros.emplace_back(fmt::format("campo{}", i), Json::object({{"fuente", "lectura"}, {"confianza", 0.5}}));
    const Json meta = Json::object({{"titulo", "Crónica"}, {"procedencia", std::move(proc)}});
    const std::string sql = std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4) +
                            "UPDATE documentos SET metadatos = " + literal_sql(meta) + ";";
    return leer_documento(entorno().tmp.file(fmt::format("procedencia-{}.qorv", n)), sql);
}

// The export of `docs` to BibTeX or to CSL-JSON text.
Corrida exportar(std::vector<qorv::Document> docs, bool bibtex) {
    auto lista = std::make_shared<std::vector<qorv::Document>>(std::move(docs));
    Corrida c;
    c.correr = [lista, bibtex] {
        const std::string texto = bibtex ? qorv::to_bibtex(*lista) : qorv::csl_json_text(qorv::to_csl_json(*lista));
        ASSERT_GT(texto.size(), 0u);
    };
    return c;
}

Json item_csl() {
    return Json::object({{"type", "book"},
                         {"title", "Historia de las lenguas"},
                         {"author", Json::array({Json::object({{"family", "García"}, {"given", "Ana"}})})},
                         {"issued", Json::object({{"date-parts", Json::array({Json::array({1999})})}})}});
}

// `n` documents of one author and year: every one shares its key's base and takes a suffix.
Corrida items_de_una_clave(std::size_t n, bool bibtex) {
    std::vector<qorv::Document> docs;
    for (std::size_t i = 0; i < n; ++i)
        docs.push_back(testkit::document_record(fmt::format("d{}", i), fmt::format("{:064x}", i), item_csl()));
    return exportar(std::move(docs), bibtex);
}

// One document whose metadata holds `n` members besides its own.
Corrida item_de_n_miembros(std::size_t n, bool bibtex) {
    Json meta = item_csl();
    auto& miembros = meta.get_ref<Json::object_t&>();
    for (std::size_t i = 0; i < n; ++i)
        miembros.emplace_back(fmt::format("note-{}", i), Json(fmt::format("nota {}", i)));
    miembros.emplace_back("qorv", Json::object({{"subtitle", "x"}}));
    std::vector<qorv::Document> docs;
    docs.push_back(testkit::document_record("d", std::string(64, 'a'), std::move(meta)));
    return exportar(std::move(docs), bibtex);
}

// `n` top-level members of `medida`'s body, each `"k{14 digits}":{valor}`, with `relleno` bytes of padding
// per member.
Corrida miembros(std::size_t n, const std::string& valor, std::size_t relleno) {
    std::string texto;
    for (std::size_t i = 0; i < n; ++i)
        texto += fmt::format(R"(,"k{:014}":{})", i, valor);
    return orden("medida", cuerpo_medida(texto, relleno * n));
}

// One member holding an array of `n` empty arrays and objects, alternating.
Corrida listas_de_vacios(std::size_t n) {
    std::string texto = R"(,"x":[)";
    for (std::size_t i = 0; i < n; ++i)
        texto += i == 0 ? "[]" : (i % 2 == 0 ? ",[]" : ",{}");
    texto += "]";
    return orden("medida", cuerpo_medida(texto, 128 * n));
}

// One member holding an array of `n` values nested 16 deep (objects and arrays in turn) around a number.
Corrida anidados(std::size_t n) {
    std::string nido;
    for (int i = 0; i < 8; ++i)
        nido += R"({"a":[)";
    nido += "0";
    for (int i = 0; i < 8; ++i)
        nido += "]}";
    std::string texto = R"(,"x":[)";
    for (std::size_t i = 0; i < n; ++i)
        texto += (i == 0 ? "" : ",") + nido;
    texto += "]";
    return orden("medida", cuerpo_medida(texto, 3072 * n));
}

// A notes file of about `bytes` bytes, in the shape the front end writes (quotes and non-ASCII letters that
// the answer escapes or keeps), read through `leer_anotaciones` as the notes of library entry `entrada`.
Corrida anotaciones(std::size_t bytes, std::size_t entrada) {
    const std::string id = Entorno::entrada(entrada).id;
    const std::string ruta = fmt::format("{}/ficheros/{}.qorva.json", entorno().datos(), id);
    std::string texto = R"({"type":"AnnotationCollection","first":{"items":[)";
    for (std::size_t i = 0; texto.size() < bytes; ++i)
        texto +=
            fmt::format(R"({}{{"id":"n{}","body":{{"value":"Nota «{}»: \"sí\"\n"}},"target":{{"source":"qorv:"}}}})",
                        i == 0 ? "" : ",", i, i);
    texto += "]}}";
    testkit::write_file(ruta, texto);
    return orden("leer_anotaciones", fmt::format(R"({{"id":"{}"}})", id));
}

// The library files of a data folder of their own, read by the start-up: `n` entries and `n` collections of
// one entry each, or one collection of `n` entries.
Corrida biblioteca(std::size_t n, bool una_coleccion) {
    const std::string xdg = entorno().tmp.file(fmt::format("biblioteca-{}-{}", una_coleccion ? "una" : "muchas", n));
    const std::string datos = xdg + "/com.brannoch.vasmir";
    std::filesystem::create_directories(datos);
    std::vector<vasmir::Entrada> entradas;
    std::vector<vasmir::Coleccion> colecciones;
    for (std::size_t i = 0; i < n; ++i) {
        entradas.push_back(Entorno::entrada(i + 10));
        if (una_coleccion) {
            if (colecciones.empty())
                colecciones.push_back(vasmir::Coleccion{"c", "Todas", {}});
            colecciones.back().items.push_back(entradas.back().id);
        } else {
            colecciones.push_back(
                vasmir::Coleccion{fmt::format("c{}", i), fmt::format("Colección {}", i), {entradas.back().id}});
        }
    }
    testkit::write_file(datos + "/biblioteca.json", vasmir::texto_biblioteca(entradas));
    testkit::write_file(datos + "/colecciones.json", vasmir::texto_colecciones(colecciones));
    Corrida c;
    c.preparar = [xdg] { ::setenv("XDG_DATA_HOME", xdg.c_str(), 1); };
    c.correr = [n, una_coleccion] {
        auto estado = vasmir::preparar_estado(vasmir::Arranque{});
        ASSERT_TRUE(estado) << estado.error();
        auto b = vasmir::tomar((*estado)->biblioteca, "biblioteca");
        ASSERT_EQ(b->entradas.size(), n);
        ASSERT_EQ(b->colecciones.size(), una_coleccion ? 1 : n);
    };
    return c;
}

// The program's state over the data folder under `xdg`, made into `estado` by the first run of a row.
std::function<void()> preparar_estado_en(const std::string& xdg,
                                         const std::shared_ptr<std::shared_ptr<vasmir::Estado>>& estado) {
    return [xdg, estado] {
        if (*estado)
            return;
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        auto e = vasmir::preparar_estado(vasmir::Arranque{});
        ASSERT_TRUE(e) << e.error();
        *estado = std::move(*e);
    };
}

// A search of the whole library of a data folder of its own whose `n` entries name no file that exists: each
// entry costs its look-up and its notice.
Corrida buscar_en_biblioteca(std::size_t n) {
    const std::string xdg = entorno().tmp.file(fmt::format("buscar-{}", n));
    const std::string datos = xdg + "/com.brannoch.vasmir";
    std::filesystem::create_directories(datos);
    std::vector<vasmir::Entrada> entradas;
    for (std::size_t i = 0; i < n; ++i)
        entradas.push_back(Entorno::entrada(i + 10));
    testkit::write_file(datos + "/biblioteca.json", vasmir::texto_biblioteca(entradas));
    auto estado = std::make_shared<std::shared_ptr<vasmir::Estado>>();
    Corrida c;
    c.preparar = preparar_estado_en(xdg, estado);
    c.correr = [estado, n] {
        const vasmir::PeticionBusqueda peticion{"biblioteca", "lenguas", "lexica", std::nullopt, "es"};
        auto r = vasmir::buscar_bloqueante(**estado, peticion);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->json()["avisos"].size(), n);
    };
    return c;
}

// A search of the whole library of a data folder of its own whose `n` entries each name a copy of the 5.0 sample
// (one hit each): once the first run has opened them, every document is kept open, and each entry costs its
// look-ups and its search. The process may open enough descriptors to keep them all (4n of them).
Corrida buscar_en_documentos(std::size_t n) {
    rlimit limite{};
    if (::getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur != RLIM_INFINITY && limite.rlim_cur < 4096) {
        limite.rlim_cur = std::min<rlim_t>(4096, limite.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limite);
    }
    const std::string xdg = entorno().tmp.file(fmt::format("buscar-documentos-{}", n));
    const std::string datos = xdg + "/com.brannoch.vasmir";
    std::filesystem::create_directories(datos + "/docs");
    const std::string modelo = datos + "/modelo.qorv";
    testkit::make_sample50(modelo);
    std::vector<vasmir::Entrada> entradas;
    for (std::size_t i = 0; i < n; ++i) {
        vasmir::Entrada e = Entorno::entrada(i + 10);
        e.ruta = fmt::format("{}/docs/d{}.qorv", datos, i);
        std::filesystem::copy_file(modelo, *e.ruta);
        entradas.push_back(e);
    }
    testkit::write_file(datos + "/biblioteca.json", vasmir::texto_biblioteca(entradas));
    auto estado = std::make_shared<std::shared_ptr<vasmir::Estado>>();
    Corrida c;
    c.preparar = preparar_estado_en(xdg, estado);
    c.correr = [estado, n] {
        const vasmir::PeticionBusqueda peticion{"biblioteca", "lenguas", "lexica", n, "es"};
        auto r = vasmir::buscar_bloqueante(**estado, peticion);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->json()["avisos"].size(), 0U) << r->json()["avisos"].dump();
        ASSERT_EQ(r->json()["aciertos"].size(), n);
    };
    return c;
}

// A document file at `ruta` made from the 5.0 sample with `sql` run after it, entered in the state's library
// as an entry of its own that names the file where it lies, and the run of `nombre` on that entry.
Corrida sobre_documento(const std::string& ruta, const std::string& sql, const std::string& nombre) {
    static std::size_t siguiente = 1000;
    vasmir::Entrada e = Entorno::entrada(siguiente++);
    e.ruta = ruta;
    {
        auto b = vasmir::tomar(entorno().estado->biblioteca, "biblioteca");
        b->entradas.push_back(e);
    }
    Corrida c = orden(nombre, fmt::format(R"({{"id":"{}"}})", e.id));
    c.preparar = [ruta, sql, previa = c.preparar] {
        if (!std::filesystem::exists(ruta))
            testkit::make_db(ruta, std::string(testkit::kSchema50) + std::string(testkit::kSample50) + sql);
        previa();
    };
    return c;
}

// SQL that leaves the sample with `n` units (ids "u1".. with `sufijo` after the number, page anchors, texts
// of `texto` letters) and `n` fragments, fragment i in unit `unidad(i)` (an SQL expression of i) with the
// anchor end `fin` (an SQL expression of i, or NULL).
std::string unidades_y_fragmentos(std::size_t n, const std::string& sufijo, std::size_t texto,
                                  const std::string& unidad, const std::string& fin) {
    return fmt::format(R"(
DELETE FROM vectors; DELETE FROM figures; DELETE FROM sections; DELETE FROM fragments; DELETE FROM units;
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {0})
INSERT INTO units(id, document, ord, anchor, text, reader) SELECT 'u' || i || {1}, 'doc1', i,
  json_object('type', 'page', 'physical', i, 'printed', NULL), printf('%.*c', {2}, 'a'), 'text' FROM c;
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {0})
INSERT INTO fragments(n, id, document, unit, ord, text, anchor, anchor_end) SELECT i, 'f' || i, 'doc1',
  'u' || ({3}) || {1}, i, 'texto', json_object('type', 'page', 'physical', {3}, 'printed', NULL, 'chars',
  json_array(0, 1)), {4} FROM c;
UPDATE documents SET unit_count = {0};
INSERT INTO fragments_fts(fragments_fts) VALUES ('rebuild');
)",
                       n, sufijo, texto, unidad, fin);
}

// The validation of a document of `n` units and `n` fragments in one of three shapes: every fragment ends at an
// anchor no unit holds; fragments alternate between two units whose ids hold U+FFFD; every fragment lies in the
// one unit of a text of 100·n letters.
Corrida validar(std::size_t n, int forma) {
    std::string sql;
    if (forma == 0)
        sql = unidades_y_fragmentos(
            n, "''", 8, "i",
            "json_object('type', 'page', 'physical', 0 + " + std::to_string(n + 1) + ", 'printed', NULL)");
    else if (forma == 1)
        sql = unidades_y_fragmentos(n, "char(65533)", 8, "1 + i % 2", "NULL");
    else
        sql = unidades_y_fragmentos(1, "''", 100 * n, "1", "NULL") + fmt::format(R"(
WITH RECURSIVE c(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM c WHERE i < {})
INSERT INTO fragments(n, id, document, unit, ord, text, anchor) SELECT i, 'f' || i, 'doc1', 'u1', i, 'texto',
  json_object('type', 'page', 'physical', 1, 'printed', NULL, 'chars', json_array(0, 1)) FROM c;
INSERT INTO fragments_fts(fragments_fts) VALUES ('rebuild');
)",
                                                                                 n);
    return sobre_documento(entorno().tmp.file(fmt::format("validar-{}-{}.qorv", forma, n)), sql, "validar");
}

// SQL that gives the sample `n` meta keys besides its own, or vectors in `n` spaces of one vector each (ids of
// one length that differ only at their end).
std::string sql_de_claves(std::size_t n, bool espacios) {
    return espacios ? fmt::format(R"(
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {0})
INSERT INTO spaces SELECT printf('espacio-de-prueba%012d@4', i), 'testkit', 'e', NULL, 4, 'f32', 1, NULL, '["text"]',
  NULL, NULL FROM c;
INSERT INTO vectors SELECT 'fragment', 'f1', id, 'doc1', X'0000803F000000000000000000000000' FROM spaces
  WHERE id LIKE 'espacio%';
)",
                                  n)
                    : fmt::format(R"(
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {0})
INSERT INTO qorv_meta SELECT printf('clave%011d', i), 'valor' FROM c;
)",
                                  n);
}

// A document whose meta table holds `n` keys besides its own, or whose vectors lie in `n` spaces of one vector
// each, read by `orden` (its view on opening, or its dump).
Corrida claves_de_documento(std::size_t n, bool espacios, const std::string& nombre) {
    return sobre_documento(
        entorno().tmp.file(fmt::format("claves-{}-{}-{}.qorv", espacios ? "espacios" : "meta", nombre, n)),
        sql_de_claves(n, espacios), nombre);
}

// The same documents read by the format library alone: the whole dump held in memory (`Reader::dump`), or
// the `vectors` member it falls back to when the vectors cannot be read in order (`vectors_summary`).
Corrida volcado_en_memoria(std::size_t n, bool espacios, bool solo_vectores) {
    const std::string ruta =
        entorno().tmp.file(fmt::format("memoria-{}-{}-{}.qorv", espacios ? "espacios" : "meta", solo_vectores, n));
    Corrida c;
    c.preparar = [ruta, sql = std::string(testkit::kSchema50) + std::string(testkit::kSample50) +
                              sql_de_claves(n, espacios)] {
        if (!std::filesystem::exists(ruta))
            testkit::make_db(ruta, sql);
    };
    c.correr = [ruta, n, espacios, solo_vectores] {
        auto reader = qorv::Reader::open(ruta);
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto volcado = solo_vectores ? qorv::vectors_summary(*reader) : reader->dump();
        ASSERT_TRUE(volcado) << volcado.error().to_string();
        const Json& contado = solo_vectores ? *volcado : (*volcado)[espacios ? "vectors" : "meta"];
        ASSERT_GE(contado.size(), n);
    };
    return c;
}

// The n of the notes row, in bytes: its files are those of the entries 1 (n) and 2 (4n).
constexpr std::size_t kNotas = 2 << 20;

const std::vector<Fila>& filas() {
    static const std::vector<Fila> tabla = {
        {"metadata keys", 10000, [](std::size_t n) { return metadatos(n, false); }},
        {"metadata keys of one std::hash", kClavesQueChocan / 4, [](std::size_t n) { return metadatos(n, true); }},
        {"legacy procedencia keys", 5000, procedencia},
        {"CSL items of one key, BibTeX", 4000, [](std::size_t n) { return items_de_una_clave(n, true); }},
        {"CSL items of one key, CSL-JSON", 2000, [](std::size_t n) { return items_de_una_clave(n, false); }},
        {"CSL item of n members, BibTeX", 80000, [](std::size_t n) { return item_de_n_miembros(n, true); }},
        {"CSL item of n members, CSL-JSON", 80000, [](std::size_t n) { return item_de_n_miembros(n, false); }},
        {"body: scalar members", 4000, [](std::size_t n) { return miembros(n, "0", 320); }},
        {"body: object members", 8000, [](std::size_t n) { return miembros(n, "{}", 480); }},
        {"body: array of empty arrays and objects", 20000, listas_de_vacios},
        {"body: values nested 16 deep", 800, anidados},
        {"notes file (bytes)", kNotas, [](std::size_t n) { return anotaciones(n, n == kNotas ? 1 : 2); }},
        {"library: entries and collections", 4000, [](std::size_t n) { return biblioteca(n, false); }},
        {"library: one collection of n entries", 4000, [](std::size_t n) { return biblioteca(n, true); }},
        {"search: library of n entries without files", 4000, buscar_en_biblioteca},
        {"search: library of n documents kept open", 100, buscar_en_documentos},
        {"validate: fragments ending at no unit", 1000, [](std::size_t n) { return validar(n, 0); }},
        {"validate: units whose ids hold U+FFFD", 1000, [](std::size_t n) { return validar(n, 1); }},
        {"validate: fragments of one long unit", 1000, [](std::size_t n) { return validar(n, 2); }},
        {"open: meta keys", 10000, [](std::size_t n) { return claves_de_documento(n, false, "abrir"); }},
        {"dump: meta keys", 10000, [](std::size_t n) { return claves_de_documento(n, false, "volcado"); }},
        {"dump: vector spaces", 6000, [](std::size_t n) { return claves_de_documento(n, true, "volcado"); }},
        {"dump in memory: meta keys", 10000, [](std::size_t n) { return volcado_en_memoria(n, false, false); }},
        {"dump in memory: vector spaces", 6000, [](std::size_t n) { return volcado_en_memoria(n, true, false); }},
        {"vectors summary: vector spaces", 6000, [](std::size_t n) { return volcado_en_memoria(n, true, true); }},
    };
    return tabla;
}

class Crecimiento : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Crecimiento, FourTimesTheInputCostsAtMostEightTimesAsMuch) {
    const Fila& f = filas()[GetParam()];
    entorno();
    Corrida a = f.hacer(f.n);
    Corrida b = f.hacer(4 * f.n);
    const Medida m = medir(a, b);
    std::printf("%s\n", linea(f, m).c_str());
    EXPECT_LE(m.razon_tiempo(), kRazonMaxima)
        << f.nombre << ": time grew " << m.razon_tiempo() << "x, best of " << m.vueltas << " runs of each size";
    EXPECT_LE(m.razon_memoria(), kRazonMaxima)
        << f.nombre << ": peak memory grew " << m.razon_memoria() << "x, best of " << m.vueltas << " runs of each size";
}

std::string nombre_de_fila(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string s;
    for (char ch : filas()[info.param].nombre)
        s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Tabla, Crecimiento, ::testing::Range<std::size_t>(0, filas().size()), nombre_de_fila);

// The memory a command's arguments are estimated to take (what their bound counts) is at least what reading
// them takes, for every shape of value, and not far above it (many small objects are estimated at up to
// three times their cost). The arrays are 16,385 long, just past a growth, where an array's old and new
// buffers both stand.
TEST(Estimacion, ArgumentsAreEstimatedAtWhatTheyCost) {
    constexpr std::size_t n = 16385;
    const auto lista = [](std::size_t cuantos, const std::function<std::string(std::size_t)>& valor) {
        std::string texto = R"({"x":[)";
        for (std::size_t i = 0; i < cuantos; ++i)
            texto += (i == 0 ? "" : ",") + valor(i);
        return texto + "]}";
    };
    const auto objeto = [](std::size_t cuantos, const std::function<std::string(std::size_t)>& valor) {
        std::string texto = "{";
        for (std::size_t i = 0; i < cuantos; ++i)
            texto += fmt::format(R"({}"k{:014}":{})", i == 0 ? "" : ",", i, valor(i));
        return texto + "}";
    };
    std::string nido;
    for (int i = 0; i < 8; ++i)
        nido += R"({"a":[)";
    nido += "0";
    for (int i = 0; i < 8; ++i)
        nido += "]}";
    const struct {
        const char* forma;
        std::string texto;
    } casos[] = {
        {"empty objects", lista(n, [](std::size_t) { return "{}"; })},
        {"empty arrays", lista(n, [](std::size_t) { return "[]"; })},
        {"numbers", lista(n, [](std::size_t i) { return std::to_string(i); })},
        {"short strings", lista(n, [](std::size_t) { return R"("abc")"; })},
        {"strings of 64 letters", lista(n, [](std::size_t) { return '"' + std::string(64, 'a') + '"'; })},
        {"nested values", lista(n / 16, [&](std::size_t) { return nido; })},
        {"top-level members: numbers", objeto(n, [](std::size_t) { return "0"; })},
        {"top-level members: empty objects", objeto(n, [](std::size_t) { return "{}"; })},
        {"top-level members: objects of two keys", objeto(n / 4, [](std::size_t) { return R"({"a":1,"b":2})"; })},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.forma);
        const std::int64_t base = g_vivos.load();
        g_pico.store(base);
        auto leidos = vasmir::leer_argumentos(c.texto, {});
        const std::int64_t real = g_pico.load() - base;
        ASSERT_TRUE(leidos) << leidos.error();
        const auto estimada = static_cast<std::int64_t>(leidos->memoria_estimada);
        std::printf("%-40s real %9.0f KiB, estimated %9.0f KiB (x%.2f)\n", c.forma, static_cast<double>(real) / 1024,
                    static_cast<double>(estimada) / 1024, static_cast<double>(estimada) / static_cast<double>(real));
        EXPECT_GE(estimada, real);
        EXPECT_LE(estimada, 3 * real);
    }
}

// --- Memory per request ---------------------------------------------------------------------------------
//
// The memory rows: every command that takes a text or a file, fed a request of several MiB, each in a process
// of its own (this program started again with `--fila-de-memoria=N`) whose allocator is set up as the
// program's is. The process's peak resident size while the request runs may pass its resident size with the
// request in hand by at most `limite` times the request's size, and once the answer is out the resident size
// must be back near where it was before the request came in.

// The size of a row's request, and of the same request made once before it is measured (so that what a first
// call sets up for good, such as threads, ICU's data or an open document, is not counted).
constexpr std::size_t kBytesMemoria = std::size_t{8} << 20;
constexpr std::size_t kBytesEnsayo = kBytesMemoria / 64;
// The peak a request may add, in times its size, unless its row says otherwise (with its reason).
constexpr double kPicoPorByte = 4.0;
// What may stay resident once the answer is out: a quarter of the request, and a little for the allocator's
// own state, the pages a thread's stack touched and what a command keeps by design (a library entry).
std::int64_t retenido_permitido(std::size_t bytes) {
    return static_cast<std::int64_t>(bytes / 4) + (std::int64_t{1} << 20);
}
// The most bytes an error answer may take: a few hundred bytes of what it got and its own words.
constexpr std::size_t kMaxError = 1024;

// A figure of /proc/self/status ("VmRSS:", "VmHWM:"), in bytes; -1 when absent.
std::int64_t estado_proceso(std::string_view campo) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char linea[256];
    std::int64_t kib = -1;
    while (std::fgets(linea, sizeof linea, f) != nullptr) {
        if (std::string_view(linea).starts_with(campo)) {
            kib = std::strtoll(linea + campo.size(), nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib < 0 ? -1 : kib * 1024;
}

// Sets the peak resident size back to the resident size now (Linux: "5" to clear_refs); false where the system
// does not allow it (the peak then stays that of the request's making, and cannot be told from the request's).
bool reiniciar_pico() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr)
        return false;
    const bool escrito = std::fputs("5", f) >= 0;
    if (std::fclose(f) != 0 || !escrito)
        return false;
    return estado_proceso("VmHWM:") <= estado_proceso("VmRSS:") + (std::int64_t{256} << 10);
}

// A call's output that keeps only the answer's length and its first bytes, so that the row does not hold a
// copy of a large answer.
class SalidaContada : public vasmir::Salida {
public:
    bool mensaje(std::uint64_t, std::uint64_t, std::string_view) override { return true; }
    bool fin(std::uint64_t, std::uint64_t) override { return true; }
    void exito(std::string json) override { responder(true, json); }
    void fallo(std::string texto) override { responder(false, texto); }

    // Waits for the answer: whether it is a success, its length and its first bytes.
    std::tuple<bool, std::size_t, std::string> respuesta() {
        std::unique_lock<std::mutex> c(mutex_);
        cambio_.wait_for(c, std::chrono::seconds(120), [&] { return hecha_; });
        return {exito_, bytes_, inicio_};
    }

private:
    void responder(bool exito, const std::string& texto) {
        std::lock_guard<std::mutex> c(mutex_);
        exito_ = exito;
        bytes_ = texto.size();
        inicio_ = base::clipped(texto, 300);
        hecha_ = true;
        cambio_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cambio_;
    bool hecha_ = false;
    bool exito_ = false;
    std::size_t bytes_ = 0;
    std::string inicio_ = "(sin respuesta)";
};

// The world of a memory row: a data folder whose library holds four documents (files outside the folder) and
// one entry without a file, whose notes live in the folder; its state, registered; a pool for the calls.
struct Mundo {
    testkit::TempDir tmp;
    std::shared_ptr<vasmir::Estado> estado;
    std::unique_ptr<vasmir::PoolBloqueante> pool;
    std::vector<std::string> documentos;  // the ids of the entries whose files are documents
    std::string sin_fichero;              // the id of the entry without one

    Mundo() {
        ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.file("no-bus")).c_str(), 1);
        ::setenv("QORV_PRUEBAS", "1", 1);
        ::unsetenv("QORV_MEDIR");
        std::filesystem::create_directories(datos());
        std::vector<vasmir::Entrada> entradas;
        for (std::size_t i = 0; i < 4; ++i) {
            vasmir::Entrada e = Entorno::entrada(100 + i);
            e.ruta = tmp.file(fmt::format("documento-{}.qorv", i));
            testkit::make_db(*e.ruta, std::string(testkit::kSchema50) + std::string(testkit::kSample50));
            documentos.push_back(e.id);
            entradas.push_back(std::move(e));
        }
        entradas.push_back(Entorno::entrada(200));
        sin_fichero = entradas.back().id;
        testkit::write_file(datos() + "/biblioteca.json", vasmir::texto_biblioteca(entradas));
        estado = arrancar();
        vasmir::registrar_estado(estado);
        pool = std::make_unique<vasmir::PoolBloqueante>();
        *vasmir::tomar(estado->pruebas, "pruebas") = true;
    }
    ~Mundo() {
        pool.reset();
        vasmir::registrar_estado(nullptr);
    }
    std::string datos() const { return tmp.file("xdg") + "/com.brannoch.vasmir"; }

    // The state read from the data folder, as the program starts.
    static std::shared_ptr<vasmir::Estado> arrancar() {
        auto e = vasmir::preparar_estado(vasmir::Arranque{});
        if (!e) {
            std::fprintf(stderr, "memoria: %s\n", e.error().c_str());
            std::exit(2);
        }
        return std::move(*e);
    }
};

// One request of a row: a command and its argument text, made `copias` times at once; or, for a row that
// reads a file, `leer`, which reads `bytes` bytes of it and answers as a call would ("ok ..." or "error ...").
struct Peticion {
    Peticion() = default;
    Peticion(std::string o, std::string c, std::size_t n = 1) : orden(std::move(o)), cuerpo(std::move(c)), copias(n) {}

    std::string orden;
    std::string cuerpo;
    std::size_t copias = 1;
    std::function<std::string()> leer;
    std::size_t bytes = 0;
};

// A row: its name, the request of about `bytes` bytes, its limit in times the request's size (with the reason
// when it passes `kPicoPorByte`), and whether the answer is an error (which then quotes little of the request).
struct FilaMemoria {
    FilaMemoria(std::string n, std::function<Peticion(Mundo&, std::size_t)> h, bool f = false, double l = kPicoPorByte,
                std::string r = {}, double q = 0)
        : nombre(std::move(n)), hacer(std::move(h)), falla(f), limite(l), razon(std::move(r)), queda(q) {}

    std::string nombre;
    std::function<Peticion(Mundo&, std::size_t bytes)> hacer;
    bool falla = false;
    double limite = kPicoPorByte;
    std::string razon;
    double queda = 0;  // what the command keeps by design (said in `razon`), in times the request's size
};

// `bytes` bytes of words no two of which are alike in lower case: five letters (the first a capital), every
// fifth word with an accented letter after them, one blank apart.
std::string palabras_distintas(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 16);
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        std::size_t k = i;
        for (int d = 0; d < 5; ++d, k /= 26)
            out += static_cast<char>((d == 0 ? 'A' : 'a') + static_cast<int>(k % 26));
        if (i % 5 == 0)
            out += "\u00e1";
        out += ' ';
    }
    return out;
}

// A JSON string of a text that needs no escapes.
std::string cadena(std::string_view texto) {
    return "\"" + std::string(texto) + "\"";
}

Peticion juzgar(std::string_view afirmacion, std::string_view pasaje, std::size_t copias = 1) {
    return {"juzgar",
            fmt::format(R"({{"afirmacion":{},"pasaje":{},"motor":"prueba"}})", cadena(afirmacion), cadena(pasaje)),
            copias};
}

Peticion buscar(const std::string& ambito, std::size_t bytes) {
    return {"buscar", fmt::format(R"({{"p":{{"ambito":"{}","consulta":{},"modo":"lexica","lengua":"es"}}}})", ambito,
                                  cadena(palabras_distintas(bytes)))};
}

// A search whose query is eight words of an eighth of `bytes` each.
Peticion buscar_palabras_largas(const std::string& ambito, std::size_t bytes) {
    std::string q;
    for (char c = 'a'; c < 'i'; ++c)
        q += std::string(bytes / 8 - 1, c) + " ";
    return {"buscar",
            fmt::format(R"({{"p":{{"ambito":"{}","consulta":"{}","modo":"lexica","lengua":"es"}}}})", ambito, q)};
}

// A notes text of about `bytes` bytes in the shape the front end writes, naming the document of fingerprint `huella`.
std::string notas(std::size_t bytes, const std::string& huella) {
    std::string texto = R"({"type":"AnnotationCollection","first":{"items":[)";
    for (std::size_t i = 0; texto.size() < bytes; ++i)
        texto += fmt::format(
            R"({}{{"id":"n{}","body":{{"value":"Nota «{}»: \"sí\"\n"}},"target":{{"source":"qorv:sha256-{}"}}}})",
            i == 0 ? "" : ",", i, i, huella);
    return texto + "]}}";
}

// A JSON string holding `texto`, escaped.
std::string cadena_escapada(const std::string& texto) {
    return base::compact_json(Json(texto));
}

// A byte array of about `bytes` bytes of text: the bytes of a document made from the sample with a unit of
// enough letters, whose elements are mostly "0," and "97,".
std::string bytes_de_documento(Mundo& m, std::size_t bytes) {
    const std::string ruta = m.tmp.file(fmt::format("importado-{}.qorv", bytes));
    testkit::make_db(ruta,
                     std::string(testkit::kSchema50) + std::string(testkit::kSample50) +
                         fmt::format("UPDATE units SET text = printf('%.*c', {}, 'a') WHERE ord = 1;", bytes / 4));
    auto leido = base::read_file_bounded(ruta, std::size_t{1} << 30);
    std::string texto = "[";
    for (char b : leido.value_or(std::string())) {
        texto += std::to_string(static_cast<unsigned char>(b));
        texto += ',';
    }
    texto.back() = ']';
    return texto;
}

const std::vector<FilaMemoria>& filas_de_memoria() {
    static const std::vector<FilaMemoria> tabla = {
        {"juzgar: a passage of distinct words",
         [](Mundo&, std::size_t n) { return juzgar("Las lenguas romances vienen del latín", palabras_distintas(n)); }},
        {"juzgar: a claim of distinct words",
         [](Mundo&, std::size_t n) { return juzgar(palabras_distintas(n), "Las lenguas romances vienen del latín"); }},
        {"juzgar: eight at once",
         [](Mundo&, std::size_t n) { return juzgar("Las lenguas del latín", palabras_distintas(n / 8), 8); }},
        {"buscar: one document, a query of distinct words",
         [](Mundo& m, std::size_t n) { return buscar(m.documentos[0], n); }},
        {"buscar: the library, a query of distinct words",
         [](Mundo&, std::size_t n) { return buscar("biblioteca", n); }},
        {"buscar: one document, a query of eight long words",
         [](Mundo& m, std::size_t n) { return buscar_palabras_largas(m.documentos[0], n); }},
        {"buscar: the library, a query of eight long words",
         [](Mundo&, std::size_t n) { return buscar_palabras_largas("biblioteca", n); }, false, 4.5,
         "SQLite's word index keeps, for each open document, a buffer of up to twice the longest word it was "
         "asked for: those of the documents searched first stand while the next ones are searched, and stay "
         "(up to the request's size over four documents)",
         1.0},
        {"generar: a prompt of short lines (test engine)",
         [](Mundo&, std::size_t n) {
             return Peticion{"generar",
                             fmt::format(R"({{"prompt":"{}","o":{{"motor":"prueba"}},"canal":"__CHANNEL__:1"}})", [&] {
                                 std::string s;
                                 s.reserve(n);
                                 while (s.size() + 2 < n)
                                     s += "a\\n";
                                 return s;
                             }())};
         }},
        {"medida: a long detail",
         [](Mundo&, std::size_t n) {
             return Peticion{"medida",
                             fmt::format(R"({{"nombre":"x","ms":1,"detalle":{}}})", cadena(palabras_distintas(n)))};
         }},
        {"guardar_anotaciones: notes of several MiB",
         [](Mundo& m, std::size_t n) {
             const std::string json = cadena_escapada(notas(n, m.sin_fichero));
             return Peticion{"guardar_anotaciones", fmt::format(R"({{"id":"{}","json":{}}})", m.sin_fichero, json)};
         },
         false, 12.0,
         "whose document the notes name is read from their parsed value before they are written, a node per member "
         "of every note: several times the text, freed before the answer"},
        {"leer_anotaciones: a notes file of several MiB",
         [](Mundo& m, std::size_t n) {
             testkit::write_file(fmt::format("{}/ficheros/{}.qorva.json", m.datos(), m.sin_fichero), notas(n, m.sin_fichero));
             Peticion p{"leer_anotaciones", fmt::format(R"({{"id":"{}"}})", m.sin_fichero)};
             p.bytes = n;
             return p;
         },
         false, 12.0,
         "whose notes the file holds is read from its parsed value, a node per member of every note: several "
         "times the text, freed before the answer"},
        {"importar_bytes: a document's bytes",
         [](Mundo& m, std::size_t n) {
             return Peticion{"importar_bytes",
                             fmt::format(R"({{"nombre":"grande.qorv","datos":{}}})", bytes_de_documento(m, n))};
         }},
        {"escribir_fichero: bytes to a chosen path",
         [](Mundo& m, std::size_t n) {
             const std::string ruta = m.tmp.file(fmt::format("elegido-{}.bin", n));
             vasmir::tomar(m.estado->rutas_guardar, "rutas_guardar")->insert(ruta);
             std::string datos = "[";
             for (std::size_t i = 0; datos.size() < n; ++i)
                 datos += std::to_string(i % 256) + ",";
             datos.back() = ']';
             return Peticion{"escribir_fichero", fmt::format(R"({{"ruta":"{}","datos":{}}})", ruta, datos)};
         }},
        {"guardar_coleccion: a long name and many entries",
         [](Mundo&, std::size_t n) {
             // Half the text in entries: a list of ids is estimated at more than twice its text and refused.
             std::string items = "[";
             for (std::size_t i = 0; items.size() < n / 2; ++i)
                 items += fmt::format("{}\"{:064x}\"", i == 0 ? "" : ",", i);
             return Peticion{"guardar_coleccion", fmt::format(R"({{"c":{{"id":"c1","nombre":{},"items":{}]}}}})",
                                                              cadena(palabras_distintas(n / 2)), items)};
         },
         false, 5.0,
         "the file is written from a JSON tree of every collection, about twice the entries' text, beside the "
         "collection itself, which the library keeps (one and a half times the text)",
         1.5},
        {"refused body: a string that ends in a bad byte",
         [](Mundo&, std::size_t n) { return juzgar("Las lenguas", palabras_distintas(n) + "\xff"); }, true},
        {"refused body: a string left open",
         [](Mundo&, std::size_t n) {
             return Peticion{"juzgar", R"({"afirmacion":"Las lenguas","pasaje":")" + palabras_distintas(n)};
         },
         true},
        {"refused body: a byte array with a value past 255",
         [](Mundo&, std::size_t n) {
             std::string datos = "[";
             while (datos.size() < n)
                 datos += "97,";
             return Peticion{"importar_bytes", R"({"nombre":"x.qorv","datos":)" + datos + "256]}"};
         },
         true},
        {"library file at start-up",
         [](Mundo& m, std::size_t n) {
             const std::string xdg = m.tmp.file(fmt::format("arranque-{}", n));
             const std::string datos = xdg + "/com.brannoch.vasmir";
             std::filesystem::create_directories(datos);
             std::vector<vasmir::Entrada> entradas;
             std::vector<vasmir::Coleccion> colecciones;
             // Entries are added in batches sized by the text per entry so far (a first batch of 256 to tell
             // it), so that the files are written a few times rather than once per few entries.
             std::string texto_entradas, texto_colecciones;
             while (texto_entradas.size() + texto_colecciones.size() < n) {
                 const std::size_t hechos = texto_entradas.size() + texto_colecciones.size();
                 const std::size_t lote =
                     entradas.empty() ? 256 : (n - hechos) / (hechos / entradas.size()) + 1;
                 for (std::size_t k = 0; k < lote; ++k) {
                     const std::size_t i = entradas.size();
                     entradas.push_back(Entorno::entrada(i + 10));
                     colecciones.push_back(vasmir::Coleccion{fmt::format("c{}", i), fmt::format("Colección {}", i),
                                                             {entradas.back().id}});
                 }
                 texto_entradas = vasmir::texto_biblioteca(entradas);
                 texto_colecciones = vasmir::texto_colecciones(colecciones);
             }
             testkit::write_file(datos + "/biblioteca.json", texto_entradas);
             testkit::write_file(datos + "/colecciones.json", texto_colecciones);
             Peticion p;
             p.bytes = texto_entradas.size() + texto_colecciones.size();
             p.leer = [xdg, cuantas = entradas.size()] {
                 ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
                 auto estado = vasmir::preparar_estado(vasmir::Arranque{});
                 if (!estado)
                     return "error " + estado.error();
                 const std::size_t leidas = vasmir::tomar((*estado)->biblioteca, "biblioteca")->entradas.size();
                 // What stays is the library; what reading it took besides is measured once it is dropped.
                 estado->reset();
                 ::malloc_trim(0);
                 return leidas == cuantas ? std::string("ok") : fmt::format("error {} entries read", leidas);
             };
             return p;
         },
         false, 4.5,
         "the library's entries in memory take about three and a half times their text (fourteen texts and "
         "a list each)"},
    };
    return tabla;
}

// Runs a request and waits for its every answer: whether all succeeded, and the first answer's length and start.
std::tuple<bool, std::size_t, std::string> correr_peticion(Mundo& m, Peticion p) {
    if (p.leer) {
        const std::string r = p.leer();
        return {r.starts_with("ok"), r.size(), base::clipped(r, 300)};
    }
    std::vector<std::shared_ptr<SalidaContada>> salidas;
    std::vector<std::future<void>> soltadas;
    for (std::size_t i = 0; i < p.copias; ++i) {
        auto [salida, soltada] = salida_con_suelta<SalidaContada>();
        salidas.push_back(std::move(salida));
        soltadas.push_back(std::move(soltada));
        std::string cuerpo = i + 1 == p.copias ? std::move(p.cuerpo) : p.cuerpo;
        vasmir::despachar_comando(*m.pool, p.orden, vasmir::Argumentos::de_json(std::move(cuerpo)), salidas.back());
    }
    std::tuple<bool, std::size_t, std::string> primera;
    bool todas = true;
    for (std::size_t i = 0; i < salidas.size(); ++i) {
        auto r = salidas[i]->respuesta();
        todas = todas && std::get<0>(r);
        if (i == 0)
            primera = r;
        if (!esperar_suelta(salidas[i], soltadas[i], p.orden))
            std::exit(3);
    }
    std::get<0>(primera) = todas;
    return primera;
}

// The row's process: prints "memoria {bytes} {peak} {retained} {answer bytes} {ok|error} {answer's start}", the
// peak -1 where it cannot be measured.
int correr_fila_de_memoria(std::size_t indice) {
    vasmir::ajustar_asignador();
    const FilaMemoria& f = filas_de_memoria().at(indice);
    Mundo mundo;
    correr_peticion(mundo, f.hacer(mundo, kBytesEnsayo));
    ::malloc_trim(0);
    const std::int64_t antes = estado_proceso("VmRSS:");
    Peticion p = f.hacer(mundo, kBytesMemoria);
    const std::size_t bytes = p.bytes != 0 ? p.bytes : p.cuerpo.size() * p.copias;
    ::malloc_trim(0);  // what making the request took, but the request itself
    const std::int64_t con_peticion = estado_proceso("VmRSS:");
    const bool con_pico = reiniciar_pico();
    const auto [exito, largo, inicio] = correr_peticion(mundo, std::move(p));
    const std::int64_t pico = con_pico ? estado_proceso("VmHWM:") - con_peticion : -1;
    const std::int64_t despues = estado_proceso("VmRSS:");
    std::printf("memoria %zu %lld %lld %zu %s %s\n", bytes, static_cast<long long>(pico),
                static_cast<long long>(despues - antes), largo, exito ? "ok" : "error", inicio.c_str());
    std::fflush(stdout);
    return 0;
}

// This program's own path, for starting it again.
std::string este_programa() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

class Memoria : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Memoria, PeakAtMostFourTimesTheRequestAndGivenBackAfterIt) {
    const FilaMemoria& f = filas_de_memoria()[GetParam()];
    const std::string orden = fmt::format("'{}' --fila-de-memoria={}", este_programa(), GetParam());
    std::FILE* hijo = ::popen(orden.c_str(), "r");
    ASSERT_NE(hijo, nullptr);
    std::string salida;
    char trozo[4096];
    while (std::fgets(trozo, sizeof trozo, hijo) != nullptr)
        salida += trozo;
    const int estado = ::pclose(hijo);
    ASSERT_EQ(estado, 0) << salida;
    const auto linea = salida.find("memoria ");
    ASSERT_NE(linea, std::string::npos) << salida;
    unsigned long long bytes = 0, largo = 0;
    long long pico = 0, retenido = 0;
    char clase[8] = {};
    int leidos =
        std::sscanf(salida.c_str() + linea, "memoria %llu %lld %lld %llu %7s", &bytes, &pico, &retenido, &largo, clase);
    ASSERT_EQ(leidos, 5) << salida;
    const double razon = static_cast<double>(pico) / static_cast<double>(bytes);
    std::printf("%-52s %6.1f MiB  peak %7.1f MiB x%5.2f (limit x%.1f)  kept %6.1f MiB  answer %llu B\n",
                f.nombre.c_str(), static_cast<double>(bytes) / (1 << 20), static_cast<double>(pico) / (1 << 20), razon,
                f.limite, static_cast<double>(retenido) / (1 << 20), largo);
    EXPECT_EQ(std::string(clase), f.falla ? "error" : "ok") << salida;
    if (pico < 0) {
        std::printf("  (this system does not let a process reset its peak: only what is kept is checked)\n");
    } else {
        EXPECT_LE(razon, f.limite) << f.nombre << ": the peak passed " << f.limite << " times the request"
                                   << (f.razon.empty() ? "" : " (its limit: " + f.razon + ")");
    }
    EXPECT_LE(retenido, retenido_permitido(bytes) + static_cast<std::int64_t>(f.queda * static_cast<double>(bytes)))
        << f.nombre << ": memory kept after the answer";
    if (f.falla) {
        EXPECT_LE(largo, kMaxError) << f.nombre << ": the error quotes too much of the request";
    }
}

std::string nombre_de_fila_de_memoria(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string s;
    for (char ch : filas_de_memoria()[info.param].nombre)
        s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Tabla, Memoria, ::testing::Range<std::size_t>(0, filas_de_memoria().size()),
                         nombre_de_fila_de_memoria);
}  // namespace crecimiento

// A memory row's own process runs its request and leaves; otherwise the tests run.
int main(int argc, char** argv) {
    constexpr std::string_view kFila = "--fila-de-memoria=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(kFila)) {
        crecimiento::g_devolver = true;
        return crecimiento::correr_fila_de_memoria(
            static_cast<std::size_t>(std::strtoull(argv[1] + kFila.size(), nullptr, 10)));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
