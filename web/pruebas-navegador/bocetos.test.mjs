// Hand-drawn pictures on a test page in Chromium: hosts sharing one engine call, and the gallery of the seven
// drawings in both themes and languages.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, completo, entorno } from "./comun.mjs";

const e = entorno(before, after);

test("two hosts of one drawing: one engine call, identifiers of their own", async () => {
    const pagina = await e.navegador.newPage();
    await pagina.goto(e.base + "pruebas/bocetos.html");
    await pagina.waitForFunction(() => document.querySelectorAll("#pareja svg.dibujo.visto").length === 2);
    const ids = await pagina.$$eval("#pareja svg.dibujo", (l) => l.map((s) => [s.dataset.dibujo, s.querySelector("mask").id, s.querySelector("title").id]));
    assert.equal(await pagina.evaluate(() => window.__cargas), 1);
    assert.notEqual(ids[0][0], ids[1][0]);
    for (const [x, mascara, titulo] of ids) {
        assert.match(x, /^qorv-lupa-[A-Za-z0-9]+$/);
        assert.equal(mascara, `mt-${x}`);
        assert.equal(titulo, `t-${x}`);
    }
    // Every identifier on the page is unique.
    const todos = await pagina.$$eval("[id]", (l) => l.map((n) => n.id));
    assert.equal(new Set(todos).size, todos.length);
    await pagina.close();
});

test("gallery of the seven drawings, light and dark, in both languages", async () => {
    const tintas = {};
    for (const [consulta, lengua, titulo] of [
        ["", "es", "Una lupa sobre una página"],
        ["?lengua=en&oscuro", "en", "A magnifying glass over a page"],
    ]) {
        const pagina = await e.navegador.newPage({ viewport: { width: 1320, height: 900 } });
        await pagina.goto(e.base + "pruebas/bocetos.html" + consulta);
        await pagina.waitForFunction(() => document.querySelectorAll("#galeria svg.dibujo").length === 7);
        assert.equal(await pagina.textContent(".g-lupa title"), titulo);
        assert.equal(await pagina.getAttribute(".g-lupa svg", "aria-labelledby"), await pagina.$eval(".g-lupa svg", (s) => `t-${s.dataset.dibujo} d-${s.dataset.dibujo}`));
        const notas = await pagina.$$eval(".g-borron .nt tspan", (l) => l.map((n) => n.textContent));
        assert.deepEqual(notas, lengua === "en" ? ["the ink", "ran"] : ["se ha corrido", "la tinta"]);
        for (const nombre of ["bienvenida", "emblema", "lupa", "balanza", "margen", "matrioskas", "borron"]) {
            assert.ok(await completo(pagina, `.g-${nombre}`), nombre);
            const caja = await pagina.$eval(`.g-${nombre} svg`, (s) => s.getBoundingClientRect().height);
            assert.ok(caja > 50, `${nombre} shows`);
        }
        tintas[consulta.includes("oscuro") ? "oscuro" : "claro"] = await pagina.$eval(".g-lupa .c-ti path", (p) => getComputedStyle(p).fill);
        await captura(pagina, `bocetos-galeria-${lengua}${consulta.includes("oscuro") ? "-oscuro" : ""}`);
        await pagina.close();
    }
    assert.notEqual(tintas.claro, tintas.oscuro);
});
