// The llama.cpp binding: backend start and log routing, model handles, contexts and batches, metadata,
// tokenising and token texts.
#include "qorv/infer/llama.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <mtmd-helper.h>
#include <mtmd.h>

#include "base/bounded_read.hpp"
#include "base/text.hpp"

namespace qorv::infer {

// Runs once per process however many callers race here: load_model, load_projector and the test
// kit's make_model all call it. The three log hooks are installed before llama_backend_init, so
// messages printed while the backend starts are already filtered by infer_log.
void init_backend() {
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set(infer_log, nullptr);
        mtmd_log_set(infer_log, nullptr);
        mtmd_helper_log_set(infer_log, nullptr);
        llama_backend_init();
    });
}

// Error messages always reach stderr. Every other level is dropped unless QORV_INFER_LOG is set to
// any value, even an empty one. The same function serves llama.cpp, mtmd and the mtmd helper,
// because all three are routed here by init_backend.
void infer_log(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (level != GGML_LOG_LEVEL_ERROR && std::getenv("QORV_INFER_LOG") == nullptr)
        return;
    if (text == nullptr)
        return;
    // The message is converted with base::lossy_utf8 and written by byte count, so the converted
    // text is not cut at a NUL.
    std::string line = base::lossy_utf8(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// model_ frees the model with llama_model_free. new_context copies this handle into each
// LlamaContext, so a context keeps its model alive for as long as the context lives.
LlamaModel::LlamaModel(llama_model* model) : model_(model, llama_model_free) {}

// capacity_ is the slot count the batch was allocated with (n_batch in new_context), and batch_add
// checks against it. n_ctx is the size read back from the created context.
LlamaContext::LlamaContext(LlamaModel model, llama_context* ctx, llama_batch batch, std::uint32_t n_ctx,
                           std::uint32_t n_batch)
    : model_(std::move(model)),
      ctx_(ctx),
      batch_(batch),
      capacity_(static_cast<std::int32_t>(n_batch)),
      n_ctx_(n_ctx),
      n_batch_(n_batch) {}

// The batch first, then the context; the model reference goes last with the members.
LlamaContext::~LlamaContext() {
    // A moved-from context has a null ctx_ and an empty batch, so it frees nothing and nothing is
    // freed twice.
    if (ctx_ == nullptr)
        return;
    llama_batch_free(batch_);
    llama_free(ctx_);
}

// ctx_ is exchanged for null and batch_ is reset below, so the source's destructor returns early
// and never frees the arrays this object now owns.
LlamaContext::LlamaContext(LlamaContext&& other) noexcept
    : model_(std::move(other.model_)),
      ctx_(std::exchange(other.ctx_, nullptr)),
      batch_(other.batch_),
      capacity_(other.capacity_),
      n_ctx_(other.n_ctx_),
      n_batch_(other.n_batch_) {
    other.batch_ = llama_batch{};
}

// Appends one token in the next free slot. n_tokens grows from 0 up to capacity_, and nothing here
// resets it. With n_batch 512 the 513th call fails and leaves the batch unchanged.
tl::expected<void, InferError> LlamaContext::batch_add(Token token, llama_pos pos, bool output) {
    if (batch_.n_tokens >= capacity_) {
        return tl::unexpected(InferError(InferError::Kind::Inference, "batch add failed (-1)"));
    }
    const std::int32_t i = batch_.n_tokens;
    batch_.token[i] = token;
    batch_.pos[i] = pos;
    // Each token is given exactly one sequence id, sequence 0, which matches the single seq-id
    // slot per token that new_context asks llama_batch_init for.
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    // Only tokens added with output set have their logits or embeddings produced by the decode.
    batch_.logits[i] = output ? 1 : 0;
    batch_.n_tokens = i + 1;
    return {};
}

// Decodes whatever the batch holds right now. Any nonzero result, positive or negative, becomes an
// Inference error that carries the code, and the batch is not cleared here.
tl::expected<void, InferError> LlamaContext::decode() {
    const std::int32_t result = llama_decode(ctx_, batch_);
    if (result != 0) {
        return tl::unexpected(
            InferError(InferError::Kind::Inference, fmt::format("llama_process returned {}", result)));
    }
    return {};
}

// Returns the native path string for llama.cpp's C API. An embedded NUL would make c_str() end
// early and name another file, so such a path is refused.
tl::expected<std::string, InferError> path_bytes(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (bytes.find('\0') != std::string::npos) {
        return tl::unexpected(InferError(InferError::Kind::Other, "path has NUL"));
    }
    // llama.cpp opens the path itself, waiting as a plain open does: a FIFO or a device put in place of a
    // model file is refused before it is asked to.
    if (auto opened = base::open_regular(bytes, base::Links::follow);
        !opened && opened.error() == base::kNotRegularFile)
        return tl::unexpected(InferError(InferError::Kind::Load, "not a regular file: " + base::lossy_utf8(bytes)));
    return bytes;
}

// init_backend runs first so that the load's log messages are already filtered. gpu selects -1 GPU
// layers, while 0 keeps every layer on the CPU.
tl::expected<LlamaModel, InferError> load_model(const std::filesystem::path& path, bool gpu) {
    init_backend();
    auto bytes = path_bytes(path);
    if (!bytes)
        return tl::unexpected(bytes.error());
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = gpu ? -1 : 0;
    llama_model* model = llama_model_load_from_file(bytes->c_str(), params);
    if (model == nullptr) {
        return tl::unexpected(
            InferError(InferError::Kind::Load, "llama.cpp could not load " + base::lossy_utf8(path.native())));
    }
    return LlamaModel(model);
}

// Returns nullopt when the key holds a NUL, which c_str() would cut short, or when the lookup
// returns a negative result for an absent key. n can exceed what the 512-byte buffer holds, so the
// view is capped at 511 bytes: a 600-byte value comes back as its first 511 bytes.
std::optional<std::string> model_meta(const LlamaModel& model, std::string_view key) {
    if (key.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string k(key);
    char buffer[512] = {};
    const std::int32_t n = llama_model_meta_val_str(model.get(), k.c_str(), buffer, sizeof buffer);
    if (n < 0)
        return std::nullopt;
    // The 511-byte cut can fall inside a multi-byte character, and the cut text goes through
    // lossy_utf8 before it is returned.
    return base::lossy_utf8(std::string_view(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 511)));
}

// Options that are absent keep llama.cpp's default parameters. A pooling value turns on embeddings
// with that pooling type. threads sets both the generation and the batch thread counts. The
// context's real size is read back with llama_n_ctx rather than copied from options.
tl::expected<LlamaContext, InferError> new_context(const LlamaModel& model, const ContextOptions& options) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = options.n_ctx;
    params.n_batch = options.n_batch;
    params.n_ubatch = options.n_ubatch;
    params.n_seq_max = options.n_seq_max;
    if (options.pooling) {
        params.embeddings = true;
        params.pooling_type = *options.pooling;
    }
    if (options.threads) {
        params.n_threads = static_cast<std::int32_t>(*options.threads);
        params.n_threads_batch = static_cast<std::int32_t>(*options.threads);
    }
    llama_context* ctx = llama_init_from_model(model.get(), params);
    if (ctx == nullptr) {
        return tl::unexpected(InferError(InferError::Kind::Load, "llama.cpp could not create a context"));
    }
    // An embedding size of 0 gives a batch of token ids, and 1 allows one sequence id per token,
    // which is all batch_add writes. The batch holds n_batch tokens.
    llama_batch batch = llama_batch_init(static_cast<std::int32_t>(options.n_batch), 0, 1);
    return LlamaContext(model, ctx, batch, llama_n_ctx(ctx), options.n_batch);
}

// image_max_tokens of 0 or less and an absent threads value leave mtmd's defaults. Timings and
// warmup are switched off.
tl::expected<Projector, InferError> load_projector(const std::filesystem::path& path, const LlamaModel& model, bool gpu,
                                                   std::int32_t image_max_tokens,
                                                   std::optional<std::uint32_t> threads) {
    init_backend();
    auto bytes = path_bytes(path);
    if (!bytes)
        return tl::unexpected(bytes.error());
    mtmd_context_params params = mtmd_context_params_default();
    params.use_gpu = gpu;
    params.print_timings = false;
    params.warmup = false;
    if (image_max_tokens > 0)
        params.image_max_tokens = image_max_tokens;
    if (threads)
        params.n_threads = static_cast<int>(*threads);
    mtmd_context* projector = mtmd_init_from_file(bytes->c_str(), model.get(), params);
    if (projector == nullptr) {
        return tl::unexpected(
            InferError(InferError::Kind::Load, "could not load mmproj " + base::lossy_utf8(path.native())));
    }
    return Projector(projector);
}

namespace detail {

// A two-pass call. If llama_tokenize finds first_capacity slots too few, it returns the count it
// needs as a negative number, and the vector is grown and the call made once more. For example, 10
// slots for text that needs 14 tokens returns -14, the vector grows to 14, and the second call
// returns 14. Text longer than INT32_MAX cannot be passed as an int32 length and is refused.
tl::expected<std::vector<Token>, InferError> tokenize_with(const LlamaModel& model, std::string_view text,
                                                           bool add_special, bool parse_special,
                                                           std::size_t first_capacity) {
    const auto failed = [] { return tl::unexpected(InferError(InferError::Kind::Other, "tokenization failed")); };
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        return failed();
    std::vector<Token> tokens(first_capacity);
    std::int32_t n = llama_tokenize(model.vocab(), text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                    static_cast<std::int32_t>(tokens.size()), add_special, parse_special);
    // INT32_MIN is llama.cpp's overflow result: it cannot be negated into a size.
    if (n == INT32_MIN)
        return failed();
    if (n < 0) {
        // The negation is done in 64 bits, so a large negative count converts to its positive size
        // without overflow.
        const auto needed = static_cast<std::size_t>(-static_cast<std::int64_t>(n));
        // The vector only ever grows, so the second call always has at least the room the first
        // one had.
        if (needed > tokens.size())
            tokens.resize(needed);
        n = llama_tokenize(model.vocab(), text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                           static_cast<std::int32_t>(tokens.size()), add_special, parse_special);
        if (n < 0)
            return failed();
    }
    // The min keeps the vector from growing if the count is larger than the buffer.
    tokens.resize(std::min(tokens.size(), static_cast<std::size_t>(n)));
    return tokens;
}

}  // namespace detail

// Starts with one slot per byte plus 8 more for added special tokens. Five bytes of text, for
// example, get 13 slots.
tl::expected<std::vector<Token>, InferError> tokenize(const LlamaModel& model, std::string_view text, bool add_special,
                                                      bool parse_special) {
    return detail::tokenize_with(model, text, add_special, parse_special, text.size() + 8);
}

// Starts with a 64-byte buffer. A negative result other than INT32_MIN is the size needed, and the
// call is made once more with exactly that size. No leading space is stripped (the 0 argument),
// and special decides whether special tokens produce text.
std::string token_piece(const LlamaModel& model, Token token, bool special) {
    std::string piece(64, '\0');
    std::int32_t n =
        llama_token_to_piece(model.vocab(), token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, special);
    if (n < 0 && n != INT32_MIN) {
        piece.assign(static_cast<std::size_t>(-n), '\0');
        n = llama_token_to_piece(model.vocab(), token, piece.data(), static_cast<std::int32_t>(piece.size()), 0,
                                 special);
    }
    // A result still negative after the retry clamps to 0 and gives an empty string. A first
    // result of -100 gives a 100-byte buffer, and a second result of 100 keeps all 100 bytes.
    piece.resize(std::min(piece.size(), static_cast<std::size_t>(std::max<std::int32_t>(n, 0))));
    return piece;
}

// Valid token ids run from 0 to this count minus one.
std::int32_t vocab_size(const LlamaModel& model) {
    return llama_vocab_n_tokens(model.vocab());
}

}  // namespace qorv::infer
