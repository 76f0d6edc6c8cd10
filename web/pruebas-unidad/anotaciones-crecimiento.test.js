// The Markdown digest's cost against the size of a hostile note: for each shape, the note at n (the size at
// which its digest takes tens of milliseconds) and at 4n, measured as crecimiento.js does (each size the best
// of several runs, the sizes in turn; a row fails when 4n costs more than 8x n).
import assert from "node:assert/strict";
import { test } from "node:test";
import { ahora, medir, RAZON_MAXIMA } from "./crecimiento.js";
import { markdownDeAnotaciones } from "../src/lector/anotaciones.js";

// The digest of one annotation with the note.
const digesto = (nota) =>
    markdownDeAnotaciones({
        titulo: "T",
        autores: "",
        anio: null,
        referencia: "R",
        lengua: "es",
        ids: ["u1"],
        lista: [{ id: "a", tipo: "nota", unidad: "u1", desde: 0, exacto: "x", cita: "(A)", uri: "qorv:x#p=1", nota }],
    });

// The rest of a line of a few words, and a line break: a note of many lines has lines of a usual length.
const RELLENO = " y otra palabra más de la nota\n";
// A note as one flat string, as one read from a collection file is (a repeated text is a tree of pieces that
// each search would walk).
const plana = (s) => JSON.parse(JSON.stringify(s));
// A text of the pattern repeated up to at least n characters.
const hasta = (n, patron) => patron.repeat(Math.ceil(n / patron.length));
// Runs of backticks of lengths 1, 2, 3, … each once, up to at least n characters: no run has a partner.
function rachasCrecientes(n) {
    let s = "";
    for (let k = 1; s.length < n; k += 1) s += "`".repeat(k) + " ";
    return s;
}

// [shape, n, the note of size about n]. Each n is fixed, where the digest takes tens of milliseconds (or
// the largest note the table makes), and never found by timing the digest: a digest that grows faster than
// its note would stop such a search at a smaller n, where its excess is still hidden by the rest of the work.
const FILAS = [
    ["a link's address after a long run of blanks", 1 << 21, (n) => "[c](" + " ".repeat(n) + "x"],
    ["a definition's address after a long run of blanks", 1 << 21, (n) => "[c]:" + hasta(n, " \t") + "x"],
    ["a long run of '<'", 1 << 19, (n) => "<".repeat(n)],
    ["many autolinks never closed", 1 << 21, (n) => hasta(n, "<https://x")],
    ["a long run of backslashes", 1 << 21, (n) => "\\".repeat(n) + "<b>"],
    ["a long run of backticks", 1 << 21, (n) => "x" + "`".repeat(n)],
    ["code spans of two backticks around single ones", 1 << 20, (n) => hasta(n, "`` ` ")],
    ["runs of backticks of every length, none paired", 1 << 21, rachasCrecientes],
    ["many lines with an unpaired backtick", 1 << 21, (n) => hasta(n, "`x" + RELLENO)],
    ["many lines opening a bracket never closed", 1 << 21, (n) => hasta(n, "[a" + RELLENO)],
    ["a long run of '['", 1 << 21, (n) => "[".repeat(n)],
    ["image and link syntax repeated", 1 << 21, (n) => hasta(n, "![a](javascript:x)")],
    ["nested emphasis markers", 1 << 21, (n) => hasta(n, "*_")],
    ["a long line of quote markers", 1 << 21, (n) => hasta(n, "> ") + "[c]: javascript:x"],
    ["many fences opened and closed", 1 << 20, (n) => hasta(n, "```\n" + RELLENO.slice(1) + "```\n")],
    ["a fence with many closing-like lines of tildes", 1 << 21, (n) => "```\n" + hasta(n, "~~~\n" + RELLENO.slice(1))],
    ["a fence never closed", 1 << 21, (n) => "```\n" + hasta(n, "<b>" + RELLENO)],
];

test("the digest costs time in proportion to the note, whatever its shape", () => {
    const informe = [];
    const fallos = [];
    for (const [forma, n, nota] of FILAS) {
        // A twentieth of a second on a small note first, so that the runs timed below are of code already
        // compiled for speed.
        for (const t0 = ahora(); ahora() - t0 < 50; ) digesto(plana(nota(4096)));
        // Both notes made once, before any run.
        const notas = new Map([n, 4 * n].map((tamano) => [tamano, plana(nota(tamano))]));
        const m = medir(digesto, (tamano) => notas.get(tamano), n);
        informe.push(`${forma}: n=${notas.get(n).length} in ${m.n.toFixed(1)} ms, 4n/n ${m.razon.toFixed(1)} (${m.vueltas} rounds)`);
        if (m.razon > RAZON_MAXIMA) fallos.push(informe.at(-1));
    }
    console.log(informe.join("\n"));
    assert.deepEqual(fallos, []);
});
