// The document sheet's dump against the program: from a click on "Ver el volcado" to the dump shown, against
// the same `volcado` round trip through the bridge in the same page, on a 2,000-unit document.
// Usage: VASMIR=program VASMIR_FIXTURES=folder node bench/ficha_bench.mjs (the folder written by web_fixtures
// from bench/fixtures).
import path from "node:path";

const raiz = path.resolve(import.meta.dirname, "..");
const { lanzar, programa } = await import(path.join(raiz, "web/pruebas-navegador/comun.mjs"));

const mediana = (l) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)];
const VECES = 15;

const p = await programa();
const navegador = await lanzar();
try {
    const pagina = await navegador.newPage({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    await pagina.goto(`${p.base}?pruebas`);
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [p.copia("volcado-2000.qorv")]);
    if (!fila.ok) throw new Error(JSON.stringify(fila));
    const id = fila.entrada.id;
    await pagina.evaluate((i) => (location.hash = `#/leer/${i}/1`), id);
    await pagina.waitForSelector(".hoja article");
    await pagina.keyboard.press("f");

    const ida = [];
    const vista = [];
    let largo = 0;
    for (let i = 0; i < VECES; i++) {
        // A fresh sheet tab, settled (validation and stages shown), so that only the dump is in flight.
        await pagina.getByRole("tab", { name: "Índice" }).click();
        await pagina.getByRole("tab", { name: "Ficha" }).click();
        await pagina.waitForSelector(".panel-documento .informe", { state: "attached" });
        await pagina.waitForSelector(".tabla.fases tr");
        const r = await pagina.evaluate(async (i) => {
            const siguiente = () => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
            await siguiente();
            const t0 = performance.now();
            await window.__qorv.volcado(i);
            await siguiente();
            const a = performance.now() - t0;

            const boton = [...document.querySelectorAll(".panel-documento button")].find((b) => b.textContent === "Ver el volcado");
            const t1 = performance.now();
            boton.click();
            await new Promise((ok) => {
                const mirar = () => (document.querySelector("pre.codigo") ? requestAnimationFrame(() => setTimeout(ok, 0)) : requestAnimationFrame(mirar));
                mirar();
            });
            return { a, b: performance.now() - t1, largo: document.querySelector("pre.codigo").textContent.length };
        }, id);
        ida.push(r.a);
        vista.push(r.b);
        largo = r.largo;
    }
    const a = mediana(ida.slice(3));
    const b = mediana(vista.slice(3));
    console.log(
        `ficha, volcado of 2,000 units (${largo} characters shown): round trip ${a.toFixed(1)} ms, ` +
            `click to shown ${b.toFixed(1)} ms, ratio ${(b / a).toFixed(2)}x (aim ≤ 2x: ${b / a <= 2 ? "met" : "MISSED"})`,
    );
    // A missed aim fails the run.
    if (b / a > 2) process.exitCode = 1;
} finally {
    await navegador.close();
    await p.cerrar();
}
