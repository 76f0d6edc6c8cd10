// What the page keeps of a document's notes across starts, in local storage: the list not yet saved (from
// each change until its save succeeds, so a note whose save failed, or was cut short by a stop, comes back at
// the next opening and is merged with what is stored then), and the set-aside notes files the person has
// already seen. A kept list belongs to one data folder and one library entry, and follows the document when
// its entry id changes; one whose document has left the library is an orphan, shown until the person forgets
// it.
import { fusionarNotas } from "./anotaciones.js";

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

function quitar(almacen, clave) {
    try {
        almacen.removeItem(clave);
    } catch {
        // Nothing kept, nothing to forget.
    }
}

// The keys of the storage, or none when it cannot be walked.
function claves(almacen) {
    const r = [];
    try {
        for (let i = 0; i < almacen.length; i++) {
            const k = almacen.key(i);
            if (typeof k === "string") r.push(k);
        }
    } catch {
        return [];
    }
    return r;
}

// The key of the list kept for entry `id` of the data folder `datos` (the key `iniciar` gives of it). Entry
// ids hold no ":", so the id is what follows the last one.
export const clavePendiente = (datos, id) => `${PREFIJO_PENDIENTE}${datos}:${id}`;

// The annotations of a kept list: objects with a text id (anything else is dropped).
const anotaciones = (l) => l.filter((a) => a !== null && typeof a === "object" && typeof a.id === "string");
const textoO = (v, otro) => (typeof v === "string" ? v : otro);

// A kept record as stored, normalised: {lista, base, version, sha, titulo, nombre}; `base` is the stored list
// the changes were made on (null when unknown) and `version` its version. The earlier form, a bare list,
// has no base. Null when the text is not a kept record.
function registroDe(texto) {
    if (texto === null) return null;
    let v;
    try {
        v = JSON.parse(texto);
    } catch {
        return null;
    }
    if (Array.isArray(v)) return { lista: anotaciones(v), base: null, version: null, sha: null, titulo: "", nombre: "" };
    if (v === null || typeof v !== "object" || !Array.isArray(v.lista)) return null;
    return {
        lista: anotaciones(v.lista),
        base: Array.isArray(v.base) ? anotaciones(v.base) : null,
        version: textoO(v.version, null),
        sha: textoO(v.sha, null),
        titulo: textoO(v.titulo, ""),
        nombre: textoO(v.nombre, ""),
    };
}

// Keeps `registro` ({lista, base, version, sha, titulo, nombre}) for entry `id` of data folder `datos`;
// whether the page could keep it.
export function guardarPendiente(datos, id, registro, almacen = globalThis.localStorage) {
    const r = {
        lista: registro.lista,
        base: registro.base ?? null,
        version: registro.version ?? null,
        sha: registro.sha ?? null,
        titulo: registro.titulo ?? "",
        nombre: registro.nombre ?? "",
    };
    return escribir(almacen, clavePendiente(datos, id), JSON.stringify(r));
}

// Moves what an earlier page kept under the entry id alone (no data folder named) to data folder `datos`:
// taken by the first folder that reads it, where it is merged like any kept list.
function migrar(datos, almacen) {
    for (const k of claves(almacen)) {
        if (!k.startsWith(PREFIJO_PENDIENTE)) continue;
        const id = k.slice(PREFIJO_PENDIENTE.length);
        if (id.includes(":")) continue;
        const r = registroDe(leer(almacen, k));
        if (r !== null && leer(almacen, clavePendiente(datos, id)) === null && !guardarPendiente(datos, id, r, almacen)) continue;
        quitar(almacen, k);
    }
}

// The record kept for entry `id` of data folder `datos`, or null when there is none.
export function leerPendiente(datos, id, almacen = globalThis.localStorage) {
    migrar(datos, almacen);
    return registroDe(leer(almacen, clavePendiente(datos, id)));
}

// Forgets the record of entry `id` once it is saved (or the person chose to forget it).
export function olvidarPendiente(datos, id, almacen = globalThis.localStorage) {
    quitar(almacen, clavePendiente(datos, id));
}

// Every record kept for data folder `datos`: [{id, registro}].
export function pendientesDe(datos, almacen = globalThis.localStorage) {
    migrar(datos, almacen);
    const prefijo = clavePendiente(datos, "");
    const r = [];
    for (const k of claves(almacen)) {
        if (!k.startsWith(prefijo) || k.slice(prefijo.length).includes(":")) continue;
        const registro = registroDe(leer(almacen, k));
        if (registro !== null) r.push({ id: k.slice(prefijo.length), registro });
    }
    return r;
}

// Moves the record of entry `de` to entry `a` (the same document under a new id); a record already kept
// under `a` takes the moved notes by merge, so neither loses any. Whether anything moved.
export function moverPendiente(datos, de, a, almacen = globalThis.localStorage) {
    if (de === a) return false;
    const r = leerPendiente(datos, de, almacen);
    if (r === null) return false;
    const ya = leerPendiente(datos, a, almacen);
    const nuevo = ya === null ? r : { ...ya, lista: fusionarNotas(r.base, r.lista, ya.lista).lista };
    if (!guardarPendiente(datos, a, nuevo, almacen)) return false;
    olvidarPendiente(datos, de, almacen);
    return true;
}

// Follows the records of data folder `datos` over the library's `entradas`: a record whose entry is gone
// moves to an entry of the same document (`source_sha256`) when there is one; the others are returned as
// orphans ([{id, registro}]), to be shown until the person forgets them.
export function seguirPendientes(datos, entradas, almacen = globalThis.localStorage) {
    const ids = new Set(entradas.map((e) => e.id));
    const huerfanas = [];
    for (const { id, registro } of pendientesDe(datos, almacen)) {
        if (ids.has(id)) continue;
        const sha = registro.sha?.toLowerCase();
        const otra = sha ? entradas.find((e) => typeof e.source_sha256 === "string" && e.source_sha256.toLowerCase() === sha) : undefined;
        if (otra !== undefined && moverPendiente(datos, id, otra.id, almacen)) continue;
        huerfanas.push({ id, registro });
    }
    return huerfanas;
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

// The answer of `leerAnotaciones` as {texto, version, apartadas, ajeno}: the stored text or null, the version
// it was read at (null when the core names none), the set-aside files named with it, and the foreign file left
// untouched beside the document (null when none). An answer that is the text or null alone names nothing else.
export function respuestaDeLectura(r) {
    if (r !== null && typeof r === "object" && !Array.isArray(r)) {
        const apartadas = Array.isArray(r.apartadas) ? r.apartadas.filter((a) => typeof a === "string") : [];
        return {
            texto: textoO(r.texto, null),
            version: textoO(r.version, null),
            apartadas,
            ajeno: textoO(r.ajeno, null),
        };
    }
    return { texto: textoO(r, null), version: null, apartadas: [], ajeno: null };
}
