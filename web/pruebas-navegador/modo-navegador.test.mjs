// The program in a browser as a person runs it (`--servir` without test mode, so without the dialog stub):
// `iniciar` offers no writing to files, "Importar QORV" goes through the browser's file picker, exports and
// "Guardar una copia" arrive as downloads with their bytes (or, for a document whose file was moved away, say so
// and start none), "Importar anotaciones" reads a picked file, and a tab left from an earlier start shows where to
// go now.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { captura, entornoPrograma } from "./comun.mjs";

const e = entornoPrograma(before, after, { pruebas: false });
const fixture = (nombre) => path.join(process.env.VASMIR_FIXTURES, nombre);

// The bytes and suggested name of the download that `accion` starts (read as a stream: a shared browser keeps
// its downloads where this process cannot name them).
async function descarga(pagina, accion) {
    const [d] = await Promise.all([pagina.waitForEvent("download"), accion()]);
    const partes = [];
    for await (const parte of await d.createReadStream()) partes.push(parte);
    return { nombre: d.suggestedFilename(), bytes: Buffer.concat(partes) };
}

test("browser mode: picker import, downloads with their bytes, annotations from a picked file", async () => {
    const contexto = await e.navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES", acceptDownloads: true });
    const pagina = await contexto.newPage();
    await pagina.goto(e.programa.base);
    await pagina.waitForSelector(".bienvenida");

    // Neither test mode nor writing to a file of the user's choosing.
    const capacidades = await pagina.evaluate(() => window.__qorv.capacidades);
    assert.equal(capacidades.escribirEnFichero, false);
    assert.equal(capacidades.pruebas, false);

    // "Importar QORV": the browser's picker, several files of the two endings, both imported as bytes.
    const [selector] = await Promise.all([
        pagina.waitForEvent("filechooser"),
        pagina.locator(".barra").getByRole("button", { name: "Importar QORV" }).click(),
    ]);
    assert.equal(selector.isMultiple(), true);
    assert.equal(await selector.element().getAttribute("accept"), ".qorv,.gz");
    await selector.setFiles([fixture("ficha.qorv"), fixture("libro.qorv")]);
    await pagina.getByText("2 importados").waitFor();
    await pagina.waitForFunction(() => document.querySelectorAll(".ficha-libro").length === 2);
    // The picker's own field is gone once it answered.
    assert.equal(await pagina.locator("body > input[type=file]").count(), 0);
    const entradas = await pagina.evaluate(() => window.__qorv.biblioteca());
    const ficha = entradas.find((x) => x.nombre === "ficha.qorv");
    assert.ok(ficha, JSON.stringify(entradas));
    assert.equal(ficha.id, JSON.parse(fs.readFileSync(fixture("fixtures.json"), "utf8"))["ficha.qorv"].sha256);

    // The BibTeX export: a download under the document's name with the reference's bytes.
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}/1`), ficha.id);
    await pagina.waitForSelector(".hoja article");
    const exportar = async (elemento) => {
        await pagina.getByRole("button", { name: "Exportar", exact: true }).click();
        return descarga(pagina, () => pagina.getByRole("menuitem", { name: elemento }).click());
    };
    const bib = await exportar("BibTeX");
    assert.match(bib.nombre, /\.bib$/);
    const referencia = await pagina.evaluate((id) => window.__qorv.referencia(id, "bibtex"), ficha.id);
    assert.ok(referencia.length > 0);
    assert.equal(bib.bytes.toString("utf8"), referencia);

    // "Guardar una copia": the stored file itself, byte for byte, under its name.
    const copia = await exportar("Guardar una copia del QORV");
    assert.equal(copia.nombre, "ficha.qorv");
    assert.ok(copia.bytes.equals(fs.readFileSync(fixture("ficha.qorv"))));

    // "Importar anotaciones": a picked file read in the page and stored with the document.
    await pagina.keyboard.press("f");
    await pagina.getByRole("tab", { name: /Anotaciones/ }).click();
    const nota = {
        id: "urn:uuid:n1",
        type: "Annotation",
        body: { type: "TextualBody", value: "desde un fichero" },
        target: { selector: [{ type: "QorvAnchorSelector", value: "qorv:x#char=0,5" }, { type: "TextQuoteSelector", exact: "Texto" }] },
        "qorv:unit": "u2",
    };
    const [anotaciones] = await Promise.all([
        pagina.waitForEvent("filechooser"),
        pagina.getByRole("button", { name: "Importar anotaciones" }).click(),
    ]);
    // Each save the page's bridge has seen answered, kept in the page.
    await pagina.evaluate(() => {
        const nucleo = window.__qorv;
        const guardar = nucleo.guardarAnotaciones;
        window.__guardadas = [];
        nucleo.guardarAnotaciones = async (...args) => {
            const r = await guardar.apply(nucleo, args);
            window.__guardadas.push(JSON.stringify(args[1]));
            return r;
        };
    });
    await anotaciones.setFiles({ name: "notas.qorva.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify([nota])) });
    await pagina.waitForFunction(() => document.querySelectorAll(".panel-documento .afirmacion").length === 1);
    assert.equal(await pagina.locator(".panel-documento .afirmacion > div > p").textContent(), "desde un fichero");
    await pagina
        .waitForFunction(() => window.__guardadas.some((j) => j.includes("desde un fichero")), null, { timeout: 30000 })
        .catch(() => assert.fail("the imported note's save was not answered within 30 s"));
    const guardadas = await pagina.evaluate((id) => window.__qorv.leerAnotaciones(id), ficha.id);
    assert.ok(typeof guardadas?.texto === "string" && guardadas.texto.includes("desde un fichero"), `las anotaciones no se guardaron: ${JSON.stringify(guardadas)}`);

    // The annotations' own export downloads too.
    const w3c = await descarga(pagina, () => pagina.getByRole("button", { name: "Anotaciones (.qorva.json)" }).click());
    assert.match(w3c.nombre, /\.qorva\.json$/);
    assert.match(w3c.bytes.toString("utf8"), /desde un fichero/);
    await captura(pagina, "modo-navegador");

    // A document kept in place whose file was then moved away: each reference export and the copy say the file
    // is not found, naming it, where the person is looking; the copy is checked before any download starts.
    const movido = e.programa.copia("biblioteca-atlas.qorv");
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar([r]), movido);
    assert.equal(fila.ok, true, JSON.stringify(fila));
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.waitForSelector(".ficha-libro");
    await pagina.evaluate((id) => (location.hash = `#/leer/${id}/1`), fila.entrada.id);
    await pagina.waitForSelector(".hoja article");
    fs.renameSync(movido, movido + ".lejos");
    let descargas = 0;
    pagina.on("download", () => descargas++);
    const falta = `No se encuentra el fichero ${movido}.`;
    for (const [elemento, marco] of [
        ["BibTeX", "No se pudo exportar la referencia: "],
        ["CSL-JSON", "No se pudo exportar la referencia: "],
        ["Guardar una copia del QORV", "No se pudo guardar la copia del QORV: "],
    ]) {
        await pagina.getByRole("button", { name: "Exportar", exact: true }).click();
        await pagina.getByRole("menuitem", { name: elemento }).click();
        const aviso = pagina.locator(".aviso.error", { hasText: marco }).first();
        await aviso.waitFor();
        assert.equal(await aviso.locator("span").first().textContent(), marco + falta, elemento);
        await aviso.getByRole("button").last().click();
        await aviso.waitFor({ state: "detached" });
    }
    assert.equal(descargas, 0);
    fs.renameSync(movido + ".lejos", movido);
    await contexto.close();
});

test("an old tab after a restart: the page saying the address changes at every start, in both languages", async () => {
    const p = e.programa;
    const contexto = await e.navegador.newContext({ viewport: { width: 860, height: 700 }, locale: "en-US" });
    const pagina = await contexto.newPage();
    const vieja = p.base;
    const tokenViejo = p.token;
    await pagina.goto(vieja);
    await pagina.waitForSelector(".barra");
    await p.reiniciar();
    // The port is kept across starts: the old tab is on the same origin, with a token that no longer holds.
    assert.equal(new URL(p.base).origin, new URL(vieja).origin);
    assert.notEqual(p.token, tokenViejo);
    const respuesta = await pagina.reload();
    assert.equal(respuesta.status(), 403);
    assert.equal(respuesta.headers()["content-type"], "text/html; charset=utf-8");
    const texto = (lengua) => pagina.locator(`section[lang="${lengua}"]`).innerText();
    assert.match(await texto("es"), /cambia cada vez que el programa se inicia/);
    assert.match(await texto("es"), /Abre la dirección que el programa escribió/);
    assert.match(await texto("en"), /changes every time the program starts/);
    assert.match(await texto("en"), /Open the address the program printed/);
    const html = await pagina.content();
    assert.ok(!html.includes(tokenViejo) && !html.includes(p.token), "the page names a token");
    await captura(pagina, "direccion-vieja");
    // The address the program printed this time opens it.
    await pagina.goto(p.base);
    await pagina.waitForSelector(".barra");
    await contexto.close();
});
