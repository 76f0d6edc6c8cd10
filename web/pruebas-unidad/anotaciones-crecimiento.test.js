// The Markdown digest's cost against the size of a hostile text as the title, the passage and the note: for each
// shape, the text at n (the size at
// which its digest takes tens of milliseconds) and at 4n, each timed best of three, the two sizes interleaved.
// Linear costs about 4x, quadratic 16x; a row fails when 4n costs more than 8x n in two measurements running,
// so a loaded machine does not fail a linear row. The time is the process's CPU time, not the clock's: on a
// loaded machine the clock also counts the time other processes hold the cores, which the short runs at n
// escape more often than the long ones at 4n.
import assert from "node:assert/strict";
import { test } from "node:test";
import v8 from "node:v8";
import vm from "node:vm";
import { markdownDeAnotaciones } from "../src/lector/anotaciones.js";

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
    ["every ASCII punctuation character, repeated", 1 << 15, (n) => hasta(n, "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")],
    ["a long run of blanks inside a line", 1 << 21, (n) => "x" + " \t".repeat(n >> 1) + "x"],
    ["a long run of blanks before a line's end", 1 << 21, (n) => " \t".repeat(n >> 1) + "\nx"],
    ["many lines of blanks", 1 << 18, (n) => hasta(n, " \t \n")],
    ["many short lines", 1 << 16, (n) => hasta(n, "a\n")],
    ["paragraphs of one word", 1 << 15, (n) => hasta(n, "a\n\n")],
    ["many CR LF and CR line breaks", 1 << 16, (n) => hasta(n, "x\r\n\r")],
    ["control characters and form feeds", 1 << 16, (n) => hasta(n, "\u0001\u000b\u000c")],
];

// The CPU time the process has used, in milliseconds.
function ahora() {
    const { user, system } = process.cpuUsage();
    return (user + system) / 1000;
}

// A full collection before each timed run, when it can be had, so no run pays for the garbage of another.
v8.setFlagsFromString("--expose-gc");
const recoger = vm.runInNewContext("typeof gc === 'function' ? gc : () => {}");

// The best of three timings of the digest of each note, the notes' timings interleaved, each after a full
// collection.
function mejores(notas) {
    const mejor = notas.map(() => Infinity);
    for (let vuelta = 0; vuelta < 3; vuelta += 1) {
        for (const [k, nota] of notas.entries()) {
            recoger();
            const t0 = ahora();
            digesto(nota);
            mejor[k] = Math.min(mejor[k], ahora() - t0);
        }
    }
    return mejor;
}

test("the digest costs time in proportion to its texts, whatever their shape", () => {
    const informe = [];
    const fallos = [];
    for (const [forma, n, texto] of FILAS) {
        // A twentieth of a second on a small note first, so that the runs timed below are of code already
        // compiled for speed.
        for (const t0 = ahora(); ahora() - t0 < 50; ) digesto(plana(texto(4096)));
        const textos = [plana(texto(n)), plana(texto(4 * n))];
        const razones = [];
        let t1 = 0;
        for (let medida = 0; medida < 2; medida += 1) {
            const [a, b] = mejores(textos);
            t1 = a;
            razones.push(b / Math.max(a, 0.01));
            if (razones.at(-1) <= 8) break;
        }
        informe.push(`${forma}: n=${textos[0].length} in ${t1.toFixed(1)} ms, 4n/n ${razones.map((r) => r.toFixed(1)).join(", ")}`);
        if (razones.length === 2 && razones[1] > 8) fallos.push(informe.at(-1));
    }
    console.log(informe.join("\n"));
    assert.deepEqual(fallos, []);
});
