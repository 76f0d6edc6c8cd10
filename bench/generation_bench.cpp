// Benchmark of answer generation on the local engine: a random-weight llama of 12 layers and 768 dimensions
// made at run time and put in a test catalogue, answered through `generar_respuesta` ("local", temperature 0,
// 700 tokens, three stop strings that never occur) against the bare loop (sample, piece, decode) on the same
// Generator in the same run. The two take turns in rounds so that a change in the machine's load falls on both.
// Prints both throughputs and their ratio (aim: at least 0.95).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <llama.h>

#include "llama/model_cache.hpp"
#include "qorv/infer/generate.hpp"
#include "qorv/infer/manager.hpp"
#include "qorv/infer/testkit.hpp"
#include "testkit/testkit.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/registro_modelos.hpp"
#include "vasmir/respuestas.hpp"

#include "bench_tiempo.hpp"

namespace {

namespace qi = qorv::infer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTokens = 700;
constexpr int kRounds = 3;
constexpr std::string_view kPrompt =
    "Responde con las citas del pasaje.\n[P1] Autor (2020)\nEl gato come pescado y duerme al sol de la tarde.";

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_generation: {}\n", message);
    std::exit(1);
}

double seconds_of(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bare loop on the generator: the prompt's prefill, then up to `n` greedy tokens sampled, turned into
// pieces and decoded, stopping at an end token. Returns the tokens decoded.
std::size_t bare_loop(qi::Generator& generator, const std::vector<qi::Token>& prompt, std::uint32_t n) {
    auto state = generator.state.lock();
    if (!state)
        die("poisoned lock");
    if (auto filled = qi::prefill(**state, prompt); !filled)
        die(filled.error().to_string());
    qi::SamplerChain sampler = qi::build_sampler(0.0F, 64, 0.95F, 0.0F, 0xC0FFEE);
    const llama_vocab* vocab = generator.model.vocab();
    std::string text;
    for (std::uint32_t i = 0; i < n; ++i) {
        const qi::Token token = llama_sampler_sample(sampler.get(), (*state)->context.ctx(), -1);
        if (llama_vocab_is_eog(vocab, token))
            break;
        text += qi::token_piece(generator.model, token, false);
        if (auto next = qi::decode_next(**state, token); !next)
            die(next.error().to_string());
    }
    return (*state)->tokens.size() - prompt.size();
}

}  // namespace

int main() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    qi::init_backend();
    testkit::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.file("no-bus")).c_str(), 1);
    vasmir::Arranque arranque;
    arranque.argumentos = {"bench"};
    auto made_state = vasmir::preparar_estado(arranque);
    if (!made_state)
        die(made_state.error());
    vasmir::Estado& estado = **made_state;

    const std::string folder = estado.datos + "/modelos/bench";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/model.gguf";
    qi::testkit::ModelSpec spec = qi::testkit::tiny_llama();
    spec.layers = 12;
    spec.width = 768;
    spec.feed_forward = 3072;
    spec.heads = 12;
    spec.heads_kv = 12;
    const double made = seconds_of([&] { qi::testkit::make_model(spec, path); });
    testkit::write_file(qi::ModelManager::marker_path(path), std::string(64, 'e') + "\n");
    estado.opciones_modelos.catalog_text = qi::testing::one_model_catalog(
        "bench", "generate", "llama.cpp", std::filesystem::file_size(path), std::nullopt);
    fmt::print("model: {} layers, {} wide, {:.0f} MB, made in {:.1f} s\n", spec.layers, spec.width,
               static_cast<double>(std::filesystem::file_size(path)) / 1e6, made);

    vasmir::OpcionesGenerar o;
    o.motor = "local";
    o.modelo = "bench";
    o.temperature = 0.0F;
    o.max_tokens = kTokens;
    o.stop = std::vector<std::string>{"\x01\x02", "<<<FIN>>>", "\xE2\x80\x8B\xE2\x80\x8B"};
    std::size_t chunks = 0;
    std::string answer;
    const auto generate = [&] {
        auto r = vasmir::generar_respuesta(estado, o, kPrompt, [&](std::string_view) { ++chunks; });
        if (!r)
            die(r.error());
        answer = std::move(*r);
    };
    generate();  // loads the model into its slot, off the clock

    auto registry = vasmir::gestor_modelos(estado);
    if (!registry)
        die(registry.error());
    auto generator = vasmir::cargar_modelo_lenguaje(**registry, "bench");
    if (!generator)
        die(generator.error());
    auto prompt = qi::tokenize_chat((*generator)->model, (*generator)->architecture,
                                    {{qi::Role::User, std::string(kPrompt)}}, true, "");
    if (!prompt)
        die(prompt.error().to_string());

    double answer_seconds = 0, bare_seconds = 0;
    std::size_t answer_tokens = 0, bare_tokens = 0;
    for (int r = 0; r < kRounds; ++r) {
        answer_seconds += seconds_of(generate);
        answer_tokens += (*(*generator)->state.lock())->tokens.size() - prompt->size();
        bare_seconds += seconds_of([&] { bare_tokens += bare_loop(**generator, *prompt, kTokens); });
    }
    fmt::print(
        "generation: {} rounds of up to {} tokens: generar_respuesta {:.1f} tokens/s ({} chunks an answer), "
        "bare loop {:.1f} tokens/s, ratio {:.3f} (aim at least 0.95: {}){}\n",
        kRounds, kTokens, answer_tokens / answer_seconds, chunks / (kRounds + 1), bare_tokens / bare_seconds,
        (answer_tokens / answer_seconds) / (bare_tokens / bare_seconds),
        bench::aim((answer_tokens / answer_seconds) / (bare_tokens / bare_seconds) >= 0.95),
        answer_tokens == bare_tokens ? "" : " (the two decoded different counts)");
    return bench::aims_exit_code();
}
