// The search panel and the media view in Chromium over the stand-in bridge: from submitting a search to
// its 60 hits painted, against the same `buscar` round trip through the bridge in the same page; and, while
// a 2,000-turn transcript plays, the share of the page's main-thread time spent in work.
// Usage: node bench/paneles_bench.mjs <test build of the front end>
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(import.meta.url);
const raiz = path.resolve(import.meta.dirname, "..");
const { chromium } = require(path.join(raiz, "web/node_modules/playwright-core"));
const { servir } = await import(path.join(raiz, "web/pruebas-navegador/comun.mjs"));

const mediana = (l) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)];

// A silent WAV of `segundos` at 3 kHz, 8 bits, one channel.
function wav(segundos) {
    const datos = 3000 * segundos;
    const b = Buffer.alloc(44 + datos, 0x80);
    b.write("RIFF", 0);
    b.writeUInt32LE(36 + datos, 4);
    b.write("WAVEfmt ", 8);
    b.writeUInt32LE(16, 16);
    b.writeUInt16LE(1, 20);
    b.writeUInt16LE(1, 22);
    b.writeUInt32LE(3000, 24);
    b.writeUInt32LE(3000, 28);
    b.writeUInt16LE(1, 32);
    b.writeUInt16LE(8, 34);
    b.write("data", 36);
    b.writeUInt32LE(datos, 40);
    return b;
}

const { servidor, base } = await servir(process.argv[2] || process.env.VASMIR_PRUEBAS_WEB);
const navegador = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
        ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
        "--autoplay-policy=no-user-gesture-required",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
});

const solo = process.argv[3];
// Search: submit to painted hits, against the bridge's round trip alone (skipped with "medio" as the
// second argument).
if (solo !== "medio") {
    const pagina = await navegador.newPage({ viewport: { width: 1100, height: 800 } });
    await pagina.goto(`${base}pruebas/paneles.html`);
    await pagina.waitForFunction(() => typeof window.__montar === "function");
    await pagina.evaluate(() => {
        window.__falso.respuestas.buscar = (a) => ({
            aciertos: Array.from({ length: 60 }, (_, i) => ({
                documento: "d1",
                fragment_id: `f${i}`,
                unidad_ord: i + 1,
                anchor: { type: "page" },
                cita: `(Autora, 2020, p. ${i + 1})`,
                texto: `## Pasaje ${i} sobre **${a.p.consulta}** y *otras* cosas que el lector encontrará en la página ${i + 1}.`,
                contexto: "Capítulo 1",
                via: ["fts"],
            })),
            modo: "lexica",
            avisos: [],
            ms: 1,
        });
        window.__montar({ ver: "buscar", props: { documento: "d1", titulo: "Libro" } });
    });
    await pagina.waitForSelector("#q");
    const r = await pagina.evaluate(async () => {
        const siguiente = () => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
        const campo = document.getElementById("q");
        const poner = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        const ida = [];
        const panel = [];
        for (let i = 0; i < 40; i++) {
            const q = `termino${i}`;
            const t0 = performance.now();
            await window.__nucleo.buscar({ ambito: "d1", consulta: q, modo: "lexica", limite: 60, lengua: "es" });
            await siguiente();
            ida.push(performance.now() - t0);

            poner.call(campo, q);
            campo.dispatchEvent(new Event("input", { bubbles: true }));
            await siguiente();
            const t1 = performance.now();
            campo.form.requestSubmit();
            await new Promise((ok) => {
                const mirar = () => {
                    const f = document.querySelectorAll(".resultado .fragmento");
                    if (f.length === 60 && f[59].textContent.includes(q)) requestAnimationFrame(() => setTimeout(ok, 0));
                    else requestAnimationFrame(mirar);
                };
                mirar();
            });
            panel.push(performance.now() - t1);
        }
        return { ida, panel };
    });
    const a = mediana(r.ida.slice(5));
    const b = mediana(r.panel.slice(5));
    console.log(`buscar, 60 hits: round trip ${a.toFixed(2)} ms, submit to painted ${b.toFixed(2)} ms, ratio ${(b / a).toFixed(2)}x`);
    await pagina.close();
}

// Media: a 2,000-turn transcript playing; main-thread task time over wall time, from the page's metrics.
{
    const turnos = 2000;
    const audio = wav(turnos);
    const pagina = await navegador.newPage({ viewport: { width: 1100, height: 800 } });
    await pagina.route("http://127.0.0.1:1/**", (ruta) => {
        const rango = /bytes=(\d+)-(\d*)/.exec(ruta.request().headers().range || "");
        const desde = rango ? Number(rango[1]) : 0;
        const hasta = rango && rango[2] ? Math.min(Number(rango[2]), audio.length - 1) : audio.length - 1;
        return ruta.fulfill({
            status: rango ? 206 : 200,
            contentType: "audio/wav",
            headers: { "Accept-Ranges": "bytes", ...(rango ? { "Content-Range": `bytes ${desde}-${hasta}/${audio.length}` } : {}) },
            body: audio.subarray(desde, hasta + 1),
        });
    });
    await pagina.goto(`${base}pruebas/paneles.html`);
    await pagina.waitForFunction(() => typeof window.__montar === "function");
    await pagina.evaluate((n) => {
        const unidades = Array.from({ length: n }, (_, i) => ({
            id: `u${i}`,
            text: `turno ${i} con siete palabras de una grabación`,
            t0: i,
            t1: i + 1,
            anchor: { type: "time", t0: i, speaker: i % 2 ? "Ana" : "Luis" },
            words: { t0: i, cs: [0, 12, 14, 12, 28, 12, 42, 12, 56, 12, 70, 12, 84, 12, 98, 1] },
        }));
        window.__falso.respuestas.unidades = unidades;
        window.__falso.respuestas.fragmentos = unidades.map((u) => ({ id: `f-${u.id}`, unit: u.id, anchor: u.anchor }));
        window.__montar({
            ver: "medio",
            props: {
                id: "d1",
                consulta: "",
                resumen: { document: { kind: "audio", duration: n, unit_count: n, language: "es" }, folios: [], medio: { ref: "a.wav", mime: "audio/wav" } },
            },
        });
    }, turnos);
    await pagina.waitForFunction((n) => document.querySelectorAll(".turno").length === n, turnos);
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    const cdp = await pagina.context().newCDPSession(pagina);
    await cdp.send("Performance.enable");
    const metrica = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    // Idle first (the page alone), then playing for the same time.
    const medir = async (ms) => {
        const a = await metrica();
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
        const d = (k) => ((b[k] - a[k]) / (b.Timestamp - a.Timestamp)) * 100;
        return {
            parte: (b.TaskDuration - a.TaskDuration) / (b.Timestamp - a.Timestamp),
            cuadros,
            detalle: `script ${d("ScriptDuration").toFixed(1)} %, style ${d("RecalcStyleDuration").toFixed(1)} %, layout ${d("LayoutDuration").toFixed(1)} %`,
        };
    };
    const quieto = await medir(3000);
    await pagina.evaluate(() => document.querySelector("audio").play());
    await pagina.waitForFunction(() => document.querySelector(".palabra.ahora"));
    const sonando = await medir(3000);
    const activo = await pagina.evaluate(() => document.querySelector(".turno.activo")?.dataset.ord);
    console.log(
        `medio, ${turnos} turns playing: main-thread share ${(sonando.parte * 100).toFixed(1)} % of each frame ` +
            `(${sonando.detalle}; ${sonando.cuadros} frames in 3 s; idle page ${(quieto.parte * 100).toFixed(1)} %; active turn ${activo})`,
    );
    await pagina.close();
}

await navegador.close();
servidor.close();
