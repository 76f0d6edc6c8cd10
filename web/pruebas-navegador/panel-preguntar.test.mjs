// The ask panel in Chromium over the stand-in bridge: the pipeline's phases, accepted and discarded
// claims, the probe read literally, the engines and the model download.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";
import { llamadas, montar, ruta, SONDA } from "./paneles-comun.mjs";

const e = entorno(before, after);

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


test("ask: phases, an accepted claim with its quotation and support, discarded claims, the probe literal", async () => {
    const { contexto, pagina } = await montar(e, 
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
    const { contexto, pagina } = await montar(e, 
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
