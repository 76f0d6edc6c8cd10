// nativo.js under node --test: channels hand their messages over in index order, hold back what arrives
// early, and are released after the end mark; the resource address encodes the path once more.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const BASE = "http://127.0.0.1:4242/" + "ab".repeat(32) + "/";

// A fresh bridge in a context of its own, with the launch's base written in as the shell does; with
// `manejador`, as in the window (its "vasmir" message handler).
function puente(manejador) {
    const fuente = readFileSync(new URL("../nativo.js", import.meta.url), "utf8").replace(
        '"__VASMIR_BASE__"',
        JSON.stringify(BASE),
    );
    const contexto = { console };
    if (manejador) contexto.webkit = { messageHandlers: { vasmir: manejador } };
    contexto.window = contexto;
    vm.createContext(contexto);
    vm.runInContext(fuente, contexto);
    return contexto.window.vasmirNativo;
}

test("messages reach the handler in index order, whatever order they arrive in", () => {
    const casos = [
        [0, 1, 2, 3],
        [3, 2, 1, 0],
        [1, 0, 3, 2],
        [2, 0, 3, 1],
    ];
    for (const orden of casos) {
        const nativo = puente();
        const vistos = [];
        const canal = nativo.canal((m) => vistos.push(m));
        const id = Number(JSON.parse(JSON.stringify(canal)).split(":")[1]);
        assert.equal(JSON.stringify({ canal }), `{"canal":"__CHANNEL__:${id}"}`);
        for (const i of orden) nativo._entregar({ canal: id, indice: i, mensaje: { hecho: i } });
        assert.deepEqual(vistos.map((m) => m.hecho), [0, 1, 2, 3], `arrival ${orden}`);
    }
});

test("a gap holds back later messages; the end mark releases the channel once the gap fills", () => {
    const nativo = puente();
    const vistos = [];
    const canal = nativo.canal((m) => vistos.push(m));
    const id = Number(canal.toJSON().split(":")[1]);
    nativo._entregar({ canal: id, indice: 1, mensaje: "b" });
    nativo._entregar({ canal: id, fin: 3 });
    nativo._entregar({ canal: id, indice: 2, mensaje: "c" });
    assert.deepEqual(vistos, []);
    assert.equal(nativo._canalesAbiertos(), 1);
    nativo._entregar({ canal: id, indice: 0, mensaje: "a" });
    assert.deepEqual(vistos, ["a", "b", "c"]);
    assert.equal(nativo._canalesAbiertos(), 0);
    // Released: nothing more reaches the handler.
    nativo._entregar({ canal: id, indice: 3, mensaje: "d" });
    assert.deepEqual(vistos, ["a", "b", "c"]);
});

test("duplicates and strays are dropped; an end mark with no messages releases at once", () => {
    const nativo = puente();
    const vistos = [];
    const a = nativo.canal((m) => vistos.push(m));
    const b = nativo.canal();
    const ida = Number(a.toJSON().split(":")[1]);
    const idb = Number(b.toJSON().split(":")[1]);
    assert.notEqual(ida, idb);
    nativo._entregar({ canal: ida, indice: 0, mensaje: 1 });
    nativo._entregar({ canal: ida, indice: 0, mensaje: 2 });
    nativo._entregar({ canal: 999, indice: 1, mensaje: 3 });
    nativo._entregar({ canal: idb, indice: 0, mensaje: "sin manejador" });
    nativo._entregar({ canal: idb, fin: 0 });
    assert.deepEqual(vistos, [1]);
    assert.equal(nativo._canalesAbiertos(), 1);
    nativo._entregar({ canal: ida, fin: 1 });
    assert.equal(nativo._canalesAbiertos(), 0);
});

test("the resource address is the base, the scheme and the path encoded as a URI component", () => {
    const nativo = puente();
    assert.equal(nativo.direccion("qorv", "abc/img%2F1.png"), BASE + "qorv/abc%2Fimg%252F1.png");
    assert.equal(nativo.direccion("qorv", "a b/ñ!'()*~"), BASE + "qorv/a%20b%2F%C3%B1!'()*~");
});

test("the window's images come from its own scheme, without the token; media and downloads from the loopback base", () => {
    const ventana = puente({ postMessage: async () => "{}" });
    const navegador = puente();
    const filas = [
        [ventana.direccion("qorv", "abc/img%2F1.png"), "vasmir://app/qorv/abc%2Fimg%252F1.png"],
        [ventana.direccion("documento", "abc"), BASE + "documento/abc"],
        [ventana.direccionMedio("qorv", "abc/voz.wav"), BASE + "qorv/abc%2Fvoz.wav"],
        [navegador.direccion("qorv", "abc/img%2F1.png"), BASE + "qorv/abc%2Fimg%252F1.png"],
        [navegador.direccionMedio("qorv", "abc/voz.wav"), BASE + "qorv/abc%2Fvoz.wav"],
    ];
    for (const [dada, esperada] of filas) assert.equal(dada, esperada);
});

test("copies go to the window's clipboard through its handler; a browser has no native copy", async () => {
    const mensajes = [];
    const respuestas = ['{"ok":true}', '{"ok":false}', '{"error":"sin pantalla"}'];
    const ventana = puente({
        postMessage: async (m) => {
            mensajes.push(m);
            return respuestas.shift();
        },
    });
    assert.equal(await ventana.copiar("«a» (b, 2026)", "<blockquote>a</blockquote><p>(b, 2026)</p>"), true);
    assert.equal(await ventana.copiar("(b, 2026, p. 1)"), false);
    await assert.rejects(ventana.copiar("x"), (e) => e === "sin pantalla");
    assert.deepEqual(JSON.parse(JSON.stringify(mensajes)), [
        { portapapeles: "«a» (b, 2026)", html: "<blockquote>a</blockquote><p>(b, 2026)</p>" },
        { portapapeles: "(b, 2026, p. 1)" },
        { portapapeles: "x" },
    ]);
    assert.equal(puente().copiar, undefined);
});

test("events: a listener gets an unlisten function", async () => {
    const nativo = puente();
    const dejar = await nativo.escuchar("qorv://abrir", () => {});
    assert.equal(typeof dejar, "function");
    dejar();
});
