// Random-weight GGUF models: a vocabulary file's keys, the architecture's sizes, tensors from a seeded generator
// (norm weights near 1), built and saved with llama.cpp's public API.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <gguf.h>
#include <llama.h>

#include "qorv/infer/llama.hpp"
#include "qorv/infer/testkit.hpp"

namespace qorv::infer::testkit {

namespace {

// The test kit has no error path, so any failure prints a prefixed message and aborts the test
// program.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "qorv_infer_testkit: %s\n", what.c_str());
    std::abort();
}

// The vocabulary file's metadata, without tensor data.
gguf_context* read_vocab(const std::string& path) {
    // no_alloc reads only the key-value metadata, and a null ctx asks for no tensor context, so
    // the vocabulary's tensor data is never loaded.
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf_context* vocab = gguf_init_from_file(path.c_str(), params);
    if (vocab == nullptr)
        fail("cannot read " + path);
    return vocab;
}

// Fills a tensor from a SplitMix64 generator seeded by the model's seed and the tensor's name: norm weights
// uniform in [0.9, 1.1], everything else uniform in [-0.3, 0.3]. Cheap enough for the sanitizer build.
void fill_tensor(ggml_tensor* tensor, void* userdata) {
    // Each tensor starts from the seed XORed with a hash of its name, so the same seed and name
    // give the same values within one build. std::hash results are not fixed across standard
    // library implementations.
    std::uint64_t state = *static_cast<const std::uint64_t*>(userdata) ^ std::hash<std::string>{}(tensor->name);
    // Any tensor whose name contains "norm" is centred on 1 rather than 0.
    const bool norm = std::string(tensor->name).find("norm") != std::string::npos;
    const float centre = norm ? 1.0f : 0.0f;
    const float spread = norm ? 0.1f : 0.3f;
    // Only F32 tensors are accepted, because the values are written as raw floats.
    if (tensor->type != GGML_TYPE_F32)
        fail(std::string("unexpected tensor type for ") + tensor->name);
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(tensor)));
    for (float& v : values) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The top 24 bits fit exactly in a float's significand. Multiplying by 2^-24 scales them
        // to below 1, and 0xFFFFFF comes out at about 0.99999994.
        const float unit = static_cast<float>(z >> 40) * 0x1.0p-24f;  // [0, 1)
        // Maps [0, 1) onto [centre - spread, centre + spread). For a norm weight, a unit value of
        // 0.75 gives 1 + 0.1 × 0.5 = 1.05.
        v = centre + spread * (2.0f * unit - 1.0f);
    }
    ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

}  // namespace

std::string vocab_path(std::string_view name) {
    // The name "qwen2" gives "<vocab dir>/ggml-vocab-qwen2.gguf".
    return fmt::format("{}/ggml-vocab-{}.gguf", QORV_LLAMA_VOCAB_DIR, name);
}

ModelSpec tiny_llama(std::string vocab) {
    ModelSpec spec;
    spec.vocab = std::move(vocab);
    return spec;
}

ModelSpec tiny_gemma_embedding() {
    ModelSpec spec;
    spec.arch = "gemma-embedding";
    spec.layers = 6;
    return spec;
}

// Both token ids are looked up in spec.vocab, and a token missing from that vocabulary aborts.
// Each token's text is replaced with "<renamed ...>" by make_model.
ModelSpec without_single_q(ModelSpec spec) {
    for (const char* text : {"\u2581Q", "Q"}) {
        const std::int32_t id = token_id(spec.vocab, text);
        if (id < 0)
            fail(std::string("the vocabulary has no token ") + text);
        spec.token_texts.emplace_back(id, std::string("<renamed ") + text + ">");
    }
    return spec;
}

// Copies all the vocabulary's keys into fresh metadata and adds the architecture's keys, prefixed
// with spec.arch. It then applies the extra texts, the end-of-generation id and the renamed
// tokens, in that order. llama.cpp builds the tensors from this metadata, calling fill_tensor for
// each one with the seed, and the result is saved to path.
void make_model(const ModelSpec& spec, const std::string& path) {
    init_backend();
    gguf_context* vocab = read_vocab(vocab_path(spec.vocab));
    gguf_context* meta = gguf_init_empty();
    gguf_set_kv(meta, vocab);
    gguf_free(vocab);

    const std::string a = spec.arch;
    const auto key = [&](const char* suffix) { return a + suffix; };
    // The head size is width divided by heads. The defaults give 64 / 4 = 16, used for the rope
    // dimension and, in gemma-embedding, the key and value lengths.
    const std::uint32_t head = spec.width / spec.heads;
    gguf_set_val_str(meta, "general.architecture", a.c_str());
    gguf_set_val_u32(meta, key(".block_count").c_str(), spec.layers);
    gguf_set_val_u32(meta, key(".embedding_length").c_str(), spec.width);
    gguf_set_val_u32(meta, key(".feed_forward_length").c_str(), spec.feed_forward);
    gguf_set_val_u32(meta, key(".attention.head_count").c_str(), spec.heads);
    gguf_set_val_u32(meta, key(".attention.head_count_kv").c_str(), spec.heads_kv);
    gguf_set_val_f32(meta, key(".attention.layer_norm_rms_epsilon").c_str(), 1e-6f);
    gguf_set_val_u32(meta, key(".context_length").c_str(), spec.context_length);
    gguf_set_val_u32(meta, key(".rope.dimension_count").c_str(), head);
    if (a == "gemma-embedding") {
        gguf_set_val_u32(meta, key(".attention.sliding_window").c_str(), 512);
        gguf_set_val_u32(meta, key(".attention.key_length").c_str(), head);
        gguf_set_val_u32(meta, key(".attention.value_length").c_str(), head);
    }
    // These texts are set after the vocabulary's keys, so a key the vocabulary already has is
    // overwritten.
    for (const auto& [k, v] : spec.texts)
        gguf_set_val_str(meta, k.c_str(), v.c_str());
    if (spec.eos_token) {
        gguf_set_val_u32(meta, "tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(*spec.eos_token));
    }
    // The whole token list is read, the chosen ids are replaced, and the list is written back.
    // texts.at throws for an id beyond the list.
    if (!spec.token_texts.empty()) {
        const std::int64_t id = gguf_find_key(meta, "tokenizer.ggml.tokens");
        if (id < 0)
            fail("the vocabulary has no token list");
        std::vector<std::string> texts(gguf_get_arr_n(meta, id));
        for (std::size_t i = 0; i < texts.size(); ++i)
            texts[i] = gguf_get_arr_str(meta, id, i);
        for (const auto& [token, text] : spec.token_texts)
            texts.at(static_cast<std::size_t>(token)) = text;
        std::vector<const char*> pointers;
        pointers.reserve(texts.size());
        for (const std::string& t : texts)
            pointers.push_back(t.c_str());
        gguf_set_arr_str(meta, "tokenizer.ggml.tokens", pointers.data(), pointers.size());
    }

    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    std::uint64_t seed = spec.seed;
    // The seed is passed by address, and fill_tensor reads it back through its userdata pointer.
    llama_model* model = llama_model_init_from_user(meta, fill_tensor, &seed, params);
    gguf_free(meta);
    if (model == nullptr)
        fail("llama.cpp refused the " + a + " model");
    llama_model_save_to_file(model, path.c_str());
    llama_model_free(model);
}

// Scans the vocabulary's token list from id 0 and stops at the first exact match. It returns -1
// when the file has no token list or the text is not in it. Each call reads the vocabulary file
// again.
std::int32_t token_id(std::string_view vocab, std::string_view text) {
    gguf_context* v = read_vocab(vocab_path(vocab));
    const std::int64_t id = gguf_find_key(v, "tokenizer.ggml.tokens");
    std::int32_t found = -1;
    if (id >= 0) {
        const std::size_t n = gguf_get_arr_n(v, id);
        for (std::size_t i = 0; i < n && found < 0; ++i) {
            if (text == gguf_get_arr_str(v, id, i))
                found = static_cast<std::int32_t>(i);
        }
    }
    gguf_free(v);
    return found;
}

}  // namespace qorv::infer::testkit
