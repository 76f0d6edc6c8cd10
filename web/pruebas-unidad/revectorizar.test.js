// The re-vectorisation dialog's rules: dimensions by engine, readiness and the progress texts.
import assert from "node:assert/strict";
import { test } from "node:test";
import { dimensionesDe, dimsTrasMotor, motorListo, porcentaje, textoDeProgreso } from "../src/lector/revectorizar.js";
import { traductor } from "../src/comun/textos.js";

test("switching engines keeps a dimension both offer and otherwise picks the engine's default", () => {
    const filas = [
        ["gemini", 512, 1536],
        ["gemini", 768, 768],
        ["local", 3072, 768],
        ["local", 1536, 768],
        ["prueba", 256, 256],
        ["prueba", 3072, 768],
    ];
    for (const [motor, antes, despues] of filas) assert.equal(dimsTrasMotor(motor, antes), despues, `${antes} → ${motor}`);
    assert.deepEqual(dimensionesDe("gemini"), [3072, 1536, 768]);
    assert.deepEqual(dimensionesDe("local"), [768, 512, 256, 128]);
});

test("readiness by engine", () => {
    const filas = [
        ["prueba", "ninguna", null, true],
        ["gemini", "ninguna", null, false],
        ["gemini", "sesion", null, true],
        ["local", "guardada", null, false],
        ["local", "ninguna", { descargado: false }, false],
        ["local", "ninguna", { descargado: true }, true],
    ];
    for (const [motor, clave, modelo, listo] of filas) assert.equal(motorListo(motor, clave, modelo), listo, `${motor} ${clave}`);
});

test("progress texts and percentages", () => {
    const t = traductor("es");
    const filas = [
        [{ fase: "vectores", hecho: 3, total: 10 }, "Vectorizando 3 de 10 fragmentos…"],
        [{ fase: "vectores", hecho: 0, total: 0 }, "Vectorizando 0 de 0 fragmentos…"],
        [{ fase: "escribir" }, "Escribiendo y validando…"],
        [{ fase: "hecho", hecho: 10, total: 10 }, "Escribiendo y validando…"],
    ];
    for (const [p, texto] of filas) assert.equal(textoDeProgreso(p, t), texto, p.fase);
    assert.equal(textoDeProgreso({ fase: "vectores", hecho: 1, total: 2 }, traductor("en")), "Vectorizing 1 of 2 fragments…");
    assert.deepEqual([porcentaje(1, 3), porcentaje(5, 0), porcentaje(2, 2)], [33, 0, 100]);
});
