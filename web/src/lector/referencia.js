// Bibliographic references in the APA and Chicago author-date styles, formatted by the CSL processor from
// the style and locale files among the front end's assets, and the cleaning of the formatted HTML. The
// processor runs in a worker (referencia-trabajo.js): making one for a style reads the whole style, seconds of
// CPU for APA, which in the page would leave it answering nothing meanwhile. Where no worker can start, the
// page runs it itself.
import { itemParaCsl, motorCsl, referenciaDeMotor } from "./referencia-csl.js";

export { itemParaCsl };

const ficheros = new Map();
let procesador = null;

// In test mode, where each reference was made, in order: "trabajo" in the worker, "pagina" in the page; the
// window's checks read it to tell that the worker starts under the window's own scheme.
const hechasEn =
    typeof location !== "undefined" && new URLSearchParams(location.search).has("pruebas")
        ? (globalThis.__referenciasHechasEn = [])
        : null;

// The text of a file of the "csl" folder, fetched once while the front end runs (a failure too).
export function leerCsl(nombre) {
    if (!ficheros.has(nombre)) {
        const peticion = fetch(new URL("csl/" + nombre, document.baseURI)).then((r) => {
            if (!r.ok) throw new Error(nombre);
            return r.text();
        });
        peticion.catch(() => {});
        ficheros.set(nombre, peticion);
    }
    return ficheros.get(nombre);
}

// The processor's module in the page, loaded on first use.
function cargarProcesador() {
    if (!procesador) procesador = import("citeproc").then((m) => m.default ?? m);
    return procesador;
}

// The style and locale texts of `estilo` in Spanish (`es`) or English.
const textosCsl = (estilo, es) => Promise.all([leerCsl(estilo + ".csl"), leerCsl(es ? "locales-es-ES.xml" : "locales-en-US.xml")]);

// The processors made in the page, by style and language, each made once and kept.
const motores = new Map();

// The reference of a clean item made in the page.
async function referenciaEnPagina(item, estilo, es) {
    const clave = `${estilo} ${es}`;
    if (!motores.has(clave)) {
        const hecho = Promise.all([cargarProcesador(), textosCsl(estilo, es)]).then(([CSL, [estiloXml, localeXml]]) =>
            motorCsl(CSL, estiloXml, localeXml, es),
        );
        // A failed load is tried again on the next reference.
        hecho.catch(() => motores.delete(clave));
        motores.set(clave, hecho);
    }
    const hecha = referenciaDeMotor(await motores.get(clave), item);
    hechasEn?.push("pagina");
    return hecha;
}

// The worker of the processor: {trabajador, pendientes (number -> request), n}, null where none can start.
let trabajo;

function trabajoCsl() {
    if (trabajo !== undefined) return trabajo;
    trabajo = null;
    if (typeof Worker !== "function") return trabajo;
    try {
        const trabajador = new Worker(new URL("./referencia-trabajo.js", import.meta.url), { type: "module" });
        const t = { trabajador, pendientes: new Map(), n: 0 };
        trabajador.onmessage = ({ data }) => {
            const p = t.pendientes.get(data.n);
            if (!p) return;
            t.pendientes.delete(data.n);
            if (data.fallo !== undefined) p.mal(new Error(data.fallo));
            else {
                hechasEn?.push("trabajo");
                p.ok({ html: data.html, texto: data.texto });
            }
        };
        // A worker that cannot start (its script refused or not loaded): the page makes the references from
        // then on, those asked meanwhile too.
        trabajador.onerror = (e) => {
            e.preventDefault();
            trabajador.terminate();
            trabajo = null;
            for (const p of t.pendientes.values()) referenciaEnPagina(p.item, p.estilo, p.es).then(p.ok, p.mal);
            t.pendientes.clear();
        };
        trabajo = t;
    } catch {
        trabajo = null;
    }
    return trabajo;
}

// The reference of a CSL item in `estilo` ("apa" or "chicago-author-date"): {html, texto}, "" for none.
export async function referenciaFormateada(item, estilo, lengua) {
    const es = lengua === "es";
    const limpio = itemParaCsl(item);
    const t = trabajoCsl();
    if (!t) return referenciaEnPagina(limpio, estilo, es);
    const [estiloXml, localeXml] = await textosCsl(estilo, es);
    if (trabajo !== t) return referenciaEnPagina(limpio, estilo, es);
    return new Promise((ok, mal) => {
        const n = ++t.n;
        t.pendientes.set(n, { ok, mal, item: limpio, estilo, es });
        t.trabajador.postMessage({ n, clave: `${estilo} ${es}`, estiloXml, localeXml, es, item: limpio });
    });
}

// Where the citation dialog keeps the style chosen last.
export const CLAVE_FORMATO = "vasmir:formato";

// An item that makes a reference in every style, to have the processor made and run once before it is asked.
const MUESTRA = { id: "muestra", type: "book", title: "Muestra", author: [{ family: "Muestra", given: "M." }], issued: { "date-parts": [[2000]] } };

// Has what the first citation dialog and the first references in `lengua` need loaded and made while the page
// is idle after its first paint: the dialog's code, APA (the
// dialog's default and the Markdown export's) and the dialog's stored style, their files, and in the worker
// their processors, each run once. Where the page would have to make them itself, only the files and the
// processor's module are loaded (making a processor would stop the page for seconds).
export function prepararReferencias(lengua) {
    const preparar = () => {
        // The dialog's own code, which the reader otherwise loads when the dialog is first asked for.
        import("./DialogoCitar.jsx").catch(() => {});
        const es = lengua === "es";
        const estilos = ["apa"];
        try {
            if (localStorage.getItem(CLAVE_FORMATO) === "chicago-author-date") estilos.push("chicago-author-date");
        } catch {
            // No storage: the default style only.
        }
        for (const estilo of estilos) textosCsl(estilo, es).catch(() => {});
        if (!trabajoCsl()) {
            cargarProcesador().catch(() => {});
            return;
        }
        for (const estilo of estilos) referenciaFormateada(MUESTRA, estilo, lengua).catch(() => {});
    };
    // Two seconds after the first paint, once the start's own work is done, and then when the page is idle.
    setTimeout(() => {
        if (typeof requestIdleCallback === "function") requestIdleCallback(preparar, { timeout: 2000 });
        else preparar();
    }, 2000);
}

const PERMITIDAS = new Set(["I", "B", "EM", "STRONG", "SPAN", "DIV", "SUP", "SUB", "BR"]);

// Cleans the children of `el`: an element outside the allowed tags becomes its text; an allowed one keeps
// only its `class` attribute.
function limpiarHijos(el) {
    for (const hijo of Array.from(el.children)) {
        if (!PERMITIDAS.has(hijo.tagName.toUpperCase())) {
            hijo.replaceWith(hijo.ownerDocument.createTextNode(hijo.textContent ?? ""));
            continue;
        }
        for (const a of Array.from(hijo.attributes)) if (a.name !== "class") hijo.removeAttribute(a.name);
        limpiarHijos(hijo);
    }
}

// The formatted HTML with only the allowed elements and the `class` attribute. It is parsed in an inert
// document, so no script runs and no image or other resource is requested while it is cleaned.
export function limpiarHtml(html) {
    const doc = new DOMParser().parseFromString("<!doctype html><body><div></div></body>", "text/html");
    const envoltura = doc.body.firstChild;
    const plantilla = doc.createElement("template");
    plantilla.innerHTML = String(html ?? "");
    envoltura.appendChild(plantilla.content);
    limpiarHijos(envoltura);
    return envoltura.innerHTML;
}
