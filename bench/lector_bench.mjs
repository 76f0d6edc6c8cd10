// The reader in Chromium against the program under `vasmir --servir`, on a 2,000-unit book: a page turn inside
// the cached window (key to the new sheet in the page, and to the frame that paints it) against one `unidades`
// round trip through the bridge in the same page; and "qorv:apertura" against the `abrir` and first-window
// round trips measured directly in the same page.
// Usage: node lector_bench.mjs VASMIR WEB_FIXTURES WEB_DIR
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [vasmir, webFixtures, web] = process.argv.slice(2).map((a) => path.resolve(a));
const { lanzar, programa } = await import(path.join(web, "pruebas-navegador/comun.mjs"));

const mediana = (l) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)];
const ms = (x) => `${x.toFixed(2)} ms`;

// The book, written by the fixture writer from a folder holding only its description.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-bench-lector-"));
const [descripcion, documentos] = [path.join(tmp, "descripcion"), path.join(tmp, "documentos")];
fs.mkdirSync(descripcion);
fs.copyFileSync(path.join(import.meta.dirname, "fixtures/lector.json"), path.join(descripcion, "lector.json"));
execFileSync(webFixtures, [descripcion, documentos], { stdio: ["ignore", "ignore", "inherit"] });
process.env.VASMIR = vasmir;
process.env.VASMIR_FIXTURES = documentos;

const p = await programa();
const navegador = await lanzar();
try {
    const contexto = await navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    const pagina = await contexto.newPage();
    await pagina.goto(`${p.base}?pruebas`);
    await pagina.waitForFunction(() => window.__qorv);
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [p.copia("lector-grande.qorv")]);
    if (!fila.ok) throw new Error(JSON.stringify(fila));
    const id = fila.entrada.id;

    // 1. Openings, each on a freshly started program (the document not yet open in it): "qorv:apertura" of a
    // load of the reader at unit 1000, against `abrir` and the first window's `unidades` awaited one after the
    // other from a page that is not the reader's. Then the same with the document already open (warm).
    // Every load has an address of its own, so that it is a new document rather than a move inside the last.
    let cargas = 0;
    const apertura = async () => {
        await pagina.goto(`${p.base}?pruebas&carga=${++cargas}#/leer/${id}/1000`);
        await pagina.waitForFunction(() => performance.getEntriesByName("qorv:apertura").length > 0);
        return pagina.evaluate(() => performance.getEntriesByName("qorv:apertura")[0].duration);
    };
    const directa = async () => {
        await pagina.goto(`${p.base}?pruebas&carga=${++cargas}#/`);
        await pagina.waitForFunction(() => window.__qorv);
        return pagina.evaluate(async (id) => {
            const t0 = performance.now();
            await window.__qorv.abrir(id);
            await window.__qorv.unidades(id, 998, 1002);
            return performance.now() - t0;
        }, id);
    };
    const frias = { apertura: [], directa: [] };
    for (let i = 0; i < 5; i++) {
        for (const [nombre, medir] of [["apertura", apertura], ["directa", directa]]) {
            await p.reiniciar();
            frias[nombre].push(await medir());
        }
    }
    const calientes = { apertura: [], directa: [] };
    for (let i = 0; i < 10; i++) {
        calientes.apertura.push(await apertura());
        calientes.directa.push(await directa());
    }
    // The same warm openings in a page where the paper grain (a full-window overlay blended over the page,
    // which software compositing repaints in every frame) and the facsimile are not drawn: the reader's own part.
    const sinCapas = await navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    await sinCapas.addInitScript(() =>
        document.addEventListener("DOMContentLoaded", () => {
            const s = document.createElement("style");
            s.textContent = "body::before, .facsimil { display: none !important; }";
            document.head.append(s);
        }),
    );
    const otra = await sinCapas.newPage();
    const desnudas = { apertura: [], directa: calientes.directa };
    // One load first, so that both pages start with the front end's files in the cache.
    for (let i = 0; i < 11; i++) {
        await otra.goto(`${p.base}?pruebas&v=${i}#/leer/${id}/1000`);
        await otra.waitForFunction(() => performance.getEntriesByName("qorv:apertura").length > 0);
        if (i > 0)
            desnudas.apertura.push(await otra.evaluate(() => performance.getEntriesByName("qorv:apertura")[0].duration));
    }
    await sinCapas.close();
    const filas = [
        ["documento por abrir", frias, " (objetivo ≤ 1.5)"],
        ["documento ya abierto", calientes, ""],
        ["ya abierto, sin grano ni facsímil", desnudas, ""],
    ];
    for (const [como, l, objetivo] of filas) {
        const a = mediana(l.apertura);
        const d = mediana(l.directa);
        console.log(`lector apertura, ${como}: qorv:apertura ${ms(a)}, abrir + primera ventana ${ms(d)} ` + `(medianas de ${l.apertura.length}); razón ${(a / d).toFixed(2)}${objetivo}`);
    }

    // 2. Page turns between units 1000 and 1001 (both in the window), against `unidades` round trips.
    await apertura();
    await pagina.waitForSelector('.hoja[data-unidad="u1000"]');
    await pagina.waitForTimeout(300);
    const r = await pagina.evaluate(async (id) => {
        const cuadro = () => new Promise((ok) => requestAnimationFrame(() => ok(performance.now())));
        const pasos = [];
        const vueltas = [];
        for (let i = 0; i < 40; i++) {
            const destino = i % 2 === 0 ? "u1001" : "u1000";
            await cuadro();
            await new Promise((ok) => setTimeout(ok, 20));
            const hecho = new Promise((ok) => {
                const obs = new MutationObserver(() => {
                    if (document.querySelector(`.hoja[data-unidad="${destino}"]`)) {
                        obs.disconnect();
                        ok(performance.now());
                    }
                });
                obs.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-unidad"] });
            });
            const t0 = performance.now();
            document.body.dispatchEvent(new KeyboardEvent("keydown", { key: i % 2 === 0 ? "j" : "k", bubbles: true }));
            const enPagina = await hecho;
            const pintada = await cuadro();
            pasos.push([enPagina - t0, pintada - t0]);
            const t1 = performance.now();
            await window.__qorv.unidades(id, 998, 1002);
            vueltas.push(performance.now() - t1);
        }
        return { pasos, vueltas };
    }, id);
    const enPagina = mediana(r.pasos.map((x) => x[0]));
    const pintada = mediana(r.pasos.map((x) => x[1]));
    const vuelta = mediana(r.vueltas);
    console.log(
        `lector paso de página: hoja en la página ${ms(enPagina)}, en el cuadro que la pinta ${ms(pintada)}; ` +
            `una vuelta de unidades ${ms(vuelta)} (medianas de 40); razón ${(enPagina / vuelta).toFixed(2)} (objetivo < 1)`,
    );
    await contexto.close();
} finally {
    await navegador.close();
    await p.cerrar();
    fs.rmSync(tmp, { recursive: true, force: true });
}
