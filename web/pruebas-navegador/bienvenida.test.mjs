// The welcome picture and the emblem of the program's empty library, in test mode: light, dark, narrow,
// drawn once in view, at once with reduced motion, complete in print.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, completo, dosCuadros, entornoPrograma } from "./comun.mjs";

const e = entornoPrograma(before, after);

// The program's empty library with the context's options; resolves once the welcome picture is there.
async function bienvenida(opciones) {
    const r = await abrirPrograma(e.navegador, e.programa, opciones);
    await r.pagina.waitForSelector(".bienvenida .boceto svg.dibujo");
    return r;
}

test("welcome screen: light, dark, narrow; the emblem in the header", async () => {
    for (const [nombre, opciones] of [
        ["claro", { viewport: { width: 1320, height: 860 } }],
        ["oscuro", { viewport: { width: 1320, height: 860 }, colorScheme: "dark" }],
        ["860", { viewport: { width: 860, height: 1000 } }],
    ]) {
        const { contexto, pagina } = await bienvenida(opciones);
        await pagina.waitForSelector(".bienvenida svg.dibujo.visto");
        assert.equal(await pagina.getAttribute(".bienvenida svg.dibujo", "data-dibujo").then((x) => x.startsWith("qorv-bienvenida-")), true);
        assert.equal(await pagina.textContent(".bienvenida svg title"), "Un libro abierto con una manícula en el margen");
        const emblema = pagina.locator(".barra .emblema .boceto");
        assert.equal(await emblema.getAttribute("aria-hidden"), "true");
        assert.equal(await pagina.getAttribute(".barra .emblema svg", "aria-hidden"), "true");
        assert.equal(await pagina.locator(".barra .emblema svg title").count(), 0);
        await pagina.waitForSelector(".barra .emblema svg.visto");
        if (nombre === "860") {
            const [dibujo, titulo] = await Promise.all([
                pagina.$eval(".bienvenida .boceto", (n) => n.getBoundingClientRect()),
                pagina.$eval(".bienvenida h1", (n) => n.getBoundingClientRect()),
            ]);
            // One column: the picture above the heading, about as wide.
            assert.ok(dibujo.bottom <= titulo.top + 1, "picture first");
            assert.ok(Math.abs(dibujo.left - titulo.left) < 40);
        }
        if (nombre === "oscuro") assert.match(await pagina.getAttribute("html", "class"), /oscuro/);
        await captura(pagina, `bienvenida-${nombre}`);
        await contexto.close();
    }
});

test("welcome picture: drawn once scrolled into view; at once with reduced motion; complete in print", async () => {
    let { contexto, pagina } = await bienvenida({ viewport: { width: 1320, height: 140 } });
    await pagina.evaluate(() => window.scrollTo(0, 0));
    // The picture's own watcher has had its first report once one of ours, made after it with the same bounds,
    // has had its own; the draw it would start follows two frames later, then a render: four frames in all.
    await dosCuadros(pagina);
    const enVista = await pagina.evaluate(
        () =>
            new Promise((listo) => {
                const observador = new IntersectionObserver(
                    ([entrada]) => {
                        observador.disconnect();
                        let n = 4;
                        const cuadro = () => (--n === 0 ? listo(entrada.isIntersecting && entrada.intersectionRatio >= 0.2) : requestAnimationFrame(cuadro));
                        requestAnimationFrame(cuadro);
                    },
                    { threshold: 0.2, rootMargin: "0px 0px -8% 0px" },
                );
                observador.observe(document.querySelector(".bienvenida .boceto"));
            }),
    );
    assert.equal(enVista, false, "the picture is out of view");
    assert.equal(await pagina.$eval(".bienvenida svg.dibujo", (s) => s.classList.contains("visto")), false);
    assert.match(await pagina.getAttribute(".bienvenida .boceto", "class"), /\banima\b/);
    await pagina.emulateMedia({ media: "print" });
    assert.ok(await completo(pagina, ".bienvenida .boceto"), "printed complete");
    await pagina.emulateMedia({ media: "screen" });
    await pagina.$eval(".bienvenida .boceto", (h) => h.scrollIntoView({ block: "center" }));
    await pagina.waitForSelector(".bienvenida svg.dibujo.visto");
    await contexto.close();

    ({ contexto, pagina } = await bienvenida({ viewport: { width: 1320, height: 140 }, reducedMotion: "reduce" }));
    assert.doesNotMatch(await pagina.getAttribute(".bienvenida .boceto", "class"), /\banima\b/);
    assert.ok(await completo(pagina, ".bienvenida .boceto"), "complete at once");
    await contexto.close();
});
