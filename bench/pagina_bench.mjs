// The page as shipped at a person's pace, in Chromium's headless shell without a GPU (every layer composited in
// software) against the program under `vasmir --servir`, over a library of 66 documents and one of 1,000.
// At 1320x860 and 1920x1080, in the light and the dark theme, for each interaction: the CPU of all of
// Chromium's processes per frame (median of rounds) and how long the input took to play out against the
// input's own length (its events sent on a person's schedule; for a single click, the animation it starts, at
// least the 100 ms an action may take). The library: a hover over every card in sight, Tab 60 times, the wheel,
// its search panel opening and typing in it. The reader: the wheel over the text, page turns, each side panel
// opening, typing in its search panel and the citation dialog opening. Then, once per library: start to the
// first card painted, a card's click to the reader's text, the last key to the search results after the typing
// pause, the first citation's formatted reference and the first "Markdown con citas" export.
// The library's hover, Tab and wheel are also printed as a ratio against the same page with its window-wide
// effects left out (the grain, anything drawn from behind the top bar), measured in the same run.
// Exits non-zero, saying which, when an interaction's median exceeds 16.7 ms of CPU per frame or plays out in
// more than 1.2x its input's length, when 1,000 documents take more than 1.5x the start of 66 to their first
// card, results come more than 100 ms after the typing pause, the reference takes more than 500 ms or the
// export more than 1 s.
// The libraries are written by web_fixtures from copies of the browser checks' library documents under titles
// of their own and imported once; the documents and the data folder are kept under the build folder
// ("bench-pagina/") and reused while the description, web_fixtures and the program stay the same.
// Usage: node bench/pagina_bench.mjs VASMIR WEB_FIXTURES [biblioteca|lector|cifras]
// BANCO_DOCUMENTOS: the library sizes to run (default "66,1000"); BANCO_RONDAS: rounds per interaction (2; the
// median of two is the higher).
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const raiz = path.resolve(import.meta.dirname, "..");
const [vasmir, webFixtures, solo] = process.argv.slice(2).map((a, i) => (i < 2 ? path.resolve(a) : a));
process.env.VASMIR = vasmir;
const { abrirPrograma, contarFotogramas, dosCuadros, programa, verEfectosDeVentana, ARGUMENTOS_CHROMIUM, CHROMIUM } = await import(
    path.join(raiz, "web/pruebas-navegador/comun.mjs")
);
const { chromium } = await import(path.join(raiz, "web/node_modules/playwright-core/index.mjs"));

const AIM_FOTOGRAMA_MS = 16.7;
const AIM_ENTRADA = 1.2;
const AIM_ARRANQUE = 1.5;
const AIM_RESULTADOS_MS = 100;
const AIM_CITA_MS = 500;
const AIM_EXPORTAR_MS = 1000;
// The least time a single action may take to be answered: its input's length when it starts no animation.
const ACCION_MS = 100;
// The typing pause after which the search panel searches (buscar-datos.js).
const ESPERA_TECLEO_MS = 280;
// How long a person looks at the library before opening a document, in the figures of a first use.
const MIRADA_MS = 10000;
const RONDAS = Number(process.env.BANCO_RONDAS || 2);
const TAMANOS = (process.env.BANCO_DOCUMENTOS || "66,1000").split(",").map(Number);
const mediana = (l) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)];
const dormir = (ms) => new Promise((ok) => setTimeout(ok, ms));

// ---------------------------------------------------------------------------------------------------------
// The libraries.

// The document the reader's interactions use: forty pages with their facsimile and a text longer than the
// window, so that the wheel scrolls it.
const PARRAFO =
    "Las palabras del margen vuelven sobre la lectura de la unidad {n}: quien lee sigue la línea, anota el pasaje y " +
    "compara la página impresa con su facsímil, sin perder el hilo del capítulo ni la cita que lo respalda.";
const LIBRO = {
    fichero: "banco-libro.qorv",
    documento: {
        title: "Libro del banco",
        authors: "Ana Autora",
        year: 2020,
        language: "es",
        metadata: {
            type: "book",
            title: "Libro del banco",
            author: [{ family: "Autora", given: "Ana" }],
            issued: { "date-parts": [[2020]] },
            publisher: "Editorial del banco",
        },
    },
    unidades: { n: 40, texto: `Página {n}.\n\n` + Array(14).fill(PARRAFO).join("\n\n"), imagen: true, miniaturas: true },
    fragmentos: true,
};

// The description of a library of `n` documents: the book, the browser checks' library documents, and copies
// of those under titles, years and so files of their own.
function descripcion(n) {
    const marco = JSON.parse(fs.readFileSync(path.join(raiz, "web/fixtures/marco.json"), "utf8"));
    const bases = marco.documentos.filter((d) => d.fichero.startsWith("biblioteca-"));
    const documentos = [LIBRO, ...bases];
    for (let i = documentos.length; i < n; i++) {
        const b = bases[i % bases.length];
        const titulo = `${b.documento.title} ${i}`.replaceAll("'", "''");
        documentos.push({
            fichero: `banco-${i}.qorv`,
            copia_de: b.fichero,
            sql: `UPDATE documents SET title = '${titulo}', year = ${1800 + (i % 220)}, metadata = json_set(metadata, '$.title', '${titulo}');`,
        });
    }
    return { documentos: documentos.slice(0, n) };
}

// The kept library of `n` documents: {documentos, datos}, the folder of its files and its data folder, made
// when missing or made by another description, fixture writer or program.
async function biblioteca(n, navegador) {
    const texto = JSON.stringify(descripcion(n));
    const huella = crypto.createHash("sha256");
    huella.update(texto);
    for (const f of [webFixtures, vasmir]) huella.update(`${fs.statSync(f).mtimeMs} ${fs.statSync(f).size}`);
    const carpeta = path.join(path.dirname(path.dirname(webFixtures)), "bench-pagina", `${n}-${huella.digest("hex").slice(0, 16)}`);
    const hecha = { documentos: path.join(carpeta, "documentos"), datos: path.join(carpeta, "xdg") };
    if (fs.existsSync(path.join(carpeta, "hecha"))) return hecha;
    const t0 = performance.now();
    // Libraries of this size made for another description or program go.
    if (fs.existsSync(path.dirname(carpeta)))
        for (const vieja of fs.readdirSync(path.dirname(carpeta)).filter((x) => x.startsWith(`${n}-`)))
            fs.rmSync(path.join(path.dirname(carpeta), vieja), { recursive: true, force: true });
    fs.mkdirSync(path.join(carpeta, "descripcion"), { recursive: true });
    fs.writeFileSync(path.join(carpeta, "descripcion", "biblioteca.json"), texto);
    execFileSync(webFixtures, [path.join(carpeta, "descripcion"), hecha.documentos], { stdio: ["ignore", "ignore", "inherit"] });
    const p = await programa({ entorno: { XDG_DATA_HOME: hecha.datos } });
    try {
        const { contexto, pagina } = await abrirPrograma(navegador, p);
        await pagina.waitForFunction(() => window.__qorv);
        const rutas = descripcion(n).documentos.map((d) => path.join(hecha.documentos, d.fichero));
        const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), rutas);
        if (filas.some((f) => !f.ok)) throw new Error(JSON.stringify(filas.find((f) => !f.ok)));
        await contexto.close();
    } finally {
        await p.cerrar();
    }
    fs.writeFileSync(path.join(carpeta, "hecha"), "");
    console.log(`library of ${n} documents written and imported in ${((performance.now() - t0) / 1000).toFixed(1)} s (kept in ${carpeta})`);
    return hecha;
}

// The program over a fresh copy of the kept data folder of `hecha`.
async function programaCon(hecha) {
    const xdg = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-bench-pagina-"));
    fs.cpSync(hecha.datos, xdg, {
        recursive: true,
        filter: (f) => !["vasmir.bloqueo", "puerto-servir"].includes(path.basename(f)),
    });
    const p = await programa({ entorno: { XDG_DATA_HOME: xdg } });
    const cerrar = p.cerrar;
    p.cerrar = async () => {
        await cerrar();
        fs.rmSync(xdg, { recursive: true, force: true });
    };
    return p;
}

// ---------------------------------------------------------------------------------------------------------
// Measuring.

const navegador = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...ARGUMENTOS_CHROMIUM, "--disable-gpu"] });
const cdp = await navegador.newBrowserCDPSession();
const cpu = async () => (await cdp.send("SystemInfo.getProcessInfo")).processInfo.reduce((s, x) => s + x.cpuTime, 0) * 1000;
const fallos = [];

// Runs the steps `pasos` one every `cada` ms from the first, on schedule (a step late because the browser was
// busy is not made up for by waiting less after it: it is sent at once). Answers the input's length.
async function aCompas(pasos, cada) {
    const t0 = performance.now();
    for (let i = 0; i < pasos.length; i++) {
        const falta = t0 + i * cada - performance.now();
        if (falta > 0) await dormir(falta);
        await pasos[i]();
    }
    return (pasos.length - 1) * cada;
}

// Resolves once the page's finite animations have run to their end as they run (the page's own time).
const animacionesAcabadas = (pagina) =>
    pagina.evaluate(() =>
        Promise.all(
            document
                .getAnimations()
                .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
                .map((a) => a.finished.catch(() => null)),
        ),
    );

// Clicks the middle of the element `selector` (the first that matches) with the pointer, as a person does.
async function pulsar(pagina, selector) {
    await pagina.locator(selector).first().scrollIntoViewIfNeeded();
    const caja = await pagina.locator(selector).first().boundingBox();
    if (!caja) throw new Error(`nothing to click: ${selector}`);
    await pagina.mouse.click(caja.x + caja.width / 2, caja.y + caja.height / 2);
}

// {cpu: ms of CPU per frame, ms: wall time until the input played out, largo: the input's length} while
// `hacer` runs on `pagina`; `hacer` answers the input's length, or {largo, ms} for a single action.
async function medir(pagina, hacer) {
    const fotogramas = await contarFotogramas(pagina);
    const c0 = await cpu();
    const t0 = performance.now();
    const r = await hacer();
    // The input has played out once the page has painted the frame after it; a single action's play-out is
    // taken in the page, from its event.
    await dosCuadros(pagina);
    const { largo, ms } = typeof r === "number" ? { largo: r, ms: performance.now() - t0 } : r;
    const n = await fotogramas();
    return { cpu: ((await cpu()) - c0) / Math.max(1, n), ms, largo };
}

// Measures the interaction `nombre` (`hacer`, with `antes` and `despues` run outside the measure in each round)
// and prints it under `rotulo`; `sin`, the rounds to measure without the window-wide effects for the ratio.
async function interaccion(pagina, rotulo, nombre, { hacer, antes, despues, sin = 0 }) {
    const tal = [];
    const sinEfectos = [];
    for (let r = 0; r < RONDAS; r++) {
        if (r < sin) {
            await verEfectosDeVentana(pagina, false);
            await antes?.(r);
            sinEfectos.push((await medir(pagina, () => hacer(r))).cpu);
            await despues?.(r);
            await verEfectosDeVentana(pagina, true);
        }
        await antes?.(r);
        tal.push(await medir(pagina, () => hacer(r)));
        await despues?.(r);
    }
    const porFotograma = mediana(tal.map((m) => m.cpu));
    const ms = mediana(tal.map((m) => m.ms));
    const largo = mediana(tal.map((m) => m.largo));
    const razon = sinEfectos.length > 0 ? ` (${(porFotograma / mediana(sinEfectos)).toFixed(2)}x the page without its effects)` : "";
    console.log(
        `${rotulo} ${nombre.padEnd(22)}: ${porFotograma.toFixed(1).padStart(5)} ms CPU/frame${razon}, ` +
            `played out in ${ms.toFixed(0)} ms for an input of ${largo.toFixed(0)} ms (${(ms / largo).toFixed(2)}x)`,
    );
    if (porFotograma > AIM_FOTOGRAMA_MS) fallos.push(`${rotulo} ${nombre}: ${porFotograma.toFixed(1)} ms CPU/frame`);
    if (ms > AIM_ENTRADA * largo) fallos.push(`${rotulo} ${nombre}: played out in ${(ms / largo).toFixed(2)}x its input`);
}

// Notes the time of the next pointer press or key in the page: the event a single action's play-out counts from.
const notarEntrada = (pagina) =>
    pagina.evaluate(() => {
        window.__entrada = null;
        const notar = (e) => (window.__entrada ??= e.timeStamp);
        document.addEventListener("pointerdown", notar, { capture: true, once: true });
        document.addEventListener("keydown", notar, { capture: true, once: true });
    });

// Runs the single action `accion` on `pagina` and waits until the side panel (or the dialog) that `selector`
// names is shown with its content and its animations have ended: answers {largo, ms}, the input's length of
// the action and the time from its event to the frame after all that, in the page's own time. The end is taken
// in the page in one step (found at a frame, then the animations' ends, then the next frame): a poll and round
// trips from here would add the tool's own latency, a frame or two, to the page's.
async function mostrado(pagina, selector, accion = async () => {}) {
    await notarEntrada(pagina);
    const hecho = pagina.evaluate(
        ([s, minimo]) =>
            new Promise((ok) => {
                const cuadro = () => new Promise((r) => requestAnimationFrame(r));
                const mirar = async () => {
                    while (!document.querySelector(s)) await cuadro();
                    // The input's length: the longest finite animation running once it shows, at least
                    // `minimo`; the play-out ends at the frame after each of those animations ended.
                    const finitas = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
                    const largo = Math.max(minimo, ...finitas.map((a) => a.effect.getComputedTiming().endTime));
                    await Promise.all(finitas.map((a) => a.finished.catch(() => null)));
                    await cuadro();
                    ok({ largo, ms: performance.now() - window.__entrada });
                };
                mirar();
            }),
        [selector, ACCION_MS],
    );
    await accion();
    return hecho;
}

// Closes what is open with Escape (pressed in `foco` when given) and waits for `selector` to be gone.
async function cerrarCon(pagina, selector, foco = null) {
    if (foco) await pagina.locator(foco).focus();
    await pagina.keyboard.press("Escape");
    await pagina.waitForFunction((s) => !document.querySelector(s), selector, { polling: "raf" });
    await animacionesAcabadas(pagina);
}

// Typing `consulta` into the search field of the panel shown on `pagina` at a person's pace, up to its results:
// answers the input's length (the keys and the typing pause) and keeps in `esperas` how long after the pause the
// results were painted.
async function teclear(pagina, consulta, esperas) {
    await pagina.evaluate(() => {
        window.__tecla = 0;
        window.__resultados = 0;
        document.addEventListener("keydown", (e) => (window.__tecla = e.timeStamp), { capture: true });
        const resumen = document.querySelector("aside.panel .susurro");
        const mirar = new MutationObserver(() => {
            if (resumen.textContent === "") return;
            mirar.disconnect();
            requestAnimationFrame(() => (window.__resultados = performance.now()));
        });
        mirar.observe(resumen, { childList: true, subtree: true, characterData: true });
    });
    const largo = await aCompas([...consulta].map((c) => () => pagina.keyboard.type(c)), 90);
    await pagina.waitForFunction(() => window.__resultados > 0, null, { polling: "raf", timeout: 60000 });
    esperas.push(await pagina.evaluate((pausa) => window.__resultados - window.__tecla - pausa, ESPERA_TECLEO_MS));
    return largo + ESPERA_TECLEO_MS;
}

// Empties the search field of the shown panel and waits for its result to be cleared.
async function vaciarBusqueda(pagina) {
    await pagina.locator("aside.panel #q").fill("");
    await pagina.waitForFunction(() => document.querySelector("aside.panel .susurro")?.textContent === "", null, { polling: "raf" });
    await pagina.locator("aside.panel #q").focus();
}

const CONSULTAS = ["palabras", "margen", "lectura", "capítulo", "facsímil"];

// The library's interactions on `pagina` at `ancho` x `alto`, printed under `rotulo`.
async function enBiblioteca(pagina, rotulo, ancho, alto, esperas, { sin }) {
    let cajas = [];
    await interaccion(pagina, rotulo, "library hover", {
        sin,
        // The boxes of the cards of the groups in sight, read before the measure: the tool's reading of them (its
        // selector over the shelf and a round trip) took 30 to 160 ms of CPU a round over a thousand cards, which
        // is not the page's. Only those in sight: reading a card's box in a group laid out apart lays it out for
        // that reading, which over a thousand cards took a second.
        antes: async () => {
            cajas = await pagina.locator(".fichas > *").evaluateAll((grupos) =>
                grupos
                    .filter((g) => g.getBoundingClientRect().bottom > 0 && g.getBoundingClientRect().top < innerHeight)
                    .flatMap((g) => [...g.querySelectorAll(".ficha-libro")].map((f) => f.getBoundingClientRect().toJSON())),
            );
        },
        hacer: async () => {
            const pasos = [];
            for (const c of cajas.filter((c) => c.y + c.height / 2 < alto && c.y > 0)) {
                for (let k = 1; k <= 4; k++) pasos.push(() => pagina.mouse.move(c.x + (c.width * k) / 5, c.y + c.height / 2));
            }
            pasos.push(() => pagina.mouse.move(2, alto - 2));
            return aCompas(pasos, 20);
        },
    });
    await interaccion(pagina, rotulo, "library Tab x60", {
        sin,
        hacer: () => aCompas(Array.from({ length: 60 }, () => () => pagina.keyboard.press("Tab")), 35),
        despues: () => pagina.evaluate(() => document.activeElement?.blur()),
    });
    await interaccion(pagina, rotulo, "library wheel", {
        sin,
        antes: () => pagina.mouse.move(ancho / 2, alto / 2),
        hacer: () => aCompas(Array.from({ length: 30 }, (_, i) => () => pagina.mouse.wheel(0, i < 15 ? 120 : -120)), 35),
    });
    await interaccion(pagina, rotulo, "library search panel", {
        antes: () => pagina.evaluate(() => window.scrollTo(0, 0)),
        hacer: () => mostrado(pagina, "aside.panel-buscar:not([aria-busy]) #q", () => pulsar(pagina, ".buscador-biblioteca button[type=submit]")),
        despues: () => cerrarCon(pagina, "aside.panel", "aside.panel #q"),
    });
    await pulsar(pagina, ".buscador-biblioteca button[type=submit]");
    await mostrado(pagina, "aside.panel-buscar:not([aria-busy]) #q");
    await interaccion(pagina, rotulo, "library search typing", {
        antes: () => vaciarBusqueda(pagina),
        hacer: (r) => teclear(pagina, CONSULTAS[r % CONSULTAS.length], esperas),
    });
    await vaciarBusqueda(pagina);
    await cerrarCon(pagina, "aside.panel", "aside.panel #q");
}

// The reader's side panels: how each is opened from the reader with none open (a tab of the document sheet, from
// the sheet open at its first tab).
const PANELES = [
    ["search", "aside.panel-buscar", (pagina) => pulsar(pagina, 'header.barra button[aria-label="Buscar"]')],
    ["ask", "aside.panel-preguntar", (pagina) => pulsar(pagina, 'header.barra button[aria-label="Preguntar"]')],
    ["record", "aside.panel-documento", (pagina) => pulsar(pagina, 'header.barra button[aria-label="Ficha"]')],
    ["contents (key i)", "aside.panel-documento", (pagina) => pagina.keyboard.press("i")],
    ["figures tab", "aside.panel-documento", (pagina) => pulsar(pagina, "aside.panel-documento [role=tab] >> nth=2"), "record"],
    ["annotations tab", "aside.panel-documento", (pagina) => pulsar(pagina, "aside.panel-documento [role=tab] >> nth=3"), "record"],
];

// The reader's interactions on `pagina` (the book shown at page 3), printed under `rotulo`.
async function enLector(pagina, rotulo, ancho, alto, esperas) {
    const hoja = (n) => `.capa-texto .hoja[data-unidad="u${n}"]`;
    await interaccion(pagina, rotulo, "reader wheel", {
        antes: async () => {
            const caja = await pagina.locator(".capa-texto").boundingBox();
            await pagina.mouse.move(caja.x + caja.width / 2, caja.y + caja.height / 2);
        },
        hacer: () => aCompas(Array.from({ length: 30 }, (_, i) => () => pagina.mouse.wheel(0, i < 15 ? 120 : -120)), 35),
    });
    // Four pages on and four back; it has played out once the sheet shown is that of the address.
    const enHoja = () =>
        pagina.waitForFunction(
            () => {
                const u = /^#\/leer\/[^/?]+\/(\d+)/.exec(location.hash)?.[1];
                return document.querySelector(`.capa-texto .hoja[data-unidad="u${u}"]`);
            },
            null,
            { polling: "raf" },
        );
    await interaccion(pagina, rotulo, "reader page turns", {
        antes: async () => {
            await pagina.mouse.move(2, alto - 2);
            await pagina.evaluate(() => (location.hash = location.hash.replace(/^(#\/leer\/[^/?]+)\/\d+/, "$1/3")));
            await pagina.waitForSelector(hoja(3));
        },
        hacer: async () => {
            const largo = await aCompas(Array.from({ length: 8 }, (_, i) => () => pagina.keyboard.press(i < 4 ? "ArrowRight" : "ArrowLeft")), 120);
            await enHoja();
            return largo;
        },
    });
    await pagina.evaluate(() => (location.hash = location.hash.replace(/^(#\/leer\/[^/?]+)\/\d+/, "$1/3")));
    await pagina.waitForSelector(hoja(3));
    for (const [nombre, selector, abrir, previo] of PANELES) {
        const abrirPrevio = PANELES.find((x) => x[0] === previo);
        await interaccion(pagina, rotulo, `reader ${nombre}`, {
            antes: async () => {
                if (!abrirPrevio) return;
                await abrirPrevio[2](pagina);
                await mostrado(pagina, `${abrirPrevio[1]}:not([aria-busy])`);
            },
            // A tab of the sheet: once it is the one selected.
            hacer: () =>
                mostrado(
                    pagina,
                    previo ? `${selector}:not([aria-busy]) [role=tab][aria-selected=true]:not(:first-child)` : `${selector}:not([aria-busy])`,
                    () => abrir(pagina),
                ),
            despues: async () => {
                await pagina.evaluate(() => document.activeElement?.blur());
                await cerrarCon(pagina, "aside.panel");
            },
        });
    }
    await pulsar(pagina, 'header.barra button[aria-label="Buscar"]');
    await mostrado(pagina, "aside.panel-buscar:not([aria-busy]) #q");
    await interaccion(pagina, rotulo, "reader search typing", {
        antes: () => vaciarBusqueda(pagina),
        hacer: (r) => teclear(pagina, CONSULTAS[(r + 2) % CONSULTAS.length], esperas),
    });
    await vaciarBusqueda(pagina);
    await cerrarCon(pagina, "aside.panel", "aside.panel #q");
    await interaccion(pagina, rotulo, "reader citation dialog", {
        antes: async () => {
            await pulsar(pagina, ".menu-exportar button");
            await pagina.waitForSelector(".menu-exportar [role=menuitem]");
        },
        hacer: () => mostrado(pagina, "dialog[open] .referencia-html", () => pulsar(pagina, '.menu-exportar [role=menuitem]:has-text("Referencia bibliográfica")')),
        despues: () => cerrarCon(pagina, "dialog[open]"),
    });
}

// A page of the program at `ancho` x `alto` in `esquema` whose load notes when the first card was painted
// (`window.__primeraFicha`, from the page's time origin).
async function paginaConFichas(p) {
    const contexto = await navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    await contexto.addInitScript(() => {
        const mirar = new MutationObserver(() => {
            if (!document.querySelector(".ficha-libro")) return;
            mirar.disconnect();
            requestAnimationFrame(() => (window.__primeraFicha = performance.now()));
        });
        mirar.observe(document, { childList: true, subtree: true });
    });
    const pagina = await contexto.newPage();
    await pagina.goto(`${p.base}?pruebas`);
    return { contexto, pagina };
}

// The first card of a paged document (the library's talk opens the media view).
const PRIMERA_FICHA = '.ficha-libro:not([aria-label^="Charla en la biblioteca"])';

// From the click on the first card of a paged document to the frame that paints the reader's text; answers ms.
async function abrirPrimeraFicha(pagina) {
    await pagina.evaluate(() => {
        window.__clic = null;
        window.__texto = null;
        document.addEventListener("click", (e) => (window.__clic ??= e.timeStamp), { capture: true, once: true });
        const mirar = new MutationObserver(() => {
            if (!document.querySelector(".capa-texto .hoja")?.textContent) return;
            mirar.disconnect();
            requestAnimationFrame(() => (window.__texto = performance.now()));
        });
        mirar.observe(document.body, { childList: true, subtree: true });
    });
    await pulsar(pagina, PRIMERA_FICHA);
    await pagina.waitForFunction(() => window.__texto !== null, null, { polling: "raf" });
    return pagina.evaluate(() => window.__texto - window.__clic);
}

// The figures of a first use of the library `n` on program `p`: {arranque, apertura, cita, exportar}.
async function primeraVez(p, n) {
    const cifras = {};
    // Start to the first card: loads of the page, the first of them not counted (the front end's files).
    {
        const { contexto, pagina } = await paginaConFichas(p);
        const arranques = [];
        for (let i = 0; i <= RONDAS; i++) {
            if (i > 0) await pagina.goto(`${p.base}?pruebas&carga=${i}`);
            await pagina.waitForFunction(() => window.__primeraFicha, null, { polling: "raf", timeout: 60000 });
            if (i > 0) arranques.push(await pagina.evaluate(() => window.__primeraFicha));
        }
        cifras.arranque = mediana(arranques);
        // The first citation: a person's first look at the library, a card opened, its citation dialog.
        await dormir(MIRADA_MS);
        const aperturas = [await abrirPrimeraFicha(pagina)];
        await pagina.evaluate(() => {
            window.__hueco = 0;
            let ultimo = performance.now();
            window.__reloj = setInterval(() => {
                const ahora = performance.now();
                window.__hueco = Math.max(window.__hueco, ahora - ultimo);
                ultimo = ahora;
            }, 5);
        });
        await pulsar(pagina, ".menu-exportar button");
        await pagina.waitForSelector(".menu-exportar [role=menuitem]");
        // From the click that asks for the dialog to the first frame that shows the formatted reference.
        await pagina.evaluate(() => {
            window.__pedida = null;
            window.__hecha = null;
            window.__abierto = null;
            document.addEventListener("click", (e) => (window.__pedida ??= e.timeStamp), { capture: true, once: true });
            const mirar = new MutationObserver(() => {
                if (document.querySelector("dialog[open]")) window.__abierto ??= performance.now();
                if (!document.querySelector("dialog[open] .referencia-html")) return;
                mirar.disconnect();
                requestAnimationFrame(() => (window.__hecha = performance.now()));
            });
            mirar.observe(document.body, { childList: true, subtree: true });
        });
        await pulsar(pagina, '.menu-exportar [role=menuitem]:has-text("Referencia bibliográfica")');
        await pagina.waitForFunction(() => window.__hecha !== null, null, { timeout: 60000 });
        const [ms, abierto] = await pagina.evaluate(() => [window.__hecha - window.__pedida, window.__abierto - window.__pedida]);
        const hueco = await pagina.evaluate(() => (clearInterval(window.__reloj), window.__hueco));
        cifras.cita = ms;
        console.log(
            `${n} docs first citation: dialog open in ${abierto.toFixed(0)} ms, formatted reference shown in ${ms.toFixed(0)} ms ` +
                `(aim ${AIM_CITA_MS}), longest pause of the page ${hueco.toFixed(0)} ms`,
        );
        await contexto.close();

        // The first export: another first look, a card opened, "Markdown con citas" at once.
        const otra = await paginaConFichas(p);
        await otra.pagina.waitForFunction(() => window.__primeraFicha, null, { polling: "raf", timeout: 60000 });
        await dormir(MIRADA_MS);
        aperturas.push(await abrirPrimeraFicha(otra.pagina));
        cifras.apertura = Math.max(...aperturas);
        const destino = path.join(p.tmp, `primera-${n}.md`);
        await p.dialogos({ guardar: [destino] });
        await pulsar(otra.pagina, ".menu-exportar button");
        await otra.pagina.waitForSelector(".menu-exportar [role=menuitem]");
        const t0 = performance.now();
        await pulsar(otra.pagina, '.menu-exportar [role=menuitem]:has-text("Markdown con citas")');
        while (!fs.existsSync(destino)) {
            if (performance.now() - t0 > 60000) throw new Error("the first Markdown export wrote no file in 60 s");
            await dormir(2);
        }
        cifras.exportar = performance.now() - t0;
        await otra.contexto.close();
    }
    return cifras;
}

// ---------------------------------------------------------------------------------------------------------

const resumen = [];
try {
    for (const n of TAMANOS) {
        const hecha = await biblioteca(n, navegador);
        const p = await programaCon(hecha);
        try {
            const cifras = solo === "biblioteca" || solo === "lector" ? {} : await primeraVez(p, n);
            // How long after the typing pause the results came: in the library's panel (the whole library) and in
            // the reader's (one document).
            const esperas = { biblioteca: [], lector: [] };
            for (const [ancho, alto] of solo === "cifras" ? [] : [[1320, 860], [1920, 1080]]) {
                for (const esquema of ["light", "dark"]) {
                    const rotulo = `${n} docs ${ancho}x${alto} ${esquema.padEnd(5)}`;
                    const { contexto, pagina } = await abrirPrograma(navegador, p, { viewport: { width: ancho, height: alto }, colorScheme: esquema });
                    await pagina.waitForSelector(".ficha-libro");
                    await animacionesAcabadas(pagina);
                    // The CSL processor the page makes in a worker while idle after start takes seconds of CPU of
                    // its own: counted into the first interaction's frames it tripled a hover's CPU per frame.
                    await pagina
                        .waitForFunction(() => (window.__referenciasHechasEn || []).length > 0, null, { timeout: 90000 })
                        .catch(() => {
                            throw new Error(`${rotulo}: the page never made its CSL processor after start`);
                        });
                    if (solo !== "lector") await enBiblioteca(pagina, rotulo, ancho, alto, esperas.biblioteca, { sin: n === TAMANOS[0] ? 1 : 0 });
                    if (solo !== "biblioteca") {
                        const [{ id }] = (await pagina.evaluate(() => window.__qorv.biblioteca())).filter((e) => e.titulo === "Libro del banco");
                        await pagina.evaluate((id) => (location.hash = `#/leer/${id}/3`), id);
                        await pagina.waitForSelector('.capa-texto .hoja[data-unidad="u3"]');
                        await pagina.waitForSelector(".facsimil img");
                        await animacionesAcabadas(pagina);
                        await enLector(pagina, rotulo, ancho, alto, esperas.lector);
                    }
                    await contexto.close();
                }
            }
            cifras.resultados = Object.entries(esperas).filter(([, l]) => l.length > 0).map(([donde, l]) => [donde, mediana(l)]);
            resumen.push([n, cifras]);
        } finally {
            await p.cerrar();
        }
    }
} finally {
    await navegador.close();
}

// The figures of a first use, per library.
const [base] = resumen;
for (const [n, c] of resumen) {
    const partes = [];
    if (c.arranque !== undefined) {
        const razon = c.arranque / base[1].arranque;
        partes.push(`start to first card ${c.arranque.toFixed(0)} ms` + (n !== base[0] ? ` (${razon.toFixed(2)}x ${base[0]} docs, aim ${AIM_ARRANQUE}x)` : ""));
        if (n !== base[0] && razon > AIM_ARRANQUE) fallos.push(`${n} docs start to first card: ${razon.toFixed(2)}x ${base[0]} docs`);
        partes.push(`card click to the reader's text ${c.apertura.toFixed(0)} ms`);
    }
    for (const [donde, ms] of c.resultados ?? []) {
        const panel = donde === "biblioteca" ? "the library's search" : "the reader's search";
        partes.push(`last key to results in ${panel} ${ms.toFixed(0)} ms after the ${ESPERA_TECLEO_MS} ms pause (aim ${AIM_RESULTADOS_MS})`);
        if (ms > AIM_RESULTADOS_MS) fallos.push(`${n} docs results in ${panel}: ${ms.toFixed(0)} ms after the pause`);
    }
    if (c.cita !== undefined) {
        partes.push(`first citation's reference ${c.cita.toFixed(0)} ms (aim ${AIM_CITA_MS})`);
        if (c.cita > AIM_CITA_MS) fallos.push(`${n} docs first citation: ${c.cita.toFixed(0)} ms`);
        partes.push(`first Markdown export ${c.exportar.toFixed(0)} ms (aim ${AIM_EXPORTAR_MS})`);
        if (c.exportar > AIM_EXPORTAR_MS) fallos.push(`${n} docs first Markdown export: ${c.exportar.toFixed(0)} ms`);
    }
    console.log(`${n} docs: ${partes.join("; ")}`);
}
console.log(`machine load (1, 5, 15 min): ${os.loadavg().map((x) => x.toFixed(1)).join(", ")} on ${os.cpus().length} cores`);
if (fallos.length > 0) {
    console.error(`missed the aim: ${fallos.join("; ")}`);
    process.exit(1);
}
