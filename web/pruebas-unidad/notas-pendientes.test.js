// What the page keeps of a document's notes across starts: the list not yet saved (keyed by data folder and
// entry, the earlier form migrated, following its document to a new id, orphans), the set-aside files already
// seen, and the shapes of the stored notes' answer.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    apartadasPorVer,
    guardarPendiente,
    leerPendiente,
    marcarVistas,
    moverPendiente,
    olvidarPendiente,
    pendientesDe,
    respuestaDeLectura,
    seguirPendientes,
} from "../src/comun/notas-pendientes.js";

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
        key: (i) => (fallar(), [...m.keys()][i] ?? null),
        get length() {
            fallar();
            return m.size;
        },
        m,
    };
}

test("the answer of the stored notes: the text alone, or with its version, the files set aside and a foreign one", () => {
    const nada = { version: null, ajeno: null };
    const filas = [
        [null, { texto: null, apartadas: [], ...nada }],
        ["{}", { texto: "{}", apartadas: [], ...nada }],
        [{ texto: null, apartadas: ["/d/t.qorva.json.apartado-1"] }, { texto: null, apartadas: ["/d/t.qorva.json.apartado-1"], ...nada }],
        [{ texto: "{}", apartadas: ["/a", 3, null] }, { texto: "{}", apartadas: ["/a"], ...nada }],
        [{ apartadas: "no es lista" }, { texto: null, apartadas: [], ...nada }],
        [["una", "lista"], { texto: null, apartadas: [], ...nada }],
        [{ texto: "{}", version: "v7", apartadas: [], ajeno: "/solo/t.qorva.json" }, { texto: "{}", version: "v7", apartadas: [], ajeno: "/solo/t.qorva.json" }],
        [{ texto: null, version: 7, apartadas: [], ajeno: 3 }, { texto: null, apartadas: [], ...nada }],
    ];
    for (const [respuesta, esperada] of filas) assert.deepEqual(respuestaDeLectura(respuesta), esperada, JSON.stringify(respuesta));
});

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);
const registro = (lista, extra = {}) => ({ lista, base: [], version: "v1", sha: "5ha", titulo: "Libro", nombre: "libro.qorv", ...extra });

test("a list not yet saved is kept per data folder and document until it is forgotten", () => {
    const a = almacen();
    const lista = [{ id: "x", tipo: "nota", nota: "n" }];
    assert.equal(leerPendiente("d1", A, a), null);
    assert.equal(guardarPendiente("d1", A, registro(lista), a), true);
    assert.deepEqual(leerPendiente("d1", A, a), registro(lista));
    // Another data folder, or another document, has nothing kept.
    assert.equal(leerPendiente("d2", A, a), null);
    assert.equal(leerPendiente("d1", B, a), null);
    // An empty list (every note deleted) is a list to save too.
    guardarPendiente("d1", B, registro([]), a);
    assert.deepEqual(leerPendiente("d1", B, a).lista, []);
    olvidarPendiente("d1", A, a);
    assert.equal(leerPendiente("d1", A, a), null);
    // What is kept but is not a record counts as none, or loses its foreign members.
    const filas = [
        ["{", null],
        ['{"id":"x"}', null],
        ['{"lista":[1,{"id":"y"},{"sin":"id"}],"base":"no","version":3}', { lista: [{ id: "y" }], base: null, version: null, sha: null, titulo: "", nombre: "" }],
    ];
    for (const [texto, esperado] of filas) {
        a.m.set("vasmir:notasSinGuardar:d1:" + A, texto);
        assert.deepEqual(leerPendiente("d1", A, a), esperado, texto);
    }
    // A storage that refuses says so, and reads as empty.
    const r = almacen(true);
    assert.equal(guardarPendiente("d1", A, registro(lista), r), false);
    assert.equal(leerPendiente("d1", A, r), null);
    assert.deepEqual(pendientesDe("d1", r), []);
    assert.doesNotThrow(() => olvidarPendiente("d1", A, r));
});

test("a list kept by an earlier page under the document alone is taken by the data folder that reads it", () => {
    const a = almacen();
    a.m.set("vasmir:notasSinGuardar:" + A, JSON.stringify([{ id: "x" }]));
    a.m.set("vasmir:notasSinGuardar:" + B, "roto");
    // No base: at the next opening it is merged with what is stored, never taken in its place.
    assert.deepEqual(leerPendiente("d1", A, a), { lista: [{ id: "x" }], base: null, version: null, sha: null, titulo: "", nombre: "" });
    assert.deepEqual([...a.m.keys()], ["vasmir:notasSinGuardar:d1:" + A]);
    assert.equal(leerPendiente("d2", A, a), null);
    // An entry already kept under the folder's key is not replaced by the older form.
    a.m.set("vasmir:notasSinGuardar:" + A, JSON.stringify([{ id: "vieja" }]));
    assert.deepEqual(pendientesDe("d1", a).map((p) => [p.id, p.registro.lista]), [[A, [{ id: "x" }]]]);
    assert.equal(a.m.has("vasmir:notasSinGuardar:" + A), false);
});

test("a kept list follows its document to a new id; one whose document left the library is an orphan", () => {
    const a = almacen();
    guardarPendiente("d1", A, registro([{ id: "x" }], { sha: "AAA" }), a);
    guardarPendiente("d1", B, registro([{ id: "y" }], { sha: "bbb" }), a);
    guardarPendiente("d2", C, registro([{ id: "z" }], { sha: "ccc" }), a);
    // Rewritten into its own file (a new id): moved, and merged with what was kept there already.
    assert.equal(moverPendiente("d1", A, C, a), true);
    assert.equal(leerPendiente("d1", A, a), null);
    assert.deepEqual(leerPendiente("d1", C, a).lista, [{ id: "x" }]);
    assert.equal(moverPendiente("d1", A, C, a), false);
    guardarPendiente("d1", A, registro([{ id: "w" }], { sha: "AAA", base: [] }), a);
    moverPendiente("d1", A, C, a);
    assert.deepEqual(leerPendiente("d1", C, a).lista, [{ id: "x" }, { id: "w" }]);
    // The library read: entry C gone but its document is there under D (same source, any letter case);
    // entry B gone with its document: an orphan. Another data folder's list is none of this folder's business.
    const D = "d".repeat(64);
    const huerfanas = seguirPendientes("d1", [{ id: D, source_sha256: "aaa" }], a);
    assert.deepEqual(huerfanas.map((h) => [h.id, h.registro.lista]), [[B, [{ id: "y" }]]]);
    assert.deepEqual(leerPendiente("d1", D, a).lista, [{ id: "x" }, { id: "w" }]);
    assert.equal(leerPendiente("d1", C, a), null);
    assert.deepEqual(leerPendiente("d2", C, a).lista, [{ id: "z" }]);
    // An entry still in the library is neither moved nor an orphan.
    assert.deepEqual(seguirPendientes("d1", [{ id: B, source_sha256: "bbb" }, { id: D, source_sha256: "aaa" }], a), []);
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
