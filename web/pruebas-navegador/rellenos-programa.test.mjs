// Picture fills against the program in test mode: once the welcome picture and the emblem have drawn
// themselves in, every fill shows at its own opacity (a wash's, a pale lens's), with and without reduced motion.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { abrirPrograma, entornoPrograma, quieta } from "./comun.mjs";

const e = entornoPrograma(before, after);

test("every fill's computed opacity is its own after the draw-in", async () => {
    for (const movimiento of ["no-preference", "reduce"]) {
        const { contexto, pagina } = await abrirPrograma(e.navegador, e.programa, { reducedMotion: movimiento });
        await pagina.waitForSelector(".bienvenida svg.dibujo.visto");
        await pagina.waitForSelector(".barra .emblema svg.dibujo.visto");
        // The draw-in ends: every finite animation and transition of the page finishes.
        await quieta(pagina);
        const rellenos = await pagina.$$eval("svg.dibujo .pl", (l) =>
            l.map((p) => ({
                atributo: Number(p.getAttribute("opacity") ?? 1),
                visto: Number(getComputedStyle(p).opacity),
                relleno: Number(getComputedStyle(p).fillOpacity),
            })),
        );
        assert.ok(rellenos.some((r) => r.atributo < 1), "washes among the fills");
        // The fill itself has faded in whole: what shows is the element's own opacity.
        for (const r of rellenos) assert.ok(Math.abs(r.visto - r.atributo) < 1e-6 && r.relleno === 1, `${movimiento}: ${JSON.stringify(r)}`);
        await contexto.close();
    }
});
