// One Chromium for all the browser checks of a test run, started before them and stopped after them (the
// CTest fixture web_chromium): `node chromium-compartido.mjs iniciar DIR` starts a browser server in the
// background, writes its address to DIR/extremo and returns; `node chromium-compartido.mjs detener DIR` stops
// it. Each check connects to it with contexts of its own (comun.mjs's `lanzar`). The server also stops by
// itself when the process that asked for it (CTest) has gone, so an interrupted run leaves no browser behind.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { ARGUMENTOS_CHROMIUM, CHROMIUM } from "./comun.mjs";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const [orden, dir, vigilado] = process.argv.slice(2);
const extremo = path.join(dir ?? "", "extremo");
const pid = path.join(dir ?? "", "pid");
// The longest a server lives whatever happens: longer than the slowest whole run.
const VIDA_MAXIMA_MS = 3 * 3600 * 1000;

// Whether process `n` still exists.
function vive(n) {
    try {
        process.kill(n, 0);
        return true;
    } catch (error) {
        return error.code === "EPERM";
    }
}

// The CPU seconds of this process and of the ones it has waited for (the browser and its helpers, once closed).
function tiempoDeProcesador() {
    const campos = fs.readFileSync("/proc/self/stat", "utf8").split(") ")[1].split(" ");
    // utime, stime, cutime and cstime, in clock ticks of 1/100 s.
    const [propio, hijos] = [campos.slice(11, 13), campos.slice(13, 15)].map((c) => (c.reduce((a, b) => a + Number(b), 0) / 100).toFixed(1));
    return `${propio} el servidor, ${hijos} el navegador`;
}

// Writes `texto` to `fichero` whole: a temporary name in the same folder, then renamed into place.
function escribir(fichero, texto) {
    const temporal = `${fichero}.${process.pid}.tmp`;
    fs.writeFileSync(temporal, texto, { flag: "wx" });
    fs.renameSync(temporal, fichero);
}

// Runs the browser server until SIGTERM, the end of the watched process or the longest life; writes its
// address once it listens.
async function servir() {
    const servidor = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: ARGUMENTOS_CHROMIUM });
    let fin = false;
    const terminar = async () => {
        if (fin) return;
        fin = true;
        fs.rmSync(extremo, { force: true });
        await servidor.close().catch(() => {});
        console.log(`tiempo de procesador (s): ${tiempoDeProcesador()}`);
        process.exit(0);
    };
    process.on("SIGTERM", terminar);
    process.on("SIGINT", terminar);
    const vigilar = setInterval(() => {
        if (!vive(Number(vigilado))) terminar();
    }, 2000);
    setTimeout(terminar, VIDA_MAXIMA_MS).unref();
    vigilar.unref();
    escribir(extremo, servidor.wsEndpoint());
    // Keeps the process alive while the browser runs.
    setInterval(() => {}, 1 << 30);
}

// Starts the server in its own session with its pid in DIR/pid and waits for its address (60 s).
async function iniciar() {
    fs.mkdirSync(dir, { recursive: true });
    await detener();
    const registro = fs.openSync(path.join(dir, "registro.txt"), "w");
    const hijo = spawn(process.execPath, [process.argv[1], "servir", dir, String(process.ppid)], {
        detached: true,
        stdio: ["ignore", registro, registro],
    });
    hijo.unref();
    escribir(pid, String(hijo.pid));
    for (let i = 0; i < 1200; i++) {
        if (fs.existsSync(extremo)) return;
        if (!vive(hijo.pid)) break;
        await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`el Chromium compartido no arrancó: ${fs.readFileSync(path.join(dir, "registro.txt"), "utf8").slice(0, 400)}`);
}

// Stops the server a former `iniciar` left in DIR, if it still runs, and waits until it has gone (30 s).
async function detener() {
    if (!fs.existsSync(pid)) return;
    const n = Number(fs.readFileSync(pid, "utf8"));
    fs.rmSync(pid, { force: true });
    // A pid read back is only signalled while the process is still the server: its command line names this file.
    const esServidor = () => {
        try {
            return fs.readFileSync(`/proc/${n}/cmdline`, "utf8").includes("chromium-compartido.mjs");
        } catch {
            return false;
        }
    };
    if (!Number.isInteger(n) || n <= 0 || !esServidor()) return;
    process.kill(n, "SIGTERM");
    for (let i = 0; i < 600 && esServidor(); i++) await new Promise((r) => setTimeout(r, 50));
    if (esServidor()) {
        console.error(`the shared browser server (pid ${n}) did not end within 30 s of SIGTERM`);
        process.exitCode = 1;
    }
    fs.rmSync(extremo, { force: true });
}

if (orden === "servir") await servir();
else if (orden === "iniciar") await iniciar();
else if (orden === "detener") await detener();
else {
    console.error("uso: chromium-compartido.mjs iniciar|detener DIR");
    process.exit(2);
}
