// The demonstration player against the program: a script named by QORV_GUION plays open, a refused open,
// a lexical search, a re-vectorisation and a question with the test engine, each step written to the
// measurement log in order, then the end; a wait and an unknown step write only the end; with the English
// interface a search step fails while the search panel is closed and works once it is open; a download step
// against a routed download.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirPrograma, entornoPrograma, esperarEnCarpeta } from "./comun.mjs";

const guion = path.join(fs.mkdtempSync(path.join(process.env.TMPDIR || "/tmp", "vasmir-guion-")), "guion.json");
fs.writeFileSync(guion, "[]");
after(() => fs.rmSync(path.dirname(guion), { recursive: true, force: true }));
const e = entornoPrograma(before, after, { medir: true, entorno: { QORV_GUION: guion } });

// The player's lines of the measurement log so far.
const delGuion = () => e.programa.medidas().filter((m) => m.medida.startsWith("guion:"));

// Waits until the log's player lines satisfy `condicion`, looking again at each change in the data folder;
// resolves to them.
function esperarLineas(condicion, que) {
    return esperarEnCarpeta(
        e.programa.datos,
        () => {
            const l = delGuion();
            return condicion(l) && l;
        },
        () => `${que}; lines ${JSON.stringify(delGuion())}`,
    );
}

// Writes a script, restarts the program on it with a fresh log and plays it in a new page; `mientras`
// (page) runs while it plays, after `preparar` (page) ran before the page loads. Resolves to the lines.
async function jugar(pasos, { opciones = {}, preparar = async () => {}, mientras = async () => {} } = {}) {
    fs.writeFileSync(guion, JSON.stringify(pasos));
    await e.programa.reiniciar();
    fs.rmSync(path.join(e.programa.datos, "medidas.jsonl"), { force: true });
    const contexto = await e.navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES", ...opciones });
    const pagina = await contexto.newPage();
    await preparar(pagina);
    await pagina.goto(`${e.programa.base}?pruebas`);
    await mientras(pagina);
    const lineas = await esperarLineas((l) => l.some((m) => m.medida === "guion:fin"), "guion:fin");
    await contexto.close();
    return lineas;
}

// The demonstration script shared with the desktop check, with its two paths filled in.
function demostracion(libro, falta) {
    const texto = fs.readFileSync(path.join(import.meta.dirname, "..", "pruebas-ventana", "guion-demostracion.json"), "utf8");
    return JSON.parse(texto, (_k, v) => (v === "{libro}" ? libro : v === "{falta}" ? falta : v));
}

test("a script plays open, a refused open, search, re-vectorisation and a question, then ends", async () => {
    const libro = e.programa.copia("libro.qorv");
    const falta = path.join(e.programa.tmp, "copias", "no-existe.qorv");
    const lineas = await jugar(demostracion(libro, falta));
    assert.deepEqual(
        lineas.map((m) => m.medida),
        ["guion:abrir", "guion:error", "guion:buscar", "guion:revectorizar", "guion:preguntar", "guion:fin"],
        JSON.stringify(lineas),
    );
    assert.equal(lineas[0].detalle, "Cuaderno del río · 3 unidades");
    assert.ok(lineas[1].detalle.startsWith(JSON.stringify({ abrir: falta }) + ": "), lineas[1].detalle);
    // The first hit's citation, then how it was found: its via badges' texts.
    assert.match(lineas[2].detalle, /^lexica «río»: 3 resultados en \d+ ms · \(Cuaderno del río, [^)]+\) Léxica$/, lineas[2].detalle);
    assert.equal(lineas[3].detalle, "prueba @256");
    // A claim: its paragraph, its quotation, its citation and its support.
    assert.match(lineas[4].detalle, /^«¿De qué habla la página 2\?» → .+ «.+» \(Cuaderno del río, s\. f\., p\. \d\) .+ · bruto: /, lineas[4].detalle);
    assert.deepEqual([lineas[5].ms, lineas[5].detalle ?? ""], [0, ""]);
});

test("a wait and an unknown step write only the end", async () => {
    const lineas = await jugar([{ esperar: 1000 }, { otra: 1 }]);
    assert.deepEqual(
        lineas.map((m) => [m.medida, m.detalle ?? ""]),
        [["guion:fin", ""]],
    );
});

test("in English a search step needs the panel open; a download step against a routed download", async () => {
    const libro = e.programa.copia("libro.qorv");
    const buscar = { buscar: { modo: "lexica", consulta: "río" } };
    // The pause between the two searches leaves a loaded machine time to see the first one's error and open the
    // panel before the second.
    const lineas = await jugar([{ abrir: libro }, buscar, { esperar: 10000 }, buscar, { descargar: "modelo-de-prueba" }], {
        opciones: { locale: "en-US" },
        // The download answers at once: one progress record on its channel, then the end.
        preparar: (pagina) =>
            pagina.route(`${e.programa.base}ipc/descargar_modelo`, (ruta) => {
                const canal = Number(String(JSON.parse(ruta.request().postData()).canal).split(":")[1]);
                const lineas = [{ canal, indice: 0, mensaje: { hecho: 5, total: 10 } }, { canal, fin: 1 }, { ok: null }];
                return ruta.fulfill({ status: 200, contentType: "application/x-ndjson", body: lineas.map((l) => JSON.stringify(l) + "\n").join("") });
            }),
        // Once the first search step has failed, the search panel is opened the way a user would.
        mientras: async (pagina) => {
            await esperarLineas((l) => l.some((m) => m.medida === "guion:error"), "the first search's error");
            await pagina.getByRole("button", { name: "Search", exact: true }).click();
            await pagina.waitForSelector("#q");
        },
    });
    assert.deepEqual(
        lineas.map((m) => m.medida),
        ["guion:abrir", "guion:error", "guion:buscar", "guion:descargando", "guion:descargar", "guion:fin"],
        JSON.stringify(lineas),
    );
    assert.ok(lineas[1].detalle.startsWith(JSON.stringify(buscar) + ": "), lineas[1].detalle);
    assert.match(lineas[2].detalle, /^lexica «río»: 3 results in \d+ ms · \(Cuaderno del río, [^)]+\) Lexical$/, lineas[2].detalle);
    // More than 5 s after the page's time origin, the first progress record is reported.
    assert.deepEqual([lineas[3].ms, lineas[3].detalle], [5, "modelo-de-prueba 5/10"]);
    assert.equal(lineas[4].detalle, "modelo-de-prueba");
});
