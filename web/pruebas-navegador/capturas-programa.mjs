// Screenshots of the program's main views for a person to look at: the library, the library search panel, the
// reader, the document sheet and settings, at 1320 and 400 pixels wide, in the light and the dark theme.
// A script, not a test (scripts/capturas runs it): it stops with an error when a view does not appear.
import fs from "node:fs";
import { captura, lanzar, programa, quieta } from "./comun.mjs";

// A screenshot once the page's finite animations (a panel sliding in, a fade) have ended.
async function fotografiar(pagina, nombre) {
    await quieta(pagina);
    await captura(pagina, nombre);
}

// Takes every screenshot of the running program `p` in Chromium.
async function fotografiarTodo(p, navegador) {
    // A library of more than twelve cards, among them the book the reader shows and one with search hits.
    const nombres = fs.readdirSync(process.env.VASMIR_FIXTURES).filter((n) => n.startsWith("biblioteca-"));
    const rutas = [...nombres, "lector.qorv", "buscar-libro.qorv"].map((n) => p.copia(n));
    let libro = null;
    for (const esquema of ["light", "dark"]) {
        for (const ancho of [1320, 400]) {
            const contexto = await navegador.newContext({ viewport: { width: ancho, height: 860 }, locale: "es-ES", colorScheme: esquema, reducedMotion: "reduce" });
            const pagina = await contexto.newPage();
            await pagina.goto(`${p.base}?pruebas`);
            await pagina.waitForFunction(() => window.__qorv);
            if (libro === null) {
                const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), rutas);
                for (const f of filas) if (!f.ok) throw new Error("no se importó: " + JSON.stringify(f));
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
}

const p = await programa();
const navegador = await lanzar();
try {
    await fotografiarTodo(p, navegador);
    console.log(`capturas en ${process.env.CAPTURAS}`);
} finally {
    await navegador.close();
    await p.cerrar();
}
