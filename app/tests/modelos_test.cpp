// The model choice and the model list over the built-in catalogue, with models "downloaded" as sparse files
// of their catalogue sizes and markers the test writes.
#include <atomic>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"
#include "vasmir/modelos.hpp"

namespace {

namespace infer = qorv::infer;

// Model ids the tests expect in the built-in catalogue; the list in ListaOrdenada shows four of
// them, and kBf16 is not among its rows.
constexpr const char* kQ8 = "embeddinggemma-2-gguf-q8_0";
constexpr const char* kQ8Texto = "embeddinggemma-2-gguf-q8_0-text";
constexpr const char* kBf16 = "embeddinggemma-2-gguf-bf16";
constexpr const char* kE2b = "gemma-4-e2b-it-gguf-q4_k_m";
constexpr const char* kE4b = "gemma-4-e4b-it-gguf-q4_k_m";

// Each test gets a fresh manager over a temporary folder, so models downloaded by one test never
// reach another.
class Modelos : public ::testing::Test {
protected:
    // A manager over the built-in catalogue whose machine has `memoria` bytes.
    void SetUp() override {
        infer::ModelManagerOptions o;
        // The lambda reads the atomic on each call, so a test that assigns `memoria` later changes
        // what the manager sees without building it again.
        o.total_memory = [this] { return memoria.load(); };
        auto g = infer::ModelManager::create(tmp.path() + "/modelos", o);
        ASSERT_TRUE(g) << g.error().to_string();
        gestor = std::move(*g);
    }

    // Puts every file of the model in place as a sparse file of its size, with a marker.
    void descargar(const std::string& id) {
        const infer::CatalogEntry* e = gestor->entry(id);
        ASSERT_NE(e, nullptr);
        for (const infer::FileEntry& f : e->files) {
            const std::string ruta = gestor->model_dir(id) + "/" + f.path;
            std::filesystem::create_directories(std::filesystem::path(ruta).parent_path());
            // ftruncate gives the file its catalogue size as a sparse file, so is_downloaded can
            // see the right size without gigabytes being written.
            const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(f.bytes)), 0);
            ::close(fd);
            testkit::write_file(infer::ModelManager::marker_path(ruta), std::string(64, 'e') + "\n");
        }
        // Checked here so that a download the manager does not accept fails at once, not as a
        // wrong choice later.
        ASSERT_TRUE(gestor->is_downloaded(id));
    }

    testkit::TempDir tmp;
    // 6500 << 21 is 6500 × 2 MiB = 13,631,488,000 bytes, enough for kE4b to be the recommended
    // language model.
    std::atomic<std::uint64_t> memoria{std::uint64_t{6500} << 21};
    std::unique_ptr<infer::ModelManager> gestor;
};

TEST_F(Modelos, ListaOrdenada) {
    descargar(kQ8Texto);
    const auto filas = vasmir::listar_modelos(*gestor);
    ASSERT_EQ(filas.size(), 4U);
    // The expected order: the two recommended rows, then the downloaded text-only embedder, then
    // the other language model.
    const std::vector<std::tuple<std::string, std::string, bool, bool>> esperado = {
        {kQ8, "embed", true, false},
        {kE4b, "generate", true, false},
        {kQ8Texto, "embed", false, true},
        {kE2b, "generate", false, false},
    };
    for (std::size_t i = 0; i < filas.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(filas[i].id, std::get<0>(esperado[i]));
        EXPECT_EQ(filas[i].tipo, std::get<1>(esperado[i]));
        EXPECT_EQ(filas[i].recomendado, std::get<2>(esperado[i]));
        EXPECT_EQ(filas[i].descargado, std::get<3>(esperado[i]));
        EXPECT_EQ(filas[i].motor, "llama.cpp");
        EXPECT_EQ(filas[i].licencia, "Apache-2.0");
        EXPECT_EQ(filas[i].bytes, gestor->entry(filas[i].id)->bytes);
    }
    // Row 2 is kQ8Texto. The key order is compared as a vector, so fila_json must keep its fields
    // in this order.
    const base::Json fila = vasmir::fila_json(filas[2]);
    std::vector<std::string> claves;
    for (const auto& [clave, valor] : fila.items())
        claves.push_back(clave);
    EXPECT_EQ(claves, (std::vector<std::string>{"id", "nombre", "tipo", "bytes", "licencia", "descargado",
                                                "recomendado", "motor"}));
    EXPECT_EQ(fila["nombre"], "EmbeddingGemma 2 · GGUF Q8_0, solo texto");
    EXPECT_EQ(fila["bytes"], 309855456U);
    EXPECT_EQ(fila["descargado"], true);
    EXPECT_EQ(fila["recomendado"], false);

    // With little memory the smaller language model is the recommended one.
    memoria = 1;
    const auto pocas = vasmir::listar_modelos(*gestor);
    ASSERT_EQ(pocas.size(), 4U);
    EXPECT_EQ(pocas[1].id, kE2b);
    EXPECT_TRUE(pocas[1].recomendado);
}

// Memory 0 counts as unknown and picks the same model as plenty. A downloaded model of the kind
// beats the recommended one unless the recommended one is downloaded too. A Judge follows the
// language model's choice.
TEST_F(Modelos, Eleccion) {
    struct Caso {
        const char* nombre;
        std::uint64_t memoria;
        std::vector<std::string> descargados;
        infer::ModelKind tipo;
        std::optional<std::string> esperado;
    };
    const std::vector<Caso> casos = {
        {"nada descargado, mucha memoria", std::uint64_t{6500} << 21, {}, infer::ModelKind::Generate, kE4b},
        {"memoria 1", 1, {}, infer::ModelKind::Generate, kE2b},
        {"memoria desconocida", 0, {}, infer::ModelKind::Generate, kE4b},
        {"juez como el de lenguaje", 1, {}, infer::ModelKind::Judge, kE2b},
        {"nada descargado: el recomendado", 0, {}, infer::ModelKind::Embed, kQ8},
        {"solo el de texto", 0, {kQ8Texto}, infer::ModelKind::Embed, kQ8Texto},
        {"bf16 nunca", 0, {kBf16}, infer::ModelKind::Embed, kQ8},
        {"el recomendado descargado", 0, {kQ8Texto, kQ8}, infer::ModelKind::Embed, kQ8},
        {"otro de lenguaje descargado", 0, {kE2b}, infer::ModelKind::Generate, kE2b},
        {"un modelo de vectores no sirve para generar", 0, {kQ8Texto}, infer::ModelKind::Generate, kE4b},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Clears what the previous case downloaded, so each case sees only its own `descargados`.
        // No case downloads kE4b, so it is not deleted.
        ASSERT_TRUE(gestor->delete_model(kQ8) && gestor->delete_model(kQ8Texto) && gestor->delete_model(kBf16) &&
                    gestor->delete_model(kE2b));
        for (const std::string& id : c.descargados)
            descargar(id);
        memoria = c.memoria;
        EXPECT_EQ(vasmir::elegir_modelo(*gestor, c.tipo), c.esperado);
    }
    // An id passed explicitly comes back as is, even one the catalogue does not hold.
    EXPECT_EQ(vasmir::elegir_modelo(*gestor, infer::ModelKind::Embed, std::string("cualquiera")), "cualquiera");
}

// The memory is read only when a step asks for it. Here the first read returns 0 (unknown), which
// gives kE4b; the second returns 1, which gives kE2b; the embed step gives kQ8; the fourth step
// ends the list without a read, which leaves three reads.
TEST_F(Modelos, RecomendadosPorTipoLeeLaMemoriaEnCadaPaso) {
    std::atomic<int> lecturas{0};
    infer::ModelManagerOptions o;
    o.total_memory = [&] { return lecturas++ == 0 ? std::uint64_t{0} : std::uint64_t{1}; };
    auto g = infer::ModelManager::create(tmp.path() + "/otros", o);
    ASSERT_TRUE(g);
    auto paso = vasmir::recomendados_por_tipo(
        **g, {infer::ModelKind::Generate, infer::ModelKind::Generate, infer::ModelKind::Embed});
    EXPECT_EQ(lecturas.load(), 0);  // nothing is read before the first step
    EXPECT_EQ(paso.siguiente(), kE4b);
    EXPECT_EQ(paso.siguiente(), kE2b);
    EXPECT_EQ(paso.siguiente(), kQ8);
    EXPECT_EQ(paso.siguiente(), std::nullopt);
    EXPECT_EQ(lecturas.load(), 3);
}

}  // namespace
