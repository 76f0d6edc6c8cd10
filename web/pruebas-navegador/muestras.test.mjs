// The sample library of `qorv samples` in the program: the spoken sample opens in the audio view and plays
// from a word; the cards count the deck's and the recording's units, the book's pages; the deck shows its slides.
// Environment beyond comun.mjs's: QORV_TOOL (the document tool that writes the samples).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { captura, lanzar, programa, quieta } from "./comun.mjs";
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
    const antes = guardadas.length;
    await campo.fill("#5");
    await campo.press("Enter");
    await pagina.waitForSelector(`.hoja[data-unidad="${quinta.id}"]`);
    await pagina.getByRole("button", { name: "Volver a la biblioteca" }).click();
    await libro.click();
    await pagina.waitForFunction(() => /\/5$/.test(location.hash));
    await pagina.waitForSelector(`.hoja[data-unidad="${quinta.id}"]`);
    // From the first store of 5 on (the reader's timer, on a slow machine, or else the store on the way out),
    // every store holds 5: that one and the reopened reader's own; and so does the library. The opening's
    // store of the first page may come before them.
    const desdeLaQuinta = () => guardadas.slice(antes).slice(Math.max(0, guardadas.slice(antes).findIndex((g) => g.ord === 5)));
    for (let i = 0; i < 400 && desdeLaQuinta().filter((g) => g.ord === 5).length < 2; i++)
        await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(desdeLaQuinta(), [{ id, ord: 5 }, { id, ord: 5 }]);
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
    assert.deepEqual(desdeLaQuinta().filter((g) => g.ord !== 5), [], "no other position stored since");
    await contexto.close();
});

// How the shown page image sits in the facsimile pane: its box against the pane's content box, and whether the
// pane scrolls.
const encaje = (pagina) =>
    pagina.evaluate(() => {
        const panel = document.querySelector(".facsimil");
        const p = panel.getBoundingClientRect();
        const c = getComputedStyle(panel);
        const caja = {
            left: p.left + parseFloat(c.paddingLeft),
            right: p.right - parseFloat(c.paddingRight),
            top: p.top + parseFloat(c.paddingTop),
            bottom: p.bottom - parseFloat(c.paddingBottom),
        };
        const i = document.querySelector(".lienzo img").getBoundingClientRect();
        const dentro = i.left >= caja.left - 0.5 && i.right <= caja.right + 0.5 && i.top >= caja.top - 0.5 && i.bottom <= caja.bottom + 0.5;
        const lleno = Math.max(i.width / (caja.right - caja.left), i.height / (caja.bottom - caja.top));
        const desborda = panel.scrollWidth > panel.clientWidth || panel.scrollHeight > panel.clientHeight;
        return { dentro, lleno, desborda };
    });

test("samples at 380, 860 and 1320: the recording's track and cite hands, the deck's slide and the book's page whole", async () => {
    const entradas = await (async () => {
        const { contexto, pagina } = await abrirMuestras(1320, "#/");
        await pagina.waitForSelector(".ficha-libro");
        const l = await pagina.evaluate(() => window.__qorv.biblioteca());
        await contexto.close();
        return l;
    })();
    const de = (titulo) => entradas.find((x) => x.titulo === titulo).id;

    // The recording: the seek track keeps its width, and each turn's cite hand is in the window, visible,
    // on top, and cites when clicked.
    for (const ancho of [380, 860]) {
        const { contexto, pagina } = await abrirMuestras(ancho, `#/leer/${de("Charla junto al río")}`);
        await contexto.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(e.programa.base).origin });
        await pagina.waitForSelector(".turno .citar-pasaje");
        await quieta(pagina);
        const medidas = await pagina.evaluate(() => ({
            pista: document.querySelector(".medio .pista").getBoundingClientRect().width,
            manos: [...document.querySelectorAll(".turno .citar-pasaje")].map((m) => {
                const r = m.getBoundingClientRect();
                const encima = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                return { dentro: r.left >= 0 && r.right <= innerWidth, opacidad: getComputedStyle(m).opacity, encima: m.contains(encima) };
            }),
        }));
        assert.ok(medidas.pista >= (ancho === 380 ? 200 : 500), `${ancho}: the track is ${medidas.pista} wide`);
        assert.equal(medidas.manos.length, 3);
        assert.deepEqual(medidas.manos, Array(3).fill({ dentro: true, opacidad: "0.7", encima: true }), String(ancho));
        const mano = await pagina.locator(".turno .citar-pasaje").nth(1).boundingBox();
        await pagina.mouse.click(mano.x + mano.width / 2, mano.y + mano.height / 2);
        await pagina.waitForSelector(".aviso");
        assert.match(await pagina.locator(".aviso span").first().textContent(), /^Cita copiada/);
        if (ancho === 380) await captura(pagina, "muestra-audio-380");
        await contexto.close();
    }

    // The deck's slide and the book's page at zoom 1: whole in their pane and filling most of it; zoomed in,
    // the pane scrolls.
    const { contexto, pagina } = await abrirMuestras(1320, "#/");
    for (const [titulo, ruta] of [["Lenguas de la península", "/2"], ["Notas de un viaje río abajo", "/1"]]) {
        await pagina.evaluate((r) => (location.hash = r), `#/leer/${de(titulo)}${ruta}`);
        await pagina.waitForFunction(() => {
            const img = document.querySelector(".facsimil .lienzo img");
            return img?.complete && img.naturalWidth > 0 && img.parentElement.style.getPropertyValue("--proporcion") !== "";
        });
        const visto = await encaje(pagina);
        assert.ok(visto.dentro && !visto.desborda, `${titulo}: ${JSON.stringify(visto)}`);
        assert.ok(visto.lleno > 0.9, `${titulo}: ${JSON.stringify(visto)}`);
        if (titulo.startsWith("Lenguas")) await captura(pagina, "muestra-diapositiva-1320");
        await pagina.getByRole("button", { name: "Ampliar" }).click();
        await pagina.getByRole("button", { name: "Ampliar" }).click();
        await pagina.waitForFunction(() => getComputedStyle(document.querySelector(".lienzo")).getPropertyValue("--zoom").trim() === "1.5");
        assert.equal((await encaje(pagina)).desborda, true, `${titulo} zoomed`);
    }
    await contexto.close();
});

// Where the shown sheet's margin sits: how far its folio and ordinal stand from the text pane's left edge, and
// whether they keep left of the first passage's pointing hand where the hand stands in the margin (wide layout).
const margen = (pagina) =>
    pagina.evaluate(() => {
        const panel = document.querySelector(".capa-texto").getBoundingClientRect();
        const partes = [...document.querySelectorAll(".hoja .margen > span")].map((s) => s.getBoundingClientRect());
        const mano = document.querySelector(".hoja .citar-pasaje");
        const suelta = mano && getComputedStyle(mano).right === "auto" ? mano.getBoundingClientRect() : null;
        return {
            holgura: Math.min(...partes.map((r) => r.left)) - panel.left >= 8,
            libreDeMano: suelta === null || Math.max(...partes.map((r) => r.right)) <= suelta.left,
        };
    });

// The boxes of the open citation dialog that reach past their own width (a text cut until scrolled sideways).
const cortadas = (pagina) =>
    pagina.$$eval("dialog[open] .bloque-cita .codigo", (cajas) =>
        cajas.filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent.slice(0, 40)),
    );

// Shows the page in the dark theme (or back in the light one) and waits until the page follows.
async function tema(pagina, oscuro) {
    await pagina.emulateMedia({ colorScheme: oscuro ? "dark" : "light" });
    await pagina.waitForFunction((o) => document.documentElement.classList.contains("oscuro") === o, oscuro);
    await quieta(pagina);
}

test("samples at 380, 860 and 1320, light and dark: the margin's folio clear of the text pane's edge, and the citation dialog's anchor URI wrapped", async () => {
    // The library holds the three samples once the page that imports them has run.
    const titulos = ["Notas de un viaje río abajo", "Lenguas de la península", "Charla junto al río"];
    const { contexto: c0, pagina: p0 } = await abrirMuestras(1320, "#/");
    const ids = async (t) => {
        const l = (await window.__qorv?.biblioteca()) ?? [];
        const ids = t.map((x) => l.find((y) => y.titulo === x)?.id);
        return ids.every(Boolean) && ids;
    };
    await hasta(p0, ids, titulos);
    const [libro, diapositivas, audio] = await p0.evaluate(ids, titulos);
    await c0.close();
    // [name, document, route, a page-like document, its citation dialog looked at]
    const documentos = [
        ["libro", libro, "/2", true, true],
        ["diapositivas", diapositivas, "/2", true, false],
        ["audio", audio, "", false, false],
    ];
    // What is wrong, as [document and width, what]: the whole table is compared, so one run shows every case.
    const fallos = [];
    for (const ancho of [380, 860, 1320]) {
        const { contexto, pagina } = await abrirMuestras(ancho, "#/");
        for (const [nombre, id, ruta, paginado, citar] of documentos) {
            const fila = `${nombre} ${ancho}`;
            await pagina.evaluate((r) => (location.hash = r), `#/leer/${id}${ruta}`);
            await pagina.waitForSelector(paginado ? ".hoja" : ".turno");
            await tema(pagina, false);
            if (paginado) {
                const m = await margen(pagina);
                if (!m.holgura) fallos.push([fila, "the folio touches the text pane's edge"]);
                if (!m.libreDeMano) fallos.push([fila, "the folio runs under the pointing hand"]);
            }
            await captura(pagina, `muestras-${nombre}-${ancho}-claro`);
            await tema(pagina, true);
            await captura(pagina, `muestras-${nombre}-${ancho}-oscuro`);
            if (!citar) continue;

            await pagina.getByRole("button", { name: "Exportar" }).click();
            await pagina.getByRole("menuitem", { name: "Referencia bibliográfica" }).click();
            await pagina.waitForSelector("dialog[open] .referencia-html");
            // The anchor URI, in the last box, arrives on its own.
            await pagina.waitForFunction(() => [...document.querySelectorAll("dialog[open] .bloque-cita .codigo")].at(-1)?.textContent.startsWith("qorv:"));
            await quieta(pagina);
            for (const caja of await cortadas(pagina)) fallos.push([fila, `cut: ${caja}`]);
            await captura(pagina, `muestras-${nombre}-${ancho}-citar-oscuro`);
            await tema(pagina, false);
            await captura(pagina, `muestras-${nombre}-${ancho}-citar-claro`);
            await pagina.keyboard.press("Escape");
            await pagina.waitForSelector("dialog[open]", { state: "detached" });
        }
        await contexto.close();
    }
    assert.deepEqual(fallos, []);
});
