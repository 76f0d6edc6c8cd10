// The search panel against the program itself: the library scope kept between library and reader, the search
// in a document with its 280 ms wait on the page clock, hits that route to their passages, n and N, the probe
// read literally, late answers and failures, the modes and the notice of a document without vectors.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, dosCuadros, entornoPrograma, pararReloj } from "./comun.mjs";
import { abrir, buscadas, hash, hasta, importar, ir, retrasar, SONDA } from "./paneles-comun.mjs";

const e = entornoPrograma(before, after);
const panel = ".panel-buscar";

// The hits of a search straight from the program (the order the panel shows).
const aciertosDe = (pagina, p) => pagina.evaluate((p) => window.__qorv.buscar(p).then((r) => r.aciertos), p);
const rutaDe = (id, a) => `#/leer/${id}/${a.unidad_ord}?f=${a.fragment_id}`;

// Makes the page's search answers land `ms` later on the page clock, and marks in `window.__respondida` that
// an answer is waiting; returns nothing. `window.__buscarSinDemora()` undoes it.
const demorarRespuestas = (pagina, ms) =>
    pagina.evaluate((ms) => {
        const nucleo = window.__qorv;
        const buscar = nucleo.buscar;
        nucleo.buscar = async (p) => {
            const r = await buscar.call(nucleo, p);
            window.__respondida = true;
            await new Promise((ok) => setTimeout(ok, ms));
            return r;
        };
        window.__buscarSinDemora = () => (nucleo.buscar = buscar);
    }, ms);

// Records in `window.__respondidas` the query of each call of `orden` the page has had answered (or failed),
// before the page's own handling of that answer.
const contarRespuestas = (pagina, orden) =>
    pagina.evaluate((orden) => {
        const nativo = window.vasmirNativo;
        const invocar = nativo.invocar;
        window.__respondidas = [];
        nativo.invocar = function (o, args) {
            const r = invocar.call(this, o, args);
            if (o === orden) {
                const anota = () => window.__respondidas.push(args?.p?.consulta);
                Promise.resolve(r).then(anota, anota);
            }
            return r;
        };
    }, orden);

test("library scope: the panel opens from the library's field, titles, the count notice, kept between library and reader", async () => {
    const { contexto, pagina, ordenes } = await abrir(e);
    const [libro, sin1, sin2] = await importar(e, pagina, ["buscar-libro.qorv", "buscar-sin-vectores.qorv", "buscar-sin-vectores-2.qorv"]);
    // Enter in the library's field sends once, even when its answer lands 250 ms into the typing wait the panel
    // starts as it opens, in the moment before the panel has drawn it.
    await pagina.clock.install();
    await pagina.reload();
    await pagina.waitForSelector(".ficha-libro");
    // The panel opened once with an empty query (nothing is sent), so that its code is there when the clock stands.
    await pagina.locator("#q-biblioteca").press("Enter");
    await pagina.locator(`${panel} .panel-cabeza button[aria-label=Cerrar]`).click();
    await pagina.waitForSelector(panel, { state: "detached" });
    await pararReloj(pagina);
    await demorarRespuestas(pagina, 250);
    await pagina.locator("#q-biblioteca").fill("palabra");
    await pagina.locator("#q-biblioteca").press("Enter");
    await hasta(pagina, () => window.__respondida === true);
    await pagina.clock.runFor(300);
    await hasta(pagina, () => document.querySelectorAll(".panel-buscar .resultado").length === 18);
    await pagina.clock.runFor(1000);
    await pagina.evaluate(() => window.__qorv.colecciones());
    assert.deepEqual(buscadas(ordenes), [{ ambito: "biblioteca", consulta: "palabra", modo: "lexica", limite: 60, lengua: "es" }]);
    await pagina.evaluate(() => window.__buscarSinDemora());
    await pagina.clock.resume();
    assert.equal(await pagina.locator(`${panel} h2`).textContent(), "Buscar en toda la biblioteca");
    assert.equal(await pagina.locator(`${panel} .resultado`).count(), 18);
    const titulos = new Set(await pagina.locator(`${panel} .resultado .doc`).allTextContents());
    assert.deepEqual(titulos, new Set([" · Libro de la búsqueda", " · Libro sin vectores", " · Otro libro sin vectores"]));
    // Hybrid: the two documents without vectors were searched by words.
    await pagina.getByRole("button", { name: "Híbrida", exact: true }).click();
    await pagina.waitForSelector(".aviso-busqueda");
    assert.equal(await pagina.locator(".aviso-busqueda").textContent(), "En 2 documentos la búsqueda ha sido léxica (sin vectores compatibles).");
    await captura(pagina, "biblioteca-busqueda");

    // A hit of the second page of the list: the reader shows it with the panel open at once.
    const elegido = pagina.locator(`${panel} .resultado`).nth(6);
    const cita = await elegido.locator(".cita").textContent();
    await elegido.click();
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/"));
    assert.ok([libro.id, sin1.id, sin2.id].some((id) => decodeURIComponent(pagina.url()).includes(`#/leer/${id}/`)));
    await pagina.waitForSelector(`${panel} .resultado[aria-current=true]`);
    assert.equal(await pagina.locator(`${panel} h2`).textContent(), "Buscar en toda la biblioteca");
    await pagina.waitForSelector(".hoja article");
    // Back in the library: the same current hit, and no new search.
    await ir(pagina, "#/");
    await pagina.waitForSelector(`${panel} .resultado[aria-current=true]`);
    assert.equal(await pagina.locator(`${panel} .resultado[aria-current=true] .cita`).textContent(), cita);
    assert.equal(buscadas(ordenes).length, 2);
    // Closed and reopened from a reader: still the library's.
    await pagina.locator(`${panel} .resultado[aria-current=true]`).click();
    await pagina.waitForSelector(".hoja article");
    await pagina.locator(`${panel} .panel-cabeza button[aria-label=Cerrar]`).click();
    await pagina.keyboard.press("/");
    await pagina.waitForSelector(`${panel} .resultado`);
    assert.equal(await pagina.locator(`${panel} h2`).textContent(), "Buscar en toda la biblioteca");
    // Escape in the query field closes the panel, in the reader and in the library, as its close button does.
    for (const ruta of [null, "#/"]) {
        if (ruta) {
            await ir(pagina, ruta);
            await pagina.waitForSelector(`${panel} .resultado`);
        }
        await pagina.locator("#q").focus();
        await pagina.keyboard.press("Escape");
        await pagina.waitForSelector(panel, { state: "detached" });
        assert.equal(await pagina.locator(".hoja article, .ficha-libro").count() > 0, true, ruta ?? "reader");
        // In the reader the focus goes back to the text, not to the page's body.
        if (!ruta) await pagina.waitForFunction(() => document.activeElement?.classList.contains("capa-texto"));
    }
    await contexto.close();
});

test("search in a document: '/', one search after 280 ms of the page clock, a hit's route, n and N, the probe literal", async () => {
    const { contexto, pagina, ordenes } = await abrir(e);
    const [libro, sonda] = await importar(e, pagina, ["buscar-libro.qorv", "buscar-sonda.qorv"]);
    const aciertos = await aciertosDe(pagina, { ambito: libro.id, consulta: "palabra", modo: "lexica", limite: 60, lengua: "es" });
    assert.equal(aciertos.length, 6);
    await pagina.clock.install();
    await pagina.reload();
    ordenes.length = 0;
    await ir(pagina, `#/leer/${libro.id}`);
    await pagina.waitForSelector(".hoja article");
    // No hit and the panel closed: n does nothing.
    await pagina.keyboard.press("n");
    assert.equal(await hash(pagina), `#/leer/${libro.id}`);
    await pagina.keyboard.press("/");
    await hasta(pagina, () => document.activeElement?.id === "q");
    await pararReloj(pagina);
    await pagina.locator("#q").pressSequentially("pala");
    await pagina.clock.runFor(150);
    await pagina.locator("#q").pressSequentially("bra");
    await pagina.clock.runFor(279);
    assert.deepEqual(buscadas(ordenes), []);
    await pagina.clock.runFor(2);
    await hasta(pagina, () => document.querySelectorAll(".panel-buscar .resultado").length === 6);
    assert.deepEqual(buscadas(ordenes), [{ ambito: libro.id, consulta: "palabra", modo: "lexica", limite: 60, lengua: "es" }]);
    assert.match(await pagina.locator(`${panel} .susurro`).textContent(), /^6 resultados en \d+ ms$/);
    assert.equal(await pagina.locator(`${panel} .resultado`).first().locator("mark").textContent(), "palabra");
    await pagina.clock.runFor(1000);
    assert.equal(buscadas(ordenes).length, 1);
    await captura(pagina, "buscar-documento");

    // Closed, no current hit: n goes to the first hit; N on the first stays; n and N move.
    await pagina.locator(`${panel} .panel-cabeza button[aria-label=Cerrar]`).click();
    await pagina.keyboard.press("n");
    await hasta(pagina, (r) => decodeURIComponent(location.hash) === r, rutaDe(libro.id, aciertos[0]));
    await hasta(pagina, () => document.querySelector(".pasaje.destacado"));
    assert.equal(await pagina.locator("nav.aciertos .cuenta").textContent(), "1/6");
    await pagina.keyboard.press("Shift+N");
    assert.equal(await hash(pagina), rutaDe(libro.id, aciertos[0]));
    await pagina.keyboard.press("n");
    await hasta(pagina, (r) => decodeURIComponent(location.hash) === r, rutaDe(libro.id, aciertos[1]));
    assert.equal(await pagina.locator("nav.aciertos .cuenta").textContent(), "2/6");
    await pagina.keyboard.press("Shift+N");
    await hasta(pagina, (r) => decodeURIComponent(location.hash) === r, rutaDe(libro.id, aciertos[0]));
    // A hit clicked in the panel routes to its unit and fragment, highlighted.
    await pagina.keyboard.press("/");
    await hasta(pagina, () => document.querySelectorAll(".panel-buscar .resultado").length === 6);
    await pagina.locator(`${panel} .resultado`).nth(2).click();
    await hasta(pagina, (r) => decodeURIComponent(location.hash) === r, rutaDe(libro.id, aciertos[2]));
    await hasta(pagina, (f) => document.querySelector(`.pasaje.destacado`) && document.querySelector(`[data-fragmento="${f}"], .pasaje.destacado`), aciertos[2].fragment_id);
    assert.equal(await pagina.locator(`${panel} .resultado`).nth(2).getAttribute("aria-current"), "true");
    assert.equal(await pagina.locator("nav.aciertos .cuenta").textContent(), "3/6");
    assert.ok((await pagina.locator(".hoja article mark").count()) >= 1);
    await captura(pagina, "lector-busqueda");

    // Panel closed, back in the library, another document opened: the first one's hits do not open an empty
    // panel over it.
    await pagina.clock.resume();
    await pagina.locator(`${panel} .panel-cabeza button[aria-label=Cerrar]`).click();
    await ir(pagina, "#/");
    await pagina.waitForSelector(".ficha-libro");
    await ir(pagina, `#/leer/${sonda.id}`);
    await pagina.waitForSelector(".hoja article");
    assert.equal(await pagina.locator(panel).count(), 0);

    // The probe document: the hit reads literally, its only elements the marks.
    await pagina.keyboard.press("/");
    await pagina.waitForSelector("#q");
    await pagina.locator("#q").fill("sonda");
    await pagina.locator("#q").press("Enter");
    await hasta(pagina, () => document.querySelectorAll(".panel-buscar .resultado .fragmento").length === 2);
    const fragmento = pagina.locator(`${panel} .resultado .fragmento`).first();
    assert.match(await fragmento.textContent(), new RegExp(`^La sonda ${SONDA.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} habla en la unidad \\d\\.$`));
    assert.deepEqual(await fragmento.evaluate((el) => Array.from(el.querySelectorAll("*"), (x) => x.tagName)), ["MARK"]);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await contexto.close();
});

test("late answers and failures: a held earlier search never replaces the later one; a failure keeps the result", async () => {
    const { contexto, pagina } = await abrir(e);
    const [libro] = await importar(e, pagina, ["buscar-libro.qorv"]);
    await ir(pagina, `#/leer/${libro.id}`);
    await pagina.waitForSelector(".hoja article");
    await pagina.keyboard.press("/");
    await pagina.waitForSelector("#q");
    await contarRespuestas(pagina, "buscar");
    const primera = await retrasar(pagina, e.programa, "buscar", (d) => d.p.consulta === "orilla");
    await pagina.locator("#q").fill("orilla");
    await pagina.locator("#q").press("Enter");
    await hasta(pagina, () => document.querySelector(".panel-buscar .progreso"));
    await pagina.locator("#q").fill("nada");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(`${panel} .vacio`);
    // The typing wait may also have sent "orilla" before Enter on a slow machine: every one of them is held.
    assert.ok(primera.retenidas >= 1, `${primera.retenidas}`);
    primera.soltar();
    // Every held search answered in the page, and two frames for what its answer would set off there.
    await pagina
        .waitForFunction((n) => window.__respondidas.filter((c) => c === "orilla").length >= n, primera.retenidas, { timeout: 10000 })
        .catch(() => assert.fail(`the ${primera.retenidas} held "orilla" searches never answered in the page`));
    await dosCuadros(pagina);
    assert.equal(await pagina.locator(`${panel} .resultado`).count(), 0);
    assert.equal(await pagina.locator(`${panel} .vacio p`).textContent(), "Nada coincide con «nada».");
    assert.equal(await pagina.locator(`${panel} .progreso`).count(), 0);

    // A failed search: its text shown as text, the previous result kept.
    await pagina.locator("#q").fill("puente");
    await pagina.locator("#q").press("Enter");
    await hasta(pagina, () => document.querySelectorAll(".panel-buscar .resultado").length === 6);
    const fallo = await retrasar(pagina, e.programa, "buscar", (d) => d.p.consulta === "falla");
    fallo.fallar("La búsqueda ha fallado: <b>x</b>");
    await pagina.locator("#q").fill("falla");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(`${panel} [role=alert]`);
    assert.equal(await pagina.locator(`${panel} [role=alert]`).textContent(), "La búsqueda ha fallado: <b>x</b>");
    assert.equal(await pagina.locator(`${panel} .resultado`).count(), 6);
    await contexto.close();
});

test("modes: blank changes only the mode, semantic waits for Enter, switches search at once, the fallback notice, no hits", async () => {
    const { contexto, pagina, ordenes } = await abrir(e);
    await pagina.clock.install();
    const [libro, sin] = await importar(e, pagina, ["buscar-libro.qorv", "buscar-sin-vectores.qorv"]);
    await ir(pagina, `#/leer/${libro.id}`);
    await pagina.waitForSelector(".hoja article");
    await pagina.keyboard.press("/");
    await pagina.waitForSelector("#q");
    const boton = (nombre) => pagina.locator(panel).getByRole("button", { name: nombre, exact: true });
    // A blank query only changes the mode.
    await boton("Híbrida").click();
    await boton("Semántica").click();
    assert.equal(await boton("Semántica").getAttribute("aria-pressed"), "true");
    // Semantic typing sends nothing until Enter.
    // Past the typing wait on the page clock, then a round trip through the program: a search sent meanwhile
    // would have been seen before its answer.
    await pararReloj(pagina);
    await pagina.locator("#q").fill("río");
    await pagina.clock.runFor(1000);
    await pagina.evaluate(() => window.__qorv.colecciones());
    assert.deepEqual(buscadas(ordenes), []);
    await pagina.clock.resume();
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(`${panel} .resultado`);
    assert.equal(await pagina.locator(`${panel} .resultado mark`).count(), 0);
    // With a query, a mode button searches at once.
    await boton("Léxica").click();
    await hasta(pagina, () => document.querySelectorAll(".panel-buscar .resultado mark").length > 0);
    await boton("Híbrida").click();
    await hasta(pagina, () => !document.querySelector(".panel-buscar .progreso"));
    assert.deepEqual(
        buscadas(ordenes).map((p) => [p.consulta, p.modo]),
        [
            ["río", "semantica"],
            ["río", "lexica"],
            ["río", "hibrida"],
        ],
    );
    assert.match(await pagina.locator(`${panel} .susurro`).textContent(), /^6 resultados en \d+ ms$/);

    // The copy without vectors: a hybrid search fell back to words.
    await ir(pagina, `#/leer/${sin.id}`);
    await pagina.waitForSelector(`.hoja article`);
    await pagina.keyboard.press("/");
    await pagina.waitForSelector("#q");
    await pagina.locator("#q").fill("río");
    await pagina.locator("#q").press("Enter");
    await hasta(pagina, () => document.querySelector(".panel-buscar .susurro")?.textContent.includes("·"));
    assert.match(await pagina.locator(`${panel} .susurro`).textContent(), /^6 resultados en \d+ ms · Léxica$/);
    assert.equal(await pagina.locator(".aviso-busqueda").textContent(), "Este documento no tiene vectores: la búsqueda ha sido léxica. Puedes revectorizarlo.");
    await captura(pagina, "buscar-aviso");
    // No hits: the picture and the sentence.
    await boton("Léxica").click();
    await pagina.locator("#q").fill("nada");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(`${panel} .vacio .lupa`, { state: "attached" });
    assert.equal(await pagina.locator(`${panel} .vacio p`).textContent(), "Nada coincide con «nada».");
    await contexto.close();
});
