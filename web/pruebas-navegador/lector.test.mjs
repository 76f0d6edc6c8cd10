// The reader against the program in test mode: the unit window and the page image from the `qorv` address, the
// views, the folio field, keys and swipe, the text, the opening measure, and citations with the clipboard.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, dosCuadros } from "./comun.mjs";
import { abrirLector as abrir, avisos, EMOJI, entornoLector, hasta, hoja, irA, nucleo, seleccionar, SONDA, TEXTO5 } from "./lector-comun.mjs";

const e = entornoLector(before, after);
const abrirLector = (ruta, opciones) => abrir(e, ruta, opciones);

test("unit window: the last unit read, one window per missing unit, asked with the summary, clamped routes, the page image and its cache header", async () => {
    const id = e.docs.libro.id;
    let { contexto, pagina } = await abrirLector("", { doc: e.docs.vacio });
    await pagina.waitForSelector(".lector");
    await nucleo(pagina, "recordarPosicion", id, 7);
    await contexto.close();
    let espias;
    ({ contexto, pagina, espias } = await abrirLector("", { espiar: ["unidades"] }));
    const llamadas = espias.unidades;
    await hoja(pagina, 7);
    assert.deepEqual(llamadas, [{ id, desde: 5, hasta: 9 }]);
    await pagina.keyboard.press("j");
    await hoja(pagina, 8);
    assert.equal(llamadas.length, 1);
    await pagina.keyboard.press("j");
    await hoja(pagina, 9);
    await pagina.keyboard.press("j");
    await hoja(pagina, 10);
    assert.deepEqual(llamadas, [{ id, desde: 5, hasta: 9 }, { id, desde: 8, hasta: 12 }]);
    // The page image comes from the program's `qorv` address.
    await pagina.waitForFunction(() => document.querySelector(".lienzo img")?.complete && document.querySelector(".lienzo img").naturalWidth > 0);
    assert.match(await pagina.locator(".lienzo img").getAttribute("src"), /^qorv:|\/qorv\//);
    // The book is read in place, where its file may change under the same address: its images are never kept
    // without asking again.
    const cache = await pagina.evaluate(async () => (await fetch(document.querySelector(".lienzo img").src)).headers.get("cache-control"));
    assert.equal(cache, "no-cache");
    await hasta(async () => (await nucleo(pagina, "biblioteca")).find((x) => x.id === id)?.ultimaUnidad === 10, "the position 10 stored");
    await contexto.close();

    // The unit the route names is asked together with the summary, and its fragments as soon as the summary names
    // the unit's id, without waiting for the unit: each held in turn, the next request still leaves.
    let retenidas;
    ({ contexto, pagina, retenidas, espias } = await abrirLector("/3", { retener: ["abrir", "unidades"], espiar: ["fragmentos"] }));
    await hasta(async () => retenidas.abrir.llamadas === 1 && retenidas.unidades.llamadas === 1, "the unit window asked while the summary is on its way");
    retenidas.abrir.soltar();
    await hasta(async () => espias.fragmentos.length === 1, "the fragments asked while the unit window is on its way");
    assert.equal(espias.fragmentos[0].unidad, (await nucleo(pagina, "abrir", id)).ids[2]);
    retenidas.unidades.soltar();
    await hoja(pagina, 3);
    assert.equal(retenidas.unidades.llamadas, 1, "the window asked on opening is the one used");
    await contexto.close();

    // Unit 0 resumes at the last unit read; 40 shows the last unit.
    for (const [ruta, k] of [["/0", 10], ["/40", 30]]) {
        ({ contexto, pagina } = await abrirLector(ruta));
        await hoja(pagina, k);
        await contexto.close();
    }
});

test("side panels shown at once once their code is loaded ahead; views at two widths; the document without units", async () => {
    const { contexto: c1, pagina: p1 } = await abrirLector("/3");
    await hoja(p1, 3);
    // With the text shown, the panels' and dialogs' code loads while the page is idle; a panel opened then shows
    // at once, never through its loading stand-in.
    const modulos = ["PanelBuscar", "PanelDocumento", "PanelPreguntar", "DialogoCitar"];
    await p1
        .waitForFunction(
            (m) => m.every((n) => performance.getEntriesByType("resource").some((r) => new URL(r.name).pathname.split("/").pop().startsWith(`${n}-`))),
            modulos,
            { timeout: 30000 },
        )
        .catch(() => {
            throw new Error(`the reader never loaded the code of its panels ahead (${modulos.join(", ")})`);
        });
    await p1.evaluate(() => {
        window.__sustitutos = 0;
        new MutationObserver(() => {
            if (document.querySelector("aside.panel[aria-busy]")) window.__sustitutos += 1;
        }).observe(document.body, { childList: true, subtree: true });
        // The focus calls that bring their element into view: each lays the page out at once, in the task of
        // the input, ahead of the frame that starts the panel's slide.
        const enfocar = HTMLElement.prototype.focus;
        HTMLElement.prototype.focus = function (opciones) {
            if (!opciones?.preventScroll) window.__enfoquesConDesplazamiento?.push(this.id || this.tagName);
            return enfocar.call(this, opciones);
        };
    });
    for (const [abrir, panel, foco, teclas] of [
        [() => p1.keyboard.press("/"), "aside.panel-buscar", "q"],
        [() => p1.keyboard.press("f"), "aside.panel-documento", null],
        [() => p1.locator('header.barra button[aria-label="Preguntar"]').click(), "aside.panel-preguntar", "pregunta"],
        // Again, its picture now at hand from the first opening.
        [() => p1.locator('header.barra button[aria-label="Preguntar"]').click(), "aside.panel-preguntar", "pregunta"],
        // Keys typed while it slides in (the reader's keys among them): held until its field takes the focus at the
        // slide's end, then typed there in order.
        [() => p1.locator('header.barra button[aria-label="Preguntar"]').click(), "aside.panel-preguntar", "pregunta", "fiv/ jk"],
    ]) {
        await p1.evaluate((panel) => {
            window.__enfoquesConDesplazamiento = [];
            // What the first frame after the input holds: the panel, and whether its picture is in it already. A
            // button opens on its click, which comes after the press with frames between on a busy machine.
            window.__primerCuadro = null;
            const una = new AbortController();
            const notar = () => {
                una.abort();
                requestAnimationFrame(() => {
                    window.__primerCuadro = { panel: Boolean(document.querySelector(panel)), dibujo: Boolean(document.querySelector(`${panel} svg.dibujo`)) };
                });
            };
            document.addEventListener("keydown", notar, { capture: true, signal: una.signal });
            document.addEventListener("click", notar, { capture: true, signal: una.signal });
        }, panel);
        if (teclas)
            await p1.evaluate((panel) => {
                // The slide is held still as the panel shows, so that the keys typed next surely come during it;
                // whether it had ended is noted when the focus reaches the panel.
                window.__slide = null;
                window.__focoEnSlide = null;
                const mirar = new MutationObserver(() => {
                    const aside = document.querySelector(`${panel}:not([aria-busy])`);
                    if (!aside) return;
                    mirar.disconnect();
                    window.__slide = aside.getAnimations();
                    for (const a of window.__slide) a.pause();
                });
                mirar.observe(document.getElementById("contenido"), { childList: true });
                const una = new AbortController();
                const alFoco = (ev) => {
                    const aside = ev.target.closest?.(panel);
                    if (!aside) return;
                    una.abort();
                    window.__focoEnSlide = aside.getAnimations().some((a) => a.playState !== "finished");
                };
                document.addEventListener("focusin", alFoco, { capture: true, signal: una.signal });
            }, panel);
        const hash = await p1.evaluate(() => location.hash);
        await abrir();
        await p1.waitForSelector(panel);
        if (teclas) {
            await p1.waitForFunction(() => window.__slide !== null, null, { timeout: 10000 }).catch(() => {
                throw new Error(`${panel} never started its slide`);
            });
            await p1.keyboard.type(teclas);
            await p1.evaluate(() => window.__slide.forEach((a) => a.play()));
            await p1.waitForFunction(([id, t]) => document.getElementById(id)?.value === t, [foco, teclas], { timeout: 10000 }).catch(async () => {
                const valor = await p1.evaluate((id) => document.getElementById(id)?.value, foco);
                throw new Error(`the keys typed while ${panel} slid in did not all reach #${foco} in order: ${JSON.stringify(valor)}`);
            });
            assert.equal(await p1.evaluate(() => window.__focoEnSlide), false, `#${foco} took the focus while ${panel} slid in`);
            assert.equal(await p1.evaluate(() => location.hash), hash, "a key typed while the panel slid in turned the page");
            assert.equal(await p1.locator("aside.panel").count(), 1, "a key typed while the panel slid in opened another panel");
        }
        await p1.waitForFunction(() => window.__primerCuadro !== null, null, { polling: "raf", timeout: 10000 }).catch(() => {
            throw new Error(`no frame was painted after the input that opens ${panel}`);
        });
        assert.equal(await p1.evaluate(() => window.__sustitutos), 0, `${panel} showed its loading stand-in`);
        if (foco)
            await p1.waitForFunction((id) => document.activeElement?.id === id, foco, { timeout: 10000 }).catch(() => {
                throw new Error(`the focus never reached #${foco} in ${panel}`);
            });
        assert.deepEqual(await p1.evaluate(() => window.__enfoquesConDesplazamiento), [], `${panel} laid the page out to bring a focus into view`);
        if (panel === "aside.panel-preguntar") {
            // The picture goes in after the frame that starts the panel's slide, never parsed ahead of it.
            assert.deepEqual(await p1.evaluate(() => window.__primerCuadro), { panel: true, dibujo: false }, "the first frame of the ask panel");
            // The panel's picture draws itself in without a compositor layer per part: its fills and notes fade
            // by their fill's opacity, never by an opacity or transform animation of the part (which the
            // compositor runs on a layer of the part's own, redrawing the whole panel at every frame while it
            // slides). The properties each of the picture's animations moves, once they have started:
            const propiedades = await p1
                .waitForFunction(
                    () => {
                        const l = document
                            .getAnimations()
                            .filter((a) => a.effect?.target?.closest?.("aside.panel-preguntar svg.dibujo"))
                            .map((a) => [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))])
                            .map((p) => p.filter((k) => !["offset", "computedOffset", "easing", "composite"].includes(k)));
                        return l.some((p) => p.includes("strokeDashoffset")) && l;
                    },
                    null,
                    { timeout: 30000 },
                )
                .then((h) => h.jsonValue())
                .catch(() => {
                    throw new Error("the ask panel's picture never started drawing itself in");
                });
            assert.deepEqual(propiedades.flat().filter((k) => ["opacity", "transform", "translate", "scale", "rotate"].includes(k)), []);
            assert.ok(propiedades.some((p) => p.includes("fillOpacity")), "the picture's fills fade in");
            // Nothing in the panel outside its picture has an opacity of its own (the disabled submit button
            // among them): one inside the fading panel is a layer of its own, and the panel is then drawn into a
            // surface of its own at every frame of the slide. Once ended, the slide holds nothing on the panel.
            const conOpacidad = await p1.evaluate(
                (panel) =>
                    [...document.querySelectorAll(`${panel} *`)]
                        .filter((x) => !x.closest("svg") && getComputedStyle(x).opacity !== "1")
                        .map((x) => x.outerHTML.slice(0, 80)),
                panel,
            );
            assert.deepEqual(conOpacidad, [], "elements of the ask panel with an opacity of their own");
            if (!teclas) {
                const desactivado = await p1.locator(`${panel} button[type=submit]:disabled`).count();
                assert.equal(desactivado, 1, "the submit button of a blank question is disabled");
            }
            const retenidas = await p1.evaluate((panel) => document.querySelector(panel).getAnimations().map((a) => a.animationName), panel);
            assert.deepEqual(retenidas, [], "an ended slide still held on the ask panel");
        }
        await p1.evaluate(() => document.activeElement?.blur());
        await p1.keyboard.press("Escape");
        await p1.waitForFunction(() => !document.querySelector("aside.panel"));
    }
    for (const ancho of [1320, 860]) {
        await p1.setViewportSize({ width: ancho, height: 860 });
        for (const v of ["texto", "facsimil", "ambos"]) {
            await p1.keyboard.press("v");
            await p1.waitForFunction((v) => JSON.parse(localStorage.getItem("vasmir:prefs")).vista === v, v);
            assert.equal(await p1.locator(".capa-texto").count(), v === "facsimil" ? 0 : 1, `${v} ${ancho}`);
            assert.equal(await p1.locator(".facsimil").count(), v === "texto" ? 0 : 1, `${v} ${ancho}`);
            if (v !== "texto") await p1.waitForFunction(() => document.querySelector(".lienzo img")?.complete);
            await captura(p1, `lector-${v}-${ancho}`);
        }
    }
    await c1.close();

    const { contexto, pagina, espias } = await abrirLector("", { doc: e.docs.vacio, espiar: ["unidades"] });
    const llamadas = espias.unidades;
    await pagina.waitForSelector(".facsimil .sin-imagen");
    assert.equal(await pagina.locator(".facsimil").textContent(), "Este QORV no trae la imagen de esta página.");
    assert.equal(await pagina.locator(".capa-texto").textContent(), "");
    assert.deepEqual(llamadas, []);
    await contexto.close();
});

test("folio field: physical numbers, a folio printed twice, an unknown folio; margins and stamps", async () => {
    const { contexto, pagina, espias } = await abrirLector("/1", { espiar: ["unidades_por_folio"] });
    const porFolio = espias.unidades_por_folio;
    await hoja(pagina, 1);
    const campo = pagina.getByLabel("Ir a la página impresa");
    await irA(pagina, 12);
    await campo.fill("#0");
    await campo.press("Enter");
    await hoja(pagina, 1);
    assert.equal(porFolio.length, 0);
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
        await irA(pagina, k);
        assert.equal(await pagina.locator(".hoja .margen .folio").textContent(), folio);
        assert.deepEqual(await pagina.locator(".hoja .sello").allTextContents(), sellos);
    }
    // The running head and the notes of unit 7.
    await irA(pagina, 7);
    assert.equal(await pagina.locator(".hoja .titulillo").textContent(), "TITULILLO");
    assert.equal(await pagina.locator(".notas-pie li").textContent(), "Nota al pie");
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
        const antes = await actual();
        const ruta = await pagina.evaluate(() => location.hash);
        await hacer();
        if (esperada === antes) {
            // A turn goes through the route at once: two frames after the action it would have changed it.
            await dosCuadros(pagina);
            assert.equal(await pagina.evaluate(() => location.hash), ruta, `${hacer}`);
        }
        await pagina.waitForSelector(`.hoja[data-unidad="${esperada}"]`);
        assert.equal(await actual(), esperada);
    }
    await pagina.keyboard.press("?");
    await pagina.waitForSelector("dialog[open] .atajos");
    assert.equal(await pagina.locator("dialog[open] h2").textContent(), "Atajos de teclado");
    await pagina.keyboard.press("Escape");
    await pagina.locator(".saltar").focus();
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

// Copies the selection [desde, hasta) (UTF-16 offsets of the shown unit) through the bubble; the clipboard text.
async function citarSeleccion(pagina, desde, hasta) {
    await seleccionar(pagina, desde, hasta);
    await pagina.getByRole("button", { name: "Citar la selección" }).click();
    await pagina.waitForSelector(".aviso");
    const copiado = await pagina.evaluate(() => navigator.clipboard.readText());
    await pagina.evaluate(() => document.querySelectorAll(".aviso button").forEach((b) => b.click()));
    return copiado;
}

test("text: the empty unit, selections after emphasis and after the emoji, the probe read literally", async () => {
    const id = e.docs.libro.id;
    const { contexto, pagina } = await abrirLector("/6");
    await hoja(pagina, 6);
    assert.equal(await pagina.locator(".capa-texto article p.apagado").textContent(), "Esta página no tiene texto.");
    assert.equal(await pagina.locator(".pasaje").count(), 0);

    await pagina.keyboard.press("k");
    await hoja(pagina, 5);
    const [ancla] = (await nucleo(pagina, "unidades", id, 5, 5)).map((u) => u.anchor);
    // The fragment with `chars` [3, 11] starts after the emoji's two units.
    assert.equal(await pagina.locator('.pasaje[data-fragmento="f5"] [data-o]').first().getAttribute("data-o"), "0");
    // A selection ending right after the emphasised word ends at the offset after it.
    const fin = TEXTO5.indexOf("enfatizado") + "enfatizado".length;
    await pagina.evaluate(() => {
        const em = document.querySelector(".capa-texto em");
        const despues = Array.from(em.parentElement.childNodes).indexOf(em) + 1;
        getSelection().setBaseAndExtent(document.querySelector(".capa-texto [data-o]").firstChild, 0, em.parentElement, despues);
        document.querySelector(".capa-texto").dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    });
    await pagina.getByRole("button", { name: "Citar la selección" }).click();
    await pagina.waitForSelector(".aviso");
    const puntos = Array.from(TEXTO5.slice(0, fin)).length;
    const cita1 = await nucleo(pagina, "citar", id, { ...ancla, chars: [0, puntos] }, "es");
    assert.equal(await pagina.evaluate(() => navigator.clipboard.readText()), `«ab${EMOJI}cdefghij resto *enfatizado» ${cita1}`);
    await pagina.evaluate(() => document.querySelectorAll(".aviso button").forEach((b) => b.click()));
    // After the emoji, `chars` counts code points: UTF-16 [4, 8) is [3, 7).
    const cita2 = await nucleo(pagina, "citar", id, { ...ancla, chars: [3, 7] }, "es");
    assert.equal(await citarSeleccion(pagina, 4, 8), `«cdef» ${cita2}`);

    // The probe document: the title in the bar, the unit text and its note read literally.
    await pagina.evaluate((i) => (location.hash = `#/leer/${i}/2`), e.docs.sonda.id);
    await hoja(pagina, 2);
    assert.equal(await pagina.locator(".barra h1").textContent(), SONDA);
    assert.equal(await pagina.locator(".hoja article").textContent(), `Antes ${SONDA} después`);
    assert.equal(await pagina.locator(".notas-pie li").textContent(), SONDA);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);

    // The wheel under a still pointer: while the text pane scrolls, the passages it brings under the pointer show
    // no hover (each such hover, its tint and cite button fading in, cost a frame of the wheel a restyle,
    // transitions and a repaint); once the pane stands still, the passage under the pointer shows it.
    await pagina.setViewportSize({ width: 1320, height: 220 });
    await pagina.evaluate((i) => (location.hash = `#/leer/${i}/3`), id);
    await hoja(pagina, 3);
    const pasajes = pagina.locator(".capa-texto .pasaje");
    assert.equal(await pasajes.count(), 2);
    const p1 = await pasajes.nth(0).boundingBox();
    const x = p1.x + 40;
    await pagina.mouse.move(x, p1.y + 4);
    const citarVisible = (n) =>
        pagina
            .waitForFunction((n) => getComputedStyle(document.querySelectorAll(".capa-texto .citar-pasaje")[n]).opacity === "1", n, { polling: "raf" })
            .catch(() => assert.fail(`the cite button of passage ${n + 1} never showed under the pointer`));
    await citarVisible(0);
    await pagina.evaluate(() => {
        const pane = document.querySelector(".capa-texto");
        window.__desplazada = false;
        window.__encendidos = new Set();
        pane.addEventListener("scroll", () => (window.__desplazada ||= pane.classList.contains("desplazandose")), { passive: true });
        pane.addEventListener("transitionrun", (ev) => {
            const pasaje = ev.target.closest(".pasaje");
            if (pane.classList.contains("desplazandose") && pasaje) window.__encendidos.add([...pane.querySelectorAll(".pasaje")].indexOf(pasaje));
        });
    });
    // Notch by notch, a frame apart, until the second passage stands under the pointer.
    for (let i = 0; i < 40; i++) {
        const debajo = await pagina.evaluate(
            ([x, y]) => [...document.querySelectorAll(".capa-texto .pasaje")].indexOf(document.elementFromPoint(x, y)?.closest(".pasaje")),
            [x, p1.y + 4],
        );
        if (debajo === 1) break;
        await pagina.mouse.wheel(0, 8);
        await dosCuadros(pagina);
    }
    await pagina
        .waitForFunction(() => window.__desplazada && !document.querySelector(".capa-texto.desplazandose"), null, { polling: "raf" })
        .catch(() => assert.fail("the wheel never scrolled the text pane, or the pane never stood still after it"));
    const encendidos = await pagina.evaluate(() => [...window.__encendidos]);
    assert.deepEqual(
        encendidos.filter((n) => n !== 0),
        [],
        "a passage brought under the pointer by the wheel was drawn hovered while the pane scrolled",
    );
    await citarVisible(1);
    await contexto.close();
});

test("the opening measure: once per opening, none for unit moves", async () => {
    const p = e.programa;
    // The page's own opening measures, from its timeline: the shared log also gets the measures of every other
    // page of the program, written whenever their calls land.
    const propias = (pagina) => pagina.evaluate(() => performance.getEntriesByName("qorv:apertura", "measure").map((m) => m.duration));
    // Whether each of them is in the log, which keeps tenths of a millisecond (another page's equal value may
    // stand for one of them; it never makes one missing).
    const enElLog = (duraciones) => {
        const log = p.medidas().filter((m) => m.medida === "apertura_hasta_texto").map((m) => m.ms);
        return duraciones.every((d) => {
            const i = log.indexOf(Math.round(d * 10) / 10);
            if (i >= 0) log.splice(i, 1);
            return i >= 0;
        });
    };
    const { contexto, pagina } = await abrirLector("/2");
    await hoja(pagina, 2);
    await pagina.waitForFunction(() => performance.getEntriesByName("qorv:apertura", "measure").length > 0);
    const primera = await propias(pagina);
    assert.equal(primera.length, 1);
    await hasta(() => enElLog(primera), "apertura_hasta_texto");
    await pagina.keyboard.press("j");
    await hoja(pagina, 3);
    await pagina.keyboard.press("j");
    await hoja(pagina, 4);
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.waitForSelector(".lector", { state: "detached" });
    assert.equal((await propias(pagina)).length, 1);
    await pagina.evaluate((i) => (location.hash = `#/leer/${i}/1`), e.docs.libro.id);
    await hoja(pagina, 1);
    await pagina.waitForFunction(() => performance.getEntriesByName("qorv:apertura", "measure").length > 1);
    const ambas = await propias(pagina);
    assert.equal(ambas.length, 2);
    await hasta(() => enElLog(ambas), "the second opening's measure");
    await contexto.close();
});

test("citations: the page, its notice and dialog, a passage as text and HTML", async () => {
    const id = e.docs.libro.id;
    const { contexto, pagina, errores } = await abrirLector("/3");
    await hoja(pagina, 3);
    const [u3] = await nucleo(pagina, "unidades", id, 3, 3);
    const cita = await nucleo(pagina, "citar", id, u3.anchor, "es");
    // The page clock, paused: the notice's time is counted by the test.
    await pagina.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    await pagina.clock.pauseAt(new Date("2026-01-01T00:01:00Z"));
    await pagina.keyboard.press("c");
    await pagina.waitForSelector(".aviso");
    assert.equal(await pagina.evaluate(() => navigator.clipboard.readText()), cita);
    assert.deepEqual(await avisos(pagina), [`Cita copiada: ${cita}`]);
    await pagina.clock.runFor(5900);
    assert.equal(await pagina.locator(".aviso").count(), 1);
    await pagina.clock.runFor(200);
    await pagina.waitForFunction(() => document.querySelectorAll(".aviso").length === 0);
    await pagina.keyboard.press("c");
    await pagina.getByRole("button", { name: "Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .cita-grande");
    assert.equal(await pagina.locator("dialog[open] h2").textContent(), "Citar");
    await pagina.keyboard.press("Escape");

    // The probe's passage: quoted text and citation, and a blockquote with its markup escaped.
    await pagina.evaluate((i) => (location.hash = `#/leer/${i}/2`), e.docs.sonda.id);
    await hoja(pagina, 2);
    const [f] = await nucleo(pagina, "fragmentos", e.docs.sonda.id, "u2");
    const citaSonda = await nucleo(pagina, "citar", e.docs.sonda.id, f.anchor, "es");
    await pagina.locator('.pasaje[data-fragmento="f2"] .citar-pasaje').click();
    await pagina.waitForFunction(() => document.querySelectorAll(".aviso").length > 0);
    const [texto, html] = await pagina.evaluate(async () => {
        const [item] = await navigator.clipboard.read();
        return [await (await item.getType("text/plain")).text(), await (await item.getType("text/html")).text()];
    });
    assert.equal(texto, `«Antes ${SONDA} después» ${citaSonda}`);
    const escapar = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
    assert.ok(html.includes(`<blockquote>Antes ${escapar(SONDA)} después</blockquote><p>${escapar(citaSonda)}</p>`), html);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    assert.deepEqual(errores, []);
    await contexto.close();
});
