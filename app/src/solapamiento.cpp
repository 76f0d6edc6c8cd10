// The overlap judge: a claim's distinct words kept in a table, the passage's looked up one after another, and
// the share of the claim's words the passage holds as the verdict. Text work over base alone.
#include "vasmir/solapamiento.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "base/keyed_hash.hpp"
#include "base/text.hpp"

namespace vasmir {

namespace {

constexpr float kUmbralApoyo = 0.6F;
constexpr std::size_t kMinimoLetras = 3;

// Whether a character belongs inside a word: alphabetic, or a decimal, letter or other number.
bool de_palabra(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    const auto tipo = static_cast<UCharCategory>(u_charType(c));
    return tipo == U_DECIMAL_DIGIT_NUMBER || tipo == U_LETTER_NUMBER || tipo == U_OTHER_NUMBER;
}

// Calls `f` with each word of a lower-cased text (a view into it): a run of word characters, when it holds
// at least `kMinimoLetras` of them.
template <class F>
void cada_palabra(std::string_view texto, F&& f) {
    std::size_t pos = 0;
    std::size_t inicio = 0;
    std::size_t letras = 0;
    while (pos < texto.size()) {
        const std::size_t aqui = pos;
        if (de_palabra(static_cast<UChar32>(base::next_code_point(texto, pos)))) {
            if (letras++ == 0)
                inicio = aqui;
        } else {
            if (letras >= kMinimoLetras)
                f(texto.substr(inicio, aqui - inicio));
            letras = 0;
        }
    }
    if (letras >= kMinimoLetras)
        f(texto.substr(inicio));
}

// The distinct words of a claim, each marked once the passage holds it. The words are kept in the claim's
// own lower-cased text, rewritten in place as words each followed by a NUL (which no word holds); a table of
// their places, open addressing with a keyed hash, sized once for every word the text holds so that it is at
// most two-thirds full. What it takes is about two and a half times the claim's text, however many words.
class PalabrasDeAfirmacion {
public:
    explicit PalabrasDeAfirmacion(std::string minusculas) : texto_(std::move(minusculas)) {
        std::size_t todas = 0;
        cada_palabra(texto_, [&](std::string_view) { ++todas; });
        if (todas == 0 || texto_.size() >= kMarca)
            return;
        tabla_.assign(todas + todas / 2 + 1, 0);
        std::size_t escritos = 0;
        // Each word is written no later than where it was read (a word and a NUL take no more than the word
        // and the separator after it); the last word may have no separator, hence the one byte more.
        texto_.push_back('\0');
        cada_palabra(std::string_view(texto_).substr(0, texto_.size() - 1), [&](std::string_view p) {
            std::uint32_t& hueco = buscar(p);
            if (hueco != 0)
                return;
            std::memmove(texto_.data() + escritos, p.data(), p.size());
            hueco = static_cast<std::uint32_t>(escritos) + 1;
            escritos += p.size();
            texto_[escritos++] = '\0';
            ++distintas_;
        });
    }

    std::size_t distintas() const { return distintas_; }
    std::size_t marcadas() const { return marcadas_; }

    // Marks the word when it is one of the claim's.
    void marcar(std::string_view p) {
        if (distintas_ == 0)
            return;
        std::uint32_t& hueco = buscar(p);
        if (hueco != 0 && (hueco & kMarca) == 0) {
            hueco |= kMarca;
            ++marcadas_;
        }
    }

private:
    // The word's slot: its own, or the empty one where it would go.
    std::uint32_t& buscar(std::string_view p) {
        std::size_t i = static_cast<std::size_t>(base::text_hash(p) % tabla_.size());
        for (;; i = i + 1 == tabla_.size() ? 0 : i + 1) {
            std::uint32_t& hueco = tabla_[i];
            if (hueco == 0)
                return hueco;
            // The stored word up to its NUL, compared whole: a longer word is not read past the claim's text.
            if (std::string_view(texto_.data() + ((hueco & ~kMarca) - 1)) == p)
                return hueco;
        }
    }

    static constexpr std::uint32_t kMarca = 0x80000000U;  // in a slot: the word was seen in the passage

    std::string texto_;
    std::vector<std::uint32_t> tabla_;  // a word's place in `texto_` plus one, 0 for an empty slot
    std::size_t distintas_ = 0;
    std::size_t marcadas_ = 0;
};

}  // namespace

std::set<std::string> conjunto_de_palabras(std::string_view texto) {
    std::set<std::string> palabras;
    cada_palabra(base::lower_case(texto), [&](std::string_view p) { palabras.emplace(p); });
    return palabras;
}

Veredicto juzgar_por_solapamiento(std::string_view afirmacion, std::string_view pasaje) {
    // The claim's words are kept, the passage's only looked up one after another: a passage of millions of
    // words costs its text in lower case and nothing per word (a set of them took fifteen times the text).
    PalabrasDeAfirmacion palabras(base::lower_case(afirmacion));
    float parte = 0.0F;
    if (palabras.distintas() > 0) {
        cada_palabra(base::lower_case(pasaje), [&](std::string_view p) { palabras.marcar(p); });
        parte = static_cast<float>(palabras.marcadas()) / static_cast<float>(palabras.distintas());
    }
    return {parte > kUmbralApoyo ? "APOYO_DIRECTO" : "CONTEXTO", parte};
}

}  // namespace vasmir
