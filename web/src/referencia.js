// Bibliographic references in the APA and Chicago author-date styles, formatted by the CSL processor from
// the style and locale files among the front end's assets, and the cleaning of the formatted HTML.

const ficheros = new Map();
let procesador = null;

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

// The processor's module, loaded on first use.
function cargarProcesador() {
    if (!procesador) procesador = import("citeproc").then((m) => m.default ?? m);
    return procesador;
}

const primera = (bib) => (Array.isArray(bib) && Array.isArray(bib[1]) && bib[1].length > 0 ? String(bib[1][0]).trim() : "");

// The reference of a CSL item in `estilo` ("apa" or "chicago-author-date"): {html, texto}, "" for none.
export async function referenciaFormateada(item, estilo, lengua) {
    const es = lengua === "es";
    const [CSL, estiloXml, localeXml] = await Promise.all([
        cargarProcesador(),
        leerCsl(estilo + ".csl"),
        leerCsl(es ? "locales-es-ES.xml" : "locales-en-US.xml"),
    ]);
    const copia = { ...(item ?? {}) };
    delete copia.qorv;
    copia.id = item && item.id !== undefined && item.id !== null ? item.id : "doc";
    const sistema = {
        retrieveLocale: () => localeXml,
        retrieveItem: () => copia,
    };
    const motor = new CSL.Engine(sistema, estiloXml, es ? "es-ES" : "en-US", true);
    motor.updateItems([copia.id]);
    const html = primera(motor.makeBibliography());
    motor.setOutputFormat("text");
    motor.updateItems([copia.id]);
    const texto = primera(motor.makeBibliography());
    return { html, texto };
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
