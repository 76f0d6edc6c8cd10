// The llama.cpp binding: loading errors, metadata, tokenising, token texts, the log callback, batches and the
// shared model handle.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "models.hpp"
#include "qorv/infer/llama.hpp"

namespace qorv::infer {
namespace {

using testing::model_file;
using testing::tiny_llama_file;

// EXPECT is used because gtest's ASSERT macros only work in a function that returns void.
LlamaModel load(const std::string& path) {
    auto model = load_model(path, false);
    EXPECT_TRUE(model.has_value()) << model.error().to_string();
    return *model;
}

// The context asked for is 64 tokens with batches of 16; llama.cpp grants more context, as
// BatchAndDecodeFailures shows.
ContextOptions small_context() {
    ContextOptions o;
    o.threads = 1;
    o.n_ctx = 64;
    o.n_batch = 16;
    o.n_ubatch = 16;
    return o;
}

TEST(LoadModel, FailuresNameThePath) {
    const std::string missing = ::testing::TempDir() + "/no-such-model.gguf";
    auto r = load_model(missing, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), InferError::Kind::Load);
    // The message is the Load prefix "could not load: " followed by the detail, which names the
    // path.
    EXPECT_EQ(r.error().to_string(), "could not load: llama.cpp could not load " + missing);

    // The length is given, so the NUL stays in the string, and the path is refused with kind Other
    // before llama.cpp sees it.
    auto nul = load_model(std::string("a\0b.gguf", 8), false);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), InferError(InferError::Kind::Other, "path has NUL"));

    // A path that is not UTF-8 reaches llama.cpp as its own bytes; the message shows it lossily.
    const std::string odd = ::testing::TempDir() + "/model-\xff.gguf";
    std::filesystem::copy_file(tiny_llama_file(), odd, std::filesystem::copy_options::overwrite_existing);
    // The 0xFF byte is passed through unchanged, so the copied file loads.
    EXPECT_TRUE(load_model(odd, false).has_value());
    std::filesystem::remove(odd);
    auto gone = load_model(odd, false);
    ASSERT_FALSE(gone);
    // Once the file is gone, the message shows the 0xFF byte as U+FFFD (EF BF BD).
    EXPECT_EQ(gone.error().detail(), "llama.cpp could not load " + ::testing::TempDir() + "/model-\xEF\xBF\xBD.gguf");
}

TEST(LoadProjector, FailuresNameThePath) {
    LlamaModel model = load(tiny_llama_file());
    const std::string missing = ::testing::TempDir() + "/no-such-mmproj.gguf";
    auto r = load_projector(missing, model, false, 280, 1u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "could not load: could not load mmproj " + missing);
    // A model file is no projector.
    auto wrong = load_projector(tiny_llama_file(), model, false, 0, std::nullopt);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), InferError::Kind::Load);
    auto nul = load_projector(std::string("a\0b", 3), model, false, 0, std::nullopt);
    ASSERT_FALSE(nul);
    // A NUL in the path gives "path has NUL" with no "could not load" prefix, as for the model.
    EXPECT_EQ(nul.error().to_string(), "path has NUL");
}

TEST(ModelMeta, MissingKeysAndLongValues) {
    testkit::ModelSpec spec = testkit::tiny_llama();
    const std::string name(600, 'n');
    spec.texts = {{"general.name", name}};
    spec.eos_token = 77;
    LlamaModel model = load(model_file("long-name", spec));
    // A value of 600 bytes comes back cut to 511 bytes.
    EXPECT_EQ(model_meta(model, "general.name"), name.substr(0, 511));
    EXPECT_EQ(model_meta(model, "llama.block_count"), "2");
    EXPECT_EQ(llama_vocab_eos(model.vocab()), 77);
    EXPECT_EQ(model_meta(model, "no.such.key"), std::nullopt);
    // A key with a NUL inside is not found, rather than being read as "general.name".
    EXPECT_EQ(model_meta(model, std::string("general.name\0x", 14)), std::nullopt);
}

TEST(Tokenize, CapitalsAreSingleTokensAndTheSecondCallAgrees) {
    LlamaModel model = load(tiny_llama_file());
    const std::string letters = "A B C D E F G H I J K L M N O P Q R S T U V W X Y Z";
    auto tokens = tokenize(model, letters, false, false);
    ASSERT_TRUE(tokens);
    // With spaces between them, the 26 capital letters give 26 tokens.
    EXPECT_EQ(tokens->size(), 26u);
    auto with_bos = tokenize(model, letters, true, false);
    ASSERT_TRUE(with_bos);
    ASSERT_EQ(with_bos->size(), 27u);
    // With BOS asked for, there are 27 tokens and the first is the vocabulary's BOS.
    EXPECT_EQ(with_bos->front(), llama_vocab_bos(model.vocab()));

    // A first buffer too small for the tokens: the second call gets them all.
    for (std::size_t first : {0u, 1u, 5u, 26u}) {
        // First buffers of 0, 1, 5 and 26 are all smaller than 27, so a second call is always
        // needed; its result must match the single call.
        auto again = detail::tokenize_with(model, letters, true, false, first);
        ASSERT_TRUE(again) << first;
        EXPECT_EQ(*again, *with_bos) << first;
    }
    auto empty = tokenize(model, "", false, false);
    ASSERT_TRUE(empty);
    // Empty text gives an empty list, not an error.
    EXPECT_TRUE(empty->empty());
}

TEST(Tokenize, LetterQSplitWhenItsTokensAreRenamed) {
    LlamaModel model = load(model_file("no-single-q", testkit::without_single_q(testkit::tiny_llama())));
    for (char c = 'A'; c <= 'P'; ++c) {
        EXPECT_EQ(tokenize(model, std::string(1, c), false, false)->size(), 1u) << c;
    }
    // In this model "Q" has no single token and is split into two, while A to P still take one
    // each.
    EXPECT_EQ(tokenize(model, "Q", false, false)->size(), 2u);
}

TEST(TokenPiece, LongTextsAndControlTokens) {
    testkit::ModelSpec spec = testkit::tiny_llama();
    const std::string long_text(100, 'x');
    spec.token_texts = {{5000, long_text}};
    LlamaModel model = load(model_file("long-token", spec));
    // A 100-byte token text comes back whole.
    EXPECT_EQ(token_piece(model, 5000, false), long_text);
    const Token a = tokenize(model, "A", false, false)->at(0);
    // A letter's token carries its leading space.
    EXPECT_EQ(token_piece(model, a, false), " A");
    const Token bos = llama_vocab_bos(model.vocab());
    EXPECT_EQ(token_piece(model, bos, false), "");
    // The BOS control token has text only when the last argument is true.
    EXPECT_EQ(token_piece(model, bos, true), "<s>");
}

// Runs `infer_log` with QORV_INFER_LOG as given (absent: unset) and returns what reached standard error.
std::string logged(ggml_log_level level, const char* variable, const char* text) {
    if (variable == nullptr) {
        unsetenv("QORV_INFER_LOG");
    } else {
        setenv("QORV_INFER_LOG", variable, 1);
    }
    ::testing::internal::CaptureStderr();
    infer_log(level, text, nullptr);
    std::string out = ::testing::internal::GetCapturedStderr();
    // The variable is unset afterwards so later tests start from the default.
    unsetenv("QORV_INFER_LOG");
    return out;
}

TEST(InferLog, WarningsOnlyWhileTheVariableIsSet) {
    struct Case {
        ggml_log_level level;
        const char* variable;
        const char* text;
        std::string expected;
    };
    // The cases show that warnings appear only while the variable is set (even to ""), info is
    // dropped when it is unset, errors always appear, a null text prints nothing, and an invalid
    // byte becomes U+FFFD.
    const Case cases[] = {
        {GGML_LOG_LEVEL_WARN, nullptr, "w\n", ""},
        {GGML_LOG_LEVEL_WARN, "", "w\n", "w\n"},
        {GGML_LOG_LEVEL_WARN, "1", "w\n", "w\n"},
        {GGML_LOG_LEVEL_INFO, nullptr, "i", ""},
        {GGML_LOG_LEVEL_ERROR, nullptr, "e\n", "e\n"},
        {GGML_LOG_LEVEL_ERROR, "", "e", "e"},
        {GGML_LOG_LEVEL_ERROR, nullptr, nullptr, ""},
        {GGML_LOG_LEVEL_ERROR, nullptr, "bad \xff byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logged(c.level, c.variable, c.text), c.expected)
            << c.level << " " << (c.variable ? c.variable : "(unset)");
    }
}

TEST(InferLog, RoutesLlamaCppLines) {
    const std::string path = tiny_llama_file();
    unsetenv("QORV_INFER_LOG");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_model(path, false));
    // A successful load is silent by default.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model(path + ".missing", false));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // A failed load's error lines reach standard error and name the path.
    EXPECT_NE(errors.find(".missing"), std::string::npos) << errors;

    setenv("QORV_INFER_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_model(path, false));
    const std::string all = ::testing::internal::GetCapturedStderr();
    unsetenv("QORV_INFER_LOG");
    // With the variable set, llama.cpp's loader lines come through as well.
    EXPECT_NE(all.find("llama_model_loader"), std::string::npos) << all.substr(0, 500);
}

TEST(LlamaModel, StaysLoadedUntilEveryHolderIsGone) {
    auto model = std::make_optional(load(tiny_llama_file()));
    const std::weak_ptr<llama_model> watch = model->watch();
    auto first = std::make_optional(*new_context(*model, small_context()));
    auto second = std::make_optional(*new_context(*model, small_context()));
    // Three holders: the model handle and the two contexts.
    EXPECT_EQ(model->holders(), 3);
    model.reset();
    // Dropping the model's own handle leaves llama_model alive while contexts hold it.
    EXPECT_FALSE(watch.expired());
    first.reset();
    EXPECT_FALSE(watch.expired());
    // The last context still works on the model.
    ASSERT_TRUE(second->batch_add(1, 0, true));
    // The remaining context still decodes on the model after every other handle is gone.
    EXPECT_TRUE(second->decode());
    second.reset();
    // Dropping the last holder frees the model.
    EXPECT_TRUE(watch.expired());
}

TEST(LlamaContext, BatchAndDecodeFailures) {
    LlamaModel model = load(tiny_llama_file());
    auto context = new_context(model, small_context());
    ASSERT_TRUE(context);
    // llama.cpp grants at least 256 tokens of context.
    EXPECT_EQ(context->n_ctx(), llama_n_ctx(context->ctx()));
    // 256 is reported although 64 was asked for.
    EXPECT_EQ(context->n_ctx(), 256u);
    EXPECT_EQ(context->n_batch(), 16u);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(context->batch_add(1, i, i == 15));
    auto full = context->batch_add(1, 16, true);
    ASSERT_FALSE(full);
    // A seventeenth token does not fit and fails with -1.
    EXPECT_EQ(full.error().to_string(), "inference failed: batch add failed (-1)");
    EXPECT_TRUE(context->decode());

    // A token id outside the vocabulary is refused by llama.cpp.
    llama_memory_clear(llama_get_memory(context->ctx()), true);
    context->batch_clear();
    // Ids run from 0 to the size minus 1, so the size itself is out of range; the batch takes it
    // and decode refuses it with -1.
    ASSERT_TRUE(context->batch_add(vocab_size(model), 0, true));
    auto bad = context->decode();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "inference failed: llama_process returned -1");
}

}  // namespace
}  // namespace qorv::infer
