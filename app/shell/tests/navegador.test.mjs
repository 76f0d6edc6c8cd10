// The test page in headless Chromium over `--servir`: the same round trips as in the window (commands, the
// channel, the qorv image, the audio with a ranged answer, the dialog stub), and a screenshot.
// Environment: VASMIR_PRUEBA (the program), QORV_TOOL (the document tool), VASMIR_WEB (the npm folder holding
// playwright-core), CAPTURAS (where the screenshot goes).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const require = createRequire(path.join(process.env.VASMIR_WEB, "package.json"));
const { chromium } = require("playwright-core");

const PRUEBAS = [
    "script-en-linea-bloqueado", "script-de-fichero", "iniciar", "orden-desconocida", "argumentos-invalidos",
    "importar", "biblioteca", "imagen-de-pagina", "fetch-qorv", "audio", "fetch-https-rechazado", "object-rechazado",
    "almacen-local", "lengua", "dialogo-abrir", "escribir-fichero",
];

// Starts the program and resolves with the loopback base it prints.
function arrancar(programa, ficheros, entorno) {
    const proc = spawn(programa, ["--servir", ...ficheros], { env: entorno, stdio: ["ignore", "pipe", "inherit"] });
    const base = new Promise((resolver, rechazar) => {
        const lineas = readline.createInterface({ input: proc.stdout });
        lineas.once("line", resolver);
        proc.once("exit", (c) => rechazar(new Error(`salió con ${c} antes de imprimir la dirección`)));
    });
    return { proc, base };
}

test("la página de prueba en Chromium sobre --servir", { timeout: 120000 }, async () => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-navegador-"));
    const muestras = path.join(tmp, "muestras");
    execFileSync(process.env.QORV_TOOL, ["samples", muestras]);
    const ficheros = fs.readdirSync(muestras).filter((n) => /\.(qorv|gz)$/.test(n)).sort().map((n) => path.join(muestras, n));
    const entorno = { ...process.env, QORV_PRUEBAS: "1", XDG_DATA_HOME: path.join(tmp, "datos"), HOME: tmp };
    const { proc, base: prometida } = arrancar(process.env.VASMIR_PRUEBA, ficheros, entorno);
    const terminado = new Promise((r) => proc.once("exit", (codigo, senal) => r({ codigo, senal })));
    let navegador;
    try {
        const base = (await prometida).trim();
        assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/);
        const token = base.slice(-65, -1);
        const guardado = path.join(tmp, "salida.txt");
        const cola = await fetch(`${base}prueba/dialogos`, {
            method: "POST",
            headers: { "X-Vasmir-Token": token, "Content-Type": "application/json" },
            body: JSON.stringify({ abrir: [[ficheros[0]]], guardar: [guardado] }),
        });
        assert.ok(cola.ok, `cola de diálogos: ${cola.status}`);

        navegador = await chromium.launch({
            executablePath: "/usr/bin/chromium-headless-shell",
            headless: true,
            args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
        });
        const pagina = await navegador.newPage({ viewport: { width: 1320, height: 860 } });
        const consola = [];
        let fin;
        const terminada = new Promise((r) => { fin = r; });
        pagina.on("console", (m) => {
            const t = m.text();
            consola.push(t);
            if (t.startsWith("PRUEBA fin ") || t.startsWith("PRUEBA fallo pagina")) fin();
        });
        const audio = [];
        pagina.on("response", (r) => {
            if (r.url().includes("charla.wav")) audio.push(r.status());
        });
        await pagina.goto(`${base}?pruebas`);
        await terminada;

        const fallos = consola.filter((t) => t.startsWith("PRUEBA fallo"));
        assert.deepEqual(fallos, []);
        for (const nombre of PRUEBAS) assert.ok(consola.includes(`PRUEBA ok ${nombre}`), `falta ${nombre}:\n${consola.join("\n")}`);
        assert.ok(audio.includes(206), `respuestas del audio: ${audio}`);
        assert.equal(fs.readFileSync(guardado, "utf8"), "hola desde la página\n");
        assert.ok(!fs.existsSync(`${guardado}.otro`));

        fs.mkdirSync(process.env.CAPTURAS, { recursive: true });
        await pagina.screenshot({ path: path.join(process.env.CAPTURAS, "navegador.png"), fullPage: true });
    } finally {
        if (navegador) await navegador.close();
        proc.kill("SIGTERM");
        const { codigo, senal } = await terminado;
        fs.rmSync(tmp, { recursive: true, force: true });
        assert.equal(codigo, 0, `salida ${codigo} ${senal} tras SIGTERM`);
    }
});
