// What the page keeps of a document's notes across starts: the list not yet saved (keyed by data folder and
// entry, the earlier form migrated, following its document to a new id, orphans), the set-aside files already
// seen, and the shapes of the stored notes' answer.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    apartadasPorVer,
    clavePendiente,
    fusionarPendientes,
    guardarPendiente,
    leerPendiente,
    marcarVistas,
    moverPendiente,
    olvidarGuardadas,
    olvidarPendiente,
    olvidarPendientes,
    pendientesDe,
    respuestaDeLectura,
    seguirPendientes,
    tomarPendientes,
} from "../src/comun/notas-pendientes.js";
import { fusionarNotas } from "../src/comun/anotaciones.js";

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

test("a list kept by an earlier page under the document alone, or shared by every view, gets a page load of its own", () => {
    const a = almacen();
    a.m.set("vasmir:notasSinGuardar:" + A, JSON.stringify([{ id: "x" }]));
    a.m.set("vasmir:notasSinGuardar:" + B, "roto");
    a.m.set("vasmir:notasSinGuardar:d1:" + A, JSON.stringify(registro([{ id: "y" }])));
    // No base: at the next opening it is merged with what is stored, never taken in its place; neither form
    // replaces the other.
    const entradas = tomarPendientes("d1", A, a).adoptadas;
    assert.deepEqual(entradas.map((e) => e.registro.lista).sort((p, q) => (p[0].id < q[0].id ? -1 : 1)), [[{ id: "x" }], [{ id: "y" }]]);
    assert.deepEqual(entradas.find((e) => e.registro.lista[0].id === "x").registro.base, null);
    const claves = [...a.m.keys()];
    assert.equal(claves.length, 2);
    for (const k of claves) assert.match(k, new RegExp(`^vasmir:notasSinGuardar:d1:${A}:v[0-9a-z]{8,}$`));
    assert.notEqual(claves[0], claves[1]);
    assert.equal(leerPendiente("d2", A, a), null);
    assert.deepEqual(leerPendiente("d1", A, a).lista.map((n) => n.id).sort(), ["x", "y"]);
});

// Two views (page loads) of one document: V1 and V2 closed with saves that failed, V3 still open.
const V1 = "v" + "1".repeat(12);
const V2 = "v" + "2".repeat(12);
const V3 = "v" + "3".repeat(12);
const nota = (id, texto = id) => ({ id, tipo: "nota", nota: texto });

test("each page load keeps its own list: another view's save forgets only its own", () => {
    const a = almacen();
    // A's save failed, its list is kept; B's save works and B forgets what it kept.
    guardarPendiente("d1", A, registro([nota("a")]), a, V1);
    guardarPendiente("d1", A, registro([nota("b")]), a, V2);
    olvidarPendiente("d1", A, a, V2);
    assert.deepEqual(leerPendiente("d1", A, a).lista, [nota("a")]);
    assert.equal(a.m.has(clavePendiente("d1", A, V1)), true);
    // The same from an opening that took in nothing.
    olvidarGuardadas("d1", A, [], a, V2);
    assert.deepEqual(leerPendiente("d1", A, a).lista, [nota("a")]);
});

test("an opening takes in every list other page loads kept, each on its own base, forgotten once saved", () => {
    const a = almacen();
    const guardada = [nota("s"), nota("t"), nota("u")];
    // V1 added a note and changed one; V2 added one and deleted one; each on the stored list it read.
    guardarPendiente("d1", A, registro([nota("s", "s de V1"), nota("t"), nota("u"), nota("a")], { base: guardada }), a, V1);
    guardarPendiente("d1", A, registro([nota("s"), nota("t"), nota("b")], { base: guardada }), a, V2);
    guardarPendiente("d2", A, registro([nota("z")]), a, V1);
    const { previa, porFusionar, adoptadas } = tomarPendientes("d1", A, a, V3);
    assert.deepEqual(adoptadas.map((e) => e.clave).sort(), [clavePendiente("d1", A, V1), clavePendiente("d1", A, V2)]);
    assert.equal(porFusionar.length, 1);
    assert.equal(previa, adoptadas.find((e) => !porFusionar.includes(e)).registro);
    // V3 merges them with the stored list as its opening does: nothing of either lost, nothing replaced.
    const propia = fusionarNotas(previa.base, previa.lista, guardada);
    const f = fusionarPendientes(propia.lista, porFusionar);
    const esperada = [nota("s", "s de V1"), nota("t"), nota("a"), nota("b")];
    const ordenar = (l) => [...l].sort((p, q) => (p.id < q.id ? -1 : 1));
    assert.deepEqual(ordenar(f.lista), ordenar(esperada));
    assert.equal(f.choques, 0);
    // Another view taking in the same lists after that one was saved adds nothing twice.
    assert.deepEqual(ordenar(fusionarPendientes(f.lista, adoptadas).lista), ordenar(esperada));
    // V3's save fails: it keeps its own merged list and forgets nothing.
    guardarPendiente("d1", A, registro(f.lista, { base: guardada }), a, V3);
    assert.equal(entradasDe(a, "d1", A), 3);
    // Its save works: its own list and those it took in are forgotten, another folder's stays.
    olvidarGuardadas("d1", A, adoptadas, a, V3);
    assert.equal(leerPendiente("d1", A, a), null);
    assert.deepEqual(leerPendiente("d2", A, a).lista, [nota("z")]);
    // A list the view that kept it (still open) rewrote after it was taken in is not forgotten.
    guardarPendiente("d1", A, registro([nota("a")]), a, V1);
    const otra = tomarPendientes("d1", A, a, V3).adoptadas;
    guardarPendiente("d1", A, registro([nota("a"), nota("c")]), a, V1);
    olvidarGuardadas("d1", A, otra, a, V3);
    assert.deepEqual(leerPendiente("d1", A, a).lista, [nota("a"), nota("c")]);
});

const entradasDe = (a, datos, id) => [...a.m.keys()].filter((k) => k.startsWith(`vasmir:notasSinGuardar:${datos}:${id}:`)).length;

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

test("the lists several page loads kept of one document move together, and are one orphan, forgotten together", () => {
    const a = almacen();
    guardarPendiente("d1", A, registro([nota("a")], { sha: "AAA" }), a, V1);
    guardarPendiente("d1", A, registro([nota("b")], { sha: "AAA" }), a, V2);
    guardarPendiente("d1", C, registro([nota("c")], { sha: "AAA" }), a, V2);
    // Rewritten under C: each list moves, the one the same page load kept there takes it by merge.
    assert.equal(moverPendiente("d1", A, C, a), true);
    assert.equal(entradasDe(a, "d1", A), 0);
    assert.equal(entradasDe(a, "d1", C), 2);
    assert.deepEqual(JSON.parse(a.m.get(clavePendiente("d1", C, V1))).lista, [nota("a")]);
    assert.deepEqual(JSON.parse(a.m.get(clavePendiente("d1", C, V2))).lista, [nota("c"), nota("b")]);
    // C gone, its document under D: both lists follow it.
    const D = "d".repeat(64);
    assert.deepEqual(seguirPendientes("d1", [{ id: D, source_sha256: "aaa" }], a), []);
    assert.equal(entradasDe(a, "d1", D), 2);
    // D gone with its document: one orphan holding every list's notes, each once.
    guardarPendiente("d1", D, registro([nota("a"), nota("e")], { sha: "AAA", base: [nota("a")] }), a, V1);
    const huerfanas = seguirPendientes("d1", [], a);
    assert.deepEqual(huerfanas.map((h) => [h.id, h.registro.lista.map((n) => n.id).sort()]), [[D, ["a", "b", "c", "e"]]]);
    olvidarPendientes("d1", D, a);
    assert.deepEqual(seguirPendientes("d1", [], a), []);
    assert.equal(a.m.size, 0);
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
