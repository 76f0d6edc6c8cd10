// The highlight expression of a query, shared by the reader's text, the media transcript and the search panel's
// hits: its accent classes and the escape of a character inside a regular expression.

// Accent classes of the highlight expression, keyed by the accent-free lower-case letter.
export const ACENTOS = {
    a: "aáàâäãåā",
    e: "eéèêëē",
    i: "iíìîïī",
    o: "oóòôöõō",
    u: "uúùûüū",
    n: "nñ",
    c: "cç",
    y: "yÿý",
    s: "sſß",
};

// A text with the metacharacters of a regular expression escaped.
export const escaparEnExpresion = (c) => c.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");

// The accent-free lower-case form of one character.
const plano = (c) => c.normalize("NFD").replace(/\p{Mn}/gu, "").toLowerCase();

// The highlight expression of a query, or null when it holds no term.
export function expresionDeResaltado(consulta) {
    const frases = [];
    const resto = String(consulta ?? "").replace(/["“«„]([^"”»“]+)["”»“]/g, (_, frase) => {
        // A phrase of blanks only would highlight every blank of the text: it is no term.
        if (frase.trim() !== "") frases.push(frase);
        return " ";
    });
    const terminos = [...frases, ...(resto.match(/[\p{L}\p{M}\p{N}]{2,}/gu) ?? [])];
    if (terminos.length === 0) return null;
    const largo = (s) => Array.from(s).length;
    const ordenados = terminos.map((s, i) => [s, i]).sort((x, y) => largo(y[0]) - largo(x[0]) || x[1] - y[1]);
    const patrones = ordenados.map(([termino]) =>
        Array.from(termino)
            .map((c) => {
                if (/\s/u.test(c)) return "\\s+";
                const fila = ACENTOS[plano(c)];
                return fila ? `[${fila}${fila.toUpperCase()}]` : escaparEnExpresion(c);
            })
            .join(""),
    );
    return new RegExp(`(?<![\\p{L}\\p{N}])(?:${patrones.join("|")})`, "giu");
}
