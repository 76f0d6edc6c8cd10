// The cost of the front end's readings of document, library and answer text against their size: the sheet's
// places of sections and notes, the digest's order of notes, a unit's passages and underlines, a collection's
// manifest and an answer's quotation check. As for the digest's table (anotaciones-crecimiento.test.js): each
// shape at n (the size at which its run takes about ten milliseconds) and at 4n, each timed best of three, the
// two sizes interleaved; linear costs about 4x, quadratic 16x, and a row fails when 4n costs more than 8x n in
// two measurements running. The time is the process's CPU time, not the clock's: on a loaded machine the clock
// also counts the time other processes hold the cores, which the short runs at n escape more often than the
// long ones at 4n.
import assert from "node:assert/strict";
import { test } from "node:test";
import v8 from "node:v8";
import vm from "node:vm";
import { markdownDeAnotaciones } from "../src/anotaciones.js";
import { manifiestoColeccion } from "../src/biblioteca-datos.js";
import { anotacionesOrdenadas, ordenDeUnidad } from "../src/ficha.js";
import { comprobarCita } from "../src/preguntar.js";
import { pasajesDeUnidad, subrayadosDeUnidad } from "../src/texto.js";

// `n` unit ids, and `n` notes spread over them from the last unit to the first.
const ids = (n) => Array.from({ length: n }, (_, i) => `u${i}`);
const notas = (n) =>
    Array.from({ length: n }, (_, i) => ({ id: `a${i}`, tipo: "subrayado", unidad: `u${n - 1 - i}`, desde: 0, exacto: "x", cita: "(A)", uri: "" }));
const sha = (i) => i.toString(16).padStart(64, "0");
// A text of n code points beyond the BMP, as one flat string, as a unit's text read from the core is (a repeated
// text is a tree of pieces).
const masAllaDelBmp = (n) => JSON.parse(JSON.stringify("\u{1F600}".repeat(n)));
// n/16 ranges of code points spread over a text of n, from its end to its start: a unit's ranges are few
// beside its text, and each one made costs more than a character read.
const tramos = (n) => Array.from({ length: n >> 4 }, (_, i) => [n - 16 * (i + 1), n - 16 * i - 8]);

// [shape, the input of size n, the run over an input]
const FILAS = [
    [
        "the digest's notes ordered over n units",
        (n) => ({ ids: ids(n), lista: notas(n) }),
        ({ ids, lista }) => markdownDeAnotaciones({ titulo: "T", autores: "", anio: null, referencia: "R", lengua: "es", ids, lista }),
    ],
    ["the sheet's notes ordered over n units", (n) => ({ resumen: { ids: ids(n) }, lista: notas(n) }), ({ resumen, lista }) => anotacionesOrdenadas(lista, resumen)],
    [
        "the sheet's sections placed over n units",
        (n) => ({ resumen: { ids: ids(n) }, secciones: ids(n).reverse() }),
        ({ resumen, secciones }) => secciones.map((u) => ordenDeUnidad(resumen, u)),
    ],
    [
        "a unit's passages of n/16 fragments over a text of n characters beyond the BMP",
        (n) => ({ texto: masAllaDelBmp(n), fragmentos: tramos(n).map(([a, b], i) => ({ id: `f${i}`, unit: "u", anchor: { chars: [a, b] }, text: "x" })) }),
        ({ texto, fragmentos }) => pasajesDeUnidad(texto, "u", fragmentos),
    ],
    [
        "a unit's underlines of n/16 notes over a text of n characters beyond the BMP",
        (n) => ({ texto: masAllaDelBmp(n), anotaciones: tramos(n).map(([desde, hasta], i) => ({ id: `a${i}`, unidad: "u", desde, hasta, nota: "" })) }),
        ({ texto, anotaciones }) => subrayadosDeUnidad(texto, "u", anotaciones),
    ],
    [
        "a collection's manifest of n items over n entries",
        (n) => ({
            coleccion: { nombre: "C", items: Array.from({ length: n }, (_, i) => sha(n - 1 - i)) },
            entradas: Array.from({ length: n }, (_, i) => ({ id: sha(i), source_sha256: sha(i), titulo: "T", autores: "A", anio: 1999 })),
        }),
        ({ coleccion, entradas }) => manifiestoColeccion(coleccion, entradas, new Date(0)),
    ],
    [
        "a quotation of n words checked against n sentences",
        (n) => ({
            pasaje: Array.from({ length: n }, (_, i) => `frase${i} dicha.`).join(" "),
            cita: Array.from({ length: n }, (_, i) => `palabra${i}`).join(" "),
        }),
        ({ pasaje, cita }) => comprobarCita(pasaje, cita),
    ],
];

// The CPU time the process has used, in milliseconds.
function ahora() {
    const { user, system } = process.cpuUsage();
    return (user + system) / 1000;
}

// A full collection before each timed run, when it can be had, so no run pays for the garbage of another.
v8.setFlagsFromString("--expose-gc");
const recoger = vm.runInNewContext("typeof gc === 'function' ? gc : () => {}");

// The smallest and the largest n tried: at the largest, the inputs at 4n stay within tens of megabytes.
const N_MINIMO = 1024;
const N_MAXIMO = 1 << 18;

// The best of three timings of the run over each input, the inputs' timings interleaved, each after a full
// collection (or only the first, `unaVez`: the best of three is then the first, unless it was slowed).
function mejores(correr, entradas, unaVez = false) {
    const mejor = entradas.map(() => Infinity);
    for (let vuelta = 0; vuelta < 3; vuelta += 1) {
        for (const [k, entrada] of entradas.entries()) {
            if (!unaVez || vuelta === 0) recoger();
            const t0 = ahora();
            correr(entrada);
            mejor[k] = Math.min(mejor[k], ahora() - t0);
        }
    }
    return mejor;
}

test("the front end's readings cost time in proportion to their input, whatever its shape", () => {
    const informe = [];
    const fallos = [];
    for (const [forma, hacer, correr] of FILAS) {
        // A few runs on the smallest input first, so that the size found below is not that of a run whose code
        // is not compiled yet.
        mejores(correr, [hacer(N_MINIMO)], true);
        // n doubled until the run takes about ten milliseconds, so that a cost that grows faster than the size
        // shows on a small input and the row fails in seconds.
        let n = N_MINIMO;
        while (n < N_MAXIMO && mejores(correr, [hacer(n)], true)[0] < 10) n *= 2;
        const entradas = [hacer(n), hacer(4 * n)];
        const razones = [];
        let t1 = 0;
        for (let medida = 0; medida < 2; medida += 1) {
            const [a, b] = mejores(correr, entradas);
            t1 = a;
            razones.push(b / Math.max(a, 0.01));
            if (razones.at(-1) <= 8) break;
        }
        informe.push(`${forma}: n=${n} in ${t1.toFixed(1)} ms, 4n/n ${razones.map((r) => r.toFixed(1)).join(", ")}`);
        if (razones.length === 2 && razones[1] > 8) fallos.push(informe.at(-1));
    }
    console.log(informe.join("\n"));
    assert.deepEqual(fallos, []);
});
