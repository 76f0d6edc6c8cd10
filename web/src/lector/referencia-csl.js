// The CSL item as the processor can take it, and the making of references from a processor: shared by the
// page and by the worker that runs the processor beside it.

// The CSL name variables, whose values are lists of names.
const NOMBRES = new Set([
    "author", "chair", "collection-editor", "compiler", "composer", "container-author", "contributor", "curator",
    "director", "editor", "editor-translator", "editorial-director", "executive-producer", "guest", "host",
    "illustrator", "interviewer", "narrator", "organizer", "original-author", "performer", "producer", "recipient",
    "reviewed-author", "script-writer", "series-creator", "translator",
]);
// The CSL date variables, whose values are date objects.
const FECHAS = new Set(["accessed", "available-date", "event-date", "issued", "original-date", "submitted"]);
const PARTES_DE_NOMBRE = ["family", "given", "literal", "suffix", "dropping-particle", "non-dropping-particle"];
const MARCAS_DE_NOMBRE = ["parse-names", "comma-suffix", "static-ordering"];

const esObjeto = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
// A text or a finite number as text; anything else is none.
const comoTexto = (v) => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : undefined);

// A name object with its parts as texts (a number as its text) and every other kind of part dropped; none
// when no part is left.
function nombreLimpio(n) {
    if (!esObjeto(n)) return undefined;
    const limpio = {};
    for (const p of PARTES_DE_NOMBRE) {
        const t = comoTexto(n[p]);
        if (t !== undefined) limpio[p] = t;
    }
    if (Object.keys(limpio).length === 0) return undefined;
    for (const m of MARCAS_DE_NOMBRE) if (typeof n[m] === "boolean" || typeof n[m] === "string") limpio[m] = n[m];
    return limpio;
}

// Unicode white space at the ends of a text.
const BLANCOS_A_LOS_LADOS = /^\p{White_Space}+|\p{White_Space}+$/gu;

// A date part as an integer, read as the short citation reads a year: a finite number truncated toward zero, or
// a text of digits with an optional sign, trimmed of white space; none for anything else.
function parteEntera(x) {
    if (typeof x === "number") return Number.isFinite(x) ? Math.trunc(x) || 0 : undefined;
    if (typeof x !== "string") return undefined;
    const t = x.replace(BLANCOS_A_LOS_LADOS, "");
    return /^[+-]?[0-9]+$/.test(t) ? Number(t) || 0 : undefined;
}

// The days of a month (1 to 12) of a year of the Gregorian calendar, a negative year counting back from 1 BC
// (-1), as the processor writes it.
function diasDelMes(anio, mes) {
    if (mes !== 2) return [4, 6, 9, 11].includes(mes) ? 30 : 31;
    const a = anio < 0 ? anio + 1 : anio;
    return a % 4 === 0 && (a % 100 !== 0 || a % 400 === 0) ? 29 : 28;
}

// The leading parts of one date that are in their ranges, as numbers: a year the processor writes as it is (an
// integer other than 0, of at most 2^53 - 1 either way: beyond that its digits are lost, from 1e21 on it is
// read as 1, and a year 0 with a month leaves the reference without a date), a month from 1 to 12 or a season
// from 13 to 16 (spring to winter), and after a month a day of that month. The parts after the first one out of
// its range go with it, as a day without its month means nothing; a date without a year is none. Without this
// the processor writes [2020, 13, 40] as "Spring 40" and [1e308] as the year 1.
function partesEnRango(p) {
    const [anio, mes, dia] = p.slice(0, 3).map(parteEntera);
    if (!Number.isSafeInteger(anio) || anio === 0) return undefined;
    if (!Number.isInteger(mes) || mes < 1 || mes > 16) return [anio];
    if (mes > 12 || !Number.isInteger(dia) || dia < 1 || dia > diasDelMes(anio, mes)) return [anio, mes];
    return [anio, mes, dia];
}

// A date object with the date parts that are in their ranges, and its other members as texts; none when it is
// not an object.
function fechaLimpia(f) {
    if (!esObjeto(f)) return undefined;
    const limpia = {};
    if (Array.isArray(f["date-parts"])) {
        const partes = f["date-parts"]
            .filter(Array.isArray)
            .slice(0, 2)
            .map(partesEnRango)
            .filter((p) => p !== undefined);
        // A range whose two ends hold different numbers of parts makes the processor throw: both ends are cut
        // to the parts they share.
        const n = Math.min(...partes.map((p) => p.length));
        if (partes.length > 0) limpia["date-parts"] = partes.map((p) => p.slice(0, n));
    }
    for (const clave of ["season", "literal", "raw"]) {
        const t = comoTexto(f[clave]);
        if (t !== undefined) limpia[clave] = t;
    }
    if (typeof f.circa === "boolean" || comoTexto(f.circa) !== undefined) limpia.circa = f.circa;
    return limpia;
}

// The CSL item as the processor can take it, whatever the document's metadata holds (CSL-JSON allows numbers
// where the processor expects texts, and a hostile document can hold any value): every name list keeps its
// name objects with text parts, every date its parts in their ranges, and every other variable is a text
// (a number as its text); a value of another kind is dropped. Without this, a number in `volume` or an
// object as a family name makes the processor throw.
export function itemParaCsl(item) {
    const limpio = {};
    for (const [clave, valor] of Object.entries(esObjeto(item) ? item : {})) {
        if (clave === "qorv") continue;
        let v;
        if (NOMBRES.has(clave)) {
            v = Array.isArray(valor) ? valor.map(nombreLimpio).filter((n) => n !== undefined) : undefined;
        } else if (FECHAS.has(clave)) {
            v = fechaLimpia(valor);
        } else {
            v = comoTexto(valor);
        }
        if (v !== undefined) limpio[clave] = v;
    }
    limpio.id = (esObjeto(item) ? comoTexto(item.id) : undefined) || "doc";
    return limpio;
}

const primera = (bib) => (Array.isArray(bib) && Array.isArray(bib[1]) && bib[1].length > 0 ? String(bib[1][0]).trim() : "");

// A processor of one style and locale: {motor, sistema}, where `sistema.actual` is the item it is given while
// one reference is made.
export function motorCsl(CSL, estiloXml, localeXml, es) {
    const sistema = { actual: null, retrieveLocale: () => localeXml, retrieveItem: () => sistema.actual };
    return { motor: new CSL.Engine(sistema, estiloXml, es ? "es-ES" : "en-US", true), sistema };
}

let hechas = 0;

// The reference of a CSL item (as `itemParaCsl` gives it) from a processor of `motorCsl`: {html, texto}, ""
// for none. Nothing in it waits, so no other reference comes between the item and its bibliography.
export function referenciaDeMotor({ motor, sistema }, item) {
    // The processor keeps its items in plain objects keyed by id, so an id such as "constructor" or "__proto__"
    // would name a member every object has and leave the reference empty: it is given the id behind a prefix,
    // which no such member has (the id is not part of the reference). The prefix also counts the references
    // made, so the kept processor never takes an item for one it has read before.
    const copia = { ...item, id: `item${++hechas}:${item.id}` };
    sistema.actual = copia;
    try {
        motor.setOutputFormat("html");
        motor.updateItems([copia.id]);
        const html = primera(motor.makeBibliography());
        motor.setOutputFormat("text");
        motor.updateItems([copia.id]);
        const texto = primera(motor.makeBibliography());
        motor.updateItems([]);
        return { html, texto };
    } finally {
        sistema.actual = null;
    }
}
