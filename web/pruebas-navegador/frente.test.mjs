// The front end in Chromium over a stand-in bridge (no program): start and its failure, the first paint,
// the library and its cards, notices and imports, the drop zone, removal and collections.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { createRequire } from "node:module";
import { ARGUMENTOS_CHROMIUM, CHROMIUM, captura, dosCuadros, entorno, verEfectosDeVentana } from "./comun.mjs";

const { chromium } = createRequire(import.meta.url)("playwright-core");

const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';
const e = entorno(before, after);

// A page of the front end with `consulta` as its query; resolves once the interface is drawn.
async function abrirFrente(consulta = "", opciones = {}) {
    const contexto = await e.navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES", ...opciones });
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.base}pruebas/frente.html?pruebas${consulta}`);
    return { contexto, pagina };
}

// Drops files (name -> text) or plain text on the window through real drag events.
function soltar(pagina, ficheros, tipo = "drop") {
    return pagina.evaluate(
        ([ficheros, tipo]) => {
            const dt = new DataTransfer();
            if (ficheros === null) dt.setData("text/plain", "hola");
            else for (const [n, texto] of Object.entries(ficheros)) dt.items.add(new File([texto], n));
            window.dispatchEvent(new DragEvent(tipo, { dataTransfer: dt, bubbles: true, cancelable: true }));
        },
        [ficheros, tipo],
    );
}

test("start: the library after the core answers; a failed start is one literal paragraph", async () => {
    let { contexto, pagina } = await abrirFrente("&biblioteca=2");
    await pagina.waitForSelector(".ficha-libro");
    assert.equal(await pagina.locator(".ficha-libro").count(), 2);
    assert.equal(await pagina.evaluate(() => performance.getEntriesByName("qorv:arranque").length), 1);
    const medidas = await pagina.evaluate(() => window.__falso.llamadas.filter((l) => l[0] === "medida").map((l) => l[1].nombre));
    assert.deepEqual(medidas, ["webview_hasta_interfaz"]);
    await contexto.close();

    ({ contexto, pagina } = await abrirFrente("&falla"));
    await pagina.waitForSelector("#raiz p");
    assert.equal(await pagina.locator("#raiz p").count(), 1);
    assert.equal(await pagina.locator("#raiz p").textContent(), "No se pudo arrancar el lector: <b>x</b> & y");
    assert.equal(await pagina.locator("#raiz b").count(), 0);
    await contexto.close();
});

test("first paint: the theme classes with the main module held back", async () => {
    const casos = [
        ['{"tema":"oscuro"}', "light", "no-preference", "oscuro anima"],
        ["not json", "dark", "no-preference", "oscuro anima"],
        [null, "light", "reduce", ""],
        ['{"tema":"claro"}', "dark", "no-preference", "anima"],
    ];
    for (const [guardado, esquema, movimiento, clases] of casos) {
        const contexto = await e.navegador.newContext({ colorScheme: esquema, reducedMotion: movimiento });
        await contexto.addInitScript((g) => {
            if (g !== null) localStorage.setItem("vasmir:prefs", g);
        }, guardado);
        const pagina = await contexto.newPage();
        await pagina.route("**/assets/frente-*.js", (r) => r.abort());
        await pagina.goto(`${e.base}pruebas/frente.html`);
        assert.equal(await pagina.evaluate(() => document.documentElement.className), clases, String(guardado));
        await contexto.close();
    }
    const contexto = await e.navegador.newContext({ colorScheme: "light" });
    await contexto.addInitScript(() => localStorage.setItem("vasmir:prefs", '{"tema":"oscuro"}'));
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.base}pruebas/frente.html?pruebas`);
    await pagina.waitForSelector(".barra");
    assert.equal(await pagina.evaluate(() => document.documentElement.style.getPropertyValue("--tam-lectura")), "19px");
    assert.ok(await pagina.evaluate(() => document.documentElement.classList.contains("oscuro")));
    await contexto.close();
});

test("library: thirteen cards, the probe read literally, removal through the dialog; only the first drawing's cards enter", async () => {
    const { contexto, pagina } = await abrirFrente("&biblioteca=12&sonda");
    await pagina.waitForSelector(".ficha-libro");
    const cartas = pagina.locator(".ficha-libro");
    assert.equal(await cartas.count(), 13);
    assert.equal(await cartas.nth(12).evaluate((c) => c.style.getPropertyValue("--i")), "12");
    const sonda = pagina.locator(".ficha-libro", { hasText: "onerror" });
    assert.equal(await sonda.locator("h3").textContent(), SONDA);
    assert.equal(await sonda.locator(".autor").textContent(), SONDA);
    assert.equal(await pagina.locator(".fichas img:not(.miniatura), .fichas b").count(), 0);
    await pagina.fill("#filtro", "libro 1");
    await pagina.waitForFunction(() => document.querySelectorAll(".ficha-libro").length === 3);
    await pagina.fill("#filtro", "");
    await captura(pagina, "biblioteca");

    await sonda.locator('button[aria-label="Quitar de la biblioteca"]').click();
    const dialogo = pagina.locator("dialog[open]");
    await dialogo.waitFor();
    assert.equal(await dialogo.locator("p").textContent(), `¿Quitar «${SONDA}» de la biblioteca? El fichero original no se borra.`);
    assert.equal(await dialogo.locator("img, b").count(), 0);
    await dialogo.locator(".boton.minio").click();
    await pagina.waitForFunction(() => document.querySelectorAll(".ficha-libro").length === 12);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await contexto.close();

    // The cards enter as the library is first drawn. A card whose group is laid out later (here one column of
    // forty cards at 400 by 300, its last groups far from sight) starts no entry then: a large library kept a
    // thousand of them, gone through again at each restyle of the page.
    const larga = await abrirFrente("&biblioteca=40", { viewport: { width: 400, height: 300 } });
    await larga.pagina.waitForFunction(() => document.querySelectorAll(".ficha-libro").length === 40);
    await larga.pagina.locator(".ficha-libro").last().scrollIntoViewIfNeeded();
    await dosCuadros(larga.pagina);
    const entradas = await larga.pagina.evaluate(() =>
        [...document.querySelectorAll(".fichas > *")].map((g) =>
            [...g.querySelectorAll(".ficha-libro")].filter(
                (c) => getComputedStyle(c).animationName === "entra" || c.getAnimations().some((a) => a.animationName === "entra"),
            ).length,
        ),
    );
    assert.ok(await larga.pagina.evaluate(() => document.documentElement.classList.contains("anima")), "the page is animated");
    assert.ok(entradas.length > 3, `${entradas.length} groups`);
    assert.equal(entradas[0], 8, `cards entering per group: ${entradas}`);
    assert.deepEqual(entradas.slice(2), entradas.slice(2).map(() => 0), `cards entering per group: ${entradas}`);
    await larga.contexto.close();
});

test("imports: notices for failures, progress of three, a duplicate opens, endings filtered", async () => {
    const { contexto, pagina } = await abrirFrente("&biblioteca=1");
    await pagina.waitForSelector(".ficha-libro");
    await pagina.evaluate(() => {
        for (let i = 0; i < 5; i++) {
            window.__falso.porRuta[`x${i}.qorv`] = { nombre: `x${i}.qorv`, ok: false, error: "not an SQLite database: file is not a database" };
        }
        window.__falso.porRuta["disparo.qorv"] = { nombre: "disparo.qorv", ok: false, error: "unsafe schema: trigger t" };
    });
    await soltar(pagina, { "x0.qorv": "a", "x1.qorv": "b", "x2.qorv": "c", "x3.qorv": "d", "x4.qorv": "e" });
    await pagina.waitForFunction(() => document.querySelectorAll(".aviso.error").length === 4);
    const textos = await pagina.locator(".aviso.error span").allTextContents();
    assert.equal(textos[3], "No se pudo abrir «x4.qorv»: No es un fichero QORV (no es SQLite).");
    await soltar(pagina, { "disparo.qorv": "t" });
    await pagina.waitForSelector(".aviso.error >> text=disparadores");

    await pagina.evaluate(() => window.__falso.abrir.push(["/d/a.qorv", "/d/b.QORV.GZ", "/d/c.qorv", "/d/x.txt"]));
    await pagina.click(".barra .boton.tinta");
    await pagina.waitForSelector(".aviso >> text=3 importados");
    const avisos = await pagina.locator(".aviso span").allTextContents();
    // The counter goes when the result comes.
    assert.ok(!avisos.some((a) => a.startsWith("Importando")), avisos.join(" | "));
    const importar = await pagina.evaluate(() => window.__falso.llamadas.filter((l) => l[0] === "importar").map((l) => l[1].rutas));
    assert.deepEqual(importar, [["/d/a.qorv", "/d/b.QORV.GZ", "/d/c.qorv"]]);

    await pagina.evaluate(() => window.__falso.abrir.push(["/d/a.qorv"]));
    await pagina.click(".barra .boton.tinta");
    await pagina.waitForSelector(".aviso >> text=«/d/a.qorv» ya estaba en la biblioteca");
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/"));

    await pagina.evaluate(() => {
        location.hash = "#/";
        window.__falso.abrir.push(["/d/x.txt"]);
    });
    const antes = await pagina.evaluate(() => window.__falso.llamadas.length);
    await pagina.click(".barra .boton.tinta");
    // The dialog has answered once its list is taken; two frames later the import it led to would have been asked.
    await pagina
        .waitForFunction(() => window.__falso.abrir.length === 0, null, { timeout: 10000 })
        .catch(() => assert.fail("the import button never opened the file dialog"));
    await dosCuadros(pagina);
    const despues = await pagina.evaluate(() => window.__falso.llamadas.slice().map((l) => l[0]));
    assert.deepEqual(despues.slice(antes).filter((o) => o.startsWith("importar")), []);
    await contexto.close();
});

test("drop zone: files show it through nested enters, text never; one file sends its bytes and opens", async () => {
    const { contexto, pagina } = await abrirFrente("&biblioteca=1");
    await pagina.waitForSelector(".ficha-libro");
    const activa = () => pagina.locator(".zona-soltar.activa").count();
    await soltar(pagina, null, "dragenter");
    assert.equal(await activa(), 0);
    await soltar(pagina, { "a.qorv": "x" }, "dragenter");
    await soltar(pagina, { "a.qorv": "x" }, "dragenter");
    await soltar(pagina, { "a.qorv": "x" }, "dragleave");
    assert.equal(await activa(), 1);
    await soltar(pagina, { "a.qorv": "x" }, "dragleave");
    assert.equal(await activa(), 0);
    await soltar(pagina, { "nuevo.qorv": "QORV" }, "dragenter");
    await soltar(pagina, { "nuevo.qorv": "QORV" });
    assert.equal(await activa(), 0);
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/"));
    const bytes = await pagina.evaluate(() => window.__falso.llamadas.find((l) => l[0] === "importar_bytes")[1]);
    assert.deepEqual(bytes, { nombre: "nuevo.qorv", datos: [81, 79, 82, 86] });

    await pagina.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(64 * 1024 * 1024 + 1)], "grande.qorv"));
        window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await pagina.waitForSelector(".aviso.error >> text=más de 64 MiB");
    assert.equal(await pagina.evaluate(() => window.__falso.llamadas.filter((l) => l[0] === "importar_bytes").length), 1);
    await contexto.close();
});

test("collections: created, toggled, exported through the save dialog, deleted, imported with items left out", async () => {
    const { contexto, pagina } = await abrirFrente("&biblioteca=2");
    await pagina.waitForSelector(".ficha-libro");
    await pagina.click("text=Nueva colección");
    await pagina.fill("#nombre-col", "  Mía  ");
    await pagina.click("dialog .boton.tinta");
    await pagina.waitForFunction(() => location.hash.startsWith("#/c/"));
    const id = await pagina.evaluate(() => location.hash.slice(4));
    assert.match(id, /^[0-9a-f]{8}$/);
    await pagina.waitForSelector(".vacio >> text=Esta colección está vacía");
    await pagina.click(".rail >> text=Toda la biblioteca");
    await pagina.locator(".ficha-libro").first().locator('button[aria-label="Añadir a una colección"]').click();
    await pagina.locator('[role=menuitemcheckbox] input').click();
    await pagina.waitForFunction(() => window.__falso.colecciones[0].items.length === 1);
    await pagina.click(".rail >> text=Mía");
    await pagina.waitForFunction((c) => location.hash === `#/c/${c}`, id);
    await pagina.waitForFunction(() => document.querySelectorAll(".ficha-libro").length === 1);
    await pagina.click("text=Exportar colección (.qorvl.json)");
    await pagina.waitForFunction(() => window.__falso.escrito.length === 1);
    const [guardado, escrito] = await pagina.evaluate(() => [window.__falso.guardar[0], window.__falso.escrito[0]]);
    assert.deepEqual(guardado.filtros, [{ nombre: "qorvl.json", extensiones: ["json"] }]);
    assert.equal(guardado.ruta, "Mía.qorvl.json");
    const manifiesto = JSON.parse(new TextDecoder().decode(new Uint8Array(escrito.datos)));
    assert.equal(manifiesto.name, "Mía");
    assert.equal(manifiesto.items.length, 1);
    await pagina.click('button[aria-label="Borrar colección"]');
    await pagina.waitForFunction(() => location.hash === "#/" && window.__falso.colecciones.length === 0);

    // A manifest holding fingerprints that are not whole: the collection keeps the rest and a notice says how
    // many were left out, in the singular for one.
    const manifiestoCon = (items) => ({
        name: "vieja.qorvl.json",
        mimeType: "application/json",
        buffer: Buffer.from(JSON.stringify({ qorv_library: "1.0", name: "Vieja", items })),
    });
    const entero = "ab".repeat(32);
    await pagina.locator('input[type=file][accept=".json,.qorvl.json"]').setInputFiles(manifiestoCon([{ sha256: "aa55" }, { sha256: entero }]));
    await pagina.waitForSelector(".aviso >> text=1 documento de la colección no se pudo restaurar: su huella no es válida.");
    assert.deepEqual(await pagina.evaluate(() => window.__falso.colecciones.map((c) => [c.nombre, c.items])), [["Vieja", ["ab".repeat(32)]]]);
    await contexto.close();

    const ingles = await abrirFrente("&biblioteca=2", { locale: "en-US" });
    await ingles.pagina.waitForSelector(".ficha-libro");
    await ingles.pagina
        .locator('input[type=file][accept=".json,.qorvl.json"]')
        .setInputFiles(manifiestoCon([{ sha256: "aa55" }, { sha256: entero }, { sha256: entero.slice(1) }]));
    await ingles.pagina.waitForSelector(".aviso >> text=2 of the collection's documents could not be restored: their fingerprints are not valid.");
    await ingles.contexto.close();
});

test("routes: a repeated navigation adds no history entry, a bad segment stays usable, the skip link", async () => {
    const { contexto, pagina } = await abrirFrente("&biblioteca=2");
    await pagina.waitForSelector(".ficha-libro");
    await pagina.evaluate(() => window.__falso.colecciones.push({ id: "c1", nombre: "Una", items: [] }));
    await pagina.click("text=Nueva colección");
    await pagina.click("dialog .boton");
    await pagina.click(".rail >> text=Toda la biblioteca");
    await pagina.waitForFunction(() => location.hash === "#/");
    const largo = await pagina.evaluate(() => history.length);
    await pagina.click(".rail >> text=Toda la biblioteca");
    assert.equal(await pagina.evaluate(() => history.length), largo);
    await pagina.click(".rail >> text=Una");
    await pagina.waitForFunction(() => location.hash === "#/c/c1");
    assert.equal(await pagina.evaluate(() => history.length), largo + 1);
    await pagina.waitForSelector("h1 em >> text=Una");

    await pagina.evaluate(() => (location.hash = "#/c/%E0"));
    await pagina.waitForSelector(".estante-cabeza h1 >> text=Biblioteca");
    // The reader takes the segment as it stands: no such entry, so its error screen, and the page goes on.
    await pagina.evaluate(() => (location.hash = "#/leer/%E0/2"));
    await pagina.waitForSelector(".error-lector");

    await pagina.evaluate(() => (location.hash = "#/"));
    assert.equal(await pagina.evaluate(() => document.querySelector("#raiz a, #raiz button").className), "saltar");
    await pagina.locator(".saltar").focus();
    await pagina.keyboard.press("Enter");
    assert.equal(await pagina.evaluate(() => document.activeElement.id), "contenido");
    assert.equal(await pagina.evaluate(() => location.hash), "#/");
    await contexto.close();
});

test("layout: one breakpoint at 860 pixels in both themes, reduced motion, printing", async () => {
    for (const esquema of ["light", "dark"]) {
        const { contexto, pagina } = await abrirFrente("&biblioteca=3", { colorScheme: esquema });
        await pagina.waitForSelector(".ficha-libro");
        for (const [ancho, columnas] of [[861, 2], [860, 1]]) {
            await pagina.setViewportSize({ width: ancho, height: 800 });
            const n = await pagina.evaluate(() => getComputedStyle(document.querySelector(".biblioteca")).gridTemplateColumns.split(" ").length);
            assert.equal(n, columnas, `${esquema} ${ancho}`);
            await captura(pagina, `biblioteca-${esquema}-${ancho}`);
        }
        assert.equal(await pagina.evaluate(() => document.documentElement.classList.contains("oscuro")), esquema === "dark");
        // The grain over the whole page never takes the pointer: a point over a card finds the card.
        const alcanzada = await pagina.evaluate(() => {
            const r = document.querySelector(".ficha-libro").getBoundingClientRect();
            return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest(".ficha-libro") != null;
        });
        assert.equal(alcanzada, true, `${esquema}: the grain takes the pointer`);
        await pagina.emulateMedia({ media: "print" });
        assert.equal(await pagina.evaluate(() => getComputedStyle(document.querySelector(".barra")).display), "none");
        assert.equal(await pagina.evaluate(() => getComputedStyle(document.body, "::before").display), "none");
        await contexto.close();
    }
    const { contexto, pagina } = await abrirFrente("&biblioteca=1", { reducedMotion: "reduce" });
    await pagina.waitForSelector(".ficha-libro");
    assert.equal(await pagina.evaluate(() => document.documentElement.classList.contains("anima")), false);
    await pagina.evaluate(() => document.documentElement.classList.add("anima"));
    assert.equal(await pagina.evaluate(() => getComputedStyle(document.querySelector(".ficha-libro")).animationDuration), "0.001s");
    await contexto.close();
});

// The median of the ratios of runs measured side by side, `a[i]` against `b[i]`.
function razonDePares(a, b) {
    const razones = a.map((x, i) => x / Math.max(0.01, b[i])).sort((x, y) => x - y);
    return razones[Math.floor(razones.length / 2)];
}

// CPU of every process of `navegador` while `hacer` runs, in ms: all of Chromium's work for the page (the page's
// thread, the compositor drawing in software). The same input is compared with itself, so the CPU it costs is
// taken whole: the frames the page is given for it vary from run to run (30, 60 or 90 for one sequence) while its
// CPU does not, and a figure per frame would follow the count.
async function cpuDe(navegador, cdp, hacer) {
    const cpu = async () => (await cdp.send("SystemInfo.getProcessInfo")).processInfo.reduce((s, p) => s + p.cpuTime, 0);
    const antes = await cpu();
    await hacer();
    return ((await cpu()) - antes) * 1000;
}

test("cost: the page as shipped draws a hover and Tab sequence for at most 1.5 times the CPU of the same page without its window-wide effects; a card's hover and focus add no compositor layer; the wheel over the cards costs at most 1.3 times the wheel over the rail", async () => {
    // A browser of its own, so that no other check's page adds to its processes' CPU.
    const navegador = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGUMENTOS_CHROMIUM });
    try {
        const cdp = await navegador.newBrowserCDPSession();
        const pagina = await navegador.newPage({ viewport: { width: 1320, height: 860 }, locale: "es-ES", colorScheme: "dark" });
        await pagina.goto(`${e.base}pruebas/frente.html?pruebas&biblioteca=8`);
        await pagina.waitForSelector(".ficha-libro:nth-child(8)");
        // The page makes its CSL processor in a worker while idle after start: seconds of CPU of its own that
        // would count into whichever runs it overlaps.
        await pagina
            .waitForFunction(() => (window.__referenciasHechasEn || []).length > 0, null, { timeout: 90000 })
            .catch(() => assert.fail("the page never made its CSL processor after start"));
        const cajas = await pagina.locator(".ficha-libro").evaluateAll((l) => l.map((f) => f.getBoundingClientRect().toJSON()));
        const secuencia = async () => {
            for (const c of cajas) await pagina.mouse.move(c.x + c.width / 2, c.y + c.height / 2, { steps: 3 });
            await pagina.mouse.move(2, 700);
            for (let i = 0; i < 16; i++) await pagina.keyboard.press("Tab");
            await pagina.evaluate(() => document.activeElement?.blur());
        };
        // Alternating runs, each pair measured side by side and the median of the pairs' ratios taken: a loaded
        // machine slows both of a pair alike, and a run the machine slowed moves no more than its own pair. A
        // first sequence, not counted, draws each card and state once (the first drawing costs more).
        await secuencia();
        const con = [];
        const sin = [];
        for (let vuelta = 0; vuelta < 5; vuelta++) {
            await verEfectosDeVentana(pagina, false);
            sin.push(await cpuDe(navegador, cdp, secuencia));
            await verEfectosDeVentana(pagina, true);
            con.push(await cpuDe(navegador, cdp, secuencia));
        }
        const razon = razonDePares(con, sin);
        console.log(`CPU de la secuencia: tal cual ${con.map((x) => x.toFixed(0))} ms, sin efectos ${sin.map((x) => x.toFixed(0))} ms, razón ${razon.toFixed(2)}`);
        assert.ok(razon <= 1.5, `the shipped page costs ${razon.toFixed(2)} times the CPU of the page without its effects`);

        // A hovered or focused card and its transitions are painted in the page's own layer: a compositor without
        // a GPU draws every layer again at each frame, and the layer a card's fading actions were handed for
        // their opacity transition made the compositor's drawing of a hover over the library more than double.
        const sesion = await pagina.context().newCDPSession(pagina);
        const capas = [];
        sesion.on("LayerTree.layerTreeDidChange", ({ layers }) => layers && capas.push(layers.length));
        await sesion.send("LayerTree.enable");
        const reposo = async () => {
            await pagina.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
            await dosCuadros(pagina);
        };
        // The tree is reported at the page's next change: a hover that ends at rest.
        const pasar = async (c) => {
            await pagina.mouse.move(c.x + c.width / 2, c.y + c.height / 2, { steps: 3 });
            await reposo();
            await pagina.mouse.move(2, 700);
            await reposo();
        };
        await pasar(cajas[0]);
        const enReposo = capas.at(-1);
        assert.ok(enReposo > 0, "the page's layer tree was not reported after a hover");
        const desde = capas.length;
        await pasar(cajas[1]);
        await pagina.locator(".ficha-libro").nth(2).focus();
        await pagina.keyboard.press("Tab");
        await reposo();
        await pagina.evaluate(() => document.activeElement?.blur());
        await reposo();
        await sesion.detach();
        const mas = Math.max(enReposo, ...capas.slice(desde));
        assert.equal(mas, enReposo, `a card's hover or focus drew ${mas} layers against ${enReposo} at rest`);

        // The wheel over the shelf costs about what it costs over the rail beside it: the cards that the page
        // brings under a still pointer as it scrolls are not drawn hovered one after another (each such hover, a
        // card rising with its shadow and actions, cost a style recalc, a layout and a repaint of its frame).
        await pagina.goto(`${e.base}pruebas/frente.html?pruebas&biblioteca=60`);
        await pagina.waitForSelector(".ficha-libro:nth-child(8)");
        await pagina
            .waitForFunction(() => (window.__referenciasHechasEn || []).length > 0, null, { timeout: 90000 })
            .catch(() => assert.fail("the page with 60 cards never made its CSL processor after start"));
        await pagina.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
        const estante = await pagina.locator(".fichas").boundingBox();
        const riel = await pagina.locator(".rail").boundingBox();
        await pagina.evaluate(() => {
            window.__desplazamientos = 0;
            addEventListener("scroll", () => window.__desplazamientos++, { passive: true });
        });
        // Twelve notches down and twelve up, one a frame; then, outside the measure, until the page is back at
        // its top and the shelf stands still.
        const rueda = (x) => async () => {
            await pagina.mouse.move(x, 500);
            for (let i = 0; i < 24; i++) {
                await pagina.mouse.wheel(0, i < 12 ? 150 : -150);
                await pagina.evaluate(() => new Promise((ok) => requestAnimationFrame(ok)));
            }
        };
        const quieta = (antes) =>
            pagina
                .waitForFunction(
                    (antes) => window.__desplazamientos > antes && scrollY === 0 && !document.querySelector(".fichas.desplazandose"),
                    antes,
                    { polling: "raf", timeout: 30000 },
                )
                .catch(() => assert.fail("the wheel did not scroll the library down and back to its top"));
        const medirRueda = async (x) => {
            const antes = await pagina.evaluate(() => window.__desplazamientos);
            const cpu = await cpuDe(navegador, cdp, rueda(x));
            await quieta(antes);
            return cpu;
        };
        const sobreFichas = estante.x + estante.width / 2;
        const sobreRiel = riel.x + riel.width / 2;
        await medirRueda(sobreFichas);
        const fichasRueda = [];
        const rielRueda = [];
        for (let vuelta = 0; vuelta < 5; vuelta++) {
            rielRueda.push(await medirRueda(sobreRiel));
            fichasRueda.push(await medirRueda(sobreFichas));
        }
        const razonRueda = razonDePares(fichasRueda, rielRueda);
        console.log(`rueda, CPU: sobre las fichas ${fichasRueda.map((x) => x.toFixed(0))} ms, sobre el riel ${rielRueda.map((x) => x.toFixed(0))} ms, razón ${razonRueda.toFixed(2)}`);
        assert.ok(razonRueda <= 1.3, `the wheel over the cards costs ${razonRueda.toFixed(2)} times the CPU of the wheel over the rail`);
    } finally {
        await navegador.close();
    }
});
