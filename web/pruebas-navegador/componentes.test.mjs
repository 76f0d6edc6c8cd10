// The shared components on a test page: the dialog, the progress bar, the icons.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, dosCuadros, entorno } from "./comun.mjs";

const e = entorno(before, after);

test("Dialogo: Escape, backdrop and inside clicks, shown again while kept open, width", async () => {
    const pagina = await e.navegador.newPage({ viewport: { width: 1320, height: 860 } });
    await pagina.goto(e.base + "pruebas/componentes.html");
    const dialogo = pagina.locator("dialog");
    const cierres = async () => Number(await pagina.locator("#cierres").textContent());

    await pagina.click("#abrir");
    await pagina.waitForFunction(() => document.querySelector("dialog").open);
    assert.equal(await dialogo.evaluate((d) => d.getBoundingClientRect().width), 640);
    await pagina.click("#dentro");
    await dosCuadros(pagina);
    assert.equal(await cierres(), 0);
    await pagina.keyboard.press("Escape");
    await pagina.waitForFunction(() => !document.querySelector("dialog").open);
    const trasEscape = await cierres();
    assert.ok(trasEscape >= 1);
    assert.equal(await pagina.locator("#dentro").count(), 0);

    await pagina.click("#abrir");
    await pagina.waitForFunction(() => document.querySelector("dialog").open);
    await pagina.mouse.click(5, 5);
    await pagina.waitForFunction(() => !document.querySelector("dialog").open);
    assert.ok((await cierres()) > trasEscape);

    await pagina.evaluate(() => window.__componentes.mantener());
    const antes = await cierres();
    await pagina.click("#abrir");
    await pagina.waitForFunction(() => document.querySelector("dialog").open);
    await captura(pagina, "componentes-dialogo");
    // Closed by Escape, reported, and shown again: the report counted, then the dialog open once more.
    await pagina.keyboard.press("Escape");
    await pagina
        .waitForFunction((a) => Number(document.querySelector("#cierres").textContent) > a, antes)
        .catch(() => assert.fail("Escape on a dialog kept open was not reported to its owner"));
    await pagina
        .waitForFunction(() => document.querySelector("dialog").open)
        .catch(() => assert.fail("the dialog kept open was not shown again after Escape"));

    await pagina.setViewportSize({ width: 500, height: 700 });
    assert.equal(await dialogo.evaluate((d) => d.getBoundingClientRect().width), 468);
    await pagina.close();
});

test("BarraProgreso and icons", async () => {
    const pagina = await e.navegador.newPage();
    await pagina.goto(e.base + "pruebas/componentes.html");
    const llena = pagina.locator("#barra-llena [role=progressbar]");
    assert.equal(await llena.getAttribute("aria-valuenow"), "100");
    assert.equal(await llena.getAttribute("class"), "progreso");
    assert.equal(await llena.evaluate((b) => b.firstElementChild.style.width), "100%");
    const ind = pagina.locator("#barra-indeterminada [role=progressbar]");
    assert.equal(await ind.getAttribute("aria-valuenow"), null);
    assert.equal(await ind.getAttribute("class"), "progreso indeterminado");
    const icono = await pagina.locator("#icono svg").evaluate((s) => ({
        caja: s.getAttribute("viewBox"),
        trazo: s.getAttribute("stroke-width"),
        oculto: s.getAttribute("aria-hidden"),
        foco: s.getAttribute("focusable"),
        relleno: s.getAttribute("fill"),
    }));
    assert.deepEqual(icono, { caja: "0 0 24 24", trazo: "1.6", oculto: "true", foco: "false", relleno: "none" });
    assert.equal(await pagina.locator("#manicula svg").getAttribute("viewBox"), "0 0 40 24");
    await pagina.close();
});
