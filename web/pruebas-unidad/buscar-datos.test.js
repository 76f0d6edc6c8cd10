// The search panel's rules: hit texts and their marks, the scope, the fallback notice, the summary line
// and the route of a hit.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ambitoEfectivo, avisoDeBusqueda, resumenDeBusqueda, rutaDeAcierto, textoDeAcierto } from "../src/buscar/buscar-datos.js";
import { traductor } from "../src/comun/textos.js";

const t = traductor("es");
const plano = (trozos) => trozos.map((x) => (x.marca ? `[${x.texto}]` : x.texto)).join("");

test("hit texts lose their heading, strong and emphasis marks and keep their words", () => {
    const filas = [
        ["## Título  del\n capítulo", "Título del capítulo"],
        ["#palabra suelta", "palabra suelta"],
        ["texto con **fuerte** y *énfasis* aquí", "texto con fuerte y énfasis aquí"],
        ["*inicio* y fin", "inicio y fin"],
        ["(*entre paréntesis*).", "(entre paréntesis)."],
        ["2*3*4 queda", "2*3*4 queda"],
        ["pala*bra* queda", "pala*bra* queda"],
        ["*abierta sin cierre", "*abierta sin cierre"],
        ["**doble *con* estrella**", "**doble con estrella**"],
        ["*dos*palabras", "*dos*palabras"],
        ["", ""],
    ];
    for (const [entrada, esperado] of filas) assert.equal(plano(textoDeAcierto(entrada, null, "lexica")), esperado, entrada);
});

test("matches become marks; a semantic result and empty matches give none", () => {
    const filas = [
        ["La palabra y las palabras", /(?<![\p{L}\p{N}])palabra/giu, "lexica", "La [palabra] y las [palabra]s"],
        ["# La **palabra**", /(?<![\p{L}\p{N}])palabra/giu, "hibrida", "La [palabra]"],
        ["La palabra y las palabras", /(?<![\p{L}\p{N}])palabra/giu, "semantica", "La palabra y las palabras"],
        ["nada aquí", /x*/gu, "lexica", "nada aquí"],
        ["sin bandera global palabra", /palabra/iu, "lexica", "sin bandera global [palabra]"],
    ];
    for (const [texto, re, modo, esperado] of filas) assert.equal(plano(textoDeAcierto(texto, re, modo)), esperado, texto);
});

test("the effective scope", () => {
    const con = { ambito: "biblioteca", resultado: { aciertos: [] } };
    const sin = { ambito: "biblioteca", resultado: null };
    const filas = [
        [con, "biblioteca", "doc", "biblioteca"],
        [{ ambito: "doc", resultado: null }, "biblioteca", "doc", "biblioteca"],
        [con, undefined, "doc", "biblioteca"],
        [sin, undefined, "doc", "doc"],
        [{ ambito: "otro", resultado: { aciertos: [] } }, undefined, "doc", "doc"],
        [sin, undefined, undefined, "biblioteca"],
    ];
    for (const [b, fijo, doc, esperado] of filas) assert.equal(ambitoEfectivo(b, fijo, doc), esperado);
});

test("the lexical-fallback notice", () => {
    const r = (...motivos) => ({ aciertos: [], avisos: motivos.map((m) => ({ documento: "d", motivo: m })) });
    const filas = [
        [null, "hibrida", "d", null],
        [r("sin-vectores"), "lexica", "d", null],
        [r(null, ""), "hibrida", "d", null],
        [r("sin-vectores"), "hibrida", "d", t("avisoSinVectores")],
        [r("sin-modelo"), "semantica", "d", t("avisoSinModelo")],
        [r("incompatible", "sin-vectores"), "hibrida", "d", t("avisoIncompatible")],
        [r("no such table: fragments"), "hibrida", "d", "no such table: fragments"],
        [r("sin-vectores"), "hibrida", "biblioteca", "En un documento la búsqueda ha sido léxica (sin vectores compatibles)."],
        [r("sin-vectores", null, "sin-modelo"), "hibrida", "biblioteca", "En 2 documentos la búsqueda ha sido léxica (sin vectores compatibles)."],
    ];
    for (const [res, modo, ambito, esperado] of filas) assert.equal(avisoDeBusqueda(res, modo, ambito, t), esperado);
});

test("the summary line names the mode used when it differs", () => {
    assert.equal(resumenDeBusqueda({ aciertos: [1, 2], modo: "lexica", ms: 7 }, "lexica", t), "2 resultados en 7 ms");
    assert.equal(resumenDeBusqueda({ aciertos: [1], modo: "lexica", ms: 3 }, "hibrida", t), "1 resultados en 3 ms · Léxica");
    assert.equal(traductor("en")("resultados", { n: 0, ms: 1 }), "0 results in 1 ms");
});

test("a hit's route carries the second of a time anchor", () => {
    const base = { documento: "d", unidad_ord: 4, fragment_id: "f9" };
    assert.deepEqual(rutaDeAcierto({ ...base, anchor: { type: "page" } }), { vista: "leer", id: "d", u: 4, f: "f9" });
    assert.deepEqual(rutaDeAcierto({ ...base, anchor: { type: "time", t0: 95 } }), { vista: "leer", id: "d", u: 4, f: "f9", t: 95 });
});
