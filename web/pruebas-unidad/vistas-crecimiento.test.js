// The cost of the front end's readings of document, library and answer text against their size: the sheet's
// places of sections and notes, the digest's order of notes, a unit's passages and underlines, a collection's
// manifest and an answer's quotation check. As for the digest's table (anotaciones-crecimiento.test.js): each
// shape at its fixed n (where its run takes tens of milliseconds) and at 4n, measured as crecimiento.js does
// (each size the best of several runs, the sizes in turn; a row fails when 4n costs more than 8x n).
import assert from "node:assert/strict";
import { test } from "node:test";
import { ahora, medir, RAZON_MAXIMA } from "./crecimiento.js";
import { markdownDeAnotaciones } from "../src/comun/anotaciones.js";
import { manifiestoColeccion } from "../src/biblioteca/biblioteca-datos.js";
import { anotacionesOrdenadas } from "../src/ficha/ficha.js";
import { ordenDeUnidad } from "../src/comun/unidades.js";
import { comprobarCita } from "../src/preguntar/preguntar.js";
import { bloquesDeTexto, pasajesDeBloques, pasajesDeUnidad, subrayadosDeUnidad, trozosDeBloques, ultimosPasajesDeBloques } from "../src/lector/texto.js";

// Most shapes have n/16 of one kind (notes, sections, items, ranges; the quotation's words n/2) over n of another
// (units, entries, characters, sentences): the first are few beside the second, as in use, and each costs
// more, so that a walk over the n for each of the first outweighs the rest already at the size the table finds.
// The sheet's notes and a collection's items are n over n: a step per note or item over those before it (a
// copy of the list so far, a search of it) costs (n/16)² beside n/16, which the n of the other kind hides.
// `n` unit ids.
const ids = (n) => Array.from({ length: n }, (_, i) => `u${i}`);
// Every 16th of n places, from the last to the first.
const cadaDieciseis = (n) => Array.from({ length: n >> 4 }, (_, i) => n - 1 - 16 * i);
// The n places from the first to the last.
const todos = (n) => Array.from({ length: n }, (_, i) => i);
// Places shuffled (their number a power of two: an odd multiplier modulo a power of two is a permutation), so
// that a sort of what lies at them has no run to find.
const barajar = (lugares) => lugares.map((_, i) => lugares[Math.imul(i, 0x9e3779b1) & (lugares.length - 1)]);
// Every 16th of n places, shuffled.
const barajados = (n) => barajar(cadaDieciseis(n));
// A note on each unit at those places, in their order.
const notasEn = (lugares) => lugares.map((u, i) => ({ id: `a${i}`, tipo: "subrayado", unidad: `u${u}`, desde: 0, exacto: "x", cita: "(A)", uri: "" }));
// n/16 notes on every 16th unit, in shuffled order.
const notas = (n) => notasEn(barajados(n));
// A distinct fingerprint of 64 hexadecimal digits for each i below 2^32, as one flat string, as one read from
// the core is.
const sha = (i) => Array(8).fill((Math.imul(i, 0x9e3779b1) >>> 0).toString(16).padStart(8, "0")).join("");
// A text of n code points beyond the BMP, as one flat string, as a unit's text read from the core is (a repeated
// text is a tree of pieces).
const masAllaDelBmp = (n) => JSON.parse(JSON.stringify("\u{1F600}".repeat(n)));
// The blocks of a text of n paragraphs of two spans each ("dicho *hecho*"), and n/16 ranges of UTF-16 offsets,
// each over the paragraph at every 16th, in shuffled order.
const parrafos = (n) => bloquesDeTexto("dicho *hecho*\n\n".repeat(n));
const sobreParrafos = (bloques) => barajados(bloques.length).map((u) => [bloques[u].desde, bloques[u].hasta]);
// n/16 ranges of code points spread over a text of n, from its end to its start.
const tramos = (n) => cadaDieciseis(n).map((u) => [u - 15, u - 7]);

// [shape, n, the input of size n, the run over an input]. Each n is fixed, where the run takes tens of
// milliseconds, and never found by timing the run: a run that grows faster than its input would stop such a
// search at a smaller n, where its excess is still hidden by the rest of the work (a step of n²/16 beside n
// shows only 9-14x there). At these sizes it shows at 16x or more.
const FILAS = [
    [
        "the digest's n/16 notes ordered over n units", 1 << 15,
        (n) => ({ ids: ids(n), lista: notas(n) }),
        ({ ids, lista }) => markdownDeAnotaciones({ titulo: "T", autores: "", anio: null, referencia: "R", lengua: "es", ids, lista }),
    ],
    [
        "the sheet's n notes, one on each of n units, ordered", 1 << 13,
        (n) => ({ resumen: { ids: ids(n) }, lista: notasEn(barajar(todos(n))) }),
        ({ resumen, lista }) => anotacionesOrdenadas(lista, resumen),
    ],
    [
        "the sheet's n/16 sections placed over n units", 1 << 17,
        (n) => ({ resumen: { ids: ids(n) }, secciones: cadaDieciseis(n).map((u) => `u${u}`) }),
        ({ resumen, secciones }) => secciones.map((u) => ordenDeUnidad(resumen, u)),
    ],
    [
        "a unit's passages of n/16 fragments over a text of n characters beyond the BMP", 1 << 20,
        (n) => ({ texto: masAllaDelBmp(n), fragmentos: tramos(n).map(([a, b], i) => ({ id: `f${i}`, unit: "u", anchor: { chars: [a, b] }, text: "x" })) }),
        ({ texto, fragmentos }) => pasajesDeUnidad(texto, "u", fragmentos),
    ],
    [
        "a unit's underlines of n/16 notes over a text of n characters beyond the BMP", 1 << 20,
        (n) => ({ texto: masAllaDelBmp(n), anotaciones: tramos(n).map(([desde, hasta], i) => ({ id: `a${i}`, unidad: "u", desde, hasta, nota: "" })) }),
        ({ texto, anotaciones }) => subrayadosDeUnidad(texto, "u", anotaciones),
    ],
    [
        "the reader's first and last passages of n/16 fragments placed over n blocks", 1 << 17,
        (n) => {
            // The blocks alone, where the paragraphs lie, without their spans: the placing reads nothing else.
            const bloques = Array.from({ length: n }, (_, i) => ({ desde: 15 * i, hasta: 15 * i + 13 }));
            return { bloques, pasajes: sobreParrafos(bloques).map(([desde, hasta], i) => ({ desde, hasta, fragmento: { id: `f${i}` } })) };
        },
        ({ bloques, pasajes }) => [pasajesDeBloques(bloques, pasajes), ultimosPasajesDeBloques(bloques, pasajes)],
    ],
    [
        "the reader's pieces of n blocks' spans between n/16 underlines", 1 << 16,
        (n) => {
            const bloques = parrafos(n);
            return { bloques, marcas: sobreParrafos(bloques).map(([desde, hasta], i) => ({ desde, hasta, clase: "subrayado", id: `a${i}` })) };
        },
        ({ bloques, marcas }) => trozosDeBloques(bloques, marcas),
    ],
    [
        "a collection's manifest of n items over n entries, none of them in the library", 1 << 13,
        (n) => ({
            coleccion: { nombre: "C", items: todos(n).map((u) => sha(n + u)) },
            entradas: Array.from({ length: n }, (_, i) => ({ id: sha(i), source_sha256: sha(i), titulo: "T", autores: "A", anio: 1999 })),
        }),
        ({ coleccion, entradas }) => manifiestoColeccion(coleccion, entradas, new Date(0)),
    ],
    [
        // A sentence costs far more to read than a word to look up: the quotation has n/2 words.
        "a quotation of n/2 words checked against n sentences", 1 << 15,
        (n) => ({
            pasaje: ids(n).map((u) => `frase${u} dicha.`).join(" "),
            cita: ids(n >> 1).map((u) => `palabra${u}`).join(" "),
        }),
        ({ pasaje, cita }) => comprobarCita(pasaje, cita),
    ],
    [
        // Found as the model copied it, in capitals and without the passage's quotation marks, and only at the
        // end: from every earlier word the quotation reads on for all but its last word.
        "a quotation of n/8 like words found at the end of a passage of n words", 1 << 15,
        (n) => {
            const dichas = Array.from({ length: n }, (_, i) => (i === n - 1 ? "fin" : i % 7 === 0 ? "«dicho»" : "dicho"));
            return { pasaje: dichas.join(" "), cita: dichas.slice(n - (n >> 3)).join(" ").replace(/«|»/g, "").toUpperCase() };
        },
        ({ pasaje, cita }) => comprobarCita(pasaje, cita),
    ],
];

// The input the runs warm up on, and the largest n a row is taken to when its run at n is too quick to time:
// the inputs at 4n stay within tens of megabytes.
const N_MINIMO = 2048;
const N_MAXIMO = 1 << 21;

test("the front end's readings cost time in proportion to their input, whatever its shape", () => {
    const informe = [];
    const fallos = [];
    for (const [forma, tamano, hacer, correr] of FILAS) {
        let n = tamano;
        // Runs on the smallest input for a twentieth of a second first, so that the runs timed below are of
        // code already compiled for speed.
        for (const t0 = ahora(); ahora() - t0 < 50; ) correr(hacer(N_MINIMO));

        // Each run over an input made for it, with only that input alive: the collector's work that the run's
        // allocations set off then grows with its input, as in use, and not with the other input's, and no run
        // finds what an earlier one left in a cache keyed by its input.
        let m = medir(correr, hacer, n);
        // On a fast machine a row's run at n can take a few milliseconds, too few to time against the noise: n
        // is doubled (which only makes a faster-growing cost show more) and the measurement taken again.
        while (m.n < 5 && n < N_MAXIMO) {
            n *= 2;
            m = medir(correr, hacer, n);
        }
        informe.push(`${forma}: n=${n} in ${m.n.toFixed(1)} ms, 4n/n ${m.razon.toFixed(1)} (${m.vueltas} rounds)`);
        if (m.razon > RAZON_MAXIMA) fallos.push(informe.at(-1));
    }
    console.log(informe.join("\n"));
    assert.deepEqual(fallos, []);
});
