// The import flow shared by the library's buttons, the window-wide drop and the files the core asks to open.
import { textoDeFallo } from "../comun/textos.js";

// Whether an item may be imported: a file object, or a path with a document's ending.
export function importable(x) {
    if (typeof x !== "string") return true;
    return /\.(qorv|qorv\.gz|db)$/i.test(x) || x.startsWith("content://");
}

// Imports `lista` through the bridge with notices per row; with `abrir` (or one success) opens the first
// successful entry. Resolves to every row. With several items one notice counts the files done: the bridge
// reports, before each item, how many are done (`hecho`), and all are done once it answers; that notice
// (whose id `avisar` returns) is taken away by `quitarAviso` before the results are shown.
export async function importarCon({ nucleo, refrescar, avisar, quitarAviso, ir, t }, lista, { abrir = false } = {}) {
    const items = lista.filter(importable);
    if (items.length === 0) return [];
    const total = items.length;
    let hechos = -1;
    let progreso = null;
    const contar = (n) => {
        if (total < 2 || !(n > hechos)) return;
        hechos = n;
        progreso = avisar(t("importando", { n, total }), { clave: "importando" }) ?? progreso;
    };
    contar(0);
    const alProgreso = (m) => {
        if (m && m.fase === "importar" && Number.isInteger(m.hecho)) contar(Math.min(m.hecho, total));
    };
    let filas;
    try {
        filas = await nucleo.importar(items, total > 1 ? alProgreso : undefined);
    } catch (fallo) {
        // The whole call failed (not one file): said where the person is looking, never only on the console.
        if (progreso !== null) quitarAviso?.(progreso);
        avisar(textoDeFallo(t, "noImportadoNada", {}, fallo), { tipo: "error" });
        await refrescar().catch(() => {});
        return [];
    }
    await refrescar();
    // The counter goes as the results come: a finished import no longer shows "Importando".
    if (progreso !== null) quitarAviso?.(progreso);
    for (const fila of filas) {
        if (!fila.ok) {
            // A document read whole that the library could not take (its data folder full, read-only, ...), or
            // one that is fine but whose temporary copy no folder took, is told as that, not as a document that
            // could not be opened.
            const marco = fila.fallo === "biblioteca" ? "noAnadido" : fila.fallo === "copia" ? "noImportadoCopia" : "noImportado";
            avisar(textoDeFallo(t, marco, { nombre: fila.nombre }, fila.error ?? ""), { tipo: "error" });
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
