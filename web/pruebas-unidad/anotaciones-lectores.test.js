// The Markdown digest as the readers it meets read it (lectores_markdown.py: markdown-it as CommonMark with HTML
// on, Python-Markdown plain and with `extra`, pandoc's Markdown as a fragment and as a standalone page, from
// Debian's python3-markdown-it, python3-markdown and pandoc): whatever the title, authors, passages, citations,
// anchors, notes and reference hold, each reader makes of the digest only its own headings, quotations, anchor
// links, authors' emphasis, paragraphs and line breaks, and reads every text back as it was. Fixed rows hold
// the texts that made markup of earlier forms of the digest; generated rows build texts at random from
// Markdown's significant pieces (the seed is printed; MARKDOWN_SEMILLA=<seed> runs it again).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { test } from "node:test";
import { markdownDeAnotaciones } from "../src/comun/anotaciones.js";

const PYTHON = "/usr/bin/python3";
const LECTORES = new URL("./lectores_markdown.py", import.meta.url).pathname;
const LECTORES_MD = ["commonmark", "python-markdown", "python-markdown-extra", "pandoc", "pandoc-s"];
const GENERADOS = 300;
const PROSAS = 16;
// Backslashes plus character references in a digest of ordinary prose, per 1,000 characters the person wrote.
const ESCAPES_POR_MIL = 5;

// A text as every reader shows it: control characters as U+FFFD, each run of white space (as any reader counts
// it: U+0085 is one to Python-Markdown) one space, trimmed.
const norma = (s) =>
    String(s ?? "")
        .replace(/[\u0000-\u0008\u000e-\u001f\u007f]/g, "\uFFFD")
        .replace(/[\s\u0085]+/g, " ")
        .replace(/^ | $/g, "");
// Pandoc's typography (its `smart` extension) taken back to the keys typed: curly quotes, dashes and ellipses.
// A quotation mark it pairs may lose a blank beside it ('## "(1)' shows as '##”(1)'), so none is kept there.
const tecleado = (s) =>
    s
        .replace(/[‘’]/g, "'")
        .replace(/[“”]/g, '"')
        .replace(/…/g, "...")
        .replace(/—/g, "---")
        .replace(/–/g, "--")
        .replace(/ ?(["']) ?/g, "$1");

// An anchor URI as the program makes it, for the k-th passage.
const uriDe = (k) => `qorv:sha256-abc#p=${k}&s=Part%20I/Ch.%202&char=0,5`;

// The digest's input for a row: {titulo, autores, anio, referencia, notas (one annotation each, in order; a
// string, or {nota, exacto, cita, uri, href (the address written for a URI with characters it encodes)})}.
function entrada(fila) {
    const lista = (fila.notas ?? ["fin"]).map((n, k) => {
        const o = typeof n === "string" ? { nota: n } : n;
        return {
            id: `a${k}`,
            tipo: o.nota ? "nota" : "subrayado",
            unidad: `u${k}`,
            desde: 0,
            exacto: o.exacto ?? `pasaje ${k}`,
            cita: o.cita ?? `(Ruiz, 2020, p. ${k})`,
            uri: o.uri ?? uriDe(k),
            href: o.href,
            nota: o.nota,
        };
    });
    return {
        titulo: fila.titulo ?? "Libro",
        autores: fila.autores ?? "Ana Ruiz",
        anio: fila.anio === undefined ? 2020 : fila.anio,
        referencia: fila.referencia ?? "Ruiz, A. (2020). Libro.",
        lengua: "es",
        ids: lista.map((a) => a.unidad),
        lista,
    };
}

// The blocks a reader must make of a digest, in order: each {k: kind, t: its text}, with the texts of its
// emphasis (`em`) and its links (`a`, [address, text]) when it has any. The kinds are "h1", "h2", "p" (the
// authors' line and the reference), "cita" (a paragraph in a quotation) and "nota" (a note's paragraphs, their
// texts joined).
function esperado(e) {
    const b = [{ k: "h1", t: norma(e.titulo) }];
    const [autores, anio] = [norma(e.autores), norma(e.anio)];
    if (autores || anio) {
        const linea = [autores, anio || "s. f."].filter(Boolean).join(", ");
        b.push({ k: "p", t: linea, em: [linea] });
    }
    if (e.lista.length > 0) b.push({ k: "h2", t: "Subrayados y notas" });
    for (const a of e.lista) {
        const cita = { k: "cita", t: norma(`«${norma(a.exacto)}» ${a.cita}`) };
        if (a.uri) {
            cita.t = norma(`${cita.t} ${a.uri}`);
            cita.a = [[a.href ?? a.uri, norma(a.uri)]];
        }
        b.push(cita);
        if (norma(a.nota)) b.push({ k: "nota", t: norma(a.nota) });
    }
    b.push({ k: "h2", t: "Referencia" });
    // A reference of blanks only gives the title.
    const referencia = norma(e.referencia) || norma(e.titulo);
    if (referencia) b.push({ k: "p", t: referencia });
    return b;
}

// A block with pandoc's typography taken back to the keys typed in its texts.
const tipografia = (b) => ({
    ...b,
    t: tecleado(b.t),
    ...(b.em && { em: b.em.map(tecleado) }),
    ...(b.a && { a: b.a.map(([direccion, t]) => [direccion, tecleado(t)]) }),
});

// A node list's text, a line break as a space.
const texto = (nodos) => nodos.map((n) => (typeof n === "string" ? n : n[0] === "br" ? " " : texto(n.slice(2)))).join("");

// The attributes a reader adds of its own: pandoc's heading identifiers.
const propio = (elemento, k) => /^h[12]$/.test(elemento) && k === "id";

// A link a reader made of a web address typed in a text (an autolink): its text is its address, "http:",
// "https:" or "ftp:" (some readers percent-encode what is not ASCII in the address). Such links are the digest's
// own wherever the text goes; that their text is the one typed, and in its place, is the test of the block's text.
const decodificada = (d) => {
    try {
        return decodeURI(d);
    } catch {
        return d;
    }
};
const esDireccion = (n) =>
    n[0] === "a" &&
    n.slice(2).every((m) => typeof m === "string") &&
    decodificada(n[1].href) === texto(n.slice(2)) &&
    /^(?:https?|ftp):\/\/\S+$/.test(n[1].href) &&
    Object.entries(n[1]).every(([k, v]) => k === "href" || (k === "class" && v === "uri"));

// What a reader made of a digest: its blocks as `esperado` gives them, and every element, attribute, comment or
// loose text that is none of the digest's own (a paragraph's emphasis, links and line breaks are its own; the
// test of their place is the blocks').
function leido(nodos) {
    const bloques = [];
    const ajenos = [];
    const atributos = (n, permitidos) => {
        for (const k of Object.keys(n[1])) if (!propio(n[0], k) && !permitidos.includes(k)) ajenos.push(`${n[0]}[${k}=${n[1][k]}]`);
    };
    // The inline nodes of a block: its emphasis and links noted, anything else foreign.
    const enLinea = (hijos, bloque) => {
        for (const n of hijos) {
            if (typeof n === "string" || esDireccion(n)) continue;
            if (n[0] === "em") (bloque.em ??= []).push(norma(texto(n.slice(2))));
            else if (n[0] === "a") (bloque.a ??= []).push([n[1].href, norma(texto(n.slice(2)))]);
            else if (n[0] !== "br") ajenos.push(n[0]);
            atributos(n, n[0] === "a" ? ["href"] : []);
            if (n[0] !== "a" && n[0] !== "em") enLinea(n.slice(2), bloque);
            else for (const m of n.slice(2)) if (Array.isArray(m) && m[0] !== "br" && !(n[0] === "em" && esDireccion(m))) ajenos.push(`${n[0]}>${m[0]}`);
        }
    };
    const recorrer = (lista, enCita) => {
        for (const n of lista) {
            if (typeof n === "string") {
                if (n.trim() !== "") ajenos.push(`#text ${JSON.stringify(n.slice(0, 40))}`);
                continue;
            }
            atributos(n, []);
            if (n[0] === "blockquote") recorrer(n.slice(2), true);
            else if (n[0] === "h1" || n[0] === "h2" || n[0] === "p") {
                const bloque = { k: enCita ? "cita" : n[0], t: norma(texto(n.slice(2))) };
                enLinea(n.slice(2), bloque);
                // The paragraphs after a quotation, up to the next quotation or heading, are its note's.
                const previo = bloques.at(-1);
                if (bloque.k === "p" && previo && (previo.k === "cita" || previo.k === "nota")) {
                    if (previo.k === "nota") previo.t = norma(`${previo.t} ${bloque.t}`);
                    else bloques.push({ ...bloque, k: "nota" });
                } else bloques.push(bloque);
            } else {
                ajenos.push(n[0]);
                recorrer(n.slice(2), enCita);
            }
        }
    };
    recorrer(nodos, false);
    return { bloques, ajenos };
}

// A generator of numbers in [0, 1) from a 32-bit seed (mulberry32).
function azar(semilla) {
    let a = semilla >>> 0;
    return () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

// Markdown's significant pieces, alone and as the constructs they open, among words.
const PIEZAS = [
    "[", "]", "(", ")", "](", "[x]", "[x]: ", "[^1]", "^[", "`", "``", "```", "~~~", "{", "}", "{=html}", "{.c #i onclick=alert(1)}",
    "|", " | ", "|---|---|", "<", ">", "<img src=x onerror=alert(1)>", "<script>", "</p>", "<!--", "-->", "<https://x/>",
    "&", "&amp;", "&#60;", "&lt;", ":", "::: ", ": ", "^", "---", "...", "--", "***", "* ", "- ", "+ ", "_", "__", "*", "**",
    "\\", "\\\n", "!", "![", "#", "# ", "## ", "> ", "1. ", "2) ", "(a) ", "(@) ", "    ", "\t", "\n", "\n\n", "\n\n\n", "  \n",
    " ", " ", "$", "$x$", "@ruiz", "[@ruiz]", "~", "~x~", "^x^", "=", "===", "\"", "'", "%", "/", "///Footnotes Go Here///",
    ",", ";", "?", "javascript:alert(1)", "http://x/", "title: x", "header-includes: ", "*[HTML]: ", "\\emph{x}", "\\begin{x}",
    "é", "«", "»", "\u00a0", "\u2028", "\u0085", "1999", "iv.",
    // What prose holds beside them, whose escape depends on its place: line starts that are list markers in
    // some reader, underscores and '@' inside and outside words, '&' with and without a reference after it, a
    // heading's closing '#', and web addresses with the characters an autolink must hold whole.
    "p. ", "a) ", "A.  ", "#. ", "(1) ", "12) ", ": ", "~ ", "= ", "| ", "+---+", "-5", "+34", "C#", "##",
    "a_b", "_a", "a_", "x@y", "a.perez@uni.es", "(@x)", "AT&T", "&b=2", "&copy;", "&#x41;",
    "https://x.org/a_b~c*d?e=1&f=2#g", "http://x.org/~a/(b)", "https://x.org/@a", "https://x.org/R%C3%ADo", "https://x.org/Río",
    "ftp://x.org/a.", "https://xn--ro-8ja.es/", "(https://x.org/a)", "<https://x.org/a>", "https://x.org/a_b~c*d$e^f",
];
const PALABRAS = ["palabra", "texto", "nota", "Ruiz", "2020", "p", "x", "a", "b"];

// A text of up to `n` pieces and words, at random.
function textoAzar(r, n) {
    let s = "";
    const largo = Math.floor(r() * n) + 1;
    for (let i = 0; i < largo; i += 1) {
        s += r() < 0.6 ? PIEZAS[Math.floor(r() * PIEZAS.length)] : PALABRAS[Math.floor(r() * PALABRAS.length)];
        if (r() < 0.3) s += " ";
    }
    return s;
}

// A document label as an anchor URI holds it: percent-encoded but for the unreserved characters.
const etiqueta = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());

// A row at random: every text from the pieces, some annotations without a note or an anchor, a title or
// authors sometimes empty.
function filaAzar(r) {
    const notas = [];
    for (let k = Math.floor(r() * 4) + 1; k > 0; k -= 1) {
        notas.push({
            nota: r() < 0.8 ? textoAzar(r, 30) : undefined,
            exacto: textoAzar(r, 8),
            cita: textoAzar(r, 5),
            uri: r() < 0.7 ? `qorv:${etiqueta(textoAzar(r, 3))}#p=${notas.length}&char=0,5` : "",
        });
    }
    return {
        titulo: r() < 0.1 ? "" : textoAzar(r, 10),
        autores: r() < 0.2 ? "" : textoAzar(r, 5),
        anio: r() < 0.2 ? null : r() < 0.5 ? 2020 : textoAzar(r, 2),
        referencia: textoAzar(r, 12),
        notas,
    };
}

// The sample document's pages as the sample generator writes them (tools/qorv/samples.cpp): a travel notebook's
// prose, as a person would quote and note it.
function paginasDeMuestra() {
    const fuente = fs.readFileSync(new URL("../../tools/qorv/samples.cpp", import.meta.url), "utf8");
    const desde = fuente.indexOf("kPages = {{");
    const bloque = fuente.slice(desde, fuente.indexOf("}};", desde));
    const literales = (t) => [...t.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join("");
    return [...bloque.matchAll(/(?:true|false),\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\}/g)].map((m) => literales(m[1]));
}

// Pieces of ordinary prose: names, web and e-mail addresses, numbers, quotations and page references.
const PROSA = {
    nombres: ["O'Donnell", "D'Alembert", "Núñez de Arce", "McAllister", "la barquera Inés", "Ruiz-Zafón"],
    direcciones: [
        "https://example.org/archivo/2020/informe_final.pdf",
        "http://www.ub.edu/~garcia/notas.html",
        "https://doi.org/10.1000/xyz-123",
        "https://archive.org/details/cuaderno-1910?view=theater&page=12#p3",
        "https://es.wikipedia.org/wiki/Río_Ebro",
        "https://example.org/wiki/Cauce_(río)",
    ],
    correos: ["a.perez@uni.es", "m.odonnell+notas@correo.example.com", "ines_barquera@rio.example.org"],
    numeros: ["1.250", "3,5 %", "1999", "12:30", "n.º 4", "1/2", "-5 °C", "+34 600 123 456", "2.ª", "10-12", "1910"],
    frases: [
        "el agua bajaba turbia después de las lluvias",
        "the notebook was water-stained and some words were left out",
        "Inés conocía cada recodo del cauce",
        "no está claro si el molino ya estaba en ruinas",
        "it is the same mill, seen from the other bank",
        "la fecha no cuadra con la del prólogo",
    ],
};
// One of a list at random.
const de = (r, lista) => lista[Math.floor(r() * lista.length)];
// A web or e-mail address at random, noted among what must be found as typed.
const tecleada = (r, lista, tecleado) => (tecleado.push(de(r, lista)), tecleado.at(-1));
// A sentence of prose at random; what in it must be found as typed goes to `tecleado`.
function frase(r, tecleado) {
    const [nombre, otro, dicho, numero] = [de(r, PROSA.nombres), de(r, PROSA.nombres), de(r, PROSA.frases), de(r, PROSA.numeros)];
    const direccion = () => tecleada(r, PROSA.direcciones, tecleado);
    const correo = () => tecleada(r, PROSA.correos, tecleado);
    const pagina = () => tecleada(r, ["p. 212:"], tecleado);
    const plantillas = [
        () => `${nombre} lo dice en la ${pagina()} «${dicho}».`,
        () => `Véase ${direccion()} (consultado el 3/4/2024).`,
        () => `Escribir a ${correo()} para pedir la edición de ${numero}.`,
        () => `"${dicho}", dice ${nombre}; cf. pp. 14-18 y cap. 3.`,
        () => `According to ${nombre}'s notes, ${pagina()} ${dicho}. See ${direccion()}.`,
        () => `¿Por qué ${dicho}? Quizá: ${numero} y ${de(r, PROSA.numeros)}... o no.`,
        () => `Ella (${nombre}) anota '${dicho}' -- y ${numero} más, según ${otro}!`,
        () => `${dicho.replace(/^./, (c) => c.toUpperCase())}; lo confirma ${correo()}, ${numero}.`,
    ];
    return de(r, plantillas)();
}
// A row of ordinary prose: every text written as a person writes notes, and what must be found in the digest as
// typed.
function filaDeProsa(r) {
    const tecleado = [];
    const hasta = (n, hacer) => Array.from({ length: 1 + Math.floor(r() * n) }, hacer);
    const linea = () => hasta(3, () => frase(r, tecleado)).join(" ");
    const notas = hasta(4, (_, k) => ({
        nota: hasta(3, () => (r() < 0.3 ? `${linea()}\n\n${linea()}` : linea())).join("\n"),
        exacto: frase(r, tecleado),
        cita: `(O'Donnell, 1999, p. ${212 + k})`,
    }));
    return {
        fila: {
            titulo: "Cuaderno del río: notas de un viaje (1910)",
            autores: "O'Donnell, María; Núñez de Arce, A.",
            anio: 1999,
            referencia: `O'Donnell, M. (1999). Cuaderno del río (2.ª ed.). Ebro. ${tecleada(r, PROSA.direcciones, tecleado)}`,
            notas,
        },
        tecleado,
    };
}
// The rows of ordinary prose: the sample pages as notes, and sentences at random.
function filasDeProsa(semilla) {
    const r = azar(semilla ^ 0x5eed);
    const paginas = paginasDeMuestra();
    const filas = [
        [
            "the sample document's pages as notes",
            { fila: { titulo: "Cuaderno del río", notas: paginas.map((nota, k) => ({ nota, exacto: paginas[(k + 1) % paginas.length] })) }, tecleado: [] },
        ],
    ];
    for (let i = 0; i < PROSAS; i += 1) filas.push([`prose row ${i} of seed ${semilla}`, filaDeProsa(r)]);
    return { filas, paginas };
}
// The escapes in a raw digest: a backslash before ASCII punctuation, or a decimal character reference.
const escapes = (md) => (md.match(/\\[!-/:-@[-`{-~]|&#\d+;/g) ?? []).length;
// The length of what the person wrote in a row's digest.
const escrito = (e) =>
    [e.titulo, e.autores, e.anio, e.referencia, ...e.lista.flatMap((a) => [a.exacto, a.cita, a.nota])].reduce((n, t) => n + String(t ?? "").length, 0);

const YAML = "---\ntitle: x\nheader-includes: <script>alert(1)</script>\n---";
// [what the row holds, the row]
const FIJAS = [
    // A backtick inside a link's address pairs otherwise in pandoc and CommonMark, which then leave raw HTML,
    // a raw block or attributes live.
    ["a backtick in a link's address", { notas: ["[a](http://x/`)`x`{=html}<img src=x onerror=alert(1)>`"] }],
    ["a raw script after such a link", { notas: ["[a](http://x/`)`x`{=html}<script>alert(1)</script>`"] }],
    ["a raw script block", { notas: ["x\n\n```{=html}\n<script>alert(1)</script>\n```"] }],
    ["an attribute after such a link", { notas: ["[a](http://x/`)`x`{onclick=alert(1)}`"] }],
    ["a table row splitting a code span", { notas: ["a | b\n--|--\n`x | <img src=x onerror=alert(1)>`"] }],
    ["attributes at the end of the title", { titulo: "Libro {onmouseover=alert(1) style=color:red}" }],
    ["attributes at the end of the title, Python-Markdown's form", { titulo: "Libro {: onmouseover=alert(1) }" }],
    ["a note that is a metadata block", { notas: [YAML, "otra"] }],
    ["a metadata block as the only note", { notas: [YAML] }],
    ["a metadata block with a raw block", { notas: ["x", "---\ntitle: x\nheader-includes: |\n  ```{=html}\n  <script>alert(1)</script>\n  ```\n---", "y"] }],
    ["an unmatched '[' and a later ']'", { notas: ["abre [ aquí", "uno", "dos", "cierra ] aquí", "fin"] }],
    ["a note that is a heading", { notas: ["# Encabezado\n## Otro\nTexto\n===", "fin"] }],
    // The notes of the readers' own Markdown, shown as typed.
    ["a note's emphasis, lists, quotation and code", { notas: ["Mi *énfasis* y **fuerte**\n- uno\n- dos\n\n1. tres\n> cita\n\n    código\n`x`"] }],
    ["links, images, HTML and autolinks in a note", { notas: ["![t](https://t.example/n.png) [c](javascript:alert(2)) <img src=x> <https://x/> <a@b.c>"] }],
    ["definitions, footnotes, abbreviations", { notas: ["[c]: javascript:alert(3)\n\n[c] [^1] x^[pie]\n\n[^1]: pie\n*[HTML]: Hyper"] }],
    ["fences, divs, line blocks and definition lists", { notas: ["```js\n<b>x</b>\n```\n::: {onclick=alert(1)}\nd\n:::\n| línea\nTérmino\n: definición\n~~~\nx"] }],
    ["math, citations, raw TeX, smart punctuation", { notas: ["$x$ @ruiz [@ruiz, p. 3] \\emph{x} \\begin{x} \"dice\" 'así' -- --- ... p. i"] }],
    ["a thematic break, a setext line and indentation", { notas: ["uno\n---\ndos\n\n    tres\n\t\tcuatro\n***"] }],
    ["Python-Markdown's placeholders and footnote marker", { notas: ["\u0002wzxhzdk:0\u0003 \u0002klzzwxh:0\u0003 ///Footnotes Go Here///"] }],
    // Outside text in every other place.
    [
        "markup in every field",
        {
            titulo: "T\r\n# Falso ![](https://t.example/t.png) <img src=t>",
            autores: "Ana\n* [x](javascript:x)",
            anio: "{=html}",
            referencia: "1999. Ref\n![r](https://t.example/r.png)",
            notas: [{ exacto: "[p](https://t.example/a) <b>", cita: "(A, 1)\r\n<img src=z>", nota: "n" }],
        },
    ],
    ["numbers, dashes and pluses that open lists", { titulo: "1999. Libro", referencia: "- 2) + * 1. Ref", autores: "+ Ana" }],
    ["authors that end and start with emphasis marks", { autores: "*Ana_ *", anio: "_1_" }],
    ["an anchor with characters an address encodes", { notas: [{ uri: "qorv:a b>c<d\ne)](x", href: "qorv:a%20b%3Ec%3Cd%0Ae%29%5D%28x", nota: "n" }] }],
    ["an anchor from an imported file", { notas: [{ uri: "qorv:x#char=0,5&s=a_b*c~d", href: "qorv:x#char=0,5&s=a_b%2Ac~d", nota: "n" }] }],
    // What is escaped by its place: at a line's start, what opens a block in one reader only; inside a line, what
    // pandoc reads as a citation or Python-Markdown as a heading's end; at a text's ends, what Python-Markdown
    // counts as white space beside the authors' asterisks.
    [
        "list markers, definitions, line blocks and rules at a line's start",
        { notas: ["iv. uno\nA.  dos\np. tres\n(b) cuatro\n#. cinco\n(@) seis\n12) siete\n: ocho\n~ nueve\n| diez\n+---+---+\n+ once\n===", "x\n\n--|--\n- doce"], referencia: "ii. Ref" },
    ],
    ["a second '@' in a word, '_' at a word's edge", { notas: ["a@b@c x_ _y a.perez@uni.es@x", "fin"], titulo: "T a@b@c" }],
    ["a heading's closing '#' run", { titulo: "Libro C# ##" }],
    ["U+0085 at the ends of the authors and the year", { autores: "\u0085Ana Ruiz\u0085", anio: "\u00852020\u0085" }],
    ["U+0085 alone as the year, on a line of a note", { autores: "Ana", anio: "\u0085", notas: ["uno\n\u0085\ndos\u0085"] }],
];

test("every reader makes of the digest only its own constructs and reads every text back as it was", (t) => {
    if (!fs.existsSync(PYTHON)) {
        t.skip(`${PYTHON} is not installed; scripts/setup installs it with python3-markdown, python3-markdown-it and pandoc`);
        return;
    }
    const semilla = Number(process.env.MARKDOWN_SEMILLA ?? 20261216);
    t.diagnostic(`seed ${semilla}`);
    const r = azar(semilla);
    const filas = [...FIJAS, ...filasDeProsa(semilla).filas.map(([nombre, { fila }]) => [nombre, fila])];
    for (let i = 0; i < GENERADOS; i += 1) filas.push([`generated row ${i} of seed ${semilla}`, filaAzar(r)]);
    const entradas = filas.map(([, fila]) => entrada(fila));
    const textos = entradas.map((e) => markdownDeAnotaciones(e));
    const p = spawnSync(PYTHON, [LECTORES], { input: JSON.stringify(textos), encoding: "utf8", maxBuffer: 1 << 28 });
    assert.equal(p.status, 0, `${p.stderr}\n(scripts/setup installs python3-markdown, python3-markdown-it and pandoc)`);
    const lecturas = JSON.parse(p.stdout);
    const fallos = [];
    const filasMalas = new Set();
    for (const [k, [nombre, fila]] of filas.entries()) {
        const debe = { bloques: esperado(entradas[k]), ajenos: [] };
        for (const lector of LECTORES_MD) {
            const hallado = leido(lecturas[k][lector]);
            if (lector.startsWith("pandoc")) for (const x of [debe.bloques, hallado.bloques]) x.splice(0, x.length, ...x.map(tipografia));
            if (lector === "pandoc-s" && JSON.stringify(lecturas[k]["pandoc-s-head"]) !== JSON.stringify(lecturas[k]["pandoc-s-head-plain"])) {
                hallado.ajenos.push(`head ${JSON.stringify(lecturas[k]["pandoc-s-head"]).slice(0, 300)}`);
            }
            try {
                assert.deepEqual(hallado, debe);
            } catch (error) {
                if (!filasMalas.has(nombre)) fallos.push(`${lector}, ${nombre}: ${JSON.stringify(fila)}\n${textos[k]}\n${error.message}`);
                filasMalas.add(nombre);
            }
        }
    }
    // The rows that fail, and the first few in full: one fault shows in many rows.
    const malas = [...filasMalas];
    assert.ok(malas.length === 0, `${malas.length} rows fail (seed ${semilla}): ${malas.join("; ")}\n\n${fallos.slice(0, 4).join("\n\n")}`);
});

test("ordinary prose reads as typed: few escapes, and every address and page reference found as written", (t) => {
    const semilla = Number(process.env.MARKDOWN_SEMILLA ?? 20261216);
    const { filas, paginas } = filasDeProsa(semilla);
    assert.ok(paginas.length >= 5 && paginas.every((p) => p.length > 40), `the sample pages read from the generator: ${JSON.stringify(paginas)}`);
    let [cuantos, largo] = [0, 0];
    const perdidos = [];
    const tecleados = new Set();
    for (const [nombre, { fila, tecleado }] of filas) {
        const e = entrada(fila);
        const md = markdownDeAnotaciones(e);
        cuantos += escapes(md);
        largo += escrito(e);
        for (const x of tecleado) {
            tecleados.add(x);
            if (!md.includes(x)) perdidos.push(`${nombre}: ${JSON.stringify(x)} not in\n${md}`);
        }
    }
    const porMil = (1000 * cuantos) / largo;
    t.diagnostic(`${cuantos} escapes in ${largo} characters typed: ${porMil.toFixed(1)} per 1,000`);
    // Every kind of address and the page reference were typed somewhere.
    assert.equal(tecleados.size, PROSA.direcciones.length + PROSA.correos.length + 1, [...tecleados].join(" "));
    assert.ok(porMil <= ESCAPES_POR_MIL, `${porMil.toFixed(1)} escapes per 1,000 characters typed (at most ${ESCAPES_POR_MIL})`);
    assert.deepEqual(perdidos.slice(0, 3), []);
});
