// What the browser checks of the front end share: a loopback server over the test build and one Chromium.
// Environment: VASMIR_PRUEBAS_WEB (the test build), CAPTURAS (where screenshots go).
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const TIPOS = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".json": "application/json" };

// Serves the test build on 127.0.0.1 at a port of its own; resolves to {servidor, base}.
export function servir(raiz = process.env.VASMIR_PRUEBAS_WEB) {
    const servidor = http.createServer((pet, res) => {
        const camino = decodeURIComponent(new URL(pet.url, "http://x").pathname);
        const fichero = path.join(raiz, path.normalize(camino).replace(/^(\.\.[/\\])+/, ""));
        if (!fichero.startsWith(raiz) || !fs.existsSync(fichero) || fs.statSync(fichero).isDirectory()) {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, { "Content-Type": TIPOS[path.extname(fichero)] || "application/octet-stream" });
        fs.createReadStream(fichero).pipe(res);
    });
    return new Promise((r) => servidor.listen(0, "127.0.0.1", () => r({ servidor, base: `http://127.0.0.1:${servidor.address().port}/` })));
}

// Chromium with a fresh profile, background networking off and every other host unreachable.
export function lanzar() {
    return chromium.launch({
        executablePath: "/usr/bin/chromium",
        headless: true,
        args: [
            ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
            "--disable-background-networking",
            "--disable-quic",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        ],
    });
}

// Saves a screenshot under CAPTURAS.
export async function captura(pagina, nombre) {
    const dir = process.env.CAPTURAS;
    if (!dir) return;
    fs.mkdirSync(dir, { recursive: true });
    await pagina.screenshot({ path: path.join(dir, nombre + ".png"), fullPage: true });
}

// Starts the server and Chromium before the file's tests and stops them after; the returned object's
// `base` and `navegador` are set once the tests run.
export function entorno(before, after) {
    const e = { servidor: null, base: "", navegador: null };
    before(async () => {
        Object.assign(e, await servir());
        e.navegador = await lanzar();
    });
    after(async () => {
        await e.navegador?.close();
        e.servidor?.close();
    });
    return e;
}
