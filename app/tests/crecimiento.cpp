// The growth table: every surface that reads outside text or files, fed an input of n and of 4n elements
// through its real entry point. A row fails when 4n costs more than 8 times n, in time or in peak memory, in
// two measurements running: linear is about 4x, quadratic 16x. Peak memory is counted by this program's own
// operator new; time is the process's CPU time, the best of three runs, n and 4n interleaved.
#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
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

}  // namespace crecimiento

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

// Past this ratio of 4n over n a measurement counts against its row (linear is about 4, quadratic 16).
constexpr double kRazonMaxima = 8.0;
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

// One measurement of a row: three runs at n and three at 4n, interleaved.
struct Medida {
    Coste n, n4;
    double razon_tiempo() const { return n4.segundos / n.segundos; }
    double razon_memoria() const {
        return static_cast<double>(std::max(n4.memoria, kPisoMemoria)) /
               static_cast<double>(std::max(n.memoria, kPisoMemoria));
    }
};

Medida medir(Corrida& a, Corrida& b) {
    Medida m;
    for (int i = 0; i < 3; ++i) {
        medir_una(a, m.n);
        medir_una(b, m.n4);
    }
    return m;
}

std::string linea(const Fila& f, const Medida& m) {
    return fmt::format("{:<44} n={:<7} {:8.2f} ms {:8.2f} ms  x{:5.2f}   {:8.0f} KiB {:8.0f} KiB  x{:5.2f}", f.nombre,
                       f.n, 1e3 * m.n.segundos, 1e3 * m.n4.segundos, m.razon_tiempo(),
                       static_cast<double>(m.n.memoria) / 1024, static_cast<double>(m.n4.memoria) / 1024,
                       m.razon_memoria());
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
        // per large block), so that a 4n run does not pay page faults an n run, served from what was freed, does
        // not: the table compares what the code does, not how often the system hands out zeroed pages.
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

// Runs a command through the dispatcher and waits for its answer, which must be a success.
Corrida orden(const std::string& nombre, std::string texto) {
    auto argumentos = std::make_shared<std::string>();
    Corrida c;
    c.preparar = [argumentos, texto] { *argumentos = texto; };
    c.correr = [argumentos, nombre] {
        auto salida = std::make_shared<pruebas::SalidaGrabada>();
        vasmir::despachar_comando(*entorno().pool, nombre, vasmir::Argumentos::de_json(std::move(*argumentos)), salida);
        const std::string r = salida->respuesta();
        if (!r.starts_with("ok "))
            ADD_FAILURE() << nombre << " answered " << base::clipped(r, 300);
        // The pool lets go of the call after it answers: waited for, so that what the call held is not freed
        // during the next run (which would hide that run's own peak).
        for (int i = 0; salida.use_count() > 1 && i < 10000; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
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
    std::string texto = R"({"type":"AnnotationCollection","items":[)";
    for (std::size_t i = 0; texto.size() < bytes; ++i)
        texto += fmt::format(R"({}{{"id":"n{}","body":{{"value":"Nota «{}»: \"sí\"\n"}}}})", i == 0 ? "" : ",", i, i);
    texto += "]}";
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
    c.preparar = [xdg, estado] {
        if (*estado)
            return;
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        auto e = vasmir::preparar_estado(vasmir::Arranque{});
        ASSERT_TRUE(e) << e.error();
        *estado = std::move(*e);
    };
    c.correr = [estado, n] {
        const vasmir::PeticionBusqueda peticion{"biblioteca", "lenguas", "lexica", std::nullopt, "es"};
        auto r = vasmir::buscar_bloqueante(**estado, peticion);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->json()["avisos"].size(), n);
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
constexpr std::size_t kNotas = 1 << 20;

const std::vector<Fila>& filas() {
    static const std::vector<Fila> tabla = {
        {"metadata keys", 10000, [](std::size_t n) { return metadatos(n, false); }},
        {"metadata keys of one std::hash", kClavesQueChocan / 4, [](std::size_t n) { return metadatos(n, true); }},
        {"legacy procedencia keys", 5000, procedencia},
        {"CSL items of one key, BibTeX", 4000, [](std::size_t n) { return items_de_una_clave(n, true); }},
        {"CSL items of one key, CSL-JSON", 2000, [](std::size_t n) { return items_de_una_clave(n, false); }},
        {"CSL item of n members, BibTeX", 20000, [](std::size_t n) { return item_de_n_miembros(n, true); }},
        {"CSL item of n members, CSL-JSON", 20000, [](std::size_t n) { return item_de_n_miembros(n, false); }},
        {"body: scalar members", 4000, [](std::size_t n) { return miembros(n, "0", 320); }},
        {"body: object members", 8000, [](std::size_t n) { return miembros(n, "{}", 480); }},
        {"body: array of empty arrays and objects", 20000, listas_de_vacios},
        {"body: values nested 16 deep", 800, anidados},
        {"notes file (bytes)", kNotas, [](std::size_t n) { return anotaciones(n, n == kNotas ? 1 : 2); }},
        {"library: entries and collections", 4000, [](std::size_t n) { return biblioteca(n, false); }},
        {"library: one collection of n entries", 4000, [](std::size_t n) { return biblioteca(n, true); }},
        {"search: library of n entries without files", 4000, buscar_en_biblioteca},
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
    Medida m = medir(a, b);
    std::printf("%s\n", linea(f, m).c_str());
    if (m.razon_tiempo() > kRazonMaxima || m.razon_memoria() > kRazonMaxima) {
        // A loaded machine can slow one size down; a second measurement decides.
        const Medida otra = medir(a, b);
        std::printf("%s (again)\n", linea(f, otra).c_str());
        EXPECT_FALSE(m.razon_tiempo() > kRazonMaxima && otra.razon_tiempo() > kRazonMaxima)
            << f.nombre << ": time grew " << m.razon_tiempo() << "x, then " << otra.razon_tiempo() << "x";
        EXPECT_FALSE(m.razon_memoria() > kRazonMaxima && otra.razon_memoria() > kRazonMaxima)
            << f.nombre << ": peak memory grew " << m.razon_memoria() << "x, then " << otra.razon_memoria() << "x";
    }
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

}  // namespace crecimiento
