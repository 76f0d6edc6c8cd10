// The reader against the program in test mode: annotations and their saves (with routed delays), the remote
// page image's consent, the citation dialog, exports through the save stub, the error screen of a file
// replaced by an unsafe one, printing; and the cleaning of formatted HTML on a test page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { captura, peticionesVistas, retener, servir } from "./comun.mjs";
import { abrirLector as abrir, entornoLector, espiar, hasta, hoja, irA, nucleo, seleccionar, SONDA, TEXTO5 } from "./lector-comun.mjs";

const e = entornoLector(before, after);
const abrirLector = (ruta, opciones) => abrir(e, ruta, opciones);
// The stored text of a document's notes (the answer names set-aside files beside it when there are some).
const guardadas = async (pagina, doc) => {
    const r = await nucleo(pagina, "leerAnotaciones", doc.id);
    return r !== null && typeof r === "object" ? r.texto : r;
};
const coleccion = async (pagina, doc) => {
    const t = await guardadas(pagina, doc);
    return t ? JSON.parse(t) : null;
};
const total = async (pagina, doc) => (await coleccion(pagina, doc).catch(() => null))?.total ?? 0;

test("annotations: underline, note, reload, stored shape, context cuts, the Markdown export", async () => {
    const p = e.programa;
    const libro = e.docs.libro;
    let { contexto, pagina } = await abrirLector("/5");
    await hoja(pagina, 5);
    await seleccionar(pagina, 10, 15);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForSelector("mark.subrayado");
    await seleccionar(pagina, 16, 21);
    await pagina.getByRole("button", { name: "Nota" }).click();
    await pagina.locator("dialog[open] textarea").fill(SONDA);
    await pagina.getByRole("button", { name: "Guardar" }).click();
    await pagina.waitForFunction(() => anotadas() === 2);
    const conNota = pagina.locator("mark.subrayado[data-nota]").first();
    assert.equal(await conNota.getAttribute("data-nota"), "");
    assert.equal(await conNota.getAttribute("title"), SONDA);
    // A note of spaces is an underline.
    await seleccionar(pagina, 22, 24);
    await pagina.getByRole("button", { name: "Nota" }).click();
    await pagina.locator("dialog[open] textarea").fill("   ");
    await pagina.getByRole("button", { name: "Guardar" }).click();
    await pagina.waitForFunction(() => anotadas() === 3);
    // On unit 3, a selection ending 5 units before the end of its text.
    await irA(pagina, 3);
    const [u3] = await nucleo(pagina, "unidades", libro.id, 3, 3);
    const L = u3.text.length;
    await seleccionar(pagina, L - 9, L - 5);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await hasta(async () => (await total(pagina, libro)) === 4, "four annotations stored");

    const c = await coleccion(pagina, libro);
    assert.deepEqual(Object.keys(c), ["@context", "type", "qorv_annotations", "label", "generator", "total", "first"]);
    assert.equal(c.type, "AnnotationCollection");
    const [a, b, n, d] = c.first.items;
    assert.deepEqual([a.motivation, b.motivation, n.motivation, "body" in n], ["highlighting", "commenting", "highlighting", false]);
    assert.equal(b.body.value, SONDA);
    assert.equal(a.target.source, "qorv:sha256-" + libro.source_sha256.toLowerCase());
    // After the emoji: the anchor's `chars` count it once, the prefix cut (UTF-16) twice.
    const [u5] = await nucleo(pagina, "unidades", libro.id, 5, 5);
    assert.equal(a.target.selector[0].value, await nucleo(pagina, "uriAncla", libro.id, { ...u5.anchor, chars: [9, 14] }));
    assert.deepEqual(
        [a.target.selector[1].prefix, a.target.selector[1].exact, a.target.selector[1].suffix],
        [TEXTO5.slice(0, 10), TEXTO5.slice(10, 15), TEXTO5.slice(15, 47)],
    );
    assert.deepEqual([d.target.selector[1].exact, d.target.selector[1].suffix], [u3.text.slice(L - 9, L - 5), u3.text.slice(L - 5)]);

    // The Markdown export goes through the save dialog.
    const destino = path.join(p.tmp, "notas.md");
    await p.dialogos({ guardar: [destino] });
    await pagina.locator(".menu-exportar button").click();
    await pagina.getByRole("menuitem", { name: "Markdown con citas" }).click();
    await hasta(() => fs.existsSync(destino), "the Markdown file");
    assert.match(fs.readFileSync(destino, "utf8"), /^# Libro del lector\n/);
    await contexto.close();

    // A new page draws the stored marks again.
    ({ contexto, pagina } = await abrirLector("/5"));
    await pagina.waitForFunction(() => anotadas() === 3);
    assert.equal(await pagina.locator("mark.subrayado[data-nota]").first().getAttribute("title"), SONDA);
    await captura(pagina, "lector-anotaciones");
    await contexto.close();
});

test("annotation saves: one in flight, the newest list last; a held read; an unreadable store", async () => {
    const sonda = e.docs.sonda;
    // The first save is held back; two more changes meanwhile end in one more save of the newest list.
    let { contexto, pagina, retenidas } = await abrirLector("/1", { doc: sonda, retener: ["guardar_anotaciones"] });
    const guardar = retenidas.guardar_anotaciones;
    await hoja(pagina, 1);
    for (const [a, b] of [[0, 5], [6, 8], [9, 11]]) {
        await seleccionar(pagina, a, b);
        await pagina.getByRole("button", { name: "Subrayar" }).click();
    }
    await pagina.waitForFunction(() => window.anotadas() === 3);
    assert.equal(guardar.llamadas, 1);
    guardar.soltar();
    await hasta(async () => (await total(pagina, sonda)) === 3, "the newest list stored");
    assert.deepEqual(guardar.cuerpos.map((c) => JSON.parse(JSON.parse(c.toString()).json).total), [1, 3]);
    await contexto.close();

    // An underline made while the stored list is still being read is laid over it.
    ({ contexto, pagina, retenidas } = await abrirLector("/1", { doc: sonda, retener: ["leer_anotaciones"] }));
    const leer = retenidas.leer_anotaciones;
    await hoja(pagina, 1);
    await seleccionar(pagina, 12, 17);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForFunction(() => window.anotadas() === 1);
    leer.soltar();
    await pagina.waitForFunction(() => window.anotadas() === 4);
    await hasta(async () => (await total(pagina, sonda)) === 4, "the merged list stored");
    await contexto.close();

    // A stored text that is not JSON: an empty list, the notice from the opening, and the next underline is
    // stored in its place while the text stays whole, set aside.
    fs.writeFileSync(path.join(path.dirname(sonda.ruta), path.basename(sonda.ruta, ".qorv") + ".qorva.json"), "no es JSON {");
    let espias;
    ({ contexto, pagina, espias } = await abrirLector("/1", { doc: sonda, espiar: ["leer_anotaciones"] }));
    const lecturas = espias.leer_anotaciones;
    await hoja(pagina, 1);
    await hasta(() => lecturas.length === 1, "the stored list read");
    await pagina.locator(".aviso-apartadas").waitFor();
    assert.equal(await pagina.locator("mark.subrayado").count(), 0);
    await seleccionar(pagina, 0, 5);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await hasta(async () => (await guardadas(pagina, sonda))?.startsWith("{"), "the new list stored");
    assert.equal(await total(pagina, sonda), 1);
    const aparte = apartadasDe(sonda);
    assert.equal(aparte.length, 1);
    assert.equal(fs.readFileSync(aparte[0], "utf8"), "no es JSON {");
    for (const r of aparte) fs.rmSync(r);
    await contexto.close();
});

test("a remote page image waits for consent and is then asked for over https", async () => {
    const pedidas = [];
    const { contexto, pagina } = await abrirLector("/9", {
        antes: (pg) =>
            pg.route("https://example.invalid/**", (r) => {
                pedidas.push(r.request().url());
                r.fulfill({ status: 200, contentType: "image/svg+xml", body: '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>' });
            }),
    });
    await hoja(pagina, 9);
    await pagina.waitForSelector(".imagen-remota");
    assert.equal(await pagina.locator(".imagen-remota p").textContent(), "La imagen está en example.invalid. Por privacidad no se carga sola.");
    await peticionesVistas(pagina);
    assert.deepEqual(pedidas, []);
    await pagina.getByRole("button", { name: "Cargar desde example.invalid" }).click();
    await pagina.waitForFunction(() => document.querySelector(".lienzo img")?.complete && document.querySelector(".lienzo img").naturalWidth > 0);
    assert.deepEqual(pedidas, ["https://example.invalid/p.png"]);
    assert.equal(await pagina.locator(".lienzo img").getAttribute("alt"), "Facsímil: p. 9");
    await contexto.close();
});

// Resolves once the page runs the CSL processor's worker, which it starts by itself while idle after its first
// paint, so that the first reference is ready before it is asked for and never made on the page's thread.
async function trabajadorDeCitas(pagina) {
    const deCitas = (w) => /referencia-trabajo/.test(w.url());
    if (pagina.workers().some(deCitas)) return;
    await pagina
        .waitForEvent("worker", { predicate: deCitas, timeout: 60000 })
        .catch(() => assert.fail("the page never started the CSL processor's worker before a citation was asked for"));
}

// Opens the citation dialog from the export menu.
async function dialogoCitar(pagina) {
    await pagina.locator(".menu-exportar button").click();
    await pagina.getByRole("menuitem", { name: /Referencia bibliográfica|Bibliographic reference/ }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita");
}

test("citation dialog: locales, styles, the core's formats, the stored style, the probe, copies", async () => {
    const { sinFecha, sonda } = e.docs;
    const salida = (pagina) => pagina.locator("dialog[open] .salida-cita").innerText();
    // An undated document: APA in English here, in Spanish below.
    {
        const { contexto, pagina, errores } = await abrirLector("/1", { doc: sinFecha, lengua: "en-US" });
        await hoja(pagina, 1);
        await trabajadorDeCitas(pagina);
        await dialogoCitar(pagina);
        await pagina.waitForSelector("dialog[open] .referencia-html");
        assert.match(await salida(pagina), /^Memorias sin fecha\. \(n\.d\.\)\./);
        assert.deepEqual(errores, []);
        await contexto.close();
    }

    const { contexto, pagina, errores } = await abrirLector("/1", { doc: sinFecha });
    await hoja(pagina, 1);
    await dialogoCitar(pagina);
    await pagina.waitForSelector("dialog[open] .referencia-html");
    assert.match(await salida(pagina), /^Memorias sin fecha\. \(s\.\sf\.\)\./);
    await pagina.getByRole("button", { name: "Chicago (autor-fecha)" }).click();
    await pagina.waitForFunction(() => /^Memorias sin fecha\. s\.\sf\./.test(document.querySelector("dialog[open] .salida-cita")?.innerText ?? ""));
    await pagina.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    await pagina.clock.pauseAt(new Date("2026-01-01T00:01:00Z"));
    await pagina.getByRole("button", { name: "Copiar: Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita button:has-text('Copiado')");
    const tipos = await pagina.evaluate(async () => (await navigator.clipboard.read())[0].types);
    assert.deepEqual([...tipos].sort(), ["text/html", "text/plain"]);
    await pagina.clock.runFor(1500);
    assert.equal(await pagina.locator("dialog[open] .salida-cita button:has-text('Copiado')").count(), 1);
    await pagina.clock.runFor(200);
    await pagina.waitForSelector("dialog[open] .salida-cita button:has-text('Copiar')");
    // CSL-JSON and BibTeX are the core's.
    for (const [boton, formato] of [["CSL-JSON", "csl"], ["BibTeX", "bibtex"]]) {
        await pagina.getByRole("button", { name: boton }).click();
        const delNucleo = await nucleo(pagina, "referencia", sinFecha.id, formato);
        await pagina.waitForFunction((t) => document.querySelector("dialog[open] .salida-cita pre")?.textContent === t, delNucleo);
    }
    await pagina.getByRole("button", { name: "Copiar: Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita button:has-text('Copiado')");
    const soloTexto = await pagina.evaluate(async () => (await navigator.clipboard.read())[0].types);
    assert.deepEqual([...soloTexto], ["text/plain"]);
    await captura(pagina, "lector-citar");

    // The style chosen last is preselected in another document; the probe's reference holds no markup.
    await pagina.keyboard.press("Escape");
    await pagina.evaluate((i) => (location.hash = `#/leer/${i}/2`), sonda.id);
    await hoja(pagina, 2);
    await pagina.keyboard.press("c");
    await pagina.getByRole("button", { name: "Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita pre");
    assert.equal(await pagina.getByRole("button", { name: "BibTeX" }).getAttribute("aria-pressed"), "true");
    await pagina.getByRole("button", { name: "APA" }).click();
    await pagina.waitForSelector("dialog[open] .referencia-html");
    assert.ok((await salida(pagina)).includes("onerror"));
    assert.equal(await pagina.locator("dialog[open] .salida-cita img").count(), 0);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    assert.deepEqual(errores, []);
    await contexto.close();

    // A failure is shown as one: never in place of the reference, and not offered for copying.
    {
        const { contexto, pagina, retenidas } = await abrirLector("/1", { doc: sinFecha, retener: ["referencia"] });
        await hoja(pagina, 1);
        await dialogoCitar(pagina);
        retenidas.referencia.fallar("No se ha podido leer el documento.");
        await pagina.getByRole("button", { name: "BibTeX" }).click();
        const aviso = pagina.locator("dialog[open] .salida-cita [role=alert]");
        await aviso.waitFor();
        assert.equal(await aviso.textContent(), "No se ha podido leer el documento.");
        assert.equal(await pagina.locator("dialog[open] .salida-cita pre").count(), 0);
        assert.equal(await pagina.getByRole("button", { name: "Copiar: Referencia bibliográfica" }).count(), 0);
        await contexto.close();
    }
});

test("exports through the save stub, a copy of the stored file with one dialog, a moved file, and the printed page", async () => {
    const p = e.programa;
    const libro = e.docs.libro;
    const { contexto, pagina, espias } = await abrirLector("/3", { espiar: ["dialogo/guardar"] });
    const pedidos = espias["dialogo/guardar"];
    await hoja(pagina, 3);
    const menu = async (entrada) => {
        await pagina.locator(".menu-exportar button").click();
        await pagina.getByRole("menuitem", { name: entrada }).click();
    };
    const destinos = ["ref.csl.json", "ref.bib", "copia.qorv"].map((n) => path.join(p.tmp, n));
    await p.dialogos({ guardar: destinos });
    await menu("CSL-JSON");
    await hasta(() => fs.existsSync(destinos[0]), "the CSL-JSON file");
    await menu("BibTeX");
    await hasta(() => fs.existsSync(destinos[1]), "the BibTeX file");
    assert.equal(fs.readFileSync(destinos[0], "utf8"), await nucleo(pagina, "referencia", libro.id, "csl"));
    assert.equal(fs.readFileSync(destinos[1], "utf8"), await nucleo(pagina, "referencia", libro.id, "bibtex"));
    const base = libro.nombre.replace(/\.qorv$/, "");
    assert.deepEqual(pedidos.map((o) => o.ruta), [`${base}.csl.json`, `${base}.bib`]);

    await menu("Guardar una copia del QORV");
    await hasta(() => fs.existsSync(destinos[2]) && fs.statSync(destinos[2]).size === fs.statSync(libro.ruta).size, "the copy");
    assert.ok(fs.readFileSync(destinos[2]).equals(fs.readFileSync(libro.ruta)));
    // Whole, the copy was written after every dialog it asked for.
    assert.equal(pedidos.length, 3);

    // The document's file moved away: the reference exports and the copy say it is not found, naming it. The
    // references fail before any dialog; the copy is asked where, and nothing is written there.
    const lejos = path.join(p.tmp, "copia-movido.qorv");
    fs.renameSync(libro.ruta, libro.ruta + ".lejos");
    try {
        await p.dialogos({ guardar: [lejos] });
        const falta = `No se encuentra el fichero ${libro.ruta}.`;
        for (const [entrada, marco] of [
            ["CSL-JSON", "No se pudo exportar la referencia: "],
            ["BibTeX", "No se pudo exportar la referencia: "],
            ["Guardar una copia del QORV", "No se pudo guardar la copia del QORV: "],
        ]) {
            await menu(entrada);
            const aviso = pagina.locator(".aviso.error", { hasText: marco }).first();
            await aviso.waitFor();
            assert.equal(await aviso.locator("span").first().textContent(), marco + falta, entrada);
            await aviso.getByRole("button").last().click();
            await aviso.waitFor({ state: "detached" });
        }
        assert.equal(pedidos.length, 4);
        assert.equal(fs.existsSync(lejos), false);
    } finally {
        fs.renameSync(libro.ruta + ".lejos", libro.ruta);
    }

    // Printed, the same page shows the unit's text without the bar, panels, facsimile or grain.
    await pagina.keyboard.press("/");
    await pagina.waitForSelector(".panel");
    await pagina.emulateMedia({ media: "print" });
    for (const oculto of [".barra", ".facsimil", ".panel"]) assert.equal(await pagina.locator(oculto).first().isVisible(), false, oculto);
    assert.equal(await pagina.evaluate(() => getComputedStyle(document.body, "::before").display), "none");
    assert.equal(await pagina.locator(".hoja article").isVisible(), true);
    await captura(pagina, "lector-impresion");
    await contexto.close();
});

test("error screen: a stored file replaced by a copy with a trigger", async () => {
    const roto = e.docs.roto;
    fs.copyFileSync(path.join(process.env.VASMIR_FIXTURES, "disparador.qorv"), roto.ruta);
    const { contexto, pagina } = await abrirLector("", { doc: roto });
    await pagina.waitForSelector(".error-lector");
    assert.equal(await pagina.locator(".error-lector h1").textContent(), "Algo ha fallado");
    assert.equal(await pagina.locator(".error-lector p").textContent(), "El fichero contiene disparadores o vistas: no se abre por seguridad.");
    assert.equal(await pagina.locator(".error-lector .boceto").count(), 1);
    await captura(pagina, "lector-error");
    await pagina.getByRole("button", { name: "Volver a la biblioteca" }).last().click();
    await pagina.waitForFunction(() => location.hash === "#/" || location.hash === "");
    await contexto.close();
});

test("formatted HTML is cleaned inertly; references in both locales and without an id", async () => {
    const { servidor, base } = await servir();
    const contexto = await e.navegador.newContext();
    const pagina = await contexto.newPage();
    await pagina.goto(`${base}pruebas/componentes.html`);
    await pagina.waitForFunction(() => typeof window.__referencia === "function");
    const pedidas = [];
    pagina.on("request", (r) => pedidas.push(r.url()));
    // [HTML, cleaned]
    const filas = [
        ["<i>a</i><script>window.__xss=1</script>", "<i>a</i>window.__xss=1"],
        ['<a href="https://x.invalid/">enlace</a>', "enlace"],
        ['<span style="color:red" class="c">s</span>', '<span class="c">s</span>'],
        ["<img src=x onerror=\"window.__xss=2\">z", "z"],
        ['<b onclick="window.__xss=3">b</b>', "<b>b</b>"],
        ["<div><i><table><tr><td>t</td></tr></table></i></div>", "<div><i>t</i></div>"],
        ["<sup>1</sup><sub>2</sub><br><em>e</em><strong>f</strong>", "<sup>1</sup><sub>2</sub><br><em>e</em><strong>f</strong>"],
    ];
    const limpias = await pagina.evaluate(async (l) => {
        const m = await window.__referencia();
        return l.map(([h]) => m.limpiarHtml(h));
    }, filas);
    assert.deepEqual(limpias, filas.map((f) => f[1]));
    // No request of "x" was started, so no error of its load can run a handler either.
    await peticionesVistas(pagina);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    assert.ok(!pedidas.some((u) => u.endsWith("/x")), pedidas.join(" "));

    const refs = await pagina.evaluate(async () => {
        const m = await window.__referencia();
        const item = { type: "book", title: "Sin fecha", author: [{ family: "Autora", given: "Ana" }] };
        return [
            await m.referenciaFormateada(item, "apa", "es"),
            await m.referenciaFormateada(item, "apa", "en"),
            await m.referenciaFormateada({ ...item, id: "x", qorv: { y: 1 }, issued: { "date-parts": [[1999]] } }, "chicago-author-date", "en"),
        ];
    });
    assert.match(refs[0].texto, /Autora, A\. \(s\.\sf\.\)\. Sin fecha\./);
    assert.match(refs[1].texto, /Autora, A\. \(n\.d\.\)\. Sin fecha\./);
    assert.match(refs[0].html, /<i>Sin fecha<\/i>/);
    assert.match(refs[2].texto, /^Autora, Ana\. 1999\. Sin Fecha\.$/);
    await contexto.close();
    servidor.close();
});

// The notes files set aside beside document `doc`'s notes name.
function apartadasDe(doc) {
    const notas = path.basename(doc.ruta, ".qorv") + ".qorva.json";
    const carpeta = path.dirname(doc.ruta);
    return fs
        .readdirSync(carpeta)
        .filter((n) => n.startsWith(notas + ".apartado-"))
        .map((n) => path.join(carpeta, n));
}

// Captures at both widths, light and dark.
async function capturas(pagina, nombre) {
    for (const ancho of [1320, 380]) {
        for (const esquema of ["light", "dark"]) {
            await pagina.setViewportSize({ width: ancho, height: 860 });
            await pagina.emulateMedia({ colorScheme: esquema });
            await captura(pagina, `${nombre}-${ancho}-${esquema === "dark" ? "oscuro" : "claro"}`);
        }
    }
    await pagina.setViewportSize({ width: 1320, height: 860 });
    await pagina.emulateMedia({ colorScheme: "light" });
}

test("notes that cannot be shown are set aside at the opening, named until seen, and never replaced", async () => {
    const sonda = e.docs.sonda;
    const notas = path.join(path.dirname(sonda.ruta), path.basename(sonda.ruta, ".qorv") + ".qorva.json");
    const ajenas = '{"programa":"otro","notas":[1,2,3]}';
    // [language, the notice's start, its button, whether the later openings are walked]: what happens after the
    // notice is seen does not depend on the language, so the English row stops once its button has been taken.
    const casos = [
        ["es-ES", "Este documento tiene notas guardadas que no se pueden mostrar", "Entendido", true],
        ["en-GB", "This document has stored notes that cannot be shown", "Got it", false],
    ];
    for (const [lengua, inicio, visto, siguientes] of casos) {
        fs.writeFileSync(notas, ajenas);
        const { contexto, pagina, espias } = await abrirLector("/1", { doc: sonda, lengua, espiar: ["guardar_anotaciones", "leer_anotaciones"] });
        await hoja(pagina, 1);
        // Told at the opening, before any note is written: nothing was saved, the name is free, the text whole.
        const aviso = pagina.locator(".aviso-apartadas");
        await aviso.waitFor();
        const aparte = apartadasDe(sonda);
        assert.equal(aparte.length, 1, JSON.stringify(aparte));
        const texto = await aviso.textContent();
        assert.ok(texto.startsWith(inicio) && texto.includes(aparte[0]), texto);
        assert.equal(espias.guardar_anotaciones.length, 0);
        assert.equal(fs.existsSync(notas), false);
        assert.equal(fs.readFileSync(aparte[0], "utf8"), ajenas);
        {
            // Beside the notice, the two panes still end at the window's bottom edge and the page does not grow.
            const medidas = await pagina.evaluate(() => ({
                pagina: document.documentElement.scrollHeight,
                ventana: innerHeight,
                paneles: [...document.querySelectorAll(".mesa > *")].map((n) => Math.round(n.getBoundingClientRect().bottom)),
            }));
            assert.ok(medidas.pagina <= medidas.ventana, JSON.stringify(medidas));
            assert.ok(medidas.paneles.length === 2 && medidas.paneles.every((b) => b === medidas.ventana), JSON.stringify(medidas));
        }
        await capturas(pagina, `lector-notas-apartadas-${lengua}`);
        if (!siguientes) {
            await pagina.getByRole("button", { name: visto }).click();
            assert.equal(await aviso.count(), 0);
            fs.rmSync(aparte[0]);
            await contexto.close();
            continue;
        }

        // Named again at the next opening until the person says they have seen it; then no more.
        await pagina.reload();
        await hoja(pagina, 1);
        await aviso.waitFor();
        await pagina.getByRole("button", { name: visto }).click();
        assert.equal(await aviso.count(), 0);
        await pagina.reload();
        await hoja(pagina, 1);
        await hasta(() => espias.leer_anotaciones.length === 3, "the third reading");
        await seleccionar(pagina, 0, 5);
        await pagina.getByRole("button", { name: lengua === "es-ES" ? "Subrayar" : "Highlight" }).click();
        await hasta(async () => (await total(pagina, sonda)) === 1, "the new notes stored in their place");
        assert.equal(await aviso.count(), 0);
        assert.equal(fs.readFileSync(aparte[0], "utf8"), ajenas);
        fs.rmSync(aparte[0]);
        fs.rmSync(notas);
        await contexto.close();
    }

    // A stop after the set-aside and before the answer: the file set aside is named at the next opening.
    const sinRespuesta = notas + ".apartado-20260101T000000Z";
    fs.writeFileSync(sinRespuesta, ajenas);
    const { contexto, pagina } = await abrirLector("/1", { doc: sonda });
    await hoja(pagina, 1);
    await pagina.locator(".aviso-apartadas").waitFor();
    assert.ok((await pagina.locator(".aviso-apartadas").textContent()).includes(sinRespuesta));
    fs.rmSync(sinRespuesta);
    await contexto.close();
});

test("a note whose save fails stays on screen marked unsaved, with the reason, and is saved later", async () => {
    const sonda = e.docs.sonda;
    const motivo = "No hay espacio suficiente en /datos/notas (quedan 0 B libres).";
    // [language, the underline button, the mark's start, its retry button, whether the reloads are walked]: a note
    // kept over a reload does not depend on the language, so the English row goes straight to its retry.
    const casos = [
        ["es-ES", "Subrayar", "Las notas no se han guardado: " + motivo.slice(0, -1) + ". Siguen en pantalla", "Reintentar", true],
        ["en-GB", "Highlight", "Your notes have not been saved: " + motivo.slice(0, -1) + ". They stay on screen", "Try again", false],
    ];
    for (const [lengua, boton, inicio, reintentar, recargas] of casos) {
        const { contexto, pagina, retenidas } = await abrirLector("/1", { doc: sonda, lengua, retener: ["guardar_anotaciones"] });
        retenidas.guardar_anotaciones.fallar(motivo);
        await hoja(pagina, 1);
        await seleccionar(pagina, 0, 5);
        await pagina.getByRole("button", { name: boton }).click();
        const marca = pagina.locator(".aviso-sin-guardar");
        await marca.waitFor();
        assert.ok((await marca.textContent()).startsWith(inicio), await marca.textContent());
        assert.equal(await pagina.locator("mark.subrayado").count(), 1);
        await capturas(pagina, `lector-notas-sin-guardar-${lengua}`);

        // Not lost at the next start: back on screen, tried again, still marked while the save fails.
        if (recargas) {
            await pagina.reload();
            await hoja(pagina, 1);
            await pagina.waitForFunction(() => window.anotadas() === 1);
            await marca.waitFor();
        }
        assert.equal(await total(pagina, sonda), 0);

        // Once the folder takes it again, the retry saves it and the mark goes.
        await pagina.unroute(`${e.programa.base}ipc/guardar_anotaciones`);
        await pagina.getByRole("button", { name: reintentar }).click();
        await hasta(async () => (await total(pagina, sonda)) === 1, "the note saved");
        await marca.waitFor({ state: "detached" });
        if (recargas) {
            await pagina.reload();
            await hoja(pagina, 1);
            await pagina.waitForFunction(() => window.anotadas() === 1);
            assert.equal(await marca.count(), 0);
        }
        fs.rmSync(path.join(path.dirname(sonda.ruta), path.basename(sonda.ruta, ".qorv") + ".qorva.json"));
        await contexto.close();
    }
});

// The path of document `doc`'s notes beside it.
const notasDe = (doc) => path.join(path.dirname(doc.ruta), path.basename(doc.ruta.replace(/\.gz$/, ""), ".qorv") + ".qorva.json");
// Underlines [a, b) of the shown unit.
async function subrayar(pagina, a, b, boton = "Subrayar") {
    await seleccionar(pagina, a, b);
    await pagina.getByRole("button", { name: boton }).click();
}
// The ids of the annotations stored for `doc`.
const idsGuardados = async (pagina, doc) => ((await coleccion(pagina, doc))?.first.items ?? []).map((i) => i.id.replace(/^urn:uuid:/, ""));

test("two views of one document each add notes, and the stored notes end with all of them", async () => {
    const sonda = e.docs.sonda;
    fs.rmSync(notasDe(sonda), { force: true });
    const vistas = [];
    for (let i = 0; i < 2; i++) vistas.push(await abrirLector("/1", { doc: sonda, espiar: ["leer_anotaciones"] }));
    for (const v of vistas) {
        await hoja(v.pagina, 1);
        await hasta(() => v.espias.leer_anotaciones.length === 1, "the stored notes read by each view");
    }
    // Both read the same (no) notes; each adds its own, the second on a version that is no longer stored.
    await subrayar(vistas[0].pagina, 0, 5);
    await hasta(async () => (await total(vistas[0].pagina, sonda)) === 1, "the first view's note stored");
    await subrayar(vistas[1].pagina, 6, 8);
    await subrayar(vistas[1].pagina, 9, 11);
    await hasta(async () => (await total(vistas[1].pagina, sonda)) === 3, "all three notes stored");
    // The second view shows what it merged; nothing clashed, so no notice.
    await vistas[1].pagina.waitForFunction(() => window.anotadas() === 3);
    assert.equal(await vistas[1].pagina.locator(".aviso-choque").count(), 0);
    for (const v of vistas) await v.contexto.close();
    fs.rmSync(notasDe(sonda));
});

test("a list kept after a failed save is merged at the next opening: notes saved meanwhile all survive", async () => {
    const sonda = e.docs.sonda;
    fs.rmSync(notasDe(sonda), { force: true });
    // A save fails: the note waits, kept in this browser.
    const x = await abrirLector("/1", { doc: sonda, retener: ["guardar_anotaciones"] });
    x.retenidas.guardar_anotaciones.fallar("No hay espacio suficiente en /datos/notas (quedan 0 B libres).");
    await hoja(x.pagina, 1);
    await subrayar(x.pagina, 0, 5);
    await x.pagina.locator(".aviso-sin-guardar").waitFor();
    const [esperando] = await x.pagina.evaluate(() => [...document.querySelectorAll("mark.subrayado")].map((m) => m.dataset.anotacion));
    // Meanwhile another view saves three newer notes.
    const y = await abrirLector("/1", { doc: sonda });
    await hoja(y.pagina, 1);
    for (const [a, b] of [[6, 8], [9, 11], [12, 17]]) await subrayar(y.pagina, a, b);
    await hasta(async () => (await total(y.pagina, sonda)) === 3, "the other view's three notes stored");
    const nuevas = await idsGuardados(y.pagina, sonda);
    await y.contexto.close();
    // The same browser opens the document again: the kept note joins the stored ones, none of which goes.
    await x.pagina.unroute(`${e.programa.base}ipc/guardar_anotaciones`);
    await x.pagina.reload();
    await hoja(x.pagina, 1);
    await hasta(async () => (await total(x.pagina, sonda)) === 4, "the kept note saved beside the three");
    assert.deepEqual(new Set(await idsGuardados(x.pagina, sonda)), new Set([...nuevas, esperando]));
    await x.pagina.waitForFunction(() => window.anotadas() === 4);
    await x.pagina.locator(".aviso-sin-guardar").waitFor({ state: "detached" });
    await x.contexto.close();
    fs.rmSync(notasDe(sonda));
});

test("a waiting note is saved only once its document is known, naming it; the sibling of the same stem shows none", async () => {
    const sonda = e.docs.sonda;
    fs.rmSync(notasDe(sonda), { force: true });
    // A sibling beside the probe under the same stem (a gzip document of another source) shares its notes name.
    let hermano;
    {
        const { contexto, pagina } = await abrirLector("/1", { doc: sonda });
        await hoja(pagina, 1);
        const destino = path.join(path.dirname(sonda.ruta), path.basename(sonda.ruta) + ".gz");
        fs.copyFileSync(path.join(process.env.VASMIR_FIXTURES, "libro.qorv.gz"), destino);
        const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [destino]);
        assert.ok(fila.ok, JSON.stringify(fila));
        hermano = fila.entrada;
        assert.notEqual(hermano.source_sha256, sonda.source_sha256);
        await contexto.close();
    }
    // A save fails: the note waits.
    // The page's own readings of the notes, by document id (the check's readings through the bridge count too).
    const leidas = {};
    const x = await abrirLector("/1", { doc: sonda, retener: ["guardar_anotaciones"] });
    x.retenidas.guardar_anotaciones.fallar("No hay espacio suficiente en /datos/notas (quedan 0 B libres).");
    await hoja(x.pagina, 1);
    await subrayar(x.pagina, 0, 5);
    await x.pagina.locator(".aviso-sin-guardar").waitFor();
    // The next start: the stored notes answer while the document's summary is held back.
    await x.pagina.unroute(`${e.programa.base}ipc/guardar_anotaciones`);
    const guardados = await espiar(x.pagina, e.programa, "guardar_anotaciones");
    const abrir = await retener(x.pagina, e.programa, "abrir");
    await x.pagina.route(`${e.programa.base}ipc/leer_anotaciones`, async (r) => {
        const respuesta = await r.fetch();
        await r.fulfill({ response: respuesta });
        const { id } = JSON.parse(r.request().postData() || "{}");
        leidas[id] = (leidas[id] ?? 0) + 1;
    });
    await x.pagina.reload();
    await hasta(() => leidas[sonda.id] === 1, "the stored notes read");
    await x.pagina.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(guardados.length, 0, "nothing saved before the document is known");
    abrir.soltar();
    await hoja(x.pagina, 1);
    await hasta(async () => (await total(x.pagina, sonda)) === 1, "the waiting note saved");
    const c = await coleccion(x.pagina, sonda);
    assert.deepEqual(c.first.items.map((i) => i.target.source), ["qorv:sha256-" + sonda.source_sha256.toLowerCase()]);
    // The sibling, which shares the notes name, shows none of them.
    await x.pagina.evaluate((i) => (location.hash = `#/leer/${i}/1`), hermano.id);
    await hoja(x.pagina, 1);
    await hasta(() => leidas[hermano.id] === 1, "the sibling's notes read");
    await x.pagina.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await x.pagina.evaluate(() => window.anotadas()), 0);
    assert.equal(await total(x.pagina, hermano), 0);
    await x.contexto.close();
    for (const f of fs.readdirSync(path.dirname(sonda.ruta))) if (f.startsWith(path.basename(notasDe(sonda)))) fs.rmSync(path.join(path.dirname(sonda.ruta), f));
});

test("a waiting note follows its document rewritten to a new id by a re-vectorisation, and is saved there", async () => {
    const p = e.programa;
    const { contexto, pagina, retenidas } = await abrirLector("", { doc: e.docs.sonda, retener: ["guardar_anotaciones"] });
    await pagina.waitForSelector(".lector");
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [p.copia("biblioteca-sin-fecha-2.qorv")]);
    assert.ok(fila.ok, JSON.stringify(fila));
    const viejo = fila.entrada;
    retenidas.guardar_anotaciones.fallar("No hay espacio suficiente en /datos/notas (quedan 0 B libres).");
    await pagina.evaluate((i) => (location.hash = `#/leer/${i}/1`), viejo.id);
    await hoja(pagina, 1);
    await subrayar(pagina, 0, 5);
    await pagina.locator(".aviso-sin-guardar").waitFor();
    // The folder takes notes again; the document is re-vectorised into its own file, which gives it a new id.
    await pagina.unroute(`${p.base}ipc/guardar_anotaciones`);
    await pagina.getByRole("button", { name: "Exportar" }).click();
    await pagina.getByRole("menuitem", { name: "Revectorizar" }).click();
    const dialogo = pagina.locator("dialog[open]");
    await dialogo.waitFor();
    await dialogo.locator("label.casilla", { hasText: "pruebas" }).click();
    await dialogo.locator("label.casilla", { hasText: "En el mismo fichero" }).click();
    await dialogo.getByRole("button", { name: "Empezar" }).click();
    await pagina.waitForFunction((v) => /#\/leer\/[0-9a-f]{64}\//.test(location.hash) && !location.hash.includes(v), viejo.id);
    const nuevo = pagina.url().match(/#\/leer\/([0-9a-f]{64})\//)[1];
    await hoja(pagina, 1);
    // The note is saved under the new id, naming its document, and nothing is kept under the old one.
    await hasta(async () => (await total(pagina, { id: nuevo })) === 1, "the waiting note saved under the new id");
    await pagina.locator(".aviso-sin-guardar").waitFor({ state: "detached" });
    const claves = await pagina.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("vasmir:notasSinGuardar:")));
    assert.deepEqual(claves, []);
    await contexto.close();
});

// A collection of `doc` holding one note with the given text (same id, same passage, each time).
function coleccionCon(doc, texto) {
    return JSON.stringify({
        "@context": "http://www.w3.org/ns/anno.jsonld",
        type: "AnnotationCollection",
        qorv_annotations: "1.0",
        label: "",
        generator: "qorv-reader/0.1.0",
        total: 1,
        first: {
            type: "AnnotationPage",
            items: [
                {
                    id: "urn:uuid:0b7c8d2e-3f41-4a5b-9c6d-7e8f90a1b2c3",
                    type: "Annotation",
                    motivation: "commenting",
                    created: "2026-01-02T03:04:05.678Z",
                    body: { type: "TextualBody", value: texto, format: "text/plain", language: "es" },
                    target: {
                        source: "qorv:sha256-" + doc.source_sha256.toLowerCase(),
                        selector: [
                            { type: "QorvAnchorSelector", value: "" },
                            { type: "TextQuoteSelector", exact: "", prefix: "", suffix: "" },
                        ],
                    },
                    "qorv:unit": "",
                    "qorv:citation": "",
                },
            ],
        },
    });
}

test("a note changed here and in another view keeps both texts, and the reader says so until seen", async () => {
    const sonda = e.docs.sonda;
    const casos = [
        ["es-ES", "Mientras escribías, otra ventana o pestaña cambió también notas que cambiaste aquí (1)", "Entendido"],
        ["en-GB", "While you were writing, another window or tab also changed notes you changed here (1)", "Got it"],
    ];
    for (const [lengua, inicio, visto] of casos) {
        const { contexto, pagina } = await abrirLector("/1", { doc: sonda, lengua });
        await hoja(pagina, 1);
        // Stored: the note with the text of another view; kept here from a failed save: the same note with this
        // view's text, made on the note as it was before both.
        const antes = coleccionCon(sonda, "antes");
        const leida = await nucleo(pagina, "leerAnotaciones", sonda.id);
        const v1 = await nucleo(pagina, "guardarAnotaciones", sonda.id, antes, leida?.version ?? null);
        await nucleo(pagina, "guardarAnotaciones", sonda.id, coleccionCon(sonda, "de la otra vista"), v1?.version ?? null);
        await pagina.evaluate(
            ([clave, base, lista]) => {
                const registro = (c) => {
                    const i = JSON.parse(c).first.items[0];
                    return { id: i.id.slice(9), tipo: "nota", unidad: "", ord: 0, desde: -1, hasta: -1, exacto: "", prefijo: "", sufijo: "", nota: i.body.value, uri: "", cita: "", creada: i.created };
                };
                localStorage.setItem(clave, JSON.stringify({ lista: [registro(lista)], base: [registro(base)], version: null, sha: null, titulo: "", nombre: "" }));
            },
            [`vasmir:notasSinGuardar:${await pagina.evaluate(() => window.__qorv.claveDatos)}:${sonda.id}`, antes, coleccionCon(sonda, "de esta vista")],
        );
        await pagina.reload();
        await hoja(pagina, 1);
        const aviso = pagina.locator(".aviso-choque");
        await aviso.waitFor();
        assert.ok((await aviso.textContent()).startsWith(inicio), await aviso.textContent());
        await hasta(async () => (await total(pagina, sonda)) === 2, "both texts stored");
        const c = await coleccion(pagina, sonda);
        assert.deepEqual(c.first.items.map((i) => i.body.value), ["de la otra vista", "de esta vista"]);
        await capturas(pagina, `lector-notas-fusionadas-${lengua}`);
        await pagina.getByRole("button", { name: visto }).click();
        assert.equal(await aviso.count(), 0);
        // The focus, on the notice's button, goes back to the text with it.
        assert.equal(await pagina.evaluate(() => document.activeElement?.classList.contains("capa-texto")), true);
        await contexto.close();
        fs.rmSync(notasDe(sonda));
    }
});

test("notes kept for a document that has left the library are shown there, copied out, then forgotten", async () => {
    const p = e.programa;
    const casos = [
        ["es-ES", "Notas sin guardar de documentos que ya no están en la biblioteca", "Guardar una copia", "Olvidarlas"],
        ["en-GB", "Unsaved notes of documents no longer in the library", "Save a copy", "Forget them"],
    ];
    for (const [lengua, titulo, copiar, olvidar] of casos) {
        const { contexto, pagina } = await abrirLector("/1", { doc: e.docs.sonda, lengua });
        await hoja(pagina, 1);
        const clave = `vasmir:notasSinGuardar:${await pagina.evaluate(() => window.__qorv.claveDatos)}:${"f".repeat(64)}`;
        const nota = { id: "0b7c8d2e-3f41-4a5b-9c6d-7e8f90a1b2c3", tipo: "nota", unidad: "u1", ord: 1, desde: 0, hasta: 5, exacto: "Texto", prefijo: "", sufijo: "", nota: "Mi nota", uri: "", cita: "", creada: "2026-01-02T03:04:05.678Z" };
        await pagina.evaluate(
            ([k, n]) => localStorage.setItem(k, JSON.stringify({ lista: [n], base: [], version: null, sha: "f".repeat(64), titulo: "Un libro quitado", nombre: "quitado.qorv" })),
            [clave, nota],
        );
        await pagina.evaluate(() => (location.hash = "#/"));
        const aviso = pagina.locator('[data-aviso="notas-huerfanas"]');
        await aviso.waitFor();
        assert.equal(await aviso.locator("h2").textContent(), titulo);
        await capturas(pagina, `biblioteca-notas-huerfanas-${lengua}`);
        // Forgotten only once copied out: the copy is the collection the sheet's export writes.
        assert.equal(await aviso.getByRole("button", { name: olvidar }).count(), 0);
        const destino = path.join(p.tmp, `quitado-${lengua}.qorva.json`);
        await p.dialogos({ guardar: [destino] });
        await aviso.getByRole("button", { name: copiar }).click();
        await hasta(() => fs.existsSync(destino), "the copy of the notes");
        const copia = JSON.parse(fs.readFileSync(destino, "utf8"));
        assert.deepEqual([copia.label, copia.first.items.map((i) => i.body.value), copia.first.items[0].target.source], ["Un libro quitado", ["Mi nota"], "qorv:sha256-" + "f".repeat(64)]);
        await aviso.getByRole("button", { name: olvidar }).click();
        await aviso.waitFor({ state: "detached" });
        // The focus, on the row's button, goes to the shelf's heading rather than to the page's body.
        assert.equal(await pagina.evaluate(() => document.activeElement?.tagName), "H1");
        assert.equal(await pagina.evaluate((k) => localStorage.getItem(k), clave), null);
        await contexto.close();
    }
});

test("another program's notes file beside a document in a read-only folder is named and left; notes go to the data folder", async (t) => {
    const p = e.programa;
    // The folder read-only through its file system: permission bits do not hold back a check run as root.
    const carpeta = path.join(p.tmp, "solo-lectura");
    fs.mkdirSync(carpeta);
    try {
        execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", carpeta], { stdio: ["ignore", "ignore", "pipe"] });
    } catch (fallo) {
        fs.rmdirSync(carpeta);
        t.skip(`mounting a tmpfs is not allowed here: ${String(fallo.stderr || fallo.message).trim().slice(0, 200)}`);
        return;
    }
    try {
        const documento = path.join(carpeta, "libro.qorv");
        const ajeno = path.join(carpeta, "libro.qorva.json");
        const ajenas = '{"programa":"otro","notas":[1,2,3]}';
        fs.copyFileSync(path.join(process.env.VASMIR_FIXTURES, "libro.qorv"), documento);
        fs.writeFileSync(ajeno, ajenas);
        let doc;
        {
            const { contexto, pagina } = await abrirLector("", { doc: e.docs.sonda });
            await pagina.waitForSelector(".lector");
            const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [documento]);
            assert.ok(fila.ok, JSON.stringify(fila));
            doc = fila.entrada;
            await contexto.close();
        }
        execFileSync("mount", ["-o", "remount,ro,size=1m", carpeta]);
        const enDatos = path.join(p.datos, "anotaciones", doc.id + ".qorva.json");

        // Named at the opening; an underline is saved in the data folder and drawn again after a reload, still
        // naming the file; the file and its folder stay as they were.
        const { contexto, pagina } = await abrirLector("/1", { doc });
        await hoja(pagina, 1);
        const aviso = pagina.locator(".aviso-apartadas .aviso-ajeno");
        await aviso.waitFor();
        assert.equal(
            await aviso.textContent(),
            "Junto al documento hay un fichero de notas de otro programa, que Vasmir no toca; como esa carpeta es de solo lectura, las notas de este documento se guardan en la carpeta de datos. El fichero sigue en:" +
                ajeno,
        );
        await captura(pagina, "lector-notas-ajeno");
        await subrayar(pagina, 0, 5);
        await hasta(() => fs.existsSync(enDatos) && JSON.parse(fs.readFileSync(enDatos, "utf8")).total === 1, "the underline saved in the data folder");
        assert.equal(await total(pagina, doc), 1);
        await pagina.reload();
        await hoja(pagina, 1);
        await pagina.waitForFunction(() => window.anotadas() === 1);
        await aviso.waitFor();
        assert.equal(await pagina.locator(".aviso-sin-guardar").count(), 0);
        assert.equal(fs.readFileSync(ajeno, "utf8"), ajenas);
        assert.deepEqual(fs.readdirSync(carpeta).sort(), ["libro.qorv", "libro.qorva.json"]);
        await nucleo(pagina, "quitar", doc.id);
        await contexto.close();
    } finally {
        // Lazily: a page or process still holding it does not keep the folder mounted.
        execFileSync("umount", ["-l", carpeta]);
        fs.rmdirSync(carpeta);
    }
});
