// The front end's start: the bytes of the start path (page, theme script, main chunk with its loading runtime,
// style sheet) against all script bytes of the build, and "qorv:arranque" against DOMContentLoaded in the same
// load, over ten loads of the program's page in Chromium under `vasmir --servir` (empty library, test mode).
// Usage: node arranque_bench.mjs VASMIR WEB_DIST WEB_DIR
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const [programa, dist, web] = process.argv.slice(2);
const { chromium } = createRequire(path.join(web, "package.json"))("playwright-core");

// 1. Bytes.
const activos = fs.readdirSync(path.join(dist, "assets"));
const tam = (f) => fs.statSync(path.join(dist, f)).size;
const uno = (re) => {
    const n = activos.filter((a) => re.test(a));
    if (n.length !== 1) throw new Error(`se esperaba un fichero ${re} en la build: ${n}`);
    return "assets/" + n[0];
};
const inicio = ["index.html", "tema.js", uno(/^index-.*\.js$/), uno(/^modulos-runtime-.*\.js$/), uno(/^style-.*\.css$/)];
const guiones = ["tema.js", ...activos.filter((a) => a.endsWith(".js")).map((a) => "assets/" + a)];
const bytesInicio = inicio.reduce((s, f) => s + tam(f), 0);
const bytesGuiones = guiones.reduce((s, f) => s + tam(f), 0);
console.log(`arranque bytes: camino de inicio ${bytesInicio} B, todos los guiones ${bytesGuiones} B, ` +
    `razón ${(bytesInicio / bytesGuiones).toFixed(2)} (objetivo ≤ 0.40)`);

// 2. Ten loads.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-bench-arranque-"));
const proc = spawn(programa, ["--servir"], {
    env: { ...process.env, QORV_PRUEBAS: "1", XDG_DATA_HOME: path.join(tmp, "xdg"), HOME: tmp, QORV_MEDIR: "" },
    stdio: ["ignore", "pipe", "ignore"],
});
const base = (await new Promise((r) => readline.createInterface({ input: proc.stdout }).once("line", r))).trim();
const navegador = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [...(process.getuid() === 0 ? ["--no-sandbox"] : []), "--disable-background-networking", "--disable-quic"],
});
const medidas = [];
try {
    const pagina = await navegador.newPage();
    for (let i = 0; i < 10; i++) {
        await pagina.goto(`${base}?pruebas`);
        await pagina.waitForFunction(() => performance.getEntriesByName("qorv:arranque").length > 0);
        medidas.push(
            await pagina.evaluate(() => {
                const a = performance.getEntriesByName("qorv:arranque")[0];
                const n = performance.getEntriesByType("navigation")[0];
                return { fin: a.startTime + a.duration, dcl: n.domContentLoadedEventEnd };
            }),
        );
    }
} finally {
    await navegador.close();
    proc.kill("SIGTERM");
    fs.rmSync(tmp, { recursive: true, force: true });
}
const mediana = (l) => l.slice().sort((a, b) => a - b)[Math.floor(l.length / 2)];
const fin = mediana(medidas.map((m) => m.fin));
const dcl = mediana(medidas.map((m) => m.dcl));
const razon = mediana(medidas.map((m) => m.fin / m.dcl));
console.log(`arranque: qorv:arranque termina a ${fin.toFixed(1)} ms, DOMContentLoaded a ${dcl.toFixed(1)} ms ` +
    `(medianas de 10 cargas); razón mediana ${razon.toFixed(2)} (objetivo ≤ 1.5)`);
