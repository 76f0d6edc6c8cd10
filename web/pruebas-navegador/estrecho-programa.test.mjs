// The narrow layout of the reader against the program in test mode: at 861 pixels the wide rules, at 860 the
// narrow ones (the sheet's spacing, the margin as a row, the cite hand visible, no title, the folio navigation
// first); at 380 pixels, the window's least width, nothing sticks out sideways.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { abrirLector, entornoLector, hoja } from "./lector-comun.mjs";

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
