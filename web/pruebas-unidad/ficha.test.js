// The document sheet's rules: field values, provenance, unit orders, stage rows, the dump, figures, links.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    anotacionesOrdenadas,
    cajaDeFigura,
    CAMPOS,
    cortarUnidades,
    enlaceDeCampo,
    etiquetaDeCampo,
    filasDeFases,
    folioDeOrden,
    lineaDeExtension,
    procedenciaDeCampo,
    selloDeInforme,
    textoDeProcedencia,
    textoDeValidacionFallida,
    textoDeVolcado,
    trozosDeTexto,
    valorDeCampo,
} from "../src/ficha/ficha.js";
import { traductor } from "../src/comun/textos.js";
import { ordenDeUnidad } from "../src/comun/unidades.js";

test("field values read names, dates and other objects", () => {
    const filas = [
        [[{ literal: "Real Academia" }, { given: "Ana", family: "Gil" }], "Real Academia; Ana Gil"],
        [[{ family: "Solo" }], "Solo"],
        [{ "date-parts": [[2020, 5]] }, "2020-5"],
        [{ "date-parts": [[1999], [2001]] }, "1999"],
        [{ literal: "hacia 1600" }, "hacia 1600"],
        [{ raw: 3 }, '{"raw":3}'],
        [42, "42"],
        ["texto", "texto"],
        [undefined, ""],
        [null, ""],
    ];
    for (const [valor, esperado] of filas) assert.equal(valorDeCampo(valor), esperado, JSON.stringify(valor));
});

test("the field table has 21 fields with a label in each language", () => {
    assert.equal(new Set(CAMPOS.map((c) => c[0])).size, CAMPOS.length);
    assert.equal(etiquetaDeCampo(CAMPOS[1], "es"), "Autoría");
    assert.equal(etiquetaDeCampo(CAMPOS[19], "en"), "CSL type");
    for (const fila of CAMPOS) assert.ok(fila[1] && fila[2], fila[0]);
});

test("a field's provenance is found under its name, else its first present alias", () => {
    const meta = (provenance) => ({ qorv: { provenance } });
    const filas = [
        [meta({ title: { source: "portada", confidence: 1 } }), "title", "portada · 100 %"],
        [meta({ titulo: { fuente: "ocr", confianza: 0.876 } }), "title", "ocr · 88 %"],
        [meta({ fecha: { fuente: "b" }, anio: { fuente: "a" } }), "issued", "a"],
        [meta({ fecha: { fuente: "b" } }), "issued", "b"],
        [meta({ issued: { confidence: 0.5 }, anio: { fuente: "a" } }), "issued", " · 50 %"],
        [meta({ tipoCSL: { source: "modelo", confidence: 0.2 } }), "type", "modelo · 20 %"],
        [meta({ titulo: { fuente: "x" } }), "author", null],
        [{}, "title", null],
        [{ qorv: { provenance: "no" } }, "title", null],
    ];
    for (const [m, campo, esperado] of filas) {
        const p = procedenciaDeCampo(m, campo);
        assert.equal(p === null ? null : textoDeProcedencia(p), esperado, `${campo} ${JSON.stringify(m)}`);
    }
});

test("unit orders, folios and the annotation order", () => {
    const resumen = { ids: ["u1", "u2", "u3"], folios: ["iv", null, "7"] };
    assert.deepEqual(["u1", "u3", "otra", undefined].map((u) => ordenDeUnidad(resumen, u)), [1, 3, 1, 1]);
    assert.deepEqual([1, 2, 3].map((o) => folioDeOrden(resumen, o)), ["p. iv", "#2", "p. 7"]);
    const lista = [
        { id: "a", unidad: "u3", desde: 0 },
        { id: "b", unidad: "u2", desde: 9 },
        { id: "c", ord: 2, desde: 4 },
        { id: "d", unidad: "u2", desde: 1 },
        { id: "e", unidad: "perdida", desde: 5 },
    ];
    assert.deepEqual(anotacionesOrdenadas(lista, resumen).map((a) => a.id), ["e", "d", "c", "b", "a"]);
});

test("stage rows stop at 200 and give seconds in the language's format", () => {
    const fases = Array.from({ length: 250 }, (_, i) => ({ stage: `f${i}`, at: "2024", provider: "p", model: "m", ms: 1250 }));
    const { filas, resto } = filasDeFases(fases, "es");
    assert.equal(filas.length, 200);
    assert.equal(resto, 50);
    assert.deepEqual(filas[0], { fase: "f0", cuando: "2024", valor: "p · m · 1,3 s" });
    const casos = [
        [{ stage: "a", ms: 1250 }, "en", " · 1.3 s"],
        [{ stage: "a", model: "m" }, "es", "m"],
        [{ stage: "a", provider: "p", ms: 2000 }, "es", "p · 2 s"],
    ];
    for (const [f, lengua, valor] of casos) assert.equal(filasDeFases([f], lengua).filas[0].valor, valor);
    assert.deepEqual(filasDeFases(null, "es"), { filas: [], resto: 0 });
});

test("the dump cuts long texts and the whole at UTF-16 units without splitting a pair", () => {
    assert.equal(cortarUnidades("ab😀c", 3), "ab");
    assert.equal(cortarUnidades("ab😀c", 4), "ab😀");
    assert.equal(cortarUnidades("abc", 5), "abc");
    const largo = "x".repeat(239) + "😀" + "y";
    const volcado = { units: [{ text: largo, id: "u" }, { text: "corto" }], text: 5, otro: "z".repeat(300) };
    const v = JSON.parse(textoDeVolcado(volcado));
    assert.equal(v.units[0].text, "x".repeat(239) + "…");
    assert.equal(v.units[1].text, "corto");
    assert.equal(v.text, 5);
    assert.equal(v.otro.length, 300);
    assert.match(textoDeVolcado({ a: 1 }), /^{\n  "a": 1\n}$/);
    const todo = textoDeVolcado({ a: "q".repeat(100) }, 240, 50);
    assert.equal(todo, JSON.stringify({ a: "q".repeat(100) }, null, 2).slice(0, 50) + "\n…");
    const par = textoDeVolcado({ a: "😀".repeat(40) }, 240, 14);
    assert.ok(!/[\ud800-\udbff]\n…$/.test(par), par);
});

test("an extension's line says when it is required", () => {
    const filas = [
        [{ name: "x.req", version: "1.0", required: true }, "x.req 1.0 (required)"],
        [{ name: "x.opc", version: "2", required: false }, "x.opc 2"],
        [{ name: "x.sin" }, "x.sin "],
    ];
    for (const [x, esperado] of filas) assert.equal(lineaDeExtension(x), esperado);
});

test("the dump's pieces hold whole lines and give the text back", () => {
    const filas = [
        ["", 2, []],
        ["a", 2, ["a"]],
        ["a\nb\nc\n", 2, ["a\nb\n", "c\n"]],
        ["a\nb\nc", 2, ["a\nb\n", "c"]],
        ["\n\n\n", 1, ["\n", "\n", "\n"]],
        ["uno\ndos", 5, ["uno\ndos"]],
    ];
    for (const [texto, lineas, esperado] of filas) assert.deepEqual(trozosDeTexto(texto, lineas), esperado, JSON.stringify(texto));
    const largo = textoDeVolcado({ units: Array.from({ length: 450 }, (_, i) => ({ id: `u${i}`, text: "t".repeat(i) })) });
    const trozos = trozosDeTexto(largo);
    assert.equal(trozos.join(""), largo);
    assert.ok(trozos.every((t) => t.split("\n").length - 1 <= 200));
});

test("the figure box keeps the region's aspect and places the image", () => {
    const c = cajaDeFigura({ x: 0.25, y: 0.5, w: 0.5, h: 0.25 }, 800, 1200);
    assert.equal(c.proporcion, (0.5 * 800) / (0.25 * 1200));
    assert.equal(c.ancho, 200);
    assert.equal(c.izquierda, -50);
    assert.equal(c.arriba, -200);
});

test("only DOI and http(s) URL values become links", () => {
    const filas = [
        ["DOI", "10.1000/a?b#c", "https://doi.org/10.1000/a%3Fb%23c"],
        ["DOI", "10.1/x y", "https://doi.org/10.1/x%20y"],
        ["URL", "https://example.org/a?b", "https://example.org/a?b"],
        ["URL", "HTTP://example.org", "HTTP://example.org"],
        ["URL", "javascript:alert(1)", null],
        ["URL", "data:text/html,<b>x</b>", null],
        ["URL", "file:///etc/passwd", null],
        ["URL", "no es url", null],
        ["title", "https://example.org", null],
        ["DOI", "", null],
    ];
    for (const [campo, valor, esperado] of filas) assert.equal(enlaceDeCampo(campo, valor), esperado, `${campo} ${valor}`);
});

test("the validation stamp states only what was checked", () => {
    const e070 = { code: "E070", message: "FTS index out of sync: x", where: "fragments_fts" };
    const sinHacer = { code: "E070", message: "FTS index not checked", folder: "/var/tmp", available: 4096 };
    const filas = [
        [{ valid: true, errors: [], warnings: [] }, "valido"],
        [{ valid: false, errors: [e070], warnings: [] }, "invalido"],
        // A check that could not run, and no error found: incomplete, never valid nor invalid.
        [{ valid: false, errors: [], warnings: [], not_run: [sinHacer] }, "incompleto"],
        // An error found while another check could not run: invalid all the same.
        [{ valid: false, errors: [e070], warnings: [], not_run: [sinHacer] }, "invalido"],
        [{ valid: false, errors: [], warnings: [] }, "invalido"],
        [{ valid: false, not_run: "x" }, "invalido"],
    ];
    for (const [informe, sello] of filas) assert.equal(selloDeInforme(informe), sello, JSON.stringify(informe));
});

test("a validation that failed tells a missing file as missing, in the page's language", () => {
    const es = traductor("es");
    const en = traductor("en");
    const filas = [
        [es, "No encuentro el fichero: /docs/tesis.qorv", "No encuentro el fichero: /docs/tesis.qorv. Si lo has movido, vuelve a importarlo desde su nuevo sitio."],
        [en, "No encuentro el fichero: /docs/tesis.qorv", "File not found: /docs/tesis.qorv. If you moved it, import it again from its new place."],
        [en, new Error("No encuentro el fichero: /a b/c.qorv"), "File not found: /a b/c.qorv. If you moved it, import it again from its new place."],
        [es, "No está en la biblioteca.", "No se ha podido validar: No está en la biblioteca."],
        [en, "No está en la biblioteca.", "Could not validate: No está en la biblioteca."],
        // The text only where it begins a failure.
        [en, "x No encuentro el fichero: /a", "Could not validate: x No encuentro el fichero: /a"],
    ];
    for (const [t, error, esperado] of filas) assert.equal(textoDeValidacionFallida(error, t), esperado, String(error));
});
