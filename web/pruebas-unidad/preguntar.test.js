// Questions with verified answers: the answer reader, the quotation check, the prompt and the pipeline
// over a fake bridge.
import assert from "node:assert/strict";
import { test } from "node:test";
import { comprobarCita, leerRespuesta, preguntarConVerificacion, promptDePregunta, textoDeSistema } from "../src/preguntar/preguntar.js";

test("reading the model's answer", () => {
    const item = { afirmacion: "a", pasaje: "P1", cita_literal: "c" };
    const filas = [
        ['```json\n{"respuesta": []}\n```', []],
        ['Aquí va: ```{"respuesta":[{"afirmacion":"a","pasaje":"P1","cita_literal":"c"}]}``` fin', [item]],
        ["sin llaves", []],
        ['} antes {"respuesta": []', []],
        ['{"respuesta": {"afirmacion": "a"}}', []],
        ['{"respuesta": "nada"}', []],
        ['{"respuesta": [1,}', []],
        ['texto {"otra": 1} y {"respuesta": [2]}', []],
        ['{"respuesta": [{"afirmacion":"a","pasaje":"P1","cita_literal":"c"}]} y algo', [item]],
    ];
    for (const [texto, esperado] of filas) assert.deepEqual(leerRespuesta(texto), esperado, texto);
});

const P = "El río Tajo nace en la sierra de Albarracín. Cruza la meseta central hacia el oeste; desemboca en Lisboa!";

test("quotations: literal within spacing, capitals and quotation marks, else by the best sentence", () => {
    const filas = [
        // [quotation, ok, literal, shown]
        ["a sierra de", true, false, "El río Tajo nace en la sierra de Albarracín."],
        ["ra de Albar", false, false, ""],
        ["la sierra de", true, true, "la sierra de"],
        ["«El  RÍO Tajo» nace", true, true, "El río Tajo nace"],
        ["cruza la “meseta central” hacia", true, true, "Cruza la meseta central hacia"],
        ["el río tajo nace allí en la sierra", true, false, "El río Tajo nace en la sierra de Albarracín."],
        ["el rio tajo nace en la sierra", false, false, ""],
        ["meseta central oeste Lisboa norte", false, false, ""],
        ["Tajo nace sierra Albarracín muy", true, false, "El río Tajo nace en la sierra de Albarracín."],
        ["Tajo nace sierra otra cosa", false, false, ""],
        ["meseta central hacia oeste norte", true, false, "Cruza la meseta central hacia el oeste;"],
        ["el la en de y o a", false, false, ""],
        ["   ", false, false, ""],
    ];
    for (const [q, ok, literal, cita] of filas) {
        const r = comprobarCita(P, q);
        assert.equal(r.ok, ok, q);
        assert.equal(r.literal, literal, q);
        if (ok) assert.equal(r.cita, cita, q);
    }
    // Found verbatim in 11 characters: not literal, only the sentence rule can pass it.
    assert.equal("a sierra de".length, 11);
    assert.equal("ra de Albar".length, 11);
    // A passage without sentence marks is one sentence; regular-expression characters stay plain.
    assert.deepEqual(comprobarCita("precio (a+b) * 2 euros [total]", "(A+B) * 2 EUROS [total]"), {
        ok: true,
        literal: true,
        cita: "(a+b) * 2 euros [total]",
    });
    assert.deepEqual(comprobarCita("uno dos tres cuatro", "tres cuatro"), { ok: true, literal: false, cita: "uno dos tres cuatro" });
});

test("quotations found verbatim show the passage's own wording, capitals aside letter by letter, at any length", () => {
    const filas = [
        // [passage, quotation, shown]
        ["Desde la ribera del río Tajo hasta el mar", "era del río Taj", "era del río Taj"],
        ["uno uno dos uno Uno UNO dos tres", "uno uno dos tres", "Uno UNO dos tres"],
        ["El CAMINO: ΟΔΟΣ ΚΑΙ ΛΟΓΟΣ, dice", "οδος και λογος", "ΟΔΟΣ ΚΑΙ ΛΟΓΟΣ"],
        ["a 273 \u212Aelvin «grados» exactos", "273 kelvin grados", "273 \u212Aelvin «grados"],
        ["un \u{1F600}Émoji \u{10400}  \u{10428}xy final", "\u{1F600}émoji \u{10428} \u{10400}XY", "\u{1F600}Émoji \u{10400} \u{10428}xy"],
        // Composed in the quotation, decomposed in the passage: alike once both are composed, but no stretch of
        // the passage reads as the quotation, which is shown as it came.
        ["un cafe\u0301 con leche caliente", "café con leche caliente", "café con leche caliente"],
    ];
    for (const [pasaje, cita, mostrada] of filas) assert.deepEqual(comprobarCita(pasaje, cita), { ok: true, literal: true, cita: mostrada }, cita);

    // Some thousands of words, quoted in capitals without the passage's quotation marks: the same wording, from
    // the first place that reads so. The words come round every three, so the quotation of words 400 to 8999
    // reads first as words 1 to 8600, the last ("«dicho2»") without its closing mark.
    const palabras = Array.from({ length: 9000 }, (_, i) => (i % 5 === 0 ? `«dicho${i % 3}»` : `dicho${i % 3}`));
    const cita = palabras.slice(400).join(" ").replace(/«|»/g, "").toUpperCase();
    assert.deepEqual(comprobarCita(palabras.join(" "), cita), { ok: true, literal: true, cita: palabras.slice(1, 8601).join(" ").slice(0, -1) });
});

const hit = (i, extra) => ({
    documento: "d",
    fragment_id: `f${i}`,
    unidad_ord: i,
    cita: `(Autor, 2020, p. ${i})`,
    texto: `Pasaje  número ${i}.\n La ballena blanca nada en el mar profundo del norte.`,
    ...extra,
});

// A fake bridge: its answers, and every call recorded.
function puente({ aciertos = [hit(1), hit(2)], bruto = "", juez = () => ({ supported: 1, label: "APOYO_DIRECTO" }), piezas = [] } = {}) {
    const llamadas = [];
    let enCurso = 0;
    return {
        llamadas,
        maximo: 0,
        async buscar(p) {
            llamadas.push(["buscar", p]);
            return { aciertos, modo: "hibrida", avisos: [], ms: 1 };
        },
        async generar(prompt, o, alTexto) {
            llamadas.push(["generar", prompt, o]);
            for (const p of piezas) alTexto(p);
            return bruto;
        },
        async juzgar(a, p, m) {
            llamadas.push(["juzgar", a, p, m]);
            enCurso++;
            this.maximo = Math.max(this.maximo, enCurso);
            await new Promise((hecho) => setTimeout(hecho, 1));
            enCurso--;
            return juez(a);
        },
    };
}
const respuesta = (...items) => JSON.stringify({ respuesta: items.map(([afirmacion, pasaje, cita_literal]) => ({ afirmacion, pasaje, cita_literal })) });
const CITA = "La ballena blanca nada en el mar profundo";

test("no hit: neither drafting nor judging", async () => {
    const b = puente({ aciertos: [] });
    const fases = [];
    const r = await preguntarConVerificacion(b, { ambito: "d", pregunta: "¿y?", motor: "prueba", lengua: "es" }, { fase: (f) => fases.push(f) });
    assert.deepEqual(r, { aceptadas: [], descartadas: [], pasajes: [] });
    assert.deepEqual(b.llamadas.map((l) => l[0]), ["buscar"]);
    assert.deepEqual(fases, ["buscar"]);
});

test("the search request, the prompt and the options, in both languages", async () => {
    for (const [lengua, etiquetas, modelo] of [
        ["es", ["PREGUNTA", "PASAJES"], "gemma"],
        ["en", ["QUESTION", "PASSAGES"], undefined],
    ]) {
        const b = puente({ bruto: "{}" });
        const fases = [];
        await preguntarConVerificacion(b, { ambito: "d", pregunta: " ¿Qué  nada? ", motor: "local", lengua, modelo }, { fase: (f) => fases.push(f) });
        assert.deepEqual(fases, ["buscar", "redactar", "verificar"]);
        assert.deepEqual(b.llamadas[0], ["buscar", { ambito: "d", consulta: " ¿Qué  nada? ", modo: "hibrida", limite: 8, lengua }]);
        const [, prompt, o] = b.llamadas[1];
        const pasaje = (i) => `[P${i}] (Autor, 2020, p. ${i})\nPasaje número ${i}. La ballena blanca nada en el mar profundo del norte.`;
        assert.equal(prompt, `${etiquetas[0]}:  ¿Qué  nada? \n\n${etiquetas[1]}:\n${pasaje(1)}\n${pasaje(2)}\n`);
        const esperadas = { motor: "local", system: textoDeSistema(lengua), temperature: 0.1, max_tokens: 900 };
        if (modelo) esperadas.modelo = modelo;
        assert.deepEqual(o, esperadas);
        assert.equal(o.stop, undefined);
    }
    assert.ok(textoDeSistema("es").startsWith("Eres un asistente de lectura académica."));
    assert.ok(textoDeSistema("en").endsWith("Write the claims in the same language as the QUESTION."));
    assert.equal(promptDePregunta("q", [], "en"), "QUESTION: q\n\nPASSAGES:\n\n");
});

test("claims: passage labels, invented quotations, the support threshold and a failed judge", async () => {
    const ocho = Array.from({ length: 10 }, (_, i) => hit(i + 1));
    const apoyos = { alta: 0.5, baja: 0.49, falla: null, nada: {} };
    const b = puente({
        aciertos: ocho,
        bruto:
            "```json\n" +
            respuesta(
                ["  alta  ", "P2", CITA],
                ["nueve", "P9", CITA],
                ["cero", "P0", CITA],
                ["equis", "x", CITA],
                ["", "P1", CITA],
                ["inventada", "P1", "El cachalote gris duerme en tierra firme"],
                ["baja", "pasaje 3", CITA],
                ["falla", "P4", CITA],
                ["nada", "P5", CITA],
            ) +
            "\n```",
        juez: (a) => {
            const v = apoyos[a];
            if (v === null) throw "el juez ha fallado";
            return typeof v === "number" ? { supported: v, label: "APOYO" } : v;
        },
    });
    const piezas = [];
    const r = await preguntarConVerificacion(b, { ambito: "d", pregunta: "q", motor: "prueba", lengua: "es" }, { token: (p) => piezas.push(p) });
    assert.equal(r.pasajes.length, 8);
    assert.deepEqual(
        r.aceptadas.map((a) => [a.texto, a.pasaje.fragment_id, a.cita, a.literal, a.apoyo, a.etiqueta]),
        [["alta", "f2", CITA, true, 0.5, "APOYO"]],
    );
    assert.deepEqual(
        r.descartadas.map((a) => [a.texto, a.motivo, a.pasaje.fragment_id, a.apoyo, a.etiqueta, a.cita]),
        [
            ["nueve", "sin-pasaje", "f1", 0, "", ""],
            ["cero", "sin-pasaje", "f1", 0, "", ""],
            ["equis", "sin-pasaje", "f1", 0, "", ""],
            ["inventada", "cita-inventada", "f1", 0, "", ""],
            ["baja", "sin-respaldo", "f3", 0.49, "APOYO", CITA],
            ["falla", "sin-respaldo", "f4", 0, "error", CITA],
            ["nada", "sin-respaldo", "f5", 0, "", CITA],
        ],
    );
    // Judged one after another, in item order, with the claim, the passage text and the engine.
    assert.deepEqual(
        b.llamadas.filter((l) => l[0] === "juzgar").map((l) => l.slice(1)),
        [
            ["alta", ocho[1].texto, "prueba"],
            ["baja", ocho[2].texto, "prueba"],
            ["falla", ocho[3].texto, "prueba"],
            ["nada", ocho[4].texto, "prueba"],
        ],
    );
    assert.equal(b.maximo, 1);
    assert.ok(r.bruto.startsWith("```json"));
});

test("the answer used is the command's whole result, not the joined pieces", async () => {
    const b = puente({ bruto: respuesta(["sí", "P1", CITA]), piezas: ['{"respu', "basura"] });
    const piezas = [];
    const r = await preguntarConVerificacion(b, { ambito: "d", pregunta: "q", motor: "prueba", lengua: "en" }, { token: (p) => piezas.push(p) });
    assert.deepEqual(piezas, ['{"respu', "basura"]);
    assert.equal(r.aceptadas.length, 1);
});

test("a failed search or drafting fails the pipeline", async () => {
    const b = puente();
    b.buscar = () => Promise.reject("La búsqueda ha fallado.");
    await assert.rejects(preguntarConVerificacion(b, { ambito: "d", pregunta: "q", motor: "prueba", lengua: "es" }), (e) => e === "La búsqueda ha fallado.");
    const c = puente();
    c.generar = () => Promise.reject("Falta la clave de Gemini.");
    await assert.rejects(preguntarConVerificacion(c, { ambito: "d", pregunta: "q", motor: "gemini", lengua: "es" }), (e) => e === "Falta la clave de Gemini.");
    assert.deepEqual(c.llamadas.map((l) => l[0]), ["buscar"]);
});

test("the language model the panel uses", async () => {
    const { elegirModelo } = await import("../src/preguntar/preguntar.js");
    const f = (id, tipo, bytes, descargado = false, recomendado = false) => ({ id, tipo, bytes, descargado, recomendado });
    const filas = [
        [[f("a", "generate", 9), f("b", "generate", 5), f("c", "generate", 5)], "generate", "b"],
        [[f("a", "generate", 9, true), f("b", "generate", 5, true, true)], "generate", "b"],
        [[f("a", "generate", 9, true), f("b", "generate", 5, false, true)], "generate", "a"],
        [[f("e-q4-text", "embed", 1), f("e-text", "embed", 7), f("e-img", "embed", 2)], "embed", "e-text"],
        [[f("e-img", "embed", 3), f("e-q4", "embed", 2)], "embed", "e-q4"],
        [[f("j", "judge", 1)], "generate", null],
    ];
    for (const [l, tipo, esperado] of filas) assert.equal(elegirModelo(l, tipo)?.id ?? null, esperado);
});
