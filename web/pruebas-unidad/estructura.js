// Structural comparison of SVG texts: every piece of text between numbers equal, every number within 0.1.
// A last-bit difference of the script engine's sine or exponential may move a rounded tenth.
import assert from "node:assert/strict";

const NUMERO = /-?\d+(?:\.\d+)?/g;

// The texts between numbers and the numbers of an SVG text.
export function partes(svg) {
    return { textos: svg.split(NUMERO), numeros: (svg.match(NUMERO) || []).map(Number) };
}

// Asserts that two SVG texts agree in structure and number by number within 0.1.
export function mismaEstructura(real, esperado, nombre = "") {
    const a = partes(real);
    const b = partes(esperado);
    assert.deepEqual(a.textos, b.textos, `${nombre}: elements, classes, identifiers and attributes`);
    assert.equal(a.numeros.length, b.numeros.length, `${nombre}: count of numbers`);
    a.numeros.forEach((n, i) => {
        assert.ok(Math.abs(n - b.numeros[i]) <= 0.1 + 1e-9, `${nombre}: number ${i}: ${n} against ${b.numeros[i]}`);
    });
}
