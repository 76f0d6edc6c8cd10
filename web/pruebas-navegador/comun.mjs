// What the browser checks of the front end share: a loopback server over the test build, one Chromium, and the
// program itself under `--servir` with its dialog stub and routed calls.
// Environment: VASMIR_PRUEBAS_WEB (the test build), CAPTURAS (where screenshots go), and for the program
// VASMIR and VASMIR_FIXTURES (below).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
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

// The browser of the checks: Chromium's headless shell, which draws pages as Chromium does without the
// desktop browser around them (a context and its first page cost about a third of the CPU).
export const CHROMIUM = "/usr/bin/chromium-headless-shell";

// The command line of every Chromium of the checks: background networking off and every other host unreachable.
export const ARGUMENTOS_CHROMIUM = [
    ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
    "--disable-background-networking",
    "--disable-quic",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];

// A Chromium for one check file: the run's shared one when VASMIR_CHROMIUM names the file holding its address
// (chromium-compartido.mjs), else one of its own with a fresh profile. Contexts made through it are the
// file's own either way, and `close()` ends them (and the browser only when it is the file's own). Pages are
// drawn as shipped, with the paper grain and every effect a person sees.
export async function lanzar() {
    const navegador = await conectarOLanzar();
    // A page in a context of its own, which ends with it (as Playwright's own `newPage`).
    navegador.newPage = async (opciones) => {
        const contexto = await navegador.newContext(opciones);
        const pagina = await contexto.newPage();
        pagina.once("close", () => contexto.close().catch(() => {}));
        return pagina;
    };
    return navegador;
}

async function conectarOLanzar() {
    const fichero = process.env.VASMIR_CHROMIUM;
    if (fichero && fs.existsSync(fichero)) {
        try {
            return await chromium.connect(fs.readFileSync(fichero, "utf8").trim(), { timeout: 30000 });
        } catch (error) {
            // A server that has gone since: the check still runs, on a browser of its own.
            console.error(`Chromium compartido no disponible (${String(error).slice(0, 200)}); se lanza uno propio`);
        }
    }
    return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGUMENTOS_CHROMIUM });
}

// The page's effects over the whole window: the paper grain, a fixed layer over all of it, and whatever the top
// bar or a dialog's backdrop would draw from what lies behind them.
const EFECTOS_DE_VENTANA = `@media screen {
    body::before { visibility: hidden !important; }
    .barra, dialog::backdrop { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; mix-blend-mode: normal !important; }
}`;

// Leaves the window-wide effects out of `pagina` (`ver` false) or puts them back (true): a check that weighs
// what they cost draws the same page both ways. A style sheet of the check, outside the page's DOM.
export const verEfectosDeVentana = (pagina, ver) =>
    pagina.evaluate(
        ([ver, css]) => {
            if (!window.__efectosDeVentana) {
                const hoja = new CSSStyleSheet();
                hoja.replaceSync(css);
                hoja.disabled = true;
                document.adoptedStyleSheets = [...document.adoptedStyleSheets, hoja];
                window.__efectosDeVentana = hoja;
            }
            window.__efectosDeVentana.disabled = ver;
        },
        [ver, EFECTOS_DE_VENTANA],
    );

// Saves a screenshot under CAPTURAS: of the whole page, or with `ventana` of the window as it stands. JPEG,
// which Chromium writes in about half the time of PNG (a third of a browser check's time went to PNG
// screenshots).
export async function captura(pagina, nombre, { ventana = false } = {}) {
    const dir = process.env.CAPTURAS;
    if (!dir) return;
    fs.mkdirSync(dir, { recursive: true });
    await pagina.screenshot({ path: path.join(dir, nombre + ".jpg"), fullPage: !ventana, quality: 85 });
}

// Resolves once the page's finite animations and transitions have ended (a panel sliding in, a fade, a
// picture's draw-in); one cancelled meanwhile counts as ended. They are taken to their end at once, which
// leaves the page as their natural end does, without waiting seconds of draw-in in every check.
export const quieta = (pagina) =>
    pagina.evaluate(() =>
        Promise.all(
            document
                .getAnimations()
                .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
                .map((a) => {
                    try {
                        a.finish();
                    } catch {
                        // One that cannot be finished (paused at a rate of 0) is waited for as it runs.
                    }
                    return a.finished.catch(() => null);
                }),
        ),
    );

// Resolves after two frames of the page: whatever an event just dispatched sets off in the page (a handler, the
// render and effects it schedules) has run by then. The positive event after which an absence means something.
export const dosCuadros = (pagina) => pagina.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Starts counting the frames `pagina` is given; the function it answers stops the count and answers it.
export async function contarFotogramas(pagina) {
    await pagina.evaluate(() => {
        window.__fotogramas = 0;
        window.__contar = true;
        const f = () => {
            window.__fotogramas++;
            if (window.__contar) requestAnimationFrame(f);
        };
        requestAnimationFrame(f);
    });
    return () =>
        pagina.evaluate(() => {
            window.__contar = false;
            return window.__fotogramas;
        });
}

// Whether the hand-drawn picture inside `host` shows complete: mask and pencil strokes not offset, fills and notes opaque.
export const completo = (pagina, host) =>
    pagina.$eval(host, (h) => {
        const svg = h.querySelector("svg.dibujo");
        if (!svg) return false;
        const trazos = [...svg.querySelectorAll(".mt, .tl")].every((t) => parseFloat(getComputedStyle(t).strokeDashoffset || "0") === 0);
        const planos = [...svg.querySelectorAll(".pl, .nt")].every((p) => getComputedStyle(p).opacity !== "0" && getComputedStyle(p).fillOpacity !== "0");
        return trazos && planos;
    });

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

// ---------------------------------------------------------------------------------------------------------
// The program itself: one `vasmir --servir` per test file, in test mode, over a temporary folder of its own.
// Environment: VASMIR (the program), VASMIR_FIXTURES (the documents web_fixtures wrote, with fixtures.json).

// The index web_fixtures wrote: file name -> {bytes, sha256}.
export function fixtures() {
    return JSON.parse(fs.readFileSync(path.join(process.env.VASMIR_FIXTURES, "fixtures.json"), "utf8"));
}

// Starts the program in a fresh temporary folder (its data folder and the copies of the fixtures live there);
// `argumentos` go on its command line, `medir` sets QORV_MEDIR, `pruebas` false leaves QORV_PRUEBAS out (a
// browser without the dialog stub, as a person runs it), `entorno` adds variables, and `envoltura`
// (a command and its arguments) runs the program through a wrapper that ends by running the command it is
// given (the variables the wrapper sets win over these). Resolves to the running program: {base, token, tmp,
// datos, copia, dialogos, medidas, reiniciar, detener, pid}.
export async function programa({ argumentos = [], medir = false, pruebas = true, entorno = {}, envoltura = [] } = {}) {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-navegador-"));
    const p = { tmp, datos: path.join(tmp, "xdg", "com.brannoch.vasmir"), proc: null, base: "", token: "" };
    const variables = {
        ...process.env,
        QORV_PRUEBAS: "1",
        XDG_DATA_HOME: path.join(tmp, "xdg"),
        XDG_CONFIG_HOME: path.join(tmp, "config"),
        HOME: tmp,
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(tmp, "sin-bus")}`,
        ...(medir ? { QORV_MEDIR: "1" } : {}),
        ...entorno,
    };
    if (!medir && !("QORV_MEDIR" in entorno)) delete variables.QORV_MEDIR;
    if (!pruebas) delete variables.QORV_PRUEBAS;

    // Starts the process and waits for the address it prints.
    async function arrancar(args) {
        const orden = [...envoltura, process.env.VASMIR, "--servir", ...args];
        const proc = spawn(orden[0], orden.slice(1), { env: variables, stdio: ["ignore", "pipe", "inherit"] });
        p.proc = proc;
        p.salida = new Promise((r) => proc.once("exit", (codigo, senal) => r({ codigo, senal })));
        const linea = await new Promise((resolver, rechazar) => {
            readline.createInterface({ input: proc.stdout }).once("line", resolver);
            proc.once("exit", (c) => rechazar(new Error(`vasmir salió con ${c} antes de imprimir la dirección`)));
        });
        p.base = linea.trim();
        if (!/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/.test(p.base)) throw new Error(`dirección inesperada: ${p.base}`);
        p.token = p.base.slice(-65, -1);
    }

    // A copy of a fixture in the temporary folder (the only place the dialog stub grants), under `como` if given.
    p.copia = (nombre, como = nombre) => {
        const destino = path.join(tmp, "copias", como);
        fs.mkdirSync(path.dirname(destino), { recursive: true });
        fs.copyFileSync(path.join(process.env.VASMIR_FIXTURES, nombre), destino);
        return destino;
    };
    // Fills the dialog stub: {abrir: [[paths] | null, ...], guardar: [path | null, ...]}.
    p.dialogos = async (respuestas) => {
        const r = await fetch(`${p.base}prueba/dialogos`, {
            method: "POST",
            headers: { "X-Vasmir-Token": p.token, "Content-Type": "application/json" },
            body: JSON.stringify(respuestas),
        });
        if (!r.ok) throw new Error(`cola de diálogos: ${r.status} ${await r.text()}`);
    };
    // The lines of medidas.jsonl written so far, parsed.
    p.medidas = () => {
        const f = path.join(p.datos, "medidas.jsonl");
        if (!fs.existsSync(f)) return [];
        return fs.readFileSync(f, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    };
    // The program's own process id: the one started, or under a wrapper the descendant running the program.
    p.pid = () => (envoltura.length === 0 ? p.proc.pid : descendiente(p.proc.pid, process.env.VASMIR));
    // Stops the program with SIGTERM (under a wrapper the program itself, so the wrapper ends with its
    // status) and checks that it ended cleanly.
    p.detener = async () => {
        if (!p.proc) return;
        process.kill(p.pid(), "SIGTERM");
        const { codigo, senal } = await p.salida;
        p.proc = null;
        if (codigo !== 0) throw new Error(`vasmir terminó con ${codigo} ${senal} tras SIGTERM`);
    };
    // Stops the program and starts it again on the same data folder with a new command line.
    p.reiniciar = async (args = []) => {
        await p.detener();
        await arrancar(args);
    };
    // Stops the program and removes the temporary folder.
    p.cerrar = async () => {
        try {
            await p.detener();
        } finally {
            fs.rmSync(tmp, { recursive: true, force: true });
        }
    };
    await arrancar(argumentos);
    return p;
}

// The process below `pid` (its child, grandchild, ...) that runs the executable `ejecutable`.
function descendiente(pid, ejecutable) {
    const buscado = fs.realpathSync(ejecutable);
    const pendientes = [pid];
    while (pendientes.length > 0) {
        const p = pendientes.shift();
        try {
            if (p !== pid && fs.realpathSync(`/proc/${p}/exe`) === buscado) return p;
            pendientes.push(...fs.readFileSync(`/proc/${p}/task/${p}/children`, "utf8").split(" ").filter(Boolean).map(Number));
        } catch {
            // A process that has just ended.
        }
    }
    throw new Error(`ningún proceso bajo ${pid} ejecuta ${ejecutable}`);
}

// Opens the program's page in a fresh context of `navegador` (test mode, `?pruebas`), with `consulta` added to
// the query and context options `opciones`; resolves to {contexto, pagina}.
export async function abrirPrograma(navegador, p, { consulta = "", ...opciones } = {}) {
    const contexto = await navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES", ...opciones });
    const pagina = await contexto.newPage();
    await pagina.goto(`${p.base}?pruebas${consulta}`);
    return { contexto, pagina };
}

// Waits until the window takes dropped files: its drop handlers are set once the page has first drawn, and a
// file dropped before then is lost. A file dragged over the window shows the drop zone once they are there; the
// drags are then left again, so the zone hides.
export async function esperarSoltar(pagina) {
    await pagina
        .waitForFunction(
            () => {
                const dt = new DataTransfer();
                dt.items.add(new File([""], "x.qorv"));
                const evento = (tipo) =>
                    window.dispatchEvent(new DragEvent(tipo, { dataTransfer: dt, bubbles: true, cancelable: true }));
                if (document.querySelector(".zona-soltar.activa") !== null) {
                    for (; window.__arrastres > 0; window.__arrastres--) evento("dragleave");
                    return true;
                }
                window.__arrastres = (window.__arrastres || 0) + 1;
                evento("dragenter");
                return false;
            },
            null,
            { timeout: 60000 },
        )
        .catch(() => {
            throw new Error("the window never showed its drop zone for a dragged file");
        });
}

// The wrapper (`programa`'s `envoltura`) that starts the program in a mount namespace of its own where every
// folder for temporary copies (the cache folder, /var/tmp and the temporary folder) is `carpeta`, with a new tmpfs
// mounted there with `opciones` (e.g. "size=16k", "ro,size=64k"). Where such a namespace is not allowed the
// wrapper stops before the program with status 125.
export const envolturaCopias = (carpeta, opciones) => [
    "unshare",
    "--mount",
    "--propagation",
    "private",
    "--fork",
    "sh",
    "-c",
    `mount -t tmpfs -o ${opciones} tmpfs "$0" && mount --bind "$0" /var/tmp || exit 125; XDG_CACHE_HOME="$0" TMPDIR="$0" exec "$@"`,
    carpeta,
];

// Pauses the page clock installed before the page loaded (timers move only when the check runs them).
export async function pararReloj(pagina) {
    // The clock runs until paused: on a busy machine the moment aimed at may already have passed.
    for (let intento = 0; ; intento++) {
        try {
            await pagina.clock.pauseAt((await pagina.evaluate(() => Date.now())) + 1000);
            return;
        } catch (error) {
            if (intento >= 4 || !/to the past/.test(String(error))) throw error;
        }
    }
}

// Waits until `condicion()` gives a truthy value, which it resolves to, looking again at each change of an
// entry in the folder `carpeta` (which must exist); rejects naming `que` (a text, or a function giving one)
// when `ms` pass first. A throw of `condicion` (a line read half-written) counts as not yet.
export function esperarEnCarpeta(carpeta, condicion, que, ms = 60000) {
    return new Promise((resolver, rechazar) => {
        let hecho = false;
        const acabar = (f) => {
            if (hecho) return;
            hecho = true;
            clearTimeout(plazo);
            vigia.close();
            f();
        };
        const mirar = () => {
            try {
                const valor = condicion();
                if (valor) acabar(() => resolver(valor));
            } catch {
                // Not yet: the next change looks again.
            }
        };
        const vigia = fs.watch(carpeta, mirar);
        vigia.on("error", (error) => acabar(() => rechazar(error)));
        const plazo = setTimeout(() => {
            acabar(() => rechazar(new Error(`not within ${ms / 1000} s: ${typeof que === "function" ? que() : que}`)));
        }, ms);
        mirar();
    });
}

// Resolves once every request the page started before it has been reported (to `page.on("request")` and
// to routes): the page's own request of a path of its origin, whose report follows theirs, has been seen.
export async function peticionesVistas(pagina) {
    await Promise.all([
        pagina.waitForRequest((r) => r.url().endsWith("/barrera-de-peticiones")),
        pagina.evaluate(() => {
            fetch(`${location.origin}/barrera-de-peticiones`).catch(() => {});
        }),
    ]);
}

// Routes the page's calls of one command: each call waits until `soltar()` (then goes on to the program) or
// `fallar(texto)` (then answers with that error). `llamadas` counts the calls seen; `cuerpos` holds their bodies.
export async function retener(pagina, p, orden) {
    const r = { llamadas: 0, cuerpos: [], pendientes: [] };
    let decision = null;
    await pagina.route(`${p.base}ipc/${orden}`, async (ruta) => {
        r.llamadas++;
        r.cuerpos.push(ruta.request().postDataBuffer());
        const d = decision || (await new Promise((resolver) => r.pendientes.push(resolver)));
        if (d.error !== undefined) {
            await ruta.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ error: d.error }) + "\n" });
        } else {
            await ruta.continue();
        }
    });
    const decidir = (d) => {
        decision = d;
        for (const resolver of r.pendientes.splice(0)) resolver(d);
    };
    r.soltar = () => decidir({});
    r.fallar = (texto) => decidir({ error: texto });
    return r;
}

// Starts Chromium and the program before a file's tests and stops both after; the returned object's
// `navegador` and `programa` are set once the tests run.
export function entornoPrograma(before, after, opciones = {}) {
    const e = { navegador: null, programa: null };
    before(async () => {
        e.programa = await programa(opciones);
        e.navegador = await lanzar();
    });
    after(async () => {
        await e.navegador?.close();
        await e.programa?.cerrar();
    });
    return e;
}
