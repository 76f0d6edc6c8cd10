// Unit text as blocks and inline spans, the place of a fragment's text, pieces between marks, each block's passage
// and its spans' pieces, the map from a DOM position to a text offset, and UTF-16 / code-point offsets.
import { escaparEnExpresion } from "../comun/resaltado.js";

const SEPARADOR = /\n[ \t]*\n+/g;
const EN_LINEA = /\*\*([^*\n]+?)\*\*|(?<![\p{L}\p{N}*])\*([^*\n]+?)\*(?![\p{L}\p{N}*])/gu;
const MARCA_CITA = /\n> ?/g;

// The plain spans of a run [desde, hasta); in a quotation cut after each line feed that precedes a marker.
function tramosLlanos(texto, desde, hasta, cita, salida) {
    if (cita) {
        MARCA_CITA.lastIndex = desde;
        let inicio = desde;
        for (let m = MARCA_CITA.exec(texto); m && m.index < hasta; m = MARCA_CITA.exec(texto)) {
            const fin = Math.min(m.index + 1, hasta);
            if (fin > inicio) salida.push({ desde: inicio, hasta: fin });
            inicio = Math.min(m.index + m[0].length, hasta);
            if (inicio >= hasta) return;
        }
        if (hasta > inicio) salida.push({ desde: inicio, hasta });
        return;
    }
    if (hasta > desde) salida.push({ desde, hasta });
}

// The inline spans of the text between `desde` and `hasta`.
function tramosDe(texto, desde, hasta, cita) {
    const parte = texto.slice(0, hasta);
    const tramos = [];
    EN_LINEA.lastIndex = desde;
    let llano = desde;
    for (let m = EN_LINEA.exec(parte); m; m = EN_LINEA.exec(parte)) {
        tramosLlanos(texto, llano, m.index, cita, tramos);
        const fuerte = m[1] !== undefined;
        const dentro = m.index + (fuerte ? 2 : 1);
        const interior = fuerte ? m[1] : m[2];
        tramos.push(fuerte ? { desde: dentro, hasta: dentro + interior.length, strong: true } : { desde: dentro, hasta: dentro + interior.length, em: true });
        llano = m.index + m[0].length;
    }
    tramosLlanos(texto, llano, hasta, cita, tramos);
    return tramos;
}

// The blocks of a unit text: headings, quotations and paragraphs with their inline spans.
export function bloquesDeTexto(texto) {
    const t = String(texto ?? "");
    const bloques = [];
    const piezas = [];
    let inicio = 0;
    SEPARADOR.lastIndex = 0;
    for (let m = SEPARADOR.exec(t); m; m = SEPARADOR.exec(t)) {
        piezas.push([inicio, m.index]);
        inicio = m.index + m[0].length;
    }
    piezas.push([inicio, t.length]);
    for (const [a, b] of piezas) {
        const pieza = t.slice(a, b);
        const recortada = pieza.trim();
        if (recortada === "") continue;
        const desde = a + pieza.length - pieza.trimStart().length;
        const hasta = desde + recortada.length;
        const cabeza = /^(#{1,6})\s/.exec(recortada.slice(0, 8));
        let bloque;
        if (cabeza) {
            const blancos = /^#+\s+/.exec(recortada)[0].length;
            bloque = { tipo: "h", nivel: cabeza[1].length, desde, hasta, tramos: tramosDe(t, desde + blancos, hasta, false) };
        } else if (recortada.startsWith("> ") || recortada.startsWith(">\n")) {
            bloque = { tipo: "cita", desde, hasta, tramos: tramosDe(t, desde + 2, hasta, true) };
        } else {
            bloque = { tipo: "p", desde, hasta, tramos: tramosDe(t, desde, hasta, false) };
        }
        bloques.push(bloque);
    }
    return bloques;
}

// The marks of class "termino" of every match of the expression in the text.
export function marcasDeTerminos(texto, expresion) {
    if (!expresion) return [];
    const t = String(texto ?? "");
    const marcas = [];
    const re = new RegExp(expresion.source, expresion.flags.includes("g") ? expresion.flags : expresion.flags + "g");
    for (let m = re.exec(t); m; m = re.exec(t)) {
        if (m[0].length === 0) {
            re.lastIndex = m.index + 1;
            continue;
        }
        marcas.push({ desde: m.index, hasta: m.index + m[0].length, clase: "termino" });
    }
    return marcas;
}

// Where a fragment's text lies in the unit text: [start, end] in UTF-16 offsets, or null.
export function localizarFragmento(texto, fragmento) {
    const t = String(texto ?? "");
    const f = String(fragmento ?? "");
    const sonda = f.replace(/\s+/g, " ").trim().slice(0, 48);
    if (sonda === "") return null;
    const i = t.indexOf(sonda);
    if (i >= 0) return [i, Math.min(t.length, i + f.length)];
    const palabras = sonda.split(" ").slice(0, 8).map(escaparEnExpresion);
    const m = new RegExp(palabras.join("\\s+")).exec(t);
    return m ? [m.index, Math.min(t.length, m.index + f.length)] : null;
}

// The pieces of [desde, hasta) between the boundaries of the marks, each with the marks covering it.
export function partirEnTrozos(desde, hasta, marcas) {
    const cortes = new Set([desde, hasta]);
    for (const m of marcas) {
        if (m.desde < hasta && m.hasta > desde) {
            cortes.add(Math.max(desde, m.desde));
            cortes.add(Math.min(hasta, m.hasta));
        }
    }
    const orden = [...cortes].sort((a, b) => a - b);
    const trozos = [];
    for (let i = 0; i + 1 < orden.length; i++) {
        const [a, b] = [orden[i], orden[i + 1]];
        if (b <= a) continue;
        trozos.push({ desde: a, hasta: b, marcas: marcas.filter((m) => m.desde < b && m.hasta > a) });
    }
    return trozos;
}

// The first (by place in `pasajes`) of each block's passages, as the reader shows it: one holding the block's
// start, else one meeting the block; undefined for none. `bloques` in order and apart, as bloquesDeTexto gives
// them. The blocks are met in order and the passages that may still serve kept by their place, the first on top,
// so each passage is taken in and put out once: (blocks + passages) × log(passages).
export function pasajesDeBloques(bloques, pasajes) {
    const lista = pasajes || [];
    const elegidos = new Array(bloques.length).fill(undefined);
    // The blocks' passages by the test of each pass: one enters when `entra` holds for the block reached, and
    // leaves (for good: the blocks go forward) when `sale` holds.
    const barrer = (entra, sale) => {
        const orden = lista.map((_, i) => i).sort((i, j) => lista[i].desde - lista[j].desde || i - j);
        const abiertos = new MonticuloMinimo();
        let k = 0;
        for (const [j, b] of bloques.entries()) {
            for (; k < orden.length && entra(lista[orden[k]], b); k += 1) abiertos.meter(orden[k]);
            while (abiertos.tamano > 0 && sale(lista[abiertos.cima()], b)) abiertos.sacar();
            if (elegidos[j] === undefined && abiertos.tamano > 0) elegidos[j] = lista[abiertos.cima()];
        }
    };
    // A passage holding the block's start (one without length leaves as it enters).
    barrer(
        (p, b) => p.desde <= b.desde,
        (p, b) => !(p.hasta > b.desde),
    );
    // A passage meeting the block, for the blocks still without one.
    barrer(
        (p, b) => p.desde < b.hasta,
        (p, b) => !(p.hasta > b.desde),
    );
    return elegidos;
}

// The last (by place in the text) of each block's passages: of those meeting the block, the one starting last,
// and of equal starts the one ending last; undefined for none. With pasajesDeBloques it gives the range a block's
// cite hand stands for. `bloques` in order and apart, as bloquesDeTexto gives them. The passages by their start
// are taken in as the blocks reach them, and one that has ended before a block's start is put out for good: a
// walk, each passage in and out once, after the sort.
export function ultimosPasajesDeBloques(bloques, pasajes) {
    const lista = pasajes || [];
    const orden = lista.map((_, i) => i).sort((i, j) => lista[i].desde - lista[j].desde || lista[i].hasta - lista[j].hasta || i - j);
    const vivos = [];
    let k = 0;
    return bloques.map((b) => {
        for (; k < orden.length && lista[orden[k]].desde < b.hasta; k += 1) vivos.push(orden[k]);
        while (vivos.length > 0 && !(lista[vivos[vivos.length - 1]].hasta > b.desde)) vivos.pop();
        return vivos.length > 0 ? lista[vivos[vivos.length - 1]] : undefined;
    });
}

// What the cite hand of block `bloque` of unit text `texto` cites, as a fragment record for the reader's passage
// citation: with one passage (`primero` and `ultimo` the same), that passage's fragment as it is; with several,
// the block's own visible text from the first passage's anchor to the last one's end (its end anchor, else its
// anchor), so that the hand cites the whole block it stands beside and not its first passage alone. Null
// without a passage.
export function citaDeBloque(texto, bloque, primero, ultimo) {
    const f = primero?.fragmento;
    if (!f) return null;
    const u = ultimo?.fragmento;
    if (!u || u === f) return f;
    const visible = bloque.tramos.map((s) => texto.slice(s.desde, s.hasta)).join("");
    return { ...f, text: visible, anchor: f.anchor, anchor_end: u.anchor_end ?? u.anchor ?? null };
}

// A heap of numbers, the least on top.
class MonticuloMinimo {
    constructor() {
        this.v = [];
    }
    get tamano() {
        return this.v.length;
    }
    cima() {
        return this.v[0];
    }
    meter(x) {
        const v = this.v;
        let i = v.push(x) - 1;
        while (i > 0 && v[(i - 1) >> 1] > v[i]) {
            const padre = (i - 1) >> 1;
            [v[padre], v[i]] = [v[i], v[padre]];
            i = padre;
        }
    }
    sacar() {
        const v = this.v;
        const ultimo = v.pop();
        if (v.length === 0) return;
        v[0] = ultimo;
        for (let i = 0; ; ) {
            const a = 2 * i + 1;
            const b = a + 1;
            let m = i;
            if (a < v.length && v[a] < v[m]) m = a;
            if (b < v.length && v[b] < v[m]) m = b;
            if (m === i) return;
            [v[m], v[i]] = [v[i], v[m]];
            i = m;
        }
    }
}

// The pieces of every span of every block, as partirEnTrozos gives them for one span: result[block][span] lists
// {desde, hasta, marcas}. `bloques` in order and apart, as bloquesDeTexto gives them, their spans too. One sweep
// over the spans and the marks' ends in order, each mark taken in and put out once, and each piece's marks read
// from those open at its start: a walk over the marks for each span cost spans × marks.
export function trozosDeBloques(bloques, marcas) {
    const lista = marcas || [];
    const tramos = bloques.flatMap((b) => b.tramos);
    // A mark with length cuts the spans at its ends and covers the pieces between; one without (its end at or
    // before its start) only cuts, and only a span that holds both its ends, as partirEnTrozos has it.
    const conLargo = [];
    const cortesSueltos = new Map();
    for (const [i, m] of lista.entries()) {
        if (m.desde < m.hasta) {
            conLargo.push(i);
            continue;
        }
        // The last span starting before the mark's end: the only one that may hold both its ends.
        let [a, b] = [0, tramos.length];
        while (a < b) {
            const c = (a + b) >> 1;
            if (tramos[c].desde < m.hasta) a = c + 1;
            else b = c;
        }
        const t = a - 1;
        if (t >= 0 && m.desde < tramos[t].hasta) {
            if (!cortesSueltos.has(t)) cortesSueltos.set(t, []);
            cortesSueltos.get(t).push(m.desde, m.hasta);
        }
    }
    const extremos = conLargo.flatMap((i) => [lista[i].desde, lista[i].hasta]).sort((x, y) => x - y);
    const porDesde = [...conLargo].sort((i, j) => lista[i].desde - lista[j].desde);
    const porHasta = [...conLargo].sort((i, j) => lista[i].hasta - lista[j].hasta);
    const abiertas = new Set();
    let [e, d, h] = [0, 0, 0];
    let t = 0;
    return bloques.map((bloque) =>
        bloque.tramos.map((tramo) => {
            // The span's cuts: its ends and the marks' ends strictly inside it.
            const dentro = [];
            while (e < extremos.length && extremos[e] <= tramo.desde) e += 1;
            for (; e < extremos.length && extremos[e] < tramo.hasta; e += 1) dentro.push(extremos[e]);
            const sueltos = cortesSueltos.get(t) ?? [];
            t += 1;
            for (const x of sueltos) if (x > tramo.desde && x < tramo.hasta) dentro.push(x);
            if (sueltos.length > 0) dentro.sort((x, y) => x - y);
            const cortes = [tramo.desde, ...dentro, tramo.hasta];
            const trozos = [];
            for (let i = 0; i + 1 < cortes.length; i += 1) {
                const [a, b] = [cortes[i], cortes[i + 1]];
                if (b <= a) continue;
                // The marks open over [a, b): started at or before a and not ended by a (none starts or ends
                // inside it).
                for (; d < porDesde.length && lista[porDesde[d]].desde <= a; d += 1) abiertas.add(porDesde[d]);
                for (; h < porHasta.length && lista[porHasta[h]].hasta <= a; h += 1) abiertas.delete(porHasta[h]);
                const suyas = Array.from(abiertas).sort((x, y) => x - y);
                trozos.push({ desde: a, hasta: b, marcas: suyas.map((k) => lista[k]) });
            }
            return trozos;
        }),
    );
}

const conO = (el) => el.nodeType === 1 && el.hasAttribute("data-o");
const o = (el) => Number(el.getAttribute("data-o"));

// The UTF-16 offset in the unit text of a DOM position, or null; `fin` maps the end of a selection.
export function posicionEnTexto(nodo, desplazamiento, fin) {
    if (!nodo) return null;
    if (nodo.nodeType === 3) {
        const el = nodo.parentElement?.closest("[data-o]");
        return el ? o(el) + desplazamiento : null;
    }
    if (nodo.nodeType !== 1) return null;
    const hijos = nodo.childNodes;
    if (fin) {
        for (let i = Math.min(desplazamiento, hijos.length) - 1; i >= 0; i--) {
            const h = hijos[i];
            if (h.nodeType === 3 && conO(nodo)) {
                let largo = 0;
                for (let j = 0; j <= i; j++) largo += hijos[j].textContent.length;
                return o(nodo) + largo;
            }
            if (h.nodeType !== 1) continue;
            const todos = h.querySelectorAll("[data-o]");
            const ultimo = todos.length > 0 ? todos[todos.length - 1] : conO(h) ? h : null;
            if (ultimo) return o(ultimo) + ultimo.textContent.length;
        }
        return null;
    }
    for (let i = desplazamiento; i < hijos.length; i++) {
        const h = hijos[i];
        if (h.nodeType === 3 && conO(nodo)) {
            let largo = 0;
            for (let j = 0; j < i; j++) largo += hijos[j].textContent.length;
            return o(nodo) + largo;
        }
        if (h.nodeType !== 1) continue;
        const primero = conO(h) ? h : h.querySelector("[data-o]");
        if (primero) return o(primero);
    }
    return null;
}

// The UTF-16 offset after the first n code points of the text (at most its length).
export function aUtf16(texto, n) {
    const t = String(texto ?? "");
    let u = 0;
    for (let k = 0; k < n && u < t.length; k++) u += t.codePointAt(u) > 0xffff ? 2 : 1;
    return Math.min(u, t.length);
}

// aUtf16 for many offsets of one text: the UTF-16 offset of every 64th code point found in one pass, once, so
// that each offset costs a look-up and a walk of fewer than 64 code points, not a walk from the text's start (a
// unit's n fragments and underlines cost n walks over its text). A text without surrogate pairs needs no table;
// the table is small beside the text, so a long text costs no large block of memory.
export function conversorUtf16(texto) {
    const t = String(texto ?? "");
    // The code points to step over, as aUtf16's loop counts them: none for NaN and below 1.
    const pasos = (n) => (n > 0 ? Math.ceil(n) : 0);
    if (!/[\uD800-\uDBFF][\uDC00-\uDFFF]/.test(t)) return (n) => Math.min(pasos(n), t.length);
    const marcas = [];
    let cuenta = 0;
    for (let u = 0; u < t.length; u += t.codePointAt(u) > 0xffff ? 2 : 1, cuenta++) if ((cuenta & 63) === 0) marcas.push(u);
    return (n) => {
        const k = pasos(n);
        if (k >= cuenta) return t.length;
        let u = marcas[k >> 6];
        for (let resto = k & 63; resto > 0; resto--) u += t.codePointAt(u) > 0xffff ? 2 : 1;
        return u;
    };
}

// The passage ranges of a unit's fragments, each {desde, hasta, fragmento} in UTF-16 offsets of the unit's text:
// by their anchor's `chars` when they belong to the unit (`unidadId`), else by their text; fragments without
// a range are left out.
export function pasajesDeUnidad(texto, unidadId, fragmentos) {
    const aU = conversorUtf16(texto);
    const pasajes = [];
    for (const f of fragmentos || []) {
        const chars = f?.anchor?.chars;
        let r = null;
        if (f.unit === unidadId && Array.isArray(chars) && chars.length >= 2) r = [aU(chars[0]), aU(chars[1])];
        else r = localizarFragmento(texto, f.text);
        if (r) pasajes.push({ desde: r[0], hasta: r[1], fragmento: f });
    }
    return pasajes;
}

// The underline marks of a unit's annotations, each {desde, hasta, clase: "subrayado", id, titulo} in UTF-16
// offsets of the unit's text: those of unit `unidadId` that have a start.
export function subrayadosDeUnidad(texto, unidadId, anotaciones) {
    const aU = conversorUtf16(texto);
    const marcas = [];
    for (const a of anotaciones || []) {
        if (a.unidad !== unidadId || !(a.desde >= 0)) continue;
        marcas.push({ desde: aU(a.desde), hasta: aU(a.hasta), clase: "subrayado", id: a.id, titulo: a.nota || "" });
    }
    return marcas;
}
