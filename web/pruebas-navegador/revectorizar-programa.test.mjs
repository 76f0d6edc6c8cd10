// The re-vectorisation dialog against the program: the test engine at 256 into a new copy, held busy by a
// routed delay (Escape and the backdrop leave it open), then done and the new entry opened at the same unit,
// where a semantic search finds by vector and marks nothing; the same-file warning; opened from the sheet's
// button too; a document without fragments starts at 0 of 0 with an indeterminate bar.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, dosCuadros, entornoPrograma, retener } from "./comun.mjs";

const e = entornoPrograma(before, after);

// A new page with a copy of the fixture `nombre` imported and read at unit `u`; the routed `revectorizar`
// held until released; the export menu's "Revectorizar" chosen. Resolves to {pagina, id, retenida, dialogo}.
async function abrirDialogo(nombre, u) {
    const p = e.programa;
    const { pagina } = await abrirPrograma(e.navegador, p);
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [p.copia(nombre)]);
    assert.ok(fila.ok, JSON.stringify(fila));
    await pagina.evaluate(([i, n]) => (location.hash = `#/leer/${i}/${n}`), [fila.entrada.id, u]);
    await pagina.waitForSelector(".hoja article");
    const retenida = await retener(pagina, p, "revectorizar");
    await pagina.getByRole("button", { name: "Exportar" }).click();
    await pagina.getByRole("menuitem", { name: "Revectorizar" }).click();
    const dialogo = pagina.locator("dialog[open]");
    await dialogo.waitFor();
    return { pagina, id: fila.entrada.id, retenida, dialogo };
}

test("re-vectorise with the test engine into a new copy, not closable while busy", async () => {
    const { pagina, id, retenida, dialogo } = await abrirDialogo("libro.qorv", 2);
    await dialogo.locator("label.casilla", { hasText: "En el mismo fichero" }).click();
    assert.ok(await dialogo.getByText("Se reescribirá el fichero. Las anotaciones no se pierden.").isVisible());
    await dialogo.locator("label.casilla", { hasText: "En una copia nueva" }).click();
    await dialogo.locator("label.casilla", { hasText: "pruebas" }).click();
    await dialogo.getByRole("radio", { name: "256" }).click();
    await dialogo.getByRole("button", { name: "Empezar" }).click();
    await dialogo.getByText("Vectorizando 0 de 3 fragmentos…").waitFor();
    assert.ok(await dialogo.getByRole("button", { name: "Cancelar" }).isDisabled());
    await captura(pagina, "revectorizar-ocupado");

    // Busy: Escape, the backdrop and the close button leave it open.
    await pagina.keyboard.press("Escape");
    await pagina.mouse.click(4, 4);
    await dialogo.getByRole("button", { name: "Cerrar" }).click();
    await dosCuadros(pagina);
    assert.equal(await pagina.locator("dialog[open]").count(), 1);
    assert.ok(await dialogo.locator('[role="progressbar"]').isVisible());

    // Released: the notice, the dialog closed, the new entry open at the same unit.
    retenida.soltar();
    await pagina.getByText(/^Listo: /).waitFor();
    await pagina.waitForSelector("dialog[open]", { state: "detached" });
    await pagina.waitForFunction((viejo) => /#\/leer\/[^/]+\/2$/.test(location.hash) && !location.hash.includes(viejo), id);
    assert.equal(retenida.llamadas, 1);
    const o = JSON.parse(retenida.cuerpos[0].toString()).o;
    assert.deepEqual([o.motor, o.dims, o.destino], ["prueba", 256, "copia"]);

    // A semantic search of the new entry finds by vector, and marks nothing in the panel or the text.
    await pagina.getByRole("button", { name: "Buscar", exact: true }).click();
    const panel = pagina.locator(".panel", { has: pagina.locator("#q") });
    await panel.getByRole("button", { name: "Semántica", exact: true }).click();
    await pagina.locator("#q").fill("río");
    await pagina.locator("#q").press("Enter");
    await panel.locator(".resultado").first().waitFor();
    const vias = await panel.locator(".resultado .via").allTextContents();
    assert.ok(vias.length > 0 && vias.every((v) => v === "Semántica"), JSON.stringify(vias));
    assert.equal(await panel.locator(".resultado mark").count(), 0);
    // The sheet shown, and two frames after it: a highlight would be drawn by then.
    await panel.locator(".resultado").first().click();
    await pagina.waitForSelector(".hoja");
    await dosCuadros(pagina);
    assert.equal(await pagina.locator(".hoja mark").count(), 0);
    await captura(pagina, "revectorizar-semantica");

    // The sheet's button opens the dialog too.
    await pagina.getByRole("button", { name: "Cerrar", exact: true }).first().click();
    await pagina.keyboard.press("f");
    await pagina.locator(".panel-documento").getByRole("button", { name: "Revectorizar" }).click();
    await pagina.locator("dialog[open]").waitFor();
});

test("a document without fragments starts at 0 of 0 with an indeterminate bar", async () => {
    const { retenida, dialogo } = await abrirDialogo("sin-figuras.qorv", 1);
    await dialogo.locator("label.casilla", { hasText: "pruebas" }).click();
    await dialogo.getByRole("button", { name: "Empezar" }).click();
    await dialogo.getByText("Vectorizando 0 de 0 fragmentos…").waitFor();
    const barra = dialogo.locator('[role="progressbar"]');
    assert.equal(await barra.getAttribute("aria-valuenow"), null);
    assert.match(await barra.getAttribute("class"), /indeterminado/);
    retenida.fallar("sin fragmentos");
    await dialogo.getByRole("alert").filter({ hasText: "sin fragmentos" }).waitFor();
    assert.equal(await dialogo.locator('[role="progressbar"]').count(), 0);
});
