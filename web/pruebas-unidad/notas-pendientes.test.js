// What the page keeps of a document's notes across starts: the list not yet saved, the set-aside files already
// seen, and the two shapes of the stored notes' answer.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    apartadasPorVer,
    guardarPendiente,
    leerPendiente,
    marcarVistas,
    olvidarPendiente,
    respuestaDeLectura,
} from "../src/lector/notas-pendientes.js";

// A local storage in memory; `roto` makes every call throw, as a full or refused storage does.
function almacen(roto = false) {
    const m = new Map();
    const fallar = () => {
        if (roto) throw new Error("QuotaExceededError");
    };
    return {
        getItem: (k) => (fallar(), m.has(k) ? m.get(k) : null),
        setItem: (k, v) => (fallar(), m.set(k, String(v))),
        removeItem: (k) => (fallar(), m.delete(k)),
        m,
    };
}

test("the answer of the stored notes: the text alone, or the text with the files set aside", () => {
    const filas = [
        [null, { texto: null, apartadas: [] }],
        ["{}", { texto: "{}", apartadas: [] }],
        [{ texto: null, apartadas: ["/d/t.qorva.json.apartado-1"] }, { texto: null, apartadas: ["/d/t.qorva.json.apartado-1"] }],
        [{ texto: "{}", apartadas: ["/a", 3, null] }, { texto: "{}", apartadas: ["/a"] }],
        [{ apartadas: "no es lista" }, { texto: null, apartadas: [] }],
        [["una", "lista"], { texto: null, apartadas: [] }],
    ];
    for (const [respuesta, esperada] of filas) assert.deepEqual(respuestaDeLectura(respuesta), esperada, JSON.stringify(respuesta));
});

test("a list not yet saved is kept per document until it is forgotten", () => {
    const a = almacen();
    const lista = [{ id: "x", tipo: "nota", nota: "n" }];
    assert.equal(leerPendiente("doc", a), null);
    assert.equal(guardarPendiente("doc", lista, a), true);
    assert.deepEqual(leerPendiente("doc", a), lista);
    assert.equal(leerPendiente("otro", a), null);
    // An empty list (every note deleted) is a list to save too.
    guardarPendiente("otro", [], a);
    assert.deepEqual(leerPendiente("otro", a), []);
    olvidarPendiente("doc", a);
    assert.equal(leerPendiente("doc", a), null);
    // What is kept but is not a list of annotations counts as none, or loses its foreign members.
    for (const [texto, esperado] of [["{", null], ['{"id":"x"}', null], ['[1,{"id":"y"},{"sin":"id"}]', [{ id: "y" }]]]) {
        a.m.set("vasmir:notasSinGuardar:doc", texto);
        assert.deepEqual(leerPendiente("doc", a), esperado, texto);
    }
    // A storage that refuses says so, and reads as empty.
    const r = almacen(true);
    assert.equal(guardarPendiente("doc", lista, r), false);
    assert.equal(leerPendiente("doc", r), null);
    assert.doesNotThrow(() => olvidarPendiente("doc", r));
});

test("set-aside files are named until seen, each once seen never again", () => {
    const a = almacen();
    assert.deepEqual(apartadasPorVer(["/a", "/b"], a), ["/a", "/b"]);
    marcarVistas(["/a"], a);
    assert.deepEqual(apartadasPorVer(["/a", "/b", "/c"], a), ["/b", "/c"]);
    marcarVistas(["/b", "/a"], a);
    assert.deepEqual(apartadasPorVer(["/a", "/b", "/c"], a), ["/c"]);
    assert.deepEqual(JSON.parse(a.m.get("vasmir:notasApartadasVistas")), ["/a", "/b"]);
    // An unreadable record names them all again, which is the safe side.
    a.m.set("vasmir:notasApartadasVistas", "{roto");
    assert.deepEqual(apartadasPorVer(["/a"], a), ["/a"]);
    assert.deepEqual(apartadasPorVer(["/a"], almacen(true)), ["/a"]);
});
