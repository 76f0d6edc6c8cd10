// A document whose fragment ids were built to share one value of the standard library's string hash, against
// one of plain ids of the same count and length: opening it and reading its fragment-number map, and
// validating it, must cost what the plain document costs (the tables of the document's ids hash with a key): within
// 1.5x, or the benchmark exits with 1.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qorv/reader.hpp"
#include "qorv/validate.hpp"
#include "testkit/testkit.hpp"

#include "bench_colisiones.hpp"
#include "bench_tiempo.hpp"

namespace {

constexpr std::size_t kFragmentos = 20000;
// Ids made to collide within 1.5x plain ids, for the map and for validation.
constexpr double kAim = 1.5;

[[noreturn]] void morir(std::string_view mensaje) {
    std::fprintf(stderr, "bench_colisiones: %.*s\n", static_cast<int>(mensaje.size()), mensaje.data());
    std::exit(1);
}

// The sample document with `ids.size()` more fragments of unit u3, one for each id (printable, no quote).
void hacer_documento(const std::string& ruta, const std::vector<std::string>& ids) {
    std::string sql = std::string(testkit::kSchema50) + std::string(testkit::kSample50);
    sql += "INSERT INTO fragments (n, id, document, unit, ord, text, context, anchor) VALUES ";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::size_t n = i + 5;
        sql += fmt::format("{}({}, '{}', 'doc1', 'u3', {}, 'Fragmento {}.', '', '{{\"type\":\"page\",\"n\":3}}')",
                           i == 0 ? "" : ",", n, ids[i], n, n);
    }
    sql += "; INSERT INTO fragments_fts(fragments_fts) VALUES ('rebuild');";
    testkit::make_db(ruta, sql);
}

// The median time of opening the document and reading its fragment-number map.
double tiempo_mapa(const std::string& ruta) {
    return bench::median_seconds(3, [&] {
        auto reader = qorv::Reader::open(ruta);
        if (!reader)
            morir(reader.error().to_string());
        auto mapa = reader->fragment_number_map();
        if (!mapa || (*mapa)->size() != kFragmentos + 4)
            morir(mapa ? "wrong size" : mapa.error().to_string());
    });
}

// The median time of validating the document; gives its findings' count in `hallazgos`.
double tiempo_validar(const std::string& ruta, std::size_t& hallazgos) {
    return bench::median_seconds(3, [&] {
        const qorv::ValidationReport informe = qorv::validate_file(ruta);
        hallazgos = informe.errors.size() + informe.warnings.size();
    });
}

}  // namespace

int main() {
    // Bytes 0x21 to 0x7e: printable, no space; the quote is left out so that the ids go into SQL as they are.
    auto ids = [](bool colisionan) {
        std::vector<std::string> out = bench::claves_de_un_hash(kFragmentos * 2, colisionan, 0x21, 0x7e);
        std::erase_if(out, [](const std::string& id) { return id.find('\'') != std::string::npos; });
        out.resize(kFragmentos);
        return out;
    };
    const std::vector<std::string> chocan = ids(true);
    const std::vector<std::string> llanas = ids(false);
    const std::size_t h = std::hash<std::string_view>{}(chocan.front());
    for (const std::string& id : chocan) {
        if (std::hash<std::string_view>{}(id) != h)
            morir("the ids made to collide do not share the standard library's hash");
    }
    testkit::TempDir dir;
    const std::string d_llanas = dir.file("llanas.qorv");
    const std::string d_chocan = dir.file("chocan.qorv");
    hacer_documento(d_llanas, llanas);
    hacer_documento(d_chocan, chocan);

    const double m_llanas = tiempo_mapa(d_llanas);
    const double m_chocan = tiempo_mapa(d_chocan);
    std::printf("colisiones: open and fragment-number map, %zu plain fragment ids %.4f s\n", kFragmentos, m_llanas);
    std::printf(
        "colisiones: the same, %zu ids of one std::hash %.4f s, ratio %.2f against plain ids (aim at most "
        "%.1f: %s)\n",
        kFragmentos, m_chocan, m_chocan / m_llanas, kAim, bench::aim(m_chocan / m_llanas <= kAim));
    std::size_t f_llanas = 0;
    std::size_t f_chocan = 0;
    const double v_llanas = tiempo_validar(d_llanas, f_llanas);
    const double v_chocan = tiempo_validar(d_chocan, f_chocan);
    std::printf("colisiones: validation, %zu plain fragment ids %.3f s (%zu findings)\n", kFragmentos, v_llanas,
                f_llanas);
    std::printf(
        "colisiones: the same, %zu ids of one std::hash %.3f s (%zu findings), ratio %.2f against plain ids "
        "(aim at most %.1f: %s)\n",
        kFragmentos, v_chocan, f_chocan, v_chocan / v_llanas, kAim, bench::aim(v_chocan / v_llanas <= kAim));
    return bench::aims_exit_code();
}
