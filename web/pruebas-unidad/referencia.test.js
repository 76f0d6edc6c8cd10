// References in the APA and Chicago styles from CSL items of every kind of value, and the item the processor
// is given: numbers as texts, name parts and dates of other kinds dropped.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

// The style and locale files are read from the front end's own folder, as the page fetches them.
globalThis.document = { baseURI: "http://127.0.0.1/" };
globalThis.fetch = async (url) => {
    const nombre = new URL(url).pathname.replace(/^\/csl\//, "");
    const texto = await readFile(new URL("../public/csl/" + nombre, import.meta.url), "utf8");
    return { ok: true, text: async () => texto };
};
const { itemParaCsl, referenciaFormateada } = await import("../src/referencia.js");

// The variables the processor reads as numbers, and others it reads as texts.
const NUMEROS = ["volume", "issue", "page", "number", "edition", "number-of-pages", "collection-number", "part-number", "supplement-number"];
const TEXTOS = ["language", "status", "publisher-place", "publisher", "genre", "title-short"];
const PARTES = ["family", "given", "literal", "suffix", "dropping-particle", "non-dropping-particle"];
// [kind, value, the text a reference shows for it, or none when the value is dropped]
const VALORES = [
    ["integer", 47, "47"],
    ["text", "47", "47"],
    ["fraction", 4.5, "4.5"],
    ["negative", -3, "3"],
    ["boolean", true, null],
    ["object", {}, null],
    ["array", [47], null],
    ["null", null, null],
];

// A journal article whose number variables, text variables, second author's name parts and dates all hold
// the value.
const articulo = (valor) => ({
    id: "d1",
    type: "article-journal",
    title: "Obra",
    "container-title": "Revista",
    author: [{ family: "Ruiz", given: "Ana" }, Object.fromEntries(PARTES.map((p) => [p, valor]))],
    editor: valor,
    issued: { "date-parts": [[2020]] },
    accessed: valor,
    "original-date": { "date-parts": [[valor]] },
    ...Object.fromEntries([...NUMEROS, ...TEXTOS].map((v) => [v, valor])),
    qorv: { interno: true },
});

test("references of items with every kind of value in numbers, texts, names and dates, in both styles", async () => {
    // [style, the reference with none of the values, how the volume and issue are shown]
    const estilos = [
        ["apa", "Ruiz, A. (2020). Obra. Revista.", (v) => `Revista, ${v}(${v}`],
        ["chicago-author-date", "Ruiz, Ana. 2020. “Obra.” Revista.", (v) => ` ${v} (${v}`],
    ];
    for (const [estilo, sinValores, volumen] of estilos) {
        for (const [tipo, valor, visto] of VALORES) {
            const donde = `${estilo}, ${tipo}`;
            const r = await referenciaFormateada(articulo(valor), estilo, "en");
            assert.ok(r.html.includes("Ruiz"), donde);
            assert.doesNotMatch(r.texto, /CSL|Error|\[object|undefined|NaN|true/, donde);
            // A number is shown as its text would be; a value of another kind is left out.
            if (visto === null) assert.equal(r.texto, sinValores, donde);
            else assert.ok(r.texto.startsWith(sinValores.slice(0, 4)) && r.texto.includes(volumen(visto)), `${donde}: ${r.texto}`);
        }
        // An id that names a member of every object is still a reference.
        for (const id of ["constructor", "__proto__", "toString", "hasOwnProperty"]) {
            const r = await referenciaFormateada({ ...articulo(null), id }, estilo, "en");
            assert.equal(r.texto, sinValores, `${estilo}, ${id}`);
        }
        // A date range whose ends hold different numbers of parts is still a reference.
        const rango = await referenciaFormateada({ ...articulo(null), issued: { "date-parts": [[2020, 1, 1], [2021, 12]] } }, estilo, "en");
        assert.match(rango.texto, /^Ruiz, A.*2020/, estilo);
    }
});

test("the item given to the processor: number variables and name parts as texts, other kinds dropped", () => {
    assert.deepEqual(
        itemParaCsl({
            id: 5,
            type: "book",
            volume: 7,
            page: "1-9",
            edition: { n: 2 },
            issue: [3],
            note: false,
            title: Infinity,
            author: [{ family: {}, given: "Ana" }, { family: 12, given: ["x"], literal: null, suffix: "Jr." }, { family: {} }, "Ruiz", null],
            editor: { family: "Eco" },
            issued: { "date-parts": [["2020", 5, {}], [2021], "x"], season: 2, raw: {}, circa: true },
            accessed: "2020",
            qorv: { k: 1 },
        }),
        {
            id: "5",
            type: "book",
            volume: "7",
            page: "1-9",
            author: [{ given: "Ana" }, { family: "12", suffix: "Jr." }],
            issued: { "date-parts": [[2021]], season: "2", circa: true },
        },
    );
    // A range whose ends hold different numbers of parts keeps the parts both have.
    assert.deepEqual(itemParaCsl({ issued: { "date-parts": [[2020, 1, 1], [2019, 12]] } }).issued, { "date-parts": [[2020, 1], [2019, 12]] });
    assert.deepEqual(itemParaCsl({ issued: { "date-parts": [[2020], ["2021", 3]] } }).issued, { "date-parts": [[2020], ["2021"]] });
    // An item without an id, or not an object at all, gets the id "doc".
    assert.deepEqual(itemParaCsl({ id: null, title: "T" }), { title: "T", id: "doc" });
    assert.deepEqual(itemParaCsl([1, 2]), { id: "doc" });
    assert.deepEqual(itemParaCsl(null), { id: "doc" });
});
