// A library that start-up could not read whole, seen from the page of the program under `--servir`: torn and
// missing, at 380 and 1320 px, light and dark, in Spanish and in English, the message says what happened, where
// the files that stand for it are and the ways back; taking the way back keeps what was imported meanwhile, and
// once the library is whole the message is gone. A torn interim file beside a whole library and a torn
// collections file are told the same way, each as what it is; the collections' message is short, can be acted on
// at every width, and once acted on stays gone.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { captura, entornoPrograma, esperarSoltar, quieta } from "./comun.mjs";

const e = entornoPrograma(before, after);

const TITULOS = {
    rota: { es: "La biblioteca no se pudo leer entera", en: "The library could not be read whole" },
    falta: { es: "Falta la biblioteca", en: "The library is missing" },
    interina: {
        es: "Un fichero auxiliar de la biblioteca no se pudo leer entero",
        en: "An auxiliary library file could not be read whole",
    },
    colecciones: { es: "Las colecciones no se pudieron leer enteras", en: "The collections could not be read whole" },
};

// What the library's own message asks when the library itself is not whole: a good copy put in its place.
const REPONER_BIBLIOTECA = { es: /copia buena de la biblioteca/, en: /good copy of the library/ };

// The program's page in a fresh context of the given width, scheme and language; resolves once the library
// (its welcome screen or its shelf) is drawn.
async function ver({ ancho = 1320, esquema = "light", lengua = "es" } = {}) {
    const contexto = await e.navegador.newContext({
        viewport: { width: ancho, height: 900 },
        locale: lengua === "en" ? "en-GB" : "es-ES",
        colorScheme: esquema,
        reducedMotion: "reduce",
    });
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.programa.base}?pruebas`);
    await pagina.waitForSelector(".bienvenida, .estante-cabeza");
    return { contexto, pagina };
}

// Every width and scheme of the page in turn, without loading it again: `mirar` runs once the page is drawn at
// that width with that scheme (the page's own dark class on or off), its animations ended.
async function enCadaVista(pagina, mirar) {
    for (const ancho of [380, 1320]) {
        for (const esquema of ["light", "dark"]) {
            await pagina.setViewportSize({ width: ancho, height: 900 });
            await pagina.emulateMedia({ colorScheme: esquema });
            await pagina.waitForFunction(
                ([w, oscuro]) => innerWidth === w && document.documentElement.classList.contains("oscuro") === oscuro,
                [ancho, esquema === "dark"],
                { polling: 10 },
            );
            await quieta(pagina);
            await mirar(ancho, esquema);
        }
    }
}

// The names of the data folder that begin with `prefijo`.
const conPrefijo = (prefijo) => fs.readdirSync(e.programa.datos).filter((n) => n.startsWith(prefijo));

// The message in every width, scheme and language: its title, the file that stands for the library (full path,
// there on disk), the library's own path in the way back, and the page no wider than the window.
async function mensajeEnTodas(motivo) {
    const p = e.programa;
    const biblioteca = path.join(p.datos, "biblioteca.json");
    const fichero = path.join(p.datos, conPrefijo(motivo === "rota" ? "biblioteca.json.roto-" : "biblioteca.json.falta-")[0]);
    // One load per language (the system's, as the person's machine gives it), the English one opening dark;
    // widths and schemes change in place.
    for (const lengua of ["es", "en"]) {
        const { contexto, pagina } = await ver({ lengua, esquema: lengua === "en" ? "dark" : "light" });
        const aviso = pagina.locator(".aviso-biblioteca");
        await aviso.waitFor();
        await enCadaVista(pagina, async (ancho, esquema) => {
            assert.equal(await aviso.locator("h2").textContent(), TITULOS[motivo][lengua]);
            assert.deepEqual(await aviso.locator(".rutas code").allTextContents(), [fichero]);
            assert.equal(await aviso.locator("ol li").first().locator("code").textContent(), biblioteca);
            const reimportar = await aviso.locator("ol li").nth(1).textContent();
            assert.match(reimportar, lengua === "en" ? /with its notes/ : /con sus notas/);
            assert.ok(await pagina.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `${ancho} px`);
            if (esquema === "dark") assert.match(await pagina.getAttribute("html", "class"), /oscuro/);
            await captura(pagina, `biblioteca-${motivo}-${ancho}-${esquema === "dark" ? "oscuro" : "claro"}-${lengua}`);
        });
        await contexto.close();
    }
}

// Whether Tab, pressed from the top of the page, reaches `control` (within as many presses as the page has
// controls).
async function alcanzadoConTab(pagina, control) {
    await pagina.evaluate(() => {
        document.activeElement?.blur();
        window.scrollTo(0, 0);
    });
    const controles = await pagina.locator("a[href], button, input, select, textarea, summary, [tabindex]").count();
    for (let i = 0; i < controles; i++) {
        await pagina.keyboard.press("Tab");
        if (await control.evaluate((n) => n === document.activeElement)) return true;
    }
    return false;
}

// The button of the collections message that starts them afresh.
const EMPEZAR = { es: "Empezar colecciones nuevas", en: "Start new collections" };

// The titles of the library's cards, sorted.
const fichas = async (pagina) => (await pagina.locator(".ficha-libro h3").allTextContents()).sort();

test("a torn and a missing library are told on the page until it is whole; what was imported meanwhile stays", async () => {
    const p = e.programa;
    const biblioteca = path.join(p.datos, "biblioteca.json");

    // A library of one document kept in place: no message.
    let { contexto, pagina } = await ver();
    await p.dialogos({ abrir: [[p.copia("libro.qorv")]] });
    await pagina.click(".barra .boton.tinta");
    // A lone import opens its document; the library comes back at a fresh load.
    await pagina.waitForSelector(".ficha-libro", { state: "attached" });
    await contexto.close();
    ({ contexto, pagina } = await ver());
    await pagina.waitForSelector(".ficha-libro");
    assert.equal(await pagina.locator(".aviso-biblioteca").count(), 0);
    const uno = await fichas(pagina);
    await contexto.close();
    const buena = fs.readFileSync(biblioteca, "utf8");

    // Torn: the message on the welcome screen of the empty library.
    await p.detener();
    fs.writeFileSync(biblioteca, buena.slice(0, buena.length / 2));
    await p.reiniciar();
    await mensajeEnTodas("rota");

    // A document imported meanwhile (dropped, so copied into the data folder): the message stays over the shelf.
    ({ contexto, pagina } = await ver());
    await esperarSoltar(pagina);
    const bytes = [...fs.readFileSync(path.join(process.env.VASMIR_FIXTURES, "biblioteca-atlas.qorv"))];
    await pagina.evaluate((b) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(b)], "atlas.qorv"));
        window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, bytes);
    await pagina.waitForSelector(".ficha-libro", { state: "attached" });
    await contexto.close();
    ({ contexto, pagina } = await ver({ ancho: 380 }));
    await pagina.waitForSelector(".ficha-libro");
    const meanwhile = await fichas(pagina);
    assert.equal(meanwhile.length, 1);
    assert.equal(await pagina.locator(".estante-cabeza").count(), 1);
    assert.equal(await pagina.locator(".aviso-biblioteca h2").textContent(), TITULOS.rota.es);
    assert.ok(await pagina.evaluate(() => document.documentElement.scrollWidth <= innerWidth), "380 px");
    await captura(pagina, "biblioteca-rota-con-fichas-380");
    await contexto.close();

    // The way back the message gives: the good copy put back, the set-aside file deleted. The library is whole,
    // the message gone, and the document imported meanwhile is still in it, nothing moved aside.
    await p.detener();
    fs.writeFileSync(biblioteca, buena);
    for (const n of conPrefijo("biblioteca.json.roto-")) fs.rmSync(path.join(p.datos, n));
    await p.reiniciar();
    ({ contexto, pagina } = await ver());
    await pagina.waitForSelector(".ficha-libro");
    assert.deepEqual(await fichas(pagina), [...meanwhile, ...uno].sort());
    assert.equal(await pagina.locator(".aviso-biblioteca").count(), 0);
    assert.equal(fs.existsSync(path.join(p.datos, "recuperados")), false);
    await contexto.close();

    // Missing while the data folder holds the copy it named.
    const entera = fs.readFileSync(biblioteca, "utf8");
    await p.detener();
    fs.rmSync(biblioteca);
    await p.reiniciar();
    await mensajeEnTodas("falta");

    // Put back, its note deleted: whole again, and nothing lost.
    await p.detener();
    fs.writeFileSync(biblioteca, entera);
    for (const n of conPrefijo("biblioteca.json.falta-")) fs.rmSync(path.join(p.datos, n));
    await p.reiniciar();
    ({ contexto, pagina } = await ver({ ancho: 380 }));
    await pagina.waitForSelector(".ficha-libro");
    assert.deepEqual(await fichas(pagina), [...meanwhile, ...uno].sort());
    assert.equal(await pagina.locator(".aviso-biblioteca").count(), 0);
    await captura(pagina, "biblioteca-entera-380-es");
    await contexto.close();
});

// The message of `clase` ("interina" or "colecciones") in every width, scheme and language: its title, the set-aside
// file (full path, there on disk), what to do, and the page no wider than the window. The interim file's asks
// nothing of the library, which is whole: no good copy to put back, no library path to put it at.
async function otroMensajeEnTodas(clase, prefijo) {
    const p = e.programa;
    const apartados = conPrefijo(prefijo);
    assert.equal(apartados.length, 1, prefijo);
    const fichero = path.join(p.datos, apartados[0]);
    // One load per language (the system's, as the person's machine gives it), the English one opening dark;
    // widths and schemes change in place.
    for (const lengua of ["es", "en"]) {
        const { contexto, pagina } = await ver({ lengua, esquema: lengua === "en" ? "dark" : "light" });
        await pagina.waitForSelector(".ficha-libro");
        const aviso = pagina.locator(`.aviso-biblioteca[data-aviso="${clase}"]`);
        await aviso.waitFor();
        await enCadaVista(pagina, async (ancho, esquema) => {
            let alto = null;
            let empezar = null;
            assert.equal(await pagina.locator(".aviso-biblioteca").count(), 1);
            assert.equal(await aviso.locator("h2").textContent(), TITULOS[clase][lengua]);
            assert.deepEqual(await aviso.locator(".rutas code").allTextContents(), [fichero]);
            const texto = await aviso.textContent();
            assert.ok(texto.includes(fichero.split("/").pop()));
            if (clase === "interina") {
                assert.doesNotMatch(texto, REPONER_BIBLIOTECA[lengua]);
                assert.equal(await aviso.locator("ol code").count(), 0);
                assert.match(texto, lengua === "en" ? /import it again/ : /impórtalo de nuevo/);
            } else {
                // Short, with what the person can do right there: the collections started afresh, reached by the
                // keyboard at any width; the way back with a good copy folded away, naming the file's own path.
                assert.equal(await aviso.locator("details code").textContent(), path.join(p.datos, "colecciones.json"));
                assert.equal(await aviso.locator("details").getAttribute("open"), null);
                empezar = aviso.getByRole("button", { name: EMPEZAR[lengua] });
                assert.ok(await empezar.isVisible(), `${ancho} px`);
                alto = (await aviso.boundingBox()).height;
            }
            assert.ok(await pagina.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `${ancho} px`);
            if (esquema === "dark") assert.match(await pagina.getAttribute("html", "class"), /oscuro/);
            await captura(pagina, `${clase}-rota-${ancho}-${esquema === "dark" ? "oscuro" : "claro"}-${lengua}`);
            // Seen first in the screenshot (at rest, before the keyboard moves the page): the collections message
            // is small at every width, and its action is reached with Tab.
            if (empezar !== null) {
                assert.ok(alto <= (ancho === 380 ? 320 : 220), `${ancho} px: ${alto} px tall`);
                assert.ok(await alcanzadoConTab(pagina, empezar), `${ancho} px: not reached with Tab`);
                await pagina.evaluate(() => {
                    document.activeElement?.blur();
                    window.scrollTo(0, 0);
                });
            }
        });
        await contexto.close();
    }
}

test("a torn interim file beside a whole library and a torn collections file are told as what they are", async () => {
    const p = e.programa;
    const biblioteca = path.join(p.datos, "biblioteca.json");
    const uno = fs.readFileSync(biblioteca, "utf8");

    // A torn interim file beside the whole library: the message names that file and asks nothing of the library.
    await p.detener();
    fs.writeFileSync(path.join(p.datos, "biblioteca-interina.json"), "[{\"id\": ");
    await p.reiniciar();
    await otroMensajeEnTodas("interina", "biblioteca-interina.json.roto-");
    assert.equal(fs.readFileSync(biblioteca, "utf8"), uno);

    // Deleted, as the message says: no more told. In the same start a torn collections file: the page says so,
    // where it is kept and what to do, instead of showing none; its message is then the only one.
    await p.detener();
    for (const n of conPrefijo("biblioteca-interina.json.roto-")) fs.rmSync(path.join(p.datos, n));
    fs.writeFileSync(path.join(p.datos, "colecciones.json"), "[{\"id\": \"c1\", \"nombre\": ");
    await p.reiniciar();
    await otroMensajeEnTodas("colecciones", "colecciones.json.roto-");

    // Acted on at 380 px, where the collections' rail is hidden: the collections start afresh, whole and empty,
    // and the message goes, and stays gone at the next start, while the file set aside is kept where it was.
    let { contexto, pagina } = await ver({ ancho: 380 });
    await pagina.waitForSelector(".ficha-libro");
    await pagina.getByRole("button", { name: EMPEZAR.es }).click();
    await pagina.locator(".aviso-biblioteca").waitFor({ state: "detached" });
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(p.datos, "colecciones.json"), "utf8")), []);
    await contexto.close();
    await p.reiniciar();
    ({ contexto, pagina } = await ver({ ancho: 380 }));
    await pagina.waitForSelector(".ficha-libro");
    assert.equal(await pagina.locator(".aviso-biblioteca").count(), 0);
    assert.equal(conPrefijo("colecciones.json.roto-").length, 1);
    await contexto.close();
});
