// Annotations as data: the stored W3C collection and its reading, the Markdown digest, the fields of a
// new annotation made from a selection, and the base name of exported files.
import { aPuntosDeCodigo, ordenDeUnidad } from "./unidades.js";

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

// What of an annotation its stored form keeps (`ord` is not stored, the range is read back from the anchor URI):
// two records with the same form are the same annotation as far as the file can tell.
function formaGuardada(a) {
    const nota = typeof a.nota === "string" ? a.nota : "";
    return JSON.stringify([nota, texto(a.unidad), texto(a.exacto), texto(a.prefijo), texto(a.sufijo), esUriAncla(a.uri) ? a.uri : "", texto(a.cita), texto(a.creada)]);
}

// Whether two annotations are the same as stored.
export const mismaAnotacion = (a, b) => formaGuardada(a) === formaGuardada(b);

// Whether two lists hold the same annotations, as stored, in the same order.
export const mismasAnotaciones = (a, b) => a.length === b.length && a.every((x, i) => x.id === b[i].id && mismaAnotacion(x, b[i]));

// The three-way merge of one document's notes by annotation id: `base` the list this side last read or saved
// (null when unknown), `propia` this side's list now, `guardada` the list stored now. An annotation added on
// either side is kept; a deletion removes only what the deleting side had seen unchanged; an annotation
// changed on both sides keeps both texts, the stored one under its id and this side's as a new annotation
// (id from `nuevoId`) just after it, and so does one changed on one side and deleted on the other. Returns
// {lista, choques}: the stored order with this side's additions after it, and how many annotations clashed.
// Nothing that either side wrote and the other had not seen is lost.
export function fusionarNotas(base, propia, guardada, nuevoId = uuid) {
    const enBase = new Map((base ?? []).map((a) => [a.id, a]));
    const enPropia = new Map(propia.map((a) => [a.id, a]));
    const enGuardada = new Set(guardada.map((a) => a.id));
    const lista = [];
    let choques = 0;
    for (const g of guardada) {
        const p = enPropia.get(g.id);
        const b = enBase.get(g.id);
        if (p === undefined) {
            // Deleted here: gone only when the stored one is what this side saw; added there: kept.
            if (b === undefined) lista.push(g);
            else if (!mismaAnotacion(g, b)) {
                lista.push(g);
                choques++;
            }
        } else if (mismaAnotacion(p, g)) {
            lista.push(p);
        } else if (b !== undefined && mismaAnotacion(p, b)) {
            lista.push(g);
        } else if (b !== undefined && mismaAnotacion(g, b)) {
            lista.push(p);
        } else {
            lista.push(g, { ...p, id: nuevoId() });
            choques++;
        }
    }
    for (const p of propia) {
        if (enGuardada.has(p.id)) continue;
        const b = enBase.get(p.id);
        // Added here: kept; deleted there: gone when this side had not changed it, else kept and told.
        if (b === undefined) lista.push(p);
        else if (!mismaAnotacion(p, b)) {
            lista.push(p);
            choques++;
        }
    }
    return { lista, choques };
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

// White space as any of the readers counts it: JavaScript's, and U+0085, which Python-Markdown takes for a blank
// beside an emphasis mark (a text that starts or ends with it left the authors' asterisks showing).
const BLANCOS = /[\s\u0085]+/g;
const esBlanco = (c) => /[\s\u0085]/.test(c);
// A text without the white space at its ends, by a walk from each end (a pattern anchored at the end would try
// every start of a long inner run of blanks).
function recortar(s) {
    let a = 0;
    let b = s.length;
    while (a < b && esBlanco(s[a])) a += 1;
    while (b > a && esBlanco(s[b - 1])) b -= 1;
    return s.slice(a, b);
}
const plano = (s) => recortar(String(s ?? "").replace(BLANCOS, " "));
// One line: each line break (CR LF, CR or LF) made a space.
const unaLinea = (s) => String(s ?? "").replace(/\r\n|\r|\n/g, " ");
// Control characters other than the blanks and line breaks are no text a reader keeps (some drop them, one
// takes two of them for its own placeholders): each becomes U+FFFD. A form feed or a line tabulation is a blank
// to some readers and a character to others: each becomes a space.
const limpio = (s) => s.replace(/[\u0000-\u0008\u000e-\u001f\u007f]/g, "\uFFFD").replace(/[\v\f]/g, " ");

// Text written for Markdown readers. The digest writes its own constructs (headings, quotations, the anchors'
// links, the authors' emphasis, paragraphs and their line breaks) and nothing else: every run of text from a
// note, the document or the library goes through `textoMarkdown`, which every reader (CommonMark ones with HTML
// on, pandoc's Markdown with its extensions, Python-Markdown plain and with `extra`) reads back as that text.
// A character is escaped only where some reader would take a construct there, so the file still reads as typed
// (prose punctuation, e-mail addresses and page references as they are):
// - anywhere: what opens or closes code, emphasis, links and images, HTML, math, footnotes, super- and
//   subscripts, strikeouts, attributes and raw blocks ('`', '*', '[', ']', '<', '\', '$', '^', '~', '{');
//   '_' but between two letters or digits, where none of them reads it; '@' but after a letter or digit and
//   first in its word, as in an e-mail address (pandoc's citations); '&' where it begins a character reference;
// - at a line's start: what opens a block (a heading '#', a quotation '>', a line block '|', a definition or a
//   div ':', a list item '-' or '+' before a blank, an ordered one "1.", "a)", "iv.", "(b)", "#." or "(@)", and
//   the rules, underlines and table separators made of '-', '+', '=', '|' and ':'); four spaces never begin
//   one, as lines are trimmed, and no line is the file's first, where pandoc reads '%';
// - at a heading's end, its closing '#' run.
// A construct that needs more than its opener (a table its separator, a definition its term) is stopped by its
// opener's escape. Each character is written with a backslash where every reader honours one (Python-Markdown's
// set is the smallest: these sixteen), else as a decimal character reference, which all of them decode as text
// (a backslash before '<', ':', '^', '|', '~' ... shows as a backslash in Python-Markdown).
// Web addresses ("http://", "https://", "ftp://") go out as autolinks, read as links showing the address as
// typed, so nothing in them needs escaping; an address some reader would show otherwise inside an autolink
// (decoding its '%' sequences, a punycode host or a reference) is written as text.
const ESCAPE_COMUN = new Set("\\`*_{}[]()>#+-.!");
const SIEMPRE = new Set("\\`*[]<$^~{");
const forma = (c) => (ESCAPE_COMUN.has(c) ? "\\" + c : `&#${c.charCodeAt(0)};`);
// The characters escaped anywhere, or by what is around them.
const CANDIDATOS = /[\\`*_[\]<$^~{@&]/g;
const LETRA = /[\p{L}\p{N}]/u;
const REFERENCIA = /#|[A-Za-z0-9]+;/y;
// The ordered list markers of pandoc (numbers, letters, roman numerals, '#', examples), CommonMark and
// Python-Markdown, followed by a blank or the line's end.
const LISTA = /^(\(?)(?:\d+|[A-Za-z]|[ivxlcdmIVXLCDM]+|#|@[\w-]*)([.)])(?=[ \t]|$)/;
// A line that could be a rule, a heading's underline, a table's separator or a metadata block's fence.
const SEPARADOR = /^[-+=|: \t]+$/;
// The positions at a line's start that open a block.
function aperturas(s) {
    const en = new Set();
    const c = s[0];
    if ("#>|:".includes(c)) en.add(0);
    else if ((c === "-" || c === "+") && (s.length === 1 || s[1] === " " || s[1] === "\t")) en.add(0);
    if ("-+=".includes(c) && SEPARADOR.test(s)) en.add(0);
    const m = LISTA.exec(s);
    if (m) en.add(m[1] ? 0 : m[0].length - 1);
    return en;
}
// One run of text (no address in it): `inicio` when it begins a line, `hasta` where the '#' run closing a heading
// begins in it (all that follows is that run). The few positions escaped by their place (a block's opener) cut
// the text; each piece in between is scanned for the characters escaped anywhere or by their neighbours.
function escaparTrozo(s, inicio, hasta = Infinity) {
    const cierre = Math.max(0, Math.min(hasta, s.length));
    const forzadas = inicio && s !== "" ? [...aperturas(s)].filter((p) => p < cierre).sort((x, y) => x - y) : [];
    let arroba = -1;
    const regla = (c, i) => {
        if (SIEMPRE.has(c)) return forma(c);
        if (c === "_") return i > 0 && i + 1 < s.length && LETRA.test(s[i - 1]) && LETRA.test(s[i + 1]) ? c : forma(c);
        if (c === "@") {
            // Pandoc reads the second '@' of "a@b@c" as a citation: only a word's first stays as typed.
            const primera = arroba < 0 || /[\s\u0085]/.test(s.slice(arroba, i));
            arroba = i;
            return primera && i > 0 && LETRA.test(s[i - 1]) ? c : forma(c);
        }
        REFERENCIA.lastIndex = i + 1;
        return REFERENCIA.test(s) ? forma(c) : c;
    };
    const tramo = (a, b) => s.slice(a, b).replace(CANDIDATOS, (c, i) => regla(c, a + i));
    let out = "";
    let desde = 0;
    for (const p of forzadas) {
        out += tramo(desde, p) + forma(s[p]);
        desde = p + 1;
    }
    return out + tramo(desde, cierre) + forma("#").repeat(s.length - cierre);
}
// A web address as typed, up to a blank or a character no address holds; the punctuation that ends a sentence
// after it, and a closing parenthesis it did not open, are left out.
const DIRECCION = /(?:https?|ftp):\/\/[\p{L}\p{N}\-._~:/?#@!$&'()*+,;=%]+/gu;
function finDeDireccion(d) {
    let abiertos = 0;
    for (const c of d) abiertos += c === "(" ? 1 : c === ")" ? -1 : 0;
    let fin = d.length;
    for (;;) {
        const c = d[fin - 1];
        if (".,:;!?'*~".includes(c)) fin -= 1;
        else if (c === ")" && abiertos < 0) {
            fin -= 1;
            abiertos += 1;
        } else return fin;
    }
}
// An address every reader takes whole inside an autolink and shows as typed: something after "//", no '%'
// sequence or punycode host (one reader shows them decoded), no '&' before a letter or '#' (pandoc decodes a
// reference inside an autolink even without its ';', "&copy" or "&not").
const SIGUE_DIRECCION = /[\s\u0085<>"[\]{}|\\^`«»“”‘’]/;
const autoenlazable = (d) => /:\/\/[A-Za-z0-9]/.test(d) && !/%|&[A-Za-z#]|xn--/i.test(d);
// A text as Markdown that every reader reads back as that text: {inicio: it begins a line, titulo: it ends a
// heading, enlace: it is a link's text, where no autolink may go}.
function textoMarkdown(s, { inicio = false, titulo = false, enlace = false } = {}) {
    // A heading's closing run: the '#'s at its end (its text is trimmed).
    const hastaDe = (t, desde) => {
        if (!titulo) return Infinity;
        let k = t.length;
        while (k > 0 && t[k - 1] === "#") k -= 1;
        return k - desde;
    };
    if (enlace) return escaparTrozo(s, inicio, hastaDe(s, 0));
    let out = "";
    let desde = 0;
    for (const m of s.matchAll(DIRECCION)) {
        const d = m[0].slice(0, finDeDireccion(m[0]));
        // An address that goes on in characters outside that set is text as a whole.
        if (!autoenlazable(d) || !SIGUE_DIRECCION.test(s[m.index + m[0].length] ?? " ")) continue;
        out += escaparTrozo(s.slice(desde, m.index), inicio && desde === 0) + `<${d}>`;
        desde = m.index + d.length;
    }
    return out + escaparTrozo(s.slice(desde), inicio && desde === 0, hastaDe(s, desde));
}

// A text as one line of the digest: its line breaks made spaces, trimmed (so no blanks open a code block, and no
// trailing pair of spaces makes a line break), written as text.
const lineaMarkdown = (s, opciones) => textoMarkdown(recortar(limpio(unaLinea(s))), opciones);

// A note as paragraphs of text: its lines trimmed, blank lines ending a paragraph (a run of them counts as
// one), the lines of a paragraph joined by a line break (two spaces before the line feed, which every reader
// reads as one), each line written as text that begins a line. The note's own Markdown is shown as typed, never
// read.
function parrafosDeNota(nota) {
    const parrafos = [];
    let lineas = [];
    for (const l of String(nota).split(/\r\n|\r|\n/)) {
        const b = recortar(limpio(l));
        if (b !== "") lineas.push(textoMarkdown(b, { inicio: true }));
        else if (lineas.length > 0) {
            parrafos.push(lineas.join("  \n"));
            lineas = [];
        }
    }
    if (lineas.length > 0) parrafos.push(lineas.join("  \n"));
    return parrafos;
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
// An anchor URI as a link whose text is the URI. The address percent-encodes all but the characters an anchor
// URI is made of, none of which ends a link's address or starts an entity in it (no blank, line break, bracket,
// parenthesis, angle bracket, quote or semicolon); the text is the URI written as any other text, with no
// autolink inside a link (a URI the program makes reads as it is). Not an autolink itself: Python-Markdown
// reads "<qorv:…>" as an element, as it does any '<' with a scheme and no "//".
const enlaceUri = (uri) => `[${lineaMarkdown(uri, { enlace: true })}](${codificar(String(uri), /[A-Za-z0-9._~%:,/+#&=-]/)})`;

// The Markdown digest: {titulo, autores, anio, referencia, lista, lengua, ids (unit ids in order)}.
export function markdownDeAnotaciones({ titulo, autores, anio, referencia, lista, lengua, ids }) {
    const es = lengua === "es";
    const l = [`# ${lineaMarkdown(titulo, { titulo: true })}`, ""];
    // The authors and the year as written: a text that is only blanks counts as none.
    const deAutores = lineaMarkdown(autores);
    const deAnio = anio === undefined || anio === null ? "" : lineaMarkdown(String(anio));
    if (deAutores !== "" || deAnio !== "") {
        const partes = deAutores !== "" ? [deAutores] : [];
        partes.push(deAnio !== "" ? deAnio : lineaMarkdown(es ? "s. f." : "n.d."));
        l.push(`*${partes.join(", ")}*`, "");
    }
    if (lista.length > 0) {
        l.push(es ? "## Subrayados y notas" : "## Highlights and notes", "");
        // Each unit's place as the sheet finds it: once per list of ids, not a walk over them per comparison.
        const resumen = { ids };
        const posicion = (a) => ordenDeUnidad(resumen, a.unidad);
        const orden = lista.map((a, i) => [a, i]).sort((x, y) => posicion(x[0]) - posicion(y[0]) || x[0].desde - y[0].desde || x[1] - y[1]);
        for (const [a] of orden) {
            l.push(`> «${lineaMarkdown(plano(a.exacto))}» ${lineaMarkdown(a.cita)}`);
            if (a.uri) l.push(`> ${enlaceUri(a.uri)}`);
            l.push("");
            for (const parrafo of parrafosDeNota(a.nota ?? "")) l.push(parrafo, "");
        }
    }
    // A reference that is only blanks gives the title, as a failed one does.
    l.push(es ? "## Referencia" : "## Reference", "", lineaMarkdown(referencia, { inicio: true }) || lineaMarkdown(titulo, { inicio: true }), "");
    return l.join("\n");
}

// The base name of exported files: the entry's name (else "documento") without a final ".gz" and then a final
// ".qorv", in any letter case ("libro.qorv.gz" gives "libro").
export function nombreBase(entrada) {
    const n = entrada && typeof entrada.nombre === "string" && entrada.nombre !== "" ? entrada.nombre : "documento";
    return n.replace(/\.gz$/i, "").replace(/\.qorv$/i, "") || "documento";
}
