// Sealing a document: Ed25519 signing keys and their key file, the `signer` and `signature` texts, and the
// checks that verify a stored seal. Ed25519 itself is OpenSSL's; the point check before it is our own.
#include "qorv/seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/descriptor.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

namespace qorv {

namespace {

// The domain prefix of every signed message: it keeps these signatures apart from anything else the same key
// may sign. FROZEN: changing it invalidates every seal ever made.
constexpr std::string_view kSealDomain = "qorv-content-seal-v1";
static_assert(kSealDomain.size() == 20);

constexpr std::string_view kSignerPrefix = "ed25519:";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// OpenSSL failing on valid input means it could not allocate, and running out of memory is fatal here as
// everywhere else. The message never carries key material.
[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "fatal: OpenSSL failed in %s\n", what);
    std::abort();
}

// Stops the program when an OpenSSL call that returns 1 on success did not.
void need(int ok, const char* what) {
    if (ok != 1)
        crypto_failure(what);
}

// A fresh big number.
Bn new_bn() {
    Bn b(BN_new());
    if (!b)
        crypto_failure("BN_new");
    return b;
}

// A big number holding a small constant.
Bn bn_word(BN_ULONG w) {
    Bn b = new_bn();
    need(BN_set_word(b.get(), w), "BN_set_word");
    return b;
}

// The field constants of edwards25519: p = 2^255 - 19, d = -121665/121666, sqrt(-1) = 2^((p-1)/4) and the
// exponent (p-5)/8 of the square-root candidate. Computed once, read-only afterwards.
struct Curve {
    Bn p, d, sqrt_m1, exp_p58;

    Curve() {
        BnCtx ctx(BN_CTX_new());
        if (!ctx)
            crypto_failure("BN_CTX_new");
        p = new_bn();
        need(BN_set_bit(p.get(), 255), "BN_set_bit");
        need(BN_sub_word(p.get(), 19), "BN_sub_word");

        Bn inv = new_bn();
        if (BN_mod_inverse(inv.get(), bn_word(121666).get(), p.get(), ctx.get()) == nullptr) {
            crypto_failure("BN_mod_inverse");
        }
        d = new_bn();
        need(BN_mod_mul(d.get(), bn_word(121665).get(), inv.get(), p.get(), ctx.get()), "BN_mod_mul");
        need(BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()), "BN_mod_sub");

        Bn e = new_bn();
        need(BN_sub(e.get(), p.get(), BN_value_one()), "BN_sub");
        need(BN_rshift(e.get(), e.get(), 2), "BN_rshift");
        sqrt_m1 = new_bn();
        need(BN_mod_exp(sqrt_m1.get(), bn_word(2).get(), e.get(), p.get(), ctx.get()), "BN_mod_exp");

        exp_p58 = new_bn();
        if (BN_copy(exp_p58.get(), p.get()) == nullptr)
            crypto_failure("BN_copy");
        need(BN_sub_word(exp_p58.get(), 5), "BN_sub_word");
        need(BN_rshift(exp_p58.get(), exp_p58.get(), 3), "BN_rshift");
    }
};

// The curve constants, made on first use (thread-safe static initialisation).
const Curve& curve() {
    static const Curve c;
    return c;
}

// Whether 32 bytes encode a point of edwards25519 (RFC 8032, 5.1.3). OpenSSL accepts any 32 bytes as a public
// key and only fails the later signature check, so this guards the distinct "does not decompress" failure.
bool point_decompresses(const std::array<std::uint8_t, 32>& encoded) {
    const Curve& c = curve();
    const BIGNUM* p = c.p.get();
    BnCtx ctx(BN_CTX_new());
    if (!ctx)
        crypto_failure("BN_CTX_new");
    BN_CTX* cx = ctx.get();

    // y is the little-endian number of the low 255 bits; the top bit is the sign of x. A y of p or more is a
    // non-canonical encoding and is refused.
    std::array<std::uint8_t, 32> y_bytes = encoded;
    bool x_sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    Bn y = new_bn();
    if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr)
        crypto_failure("BN_lebin2bn");
    if (BN_cmp(y.get(), p) >= 0)
        return false;

    // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1.
    Bn y2 = new_bn(), u = new_bn(), v = new_bn();
    need(BN_mod_sqr(y2.get(), y.get(), p, cx), "BN_mod_sqr");
    need(BN_mod_sub(u.get(), y2.get(), BN_value_one(), p, cx), "BN_mod_sub");
    need(BN_mod_mul(v.get(), c.d.get(), y2.get(), p, cx), "BN_mod_mul");
    need(BN_mod_add(v.get(), v.get(), BN_value_one(), p, cx), "BN_mod_add");

    // The candidate root x = u v^3 (u v^7)^((p-5)/8).
    Bn v3 = new_bn(), t = new_bn(), x = new_bn();
    need(BN_mod_sqr(v3.get(), v.get(), p, cx), "BN_mod_sqr");
    need(BN_mod_mul(v3.get(), v3.get(), v.get(), p, cx), "BN_mod_mul");
    need(BN_mod_sqr(t.get(), v3.get(), p, cx), "BN_mod_sqr");
    need(BN_mod_mul(t.get(), t.get(), v.get(), p, cx), "BN_mod_mul");
    need(BN_mod_mul(t.get(), t.get(), u.get(), p, cx), "BN_mod_mul");
    need(BN_mod_exp(t.get(), t.get(), c.exp_p58.get(), p, cx), "BN_mod_exp");
    need(BN_mod_mul(x.get(), u.get(), v3.get(), p, cx), "BN_mod_mul");
    need(BN_mod_mul(x.get(), x.get(), t.get(), p, cx), "BN_mod_mul");

    // v x^2 = u: x is a root; v x^2 = -u: x sqrt(-1) is; otherwise u/v has no square root.
    Bn vx2 = new_bn(), minus_u = new_bn();
    need(BN_mod_sqr(vx2.get(), x.get(), p, cx), "BN_mod_sqr");
    need(BN_mod_mul(vx2.get(), vx2.get(), v.get(), p, cx), "BN_mod_mul");
    need(BN_mod_sub(minus_u.get(), p, u.get(), p, cx), "BN_mod_sub");
    if (BN_cmp(vx2.get(), u.get()) == 0) {
        // x is a root as it is.
    } else if (BN_cmp(vx2.get(), minus_u.get()) == 0) {
        need(BN_mod_mul(x.get(), x.get(), c.sqrt_m1.get(), p, cx), "BN_mod_mul");
    } else {
        return false;
    }
    // x = 0 has no negative: a set sign bit there is a second encoding of the same point.
    if (BN_is_zero(x.get()) && x_sign)
        return false;
    return true;
}

// The signed message: the domain prefix immediately followed by the hash text.
std::string signed_message(std::string_view content_sha256) {
    std::string msg(kSealDomain);
    msg += content_sha256;
    return msg;
}

// A verification failure with its message.
QorvError signature_error(std::string detail) {
    return QorvError(QorvError::Kind::Signature, std::move(detail));
}

// Whether a byte is a hexadecimal digit; its value goes to `out`.
bool hex_value(unsigned char c, std::uint8_t& out) {
    if (c >= '0' && c <= '9') {
        out = static_cast<std::uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        out = static_cast<std::uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        out = static_cast<std::uint8_t>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// Clears a buffer that held secret bytes when it goes out of scope, whichever way that happens.
template <class Buffer>
struct Cleanse {
    Buffer& buffer;
    ~Cleanse() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

}  // namespace

// The key of a seed: the public key is derived by OpenSSL.
SigningKey SigningKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
    SigningKey key;
    key.seed_ = seed;
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!pkey)
        crypto_failure("EVP_PKEY_new_raw_private_key");
    std::size_t len = key.public_.size();
    need(EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len), "EVP_PKEY_get_raw_public_key");
    if (len != key.public_.size())
        crypto_failure("EVP_PKEY_get_raw_public_key");
    return key;
}

// The key file holds the 32-byte secret seed, either as the 32 raw bytes (the file is exactly 32 bytes long)
// or as 64 hexadecimal digits of either case, optionally followed by one line feed (65 bytes). Anything else
// is refused. The file may be any readable path, a pipe such as /dev/fd/N included. Error texts name the path
// and the size, never the content.
tl::expected<SigningKey, QorvError> SigningKey::read_file(const std::string& path) {
    // Opened without waiting, so that a FIFO without a writer cannot hold the open for ever; what was opened
    // is then checked on the descriptor itself.
    base::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int fd = file.get();
    auto os_error = [&](const char* what, int err) {
        return tl::unexpected(QorvError(QorvError::Kind::Io, fmt::format("cannot {} signing key file {}: {}", what,
                                                                         path, base::os_error_text(err))));
    };
    if (fd < 0)
        return os_error("open", errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return os_error("open", errno);
    // A device or a socket is never a key file (a terminal or a stream would be read or waited on).
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        return tl::unexpected(
            QorvError(QorvError::Kind::InvalidData, fmt::format("key file is not a regular file or a pipe: {}", path)));
    }
    // Reads block again, so that a pipe whose writer is slow is read whole (/dev/fd/N); a FIFO without a
    // writer reads as empty and is refused by the size rule below.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return os_error("open", errno);
    // One byte more than the longest valid file, so a longer file is seen as such without reading it all.
    std::array<std::uint8_t, 66> buf{};
    Cleanse<decltype(buf)> clear_buf{buf};
    std::size_t size = 0;
    int read_errno = 0;
    while (size < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            read_errno = errno;
        if (n <= 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    file.close();
    if (read_errno != 0) {
        return tl::unexpected(QorvError(QorvError::Kind::Io, fmt::format("cannot read signing key file {}: {}", path,
                                                                         base::os_error_text(read_errno))));
    }

    std::array<std::uint8_t, 32> seed{};
    Cleanse<decltype(seed)> clear_seed{seed};
    const bool hex_size = size == 64 || (size == 65 && buf[64] == '\n');
    bool ok = false;
    if (size == 32) {
        std::memcpy(seed.data(), buf.data(), 32);
        ok = true;
    } else if (hex_size) {
        ok = true;
        for (std::size_t i = 0; i < 32 && ok; ++i) {
            std::uint8_t hi = 0, lo = 0;
            ok = hex_value(buf[2 * i], hi) && hex_value(buf[2 * i + 1], lo);
            seed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
    }
    if (!ok) {
        std::string found = hex_size            ? "its 64 characters are not all hexadecimal digits"
                            : size < buf.size() ? fmt::format("it has {} bytes", size)
                                                : fmt::format("it has more than {} bytes", size - 1);
        return tl::unexpected(QorvError(QorvError::Kind::InvalidData,
                                        fmt::format("signing key file {} must hold a 32-byte seed: 32 raw bytes, or 64 "
                                                    "hexadecimal digits and an optional line feed ({})",
                                                    path, found)));
    }
    return from_seed(seed);
}

// Copies both halves of the key; each copy clears its own seed when dropped.
SigningKey::SigningKey(const SigningKey& other) : seed_(other.seed_), public_(other.public_) {}

// Replaces this key with another; the seed it held is overwritten in place.
SigningKey& SigningKey::operator=(const SigningKey& other) {
    seed_ = other.seed_;
    public_ = other.public_;
    return *this;
}

// Clears the secret so that it does not linger in freed memory; OPENSSL_cleanse is not optimised away as a
// dead store.
SigningKey::~SigningKey() {
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

// "ed25519:" and the base64 of the public key (52 characters).
std::string signer_id(const SigningKey& key) {
    const auto& pub = key.public_key();
    return std::string(kSignerPrefix) +
           base::base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

// Pure Ed25519 over the domain prefix and the hash text, as base64 (88 characters). Deterministic.
std::string sign_hash(const SigningKey& key, std::string_view content_sha256) {
    const std::string msg = signed_message(content_sha256);
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), key.seed().size()));
    if (!pkey)
        crypto_failure("EVP_PKEY_new_raw_private_key");
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx)
        crypto_failure("EVP_MD_CTX_new");
    // Pure Ed25519: no digest of our own, the message is signed whole.
    need(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), "EVP_DigestSignInit");
    std::array<unsigned char, 64> sig{};
    std::size_t len = sig.size();
    need(EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
         "EVP_DigestSign");
    if (len != sig.size())
        crypto_failure("EVP_DigestSign");
    return base::base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

// The seven checks in order, stopping at the first failure; the hash text is used exactly as given.
tl::expected<void, QorvError> verify_signature(std::string_view content_sha256, std::string_view signature,
                                               std::string_view signer) {
    // 1. The algorithm tag, exactly, at the very start.
    if (!signer.starts_with(kSignerPrefix))
        return tl::unexpected(signature_error("signer must start with `ed25519:`"));
    // 2-3. The public key: canonical base64 of exactly 32 bytes.
    auto key = base::base64_decode(base::trim_white_space(signer.substr(kSignerPrefix.size())));
    if (!key)
        return tl::unexpected(signature_error("bad signer key: " + key.error().to_string()));
    if (key->size() != 32)
        return tl::unexpected(signature_error("signer key must be 32 bytes"));
    // 4. A point on the curve.
    std::array<std::uint8_t, 32> pub{};
    std::memcpy(pub.data(), key->data(), pub.size());
    if (!point_decompresses(pub)) {
        return tl::unexpected(signature_error("signature error: Cannot decompress Edwards point"));
    }
    // 5-6. The signature: canonical base64 of exactly 64 bytes.
    auto sig = base::base64_decode(base::trim_white_space(signature));
    if (!sig)
        return tl::unexpected(signature_error("bad signature: " + sig.error().to_string()));
    if (sig->size() != 64)
        return tl::unexpected(signature_error("signature must be 64 bytes"));
    // 7. Ed25519 over the signed message.
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    if (!pkey)
        crypto_failure("EVP_PKEY_new_raw_public_key");
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx)
        crypto_failure("EVP_MD_CTX_new");
    need(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), "EVP_DigestVerifyInit");
    const std::string msg = signed_message(content_sha256);
    int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    // A refused signature leaves entries on OpenSSL's error queue; they must not surface in unrelated calls.
    ERR_clear_error();
    if (rc != 1)
        return tl::unexpected(signature_error("signature does not verify"));
    return {};
}

}  // namespace qorv
