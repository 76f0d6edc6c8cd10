// The keyed hash of text: SipHash's reference values, keys that change every hash, and keys built to collide
// under one hash (the standard library's, or SipHash under a known key) spread under the process's key.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/keyed_hash.hpp"

namespace keyed_hash_test {

// The reference key 00 01 ... 0f.
const base::HashKey kReferencia{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// The bytes 00 01 ... n-1.
std::string secuencia(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>(i);
    return s;
}

TEST(KeyedHash, SipHashReferenceValues) {
    // From the SipHash paper's test vectors (SipHash-2-4, key 00..0f, message 00..n-1).
    const std::pair<std::size_t, std::uint64_t> casos[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {2, 0x0d6c8009d9a94f5aULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const auto& [n, esperado] : casos)
        EXPECT_EQ(base::siphash(secuencia(n), kReferencia, 2, 4), esperado) << n << " bytes";
}

// Every text hashes differently under another key, and the same under the same key; the process's key is
// drawn at random, not a fixed one.
TEST(KeyedHash, TheKeyChangesEveryHash) {
    const base::HashKey otra{kReferencia.k0 ^ 1, kReferencia.k1};
    for (const std::string& texto : {std::string(), std::string("a"), std::string("clave"), secuencia(40)}) {
        SCOPED_TRACE(texto.size());
        EXPECT_EQ(base::siphash(texto, kReferencia, 1, 3), base::siphash(texto, kReferencia, 1, 3));
        EXPECT_NE(base::siphash(texto, kReferencia, 1, 3), base::siphash(texto, otra, 1, 3));
        EXPECT_NE(base::text_hash(texto), base::siphash(texto, base::HashKey{}, 1, 3));
        EXPECT_EQ(base::text_hash(texto), base::text_hash(texto));
    }
    const base::HashKey a = base::random_hash_key();
    const base::HashKey b = base::random_hash_key();
    EXPECT_TRUE(a.k0 != b.k0 || a.k1 != b.k1);
}

// `n` texts "k{i}" whose hashes under `hash` share their low `bits` bits, found by trying counters.
std::vector<std::string> colisiones(const std::function<std::uint64_t(std::string_view)>& hash, int bits,
                                    std::size_t n) {
    const std::uint64_t mascara = (std::uint64_t{1} << bits) - 1;
    std::vector<std::string> out;
    for (std::uint64_t i = 0; out.size() < n; ++i) {
        std::string texto = "k" + std::to_string(i);
        if ((hash(texto) & mascara) == 0)
            out.push_back(std::move(texto));
    }
    return out;
}

// Keys built to fall in one bucket of a table of 4,096 under the standard library's unseeded hash, or under
// SipHash with a known (zero) key, spread over the buckets under the table hash.
TEST(KeyedHash, KeysBuiltToCollideSpreadUnderTheProcessKey) {
    constexpr int kBits = 12;
    constexpr std::size_t kClaves = 32;
    const std::pair<const char*, std::function<std::uint64_t(std::string_view)>> ataques[] = {
        {"std::hash", [](std::string_view t) { return std::hash<std::string_view>{}(t); }},
        {"SipHash under a zero key", [](std::string_view t) { return base::siphash(t, base::HashKey{}, 1, 3); }},
    };
    for (const auto& [nombre, hash] : ataques) {
        SCOPED_TRACE(nombre);
        std::set<std::uint64_t> cubos;
        for (const std::string& clave : colisiones(hash, kBits, kClaves))
            cubos.insert(base::text_hash(clave) & ((1u << kBits) - 1));
        // 32 keys over 4,096 buckets: almost always 32 buckets, never fewer than half.
        EXPECT_GE(cubos.size(), kClaves / 2);
    }
}

// A table hashed by `TextHash`: keys built to share one bucket of the same table under std::hash (what the
// unkeyed tables were) land in many buckets, and the table is searched by std::string_view.
TEST(KeyedHash, TextHashSpreadsKeysBuiltToShareABucketOfAStdHashTable) {
    constexpr std::size_t kClaves = 32;
    std::unordered_set<std::string> atacada;
    atacada.rehash(4096);
    std::vector<std::string> claves;
    for (std::uint64_t i = 0; claves.size() < kClaves; ++i) {
        std::string clave = "k" + std::to_string(i);
        if (atacada.bucket(clave) == 0)
            claves.push_back(std::move(clave));
    }
    std::unordered_set<std::string, base::TextHash, std::equal_to<>> tabla;
    tabla.rehash(4096);
    ASSERT_EQ(tabla.bucket_count(), atacada.bucket_count());
    for (const std::string& clave : claves) {
        atacada.insert(clave);
        tabla.insert(clave);
    }
    ASSERT_EQ(atacada.bucket_count(), tabla.bucket_count());
    EXPECT_EQ(atacada.bucket_size(0), kClaves);  // the attack works on the unkeyed table

    std::set<std::size_t> cubos;
    for (const std::string& clave : claves) {
        cubos.insert(tabla.bucket(clave));
        EXPECT_TRUE(tabla.contains(std::string_view(clave)));
    }
    EXPECT_FALSE(tabla.contains(std::string_view("k")));
    // 32 keys over some 4,096 buckets: almost always 32 buckets, never fewer than half.
    EXPECT_GE(cubos.size(), kClaves / 2);
}

// The line a child of the test below prints: the hash of a fixed text under its process key.
constexpr const char* kChildVariable = "BASE_KEYED_HASH_CHILD";

// Runs this test program again, alone on the test below, as a child that prints its hash; its output.
std::string child_hash() {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::setenv(kChildVariable, "1", 1);
        const char* args[] = {"keyed_hash_child", "--gtest_filter=KeyedHash.EachProcessDrawsItsOwnKey",
                              "--gtest_brief=1", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(args));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::size_t at = out.find("hash ");
    return at == std::string::npos ? "no hash in: " + out : out.substr(at, out.find('\n', at) - at);
}

// Two processes draw two keys: what one process learns of its hashes tells nothing of another's. (Keys drawn
// once per build, or from the clock at a coarse grain, would give both children one hash.)
TEST(KeyedHash, EachProcessDrawsItsOwnKey) {
    const std::string hash = fmt::format("hash {:016x}", base::text_hash("clave"));
    if (std::getenv(kChildVariable) != nullptr) {
        std::printf("%s\n", hash.c_str());
        return;
    }
    const std::string first = child_hash();
    const std::string second = child_hash();
    ASSERT_TRUE(first.starts_with("hash ")) << first;
    ASSERT_TRUE(second.starts_with("hash ")) << second;
    EXPECT_NE(first, second);
    EXPECT_NE(first, hash);
    EXPECT_NE(second, hash);
}

}  // namespace keyed_hash_test
