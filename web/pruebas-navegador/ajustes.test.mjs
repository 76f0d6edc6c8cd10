// The settings view in Chromium over the stand-in bridge: preferences, the key form, the local models with
// their commands answered by the test, and the about line.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";

const e = entorno(before, after);

const fila = (id, nombre, bytes, extra = {}) => ({
    id,
    nombre,
    tipo: "embed",
    bytes,
    licencia: "Apache-2.0",
    descargado: false,
    recomendado: false,
    motor: "llama",
    ...extra,
});

// The settings view of the stand-in.
async function abrirAjustes({ consulta = "", lengua = "es-ES" } = {}) {
    const contexto = await e.navegador.newContext({ viewport: { width: 1100, height: 900 }, locale: lengua });
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.base}pruebas/frente.html?pruebas${consulta}#/ajustes`);
    await pagina.waitForSelector("main.ajustes h1");
    return { contexto, pagina };
}

const llamadas = (pagina, orden) => pagina.evaluate((o) => window.__falso.llamadas.filter((l) => l[0] === o).map((l) => l[1]), orden);

test("preferences: language at once and after a reload, theme recolours pictures, text size", async () => {
    const { contexto, pagina } = await abrirAjustes();
    assert.equal(await pagina.textContent("main h1"), "Ajustes");
    await pagina.click("button[lang=en]");
    assert.equal(await pagina.textContent("main h1"), "Settings");
    assert.equal(await pagina.getAttribute("button[lang=en]", "aria-pressed"), "true");
    await pagina.reload();
    await pagina.waitForSelector("main.ajustes h1");
    assert.equal(await pagina.textContent("main h1"), "Settings");
    await pagina.click("button[lang=es]");
    assert.equal(await pagina.textContent("main h1"), "Ajustes");

    // The theme: the page and a picture recolour.
    await pagina.goto(`${e.base}pruebas/frente.html?pruebas#/`);
    await pagina.waitForSelector(".barra .emblema svg");
    const colores = () =>
        pagina.evaluate(() => [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.querySelector(".emblema .c-ti path")).fill]);
    const claros = await colores();
    await pagina.click(".barra button.icono");
    await pagina.waitForSelector("main.ajustes");
    const tema = pagina.locator('.segmentado[aria-label="Aspecto"]');
    await tema.locator("button", { hasText: "Papel oscuro" }).click();
    assert.match(await pagina.getAttribute("html", "class"), /oscuro/);
    await captura(pagina, "ajustes-oscuro");
    await pagina.click('button[aria-label="Volver a la biblioteca"]');
    await pagina.waitForSelector(".barra .emblema svg");
    const oscuros = await colores();
    assert.notEqual(oscuros[0], claros[0]);
    assert.notEqual(oscuros[1], claros[1]);
    await pagina.click(".barra button.icono");
    await pagina.locator('.segmentado[aria-label="Aspecto"] button', { hasText: /^Papel$/ }).click();
    assert.doesNotMatch(await pagina.getAttribute("html", "class"), /oscuro/);

    // The slider stays within 15 and 28; labels and buttons keep their size.
    const tamanos = () => pagina.evaluate(() => [".etiqueta", ".boton", "h2"].map((s) => getComputedStyle(document.querySelector(s)).fontSize));
    const antes = await tamanos();
    const deslizador = pagina.locator("#tam");
    for (const [tecla, valor] of [["End", 28], ["ArrowRight", 28], ["Home", 15], ["ArrowLeft", 15], ["ArrowRight", 16]]) {
        await deslizador.press(tecla);
        assert.equal(await pagina.textContent("label[for=tam]"), `Tamaño del texto: ${valor} px`);
        assert.equal(await pagina.evaluate(() => document.documentElement.style.getPropertyValue("--tam-lectura")), `${valor}px`);
    }
    assert.deepEqual(await tamanos(), antes);
    await pagina.reload();
    await pagina.waitForSelector("#tam");
    assert.equal(await deslizador.inputValue(), "16");
    await captura(pagina, "ajustes");
    await contexto.close();
});

test("the key form without and with a key store", async () => {
    let { contexto, pagina } = await abrirAjustes();
    const campo = pagina.locator("#clave");
    const guardar = pagina.locator("form button[type=submit]");
    const estado = pagina.locator("form [role=status]");
    assert.deepEqual(
        await campo.evaluate((c) => [c.type, c.autocomplete, c.spellcheck, c.placeholder, c.labels[0].textContent]),
        ["password", "off", false, "AIza…", "Clave de Gemini"],
    );
    assert.equal(await pagina.locator("form input[type=checkbox]").count(), 0);
    assert.equal(await estado.textContent(), "Sin clave.");
    await campo.fill("    ");
    assert.equal(await guardar.isDisabled(), true);
    await campo.press("Enter");
    await campo.fill("  AIzaPrueba-123  ");
    await guardar.click();
    await pagina.waitForFunction(() => document.querySelector("form [role=status]").textContent === "Clave en memoria (se olvida al cerrar).");
    assert.deepEqual(await llamadas(pagina, "guardar_clave"), [{ clave: "AIzaPrueba-123", persistir: false }]);
    assert.equal(await campo.inputValue(), "");
    assert.equal(await pagina.locator("text=AIzaPrueba").count(), 0);
    await contexto.close();

    ({ contexto, pagina } = await abrirAjustes({ consulta: "&llavero" }));
    const casilla = pagina.locator("form input[type=checkbox]");
    assert.equal(await casilla.isChecked(), true);
    await pagina.fill("#clave", "AIzaUno");
    await pagina.click("form button[type=submit]");
    await pagina.waitForSelector("form [role=status] >> text=Clave guardada en el llavero.");
    await casilla.uncheck();
    await pagina.fill("#clave", "AIzaDos");
    await pagina.click("form button[type=submit]");
    await pagina.waitForSelector("form [role=status] >> text=Clave en memoria (se olvida al cerrar).");
    assert.deepEqual(await llamadas(pagina, "guardar_clave"), [
        { clave: "AIzaUno", persistir: true },
        { clave: "AIzaDos", persistir: false },
    ]);
    await pagina.click("form button.boton:not([type=submit])");
    await pagina.waitForSelector("form [role=status] >> text=Sin clave.");
    assert.equal(await pagina.locator("form button.boton:not([type=submit])").count(), 0);
    // A failing key command shows nothing and keeps the status.
    await pagina.evaluate(() => (window.__falso.respuestas.guardar_clave = () => Promise.reject("llavero: roto")));
    await pagina.fill("#clave", "AIzaTres");
    await pagina.click("form button[type=submit]");
    await pagina.waitForTimeout(100);
    assert.equal(await pagina.textContent("form [role=status]"), "Sin clave.");
    assert.equal(await pagina.locator(".aviso").count(), 0);
    await contexto.close();
});

// Commands the test answers: each call waits in `window.__pend[command]` until resolved or rejected.
function retener(...ordenes) {
    return (lista) => {
        window.__pend = {};
        for (const o of lista) {
            window.__pend[o] = [];
            window.__falso.respuestas[o] = (a) => new Promise((res, rej) => window.__pend[o].push({ a, res, rej }));
        }
    };
}

test("models: rows, sizes, a held download, progress without a total, two at once, failure, deletion", async () => {
    const filas = [
        fila("uno-text", "Uno", 1_500_000_000, { recomendado: true }),
        fila("dos", "Dos", 300_000_000, { tipo: "generate" }),
        fila("tres", "Tres", 50_000_000, { descargado: true, tipo: "judge" }),
    ];
    const { contexto, pagina } = await abrirAjustes();
    // The rows are set once the page runs; the view reads them when it is shown again.
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.evaluate((f) => (window.__falso.modelos = f), filas);
    await pagina.evaluate(() => (location.hash = "#/ajustes"));
    await pagina.waitForSelector(".modelo");
    assert.deepEqual(await pagina.$$eval(".modelo", (l) => l.map((m) => m.dataset.id)), ["uno-text", "dos", "tres"]);
    const uno = pagina.locator('.modelo[data-id="uno-text"]');
    assert.equal(await uno.locator("button.boton").textContent(), "Descargar (1,5 GB)");
    assert.equal(await uno.locator(".sello.azul").textContent(), "recomendado aquí");
    assert.match(await uno.locator(".datos").textContent(), /licencia Apache-2\.0.*llama/);
    await pagina.click("button[lang=en]");
    assert.equal(await uno.locator("button.boton").textContent(), "Download (1.5 GB)");
    await pagina.click("button[lang=es]");

    await pagina.evaluate(retener("descargar_modelo", "modelos"), ["descargar_modelo", "modelos"]);
    await uno.locator("button.boton").click();
    assert.equal(await uno.locator("button.boton").isDisabled(), true);
    await pagina.waitForFunction(() => window.__pend.descargar_modelo.length === 1);
    await pagina.evaluate(() => {
        const p = window.__pend.descargar_modelo[0];
        window.__falso.emitir(p.a.canal, { fase: "descargar", hecho: 750_000_000, total: 1_500_000_000 });
        p.res(null);
    });
    // The rows read again are held back: the bar and the percentage stay.
    await pagina.waitForFunction(() => window.__pend.modelos.length === 1);
    assert.equal(await uno.locator(".descarga span").textContent(), "Descargando… 50 %");
    assert.equal(await uno.locator(".progreso").getAttribute("aria-valuenow"), "50");
    await captura(pagina, "ajustes-descarga");
    await pagina.evaluate((f) => {
        window.__pend.modelos[0].res(f.map((x) => (x.id === "uno-text" ? { ...x, descargado: true } : x)));
    }, filas);
    await uno.locator(".sello", { hasText: "Descargado" }).waitFor();
    assert.equal(await uno.locator(".descarga").count(), 0);

    // A record without a total: 0 % and an indeterminate bar; two downloads each with their own record.
    const dos = pagina.locator('.modelo[data-id="dos"]');
    await dos.locator("button.boton").click();
    await pagina.waitForFunction(() => window.__pend.descargar_modelo.length === 2);
    await pagina.evaluate(() => window.__falso.emitir(window.__pend.descargar_modelo[1].a.canal, { fase: "descargar", hecho: 5, total: 0 }));
    await dos.locator(".descarga span", { hasText: "Descargando… 0 %" }).waitFor();
    assert.match(await dos.locator(".progreso").getAttribute("class"), /indeterminado/);
    await pagina.evaluate(() => window.__falso.emitir(window.__pend.descargar_modelo[1].a.canal, { fase: "descargar", hecho: 60, total: 300 }));
    await dos.locator(".descarga span", { hasText: "Descargando… 20 %" }).waitFor();
    // A failure: its text as an error notice, the button enabled again.
    await pagina.evaluate(() => window.__pend.descargar_modelo[1].rej("download failed: <sin red>"));
    await pagina.waitForSelector(".aviso.error >> text=download failed: <sin red>");
    assert.equal(await dos.locator("button.boton").isDisabled(), false);
    assert.equal(await dos.locator(".descarga").count(), 0);

    // Two at once.
    await pagina.evaluate(() => {
        window.__falso.respuestas.modelos = () =>
            window.__falso.modelos.map((x) => ({ ...x, descargado: false }));
    });
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.evaluate(() => (location.hash = "#/ajustes"));
    await pagina.waitForSelector('.modelo[data-id="tres"] button.boton');
    const tres = pagina.locator('.modelo[data-id="tres"]');
    await pagina.evaluate(retener("descargar_modelo"), ["descargar_modelo"]);
    await dos.locator("button.boton").click();
    await tres.locator("button.boton").click();
    await pagina.waitForFunction(() => window.__pend.descargar_modelo.length === 2);
    await pagina.evaluate(() => {
        const [a, b] = window.__pend.descargar_modelo;
        window.__falso.emitir(a.a.canal, { fase: "descargar", hecho: 30, total: 300 });
        window.__falso.emitir(b.a.canal, { fase: "descargar", hecho: 45, total: 50 });
    });
    await dos.locator(".descarga span", { hasText: "Descargando… 10 %" }).waitFor();
    await tres.locator(".descarga span", { hasText: "Descargando… 90 %" }).waitFor();
    await captura(pagina, "ajustes-dos-descargas");

    // Leaving the view drops the answers; the download's text is never shown.
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.evaluate(() => window.__pend.descargar_modelo[0].rej("tarde"));
    await pagina.waitForTimeout(100);
    assert.equal(await pagina.locator(".aviso").filter({ hasText: "tarde" }).count(), 0);

    // The bin of a downloaded row: no confirmation, the rows read again.
    await pagina.evaluate((f) => {
        delete window.__falso.respuestas.modelos;
        window.__falso.modelos = f;
    }, filas);
    await pagina.evaluate(() => (location.hash = "#/ajustes"));
    await pagina.waitForSelector('.modelo[data-id="tres"] button.icono');
    const antes = (await llamadas(pagina, "modelos")).length;
    await pagina.click('button[aria-label="Borrar Tres"]');
    await pagina.waitForFunction((n) => window.__falso.llamadas.filter((l) => l[0] === "modelos").length === n + 1, antes);
    assert.deepEqual((await llamadas(pagina, "borrar_modelo")).slice(-1), [{ id: "tres" }]);
    await contexto.close();
});

test("a failing model list is empty; the about line", async () => {
    const { contexto, pagina } = await abrirAjustes();
    await pagina.evaluate(() => {
        window.__falso.respuestas.modelos = () => Promise.reject("sin gestor");
        location.hash = "#/";
    });
    await pagina.evaluate(() => (location.hash = "#/ajustes"));
    await pagina.waitForSelector("main.ajustes h1");
    await pagina.waitForFunction(() => !document.querySelector("main.ajustes .progreso"));
    assert.equal(await pagina.locator(".modelo").count(), 0);
    assert.equal(await pagina.locator(".aviso").count(), 0);
    const acerca = pagina.locator("section", { has: pagina.locator("h2", { hasText: "Acerca de" }) });
    assert.equal(await acerca.locator("p").first().textContent(), "Vasmir 0.1.0. Lee, busca y cita documentos QORV en tu equipo.");
    assert.equal(await pagina.textContent("#plataforma"), "linux · escritorio");
    assert.equal(await pagina.locator("button", { hasText: "Instalar la aplicación" }).count(), 0);
    await contexto.close();
});
