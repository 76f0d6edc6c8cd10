// The ask panel against the program itself with its test engine (the core's search, drafting and judging):
// the phases held by routed delays, an accepted claim with its quotation, citation and support, the way to
// its passage, the probe read literally, a question without passages, and the engines not ready.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entornoPrograma } from "./comun.mjs";
import { abrir, enviadas, hash, hasta, importar, ir, retrasar, SONDA } from "./paneles-comun.mjs";

const e = entornoPrograma(before, after);
const estado = (pagina) => pagina.locator("[role=status] .mono").textContent();

// The reader of `entrada` with the ask panel open and the test engine chosen.
async function preguntarEn(pagina, entrada) {
    await ir(pagina, `#/leer/${entrada.id}`);
    await pagina.waitForSelector(".hoja article");
    await pagina.locator('button.icono[aria-label="Preguntar"]').click();
    await pagina.waitForSelector("#pregunta");
    await pagina.locator(".casilla", { hasText: "Modelo de pruebas (falso)" }).locator("input").check();
}

test("questions: phases, an accepted claim with quotation, citation and support, its passage, the probe literal", async () => {
    const { contexto, pagina, ordenes } = await abrir(e);
    const [libro, sonda] = await importar(e, pagina, ["buscar-libro.qorv", "buscar-sonda.qorv"]);
    await preguntarEn(pagina, libro);
    const busqueda = await retrasar(pagina, e.programa, "buscar");
    const juicio = await retrasar(pagina, e.programa, "juzgar");
    await pagina.locator("#pregunta").fill("palabra");
    await pagina.locator("#pregunta").press("Control+Enter");
    await pagina.waitForSelector("[role=status] .mono");
    assert.equal(await estado(pagina), "Buscando pasajes y redactando…");
    assert.equal(await pagina.getByRole("button", { name: "Preguntar", exact: true }).last().isDisabled(), true);
    busqueda.soltar();
    await hasta(pagina, () => document.querySelector("[role=status] .mono")?.textContent.startsWith("Comprobando"));
    assert.match(await estado(pagina), /^Comprobando cada afirmación… · [1-9]\d*$/);
    assert.deepEqual(
        enviadas(ordenes, "buscar").map((d) => [d.p.consulta, d.p.modo, d.p.limite]),
        [["palabra", "hibrida", 8]],
    );
    juicio.soltar();
    await pagina.waitForSelector(".afirmacion");
    const af = pagina.locator(".afirmacion");
    assert.equal(await af.count(), 1);
    const afirmacion = await af.locator("p").first().textContent();
    assert.match(afirmacion, /^Página \d con una palabra del río\.$/);
    assert.equal(await af.locator("blockquote").textContent(), `«${afirmacion}»`);
    assert.match(await af.locator(".mono.rojo").textContent(), /^\(Libro de la búsqueda, s\. f\., p\. \d\)$/);
    assert.equal(await af.locator(".mono.apagado").textContent(), "respaldo 100 %");
    assert.equal(await af.locator(".medidor").getAttribute("title"), "respaldo 100 %");
    assert.equal(enviadas(ordenes, "juzgar").length, 1);
    assert.equal(JSON.parse(await pagina.locator("[data-bruto]").getAttribute("data-bruto")).respuesta[0].cita_literal, afirmacion);
    await captura(pagina, "preguntar-respuesta");
    // The way to the passage: its unit, the fragment highlighted.
    const unidad = afirmacion.match(/\d/)[0];
    await af.getByRole("button", { name: "Ir al pasaje" }).click();
    await hasta(pagina, (u) => decodeURIComponent(location.hash).startsWith(u), `#/leer/${libro.id}/${unidad}?f=`);
    await pagina.waitForSelector(".pasaje.destacado");

    // The probe document: the claim, quotation, passages and raw answer hold the probe as text.
    await pagina.unrouteAll();
    await preguntarEn(pagina, sonda);
    await pagina.locator("#pregunta").fill("sonda");
    await pagina.getByRole("button", { name: "Preguntar", exact: true }).last().click();
    await pagina.waitForSelector(".afirmacion");
    assert.equal(await pagina.locator(".afirmacion p").first().textContent(), 'La sonda <img src=x onerror="window.');
    assert.ok((await pagina.locator(".pasajes .fragmento").first().textContent()).includes(SONDA));
    const bruto = await pagina.locator("[data-bruto]").getAttribute("data-bruto");
    assert.ok(bruto.includes('<img src=x onerror=\\"window.'), bruto);
    assert.equal(await pagina.locator("[data-bruto] *").count(), 0);
    assert.equal(await pagina.locator(".panel-preguntar img").count(), 0);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await contexto.close();
});

test("questions: no passage sends no drafting or judging; Gemini without a key; the local model not downloaded", async () => {
    const { contexto, pagina, ordenes } = await abrir(e);
    // The copy without vectors: a question no passage matches by its words.
    const [sin] = await importar(e, pagina, ["buscar-sin-vectores.qorv"]);
    await preguntarEn(pagina, sin);
    await pagina.locator("#pregunta").fill("zzzz");
    await pagina.getByRole("button", { name: "Preguntar", exact: true }).last().click();
    await pagina.waitForSelector(".sin-respuesta");
    assert.equal(await pagina.locator(".sin-respuesta").textContent(), "El documento no contiene nada que responda a eso con respaldo suficiente.");
    assert.equal(await pagina.locator(".pasajes summary").textContent(), "Pasajes consultados (0)");
    assert.equal(enviadas(ordenes, "buscar").length, 1);
    assert.equal(enviadas(ordenes, "generar").length + enviadas(ordenes, "juzgar").length, 0);
    // The local engine without its model: the hint, and the download button with the model's name and size.
    const local = pagina.locator(".casilla", { hasText: "Gemma 4, en este equipo" });
    await local.locator("input").check();
    assert.match(await local.textContent(), /^ Gemma 4, en este equipo · sin descargar$/);
    assert.match(await pagina.locator(".panel-preguntar form button", { hasText: "Descargar" }).textContent(), /^.+ · Descargar \([\d,]+ [KMG]B\)$/);
    assert.equal(await pagina.getByRole("button", { name: "Preguntar", exact: true }).last().isDisabled(), true);
    // Pressed, it says at once that the download is on and its bar sweeps, before the core sends anything; the
    // core's failure then comes as the panel's error and the button is back.
    const descarga = await retrasar(pagina, e.programa, "descargar_modelo");
    await pagina.locator(".panel-preguntar form button", { hasText: "Descargar" }).click();
    const boton = pagina.locator(".panel-preguntar form button[aria-busy=true]");
    assert.match(await boton.textContent(), /^.+ · Descargando… 0 %$/);
    assert.equal(await boton.isDisabled(), true);
    assert.equal(await pagina.locator(".panel-preguntar .progreso.indeterminado").count(), 1);
    descarga.fallar("sin red");
    await pagina.locator(".panel-preguntar [role=alert]", { hasText: "sin red" }).waitFor();
    assert.equal(await pagina.locator(".panel-preguntar .progreso").count(), 0);
    // Gemini without a key: the way to the settings.
    await pagina.locator(".casilla", { hasText: "Gemini, con tu clave" }).locator("input").check();
    assert.equal(await pagina.locator(".casilla", { hasText: "Gemini" }).textContent(), " Gemini, con tu clave · Sin clave.");
    await pagina.getByRole("button", { name: "Primero guarda tu clave de Gemini en Ajustes." }).click();
    await hasta(pagina, () => location.hash.startsWith("#/ajustes"));
    assert.match(await hash(pagina), /^#\/ajustes/);
    await contexto.close();
});
