// The audio and video view's rules: timed words, the active unit, the start position and remote media.
import assert from "node:assert/strict";
import { test } from "node:test";
import { inicioDeMedio, palabrasConTiempo, unidadActiva } from "../src/medio/medio.js";
import { direccionSegura, esRemoto, hostDe } from "../src/comun/direcciones.js";

test("words take their times from the pairs, relative to the right base", () => {
    const cerca = (a, b) => (Number.isNaN(b) ? Number.isNaN(a) : Math.abs(a - b) < 1e-9);
    const filas = [
        [{ text: "hola mundo otra", words: { t0: 12.5, cs: [0, 40, 45, 30] } }, [["hola", 12.5, 12.9], ["mundo", 12.95, 13.25], ["otra", NaN, NaN]]],
        [{ text: " a  b ", t0: 3, words: { cs: [10, 5, 20, 10] } }, [["a", 3.1, 3.15], ["b", 3.2, 3.3]]],
        [{ text: "x y", words: { cs: [100, 50, 200] } }, [["x", 1, 1.5], ["y", NaN, NaN]]],
        [{ text: "x", t0: 4, words: { t0: 0, cs: [0, 10] } }, [["x", 0, 0.1]]],
    ];
    for (const [u, esperadas] of filas) {
        const p = palabrasConTiempo(u);
        assert.equal(p.length, esperadas.length, u.text);
        esperadas.forEach(([texto, t0, t1], i) => {
            assert.equal(p[i].texto, texto);
            assert.ok(cerca(p[i].t0, t0) && cerca(p[i].t1, t1), `${texto}: ${p[i].t0} ${p[i].t1}`);
        });
    }
    for (const u of [{ text: "a" }, { text: "a", words: { cs: [] } }, { text: "a", words: { cs: "0 1" } }, null]) {
        assert.equal(palabrasConTiempo(u), null);
    }
});

test("the active unit: [t0, t1), a boundary belongs to the next unit", () => {
    const u = [{ t0: 0, t1: 10 }, { t0: 10, t1: 20 }, { t0: 25 }, { t0: 20, t1: 30 }];
    const filas = [[0, 0], [9.99, 0], [10, 1], [20, 3], [25, 3], [30, -1], [-1, -1]];
    for (const [T, esperado] of filas) assert.equal(unidadActiva(u, T), esperado, `T=${T}`);
    assert.equal(unidadActiva(null, 1), -1);
});

test("the start: the route's second, else the time anchor of the highlighted fragment", () => {
    const fr = [
        { id: "a", anchor: { type: "time", t0: 30 } },
        { id: "b", anchor: { type: "page", t0: 5 } },
    ];
    const filas = [
        [95, "a", fr, 95],
        [0, "a", fr, 0],
        [undefined, "a", fr, 30],
        [null, "b", fr, null],
        [null, "z", fr, null],
        [null, "a", null, null],
        [null, undefined, fr, null],
    ];
    for (const [t, f, l, esperado] of filas) assert.equal(inicioDeMedio(t, f, l), esperado);
});

test("remote media: either case counts, cleartext goes over https", () => {
    const filas = [
        ["https://example.invalid/a.ogg", true, "example.invalid", "https://example.invalid/a.ogg"],
        ["HTTP://example.invalid:8080/a.ogg", true, "example.invalid:8080", "https://example.invalid:8080/a.ogg"],
        ["media/a.ogg", false, "", null],
        ["blob:medio", false, "", null],
    ];
    for (const [ref, remoto, host, segura] of filas) {
        assert.equal(esRemoto(ref), remoto, ref);
        assert.equal(hostDe(ref), host, ref);
        if (segura) assert.equal(direccionSegura(ref), segura);
    }
});
