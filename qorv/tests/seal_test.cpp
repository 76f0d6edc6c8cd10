// The seal of a document: signing keys and their key file, the `signer` and `signature` texts, every
// verification failure in its order, the Edwards point check, and a check of our seals by a second
// Ed25519 implementation (the openssl command).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "qorv/seal.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::QorvError;
using qorv::SigningKey;
using Seed = std::array<std::uint8_t, 32>;

// RFC 8032, section 7.1, TEST 1 and TEST 2: secret seeds and their public keys.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr const char* kPublic2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// The `signer` text of TEST 1's key.
constexpr const char* kSigner1 = "ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// The content hash used throughout (the SHA-256 of no bytes) and another document's.
constexpr const char* kHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Serves as the wrong hash in the verification cases and as the refused message in the openssl
// check, so a seal made over kHash must never verify with it.
constexpr const char* kOtherHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Turns each pair of hex digits into one byte, so 64 digits give 32 bytes; the loop runs only
// while two digits remain, so a trailing odd digit is dropped, and std::stoi in base 16 accepts
// either letter case.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Expects 64 hex digits; s is value-initialized, so any bytes that unhex does not fill stay zero.
Seed seed_of(std::string_view hex) {
    Seed s{};
    std::string bytes = unhex(hex);
    std::copy(bytes.begin(), bytes.end(), s.begin());
    return s;
}

// Padded standard base64, the form of the signer and signature texts: 32 bytes give 44 characters
// and 64 bytes give 88.
std::string b64(std::string_view bytes) {
    return base::base64_encode(bytes);
}

// Lower-case hex, the form the RFC constants are written in, so keys and seeds compare as plain
// strings.
std::string hex(const std::array<std::uint8_t, 32>& a) {
    return base::hex_lower(std::span<const std::uint8_t>(a));
}

// Function-local statics: each key is derived from its RFC seed once, on first use, and then
// shared read-only by every test that calls key1 or key2.
const SigningKey& key1() {
    static const SigningKey k = SigningKey::from_seed(seed_of(kSeed1));
    return k;
}
const SigningKey& key2() {
    static const SigningKey k = SigningKey::from_seed(seed_of(kSeed2));
    return k;
}

// ---- Signing keys -------------------------------------------------------------------------------------------

TEST(SigningKey, FromSeedGivesTheSeedsPublicKey) {
    EXPECT_EQ(hex(key1().public_key()), kPublic1);
    EXPECT_EQ(hex(key2().public_key()), kPublic2);
    // seed() must give back exactly the seed the key was built from, not only its derived public
    // key.
    EXPECT_EQ(hex(key1().seed()), kSeed1);
}

TEST(SigningKey, ReadsEachKeyFileForm) {
    testkit::TempDir dir;
    struct Case {
        const char* form;
        std::string content;
    } cases[] = {
        {"32 raw bytes", unhex(kSeed1)},
        {"64 lower-case hexadecimal digits", kSeed1},
        {"64 digits and a line feed", std::string(kSeed1) + "\n"},
        {"upper-case digits", "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60"},
    };
    // Every accepted form must decode to the same 32-byte seed and so to TEST 1's public key.
    for (const auto& c : cases) {
        std::string path = dir.file("key");
        testkit::write_file(path, c.content);
        auto key = SigningKey::read_file(path);
        // The error text is streamed only when the read failed, to say which form was refused.
        ASSERT_TRUE(key.has_value()) << c.form << ": " << key.error().to_string();
        EXPECT_EQ(hex(key->seed()), kSeed1) << c.form;
        EXPECT_EQ(hex(key->public_key()), kPublic1) << c.form;
    }
}

// A tool can hand the key over a pipe (/dev/fd/N) rather than a file on disk.
TEST(SigningKey, ReadsFromAPipe) {
    int fds[2];
    // The whole content is written and the write end is closed before the read; its 65 bytes are
    // far below a pipe's buffer, so the write cannot block, and the read then ends at end of file.
    ASSERT_EQ(::pipe(fds), 0);
    std::string content = std::string(kSeed2) + "\n";
    ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fds[1]);
    // /dev/fd/N names the pipe's already open read end, so read_file meets a pipe and not a
    // regular file.
    auto key = SigningKey::read_file("/dev/fd/" + std::to_string(fds[0]));
    ::close(fds[0]);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    EXPECT_EQ(hex(key->public_key()), kPublic2);
}

TEST(SigningKey, RefusesEveryOtherFileContent) {
    testkit::TempDir dir;
    const std::string seed(kSeed1);
    struct Case {
        const char* why;
        std::string content;
        const char* found;
    } cases[] = {
        {"empty file", "", "it has 0 bytes"},
        {"31 raw bytes", unhex(kSeed1).substr(1), "it has 31 bytes"},
        {"33 raw bytes", unhex(kSeed1) + "x", "it has 33 bytes"},
        {"63 digits", seed.substr(1), "it has 63 bytes"},
        {"65 digits", seed + "0", "it has 65 bytes"},
        {"carriage return and line feed", seed + "\r\n", "it has more than 65 bytes"},
        {"two line feeds", seed + "\n\n", "it has more than 65 bytes"},
        {"a whole line of other text after the key", seed + "\n# my key\n", "it has more than 65 bytes"},
        {"leading space", " " + seed, "it has 65 bytes"},
        {"a digit that is not hexadecimal", seed.substr(0, 63) + "g",
         "its 64 characters are not all hexadecimal digits"},
        {"a space among the digits", seed.substr(0, 10) + " " + seed.substr(11),
         "its 64 characters are not all hexadecimal digits"},
        {"base64 of the seed", b64(unhex(kSeed1)), "it has 44 bytes"},
    };
    // The count in the message is the file's byte count: 64 digits plus "\r\n" is 66 bytes and is
    // reported as more than 65; a leading space also makes 65 bytes and is refused, because only a
    // trailing line feed may follow the digits; the base64 of 32 bytes is 44.
    for (const auto& c : cases) {
        std::string path = dir.file("key");
        testkit::write_file(path, c.content);
        auto key = SigningKey::read_file(path);
        ASSERT_FALSE(key.has_value()) << c.why;
        // Every wrong content is InvalidData, never Io, since the file itself was read.
        EXPECT_EQ(key.error().kind(), QorvError::Kind::InvalidData) << c.why;
        // The detail is compared in full: the path, the rule on the two accepted forms, and the
        // reason in parentheses.
        EXPECT_EQ(key.error().detail(),
                  "signing key file " + path +
                      " must hold a 32-byte seed: 32 raw bytes, or 64 hexadecimal digits and an optional line feed (" +
                      c.found + ")")
            << c.why;
        // The message never quotes the secret.
        EXPECT_EQ(key.error().to_string().find(seed.substr(0, 8)), std::string::npos) << c.why;
    }
}

TEST(SigningKey, ReportsFilesThatCannotBeRead) {
    testkit::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string size_rule =
        " must hold a 32-byte seed: 32 raw bytes, or 64 hexadecimal digits and an optional line feed (it has 0 bytes)";
    struct Case {
        std::string path;
        QorvError::Kind kind;
        std::string detail;
    } cases[] = {
        {dir.file("absent"), QorvError::Kind::Io,
         "cannot open signing key file " + dir.file("absent") + ": No such file or directory (os error 2)"},
        {dir.path(), QorvError::Kind::InvalidData, "key file is not a regular file or a pipe: " + dir.path()},
        {"/dev/null", QorvError::Kind::InvalidData, "key file is not a regular file or a pipe: /dev/null"},
        // A FIFO nobody writes to neither holds the open nor the read: it reads as empty at once.
        {fifo, QorvError::Kind::InvalidData, "signing key file " + fifo + size_rule},
    };
    // Only the missing file is an Io error, with the OS text and number in its detail; the
    // directory and /dev/null are refused by file type with InvalidData, and the unwritten FIFO
    // falls through to the size rule.
    for (const auto& c : cases) {
        auto key = SigningKey::read_file(c.path);
        ASSERT_FALSE(key.has_value()) << c.path;
        EXPECT_EQ(key.error().kind(), c.kind) << c.path;
        EXPECT_EQ(key.error().detail(), c.detail);
    }
}

TEST(SigningKey, CopiesSignAlike) {
    SigningKey copy(key1());
    SigningKey assigned = SigningKey::from_seed(seed_of(kSeed2));
    // Assigning over a key built from TEST 2's seed checks that copy assignment leaves the key
    // signing exactly like key1.
    assigned = key1();
    for (const SigningKey* k : {&copy, &assigned}) {
        // Both the signer text and a signature over kHash must match those of the original key.
        EXPECT_EQ(signer_id(*k), kSigner1);
        EXPECT_EQ(sign_hash(*k, kHash), sign_hash(key1(), kHash));
    }
}

// A dropped key leaves no copy of its seed in the memory it occupied.
TEST(SigningKey, DroppingClearsTheSeed) {
    // Raw storage, sized and aligned for one SigningKey, lets the test build a key with placement
    // new, run its destructor by hand and then read the same bytes again.
    alignas(SigningKey) unsigned char storage[sizeof(SigningKey)];
    auto* key = new (storage) SigningKey(key1());
    const std::string seed = unhex(kSeed1);
    const std::string_view before(reinterpret_cast<const char*>(storage), sizeof storage);
    // The seed has to be present in the live object first; otherwise its absence afterwards would
    // prove nothing.
    ASSERT_NE(before.find(seed), std::string_view::npos);
    key->~SigningKey();
    const std::string after(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(after.find(seed), std::string::npos);
    // The first 8 bytes are searched for as well, so a seed that was only partly overwritten still
    // fails.
    EXPECT_EQ(after.find(seed.substr(0, 8)), std::string::npos);
}

// ---- Signer and signature texts -----------------------------------------------------------------------------

TEST(SignerId, IsTheTaggedBase64PublicKey) {
    EXPECT_EQ(signer_id(key1()), kSigner1);
    // `ed25519:` is 8 characters and the padded base64 of the 32-byte public key is 44, which
    // makes 52.
    EXPECT_EQ(signer_id(key1()).size(), 52u);
    EXPECT_EQ(signer_id(key2()), "ed25519:" + b64(unhex(kPublic2)));
}

// A frozen seal: made by a separate Ed25519 implementation over "qorv-content-seal-v1" followed by kHash. If this
// fails, the signed message changed, and every seal already made would stop verifying.
TEST(SignHash, MatchesTheFrozenSeal) {
    constexpr const char* kFrozen =
        "mTJGnBxC+0lbjoWRdQvlmi8PS5KEJq/kj+H0r1V7e3dO//Sv9NlF4Me+XJtvgcK4KIXUcBRJKDLPQzXtwMqxAg==";
    EXPECT_EQ(sign_hash(key1(), kHash), kFrozen);
    // The frozen text must also verify, so sign_hash and verify_signature are held to the same
    // signed message.
    EXPECT_TRUE(qorv::verify_signature(kHash, kFrozen, kSigner1).has_value());
}

TEST(SignHash, IsDeterministicAndBoundToTheHash) {
    std::string a = sign_hash(key1(), kHash);
    // 88 characters is the padded base64 of a 64-byte Ed25519 signature; the repeated call must
    // match it, since Ed25519 signing is deterministic.
    EXPECT_EQ(a.size(), 88u);
    EXPECT_EQ(sign_hash(key1(), kHash), a);
    // Changing either the hash text or the key must change the signature.
    EXPECT_NE(sign_hash(key1(), kOtherHash), a);
    EXPECT_NE(sign_hash(key2(), kHash), a);
}

// Re-sealing with another key: new `signer` and `signature` over the same hash text; both seals stand on their own.
TEST(SignHash, ResealingWithAnotherKeyKeepsTheHash) {
    std::string sig1 = sign_hash(key1(), kHash), sig2 = sign_hash(key2(), kHash);
    EXPECT_NE(signer_id(key1()), signer_id(key2()));
    EXPECT_NE(sig1, sig2);
    // Each signature is checked only against its own key's signer, over the one shared hash text.
    EXPECT_TRUE(qorv::verify_signature(kHash, sig1, signer_id(key1())).has_value());
    EXPECT_TRUE(qorv::verify_signature(kHash, sig2, signer_id(key2())).has_value());
}

// ---- Verification -------------------------------------------------------------------------------------------

TEST(VerifySignature, AcceptsWhiteSpaceAroundTheBase64Texts) {
    const std::string pk = b64(unhex(kPublic1));
    const std::string sig = sign_hash(key1(), kHash);
    struct Case {
        const char* why;
        std::string signer, signature;
    } cases[] = {
        {"plain", "ed25519:" + pk, sig},
        {"space after the tag", "ed25519: " + pk, sig},
        {"line break after the tag", "ed25519:\n" + pk, sig},
        {"CR LF and tab around the key", "ed25519:\r\n\t" + pk + "\r\n", sig},
        {"trailing spaces", "ed25519:" + pk + "   ", sig},
        {"ideographic space (U+3000)", "ed25519:\xE3\x80\x80" + pk + "\xE3\x80\x80", sig},
        {"next line (U+0085) and line separator (U+2028)", "ed25519:\xC2\x85" + pk + "\xE2\x80\xA8", sig},
        {"no-break space around the signature", "ed25519:" + pk, "\xC2\xA0" + sig + "\xC2\xA0"},
        {"line breaks around the signature", "ed25519:" + pk, "\n" + sig + "\r\n"},
    };
    // White space is trimmed around each base64 text, including U+0085, U+00A0, U+2028 and U+3000
    // given here as UTF-8 bytes; the failure cases below show that nothing may come before the
    // tag.
    for (const auto& c : cases) {
        auto r = qorv::verify_signature(kHash, c.signature, c.signer);
        EXPECT_TRUE(r.has_value()) << c.why << ": " << r.error().to_string();
    }
}

// Every failure, with its exact text; where two things are wrong, the earlier check is the one reported.
TEST(VerifySignature, FailsAtTheFirstFailedCheck) {
    const std::string pk = b64(unhex(kPublic1));  // "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
    const std::string signer = "ed25519:" + pk;
    const std::string sig = sign_hash(key1(), kHash);
    // The test's own signature always decodes; its 64 raw bytes feed the flipped, short, long and
    // wrong-length cases.
    const std::string sig_bytes = *base::base64_decode(sig);
    std::string flipped = sig_bytes;
    // Flipping the low bit of byte 10 keeps both the length and the base64 valid, so only the
    // final signature check can fail.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    std::string url_safe = pk;
    url_safe[13] = '_';  // the "/" of the key in the URL-safe alphabet
    std::string stray = pk;
    stray[42] = 'p';  // "o" with a low bit set
    // This is the y = 2 encoding that the point table below marks as not decompressing, so it
    // passes the tag, base64 and length checks and is stopped only at the curve check.
    const std::string off_curve =
        "ed25519:" + b64(unhex("0200000000000000000000000000000000000000000000000000000000000000"));
    // A 64-byte signature ends in "=="; dropping both leaves 86 characters, which is not a
    // multiple of 4.
    const std::string unpadded_sig = sig.substr(0, 86);

    // message is the text that follows the `signature error: ` prefix of to_string.
    struct Case {
        const char* why;
        std::string hash, signature, signer;
        std::string message;
    } cases[] = {
        // 1: the tag.
        {"empty signer", kHash, sig, "", "signer must start with `ed25519:`"},
        {"shorter than the tag", kHash, sig, "ed2551", "signer must start with `ed25519:`"},
        {"upper-case tag", kHash, sig, "ED25519:" + pk, "signer must start with `ed25519:`"},
        {"space before the tag", kHash, sig, " " + signer, "signer must start with `ed25519:`"},
        {"line break before the tag", kHash, sig, "\n" + signer, "signer must start with `ed25519:`"},
        {"byte-order mark before the tag", kHash, sig, "\xEF\xBB\xBF" + signer, "signer must start with `ed25519:`"},
        {"tag without its colon", kHash, sig, "ed25519" + pk, "signer must start with `ed25519:`"},
        {"another algorithm", kHash, sig, "ed448:" + pk, "signer must start with `ed25519:`"},
        // 2: the key's base64.
        {"key without its padding", kHash, sig, signer.substr(0, 51),
         "bad signer key: invalid length 43 (not a multiple of 4)"},
        {"URL-safe alphabet", kHash, sig, "ed25519:" + url_safe, "bad signer key: invalid symbol '_' at offset 13"},
        {"space inside the key", kHash, sig, "ed25519:" + pk.substr(0, 20) + " " + pk.substr(20),
         "bad signer key: invalid symbol 0x20 at offset 20"},
        {"zero-width space (not white space) after the key", kHash, sig, signer + "\xE2\x80\x8B",
         "bad signer key: invalid symbol 0xe2 at offset 44"},
        {"stray low bits", kHash, sig, "ed25519:" + stray,
         "bad signer key: invalid last symbol 'p' at offset 42 (unused low bits are not zero)"},
        {"padding doubled", kHash, sig, signer + "====", "bad signer key: invalid padding at offset 43"},
        // 3: the key's length.
        {"33-byte key", kHash, sig, "ed25519:" + b64(unhex(kPublic1) + "x"), "signer key must be 32 bytes"},
        {"31-byte key", kHash, sig, "ed25519:" + b64(unhex(kPublic1).substr(1)), "signer key must be 32 bytes"},
        {"64-byte key", kHash, sig, "ed25519:" + b64(sig_bytes), "signer key must be 32 bytes"},
        {"no key", kHash, sig, "ed25519:", "signer key must be 32 bytes"},
        {"only white space after the tag", kHash, sig, "ed25519: \n ", "signer key must be 32 bytes"},
        // 4: a point on the curve.
        {"key off the curve", kHash, sig, off_curve, "signature error: Cannot decompress Edwards point"},
        // 5: the signature's base64.
        {"signature without its padding", kHash, unpadded_sig, signer,
         "bad signature: invalid length 86 (not a multiple of 4)"},
        {"line break inside the signature", kHash, sig.substr(0, 40) + "\n" + sig.substr(40), signer,
         "bad signature: invalid symbol 0x0a at offset 40"},
        {"stray low bits in the signature", kHash, sig.substr(0, 85) + "B==", signer,
         "bad signature: invalid last symbol 'B' at offset 85 (unused low bits are not zero)"},
        // 6: the signature's length.
        // Hex digits are base64 symbols: the 128 of a hex signature decode, to 96 bytes.
        {"hex instead of base64", kHash, base::hex_lower(sig_bytes), signer, "signature must be 64 bytes"},
        {"63-byte signature", kHash, b64(sig_bytes.substr(1)), signer, "signature must be 64 bytes"},
        {"65-byte signature", kHash, b64(sig_bytes + "x"), signer, "signature must be 64 bytes"},
        {"empty signature", kHash, "", signer, "signature must be 64 bytes"},
        // 7: the signature itself.
        {"another document's hash", kOtherHash, sig, signer, "signature does not verify"},
        {"another key's signature", kHash, sign_hash(key2(), kHash), signer, "signature does not verify"},
        {"another key's signer", kHash, sig, signer_id(key2()), "signature does not verify"},
        {"one bit of the signature flipped", kHash, b64(flipped), signer, "signature does not verify"},
        {"hash text in upper case (used unchanged)", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
         sig, signer, "signature does not verify"},
        {"hash text with a line feed (used unchanged)", std::string(kHash) + "\n", sig, signer,
         "signature does not verify"},
        {"empty hash text", "", sig, signer, "signature does not verify"},
        {"all-zero signature", kHash, b64(std::string(64, '\0')), signer, "signature does not verify"},
        // Two faults: the signer's is reported.
        {"bad tag and bad signature", kHash, "!", "ed25519", "signer must start with `ed25519:`"},
        {"unpadded key and unpadded signature", kHash, unpadded_sig, signer.substr(0, 51),
         "bad signer key: invalid length 43 (not a multiple of 4)"},
        {"short key and short signature", kHash, b64(sig_bytes.substr(1)), "ed25519:" + b64(unhex(kPublic1) + "x"),
         "signer key must be 32 bytes"},
        {"key off the curve and bad signature", kHash, unpadded_sig, off_curve,
         "signature error: Cannot decompress Edwards point"},
    };
    // The checks run in this order: tag, key base64, key length, curve point, signature base64,
    // signature length, then the signature itself. The two-fault cases pass only if the earlier
    // check wins. Offsets count from the key or signature text after the tag, so the unpadded key
    // is 51 - 8 = 43 characters long.
    for (const auto& c : cases) {
        auto r = qorv::verify_signature(c.hash, c.signature, c.signer);
        ASSERT_FALSE(r.has_value()) << c.why;
        // Every failure, whatever its step, has the Signature kind.
        EXPECT_EQ(r.error().kind(), QorvError::Kind::Signature) << c.why;
        EXPECT_EQ(r.error().to_string(), "signature error: " + c.message) << c.why;
    }
}

// ---- The Edwards point check --------------------------------------------------------------------------------

// Whether a 32-byte key decompresses (RFC 8032, 5.1.3), seen through verification: a key that does fails only
// the signature check, one that does not is refused before it. Expected results were worked out separately.
TEST(EdwardsPoint, OnlyCanonicalCurvePointsDecompress) {
    // A well-formed signature over another hash: no key on the list verifies it.
    const std::string sig = sign_hash(key1(), kOtherHash);
    struct Case {
        const char* why;
        const char* encoding;
        bool decompresses;
    } cases[] = {
        {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
        {"base point negated (sign bit with x != 0)",
         "58666666666666666666666666666666666666666666666666666666666666e6", true},
        {"key whose root needs sqrt(-1)", kPublic1, true},
        {"y = 0 (root needs sqrt(-1))", "0000000000000000000000000000000000000000000000000000000000000000", true},
        {"identity, y = 1", "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"identity with the sign bit: x = 0 has no negative",
         "0100000000000000000000000000000000000000000000000000000000000080", false},
        {"y = p - 1 (x = 0)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"y = p - 1 with the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"y = 2: u/v is not a square", "0200000000000000000000000000000000000000000000000000000000000000", false},
        {"y = 7: u/v is not a square", "0700000000000000000000000000000000000000000000000000000000000000", false},
        {"y = 9", "0900000000000000000000000000000000000000000000000000000000000000", true},
        {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = p + 1: a second encoding of the identity",
         "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"all bits set", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"random 1", "1e5180f383a5dcf31ae239e5999f8e6bc8928cd7bbc6c47dc0c596703d009d14", false},
        {"random 2", "1c49d1197302d0e4af7dad5035654059faffed5bce60ffbe83a313b957168e89", true},
        {"random 3", "4a497524e0a5b4b7934f06d9b55e5d766c1766e4958d7fde1d6c81cdc0dd99e0", true},
        {"random 4", "7d65ea8642d86b90edfb7a8384ce069339c421d10cf6b485e3ab1ab79f6d7824", false},
        {"random 5", "7be23ad9e21fa0b374ac78b6edf5fcfa8b408f66abff4e8ccca580b27acee266", false},
        {"random 6", "6e334bd444020826a7e198f575cd85ed7d5ceb3342b17c7782c4d37fce6f8ea9", false},
        {"random 7", "e808d44a5175eacf1970b0b7c8f6834273ecf72ef76cd7ba7af010a644e77f5e", true},
        {"random 8", "1831bfdb692573ea03170073948beed6159ccb323f1e9e0bc08bf444abc1a25b", false},
    };
    // sig is over kOtherHash, so no key can verify it with kHash. The detail therefore shows only
    // whether the point was accepted ("does not verify") or refused before the signature check.
    for (const auto& c : cases) {
        auto r = qorv::verify_signature(kHash, sig, "ed25519:" + b64(unhex(c.encoding)));
        ASSERT_FALSE(r.has_value()) << c.why;
        EXPECT_EQ(r.error().detail(),
                  c.decompresses ? "signature does not verify" : "signature error: Cannot decompress Edwards point")
            << c.why;
    }
}

TEST(EdwardsPoint, EveryRealPublicKeyDecompresses) {
    // A fixed seed for mt19937 makes the 64 keys the same on every run, so a failure can be
    // reproduced from the public key it prints.
    std::mt19937 rng(11);
    for (int i = 0; i < 64; ++i) {
        Seed seed{};
        // Only the low 8 bits of each 32-bit draw are used, one draw per seed byte.
        for (auto& b : seed)
            b = static_cast<std::uint8_t>(rng() & 0xff);
        SigningKey key = SigningKey::from_seed(seed);
        // Each key made from a seed must pass the point check and verify its own seal; a refusal
        // here would mean the check rejects real public keys.
        auto r = qorv::verify_signature(kHash, sign_hash(key, kHash), signer_id(key));
        EXPECT_TRUE(r.has_value()) << hex(key.public_key()) << ": " << r.error().to_string();
    }
}

// ---- A second implementation ---------------------------------------------------------------------------------

// Runs a shell command quietly; true when it exits with 0.
bool run_quietly(const std::string& command) {
    // Standard output and errors go to /dev/null; the shell's status is 0 only when the command
    // exited with 0.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The openssl command verifies our seal over the 84-byte signed message, and refuses it over another hash.
TEST(SealIndependentCheck, OpensslVerifiesOurSeal) {
    // `command -v` fails when openssl is not on the PATH, so the test is skipped rather than
    // failed.
    if (!run_quietly("command -v openssl"))
        GTEST_SKIP() << "the openssl command is not installed";
    testkit::TempDir dir;
    const std::string sig = sign_hash(key1(), kHash);
    // The public key as SubjectPublicKeyInfo: the fixed Ed25519 prefix, then the 32 key bytes.
    std::string pub = *base::base64_decode(signer_id(key1()).substr(8));
    // The prefix is 12 bytes, so der is 44 bytes and its base64 is 60 characters, which fits on a
    // single PEM line.
    std::string der = unhex("302a300506032b6570032100") + pub;
    testkit::write_file(dir.file("pub.pem"),
                        "-----BEGIN PUBLIC KEY-----\n" + b64(der) + "\n-----END PUBLIC KEY-----\n");
    // The signature file holds the 64 raw bytes, not their base64.
    testkit::write_file(dir.file("sig"), *base::base64_decode(sig));
    const std::string message = std::string("qorv-content-seal-v1") + kHash;
    // The prefix text is 20 bytes and the hash text 64, which makes 84; this guards the exact
    // signed message that openssl is given.
    ASSERT_EQ(message.size(), 84u);
    testkit::write_file(dir.file("msg"), message);
    testkit::write_file(dir.file("other"), std::string("qorv-content-seal-v1") + kOtherHash);

    auto verify = [&](const char* msg) {
        // -rawin makes openssl verify over the message bytes themselves, as Ed25519requires, not
        // over a digest; each path is single-quoted for the shell.
        return run_quietly("openssl pkeyutl -verify -pubin -inkey '" + dir.file("pub.pem") + "' -rawin -in '" +
                           dir.file(msg) + "' -sigfile '" + dir.file("sig") + "'");
    };
    EXPECT_TRUE(verify("msg"));
    // The same signature over the other hash must be refused, so the first check cannot pass
    // through a command that succeeds on any input.
    EXPECT_FALSE(verify("other"));
}

}  // namespace
