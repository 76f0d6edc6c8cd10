// Deterministic text for the benchmarks' documents: a small generator, a word list and running text made
// from it, so that every run builds the same document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A small deterministic pseudo-random generator, so that every run builds the same document.
class Lcg {
public:
    explicit Lcg(std::uint64_t seed) : state_(seed) {}
    // The next value in [0, bound).
    std::uint32_t next(std::uint32_t bound) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>((state_ >> 33) % bound);
    }

private:
    std::uint64_t state_;
};

inline constexpr std::string_view kWords[] = {
    "la",     "lengua",     "de",          "los",       "romances",   "nació",    "en",           "tierras",
    "del",    "antiguo",    "imperio",     "cuando",    "el",         "latín",    "hablado",      "se",
    "fue",    "apartando",  "escrito",     "cronistas", "monasterio", "glosas",   "emilianenses", "año",
    "según",  "documentos", "conservados", "archivo",   "catedral",   "palabra",  "sílaba",       "acento",
    "vocal",  "diptongo",   "evolución",   "fonética",  "castellano", "gallego",  "catalán",      "aragonés",
    "leonés", "mozárabe",   "frontera",    "reino",     "villa",      "concejo",  "fuero",        "pergamino",
    "tinta",  "copista",    "página",      "capítulo",  "que",        "con",      "por",          "una",
    "más",    "también",    "entonces",    "sin",       "embargo",    "mientras", "habla",        "pueblo",
};

// Running text of about `bytes` bytes; when `words` is given, each word used is appended to it.
inline std::string make_text(Lcg& rng, std::size_t bytes, std::vector<std::string_view>* words = nullptr) {
    std::string text;
    bool capital = true;
    while (text.size() < bytes) {
        std::string_view w = kWords[rng.next(std::size(kWords))];
        if (words != nullptr)
            words->push_back(w);
        if (!text.empty())
            text += ' ';
        std::size_t at = text.size();
        text += w;
        if (capital && text[at] >= 'a' && text[at] <= 'z')
            text[at] = static_cast<char>(text[at] - 'a' + 'A');
        capital = rng.next(12) == 0;
        if (capital)
            text += '.';
        else if (rng.next(15) == 0)
            text += ',';
    }
    text += '.';
    return text;
}

}  // namespace bench
