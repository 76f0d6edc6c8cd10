// The library against the program itself under `--servir`: imports through the dialog stub and by dropping
// files, their notices on the page clock, the thirteen-card library with the probe, and a document named on the
// command line at a restart.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, dosCuadros, entornoPrograma, pararReloj } from "./comun.mjs";
import { listaVisible } from "../src/biblioteca/biblioteca-datos.js";

const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';
const e = entornoPrograma(before, after);

// The bytes of a fixture, as numbers (for files made in the page).
const bytesDe = (nombre) => [...fs.readFileSync(path.join(process.env.VASMIR_FIXTURES, nombre))];

// Drops files (name -> bytes) on the window through real drag events.
function soltar(pagina, ficheros) {
    return pagina.evaluate((ficheros) => {
        const dt = new DataTransfer();
        for (const [n, b] of Object.entries(ficheros)) dt.items.add(new File([new Uint8Array(b)], n));
        window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, ficheros);
}

// The page of the program on a paused page clock, and the commands it sends (the measurement aside).
async function abrirConReloj() {
    const { contexto, pagina } = await abrirPrograma(e.navegador, e.programa);
    await pagina.clock.install();
    await pagina.reload();
    await hay(pagina, ".barra");
    await pararReloj(pagina);
    const ordenes = [];
    pagina.on("request", (r) => {
        const m = /\/ipc\/([a-z_]+)$/.exec(new URL(r.url()).pathname);
        if (m && m[1] !== "medida") ordenes.push([m[1], r.postData()]);
    });
    return { contexto, pagina, ordenes };
}

// Imports paths through the header's button and the dialog stub.
async function importarPorDialogo(pagina, rutas) {
    await e.programa.dialogos({ abrir: [rutas] });
    await pagina.click(".barra .boton.tinta");
}

// Waits until `condicion` holds in the page, polling from here: the page's own timers stand still on its paused
// clock, so in-page polling would wait on them.
async function hasta(pagina, condicion, arg) {
    for (let i = 0; i < 400; i++) {
        if (await pagina.evaluate(condicion, arg)) return;
        await new Promise((r) => setTimeout(r, 25));
    }
    assert.fail(`no llegó: ${condicion}`);
}
const hay = (pagina, selector, texto = "") =>
    hasta(pagina, ([s, t]) => [...document.querySelectorAll(s)].some((n) => n.textContent.includes(t)), [selector, texto]);

const avisos = (pagina, clase = ".aviso") => pagina.locator(`${clase} span`).allTextContents();

test("imports: failures, progress of three, a duplicate that opens, endings; notices leave on the page clock", async () => {
    const p = e.programa;
    const { contexto, pagina, ordenes } = await abrirConReloj();

    // Five invalid files dropped: the last four failures stay for 8000 ms.
    const invalido = bytesDe("invalido.qorv");
    await soltar(pagina, Object.fromEntries([0, 1, 2, 3, 4].map((i) => [`x${i}.qorv`, invalido])));
    await hasta(pagina, () => document.querySelectorAll(".aviso.error").length === 4);
    assert.deepEqual(
        await avisos(pagina, ".aviso.error"),
        [1, 2, 3, 4].map((i) => `No se pudo abrir «x${i}.qorv»: No es un fichero QORV (no es SQLite).`),
    );
    await pagina.clock.runFor(7999);
    assert.equal(await pagina.locator(".aviso.error").count(), 4);
    await pagina.clock.runFor(2);
    await hasta(pagina, () => document.querySelectorAll(".aviso").length === 0);

    // The copy given a trigger.
    await importarPorDialogo(pagina, [p.copia("disparador.qorv")]);
    await hay(pagina, ".aviso.error");
    assert.deepEqual(await avisos(pagina, ".aviso.error"), [
        "No se pudo abrir «disparador.qorv»: El fichero contiene disparadores o vistas: no se abre por seguridad.",
    ]);
    await pagina.clock.runFor(8001);

    // Three paths, one of them ending in upper case; a fourth ending is dropped before the command.
    const tres = [p.copia("libro.qorv"), p.copia("libro.qorv.gz", "OTRO.QORV.GZ"), p.copia("biblioteca-atlas.qorv")];
    await importarPorDialogo(pagina, [...tres, p.copia("invalido.qorv", "x.txt")]);
    await hay(pagina, ".aviso", "importados");
    // The counter goes when the result comes.
    assert.deepEqual(await avisos(pagina), ["3 importados"]);
    assert.deepEqual(
        ordenes.filter(([o]) => o === "importar").map(([, c]) => JSON.parse(c).rutas).at(-1),
        tres,
    );
    await pagina.clock.runFor(3199);
    assert.equal(await pagina.locator(".aviso >> text=3 importados").count(), 1);
    await pagina.clock.runFor(2);
    await hasta(pagina, () => document.querySelectorAll(".aviso").length === 0);
    assert.ok(!(await pagina.evaluate(() => location.hash)).startsWith("#/leer/"), "three imported stay in the library");

    // A lone path with another ending sends nothing.
    const antes = ordenes.length;
    await importarPorDialogo(pagina, [p.copia("invalido.qorv", "y.txt")]);
    await pagina.evaluate(() => window.__qorv.biblioteca());
    assert.deepEqual(ordenes.slice(antes).filter(([o]) => o.startsWith("importar")), []);

    // A lone duplicate shows its notice and opens.
    await importarPorDialogo(pagina, [tres[0]]);
    await hay(pagina, ".aviso", "ya estaba");
    assert.deepEqual(await avisos(pagina), ["«libro.qorv» ya estaba en la biblioteca"]);
    await hasta(pagina, () => location.hash.startsWith("#/leer/"));
    await contexto.close();

    // Named on the command line at a restart, the same document opens without the notice.
    await p.reiniciar([tres[0]]);
    const otra = await abrirPrograma(e.navegador, p);
    await hasta(otra.pagina, () => location.hash.startsWith("#/leer/"));
    assert.equal(await otra.pagina.locator(".aviso").count(), 0);
    await otra.contexto.close();
});

test("drop: one file sends its bytes and opens; a file over 64 MiB is refused before any command", async () => {
    const { contexto, pagina, ordenes } = await abrirConReloj();
    const bytes = bytesDe("biblioteca-botanica.qorv");
    await soltar(pagina, { "botanica.qorv": bytes });
    await hasta(pagina, () => location.hash.startsWith("#/leer/"));
    const enviados = ordenes.filter(([o]) => o === "importar_bytes").map(([, c]) => JSON.parse(c));
    assert.deepEqual(enviados, [{ nombre: "botanica.qorv", datos: bytes }]);

    await pagina.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(64 * 1024 * 1024 + 1)], "grande.qorv"));
        window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await hay(pagina, ".aviso.error", "más de 64 MiB");
    assert.equal(ordenes.filter(([o]) => o === "importar_bytes").length, 1);
    await contexto.close();
});

test("library: thirteen cards from the program, the probe read literally, filter, sorts and kinds, Tab past the first screen", async () => {
    const p = e.programa;
    const { contexto, pagina } = await abrirConReloj();
    const nombres = fs.readdirSync(process.env.VASMIR_FIXTURES).filter((n) => n.startsWith("biblioteca-") || n === "sonda.qorv");
    // Every count the import notice shows on the way.
    await pagina.evaluate(() => {
        window.__cuentas = [];
        new MutationObserver(() => {
            for (const s of document.querySelectorAll(".aviso span")) {
                const m = /^Importando (\d+) de (\d+)…$/.exec(s.textContent);
                if (m && Number(m[1]) !== window.__cuentas.at(-1)) window.__cuentas.push(Number(m[1]));
            }
        }).observe(document.querySelector(".avisos"), { subtree: true, childList: true, characterData: true });
    });
    await importarPorDialogo(pagina, nombres.map((n) => p.copia(n)));
    await hay(pagina, ".aviso", "importados");
    // The count moves on with the files done: up to the one before the last while the last is read; then the
    // counter goes as the result comes.
    const cuentas = await pagina.evaluate(() => window.__cuentas);
    const n = nombres.length;
    assert.ok(cuentas.every((c, i) => i === 0 || c > cuentas[i - 1]), JSON.stringify(cuentas));
    assert.deepEqual([cuentas[0], cuentas.at(-1)], [0, n - 1], JSON.stringify(cuentas));
    assert.ok(!(await avisos(pagina)).some((a) => a.startsWith("Importando")), (await avisos(pagina)).join(" | "));
    await pagina.clock.runFor(3201);

    // Thirteen entries or more (earlier tests leave theirs); the delay stops at the thirteenth card's 12.
    const cartas = pagina.locator(".ficha-libro");
    await hasta(pagina, () => document.querySelectorAll(".ficha-libro").length >= 13);
    const indices = await cartas.evaluateAll((l) => l.map((c) => c.style.getPropertyValue("--i")));
    assert.deepEqual(indices.slice(11), ["11", ...indices.slice(12).map(() => "12")]);
    assert.ok(indices.length >= 13);

    const sonda = cartas.filter({ hasText: "onerror" });
    assert.equal(await sonda.locator("h3").textContent(), SONDA);
    assert.equal(await sonda.locator(".autor").textContent(), SONDA);
    assert.equal(await sonda.locator("img, b").count(), 0);
    await sonda.hover();
    await sonda.locator('.acciones .icono[aria-label="Quitar de la biblioteca"]').click();
    const dialogo = pagina.locator("dialog[open]");
    assert.equal(
        await dialogo.locator("p").first().textContent(),
        `¿Quitar «${SONDA}» de la biblioteca? El fichero original no se borra.`,
    );
    assert.equal(await dialogo.locator("img, b").count(), 0);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await captura(pagina, "programa-biblioteca-quitar");
    await dialogo.locator(".boton.minio").click();
    await hasta(pagina, () => ![...document.querySelectorAll(".ficha-libro h3")].some((h) => h.textContent.includes("onerror")));

    // Accents and case are ignored by the filter; undated entries sort last by year; the kinds' data lines.
    await pagina.fill("#filtro", "arbol");
    assert.deepEqual(await pagina.locator(".ficha-libro h3").allTextContents(), ["Árbol de la vida"]);
    await pagina.fill("#filtro", "");
    await pagina.selectOption("#orden", "anio");
    const titulos = await pagina.locator(".ficha-libro h3").allTextContents();
    assert.deepEqual(titulos.slice(-2).sort(), ["Cartas sin fecha", "Memorias sin fecha"]);
    const escaneado = cartas.filter({ hasText: "Registro parroquial" });
    assert.equal(await escaneado.locator(".miniatura.tipo").textContent(), "scanned pdf");
    assert.match(await escaneado.locator(".datos").first().textContent(), /2 pp\./);
    assert.match(await cartas.filter({ hasText: "Charla en la biblioteca" }).locator(".datos").first().textContent(), /\d unidades/);
    await captura(pagina, "programa-biblioteca");

    // Every card stays in the page: Tab goes from the first card to the last, below the first screen, and brings
    // it into sight.
    const ultima = cartas.last();
    assert.ok(await ultima.evaluate((c) => c.getBoundingClientRect().top > innerHeight), "the last card starts below the first screen");
    await cartas.first().focus();
    const enUltima = () => ultima.evaluate((c) => document.activeElement === c);
    for (let i = 0; i < 200 && !(await enUltima()); i++) await pagina.keyboard.press("Tab");
    assert.ok(await enUltima(), "Tab reaches the last card");
    // Focus scrolls the page at once (the library scrolls without smoothing).
    assert.ok(await ultima.evaluate((c) => c.getBoundingClientRect().bottom <= innerHeight && c.getBoundingClientRect().top >= 0), "the last card focused is in sight");
    await pagina.evaluate(() => scrollTo(0, 0));
    await contexto.close();
});

test("a library longer than the window: its first cards are painted before the rest are built, then all are there in order; typing a search draws no card again; the focus comes back to a later card", async () => {
    // At 400 by 300 pixels the first drawing holds six cards; the library holds the twelve library documents
    // (imported by the test above) or more.
    const { contexto, pagina } = await abrirPrograma(e.navegador, e.programa, { viewport: { width: 400, height: 300 } });
    await contexto.addInitScript(() => {
        // How many cards the page held when the first of them arrived.
        const mirar = new MutationObserver(() => {
            const n = document.querySelectorAll(".ficha-libro").length;
            if (n === 0) return;
            mirar.disconnect();
            window.__primeras = n;
        });
        mirar.observe(document, { childList: true, subtree: true });
        // How many cards' entries have played to their end.
        window.__entradas = 0;
        document.addEventListener("animationend", (ev) => ev.target.matches?.(".ficha-libro") && window.__entradas++);
        // Through React's developer-tools hook, after each commit: how many cards, and how many times the shelf
        // holding them, were drawn again since the counts were last set to 0 (an element skipped keeps the
        // properties object it was last drawn with).
        const vistas = new WeakSet();
        window.__redibujadas = 0;
        window.__estantes = 0;
        window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
            supportsFiber: true,
            renderers: new Map(),
            inject: () => 1,
            onCommitFiberRoot(_, raiz) {
                const pila = [raiz.current];
                while (pila.length > 0) {
                    const f = pila.pop();
                    if (f.sibling) pila.push(f.sibling);
                    if (f.stateNode?.classList?.contains("ficha-libro")) {
                        if (!vistas.has(f.return.memoizedProps)) window.__redibujadas++;
                        vistas.add(f.return.memoizedProps);
                    } else if (f.child) {
                        if (f.stateNode?.classList?.contains("fichas")) {
                            if (!vistas.has(f.memoizedProps)) window.__estantes++;
                            vistas.add(f.memoizedProps);
                        }
                        pila.push(f.child);
                    }
                }
            },
            onCommitFiberUnmount() {},
            onPostCommitFiberRoot() {},
        };
    });
    // The library's readings in flight: each answer draws the cards again (its entries are new objects). Those of
    // the first load, still in flight when it is reloaded, end unseen here: only the readings seen leaving count.
    const lecturas = new Set();
    const esLectura = (r) => /\/ipc\/(biblioteca|colecciones)$/.test(new URL(r.url()).pathname);
    pagina.on("request", (r) => esLectura(r) && lecturas.add(r));
    for (const fin of ["requestfinished", "requestfailed"]) pagina.on(fin, (r) => lecturas.delete(r));
    await pagina.reload();
    await pagina.waitForFunction(() => window.__qorv);
    const entradas = await pagina.evaluate(() => window.__qorv.biblioteca());
    const orden = listaVisible(entradas, { coleccion: null, filtro: "", orden: "reciente", lengua: "es" }).map((x) => x.id);
    assert.ok(orden.length > 6, `${orden.length} entries`);
    await pagina.waitForFunction((n) => document.querySelectorAll(".ficha-libro").length === n, orden.length, { timeout: 20000 });
    const primeras = await pagina.evaluate(() => window.__primeras);
    assert.ok(primeras > 0 && primeras < orden.length, `the first drawing held ${primeras} of ${orden.length} cards`);
    const enPagina = await pagina.locator(".ficha-libro").evaluateAll((l) => l.map((c) => c.dataset.entrada));
    assert.deepEqual(enPagina, orden);

    // The cards' entries, once played, leave the cards as they are: an entry kept in force by its fill keeps its
    // card on a compositor layer of its own, and everything painted after it (the rest of the shelf) on layers
    // too, which the wheel then draws again at each frame.
    await pagina
        .waitForFunction(() => window.__entradas > 0 && !document.getAnimations().some((a) => a.playState === "running"), null, {
            timeout: 20000,
        })
        .catch(() => assert.fail("the cards' entries did not play to their end"));
    const enVigor = await pagina.evaluate(() => document.getAnimations().filter((a) => a.effect?.target?.closest?.(".ficha-libro")).length);
    assert.equal(enVigor, 0, "animations still in force on the cards once their entries ended");

    // The cards lie in groups of a bounded number of whole rows (eight here, of one column), however long the
    // library, so the groups one under the other read as one grid. A group far from sight is neither laid out
    // nor painted, so a focus change, a hover or the wheel does not lay out every card; the groups in or near
    // sight are drawn plainly (the window's web view does not draw a hovered card again inside a group laid out
    // apart). The wheel brings the last group near, and the first then goes far.
    const grupos = () =>
        pagina.evaluate(() =>
            [...document.querySelectorAll(".fichas > *")].map((g) => {
                const r = g.getBoundingClientRect();
                return {
                    fichas: [...g.children].filter((c) => c.matches(".ficha-libro")).length,
                    columnas: getComputedStyle(g).gridTemplateColumns.split(" ").length,
                    aparte: getComputedStyle(g).contentVisibility === "auto",
                    lejos: r.bottom < -innerHeight || r.top > 2 * innerHeight,
                    ultimo: !g.nextElementSibling,
                };
            }),
        );
    const enGrupos = (await grupos()).reduce((n, g) => n + g.fichas, 0);
    assert.equal(enGrupos, orden.length, "every card lies in a group of the shelf");
    for (const g of await grupos()) {
        assert.ok(g.fichas <= 8 * g.columnas, `a group holds ${g.fichas} cards`);
        assert.ok(g.ultimo || g.fichas % g.columnas === 0, `a group of ${g.fichas} cards in ${g.columnas} columns`);
    }
    assert.ok((await grupos()).length > 1, "the library fills more than one group");
    const aparteLoLejano = async (que) => {
        let g = [];
        for (let i = 0; i < 200; i++) {
            g = await grupos();
            if (g.every((x) => x.aparte === x.lejos)) return g;
            await dosCuadros(pagina);
        }
        assert.fail(`${que}: the groups laid out apart are not those far from sight: ${JSON.stringify(g)}`);
    };
    assert.ok((await aparteLoLejano("at the top")).at(-1).aparte, "the last group is laid out apart at the top");
    await pagina.locator(".ficha-libro").last().scrollIntoViewIfNeeded();
    assert.ok((await aparteLoLejano("at the bottom"))[0].aparte, "the first group is laid out apart at the bottom");
    await pagina.evaluate(() => scrollTo(0, 0));

    // Typing in the library's search field or in its search panel (both held in the shared search state), and
    // the panel's results arriving, draw neither the shelf nor any of its cards.
    for (let i = 0; i < 400 && lecturas.size > 0; i++) await new Promise((r) => setTimeout(r, 25));
    assert.equal(lecturas.size, 0, "the library's readings answered");
    await dosCuadros(pagina);
    const contarDesdeAqui = () => pagina.evaluate(() => (window.__redibujadas = window.__estantes = 0));
    const sinDibujar = async (que) => {
        await dosCuadros(pagina);
        assert.equal(await pagina.evaluate(() => window.__redibujadas), 0, `cards drawn again ${que}`);
        assert.equal(await pagina.evaluate(() => window.__estantes), 0, `shelf drawn again ${que}`);
    };
    await contarDesdeAqui();
    await pagina.locator("#q-biblioteca").pressSequentially("río");
    await pagina.waitForFunction(() => document.querySelector("#q-biblioteca").value === "río");
    await sinDibujar("while typing");
    await pagina.locator("#q-biblioteca").press("Enter");
    const resumen = pagina.locator(".panel-buscar .susurro");
    await resumen.filter({ hasText: "resultados" }).waitFor({ timeout: 20000 });
    await dosCuadros(pagina);
    // Each search of the typing pause counted from its request to its answer. The answer counts from its head:
    // the browser at times reports a streamed answer the page has read to its end as a load aborted (its
    // network side ends the load after the page's reader has seen the end), so a finished load is not awaited.
    const busquedas = [];
    const esBusqueda = (r) => new URL(r.url()).pathname.endsWith("/ipc/buscar");
    pagina.on("response", (r) => esBusqueda(r.request()) && r.ok() && busquedas.push(r.request().postData()));
    await contarDesdeAqui();
    // The panel's field takes the focus, its caret after the query, once the panel has slid in.
    await pagina.waitForFunction(() => document.activeElement?.id === "q", null, { timeout: 10000 }).catch(() => {
        throw new Error("the search panel's field never took the focus");
    });
    await pagina.locator("#q").pressSequentially(" x");
    await pagina.waitForFunction(() => document.querySelector("#q-biblioteca").value === "río x");
    for (let i = 0; i < 800 && !busquedas.some((d) => d.includes("río x")); i++) await new Promise((r) => setTimeout(r, 25));
    assert.ok(busquedas.some((d) => d.includes("río x")), "the typed query searched after the pause");
    await pagina.locator(".panel-buscar [role=progressbar]").waitFor({ state: "detached" });
    await sinDibujar("while typing in the search panel and taking its results");
    // Cleared, the result goes: the library shows no panel on the way back from a document.
    await pagina.locator("#q").fill("");
    await resumen.filter({ hasText: /^$/ }).waitFor({ state: "attached", timeout: 20000 });
    await pagina.locator("#q").press("Escape");
    await pagina.locator(".panel-buscar").waitFor({ state: "detached" });

    // Back from the document of the last card, the library is drawn afresh: that card, not among the first
    // drawing's, takes the focus once it is there.
    const ultima = enPagina.at(-1);
    await pagina.locator(`.ficha-libro[data-entrada="${ultima}"]`).focus();
    await pagina.keyboard.press("Enter");
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/"));
    await pagina.getByRole("button", { name: "Volver a la biblioteca" }).click();
    const enfocada = await pagina
        .waitForFunction((id) => document.activeElement?.dataset?.entrada === id, ultima, { timeout: 20000 })
        .then(() => true, () => false);
    assert.ok(enfocada, `the card left is not focused: ${await pagina.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`);
    await contexto.close();
});
