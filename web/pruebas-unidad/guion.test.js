// The demonstration player's plan: which key decides a step, skipped steps, failures reported and the end.
import assert from "node:assert/strict";
import { test } from "node:test";
import { claveDePaso, ejecutarGuion } from "../src/comun/guion.js";

test("the first known key decides a step; anything else is skipped", () => {
    const filas = [
        [{ esperar: 10 }, "esperar"],
        [{ buscar: {}, abrir: "x" }, "abrir"],
        [{ preguntar: {}, revectorizar: {} }, "revectorizar"],
        [{ descargar: "m" }, "descargar"],
        [{ borrar: "x" }, null],
        [{ constructor: 1, toString: 2 }, null],
        [[], null],
        ["abrir", null],
        [null, null],
    ];
    for (const [paso, clave] of filas) assert.equal(claveDePaso(paso), clave, JSON.stringify(paso));
});

test("failures are reported with the step and the next step runs; unknown and waiting steps report nothing", async () => {
    const medidas = [];
    const importados = [];
    const nucleo = {
        importar: async (rutas) => {
            importados.push(...rutas);
            return rutas[0] === "roto.qorv" ? [{ ok: false, error: "E001: no es SQLite" }] : [];
        },
    };
    const guion = [{ esperar: 0 }, { otro: 1 }, { abrir: "roto.qorv" }, { abrir: "vacio.qorv" }, { buscar: { modo: "rara", consulta: "x" } }];
    // Without a page the search step fails on its missing field; that failure is reported too.
    globalThis.document = { getElementById: () => null, querySelectorAll: () => [], querySelector: () => null };
    try {
        await ejecutarGuion(nucleo, guion, (n, ms, d) => medidas.push([n, d]));
    } finally {
        delete globalThis.document;
    }
    assert.deepEqual(importados, ["roto.qorv", "vacio.qorv"]);
    assert.deepEqual(medidas, [
        ["guion:error", '{"abrir":"roto.qorv"}: E001: no es SQLite'],
        ["guion:error", '{"abrir":"vacio.qorv"}: no se pudo importar'],
        ["guion:error", '{"buscar":{"modo":"rara","consulta":"x"}}: no está: Buscar'],
        ["guion:fin", ""],
    ]);
});
