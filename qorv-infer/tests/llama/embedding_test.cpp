// The embedding engines: task prefixes, truncation and normalisation, the space check, the test engine's
// vectors, and the llama.cpp engine on the tiny llama and the 6-layer gemma-embedding.
#include <cmath>
#include <filesystem>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "models.hpp"
#include "qorv/infer/embedding.hpp"
#include "qorv/infer/manager.hpp"
#include "test_catalogs.hpp"
#include "testkit/testkit.hpp"

namespace qorv::infer {
namespace {

using Kind = SpaceCheck::Kind;

// Euclidean length, summed in double so that a float vector of 768 entries can be checked against
// 1.0 to within 1e-6; for example {3, 4} gives 5.
double length(const std::vector<float>& v) {
    double s = 0;
    for (float x : v)
        s += double(x) * double(x);
    return std::sqrt(s);
}

// A Document title that is absent, empty or only whitespace becomes "none". That whitespace
// includes non-ASCII whitespace such as the ideographic space. Any other title is kept exactly,
// with its padding spaces and braces. Raw is the only task with an empty prefix.
TEST(TaskPrefix, EveryTask) {
    const std::pair<EmbedTask, std::string> cases[] = {
        {EmbedTask::Query(), "task: search result | query: "},
        {EmbedTask::Document(std::nullopt), "title: none | text: "},
        {EmbedTask::Document(""), "title: none | text: "},
        {EmbedTask::Document("  "), "title: none | text: "},
        {EmbedTask::Document("\xe3\x80\x80\t"), "title: none | text: "},  // ideographic space and a tab
        {EmbedTask::Document(" a "), "title:  a  | text: "},
        {EmbedTask::Document("{title}"), "title: {title} | text: "},
        {EmbedTask::QuestionAnswering(), "task: question answering | query: "},
        {EmbedTask::FactChecking(), "task: fact checking | query: "},
        {EmbedTask::Classification(), "task: classification | query: "},
        {EmbedTask::Clustering(), "task: clustering | query: "},
        {EmbedTask::SentenceSimilarity(), "task: sentence similarity | query: "},
        {EmbedTask::CodeRetrieval(), "task: code retrieval | query: "},
        {EmbedTask::Raw(), ""},
    };
    // The cast of the kind to int names the failing case in the output.
    for (const auto& [task, prefix] : cases)
        EXPECT_EQ(task_prefix(task), prefix) << int(task.kind);
    // The defaults are two entries, document before query. The document prefix keeps the literal
    // "{title}" placeholder that Document titles replace.
    EXPECT_EQ(default_task_prefixes(),
              (TaskPrefixes{{"document", "title: {title} | text: "}, {"query", "task: search result | query: "}}));
}

// Truncation comes before normalisation. {3, 4} cut to 1 is {3}, which normalises to {1} and not
// to 0.6. A zero vector stays zero instead of dividing by a zero length. dims must lie between 1
// and the native length, so an empty input fails even without dims, because its native length is
// 0.
TEST(TruncateAndNormalize, Table) {
    // An empty error means the case expects success with the expected vector.
    struct Case {
        std::vector<float> v;
        std::optional<std::uint32_t> dims;
        std::vector<float> expected;
        std::string error;
    };
    const Case cases[] = {
        {{3, 4}, 1, {1}, ""},
        {{3, 4}, std::nullopt, {0.6f, 0.8f}, ""},
        {{3, 4}, 2, {0.6f, 0.8f}, ""},
        {{0, 0}, std::nullopt, {0, 0}, ""},
        {{0, 0, 5}, 2, {0, 0}, ""},
        {{-2}, std::nullopt, {-1}, ""},
        {{3, 4}, 3, {}, "bad input: dims 3 out of range (native 2)"},
        {{3, 4}, 0, {}, "bad input: dims 0 out of range (native 2)"},
        {{}, std::nullopt, {}, "bad input: dims 0 out of range (native 0)"},
    };
    // Each case is a separate call; the error text is compared whole, including the "bad input:"
    // prefix.
    for (const Case& c : cases) {
        auto r = truncate_and_normalize(c.v, c.dims);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

// Everything before the first '+' is the base. A string without '+' is returned whole, and a
// leading '+' leaves an empty base.
TEST(VersionBase, CutsAtTheFirstPlus) {
    EXPECT_EQ(version_base("914f7f89+q4"), "914f7f89");
    EXPECT_EQ(version_base("914f7f89"), "914f7f89");
    EXPECT_EQ(version_base("a+b+c"), "a");
    EXPECT_EQ(version_base("+x"), "");
}

// The reference space that every check is made against. Each call builds a fresh copy, so one
// case's change cannot leak into the next.
EmbeddingSpace stored_space() {
    EmbeddingSpace s;
    s.id = "embeddinggemma-2@768";
    s.provider = "google";
    s.model = "embeddinggemma-2";
    s.version = "914f7f89";
    s.dims = 768;
    s.dtype = "f32";
    s.normalized = true;
    s.modalities = {"text"};
    s.task_prefixes = default_task_prefixes();
    return s;
}

// When several fields differ, only the first failing rule is reported. Model and dims both change
// in one case, yet only the model is named. id, dtype and modalities never take part. Task
// prefixes are compared regardless of order. A version that differs only after its '+' is a
// Variant, while any other version difference, absence included, is Incompatible.
TEST(CheckSpace, TheFirstRuleDecides) {
    struct Case {
        const char* what;
        std::function<void(EmbeddingSpace&)> change;
        SpaceCheck expected;
    };
    const Case cases[] = {
        {"equal", [](EmbeddingSpace&) {}, {Kind::Compatible, ""}},
        {"id, dtype and modalities are not compared",
         [](EmbeddingSpace& s) {
             s.id = "x";
             s.dtype = "f16";
             s.modalities = {"text", "image"};
         },
         {Kind::Compatible, ""}},
        {"model and dims: only the model",
         [](EmbeddingSpace& s) {
             s.model = "other";
             s.dims = 256;
         },
         {Kind::Incompatible, "model google/embeddinggemma-2 differs from google/other"}},
        {"provider",
         [](EmbeddingSpace& s) { s.provider = "qorv"; },
         {Kind::Incompatible, "model google/embeddinggemma-2 differs from qorv/embeddinggemma-2"}},
        {"dims", [](EmbeddingSpace& s) { s.dims = 256; }, {Kind::Incompatible, "dims 768 vs 256"}},
        {"normalisation",
         [](EmbeddingSpace& s) { s.normalized = false; },
         {Kind::Incompatible, "normalisation differs"}},
        {"truncation",
         [](EmbeddingSpace& s) { s.truncated_from = 768; },
         {Kind::Incompatible, "truncated_from None vs Some(768)"}},
        {"prefixes absent",
         [](EmbeddingSpace& s) { s.task_prefixes.reset(); },
         {Kind::Incompatible, "task prefixes differ"}},
        {"prefix text",
         [](EmbeddingSpace& s) { s.task_prefixes->back().second = "q: "; },
         {Kind::Incompatible, "task prefixes differ"}},
        {"prefixes in another order",
         [](EmbeddingSpace& s) { std::swap(s.task_prefixes->front(), s.task_prefixes->back()); },
         {Kind::Compatible, ""}},
        {"variant",
         [](EmbeddingSpace& s) { s.version = "914f7f89+q4"; },
         {Kind::Variant, "same checkpoint, engine variants differ (914f7f89 vs 914f7f89+q4)"}},
        {"version absent",
         [](EmbeddingSpace& s) { s.version.reset(); },
         {Kind::Incompatible, "version Some(\"914f7f89\") vs None"}},
        {"other checkpoint",
         [](EmbeddingSpace& s) { s.version = "a\"b\\c"; },
         {Kind::Incompatible, "version Some(\"914f7f89\") vs Some(\"a\\\"b\\\\c\")"}},
    };
    // The stored space is passed first and the candidate second, so each message reads
    // stored-then-candidate, as in "dims 768 vs 256".
    for (const Case& c : cases) {
        EmbeddingSpace candidate = stored_space();
        c.change(candidate);
        EXPECT_EQ(check_space(stored_space(), candidate), c.expected) << c.what;
    }
    // Two spaces that both lack a version still count as compatible. When both sides set
    // truncated_from, the two values are compared and printed.
    EmbeddingSpace a = stored_space(), b = stored_space();
    a.version.reset();
    b.version.reset();
    EXPECT_EQ(check_space(a, b).kind, Kind::Compatible);
    a.truncated_from = 1024;
    b.truncated_from = 768;
    EXPECT_EQ(check_space(a, b).text, "truncated_from Some(1024) vs Some(768)");
}

// The fake engine is deterministic, so its outputs can be pinned to exact values. The hash and the
// four-wide vector for "abc" with the Raw task, which adds no prefix, are fixed constants.
TEST(FakeEmbedder, KnownVectorsAndSpaces) {
    EXPECT_EQ(fnv1a_64("abc"), 0xe71fa2190541574bULL);
    FakeEmbedder four(4);
    auto v = four.embed({"abc"}, EmbedTask::Raw(), std::nullopt);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 1u);
    const float expected[] = {-0.52127141f, -0.33010280f, -0.76082808f, 0.20111917f};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR((*v)[0][i], expected[i], 1e-7) << i;
    // The raw values: the unit vector times the length of the four generated values.
    const float raw[] = {-0.67275476f, -0.42603186f, -0.98192739f, 0.25956511f};
    // Scaling the unit vector by the length of the raw values gives back the raw values, which
    // shows the output is the raw vector divided by its length.
    const double norm = std::sqrt(std::inner_product(raw, raw + 4, raw, 0.0));
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR((*v)[0][i] * norm, raw[i], 1e-6) << i;

    // Equal inputs give equal vectors and different inputs give different ones, even within one
    // call.
    FakeEmbedder engine(768);
    auto a = engine.embed({"un texto", "otro", "un texto"}, EmbedTask::Query(), std::nullopt);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], (*a)[2]);
    EXPECT_NE((*a)[0], (*a)[1]);
    EXPECT_NEAR(length((*a)[0]), 1.0, 1e-6);
    // Each entry of the second vector is bounded to the range [-1, 1).
    for (float x : (*a)[1])
        EXPECT_TRUE(x >= -1 && x < 1);
    // The task's prefix is part of the input.
    EXPECT_NE(engine.embed({"un texto"}, EmbedTask::Raw(), std::nullopt)->at(0), (*a)[0]);
    // A requested 256 shortens the 768-wide vector. An empty input list gives an empty result
    // rather than an error. Asking for 769 fails with the same message that truncate_and_normalize
    // produces.
    auto cut = engine.embed({"un texto"}, EmbedTask::Query(), 256);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->at(0).size(), 256u);
    EXPECT_EQ(engine.embed({}, EmbedTask::Query(), std::nullopt)->size(), 0u);
    EXPECT_EQ(engine.embed({"x"}, EmbedTask::Query(), 769).error().to_string(),
              "bad input: dims 769 out of range (native 768)");

    // A truncated space records its native width in truncated_from and its own width after the '@'
    // of the id. The full space equals fake_space with no truncation.
    const EmbeddingSpace s = engine.space(256);
    EXPECT_EQ(s.id, "qorv-fake@256");
    EXPECT_EQ(s.truncated_from, 768u);
    EXPECT_EQ(s.dims, 256u);
    const EmbeddingSpace full = engine.space(std::nullopt);
    EXPECT_EQ(full, fake_space(768, std::nullopt));
    EXPECT_EQ(full.id, "qorv-fake@768");
    EXPECT_EQ(full.provider, "qorv");
    EXPECT_EQ(full.model, "qorv-fake");
    EXPECT_EQ(full.version, "1");
    EXPECT_EQ(full.truncated_from, std::nullopt);
    EXPECT_EQ(full.modalities, std::vector<std::string>{"text"});
    EXPECT_EQ(full.task_prefixes, default_task_prefixes());
}

// ---- the llama.cpp engine, on each of the two architectures

struct Architecture {
    const char* name;
    // Returns the model's path. It is called only when the fixture opens an engine.
    std::string (*file)();
};

// A context like the engine's: one thread, the whole input in one call, mean pooling.
ContextOptions context_options(std::uint32_t n) {
    ContextOptions o;
    o.threads = 1;
    // n_ctx, n_batch and n_ubatch are all equal, so the whole input is decoded in one call and
    // anything longer than n is refused; 2049 tokens fail against 2048 below.
    o.n_ctx = o.n_batch = o.n_ubatch = n;
    o.pooling = LLAMA_POOLING_TYPE_MEAN;
    return o;
}

// The name alone in test listings.
void PrintTo(const Architecture& a, std::ostream* os) {
    *os << a.name;
}

// Each test runs once for each Architecture in the instantiation below. open loads the engine
// without a projector.
class LlamaEmbedding : public ::testing::TestWithParam<Architecture> {
protected:
    // The fixed model and version become the space's model and version fields, which
    // SpaceAndModalities checks.
    static EmbedderOptions options(std::uint32_t n_ctx = 512) {
        EmbedderOptions o;
        o.model = "embeddinggemma-2";
        o.version = "914f7f89";
        o.threads = 1;
        o.n_ctx = n_ctx;
        return o;
    }
    // A load failure is recorded through EXPECT_TRUE, naming the binding's error.
    std::shared_ptr<LlamaEmbedder> open(std::uint32_t n_ctx = 512) {
        auto e = load_embedder(GetParam().file(), std::nullopt, options(n_ctx));
        EXPECT_TRUE(e) << e.error().to_string();
        return *e;
    }
};

// The engine's pooled vector is compared with a mean built by hand from a context without pooling.
// The tokens get special tokens added, and special text is not parsed.
TEST_P(LlamaEmbedding, PooledIsTheMeanOfTheTokenEmbeddings) {
    auto engine = open();
    auto tokens = tokenize(engine->model(), "A B C D E F", true, false);
    ASSERT_TRUE(tokens);
    ContextOptions o = context_options(512);
    auto pooled_ctx = new_context(engine->model(), o);
    ASSERT_TRUE(pooled_ctx);
    auto pooled = embed_tokens(*pooled_ctx, *tokens);
    ASSERT_TRUE(pooled) << pooled.error().to_string();
    ASSERT_EQ(pooled->size(), engine->n_embd());

    // With pooling off, each token is added at positions 0 to n-1 with its output flag set, so
    // llama_get_embeddings_ith can return one row per token after a single decode.
    o.pooling = LLAMA_POOLING_TYPE_NONE;
    auto plain = new_context(engine->model(), o);
    ASSERT_TRUE(plain);
    for (std::size_t i = 0; i < tokens->size(); ++i)
        ASSERT_TRUE(plain->batch_add((*tokens)[i], int(i), true));
    ASSERT_TRUE(plain->decode());
    // Each row's share is divided by the token count before it is added, and the sum is kept in
    // double.
    std::vector<double> mean(engine->n_embd(), 0.0);
    for (std::size_t i = 0; i < tokens->size(); ++i) {
        const float* row = llama_get_embeddings_ith(plain->ctx(), int(i));
        ASSERT_NE(row, nullptr);
        for (std::size_t j = 0; j < mean.size(); ++j)
            mean[j] += row[j] / double(tokens->size());
    }
    for (std::size_t j = 0; j < mean.size(); ++j)
        EXPECT_NEAR((*pooled)[j], mean[j], 1e-5) << j;

    // The engine's vector is the same pooled vector at unit length.
    auto v = engine->embed({"A B C D E F"}, EmbedTask::Raw(), std::nullopt);
    ASSERT_TRUE(v);
    const auto expected = truncate_and_normalize(*pooled, std::nullopt);
    for (std::size_t j = 0; j < mean.size(); ++j)
        EXPECT_NEAR((*v)[0][j], (*expected)[j], 1e-6) << j;
}

// Three inputs go into one call, and the duplicate must come out identical. The middle input must
// match its embedding made alone, which shows each input is embedded without the others.
TEST_P(LlamaEmbedding, EachInputIsEmbeddedAlone) {
    auto engine = open();
    auto both = engine->embed({"A B C", "D E F G", "A B C"}, EmbedTask::Query(), std::nullopt);
    ASSERT_TRUE(both) << both.error().to_string();
    ASSERT_EQ(both->size(), 3u);
    EXPECT_EQ((*both)[0], (*both)[2]);
    EXPECT_NE((*both)[0], (*both)[1]);
    auto alone = engine->embed({"D E F G"}, EmbedTask::Query(), std::nullopt);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->at(0), (*both)[1]);
    EXPECT_NEAR(length((*both)[0]), 1.0, 1e-6);
    // The prefix of the task takes part.
    EXPECT_NE(engine->embed({"A B C"}, EmbedTask::Document("T"), std::nullopt)->at(0), (*both)[0]);

    // With 16 dims the vector is cut first, then brought back to unit length.
    auto cut = engine->embed({"A B C"}, EmbedTask::Query(), 16);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->at(0).size(), 16u);
    EXPECT_NEAR(length(cut->at(0)), 1.0, 1e-6);
    const std::uint32_t native = engine->n_embd();
    // Both tiny test models are 64 wide, so 0 and 65 are the bounds just outside the valid range.
    EXPECT_EQ(native, 64u);
    for (std::uint32_t bad : {0u, native + 1}) {
        auto r = engine->embed({"A"}, EmbedTask::Query(), bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), fmt::format("bad input: dims {} out of range (native {})", bad, native));
    }
    EXPECT_EQ(engine->embed({}, EmbedTask::Query(), std::nullopt)->size(), 0u);
    // The engine stays usable after a failure.
    EXPECT_TRUE(engine->embed({"A"}, EmbedTask::Query(), std::nullopt));
}

// 3000 single letters give at least 3000 tokens against a context of 2048. The engine's result
// must match the first 2047 tokens followed by the input's own last token, so the end marker
// survives the cut.
TEST_P(LlamaEmbedding, LongInputsKeepTheirEndMarker) {
    auto engine = open(2048);
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += std::string(" ") + char('A' + i % 26);
    auto tokens = tokenize(engine->model(), text, true, false);
    ASSERT_TRUE(tokens);
    ASSERT_GE(tokens->size(), 3000u);
    // 2047 leading tokens plus the last one make exactly 2048, the size of the context.
    std::vector<Token> explicit_tokens(tokens->begin(), tokens->begin() + 2047);
    explicit_tokens.push_back(tokens->back());

    auto v = engine->embed({text}, EmbedTask::Raw(), std::nullopt);
    ASSERT_TRUE(v) << v.error().to_string();

    auto context = new_context(engine->model(), context_options(2048));
    ASSERT_TRUE(context);
    auto pooled = embed_tokens(*context, explicit_tokens);
    ASSERT_TRUE(pooled);
    const auto expected = truncate_and_normalize(*pooled, std::nullopt);
    for (std::size_t j = 0; j < expected->size(); ++j)
        EXPECT_NEAR((*v)[0][j], (*expected)[j], 1e-6) << j;
    EXPECT_NEAR(length((*v)[0]), 1.0, 1e-6);

    // Longer than the context itself.
    explicit_tokens.push_back(tokens->back());
    // One more token makes 2049, which embed_tokens refuses and reports with both counts.
    auto too_long = embed_tokens(*context, explicit_tokens);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().to_string(), "bad input: input of 2049 tokens exceeds the context (2048)");
}

// Four threads run the same 8 texts on one engine, and each result must equal a sequential run. A
// thread whose call fails leaves its slot empty, so the comparison catches it.
TEST_P(LlamaEmbedding, ThreadsShareOneEngine) {
    auto engine = open();
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i)
        texts.push_back(std::string("A B ") + char('C' + i));
    auto sequential = engine->embed(texts, EmbedTask::Query(), std::nullopt);
    ASSERT_TRUE(sequential);
    std::vector<Embeddings> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        // t is captured by value so that each thread writes only its own slot in results.
        threads.emplace_back([&, t] {
            auto r = engine->embed(texts, EmbedTask::Query(), std::nullopt);
            if (r)
                results[t] = *r;
        });
    }
    for (auto& t : threads)
        t.join();
    for (const Embeddings& r : results)
        EXPECT_EQ(r, *sequential);
}

// The space id is the model name joined with "@" and the width, so the tiny 64-wide model gives
// "@64". A width of 16 records 64 in truncated_from.
TEST_P(LlamaEmbedding, SpaceAndModalities) {
    auto engine = open();
    EXPECT_EQ(engine->modalities(), std::vector<std::string>{"text"});
    const EmbeddingSpace s = engine->space(std::nullopt);
    EXPECT_EQ(s.id, "embeddinggemma-2@64");
    EXPECT_EQ(s.provider, "google");
    EXPECT_EQ(s.model, "embeddinggemma-2");
    EXPECT_EQ(s.version, "914f7f89");
    EXPECT_EQ(s.dims, 64u);
    EXPECT_EQ(s.dtype, "f32");
    EXPECT_TRUE(s.normalized);
    EXPECT_EQ(s.truncated_from, std::nullopt);
    EXPECT_EQ(s.modalities, std::vector<std::string>{"text"});
    EXPECT_EQ(s.task_prefixes, default_task_prefixes());
    EXPECT_EQ(engine->space(16).truncated_from, 64u);
    EXPECT_EQ(engine->space(16).id, "embeddinggemma-2@16");
    // A length above the native one is described as asked.
    EXPECT_EQ(engine->space(100).truncated_from, std::nullopt);
    EXPECT_EQ(check_space(s, engine->space(std::nullopt)).kind, Kind::Compatible);
}

// The name lambda turns each Architecture's name into the test-name suffix, such as
// Models/LlamaEmbedding.SpaceAndModalities/llama.
INSTANTIATE_TEST_SUITE_P(Models, LlamaEmbedding,
                         ::testing::Values(Architecture{"llama", testing::tiny_llama_file},
                                           Architecture{"gemma_embedding", testing::gemma_embedding_file}),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing model file produces the binding's "could not load" message with the path.
TEST(LoadEmbedder, FailuresAreThoseOfTheBinding) {
    EmbedderOptions o;
    o.threads = 1;
    const std::string missing = ::testing::TempDir() + "/none.gguf";
    EXPECT_EQ(load_embedder(missing, std::nullopt, o).error().to_string(),
              "could not load: llama.cpp could not load " + missing);
    // A projector is loaded only when asked for.
    EXPECT_TRUE(load_embedder(testing::tiny_llama_file(), missing, o));
    o.use_mmproj = true;
    EXPECT_EQ(load_embedder(testing::tiny_llama_file(), missing, o).error().to_string(),
              "could not load: could not load mmproj " + missing);
}

// The catalog has two entries: "e" with the real model's bytes and "absent" with only a file size.
// The engine can be opened only from a file that is in place and verified.
TEST(OpenEmbedder, FromTheModelCache) {
    using testing::TestEntry;
    using testing::TestFile;
    const std::string model = testing::tiny_llama_file();
    const std::string bytes = ::testkit::read_file(model);
    ::testkit::TempDir root;
    const std::vector<TestEntry> entries{TestEntry({testing::file_for("model.gguf", bytes)}, "e"),
                                         TestEntry({TestFile("model.gguf", bytes.size())}, "absent")};
    ModelManagerOptions options = testing::test_options("http://127.0.0.1:9", entries);
    base::Json catalog = base::Json::parse(*options.catalog_text);
    // The first catalog entry gets a variant space version, which later replaces the "914f7f89"
    // given in the options.
    catalog["models"][0]["space_version"] = "914f7f89+q8";
    options.catalog_text = catalog.dump();
    auto manager = ModelManager::create(root.path() + "/models", options);
    ASSERT_TRUE(manager) << manager.error().to_string();

    EmbedderOptions o;
    o.model = "embeddinggemma-2";
    o.version = "914f7f89";
    o.threads = 1;
    // An unknown id and a known id without its files give different errors.
    EXPECT_EQ(open_embedder(**manager, "zz", o).error().to_string(), "model not in the catalog: zz");
    EXPECT_EQ(open_embedder(**manager, "absent", o).error().to_string(), "model not downloaded: absent");
    EXPECT_EQ(open_embedder(**manager, "e", o).error().to_string(), "model not downloaded: e");

    // In place but not yet verified, then verified.
    const std::string path = root.path() + "/models/e/model.gguf";
    std::filesystem::create_directories(root.path() + "/models/e");
    std::filesystem::copy_file(model, path);
    // A file copied into place is still reported as not downloaded. Only the marker file beside
    // it, holding the SHA-256 hex of the bytes, makes it count as verified.
    EXPECT_EQ(open_embedder(**manager, "e", o).error().to_string(), "model not downloaded: e");
    ::testkit::write_file(ModelManager::marker_path(path), base::sha256_hex(bytes));
    auto engine = open_embedder(**manager, "e", o);
    ASSERT_TRUE(engine) << engine.error().to_string();
    // The entry's space version replaces the options' one.
    EXPECT_EQ((*engine)->space(std::nullopt).version, "914f7f89+q8");
    // The engine reports the cache file it was opened from.
    EXPECT_EQ((*engine)->path(), path);
    EXPECT_TRUE((*engine)->embed({"A"}, EmbedTask::Query(), std::nullopt));
}

}  // namespace
}  // namespace qorv::infer
