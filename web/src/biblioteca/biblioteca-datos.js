// The library's pure parts: the collection manifest (".qorvl.json") written and read, the visible list
// (collection, filter, sort), and the kinds counted in pages.

// Document kinds whose units are pages.
export const TIPOS_PAGINADOS = ["pdf", "scanned_pdf", "photos", "epub", "document"];

// A new collection id: the first 8 characters of a random version 4 UUID.
export function idNuevo() {
    return crypto.randomUUID().slice(0, 8);
}

// A moment in UTC as year-month-dayThh:mm:ssZ.
export function momentoUtc(fecha = new Date()) {
    return fecha.toISOString().replace(/\.\d+Z$/, "Z");
}

// The manifest text of a collection, items described from the first library entry with their fingerprint.
export function manifiestoColeccion(coleccion, entradas, fecha = new Date()) {
    // The first entry of each fingerprint, found once: a walk over the library per item cost items × entries.
    const primeras = new Map();
    for (const x of entradas || []) if (!primeras.has(x.source_sha256)) primeras.set(x.source_sha256, x);
    const items = coleccion.items.map((sha) => {
        const e = primeras.get(sha);
        const item = { sha256: sha, title: e ? e.titulo : "", authors: e ? e.autores : "", year: e ? (e.anio ?? null) : null };
        if (e) item.file_sha256 = e.id;
        return item;
    });
    const m = { qorv_library: "1.0", name: coleccion.nombre, created: momentoUtc(fecha), items };
    return JSON.stringify(m, null, 2) + "\n";
}

// A new collection from a manifest text, and how many of the manifest's items it leaves out (those whose
// fingerprint is not 64 hexadecimal digits); fails with an error when the text is not a manifest.
export function leerManifiestoContado(texto, nuevoId = idNuevo) {
    const m = JSON.parse(texto);
    if (!m || typeof m !== "object" || !m.qorv_library || !Array.isArray(m.items)) {
        throw new Error("No es un manifiesto .qorvl.json");
    }
    const items = m.items
        .map((it) => String((it && it.sha256) ?? "").toLowerCase())
        .filter((s) => /^[0-9a-f]{64}$/.test(s));
    const nombre = m.name === undefined || m.name === null || m.name === "" ? "Colección" : String(m.name);
    return { coleccion: { id: nuevoId(), nombre, items }, descartados: m.items.length - items.length };
}

// A new collection from a manifest text; fails with an error when the text is not a manifest.
export function leerManifiesto(texto, nuevoId = idNuevo) {
    return leerManifiestoContado(texto, nuevoId).coleccion;
}

// Text folded for the filter: trimmed, lower case, without combining marks.
export function plegar(texto, lengua) {
    return String(texto ?? "")
        .trim()
        .toLocaleLowerCase(lengua)
        .normalize("NFD")
        .replace(/\p{M}/gu, "");
}

// The entries shown: those of the collection (when one), matching the filter, sorted.
export function listaVisible(entradas, { coleccion, filtro, orden, lengua }) {
    let lista = entradas || [];
    if (coleccion) {
        const miembros = new Set(coleccion.items);
        lista = lista.filter((e) => miembros.has(e.source_sha256));
    }
    const f = plegar(filtro, lengua);
    if (f !== "") {
        lista = lista.filter((e) => plegar(`${e.titulo} ${e.autores} ${e.anio ?? ""}`, lengua).includes(f));
    }
    const cotejo = new Intl.Collator(lengua);
    const texto = (a, b) => (a < b ? 1 : a > b ? -1 : 0);
    const comparar = {
        titulo: (a, b) => cotejo.compare(a.titulo ?? "", b.titulo ?? ""),
        autor: (a, b) => cotejo.compare(a.autores ?? "", b.autores ?? ""),
        anio: (a, b) => (a.anio ?? 1e9) - (b.anio ?? 1e9),
        reciente: (a, b) => texto(a.abierto ?? a.anadido ?? "", b.abierto ?? b.anadido ?? ""),
    }[orden] ?? ((a, b) => texto(a.abierto ?? a.anadido ?? "", b.abierto ?? b.anadido ?? ""));
    return lista.slice().sort(comparar);
}
