// The sample library of `qorv samples` in the program: the spoken sample opens in the audio view and plays
// from a word; the cards count the deck's and the recording's units, the book's pages; the deck shows its slides.
// Environment beyond comun.mjs's: QORV_TOOL (the document tool that writes the samples).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { captura, lanzar, programa } from "./comun.mjs";
import { hasta } from "./paneles-comun.mjs";

const e = { navegador: null, programa: null, muestras: "" };
before(async () => {
    e.muestras = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-muestras-"));
    execFileSync(process.env.QORV_TOOL, ["samples", e.muestras]);
    // Named on the command line: the page imports them and opens the first.
    const argumentos = ["audio.qorv", "diapositivas.qorv", "libro.qorv"].map((n) => path.join(e.muestras, n));
    e.programa = await programa({ argumentos });
    e.navegador = await lanzar();
});
after(async () => {
    await e.navegador?.close();
    await e.programa?.cerrar();
    if (e.muestras) fs.rmSync(e.muestras, { recursive: true, force: true });
});

test("samples: the recording in the audio view, played from a word; the cards' counts", async () => {
    // play() counted from the first page on.
    const contexto = await e.navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    await contexto.addInitScript(() => {
        window.__reproducir = 0;
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function () {
            window.__reproducir++;
            return play.call(this);
        };
    });
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.programa.base}?pruebas`);
    await pagina.waitForSelector("section.medio audio", { state: "attached" });
    await pagina.waitForSelector(".transcripcion article .turno");
    assert.equal(await pagina.locator("section.medio").getAttribute("aria-label"), "Audio");
    assert.equal(await pagina.locator(".turno").count(), 3);
    assert.deepEqual(await pagina.locator(".turno").nth(1).locator(".palabra").allTextContents(), ["Hoy", "hablamos", "del", "río"]);
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    assert.equal(await pagina.locator(".reloj").textContent(), "0:00 / 0:06");

    // "hablamos" starts half a second into the second stretch: the audio seeks there and plays, and that
    // turn becomes the active one.
    await pagina.locator(".turno").nth(1).locator(".palabra").nth(1).click();
    await hasta(pagina, () => {
        const t = document.querySelector("audio").currentTime;
        return t > 2.2 && t <= 6 && window.__reproducir >= 1;
    });
    await hasta(pagina, () => document.querySelector(".turno.activo")?.dataset.ord === "1");
    await captura(pagina, "muestra-audio");
    await pagina.evaluate(() => document.querySelector("audio").pause());

    // The cards: units for the deck and the recording, pages for the book.
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.waitForFunction(() => document.querySelectorAll(".ficha-libro").length === 3);
    const datos = async (titulo) =>
        (await pagina.locator(".ficha-libro", { has: pagina.getByRole("heading", { name: titulo }) }).locator(".datos").first().textContent()).replace(/\s+/g, " ");
    assert.match(await datos("Charla junto al río"), /3 unidades/);
    assert.match(await datos("Lenguas de la península"), /4 unidades/);
    assert.match(await datos("Notas de un viaje río abajo"), /7 pp\./);

    // The deck shows a picture of its slides.
    const entradas = await pagina.evaluate(() => window.__qorv.biblioteca());
    const deck = entradas.find((x) => x.titulo === "Lenguas de la península");
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}/2`), deck.id);
    await pagina.waitForFunction(() => {
        const img = document.querySelector(".facsimil .lienzo img");
        return img?.complete && img.naturalWidth > 0;
    });
    assert.equal(await pagina.locator(".facsimil .sin-imagen").count(), 0);
    await captura(pagina, "muestra-diapositiva");
    await contexto.close();
});

// A page of the program at `ancho` pixels on `ruta`, with the bodies of its position stores collected.
async function abrirMuestras(ancho, ruta) {
    const contexto = await e.navegador.newContext({ viewport: { width: ancho, height: 860 }, locale: "es-ES" });
    const pagina = await contexto.newPage();
    const guardadas = [];
    pagina.on("request", (r) => {
        if (r.url().endsWith("/ipc/recordar_posicion")) guardadas.push(JSON.parse(r.postData()));
    });
    await pagina.goto(`${e.programa.base}?pruebas${ruta}`);
    return { contexto, pagina, guardadas };
}

test("samples: the book's card and its route without a unit reopen at the unit reached, in this run and the next", async () => {
    const { contexto, pagina, guardadas } = await abrirMuestras(1320, "#/");
    const libro = pagina.locator(".ficha-libro", { has: pagina.getByRole("heading", { name: "Notas de un viaje río abajo" }) });
    await libro.click();
    await pagina.waitForSelector(".hoja");
    const id = await pagina.evaluate(() => decodeURIComponent(location.hash).split("/")[2]);
    const [quinta] = await pagina.evaluate((i) => window.__qorv.unidades(i, 5, 5), id);
    // On to the fifth page, then back at once, before the reader's own timer stores the position.
    const campo = pagina.getByLabel("Ir a la página impresa");
    await campo.fill("#5");
    await campo.press("Enter");
    await pagina.waitForSelector(`.hoja[data-unidad="${quinta.id}"]`);
    const atras = guardadas.length;
    await pagina.getByRole("button", { name: "Volver a la biblioteca" }).click();
    await libro.click();
    await pagina.waitForFunction(() => /\/5$/.test(location.hash));
    await pagina.waitForSelector(`.hoja[data-unidad="${quinta.id}"]`);
    // The store on the way out and the reopened reader's own one both hold 5, and so does the library.
    for (let i = 0; i < 400 && guardadas.length < atras + 2; i++) await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(guardadas.slice(atras), [{ id, ord: 5 }, { id, ord: 5 }]);
    assert.equal((await pagina.evaluate(() => window.__qorv.biblioteca())).find((x) => x.id === id).ultimaUnidad, 5);

    // The route without a unit, in this run, then a later start of the page: unit 5 both times.
    for (const recargar of [false, true]) {
        await pagina.evaluate(() => (location.hash = "#/"));
        if (recargar) await pagina.reload();
        await pagina.evaluate((i) => (location.hash = `#/leer/${i}`), id);
        await pagina.waitForSelector(`.hoja[data-unidad="${quinta.id}"]`);
    }
    await pagina.evaluate(() => (location.hash = "#/"));
    await libro.click();
    await pagina.waitForFunction(() => /\/5$/.test(location.hash));
    assert.equal(guardadas.filter((g) => g.ord !== 5).length, guardadas.slice(0, atras).filter((g) => g.ord !== 5).length, "no other position stored after");
    await contexto.close();
});
