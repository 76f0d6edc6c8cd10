// Screenshots of the program's main views for a person to look at: the library, the library search panel, the
// reader, the document sheet and settings, at 1320 and 400 pixels wide, in the light and the dark theme.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { captura, entornoPrograma, quieta } from "./comun.mjs";

const e = entornoPrograma(before, after);

// A screenshot once the page's finite animations (a panel sliding in, a fade) have ended.
async function fotografiar(pagina, nombre) {
    await quieta(pagina);
    await captura(pagina, nombre);
}

test("the main views at two widths in both themes", async () => {
    const p = e.programa;
    // A library of more than twelve cards, among them the book the reader shows and one with search hits.
    const nombres = fs.readdirSync(process.env.VASMIR_FIXTURES).filter((n) => n.startsWith("biblioteca-"));
    const rutas = [...nombres, "lector.qorv", "buscar-libro.qorv"].map((n) => p.copia(n));
    let libro = null;
    for (const esquema of ["light", "dark"]) {
        for (const ancho of [1320, 400]) {
            const contexto = await e.navegador.newContext({ viewport: { width: ancho, height: 860 }, locale: "es-ES", colorScheme: esquema, reducedMotion: "reduce" });
            const pagina = await contexto.newPage();
            await pagina.goto(`${p.base}?pruebas`);
            await pagina.waitForFunction(() => window.__qorv);
            if (libro === null) {
                const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), rutas);
                for (const f of filas) assert.ok(f.ok, JSON.stringify(f));
                libro = filas.find((f) => f.nombre === "lector.qorv").entrada;
                await pagina.reload();
            }
            const nombre = (vista) => `${vista}-${esquema === "dark" ? "oscuro" : "claro"}-${ancho}`;

            await pagina.waitForSelector(".ficha-libro .miniatura");
            await fotografiar(pagina, nombre("biblioteca"));

            await pagina.fill("#q-biblioteca", "palabra");
            await pagina.press("#q-biblioteca", "Enter");
            await pagina.waitForSelector(".panel-buscar .resultado");
            await fotografiar(pagina, nombre("busqueda"));
            await pagina.click(".panel-buscar .panel-cabeza .icono");

            await pagina.evaluate((id) => (location.hash = `#/leer/${id}/5`), libro.id);
            await pagina.waitForSelector(".hoja[data-unidad] .pasaje");
            await fotografiar(pagina, nombre("lector"));

            await pagina.keyboard.press("f");
            await pagina.waitForSelector(".panel-documento .tabla");
            await fotografiar(pagina, nombre("ficha"));

            await pagina.evaluate(() => (location.hash = "#/ajustes"));
            await pagina.waitForSelector(".ajustes section");
            await fotografiar(pagina, nombre("ajustes"));
            await contexto.close();
        }
    }
});
