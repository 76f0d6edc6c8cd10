// The import flow shared by the library's buttons, the window-wide drop and the files the core asks to open.
import { textoDeError } from "./textos.js";

// Whether an item may be imported: a file object, or a path with a document's ending.
export function importable(x) {
    if (typeof x !== "string") return true;
    return /\.(qorv|qorv\.gz|db)$/i.test(x) || x.startsWith("content://");
}

// Imports `lista` through the bridge with notices per row; with `abrir` (or one success) opens the first
// successful entry. Resolves to every row.
export async function importarCon({ nucleo, refrescar, avisar, ir, t }, lista, { abrir = false } = {}) {
    const items = lista.filter(importable);
    if (items.length === 0) return [];
    if (items.length > 1) avisar(t("importando", { n: 0, total: items.length }));
    const filas = await nucleo.importar(items);
    await refrescar();
    for (const fila of filas) {
        if (!fila.ok) {
            avisar(t("noImportado", { nombre: fila.nombre, error: textoDeError(fila.error ?? "", t) }), { tipo: "error" });
        } else if (fila.repetido && !abrir) {
            avisar(t("repetido", { nombre: fila.nombre }));
        }
    }
    const buenas = filas.filter((f) => f.ok && f.entrada);
    if (buenas.length > 1) avisar(t("importados", { n: buenas.length }));
    if ((abrir || buenas.length === 1) && buenas.length > 0) {
        const e = buenas[0].entrada;
        const ruta = { vista: "leer", id: e.id };
        if (e.ultimaUnidad !== undefined && e.ultimaUnidad !== null) ruta.u = e.ultimaUnidad;
        ir(ruta);
    }
    return filas;
}
