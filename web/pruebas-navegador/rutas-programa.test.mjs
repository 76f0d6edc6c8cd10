// Routes against the program in test mode: each view starts at its top or where it was left, whichever way it
// is reached (a control, the address, back and forward), with the focus it gives in sight and clear of the
// sticky bar; and a reading position stored by another page of the same program wins over this page's older one.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, lanzar, programa, quieta, retener } from "./comun.mjs";
import { entradaEnPrograma, hoja, posicionGuardada } from "./lector-comun.mjs";

const e = { programa: null, navegador: null, libro: null };
before(async () => {
    e.programa = await programa();
    e.navegador = await lanzar();
    // Enough cards for the library to scroll at every width; the book, imported first, is the last card.
    const nombres = ["lector.qorv", "sin-unidades.qorv", "biblioteca-arbol.qorv", "biblioteca-sin-fecha-1.qorv"];
    for (const n of ["atlas", "botanica", "cronica", "diario", "estrellas", "fabulas", "geografia", "escaneado"]) {
        nombres.push(`biblioteca-${n}.qorv`);
    }
    const contexto = await e.navegador.newContext();
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.programa.base}?pruebas`);
    await pagina.waitForFunction(() => window.__qorv);
    const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), nombres.map((n) => e.programa.copia(n)));
    for (const f of filas) assert.ok(f.ok, JSON.stringify(f));
    e.libro = filas[0].entrada;
    await contexto.close();
});
after(async () => {
    await e.navegador?.close();
    await e.programa?.cerrar();
});

// What the page does once a view is drawn (its offset set, the focus given): frames until one shows the page as
// the frame before it did, offset and focus alike.
async function asentar(pagina) {
    const instante = () =>
        pagina.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(`${Math.round(scrollY)} ${document.activeElement?.className}`))));
    let antes = await instante();
    for (let vez = 0; vez < 120; vez++) {
        const ahora = await instante();
        if (ahora === antes) return;
        antes = ahora;
    }
    throw new Error(`the page did not stand still within 120 frames (last: ${antes})`);
}

// Where the page stands: the scroll offset, the focused element (its class, else its tag, and its entry), and
// whether that element and the view's heading each have their top in sight below the sticky bar (null: no
// heading in the view).
const estado = (pagina) =>
    pagina.evaluate(() => {
        const borde = document.querySelector(".barra")?.getBoundingClientRect().bottom ?? 0;
        const enVista = (el) => {
            const r = el.getBoundingClientRect();
            return r.top >= borde - 0.5 && r.top < innerHeight;
        };
        const a = document.activeElement;
        const nombre = a && a !== document.body ? `${a.className || a.tagName.toLowerCase()}` : "body";
        const foco = a?.dataset?.entrada ? `${nombre} ${a.dataset.entrada}` : nombre;
        const titulo = document.querySelector("#contenido h1");
        return { y: Math.round(scrollY), foco, focoVisto: foco !== "body" && enVista(a), titulo: titulo ? enVista(titulo) : null };
    });

// The page scrolled to `hacia` ("fondo": its end; "medio": half-way), resolving to the offset reached.
const desplazar = (pagina, hacia) =>
    pagina.evaluate(
        (h) =>
            new Promise((r) => {
                const max = document.documentElement.scrollHeight - innerHeight;
                scrollTo(0, h === "fondo" ? max : Math.round(max / 2));
                requestAnimationFrame(() => requestAnimationFrame(() => r(Math.round(scrollY))));
            }),
        hacia,
    );

// The reader shown and its document drawn, and the focus moved into it.
async function lectorListo(pagina) {
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/") && document.querySelector(".lector #contenido"));
    await pagina.waitForFunction(() => document.activeElement?.closest(".lector")).catch(async (error) => {
        const foco = await pagina.evaluate(() => document.activeElement?.className || document.activeElement?.tagName);
        throw new Error(`the focus did not move into the reader (it stays on ${foco}): ${error.message.split("\n")[0]}`);
    });
}

// At 380 pixels, screenshots of the window as it stands (not the whole page: what the bar covers shows), in the
// light theme and in the dark one.
async function capturas(pagina, ancho, nombre) {
    if (ancho !== 380 || !process.env.CAPTURAS) return;
    for (const tema of ["light", "dark"]) {
        await pagina.emulateMedia({ colorScheme: tema });
        await quieta(pagina);
        await captura(pagina, `rutas-${nombre}-380${tema === "dark" ? "-oscuro" : ""}`, { ventana: true });
    }
    await pagina.emulateMedia({ colorScheme: "light" });
}

test("each view starts at its top or where it was left, with the focus in sight below the bar", async () => {
    const fallos = [];
    for (const ancho of [380, 860, 1320]) {
        {
            const contexto = await e.navegador.newContext({ viewport: { width: ancho, height: 860 }, locale: "es-ES" });
            const pagina = await contexto.newPage();
            await pagina.goto(`${e.programa.base}?pruebas#/`);
            await pagina.waitForSelector(".ficha-libro");
            await quieta(pagina);
            const vistos = [];
            // A row: the step, the offset against the one expected (the top unless given; null: wherever the
            // focus is brought into sight), the focus, whether it is in sight, and whether the view's heading is
            // (asked only where the view starts at its top).
            const apuntar = async (paso, y = 0) => {
                await asentar(pagina);
                const s = await estado(pagina);
                vistos.push([paso, y === null || Math.abs(s.y - y) <= 1 ? "en su sitio" : `y ${s.y}, no ${y}`, s.foco, s.focoVisto, y === 0 ? s.titulo : "-"]);
            };
            const ajustes = async () => {
                await pagina.locator(".barra").getByRole("button", { name: "Ajustes" }).click();
                await pagina.waitForSelector(".ajustes h1");
            };
            const volver = async () => {
                await pagina.getByRole("button", { name: "Volver a la biblioteca" }).click();
                await pagina.waitForSelector(".ficha-libro");
            };

            // The settings from the library at its top, then from the library scrolled to its end.
            await ajustes();
            await apuntar("ajustes desde arriba");
            await volver();
            await apuntar("biblioteca desde ajustes");
            const fondo = await desplazar(pagina, "fondo");
            assert.ok(fondo > 100, `${ancho}: la biblioteca no se desplaza (${fondo})`);
            await ajustes();
            await apuntar("ajustes desde el fondo");
            await capturas(pagina, ancho, "ajustes");

            // The settings scrolled, then the library by the address.
            await desplazar(pagina, "fondo");
            await pagina.evaluate(() => (location.hash = "#/"));
            await pagina.waitForSelector(".ficha-libro");
            await apuntar("biblioteca por la dirección");

            // A card opened half-way down; the library back by the address, then by back and forward.
            await desplazar(pagina, "medio");
            const ficha = await pagina.evaluate(() => {
                const borde = document.querySelector(".barra").getBoundingClientRect().bottom;
                const f = [...document.querySelectorAll(".ficha-libro")].find((x) => {
                    const r = x.getBoundingClientRect();
                    return r.top >= borde && r.bottom <= innerHeight;
                });
                return f.dataset.entrada;
            });
            // Opened from the keyboard: a pointer's click may scroll the page first to reach the card.
            await pagina.evaluate((id) => document.querySelector(`.ficha-libro[data-entrada="${id}"]`).focus({ preventScroll: true }), ficha);
            await pagina.keyboard.press("Enter");
            await lectorListo(pagina);
            await apuntar("lector desde la mitad");
            // Back in the library, read again: the card just read may have moved up among the recently
            // opened, so the page goes wherever brings its card, with the focus, into sight.
            await pagina.evaluate(() => (location.hash = "#/"));
            await pagina.waitForSelector(".ficha-libro");
            await apuntar("biblioteca por la dirección desde el lector", null);
            await capturas(pagina, ancho, "biblioteca-vuelta");
            await pagina.goBack();
            await lectorListo(pagina);
            await apuntar("lector por atrás");
            await pagina.goForward();
            await pagina.waitForSelector(".ficha-libro");
            await apuntar("biblioteca por adelante", null);
            await contexto.close();

            const esperado = [
                ["ajustes desde arriba", "en su sitio", "ajustes", true, true],
                ["biblioteca desde ajustes", "en su sitio", "h1", true, true],
                ["ajustes desde el fondo", "en su sitio", "ajustes", true, true],
                ["biblioteca por la dirección", "en su sitio", "h1", true, true],
                ["lector desde la mitad", "en su sitio", "capa-texto", true, null],
                ["biblioteca por la dirección desde el lector", "en su sitio", `ficha-libro ${ficha}`, true, "-"],
                ["lector por atrás", "en su sitio", "capa-texto", true, null],
                ["biblioteca por adelante", "en su sitio", `ficha-libro ${ficha}`, true, "-"],
            ];
            vistos.forEach((v, i) => {
                if (JSON.stringify(v) !== JSON.stringify(esperado[i])) fallos.push([ancho, ...v]);
            });
        }
    }
    assert.deepEqual(fallos, [], fallos.map((f) => JSON.stringify(f)).join("\n"));
});

// The units a page asks the program to store for the book, in order.
function guardadas(pagina) {
    const lista = [];
    pagina.on("request", (r) => {
        if (r.url().endsWith("/ipc/recordar_posicion")) lista.push(JSON.parse(r.postData()).ord);
    });
    return lista;
}
const enBiblioteca = async (pagina) => (await entradaEnPrograma(pagina, e.libro.id)).ultimaUnidad;

test("a position another page stored later wins over this page's own; this page's store still on its way wins over an older answer", async () => {
    const contexto = await e.navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    const [a, b] = [await contexto.newPage(), await contexto.newPage()];
    const deA = guardadas(a);
    const libro = `${e.programa.base}?pruebas#/leer/${e.libro.id}`;
    const tarjeta = a.locator(`.ficha-libro[data-entrada="${e.libro.id}"] h3`);
    // Refreshes A's library the way a person does (a new collection), then shows the whole library again.
    const refrescar = async (nombre) => {
        await a.getByRole("button", { name: "Nueva colección" }).click();
        await a.locator("#nombre-col").fill(nombre);
        await a.keyboard.press("Enter");
        await a.locator(".estante-cabeza h1 em", { hasText: nombre }).waitFor();
        await a.getByRole("button", { name: /Toda la biblioteca/ }).click();
        await tarjeta.waitFor();
    };

    // A reads unit 2 and goes back to its library once the program holds 2; B then reads on to unit 5.
    await a.goto(`${libro}/2`);
    await hoja(a, 2);
    await posicionGuardada(a, e.libro.id, 2);
    await a.getByRole("button", { name: "Volver a la biblioteca" }).click();
    await b.goto(`${libro}/5`);
    await hoja(b, 5);
    await posicionGuardada(b, e.libro.id, 5);
    await b.close();

    // A's library refreshed: the card reopens the book at 5, and A stores nothing older.
    await refrescar("Lecturas");
    // The reader stores the unit it shows (the program holds 5 already: what A sends is what is looked at).
    const antes = deA.length;
    const siguiente = a.waitForRequest((r) => r.url().endsWith("/ipc/recordar_posicion"));
    await tarjeta.click();
    await a.waitForSelector(".hoja");
    await siguiente;
    const vistos = { hash: await a.evaluate(() => location.hash.split("/").at(-1)), guardadas: deA.slice(antes), biblioteca: await enBiblioteca(a) };

    // A turns to unit 3; its store is held while A's library is refreshed from what the program still holds (5):
    // the card keeps A's 3, the newer position, which is then stored.
    const retenida = await retener(a, e.programa, "recordar_posicion");
    const campo = a.getByLabel("Ir a la página impresa");
    await campo.fill("#3");
    await campo.press("Enter");
    await hoja(a, 3);
    for (let i = 0; i < 400 && retenida.llamadas === 0; i++) await new Promise((r) => setTimeout(r, 25));
    assert.ok(retenida.llamadas > 0, "A's store of unit 3 did not reach the program within 10 s");
    await a.getByRole("button", { name: "Volver a la biblioteca" }).click();
    await refrescar("Pendientes");
    retenida.soltar();
    await posicionGuardada(a, e.libro.id, 3);
    await tarjeta.click();
    await a.waitForSelector(".hoja");
    vistos.retenida = { hash: await a.evaluate(() => location.hash.split("/").at(-1)), biblioteca: await enBiblioteca(a) };
    await contexto.close();

    assert.deepEqual(vistos, { hash: "5", guardadas: [5], biblioteca: 5, retenida: { hash: "3", biblioteca: 3 } });
});
