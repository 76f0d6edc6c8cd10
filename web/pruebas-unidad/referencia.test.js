// References in the APA and Chicago styles from CSL items of every kind of value, and the item the processor
// is given: numbers as texts, name parts of other kinds dropped, and dates cut to the parts in their ranges.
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
const { itemParaCsl, referenciaFormateada } = await import("../src/lector/referencia.js");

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
    // Date parts out of their ranges are left out: no day after a season, no year the processor misreads (each
    // in the style that showed it).
    const fechas = [
        [[[2020, 13, 40]], "chicago-author-date", "Ruiz, Ana. 2020. “Obra.” Revista, Spring."],
        [[[1e308]], "apa", "Ruiz, A. (n.d.). Obra. Revista."],
    ];
    for (const [partes, estilo, texto] of fechas) {
        const r = await referenciaFormateada({ ...articulo(null), issued: { "date-parts": partes } }, estilo, "en");
        assert.equal(r.texto, texto, JSON.stringify(partes));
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
            issued: { "date-parts": [[2020], [2021]], season: "2", circa: true },
        },
    );
    // [date parts as stored, the date parts the processor is given, or none]
    const fechas = [
        // Each date keeps its parts up to the first one out of its range.
        [[[2020, 13, 40]], [[2020, 13]]],
        [[[2020, 16, 1]], [[2020, 16]]],
        [[[2020, 17]], [[2020]]],
        [[[2020, 0, 5]], [[2020]]],
        [[[2020, -1]], [[2020]]],
        [[[2020, "5", {}]], [[2020, 5]]],
        [[[2020, 12, 31]], [[2020, 12, 31]]],
        [[[2020, 5, 0]], [[2020, 5]]],
        [[[2020, 4, 31]], [[2020, 4]]],
        [[[2021, 2, 29]], [[2021, 2]]],
        [[[2024, 2, 29]], [[2024, 2, 29]]],
        [[[2000, 2, 29]], [[2000, 2, 29]]],
        [[[2100, 2, 29]], [[2100, 2]]],
        [[[-1, 2, 29]], [[-1, 2, 29]]],
        [[[-43, 3, 15]], [[-43, 3, 15]]],
        [[[2020, 2, 29, 9]], [[2020, 2, 29]]],
        // Parts read as the short citation reads a year: numbers truncated, texts of digits with a sign.
        [[[1999.7, 5.9, 1.5]], [[1999, 5, 1]]],
        [[["\u0085 2020 ", "05", "\u00a007\u3000"]], [[2020, 5, 7]]],
        [[["+2020"], ["-0043"]], [[2020], [-43]]],
        // A date without a year in range is none: the year must be a whole number the processor writes whole.
        [[[1e308]], undefined],
        [[[1e21]], undefined],
        [[[9007199254740992]], undefined],
        [[[9007199254740991]], [[9007199254740991]]],
        [[[-9007199254740991]], [[-9007199254740991]]],
        [[[0, 5]], undefined],
        [[["-0"]], undefined],
        [[["2020x"]], undefined],
        [[["2003-05"]], undefined],
        [[["1999.7"]], undefined],
        [[["2020.0"]], undefined],
        [[["0x7E4"]], undefined],
        [[["2e3"]], undefined],
        [[["\ufeff2020"]], undefined],
        [[[null, 5]], undefined],
        [[[Infinity]], undefined],
        [[[]], undefined],
        // A range: an end without a year in range goes, and both ends are cut to the parts they share.
        [[[2020, 1, 1], [2019, 12]], [[2020, 1], [2019, 12]]],
        [[[2020], ["2021", 3]], [[2020], [2021]]],
        [[[2020, 5, 40], [2021, 6, 1]], [[2020, 5], [2021, 6]]],
        [[[2020, 5], [1e308, 6]], [[2020, 5]]],
        [[[NaN], [2021, 3]], [[2021, 3]]],
    ];
    for (const [partes, limpias] of fechas) {
        const issued = itemParaCsl({ issued: { "date-parts": partes } }).issued;
        assert.deepEqual(issued, limpias === undefined ? {} : { "date-parts": limpias }, JSON.stringify(partes));
    }
    // An item without an id, or not an object at all, gets the id "doc".
    assert.deepEqual(itemParaCsl({ id: null, title: "T" }), { title: "T", id: "doc" });
    assert.deepEqual(itemParaCsl([1, 2]), { id: "doc" });
    assert.deepEqual(itemParaCsl(null), { id: "doc" });
});
