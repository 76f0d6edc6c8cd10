// The search panel, the ask panel and the audio and video view in Chromium over the stand-in bridge:
// what starts a search and which answer lands, modes, notices, hits and their routes, the library scope;
// the question pipeline's phases, claims and engines; the transcript, its timed words and the track.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";

const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';
const e = entorno(before, after);

// A page showing one view (`ver`) with `props`; the page clock is installed first when asked.
async function montar(ver, props = {}, { capacidades = {}, reloj = false, antes = null, oscuro = false } = {}) {
    const contexto = await e.navegador.newContext({
        viewport: { width: 1100, height: 760 },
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
