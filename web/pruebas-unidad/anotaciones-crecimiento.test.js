// The Markdown digest's cost against the size of a hostile text as the title, the passage and the note: for each
// shape, the text at n (the size at which its digest takes tens of milliseconds) and at 4n, measured as
// crecimiento.js does (each size the best of several runs, the sizes in turn; a row fails when 4n costs more than
// 8x n).
import assert from "node:assert/strict";
import { test } from "node:test";
import { ahora, medir, RAZON_MAXIMA } from "./crecimiento.js";
import { markdownDeAnotaciones } from "../src/comun/anotaciones.js";

// The digest of one annotation whose title, passage and note are the text.
const digesto = (texto) =>
    markdownDeAnotaciones({
        titulo: texto,
        autores: "",
        anio: null,
        referencia: "R",
        lengua: "es",
        ids: ["u1"],
        lista: [{ id: "a", tipo: "nota", unidad: "u1", desde: 0, exacto: texto, cita: "(A)", uri: "qorv:x#p=1", nota: texto }],
    });

// A text as one flat string, as one read from a collection file is (a repeated text is a tree of pieces that
// each search would walk).
const plana = (s) => JSON.parse(JSON.stringify(s));
// A text of the pattern repeated up to at least n characters.
const hasta = (n, patron) => patron.repeat(Math.ceil(n / patron.length));

// [shape, n, the text of size about n]. Each n is fixed, where the digest takes tens of milliseconds, and never
// found by timing the digest: a digest that grows faster than its text would stop such a search at a smaller n,
// where its excess is still hidden by the rest of the work.
const FILAS = [
    // Each character is escaped by a call of its own, dear beside a scan of the text: at 2^15 a scan of the text
    // before each character (n²/2, a few tens of milliseconds) showed only 6x; here it shows at 11x or more.
    ["every ASCII punctuation character, repeated", 1 << 17, (n) => hasta(n, "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")],
    ["a long run of blanks inside a line", 1 << 21, (n) => "x" + " \t".repeat(n >> 1) + "x"],
    ["a long run of blanks before a line's end", 1 << 21, (n) => " \t".repeat(n >> 1) + "\nx"],
    ["many lines of blanks", 1 << 16, (n) => hasta(n, " \t \n")],
    ["many short lines", 1 << 16, (n) => hasta(n, "a\n")],
    ["paragraphs of one word", 1 << 15, (n) => hasta(n, "a\n\n")],
    ["many CR LF and CR line breaks", 1 << 16, (n) => hasta(n, "x\r\n\r")],
    ["control characters and form feeds", 1 << 16, (n) => hasta(n, "\u0001\u000b\u000c")],
    // Web addresses, each an autolink, and one whose end is searched back over its closing parentheses.
    ["web addresses, one after another", 1 << 16, (n) => hasta(n, "https://x.org/a_(b)~c ")],
    ["an address closed by many parentheses", 1 << 17, (n) => "http://x/" + ")".repeat(n)],
    // Characters escaped by their place or by what is around them: a heading's closing '#' run, '@' after others
    // in its word, '&' before a reference.
    ["a title of number signs only", 1 << 17, (n) => hasta(n, "#")],
    ["'@' and '&' in one long word", 1 << 14, (n) => hasta(n, "a@&b;")],
];

test("the digest costs time in proportion to its texts, whatever their shape", () => {
    const informe = [];
    const fallos = [];
    for (const [forma, n, texto] of FILAS) {
        // A twentieth of a second on a small note first, so that the runs timed below are of code already
        // compiled for speed.
        for (const t0 = ahora(); ahora() - t0 < 50; ) digesto(plana(texto(4096)));
        // Both texts made once, before any run.
        const textos = new Map([n, 4 * n].map((tamano) => [tamano, plana(texto(tamano))]));
        const m = medir(digesto, (tamano) => textos.get(tamano), n);
        informe.push(`${forma}: n=${textos.get(n).length} in ${m.n.toFixed(1)} ms, 4n/n ${m.razon.toFixed(1)} (${m.vueltas} rounds)`);
        if (m.razon > RAZON_MAXIMA) fallos.push(informe.at(-1));
    }
    console.log(informe.join("\n"));
    assert.deepEqual(fallos, []);
});
