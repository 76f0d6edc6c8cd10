// Questions with verified answers: the system texts, the prompt, the reading of the model's JSON answer,
// the quotation check and the whole pipeline (search, drafting, checking and judging each claim).

export const UMBRAL_RESPALDO = 0.5;
export const LIMITE_PASAJES = 8;

const SISTEMA_ES =
    'Eres un asistente de lectura académica. Responde a la PREGUNTA usando SOLO los PASAJES numerados. Cada afirmación debe apoyarse en un único pasaje y copiar de él, LITERALMENTE y sin cambiar una letra, la frase que la respalda. No añadas nada que no esté en los pasajes. Devuelve SOLO JSON con esta forma: {"respuesta":[{"afirmacion":"…","pasaje":"P1","cita_literal":"…"}]}. Si los pasajes no responden a la pregunta, devuelve {"respuesta":[]}. Escribe las afirmaciones en la misma lengua que la PREGUNTA.';
const SISTEMA_EN =
    'You are an academic reading assistant. Answer the QUESTION using ONLY the numbered PASSAGES. Each claim must rest on a single passage and copy from it, VERBATIM and without changing a letter, the sentence that supports it. Add nothing that is not in the passages. Return ONLY JSON shaped like: {"respuesta":[{"afirmacion":"…","pasaje":"P1","cita_literal":"…"}]}. If the passages do not answer the question, return {"respuesta":[]}. Write the claims in the same language as the QUESTION.';

// The system text of an interface language.
export function textoDeSistema(lengua) {
    return lengua === "es" ? SISTEMA_ES : SISTEMA_EN;
}

const unEspacio = (s) => String(s ?? "").replace(/\s+/gu, " ").trim();

// The prompt: the question, then the numbered passages with their citations, ending in a line feed.
export function promptDePregunta(pregunta, pasajes, lengua) {
    const es = lengua === "es";
    const lineas = pasajes.map((a, i) => `[P${i + 1}] ${a.cita ?? ""}\n${unEspacio(a.texto)}`);
    return `${es ? "PREGUNTA" : "QUESTION"}: ${pregunta}\n\n${es ? "PASAJES" : "PASSAGES"}:\n${lineas.join("\n")}\n`;
}

// The items of the model's answer: its `respuesta` list, or an empty list for anything else.
export function leerRespuesta(texto) {
    const limpio = String(texto ?? "").replace(/```(json)?/g, "");
    const desde = limpio.indexOf("{");
    const hasta = limpio.lastIndexOf("}");
    if (desde < 0 || hasta <= desde) return [];
    try {
        const v = JSON.parse(limpio.slice(desde, hasta + 1));
        return v && Array.isArray(v.respuesta) ? v.respuesta : [];
    } catch {
        return [];
    }
}

const COMILLAS = "«»“”\"‘’'";
const RE_COMILLAS = /[«»“”"‘’']/gu;

// The comparable form of a quotation: composed, without quotation marks, one space, lower case.
export function normalizarCita(x) {
    return String(x ?? "")
        .normalize("NFC")
        .replace(RE_COMILLAS, "")
        .replace(/\s+/gu, " ")
        .trim()
        .toLowerCase();
}

const escapar = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
const palabras = (s) => new Set(normalizarCita(s).match(/[\p{L}\p{N}]{3,}/gu) || []);

// Where a quotation's words are compared letter by letter, capitals aside, as a pattern with the flags "iu"
// compares them: two code points are one when the pattern of one matches the other. A code point stands for
// its class by the first of these that the pattern confirms: the one this table names (three pairs that no
// case mapping joins), the lower case of its upper case, its lower case, its upper case; else by itself.
const PLIEGUE_SUELTO = new Map([
    [0x1fd3, 0x390],
    [0x1fe3, 0x3b0],
    [0xfb05, 0xfb06],
]);
// The code points already stood for: those of the first plane in a table of 256 KiB filled as they come
// (0 for one not yet seen), the few hundred others with a case in a map.
const plieguesBmp = new Int32Array(0x10000);
const pliegues = new Map();

// The code point that stands for c's class when capitals do not count.
function pliegue(c) {
    if (c < 0x80) return c >= 0x41 && c <= 0x5a ? c + 32 : c;
    const hecho = c < 0x10000 ? plieguesBmp[c] - 1 : pliegues.get(c);
    if (hecho !== undefined && hecho >= 0) return hecho;
    const s = String.fromCodePoint(c);
    const bajo = s.toLowerCase();
    const alto = s.toUpperCase();
    if (bajo === s && alto === s && !PLIEGUE_SUELTO.has(c)) {
        if (c < 0x10000) plieguesBmp[c] = c + 1;
        return c;
    }
    const mismo = new RegExp(`^${escapar(s)}$`, "iu");
    let k = c;
    const otros = [PLIEGUE_SUELTO.has(c) ? String.fromCodePoint(PLIEGUE_SUELTO.get(c)) : null, alto.toLowerCase(), bajo, alto];
    for (const t of otros) {
        if (t === null) continue;
        if (t === s) break;
        const cp = t.codePointAt(0);
        if (t.length === (cp > 0xffff ? 2 : 1) && mismo.test(t)) {
            k = cp;
            break;
        }
    }
    if (c < 0x10000) plieguesBmp[c] = k + 1;
    else pliegues.set(c, k);
    return k;
}

// The code points of s as they compare with capitals aside, and where each starts in s (one more at its end).
function plegado(s) {
    const claves = [];
    const en = [];
    let i = 0;
    for (const ch of s) {
        claves.push(pliegue(ch.codePointAt(0)));
        en.push(i);
        i += ch.length;
    }
    en.push(i);
    return { claves, en };
}

// The places where `patron` occurs in `texto` (two lists of numbers), from the first, by prefixes that are
// also suffixes: each of texto's items is compared a bounded number of times on the whole.
function* apariciones(texto, patron) {
    const m = patron.length;
    if (m === 0) {
        for (let i = 0; i <= texto.length; i += 1) yield i;
        return;
    }
    const borde = new Int32Array(m);
    for (let i = 1, k = 0; i < m; i += 1) {
        while (k > 0 && patron[i] !== patron[k]) k = borde[k - 1];
        if (patron[i] === patron[k]) k += 1;
        borde[i] = k;
    }
    for (let i = 0, k = 0; i < texto.length; i += 1) {
        while (k > 0 && texto[i] !== patron[k]) k = borde[k - 1];
        if (texto[i] === patron[k]) k += 1;
        if (k === m) {
            yield i - m + 1;
            k = borde[k - 1];
        }
    }
}

// Whether `a` holds `b` at `desde`, both lists of numbers.
function tieneEn(a, desde, b) {
    if (desde < 0 || desde + b.length > a.length) return false;
    for (let i = 0; i < b.length; i += 1) if (a[desde + i] !== b[i]) return false;
    return true;
}

const COMILLAS_CODIGOS = new Set(Array.from(COMILLAS, (c) => c.charCodeAt(0)));

// Whether the UTF-16 unit at i of s parts a quotation's words: white space or a quotation mark.
function separa(s, i) {
    const c = s.charCodeAt(i);
    if (c < 0x80) return c === 0x20 || (c >= 0x09 && c <= 0x0d) || c === 0x22 || c === 0x27;
    return COMILLAS_CODIGOS.has(c) || /\s/u.test(s[i]);
}

// The first stretch of the passage p that reads as the quotation's words (none empty, none holding a space or
// a quotation mark) with capitals aside, each word from the next apart by white space and quotation marks;
// [start, end] in p, or null. The first word may end a longer word of p and the last begin one; those between
// are whole words of p. A walk over the passage's words, each read once, and over the quotation's.
function tramoDeCita(p, trozos) {
    const ultima = plegado(trozos.at(-1)).claves;
    if (trozos.length === 1) {
        const { claves, en } = plegado(p);
        for (const i of apariciones(claves, ultima)) return [en[i], en[i + ultima.length]];
        return null;
    }
    const primera = plegado(trozos[0]).claves;
    // Each word between the first and the last, and each word of p, as a number: the same number for the same
    // letters with capitals aside, -1 for a word of p that is none of them (at once when its length is none of
    // theirs: a fold keeps the length).
    const numeros = new Map();
    const largos = new Set();
    const enMedio = trozos.slice(1, -1).map((w) => {
        const clave = plegadoComoTexto(w);
        if (!numeros.has(clave)) numeros.set(clave, numeros.size);
        largos.add(w.length);
        return numeros.get(clave);
    });
    // The words of p: where each starts and ends, and its number.
    const desde = [];
    const hasta = [];
    const deP = [];
    for (let i = 0; i < p.length; ) {
        if (separa(p, i)) {
            i += 1;
            continue;
        }
        let j = i + 1;
        while (j < p.length && !separa(p, j)) j += 1;
        desde.push(i);
        hasta.push(j);
        deP.push(largos.has(j - i) ? (numeros.get(plegadoComoTexto(p.slice(i, j))) ?? -1) : -1);
        i = j;
    }
    for (const s of apariciones(deP, enMedio)) {
        const antes = s - 1;
        const despues = s + enMedio.length;
        if (antes < 0 || despues >= deP.length) continue;
        const a = plegado(p.slice(desde[antes], hasta[antes]));
        const b = plegado(p.slice(desde[despues], hasta[despues]));
        const corte = a.claves.length - primera.length;
        if (tieneEn(a.claves, corte, primera) && tieneEn(b.claves, 0, ultima)) {
            return [desde[antes] + a.en[corte], desde[despues] + b.en[ultima.length]];
        }
    }
    return null;
}

// The letters of w with capitals aside, as one string, the same for words that compare as one.
function plegadoComoTexto(w) {
    if (/^[\0-\x7f]*$/.test(w)) return w.toLowerCase();
    let s = "";
    for (const ch of w) s += String.fromCodePoint(pliegue(ch.codePointAt(0)));
    return s;
}

// Checks a quotation against its passage: {ok, literal, cita} where `cita` is the wording to show.
export function comprobarCita(pasaje, quote) {
    const p = unEspacio(pasaje);
    const q = unEspacio(quote);
    if (q === "") return { ok: false, literal: false, cita: "" };
    const nq = normalizarCita(q);
    if (nq.length >= 12 && normalizarCita(p).includes(nq)) {
        // The wording shown is the passage's own, found word by word: one pattern of all the words cost time
        // out of proportion to a long quotation, and past some thousands of words failed to build.
        const trozos = q
            .split(" ")
            .map((w) => w.replace(RE_COMILLAS, ""))
            .filter((w) => w !== "");
        const tramo = tramoDeCita(p, trozos);
        return { ok: true, literal: true, cita: tramo ? p.slice(tramo[0], tramo[1]) : q };
    }
    const frases = p.match(/[^.!?;:]+[.!?;:]?/gu) || [p];
    const buscadas = palabras(q);
    let mejor = null;
    let parte = -1;
    for (const f of frases) {
        const suyas = palabras(f);
        // The words the two share, counted over the sentence's own: a walk over the quotation's words for each
        // sentence cost sentences × words.
        let comunes = 0;
        for (const w of suyas) if (buscadas.has(w)) comunes++;
        const esta = buscadas.size === 0 ? 0 : comunes / buscadas.size;
        if (esta > parte) {
            parte = esta;
            mejor = f;
        }
    }
    if (parte >= 0.8) return { ok: true, literal: false, cita: mejor.trim() };
    return { ok: false, literal: false, cita: "" };
}

// The hit a passage label names ("P3" gives the third), or null when it names none.
function pasajeDe(etiqueta, pasajes) {
    const digitos = String(etiqueta ?? "").replace(/\D/g, "");
    if (digitos === "") return null;
    const k = Number(digitos);
    return k >= 1 && k <= pasajes.length ? pasajes[k - 1] : null;
}

const comoTexto = (v) => (v === undefined || v === null ? "" : typeof v === "string" ? v : String(v));

// The pipeline: a hybrid search for up to eight passages, an answer drafted by the engine, and each claim
// checked against its passage and judged, one after another. `fase` hears each phase as it starts and
// `token` each streamed piece.
export async function preguntarConVerificacion(nucleo, entrada, { fase = () => {}, token = () => {} } = {}) {
    const { ambito, pregunta, motor, lengua, modelo } = entrada;
    fase("buscar");
    const r = await nucleo.buscar({ ambito, consulta: pregunta, modo: "hibrida", limite: LIMITE_PASAJES, lengua });
    const pasajes = (r && Array.isArray(r.aciertos) ? r.aciertos : []).slice(0, LIMITE_PASAJES);
    if (pasajes.length === 0) return { aceptadas: [], descartadas: [], pasajes: [] };

    fase("redactar");
    const opciones = { motor };
    if (modelo !== undefined && modelo !== null) opciones.modelo = modelo;
    Object.assign(opciones, { system: textoDeSistema(lengua), temperature: 0.1, max_tokens: 900 });
    const bruto = comoTexto(await nucleo.generar(promptDePregunta(pregunta, pasajes, lengua), opciones, token));

    fase("verificar");
    const aceptadas = [];
    const descartadas = [];
    for (const item of leerRespuesta(bruto)) {
        const texto = comoTexto(item && item.afirmacion).trim();
        if (texto === "") continue;
        const pasaje = pasajeDe(item.pasaje, pasajes);
        const vacia = { texto, cita: "", literal: false, apoyo: 0, etiqueta: "" };
        if (pasaje === null) {
            descartadas.push({ ...vacia, pasaje: pasajes[0], motivo: "sin-pasaje" });
            continue;
        }
        const c = comprobarCita(pasaje.texto, comoTexto(item.cita_literal));
        if (!c.ok) {
            descartadas.push({ ...vacia, pasaje, motivo: "cita-inventada" });
            continue;
        }
        let apoyo = 0;
        let etiqueta = "error";
        try {
            const v = await nucleo.juzgar(texto, pasaje.texto, motor);
            apoyo = v && typeof v.supported === "number" && Number.isFinite(v.supported) ? v.supported : 0;
            etiqueta = v && v.label !== undefined && v.label !== null ? String(v.label) : "";
        } catch {
            // A failed judge affects only its claim: no support, label "error".
        }
        const af = { texto, pasaje, cita: c.cita, literal: c.literal, apoyo, etiqueta };
        if (apoyo >= UMBRAL_RESPALDO) aceptadas.push(af);
        else descartadas.push({ ...af, motivo: "sin-respaldo" });
    }
    return { aceptadas, descartadas, pasajes, bruto };
}

// The model of a kind the panels use, from the model-choice module.
export { elegirModelo } from "../comun/modelos.js";
