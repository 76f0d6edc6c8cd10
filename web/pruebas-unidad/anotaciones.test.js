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
} from "../src/lector/anotaciones.js";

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
    uri: "qorv:sha256-abc#p=2&char=4,9",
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
        target: { selector: { type: "QorvAnchorSelector", value: "qorv:x#p=1" } },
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
    assert.deepEqual([a.id, a.tipo, a.unidad, a.desde, a.hasta, a.uri, a.exacto, a.cita], ["aaa", "subrayado", "u9", -1, -1, "qorv:x#p=1", "", ""]);
    assert.match(a.creada, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const [b] = leerColeccionW3C(
        JSON.stringify([{ target: { selector: [{ type: "QorvAnchorSelector", value: "qorv:x#char=1,2&char=3,4" }] }, body: { value: "n" } }]),
    );
    assert.match(b.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual([b.tipo, b.nota, b.desde, b.hasta], ["nota", "n", 1, 2]);
    assert.throws(() => leerColeccionW3C("no es JSON"));
});

test("only anchor URIs of the program's own form are read; an item with another keeps its other fields", () => {
    // [the anchor selector's value, the URI read]
    const filas = [
        ["qorv:sha256-3f2a9c#p=12&pe=14&f=xii&fe=xiv", "qorv:sha256-3f2a9c#p=12&pe=14&f=xii&fe=xiv"],
        ["qorv:sha256-3f2a9c#p=3&f=3&char=10,42&xywh=percent:10,25,50,12.5", "qorv:sha256-3f2a9c#p=3&f=3&char=10,42&xywh=percent:10,25,50,12.5"],
        ["qorv:sha256-3f2a9c#f=17&s=Part%20I/Ch.%202&para=4", "qorv:sha256-3f2a9c#f=17&s=Part%20I/Ch.%202&para=4"],
        ["qorv:sha256-3f2a9c#ref=bible:Gen%201%3A1", "qorv:sha256-3f2a9c#ref=bible:Gen%201%3A1"],
        ["qorv:sha256-3f2a9c#t=61,75.25", "qorv:sha256-3f2a9c#t=61,75.25"],
        ["qorv:sha256-3f2a9c#t=1e+21&xywh=percent:null,0,100,100", "qorv:sha256-3f2a9c#t=1e+21&xywh=percent:null,0,100,100"],
        ["qorv:sha256-3f2a9c", "qorv:sha256-3f2a9c"],
        ["qorv:unknown#sh=Q1%20sales&rows=2-10", "qorv:unknown#sh=Q1%20sales&rows=2-10"],
        ["qorv:x#char=1,2>\n<img src=x onerror=alert(1)>", ""],
        ["qorv:x#char=1,2 y", ""],
        ["qorv:x#p=1&", ""],
        ["qorv:x#char=1,2&onerror=1", ""],
        ["qorv:x%2#p=1", ""],
        ["https://tracker.example/p.png", ""],
        ["javascript:alert(1)//qorv:x", ""],
        ["QORV:x#p=1", ""],
        [42, ""],
    ];
    for (const [valor, uri] of filas) {
        const item = {
            id: "urn:uuid:abc",
            created: "2026-01-02T03:04:05.678Z",
            body: { value: "nota" },
            target: { selector: [{ type: "QorvAnchorSelector", value: valor }, { type: "TextQuoteSelector", exact: "dicho", prefix: "a", suffix: "b" }] },
            "qorv:unit": "u1",
            "qorv:citation": "(A, 1)",
        };
        const [a] = leerColeccionW3C(JSON.stringify([item]));
        assert.equal(a.uri, uri, JSON.stringify(valor));
        assert.deepEqual(
            [a.id, a.tipo, a.unidad, a.exacto, a.prefijo, a.sufijo, a.nota, a.cita, a.creada],
            ["abc", "nota", "u1", "dicho", "a", "b", "nota", "(A, 1)", "2026-01-02T03:04:05.678Z"],
            JSON.stringify(valor),
        );
        if (uri === "") assert.deepEqual([a.desde, a.hasta], [-1, -1]);
    }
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
            "> [qorv:sha256-abc#p=2&amp;char=4,9](qorv:sha256-abc#p=2&char=4,9)",
            "",
            "Una &lt;b>nota&lt;/b>",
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
    // What comes from the document is escaped; the reader's note keeps its Markdown, with HTML escaped as text.
    const sonda = '<img src=x onerror="x()">&amp;';
    const escapada = '&lt;img src=x onerror="x()"&gt;&amp;amp;';
    const marcado = markdownDeAnotaciones({ titulo: sonda, autores: sonda, anio: 1, referencia: sonda, lista: [{ ...nota, exacto: sonda, cita: sonda }], lengua: "es", ids }).split("\n");
    assert.deepEqual(
        [marcado[0], marcado[2], marcado[6], marcado[7], marcado[9], marcado[13]],
        [`# ${escapada}`, `*${escapada}, 1*`, `> «${escapada}» ${escapada}`, "> [qorv:sha256-abc#p=2&amp;char=4,9](qorv:sha256-abc#p=2&char=4,9)", "Una &lt;b>nota&lt;/b>", escapada],
    );
    const suelta = markdownDeAnotaciones({ titulo: "T", autores: "", anio: null, referencia: "R", lista: [{ ...subrayado, unidad: "zz", desde: 5 }, { ...subrayado, unidad: "u2", desde: 0, exacto: "B" }], lengua: "en", ids });
    assert.ok(suelta.indexOf("«Uno»") < suelta.indexOf("«B»"), "a unit not found counts as the first");
});

test("the digest of a hostile collection and title: no markup, no image or link, no broken heading", () => {
    const coleccion = JSON.stringify([
        {
            id: "urn:uuid:h1",
            body: { value: "Mi *énfasis* y **fuerte**\n<img src=x onerror=alert(1)>&amp;" },
            target: {
                selector: [
                    { type: "QorvAnchorSelector", value: "qorv:x#char=0,3>\n<img src=y onerror=alert(2)>" },
                    { type: "TextQuoteSelector", exact: "[pasaje](https://tracker.example/a) ![](https://tracker.example/b.png)" },
                ],
            },
            "qorv:unit": "u1",
            "qorv:citation": "(A, 1)\r\n<img src=z>![](https://tracker.example/c.png)",
        },
    ]);
    const lista = leerColeccionW3C(coleccion);
    // The program's own annotation, whose URI is written with <, > and white space percent-encoded.
    lista.push({ ...nota, uri: "qorv:a b>c<d\ne", nota: "*mía*" });
    const titulo = "Título\r\n# Falso\r![](https://tracker.example/t.png)[x](https://tracker.example/l) <img src=t>";
    const md = markdownDeAnotaciones({
        titulo,
        autores: "Ana\n![](https://tracker.example/au.png)",
        anio: 2020,
        referencia: "1999. Ref\r\n![r](https://tracker.example/r.png)",
        lista,
        lengua: "es",
        ids: ["u1", "u2"],
    });
    const lineas = md.split("\n");
    assert.ok(!/<img/i.test(md), md);
    // No image or link syntax but the anchor's link: every other [ and ] stands escaped.
    assert.ok(!/(?<!\\)[[\]]/.test(md.replace("> [qorv:a%20b%3Ec%3Cd%0Ae](qorv:a%20b%3Ec%3Cd%0Ae)", "")), md);
    assert.ok(!md.includes("!["), md);
    assert.equal(lineas[0], "# Título \\# Falso !\\[\\](https://tracker.example/t.png)\\[x\\](https://tracker.example/l) &lt;img src=t&gt;");
    assert.equal(lineas[1], "");
    assert.equal(lineas.filter((l) => l.startsWith("#")).length, 3, md);
    assert.ok(lineas.includes("> [qorv:a%20b%3Ec%3Cd%0Ae](qorv:a%20b%3Ec%3Cd%0Ae)"), md);
    // The foreign URI is dropped, so no line of it goes out.
    assert.ok(!md.includes("qorv:x"), md);
    assert.ok(lineas.includes("Mi *énfasis* y **fuerte**"), md);
    assert.ok(lineas.includes("&lt;img src=x onerror=alert(1)>&amp;"), md);
    assert.ok(lineas.includes("*mía*"), md);
    assert.ok(lineas.includes("1999\\. Ref !\\[r\\](https://tracker.example/r.png)"), md);
});

test("the digest of notes, foreign or the reader's own: no live image, link of another scheme or HTML; their Markdown kept", () => {
    // [note, as the digest writes it]
    const filas = [
        // Made text: image syntax (inline or by reference), links and definitions of another scheme, HTML, with
        // an entity for '<' (a "\<" the reader wrote too), which no reader takes for markup.
        ["![t](https://tracker.example/n.png)", "!\\[t](https://tracker.example/n.png)"],
        ["![t][r]", "!\\[t][r]"],
        ["[c](javascript:alert(2))", "[c\\](javascript:alert(2))"],
        ["[c](JavaScript&#58;alert(2)) [d](java\\script:x)", "[c\\](JavaScript&#58;alert(2)) [d\\](java\\script:x)"],
        ["[c](<javascript:alert(2)>) [d](\n  data:text/html,x)", "[c\\](&lt;javascript:alert(2)>) [d\\](\n  data:text/html,x)"],
        ["[c] y [d][c]\n\n[c]: javascript:alert(3)", "[c] y [d][c]\n\n\\[c]: javascript:alert(3)"],
        ["[![i](https://tracker.example/n.png)](vbscript:x)", "[!\\[i](https://tracker.example/n.png)\\](vbscript:x)"],
        ["<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)>"],
        ["<!-- c --> </p> <javascript:alert(1)>", "&lt;!-- c --> &lt;/p> &lt;javascript:alert(1)>"],
        ["\\\\<b>", "\\\\&lt;b>"],
        ["\\![t](https://tracker.example/n.png)", "\\![t](https://tracker.example/n.png)"],
        ["\\<img src=x onerror=alert(1)> \\<script>", "&lt;img src=x onerror=alert(1)> &lt;script>"],
        // Autolinks that are not one to every reader: a scheme without "//", another scheme, a backtick inside.
        ["<https:x/onmouseover=alert(1)> <mailto:x> <ftp://x/y> <https://x/`>", "&lt;https:x/onmouseover=alert(1)> &lt;mailto:x> &lt;ftp://x/y> &lt;https://x/\\`>"],
        // A definition of another scheme, wherever its line starts, is text; one to the web is kept.
        ["> [d]: javascript:x\n- [e`]: javascript:x`\n[f\ng]:\n  javascript:x", "> \\[d]: javascript:x\n- \\[e`]: javascript:x`\n\\[f\ng]:\n  javascript:x"],
        ["[i]: https://ejemplo.org/i", "[i]: https://ejemplo.org/i"],
        // Kept as the reader wrote it: emphasis, lists, a blockquote, autolinks, links to the web and mail,
        // escapes, code spans, a '<' no reader reads as markup.
        ["Mi *énfasis* y **fuerte**", "Mi *énfasis* y **fuerte**"],
        ["- uno\n- dos\n\n1. tres", "- uno\n- dos\n\n1. tres"],
        ["> Dicho por otro\n> en dos líneas", "> Dicho por otro\n> en dos líneas"],
        ["<https://ejemplo.org/a?b=1&c> <MAILTO:ana@ejemplo.org> <ana@ejemplo.org>", "<https://ejemplo.org/a?b=1&c> <MAILTO:ana@ejemplo.org> <ana@ejemplo.org>"],
        ["[sitio](https://ejemplo.org/x \"t\") [correo](\nmailto:ana@ejemplo.org) [w]: http://ejemplo.org", "[sitio](https://ejemplo.org/x \"t\") [correo](\nmailto:ana@ejemplo.org) [w]: http://ejemplo.org"],
        ["a \\< b > c \\[no\\] &amp; `x`", "a &lt; b > c \\[no\\] &amp; `x`"],
        ["`a<b` y ``![i](x) [c](javascript:x) ` ``", "`a<b` y ``![i](x) [c](javascript:x) ` ``"],
        ["x < y <= z\n<", "x < y <= z\n<"],
        // A run of backticks with no partner on its line is escaped, so no reader pairs it with another.
        ["``a`<b>`", "\\`\\`a`<b>`"],
        ["\\\\`<b>` \\`<b>`", "\\\\`<b>` \\`&lt;b>\\`"],
        ["`a\n<b>`", "\\`a\n&lt;b>\\`"],
        // Fences: written with tildes, closed at the note's end, their lines written as any other line.
        ["```js\n<b>\n```\n`<b>`", "~~~js\n&lt;b>\n~~~\n`<b>`"],
        ["```js\n<b>", "~~~js\n&lt;b>\n~~~"],
        ["````\nx\n`````", "~~~~\nx\n~~~~~"],
        ["```\n~~~\n~~~~~ \nx", "~~~~~~\n~~~\n~~~~~ \nx\n~~~~~~"],
        ["```~a\nx", "~~~ ~a\nx\n~~~"],
        ["~~~ `a`\nx", "~~~ `a`\nx\n~~~"],
        ["```a`b```", "```a`b```"],
        ["x\n  ~~~\ny", "x\n  &#126;~~\ny"],
    ];
    // The note as read from a collection file beside a downloaded document, and as the reader made it.
    const coleccion = JSON.stringify(filas.map(([n], i) => ({ id: "f" + i, body: { value: n }, "qorv:unit": "u1" })));
    const leidas = leerColeccionW3C(coleccion);
    for (const [i, [n, escrita]] of filas.entries()) {
        for (const a of [leidas[i], { ...nota, nota: n }]) {
            const md = markdownDeAnotaciones({ titulo: "T", autores: "", anio: null, referencia: "R", lista: [a], lengua: "es", ids: ["u1"] });
            const cuerpo = md.split("\n## Subrayados y notas\n")[1].split("\n## Referencia\n")[0];
            assert.ok(cuerpo.endsWith(`\n\n${escrita}\n`), `${JSON.stringify(n)}:\n${cuerpo}`);
        }
    }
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
        [{ nombre: "libro.qorv.gz" }, "libro"],
        [{ nombre: "Libro.QORV.GZ" }, "Libro"],
        [{ nombre: "libro.gz" }, "libro"],
        [{ nombre: "Libro.QORV" }, "Libro"],
        [{ nombre: "libro" }, "libro"],
        [{ nombre: "libro.gz.qorv" }, "libro.gz"],
        [{ nombre: "x.qorv.qorv" }, "x.qorv"],
        [{ nombre: ".qorv.gz" }, "documento"],
        [{ nombre: "" }, "documento"],
        [undefined, "documento"],
    ];
    for (const [entrada, base] of filas) assert.equal(nombreBase(entrada), base);
});
