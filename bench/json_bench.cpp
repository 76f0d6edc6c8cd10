// Parsing a metadata object of 1,000,000 keys against an array of as many values, through the bounded JSON
// parser: an object's keys must cost what an array's elements cost, not a search of the members before each.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "bench_tiempo.hpp"

namespace {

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

}  // namespace

int main() {
    const std::string o = objeto();
    const std::string a = lista();
    const double t_lista = tiempo(a, false);
    const double t_objeto = tiempo(o, false);
    const double t_unicas = tiempo(o, true);
    std::printf("json: %zu values, array %.3f s (%.1f MB)\n", kMiembros, t_lista, a.size() / 1e6);
    std::printf("json: object of %zu keys %.3f s (%.1f MB), ratio %.2f against the array\n", kMiembros, t_objeto,
                o.size() / 1e6, t_objeto / t_lista);
    std::printf("json: the same object with repeated keys refused %.3f s, ratio %.2f against the array\n", t_unicas,
                t_unicas / t_lista);
    return 0;
}
