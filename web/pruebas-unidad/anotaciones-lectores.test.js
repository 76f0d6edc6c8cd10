// The Markdown digest of hostile notes as three real readers render it: a CommonMark one, one that follows the
// original Markdown rules and pandoc's Markdown with its extensions (lectores_markdown.py, with Debian's
// python3-markdown-it, python3-markdown and pandoc). Each reader makes of a note only the elements, attributes
// and links the note wrote as Markdown.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { test } from "node:test";
import { markdownDeAnotaciones } from "../src/lector/anotaciones.js";

const PYTHON = "/usr/bin/python3";
const LECTORES = new URL("./lectores_markdown.py", import.meta.url).pathname;
const URI = "qorv:sha256-abc#f=17&s=Part%20I/Ch.%202&para=4";

// What may appear anywhere in a digest: these elements, these attributes, links to these schemes.
const ELEMENTOS = new Set(["h1", "h2", "p", "em", "strong", "blockquote", "ul", "ol", "li", "code", "pre", "a", "br"]);
const ATRIBUTOS = { a: ["href", "title"], code: ["class"], ol: ["start"] };
// The attributes a reader adds of its own to what the text wrote as Markdown: pandoc's heading identifiers,
// the class of its autolinks.
// the class of its autolinks, the numbering kind of its ordered lists and the language of its code blocks.
const propio = (elemento, k, v) =>
    (/^h[1-6]$/.test(elemento) && k === "id") ||
    (elemento === "a" && k === "class" && /^(?:uri|email)$/.test(v)) ||
    (elemento === "ol" && k === "type" && v === "1") ||
    (elemento === "pre" && k === "class" && /^\S+$/.test(v));
const ESQUEMAS = /^(?:https?:\/\/|mailto:|qorv:)/i;

// A node list in short: each element as its tag, its attributes in brackets and its elements in braces.
const forma = (nodos) =>
    nodos
        .filter((n) => Array.isArray(n))
        .map((n) => {
            const atributos = Object.entries(n[1])
                .filter(([k, v]) => !propio(n[0], k, v))
                .map(([k, v]) => `${k}=${v}`);
            const hijos = forma(n.slice(2));
            return n[0] + (atributos.length ? `[${atributos.join(",")}]` : "") + (hijos ? `{${hijos}}` : "");
        })
        .join(" ");
// Pandoc's typographic quotes and dashes as typed, so that each reader's text compares with what the note wrote.
const tipografia = (x) => x.replace(/[“”]/g, '"').replace(/[‘’]/g, "'").replace(/—/g, "---").replace(/–/g, "--").replace(/…/g, "...");
const texto = (nodos) => nodos.map((n) => (typeof n === "string" ? n : n[0] === "#comment" ? "" : texto(n.slice(2)))).join("");

// Every element, attribute and link of a rendered document that is not of the allowed kinds.
function ajenos(nodos, fuera = []) {
    for (const n of nodos) {
        if (!Array.isArray(n)) continue;
        if (!ELEMENTOS.has(n[0])) fuera.push(n[0]);
        for (const [k, v] of Object.entries(n[1])) {
            if (propio(n[0], k, v)) continue;
            if (!(ATRIBUTOS[n[0]] ?? []).includes(k)) fuera.push(`${n[0]}[${k}]`);
            else if (k === "href" && !ESQUEMAS.test(v)) fuera.push(`href=${v}`);
            else if (k === "class" && !/^language-/.test(v)) fuera.push(`class=${v}`);
        }
        ajenos(n.slice(2), fuera);
    }
    return fuera;
}

// The digest of one note, made by the reader with an anchor and followed by another annotation and its note.
const digesto = (nota) =>
    markdownDeAnotaciones({
        titulo: "T",
        autores: "",
        anio: null,
        referencia: "R",
        lengua: "es",
        ids: ["u1", "u2"],
        lista: [
            { id: "a", tipo: "nota", unidad: "u1", desde: 0, exacto: "x", cita: "(A)", uri: URI, nota },
            { id: "b", tipo: "nota", unidad: "u2", desde: 0, exacto: "y", cita: "(B)", uri: "", nota: "fin *ok*" },
        ],
    });

// The first annotation's quotation (its anchor a link), less its closing brace; the second annotation.
const PRIMERA = `blockquote{p{a[href=${URI}]}`;
const SEGUNDA = "blockquote{p} p{em}";

// [note, what the readers make of it between the first annotation's quotation and the second annotation (or
// {commonmark, python-markdown, pandoc} when they differ, pandoc's the same as CommonMark's when not given; a value that starts with the first quotation stands for the
// whole stretch, where the original rules join the note's blockquote to the quotations), the note's text as
// all show it (or undefined)]
const FILAS = [
    // The hostile notes: image syntax, links of other schemes, HTML.
    ["![t](https://tracker.example/n.png)", "p", "![t](https://tracker.example/n.png)"],
    ["![t][r]", "p", "![t][r]"],
    ["[c](javascript:alert(2))", "p", "[c](javascript:alert(2))"],
    ["[c](JavaScript&#58;alert(2)) [d](java\\script:x)", "p"],
    ["[c](<javascript:alert(2)>) [d](\n  data:text/html,x)", "p"],
    ["[c] y [d][c]\n\n[c]: javascript:alert(3)", "p p", "[c] y [d][c][c]: javascript:alert(3)"],
    ["[![i](https://tracker.example/n.png)](vbscript:x)", "p{a[href=https://tracker.example/n.png]}"],
    ["<img src=x onerror=alert(1)>", "p", "<img src=x onerror=alert(1)>"],
    ["<!-- c --> </p> <javascript:alert(1)>", "p", "<!-- c --> </p> <javascript:alert(1)>"],
    ["\\\\<b>", "p", "\\<b>"],
    ["\\![t](https://tracker.example/n.png)", "p{a[href=https://tracker.example/n.png]}", "!t"],
    // The reader's own Markdown.
    ["Mi *énfasis* y **fuerte**", "p{em strong}", "Mi énfasis y fuerte"],
    ["- uno\n- dos\n\n1. tres", { commonmark: "ul{li li} ol{li}", "python-markdown": "ul{li li{p} li{p}}" }],
    [
        "> Dicho por otro\n> en dos líneas",
        // The original rules join a blockquote to the one before it.
        { commonmark: "blockquote{p}", "python-markdown": `blockquote{p{a[href=${URI}]} p p} p{em}` },
    ],
    [
        "<https://ejemplo.org/a?b=1&c> <MAILTO:ana@ejemplo.org> <ana@ejemplo.org>",
        {
            commonmark: "p{a[href=https://ejemplo.org/a?b=1&c] a[href=MAILTO:ana@ejemplo.org] a[href=mailto:ana@ejemplo.org]}",
            "python-markdown": "p{a[href=https://ejemplo.org/a?b=1&c] a[href=mailto:MAILTO:ana@ejemplo.org] a[href=mailto:ana@ejemplo.org]}",
        },
        "https://ejemplo.org/a?b=1&c MAILTO:ana@ejemplo.org ana@ejemplo.org",
    ],
    [
        '[sitio](https://ejemplo.org/x "t") [correo](\nmailto:ana@ejemplo.org) [w]: http://ejemplo.org',
        "p{a[href=https://ejemplo.org/x,title=t] a[href=mailto:ana@ejemplo.org]}",
    ],
    ["a \\< b > c \\[no\\] &amp; `x`", "p{code}", "a < b > c [no] & x"],
    // HTML that a backslash escaped for CommonMark only, and an autolink that is an element to the original rules.
    ["\\<img src=x onerror=alert(1)>", "p", "<img src=x onerror=alert(1)>"],
    ['\\<a href="javascript:alert(1)">x\\</a> \\<script>alert(1)\\</script>', "p", '<a href="javascript:alert(1)">x</a> <script>alert(1)</script>'],
    ["<https:x/onmouseover=alert(1)> <mailto:x> <ftp://x/y>", "p", "<https:x/onmouseover=alert(1)> <mailto:x> <ftp://x/y>"],
    ["<https://x/`> `<img src=x onerror=alert(1)>`", "p{code}"],
    ["[x <https://a/](javascript:alert(1))>", "p"],
    ["<div>\n<script>alert(1)</script>\n</div>", "p"],
    ["&#60;img src=x onerror=alert(1)&#62; x < y <= z", "p", "<img src=x onerror=alert(1)> x < y <= z"],
    // Link definitions of another scheme, wherever a reader finds one.
    ["[c`]: javascript:alert(1)//`\n\n[c`]", "p{code} p"],
    ["> [d]: javascript:alert(1)\n>\n> [d]", { commonmark: "blockquote{p p}", "python-markdown": `blockquote{p{a[href=${URI}]} p p p} p{em}` }],
    ["- [e]: javascript:alert(1)\n\n[e]", { commonmark: "ul{li} p", "python-markdown": "ul{li} p" }],
    ["[f\ng]: javascript:alert(1)\n\n[f g]", "p p"],
    ["[h]:\njavascript:alert(1)\n\n[h]", "p p"],
    ["[i]: https://ejemplo.org/i\n\n[i]", "p{a[href=https://ejemplo.org/i]}"],
    // Code spans, as written; a run of backticks another reader could pair otherwise.
    ["`a<b` y ``[c](javascript:x) `<img src=x>` ![i](x)``", "p{code code}", "a<b y [c](javascript:x) `<img src=x>` ![i](x)"],
    ["``a`<img src=x onerror=alert(1)>`", "p{code}", "``a<img src=x onerror=alert(1)>"],
    ["\\\\`<img src=x onerror=alert(1)>` \\`<b>`", "p{code}", "\\<img src=x onerror=alert(1)> `<b>`"],
    ["> `a\n> <img src=x onerror=alert(1)>`", { commonmark: "blockquote{p}", "python-markdown": `blockquote{p{a[href=${URI}]} p p} p{em}` }],
    // Fences: closed at the note's end, their lines text to the original rules.
    ["```js\n<b>x</b>\n\n[c](javascript:x)", { commonmark: "pre{code[class=language-js]}", "python-markdown": "p p", pandoc: "pre{code}" }],
    ["```\na\n\n<script>alert(1)</script>\n```", { commonmark: "pre{code}", "python-markdown": "p p" }],
    ["```<img src=x onerror=alert(1)>\nx\n```", { commonmark: "pre{code[class=language-<img]}", "python-markdown": "p", pandoc: "pre{code}" }],
    ["````\nx\n`````\n`<img src=x onerror=alert(1)>`", { commonmark: "pre{code} p{code}", "python-markdown": "p{code}" }],
    ["```\n~~~\n~~~~ \n<b>", { commonmark: "pre{code}", "python-markdown": "p" }],
    ["~~~\nx", { commonmark: "pre{code}", "python-markdown": "p" }],
    ["x\n  ~~~\n<b>", "p", "x ~~~ <b>"],
    // Pandoc's raw HTML in a code span or a fence marked "{=html}", its attributes in braces after a span, a link,
    // a heading, a code span and a fence, its divs and its footnotes.
    ["`<img src=x onerror=alert(1)>`{=html} `c`{onclick=alert(2)}", "p{code code}", "<img src=x onerror=alert(1)>{=html} c{onclick=alert(2)}"],
    ["```{=html}\n<img src=x onerror=alert(1)>\n```", { commonmark: "pre{code[class=language-{=html}]}", "python-markdown": "p", pandoc: "pre{code}" }],
    ["[x]{onclick=alert(1)} [a](https://ejemplo.org/){onmouseover=alert(2)}", "p{a[href=https://ejemplo.org/]}", "[x]{onclick=alert(1)} a{onmouseover=alert(2)}"],
    ["# h {onclick=alert(1)}", "h1", "h {onclick=alert(1)}"],
    [
        "::: {onclick=alert(1)}\nd\n:::\n\n> ::: aviso\n> e\n> :::",
        { commonmark: "p blockquote{p}", "python-markdown": `${PRIMERA}} p blockquote{p p} p{em}` },
        "::: {onclick=alert(1)} d ::: ::: aviso e :::",
    ],
    ["x\n```{.c onclick=alert(1)}\n[s]{onclick=alert(2)}\n```", { commonmark: "p pre{code[class=language-{.c]}", "python-markdown": "p p", pandoc: "p pre{code}" }],
    ["Nota^[al pie] y [^1]\n\n[^1]: pie", "p p", "Nota^[al pie] y [^1][^1]: pie"],
];

const LECTORES_MD = ["commonmark", "python-markdown", "pandoc"];

test("three Markdown readers make of each hostile note only what it wrote as Markdown", (t) => {
    if (!fs.existsSync(PYTHON)) {
        t.skip(`${PYTHON} is not installed; scripts/setup installs it with python3-markdown, python3-markdown-it and pandoc`);
        return;
    }
    const textos = FILAS.map(([nota]) => digesto(nota));
    const r = spawnSync(PYTHON, [LECTORES], { input: JSON.stringify(textos), encoding: "utf8", maxBuffer: 1 << 26 });
    assert.equal(r.status, 0, `${r.stderr}\n(scripts/setup installs python3-markdown, python3-markdown-it and pandoc)`);
    const lecturas = JSON.parse(r.stdout);
    const fallos = [];
    for (const [k, [nota, esperada, visto]] of FILAS.entries()) {
        for (const lector of LECTORES_MD) {
            const nodos = lecturas[k][lector];
            const elementos = nodos.filter((n) => Array.isArray(n));
            const e = typeof esperada === "string" ? esperada : (esperada[lector] ?? esperada.commonmark);
            const tramo = e.startsWith(PRIMERA) ? e : `${PRIMERA}} ${e} ${SEGUNDA}`;
            const hallado = {
                ajenos: ajenos(nodos),
                // The digest's own headings around it: no note leaves a block open over the rest.
                forma: forma(nodos),
                referencia: texto(elementos.slice(-2, -1)),
                visto: visto === undefined || e.startsWith(PRIMERA) ? visto : tipografia(texto(elementos.slice(3, -4))).replace(/\s+/g, " ").trim(),
            };
            const esperado = { ajenos: [], forma: `h1 h2 ${tramo} h2 p`, referencia: "Referencia", visto };
            try {
                assert.deepEqual(hallado, esperado);
            } catch (error) {
                fallos.push(`${lector}, ${JSON.stringify(nota)}:\n${textos[k]}\n${error.message}`);
            }
        }
    }
    assert.deepEqual(fallos, []);
});
