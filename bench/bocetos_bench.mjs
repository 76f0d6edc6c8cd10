// The sketch engine in Chromium: the time of `aSvg` for each of the seven drawings (the first call, as a
// page meets it, and the median of later ones) and for all seven, against the start of the front end
// ("qorv:arranque") measured in the same run. Builds the test pages into a temporary folder first.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "web");
const salida = fs.mkdtempSync(path.join(os.tmpdir(), "bocetos-bench-"));
process.env.VASMIR_PRUEBAS_WEB = salida;
execFileSync("npx", ["--no-install", "vite", "build", "-c", "vite.pruebas.config.js", "--logLevel", "error"], {
    cwd: web,
    stdio: "inherit",
});
const { lanzar, servir } = await import(path.join(web, "pruebas-navegador", "comun.mjs"));
const { servidor, base } = await servir(salida);
const navegador = await lanzar();
try {
    const arranques = [];
    for (let i = 0; i < 5; i++) {
        const pagina = await navegador.newPage();
        await pagina.goto(`${base}pruebas/frente.html?pruebas`);
        await pagina.waitForFunction(() => performance.getEntriesByName("qorv:arranque").length === 1);
        arranques.push(await pagina.evaluate(() => performance.getEntriesByName("qorv:arranque")[0].duration));
        await pagina.close();
    }
    arranques.sort((a, b) => a - b);
    const arranque = arranques[2];

    const pagina = await navegador.newPage();
    await pagina.goto(`${base}pruebas/bocetos.html?solo`);
    await pagina.waitForFunction(() => window.__bocetos);
    const tiempos = await pagina.evaluate(async () => {
        const { aSvg, GALERIA } = window.__bocetos;
        const dibujos = {};
        for (const [n, carga] of Object.entries(GALERIA)) dibujos[n] = (await carga()).default;
        const filas = [];
        for (const [n, d] of Object.entries(dibujos)) {
            let t = performance.now();
            aSvg(d, { lengua: "es", sufijo: "SFX" });
            const primera = performance.now() - t;
            const otras = [];
            for (let i = 0; i < 9; i++) {
                t = performance.now();
                aSvg(d, { lengua: "en", espera: i, sufijo: "SFX" });
                otras.push(performance.now() - t);
            }
            otras.sort((a, b) => a - b);
            filas.push([n, primera, otras[4]]);
        }
        return filas;
    });
    const ms = (v) => v.toFixed(2).padStart(8);
    console.log("bocetos: aSvg per drawing in Chromium (ms), against qorv:arranque", arranque.toFixed(1), "ms");
    console.log("  drawing        first    median  first/arranque");
    let primeras = 0;
    let medianas = 0;
    for (const [n, primera, mediana] of tiempos) {
        primeras += primera;
        medianas += mediana;
        console.log(`  ${n.padEnd(12)}${ms(primera)}  ${ms(mediana)}  ${(primera / arranque).toFixed(3)}`);
    }
    const cumplida = primeras / arranque < 0.25;
    console.log(`  ${"all seven".padEnd(12)}${ms(primeras)}  ${ms(medianas)}  ${(primeras / arranque).toFixed(3)} (aim: under 0.25: ${cumplida ? "met" : "MISSED"})`);
    // A missed aim fails the run.
    if (!cumplida) process.exitCode = 1;
} finally {
    await navegador.close();
    servidor.close();
    fs.rmSync(salida, { recursive: true, force: true });
}
