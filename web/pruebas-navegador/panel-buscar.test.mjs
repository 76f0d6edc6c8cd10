// The search panel in Chromium over the stand-in bridge: what starts a search and which answer lands,
// modes, notices, hits and their routes, failures and the library scope.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";
import { buscadas, montar, ruta, SONDA } from "./paneles-comun.mjs";

const e = entorno(before, after);

test("search: typing waits 280 ms and sends one search; a hit leads to its passage", async () => {
    const { contexto, pagina } = await montar(e, 
        "buscar",
        { documento: "d1", titulo: "Libro" },
        {
            reloj: true,
            antes: () => {
                window.__falso.respuestas.buscar = (a) => ({ aciertos: window.__aciertos(3), modo: "lexica", avisos: [], ms: 5 });
            },
        },
    );
    await pagina.waitForSelector("#q");
    assert.equal(await pagina.evaluate(() => document.activeElement.id), "q");
    await pagina.locator("#q").pressSequentially("pala");
    await pagina.clock.runFor(150);
    await pagina.locator("#q").pressSequentially("bra");
    await pagina.clock.runFor(279);
    assert.deepEqual(await buscadas(pagina), []);
    await pagina.clock.runFor(2);
    await pagina.waitForSelector(".resultado");
    assert.deepEqual(await buscadas(pagina), [{ ambito: "d1", consulta: "palabra", modo: "lexica", limite: 60, lengua: "es" }]);
    assert.equal(await pagina.locator(".susurro").textContent(), "3 resultados en 5 ms");
    assert.equal(await pagina.locator(".resultado").first().locator("mark").textContent(), "palabra");
    // The same query held: no new search after the wait.
    await pagina.clock.runFor(1000);
    assert.equal((await buscadas(pagina)).length, 1);
    await captura(pagina, "buscar-documento");
    await pagina.locator(".resultado").nth(1).click();
    assert.deepEqual(await ruta(pagina), { vista: "leer", id: "d1", u: 4, f: "f2" });
    assert.equal(await pagina.locator(".resultado").nth(1).getAttribute("aria-current"), "true");
    await contexto.close();
});

test("search: a late answer of an earlier search never replaces the later one", async () => {
    const { contexto, pagina } = await montar(e, 
        "buscar",
        { documento: "d1", titulo: "Libro" },
        {
            antes: () => {
                window.__retenidas = [];
                window.__falso.respuestas.buscar = (a) =>
                    a.p.consulta === "primera"
                        ? new Promise((r) => window.__retenidas.push(() => r({ aciertos: window.__aciertos(1, "primera"), modo: "lexica", avisos: [], ms: 1 })))
                        : { aciertos: window.__aciertos(2, "segunda"), modo: "lexica", avisos: [], ms: 2 };
            },
        },
    );
    await pagina.locator("#q").fill("primera");
    await pagina.locator("#q").press("Enter");
    await pagina.locator("#q").fill("segunda");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".resultado");
    await pagina.evaluate(() => window.__retenidas.forEach((f) => f()));
    await pagina.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await pagina.locator(".resultado").count(), 2);
    assert.equal(await pagina.locator(".susurro").textContent(), "2 resultados en 2 ms");
    assert.equal(await pagina.locator(".progreso").count(), 0);
    await contexto.close();
});

test("search: modes, the fallback notice, no hits, and a probe read literally", async () => {
    const { contexto, pagina } = await montar(e, 
        "buscar",
        { documento: "d1", titulo: "Libro" },
        {
            reloj: true,
            antes: (sonda) => {
                window.__falso.respuestas.buscar = (a) => {
                    const q = a.p.consulta;
                    if (q === "nada") return { aciertos: [], modo: a.p.modo, avisos: [], ms: 1 };
                    if (q === "sonda") return { aciertos: window.__aciertos(1, `**${sonda}** sonda`), modo: "lexica", avisos: [], ms: 1 };
                    const lexica = a.p.modo === "hibrida";
                    return {
                        aciertos: window.__aciertos(2, "el río y los ríos"),
                        modo: lexica ? "lexica" : a.p.modo,
                        avisos: lexica ? [{ documento: "d1", motivo: "sin-vectores" }] : [],
                        ms: 4,
                    };
                };
            },
        },
    );
    await pagina.evaluate((s) => {
        const b = window.__falso.respuestas.buscar;
        window.__falso.respuestas.buscar = (a) => (a.p.consulta === "sonda" ? { aciertos: window.__aciertos(1, `**${s}** sonda`), modo: "lexica", avisos: [], ms: 1 } : b(a));
    }, SONDA);
    // A blank query only changes the mode.
    await pagina.getByRole("button", { name: "Híbrida", exact: true }).click();
    await pagina.getByRole("button", { name: "Semántica", exact: true }).click();
    assert.equal(await pagina.getByRole("button", { name: "Semántica", exact: true }).getAttribute("aria-pressed"), "true");
    // Semantic typing sends nothing until Enter.
    await pagina.locator("#q").fill("río");
    await pagina.clock.runFor(1000);
    assert.deepEqual(await buscadas(pagina), []);
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".resultado");
    assert.equal(await pagina.locator(".resultado mark").count(), 0);
    // Semantic to hybrid with a query searches at once; the answer fell back to lexical.
    await pagina.getByRole("button", { name: "Híbrida", exact: true }).click();
    await pagina.waitForFunction(() => document.querySelector(".susurro").textContent.includes("·"));
    assert.deepEqual(
        (await buscadas(pagina)).map((p) => p.modo),
        ["semantica", "hibrida"],
    );
    assert.equal(await pagina.locator(".susurro").textContent(), "2 resultados en 4 ms · Léxica");
    assert.equal(
        await pagina.locator(".aviso-busqueda").textContent(),
        "Este documento no tiene vectores: la búsqueda ha sido léxica. Puedes revectorizarlo.",
    );
    assert.equal(await pagina.locator(".resultado").first().locator("mark").count(), 2);
    await captura(pagina, "buscar-aviso");
    // No hits: the picture and the sentence.
    await pagina.getByRole("button", { name: "Léxica", exact: true }).click();
    await pagina.locator("#q").fill("nada");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".vacio");
    assert.equal(await pagina.locator(".vacio p").textContent(), "Nada coincide con «nada».");
    assert.equal(await pagina.locator(".vacio .lupa").count(), 1);
    // The probe reads literally; its only elements are the marks.
    await pagina.locator("#q").fill("sonda");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".resultado .fragmento");
    const fragmento = pagina.locator(".resultado .fragmento");
    assert.equal(await fragmento.textContent(), `${SONDA} sonda`);
    assert.deepEqual(await fragmento.evaluate((el) => Array.from(el.querySelectorAll("*"), (x) => x.tagName)), ["MARK"]);
    assert.equal(await pagina.evaluate(() => window.__xss), undefined);
    await contexto.close();
});

test("search: a failure keeps the previous result; library scope names titles and counts notices", async () => {
    const { contexto, pagina } = await montar(e, "buscar", { ambitoFijo: "biblioteca" }, {
        antes: () => {
            window.__falso.entradas.push(window.__entradaDe("/docs/a.qorv", { id: "d1", titulo: "Primer libro" }));
            window.__falso.respuestas.buscar = (a) => {
                if (a.p.consulta === "falla") return Promise.reject("La búsqueda ha fallado: <b>x</b>");
                return {
                    aciertos: window.__aciertos(2, "texto", { via: ["fts", "vector"] }),
                    modo: a.p.modo,
                    avisos: [
                        { documento: "d1", motivo: "sin-vectores" },
                        { documento: "d2", motivo: null },
                        { documento: "d3", motivo: "sin-vectores" },
                    ],
                    ms: 9,
                };
            };
        },
    });
    assert.equal(await pagina.locator("h2").textContent(), "Buscar en toda la biblioteca");
    await pagina.getByRole("button", { name: "Híbrida", exact: true }).click();
    await pagina.locator("#q").fill("texto");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".resultado");
    assert.deepEqual(await buscadas(pagina), [{ ambito: "biblioteca", consulta: "texto", modo: "hibrida", limite: 60, lengua: "es" }]);
    assert.equal(await pagina.locator(".resultado .doc").first().textContent(), " · Primer libro");
    assert.deepEqual(await pagina.locator(".resultado").first().locator(".via").allTextContents(), ["Léxica", "Semántica"]);
    assert.equal(await pagina.locator(".aviso-busqueda").textContent(), "En 2 documentos la búsqueda ha sido léxica (sin vectores compatibles).");
    assert.equal(await pagina.getByRole("button", { name: "Este documento" }).count(), 0);
    await pagina.locator("#q").fill("falla");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector("[role=alert]");
    assert.equal(await pagina.locator("[role=alert]").textContent(), "La búsqueda ha fallado: <b>x</b>");
    assert.equal(await pagina.locator(".resultado").count(), 2);
    await contexto.close();
});
