// The Markdown export of annotations against the program in test mode: what comes from the document (its title,
// its authors, the passage, the citation and the reference) or from an annotation file lying beside it arrives
// as text, so no viewer runs it as markup, fetches an image or follows a link the digest did not write.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirLector, entornoLector, hasta, hoja, seleccionar, SONDA } from "./lector-comun.mjs";

const e = entornoLector(before, after);
// The probe as the digest writes outside text: each ASCII punctuation character escaped, by a backslash or as
// a character reference.
const escapada = "&#60;img src&#61;x onerror&#61;&#34;window\\.\\_\\_xss&#61;1&#34;\\>&#38;amp&#59;&#60;b\\>";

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
    assert.ok(lineas.some((l) => l.startsWith(`> «Antes ${escapada} después» `)), md);
    assert.ok(!md.includes("<"), md);
    await contexto.close();
});

test("a hostile annotation file and a hostile title: no markup, no image or link, no broken heading", async () => {
    const p = e.programa;
    const { contexto, pagina } = await abrirLector(e, "/1");
    await pagina.waitForFunction(() => window.__qorv);
    const sonda = p.copia("sonda-markdown.qorv");
    const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [sonda]);
    assert.ok(fila.ok, JSON.stringify(fila));
    // A notes collection edited by hand, naming no document: a URI that ends the link and starts raw HTML lines,
    // and a note with HTML beside the reader's own Markdown.
    const hostil = JSON.stringify({ type: "AnnotationCollection", first: { type: "AnnotationPage", items: [
        {
            id: "urn:uuid:hostil",
            body: { value: "Mi *énfasis*\n<img src=x onerror=\"window.__xss=1\">\n![t](https://tracker.example/n.png) [c](javascript:alert(2))\n> Dicho <https://ejemplo.org/a>" },
            target: {
                source: "qorv:",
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
            target: { source: "qorv:", selector: [{ type: "QorvAnchorSelector", value: "qorv:sha256-abc#p=1&char=0,5" }] },
            "qorv:unit": "u1",
        },
    ] } });
    // Put beside the document as a hand would: the program itself stores only notes that name the document.
    fs.writeFileSync(path.join(path.dirname(sonda), "sonda-markdown.qorva.json"), hostil);
    await pagina.goto(`${p.base}?pruebas#/leer/${fila.entrada.id}/1`);
    await pagina.waitForSelector("mark.subrayado");
    const destino = path.join(p.tmp, "hostil.md");
    await p.dialogos({ guardar: [destino] });
    await pagina.locator(".menu-exportar button").click();
    await pagina.getByRole("menuitem", { name: "Markdown con citas" }).click();
    await hasta(() => fs.existsSync(destino), "the Markdown file");
    const md = fs.readFileSync(destino, "utf8");
    const lineas = md.split("\n");
    assert.ok(!md.includes("<"), md);
    // No image or link syntax the digest did not write: the only brackets not escaped are the link to the drawn
    // annotation's anchor.
    assert.deepEqual(md.match(/(?<!\\)[[\]]/g), ["[", "]"], md);
    assert.ok(!md.includes("qorv:x") && !md.includes("qorv&#58;x"), md);
    assert.ok(lineas.includes("> [qorv&#58;sha256\\-abc\\#p&#61;1&#38;char&#61;0,5](qorv:sha256-abc#p=1&char=0,5)"), md);
    // The headings are the digest's own, each on one line: the title's line break and "# Falsa" stay inside it.
    assert.deepEqual(lineas.filter((l) => l.startsWith("#")), [lineas[0], "## Subrayados y notas", "## Referencia"]);
    assert.ok(lineas[0].startsWith("# Sonda \\# Falsa \\!\\[\\]\\(https&#58;&#47;&#47;tracker\\.example&#47;t\\.png\\)"), md);
    // The note is text, each of its lines on a line of its own: its emphasis, HTML, image, javascript: link,
    // quotation and autolink shown as typed.
    assert.deepEqual(
        lineas.slice(lineas.indexOf("Mi \\*énfasis\\*  "), lineas.indexOf("Mi \\*énfasis\\*  ") + 4),
        [
            "Mi \\*énfasis\\*  ",
            `&#60;img src&#61;x onerror&#61;&#34;window\\.\\_\\_xss&#61;1&#34;\\>  `,
            "\\!\\[t\\]\\(https&#58;&#47;&#47;tracker\\.example&#47;n\\.png\\) \\[c\\]\\(javascript&#58;alert\\(2\\)\\)  ",
            "\\> Dicho &#60;https&#58;&#47;&#47;ejemplo\\.org&#47;a\\>",
        ],
        md,
    );
    await contexto.close();
});
