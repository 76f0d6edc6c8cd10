// The Markdown export of annotations against the program in test mode: what comes from the document (its title,
// its authors, the passage, the citation and the reference) arrives escaped, so no viewer runs it as markup.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirLector, entornoLector, hasta, hoja, seleccionar, SONDA } from "./lector-comun.mjs";

const e = entornoLector(before, after);
const escapada = SONDA.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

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
    assert.match(md, /^> «Antes &lt;img src=x onerror="window.__xss=1"&gt;&amp;amp;&lt;b&gt; después» /m);
    assert.ok(!md.includes("<img") && !md.includes("<b>"), md);
    await contexto.close();
});
