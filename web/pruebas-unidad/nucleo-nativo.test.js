// The bridge over a fake shell interface: what each method sends and what it resolves to.
import assert from "node:assert/strict";
import { test } from "node:test";
import { MAXIMO_BYTES, NucleoNativo, TEXTO_DEMASIADO_GRANDE } from "../src/comun/nucleo-nativo.js";

// A fake `vasmirNativo` that records calls and answers from `respuestas` (a value or a function of args).
function falso(respuestas = {}, dialogos = {}) {
    const f = {
        llamadas: [],
        oyentes: [],
        quitados: 0,
        abrir: [],
        guardar: [],
        async invocar(orden, args) {
            f.llamadas.push([orden, JSON.parse(JSON.stringify(args))]);
            const r = respuestas[orden];
            if (r === undefined) throw `Command ${orden} not found`;
            return typeof r === "function" ? r(args) : r;
        },
        canal(fn) {
            return { fn, toJSON: () => "__CHANNEL__:1" };
        },
        escuchar(evento, fn) {
            f.oyentes.push([evento, fn]);
            return (dialogos.retrasoEscuchar ?? Promise.resolve()).then(() => () => f.quitados++);
        },
        direccion(esquema, ruta) {
            return "http://127.0.0.1:1/t/" + esquema + "/" + encodeURIComponent(ruta);
        },
        async abrirDialogo(o) {
            f.abrir.push(o);
            return dialogos.abrir ?? null;
        },
        async guardarDialogo(o) {
            f.guardar.push(o);
            return dialogos.guardar ?? null;
        },
    };
    return f;
}

const fichero = (nombre, bytes) => ({ name: nombre, size: bytes.length, arrayBuffer: async () => new Uint8Array(bytes).buffer });
// The fake answers through promises only: once every pending promise job has run (a turn of the event loop),
// whatever the bridge started in the background has ended.
const espera = () => new Promise((r) => setImmediate(r));

test("iniciar sends the test flag and stores the answer", async () => {
    const f = falso({ iniciar: { plataforma: "linux", capacidades: { llavero: true }, consultas: ["a"] } });
    const n = new NucleoNativo({ pruebas: 1 }, f);
    await n.iniciar();
    assert.deepEqual(f.llamadas[0], ["iniciar", { pruebas: true }]);
    assert.equal(n.plataforma, "linux");
    assert.deepEqual(n.capacidades, { llavero: true });
    assert.equal(n.guion, null);
    n.observador?.disconnect();
    await assert.rejects(new NucleoNativo({}, falso({})).iniciar(), (e) => e === "Command iniciar not found");
});

test("importar: nothing for an empty list; paths first, then one importar_bytes per file", async () => {
    const f = falso({
        importar: (a) => a.rutas.map((r) => ({ nombre: r, ok: true })),
        importar_bytes: (a) => [{ nombre: a.nombre, ok: true }],
    });
    const n = new NucleoNativo({}, f);
    assert.deepEqual(await n.importar([]), []);
    assert.equal(f.llamadas.length, 0);
    const filas = await n.importar([fichero("x.qorv", [1, 2, 255]), "/a.qorv", fichero("y.qorv", []), "/b.qorv"]);
    assert.deepEqual(filas.map((r) => r.nombre), ["/a.qorv", "/b.qorv", "x.qorv", "y.qorv"]);
    assert.deepEqual(f.llamadas, [
        ["importar", { rutas: ["/a.qorv", "/b.qorv"], canal: "__CHANNEL__:1" }],
        ["importar_bytes", { nombre: "x.qorv", datos: [1, 2, 255] }],
        ["importar_bytes", { nombre: "y.qorv", datos: [] }],
    ]);
});

test("importar: a file the data folder cannot take gives its row as the library's failure; the next is still sent", async () => {
    const lleno = "La carpeta /d es de solo lectura: Read-only file system (os error 30)";
    const f = falso({
        importar_bytes: (a) => {
            if (a.nombre === "x.qorv") throw lleno;
            return [{ nombre: a.nombre, ok: true }];
        },
    });
    const filas = await new NucleoNativo({}, f).importar([fichero("x.qorv", [1]), fichero("y.qorv", [2])]);
    assert.deepEqual(filas, [
        { nombre: "x.qorv", ok: false, error: lleno, fallo: "biblioteca" },
        { nombre: "y.qorv", ok: true },
    ]);
    assert.equal(f.llamadas.length, 2);
});

test("importar: a file over 64 MiB is not read or sent", async () => {
    const f = falso({ importar_bytes: [] });
    const n = new NucleoNativo({}, f);
    let leido = false;
    const grande = { name: "g.qorv", size: MAXIMO_BYTES + 1, arrayBuffer: async () => ((leido = true), new ArrayBuffer(0)) };
    assert.deepEqual(await n.importar([grande]), [{ nombre: "g.qorv", ok: false, error: TEXTO_DEMASIADO_GRANDE }]);
    assert.equal(leido, false);
    assert.equal(f.llamadas.length, 0);
});

test("optional last arguments are sent as null", async () => {
    const f = falso({ fragmentos: [], citar: "c", uri_ancla: "u", espacio_de: {} });
    const n = new NucleoNativo({}, f);
    await n.fragmentos("d");
    await n.citar("d", "a", "es");
    await n.uriAncla("d", "a");
    await n.espacioDe("local", 384);
    assert.deepEqual(f.llamadas, [
        ["fragmentos", { id: "d", unidad: null }],
        ["citar", { id: "d", ancla: "a", lengua: "es", fin: null }],
        ["uri_ancla", { id: "d", ancla: "a", fin: null }],
        ["espacio_de", { motor: "local", dims: 384, modelo: null }],
    ]);
});

test("recurso addresses", async () => {
    const n = new NucleoNativo({}, falso());
    const filas = [
        ["blob:img/1.png", "http://127.0.0.1:1/t/qorv/abc%2Fimg%252F1.png"],
        ["HTTPS://x.org/a.png", "HTTPS://x.org/a.png"],
        ["http://x.org/a b", "http://x.org/a b"],
        ["data:image/png;base64,AA", "data:image/png;base64,AA"],
        ["Blob:a", "http://127.0.0.1:1/t/qorv/abc%2FBlob%253Aa"],
        ["a ñ", "http://127.0.0.1:1/t/qorv/abc%2Fa%2520%25C3%25B1"],
    ];
    for (const [ref, esperado] of filas) assert.equal(await n.recurso("abc", ref), esperado, ref);
});

test("media addresses: the shell's media address where it has one, else the resource address", async () => {
    const ventana = falso();
    ventana.direccion = (esquema, ruta) => "vasmir://app/" + esquema + "/" + encodeURIComponent(ruta);
    ventana.direccionMedio = (esquema, ruta) => "http://127.0.0.1:1/t/" + esquema + "/" + encodeURIComponent(ruta);
    const conMedio = new NucleoNativo({}, ventana);
    const sinMedio = new NucleoNativo({}, falso());
    const filas = [
        [conMedio, "blob:voz.wav", "http://127.0.0.1:1/t/qorv/abc%2Fvoz.wav"],
        [conMedio, "https://x.org/v.mp4", "https://x.org/v.mp4"],
        [sinMedio, "blob:voz.wav", "http://127.0.0.1:1/t/qorv/abc%2Fvoz.wav"],
    ];
    for (const [n, ref, esperado] of filas) assert.equal(await n.recursoMedio("abc", ref), esperado, ref);
    assert.equal(await conMedio.recurso("abc", "blob:p.png"), "vasmir://app/qorv/abc%2Fp.png");
});

test("dialogs: filters, suggested names, cancellation", async () => {
    const f = falso({ escribir_fichero: null, biblioteca: [{ id: "e1", nombre: "libro.qorv" }], copiar_fichero: null });
    const n = new NucleoNativo({}, f);
    assert.equal(await n.guardarComo("notas.md", "x"), false);
    assert.equal(await n.guardarComo("sin-punto", "x"), false);
    assert.equal(await n.guardarComo("x.qorvl.json", "x"), false);
    assert.equal(await n.guardarComo("a/b.md", "x"), false);
    assert.deepEqual(f.guardar, [
        { filtros: [{ nombre: "md", extensiones: ["md"] }], ruta: "notas.md" },
        { filtros: [], ruta: "sin-punto" },
        { filtros: [{ nombre: "qorvl.json", extensiones: ["json"] }], ruta: "x.qorvl.json" },
        { filtros: [{ nombre: "md", extensiones: ["md"] }], ruta: "a-b.md" },
    ]);
    assert.equal(f.llamadas.length, 0);
    assert.deepEqual(await n.elegirFicheros(), []);
    assert.deepEqual(f.abrir[0], { multiple: true, filtros: [{ nombre: "QORV", extensiones: ["qorv", "gz"] }] });
    assert.equal(await n.leerFichero("otro"), null);
    assert.equal(f.guardar[4].ruta, "documento.qorv");
    assert.equal(await n.leerFichero("e1"), null);
    assert.equal(f.guardar[5].ruta, "libro.qorv");
    assert.deepEqual(f.llamadas.map((l) => l[0]), ["biblioteca", "biblioteca"]);
});

test("dialogs: a chosen path is written or copied to", async () => {
    const f = falso({ escribir_fichero: null, biblioteca: [], copiar_fichero: null }, { guardar: "/tmp/x.md", abrir: "/tmp/a.qorv" });
    const n = new NucleoNativo({}, f);
    assert.equal(await n.guardarComo("x.md", "ñ"), true);
    assert.equal(await n.guardarComo("x.bin", new Uint8Array([0, 9])), true);
    await n.leerFichero("e9");
    assert.deepEqual(await n.elegirFicheros(), ["/tmp/a.qorv"]);
    assert.deepEqual(f.llamadas, [
        ["escribir_fichero", { ruta: "/tmp/x.md", datos: [195, 177] }],
        ["escribir_fichero", { ruta: "/tmp/x.md", datos: [0, 9] }],
        ["biblioteca", {}],
        ["copiar_fichero", { id: "e9", destino: "/tmp/x.md" }],
    ]);
});

test("a browser without dialogs: its file picker, and downloads that send no command", async () => {
    const f = falso({ iniciar: { capacidades: { escribirEnFichero: false } }, biblioteca: [{ id: "e1", nombre: "a/b.qorv" }] });
    const n = new NucleoNativo({}, f);
    await n.iniciar();
    n.observador?.disconnect();
    const elegido = { name: "x.qorv" };
    const hechos = [];
    // The browser's means, standing in for dialogos.js.
    n.dialogos = Promise.resolve({
        elegirEnNavegador: async (o) => (hechos.push(["elegir", o]), [elegido]),
        descargar: (nombre, fuente) => hechos.push(["descargar", nombre, fuente]),
        // The server's check before a copy's download: a file it cannot serve rejects with the core's reason.
        comprobarDescarga: async (direccion) => {
            if (direccion.endsWith("/movido")) throw new Error("No encuentro el fichero: /d/movido.qorv");
        },
    });
    assert.deepEqual(await n.elegirFicheros(), [elegido]);
    assert.equal(await n.guardarComo("notas/x.md", "ñ", "text/markdown"), true);
    assert.equal(await n.leerFichero("e1"), null);
    assert.equal(await n.leerFichero("otro"), null);
    // A copy whose file was moved away: its reason, and no download.
    await assert.rejects(n.leerFichero("movido"), { message: "No encuentro el fichero: /d/movido.qorv" });
    assert.equal(hechos.length, 4);
    const [elegir, texto, copia, otra] = hechos;
    assert.deepEqual(elegir, ["elegir", { multiple: true, aceptar: ".qorv,.gz" }]);
    assert.equal(texto[1], "notas-x.md");
    assert.equal(texto[2].type, "text/markdown");
    assert.deepEqual([...new Uint8Array(await texto[2].arrayBuffer())], [195, 177]);
    assert.deepEqual(copia, ["descargar", "a-b.qorv", "http://127.0.0.1:1/t/documento/e1"]);
    assert.deepEqual(otra, ["descargar", "documento.qorv", "http://127.0.0.1:1/t/documento/otro"]);
    // Nothing went to the shell's dialogs, and no command but the library's list.
    assert.deepEqual([f.abrir, f.guardar], [[], []]);
    assert.deepEqual(f.llamadas.map((l) => l[0]), ["iniciar", "biblioteca", "biblioteca", "biblioteca"]);
});

test("benchmark: once, on the first opening; never without queries; a failing search ends it", async () => {
    let busquedas = 0;
    const f = falso({
        iniciar: { consultas: ["q1", "q2"] },
        abrir: (a) => ({ id: a.id }),
        buscar: () => ({ aciertos: [1, 2, 3] }),
        medida: null,
    });
    const n = new NucleoNativo({}, f);
    await n.iniciar();
    n.observador?.disconnect();
    await n.abrir("d1");
    await n.abrir("d1");
    await espera();
    const enviadas = f.llamadas.filter((l) => l[0] !== "iniciar" && l[0] !== "abrir");
    assert.deepEqual(
        enviadas.filter((l) => l[0] === "buscar").map((l) => l[1].p),
        ["d1", "d1", "biblioteca", "biblioteca"].map((ambito, i) => ({
            ambito,
            consulta: i % 2 ? "q2" : "q1",
            modo: "lexica",
            limite: 60,
            lengua: "es",
        })),
    );
    const medidas = enviadas.filter((l) => l[0] === "medida").map((l) => [l[1].nombre, l[1].detalle]);
    assert.deepEqual(medidas, [
        ["buscar_documento_ida_y_vuelta", "q1 · 3"],
        ["buscar_documento_ida_y_vuelta", "q2 · 3"],
        ["buscar_biblioteca_ida_y_vuelta", "q1 · 3"],
        ["buscar_biblioteca_ida_y_vuelta", "q2 · 3"],
    ]);

    const g = falso({ iniciar: {}, abrir: {}, medida: null });
    const m = new NucleoNativo({}, g);
    await m.iniciar();
    m.observador?.disconnect();
    await m.abrir("d");
    await espera();
    assert.deepEqual(g.llamadas.map((l) => l[0]), ["iniciar", "abrir"]);

    const h = falso({
        iniciar: { consultas: ["a", "b"] },
        abrir: {},
        medida: null,
        buscar: () => {
            if (++busquedas === 2) throw "falla";
            return { aciertos: [] };
        },
    });
    const k = new NucleoNativo({}, h);
    await k.iniciar();
    k.observador?.disconnect();
    await k.abrir("d");
    await espera();
    assert.deepEqual(h.llamadas.slice(2).map((l) => l[0]), ["buscar", "medida", "buscar"]);
});

test("unknown ids and failures reach the caller as the core's text", async () => {
    const f = falso({ abrir: () => Promise.reject("El documento ya no está en la biblioteca.") });
    await assert.rejects(new NucleoNativo({}, f).abrir("x"), (e) => e === "El documento ya no está en la biblioteca.");
});

test("alAbrirFicheros: pending files, events, and a disposer called early", async () => {
    const recibidos = [];
    const f = falso({ ficheros_pendientes: ["/a.qorv"] });
    const n = new NucleoNativo({}, f);
    const quitar = n.alAbrirFicheros((l) => recibidos.push(l));
    await espera();
    f.oyentes[0][1]({ payload: ["/b.qorv"] });
    assert.deepEqual(recibidos, [["/a.qorv"], ["/b.qorv"]]);
    assert.equal(f.oyentes[0][0], "qorv://abrir");
    quitar();
    assert.equal(f.quitados, 1);

    let soltar;
    const g = falso({ ficheros_pendientes: [] }, { retrasoEscuchar: new Promise((r) => (soltar = r)) });
    const m = new NucleoNativo({}, g);
    const vistos = [];
    const q = m.alAbrirFicheros((l) => vistos.push(l));
    q();
    soltar();
    await espera();
    assert.equal(g.quitados, 1);
    assert.deepEqual(vistos, []);
});
