// What the page keeps of a document's notes across starts, in local storage: the list not yet saved (from
// each change until its save succeeds, so a note whose save failed, or was cut short by a stop, comes back at
// the next opening and is merged with what is stored then), and the set-aside notes files the person has
// already seen. A kept list belongs to one data folder, one library entry and one page load (views of one
// document each keep their own, and an opening takes in those others left), and follows the document when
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

// Each page load keeps its own list under its own key: two views of one document never share (nor forget)
// each other's list. A view's key is made once per page load, in memory; it never looks like an entry id.
const FORMA_VISTA = /^v[0-9a-z]{8,}$/;
function vistaNueva() {
    const b = new Uint8Array(9);
    if (typeof globalThis.crypto?.getRandomValues === "function") globalThis.crypto.getRandomValues(b);
    else for (let i = 0; i < b.length; i++) b[i] = Math.floor(Math.random() * 256);
    return "v" + [...b].map((x) => x.toString(36).padStart(2, "0")).join("");
}
// This page load's key.
export const VISTA = vistaNueva();

// The key of the list kept by page load `vista` for entry `id` of the data folder `datos` (the key `iniciar`
// gives of it). Entry ids hold no ":", so the id and the page load are what follow the last two.
export const clavePendiente = (datos, id, vista = VISTA) => `${PREFIJO_PENDIENTE}${datos}:${id}:${vista}`;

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

const textoDe = (registro) =>
    JSON.stringify({
        lista: registro.lista,
        base: registro.base ?? null,
        version: registro.version ?? null,
        sha: registro.sha ?? null,
        titulo: registro.titulo ?? "",
        nombre: registro.nombre ?? "",
    });

// Keeps `registro` ({lista, base, version, sha, titulo, nombre}) as page load `vista`'s list of entry `id` of
// data folder `datos`; whether the page could keep it.
export function guardarPendiente(datos, id, registro, almacen = globalThis.localStorage, vista = VISTA) {
    return escribir(almacen, clavePendiente(datos, id, vista), textoDe(registro));
}

// Moves what earlier pages kept under the entry id alone (no data folder named), or under the data folder and
// entry shared by every view, to a page load of its own in data folder `datos`: taken by the first folder
// that reads it, where it is merged like any kept list.
function migrar(datos, almacen) {
    for (const k of claves(almacen)) {
        if (!k.startsWith(PREFIJO_PENDIENTE)) continue;
        let id = k.slice(PREFIJO_PENDIENTE.length);
        if (id.includes(":")) {
            if (!id.startsWith(datos + ":")) continue;
            id = id.slice(datos.length + 1);
            if (id.includes(":")) continue;
        }
        const r = registroDe(leer(almacen, k));
        if (r !== null && !guardarPendiente(datos, id, r, almacen, vistaNueva())) continue;
        quitar(almacen, k);
    }
}

// Every list kept for entry `id` of data folder `datos`, by this page load and by others: [{clave, texto,
// registro}], `texto` as stored (an entry is forgotten only while it still holds it).
export function entradasPendientes(datos, id, almacen = globalThis.localStorage) {
    migrar(datos, almacen);
    const prefijo = `${PREFIJO_PENDIENTE}${datos}:${id}:`;
    const r = [];
    for (const k of claves(almacen)) {
        if (!k.startsWith(prefijo) || !FORMA_VISTA.test(k.slice(prefijo.length))) continue;
        const texto = leer(almacen, k);
        const registro = registroDe(texto);
        if (registro !== null) r.push({ clave: k, texto, registro });
    }
    return r;
}

// One record of several kept lists of a document, for showing and copying: every note any of them holds, one
// with the same id listed once (the lists share no base, so a note one lacks is not taken for deleted; two
// different ones under one id are both kept). Null when there is none.
function unir(entradas) {
    if (entradas.length === 0) return null;
    if (entradas.length === 1) return entradas[0].registro;
    let r = { ...entradas[0].registro, base: null, version: null };
    for (const { registro: o } of entradas.slice(1)) {
        r = {
            ...r,
            lista: fusionarNotas(null, o.lista, r.lista).lista,
            sha: r.sha ?? o.sha,
            titulo: r.titulo || o.titulo,
            nombre: r.nombre || o.nombre,
        };
    }
    return r;
}

// The notes kept for entry `id` of data folder `datos` (every page load's list, merged), or null when there
// are none.
export function leerPendiente(datos, id, almacen = globalThis.localStorage) {
    return unir(entradasPendientes(datos, id, almacen));
}

// Forgets page load `vista`'s list of entry `id` once it is saved; other views' lists stay.
export function olvidarPendiente(datos, id, almacen = globalThis.localStorage, vista = VISTA) {
    quitar(almacen, clavePendiente(datos, id, vista));
}

// Forgets a kept list taken from another page load (`clave`, as `entradasPendientes` gave it) once a save
// holding it succeeded: only while it still holds `texto`, as a view still open may have kept a newer one.
export function olvidarEntrada(clave, texto, almacen = globalThis.localStorage) {
    if (leer(almacen, clave) === texto) quitar(almacen, clave);
}

// Forgets every list kept for entry `id` (the person chose to forget its notes).
export function olvidarPendientes(datos, id, almacen = globalThis.localStorage) {
    for (const { clave } of entradasPendientes(datos, id, almacen)) quitar(almacen, clave);
}

// What an opening of entry `id` by page load `vista` takes from the lists kept: `previa`, its own (or else the
// first; null when none), to go on from on the stored list it was made on; `porFusionar`, the others, laid
// over that once the stored list is read (`fusionarPendientes`); and `adoptadas`, those of other page loads
// taken in, forgotten with this page load's own once a save holding them succeeded (`olvidarGuardadas`).
export function tomarPendientes(datos, id, almacen = globalThis.localStorage, vista = VISTA) {
    const propia = clavePendiente(datos, id, vista);
    const todas = entradasPendientes(datos, id, almacen);
    const previa = todas.find((k) => k.clave === propia) ?? todas[0] ?? null;
    return {
        previa: previa?.registro ?? null,
        porFusionar: todas.filter((k) => k !== previa),
        adoptadas: todas.filter((k) => k.clave !== propia),
    };
}

// Lays each kept list of `entradas` over `lista`, each on the stored list it was made on: nothing any holds is
// lost, and a note `lista` already holds (the same id, unchanged) is not added twice. {lista, choques}.
export function fusionarPendientes(lista, entradas) {
    let l = lista;
    let choques = 0;
    for (const { registro: r } of entradas) {
        const f = fusionarNotas(r.base, r.lista, l);
        l = f.lista;
        choques += f.choques;
    }
    return { lista: l, choques };
}

// The newest list of entry `id` is saved: page load `vista`'s kept list, and the `adoptadas` it took in from
// others, are forgotten.
export function olvidarGuardadas(datos, id, adoptadas, almacen = globalThis.localStorage, vista = VISTA) {
    olvidarPendiente(datos, id, almacen, vista);
    for (const { clave, texto } of adoptadas) olvidarEntrada(clave, texto, almacen);
}

// The notes kept for data folder `datos`, one record per document: [{id, registro}].
export function pendientesDe(datos, almacen = globalThis.localStorage) {
    migrar(datos, almacen);
    const prefijo = `${PREFIJO_PENDIENTE}${datos}:`;
    const ids = new Set();
    for (const k of claves(almacen)) {
        if (!k.startsWith(prefijo)) continue;
        const partes = k.slice(prefijo.length).split(":");
        if (partes.length === 2 && FORMA_VISTA.test(partes[1])) ids.add(partes[0]);
    }
    const r = [];
    for (const id of ids) {
        const registro = leerPendiente(datos, id, almacen);
        if (registro !== null) r.push({ id, registro });
    }
    return r;
}

// Moves every list kept for entry `de` to entry `a` (the same document under a new id); a list the same page
// load already kept under `a` takes the moved notes by merge, so neither loses any. Whether anything moved.
export function moverPendiente(datos, de, a, almacen = globalThis.localStorage) {
    if (de === a) return false;
    let movida = false;
    for (const { clave, registro: r } of entradasPendientes(datos, de, almacen)) {
        const destino = `${PREFIJO_PENDIENTE}${datos}:${a}:${clave.slice(clave.lastIndexOf(":") + 1)}`;
        const ya = registroDe(leer(almacen, destino));
        const nuevo = ya === null ? r : { ...ya, lista: fusionarNotas(r.base, r.lista, ya.lista).lista };
        if (!escribir(almacen, destino, textoDe(nuevo))) continue;
        quitar(almacen, clave);
        movida = true;
    }
    return movida;
}

// Follows the records of data folder `datos` over the library's `entradas`: the lists of an entry that is gone
// move to an entry of the same document (`source_sha256`) when there is one; the others are returned as
// orphans ([{id, registro}], one per document), to be shown until the person forgets them.
export function seguirPendientes(datos, entradas, almacen = globalThis.localStorage) {
    const ids = new Set(entradas.map((e) => e.id));
    const huerfanas = [];
    for (const { id, registro } of pendientesDe(datos, almacen)) {
        if (ids.has(id)) continue;
        const sha = registro.sha?.toLowerCase();
        const otra = sha ? entradas.find((e) => typeof e.source_sha256 === "string" && e.source_sha256.toLowerCase() === sha) : undefined;
        if (otra !== undefined && moverPendiente(datos, id, otra.id, almacen) && leerPendiente(datos, id, almacen) === null) continue;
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
