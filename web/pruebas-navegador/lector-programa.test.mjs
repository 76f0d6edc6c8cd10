// The reader against the program itself under `--servir`: the unit and its page image from the `qorv`
// address, the opening measure once per opening, the page citation equal to the core's, the stored
// annotation collection, the probe read literally, and the error screen of a file replaced by an unsafe one.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, entornoPrograma } from "./comun.mjs";

const e = entornoPrograma(before, after, { medir: true });
const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';

// Imports fixture copies by path in the open page; the entries in order.
async function importar(pagina, nombres) {
    const rutas = nombres.map((n) => e.programa.copia(n));
    const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), rutas);
    for (const f of filas) assert.ok(f.ok, JSON.stringify(f));
    return filas.map((f) => f.entrada);
}

// Waits until `condicion()` holds, polling what the program writes.
async function hasta(condicion, que) {
    for (let i = 0; i < 200; i++) {
        if (condicion()) return;
        await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`no llegó: ${que}`);
}

test("reader over the program: unit, image, measures, citation, annotations, probe and error screen", async () => {
    const p = e.programa;
    const { contexto, pagina } = await abrirPrograma(e.navegador, p);
    await contexto.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(p.base).origin });
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [libro, sonda, roto] = await importar(pagina, ["libro.qorv", "sonda.qorv", "biblioteca-arbol.qorv"]);
    const aperturas = () => p.medidas().filter((m) => m.medida === "apertura_hasta_texto").length;

    // The book: its second unit, the page image from the program's `qorv` address, one opening measure.
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}/2`), libro.id);
    await pagina.waitForSelector(".hoja");
    await pagina.waitForFunction(() => document.querySelector(".lienzo img")?.complete && document.querySelector(".lienzo img").naturalWidth > 0);
    assert.match(await pagina.locator(".lienzo img").getAttribute("src"), /qorv/);
    assert.match(await pagina.locator(".hoja article").textContent(), /^Página 2 del cuaderno del río\.$/);
    await hasta(() => aperturas() === 1, "apertura_hasta_texto");
    await pagina.keyboard.press("j");
    await pagina.waitForFunction(() => /Página 3/.test(document.querySelector(".hoja article")?.textContent ?? ""));
    await captura(pagina, "lector-programa");

    // The page citation is the core's citation of the unit's anchor.
    await pagina.keyboard.press("c");
    await pagina.waitForSelector(".aviso");
    const copiada = await pagina.evaluate(() => navigator.clipboard.readText());
    const delNucleo = await pagina.evaluate(async (id) => {
        const [u] = await window.__qorv.unidades(id, 3, 3);
        return window.__qorv.citar(id, u.anchor, "es");
    }, libro.id);
    assert.equal(copiada, delNucleo);

    // An underline is stored as the collection beside the stored copy.
    await pagina.evaluate(() => {
        const l = document.querySelector(".capa-texto [data-o]");
        getSelection().setBaseAndExtent(l.firstChild, 0, l.firstChild, 6);
        document.querySelector(".capa-texto").dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    });
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForSelector("mark.subrayado");
    const guardado = await pagina.evaluate((id) => new Promise((r) => setTimeout(() => r(window.__qorv.leerAnotaciones(id)), 300)), libro.id);
    const c = JSON.parse(guardado);
    assert.deepEqual([c.type, c.total, c.first.items[0].motivation, c.first.items[0].target.selector[1].exact], ["AnnotationCollection", 1, "highlighting", "Página"]);
    assert.equal(c.first.items[0].target.source, "qorv:sha256-" + libro.source_sha256.toLowerCase());

    // Opening again records one more measure.
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.waitForSelector(".lector", { state: "detached" });
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}/1`), libro.id);
    await pagina.waitForSelector(".hoja");
    await hasta(() => aperturas() === 2, "the second opening's measure");

    // The probe document: title and text read literally.
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}/1`), sonda.id);
    await pagina.waitForSelector(".hoja");
    assert.ok((await pagina.locator(".barra h1").textContent()).includes(SONDA));
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);

    // A stored file replaced by a copy with a trigger before opening: the error screen with the E020 sentence.
    fs.copyFileSync(path.join(process.env.VASMIR_FIXTURES, "disparador.qorv"), roto.ruta);
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}`), roto.id);
    await pagina.waitForSelector(".error-lector");
    assert.equal(await pagina.locator(".error-lector h1").textContent(), "Algo ha fallado");
    assert.equal(await pagina.locator(".error-lector p").textContent(), "El fichero contiene disparadores o vistas: no se abre por seguridad.");
    await captura(pagina, "lector-programa-error");
    await contexto.close();
});
