// The clipboard copy: through the shell's native copy where the bridge has one (the desktop window), else
// through the page's clipboard; a refusal of either reads as false, never as an error.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copiarAlPortapapeles } from "../src/lector/portapapeles.js";

// A page clipboard that records its writes.
function portapapelesDePagina() {
    const escritos = [];
    globalThis.navigator = { clipboard: { writeText: async (t) => escritos.push(["texto", t]) } };
    return escritos;
}

test("the window's native copy takes the text and the HTML; the page's clipboard is not used", async () => {
    const escritos = portapapelesDePagina();
    const filas = [
        [async () => true, ["«a» (b)", "<p>a</p>"], true],
        [async () => false, ["(b)", undefined], false],
        [async () => { throw "sin pantalla"; }, ["(b)", undefined], false],
        [async () => "sí", ["(b)", undefined], false],
    ];
    for (const [copiar, [texto, html], esperado] of filas) {
        const pedidos = [];
        const nativo = { copiar: (t, h) => { pedidos.push([t, h]); return copiar(); } };
        assert.equal(await copiarAlPortapapeles(texto, html, nativo), esperado);
        assert.deepEqual(pedidos, [[texto, html]]);
    }
    assert.deepEqual(escritos, []);
});

test("without a native copy the page's clipboard is written", async () => {
    const escritos = portapapelesDePagina();
    assert.equal(await copiarAlPortapapeles("(b, 2026, p. 1)", undefined, {}), true);
    assert.equal(await copiarAlPortapapeles("(c)", undefined, undefined), true);
    assert.deepEqual(escritos, [["texto", "(b, 2026, p. 1)"], ["texto", "(c)"]]);
});
