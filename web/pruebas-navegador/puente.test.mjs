// The bridge against the program itself under `--servir`: the start and its measurement, imports by path and by
// bytes with their progress, a page image through its resource address, and the search benchmark of the first
// opening.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, entornoPrograma, fixtures } from "./comun.mjs";

const e = entornoPrograma(before, after, { medir: true, entorno: { QORV_MEDIR_CONSULTAS: "río||cuaderno" } });

// Waits until `condicion()` holds, polling the files the program writes.
async function hasta(condicion, que) {
    for (let i = 0; i < 200; i++) {
        if (condicion()) return;
        await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`no llegó: ${que}: ${JSON.stringify(e.programa.medidas())}`);
}

test("start, imports by path and by bytes, a page image and the first opening's benchmark", async () => {
    const p = e.programa;
    const { contexto, pagina } = await abrirPrograma(e.navegador, p);
    const ordenes = [];
    pagina.on("request", (r) => {
        const m = /\/ipc\/([a-z_]+)$/.exec(new URL(r.url()).pathname);
        if (m && m[1] !== "medida") ordenes.push([m[1], r.postDataBuffer()]);
    });

    // The start: the empty library's welcome screen, and the interface measurement.
    await pagina.waitForSelector(".bienvenida");
    await hasta(() => p.medidas().some((m) => m.medida === "webview_hasta_interfaz"), "webview_hasta_interfaz");
    const interfaz = p.medidas().filter((m) => m.medida === "webview_hasta_interfaz");
    assert.equal(interfaz.length, 1);
    assert.equal(interfaz[0].plataforma, "linux");
    assert.ok(interfaz[0].ms > 0);

    // Two paths and one file: `importar` with both paths, its progress in order, then one `importar_bytes` after
    // the progress of the file (two of three items done).
    const rutas = [p.copia("libro.qorv"), p.copia("biblioteca-arbol.qorv")];
    const bytesSonda = fs.readFileSync(path.join(process.env.VASMIR_FIXTURES, "sonda.qorv"));
    const { filas, progreso } = await pagina.evaluate(
        async ([rutas, bytes]) => {
            const progreso = [];
            const fichero = new File([new Uint8Array(bytes)], "sonda.qorv");
            const filas = await window.__qorv.importar([rutas[0], fichero, rutas[1]], (m) => progreso.push(m));
            return { filas, progreso };
        },
        [rutas, [...bytesSonda]],
    );
    assert.deepEqual(
        filas.map((f) => [f.nombre, f.ok]),
        [["libro.qorv", true], ["biblioteca-arbol.qorv", true], ["sonda.qorv", true]],
    );
    assert.deepEqual(
        progreso.map((m) => [m.fase, m.hecho, m.total, m.detalle]),
        [["importar", 0, 2, "libro.qorv"], ["importar", 1, 2, "biblioteca-arbol.qorv"], ["importar", 2, 3, "sonda.qorv"]],
    );
    const importes = ordenes.filter(([o]) => o.startsWith("importar"));
    assert.deepEqual(importes.map(([o]) => o), ["importar", "importar_bytes"]);
    assert.deepEqual(JSON.parse(importes[0][1].toString()).rutas, rutas);
    const enviado = JSON.parse(importes[1][1].toString());
    assert.equal(enviado.nombre, "sonda.qorv");
    assert.deepEqual(Buffer.from(enviado.datos), bytesSonda);
    const libro = filas[0].entrada;
    assert.equal(libro.id, fixtures()["libro.qorv"].sha256);

    // The first opening runs each benchmark query over the document, then over the library; while the program
    // has no search command, the first failing search ends the run and nothing is written.
    assert.equal(p.medidas().filter((m) => m.medida.startsWith("buscar_")).length, 0);
    const busquedas = () => p.medidas().filter((m) => m.medida.startsWith("buscar_") && m.medida.endsWith("_ida_y_vuelta"));
    const conBusqueda = await pagina.evaluate(
        (id) => window.__qorv.llamar("buscar", { p: { ambito: id, consulta: "río", modo: "lexica", limite: 1, lengua: "es" } }).then(
            () => true,
            (error) => (String(error) === "Orden aún no disponible." ? false : String(error)),
        ),
        libro.id,
    );
    await pagina.evaluate((id) => window.__qorv.abrir(id), libro.id);
    if (conBusqueda === true) {
        await hasta(() => busquedas().length === 4, "las cuatro búsquedas");
        assert.deepEqual(
            // Each line is sent on its own, so lines may land in either order.
            busquedas()
                .map((m) => [m.medida, m.detalle.replace(/ · \d+$/, "")])
                .sort((a, b) => (a.join("|") < b.join("|") ? -1 : 1)),
            [
                ["buscar_biblioteca_ida_y_vuelta", "cuaderno"],
                ["buscar_biblioteca_ida_y_vuelta", "río"],
                ["buscar_documento_ida_y_vuelta", "cuaderno"],
                ["buscar_documento_ida_y_vuelta", "río"],
            ],
        );
        for (const m of busquedas()) assert.match(m.detalle, / · [1-9]\d*$/, "each query finds the book");
    } else {
        assert.equal(conBusqueda, false, `buscar: ${conBusqueda}`);
        await pagina.evaluate(() => window.__qorv.biblioteca());
        assert.equal(busquedas().length, 0);
    }
    const escritas = busquedas().length;

    // A page image of the open document: whole, and a range of ten bytes.
    const imagen = await pagina.evaluate(async (id) => {
        const direccion = await window.__qorv.recurso(id, "blob:pagina-0001.png");
        const entera = await fetch(direccion);
        const bytes = new Uint8Array(await entera.arrayBuffer());
        const parte = await fetch(direccion, { headers: { Range: "bytes=0-9" } });
        return {
            estado: entera.status,
            tipo: entera.headers.get("content-type"),
            firma: [...bytes.slice(0, 8)],
            estadoParte: parte.status,
            parte: [...new Uint8Array(await parte.arrayBuffer())],
        };
    }, libro.id);
    assert.equal(imagen.estado, 200);
    assert.equal(imagen.tipo, "image/png");
    assert.deepEqual(imagen.firma, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(imagen.estadoParte, 206);
    assert.deepEqual(imagen.parte.slice(0, 8), imagen.firma);
    assert.equal(imagen.parte.length, 10);

    // A second opening runs no benchmark.
    await pagina.evaluate((id) => window.__qorv.abrir(id), libro.id);
    await pagina.evaluate(() => window.__qorv.biblioteca());
    assert.equal(busquedas().length, escritas);
    assert.deepEqual(await pagina.evaluate(() => window.__qorv.consultas), []);

    await pagina.reload();
    await pagina.waitForSelector(".ficha-libro");
    assert.equal(await pagina.locator(".ficha-libro").count(), 3);
    await captura(pagina, "puente-biblioteca");
    await contexto.close();
});
