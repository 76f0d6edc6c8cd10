// The search panel, the ask panel and the audio and video view in Chromium over the stand-in bridge:
// what starts a search and which answer lands, modes, notices, hits and their routes, the library scope;
// the question pipeline's phases, claims and engines; the transcript, its timed words and the track.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";

const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';
const e = entorno(before, after);

// A page showing one view (`ver`) with `props`; the page clock is installed first when asked.
async function montar(ver, props = {}, { capacidades = {}, reloj = false, antes = null, oscuro = false, conPagina = null, alto = 760 } = {}) {
    const contexto = await e.navegador.newContext({
        viewport: { width: 1100, height: alto },
        locale: "es-ES",
        colorScheme: oscuro ? "dark" : "light",
    });
    const pagina = await contexto.newPage();
    if (reloj) await pagina.clock.install({ time: new Date("2026-01-01T10:00:00Z") });
    await pagina.goto(`${e.base}pruebas/paneles.html`);
    if (reloj) await pagina.clock.pauseAt(new Date("2026-01-01T12:00:00Z"));
    await pagina.waitForFunction(() => typeof window.__montar === "function");
    await pagina.evaluate(() => {
        // Hits of a search: `n` fragments of document "d1" whose text holds the query.
        window.__aciertos = (n, texto = "una palabra del texto", extra = {}) =>
            Array.from({ length: n }, (_, i) => ({
                documento: "d1",
                fragment_id: `f${i + 1}`,
                unidad_ord: i + 3,
                anchor: { type: "page" },
                cita: `(Autora, 2020, p. ${i + 3})`,
                texto,
                contexto: null,
                via: ["fts"],
                ...extra,
            }));
        window.__buscadas = () => window.__falso.llamadas.filter((l) => l[0] === "buscar").map((l) => l[1].p);
    });
    if (antes) await pagina.evaluate(antes);
    if (conPagina) await conPagina(pagina);
    await pagina.evaluate((c) => window.__montar(c), { ver, props, capacidades });
    return { contexto, pagina };
}

const buscadas = (pagina) => pagina.evaluate(() => window.__buscadas());
const ruta = async (pagina) => JSON.parse(await pagina.locator("#ruta").textContent());

test("search: typing waits 280 ms and sends one search; a hit leads to its passage", async () => {
    const { contexto, pagina } = await montar(
        "buscar",
        { documento: "d1", titulo: "Libro" },
        {
            reloj: true,
            antes: () => {
                window.__falso.respuestas.buscar = (a) => ({ aciertos: window.__aciertos(3), modo: "lexica", avisos: [], ms: 5 });
            },
        },
    );
    await pagina.waitForSelector("#q");
    assert.equal(await pagina.evaluate(() => document.activeElement.id), "q");
    await pagina.locator("#q").pressSequentially("pala");
    await pagina.clock.runFor(150);
    await pagina.locator("#q").pressSequentially("bra");
    await pagina.clock.runFor(279);
    assert.deepEqual(await buscadas(pagina), []);
    await pagina.clock.runFor(2);
    await pagina.waitForSelector(".resultado");
    assert.deepEqual(await buscadas(pagina), [{ ambito: "d1", consulta: "palabra", modo: "lexica", limite: 60, lengua: "es" }]);
    assert.equal(await pagina.locator(".susurro").textContent(), "3 resultados en 5 ms");
    assert.equal(await pagina.locator(".resultado").first().locator("mark").textContent(), "palabra");
    // The same query held: no new search after the wait.
    await pagina.clock.runFor(1000);
    assert.equal((await buscadas(pagina)).length, 1);
    await captura(pagina, "buscar-documento");
    await pagina.locator(".resultado").nth(1).click();
    assert.deepEqual(await ruta(pagina), { vista: "leer", id: "d1", u: 4, f: "f2" });
    assert.equal(await pagina.locator(".resultado").nth(1).getAttribute("aria-current"), "true");
    await contexto.close();
});

test("search: a late answer of an earlier search never replaces the later one", async () => {
    const { contexto, pagina } = await montar(
        "buscar",
        { documento: "d1", titulo: "Libro" },
        {
            antes: () => {
                window.__retenidas = [];
                window.__falso.respuestas.buscar = (a) =>
                    a.p.consulta === "primera"
                        ? new Promise((r) => window.__retenidas.push(() => r({ aciertos: window.__aciertos(1, "primera"), modo: "lexica", avisos: [], ms: 1 })))
                        : { aciertos: window.__aciertos(2, "segunda"), modo: "lexica", avisos: [], ms: 2 };
            },
        },
    );
    await pagina.locator("#q").fill("primera");
    await pagina.locator("#q").press("Enter");
    await pagina.locator("#q").fill("segunda");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".resultado");
    await pagina.evaluate(() => window.__retenidas.forEach((f) => f()));
    await pagina.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await pagina.locator(".resultado").count(), 2);
    assert.equal(await pagina.locator(".susurro").textContent(), "2 resultados en 2 ms");
    assert.equal(await pagina.locator(".progreso").count(), 0);
    await contexto.close();
});

test("search: modes, the fallback notice, no hits, and a probe read literally", async () => {
    const { contexto, pagina } = await montar(
        "buscar",
        { documento: "d1", titulo: "Libro" },
        {
            reloj: true,
            antes: (sonda) => {
                window.__falso.respuestas.buscar = (a) => {
                    const q = a.p.consulta;
                    if (q === "nada") return { aciertos: [], modo: a.p.modo, avisos: [], ms: 1 };
                    if (q === "sonda") return { aciertos: window.__aciertos(1, `**${sonda}** sonda`), modo: "lexica", avisos: [], ms: 1 };
                    const lexica = a.p.modo === "hibrida";
                    return {
                        aciertos: window.__aciertos(2, "el río y los ríos"),
                        modo: lexica ? "lexica" : a.p.modo,
                        avisos: lexica ? [{ documento: "d1", motivo: "sin-vectores" }] : [],
                        ms: 4,
                    };
                };
            },
        },
    );
    await pagina.evaluate((s) => {
        const b = window.__falso.respuestas.buscar;
        window.__falso.respuestas.buscar = (a) => (a.p.consulta === "sonda" ? { aciertos: window.__aciertos(1, `**${s}** sonda`), modo: "lexica", avisos: [], ms: 1 } : b(a));
    }, SONDA);
    // A blank query only changes the mode.
    await pagina.getByRole("button", { name: "Híbrida", exact: true }).click();
    await pagina.getByRole("button", { name: "Semántica", exact: true }).click();
    assert.equal(await pagina.getByRole("button", { name: "Semántica", exact: true }).getAttribute("aria-pressed"), "true");
    // Semantic typing sends nothing until Enter.
    await pagina.locator("#q").fill("río");
    await pagina.clock.runFor(1000);
    assert.deepEqual(await buscadas(pagina), []);
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".resultado");
    assert.equal(await pagina.locator(".resultado mark").count(), 0);
    // Semantic to hybrid with a query searches at once; the answer fell back to lexical.
    await pagina.getByRole("button", { name: "Híbrida", exact: true }).click();
    await pagina.waitForFunction(() => document.querySelector(".susurro").textContent.includes("·"));
    assert.deepEqual(
        (await buscadas(pagina)).map((p) => p.modo),
        ["semantica", "hibrida"],
    );
    assert.equal(await pagina.locator(".susurro").textContent(), "2 resultados en 4 ms · Léxica");
    assert.equal(
        await pagina.locator(".aviso-busqueda").textContent(),
        "Este documento no tiene vectores: la búsqueda ha sido léxica. Puedes revectorizarlo.",
    );
    assert.equal(await pagina.locator(".resultado").first().locator("mark").count(), 2);
    await captura(pagina, "buscar-aviso");
    // No hits: the picture and the sentence.
    await pagina.getByRole("button", { name: "Léxica", exact: true }).click();
    await pagina.locator("#q").fill("nada");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".vacio");
    assert.equal(await pagina.locator(".vacio p").textContent(), "Nada coincide con «nada».");
    assert.equal(await pagina.locator(".vacio .lupa").count(), 1);
    // The probe reads literally; its only elements are the marks.
    await pagina.locator("#q").fill("sonda");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".resultado .fragmento");
    const fragmento = pagina.locator(".resultado .fragmento");
    assert.equal(await fragmento.textContent(), `${SONDA} sonda`);
    assert.deepEqual(await fragmento.evaluate((el) => Array.from(el.querySelectorAll("*"), (x) => x.tagName)), ["MARK"]);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await contexto.close();
});

test("search: a failure keeps the previous result; library scope names titles and counts notices", async () => {
    const { contexto, pagina } = await montar("buscar", { ambitoFijo: "biblioteca" }, {
        antes: () => {
            window.__falso.entradas.push(window.__entradaDe("/docs/a.qorv", { id: "d1", titulo: "Primer libro" }));
            window.__falso.respuestas.buscar = (a) => {
                if (a.p.consulta === "falla") return Promise.reject("La búsqueda ha fallado: <b>x</b>");
                return {
                    aciertos: window.__aciertos(2, "texto", { via: ["fts", "vector"] }),
                    modo: a.p.modo,
                    avisos: [
                        { documento: "d1", motivo: "sin-vectores" },
                        { documento: "d2", motivo: null },
                        { documento: "d3", motivo: "sin-vectores" },
                    ],
                    ms: 9,
                };
            };
        },
    });
    assert.equal(await pagina.locator("h2").textContent(), "Buscar en toda la biblioteca");
    await pagina.getByRole("button", { name: "Híbrida", exact: true }).click();
    await pagina.locator("#q").fill("texto");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".resultado");
    assert.deepEqual(await buscadas(pagina), [{ ambito: "biblioteca", consulta: "texto", modo: "hibrida", limite: 60, lengua: "es" }]);
    assert.equal(await pagina.locator(".resultado .doc").first().textContent(), " · Primer libro");
    assert.deepEqual(await pagina.locator(".resultado").first().locator(".via").allTextContents(), ["Léxica", "Semántica"]);
    assert.equal(await pagina.locator(".aviso-busqueda").textContent(), "En 2 documentos la búsqueda ha sido léxica (sin vectores compatibles).");
    assert.equal(await pagina.getByRole("button", { name: "Este documento" }).count(), 0);
    await pagina.locator("#q").fill("falla");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector("[role=alert]");
    assert.equal(await pagina.locator("[role=alert]").textContent(), "La búsqueda ha fallado: <b>x</b>");
    assert.equal(await pagina.locator(".resultado").count(), 2);
    await contexto.close();
});

// Answers of the ask pipeline in the stand-in: hits, a streamed answer quoting the first passage, a judge.
function preparaPreguntar(sonda) {
    const pasaje = `El río nace en la sierra. ${sonda} cruza la meseta central hacia el oeste.`;
    window.__retener = {};
    const retenible = (orden, valor) => () =>
        window.__retener[orden] ? new Promise((r) => (window.__retener[orden] = () => r(valor()))) : valor();
    window.__falso.respuestas.modelos = [
        { id: "gemma-4", nombre: "Gemma 4 E2B", tipo: "generate", bytes: 1234567890, descargado: false, recomendado: true },
    ];
    window.__falso.respuestas.estado_clave = "ninguna";
    window.__falso.respuestas.buscar = (a) =>
        retenible("buscar", () => ({
            aciertos: a.p.consulta === "nada" ? [] : window.__aciertos(2, pasaje),
            modo: "hibrida",
            avisos: [],
            ms: 3,
        }))();
    window.__falso.respuestas.generar = (a) => {
        const bruto = JSON.stringify({
            respuesta: [
                { afirmacion: `Nace ${sonda}`, pasaje: "P1", cita_literal: `${sonda} cruza la meseta central` },
                { afirmacion: "Inventada", pasaje: "P2", cita_literal: "Algo que no aparece en el pasaje" },
                { afirmacion: "Sin pasaje", pasaje: "P9", cita_literal: "El río nace en la sierra" },
            ],
        });
        window.__bruto = bruto;
        const enviar = window.__falso.canales[Number(String(a.canal).split(":")[1])];
        for (let i = 0; i < bruto.length; i += 12) enviar(bruto.slice(i, i + 12));
        return bruto;
    };
    window.__falso.respuestas.juzgar = () => retenible("juzgar", () => ({ supported: 1.0, label: "APOYO_DIRECTO" }))();
}

const llamadas = (pagina, orden) => pagina.evaluate((o) => window.__falso.llamadas.filter((l) => l[0] === o).map((l) => l[1]), orden);

test("ask: phases, an accepted claim with its quotation and support, discarded claims, the probe literal", async () => {
    const { contexto, pagina } = await montar(
        "preguntar",
        { id: "d1", resumen: { document: { language: "es" } } },
        { capacidades: { pruebas: true, iaLocal: true }, antes: `(${preparaPreguntar})(${JSON.stringify(SONDA)})` },
    );
    await pagina.locator(".casilla", { hasText: "Modelo de pruebas (falso)" }).locator("input").check();
    await pagina.evaluate(() => {
        window.__retener.buscar = true;
        window.__retener.juzgar = true;
    });
    await pagina.locator("#pregunta").fill("¿Por dónde cruza?");
    await pagina.locator("#pregunta").press("Control+Enter");
    await pagina.waitForSelector("[role=status] .mono");
    assert.equal(await pagina.locator("[role=status] .mono").textContent(), "Buscando pasajes y redactando…");
    assert.equal(await pagina.getByRole("button", { name: "Preguntar", exact: true }).isDisabled(), true);
    await pagina.evaluate(() => window.__retener.buscar());
    await pagina.waitForFunction(() => document.querySelector("[role=status] .mono")?.textContent.startsWith("Comprobando"));
    const estado = await pagina.locator("[role=status] .mono").textContent();
    assert.match(estado, /^Comprobando cada afirmación… · [1-9]\d*$/);
    await pagina.evaluate(() => window.__retener.juzgar());
    await pagina.waitForSelector(".afirmacion");
    const af = pagina.locator(".afirmacion");
    assert.equal(await af.count(), 1);
    assert.equal(await af.locator("p").first().textContent(), `Nace ${SONDA}`);
    assert.equal(await af.locator("blockquote").textContent(), `«${SONDA} cruza la meseta central»`);
    assert.equal(await af.locator(".mono.rojo").textContent(), "(Autora, 2020, p. 3)");
    assert.equal(await af.locator(".mono.apagado").textContent(), "respaldo 100 %");
    assert.equal(await af.locator(".medidor").getAttribute("title"), "respaldo 100 %");
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    assert.equal(await pagina.locator(".descartadas summary").textContent(), "2 afirmaciones descartadas por falta de respaldo");
    assert.deepEqual(await pagina.locator(".descartadas .sello").allTextContents(), ["cita-inventada", "sin-pasaje"]);
    assert.equal(await pagina.locator("[data-bruto]").getAttribute("data-bruto"), await pagina.evaluate(() => window.__bruto));
    assert.equal(await pagina.locator("[data-bruto] *").count(), 0);
    assert.equal((await llamadas(pagina, "juzgar")).length, 1);
    await captura(pagina, "preguntar-respuesta");
    await af.getByRole("button", { name: "Ir al pasaje" }).click();
    assert.deepEqual(await pagina.evaluate(() => window.__eventos.at(-1)), ["ir", 3, "f1"]);
    await contexto.close();
});

test("ask: no hit, a missing key and a model not downloaded", async () => {
    const { contexto, pagina } = await montar(
        "preguntar",
        { id: "d1", resumen: { document: { language: "es" } } },
        { capacidades: { pruebas: true, iaLocal: true }, antes: `(${preparaPreguntar})("x")` },
    );
    // The local engine without its model: the hint and the download button with name and size.
    const local = pagina.locator(".casilla", { hasText: "Gemma 4, en este equipo" });
    await pagina.waitForFunction(() => document.body.textContent.includes("sin descargar"));
    assert.equal(await local.textContent(), " Gemma 4, en este equipo · sin descargar");
    const descargar = pagina.getByRole("button", { name: /Gemma 4 E2B · Descargar/ });
    assert.equal(await descargar.textContent(), "Gemma 4 E2B · Descargar (1,2 GB)");
    assert.equal(await pagina.getByRole("button", { name: "Preguntar", exact: true }).isDisabled(), true);
    await pagina.evaluate(() => {
        window.__falso.respuestas.descargar_modelo = (a) =>
            new Promise((r) => {
                window.__falso.canales[Number(String(a.canal).split(":")[1])]({ fase: "descarga", hecho: 617283945, total: 1234567890 });
                window.__terminar = () => {
                    window.__falso.respuestas.modelos = [{ ...window.__falso.respuestas.modelos[0], descargado: true }];
                    r(null);
                };
            });
    });
    await descargar.click();
    await pagina.waitForFunction(() => document.body.textContent.includes("Descargando… 50 %"));
    await pagina.evaluate(() => window.__terminar());
    await pagina.waitForFunction(() => !document.body.textContent.includes("sin descargar"));
    assert.equal(await pagina.getByRole("button", { name: "Preguntar", exact: true }).isDisabled(), true);
    await pagina.locator("#pregunta").fill("nada");
    assert.equal(await pagina.getByRole("button", { name: "Preguntar", exact: true }).isDisabled(), false);
    assert.equal((await llamadas(pagina, "generar")).length, 0);
    // Gemini without a key: the way to the settings.
    await pagina.locator(".casilla", { hasText: "Gemini, con tu clave" }).locator("input").check();
    assert.equal(await pagina.locator(".casilla", { hasText: "Gemini" }).textContent(), " Gemini, con tu clave · Sin clave.");
    await pagina.getByRole("button", { name: "Primero guarda tu clave de Gemini en Ajustes." }).click();
    assert.deepEqual(await ruta(pagina), { vista: "ajustes" });
    // No hit: the sentence, no passages, neither drafting nor judging.
    await pagina.locator(".casilla", { hasText: "Modelo de pruebas" }).locator("input").check();
    await pagina.getByRole("button", { name: "Preguntar", exact: true }).click();
    await pagina.waitForSelector(".sin-respuesta");
    assert.equal(await pagina.locator(".sin-respuesta").textContent(), "El documento no contiene nada que responda a eso con respaldo suficiente.");
    assert.equal(await pagina.locator(".pasajes summary").textContent(), "Pasajes consultados (0)");
    assert.equal(await pagina.locator("[data-bruto]").count(), 0);
    assert.equal((await llamadas(pagina, "generar")).length + (await llamadas(pagina, "juzgar")).length, 0);
    await contexto.close();
});

// A silent WAV of `segundos` (8 kHz, 8 bits, one channel).
function wav(segundos) {
    const datos = 8000 * segundos;
    const b = Buffer.alloc(44 + datos, 0x80);
    b.write("RIFF", 0);
    b.writeUInt32LE(36 + datos, 4);
    b.write("WAVEfmt ", 8);
    b.writeUInt32LE(16, 16);
    b.writeUInt16LE(1, 20);
    b.writeUInt16LE(1, 22);
    b.writeUInt32LE(8000, 24);
    b.writeUInt32LE(8000, 28);
    b.writeUInt16LE(1, 32);
    b.writeUInt16LE(8, 34);
    b.write("data", 36);
    b.writeUInt32LE(datos, 40);
    return b;
}
const AUDIO = wav(120);

// The summary and records of a 120-second recording: twelve turns of ten seconds with word timings in
// centiseconds, two speakers, "Madrid," in the fourth turn and a fragment per turn (the fourth at 30 s).
function grabacion({ tipo = "audio", ref = "audio/a.wav", duracion = 120 } = {}) {
    const unidades = Array.from({ length: 12 }, (_, i) => {
        const text = i === 3 ? "Llegamos a Madrid, por fin" : `turno ${i + 1} con palabras`;
        const n = text.split(" ").length;
        return {
            id: `u${i + 1}`,
            ord: i + 1,
            text,
            t0: i * 10,
            t1: (i + 1) * 10,
            anchor: { type: "time", t0: i * 10, speaker: i % 2 ? "Ana" : "Luis" },
            words: { t0: i * 10, cs: Array.from({ length: n }, (_, k) => [k * 100, 90]).flat() },
        };
    });
    const fragmentos = unidades.map((u, i) => ({ id: `f${i + 1}`, unit: u.id, anchor: { type: "time", t0: u.t0 } }));
    const resumen = {
        document: { kind: tipo, duration: duracion, unit_count: 12, language: "es" },
        folios: Array(12).fill(null),
        medio: ref === null ? null : { ref, mime: "audio/wav" },
    };
    return { unidades, fragmentos, resumen };
}

// A page with the media view over the stand-in: the records answered, media requests served with ranges,
// and every request to another host recorded.
async function montarMedio(props, opciones = {}, datos = grabacion(opciones)) {
    const pedidos = [];
    const r = await montar("medio", { id: "d1", resumen: datos.resumen, consulta: "", ...props }, {
        oscuro: opciones.oscuro,
        alto: opciones.alto,
        antes: `window.__falso.respuestas.unidades = ${JSON.stringify(datos.unidades)};
                window.__falso.respuestas.fragmentos = ${JSON.stringify(datos.fragmentos)};
                window.__reproducir = 0;
                const play = HTMLMediaElement.prototype.play;
                HTMLMediaElement.prototype.play = function () { window.__reproducir++; return play.call(this); };`,
        conPagina: async (pagina) => {
            pagina.on("request", (p) => pedidos.push(p.url()));
            await pagina.route("http://127.0.0.1:1/**", (ruta) => {
                const rango = /bytes=(\d+)-(\d*)/.exec(ruta.request().headers().range || "");
                if (!rango) return ruta.fulfill({ status: 200, contentType: "audio/wav", headers: { "Accept-Ranges": "bytes" }, body: AUDIO });
                const desde = Number(rango[1]);
                const hasta = rango[2] ? Math.min(Number(rango[2]), AUDIO.length - 1) : AUDIO.length - 1;
                return ruta.fulfill({
                    status: 206,
                    contentType: "audio/wav",
                    headers: { "Accept-Ranges": "bytes", "Content-Range": `bytes ${desde}-${hasta}/${AUDIO.length}` },
                    body: AUDIO.subarray(desde, hasta + 1),
                });
            });
        },
    });
    return { ...r, pedidos };
}

const clase = (l) => l.evaluate((el) => el.className);
const reloj = (pagina) => pagina.locator(".reloj").textContent();

test("media: transcript in one call, timed words, seeking by word and by track, follow-along marks", async () => {
    const { contexto, pagina } = await montarMedio({ consulta: "madrid" });
    await pagina.waitForSelector(".transcripcion article .turno");
    assert.deepEqual(await llamadas(pagina, "unidades"), [{ id: "d1", desde: 1, hasta: 12 }]);
    assert.deepEqual(await llamadas(pagina, "fragmentos"), [{ id: "d1", unidad: null }]);
    assert.equal(await pagina.locator(".turno").count(), 12);
    assert.equal(await pagina.locator("section.medio").getAttribute("aria-label"), "Audio");
    assert.deepEqual((await pagina.locator(".hablante").allTextContents()).slice(0, 2), ["Luis", "Ana"]);
    assert.equal(await pagina.locator(".turno").nth(3).locator(".tiempo").getAttribute("aria-label"), "Ir a 0:30");
    assert.deepEqual(await pagina.locator("mark").allTextContents(), ["Madrid,"]);
    assert.equal(await pagina.locator(".marca-unidad").count(), 12);
    assert.equal(await pagina.locator(".citar-pasaje").count(), 12);
    await pagina.locator(".turno").nth(2).locator(".citar-pasaje").click();
    assert.deepEqual((await pagina.evaluate(() => window.__eventos.at(-1))).slice(0, 2), ["citar", { id: "f3", unit: "u3", anchor: { type: "time", t0: 20 } }]);
    // The metadata gives the element's duration.
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    // A word seeks to its start and plays.
    await pagina.locator(".turno").nth(3).locator(".palabra").nth(2).click();
    await pagina.waitForFunction(() => Math.abs(document.querySelector("audio").currentTime - 32) < 0.3);
    assert.ok((await pagina.evaluate(() => window.__reproducir)) >= 1);
    await pagina.evaluate(() => document.querySelector("audio").pause());
    // The track seeks without playing; the active turn's words follow T.
    const antes = await pagina.evaluate(() => window.__reproducir);
    await pagina.locator(".pista input").evaluate((el) => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "51.5");
        el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await pagina.waitForFunction(() => document.querySelector(".turno.activo")?.dataset.ord === "5");
    assert.equal(await pagina.evaluate(() => window.__reproducir), antes);
    const palabras = pagina.locator(".turno.activo .palabra");
    assert.deepEqual(
        await palabras.evaluateAll((l) => l.map((el) => el.className)),
        ["palabra dicha", "palabra ahora", "palabra", "palabra"],
    );
    assert.equal(await pagina.locator(".palabra.ahora").count(), 1);
    assert.equal(await reloj(pagina), "0:51 / 2:00");
    assert.equal(await pagina.locator(".pista input").getAttribute("aria-label"), "Posición 0:51 de 2:00");
    await captura(pagina, "medio-claro");
    await contexto.close();
});

test("media: the start from the route's second or from its fragment", async () => {
    let { contexto, pagina } = await montarMedio({ tInicial: 95 });
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    await pagina.waitForFunction(() => Math.abs(document.querySelector("audio").currentTime - 95) < 0.3);
    assert.equal(await pagina.evaluate(() => document.querySelector("audio").paused), true);
    assert.equal(await pagina.evaluate(() => window.__reproducir), 0);
    assert.equal(await reloj(pagina), "1:35 / 2:00");
    assert.equal(await pagina.locator(".turno.activo").getAttribute("data-ord"), "9");
    await contexto.close();

    // A low window, so that the fourth turn can reach the centre of the transcript.
    ({ contexto, pagina } = await montarMedio({ destacado: "f4" }, { alto: 420 }));
    await pagina.waitForSelector(".turno.destacado");
    assert.equal(await pagina.locator(".turno.destacado").getAttribute("data-fragmento"), "f4");
    await pagina.waitForFunction(() => document.querySelector(".reloj").textContent.startsWith("0:30"));
    // Centred (the active turn, the same one, may still be scrolling there smoothly).
    await pagina.waitForFunction(() => {
        const a = document.querySelector(".transcripcion").getBoundingClientRect();
        const t = document.querySelector(".turno.destacado").getBoundingClientRect();
        return Math.abs(t.top + t.height / 2 - (a.top + a.height / 2)) < 40;
    });
    await contexto.close();
});

test("media: remote media waits for consent; no duration; the video section; the dark band", async () => {
    let { contexto, pagina, pedidos } = await montarMedio({}, { ref: "https://example.invalid/a.ogg", duracion: null });
    await pagina.waitForSelector(".turno");
    assert.equal(await pagina.locator("audio").count(), 0);
    assert.equal(await pagina.locator(".medio .susurro").first().textContent(), "El medio está en example.invalid. Por privacidad no se carga solo. Cargar desde example.invalid");
    assert.equal(await pagina.locator(".hecho").evaluate((el) => el.style.width), "0%");
    assert.equal(await pagina.locator(".marca-unidad").count(), 0);
    assert.equal(await pagina.locator(".pista input").getAttribute("max"), "1");
    assert.equal(await pagina.locator(".pista input").getAttribute("min"), "0");
    assert.equal(await pagina.getByRole("button", { name: "Reproducir" }).isDisabled(), true);
    // Without media the transcript still moves T.
    await pagina.locator(".turno").nth(2).locator(".tiempo").click();
    assert.equal(await reloj(pagina), "0:20 / 0:00");
    assert.ok(!pedidos.some((u) => u.includes("example.invalid")));
    await pagina.getByRole("button", { name: "Cargar desde example.invalid" }).click();
    await pagina.waitForSelector("audio", { state: "attached" });
    assert.equal(await pagina.locator("audio").getAttribute("src"), "https://example.invalid/a.ogg");
    await contexto.close();

    ({ contexto, pagina } = await montarMedio({}, { ref: "http://example.invalid/a.ogg" }));
    await pagina.getByRole("button", { name: "Cargar desde example.invalid" }).click();
    assert.equal(await pagina.locator("audio").getAttribute("src"), "https://example.invalid/a.ogg");
    await contexto.close();

    ({ contexto, pagina } = await montarMedio({}, { ref: null }));
    await pagina.waitForSelector(".turno");
    assert.equal(await pagina.locator(".medio .susurro").textContent(), "Este QORV no incluye el medio; solo su transcripción.");
    await contexto.close();

    ({ contexto, pagina } = await montarMedio({}, { tipo: "video", oscuro: true }));
    await pagina.waitForSelector("video", { state: "attached" });
    assert.equal(await pagina.locator("section.medio").getAttribute("aria-label"), "Vídeo");
    await captura(pagina, "medio-oscuro");
    await contexto.close();
});
