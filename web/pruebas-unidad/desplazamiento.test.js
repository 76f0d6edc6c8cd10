// The shelf's mark while the page scrolls: set at the first scroll, kept while scroll events keep coming, gone
// once the page stands still for the quiet time, or when the marking stops.
import assert from "node:assert/strict";
import { mock, test } from "node:test";
import { marcarAlDesplazar, QUIETO_MS } from "../src/comun/desplazamiento.js";

// An element with just a class list, as the function uses it.
function elemento() {
    const clases = new Set();
    return { classList: { add: (c) => clases.add(c), remove: (c) => clases.delete(c), contains: (c) => clases.has(c) } };
}

test("the mark follows the page's scroll events and the quiet time after them", () => {
    // Each row: steps ("s" a scroll event, "e" a scrollend event, a number that many ms passing, "fin" the
    // marking stopped) and whether the element is marked after each step.
    const filas = [
        ["one scroll, then still", ["s", QUIETO_MS - 1, 1], [true, true, false]],
        ["scroll events keep it marked", ["s", 100, "s", 100, "s", QUIETO_MS - 1, 1], [true, true, true, true, true, true, false]],
        ["the end of one notch is not the end of the scroll", ["s", "e", 10, "s", "e"], [true, true, true, true, true]],
        ["marked anew after a still page", ["s", QUIETO_MS, "s"], [true, false, true]],
        ["stopping removes the mark and listens no more", ["s", "fin", "s", QUIETO_MS], [true, false, false, false]],
    ];
    for (const [nombre, pasos, esperado] of filas) {
        mock.timers.enable({ apis: ["setTimeout"] });
        try {
            const el = elemento();
            const ventana = new EventTarget();
            const parar = marcarAlDesplazar(el, ventana);
            const visto = pasos.map((p) => {
                if (p === "s") ventana.dispatchEvent(new Event("scroll"));
                else if (p === "e") ventana.dispatchEvent(new Event("scrollend"));
                else if (p === "fin") parar();
                else mock.timers.tick(p);
                return el.classList.contains("desplazandose");
            });
            assert.deepEqual(visto, esperado, nombre);
        } finally {
            mock.timers.reset();
        }
    }
});
