// The document sheet against the program itself: the record's fields with their provenance and links,
// unsafe URLs as text, rights, file facts, spaces, validation, 250 stages, the cut dump; contents, figures
// (clipped box, whole own-unit image, remote behind consent) and the empty figures tab; annotations (order,
// import twice, edit, edit to empty, delete, both exports); a legacy document, a stored file broken before
// "Validar", the probe document read literally, a document without figures, and the English counts.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, entornoPrograma, esperarEnCarpeta } from "./comun.mjs";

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

    // A note edited to empty becomes an underline: no note in the list, none on its mark in the text.
    await pagina.locator(".panel-documento .afirmacion").first().getByRole("button", { name: "Nota", exact: true }).click();
    await pagina.getByLabel("Escribe la nota…").fill("   ");
    await pagina.getByRole("button", { name: "Guardar", exact: true }).click();
    await pagina.waitForFunction(() => document.querySelectorAll(".panel-documento .afirmacion > div > p").length === 1);
    await pagina.locator(".panel-documento .afirmacion .resultado").first().click();
    await pagina.waitForFunction(() => /\/2$/.test(location.hash) && document.querySelectorAll(".hoja mark.subrayado").length === 2);
    assert.equal(await pagina.locator(".hoja mark.subrayado[data-nota]").count(), 1);

    // Both exports go through the save dialog to the paths it answers. Each is done once its file is there: the
    // program puts a file at its name only whole, while the call's answer (which streams) has its headers sent
    // before the write has run.
    const w3c = path.join(e.programa.tmp, "exportadas.qorva.json");
    const md = path.join(e.programa.tmp, "exportadas.md");
    const escrita = (ruta) => esperarEnCarpeta(path.dirname(ruta), () => fs.existsSync(ruta), `the export ${path.basename(ruta)}`);
    // One after the other, as a person answers one save dialog before the next: each export asks for its dialog
    // after steps of its own, so two started together may ask in either order.
    await e.programa.dialogos({ guardar: [w3c] });
    await pagina.getByRole("button", { name: "Anotaciones (.qorva.json)" }).click();
    await escrita(w3c);
    await e.programa.dialogos({ guardar: [md] });
    await pagina.getByRole("button", { name: "Markdown con citas" }).click();
    await escrita(md);
    const exportadas = JSON.parse(fs.readFileSync(w3c, "utf8"));
    const lista = exportadas.items ?? exportadas.first?.items ?? exportadas;
    const subrayado = lista.find((a) => String(a.id).endsWith("a1"));
    assert.equal(subrayado.motivation, "highlighting", JSON.stringify(subrayado));
    assert.equal(subrayado.body, undefined);
    assert.match(fs.readFileSync(md, "utf8"), /segunda b/);

    // An imported annotation without a character range is listed, first by its unit, but not drawn.
    const sinRango = item("a4", "u1", 0, "Texto", "sin posición");
    sinRango.target.selector[0].value = "qorv:x";
    const suelta = Buffer.from(JSON.stringify([sinRango]));
    await pagina.locator('.panel-documento input[type="file"]').setInputFiles({ name: "suelta.qorva.json", mimeType: "application/json", buffer: suelta });
    await pagina.waitForFunction(() => document.querySelectorAll(".panel-documento .afirmacion").length === 3);
    assert.equal(await pagina.locator(".panel-documento .afirmacion > div > p").first().textContent(), "sin posición");
    await pagina.locator(".panel-documento .afirmacion .resultado").first().click();
    await pagina.waitForFunction(() => /\/1$/.test(location.hash));
    // The first unit's own text, not the second's still on the sheet while the first one loads.
    await pagina.waitForSelector('.hoja article[data-unidad="u1"]');
    assert.equal(await pagina.locator(".hoja mark.subrayado").count(), 0);

    // A document without figures shows the empty picture.
    await leer(pagina, libro.id);
    await abrirFicha(pagina);
    await pagina.getByRole("tab", { name: /Figuras/ }).click();
    await pagina.waitForSelector(".panel-documento .vacio .boceto");
    assert.ok(await pagina.getByText("Este documento no tiene figuras descritas.").isVisible());
});

test("the sheet of a legacy document, a broken stored file, the probe read literally, a document without figures", async () => {
    const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';
    const { pagina } = await abrirPrograma(e.navegador, e.programa);
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [legado, sonda, vacio, roto] = await importar(pagina, ["legado.qorv", "sonda.qorv", "sin-figuras.qorv", "ficha-javascript.qorv"]);

    // The legacy document opens although its file declares a required extension (the legacy dialect has no
    // extensions to test or list): the gold seal beside its version, and the core's report with W110.
    await leer(pagina, legado.id);
    await abrirFicha(pagina);
    const version = await celda(pagina, "Versión").textContent();
    assert.match(version, /^QORV 4\.\d · legado 4\.\d$/, version);
    assert.equal(await celda(pagina, "Versión").locator(".sello.oro").textContent(), version.slice(version.indexOf("legado")));
    const aviso = pagina.locator(".panel-documento .sello.oro", { hasText: "W110" });
    await aviso.waitFor();
    const linea = await aviso.locator("xpath=..").textContent();
    assert.ok(linea.includes(`W110 legacy QORV ${version.slice(5, 8)} file`), linea);
    assert.equal(await pagina.locator(".panel-documento h3", { hasText: "Extensiones" }).count(), 0);

    // A stored file replaced by one that is no document: "Validar" reads it again and says why.
    await leer(pagina, roto.id);
    await abrirFicha(pagina);
    await pagina.waitForSelector(".panel-documento .sello.azul");
    // Imported in place: the entry's file is the copy.
    const ruta = roto.ruta;
    assert.ok(ruta, JSON.stringify(roto));
    fs.copyFileSync(path.join(process.env.VASMIR_FIXTURES, "invalido.qorv"), ruta + ".nuevo");
    fs.renameSync(ruta + ".nuevo", ruta);
    await pagina.getByRole("button", { name: "Validar" }).click();
    await pagina.locator(".panel-documento .sello.rojo", { hasText: "No válido" }).waitFor();
    const error = pagina.locator(".panel-documento .sello.rojo", { hasText: "E001" });
    const mensaje = await error.locator("xpath=..").textContent();
    assert.match(mensaje, /^E001 \S.* · \//, mensaje);
    assert.ok(mensaje.endsWith(` · ${ruta}`), mensaje);
    await captura(pagina, "ficha-no-valido");

    // The probe's title, author, field source, stage name and section title are text.
    await leer(pagina, sonda.id);
    await abrirFicha(pagina);
    assert.equal(await celda(pagina, "Título").textContent(), `${SONDA} ${SONDA}`);
    assert.equal(await celda(pagina, "Título").locator(".fuente-campo").textContent(), ` ${SONDA}`);
    assert.equal(await celda(pagina, "Autoría").textContent(), SONDA);
    await pagina.waitForSelector(".tabla.fases tr");
    assert.equal(await pagina.locator(".tabla.fases th").first().evaluate((th) => th.firstChild.textContent), SONDA);
    await pagina.getByRole("tab", { name: "Índice" }).click();
    assert.equal(await pagina.locator(".indice button").first().evaluate((b) => b.firstChild.textContent), SONDA);
    assert.equal(await pagina.locator(".panel-documento img, .panel-documento b").count(), 0);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);

    // Without figures or fragments: the counts, its optional extension, no sections, the empty pictures.
    await leer(pagina, vacio.id);
    await abrirFicha(pagina);
    await pagina.getByRole("tab", { name: "Ficha" }).click();
    await pagina.waitForSelector(".panel-documento tr");
    assert.equal(await celda(pagina, "unidades").textContent(), "2 · 0 fragmentos · 0 figuras");
    assert.equal(await pagina.locator(".bloque", { has: pagina.locator("h3", { hasText: "Extensiones" }) }).locator("div, p, li").last().textContent(), "x.opcional 1.0");
    await pagina.getByRole("tab", { name: "Índice" }).click();
    assert.ok(await pagina.getByText("Secciones: 0", { exact: true }).isVisible());
    for (const [pestana, texto] of [
        [/Figuras/, "Este documento no tiene figuras descritas."],
        [/Anotaciones/, "Todavía no hay subrayados ni notas. Selecciona un pasaje del texto para empezar."],
    ]) {
        await pagina.getByRole("tab", { name: pestana }).click();
        await pagina.waitForSelector(".panel-documento .vacio .boceto");
        assert.ok(await pagina.getByText(texto).isVisible());
    }
});

test("the English sheet keeps the fragment word between the counts", async () => {
    const { pagina } = await abrirPrograma(e.navegador, e.programa, { locale: "en-US" });
    await pagina.waitForSelector(".bienvenida, .ficha-libro");
    const [ficha] = await importar(pagina, ["ficha.qorv"]);
    await leer(pagina, ficha.id);
    await abrirFicha(pagina);
    assert.equal(await celda(pagina, "units").textContent(), "3 · 3 fragmentos · 3 figures");
    assert.equal(await celda(pagina, "Author").textContent(), "Real Academia; Ana Gil");
});

test("the tab row keeps its content's height on every tab, wide and narrow, light and dark", async () => {
    // [width, dark]
    const filas = [
        [1320, false],
        [1320, true],
        [380, false],
        [380, true],
    ];
    for (const [ancho, oscuro] of filas) {
        const { contexto, pagina } = await abrirPrograma(e.navegador, e.programa, {
            viewport: { width: ancho, height: 860 },
            colorScheme: oscuro ? "dark" : "light",
        });
        await pagina.waitForSelector(".bienvenida, .ficha-libro");
        const [ficha] = await importar(pagina, ["ficha.qorv"]);
        await leer(pagina, ficha.id);
        await abrirFicha(pagina);
        for (const pestana of ["Ficha", "Índice", "Figuras", "Anotaciones"]) {
            await pagina.locator(".pestanas [role=tab]", { hasText: pestana }).click();
            await pagina.waitForFunction((p) => document.querySelector("#titulo-doc")?.textContent === p, pestana);
            // The row's height against what it holds: its scrolled content and its tallest tab.
            const medida = await pagina.locator(".pestanas").evaluate((fila) => [
                fila.clientHeight,
                fila.scrollHeight,
                Math.round(Math.max(...[...fila.children].map((b) => b.getBoundingClientRect().height))),
            ]);
            const [alto] = medida;
            assert.deepEqual(medida, [alto, alto, alto], `${ancho} ${oscuro ? "oscuro" : "claro"} ${pestana}`);
            if (pestana === "Ficha") {
                await pagina.waitForSelector(".tabla.fases tr");
                await captura(pagina, `ficha-${ancho}-${oscuro ? "oscuro" : "claro"}`);
            }
        }
        await contexto.close();
    }
});
