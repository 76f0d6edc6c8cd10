// Preferences across starts of the program in a browser: `--servir` started again on the same data folder
// keeps the language, the theme and the text size chosen in the last start (the page keeps them per origin),
// while its token is new at every start.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { entornoPrograma } from "./comun.mjs";

const e = entornoPrograma(before, after, { pruebas: false });

// The page's language, whether it is dark and its reading size, once the preferences have been applied.
async function aspecto(pagina) {
    await pagina.waitForFunction(() => document.documentElement.style.getPropertyValue("--tam-lectura") !== "");
    return pagina.evaluate(() => ({
        lengua: document.documentElement.lang,
        oscuro: document.documentElement.classList.contains("oscuro"),
        tam: document.documentElement.style.getPropertyValue("--tam-lectura"),
    }));
}

test("a restart of --servir on the same data folder keeps the language, the theme and the text size", async () => {
    const contexto = await e.navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    const pagina = await contexto.newPage();
    await pagina.goto(e.programa.base);
    assert.deepEqual(await aspecto(pagina), { lengua: "es", oscuro: false, tam: "19px" });

    await pagina.click('.barra button[aria-label="Ajustes"]');
    await pagina.waitForSelector("main.ajustes");
    await pagina.locator('.segmentado[aria-label="Aspecto"] button', { hasText: "Papel oscuro" }).click();
    await pagina.locator("#tam").press("End");
    await pagina.locator(".segmentado button", { hasText: "English" }).click();
    const elegido = { lengua: "en", oscuro: true, tam: "28px" };
    assert.deepEqual(await aspecto(pagina), elegido);

    for (let vez = 0; vez < 2; vez++) {
        const antes = e.programa.token;
        await e.programa.reiniciar();
        assert.notEqual(e.programa.token, antes, "a new start has a new token");
        await pagina.goto(e.programa.base);
        assert.deepEqual(await aspecto(pagina), elegido, `start ${vez + 2}: ${e.programa.base}`);
    }
    await contexto.close();
});
