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

// Checks a quotation against its passage: {ok, literal, cita} where `cita` is the wording to show.
export function comprobarCita(pasaje, quote) {
    const p = unEspacio(pasaje);
    const q = unEspacio(quote);
    if (q === "") return { ok: false, literal: false, cita: "" };
    const nq = normalizarCita(q);
    if (nq.length >= 12 && normalizarCita(p).includes(nq)) {
        const trozos = q
            .split(" ")
            .map((w) => w.replace(RE_COMILLAS, ""))
            .filter((w) => w !== "")
            .map(escapar);
        const m = new RegExp(trozos.join(`[\\s${COMILLAS}]+`), "iu").exec(p);
        return { ok: true, literal: true, cita: m ? m[0] : q };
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
export { elegirModelo } from "./modelos.js";
