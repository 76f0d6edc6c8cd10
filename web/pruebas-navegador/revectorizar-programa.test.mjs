// The re-vectorisation dialog against the program: the test engine at 256 into a new copy, held busy by a
// routed delay (Escape and the backdrop leave it open), then done and the new entry opened at the same unit;
// the same-file warning; opened from the sheet's button too.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, entornoPrograma, retener } from "./comun.mjs";

const e = entornoPrograma(before, after);

test("re-vectorise with the test engine into a new copy, not closable while busy", async () => {
    const p = e.programa;
    const { pagina } = await abrirPrograma(e.navegador, p);
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [p.copia("libro.qorv")]);
    assert.ok(fila.ok, JSON.stringify(fila));
    const id = fila.entrada.id;
    await pagina.evaluate((i) => (location.hash = `#/leer/${i}/2`), id);
    await pagina.waitForSelector(".hoja article");

    const retenida = await retener(pagina, p, "revectorizar");
    await pagina.getByRole("button", { name: "Exportar" }).click();
    await pagina.getByRole("menuitem", { name: "Revectorizar" }).click();
    const dialogo = pagina.locator("dialog[open]");
    await dialogo.waitFor();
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
    await pagina.waitForTimeout(300);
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

    // The sheet's button opens the dialog too.
    await pagina.keyboard.press("f");
    await pagina.locator(".panel-documento").getByRole("button", { name: "Revectorizar" }).click();
    await pagina.locator("dialog[open]").waitFor();
});
