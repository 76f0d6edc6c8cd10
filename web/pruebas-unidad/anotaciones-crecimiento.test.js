// The Markdown digest's cost against the size of a hostile note: for each shape, the note at n and at 4n, each
// timed best of three, the two sizes interleaved. Linear costs about 4x, quadratic 16x; a row fails when 4n
// costs more than 8x n in two measurements running, so a loaded machine does not fail a linear row.
import assert from "node:assert/strict";
import { test } from "node:test";
import { performance } from "node:perf_hooks";
import v8 from "node:v8";
import vm from "node:vm";
import { markdownDeAnotaciones } from "../src/anotaciones.js";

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
// A text of the pattern repeated up to at least n characters.
const hasta = (n, patron) => patron.repeat(Math.ceil(n / patron.length));
// Runs of backticks of lengths 1, 2, 3, … each once, up to at least n characters: no run has a partner.
function rachasCrecientes(n) {
    let s = "";
    for (let k = 1; s.length < n; k += 1) s += "`".repeat(k) + " ";
    return s;
}

// [shape, n, the note of size about n]: n such that the digest of the note takes tens of milliseconds, and
// large enough that the lines and pieces it makes outgrow the young generation at n already (below about
// 100,000 characters they do not, and 4n would pay a step that is no growth).
const FILAS = [
    ["a link's address after a long run of blanks", 1_600_000, (n) => "[c](" + " ".repeat(n) + "x"],
    ["a definition's address after a line break and blanks", 500_000, (n) => "[c]:\n" + hasta(n, " \t") + "x"],
    ["a long run of '<'", 100_000, (n) => "<".repeat(n)],
    ["many autolinks never closed", 200_000, (n) => hasta(n, "<https://x")],
    ["a long run of backslashes", 400_000, (n) => "\\".repeat(n) + "<b>"],
    ["a long run of backticks", 400_000, (n) => "`".repeat(n)],
    ["code spans of two backticks around single ones", 200_000, (n) => hasta(n, "`` ` ")],
    ["runs of backticks of every length, none paired", 400_000, rachasCrecientes],
    ["many lines with an unpaired backtick", 400_000, (n) => hasta(n, "`x" + RELLENO)],
    ["many lines opening a bracket never closed", 400_000, (n) => hasta(n, "[a" + RELLENO)],
    ["a long run of '['", 3_200_000, (n) => "[".repeat(n)],
    ["escaped brackets in a label never closed", 200_000, (n) => "[" + hasta(n, "\\[")],
    ["image and link syntax repeated", 200_000, (n) => hasta(n, "![a](javascript:x)")],
    ["nested emphasis markers", 3_200_000, (n) => hasta(n, "*_")],
    ["a long line of quote markers", 800_000, (n) => hasta(n, "> ") + "[c]: javascript:x"],
    ["many fences opened and closed", 400_000, (n) => hasta(n, "```\n" + RELLENO.slice(1) + "```\n")],
    ["a fence with many closing-like lines of tildes", 400_000, (n) => "```\n" + hasta(n, "~~~\n" + RELLENO.slice(1))],
    ["a fence never closed", 400_000, (n) => "```\n" + hasta(n, "<b>" + RELLENO)],
];

// A full collection before each timed run, when it can be had, so no run pays for the garbage of another.
v8.setFlagsFromString("--expose-gc");
const recoger = vm.runInNewContext("typeof gc === 'function' ? gc : () => {}");

// The best of three timings of the digest of each note, the notes' timings interleaved.
function mejores(notas) {
    const mejor = notas.map(() => Infinity);
    for (let vuelta = 0; vuelta < 3; vuelta += 1) {
        for (const [k, nota] of notas.entries()) {
            recoger();
            const t0 = performance.now();
            digesto(nota);
            mejor[k] = Math.min(mejor[k], performance.now() - t0);
        }
    }
    return mejor;
}

test("the digest costs time in proportion to the note, whatever its shape", () => {
    const informe = [];
    const fallos = [];
    for (const [forma, n, nota] of FILAS) {
        const notas = [nota(n), nota(4 * n)];
        digesto(notas[0]);
        const razones = [];
        let t1n = 0;
        for (let medida = 0; medida < 2; medida += 1) {
            const [t1, t4] = mejores(notas);
            t1n = t1;
            razones.push(t4 / Math.max(t1, 0.01));
            if (razones.at(-1) <= 8) break;
        }
        informe.push(`${forma}: n=${notas[0].length} in ${t1n.toFixed(1)} ms, 4n/n ${razones.map((r) => r.toFixed(1)).join(", ")}`);
        if (razones.length === 2 && razones[1] > 8) fallos.push(informe.at(-1));
    }
    console.log(informe.join("\n"));
    assert.deepEqual(fallos, []);
});
