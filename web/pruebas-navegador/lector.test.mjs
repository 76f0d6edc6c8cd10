// The reader in Chromium over the stand-in bridge: the unit window, the folio field, keys and swipe, the
// text, citations and the clipboard, annotations and their saves, remote images, the citation dialog,
// exports, the error screen, and the cleaning of formatted HTML.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";

const e = entorno(before, after);
const ID = "a".repeat(64);
const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';
const EMOJI = "😀";

// The 30-unit book: folio 12 printed twice, an inferred xii, a fragment after an emoji, emphasis, an empty
// unit, notes and a running head, confidences, a plate, a remote image and a unit holding the probe.
function libro() {
    const unidades = [];
    for (let k = 1; k <= 30; k++) {
        unidades.push({
            id: "u" + k,
            ord: k,
            text: `Página ${k}. Texto de la unidad ${k} con palabras.\n\nSegundo párrafo de la unidad ${k}.`,
            printed: String(k),
            anchor: { type: "page", page: k, source: "printed" },
            image: `p${k}.png`,
            thumbnail: null,
            header: null,
            notes: [],
            reader: "ocr",
            confidence: 0.999,
        });
    }
    const u = (k) => unidades[k - 1];
    u(2).printed = "12";
    u(4).printed = "xii";
    u(4).anchor.source = "inferred";
    u(5).text = `ab${EMOJI}cdefghij resto *enfatizado* y **fuerte** final`;
    u(6).text = "";
    Object.assign(u(7), { notes: ["Nota al pie"], header: "TITULILLO", confidence: 0.994 });
    Object.assign(u(8), { confidence: 0.995 });
    u(8).anchor.matter = "plate";
    u(9).image = "https://example.invalid/p.png";
    Object.assign(u(10), { text: `Antes ${SONDA} después`, notes: [SONDA] });
    const fragmentos = [
        { id: "f5", unit: "u5", text: "cdefghij", anchor: { type: "page", page: 5, chars: [3, 11] }, anchor_end: null },
        { id: "f10", unit: "u10", text: `Antes ${SONDA} después`, anchor: { type: "page", page: 10 }, anchor_end: null },
    ];
    const resumen = {
        id: ID,
        document: {
            id: "libro-1",
            kind: "book",
            unit_count: 30,
            title: "Título interno",
            metadata: { title: `Libro ${SONDA}`, type: "book", author: [{ family: "Autora", given: "Ana" }], issued: { "date-parts": [[2020]] } },
            language: "es",
            source_sha256: "b".repeat(64),
        },
        folios: unidades.map((x) => x.printed),
        ids: unidades.map((x) => x.id),
        fragmentos: 2,
    };
    return { resumen, unidades, fragmentos };
}

const entrada = (extra = {}) => ({
    id: ID,
    source_sha256: "b".repeat(64),
    nombre: "Libro.qorv",
    titulo: "Libro",
    autores: "Autora, Ana",
    anio: 2020,
    tipo: "pdf",
    unidades: 30,
    ultimaUnidad: 7,
    ...extra,
});

// A reader page over the book; `antes` runs in the page before its scripts (stand-in overrides).
async function abrirLector(ruta = "", opciones = {}) {
    const { ancho = 1320, lengua = "es-ES", antes = null, docs = null, entradaExtra = {} } = opciones;
    const otro = libro();
    otro.resumen.id = "c".repeat(64);
    const contexto = await e.navegador.newContext({ viewport: { width: ancho, height: 860 }, locale: lengua, hasTouch: true });
    await contexto.grantPermissions(["clipboard-read", "clipboard-write"], { origin: e.base });
    await contexto.addInitScript(
        ([d, en]) => {
            window.__docs = d;
            window.__entradas = [en];
        },
        [docs ?? { [ID]: libro(), ["c".repeat(64)]: otro }, entrada(entradaExtra)],
    );
    await contexto.addInitScript(ANOTADAS);
    if (antes) await contexto.addInitScript(antes);
    const pagina = await contexto.newPage();
    const errores = [];
    // The stand-in's page images point at an unusable port and the test server has no icon: those load
    // failures are expected.
    pagina.on("console", (m) => {
        const texto = m.text() + " " + m.location().url;
        if (m.type() === "error" && !texto.includes("ERR_UNSAFE_PORT") && !texto.includes("favicon.ico")) errores.push(texto);
    });
    pagina.on("pageerror", (x) => errores.push(String(x)));
    await pagina.goto(`${e.base}pruebas/frente.html?pruebas#/leer/${ID}${ruta}`);
    return { contexto, pagina, errores };
}

// The number of annotations drawn (a mark may be cut into several elements).
const ANOTADAS = "window.anotadas = () => new Set(Array.from(document.querySelectorAll('mark.subrayado')).map((m) => m.dataset.anotacion)).size";
const llamadas = (p, orden) => p.evaluate((o) => window.__falso.llamadas.filter((l) => l[0] === o).map((l) => l[1]), orden);
const hoja = (p, k) => p.waitForSelector(`.hoja[data-unidad="u${k}"]`);
const avisos = (p) => p.locator(".aviso span").allTextContents();

// Selects [desde, hasta) of the text lines of the shown unit (by their data-o) and releases the mouse.
function seleccionar(p, desde, hasta) {
    return p.evaluate(
        ([a, b]) => {
            const lineas = Array.from(document.querySelectorAll(".capa-texto [data-o]"));
            const punto = (n) => {
                for (const l of lineas) {
                    const o = Number(l.dataset.o);
                    if (n >= o && n <= o + l.textContent.length) return [l.firstChild, n - o];
                }
                throw new Error("sin línea para " + n);
            };
            const [n1, o1] = punto(a);
            const [n2, o2] = punto(b);
            getSelection().setBaseAndExtent(n1, o1, n2, o2);
            document.querySelector(".capa-texto").dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
        },
        [desde, hasta],
    );
}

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
    await pagina.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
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

test("annotations: underline, note, reload, stored shape, context cuts and an unreadable store", async () => {
    let { contexto, pagina } = await abrirLector("/5");
    await hoja(pagina, 5);
    await seleccionar(pagina, 10, 15);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForSelector("mark.subrayado");
    await seleccionar(pagina, 16, 21);
    await pagina.getByRole("button", { name: "Nota" }).click();
    await pagina.locator("dialog[open] textarea").fill(SONDA);
    await pagina.getByRole("button", { name: "Guardar" }).click();
    await pagina.waitForFunction(() => anotadas() === 2);
    const conNota = pagina.locator("mark.subrayado[data-nota]").first();
    assert.equal(await conNota.getAttribute("data-nota"), "");
    assert.equal(await conNota.getAttribute("title"), SONDA);
    await seleccionar(pagina, 22, 24);
    await pagina.getByRole("button", { name: "Nota" }).click();
    await pagina.locator("dialog[open] textarea").fill("   ");
    await pagina.getByRole("button", { name: "Guardar" }).click();
    await pagina.waitForFunction(() => {
        const t = window.__falso.anotaciones[Object.keys(window.__falso.anotaciones)[0]];
        return t && JSON.parse(t).total === 3;
    });
    const guardado = await pagina.evaluate((id) => window.__falso.anotaciones[id], ID);
    const c = JSON.parse(guardado);
    assert.deepEqual(Object.keys(c), ["@context", "type", "qorv_annotations", "label", "generator", "total", "first"]);
    const [a, b, n] = c.first.items;
    const texto = `ab${EMOJI}cdefghij resto *enfatizado* y **fuerte** final`;
    assert.deepEqual(
        [a.motivation, b.motivation, n.motivation, "body" in n],
        ["highlighting", "commenting", "highlighting", false],
    );
    // After the emoji: `char` counts it once, the prefix cut (UTF-16) twice.
    assert.equal(a.target.selector[0].value, `qorv:sha256-${"b".repeat(64)}#page=5&char=9,14`);
    assert.equal(a.target.selector[1].prefix, texto.slice(0, 10));
    assert.equal(a.target.selector[1].exact, texto.slice(10, 15));
    assert.equal(a.target.selector[1].suffix, texto.slice(15, 47));
    assert.equal(b.body.value, SONDA);
    await contexto.close();

    // The stored text survives a new page: the marks are drawn again.
    ({ contexto, pagina } = await abrirLector("/5", { antes: `window.__anotaciones = { "${ID}": ${JSON.stringify(guardado)} }` }));
    await pagina.waitForFunction(() => anotadas() === 3);
    assert.equal(await pagina.locator("mark.subrayado[data-nota]").first().getAttribute("title"), SONDA);
    await contexto.close();
});

test("annotation saves: one in flight, the newest list last; a held read; an unreadable store", async () => {
    // The first save is held until the test lets it go; two more changes meanwhile end in one more save.
    let { contexto, pagina } = await abrirLector("/5", {
        antes: () => {
            window.__soltar = null;
            const propia = (a) => {
                window.__falso.anotaciones[a.id] = a.json;
                return null;
            };
            const primera = new Promise((r) => (window.__soltar = r));
            let n = 0;
            window.__guardados = [];
            window.__ajustar = () => {
                window.__falso.respuestas.guardar_anotaciones = async (a) => {
                    n += 1;
                    window.__guardados.push(JSON.parse(a.json).total);
                    if (n === 1) await primera;
                    return propia(a);
                };
            };
        },
    });
    await hoja(pagina, 5);
    await pagina.evaluate(() => window.__ajustar());
    for (const [a, b] of [[10, 12], [13, 15], [16, 18]]) {
        await seleccionar(pagina, a, b);
        await pagina.getByRole("button", { name: "Subrayar" }).click();
    }
    await pagina.waitForFunction(() => window.anotadas() === 3);
    await pagina.evaluate(() => window.__soltar());
    await pagina.waitForFunction(() => window.__guardados.length === 2);
    assert.deepEqual(await pagina.evaluate(() => window.__guardados), [1, 3]);
    assert.equal(JSON.parse(await pagina.evaluate((id) => window.__falso.anotaciones[id], ID)).total, 3);
    await contexto.close();

    // An underline made while the stored list is still being read is laid over it.
    const guardada = JSON.stringify([{ id: "urn:uuid:viejo", target: { selector: [{ type: "QorvAnchorSelector", value: "x#char=0,2" }] }, "qorv:unit": "u5" }]);
    ({ contexto, pagina } = await abrirLector("/5", {
        antes: `(${retenerLectura.toString()})(${JSON.stringify(guardada)});`,
    }));
    await hoja(pagina, 5);
    await seleccionar(pagina, 10, 12);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForFunction(() => window.anotadas() === 1);
    await pagina.evaluate(() => window.__leer());
    await pagina.waitForFunction(() => window.anotadas() === 2);
    await pagina.waitForFunction((id) => {
        const t = window.__falso.anotaciones[id];
        return t && JSON.parse(t).total === 2;
    }, ID);
    await contexto.close();

    // A stored text that is not JSON: an empty list, no notice; the next underline replaces it.
    ({ contexto, pagina } = await abrirLector("/5", { antes: `window.__anotaciones = { "${ID}": "no es JSON {" }` }));
    await hoja(pagina, 5);
    await pagina.waitForFunction(() => window.__falso.llamadas.some((l) => l[0] === "leer_anotaciones"));
    assert.equal(await pagina.locator("mark.subrayado").count(), 0);
    assert.equal(await pagina.locator(".aviso").count(), 0);
    await seleccionar(pagina, 10, 12);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForFunction((id) => window.__falso.anotaciones[id].startsWith("{"), ID);
    assert.equal(JSON.parse(await pagina.evaluate((id) => window.__falso.anotaciones[id], ID)).total, 1);
    await contexto.close();
});

// Runs in the page before its scripts: `leer_anotaciones` answers `texto` only when `__leer` is called.
function retenerLectura(texto) {
    Object.defineProperty(window, "__falso", {
        configurable: true,
        set(v) {
            Object.defineProperty(window, "__falso", { value: v, writable: true, configurable: true });
            v.respuestas.leer_anotaciones = () => new Promise((r) => (window.__leer = () => r(texto)));
        },
    });
}

test("a remote page image waits for consent and is then asked for over https", async () => {
    const { contexto, pagina } = await abrirLector("/9");
    const pedidas = [];
    await pagina.route("https://example.invalid/**", (r) => {
        pedidas.push(r.request().url());
        r.fulfill({ status: 200, contentType: "image/svg+xml", body: '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>' });
    });
    await hoja(pagina, 9);
    await pagina.waitForSelector(".imagen-remota");
    assert.equal(await pagina.locator(".imagen-remota p").textContent(), "La imagen está en example.invalid. Por privacidad no se carga sola.");
    assert.deepEqual(pedidas, []);
    await pagina.getByRole("button", { name: "Cargar desde example.invalid" }).click();
    await pagina.waitForFunction(() => document.querySelector(".lienzo img")?.complete);
    assert.deepEqual(pedidas, ["https://example.invalid/p.png"]);
    assert.equal(await pagina.locator(".lienzo img").getAttribute("alt"), "Facsímil: p. 9");
    await contexto.close();
});

test("citation dialog: styles and locales, the stored style, the probe, copies", async () => {
    const { contexto, pagina, errores } = await abrirLector("/10");
    await hoja(pagina, 10);
    await pagina.locator(".menu-exportar button").click();
    await pagina.getByRole("menuitem", { name: "Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .referencia-html");
    const salida = () => pagina.locator("dialog[open] .salida-cita").innerText();
    assert.match(await salida(), /Autora, A\. \(2020\)\./);
    assert.equal(await pagina.locator("dialog[open] .salida-cita img").count(), 0);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await pagina.getByRole("button", { name: "Chicago (autor-fecha)" }).click();
    await pagina.waitForFunction(() => /Autora, Ana\. 2020\./.test(document.querySelector("dialog[open] .salida-cita")?.innerText ?? ""));
    await pagina.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    await pagina.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
    await pagina.getByRole("button", { name: "Copiar: Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita button:has-text('Copiado')");
    const tipos = await pagina.evaluate(async () => (await navigator.clipboard.read())[0].types);
    assert.deepEqual([...tipos].sort(), ["text/html", "text/plain"]);
    await pagina.clock.runFor(1500);
    assert.equal(await pagina.locator("dialog[open] .salida-cita button:has-text('Copiado')").count(), 1);
    await pagina.clock.runFor(200);
    await pagina.waitForSelector("dialog[open] .salida-cita button:has-text('Copiar')");
    await pagina.getByRole("button", { name: "BibTeX" }).click();
    await pagina.waitForFunction(() => document.querySelector("dialog[open] .salida-cita pre")?.textContent.startsWith("@book"));
    await pagina.getByRole("button", { name: "Copiar: Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita button:has-text('Copiado')");
    const soloTexto = await pagina.evaluate(async () => (await navigator.clipboard.read())[0].types);
    assert.deepEqual([...soloTexto], ["text/plain"]);
    await captura(pagina, "lector-citar");

    // The style chosen last is preselected in another document.
    await pagina.keyboard.press("Escape");
    await pagina.evaluate(() => (location.hash = "#/leer/" + "c".repeat(64) + "/2"));
    await pagina.waitForSelector('.hoja[data-unidad="u2"]');
    await pagina.keyboard.press("c");
    await pagina.getByRole("button", { name: "Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita pre");
    assert.equal(await pagina.getByRole("button", { name: "BibTeX" }).getAttribute("aria-pressed"), "true");
    assert.deepEqual(errores, []);
    await contexto.close();
});

test("exports through the save stub, and a copy of the stored file with one dialog", async () => {
    const { contexto, pagina } = await abrirLector("/3");
    await hoja(pagina, 3);
    const menu = async (entrada) => {
        await pagina.locator(".menu-exportar button").click();
        await pagina.getByRole("menuitem", { name: entrada }).click();
    };
    await menu("CSL-JSON");
    await menu("BibTeX");
    await menu("Markdown con citas");
    await menu("Anotaciones (.qorva.json)");
    await pagina.waitForFunction(() => window.__falso.escrito.length === 4);
    const escritos = await pagina.evaluate(() =>
        window.__falso.guardar.map((g, i) => [g.ruta ?? g.defaultPath ?? JSON.stringify(g), new TextDecoder().decode(new Uint8Array(window.__falso.escrito[i].datos))]),
    );
    assert.deepEqual(escritos.slice(0, 2).map((x) => x[1]), ['[{"id":"doc","title":"Libro"}]', "@book{doc, title={Libro}}"]);
    assert.match(escritos[2][1], /^# Libro <img[^\n]*\n\n\*Autora, Ana, 2020\*\n\n## Referencia\n\nAutora, A\. \(2020\)\./);
    assert.equal(JSON.parse(escritos[3][1]).type, "AnnotationCollection");
    for (const [nombre, fin] of [[0, "Libro.csl.json"], [1, "Libro.bib"], [2, "Libro.md"], [3, "Libro.qorva.json"]]) {
        assert.ok(escritos[nombre][0].includes(fin), escritos[nombre][0]);
    }
    await menu("Guardar una copia del QORV");
    await pagina.waitForFunction(() => window.__falso.copias.length === 1);
    assert.equal(await pagina.evaluate(() => window.__falso.guardar.length), 5);
    assert.deepEqual(await pagina.evaluate(() => window.__falso.copias[0]), { id: ID, destino: "/tmp/guardado" });
    await contexto.close();
});

test("error screen: a refused opening", async () => {
    const docs = {};
    const { contexto, pagina } = await abrirLector("", {
        docs,
        antes: () => {
            window.addEventListener("DOMContentLoaded", () => {
                window.__falso.respuestas.abrir = () => Promise.reject("unsafe schema: trigger x");
            });
        },
    });
    await pagina.waitForSelector(".error-lector");
    assert.equal(await pagina.locator(".error-lector h1").textContent(), "Algo ha fallado");
    assert.equal(await pagina.locator(".error-lector p").textContent(), "El fichero contiene disparadores o vistas: no se abre por seguridad.");
    assert.equal(await pagina.locator(".barra button").count(), 1);
    assert.equal(await pagina.locator(".error-lector .boceto").count(), 1);
    await captura(pagina, "lector-error");
    await pagina.getByRole("button", { name: "Volver a la biblioteca" }).last().click();
    await pagina.waitForFunction(() => location.hash === "#/");
    await contexto.close();
});

test("print shows the unit's text without the bar, panels or facsimile", async () => {
    const { contexto, pagina } = await abrirLector("/3");
    await hoja(pagina, 3);
    await pagina.emulateMedia({ media: "print" });
    assert.equal(await pagina.locator(".barra").isVisible(), false);
    assert.equal(await pagina.locator(".facsimil").isVisible(), false);
    assert.equal(await pagina.locator(".hoja article").isVisible(), true);
    await contexto.close();
});

test("formatted HTML is cleaned inertly; references in both locales and without an id", async () => {
    const contexto = await e.navegador.newContext();
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.base}pruebas/componentes.html`);
    await pagina.waitForFunction(() => typeof window.__referencia === "function");
    const pedidas = [];
    pagina.on("request", (r) => pedidas.push(r.url()));
    // [HTML, cleaned]
    const filas = [
        ["<i>a</i><script>window.__xss=1</script>", "<i>a</i>window.__xss=1"],
        ['<a href="https://x.invalid/">enlace</a>', "enlace"],
        ['<span style="color:red" class="c">s</span>', '<span class="c">s</span>'],
        ["<img src=x onerror=\"window.__xss=2\">z", "z"],
        ['<b onclick="window.__xss=3">b</b>', "<b>b</b>"],
        ["<div><i><table><tr><td>t</td></tr></table></i></div>", "<div><i>t</i></div>"],
        ["<sup>1</sup><sub>2</sub><br><em>e</em><strong>f</strong>", "<sup>1</sup><sub>2</sub><br><em>e</em><strong>f</strong>"],
    ];
    const limpias = await pagina.evaluate(async (l) => {
        const m = await window.__referencia();
        return l.map(([h]) => m.limpiarHtml(h));
    }, filas);
    assert.deepEqual(limpias, filas.map((f) => f[1]));
    await pagina.waitForTimeout(100);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    assert.ok(!pedidas.some((u) => u.endsWith("/x")), pedidas.join(" "));

    const refs = await pagina.evaluate(async () => {
        const m = await window.__referencia();
        const item = { type: "book", title: "Sin fecha", author: [{ family: "Autora", given: "Ana" }] };
        return [
            await m.referenciaFormateada(item, "apa", "es"),
            await m.referenciaFormateada(item, "apa", "en"),
            await m.referenciaFormateada({ ...item, id: "x", qorv: { y: 1 }, issued: { "date-parts": [[1999]] } }, "chicago-author-date", "en"),
        ];
    });
    assert.match(refs[0].texto, /Autora, A\. \(s\.\sf\.\)\. Sin fecha\./);
    assert.match(refs[1].texto, /Autora, A\. \(n\.d\.\)\. Sin fecha\./);
    assert.match(refs[0].html, /<i>Sin fecha<\/i>/);
    assert.match(refs[2].texto, /^Autora, Ana\. 1999\. Sin Fecha\.$/);
    await contexto.close();
});

