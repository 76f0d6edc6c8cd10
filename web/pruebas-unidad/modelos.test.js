// The choice of a local model of a kind.
import assert from "node:assert/strict";
import { test } from "node:test";
import { elegirModelo } from "../src/comun/modelos.js";

const fila = (id, tipo, bytes, descargado = false, recomendado = false) => ({ id, tipo, bytes, descargado, recomendado });

test("elegirModelo", () => {
    const filas = [
        fila("nomic-embed-text-q4", "embed", 80),
        fila("embed-grande", "embed", 50),
        fila("nomic-embed-text-f16", "embed", 270),
        fila("mini-embed-text", "embed", 120, false, true),
        fila("gen-a", "generate", 900),
        fila("gen-b", "generate", 400),
        fila("gen-c", "generate", 400),
        fila("juez", "judge", 300, true),
        fila("juez-rec", "judge", 500, false, true),
    ];
    const casos = [
        // Nothing downloaded: the smallest row with "text" and without "q4".
        [filas, "embed", "mini-embed-text"],
        // Other kinds: the smallest of the kind, the first of equals.
        [filas, "generate", "gen-b"],
        // A downloaded row that is not recommended wins over a recommended one not downloaded.
        [filas, "judge", "juez"],
        [[...filas, fila("juez-2", "judge", 10, true, true)], "judge", "juez-2"],
        [[fila("a", "embed", 5, true), fila("b", "embed", 3, true)], "embed", "a"],
        // No "text" candidates: every row of the kind serves.
        [[fila("x-q4", "embed", 9), fila("y", "embed", 4)], "embed", "y"],
        [[fila("x-text-q4", "embed", 9)], "embed", "x-text-q4"],
        // A kind without rows.
        [filas, "otro", null],
        [[], "embed", null],
        [undefined, "embed", null],
    ];
    for (const [lista, tipo, id] of casos) assert.equal(elegirModelo(lista, tipo)?.id ?? null, id, `${tipo} → ${id}`);
});
