// Text embedding: task prefixes, spaces and their check, truncation and normalisation, the llama.cpp engine and
// the deterministic test engine.
#include "qorv/infer/embedding.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qorv/infer/manager.hpp"

namespace qorv::infer {

namespace {

// Whether a text has a character that is not white space.
bool has_content(std::string_view text) {
    return !base::trim_white_space(text).empty();
}

// An optional number as "Some(n)" or "None".
std::string show(const std::optional<std::uint32_t>& n) {
    return n ? fmt::format("Some({})", *n) : "None";
}

// An optional text as Some("text") or None, with double quotes and backslashes escaped.
std::string show(const std::optional<std::string>& text) {
    if (!text)
        return "None";
    std::string out = "Some(\"";
    for (char c : *text) {
        // Each quote or backslash gets a backslash in front of it, so the text a"b shows as
        // Some("a\"b"). A missing text shows as None, without quotes.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\")";
}

// Whether two prefix maps hold the same keys with the same texts.
bool same_prefixes(const std::optional<TaskPrefixes>& a, const std::optional<TaskPrefixes>& b) {
    // Two absent maps count as the same. An absent map and a present one, even an empty one,
    // differ.
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    // Equal sizes, plus every key of a found in b with an equal text, make the two match. The
    // lookup is a linear scan over b, and if b held a key twice, the last entry with that key
    // decides.
    if (a->size() != b->size())
        return false;
    for (const auto& [key, text] : *a) {
        bool found = false;
        for (const auto& [other_key, other_text] : *b) {
            if (other_key == key)
                found = other_text == text;
        }
        if (!found)
            return false;
    }
    return true;
}

}  // namespace

// The prefix is glued in front of each input text before tokenizing, so it changes the vector.
// Document puts the title in, or "none" when the title is absent or only white space: a title of "
// " gives "title: none | text: ". Raw, and any kind outside the switch, give an empty prefix.
std::string task_prefix(const EmbedTask& task) {
    using K = EmbedTask::Kind;
    switch (task.kind) {
        case K::Query:
            return "task: search result | query: ";
        case K::Document:
            return fmt::format("title: {} | text: ",
                               task.title && has_content(*task.title) ? std::string_view(*task.title) : "none");
        case K::QuestionAnswering:
            return "task: question answering | query: ";
        case K::FactChecking:
            return "task: fact checking | query: ";
        case K::Classification:
            return "task: classification | query: ";
        case K::Clustering:
            return "task: clustering | query: ";
        case K::SentenceSimilarity:
            return "task: sentence similarity | query: ";
        case K::CodeRetrieval:
            return "task: code retrieval | query: ";
        case K::Raw:
            break;
    }
    return "";
}

// These are the prefixes a space records. The document entry keeps a {title} placeholder instead
// of any real title, and only document and query are listed.
TaskPrefixes default_task_prefixes() {
    return {{"document", "title: {title} | text: "}, {"query", "task: search result | query: "}};
}

// The version up to the first '+', or all of it when there is no '+'. For example, "2+cuda" and
// "2+cpu" both give "2".
std::string version_base(std::string_view version) {
    return std::string(version.substr(0, version.find('+')));
}

// The checks run in a fixed order, and only the first mismatch is reported. Id, dtype and
// modalities are not compared.
SpaceCheck check_space(const EmbeddingSpace& a, const EmbeddingSpace& b) {
    const auto incompatible = [](std::string text) { return SpaceCheck{SpaceCheck::Kind::Incompatible, text}; };
    if (a.provider != b.provider || a.model != b.model) {
        return incompatible(fmt::format("model {}/{} differs from {}/{}", a.provider, a.model, b.provider, b.model));
    }
    if (a.dims != b.dims)
        return incompatible(fmt::format("dims {} vs {}", a.dims, b.dims));
    if (a.normalized != b.normalized)
        return incompatible("normalisation differs");
    if (a.truncated_from != b.truncated_from) {
        return incompatible(fmt::format("truncated_from {} vs {}", show(a.truncated_from), show(b.truncated_from)));
    }
    if (!same_prefixes(a.task_prefixes, b.task_prefixes))
        return incompatible("task prefixes differ");
    // Equal versions, including both absent, are fully compatible.
    if (a.version == b.version)
        return {SpaceCheck::Kind::Compatible, ""};
    // Both versions are present and differ only after the '+', for example "2+cpu" against
    // "2+cuda". That gives Variant, a third outcome beside Compatible and Incompatible. If only
    // one side has a version, the result is Incompatible.
    if (a.version && b.version && version_base(*a.version) == version_base(*b.version)) {
        return {SpaceCheck::Kind::Variant,
                fmt::format("same checkpoint, engine variants differ ({} vs {})", *a.version, *b.version)};
    }
    return incompatible(fmt::format("version {} vs {}", show(a.version), show(b.version)));
}

tl::expected<std::vector<float>, InferError> truncate_and_normalize(std::vector<float> v,
                                                                    std::optional<std::uint32_t> dims) {
    const std::size_t native = v.size();
    // Without dims the full native length is kept. Dims must lie in 1 to native: with native 768,
    // a dims of 0 or 1024 is BadInput. An empty vector with no dims is also BadInput, since d is
    // then 0.
    const std::size_t d = dims ? *dims : native;
    if (d == 0 || d > native) {
        return tl::unexpected(
            InferError(InferError::Kind::BadInput, fmt::format("dims {} out of range (native {})", d, native)));
    }
    // The first d values are kept and then normalised, so a truncated vector has unit length on
    // its own.
    v.resize(d);
    // The sum of squares is taken in double.
    double s = 0.0;
    for (float x : v)
        s += static_cast<double>(x) * static_cast<double>(x);
    // An all-zero vector comes back unchanged instead of dividing by zero. For example, [3, 4] has
    // norm 5 and becomes [0.6, 0.8].
    if (s > 0.0) {
        const double norm = std::sqrt(s);
        for (float& x : v)
            x = static_cast<float>(static_cast<double>(x) / norm);
    }
    return v;
}

Embedder::~Embedder() = default;

// ---- llama.cpp engine

LlamaEmbedder::LlamaEmbedder(EmbedderOptions options, std::filesystem::path path, LlamaModel model,
                             LlamaContext context, Projector projector)
    : options_(std::move(options)),
      path_(std::move(path)),
      model_(std::move(model)),
      engine_(Engine{std::move(projector), std::move(context)}),
      n_embd_(static_cast<std::uint32_t>(llama_model_n_embd_out(model_.get()))) {}

tl::expected<std::shared_ptr<LlamaEmbedder>, InferError> load_embedder(
    const std::filesystem::path& model_path, const std::optional<std::filesystem::path>& projector_path,
    EmbedderOptions options) {
    auto model = load_model(model_path, options.gpu);
    if (!model)
        return tl::unexpected(model.error());
    ContextOptions c;
    c.threads = options.threads;
    // The context, batch and micro-batch all get the same size, at least 512. An n_ctx of 0 or 256
    // therefore yields 512, and any input that fits the context decodes in one batch.
    c.n_ctx = c.n_batch = c.n_ubatch = std::max<std::uint32_t>(options.n_ctx, 512);
    c.n_seq_max = 1;
    // Mean pooling over a single sequence gives one vector per decoded input. pooled_embedding
    // reads it back from sequence 0.
    c.pooling = LLAMA_POOLING_TYPE_MEAN;
    auto context = new_context(*model, c);
    if (!context)
        return tl::unexpected(context.error());
    Projector projector;
    // Without a projector path, or with use_mmproj off, the default Projector is kept. modalities
    // then reports text only.
    if (projector_path && options.use_mmproj) {
        auto loaded = load_projector(*projector_path, *model, options.gpu, options.image_max_tokens, options.threads);
        if (!loaded)
            return tl::unexpected(loaded.error());
        projector = std::move(*loaded);
    }
    return std::make_shared<LlamaEmbedder>(std::move(options), model_path, std::move(*model), std::move(*context),
                                           std::move(projector));
}

// The order is: catalog lookup, model path, optional mmproj path, then a check of every listed
// file. A missing mmproj path simply leaves the projector out. The model path is required.
tl::expected<std::shared_ptr<LlamaEmbedder>, InferError> open_embedder(const ModelManager& manager, std::string_view id,
                                                                       EmbedderOptions options) {
    const CatalogEntry* entry = manager.entry(id);
    if (entry == nullptr)
        return tl::unexpected(InferError(InferError::Kind::NotInCatalog, std::string(id)));
    const auto not_downloaded = [&] { return tl::unexpected(InferError(InferError::Kind::NotDownloaded, entry->id)); };
    const std::optional<std::string> model_path = manager.file_path(id, "model");
    if (!model_path)
        return not_downloaded();
    std::optional<std::filesystem::path> projector_path;
    if (options.use_mmproj) {
        if (auto p = manager.file_path(id, "mmproj"))
            projector_path = *p;
    }
    for (const FileEntry& file : entry->files) {
        if (!manager.file_ok(id, file))
            return not_downloaded();
    }
    // The catalog's space version overrides whatever the caller set, so space() reports the
    // catalog's value.
    if (entry->space_version)
        options.version = entry->space_version;
    return load_embedder(*model_path, projector_path, std::move(options));
}

tl::expected<std::vector<float>, InferError> pooled_embedding(const LlamaContext& context) {
    // This is the pooled vector of sequence 0, the only sequence the context was made with.
    // Exactly n_embd_out floats are copied out of the context's buffer.
    const float* pooled = llama_get_embeddings_seq(context.ctx(), 0);
    if (pooled == nullptr)
        return tl::unexpected(InferError(InferError::Kind::Inference, "no pooled embedding"));
    const auto n = static_cast<std::size_t>(llama_model_n_embd_out(context.model().get()));
    return std::vector<float>(pooled, pooled + n);
}

tl::expected<std::vector<float>, InferError> embed_tokens(LlamaContext& context, const std::vector<Token>& tokens) {
    const std::size_t n = tokens.size();
    if (n > context.n_ctx()) {
        return tl::unexpected(
            InferError(InferError::Kind::BadInput,
                       fmt::format("input of {} tokens exceeds the context ({})", n, context.n_ctx())));
    }
    // An empty batch has nothing to pool; llama.cpp would refuse it.
    if (n == 0)
        return tl::unexpected(InferError(InferError::Kind::BadInput, "input of 0 tokens"));
    // The memory is cleared so that tokens from the previous text are not pooled together with
    // this one.
    llama_memory_clear(llama_get_memory(context.ctx()), true);
    // The chunk is at least 1, so the loop always advances even if the batch size reads 0.
    const std::size_t chunk = std::max<std::size_t>(context.n_batch(), 1);
    for (std::size_t start = 0; start < n; start += chunk) {
        context.batch_clear();
        for (std::size_t i = start; i < std::min(n, start + chunk); ++i) {
            // Positions count across chunks (0 to n-1), so the chunks form one sequence. Every
            // token is marked for output so that it enters the mean.
            auto added = context.batch_add(tokens[i], static_cast<llama_pos>(i), true);
            if (!added)
                return tl::unexpected(added.error());
        }
        auto decoded = context.decode();
        if (!decoded)
            return tl::unexpected(decoded.error());
    }
    // The decode work is waited on before the pooled output is read.
    llama_synchronize(context.ctx());
    return pooled_embedding(context);
}

// Each text is prefixed, tokenized, cut to fit, decoded under the lock, then truncated and
// normalised. The first failure ends the whole call, and vectors already made are dropped.
tl::expected<Embeddings, InferError> LlamaEmbedder::embed(const std::vector<std::string>& texts, const EmbedTask& task,
                                                          std::optional<std::uint32_t> dims) {
    Embeddings out;
    out.reserve(texts.size());
    const std::string prefix = task_prefix(task);
    for (const std::string& text : texts) {
        auto tokens = tokenize(model_, prefix + text, true, false);
        if (!tokens)
            return tl::unexpected(tokens.error());
        // Too long: the first n_ctx - 1 tokens and the last one, so the end marker stays.
        if (tokens->size() > options_.n_ctx && options_.n_ctx > 0) {
            // With n_ctx 512, 600 tokens become tokens 0 to 510 plus token 599, 512 in all. With
            // n_ctx 0 nothing is cut here, and embed_tokens rejects inputs longer than its
            // 512-token context.
            const Token last = tokens->back();
            tokens->resize(options_.n_ctx - 1);
            tokens->push_back(last);
        }
        tl::expected<std::vector<float>, InferError> v;
        {
            // Only the decode runs under the lock. Tokenizing and normalising happen outside it.
            auto engine = engine_.lock();
            if (!engine)
                return tl::unexpected(InferError(InferError::Kind::Other, "poisoned lock"));
            v = embed_tokens(*(*engine)->context, *tokens);
        }
        if (!v)
            return tl::unexpected(v.error());
        // Dims are checked per text after the decode, so out-of-range dims fail at the first text.
        auto normalized = truncate_and_normalize(std::move(*v), dims);
        if (!normalized)
            return tl::unexpected(normalized.error());
        out.push_back(std::move(*normalized));
    }
    return out;
}

// Text is always listed first. Image and audio are added only as the loaded projector supports
// them.
std::vector<std::string> LlamaEmbedder::modalities() {
    std::vector<std::string> out{"text"};
    // A poisoned lock leaves the projector unknown: only text is claimed.
    auto engine = engine_.lock();
    if (!engine || !(*engine)->projector)
        return out;
    if (mtmd_support_vision((*engine)->projector.get()))
        out.emplace_back("image");
    if (mtmd_support_audio((*engine)->projector.get()))
        out.emplace_back("audio");
    return out;
}

EmbeddingSpace LlamaEmbedder::space(std::optional<std::uint32_t> dims) {
    // Without dims the space is the native one: its id is "{model}@{n_embd}".
    const std::uint32_t d = dims ? *dims : n_embd_;
    EmbeddingSpace s;
    s.id = fmt::format("{}@{}", options_.model, d);
    s.provider = "google";
    s.model = options_.model;
    s.version = options_.version;
    s.dims = d;
    s.dtype = "f32";
    s.normalized = true;
    // For example, with native 768, dims 256 records truncated_from 768. Dims 768 leaves
    // truncated_from absent, so that space equals one made without dims.
    if (d < n_embd_)
        s.truncated_from = n_embd_;
    // This takes the engine lock through modalities().
    s.modalities = modalities();
    s.task_prefixes = default_task_prefixes();
    return s;
}

// ---- test engine

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Each byte is xored in and then multiplied, so equal texts always hash equal and the order of
    // the bytes matters.
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

// The output is deterministic. The hash of prefix plus text seeds a generator, so the same text
// and task always give the same vector, and a different task prefix gives a different one. No
// model is involved.
tl::expected<Embeddings, InferError> FakeEmbedder::embed(const std::vector<std::string>& texts, const EmbedTask& task,
                                                         std::optional<std::uint32_t> dims) {
    Embeddings out;
    out.reserve(texts.size());
    const std::string prefix = task_prefix(task);
    for (const std::string& text : texts) {
        std::uint64_t state = fnv1a_64(prefix + text);
        // The native length is dims_; the requested dims are applied afterwards. A dims_ of 0
        // makes truncate_and_normalize return BadInput.
        std::vector<float> values(dims_);
        for (float& value : values) {
            // Before each value the state moves on by a fixed step. The state is then scrambled by
            // xor-shifts and multiplications, giving a new 64-bit value per element.
            state += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            z = z ^ (z >> 31);
            // The top 53 bits times 2^-53 give x in [0, 1). Then 2x − 1 maps that into [-1, 1);
            // for example, x = 0.75 gives 0.5.
            const double x = static_cast<double>(z >> 11) * 0x1.0p-53;
            value = static_cast<float>(x + x - 1.0);
        }
        auto normalized = truncate_and_normalize(std::move(values), dims);
        if (!normalized)
            return tl::unexpected(normalized.error());
        out.push_back(std::move(*normalized));
    }
    return out;
}

// This has the same shape as LlamaEmbedder::space, with a fixed provider, model, version "1" and
// text only. Two fake spaces of equal dims therefore check as Compatible.
EmbeddingSpace fake_space(std::uint32_t native, std::optional<std::uint32_t> dims) {
    const std::uint32_t d = dims ? *dims : native;
    EmbeddingSpace s;
    s.id = fmt::format("qorv-fake@{}", d);
    s.provider = "qorv";
    s.model = "qorv-fake";
    s.version = "1";
    s.dims = d;
    s.dtype = "f32";
    s.normalized = true;
    if (d < native)
        s.truncated_from = native;
    s.modalities = {"text"};
    s.task_prefixes = default_task_prefixes();
    return s;
}

EmbeddingSpace FakeEmbedder::space(std::optional<std::uint32_t> dims) {
    return fake_space(dims_, dims);
}

}  // namespace qorv::infer
