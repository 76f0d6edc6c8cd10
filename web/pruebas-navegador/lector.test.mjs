// The reader in Chromium over the stand-in bridge: the unit window, the views, the folio field, keys and
// swipe, the text, and citations with the clipboard.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";
import { abrirLector as abrir, avisos, EMOJI, hoja, ID, libro, llamadas, seleccionar, SONDA } from "./lector-comun.mjs";

const e = entorno(before, after);
const abrirLector = (ruta, opciones) => abrir(e, ruta, opciones);

test("unit window: the last unit read, one window per missing unit, clamped routes", async () => {
    let { contexto, pagina } = await abrirLector();
    await hoja(pagina, 7);
    assert.deepEqual(await llamadas(pagina, "unidades"), [{ id: ID, desde: 5, hasta: 9 }]);
    await pagina.keyboard.press("j");
    await hoja(pagina, 8);
    assert.equal((await llamadas(pagina, "unidades")).length, 1);
    await pagina.keyboard.press("j");
    await hoja(pagina, 9);
    await pagina.keyboard.press("j");
    await hoja(pagina, 10);
    assert.deepEqual((await llamadas(pagina, "unidades"))[1], { id: ID, desde: 8, hasta: 12 });
    assert.equal((await llamadas(pagina, "unidades")).length, 2);
    await pagina.waitForFunction(() => window.__falso.llamadas.some((l) => l[0] === "recordar_posicion" && l[1].ord === 10));
    await contexto.close();

    for (const [ruta, k] of [["/0", 7], ["/40", 30], ["/3", 3]]) {
        ({ contexto, pagina } = await abrirLector(ruta));
        await hoja(pagina, k);
        await contexto.close();
    }
});

test("views at two widths and the document without units", async () => {
    // One page: the key v cycles the views, the viewport changes width.
    const { contexto: c1, pagina: p1 } = await abrirLector("/3");
    await hoja(p1, 3);
    for (const ancho of [1320, 860]) {
        await p1.setViewportSize({ width: ancho, height: 860 });
        for (const v of ["texto", "facsimil", "ambos"]) {
            await p1.keyboard.press("v");
            await p1.waitForFunction((v) => JSON.parse(localStorage.getItem("vasmir:prefs")).vista === v, v);
            assert.equal(await p1.locator(".capa-texto").count(), v === "facsimil" ? 0 : 1, `${v} ${ancho}`);
            assert.equal(await p1.locator(".facsimil").count(), v === "texto" ? 0 : 1, `${v} ${ancho}`);
            await captura(p1, `lector-${v}-${ancho}`);
        }
    }
    await c1.close();

    const vacio = libro();
    vacio.resumen.folios = [];
    vacio.resumen.document.unit_count = 0;
    vacio.unidades = [];
    const { contexto, pagina } = await abrirLector("", { docs: { [ID]: vacio } });
    await pagina.waitForSelector(".facsimil .sin-imagen");
    assert.equal(await pagina.locator(".facsimil").textContent(), "Este QORV no trae la imagen de esta página.");
    assert.equal(await pagina.locator(".capa-texto").textContent(), "");
    assert.equal((await llamadas(pagina, "unidades")).length, 0);
    await contexto.close();
});

test("folio field: physical numbers, a folio printed twice, an unknown folio; margins and stamps", async () => {
    const { contexto, pagina } = await abrirLector("/1");
    await hoja(pagina, 1);
    const campo = pagina.getByLabel("Ir a la página impresa");
    await campo.fill("#12");
    await campo.press("Enter");
    await hoja(pagina, 12);
    await campo.fill("#0");
    await campo.press("Enter");
    await hoja(pagina, 1);
    assert.equal((await llamadas(pagina, "unidades_por_folio")).length, 0);
    await campo.fill("12");
    await campo.press("Enter");
    await hoja(pagina, 2);
    assert.ok((await avisos(pagina)).includes("El folio «12» aparece 2 veces; voy a la primera."));
    await campo.fill("zz");
    await campo.press("Enter");
    await pagina.waitForSelector(".aviso.error");
    assert.equal(await pagina.locator(".aviso.error span").textContent(), "No hay ninguna página con el folio «zz».");
    assert.equal(await campo.inputValue(), "12");

    // [ordinal, margin folio, stamps]
    const filas = [
        [4, "[xii]", ["leído por ocr", "folio deducido"]],
        [7, "7", ["leído por ocr", "confianza 99 %"]],
        [8, "8", ["leído por ocr", "lámina"]],
    ];
    for (const [k, folio, sellos] of filas) {
        await campo.fill("#" + k);
        await campo.press("Enter");
        await hoja(pagina, k);
        assert.equal(await pagina.locator(".hoja .margen .folio").textContent(), folio);
        assert.deepEqual(await pagina.locator(".hoja .sello").allTextContents(), sellos);
    }
    await contexto.close();
});

test("keys and swipe turn pages only where they should", async () => {
    const { contexto, pagina } = await abrirLector("/15");
    await hoja(pagina, 15);
    const actual = () => pagina.locator(".hoja").getAttribute("data-unidad");
    // [action, unit after it]
    const filas = [
        [() => pagina.keyboard.press("ArrowRight"), "u16"],
        [() => pagina.keyboard.press("PageUp"), "u15"],
        [() => pagina.keyboard.press("k"), "u14"],
        [() => pagina.keyboard.press("n"), "u14"],
        [() => pagina.keyboard.press("Shift+N"), "u14"],
        [() => pagina.keyboard.press("Control+ArrowRight"), "u14"],
        [
            async () => {
                await pagina.getByLabel("Ir a la página impresa").focus();
                await pagina.keyboard.press("j");
                await pagina.locator(".capa-texto").click({ position: { x: 5, y: 5 } });
            },
            "u14",
        ],
        [
            async () => {
                await seleccionar(pagina, 0, 6);
                await pagina.getByRole("button", { name: "Nota" }).click();
                await pagina.locator("dialog[open] textarea").press("j");
                assert.equal(await pagina.locator("dialog[open] textarea").inputValue(), "j");
                await pagina.getByRole("button", { name: "Cancelar" }).click();
            },
            "u14",
        ],
        [() => deslizar(pagina, -71, 30, 100), "u15"],
        [() => deslizar(pagina, 71, 30, 100), "u14"],
        [() => deslizar(pagina, -71, 40, 100), "u14"],
        [() => deslizar(pagina, -200, 0, 700), "u14"],
    ];
    for (const [hacer, esperada] of filas) {
        await hacer();
        await pagina.waitForTimeout(50);
        await pagina.waitForSelector(`.hoja[data-unidad="${esperada}"]`);
        assert.equal(await actual(), esperada);
    }
    await pagina.keyboard.press("?");
    await pagina.waitForSelector("dialog[open] .atajos");
    assert.equal(await pagina.locator("dialog[open] h2").textContent(), "Atajos de teclado");
    await pagina.keyboard.press("Escape");
    await pagina.keyboard.press("Tab");
    await pagina.waitForSelector(".saltar:focus");
    await pagina.keyboard.press("Enter");
    assert.equal(await pagina.evaluate(() => document.activeElement.id), "contenido");
    assert.ok(pagina.url().includes("/leer/"));
    await contexto.close();
});

// A touch swipe over the text pane: dx, dy in pixels, lasting `ms` (the page clock is not involved).
function deslizar(pagina, dx, dy, ms) {
    return pagina.evaluate(
        async ([dx, dy, ms]) => {
            const el = document.querySelector(".capa-texto");
            const toque = (x, y) => new Touch({ identifier: 1, target: el, clientX: x, clientY: y });
            el.dispatchEvent(new TouchEvent("touchstart", { bubbles: true, touches: [toque(300, 300)], changedTouches: [toque(300, 300)] }));
            await new Promise((r) => setTimeout(r, ms));
            el.dispatchEvent(new TouchEvent("touchend", { bubbles: true, touches: [], changedTouches: [toque(300 + dx, 300 + dy)] }));
        },
        [dx, dy, ms],
    );
}

test("text: the empty unit, a selection after emphasis, the probe read literally", async () => {
    const { contexto, pagina } = await abrirLector("/6");
    await hoja(pagina, 6);
    assert.equal(await pagina.locator(".capa-texto article p.apagado").textContent(), "Esta página no tiene texto.");
    assert.equal(await pagina.locator(".pasaje").count(), 0);

    await pagina.keyboard.press("k");
    await hoja(pagina, 5);
    const texto = `ab${EMOJI}cdefghij resto *enfatizado* y **fuerte** final`;
    const fin = texto.indexOf("enfatizado") + "enfatizado".length;
    await pagina.evaluate(() => {
        const em = document.querySelector(".capa-texto em");
        const despues = em.parentElement.childNodes[Array.from(em.parentElement.childNodes).indexOf(em) + 1];
        getSelection().setBaseAndExtent(document.querySelector(".capa-texto [data-o]").firstChild, 0, em.parentElement, Array.from(em.parentElement.childNodes).indexOf(despues));
        document.querySelector(".capa-texto").dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    });
    await pagina.waitForSelector(".burbuja-seleccion");
    await pagina.getByRole("button", { name: "Citar la selección" }).click();
    await pagina.waitForSelector(".aviso");
    const copiado = await pagina.evaluate(() => navigator.clipboard.readText());
    // The passage from the start to the emphasised word, with the code-point range of that end.
    const hasta = Array.from(texto.slice(0, fin)).length;
    assert.equal(copiado, `«ab${EMOJI}cdefghij resto *enfatizado» (Autora, 2020, page=5&char=0,${hasta})`);
    // The fragment with `chars` [3, 11] starts after the emoji's two units.
    assert.equal(await pagina.locator('.pasaje[data-fragmento="f5"] [data-o]').first().getAttribute("data-o"), "0");

    await pagina.getByLabel("Ir a la página impresa").fill("#10");
    await pagina.getByLabel("Ir a la página impresa").press("Enter");
    await hoja(pagina, 10);
    assert.equal(await pagina.locator(".barra h1").textContent(), `Libro ${SONDA}`);
    assert.equal(await pagina.locator(".hoja article").textContent(), `Antes ${SONDA} después`);
    assert.equal(await pagina.locator(".notas-pie li").textContent(), SONDA);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await contexto.close();
});

test("citations: the page, its notice and dialog, a passage as text and HTML", async () => {
    const { contexto, pagina, errores } = await abrirLector("/10");
    await hoja(pagina, 10);
    // The page clock, paused: the notice's time is counted by the test.
    await pagina.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    await pagina.clock.pauseAt(new Date("2026-01-01T00:01:00Z"));
    await pagina.keyboard.press("c");
    await pagina.waitForSelector(".aviso");
    assert.equal(await pagina.evaluate(() => navigator.clipboard.readText()), "(Autora, 2020, page=10)");
    assert.deepEqual(await avisos(pagina), ["Cita copiada: (Autora, 2020, page=10)"]);
    await pagina.clock.runFor(5900);
    assert.equal(await pagina.locator(".aviso").count(), 1);
    await pagina.clock.runFor(200);
    await pagina.waitForFunction(() => document.querySelectorAll(".aviso").length === 0);
    await pagina.keyboard.press("c");
    await pagina.getByRole("button", { name: "Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .cita-grande");
    assert.equal(await pagina.locator("dialog[open] h2").textContent(), "Citar");
    await pagina.keyboard.press("Escape");

    await pagina.locator('.pasaje[data-fragmento="f10"] .citar-pasaje').click();
    await pagina.waitForFunction(() => document.querySelectorAll(".aviso").length > 0);
    const [texto, html] = await pagina.evaluate(async () => {
        const [item] = await navigator.clipboard.read();
        return [await (await item.getType("text/plain")).text(), await (await item.getType("text/html")).text()];
    });
    assert.equal(texto, `«Antes ${SONDA} después» (Autora, 2020, page=10)`);
    assert.ok(html.includes("<blockquote>Antes &lt;img src=x onerror=\"window.__xss=1\"&gt;&amp;amp;&lt;b&gt; después</blockquote><p>(Autora, 2020, page=10)</p>"), html);
    assert.deepEqual(errores, []);
    await contexto.close();
});
