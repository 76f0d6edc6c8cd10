// Shared test fixtures: documents from the writer and a private data folder per test.
#include "fixtures.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qorv/infer/catalog.hpp"
#include "qorv/infer/manager.hpp"
#include "qorv/infer/testkit.hpp"

#include "base/sha256.hpp"
#include "base/test_control.hpp"
#include "qorv/writer.hpp"
#include "vasmir/biblioteca.hpp"

namespace pruebas {

namespace {

// VmHWM of this process, in bytes.
long long pico_residente() {
    // `VmHWM` is reported in kB. `stoll` skips the leading spaces and stops at " kB", so "VmHWM:
    // 2048 kB" gives 2048 × 1024 = 2097152 bytes. The result is 0 when the line is absent.
    std::ifstream estado("/proc/self/status");
    for (std::string linea; std::getline(estado, linea);)
        if (linea.starts_with("VmHWM:"))
            return std::stoll(linea.substr(6)) * 1024;
    return 0;
}

}  // namespace

// On Linux, writing "5" to `clear_refs` resets the process's peak resident size, so the peak read
// next starts from the current resident size.
PicoMemoria::PicoMemoria() {
    std::ofstream("/proc/self/clear_refs") << "5";
    antes_ = pico_residente();
}

// Growth of the peak resident size since construction, in bytes.
long long PicoMemoria::crecimiento() const {
    return pico_residente() - antes_;
}

// The step runs in a forked child so its memory peak does not mix with the test process's own. The
// child sends one `long long` through the pipe, or -1 when the error file cannot be opened, the
// step returns false or the step throws. The parent gives `nullopt` for -1, a failed fork or a
// short read.
std::optional<long long> crecimiento_en_hijo(const std::function<bool()>& paso, const std::string& errores) {
    int extremos[2];
    if (::pipe(extremos) != 0)
        return std::nullopt;
    const pid_t hijo = ::fork();
    if (hijo == 0) {
        // The child never returns into the test.
        long long crecimiento = -1;
        // The child's stderr goes to the `errores` file so the step's messages can be checked
        // afterwards. `O_TRUNC` drops text left from an earlier run.
        const int salida = ::open(errores.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (salida >= 0 && ::dup2(salida, STDERR_FILENO) >= 0) {
            ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
            const PicoMemoria pico;
            try {
                if (paso())
                    crecimiento = pico.crecimiento();
            } catch (...) {
            }
        }
        (void)!::write(extremos[1], &crecimiento, sizeof crecimiento);
        // `_Exit` skips exit handlers and the copied test framework state, so the child leaves no
        // output or teardown behind.
        std::_Exit(0);
    }
    ::close(extremos[1]);
    // The parent closes its write end first, so a read sees end-of-file if the child dies before
    // writing.
    long long crecimiento = -1;
    if (hijo < 0 || ::read(extremos[0], &crecimiento, sizeof crecimiento) != sizeof crecimiento)
        crecimiento = -1;
    ::close(extremos[0]);
    if (hijo > 0)
        ::waitpid(hijo, nullptr, 0);
    if (crecimiento < 0)
        return std::nullopt;
    return crecimiento;
}

// Builds an annotation collection with one commenting note per text. Ids are numbered from zero,
// padded to 12 digits: i = 3 gives `urn:uuid:00000000-0000-4000-8000-000000000003`. An empty
// digest targets the bare `qorv:` source.
std::string notas_de(const std::vector<std::string>& notas, const std::string& source_sha256) {
    base::Json items = base::Json::array();
    for (std::size_t i = 0; i < notas.size(); ++i) {
        items.push_back({{"id", fmt::format("urn:uuid:00000000-0000-4000-8000-{:012}", i)},
                         {"type", "Annotation"},
                         {"motivation", "commenting"},
                         {"created", "2026-01-01T00:00:00.000Z"},
                         {"body", {{"type", "TextualBody"}, {"value", notas[i]}, {"format", "text/plain"}}},
                         {"target",
                          {{"source", source_sha256.empty() ? "qorv:" : "qorv:sha256-" + source_sha256},
                           {"selector", base::Json::array({{{"type", "QorvAnchorSelector"}, {"value", "qorv:x"}}})}}},
                         {"qorv:unit", "u1"}});
    }
    const base::Json coleccion = {{"@context", "http://www.w3.org/ns/anno.jsonld"},
                                  {"type", "AnnotationCollection"},
                                  {"qorv_annotations", "1.0"},
                                  {"total", notas.size()},
                                  {"first", {{"type", "AnnotationPage"}, {"items", std::move(items)}}}};
    // The JSON is indented by 2 with a trailing newline.
    return coleccion.dump(2) + "\n";
}

// Builds the document image in memory with units `u1` to `uN`, each anchored to page n. `EXPECT`
// is used instead of `ASSERT` because `ASSERT` cannot stand in a function returning a value. A
// failed finish yields an empty string after recording the failure.
std::string bytes_documento(const Doc& doc) {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w.has_value());
    qorv::Document d;
    d.id = doc.id;
    d.kind = "book";
    d.metadata = doc.metadata;
    d.source_sha256 = doc.source_sha256;
    d.mime = "application/pdf";
    d.unit_count = doc.unidades;
    d.created = "2026-01-01T00:00:00Z";
    d.updated = "2026-01-01T00:00:00Z";
    d.title = doc.title;
    d.authors = doc.authors;
    d.year = doc.year;
    EXPECT_TRUE(w->set_document(d).has_value());
    for (std::int64_t i = 1; i <= doc.unidades; ++i) {
        qorv::Unit u;
        u.id = "u" + std::to_string(i);
        u.document = doc.id;
        u.ord = i;
        u.anchor = base::Json::object({{"type", "page"}, {"n", i}});
        u.text = "texto de la unidad " + std::to_string(i);
        u.reader = "ocr";
        // Only unit 1 gets the thumbnail blob, `miniatura_bytes` copies of the byte `\x89`,
        // attached as `image` or `thumbnail` according to the flag.
        if (i == 1 && doc.miniatura_tipo) {
            auto ref = w->add_blob("mini", *doc.miniatura_tipo, std::string(doc.miniatura_bytes, '\x89'));
            EXPECT_TRUE(ref.has_value());
            (doc.miniatura_en_image ? u.image : u.thumbnail) = *ref;
        }
        EXPECT_TRUE(w->add_unit(u).has_value());
    }
    // Each listed model adds a space named "p" with that model.
    for (const std::string& modelo : doc.espacios) {
        EXPECT_TRUE(w->put_space(qorv::Space::make("p", modelo, 4)).has_value());
    }
    // The padding blob is added only when padding bytes are given.
    if (!doc.relleno.empty()) {
        EXPECT_TRUE(w->add_blob("relleno", "application/octet-stream", doc.relleno).has_value());
    }
    auto image = w->finish();
    EXPECT_TRUE(image.has_value());
    return image.value_or(std::string());
}

// Each triple is a key, a MIME type and the data, added in order to a document "d" with no units.
std::string imagen_con_blobs(const std::vector<std::array<std::string, 3>>& blobs) {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(w->set_document(testkit::document_record("d", std::string(64, 'a'))).has_value());
    for (const auto& [clave, mime, datos] : blobs)
        EXPECT_TRUE(w->add_blob(clave, mime, datos).has_value());
    auto bytes = w->finish();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
}

// `ASSERT` returns from this void function at the first failure, so nothing is saved then. The
// single unit has one fragment sharing its anchor, whose printed page is null.
void escribir_documento_valido(const std::string& ruta, const std::string& doc, const std::string& titulo,
                               const std::string& pasaje) {
    auto w = qorv::Writer::create();
    ASSERT_TRUE(w.has_value());
    auto d =
        testkit::document_record(doc, std::string(64, 'b'), base::Json::object({{"type", "book"}, {"title", titulo}}));
    d.unit_count = 1;
    ASSERT_TRUE(w->set_document(d).has_value());
    qorv::Unit u;
    u.id = "u1";
    u.document = doc;
    u.ord = 1;
    u.anchor = base::Json::object({{"type", "page"}, {"physical", 1}, {"printed", nullptr}});
    u.text = "unidad";
    u.reader = "ocr";
    ASSERT_TRUE(w->add_unit(u).has_value());
    qorv::Fragment f;
    f.n = 1;
    f.id = "f1";
    f.document = doc;
    f.unit = "u1";
    f.ord = 1;
    f.text = pasaje;
    f.anchor = u.anchor;
    ASSERT_TRUE(w->add_fragment(f).has_value());
    ASSERT_TRUE(w->save(ruta).has_value());
}

// Returns the SHA-256 hex digest of the exact bytes written, for tests that need the file's
// digest.
std::string escribir_documento(const std::string& ruta, const Doc& doc) {
    const std::string bytes = bytes_documento(doc);
    testkit::write_file(ruta, bytes);
    return base::sha256_hex(bytes);
}

// The temporary folder member is built before this body runs, so each test gets its own data home.
// The bus address points at a socket that does not exist, and `QORV_MEDIR` is cleared.
ConDatos::ConDatos() {
    ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.file("no-bus")).c_str(), 1);
    ::unsetenv("QORV_MEDIR");
}

// A failed start-up records a non-fatal failure carrying its message and returns null, so callers
// follow with `ASSERT_TRUE`.
std::unique_ptr<vasmir::Estado> ConDatos::arrancar(std::vector<std::string> argumentos) {
    vasmir::Arranque a;
    a.argumentos = std::move(argumentos);
    auto estado = vasmir::preparar_estado(a);
    EXPECT_TRUE(estado.has_value()) << estado.error();
    return estado ? std::move(*estado) : nullptr;
}

// Must match the folder start-up derives from the `XDG_DATA_HOME` set in the constructor.
std::string ConDatos::datos() const {
    return tmp.file("xdg") + "/com.brannoch.vasmir";
}

std::string ConDatos::en_datos(const std::string& nombre) const {
    return datos() + "/" + nombre;
}

// The sink captures `this`, so the `SalidaGenerada` must outlive every call to it. Chunks are kept
// in arrival order, and `juntos` joins them.
vasmir::SumideroTrozo SalidaGenerada::sumidero() {
    return [this](std::string_view t) { trozos.emplace_back(t); };
}

std::string SalidaGenerada::juntos() const {
    std::string t;
    for (const auto& trozo : trozos)
        t += trozo;
    return t;
}

// Default Gemini settings with a 400 ms limit.
vasmir::AjustesGemini ajustes_gemini_cortos() {
    vasmir::AjustesGemini a;
    a.limite = std::chrono::milliseconds(400);
    return a;
}

// Builds one catalogue entry per model, with size and digest read from the real file, listed for
// this platform only. `space_version` is written only when set. Recommended ids are grouped by
// platform, then kind, in list order, and with none recommended `recommendations` stays an empty
// object.
std::string catalogo_prueba(const std::vector<ModeloPrueba>& modelos) {
    base::Json lista = base::Json::array();
    const std::string plataforma(qorv::infer::platform_name(qorv::infer::kThisPlatform));
    for (const ModeloPrueba& m : modelos) {
        const std::string bytes = testkit::read_file(m.fichero);
        base::Json fichero = {{"role", "model"},
                              {"path", "model.gguf"},
                              {"url", "https://example.invalid/" + m.id + "/model.gguf"},
                              {"bytes", bytes.size()},
                              {"sha256", base::sha256_hex(bytes)}};
        base::Json e = {{"id", m.id},
                        {"name", m.id},
                        {"family", "f"},
                        {"kind", m.tipo},
                        {"kinds", {m.tipo}},
                        {"engine", "llama.cpp"},
                        {"format", "gguf"},
                        {"license", "Apache-2.0"},
                        {"source", "https://example.invalid"},
                        {"revision", "r"},
                        {"bytes", bytes.size()},
                        {"files", base::Json::array({fichero})},
                        {"modalities", {"text"}},
                        {"platforms", {plataforma}},
                        {"min_memory_mb", 1},
                        {"published", true}};
        if (m.space_version)
            e["space_version"] = *m.space_version;
        lista.push_back(e);
    }
    base::Json raiz = {{"qorv_models", 1}, {"updated", "test"}, {"models", lista}};
    base::Json recomendados = base::Json::object();
    for (const ModeloPrueba& m : modelos)
        if (m.recomendado)
            recomendados[plataforma][m.tipo].push_back(m.id);
    raiz["recommendations"] = recomendados;
    return raiz.dump();
}

// Copies the model file to `<raiz>/<id>/model.gguf` and writes its digest and a newline to the
// manager's marker path beside it.
void instalar_modelo(const std::string& raiz, const ModeloPrueba& modelo) {
    const std::string bytes = testkit::read_file(modelo.fichero);
    const std::string ruta = raiz + "/" + modelo.id + "/model.gguf";
    std::filesystem::create_directories(raiz + "/" + modelo.id);
    testkit::write_file(ruta, bytes);
    testkit::write_file(qorv::infer::ModelManager::marker_path(ruta), base::sha256_hex(bytes) + "\n");
}

// Every model goes into the catalogue, but only those whose id is listed in `instalados` are
// copied under `datos/modelos`. Ids found only in `instalados` are ignored.
void usar_modelos(vasmir::Estado& estado, const std::vector<ModeloPrueba>& modelos,
                  const std::vector<std::string>& instalados) {
    estado.opciones_modelos.catalog_text = catalogo_prueba(modelos);
    for (const ModeloPrueba& m : modelos)
        if (std::find(instalados.begin(), instalados.end(), m.id) != instalados.end())
            instalar_modelo(estado.datos + "/modelos", m);
}

namespace {

// A generated model in this program's model folder, made on first use.
std::string modelo_generado(const std::string& nombre, const qorv::infer::testkit::ModelSpec& spec) {
    // The static folder lives for the whole test process, so each generated model is built once,
    // and later calls reuse the file.
    static const testkit::TempDir carpeta;
    const std::string ruta = carpeta.file(nombre + ".gguf");
    if (!std::filesystem::exists(ruta))
        qorv::infer::testkit::make_model(spec, ruta);
    return ruta;
}

}  // namespace

std::string modelo_vectores_prueba() {
    return modelo_generado("gemma-embedding", qorv::infer::testkit::tiny_gemma_embedding());
}

std::string modelo_lenguaje_prueba() {
    return modelo_generado("tiny-llama", qorv::infer::testkit::tiny_llama());
}

namespace {
// Runs `orden` in a child whose test-control hook is `gancho`, set before it starts; whether the child stopped
// there (exit 0), as the hook does when it has seen what it waits for.
bool detenido_con(base::test_control::Hook gancho, const std::function<void()>& orden) {
    // The hook is set in the child before `orden` runs. Exit code 3 means `orden` returned without
    // being stopped, and an escaping exception also ends in an abnormal exit. Both give false, as
    // does a failed fork or wait.
    const pid_t hijo = ::fork();
    if (hijo == 0) {
        base::test_control::set(std::move(gancho));
        orden();
        std::_Exit(3);
    }
    int estado_hijo = 0;
    if (hijo < 0 || ::waitpid(hijo, &estado_hijo, 0) != hijo)
        return false;
    return WIFEXITED(estado_hijo) && WEXITSTATUS(estado_hijo) == 0;
}
}  // namespace

// The hook exits the child with code 0 at the step point whose name equals `paso`. At every other
// point it returns 0.
bool detenido_en(const std::string& paso, const std::function<void()>& orden) {
    return detenido_con(
        [paso](base::test_control::Point punto, std::string_view p) {
            if (punto == base::test_control::Point::step && p == paso)
                std::_Exit(0);
            return 0;
        },
        orden);
}

// The counter sits behind a `shared_ptr` so every copy of the hook advances the same count. With n
// = 3, the child stops at the third point that is not a folder flush.
bool detenido_en_punto(std::size_t n, const std::function<void()>& orden) {
    auto vistos = std::make_shared<std::size_t>(0);
    return detenido_con(
        [vistos, n](base::test_control::Point punto, std::string_view) {
            // Not the flush of a folder, a point for making it fail: the points counted stay those they were.
            if (punto != base::test_control::Point::folder_flush && ++*vistos == n)
                std::_Exit(0);
            return 0;
        },
        orden);
}

// Sorting makes the result independent of the order in which the directory is listed.
std::vector<std::string> nombres(const std::string& carpeta) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(carpeta))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

::testing::AssertionResult lleno_en(const std::string& error, const std::string& carpeta) {
    // The message must be "No hay espacio suficiente en <carpeta> (<digits> bytes disponibles):
    // …(os error 28)". The length check rejects an empty number, and the digit check rejects
    // anything else between the two parts.
    const std::string inicio = "No hay espacio suficiente en " + carpeta + " (";
    const std::string fin = " bytes disponibles): No space left on device (os error 28)";
    if (!error.starts_with(inicio) || !error.ends_with(fin) || error.size() == inicio.size() + fin.size())
        return ::testing::AssertionFailure() << error;
    const std::string numero = error.substr(inicio.size(), error.size() - inicio.size() - fin.size());
    if (numero.find_first_not_of("0123456789") != std::string::npos)
        return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
}

// Gives the call's error if it failed outright. Otherwise the compact JSON must be a one-element
// array whose object has `ok` false, and its `error` text is returned. In every other case the
// result is empty.
std::string fallo_de(const vasmir::Resultado& r) {
    if (!r)
        return r.error();
    const base::Json j = base::Json::parse(r->compacto());
    if (j.is_array() && j.size() == 1 && j[0].is_object() && !j[0]["ok"].get<bool>())
        return j[0]["error"].get<std::string>();
    return {};
}

// Installs a hook on folder flushes that gives `EMFILE` only when the flushed path equals
// `destino`, and 0 for every other folder.
void sin_carpeta_tras_colocar(const std::string& destino) {
    base::test_control::set_at(base::test_control::Point::folder_flush,
                               [destino](std::string_view colocado) { return colocado == destino ? EMFILE : 0; });
}

}  // namespace pruebas
