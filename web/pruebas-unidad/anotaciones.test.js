// Annotations as data: the stored collection, its reading and import, the Markdown digest, the fields of a
// selection and the base name of exports.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    camposDeSeleccion,
    coleccionW3C,
    importarEn,
    leerColeccionW3C,
    markdownDeAnotaciones,
    nombreBase,
} from "../src/anotaciones.js";

const nota = {
    id: "11111111-1111-4111-8111-111111111111",
    tipo: "nota",
    unidad: "u2",
    ord: 2,
    desde: 4,
    hasta: 9,
    exacto: "texto",
    prefijo: "del ",
    sufijo: " citado",
    nota: "Una <b>nota</b>",
    uri: "qorv:sha256-abc#page=2&char=4,9",
    cita: "(Autor, 1990, p. 2)",
    creada: "2026-01-02T03:04:05.678Z",
};
const subrayado = {
    id: "22222222-2222-4222-8222-222222222222",
    tipo: "subrayado",
    unidad: "u1",
    ord: 1,
    desde: 0,
    hasta: 3,
    exacto: "Uno",
    prefijo: "",
    sufijo: " dos",
    uri: "",
    cita: "(Autor, 1990, p. 1)",
    creada: "2026-01-02T03:04:06.000Z",
};

test("the collection: members in order, motivation, body only with a note, the source", () => {
    const texto = coleccionW3C([nota, subrayado], { titulo: "Libro", sha: "abc", lengua: "en" });
    assert.ok(texto.endsWith("}\n"));
    assert.ok(texto.startsWith('{\n  "@context": "http://www.w3.org/ns/anno.jsonld",\n'));
    const c = JSON.parse(texto);
    assert.deepEqual(Object.keys(c), ["@context", "type", "qorv_annotations", "label", "generator", "total", "first"]);
    assert.deepEqual([c.type, c.qorv_annotations, c.label, c.generator, c.total], ["AnnotationCollection", "1.0", "Libro", "qorv-reader/0.1.0", 2]);
    assert.equal(c.first.type, "AnnotationPage");
    const [a, b] = c.first.items;
    assert.deepEqual(Object.keys(a), ["id", "type", "motivation", "created", "body", "target", "qorv:unit", "qorv:citation"]);
    assert.deepEqual(Object.keys(b), ["id", "type", "motivation", "created", "target", "qorv:unit", "qorv:citation"]);
    assert.deepEqual([a.id, a.motivation, b.motivation], ["urn:uuid:" + nota.id, "commenting", "highlighting"]);
    assert.deepEqual(a.body, { type: "TextualBody", value: "Una <b>nota</b>", format: "text/plain", language: "en" });
    assert.deepEqual(a.target, {
        source: "qorv:sha256-abc",
        selector: [
            { type: "QorvAnchorSelector", value: nota.uri },
            { type: "TextQuoteSelector", exact: "texto", prefix: "del ", suffix: " citado" },
        ],
    });
    assert.deepEqual([a["qorv:unit"], a["qorv:citation"], a.created], ["u2", nota.cita, nota.creada]);
    const sinResumen = JSON.parse(coleccionW3C([{ ...nota, nota: "" }], { lengua: "es" }));
    assert.equal(sinResumen.first.items[0].target.source, "qorv:");
    assert.equal(sinResumen.label, "");
    assert.equal("body" in sinResumen.first.items[0], false);
});

test("a stored collection reads back as the same records, with ord 0", () => {
    const leida = leerColeccionW3C(coleccionW3C([nota, subrayado], { titulo: "Libro", sha: "abc", lengua: "es" }));
    assert.deepEqual(leida, [
        { ...nota, ord: 0 },
        // Without an anchor URI the range cannot be read back: listed, not drawn.
        { ...subrayado, ord: 0, desde: -1, hasta: -1 },
    ]);
    assert.deepEqual(Object.keys(leida[0]), Object.keys(nota));
});

test("reading a bare list, a page, a collection and loose items", () => {
    const item = {
        id: "urn:uuid:aaa",
        target: { selector: { type: "QorvAnchorSelector", value: "qorv:x#page=1" } },
        body: [{ value: "" }],
        "qorv:unit": "u9",
    };
    const filas = [
        [[item], 1],
        [{ type: "AnnotationPage", items: [item, item] }, 2],
        [{ first: { items: [item] }, items: [item, item, item] }, 1],
        [{ first: {}, items: [item, item] }, 2],
        [{ nada: true }, 0],
        [[1, "x", null, item], 1],
        ["texto", 0],
    ];
    for (const [valor, n] of filas) assert.equal(leerColeccionW3C(JSON.stringify(valor)).length, n, JSON.stringify(valor));
    const [a] = leerColeccionW3C(JSON.stringify([item]));
    assert.deepEqual([a.id, a.tipo, a.unidad, a.desde, a.hasta, a.uri, a.exacto, a.cita], ["aaa", "subrayado", "u9", -1, -1, "qorv:x#page=1", "", ""]);
    assert.match(a.creada, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const [b] = leerColeccionW3C(
        JSON.stringify([{ target: { selector: [{ type: "QorvAnchorSelector", value: "qorv:x#char=1,2&char=3,4" }] }, body: { value: "n" } }]),
    );
    assert.match(b.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual([b.tipo, b.nota, b.desde, b.hasta], ["nota", "n", 1, 2]);
    assert.throws(() => leerColeccionW3C("no es JSON"));
});

test("importing the same collection twice adds nothing the second time and counts the same", () => {
    const texto = coleccionW3C([nota, subrayado], { lengua: "es" });
    const primera = importarEn([], texto);
    const segunda = importarEn(primera.lista, texto);
    assert.deepEqual([primera.leidas, primera.lista.length, segunda.leidas, segunda.lista.length], [2, 2, 2, 2]);
    const mala = importarEn(primera.lista, "{roto");
    assert.deepEqual([mala.leidas, mala.lista], [0, primera.lista]);
});

test("the Markdown digest: headings, authors line, order by unit then start, reference", () => {
    const otra = { ...nota, id: "x", unidad: "u1", desde: 10, exacto: "  más\n texto ", uri: "", nota: "  dicho  " };
    const ids = ["u1", "u2"];
    const md = markdownDeAnotaciones({ titulo: "Libro", autores: "Ana", anio: null, referencia: " Ana. (s. f.). Libro. ", lista: [nota, otra, subrayado], lengua: "es", ids });
    assert.equal(
        md,
        [
            "# Libro",
            "",
            "*Ana, s. f.*",
            "",
            "## Subrayados y notas",
            "",
            "> «Uno» (Autor, 1990, p. 1)",
            "",
            "> «más texto» (Autor, 1990, p. 2)",
            "",
            "dicho",
            "",
            "> «texto» (Autor, 1990, p. 2)",
            "> <qorv:sha256-abc#page=2&char=4,9>",
            "",
            "Una <b>nota</b>",
            "",
            "## Referencia",
            "",
            "Ana. (s. f.). Libro.",
            "",
        ].join("\n"),
    );
    // [authors, year, language, the line after the title]
    const filas = [
        ["", null, "en", "## Reference"],
        ["Ana", undefined, "en", "*Ana, n.d.*"],
        ["", 1990, "es", "*1990*"],
        ["Ana", 1990, "es", "*Ana, 1990*"],
    ];
    for (const [autores, anio, lengua, linea] of filas) {
        const l = markdownDeAnotaciones({ titulo: "T", autores, anio, referencia: "R", lista: [], lengua, ids }).split("\n");
        assert.equal(l[2], linea, `${autores}/${anio}/${lengua}`);
    }
    // What comes from the document is escaped; the reader's note is not.
    const sonda = '<img src=x onerror="x()">&amp;';
    const escapada = '&lt;img src=x onerror="x()"&gt;&amp;amp;';
    const marcado = markdownDeAnotaciones({ titulo: sonda, autores: sonda, anio: 1, referencia: sonda, lista: [{ ...nota, exacto: sonda, cita: sonda }], lengua: "es", ids }).split("\n");
    assert.deepEqual(
        [marcado[0], marcado[2], marcado[6], marcado[7], marcado[9], marcado[13]],
        [`# ${escapada}`, `*${escapada}, 1*`, `> «${escapada}» ${escapada}`, "> <qorv:sha256-abc#page=2&char=4,9>", "Una <b>nota</b>", escapada],
    );
    const suelta = markdownDeAnotaciones({ titulo: "T", autores: "", anio: null, referencia: "R", lista: [{ ...subrayado, unidad: "zz", desde: 5 }, { ...subrayado, unidad: "u2", desde: 0, exacto: "B" }], lengua: "en", ids });
    assert.ok(suelta.indexOf("«Uno»") < suelta.indexOf("«B»"), "a unit not found counts as the first");
});

test("the fields of a selection: code points, context cut at 32 units and never inside a pair", () => {
    const largo = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
    const emoji = "😀";
    // [text, start, end (UTF-16), expected fields]
    const filas = [
        [largo, 10, 14, { desde: 10, hasta: 14, exacto: "klmn", prefijo: largo.slice(0, 10), sufijo: largo.slice(14, 46) }],
        [largo, 0, 41, { desde: 0, hasta: 41, exacto: largo.slice(0, 41), prefijo: "", sufijo: "FGHIJ" }],
        ["ab" + emoji + "cdefghij", 8, 10, { desde: 7, hasta: 9, exacto: "gh", prefijo: "ab" + emoji + "cdef", sufijo: "ij" }],
        // The 32-unit cut would keep half of the emoji: 31 units are kept.
        [emoji + "x".repeat(31) + "SEL", 33, 36, { desde: 32, hasta: 35, exacto: "SEL", prefijo: "x".repeat(31), sufijo: "" }],
        ["SEL" + "y".repeat(31) + emoji, 0, 3, { desde: 0, hasta: 3, exacto: "SEL", prefijo: "", sufijo: "y".repeat(31) }],
    ];
    for (const [texto, a, b, esperado] of filas) assert.deepEqual(camposDeSeleccion(texto, a, b), esperado, texto);
});

test("the base name of exports", () => {
    const filas = [
        [{ nombre: "Libro.QORV" }, "Libro"],
        [{ nombre: "a.qorv.gz" }, "a.qorv.gz"],
        [{ nombre: "" }, "documento"],
        [undefined, "documento"],
        [{ nombre: "x.qorv.qorv" }, "x.qorv"],
    ];
    for (const [entrada, base] of filas) assert.equal(nombreBase(entrada), base);
});
