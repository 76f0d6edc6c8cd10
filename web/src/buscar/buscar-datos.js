// The search panel's pure rules: the hit text with its marks, the effective scope, the lexical-fallback
// notice, the summary line and the route of a hit.

export const LIMITE_BUSQUEDA = 60;
export const ESPERA_TECLEO_MS = 280;

// The hit text as pieces {texto, marca}: white space collapsed, heading marks, strong and emphasis marks
// removed, and each non-empty match of `expresion` marked; no marks when the result's mode is semantic.
export function textoDeAcierto(texto, expresion, modoResultado) {
    let s = String(texto ?? "").replace(/\s+/gu, " ");
    s = s.replace(/^#+\s*/u, "");
    s = s.replace(/\*\*([^*]+)\*\*/gu, "$1");
    s = s.replace(/(^|[^\p{L}\p{N}*])\*([^*]+)\*(?![\p{L}\p{N}*])/gu, "$1$2");
    if (!expresion || modoResultado === "semantica") return s === "" ? [] : [{ texto: s, marca: false }];
    const re = new RegExp(expresion.source, expresion.flags.includes("g") ? expresion.flags : expresion.flags + "g");
    const trozos = [];
    let desde = 0;
    re.lastIndex = 0;
    for (let m = re.exec(s); m !== null; m = re.exec(s)) {
        if (m[0] === "") {
            re.lastIndex = m.index + 1;
            continue;
        }
        if (m.index > desde) trozos.push({ texto: s.slice(desde, m.index), marca: false });
        trozos.push({ texto: m[0], marca: true });
        desde = m.index + m[0].length;
    }
    if (desde < s.length) trozos.push({ texto: s.slice(desde), marca: false });
    return trozos;
}

// The scope a search runs in: the fixed one, else a held library result's, else the shown document, else
// the library.
export function ambitoEfectivo(busqueda, ambitoFijo, documento) {
    if (ambitoFijo) return ambitoFijo;
    if (busqueda.ambito === "biblioteca" && busqueda.resultado) return "biblioteca";
    if (documento) return documento;
    return "biblioteca";
}

const MOTIVOS = { "sin-vectores": "avisoSinVectores", "sin-modelo": "avisoSinModelo", incompatible: "avisoIncompatible" };

// The notice about a lexical fallback, or null: counted in library scope, by the first reason otherwise
// (a reason the table does not know is the core's own text, shown as it came).
export function avisoDeBusqueda(resultado, modo, ambito, t) {
    if (!resultado || modo === "lexica") return null;
    const con = (Array.isArray(resultado.avisos) ? resultado.avisos : []).filter((a) => a && a.motivo);
    if (con.length === 0) return null;
    if (ambito === "biblioteca") return con.length === 1 ? t("avisoUno") : t("avisoVarios", { n: con.length });
    const motivo = String(con[0].motivo);
    return Object.prototype.hasOwnProperty.call(MOTIVOS, motivo) ? t(MOTIVOS[motivo]) : motivo;
}

// The summary line: the hit count and milliseconds, and the mode used when it is not the one asked for.
export function resumenDeBusqueda(resultado, modo, t) {
    const n = Array.isArray(resultado.aciertos) ? resultado.aciertos.length : 0;
    let s = t("resultados", { n, ms: resultado.ms });
    if (resultado.modo && resultado.modo !== modo) s += " · " + t(resultado.modo);
    return s;
}

// The reader route of a hit; a hit of a time anchor carries its second.
export function rutaDeAcierto(a) {
    const ruta = { vista: "leer", id: a.documento, u: a.unidad_ord, f: a.fragment_id };
    if (a.anchor && a.anchor.type === "time" && a.anchor.t0 !== undefined && a.anchor.t0 !== null) ruta.t = a.anchor.t0;
    return ruta;
}
