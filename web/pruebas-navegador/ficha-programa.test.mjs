// The document sheet against the program itself: the record's fields with their provenance and links,
// unsafe URLs as text, rights, file facts, spaces, validation, 250 stages, the cut dump; contents, figures
// (clipped box, whole own-unit image, remote behind consent) and the empty figures tab.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, entornoPrograma } from "./comun.mjs";

const e = entornoPrograma(before, after);

// Imports fixture copies by path in the open page; the entries in order.
async function importar(pagina, nombres) {
    const rutas = nombres.map((n) => e.programa.copia(n));
    const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), rutas);
    for (const f of filas) assert.ok(f.ok, JSON.stringify(f));
    return filas.map((f) => f.entrada);
}

// Opens an entry in the reader at a unit and waits for its text.
async function leer(pagina, id, u = 1) {
    await pagina.evaluate(([i, n]) => (location.hash = `#/leer/${i}/${n}`), [id, u]);
    await pagina.waitForSelector(".hoja article");
}

// Shows the sheet when it is not open yet and waits for its rows.
async function abrirFicha(pagina) {
    if ((await pagina.locator(".panel-documento").count()) === 0) await pagina.keyboard.press("f");
    await pagina.waitForSelector(".panel-documento tr");
}

// The value cell of the row labelled `etiqueta` in the open sheet.
const celda = (pagina, etiqueta) => pagina.locator(".panel-documento tr", { has: pagina.locator("th", { hasText: etiqueta }) }).first().locator("td");

test("the sheet: fields, provenance, links, rights, file facts, validation, stages and the dump", async () => {
    const { pagina } = await abrirPrograma(e.navegador, e.programa);
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [ficha, js, datos, libro] = await importar(pagina, ["ficha.qorv", "ficha-javascript.qorv", "ficha-data.qorv", "libro.qorv"]);

    await leer(pagina, ficha.id);
    await pagina.keyboard.press("f");
    await pagina.waitForSelector(".panel-documento #titulo-doc");
    assert.equal(await pagina.locator("#titulo-doc").textContent(), "Ficha");
    assert.equal(await celda(pagina, "Autoría").textContent(), "Real Academia; Ana Gil");
    assert.equal(await celda(pagina, "Fecha").textContent(), "2020-5");
    assert.equal(await celda(pagina, "Título").locator(".fuente-campo").textContent(), " portada · 88 %");
    const doi = celda(pagina, "DOI").locator("a");
    assert.equal(await doi.getAttribute("href"), "https://doi.org/10.1000/a%3Fb%23c");
    assert.equal(await doi.getAttribute("target"), "_blank");
    assert.equal(await doi.getAttribute("rel"), "noopener noreferrer");
    assert.equal(await celda(pagina, "URL").locator("a").getAttribute("href"), "https://example.org/libro");
    assert.equal(await celda(pagina, "license").textContent(), "CC-BY-4.0");
    assert.equal(await pagina.locator(".panel-documento th", { hasText: "vacio" }).count(), 0);
    assert.equal(await celda(pagina, "unidades").textContent(), "3 · 3 fragmentos · 3 figuras");
    await pagina.waitForSelector(".informe", { state: "attached" });
    const validacion = pagina.locator(".bloque", { has: pagina.locator("h3", { hasText: "Validación" }) });
    assert.match(await validacion.textContent(), /^ValidaciónVálido 5\.0/, await validacion.textContent());
    await pagina.waitForSelector(".tabla.fases tr");
    assert.equal(await pagina.locator(".tabla.fases tr").count(), 200);
    assert.equal(await celda(pagina, "fase 1").textContent(), "pruebas · modelo · 1,3 s");
    assert.ok(await pagina.getByText("… 50", { exact: true }).isVisible());
    await pagina.getByRole("button", { name: "Ver el volcado" }).click();
    const volcado = await pagina.locator("pre.codigo").textContent();
    assert.match(volcado, /"text": "Texto largo de la unidad 1\. (lorem ipsum )+[a-z ]*…"/);
    assert.ok(!/(lorem ipsum ){30}/.test(volcado));
    await captura(pagina, "ficha-programa");

    // Validation runs again each time the tab is shown; the spaces block reads "sin vectores" without any.
    await pagina.getByRole("tab", { name: "Índice" }).click();
    await pagina.getByRole("tab", { name: "Ficha" }).click();
    await pagina.waitForSelector(".panel-documento .sello.azul");
    assert.ok(await pagina.getByText("sin vectores", { exact: true }).isVisible());

    // Unsafe URLs stay text.
    for (const [entrada, url] of [
        [js, "javascript:alert(1)"],
        [datos, "data:text/html,<b>x</b>"],
    ]) {
        await leer(pagina, entrada.id);
        await abrirFicha(pagina);
        const c = celda(pagina, "URL");
        assert.equal(await c.textContent(), url);
        assert.equal(await c.locator("a").count(), 0);
    }

    // A document with spaces lists them.
    await leer(pagina, libro.id);
    await abrirFicha(pagina);
    assert.match(await pagina.locator(".panel-documento").textContent(), /8 dimensiones/);
});

test("contents and figures", async () => {
    const { pagina } = await abrirPrograma(e.navegador, e.programa);
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [ficha, libro] = await importar(pagina, ["ficha.qorv", "libro.qorv"]);
    await leer(pagina, ficha.id, 3);
    await pagina.keyboard.press("i");
    await pagina.waitForSelector(".indice button");

    // A section goes to its unit; one whose first unit is unknown goes to 1.
    await pagina.getByRole("button", { name: /Primera parte/ }).click();
    await pagina.waitForFunction(() => /\/2$/.test(location.hash));
    await pagina.getByRole("button", { name: /Capítulo perdido/ }).click();
    await pagina.waitForFunction(() => /\/1$/.test(location.hash));

    // Figures: the clipped box keeps the region's aspect over the page image; the own-unit image is whole.
    await pagina.getByRole("tab", { name: /Figuras/ }).click();
    await pagina.waitForSelector(".figura-recorte img");
    const medida = await pagina.evaluate(async () => {
        const caja = document.querySelector(".figura-recorte");
        const img = new Image();
        img.src = caja.querySelector("img").src;
        await img.decode();
        const r = caja.getBoundingClientRect();
        return { proporcion: r.width / r.height, W: img.naturalWidth, H: img.naturalHeight };
    });
    const esperada = (0.5 * medida.W) / (0.3 * medida.H);
    assert.ok(Math.abs(medida.proporcion - esperada) < 0.02, `${medida.proporcion} against ${esperada}`);
    assert.equal(await pagina.locator(".figura-recorte").count(), 1);
    assert.equal(await pagina.locator('.resultados img[alt="Lámina entera"]').count(), 1);

    // The remote figure asks nothing before consent.
    let remotas = 0;
    await pagina.route("**/example.org/**", (r) => {
        remotas++;
        return r.abort();
    });
    assert.ok(await pagina.getByText(/La imagen está en example\.org/).isVisible());
    assert.equal(remotas, 0);
    await captura(pagina, "ficha-figuras");

    // "Ver en la página" draws the region on the facsimile.
    await pagina.getByRole("button", { name: "Ver en la página" }).first().click();
    await pagina.waitForSelector(".lienzo .region");

    // Annotations: listed by unit then start; importing the same collection twice adds nothing; a note edited.
    const item = (id, unidad, desde, exacto, nota) => ({
        id: `urn:uuid:${id}`,
        type: "Annotation",
        body: { type: "TextualBody", value: nota },
        target: { selector: [{ type: "QorvAnchorSelector", value: `qorv:x#char=${desde},${desde + 5}` }, { type: "TextQuoteSelector", exact: exacto }] },
        "qorv:unit": unidad,
    });
    const coleccion = Buffer.from(JSON.stringify([item("a3", "u3", 0, "Texto", "tercera"), item("a2", "u2", 6, "largo", "segunda b"), item("a1", "u2", 0, "Texto", "segunda a")]));
    await pagina.getByRole("tab", { name: /Anotaciones/ }).click();
    for (let vez = 0; vez < 2; vez++) {
        await pagina.locator('.panel-documento input[type="file"]').setInputFiles({ name: "notas.qorva.json", mimeType: "application/json", buffer: coleccion });
        await pagina.waitForFunction(() => document.querySelectorAll(".panel-documento .afirmacion").length === 3);
    }
    const notas = () => pagina.locator(".panel-documento .afirmacion > div > p").allTextContents();
    assert.deepEqual(await notas(), ["segunda a", "segunda b", "tercera"]);
    await pagina.locator(".panel-documento .afirmacion").first().getByRole("button", { name: "Nota", exact: true }).click();
    await pagina.getByLabel("Escribe la nota…").fill("  cambiada  ");
    await pagina.getByRole("button", { name: "Guardar", exact: true }).click();
    await pagina.waitForFunction(() => document.querySelector(".panel-documento .afirmacion p")?.textContent === "cambiada");
    await pagina.locator(".panel-documento .afirmacion").last().getByRole("button", { name: "Borrar la anotación" }).click();
    await pagina.waitForFunction(() => document.querySelectorAll(".panel-documento .afirmacion").length === 2);

    // A document without figures shows the empty picture.
    await leer(pagina, libro.id);
    await abrirFicha(pagina);
    await pagina.getByRole("tab", { name: /Figuras/ }).click();
    await pagina.waitForSelector(".panel-documento .vacio .boceto");
    assert.ok(await pagina.getByText("Este documento no tiene figuras descritas.").isVisible());
});
