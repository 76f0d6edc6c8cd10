// What the browser checks of the search panel, the ask panel and the media view share, against the program
// itself: the page (on a paused page clock when asked), fixture imports, the commands the page sends, and
// routed delays of one command.
import assert from "node:assert/strict";
import { abrirPrograma } from "./comun.mjs";

export const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';

// A request's JSON body, or null (bodies of bytes).
function cuerpo(peticion) {
    try {
        return JSON.parse(peticion.postData() || "null");
    } catch {
        return null;
    }
}

// The program's page in a fresh context. `ordenes` collects every command sent as {orden, datos}.
export async function abrir(e, { oscuro = false, alto = 860 } = {}) {
    const { contexto, pagina } = await abrirPrograma(e.navegador, e.programa, {
        viewport: { width: 1320, height: alto },
        colorScheme: oscuro ? "dark" : "light",
    });
    await pagina.waitForSelector(".barra");
    const ordenes = [];
    pagina.on("request", (r) => {
        const m = /\/ipc\/([a-z_]+)$/.exec(new URL(r.url()).pathname);
        if (m && m[1] !== "medida") ordenes.push({ orden: m[1], datos: cuerpo(r) });
    });
    return { contexto, pagina, ordenes };
}

// The arguments of the commands `orden` sent so far.
export const enviadas = (ordenes, orden) => ordenes.filter((o) => o.orden === orden).map((o) => o.datos);
// The search requests sent so far.
export const buscadas = (ordenes) => enviadas(ordenes, "buscar").map((d) => d.p);

// Imports copies of fixtures by path in the open page, then loads the page again so that its library holds
// them; the library entries in order.
export async function importar(e, pagina, nombres) {
    const rutas = nombres.map((n) => e.programa.copia(n));
    const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), rutas);
    for (const f of filas) assert.ok(f.ok, JSON.stringify(f));
    await pagina.reload();
    await pagina.waitForSelector(".barra");
    return filas.map((f) => f.entrada);
}


export const hash = (pagina) => pagina.evaluate(() => decodeURIComponent(location.hash));
export const ir = (pagina, destino) => pagina.evaluate((d) => (location.hash = d), destino);

// Holds the calls of `orden` whose arguments satisfy `cuando` until `soltar()`, then lets them through to the
// program; `fallar(texto)` answers the held ones and later ones with that error instead.
export async function retrasar(pagina, p, orden, cuando = () => true) {
    const r = { retenidas: 0 };
    let decision = null;
    const esperando = [];
    await pagina.route(`${p.base}ipc/${orden}`, async (ruta) => {
        if (!cuando(cuerpo(ruta.request()))) return ruta.continue();
        r.retenidas++;
        const d = decision || (await new Promise((ok) => esperando.push(ok)));
        if (d.error !== undefined) return ruta.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ error: d.error }) + "\n" });
        return ruta.continue();
    });
    const decidir = (d) => {
        decision = d;
        for (const ok of esperando.splice(0)) ok(d);
    };
    r.soltar = () => decidir({});
    r.fallar = (texto) => decidir({ error: texto });
    return r;
}

// Waits until `condicion(arg)` holds in the page, polling from here (the page's own timers may stand still
// on its paused clock).
export async function hasta(pagina, condicion, arg) {
    for (let i = 0; i < 400; i++) {
        if (await pagina.evaluate(condicion, arg)) return;
        await new Promise((r) => setTimeout(r, 25));
    }
    assert.fail(`no llegó: ${condicion}`);
}
