// The narrow layout of the reader against the program in test mode: at 861 pixels the wide rules, at 860 the
// narrow ones (the sheet's spacing, the margin as a row, the cite hand visible, no title, the folio navigation
// first); at 380 pixels, the window's least width, nothing sticks out sideways, also with a library search held,
// in a media document and with the export menu open.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, quieta } from "./comun.mjs";
import { abrirLector, entornoLector, hasta, hoja } from "./lector-comun.mjs";

const e = entornoLector(before, after);

// The computed styles the narrow list names, on unit 5 of the book.
const estilos = (pagina) =>
    pagina.evaluate(() => {
        const c = (s) => getComputedStyle(document.querySelector(s));
        return {
            hoja: [c(".hoja").paddingTop, c(".hoja").paddingLeft],
            margen: c(".hoja .margen").position,
            citar: c(".citar-pasaje").opacity,
            titulo: c(".barra .titulo-documento").display,
            folios: c(".barra .paginacion").order,
        };
    });

test("the reader at 861 and 860 pixels", async () => {
    // [width, expected]
    const filas = [
        [861, { hoja: ["36px", `${861 * 0.09}px`], margen: "absolute", citar: "0", titulo: "block", folios: "0" }],
        [860, { hoja: ["52px", "20px"], margen: "static", citar: "0.7", titulo: "none", folios: "-1" }],
    ];
    for (const [ancho, esperado] of filas) {
        const { contexto, pagina } = await abrirLector(e, "/5", { ancho });
        await hoja(pagina, 5);
        await pagina.waitForSelector(".citar-pasaje");
        await pagina.mouse.move(ancho - 1, 850);
        const visto = await estilos(pagina);
        visto.hoja[1] = `${Math.round(parseFloat(visto.hoja[1]) * 100) / 100}px`;
        esperado.hoja[1] = `${Math.round(parseFloat(esperado.hoja[1]) * 100) / 100}px`;
        assert.deepEqual(visto, esperado, String(ancho));
        await contexto.close();
    }
});

test("at 380 pixels the bar and the page fit the window", async () => {
    const { contexto, pagina } = await abrirLector(e, "/5", { ancho: 380 });
    await hoja(pagina, 5);
    for (const ruta of [null, "#/", "#/ajustes"]) {
        if (ruta) await pagina.evaluate((r) => (location.hash = r), ruta);
        await pagina.waitForSelector(ruta === "#/" ? ".ficha-libro" : ruta ? ".ajustes .modelo" : ".hoja");
        const medidas = await pagina.evaluate(() => {
            const barra = document.querySelector(".barra");
            return { barra: barra.scrollWidth - barra.clientWidth, pagina: document.documentElement.scrollWidth - innerWidth };
        });
        assert.deepEqual(medidas, { barra: 0, pagina: 0 }, ruta ?? "reader");
    }
    await contexto.close();
});

// The search book and the recording, imported once for the file's tests: {buscar, audio} entries.
let importacion = null;
function importados(pagina) {
    importacion ??= pagina
        .evaluate((r) => window.__qorv.importar(r, () => {}), ["buscar-libro.qorv", "medio-audio.qorv"].map((n) => e.programa.copia(n)))
        .then((filas) => ({ buscar: filas[0].entrada, audio: filas[1].entrada }));
    return importacion;
}

// Whether the highlighted passage shows in the text pane: the element at its centre is inside the pane (no
// panel over it) and the centre is within the window.
const pasajeALaVista = (pagina) =>
    pagina.evaluate(() => {
        const p = document.querySelector(".pasaje.destacado");
        if (!p) return false;
        const r = p.getBoundingClientRect();
        const x = r.left + Math.min(r.width, innerWidth) / 2;
        const y = r.top + r.height / 2;
        if (y < 0 || y > innerHeight) return false;
        return document.querySelector(".capa-texto").contains(document.elementFromPoint(x, y));
    });

test("at 860 and 380 pixels a chosen hit closes the search panel and shows its passage; n steps on; the sheet covers the reader", async () => {
    const inicial = await abrirLector(e, "");
    await inicial.pagina.waitForFunction(() => window.__qorv);
    const { buscar } = await importados(inicial.pagina);
    await inicial.contexto.close();
    for (const ancho of [860, 380]) {
        const { contexto, pagina } = await abrirLector(e, "/1", { ancho, doc: buscar });
        await pagina.waitForSelector(".hoja");
        await pagina.keyboard.press("/");
        await pagina.locator(".panel-buscar #q").fill("palabra");
        await pagina.locator(".panel-buscar #q").press("Enter");
        await pagina.locator(".panel-buscar .resultado").nth(2).click();
        const cuenta = pagina.locator("nav.aciertos .cuenta");
        await pagina.waitForFunction(() => /^3\//.test(document.querySelector("nav.aciertos .cuenta")?.textContent));
        await pagina.waitForFunction(() => document.querySelector(".pasaje.destacado"));
        await hasta(() => pasajeALaVista(pagina), `${ancho}: the chosen passage in view`);
        assert.equal(await pagina.locator(".panel-buscar").count(), 0);
        await captura(pagina, `lector-acierto-${ancho}`);
        // The bar's navigator and n go on through the hits, the panel still closed.
        const antes = await pagina.evaluate(() => location.hash);
        await pagina.keyboard.press("n");
        await pagina.waitForFunction((h) => location.hash !== h && document.querySelector(".pasaje.destacado"), antes);
        assert.match(await cuenta.textContent(), /^4\//);
        await hasta(() => pasajeALaVista(pagina), `${ancho}: the next passage in view`);
        assert.equal(await pagina.locator(".panel-buscar").count(), 0);

        // The document sheet covers the whole reader, as every side panel does here.
        await pagina.keyboard.press("f");
        await pagina.waitForSelector("aside.panel-documento");
        await quieta(pagina);
        const hoja = await pagina.evaluate(() => {
            const r = document.querySelector("aside.panel-documento").getBoundingClientRect();
            return { izquierda: r.left, ancho: r.width, ventana: document.documentElement.clientWidth };
        });
        assert.deepEqual(hoja, { izquierda: 0, ancho: hoja.ventana, ventana: hoja.ventana }, `${ancho}: the sheet`);
        if (ancho === 860) await captura(pagina, "ficha-860");
        await contexto.close();
    }
});

// How far the reader's bar and the page reach past the window, and which of the bar's buttons end past it.
const sobrantes = (pagina) =>
    pagina.evaluate(() => {
        const barra = document.querySelector(".lector .barra");
        const fuera = [...barra.querySelectorAll("button")]
            .filter((b) => b.getClientRects().length > 0 && b.getBoundingClientRect().right > innerWidth)
            .map((b) => b.getAttribute("aria-label") || b.textContent);
        return { barra: Math.max(0, barra.scrollWidth - innerWidth), pagina: Math.max(0, document.documentElement.scrollWidth - innerWidth), fuera };
    });

test("at 380 pixels the reader's bar fits with a library search held, in a media document and with its menu open", async () => {
    const { contexto, pagina } = await abrirLector(e, "", { ancho: 380 });
    await pagina.waitForFunction(() => window.__qorv);
    const { audio } = await importados(pagina);
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.reload();
    await pagina.locator("#q-biblioteca").fill("palabra");
    await pagina.locator("#q-biblioteca").press("Enter");
    await pagina.locator(".panel-buscar .resultado").first().click();
    await pagina.waitForSelector(".hoja article");
    const navegador = pagina.locator("nav.aciertos");
    assert.equal(await navegador.getAttribute("aria-label"), `Resultados de la búsqueda: 1 de ${(await navegador.locator(".cuenta").textContent()).split("/")[1]}`);
    // The hit chosen in the library opens the reader without the panel, which would cover the passage here.
    await pagina.waitForSelector(".panel-buscar", { state: "detached" });
    const nada = { barra: 0, pagina: 0, fuera: [] };
    assert.deepEqual(await sobrantes(pagina), nada, "search held");
    await captura(pagina, "lector-busqueda-380");
    await pagina.getByRole("button", { name: "Exportar" }).click();
    await pagina.waitForSelector("[role=menu]");
    assert.deepEqual(await sobrantes(pagina), nada, "search held, menu open");
    await pagina.keyboard.press("Escape");

    // The recording, with the search still held, then with its menu open.
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}`), audio.id);
    await pagina.waitForSelector(".turno");
    assert.deepEqual(await sobrantes(pagina), nada, "media");
    await pagina.getByRole("button", { name: "Exportar" }).click();
    await pagina.waitForSelector("[role=menu]");
    assert.deepEqual(await sobrantes(pagina), nada, "media, menu open");
    await contexto.close();
});
