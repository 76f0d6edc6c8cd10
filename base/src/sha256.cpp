// SHA-256 through OpenSSL's EVP interface.
#include "base/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "base/text.hpp"

namespace base {

// Holds the OpenSSL digest context that each Sha256 owns from its construction to its destruction.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    // Running out of memory is fatal, as everywhere else.
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) {
    // An empty view is skipped without calling OpenSSL; finish then yields the digest of what came
    // before, or the hash of the empty string if nothing did.
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Digest256 Sha256::finish() {
    Digest256 out{};
    unsigned len = 0;
    // Finalising writes the 32-byte SHA-256 digest into out; the context is spent afterwards, so
    // one Sha256 yields one digest.
    EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
    return out;
}

Digest256 sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
    auto d = sha256(bytes);
    return hex_lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

}  // namespace base
