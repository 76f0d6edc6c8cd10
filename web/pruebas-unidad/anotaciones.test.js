// Annotations as data: the stored collection, its reading and import, the Markdown digest, the fields of a
// selection and the base name of exports.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    camposDeSeleccion,
    coleccionW3C,
    fusionarNotas,
    importarEn,
    leerColeccionW3C,
    markdownDeAnotaciones,
    nombreBase,
} from "../src/comun/anotaciones.js";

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
            "> [qorv:sha256-abc#p=2&char=4,9](qorv:sha256-abc#p=2&char=4,9)",
            "",
            "Una &#60;b>nota&#60;/b>",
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
        [" ", " ", "en", "## Reference"],
        ["Ana", undefined, "en", "*Ana, n.d.*"],
        ["Ana", "  ", "es", "*Ana, s. f.*"],
        // White space as Python-Markdown counts it beside the asterisks: U+0085 too.
        ["\u0085Ana\u00a0", "\u00852020\u0085", "es", "*Ana, 2020*"],
        ["", 1990, "es", "*1990*"],
        ["Ana", 1990, "es", "*Ana, 1990*"],
        [" *Ana* ", "[1990]", "es", "*\\*Ana\\*, \\[1990\\]*"],
    ];
    for (const [autores, anio, lengua, linea] of filas) {
        const l = markdownDeAnotaciones({ titulo: "T", autores, anio, referencia: "R", lista: [], lengua, ids }).split("\n");
        assert.equal(l[2], linea, `${autores}/${anio}/${lengua}`);
    }
    const suelta = markdownDeAnotaciones({ titulo: "T", autores: "", anio: null, referencia: "R", lista: [{ ...subrayado, unidad: "zz", desde: 5 }, { ...subrayado, unidad: "u2", desde: 0, exacto: "B" }], lengua: "en", ids });
    assert.ok(suelta.indexOf("«Uno»") < suelta.indexOf("«B»"), "a unit not found counts as the first");
    // A reference of blanks only: the title stands for it.
    assert.ok(markdownDeAnotaciones({ titulo: "T [1]", autores: "", anio: null, referencia: " \n ", lista: [], lengua: "es", ids }).endsWith("## Referencia\n\nT \\[1\\]\n"));
});

test("outside text in the digest: a character escaped only where a reader would take a construct, in the form all readers honour", () => {
    // [text, as the digest writes it inside a line (the title's heading), as it writes it at a line's start (the
    // reference)]
    const filas = [
        // Prose punctuation, e-mail addresses and page references as typed.
        ["O'Donnell, p. 212: «así» (1999) 3,5 % 1/2; ¿sí? ¡no! \"x\" = y - z.", "=", "="],
        ["a.perez@uni.es, a_b, x_1, é_ñ, AT&T, ?a=1&b=2", "=", "="],
        // What opens or closes code, emphasis, links, HTML, math, super- and subscripts, attributes: a backslash
        // where Python-Markdown honours one too, else a character reference.
        ["\\`*[]<$^~{}", "\\\\\\`\\*\\[\\]&#60;&#36;&#94;&#126;\\{}", "="],
        // '_' but between letters or digits; '@' but after one and first in its word; '&' before a reference.
        ["_a a_ a__b @ruiz (@x) a@b@c &amp; &#60; &copy", "\\_a a\\_ a\\_\\_b &#64;ruiz (&#64;x) a@b&#64;c &#38;amp; &#38;#60; &copy", "="],
        // Web addresses as autolinks, but for one an autolink would show otherwise; the sentence's end left out.
        ["Ver https://x.org/a_b~c*d, (http://x.org/(a)) o https://x.org/R%C3%ADo.", "Ver <https://x.org/a_b~c*d>, (<http://x.org/(a)>) o https://x.org/R%C3%ADo.", "="],
        // Blocks open at a line's start only.
        ["# t", "# t", "\\# t"],
        ["> t", "> t", "\\> t"],
        ["- t", "- t", "\\- t"],
        ["+ t", "+ t", "\\+ t"],
        ["-5 y +34", "-5 y +34", "-5 y +34"],
        ["1. t", "1. t", "1\\. t"],
        ["12) t", "12) t", "12\\) t"],
        ["iv. t", "iv. t", "iv\\. t"],
        ["(a) t", "(a) t", "\\(a) t"],
        ["p. 212: t", "p. 212: t", "p\\. 212: t"],
        [": t", ": t", "&#58; t"],
        ["| t |", "| t |", "&#124; t |"],
        ["===", "===", "&#61;=="],
        ["--|--", "--|--", "\\--|--"],
        // A heading's closing '#' run.
        ["Libro C# ##", "Libro C# \\#\\#", "Libro C# ##"],
        // Control characters: U+FFFD; a form feed or line tabulation: a space; trimmed with U+0085.
        ["\u0085a\u0000b\u0002c\u007fd\u000be\u000cf\tg\u0085", "a\uFFFDb\uFFFDc\uFFFDd e f\tg", "="],
    ];
    for (const [texto, enLinea, alInicio] of filas) {
        const md = markdownDeAnotaciones({ titulo: texto, autores: "", anio: null, referencia: texto, lista: [], lengua: "es", ids: [] });
        const escrito = enLinea === "=" ? texto : enLinea;
        assert.deepEqual(md.split("\n").filter((l, i) => i === 0 || i === 4), [`# ${escrito}`, alInicio === "=" ? escrito : alInicio], JSON.stringify(texto));
    }
});

test("a note in the digest: its lines trimmed, paragraphs at blank lines, line breaks kept, its Markdown shown as typed", () => {
    // [note, its lines as the digest writes them after the quotation]
    const filas = [
        ["  dicho  ", ["dicho"]],
        ["uno\ndos\r\ntres\rcuatro", ["uno  ", "dos  ", "tres  ", "cuatro"]],
        ["uno\n\n \t\n\n\ndos\n", ["uno", "", "dos"]],
        ["    código\n\t- lista\n# título\n> cita", ["código  ", "\\- lista  ", "\\# título  ", "\\> cita"]],
        ["uno  \ndos\\", ["uno  ", "dos\\\\"]],
        ["---\ntitle: x\n---", ["\\---  ", "title: x  ", "\\---"]],
        // Each paragraph's lines joined by line breaks, the last paragraph's and the others'.
        ["uno\ndos\n\ntres\ncuatro", ["uno  ", "dos", "", "tres  ", "cuatro"]],
        // A line of white space as Python-Markdown counts it is blank.
        ["uno\u0085\n\u0085\ndos", ["uno", "", "dos"]],
        [" \n\t", []],
    ];
    for (const [n, lineas] of filas) {
        const md = markdownDeAnotaciones({ titulo: "T", autores: "", anio: null, referencia: "R", lista: [{ ...nota, uri: "", nota: n }], lengua: "es", ids: ["u2"] });
        const cuerpo = md.split("\n").slice(6, -4);
        assert.deepEqual(cuerpo, lineas.length ? [...lineas, ""] : [], JSON.stringify(n));
    }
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
    // No '<' but those of autolinks to web addresses, no bracket that is not escaped but the anchor's link.
    const enlace = "> [qorv:a b>c&#60;d e](qorv:a%20b%3Ec%3Cd%0Ae)";
    assert.ok(lineas.includes(enlace), md);
    assert.ok(!/<|(?<!\\)[[\]]/.test(md.replace(enlace, "").replace(/<https:\/\/[^<>\s]*>/g, "")), md);
    assert.equal(lineas[0], "# Título # Falso !\\[\\](<https://tracker.example/t.png>)\\[x\\](<https://tracker.example/l>) &#60;img src=t>");
    assert.equal(lineas[1], "");
    assert.deepEqual(lineas.filter((l) => l.startsWith("#")), [lineas[0], "## Subrayados y notas", "## Referencia"]);
    // The foreign URI is dropped, so no line of it goes out.
    assert.ok(!md.includes("qorv:x") && !md.includes("qorv&#58;x"), md);
    assert.ok(lineas.includes("Mi \\*énfasis\\* y \\*\\*fuerte\\*\\*  "), md);
    assert.ok(lineas.includes("&#60;img src=x onerror=alert(1)>&#38;amp;"), md);
    assert.ok(lineas.includes("\\*mía\\*"), md);
    assert.ok(lineas.includes("1999\\. Ref !\\[r\\](<https://tracker.example/r.png>)"), md);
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

test("merging one document's notes by id, three ways: nothing either side wrote unseen is lost", () => {
    // A note is a letter, its text the name as written: a trailing "'" or '"' is the same note (id) with its
    // text changed on one side or the other.
    const de = (n) => ({ ...nota, id: n[0], nota: n, ord: 0 });
    const lista = (t) => (t === null ? null : t.split(" ").filter(Boolean).map(de));
    // [what it shows, base, this side, stored, merged (a "+" is this side's text under a new id), clashes]
    const filas = [
        ["added here", "A", "A B", "A", "A B", 0],
        ["added there", "A", "A", "A C", "A C", 0],
        ["added on both sides: the stored order, then this side's", "A", "A B", "A C", "A C B", 0],
        ["deleted here, unchanged there", "A B", "A", "A B", "A", 0],
        ["deleted there, unchanged here", "A B", "A B", "A", "A", 0],
        ["deleted here, changed there: kept, told", "A B", "A", "A B\"", "A B\"", 1],
        ["changed here, deleted there: kept, told", "A B", "A B'", "A", "A B'", 1],
        ["changed here only", "A", "A'", "A", "A'", 0],
        ["changed there only", "A", "A", "A\"", "A\"", 0],
        ["changed on both sides: both texts, the stored under its id", "A", "A'", "A\"", "A\" +A'", 1],
        ["changed alike on both sides", "A", "A'", "A'", "A'", 0],
        ["no base (a list kept by an earlier page): additions of both kept", null, "A B", "A C", "A C B", 0],
        ["no base: a note that differs keeps both texts", null, "A'", "A", "A +A'", 1],
        ["a kept list after a failed save never removes three notes saved meanwhile", "A", "A X", "A N O P", "A N O P X", 0],
        ["everything deleted here, nothing changed there", "A B", "", "A B", "", 0],
    ];
    for (const [que, base, propia, guardada, esperada, choques] of filas) {
        let n = 0;
        const r = fusionarNotas(lista(base), lista(propia), lista(guardada), () => "nueva-" + ++n);
        const vista = r.lista.map((a) => (a.id.startsWith("nueva-") ? "+" : "") + a.nota);
        assert.deepEqual([vista.join(" "), r.choques], [esperada, choques], que);
    }
    // The order of making is not stored: a note read back (ord 0) is the same as this side's (ord 5), which
    // keeps its ord.
    const r = fusionarNotas([de("A")], [{ ...de("A"), ord: 5 }], [de("A")]);
    assert.deepEqual([r.lista.map((a) => a.ord), r.choques], [[5], 0]);
});
