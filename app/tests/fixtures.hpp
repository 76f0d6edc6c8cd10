// What the application tests share: a private data folder per test (XDG_DATA_HOME pointed at it, no session
// bus, no measurement), QORV documents made by the project's writer, and test catalogues of generated models.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/biblioteca.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/gemini.hpp"
#include "vasmir/opciones.hpp"
#include "vasmir/resultado.hpp"

namespace pruebas {

// A document to write: metadata, record fields, a first-unit thumbnail, spaces, and padding that makes its
// bytes (and so its id) differ from another's.
struct Doc {
    std::string id = "doc";
    base::Json metadata = base::Json::object({{"title", "Título"}});
    std::optional<std::string> title;
    std::optional<std::string> authors;
    std::optional<std::int64_t> year;
    std::int64_t unidades = 2;
    std::optional<std::string> miniatura_tipo;  // a thumbnail blob of this MIME type on unit 1
    std::size_t miniatura_bytes = 0;
    bool miniatura_en_image = false;                   // referenced from `image` instead of `thumbnail`
    std::vector<std::string> espacios;                 // models; each gives a space "{model}@4"
    std::string relleno;                               // bytes of an extra blob
    std::string source_sha256 = std::string(64, 'a');  // the fingerprint of its source, so of its notes
};

// A notes collection as the reader stores it, of the document whose source fingerprint is `source_sha256`
// (`Doc`'s own by default; "" for notes that name no document, which any document takes), one note per text.
std::string notas_de(const std::vector<std::string>& notas, const std::string& source_sha256 = std::string(64, 'a'));

// The bytes of a text, as the commands that take a file's bytes receive them.
inline std::vector<std::uint8_t> bytes(const std::string& texto) {
    return std::vector<std::uint8_t>(texto.begin(), texto.end());
}

// The finished file image of a document.
std::string bytes_documento(const Doc& doc);
// The image of a document holding the given blobs (key, MIME type, bytes).
std::string imagen_con_blobs(const std::vector<std::array<std::string, 3>>& blobs);
// Writes it to `ruta` and returns the file's SHA-256.
std::string escribir_documento(const std::string& ruta, const Doc& doc);
// Writes at `ruta`, through the writer, a document `doc` titled `titulo` that validates: one page and one
// passage of text `pasaje`, which a re-vectorisation may rewrite.
void escribir_documento_valido(const std::string& ruta, const std::string& doc, const std::string& titulo,
                               const std::string& pasaje);

// Each test gets its own data folder: XDG_DATA_HOME points into a fresh temporary folder, the session bus
// points nowhere (so the credential store answers at once that there is none) and measurement is off.
class ConDatos : public ::testing::Test {
protected:
    ConDatos();
    // Builds Estado with the given command line (the program path first).
    std::unique_ptr<vasmir::Estado> arrancar(std::vector<std::string> argumentos = {"vasmir"});
    // The data folder, and a path inside it.
    std::string datos() const;
    std::string en_datos(const std::string& nombre) const;

    testkit::TempDir tmp;
};

// The growth of this process's resident peak (VmHWM) over a step: made just before it, when the peak is set
// back to the memory in use (so an earlier test's peak hides nothing); `crecimiento` after it, in bytes.
class PicoMemoria {
public:
    PicoMemoria();
    long long crecimiento() const;

private:
    long long antes_;
};

// Runs `paso` in a child process whose standard error goes to the file `errores`, and gives the growth of the
// child's resident peak over it, in bytes (none when `paso` gave false or the child failed). The child's
// allocator gives every block of 1 MiB or more back when it is freed, as a fresh process does with large
// ones: what is measured is what the step holds at once, not what the allocator kept of earlier steps.
std::optional<long long> crecimiento_en_hijo(const std::function<bool()>& paso, const std::string& errores);

// What an answer call gave: the chunks its sink received, and its result.
struct SalidaGenerada {
    std::vector<std::string> trozos;
    tl::expected<std::string, std::string> resultado;

    // A sink that keeps each chunk.
    vasmir::SumideroTrozo sumidero();
    // The chunks joined.
    std::string juntos() const;
};

// A Gemini key as the fake servers expect it, and a short limit for the cases that wait on a silent server.
inline constexpr const char* kClaveGemini = "AIza-clave_de.prueba~1";
vasmir::AjustesGemini ajustes_gemini_cortos();

// A model of a test catalogue: one "model" file "model.gguf" with the bytes of `fichero`, registered with
// their real size and digest.
struct ModeloPrueba {
    std::string id;
    std::string tipo;     // "embed", "generate" or "judge"
    std::string fichero;  // the model file's path
    std::optional<std::string> space_version;
    bool recomendado = false;  // recommended for its kind on this platform
};

// The catalogue text of the models, for this platform, recommended in their order where marked.
std::string catalogo_prueba(const std::vector<ModeloPrueba>& modelos);
// Puts the model's file into the model cache at `raiz` with its marker, as a verified download leaves it.
void instalar_modelo(const std::string& raiz, const ModeloPrueba& modelo);
// Builds the state's model manager over a catalogue of the models (its `opciones_modelos`, before first use)
// and puts the files of those marked `instalados` in place under "{datos}/modelos".
void usar_modelos(vasmir::Estado& estado, const std::vector<ModeloPrueba>& modelos,
                  const std::vector<std::string>& instalados);
// Generated models, made once per test program: the 6-layer gemma-embedding model (64 wide) and the tiny
// llama.
std::string modelo_vectores_prueba();
std::string modelo_lenguaje_prueba();

// Runs `orden` in a child process that stops dead (no clean-up of any kind, as a crash would) right after a
// command reports the step `paso` (see base::test_control); true when the child got there.
bool detenido_en(const std::string& paso, const std::function<void()>& orden);

// The same at the `n`-th point of any kind the child passes (from 1: a durable write's temporary locked or
// its write about to start, a command's step; not the flush of a folder); false when the command ended before
// it got there.
bool detenido_en_punto(std::size_t n, const std::function<void()>& orden);

// Fixes the time re-vectorisations stamp on their spaces while it lives, so that two runs write the same bytes.
struct RelojFijo {
    explicit RelojFijo(std::string sello = "2026-03-04T05:06:07Z") {
        vasmir::ganchos::reloj = [sello] { return sello; };
    }
    ~RelojFijo() { vasmir::ganchos::reloj = nullptr; }
    RelojFijo(const RelojFijo&) = delete;
    RelojFijo& operator=(const RelojFijo&) = delete;
};

// Counts, while it lives, the callers that wait for another's embedding of their query (the query cache's
// hook), so that a test holds a slow embedding until the searches it expects are waiting for it.
class EsperasConsulta {
public:
    explicit EsperasConsulta(vasmir::Estado& estado) : estado_(estado) {
        vasmir::tomar(estado_.cache_clave, "cache_clave")->al_esperar = [this] {
            {
                std::lock_guard<std::mutex> c(m_);
                ++esperas_;
            }
            cambio_.notify_all();
        };
    }
    ~EsperasConsulta() { vasmir::tomar(estado_.cache_clave, "cache_clave")->al_esperar = nullptr; }
    EsperasConsulta(const EsperasConsulta&) = delete;
    EsperasConsulta& operator=(const EsperasConsulta&) = delete;

    // Waits until `n` callers have waited: a failure naming them when 20 seconds pass first.
    ::testing::AssertionResult esperar(std::size_t n) {
        std::unique_lock<std::mutex> c(m_);
        if (cambio_.wait_for(c, std::chrono::seconds(20), [&] { return esperas_ >= n; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "after 20 s, " << esperas_ << " of " << n
                                             << " searches were waiting for another's query embedding";
    }

private:
    vasmir::Estado& estado_;
    std::mutex m_;
    std::condition_variable cambio_;
    std::size_t esperas_ = 0;
};

// The names of the entries in a folder, sorted.
std::vector<std::string> nombres(const std::string& carpeta);

// Whether `error` says that `carpeta` is full, with some number of bytes free there: "No hay espacio suficiente
// en {carpeta} ({n} bytes disponibles): No space left on device (os error 28)". For a disk made full for one
// file only, where the room really free is whatever the test machine's disk has.
::testing::AssertionResult lleno_en(const std::string& error, const std::string& carpeta);

// What failed: the command's error, or the error of its only import row; empty when it went well.
std::string fallo_de(const vasmir::Resultado& r);

// Makes the flush of the folder fail right after the file `destino` of the program's is renamed into it, as a
// folder that can no longer be opened would (EMFILE), until the hook is removed.
void sin_carpeta_tras_colocar(const std::string& destino);

}  // namespace pruebas
