// No key lost while the page loads, against the program in test mode: "/" and a word typed at once on a fresh
// reader, whose search panel is still loading, search that word and send nothing to the folio shortcut; the same
// typed while a reader opened by its address starts, and as a card opens, while the reader's module loads and the
// document is read. At 380 and 1320 pixels, the page seen in the light and the dark theme.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, quieta, retener } from "./comun.mjs";
import { entornoLector, hasta, hoja } from "./lector-comun.mjs";

const e = entornoLector(before, after);

// The word typed after "/", one key every 60 ms: a person typing at once.
const PALABRA = "garzas";

// A fresh page at `ancho` pixels whose module named by `modulo` ("PanelBuscar", "Lector", or none) is held until
// `soltarModulo()`; the queries the page sends to `buscar` and the folios it looks up are collected.
async function paginaFresca(ancho, modulo) {
    const contexto = await e.navegador.newContext({ viewport: { width: ancho, height: 860 }, locale: "es-ES" });
    let soltarModulo;
    const llegado = new Promise((r) => (soltarModulo = r));
    if (modulo)
        await contexto.route(new RegExp(`/assets/${modulo}-[^/]*\\.js$`), async (ruta) => {
            await llegado;
            await ruta.continue();
        });
    const pagina = await contexto.newPage();
    const consultas = [];
    const folios = [];
    await pagina.route(`${e.programa.base}ipc/buscar`, (ruta) => {
        consultas.push(JSON.parse(ruta.request().postData() || "{}").p?.consulta);
        return ruta.continue();
    });
    await pagina.route(`${e.programa.base}ipc/unidades_por_folio`, (ruta) => {
        folios.push(ruta.request().postData());
        return ruta.continue();
    });
    return { contexto, pagina, soltarModulo, consultas, folios };
}

// Waits until the search field holds the focus and the word, and the panel shows the search's answer (its
// count, or that nothing matches the word); what is wrong otherwise, as a text (the field's value, where the
// focus is, the queries sent).
async function buscadoYa(pagina, consultas) {
    try {
        await pagina.waitForFunction(
            (w) => {
                const campo = document.getElementById("q");
                const panel = document.querySelector(".panel-buscar");
                const respuesta = panel?.querySelector(".susurro")?.textContent || panel?.textContent.includes(`«${w}»`);
                return document.activeElement === campo && campo.value === w && respuesta;
            },
            PALABRA,
            { timeout: 30000 },
        );
    } catch {
        const estado = await pagina.evaluate(() => ({ q: document.getElementById("q")?.value ?? null, foco: document.activeElement?.className || document.activeElement?.tagName }));
        return `field ${JSON.stringify(estado.q)}, focus on ${estado.foco}, queries ${JSON.stringify(consultas)}`;
    }
    return null;
}

// Shows the page in the light and the dark theme and saves both.
async function capturas(pagina, nombre) {
    for (const oscuro of [false, true]) {
        await pagina.emulateMedia({ colorScheme: oscuro ? "dark" : "light" });
        await pagina.waitForFunction((o) => document.documentElement.classList.contains("oscuro") === o, oscuro);
        await quieta(pagina);
        await captura(pagina, `${nombre}-${oscuro ? "oscuro" : "claro"}`);
    }
}

test('"/" and a word typed at once on a fresh reader at 380 and 1320: the word is searched, the folio untouched', async () => {
    for (const ancho of [380, 1320]) {
        const { contexto, pagina, soltarModulo, consultas, folios } = await paginaFresca(ancho, "PanelBuscar");
        await pagina.goto(`${e.programa.base}?pruebas#/leer/${e.docs.libro.id}/5`);
        await hoja(pagina, 5);
        const campoFolio = pagina.getByLabel("Ir a la página impresa");
        const folio = ancho > 860 ? await campoFolio.inputValue() : null;
        // The panel's module is still on its way while the word is typed.
        await pagina.keyboard.type(`/${PALABRA}`, { delay: 60 });
        soltarModulo();
        const fallo = await buscadoYa(pagina, consultas);
        assert.equal(fallo, null, `${ancho}: ${fallo}`);
        assert.deepEqual([...new Set(consultas)], [PALABRA], `${ancho}: every query sent is the word`);
        assert.deepEqual(folios, [], `${ancho}: no folio looked up`);
        if (folio !== null) assert.equal(await campoFolio.inputValue(), folio, `${ancho}: the folio field keeps its folio`);
        await capturas(pagina, `teclas-buscar-${ancho}`);
        await contexto.close();
    }
});

test('"/" and a word typed while a reader opened by its address starts: the word is searched, the folio untouched', async () => {
    // The page's module has run and waits for the program's start while the keys are typed.
    const { contexto, pagina, consultas, folios } = await paginaFresca(1320, null);
    const iniciar = await retener(pagina, e.programa, "iniciar");
    await pagina.goto(`${e.programa.base}?pruebas#/leer/${e.docs.libro.id}/5`);
    await hasta(async () => iniciar.llamadas === 1, "the page asked the program to start");
    await pagina.keyboard.type(`/${PALABRA}`, { delay: 60 });
    assert.equal(await pagina.locator(".lector").count(), 0, "the reader was not shown before the keys");
    iniciar.soltar();
    await hoja(pagina, 5);
    const fallo = await buscadoYa(pagina, consultas);
    assert.equal(fallo, null, fallo);
    assert.deepEqual([...new Set(consultas)], [PALABRA], "every query sent is the word");
    assert.deepEqual(folios, [], "no folio looked up");
    await contexto.close();
});

test('a key pressed while a document opens still acts: "/" and a word typed as its card opens, at 380 and 1320', async () => {
    for (const ancho of [380, 1320]) {
        // The reader's module and the document's opening both still on their way while the keys are typed.
        const { contexto, pagina, soltarModulo, consultas, folios } = await paginaFresca(ancho, "Lector");
        const abrir = await retener(pagina, e.programa, "abrir");
        await pagina.goto(`${e.programa.base}?pruebas#/`);
        const tarjeta = pagina.locator(`.ficha-libro[data-entrada="${e.docs.libro.id}"]`);
        await tarjeta.click();
        await pagina.keyboard.type(`/${PALABRA}`, { delay: 60 });
        soltarModulo();
        await pagina.waitForFunction(() => location.hash.startsWith("#/leer/"));
        assert.equal(await pagina.locator(".hoja").count(), 0, `${ancho}: the document was not shown before the keys`);
        abrir.soltar();
        // In the narrow layout the search panel the held "/" opens covers the sheet at once.
        await pagina.waitForSelector(".hoja", { state: "attached" });
        const fallo = await buscadoYa(pagina, consultas);
        assert.equal(fallo, null, `${ancho}: ${fallo}`);
        assert.deepEqual([...new Set(consultas)], [PALABRA], `${ancho}: every query sent is the word`);
        assert.deepEqual(folios, [], `${ancho}: no folio looked up`);
        await capturas(pagina, `teclas-al-abrir-${ancho}`);
        await contexto.close();
    }
});
