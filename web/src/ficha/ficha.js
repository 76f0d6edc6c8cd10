// The document sheet's rules: the metadata fields and their values, the provenance of a field, unit orders,
// the stage rows, the cut dump, the figure box and the safe links of DOI and URL fields.
import { ordenDeUnidad } from "../comun/unidades.js";

// The metadata fields shown, in order, with their labels in Spanish and English.
export const CAMPOS = [
    ["title", "Título", "Title"],
    ["author", "Autoría", "Author"],
    ["editor", "Edición", "Editor"],
    ["translator", "Traducción", "Translator"],
    ["interviewer", "Entrevista", "Interviewer"],
    ["issued", "Fecha", "Date"],
    ["original-date", "Fecha original", "Original date"],
    ["publisher", "Editorial", "Publisher"],
    ["publisher-place", "Lugar", "Place"],
    ["container-title", "Publicado en", "Published in"],
    ["collection-title", "Colección", "Series"],
    ["volume", "Volumen", "Volume"],
    ["issue", "Número", "Issue"],
    ["page", "Páginas", "Pages"],
    ["edition", "Edición", "Edition"],
    ["DOI", "DOI", "DOI"],
    ["ISBN", "ISBN", "ISBN"],
    ["URL", "URL", "URL"],
    ["language", "Lengua", "Language"],
    ["type", "Tipo CSL", "CSL type"],
    ["abstract", "Resumen", "Abstract"],
];

// The label of a field in the interface language.
export function etiquetaDeCampo(fila, lengua) {
    return lengua === "en" ? fila[2] : fila[1];
}

// Older names a field's provenance may be stored under, tried in order after the field's own name.
const ALIAS = {
    title: ["titulo"],
    author: ["autores"],
    issued: ["anio", "fecha"],
    "original-date": ["anioOriginal"],
    publisher: ["editorial"],
    "publisher-place": ["lugar"],
    edition: ["edicion"],
    language: ["idioma"],
    type: ["tipoCSL"],
    abstract: ["resumen"],
};

const propio = (o, k) => o !== null && typeof o === "object" && Object.prototype.hasOwnProperty.call(o, k);

// The text of a metadata value: names joined by "; ", date parts by "-", another object by its `literal` or
// its JSON, anything else as text; "" for absent values.
export function valorDeCampo(v) {
    if (v === undefined || v === null) return "";
    if (Array.isArray(v)) {
        return v
            .map((n) => {
                if (n === null || typeof n !== "object") return String(n ?? "");
                if (n.literal) return String(n.literal);
                return [n.given, n.family].filter((x) => x !== undefined && x !== null && x !== "").join(" ");
            })
            .filter((x) => x !== "")
            .join("; ");
    }
    if (typeof v === "object") {
        if (Array.isArray(v["date-parts"]) && Array.isArray(v["date-parts"][0])) return v["date-parts"][0].join("-");
        if (v.literal !== undefined && v.literal !== null) return String(v.literal);
        return JSON.stringify(v);
    }
    return String(v);
}

// The provenance record of a field, under its own name or its first present alias, as {fuente, confianza}
// (confianza null when none is given); null without a record.
export function procedenciaDeCampo(metadatos, campo) {
    const tabla = metadatos?.qorv?.provenance;
    if (!tabla || typeof tabla !== "object") return null;
    const nombre = [campo, ...(ALIAS[campo] ?? [])].find((k) => propio(tabla, k));
    if (nombre === undefined) return null;
    const r = tabla[nombre] ?? {};
    const fuente = r.source ?? r.fuente ?? "";
    const c = r.confidence ?? r.confianza;
    return { fuente: String(fuente), confianza: typeof c === "number" && Number.isFinite(c) ? c : null };
}

// The text shown beside a field with provenance: its source, then " · N %" when a confidence is given.
export function textoDeProcedencia(p) {
    if (!p) return "";
    return p.confianza === null ? p.fuente : `${p.fuente} · ${Math.round(p.confianza * 100)} %`;
}

// "p. " and the printed folio of an order, else "#" and the order.
export function folioDeOrden(resumen, ord) {
    const f = Array.isArray(resumen?.folios) ? resumen.folios[ord - 1] : null;
    return f !== undefined && f !== null && f !== "" ? `p. ${f}` : `#${ord}`;
}

export const MAXIMO_FASES = 200;

// The stage rows to show (at most 200) and the number left out; each row {fase, cuando, valor} with the
// seconds in the language's number format.
export function filasDeFases(fases, lengua) {
    const lista = Array.isArray(fases) ? fases : [];
    const numero = new Intl.NumberFormat(lengua === "en" ? "en" : "es", { maximumFractionDigits: 1 });
    const filas = lista.slice(0, MAXIMO_FASES).map((f) => {
        const partes = [f?.provider, f?.model].filter((x) => x !== undefined && x !== null && x !== "");
        let valor = partes.join(" · ");
        if (typeof f?.ms === "number" && Number.isFinite(f.ms)) valor += ` · ${numero.format(f.ms / 1000)} s`;
        return { fase: String(f?.stage ?? ""), cuando: String(f?.at ?? ""), valor };
    });
    return { filas, resto: Math.max(0, lista.length - MAXIMO_FASES) };
}

export const CORTE_TEXTO = 240;
export const CORTE_VOLCADO = 400000;

// The first `n` UTF-16 units of a text, one less when the cut would split a surrogate pair.
export function cortarUnidades(texto, n) {
    if (texto.length <= n) return texto;
    let fin = n;
    const c = texto.charCodeAt(fin - 1);
    if (fin > 0 && c >= 0xd800 && c <= 0xdbff) fin--;
    return texto.slice(0, fin);
}

// The dump as text: JSON with two-space indentation, every `text` member longer than 240 units cut with
// "…", the whole cut at 400000 units followed by a line break and "…".
export function textoDeVolcado(volcado, corteTexto = CORTE_TEXTO, corteTotal = CORTE_VOLCADO) {
    const cortar = (clave, v) =>
        clave === "text" && typeof v === "string" && v.length > corteTexto ? cortarUnidades(v, corteTexto) + "…" : v;
    const todo = JSON.stringify(volcado, cortar, 2) ?? "";
    return todo.length > corteTotal ? cortarUnidades(todo, corteTotal) + "\n…" : todo;
}

// The line of a declared extension: its name, a space, its version, and " (required)" when required.
export function lineaDeExtension(x) {
    return `${String(x?.name ?? "")} ${String(x?.version ?? "")}${x?.required ? " (required)" : ""}`;
}

// The dump's text in pieces of at most `lineas` lines, each ending with its line break (the last as the text
// ends), so that the view lays out only the pieces in sight; joined they give the text back.
export function trozosDeTexto(texto, lineas = 200) {
    const trozos = [];
    let desde = 0;
    while (desde < texto.length) {
        let hasta = desde;
        for (let n = 0; n < lineas && hasta < texto.length; n++) {
            const salto = texto.indexOf("\n", hasta);
            hasta = salto < 0 ? texto.length : salto + 1;
        }
        trozos.push(texto.slice(desde, hasta));
        desde = hasta;
    }
    return trozos;
}

// The clipped box of a figure region over an image of natural size W × H: the box's aspect ratio and the
// image's width and offsets in percent.
export function cajaDeFigura(region, ancho, alto) {
    const { x, y, w, h } = region;
    return {
        proporcion: (w * ancho) / (h * alto),
        ancho: 100 / w,
        izquierda: (-x / w) * 100,
        arriba: (-y / h) * 100,
    };
}

// Whether a figure's region is usable: positive width and height as fractions.
export function regionValida(r) {
    return (
        r !== null &&
        typeof r === "object" &&
        [r.x, r.y, r.w, r.h].every((n) => typeof n === "number" && Number.isFinite(n)) &&
        r.w > 0 &&
        r.h > 0
    );
}

// The link of a DOI: the resolver followed by the DOI through encodeURI, with "?" and "#" also encoded.
export function enlaceDoi(doi) {
    return "https://doi.org/" + encodeURI(String(doi)).replace(/\?/g, "%3F").replace(/#/g, "%23");
}

// The link of a URL field, only when it parses as http: or https: (other schemes such as javascript: or
// data: could run code or smuggle content, so they stay plain text); null otherwise.
export function enlaceUrl(url) {
    try {
        const u = new URL(String(url));
        return u.protocol === "http:" || u.protocol === "https:" ? String(url) : null;
    } catch {
        return null;
    }
}

// The link of a field's value: DOI and URL fields only; null for any other field or an unsafe URL.
export function enlaceDeCampo(campo, valor) {
    if (valor === "") return null;
    if (campo === "DOI") return enlaceDoi(valor);
    if (campo === "URL") return enlaceUrl(valor);
    return null;
}

// The annotations in list order: by the order of their unit (else their stored `ord`), then by start.
export function anotacionesOrdenadas(lista, resumen) {
    const orden = (a) => (a?.unidad ? ordenDeUnidad(resumen, a.unidad) : Number(a?.ord) || 1);
    return [...(lista ?? [])].sort((a, b) => orden(a) - orden(b) || (Number(a?.desde) || 0) - (Number(b?.desde) || 0));
}

// The stamp of a validation report: "valido" when it is valid; "incompleto" when it found no error but a check
// could not run (`not_run`), so that nothing is stated of what that check examines; else "invalido".
export function selloDeInforme(informe) {
    if (informe?.valid === true) return "valido";
    const errores = Array.isArray(informe?.errors) ? informe.errors : [];
    const sinHacer = Array.isArray(informe?.not_run) ? informe.not_run : [];
    return errores.length === 0 && sinHacer.length > 0 ? "incompleto" : "invalido";
}

// The core's answer for a document file that is not there, as opening and validating give it.
const FICHERO_NO_ENCONTRADO = "No encuentro el fichero: ";

// What to show when validation itself failed: a file that is not there as missing (with what to do), in the
// page's language; any other failure with the core's text.
export function textoDeValidacionFallida(error, t) {
    const texto = error instanceof Error ? error.message : String(error ?? "");
    if (texto.startsWith(FICHERO_NO_ENCONTRADO)) return t("ficheroNoEncontrado", { ruta: texto.slice(FICHERO_NO_ENCONTRADO.length) });
    return t("validacionFallida", { error: texto });
}
