// The sample library of `qorv samples` in the program: the spoken sample opens in the audio view and plays
// from a word; the cards count the deck's and the recording's units, the book's pages; the deck shows its slides.
// Environment beyond comun.mjs's: QORV_TOOL (the document tool that writes the samples).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { isDeepStrictEqual } from "node:util";
import { captura, lanzar, programa, quieta } from "./comun.mjs";
import { entradaEnPrograma, hasta as hastaQue, nucleo, posicionGuardada } from "./lector-comun.mjs";
import { hasta, ir } from "./paneles-comun.mjs";

// One page serves the whole file, its width, theme and motion changed in place; `contexto` gives the second
// window of the two-window check.
const e = { navegador: null, programa: null, muestras: "", contexto: null, pagina: null };
before(async () => {
    e.muestras = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-muestras-"));
    execFileSync(process.env.QORV_TOOL, ["samples", e.muestras]);
    // Named on the command line: the first page of the run imports them and opens the first.
    const argumentos = ["audio.qorv", "diapositivas.qorv", "libro.qorv"].map((n) => path.join(e.muestras, n));
    e.programa = await programa({ argumentos });
    e.navegador = await lanzar();
    e.contexto = await e.navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    await e.contexto.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(e.programa.base).origin });
    // play() counted from the first page on.
    await e.contexto.addInitScript(() => {
        window.__reproducir = 0;
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function () {
            window.__reproducir++;
            return play.call(this);
        };
    });
    e.pagina = await e.contexto.newPage();
    await e.pagina.goto(`${e.programa.base}?pruebas`);
    // Its start ends in the reader of the first: the checks' own routes come after.
    await e.pagina.waitForFunction(() => location.hash.startsWith("#/leer/"));
});
after(async () => {
    await e.contexto?.close();
    await e.navegador?.close();
    await e.programa?.cerrar();
    if (e.muestras) fs.rmSync(e.muestras, { recursive: true, force: true });
});

test("samples: the recording in the audio view, played from a word; the cards' counts", async () => {
    const pagina = e.pagina;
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
});

// Shows the file's page at `ancho` pixels in the dark theme or the light one, asking for reduced motion or not
// (`quieto`: what it lays out is the same, without waiting for movements), and waits until the page follows.
async function vista(ancho, { oscuro = false, quieto = false } = {}) {
    const pagina = e.pagina;
    await pagina.setViewportSize({ width: ancho, height: 860 });
    await pagina.emulateMedia({ colorScheme: oscuro ? "dark" : "light", reducedMotion: quieto ? "reduce" : "no-preference" });
    await pagina.waitForFunction(([w, o]) => innerWidth === w && document.documentElement.classList.contains("oscuro") === o, [ancho, oscuro]);
    return pagina;
}

// The file's page at `ancho` pixels on `ruta`, reached from the library (so that the route's view is drawn
// afresh), its notices dismissed and the pointer at the window's corner, over nothing, as in a page just
// opened; `quieto` as for `vista`.
async function abrirMuestras(ancho, ruta, quieto = false) {
    const pagina = await vista(ancho, { quieto });
    await pagina.mouse.move(0, 0);
    await ir(pagina, "#/");
    await pagina.waitForSelector(".ficha-libro");
    await pagina.evaluate(() => document.querySelectorAll(".aviso .icono").forEach((b) => b.click()));
    await pagina.waitForFunction(() => document.querySelectorAll(".aviso").length === 0);
    if (ruta !== "#/") await ir(pagina, ruta);
    return pagina;
}

// The ids of the library entries titled `titulos`, once the library holds them all (the first page of the run
// imports the samples).
async function ids(titulos) {
    const todos = async (t) => {
        const l = (await window.__qorv?.biblioteca()) ?? [];
        const ids = t.map((x) => l.find((y) => y.titulo === x)?.id);
        return ids.every(Boolean) && ids;
    };
    await hasta(e.pagina, todos, titulos);
    return e.pagina.evaluate(todos, titulos);
}

test("samples: the book's card and its route without a unit reopen at the unit reached, in this run and the next", async () => {
    const pagina = await abrirMuestras(1320, "#/");
    const guardadas = [];
    const alGuardar = (r) => {
        if (r.url().endsWith("/ipc/recordar_posicion")) guardadas.push(JSON.parse(r.postData()));
    };
    pagina.on("request", alGuardar);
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
    assert.deepEqual(desdeLaQuinta(), [{ id, ord: 5 }, { id, ord: 5 }], "two stores of unit 5 did not come within 10 s");
    await posicionGuardada(pagina, id, 5);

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
    pagina.off("request", alGuardar);
});

// Clicks the cite hand `i` (of those matching `selector`) and resolves to what reached the clipboard, as plain
// text and HTML (the HTML as it holds the copy), and to the `chars` of the anchor and end anchor the citation
// was asked for (`citas` collects the bodies of the page's `citar` calls).
async function citarConMano(pagina, selector, i, citas) {
    await pagina.evaluate(() => document.querySelectorAll(".aviso .icono").forEach((b) => b.click()));
    await pagina.waitForFunction(() => document.querySelectorAll(".aviso").length === 0);
    const antes = citas.length;
    await pagina.locator(selector).nth(i).click();
    // The notice says the copy has been made.
    await pagina.waitForSelector(".aviso");
    const [texto, html] = await pagina.evaluate(async () => {
        const [item] = await navigator.clipboard.read();
        const leer = (tipo) => (item.types.includes(tipo) ? item.getType(tipo).then((b) => b.text()) : null);
        return Promise.all([leer("text/plain"), leer("text/html")]);
    });
    const pedida = citas.slice(antes).at(-1) ?? {};
    return { texto, html, ancla: pedida.ancla?.chars ?? null, fin: pedida.fin?.chars ?? null };
}

test("samples: the hand of the book's page i cites its three passages whole; a transcript turn's hand, its own turn", async () => {
    const pagina = await abrirMuestras(1320, "#/");
    const citas = [];
    const citar = `${e.programa.base}ipc/citar`;
    await pagina.route(citar, (ruta) => {
        citas.push(JSON.parse(ruta.request().postData() || "{}"));
        return ruta.continue();
    });
    const titulos = ["Notas de un viaje río abajo", "Charla junto al río"];
    const [libro, charla] = await ids(titulos);
    const de = (titulo) => (titulo === titulos[0] ? libro : charla);
    const prologo = "Prólogo. Este cuaderno reúne las notas de un viaje río abajo. Quien lo lea encontrará más preguntas que respuestas.";
    const largo = (s) => Array.from(s).length;
    const tercera = "Quien lo lea encontrará más preguntas que respuestas.";
    // [case, route, hand selector, hand, what reaches the clipboard (and the chars of the anchors asked for)]
    const filas = [
        [
            "page i: one paragraph of three passages, one hand",
            `#/leer/${de("Notas de un viaje río abajo")}/1`,
            ".hoja .citar-pasaje",
            0,
            {
                texto: `«${prologo}» (Olivares, 2026, p. i)`,
                html: `<blockquote>${prologo}</blockquote><p>(Olivares, 2026, p. i)</p>`,
                ancla: [0, largo("Prólogo.")],
                fin: [largo(prologo) - largo(tercera), largo(prologo)],
            },
        ],
        [
            "a transcript turn: its own turn, as before",
            `#/leer/${de("Charla junto al río")}`,
            ".turno .citar-pasaje",
            1,
            { texto: "«Hoy hablamos del río» (Carrasco, 2026, 0:02)", html: "<blockquote>Hoy hablamos del río</blockquote><p>(Carrasco, 2026, 0:02)</p>" },
        ],
    ];
    const fallos = [];
    for (const [caso, ruta, selector, i, esperado] of filas) {
        await pagina.evaluate((r) => (location.hash = r), ruta);
        await pagina.waitForSelector(selector);
        assert.equal(await pagina.locator(selector).count(), caso.startsWith("page i") ? 1 : 3, caso);
        const visto = await citarConMano(pagina, selector, i, citas);
        const dado = Object.fromEntries(Object.keys(esperado).map((k) => [k, visto[k]]));
        if (!isDeepStrictEqual(dado, esperado)) fallos.push([caso, JSON.stringify(dado)]);
    }
    assert.deepEqual(fallos, [], fallos.map((f) => f.join(": ")).join("\n"));
    await pagina.unroute(citar);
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
    const titulos = ["Charla junto al río", "Lenguas de la península", "Notas de un viaje río abajo"];
    const porTitulo = Object.fromEntries((await ids(titulos)).map((id, i) => [titulos[i], id]));
    const de = (titulo) => porTitulo[titulo];

    // The recording: the seek track keeps its width, and each turn's cite hand is in the window, visible,
    // on top, and cites when clicked.
    for (const ancho of [380, 860]) {
        const pagina = await abrirMuestras(ancho, `#/leer/${de("Charla junto al río")}`);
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
    }

    // The deck's slide and the book's page at zoom 1: whole in their pane and filling most of it; zoomed in,
    // the pane scrolls.
    const pagina = await abrirMuestras(1320, "#/");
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

// The cite hands of the shown document whose box leaves the row of its own block (the passage or the turn it
// cites), as texts for the table of failures.
const manosFuera = (pagina) =>
    pagina.evaluate(() =>
        [...document.querySelectorAll(".pasaje > .citar-pasaje")].flatMap((m, i) => {
            const b = m.parentElement.getBoundingClientRect();
            const r = m.getBoundingClientRect();
            if (r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5) return [];
            return [`hand ${i} at ${Math.round(r.top)}..${Math.round(r.bottom)}, its block at ${Math.round(b.top)}..${Math.round(b.bottom)}`];
        }),
    );

// Taps where the second block with a cite hand (the first when there is one only) has its hand: beside its
// first line, at its right end in the narrow layout, else in the margin at its left. Resolves to the text
// that reached the clipboard (the cited passage in quotation marks, then its citation) and that block's own
// text, white space made single spaces.
async function citarJuntoAlBloque(pagina) {
    await pagina.evaluate(() => navigator.clipboard.writeText("-"));
    const toque = await pagina.evaluate(() => {
        const bloques = [...document.querySelectorAll(".pasaje")].filter((b) => b.querySelector(":scope > .citar-pasaje"));
        const b = bloques[Math.min(1, bloques.length - 1)];
        b.scrollIntoView({ block: "center", behavior: "instant" });
        const r = b.getBoundingClientRect();
        const texto = (b.querySelector(".dicho p") ?? b.querySelector(":scope > :not(.citar-pasaje)")).textContent;
        return { x: innerWidth <= 860 ? r.right - 20 : r.left - 34, y: r.top + 16, texto: texto.replace(/\s+/g, " ").trim() };
    });
    await pagina.mouse.click(toque.x, toque.y);
    let copiado = "-";
    for (let i = 0; i < 400 && copiado === "-"; i++) {
        await new Promise((r) => setTimeout(r, 25));
        copiado = await pagina.evaluate(() => navigator.clipboard.readText());
    }
    return { copiado: copiado.replace(/\s+/g, " "), texto: toque.texto };
}

// What the open side panel covers: the reader's controls shown outside it whose box meets its box and, beside
// the text (wider than 860 pixels), a reading area (the panes or the media view) reaching under it.
const bajoElPanel = (pagina) =>
    pagina.evaluate(() => {
        const aside = document.querySelector("#contenido > aside.panel:not([aria-busy])");
        if (!aside) return ["no panel"];
        const p = aside.getBoundingClientRect();
        const corta = (r) => r.width > 0 && r.height > 0 && r.left < p.right - 0.5 && r.right > p.left + 0.5 && r.top < p.bottom - 0.5 && r.bottom > p.top + 0.5;
        const controles = [...document.querySelectorAll("#contenido :is(button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1']))")]
            .filter((c) => !aside.contains(c) && c.checkVisibility({ visibilityProperty: true }) && corta(c.getBoundingClientRect()))
            .map((c) => `control under the panel: ${c.getAttribute("aria-label") || c.className || c.tagName}`);
        const areas = innerWidth > 860 ? [...document.querySelectorAll("#contenido > :is(.mesa, .vista-medio)")].filter((a) => a.getBoundingClientRect().right > p.left + 0.5) : [];
        return [...controles, ...areas.map((a) => `reading area under the panel: ${a.className}`)];
    });

// Why the highlighted passage is not in sight (null when it is): it must lie whole inside its scrolling area
// and the window, and clear of an open side panel.
const pasajeTapado = (pagina) =>
    pagina.evaluate(() => {
        const el = document.querySelector(".pasaje.destacado");
        if (!el) return "no highlighted passage";
        const r = el.getBoundingClientRect();
        const a = el.closest(".capa-texto, .transcripcion").getBoundingClientRect();
        const p = document.querySelector("#contenido > aside.panel:not([aria-busy])")?.getBoundingClientRect() ?? null;
        const dentro = r.top >= Math.max(a.top, 0) - 0.5 && r.bottom <= Math.min(a.bottom, innerHeight) + 0.5 && r.left >= a.left - 0.5 && r.right <= Math.min(a.right, innerWidth) + 0.5;
        const tapado = p !== null && r.left < p.right && r.right > p.left && r.top < p.bottom && r.bottom > p.top;
        if (dentro && !tapado && el.checkVisibility({ visibilityProperty: true })) return null;
        const e = (b) => b && [b.left, b.top, b.right, b.bottom].map(Math.round).join(",");
        return `passage ${e(r)}, its area ${e(a)}, the panel ${e(p)}`;
    });

// Shows the page in the dark theme (or back in the light one) and waits until the page follows.
async function tema(pagina, oscuro) {
    await pagina.emulateMedia({ colorScheme: oscuro ? "dark" : "light" });
    await pagina.waitForFunction((o) => document.documentElement.classList.contains("oscuro") === o, oscuro);
    await quieta(pagina);
}

test("samples at 380, 860, 1320 and 1600, light and dark: the margin's folio clear of the text pane's edge, the citation dialog's anchor URI wrapped, each cite hand in its own block's row, and side panels over nothing they lead to", async () => {
    const [libro, diapositivas, audio] = await ids(["Notas de un viaje río abajo", "Lenguas de la península", "Charla junto al río"]);
    // [name, document, route, a page-like document, its citation dialog looked at, a word searched in it]
    const documentos = [
        ["libro", libro, "/2", true, true, "agradecimientos"],
        ["diapositivas", diapositivas, "/2", true, false, "léxico"],
        ["audio", audio, "", false, false, "hablamos"],
    ];
    // What is wrong, as [document and width, what]: the whole table is compared, so one run shows every case.
    const fallos = [];
    for (const ancho of [380, 860, 1320, 1600]) {
        const pagina = await abrirMuestras(ancho, "#/", true);
        for (const [nombre, id, ruta, paginado, citar, buscada] of documentos) {
            const fila = `${nombre} ${ancho}`;
            await pagina.evaluate((r) => (location.hash = r), `#/leer/${id}${ruta}`);
            await pagina.waitForSelector(paginado ? ".hoja .citar-pasaje" : ".turno .citar-pasaje");
            await tema(pagina, false);
            if (paginado) {
                const m = await margen(pagina);
                if (!m.holgura) fallos.push([fila, "the folio touches the text pane's edge"]);
                if (!m.libreDeMano) fallos.push([fila, "the folio runs under the pointing hand"]);
            }
            for (const f of await manosFuera(pagina)) fallos.push([`${fila} light`, f]);
            await captura(pagina, `muestras-${nombre}-${ancho}-claro`);
            await tema(pagina, true);
            for (const f of await manosFuera(pagina)) fallos.push([`${fila} dark`, f]);
            await captura(pagina, `muestras-${nombre}-${ancho}-oscuro`);
            if (citar) await dialogoDeCita(pagina, fila, fallos, nombre, ancho);

            // A tap at a hand's place cites that hand's own block; the side panels cover nothing they lead to
            // nor any control (the deck's reader is the book's: its panels are not looked at again). In the
            // light theme at 380 and 1320 pixels, in the dark one at 860 and 1600.
            const oscuro = ancho === 860 || ancho === 1600;
            await tema(pagina, oscuro);
            const cita = await citarJuntoAlBloque(pagina);
            const citado = /^«(.+)» /.exec(cita.copiado)?.[1];
            if (!citado || !cita.texto.includes(citado)) fallos.push([fila, `a tap at the hand of «${cita.texto}» copied «${cita.copiado}» ("-": nothing within 10 s)`]);
            if (nombre === "diapositivas") continue;
            await paneles(pagina, fila, fallos, buscada, ancho);
            if (ancho > 860) await captura(pagina, `muestras-${nombre}-${ancho}-panel-${oscuro ? "oscuro" : "claro"}`);
        }
    }
    assert.deepEqual(fallos, [], fallos.map((f) => f.join(": ")).join("\n"));
});

// Opens the search panel, searches `buscada` and chooses its first hit: the highlighted passage comes in
// sight, clear of the panel; then with each side panel open (search, sheet, ask) nothing of the reader lies
// under it. Failures go to `fallos` under `fila`.
async function paneles(pagina, fila, fallos, buscada, ancho) {
    const estrecho = ancho <= 860;
    await pagina.keyboard.press("/");
    await pagina.locator(".panel-buscar #q").fill(buscada);
    await pagina.locator(".panel-buscar #q").press("Enter");
    await pagina.locator(".panel-buscar .resultado").first().click();
    await pagina.waitForSelector(".pasaje.destacado", { state: "attached" });
    let tapado = await pasajeTapado(pagina);
    // The passage may still be on its smooth way into sight.
    for (let i = 0; i < 400 && tapado !== null; i++) {
        await new Promise((r) => setTimeout(r, 25));
        tapado = await pasajeTapado(pagina);
    }
    if (tapado !== null) fallos.push([fila, `the chosen hit, still after 10 s: ${tapado}`]);
    const abrirCon = {
        buscar: () => pagina.keyboard.press("/"),
        ficha: () => pagina.keyboard.press("f"),
        preguntar: async () => {
            if (!estrecho) return pagina.locator('.barra button[aria-label="Preguntar"]').click();
            await pagina.getByRole("button", { name: "Exportar" }).click();
            await pagina.getByRole("menuitem", { name: "Preguntar" }).click();
        },
    };
    for (const [panel, abrir] of Object.entries(abrirCon)) {
        // A panel left open by the one before is closed first with its bar toggle, or the open one kept.
        if (!(await pagina.locator(`#contenido > aside.panel-${panel === "ficha" ? "documento" : panel}`).count())) {
            await pagina.locator("#contenido").focus();
            await abrir();
        }
        const aside = await pagina.waitForSelector(`#contenido > aside.panel-${panel === "ficha" ? "documento" : panel}`);
        // Once it has slid in.
        await aside.evaluate((a) => Promise.all(a.getAnimations().map((x) => x.finished.catch(() => null))));
        // A panel just opened may still be settling into its layout on a loaded machine: what lies under it is
        // read again for a while before it counts.
        let bajo = await bajoElPanel(pagina);
        for (let i = 0; i < 200 && bajo.length > 0; i++) {
            await new Promise((r) => setTimeout(r, 50));
            bajo = await bajoElPanel(pagina);
        }
        for (const f of bajo) fallos.push([`${fila} ${panel}`, `still after 10 s: ${f}`]);
    }
}

// The citation dialog of the shown document at `ancho`: every box of it holds its text without sideways
// scrolling, in both themes; it leaves the page in the light theme.
async function dialogoDeCita(pagina, fila, fallos, nombre, ancho) {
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

// An entry's stamp in the library's "recent" order: when it was last opened, else when it was added.
const sello = (x) => x.abierto ?? x.anadido ?? "";

// The program stamps an opening to the second, so two openings within one second tie and the "recent" order keeps
// them as they were. Waits until the clock is past every entry's stamp: an opening from then on comes first.
const trasElUltimoSello = (pagina) =>
    hastaQue(async () => {
        const ahora = `${new Date().toISOString().slice(0, 19)}Z`;
        return (await nucleo(pagina, "biblioteca")).every((x) => sello(x) < ahora);
    }, "un segundo nuevo tras la última apertura");

// Waits until the program holds entry `id` as opened later than `antes` (its `abierto` before) and later than any
// other entry: the library's "recent" order then puts it first.
const abiertaLaUltima = (pagina, id, antes) =>
    hastaQue(async () => {
        const l = await nucleo(pagina, "biblioteca");
        const suyo = l.find((x) => x.id === id)?.abierto ?? "";
        return suyo > (antes ?? "") && l.every((x) => x.id === id || sello(x) < suyo);
    }, `${id} abierto el último en el programa`);

test("samples in two windows: back in the library, the document just read comes first and a card opens at the position another window stored later", async () => {
    // [width, dark theme]: the library is read again whatever the layout and the theme.
    for (const [ancho, oscuro] of [
        [1320, false],
        [380, true],
    ]) {
        const a = await vista(ancho, { oscuro });
        await ir(a, "#/");
        await a.waitForFunction(() => location.hash === "#/" && document.querySelectorAll(".ficha-libro").length === 3);
        const titulos = () => a.$$eval(".ficha-libro h3", (l) => l.map((h) => h.textContent));
        // A paged document not first yet (a recording stores no position, so it never moves up).
        const ultimo = (await titulos()).find((t, i) => i > 0 && t !== "Charla junto al río");
        const entradas = await a.evaluate(() => window.__qorv.biblioteca());
        const de = (titulo) => entradas.find((x) => x.titulo === titulo).id;
        const volver = async () => {
            await a.getByRole("button", { name: "Volver a la biblioteca" }).click();
            await a.waitForSelector(".ficha-libro");
        };

        // That card opened, then back: "Abiertos hace poco" puts it first.
        const abiertoAntes = (await entradaEnPrograma(a, de(ultimo))).abierto;
        await trasElUltimoSello(a);
        await a.locator(".ficha-libro", { has: a.getByRole("heading", { name: ultimo }) }).click();
        await abiertaLaUltima(a, de(ultimo), abiertoAntes);
        await volver();
        await a
            .waitForFunction((t) => document.querySelector(".ficha-libro h3")?.textContent === t, ultimo)
            .catch(async () => assert.fail(`${ancho}: the document just read never came first: ${(await titulos()).join(", ")}`));

        // This window leaves the book at unit 2 (3 where the program holds 2 already, so that the store shows),
        // another window later at unit 6: the card opens at 6.
        const libro = de("Notas de un viaje río abajo");
        const propia = (await entradaEnPrograma(a, libro)).ultimaUnidad === 2 ? 3 : 2;
        await a.evaluate(([id, u]) => (location.hash = `#/leer/${id}/${u}`), [libro, propia]);
        await posicionGuardada(a, libro, propia);
        const b = await e.contexto.newPage();
        await b.goto(`${e.programa.base}?pruebas#/leer/${libro}/6`);
        await posicionGuardada(b, libro, 6);
        // Back in the first window, in front again as a person would bring it.
        await a.bringToFront();
        await volver();
        await a.locator(".ficha-libro", { has: a.getByRole("heading", { name: "Notas de un viaje río abajo" }) }).click();
        await a.waitForFunction(() => /^#\/leer\//.test(location.hash));
        assert.match(await a.evaluate(() => location.hash), /\/6$/, `${ancho}: the card opens at the position stored last`);
        await b.close();
    }
});
