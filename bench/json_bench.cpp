// Parsing a metadata object of 1,000,000 keys against an array of as many values, through the bounded JSON
// parser: an object's keys must cost what an array's elements cost, not a search of the members before each.
// Then an object of keys built to share one value of the standard library's string hash against one of plain
// keys of the same count and length: keys made to collide must cost what others cost.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "bench_colisiones.hpp"
#include "bench_tiempo.hpp"

namespace {

// Keys made to collide within 1.5x plain keys. An object of keys within 40x an array of as many numbers: each
// key is a string to read, hash and index, and the members move into the object at its end, a dozen times an
// array's work and more once the members outgrow the caches; a search of the members before each key takes
// thousands of times.
constexpr double kAimColisiones = 1.5;
constexpr double kAimObjeto = 40.0;

constexpr std::size_t kMiembros = 999999;  // with their container, the parser's limit of values

// {"k0":0,"k1":1,...}: the shape of a document's metadata with one member per key.
std::string objeto() {
    std::string texto = "{";
    for (std::size_t i = 0; i < kMiembros; ++i)
        texto += fmt::format("{}\"k{}\":{}", i == 0 ? "" : ",", i, i);
    return texto + "}";
}

// ["k0",0,...]: the same keys and values... as an array of the values only, of the same count.
std::string lista() {
    std::string texto = "[";
    for (std::size_t i = 0; i < kMiembros; ++i)
        texto += fmt::format("{}{}", i == 0 ? "" : ",", i);
    return texto + "]";
}

// The median time of parsing `texto`; stops the run when the text does not parse.
double tiempo(const std::string& texto, bool sin_repetidas) {
    return bench::median_seconds(3, [&] {
        auto v = base::parse_json(texto, base::kMaxJsonDepth, sin_repetidas);
        if (!v || v->size() != kMiembros) {
            std::fprintf(stderr, "the text did not parse: %s\n", v ? "wrong size" : v.error().to_string().c_str());
            std::exit(1);
        }
    });
}

constexpr std::size_t kColisiones = 100000;

// `kColisiones` keys of 16 bytes below 0x80, all of one hash (or plain ones).
std::vector<std::string> claves(bool colisionan) {
    return bench::claves_de_un_hash(kColisiones, colisionan);
}

// {"\u00..":0,...}: every byte of every key written as an escape, so both objects are texts of one length.
std::string objeto_de(const std::vector<std::string>& ks) {
    std::string texto = "{";
    for (std::size_t i = 0; i < ks.size(); ++i) {
        texto += i == 0 ? "\"" : ",\"";
        for (const char c : ks[i])
            texto += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        texto += fmt::format("\":{}", i % 10);
    }
    return texto + "}";
}

// The median time of parsing an object of `kColisiones` keys.
double tiempo_claves(const std::string& texto) {
    return bench::median_seconds(3, [&] {
        auto v = base::parse_json(texto);
        if (!v || v->size() != kColisiones) {
            std::fprintf(stderr, "the text did not parse: %s\n", v ? "wrong size" : v.error().to_string().c_str());
            std::exit(1);
        }
    });
}

}  // namespace

int main() {
    {
        const std::vector<std::string> chocan = claves(true);
        const std::vector<std::string> llanas = claves(false);
        // The keys made to collide share one value of this library's own string hash.
        const std::size_t h = std::hash<std::string_view>{}(chocan.front());
        for (const std::string& k : chocan) {
            if (std::hash<std::string_view>{}(k) != h) {
                std::fprintf(stderr, "the keys made to collide do not share the standard library's hash\n");
                return 1;
            }
        }
        const std::string o_chocan = objeto_de(chocan);
        const std::string o_llanas = objeto_de(llanas);
        const double t_llanas = tiempo_claves(o_llanas);
        const double t_chocan = tiempo_claves(o_chocan);
        std::printf("json: object of %zu plain keys of 16 bytes %.3f s (%.1f MB)\n", kColisiones, t_llanas,
                    o_llanas.size() / 1e6);
        std::printf(
            "json: object of %zu keys of one std::hash %.3f s (%.1f MB), ratio %.2f against plain keys (aim at most "
            "%.1f: %s)\n",
            kColisiones, t_chocan, o_chocan.size() / 1e6, t_chocan / t_llanas, kAimColisiones,
            bench::aim(t_chocan / t_llanas <= kAimColisiones));
    }
    const std::string o = objeto();
    const std::string a = lista();
    const double t_lista = tiempo(a, false);
    const double t_objeto = tiempo(o, false);
    const double t_unicas = tiempo(o, true);
    std::printf("json: %zu values, array %.3f s (%.1f MB)\n", kMiembros, t_lista, a.size() / 1e6);
    std::printf("json: object of %zu keys %.3f s (%.1f MB), ratio %.2f against the array (aim at most %.0f: %s)\n",
                kMiembros, t_objeto, o.size() / 1e6, t_objeto / t_lista, kAimObjeto,
                bench::aim(t_objeto / t_lista <= kAimObjeto));
    std::printf(
        "json: the same object with repeated keys refused %.3f s, ratio %.2f against the array (aim at most "
        "%.0f: %s)\n",
        t_unicas, t_unicas / t_lista, kAimObjeto, bench::aim(t_unicas / t_lista <= kAimObjeto));
    return bench::aims_exit_code();
}
