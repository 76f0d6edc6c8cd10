// The import flow over a fake bridge: what is sent, the notices shown and where it goes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { importarCon } from "../src/biblioteca/importar.js";
import { traductor } from "../src/comun/textos.js";

// Runs the flow with rows answered by `filas` (a function of the items), the bridge telling the progress
// handler the messages `progreso` first; returns what happened. A notice under a key is recorded with it;
// `pantalla` holds the notices left on screen (one under a key replaces the one shown under it).
async function correr(lista, filas, opciones, progreso = [], t = traductor("es")) {
    const r = { enviado: [], avisos: [], ir: [], refrescos: 0, pantalla: [] };
    const claves = new Map();
    let siguiente = 1;
    const nucleo = {
        async importar(items, alProgreso) {
            r.enviado.push(items);
            for (const m of progreso) alProgreso(m);
            return filas(items);
        },
    };
    const ctx = {
        nucleo,
        refrescar: async () => r.refrescos++,
        avisar: (texto, o = {}) => {
            const aviso = o.tipo ? [o.tipo, texto] : o.clave ? [o.clave, texto] : texto;
            r.avisos.push(aviso);
            const id = (o.clave && claves.get(o.clave)) || siguiente++;
            if (o.clave) claves.set(o.clave, id);
            r.pantalla = r.pantalla.some((a) => a.id === id) ? r.pantalla.map((a) => (a.id === id ? { id, aviso } : a)) : [...r.pantalla, { id, aviso }];
            return id;
        },
        quitarAviso: (id) => (r.pantalla = r.pantalla.filter((a) => a.id !== id)),
        ir: (ruta) => r.ir.push(ruta),
        t,
    };
    r.filas = await importarCon(ctx, lista, opciones);
    r.pantalla = r.pantalla.map((a) => a.aviso);
    return r;
}

const nueva = (nombre, extra = {}) => ({ nombre, ok: true, entrada: { id: "id-" + nombre, ...extra } });

test("one new file opens at its last unit; three stay in the library with the two notices", async () => {
    let r = await correr(["/a.qorv"], () => [nueva("/a.qorv", { ultimaUnidad: 4 })]);
    assert.deepEqual(r.avisos, []);
    assert.deepEqual(r.ir, [{ vista: "leer", id: "id-/a.qorv", u: 4 }]);
    assert.equal(r.refrescos, 1);

    r = await correr(["/a.qorv", "/b.QORV.GZ", "/c.db", "/d.txt", "content://x/1"], (items) => items.map((n) => nueva(n)));
    assert.deepEqual(r.enviado, [["/a.qorv", "/b.QORV.GZ", "/c.db", "content://x/1"]]);
    assert.deepEqual(r.avisos, [["importando", "Importando 0 de 4…"], "4 importados"]);
    // The counter goes when the result comes.
    assert.deepEqual(r.pantalla, ["4 importados"]);
    assert.deepEqual(r.ir, []);
});

test("the counter of several files moves on with the files done, never back nor past them, and goes at the end", async () => {
    const todas = (items) => items.map((n) => nueva(n));
    const cuatro = ["/a.qorv", "/b.qorv", "/c.qorv", "/d.qorv"];
    const paso = (hecho) => ({ fase: "importar", hecho, total: 4, detalle: "x.qorv" });
    // [progress messages, counter texts shown in order]
    const filas = [
        [[0, 1, 2, 3].map(paso), [0, 1, 2, 3]],
        [[paso(2), paso(1), paso(2), { fase: "otra", hecho: 3 }, { fase: "importar" }], [0, 2]],
        [[paso(9)], [0, 4]],
    ];
    for (const [progreso, cuentas] of filas) {
        const r = await correr(cuatro, todas, {}, progreso);
        const contador = r.avisos.filter((a) => Array.isArray(a) && a[0] === "importando").map((a) => a[1]);
        assert.deepEqual(contador, cuentas.map((n) => `Importando ${n} de 4…`), JSON.stringify(progreso));
        assert.equal(r.avisos.at(-1), "4 importados");
        assert.deepEqual(r.pantalla, ["4 importados"], JSON.stringify(progreso));
    }
});

test("duplicates, failures and the option to open", async () => {
    const repetida = { ...nueva("/a.qorv"), repetido: true };
    let r = await correr(["/a.qorv"], () => [repetida]);
    assert.deepEqual(r.avisos, ["«/a.qorv» ya estaba en la biblioteca"]);
    assert.equal(r.ir.length, 1);

    r = await correr(["/a.qorv"], () => [repetida], { abrir: true });
    assert.deepEqual(r.avisos, []);
    assert.deepEqual(r.ir, [{ vista: "leer", id: "id-/a.qorv" }]);

    r = await correr(["/a.qorv", "/b.qorv"], () => [
        { nombre: "/a.qorv", ok: false, error: "validation failed: E001 magic" },
        { nombre: "/b.qorv", ok: false },
    ]);
    assert.deepEqual(r.avisos, [
        ["importando", "Importando 0 de 2…"],
        ["error", "No se pudo abrir «/a.qorv»: No es un fichero QORV (no es SQLite)."],
        ["error", "No se pudo abrir «/b.qorv»: "],
    ]);
    assert.deepEqual(r.pantalla, [
        ["error", "No se pudo abrir «/a.qorv»: No es un fichero QORV (no es SQLite)."],
        ["error", "No se pudo abrir «/b.qorv»: "],
    ]);
    assert.deepEqual(r.ir, []);

    r = await correr(["/a.qorv", "/b.qorv"], (items) => items.map((n) => nueva(n)), { abrir: true });
    assert.deepEqual(r.ir, [{ vista: "leer", id: "id-/a.qorv" }]);
});

test("nothing importable sends nothing and shows nothing; a rejected import is told in the page", async () => {
    const r = await correr(["x.txt", "/a.qorv.bak"], () => assert.fail("sent"));
    assert.deepEqual([r.enviado, r.avisos, r.filas, r.refrescos], [[], [], [], 0]);
    // [items, rejection, notices left on screen]: the counter of several goes with the failure.
    const filas = [
        [["/a.qorv"], "fallo del núcleo", [["error", "No se pudo importar: fallo del núcleo"]]],
        [["/a.qorv", "/b.qorv"], new Error("roto"), [["error", "No se pudo importar: roto"]]],
    ];
    for (const [items, fallo, pantalla] of filas) {
        const r = await correr(items, () => Promise.reject(fallo));
        assert.deepEqual(r.filas, []);
        assert.deepEqual(r.pantalla, pantalla);
        assert.equal(r.refrescos, 1);
    }
});

test("a document the library could not take is told as that, its folder in the page's language", async () => {
    const soloLectura = "La carpeta /d/x es de solo lectura: Read-only file system (os error 30)";
    const filas = () => [
        { nombre: "t.qorv", ok: false, error: soloLectura, fallo: "biblioteca" },
        { nombre: "u.qorv", ok: false, error: "La carpeta /viejos no existe: No such file or directory (os error 2)" },
    ];
    // [language, notices]
    const casos = [
        ["es", ["No se pudo añadir «t.qorv» a la biblioteca: La carpeta /d/x es de solo lectura: no se puede escribir en ella.",
                "No se pudo abrir «u.qorv»: La carpeta /viejos no existe (se movió, se borró o su disco no está conectado)."]],
        ["en", ["Could not add “t.qorv” to the library: The folder /d/x is read-only: nothing can be written in it.",
                "Could not open “u.qorv”: The folder /viejos does not exist (it was moved or deleted, or its disk is not connected)."]],
    ];
    for (const [lengua, esperados] of casos) {
        const r = await correr(["/t.qorv", "/u.qorv"], filas, {}, [], traductor(lengua));
        assert.deepEqual(r.pantalla.filter((a) => a[0] === "error").map((a) => a[1]), esperados, lengua);
    }
});
