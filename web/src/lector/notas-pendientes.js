// What the page keeps of a document's notes across starts, in local storage: the list not yet saved (from
// each change until its save succeeds, so a note whose save failed, or was cut short by a stop, comes back at
// the next opening and is saved again), and the set-aside notes files the person has already seen.

const PREFIJO_PENDIENTE = "vasmir:notasSinGuardar:";
export const CLAVE_VISTAS = "vasmir:notasApartadasVistas";

// The stored text or null; a storage that cannot be read counts as empty.
function leer(almacen, clave) {
    try {
        return almacen.getItem(clave);
    } catch {
        return null;
    }
}

// Stores a text; whether it was kept (a full or refused storage keeps nothing).
function escribir(almacen, clave, texto) {
    try {
        almacen.setItem(clave, texto);
        return true;
    } catch {
        return false;
    }
}

// Keeps the list of document `id` as not yet saved; whether the page could keep it.
export function guardarPendiente(id, lista, almacen = globalThis.localStorage) {
    return escribir(almacen, PREFIJO_PENDIENTE + id, JSON.stringify(lista));
}

// The list of document `id` not yet saved, or null when there is none (or what is kept is not a list).
export function leerPendiente(id, almacen = globalThis.localStorage) {
    const texto = leer(almacen, PREFIJO_PENDIENTE + id);
    if (texto === null) return null;
    try {
        const lista = JSON.parse(texto);
        return Array.isArray(lista) ? lista.filter((a) => a !== null && typeof a === "object" && typeof a.id === "string") : null;
    } catch {
        return null;
    }
}

// Forgets the list of document `id` once it is saved.
export function olvidarPendiente(id, almacen = globalThis.localStorage) {
    try {
        almacen.removeItem(PREFIJO_PENDIENTE + id);
    } catch {
        // Nothing kept, nothing to forget.
    }
}

// The set-aside paths of the list that the person has not yet seen.
export function apartadasPorVer(rutas, almacen = globalThis.localStorage) {
    let vistas = [];
    try {
        const leidas = JSON.parse(leer(almacen, CLAVE_VISTAS) ?? "[]");
        if (Array.isArray(leidas)) vistas = leidas;
    } catch {
        vistas = [];
    }
    const hechas = new Set(vistas);
    return rutas.filter((r) => !hechas.has(r));
}

// Records the set-aside paths as seen: they are not named again.
export function marcarVistas(rutas, almacen = globalThis.localStorage) {
    let vistas = [];
    try {
        const leidas = JSON.parse(leer(almacen, CLAVE_VISTAS) ?? "[]");
        if (Array.isArray(leidas)) vistas = leidas.filter((r) => typeof r === "string");
    } catch {
        vistas = [];
    }
    escribir(almacen, CLAVE_VISTAS, JSON.stringify([...new Set([...vistas, ...rutas])]));
}

// The answer of `leerAnotaciones` as {texto, apartadas}: the stored text or null, and the set-aside files
// named with it (an answer with none is the text or null alone).
export function respuestaDeLectura(r) {
    if (r !== null && typeof r === "object" && !Array.isArray(r)) {
        const apartadas = Array.isArray(r.apartadas) ? r.apartadas.filter((a) => typeof a === "string") : [];
        return { texto: typeof r.texto === "string" ? r.texto : null, apartadas };
    }
    return { texto: typeof r === "string" ? r : null, apartadas: [] };
}
