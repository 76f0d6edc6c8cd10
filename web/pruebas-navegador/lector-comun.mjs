// What the reader's checks against the program share: the imported fixture documents, the page opener, a spy
// on the bridge's calls and helpers over the shown sheet.
import assert from "node:assert/strict";
import { lanzar, programa, retener } from "./comun.mjs";

export const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';
export const EMOJI = "😀";
// The text of the book's fifth unit: an emoji before its fragment "cdefghij", emphasis and strong text.
export const TEXTO5 = `ab${EMOJI}cdefghij resto *enfatizado* y **fuerte** final`;

// The program (test mode, with measures) and Chromium for one test file, with the book, the document without
// units, the probe document, an undated document and one to break imported once: `e.docs` = {libro, vacio,
// sonda, sinFecha, roto} entries.
export function entornoLector(before, after) {
    const e = { navegador: null, programa: null, docs: null };
    before(async () => {
        e.programa = await programa({ medir: true });
        e.navegador = await lanzar();
        const contexto = await e.navegador.newContext();
        const pagina = await contexto.newPage();
        await pagina.goto(`${e.programa.base}?pruebas`);
        await pagina.waitForFunction(() => window.__qorv);
        const nombres = ["lector.qorv", "sin-unidades.qorv", "sonda.qorv", "biblioteca-sin-fecha-1.qorv", "biblioteca-arbol.qorv"];
        const rutas = nombres.map((n) => e.programa.copia(n));
        const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), rutas);
        for (const f of filas) assert.ok(f.ok, JSON.stringify(f));
        const [libro, vacio, sonda, sinFecha, roto] = filas.map((f) => f.entrada);
        e.docs = { libro, vacio, sonda, sinFecha, roto };
        await contexto.close();
    });
    after(async () => {
        await e.navegador?.close();
        await e.programa?.cerrar();
    });
    return e;
}

// A reader page of document `doc` (the book unless given) at `ruta` ("/7" ...), clipboard granted and touch on.
// Before the page loads, the commands named in `espiar` get a spy (`espias[orden]`, see `espiar`) and those in
// `retener` are held (`retenidas[orden]`, see comun.mjs's `retener`); `antes(pagina)` adds other routes.
// Console errors and page errors are collected in `errores`.
export async function abrirLector(e, ruta = "", opciones = {}) {
    const { ancho = 1320, lengua = "es-ES", antes = null, doc = e.docs.libro } = opciones;
    const espias = {};
    const retenidas = {};
    const p = e.programa;
    const contexto = await e.navegador.newContext({ viewport: { width: ancho, height: 860 }, locale: lengua, hasTouch: true });
    await contexto.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(p.base).origin });
    await contexto.addInitScript(ANOTADAS);
    const pagina = await contexto.newPage();
    const errores = [];
    pagina.on("console", (m) => {
        if (m.type() === "error") errores.push(m.text() + " " + m.location().url);
    });
    pagina.on("pageerror", (x) => errores.push(String(x)));
    for (const orden of opciones.espiar ?? []) espias[orden] = await espiar(pagina, p, orden);
    for (const orden of opciones.retener ?? []) retenidas[orden] = await retener(pagina, p, orden);
    if (antes) await antes(pagina);
    await pagina.goto(`${p.base}?pruebas#/leer/${doc.id}${ruta}`);
    return { contexto, pagina, errores, espias, retenidas };
}

// Records the bodies of the page's calls of one command (or of another address under the program's, such as
// "dialogo/guardar"), which go on to the program unchanged.
export async function espiar(pagina, p, orden) {
    const cuerpos = [];
    await pagina.route(p.base + (orden.includes("/") ? orden : `ipc/${orden}`), (ruta) => {
        cuerpos.push(JSON.parse(ruta.request().postData() || "{}"));
        return ruta.continue();
    });
    return cuerpos;
}

// Calls the program's bridge from an open page: `nucleo(pagina, "citar", id, ancla, "es")`.
export const nucleo = (pagina, metodo, ...args) => pagina.evaluate(([m, a]) => window.__qorv[m](...a), [metodo, args]);

// Waits until `condicion()` holds, polling what the program writes (30 s: room for a loaded machine).
export async function hasta(condicion, que) {
    for (let i = 0; i < 600; i++) {
        if (await condicion()) return;
        await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`no llegó: ${que}`);
}

// The library entry `id` as the program holds it, read through the bridge of `pagina` (once the page has it).
export async function entradaEnPrograma(pagina, id) {
    await pagina.waitForFunction(() => window.__qorv);
    return (await nucleo(pagina, "biblioteca")).find((x) => x.id === id);
}

// Waits until the program holds unit `ord` as the reading position of entry `id`, read back through `pagina`. A
// store's answer streams, so its headers come before the store has run: the stored value is what shows it done.
export const posicionGuardada = (pagina, id, ord) =>
    hasta(async () => (await entradaEnPrograma(pagina, id))?.ultimaUnidad === ord, `posición ${ord} de ${id} guardada en el programa`);

// The number of annotations drawn (a mark may be cut into several elements).
export const ANOTADAS = "window.anotadas = () => new Set(Array.from(document.querySelectorAll('mark.subrayado')).map((m) => m.dataset.anotacion)).size";
export const hoja = (p, k) => p.waitForSelector(`.hoja[data-unidad="u${k}"]`);
export const avisos = (p) => p.locator(".aviso span").allTextContents();

// Goes to physical unit k through the folio field.
export async function irA(pagina, k) {
    const campo = pagina.getByLabel("Ir a la página impresa");
    await campo.fill("#" + k);
    await campo.press("Enter");
    await hoja(pagina, k);
}

// Selects [desde, hasta) of the text lines of the shown unit (by their data-o) and releases the mouse.
export function seleccionar(p, desde, hasta) {
    return p.evaluate(
        ([a, b]) => {
            const lineas = Array.from(document.querySelectorAll(".capa-texto [data-o]"));
            const punto = (n) => {
                for (const l of lineas) {
                    const o = Number(l.dataset.o);
                    if (n >= o && n <= o + l.textContent.length) return [l.firstChild, n - o];
                }
                throw new Error("sin línea para " + n);
            };
            const [n1, o1] = punto(a);
            const [n2, o2] = punto(b);
            getSelection().setBaseAndExtent(n1, o1, n2, o2);
            document.querySelector(".capa-texto").dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
        },
        [desde, hasta],
    );
}
