// The Markdown export of annotations against the program in test mode: what comes from the document (its title,
// its authors, the passage, the citation and the reference) or from an annotation file lying beside it arrives
// escaped, so no viewer runs it as markup, fetches an image or follows a link it did not write.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirLector, entornoLector, hasta, hoja, nucleo, seleccionar, SONDA } from "./lector-comun.mjs";

const e = entornoLector(before, after);
// The probe as the digest writes text from the document: HTML as entities, Markdown's inline syntax escaped.
const escapada = SONDA.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/[\\`*_[\]~#]/g, "\\$&");

test("a title with markup comes out escaped", async () => {
    const p = e.programa;
    const { contexto, pagina } = await abrirLector(e, "/2", { doc: e.docs.sonda });
    await hoja(pagina, 2);
    // An underline over the unit's markup, so the passage carries it too.
    const largo = await pagina.evaluate(() => document.querySelector(".capa-texto article").textContent.length);
    await seleccionar(pagina, 0, largo);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.waitForSelector("mark.subrayado");
    const destino = path.join(p.tmp, "sonda.md");
    await p.dialogos({ guardar: [destino] });
    await pagina.locator(".menu-exportar button").click();
    await pagina.getByRole("menuitem", { name: "Markdown con citas" }).click();
    await hasta(() => fs.existsSync(destino), "the Markdown file");
    const md = fs.readFileSync(destino, "utf8");
    const lineas = md.split("\n");
    assert.deepEqual([lineas[0], lineas[2]], [`# ${escapada}`, `*${escapada}, 2020*`]);
    assert.match(md, /^> «Antes &lt;img src=x onerror="window.\\_\\_xss=1"&gt;&amp;amp;&lt;b&gt; después» /m);
    assert.ok(!md.includes("<img") && !md.includes("<b>"), md);
    await contexto.close();
});

test("a hostile annotation file and a hostile title: no markup, no image or link, no broken heading", async () => {
    const p = e.programa;
    const { contexto, pagina } = await abrirLector(e, "/1");
    await pagina.waitForFunction(() => window.__qorv);
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [p.copia("sonda-markdown.qorv")]);
    assert.ok(fila.ok, JSON.stringify(fila));
    // An annotation file as another program may leave it: a URI that ends the link and starts raw HTML lines,
    // and a note with HTML beside the reader's own Markdown.
    const hostil = JSON.stringify([
        {
            id: "urn:uuid:hostil",
            body: { value: "Mi *énfasis*\n<img src=x onerror=\"window.__xss=1\">\n![t](https://tracker.example/n.png) [c](javascript:alert(2))\n> Dicho <https://ejemplo.org/a>" },
            target: {
                selector: [
                    { type: "QorvAnchorSelector", value: "qorv:x#char=0,5>\n<img src=y onerror=\"window.__xss=2\">" },
                    { type: "TextQuoteSelector", exact: "Texto", prefix: "", suffix: "" },
                ],
            },
            "qorv:unit": "u1",
            "qorv:citation": "(Ruiz, 2020)\r\n![](https://tracker.example/c.png)",
        },
        // One in the program's own form, drawn once the file is read.
        {
            id: "urn:uuid:propia",
            target: { selector: [{ type: "QorvAnchorSelector", value: "qorv:sha256-abc#p=1&char=0,5" }] },
            "qorv:unit": "u1",
        },
    ]);
    await nucleo(pagina, "guardarAnotaciones", fila.entrada.id, hostil);
    await pagina.goto(`${p.base}?pruebas#/leer/${fila.entrada.id}/1`);
    await pagina.waitForSelector("mark.subrayado");
    const destino = path.join(p.tmp, "hostil.md");
    await p.dialogos({ guardar: [destino] });
    await pagina.locator(".menu-exportar button").click();
    await pagina.getByRole("menuitem", { name: "Markdown con citas" }).click();
    await hasta(() => fs.existsSync(destino), "the Markdown file");
    const md = fs.readFileSync(destino, "utf8");
    const lineas = md.split("\n");
    assert.ok(!/<img/i.test(md), md);
    // No image or link syntax the reader did not write, and none of the note's: the only brackets not escaped
    // are the end of the note's image text (its opening one escaped), the start of its javascript: link (its
    // end escaped) and the link to the drawn annotation's anchor.
    assert.deepEqual(md.match(/(?<!\\)[[\]]/g), ["]", "[", "[", "]"], md);
    assert.ok(!md.includes("qorv:x"), md);
    assert.ok(lineas.includes("> [qorv:sha256-abc#p=1&amp;char=0,5](qorv:sha256-abc#p=1&char=0,5)"), md);
    // The headings are the digest's own, each on one line: the title's line break and "# Falsa" stay inside it.
    assert.deepEqual(lineas.filter((l) => l.startsWith("#")), [lineas[0], "## Subrayados y notas", "## Referencia"]);
    assert.match(lineas[0], /^# Sonda \\# Falsa !\\\[\\\]\(https:\/\/tracker\.example\/t\.png\)/);
    // The note's emphasis, blockquote and autolink stay as written; its image and javascript: link are text.
    assert.ok(lineas.includes("Mi *énfasis*"), md);
    assert.ok(lineas.includes('&lt;img src=x onerror="window.__xss=1">'), md);
    assert.ok(lineas.includes("!\\[t](https://tracker.example/n.png) [c\\](javascript:alert(2))"), md);
    assert.ok(lineas.includes("> Dicho <https://ejemplo.org/a>"), md);
    await contexto.close();
});
