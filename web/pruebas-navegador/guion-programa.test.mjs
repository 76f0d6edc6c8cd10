// The demonstration player against the program: a script named by QORV_GUION plays open, a refused open,
// a lexical search and a re-vectorisation with the test engine, each step written to the measurement log
// in order, then the end; a script of a wait and an unknown step writes only the end.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirPrograma, entornoPrograma } from "./comun.mjs";

const guion = path.join(fs.mkdtempSync(path.join(process.env.TMPDIR || "/tmp", "vasmir-guion-")), "guion.json");
fs.writeFileSync(guion, "[]");
after(() => fs.rmSync(path.dirname(guion), { recursive: true, force: true }));
const e = entornoPrograma(before, after, { medir: true, entorno: { QORV_GUION: guion } });

// The player's lines of the measurement log, once "guion:fin" is there.
async function lineasDelGuion() {
    for (let i = 0; i < 600; i++) {
        const l = e.programa.medidas().filter((m) => m.medida.startsWith("guion:"));
        if (l.some((m) => m.medida === "guion:fin")) return l;
        await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail("the script never ended");
}

// Writes a script, restarts the program on it with a fresh log and plays it in a new page.
async function jugar(pasos) {
    fs.writeFileSync(guion, JSON.stringify(pasos));
    await e.programa.reiniciar();
    fs.rmSync(path.join(e.programa.datos, "medidas.jsonl"), { force: true });
    const { contexto, pagina } = await abrirPrograma(e.navegador, e.programa);
    const lineas = await lineasDelGuion();
    await contexto.close();
    return lineas;
}

test("a script plays open, a refused open, search and re-vectorisation, then ends", async () => {
    const libro = e.programa.copia("libro.qorv");
    const falta = path.join(e.programa.tmp, "copias", "no-existe.qorv");
    const lineas = await jugar([
        { abrir: libro },
        { abrir: falta },
        { buscar: { modo: "lexica", consulta: "río" } },
        { revectorizar: { motor: "prueba", dims: 256 } },
    ]);
    assert.deepEqual(
        lineas.map((m) => m.medida),
        ["guion:abrir", "guion:error", "guion:buscar", "guion:revectorizar", "guion:fin"],
        JSON.stringify(lineas),
    );
    assert.equal(lineas[0].detalle, "Cuaderno del río · 3 unidades");
    assert.ok(lineas[1].detalle.startsWith(JSON.stringify({ abrir: falta }) + ": "), lineas[1].detalle);
    assert.match(lineas[2].detalle, /^lexica «río»: 3 resultados/);
    assert.equal(lineas[3].detalle, "prueba @256");
});

test("a wait and an unknown step write only the end", async () => {
    const lineas = await jugar([{ esperar: 1000 }, { otra: 1 }]);
    assert.deepEqual(
        lineas.map((m) => [m.medida, m.detalle ?? ""]),
        [["guion:fin", ""]],
    );
});
