// Annotations as data: the stored W3C collection and its reading, the Markdown digest, the fields of a
// new annotation made from a selection, and the base name of exported files.
import { ordenDeUnidad } from "../ficha/ficha.js";
import { aPuntosDeCodigo } from "./texto.js";

export const CONTEXTO_W3C = "http://www.w3.org/ns/anno.jsonld";
export const GENERADOR = "qorv-reader/0.1.0";
const TAM_CONTEXTO = 32;

const alto = (c) => c >= 0xd800 && c <= 0xdbff;
const bajo = (c) => c >= 0xdc00 && c <= 0xdfff;

// The fields of an annotation over [desde, hasta) (UTF-16 offsets) of the unit text. The context cuts
// never split a surrogate pair, so no stored text holds half a character.
export function camposDeSeleccion(texto, desde, hasta) {
    let a = Math.max(0, desde - TAM_CONTEXTO);
    if (a > 0 && bajo(texto.charCodeAt(a))) a += 1;
    let b = Math.min(texto.length, hasta + TAM_CONTEXTO);
    if (b < texto.length && b > hasta && alto(texto.charCodeAt(b - 1))) b -= 1;
    return {
        desde: aPuntosDeCodigo(texto, desde),
        hasta: aPuntosDeCodigo(texto, hasta),
        exacto: texto.slice(desde, hasta),
        prefijo: texto.slice(a, desde),
        sufijo: texto.slice(hasta, b),
    };
}

// The current instant as year-month-day, T, time with milliseconds and Z.
export const ahora = () => new Date().toISOString();

// The annotation collection text of a list: {titulo, sha (the document's source_sha256 or none), lengua}.
export function coleccionW3C(lista, { titulo, sha, lengua, generador = GENERADOR } = {}) {
    const fuente = sha ? "qorv:sha256-" + sha : "qorv:";
    const items = lista.map((a) => {
        const item = {
            id: "urn:uuid:" + a.id,
            type: "Annotation",
            motivation: a.tipo === "nota" ? "commenting" : "highlighting",
            created: a.creada,
        };
        if (typeof a.nota === "string" && a.nota !== "") {
            item.body = { type: "TextualBody", value: a.nota, format: "text/plain", language: lengua === "en" ? "en" : "es" };
        }
        item.target = {
            source: fuente,
            selector: [
                { type: "QorvAnchorSelector", value: a.uri ?? "" },
                { type: "TextQuoteSelector", exact: a.exacto ?? "", prefix: a.prefijo ?? "", suffix: a.sufijo ?? "" },
            ],
        };
        item["qorv:unit"] = a.unidad;
        item["qorv:citation"] = a.cita ?? "";
        return item;
    });
    const coleccion = {
        "@context": CONTEXTO_W3C,
        type: "AnnotationCollection",
        qorv_annotations: "1.0",
        label: titulo ?? "",
        generator: generador,
        total: lista.length,
        first: { type: "AnnotationPage", items },
    };
    return JSON.stringify(coleccion, null, 2) + "\n";
}

const esObjeto = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// An anchor URI as the program writes it: "qorv:", the percent-encoded document label, then optionally "#" and
// locator parts ("p=12", "t=1.5,3", "s=Part%20I/Ch.%202", "xywh=percent:0,0,100,100", ...) joined by "&".
const BYTE_URI = "(?:[A-Za-z0-9._~-]|%[0-9A-Fa-f]{2})";
const PARTE_URI = `(?:p|pe|f|fe|t|s|para|sl|sh|rows|v|ref|char|xywh)=(?:${BYTE_URI}|[:,/+])*`;
const URI_ANCLA = new RegExp(`^qorv:${BYTE_URI}*(?:#${PARTE_URI}(?:&${PARTE_URI})*)?$`);
const esUriAncla = (uri) => typeof uri === "string" && URI_ANCLA.test(uri);
const texto = (v) => (typeof v === "string" ? v : "");

// A new random identifier.
export const uuid = () => crypto.randomUUID();

// The annotations of a collection text (a bare list, a page or a collection); fails when it is not JSON.
export function leerColeccionW3C(json) {
    const valor = JSON.parse(json);
    let items = [];
    if (Array.isArray(valor)) items = valor;
    else if (esObjeto(valor) && esObjeto(valor.first) && Array.isArray(valor.first.items)) items = valor.first.items;
    else if (esObjeto(valor) && Array.isArray(valor.items)) items = valor.items;
    const lista = [];
    for (const item of items) {
        if (!esObjeto(item)) continue;
        const sel = item.target?.selector;
        const selectores = Array.isArray(sel) ? sel : esObjeto(sel) ? [sel] : [];
        const ancla = selectores.find((s) => esObjeto(s) && s.type === "QorvAnchorSelector");
        const cita = selectores.find((s) => esObjeto(s) && s.type === "TextQuoteSelector");
        const cuerpo = Array.isArray(item.body) ? item.body[0] : item.body;
        const nota = esObjeto(cuerpo) && typeof cuerpo.value === "string" ? cuerpo.value : undefined;
        // A collection may come from anywhere: an anchor that is not one of ours is dropped, the rest kept.
        const uri = esUriAncla(ancla?.value) ? ancla.value : "";
        const rango = /[#&]char=(\d+),(\d+)/.exec(uri);
        const id = typeof item.id === "string" && item.id !== "" ? item.id.replace(/^urn:uuid:/, "") : uuid();
        const a = {
            id,
            tipo: nota ? "nota" : "subrayado",
            unidad: texto(item["qorv:unit"]),
            ord: 0,
            desde: rango ? Number(rango[1]) : -1,
            hasta: rango ? Number(rango[2]) : -1,
            exacto: texto(cita?.exact),
            prefijo: texto(cita?.prefix),
            sufijo: texto(cita?.suffix),
        };
        if (nota !== undefined) a.nota = nota;
        a.uri = uri;
        a.cita = texto(item["qorv:citation"]);
        a.creada = typeof item.created === "string" ? item.created : ahora();
        lista.push(a);
    }
    return lista;
}

// The list after importing a collection text: every read annotation whose id is not yet listed is
// appended; `leidas` counts all read, skipped ones included. A text that is not JSON adds nothing.
export function importarEn(lista, json) {
    let leida;
    try {
        leida = leerColeccionW3C(json);
    } catch {
        return { lista, leidas: 0 };
    }
    const ya = new Set(lista.map((a) => a.id));
    const nuevas = [];
    for (const a of leida) {
        if (ya.has(a.id)) continue;
        ya.add(a.id);
        nuevas.push(a);
    }
    return { lista: [...lista, ...nuevas], leidas: leida.length };
}

const plano = (s) => String(s ?? "").replace(/\s+/g, " ").trim();
// One line: each line break (CR LF, CR or LF) made a space, so a field cannot end a heading or start a block.
const unaLinea = (s) => String(s ?? "").replace(/\r\n|\r|\n/g, " ");
// &, < and > as entities: a Markdown viewer renders HTML it meets, so `<img src=x onerror=…>` must not reach
// it as markup.
const entidades = (s) => String(s ?? "").replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
// Text taken from the document or from an imported file (title, authors, passages, citations, the reference):
// on one line, with HTML as entities and Markdown's inline syntax escaped, so a title such as
// `![](https://…)` is neither an image the viewer fetches nor a link.
const literal = (s) => entidades(unaLinea(s)).replace(/[\\`*_[\]~#]/g, "\\$&");
// A literal that starts a line: a leading list or heading marker ("1999. ", "- ", "=") is escaped too.
const literalDeLinea = (s) => literal(s).replace(/^(\d{1,9})([.)])/, "$1\\$2").replace(/^[-+=]/, "\\$&");
// The notes' Markdown. A note goes out in a form that no common Markdown reader turns into HTML, neither one
// that follows CommonMark nor one that follows the original rules (Python-Markdown and the static-site tools
// built on it), which read a backslash before '<' as a plain backslash, a fence as ordinary text and a
// definition's label up to the first bracket, whatever comes before it, nor pandoc's Markdown, which also
// reads attributes in braces after a span, a link, a code span, a heading or a fence, raw HTML in a code span
// or fence marked "{=html}", divs between lines of colons, footnotes after a caret and a fence only after a
// blank line.

// An autolink every reader reads as a link: an http or https address with "//", a mailto address or an e-mail
// address, without the backticks, backslashes and brackets that another reader's code spans, escapes and
// links would take first. "<https:x/onmouseover=…>" is none: there, it is an element.
const AUTOENLACE =
    /<(?:https?:\/\/[^<>\u0000-\u0020\u007f`\\[\]]*|(?:mailto:)?[A-Za-z0-9.#$%&'*+/=?^_{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)>/iy;
const ESQUEMA_PERMITIDO = /^(?:https?|mailto):/i;
const PUNTUACION = /[!-/:-@[-`{-~]/;
// The characters at which a note may change (and the line breaks, where a line's scan ends): the rest is
// copied as it is.
const ESPECIAL = /[\\`<!\]{^\n]/g;
const blanco = (c) => c === " " || c === "\t";

// Whether a link destination starting at s[i] (after "](" or "]:") is one a note may keep: blanks, at most one
// line break, blanks, an optional '<', then http, https or mailto written plainly. Scanned by hand: a pattern
// with two blank runs around an optional line break backtracks over a long run of blanks.
function destinoPermitido(s, i) {
    while (blanco(s[i])) i += 1;
    if (s[i] === "\n") i += 1;
    while (blanco(s[i])) i += 1;
    if (s[i] === "<") i += 1;
    return ESQUEMA_PERMITIDO.test(s.slice(i, i + 7));
}

// Whether the line after index i holds only blanks (or the text ends): the end of a paragraph.
function lineaEnBlanco(s, i) {
    while (blanco(s[i])) i += 1;
    return i >= s.length || s[i] === "\n";
}

// Whether the '[' at s[a], the first character of its line after any quote and list markers, opens a link
// definition whose address is of another scheme, as either reader finds its label's end: the first bracket
// (the original rules), or the first bracket not escaped (CommonMark). Each scan stops at the first bracket or
// the paragraph's end, so the scans of all lines together read the note about twice.
function definicionAjena(s, a) {
    const cierra = (j) => s[j] === "]" && s[j + 1] === ":" && !destinoPermitido(s, j + 2);
    for (const escapes of [false, true]) {
        for (let j = a + 1; j < s.length; j += 1) {
            const c = s[j];
            if (c === "\n" && lineaEnBlanco(s, j + 1)) break;
            if (escapes && c === "\\" && PUNTUACION.test(s[j + 1] ?? "")) j += 1;
            else if (c === "[" || c === "]") {
                if (cierra(j)) return true;
                break;
            }
        }
    }
    return false;
}

// The end of the quote and list markers ('>', '-', '+', '*', "1." or "1)" before a blank) and the blanks that
// open the line starting at s[a].
function marcasDeLinea(s, a) {
    let i = a;
    for (;;) {
        let j = i;
        while (blanco(s[j])) j += 1;
        let k = j;
        while (k - j < 9 && s[k] >= "0" && s[k] <= "9") k += 1;
        const c = s[j];
        const fin = c === ">" || c === "-" || c === "+" || c === "*" ? j + 1 : k > j && (s[k] === "." || s[k] === ")") ? k + 1 : -1;
        if (fin < 0 || (c !== ">" && fin < s.length && s[fin] !== "\n" && !blanco(s[fin]))) return j;
        i = fin;
    }
}

// The code spans of the line s[a..b), paired as CommonMark pairs them: `cierre(desde, n)` gives the start of
// the first run of exactly n backticks at or after `desde`, or -1. One pointer per run length, moved forward
// only, keeps a line of many runs of different lengths linear.
function rachasDeLinea(s, a, b) {
    const porLargo = new Map();
    for (let i = a; i < b; ) {
        if (s[i] !== "`") {
            i += 1;
            continue;
        }
        let e = i;
        while (e < b && s[e] === "`") e += 1;
        if (!porLargo.has(e - i)) porLargo.set(e - i, { inicios: [], k: 0 });
        porLargo.get(e - i).inicios.push(i);
        i = e;
    }
    return (desde, n) => {
        const r = porLargo.get(n);
        if (!r) return -1;
        while (r.k < r.inicios.length && r.inicios[r.k] < desde) r.k += 1;
        return r.k < r.inicios.length ? r.inicios[r.k] : -1;
    };
}

// A fence that opens at the top level (at most one space before it, so inside no list item) and a closing
// line, as CommonMark reads them, at the start of a line.
const CERCA = /( ?)(`{3,}|~{3,})([^\n]*)/y;
const CIERRE_DE_CERCA = / {0,3}(`{3,}|~{3,})[ \t]*(?=\n|$)/y;
const en = (re, s, i) => {
    re.lastIndex = i;
    return re.exec(s);
};

// A note, in any note, the reader's or one read from a file they did not write, written in a form that no
// common Markdown reader turns into HTML: their Markdown (emphasis, lists, a blockquote, code, autolinks, links
// to http, https and mailto addresses) stays as written, but image syntax, which a viewer fetches by itself,
// links to any other scheme (javascript: among them) and HTML become text. Line by line:
// - A code span (a run of backticks up to the next run of the same length on the line) is written as it is:
//   every reader reads it as code, so nothing in it becomes HTML, and an escape would show in it. A run with no
//   partner on the line is escaped, so that no reader pairs it otherwise (the original rules try shorter
//   runs, and across lines) and leaves a span of this line outside its code.
// - '<' becomes an entity unless it opens a kept autolink or is followed by a blank, '=' or the line's end; a
//   "\<" the reader wrote becomes the same entity, which every reader shows as '<'.
// - Image syntax becomes text ("!\["), and so does the end of a link's text whose address is of another scheme
//   ("\](javascript:…)"); a line-leading '[' that opens such a link definition is escaped.
// - A fenced block is written with tildes, which the original rules read as plain text, so that no reader pairs
//   its backticks with a code span's; a block the note leaves open is closed at its end, so the notes after it
//   and the reference are not read as code. Its lines are text to the original rules, so they are written as
//   any other line. A tilde fence that may stand outside every list (two or three blanks before it) is text.
// - '{' is escaped ("\{", an escape in every one of them) and '^' becomes an entity (the original rules have no
//   escape for it), so that no brace opens attributes or a raw block and no caret a footnote; a line-leading
//   run of colons starts with an entity, so that it opens no div.
// - A fence keeps only the first word of its info string (the language, all that a reader takes from it; pandoc
//   reads a fence with more as text, whose tildes would pair as a strikeout) and follows a blank line, which
//   pandoc needs to read it as a fence and CommonMark reads the same either way.
// - Other escapes stay as the reader wrote them.
// The text between two changes, line breaks included, is copied in one piece.
function deNota(nota) {
    const s = nota.replace(/\r\n?/g, "\n");
    const partes = [];
    let copiado = 0;
    // Writes `por` in place of s[desde..hasta) and gives `hasta`.
    const cambia = (desde, por, hasta) => {
        if (desde > copiado) partes.push(s.slice(copiado, desde));
        partes.push(por);
        copiado = hasta;
        return hasta;
    };
    // The line s[a..b) from i on (`enCerca`: inside a fence, so no tilde line is made text).
    const linea = (a, i, b, enCerca) => {
        let cierre = null;
        if (!enCerca && s.startsWith("~~~", i) && /^ {2,3}$/.test(s.slice(a, i))) {
            i = cambia(i, "&#126;", i + 1);
        }
        for (;;) {
            ESPECIAL.lastIndex = i;
            if (!ESPECIAL.test(s)) return;
            i = ESPECIAL.lastIndex - 1;
            if (i >= b) return;
            const c = s[i];
            if (c === "\\" && i + 1 < b && PUNTUACION.test(s[i + 1])) {
                i = s[i + 1] === "<" ? cambia(i, "&lt;", i + 2) : i + 2;
            } else if (c === "`") {
                let e = i;
                while (e < b && s[e] === "`") e += 1;
                cierre ??= rachasDeLinea(s, a, b);
                const j = cierre(e, e - i);
                i = j < 0 ? cambia(i, "\\`".repeat(e - i), e) : j + (e - i);
            } else if (c === "<") {
                const m = en(AUTOENLACE, s, i);
                const libre = i + 1 >= b || blanco(s[i + 1]) || s[i + 1] === "=";
                i = m ? i + m[0].length : libre ? i + 1 : cambia(i, "&lt;", i + 1);
            } else if (c === "{") {
                i = cambia(i, "\\{", i + 1);
            } else if (c === "^") {
                i = cambia(i, "&#94;", i + 1);
            } else if (c === "!" && s[i + 1] === "[") {
                i = cambia(i, "!\\[", i + 2);
            } else if (c === "]" && s[i + 1] === "(" && !destinoPermitido(s, i + 2)) {
                i = cambia(i, "\\]", i + 1);
            } else {
                i += 1;
            }
        }
    };
    // The open fence: its character, its length and, for a fence of backticks, the tildes written for it.
    let cerca = null;
    for (let a = 0; a <= s.length; ) {
        let b = s.indexOf("\n", a);
        if (b < 0) b = s.length;
        const m = cerca ? en(CIERRE_DE_CERCA, s, a) : en(CERCA, s, a);
        if (!cerca && m && !(m[2][0] === "`" && m[3].includes("`"))) {
            let tildes = m[2].length;
            if (m[2][0] === "`") {
                // More tildes than any closing-like line of tildes inside it, so none of them closes it.
                for (let q = b + 1; q <= s.length; ) {
                    const c = en(CIERRE_DE_CERCA, s, q);
                    if (c && c[1][0] === "`" && c[1].length >= m[2].length) break;
                    if (c && c[1][0] === "~") tildes = Math.max(tildes, c[1].length + 1);
                    const fin = s.indexOf("\n", q);
                    q = fin < 0 ? s.length + 1 : fin + 1;
                }
            }
            cerca = { caracter: m[2][0], largo: m[2].length, tildes };
            const info = a + m[1].length + m[2].length;
            if (a > 0 && !/^[ \t]*$/.test(s.slice(s.lastIndexOf("\n", a - 2) + 1, a - 1))) cambia(a, "\n", a);
            cambia(a + m[1].length, "~".repeat(tildes) + (s[info] === "~" ? " " : ""), info);
            // The info string up to the end of its first word; the rest is left out.
            let palabra = info;
            while (blanco(s[palabra])) palabra += 1;
            while (palabra < b && !blanco(s[palabra])) palabra += 1;
            linea(a, info, palabra, true);
            if (palabra < b) cambia(palabra, "", b);
        } else if (cerca && m && m[1][0] === cerca.caracter && m[1].length >= cerca.largo) {
            cambia(a, "~".repeat(Math.max(cerca.tildes, m[1].length)), b);
            cerca = null;
        } else {
            let i = marcasDeLinea(s, a);
            if (s.startsWith(":::", i)) i = cambia(i, "&#58;", i + 1);
            else if (s[i] === "[" && definicionAjena(s, i)) i = cambia(i, "\\[", i + 1);
            linea(a, i, b, cerca !== null);
        }
        a = b + 1;
    }
    if (copiado < s.length) partes.push(s.slice(copiado));
    if (cerca) partes.push("\n" + "~".repeat(cerca.tildes));
    return partes.join("");
}

// A string's UTF-8 bytes percent-encoded, but for the characters an address keeps as they are (a lone
// surrogate becomes U+FFFD).
const UTF8 = new TextEncoder();
const codificar = (s, deja) => {
    let out = "";
    for (const c of s) {
        if (deja.test(c)) out += c;
        else for (const byte of UTF8.encode(c)) out += "%" + byte.toString(16).toUpperCase().padStart(2, "0");
    }
    return out;
};
// An anchor URI as a link whose text is its address: written as an autolink ("<qorv:…>"), the original rules
// would read it as an element, as they do any '<' with a scheme and no "//". The address percent-encodes all
// but the characters an anchor URI is made of, so it holds no blank, line break, bracket or parenthesis; the
// text escapes what Markdown reads among them.
const enlaceUri = (uri) => {
    const destino = codificar(String(uri), /[A-Za-z0-9._~%:,/+#&=?@!$*-]/);
    return `[${destino.replace(/&/g, "&amp;").replace(/[*_]/g, "\\$&")}](${destino})`;
};

// The Markdown digest: {titulo, autores, anio, referencia, lista, lengua, ids (unit ids in order)}.
export function markdownDeAnotaciones({ titulo, autores, anio, referencia, lista, lengua, ids }) {
    const es = lengua === "es";
    const l = [`# ${literal(titulo)}`, ""];
    const hayAnio = anio !== undefined && anio !== null && anio !== "";
    if ((autores && autores !== "") || hayAnio) {
        const partes = [];
        if (autores) partes.push(literal(autores));
        partes.push(hayAnio ? literal(String(anio)) : es ? "s. f." : "n.d.");
        l.push(`*${partes.join(", ")}*`, "");
    }
    if (lista.length > 0) {
        l.push(es ? "## Subrayados y notas" : "## Highlights and notes", "");
        // Each unit's place as the sheet finds it: once per list of ids, not a walk over them per comparison.
        const resumen = { ids };
        const posicion = (a) => ordenDeUnidad(resumen, a.unidad);
        const orden = lista.map((a, i) => [a, i]).sort((x, y) => posicion(x[0]) - posicion(y[0]) || x[0].desde - y[0].desde || x[1] - y[1]);
        for (const [a] of orden) {
            l.push(`> «${literal(plano(a.exacto))}» ${literal(a.cita)}`);
            if (a.uri) l.push(`> ${enlaceUri(a.uri)}`);
            l.push("");
            if (a.nota && a.nota.trim() !== "") l.push(deNota(a.nota.trim()), "");
        }
    }
    l.push(es ? "## Referencia" : "## Reference", "", literalDeLinea(unaLinea(referencia).trim()), "");
    return l.join("\n");
}

// The base name of exported files: the entry's name (else "documento") without a final ".gz" and then a final
// ".qorv", in any letter case ("libro.qorv.gz" gives "libro").
export function nombreBase(entrada) {
    const n = entrada && typeof entrada.nombre === "string" && entrada.nombre !== "" ? entrada.nombre : "documento";
    return n.replace(/\.gz$/i, "").replace(/\.qorv$/i, "") || "documento";
}
