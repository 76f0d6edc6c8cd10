// Sealing a document: the Ed25519 signing key, the signer id, signing a content hash and verifying a seal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qorv/error.hpp"

namespace qorv {

// An Ed25519 signing key: the 32-byte secret seed and its public key. The secret is cleared from memory
// when the key is dropped; it is never printed.
class SigningKey {
public:
    // The key of a 32-byte secret seed.
    static SigningKey from_seed(const std::array<std::uint8_t, 32>& seed);
    // Reads a key file (the format is documented with the implementation).
    static tl::expected<SigningKey, QorvError> read_file(const std::string& path);

    SigningKey(const SigningKey& other);
    SigningKey& operator=(const SigningKey& other);
    ~SigningKey();

    const std::array<std::uint8_t, 32>& public_key() const { return public_; }
    const std::array<std::uint8_t, 32>& seed() const { return seed_; }

private:
    SigningKey() = default;
    std::array<std::uint8_t, 32> seed_{};
    std::array<std::uint8_t, 32> public_{};
};

// The `signer` text of a key.
std::string signer_id(const SigningKey& key);
// The `signature` text over a `content_sha256` text.
std::string sign_hash(const SigningKey& key, std::string_view content_sha256);
// Checks a seal; a failure is QorvError::Signature with the reason.
tl::expected<void, QorvError> verify_signature(std::string_view content_sha256, std::string_view signature,
                                               std::string_view signer);

}  // namespace qorv
