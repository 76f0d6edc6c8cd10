// The page as shipped at a person's pace, in Chromium's headless shell without a GPU (every layer composited in
// software) against the program under `vasmir --servir`: at 1320x860 and 1920x1080, in the light and the dark
// theme, the CPU of all of Chromium's processes per frame (median of rounds) and how long the input took to
// play out, for a hover over every card, Tab 60 times and the wheel over the library; then the time from asking
// for the citation dialog to its formatted reference, and the longest the page went without answering meanwhile.
// Each CPU per frame is also printed as a ratio against the same page with its window-wide effects left out
// (the grain, anything drawn from behind the top bar), measured in the same run. Exits non-zero when an
// interaction's median exceeds 16.7 ms of CPU per frame or the reference takes more than 500 ms.
// Usage: node bench/pagina_bench.mjs VASMIR WEB_FIXTURES [biblioteca|cita]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const raiz = path.resolve(import.meta.dirname, "..");
const [vasmir, webFixtures, solo] = process.argv.slice(2);
const documentos = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-bench-pagina-"));
execFileSync(webFixtures, [path.join(raiz, "web/fixtures"), documentos], { stdio: ["ignore", "ignore", "inherit"] });
process.env.VASMIR = vasmir;
process.env.VASMIR_FIXTURES = documentos;
const { abrirPrograma, contarFotogramas, dosCuadros, programa, verEfectosDeVentana, ARGUMENTOS_CHROMIUM, CHROMIUM } = await import(
    path.join(raiz, "web/pruebas-navegador/comun.mjs")
);
const { chromium } = await import(path.join(raiz, "web/node_modules/playwright-core/index.mjs"));

const AIM_FOTOGRAMA_MS = 16.7;
const AIM_CITA_MS = 500;
const RONDAS = 3;
const mediana = (l) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)];

const p = await programa();
const navegador = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...ARGUMENTOS_CHROMIUM, "--disable-gpu"] });
const cdp = await navegador.newBrowserCDPSession();
const cpu = async () => (await cdp.send("SystemInfo.getProcessInfo")).processInfo.reduce((s, x) => s + x.cpuTime, 0) * 1000;
const fallos = [];

// {cpu: ms of CPU per frame, ms: wall time of the input} while `hacer` runs on `pagina`.
async function medir(pagina, hacer) {
    const fotogramas = await contarFotogramas(pagina);
    const c0 = await cpu();
    const t0 = performance.now();
    await hacer();
    // The input has played out once the page has painted the frame after it.
    await dosCuadros(pagina);
    const ms = performance.now() - t0;
    const n = await fotogramas();
    return { cpu: ((await cpu()) - c0) / Math.max(1, n), ms };
}

// The library's interactions on `pagina` at `ancho` x `alto`.
function interacciones(pagina, ancho, alto) {
    return {
        hover: async () => {
            const cajas = await pagina.locator(".ficha-libro").evaluateAll((l) => l.map((f) => f.getBoundingClientRect().toJSON()));
            for (const c of cajas.filter((c) => c.y + c.height / 2 < alto)) {
                await pagina.mouse.move(c.x + c.width / 2, c.y + c.height / 2, { steps: 4 });
            }
            await pagina.mouse.move(2, alto - 2);
        },
        tab: async () => {
            for (let i = 0; i < 60; i++) await pagina.keyboard.press("Tab");
            await pagina.evaluate(() => document.activeElement?.blur());
        },
        rueda: async () => {
            await pagina.mouse.move(ancho / 2, alto / 2);
            for (let i = 0; i < 30; i++) {
                await pagina.mouse.wheel(0, i < 15 ? 120 : -120);
                await pagina.evaluate(() => new Promise((ok) => requestAnimationFrame(ok)));
            }
        },
    };
}

try {
    // The library: the fixtures' twelve library documents.
    {
        const { contexto, pagina } = await abrirPrograma(navegador, p);
        await pagina.waitForSelector(".bienvenida, .ficha-libro");
        const nombres = fs.readdirSync(documentos).filter((n) => n.startsWith("biblioteca-") && n.endsWith(".qorv"));
        const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), nombres.map((n) => p.copia(n)));
        if (filas.some((f) => !f.ok)) throw new Error(JSON.stringify(filas.find((f) => !f.ok)));
        await contexto.close();
    }
    // The last page stays open for the citation: the same start, after a person's first minute in the library.
    let ultima = null;
    for (const [ancho, alto] of solo === "cita" ? [] : [[1320, 860], [1920, 1080]]) {
        for (const esquema of ["light", "dark"]) {
            await ultima?.contexto.close();
            const { pagina } = (ultima = await abrirPrograma(navegador, p, { viewport: { width: ancho, height: alto }, colorScheme: esquema }));
            await pagina.waitForSelector(".ficha-libro");
            await pagina.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
            for (const [nombre, hacer] of Object.entries(interacciones(pagina, ancho, alto))) {
                const tal = [];
                const sin = [];
                for (let r = 0; r < RONDAS; r++) {
                    await verEfectosDeVentana(pagina, false);
                    sin.push((await medir(pagina, hacer)).cpu);
                    await verEfectosDeVentana(pagina, true);
                    tal.push(await medir(pagina, hacer));
                }
                const porFotograma = mediana(tal.map((m) => m.cpu));
                const razon = porFotograma / mediana(sin);
                console.log(
                    `${ancho}x${alto} ${esquema.padEnd(5)} ${nombre.padEnd(5)}: ${porFotograma.toFixed(1)} ms CPU/frame ` +
                        `(${razon.toFixed(2)}x the page without its effects), input played out in ${mediana(tal.map((m) => m.ms)).toFixed(0)} ms`,
                );
                if (porFotograma > AIM_FOTOGRAMA_MS) fallos.push(`${ancho}x${alto} ${esquema} ${nombre}: ${porFotograma.toFixed(1)} ms`);
            }
        }
    }

    // The first citation after start: the reader of a library document, then its citation dialog.
    if (solo !== "biblioteca") {
        // Alone, a person's first minute is half a minute of reading the library.
        if (!ultima) {
            ultima = await abrirPrograma(navegador, p);
            await ultima.pagina.waitForSelector(".ficha-libro");
            await ultima.pagina.waitForTimeout(30000);
        }
        const { pagina } = ultima;
        const [{ id }] = await pagina.evaluate(() => window.__qorv.biblioteca());
        await pagina.evaluate((id) => (location.hash = `#/leer/${id}`), id);
        await pagina.waitForSelector(".hoja");
        await pagina.evaluate(() => {
            window.__hueco = 0;
            let ultimo = performance.now();
            window.__reloj = setInterval(() => {
                const ahora = performance.now();
                window.__hueco = Math.max(window.__hueco, ahora - ultimo);
                ultimo = ahora;
            }, 5);
        });
        await pagina.locator(".menu-exportar button").click();
        const pedir = pagina.getByRole("menuitem", { name: /Referencia bibliográfica/ });
        await pedir.waitFor();
        // From the click that asks for the dialog to the first frame that shows the formatted reference.
        await pagina.evaluate(() => {
            window.__pedida = null;
            window.__hecha = null;
            window.__abierto = null;
            document.addEventListener("click", () => (window.__pedida ??= performance.now()), { capture: true, once: true });
            const mirar = new MutationObserver(() => {
                if (document.querySelector("dialog[open]")) window.__abierto ??= performance.now();
                if (!document.querySelector("dialog[open] .referencia-html")) return;
                mirar.disconnect();
                requestAnimationFrame(() => (window.__hecha = performance.now()));
            });
            mirar.observe(document.body, { childList: true, subtree: true });
        });
        await pedir.click();
        await pagina.waitForFunction(() => window.__hecha !== null);
        const [ms, abierto] = await pagina.evaluate(() => [window.__hecha - window.__pedida, window.__abierto - window.__pedida]);
        const hueco = await pagina.evaluate(() => (clearInterval(window.__reloj), window.__hueco));
        console.log(`first citation: dialog open in ${abierto.toFixed(0)} ms, formatted reference shown in ${ms.toFixed(0)} ms (aim ${AIM_CITA_MS}), longest pause of the page ${hueco.toFixed(0)} ms`);
        if (ms > AIM_CITA_MS) fallos.push(`first citation: ${ms.toFixed(0)} ms`);
    }
    await ultima?.contexto.close();
} finally {
    await navegador.close();
    await p.detener();
    fs.rmSync(documentos, { recursive: true, force: true });
}
if (fallos.length > 0) {
    console.error(`missed the aim: ${fallos.join("; ")}`);
    process.exit(1);
}
