// Reading the stored preferences.
import assert from "node:assert/strict";
import { test } from "node:test";
import { leerPrefs, PREFS_INICIALES } from "../src/comun/prefs.js";

const almacen = (texto) => ({ getItem: (k) => (k === "vasmir:prefs" ? texto : null) });

test("stored preferences over the defaults", () => {
    const filas = [
        [null, PREFS_INICIALES],
        ['{"tema":"oscuro"}', { ...PREFS_INICIALES, tema: "oscuro" }],
        ['{"tamTexto":24,"otra":1}', { ...PREFS_INICIALES, tamTexto: 24, otra: 1 }],
        ["not json", PREFS_INICIALES],
        ["null", PREFS_INICIALES],
        ["[1]", PREFS_INICIALES],
        ['"texto"', PREFS_INICIALES],
    ];
    for (const [texto, esperado] of filas) assert.deepEqual(leerPrefs(almacen(texto)), esperado, String(texto));
    const roto = { getItem: () => { throw new Error("sin almacén"); } };
    assert.deepEqual(leerPrefs(roto), PREFS_INICIALES);
});
