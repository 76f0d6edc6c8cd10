// The sketch engine: its building blocks, the rules of the markup and its edge cases.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    aSvg,
    circulo,
    datosRuta,
    disco,
    enLengua,
    fnv1a,
    lapiz,
    lineasSombra,
    mover,
    mulberry32,
    nota,
    num,
    plano,
    rojo,
    sombra,
    tinta,
} from "../src/comun/boceto.js";

const desc = (elementos, extra = {}) => ({ id: "prueba", ancho: 200, alto: 100, titulo: "T", descripcion: "D", elementos, ...extra });
const attr = (svg, nombre) => [...svg.matchAll(new RegExp(` ${nombre}="([^"]*)"`, "g"))].map((m) => m[1]);
const rutasRellenas = (svg) => [...svg.matchAll(/<path d="([^"]*)" fill=/g)].map((m) => m[1]);

test("FNV-1a over UTF-16 code units and the first Mulberry32 numbers", () => {
    const hashes = [
        ["", 2166136261],
        ["a", 0xe40c292c],
        ["qorv-lupa", 404414128],
    ];
    for (const [texto, h] of hashes) assert.equal(fnv1a(texto), h, JSON.stringify(texto));
    // A code unit above 255 is taken whole, not byte by byte.
    assert.notEqual(fnv1a("é"), fnv1a("\u00c3\u00a9"));
    const r = mulberry32(1);
    const primeros = [r(), r(), r()];
    assert.deepEqual(primeros, [0.6270739405881613, 0.002735721180215478, 0.5274470399599522]);
});

test("circulo, mover and enLengua", () => {
    const filas = [
        [[[0, 0], 10], 13],
        [[[0, 0], 10, 4], 5],
        [[[5, 5], 2, 16, -20, 345], 17],
    ];
    for (const [args, n] of filas) assert.equal(circulo(...args).length, n, JSON.stringify(args));
    const [a, , , , b] = circulo([10, 20], 5, 4, 0, 360, 2);
    assert.deepEqual([a[0], a[1]], [15, 20]);
    assert.ok(Math.abs(b[0] - 15) < 1e-9 && Math.abs(b[1] - 20) < 1e-9);
    const cuarto = circulo([0, 0], 5, 2, 0, 180, 3)[1];
    assert.ok(Math.abs(cuarto[0]) < 1e-9 && Math.abs(cuarto[1] - 3) < 1e-9);

    assert.deepEqual(mover([[1, 2], [3, -4]], 10, 20), [[11, 22], [13, 16]]);
    assert.deepEqual(mover([[1, 2]], 10, 20, 2), [[12, 24]]);

    const lenguas = [
        ["hola", "en", "hola"],
        [{ es: "uno", en: "one" }, "en", "one"],
        [{ es: "uno", en: "one" }, "es", "uno"],
        [nota(0, 0, ["sí", "yes"]).texto, "en", "yes"],
    ];
    for (const [texto, lengua, esperado] of lenguas) assert.equal(enLengua(texto, lengua), esperado);
});

test("hatch line counts round halves upwards", () => {
    // A band 55 high crossed by horizontal lines 10 apart: five lines fit.
    const zona = [[0, 0], [100, 0], [100, 55], [0, 55]];
    const filas = [
        [1, 5],
        [0.5, 3],
        [0.7, 4],
        [0.1, 1],
        [0.01, 1],
    ];
    for (const [cobertura, n] of filas) {
        assert.equal(lineasSombra(zona, 0, 10, cobertura, 99).length, n, `coverage ${cobertura}`);
    }
    for (const [[x0, y0], [x1, y1]] of lineasSombra(zona, 0, 10, 1, 7)) {
        assert.ok(y0 === y1 && x0 >= 0 && x1 <= 100 && x1 - x0 >= 2);
    }
});

test("numbers to the nearest tenth, negative zero as 0, path data", () => {
    const filas = [
        [-0.04, "0"],
        [12.26, "12.3"],
        [-0, "0"],
        [3, "3"],
        [-7.25, "-7.2"],
        [0.95, "1"],
    ];
    for (const [v, texto] of filas) assert.equal(num(v), texto, String(v));
    assert.equal(datosRuta([[-0.04, 12.26], [1, 2]], false), "M0 12.3 L1 2");
    assert.equal(datosRuta([[1, 2], [3, 4]], true), "M1 2 L3 4Z");
    assert.equal(datosRuta([], true), "");
});

test("same description and options give the same text; another id changes every wobble", () => {
    const elementos = [tinta([[10, 10], [90, 20], [180, 15]]), rojo([[10, 60], [190, 70]], { pasadas: 2 }), lapiz([[5, 5], [195, 8]])];
    const a = aSvg(desc(elementos), { lengua: "en", espera: 0.3 });
    assert.equal(aSvg(desc(elementos), { lengua: "en", espera: 0.3 }), a);
    const b = aSvg(desc(elementos, { id: "otra" }), { lengua: "en", espera: 0.3 });
    const da = rutasRellenas(a).concat(attr(a, "d").filter((d) => d.startsWith("M")));
    const db = rutasRellenas(b).concat(attr(b, "d").filter((d) => d.startsWith("M")));
    assert.equal(da.length, db.length);
    da.forEach((d, i) => assert.notEqual(d, db[i], `path ${i}`));
});

test("decorative and labelled drawings, identifiers with a suffix, extra class", () => {
    const elementos = [tinta([[10, 10], [90, 20]]), rojo([[10, 60], [190, 70]])];
    const d = { ...desc(elementos), id: "qorv-lupa", titulo: { es: "Título", en: "Title" } };

    const decorativo = aSvg(d, { decorativo: true });
    assert.match(decorativo, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" class="dibujo" viewBox="0 0 200 100" width="200" height="100" aria-hidden="true" focusable="false" data-dibujo="qorv-lupa">/);
    assert.doesNotMatch(decorativo, /<title|<desc|role=/);

    const rotulado = aSvg(d, { lengua: "en", sufijo: "SFX", clase: "grande" });
    assert.match(rotulado, /^<svg [^>]*class="dibujo grande"[^>]* role="img" aria-labelledby="t-qorv-lupa-SFX d-qorv-lupa-SFX" data-dibujo="qorv-lupa-SFX"><title id="t-qorv-lupa-SFX">Title<\/title><desc id="d-qorv-lupa-SFX">D<\/desc><defs><mask id="mt-qorv-lupa-SFX" maskUnits="userSpaceOnUse" x="0" y="0" width="200" height="100">/);
    assert.match(rotulado, /<mask id="mc-qorv-lupa-SFX"/);
    assert.match(rotulado, /<g class="c-ti" mask="url\(#mt-qorv-lupa-SFX\)">/);
    assert.match(rotulado, /<g class="c-co" transform="translate\(0\.9 -0\.7\)" mask="url\(#mc-qorv-lupa-SFX\)">/);

    const raros = [
        ["mi dibujo", undefined, "mi-dibujo"],
        ["lápiz", "a b", "l-piz-a-b"],
        ["x", "1_2", "x-1-2"],
    ];
    for (const [id, sufijo, x] of raros) {
        const svg = aSvg({ ...d, id }, { sufijo });
        assert.match(svg, new RegExp(`data-dibujo="${x}".*<title id="t-${x}">.*<mask id="mt-${x}"`), id);
    }
});

test("layers in order, masks only with strokes, view box and misregistration", () => {
    const todo = desc(
        [
            nota(5, 5, "n"),
            plano([[0, 0], [10, 0], [10, 10]], "azul", { encima: true, aguada: true }),
            rojo([[10, 60], [190, 70]]),
            tinta([[10, 10], [90, 20]]),
            plano([[0, 0], [10, 0], [10, 10]], "amarillo"),
            lapiz([[5, 5], [195, 8]]),
        ],
        { caja: [-2, 14, 252, 112], desregistro: [1.1, -0.8] },
    );
    const svg = aSvg(todo);
    const grupos = [...svg.matchAll(/<g class="(c-[a-z]+)"/g)].map((m) => m[1]);
    assert.deepEqual(grupos, ["c-la", "c-pl", "c-ti", "c-co", "c-en", "c-no"]);
    assert.match(svg, /viewBox="-2 14 252 112" width="252" height="112"/);
    assert.match(svg, /<mask id="mt-prueba" maskUnits="userSpaceOnUse" x="-2" y="14" width="252" height="112">/);
    assert.match(svg, /<g class="c-la" fill="none" stroke="var\(--d-lapiz\)" stroke-linecap="round">/);
    assert.match(svg, /<g class="c-en" transform="translate\(1\.1 -0\.8\)">/);

    const soloTinta = aSvg(desc([tinta([[10, 10], [90, 20]]), blancoTrazo()]));
    assert.doesNotMatch(soloTinta, /mc-|c-co|c-la|c-pl|c-en|c-no/);
    assert.equal((soloTinta.match(/class="mt"/g) || []).length, 2);
    const vacio = aSvg(desc([]));
    assert.match(vacio, /<defs><\/defs><\/svg>$/);
});

// A paper-coloured stroke: ink layer, paper fill.
function blancoTrazo() {
    return { ...tinta([[20, 20], [60, 30]]), tinta: "papel" };
}

test("timing: pencil first, ink from W + 0.6c even without pencil, fills and notes", () => {
    const estilos = (svg, clase) => [...svg.matchAll(new RegExp(`class="${clase}"[^>]*style="([^"]*)"`, "g"))].map((m) => m[1]);
    // D 2, W 1: c = 0.56, the ink starts at 1.336 and lasts 1.664.
    const sinLapiz = aSvg(desc([tinta([[10, 10], [90, 20], [150, 50]])], { duracion: 2 }), { espera: 1 });
    assert.deepEqual(estilos(sinLapiz, "mt"), ["--d:1.34s;--t:1.66s"]);

    const d = desc(
        [lapiz([[0, 0], [100, 0]]), lapiz([[0, 10], [100, 10]]), tinta([[0, 50], [100, 50]]), tinta([[0, 70], [100, 70]]), plano([[0, 0], [9, 0], [9, 9]], "rojo"), plano([[0, 0], [9, 0], [9, 9]], "azul", { encima: true }), nota(1, 1, "x")],
        { duracion: 4 },
    );
    const svg = aSvg(d);
    const [l1, l2] = estilos(svg, "tl").map((e) => e.match(/--d:([\d.]+)s;--t:([\d.]+)s/).slice(1).map(Number));
    // Two pencil strokes of about equal length share the pencil phase c = 1.12.
    assert.equal(l1[0], 0);
    assert.ok(Math.abs(l2[0] - l1[1]) <= 0.06 && Math.abs(l1[1] + l2[1] - 1.12) <= 0.02);
    const [m1, m2] = estilos(svg, "mt").map((e) => e.match(/--d:([\d.]+)s;--t:([\d.]+)s/).slice(1).map(Number));
    assert.equal(m1[0], 0.67);
    assert.ok(Math.abs(m1[1] + m2[1] - (4 - 0.672)) <= 0.02 && Math.abs(m2[0] - (0.67 + m1[1])) <= 0.02);
    assert.deepEqual(estilos(svg, "pl"), ["--d:0.00s", "--d:0.20s"]);
    assert.deepEqual(estilos(svg, "nt"), ["--d:3.40s"]);
    // A pencil piece's opacity: between 0.5 and 0.8.
    for (const o of attr(svg, "opacity")) assert.ok(Number(o) >= 0.5 && Number(o) <= 0.8, o);
});

test("opacity of fills and washes", () => {
    const opacidad = (e) => {
        const m = aSvg(desc([e])).match(/<path class="pl[^"]*"[^>]*?( opacity="([^"]*)")?(?= style)/);
        return m[2];
    };
    assert.equal(opacidad(plano([[0, 0], [50, 0], [50, 50]], "rojo")), undefined);
    assert.equal(opacidad(disco([50, 50], 20, "tinta")), undefined);
    assert.equal(opacidad(plano([[0, 0], [50, 0], [50, 50]], "rojo", { opacidad: 0.12 })), "0.1");
    for (let i = 0; i < 12; i++) {
        for (const op of [1, 0.8, 0.5]) {
            const e = plano([[0, 0], [50, i], [50, 50]], "amarillo", { aguada: true, opacidad: op });
            const o = Number(opacidad({ ...e }));
            assert.ok(o >= Math.round(op * 7.5) / 10 && o <= Math.round(op * 9) / 10, `${op}: ${o}`);
        }
    }
    assert.match(aSvg(desc([plano([[0, 0], [50, 0], [50, 50]], "rojo", { aguada: true })])), /class="pl ag"/);
});

test("notes: lines, anchor, rotation, escaping; a one-point ink stroke gives an empty path", () => {
    const dos = aSvg(desc([nota(30, 40, "uno\ndos", { tam: 20, giro: -3, ancla: "middle", tinta: "rojo" })]));
    assert.match(
        dos,
        /<text class="nt" x="30" y="40" font-size="20" fill="var\(--d-rojo\)" text-anchor="middle" transform="rotate\(-3 30 40\)" style="[^"]*"><tspan x="30">uno<\/tspan><tspan x="30" dy="21">dos<\/tspan><\/text>/,
    );
    const una = aSvg(desc([nota(1, 2, "sola")]));
    assert.match(una, /<text class="nt" x="1" y="2" font-size="16" fill="var\(--d-lapiz\)" style="[^"]*">sola<\/text>/);

    const raro = 'a & b < c > d "e"';
    const escapado = "a &amp; b &lt; c &gt; d &quot;e&quot;";
    const svg = aSvg({ ...desc([nota(0, 0, raro)]), titulo: raro, descripcion: { es: raro, en: "x" } });
    assert.ok(svg.includes(`<title id="t-prueba">${escapado}</title>`));
    assert.ok(svg.includes(`<desc id="d-prueba">${escapado}</desc>`));
    assert.ok(svg.includes(`>${escapado}</text>`));
    assert.ok(!svg.includes(raro));

    const punto = aSvg(desc([tinta([[5, 5]])]));
    assert.match(punto, /<g class="c-ti" mask="url\(#mt-prueba\)"><path d="" fill="var\(--d-tinta\)"\/><\/g>/);
});

test("a hatching is drawn as straight strokes, thinner passes as ink", () => {
    const svg = aSvg(desc([sombra([[0, 0], [100, 0], [100, 55], [0, 55]], 0, 10, { g: 0.7, tinta: "lapiz" })]));
    assert.equal((svg.match(/class="tl"/g) || []).length, 5);
    for (const g of attr(svg, "stroke-width")) assert.equal(g, "0.7");
    const dos = aSvg(desc([tinta([[10, 10], [100, 30]], { pasadas: 2 })]));
    assert.equal((dos.match(/opacity="\.8"/g) || []).length, 1);
    assert.deepEqual(attr(dos, "stroke-width"), ["7.6", "5.8"]);
});
