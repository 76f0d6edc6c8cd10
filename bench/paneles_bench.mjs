// The search panel and the media view in Chromium against the program itself under `vasmir --servir`: from
// submitting a search to its 60 hits painted, against the same `buscar` round trip through the bridge in the
// same page; and, while a 2,000-turn transcript plays, the main thread's busy share of each animation frame,
// against the same page idle. The documents are written by web_fixtures from bench/fixtures/ at each run.
// Usage: node bench/paneles_bench.mjs VASMIR WEB_FIXTURES [search|media]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const raiz = path.resolve(import.meta.dirname, "..");
const [vasmir, webFixtures, solo] = process.argv.slice(2);
const documentos = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-bench-paneles-"));
execFileSync(webFixtures, [path.join(raiz, "bench/fixtures"), documentos], { stdio: ["ignore", "ignore", "inherit"] });
process.env.VASMIR = vasmir;
process.env.VASMIR_FIXTURES = documentos;
const { abrirPrograma, programa } = await import(path.join(raiz, "web/pruebas-navegador/comun.mjs"));
const { chromium } = await import(path.join(raiz, "web/node_modules/playwright-core/index.mjs"));

const mediana = (l) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)];

const p = await programa();
const navegador = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
        ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
        "--autoplay-policy=no-user-gesture-required",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
});

// The program's page with one fixture imported and opened in the reader; resolves to {contexto, pagina, id}.
async function abrirDocumento(nombre) {
    const { contexto, pagina } = await abrirPrograma(navegador, p, { viewport: { width: 1100, height: 800 } });
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [p.copia(nombre)]);
    if (!fila.ok) throw new Error(JSON.stringify(fila));
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}`), fila.entrada.id);
    return { contexto, pagina, id: fila.entrada.id };
}

try {
    // Search: submit to 60 painted hits from an empty list, against the bridge's round trip alone.
    if (solo !== "media") {
        const { contexto, pagina, id } = await abrirDocumento("bench-libro.qorv");
        await pagina.waitForSelector(".hoja");
        await pagina.keyboard.press("/");
        await pagina.waitForSelector("#q");
        const r = await pagina.evaluate(async (id) => {
            const siguiente = () => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
            const campo = document.getElementById("q");
            const poner = (v) => {
                Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(campo, v);
                campo.dispatchEvent(new Event("input", { bubbles: true }));
            };
            const ida = [];
            const panel = [];
            for (let i = 0; i < 40; i++) {
                const q = i % 2 ? "lector" : "puente";
                const t0 = performance.now();
                const hecho = await window.__qorv.buscar({ ambito: id, consulta: q, modo: "lexica", limite: 60, lengua: "es" });
                await siguiente();
                ida.push(performance.now() - t0);
                if (hecho.aciertos.length !== 60) throw new Error(`${hecho.aciertos.length} aciertos`);

                // A blank submit empties the list; then the query typed and submitted.
                poner("");
                campo.form.requestSubmit();
                await siguiente();
                poner(q);
                await siguiente();
                const t1 = performance.now();
                campo.form.requestSubmit();
                await new Promise((ok) => {
                    const mirar = () => {
                        if (document.querySelectorAll(".resultado .fragmento").length === 60) requestAnimationFrame(() => setTimeout(ok, 0));
                        else requestAnimationFrame(mirar);
                    };
                    mirar();
                });
                panel.push(performance.now() - t1);
            }
            return { ida, panel };
        }, id);
        const a = mediana(r.ida.slice(5));
        const b = mediana(r.panel.slice(5));
        console.log(`buscar, 60 hits: round trip ${a.toFixed(2)} ms, submit to painted ${b.toFixed(2)} ms, ratio ${(b / a).toFixed(2)}x (aim ≤ 1.3x: ${b / a <= 1.3 ? "met" : "MISSED"})`);
        // A missed aim fails the run.
        if (b / a > 1.3) process.exitCode = 1;
        await contexto.close();
    }

    // Media: a 2,000-turn transcript playing; the main thread's busy time (thread time, so that other work on
    // the machine does not count) over wall time, from the page's metrics, idle first and then playing.
    if (solo !== "search") {
        const turnos = 2000;
        const { contexto, pagina } = await abrirDocumento("bench-charla.qorv");
        await pagina.waitForFunction((n) => document.querySelectorAll(".turno").length === n, turnos, { timeout: 60000 });
        await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
        const cdp = await contexto.newCDPSession(pagina);
        await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
        const metrica = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
        const medir = async (ms) => {
            const a = await metrica();
            const t0 = Date.now();
            const cuadros = await pagina.evaluate(
                (ms) =>
                    new Promise((ok) => {
                        let n = 0;
                        const fin = performance.now() + ms;
                        const paso = () => (performance.now() < fin ? (n++, requestAnimationFrame(paso)) : ok(n));
                        requestAnimationFrame(paso);
                    }),
                ms,
            );
            const b = await metrica();
            const pared = (Date.now() - t0) / 1000;
            const d = (k) => ((b[k] - a[k]) / pared) * 100;
            return {
                parte: d("TaskDuration"),
                cuadros,
                detalle: `script ${d("ScriptDuration").toFixed(1)} %, style ${d("RecalcStyleDuration").toFixed(1)} %, layout ${d("LayoutDuration").toFixed(1)} %`,
            };
        };
        const quieto = await medir(4000);
        await pagina.evaluate(() => document.querySelector("audio").play());
        await pagina.waitForFunction(() => document.querySelector(".palabra.ahora"));
        const sonando = await medir(4000);
        const activo = await pagina.evaluate(() => document.querySelector(".turno.activo")?.dataset.ord);
        console.log(
            `medio, ${turnos} turns playing: main thread busy ${sonando.parte.toFixed(1)} % of each frame ` +
                `(${sonando.detalle}; ${sonando.cuadros} frames in 4 s; idle page ${quieto.parte.toFixed(1)} %; active turn ${activo}) ` +
                `(aim < 25 %: ${sonando.parte < 25 ? "met" : "MISSED"})`,
        );
        if (sonando.parte >= 25) process.exitCode = 1;
        await contexto.close();
    }
} finally {
    await navegador.close();
    await p.cerrar();
    fs.rmSync(documentos, { recursive: true, force: true });
}
