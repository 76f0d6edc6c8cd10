// The reader in Chromium over the stand-in bridge: annotations and their saves, remote images, the
// citation dialog, exports, the error screen, printing, and the cleaning of formatted HTML.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";
import { abrirLector as abrir, EMOJI, hoja, ID, seleccionar, SONDA } from "./lector-comun.mjs";

const e = entorno(before, after);
const abrirLector = (ruta, opciones) => abrir(e, ruta, opciones);

test("annotations: underline, note, reload, stored shape, context cuts and an unreadable store", async () => {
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
    await seleccionar(pagina, 22, 24);
    await pagina.getByRole("button", { name: "Nota" }).click();
    await pagina.locator("dialog[open] textarea").fill("   ");
    await pagina.getByRole("button", { name: "Guardar" }).click();
    await pagina.waitForFunction(() => {
        const t = window.__falso.anotaciones[Object.keys(window.__falso.anotaciones)[0]];
        return t && JSON.parse(t).total === 3;
    });
    const guardado = await pagina.evaluate((id) => window.__falso.anotaciones[id], ID);
    const c = JSON.parse(guardado);
    assert.deepEqual(Object.keys(c), ["@context", "type", "qorv_annotations", "label", "generator", "total", "first"]);
    const [a, b, n] = c.first.items;
    const texto = `ab${EMOJI}cdefghij resto *enfatizado* y **fuerte** final`;
    assert.deepEqual(
        [a.motivation, b.motivation, n.motivation, "body" in n],
        ["highlighting", "commenting", "highlighting", false],
    );
    // After the emoji: `char` counts it once, the prefix cut (UTF-16) twice.
    assert.equal(a.target.selector[0].value, `qorv:sha256-${"b".repeat(64)}#page=5&char=9,14`);
    assert.equal(a.target.selector[1].prefix, texto.slice(0, 10));
    assert.equal(a.target.selector[1].exact, texto.slice(10, 15));
    assert.equal(a.target.selector[1].suffix, texto.slice(15, 47));
    assert.equal(b.body.value, SONDA);
    await contexto.close();

    // The stored text survives a new page: the marks are drawn again.
    ({ contexto, pagina } = await abrirLector("/5", { antes: `window.__anotaciones = { "${ID}": ${JSON.stringify(guardado)} }` }));
    await pagina.waitForFunction(() => anotadas() === 3);
    assert.equal(await pagina.locator("mark.subrayado[data-nota]").first().getAttribute("title"), SONDA);
    await contexto.close();
});

test("annotation saves: one in flight, the newest list last; a held read; an unreadable store", async () => {
    // The first save is held until the test lets it go; two more changes meanwhile end in one more save.
    let { contexto, pagina } = await abrirLector("/5", {
        antes: () => {
            window.__soltar = null;
            const propia = (a) => {
                window.__falso.anotaciones[a.id] = a.json;
                return null;
            };
            const primera = new Promise((r) => (window.__soltar = r));
            let n = 0;
            window.__guardados = [];
            window.__ajustar = () => {
                window.__falso.respuestas.guardar_anotaciones = async (a) => {
                    n += 1;
                    window.__guardados.push(JSON.parse(a.json).total);
                    if (n === 1) await primera;
                    return propia(a);
                };
            };
        },
    });
    await hoja(pagina, 5);
    await pagina.evaluate(() => window.__ajustar());
    for (const [a, b] of [[10, 12], [13, 15], [16, 18]]) {
        await seleccionar(pagina, a, b);
        await pagina.getByRole("button", { name: "Subrayar" }).click();
    }
    await pagina.waitForFunction(() => window.anotadas() === 3);
    await pagina.evaluate(() => window.__soltar());
    await pagina.waitForFunction(() => window.__guardados.length === 2);
    assert.deepEqual(await pagina.evaluate(() => window.__guardados), [1, 3]);
    assert.equal(JSON.parse(await pagina.evaluate((id) => window.__falso.anotaciones[id], ID)).total, 3);
    await contexto.close();

    // An underline made while the stored list is still being read is laid over it.
    const guardada = JSON.stringify([{ id: "urn:uuid:viejo", target: { selector: [{ type: "QorvAnchorSelector", value: "x#char=0,2" }] }, "qorv:unit": "u5" }]);
    ({ contexto, pagina } = await abrirLector("/5", {
        antes: `(${retenerLectura.toString()})(${JSON.stringify(guardada)});`,
    }));
    await hoja(pagina, 5);
    await seleccionar(pagina, 10, 12);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForFunction(() => window.anotadas() === 1);
    await pagina.evaluate(() => window.__leer());
    await pagina.waitForFunction(() => window.anotadas() === 2);
    await pagina.waitForFunction((id) => {
        const t = window.__falso.anotaciones[id];
        return t && JSON.parse(t).total === 2;
    }, ID);
    await contexto.close();

    // A stored text that is not JSON: an empty list, no notice; the next underline replaces it.
    ({ contexto, pagina } = await abrirLector("/5", { antes: `window.__anotaciones = { "${ID}": "no es JSON {" }` }));
    await hoja(pagina, 5);
    await pagina.waitForFunction(() => window.__falso.llamadas.some((l) => l[0] === "leer_anotaciones"));
    assert.equal(await pagina.locator("mark.subrayado").count(), 0);
    assert.equal(await pagina.locator(".aviso").count(), 0);
    await seleccionar(pagina, 10, 12);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForFunction((id) => window.__falso.anotaciones[id].startsWith("{"), ID);
    assert.equal(JSON.parse(await pagina.evaluate((id) => window.__falso.anotaciones[id], ID)).total, 1);
    await contexto.close();
});

// Runs in the page before its scripts: `leer_anotaciones` answers `texto` only when `__leer` is called.
function retenerLectura(texto) {
    Object.defineProperty(window, "__falso", {
        configurable: true,
        set(v) {
            Object.defineProperty(window, "__falso", { value: v, writable: true, configurable: true });
            v.respuestas.leer_anotaciones = () => new Promise((r) => (window.__leer = () => r(texto)));
        },
    });
}

test("a remote page image waits for consent and is then asked for over https", async () => {
    const { contexto, pagina } = await abrirLector("/9");
    const pedidas = [];
    await pagina.route("https://example.invalid/**", (r) => {
        pedidas.push(r.request().url());
        r.fulfill({ status: 200, contentType: "image/svg+xml", body: '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>' });
    });
    await hoja(pagina, 9);
    await pagina.waitForSelector(".imagen-remota");
    assert.equal(await pagina.locator(".imagen-remota p").textContent(), "La imagen está en example.invalid. Por privacidad no se carga sola.");
    assert.deepEqual(pedidas, []);
    await pagina.getByRole("button", { name: "Cargar desde example.invalid" }).click();
    await pagina.waitForFunction(() => document.querySelector(".lienzo img")?.complete);
    assert.deepEqual(pedidas, ["https://example.invalid/p.png"]);
    assert.equal(await pagina.locator(".lienzo img").getAttribute("alt"), "Facsímil: p. 9");
    await contexto.close();
});

test("citation dialog: styles and locales, the stored style, the probe, copies", async () => {
    const { contexto, pagina, errores } = await abrirLector("/10");
    await hoja(pagina, 10);
    await pagina.locator(".menu-exportar button").click();
    await pagina.getByRole("menuitem", { name: "Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .referencia-html");
    const salida = () => pagina.locator("dialog[open] .salida-cita").innerText();
    assert.match(await salida(), /Autora, A\. \(2020\)\./);
    assert.equal(await pagina.locator("dialog[open] .salida-cita img").count(), 0);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await pagina.getByRole("button", { name: "Chicago (autor-fecha)" }).click();
    await pagina.waitForFunction(() => /Autora, Ana\. 2020\./.test(document.querySelector("dialog[open] .salida-cita")?.innerText ?? ""));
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
    await pagina.getByRole("button", { name: "BibTeX" }).click();
    await pagina.waitForFunction(() => document.querySelector("dialog[open] .salida-cita pre")?.textContent.startsWith("@book"));
    await pagina.getByRole("button", { name: "Copiar: Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita button:has-text('Copiado')");
    const soloTexto = await pagina.evaluate(async () => (await navigator.clipboard.read())[0].types);
    assert.deepEqual([...soloTexto], ["text/plain"]);
    await captura(pagina, "lector-citar");

    // The style chosen last is preselected in another document.
    await pagina.keyboard.press("Escape");
    await pagina.evaluate(() => (location.hash = "#/leer/" + "c".repeat(64) + "/2"));
    await pagina.waitForSelector('.hoja[data-unidad="u2"]');
    await pagina.keyboard.press("c");
    await pagina.getByRole("button", { name: "Referencia bibliográfica" }).click();
    await pagina.waitForSelector("dialog[open] .salida-cita pre");
    assert.equal(await pagina.getByRole("button", { name: "BibTeX" }).getAttribute("aria-pressed"), "true");
    assert.deepEqual(errores, []);
    await contexto.close();
});

test("exports through the save stub, and a copy of the stored file with one dialog", async () => {
    const { contexto, pagina } = await abrirLector("/3");
    await hoja(pagina, 3);
    const menu = async (entrada) => {
        await pagina.locator(".menu-exportar button").click();
        await pagina.getByRole("menuitem", { name: entrada }).click();
    };
    await menu("CSL-JSON");
    await menu("BibTeX");
    await menu("Markdown con citas");
    await menu("Anotaciones (.qorva.json)");
    await pagina.waitForFunction(() => window.__falso.escrito.length === 4);
    const escritos = await pagina.evaluate(() =>
        window.__falso.guardar.map((g, i) => [g.ruta ?? g.defaultPath ?? JSON.stringify(g), new TextDecoder().decode(new Uint8Array(window.__falso.escrito[i].datos))]),
    );
    assert.deepEqual(escritos.slice(0, 2).map((x) => x[1]), ['[{"id":"doc","title":"Libro"}]', "@book{doc, title={Libro}}"]);
    assert.match(escritos[2][1], /^# Libro <img[^\n]*\n\n\*Autora, Ana, 2020\*\n\n## Referencia\n\nAutora, A\. \(2020\)\./);
    assert.equal(JSON.parse(escritos[3][1]).type, "AnnotationCollection");
    for (const [nombre, fin] of [[0, "Libro.csl.json"], [1, "Libro.bib"], [2, "Libro.md"], [3, "Libro.qorva.json"]]) {
        assert.ok(escritos[nombre][0].includes(fin), escritos[nombre][0]);
    }
    await menu("Guardar una copia del QORV");
    await pagina.waitForFunction(() => window.__falso.copias.length === 1);
    assert.equal(await pagina.evaluate(() => window.__falso.guardar.length), 5);
    assert.deepEqual(await pagina.evaluate(() => window.__falso.copias[0]), { id: ID, destino: "/tmp/guardado" });
    await contexto.close();
});

test("error screen: a refused opening", async () => {
    const docs = {};
    const { contexto, pagina } = await abrirLector("", {
        docs,
        antes: () => {
            window.addEventListener("DOMContentLoaded", () => {
                window.__falso.respuestas.abrir = () => Promise.reject("unsafe schema: trigger x");
            });
        },
    });
    await pagina.waitForSelector(".error-lector");
    assert.equal(await pagina.locator(".error-lector h1").textContent(), "Algo ha fallado");
    assert.equal(await pagina.locator(".error-lector p").textContent(), "El fichero contiene disparadores o vistas: no se abre por seguridad.");
    assert.equal(await pagina.locator(".barra button").count(), 1);
    assert.equal(await pagina.locator(".error-lector .boceto").count(), 1);
    await captura(pagina, "lector-error");
    await pagina.getByRole("button", { name: "Volver a la biblioteca" }).last().click();
    await pagina.waitForFunction(() => location.hash === "#/");
    await contexto.close();
});

test("print shows the unit's text without the bar, panels or facsimile", async () => {
    const { contexto, pagina } = await abrirLector("/3");
    await hoja(pagina, 3);
    await pagina.emulateMedia({ media: "print" });
    assert.equal(await pagina.locator(".barra").isVisible(), false);
    assert.equal(await pagina.locator(".facsimil").isVisible(), false);
    assert.equal(await pagina.locator(".hoja article").isVisible(), true);
    await contexto.close();
});

test("formatted HTML is cleaned inertly; references in both locales and without an id", async () => {
    const contexto = await e.navegador.newContext();
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.base}pruebas/componentes.html`);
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
    await pagina.waitForTimeout(100);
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
});
