// The CSL processor's worker: makes the references the page asks for, beside the page, so that making a
// processor (seconds of CPU for a long style) never stops the page. Each message holds a request number, the
// style and language's key and texts and a clean item; the answer holds the number and {html, texto}, or
// `fallo` with the failure's text.
import { motorCsl, referenciaDeMotor } from "./referencia-csl.js";

let procesador = null;
// The processors made, by style and language, each made once and kept.
const motores = new Map();

self.onmessage = async ({ data: { n, clave, estiloXml, localeXml, es, item } }) => {
    try {
        // A module that failed to load is tried again on the next request.
        procesador ??= import("citeproc").then(
            (m) => m.default ?? m,
            (e) => {
                procesador = null;
                throw e;
            },
        );
        const CSL = await procesador;
        if (!motores.has(clave)) motores.set(clave, motorCsl(CSL, estiloXml, localeXml, es));
        self.postMessage({ n, ...referenciaDeMotor(motores.get(clave), item) });
    } catch (e) {
        self.postMessage({ n, fallo: e instanceof Error ? e.message : String(e) });
    }
};
