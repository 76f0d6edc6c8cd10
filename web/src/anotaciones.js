// Annotations as data: the stored W3C collection and its reading, the Markdown digest, the fields of a
// new annotation made from a selection, and the base name of exported files.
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
// An autolink a note may keep: an http, https or mailto address, or an e-mail address, between < and >.
const AUTOENLACE =
    /<(?:(?:https?|mailto):[^<>\u0000-\u0020]*|[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)>/iy;
// The start of a link destination a note may keep (after "](" or "]:"): http, https or mailto, written plainly.
const DESTINO_PERMITIDO = /[ \t]*(?:\r\n|\r|\n)?[ \t]*<?(?:https?|mailto):/iy;
const PUNTUACION = /[!-/:-@[-`{-~]/;
// A note, in any note, the reader's or one read from a file they did not write: their Markdown (emphasis,
// lists, a blockquote, autolinks, links to http, https and mailto addresses) stays as written, but image
// syntax, which a viewer fetches by itself, and links to any other scheme (javascript: among them) become text,
// and no HTML passes: a '<' that does not open a kept autolink is escaped. Escapes already in the note are
// kept as they are, so the reader's own "\<" still reads as "<".
function deNota(s) {
    let out = "";
    let i = 0;
    const en = (re, desde) => {
        re.lastIndex = desde;
        return re.exec(s);
    };
    while (i < s.length) {
        const c = s[i];
        if (c === "\\" && i + 1 < s.length && PUNTUACION.test(s[i + 1])) {
            out += s.slice(i, i + 2);
            i += 2;
        } else if (c === "<") {
            const m = en(AUTOENLACE, i);
            out += m ? m[0] : "\\<";
            i += m ? m[0].length : 1;
        } else if (c === "!" && s[i + 1] === "[") {
            out += "!\\[";
            i += 2;
        } else if (c === "]" && (s[i + 1] === "(" || s[i + 1] === ":") && !en(DESTINO_PERMITIDO, i + 2)) {
            // The end of a link's text or of a link definition whose address is of another scheme.
            out += "\\]";
            i += 1;
        } else {
            out += c;
            i += 1;
        }
    }
    return out;
}
// An anchor URI between < and >: the characters that would end it or break its line percent-encoded.
const enlaceUri = (uri) => "<" + String(uri).replace(/[<>\s]/gu, (c) => encodeURIComponent(c)) + ">";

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
        const posicion = (a) => {
            const i = (ids || []).indexOf(a.unidad);
            return i < 0 ? 1 : i + 1;
        };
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
