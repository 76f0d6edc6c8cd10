// The reader with its hosted search panel and media view, over the stand-in bridge: "/" and the search,
// the hit navigator and n and N, the library scope kept between library and reader, and an audio document
// shown by the media view without folio field, view switch or unit window.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";

const e = entorno(before, after);

// The stand-in's answers for a five-unit book "d1", a second book "d2" and a twelve-turn audio "a1".
function preparar() {
    const unidad = (id, ord, text, extra = {}) => ({ id, ord, text, printed: String(ord), anchor: { type: "page", page: ord }, ...extra });
    const libro = (id) => Array.from({ length: 5 }, (_, i) => unidad(`${id}u${i + 1}`, i + 1, `Página ${i + 1} con una palabra dentro.`));
    const audio = Array.from({ length: 12 }, (_, i) =>
        unidad(`a1u${i + 1}`, i + 1, `turno ${i + 1}`, { printed: null, t0: i * 10, t1: (i + 1) * 10, anchor: { type: "time", t0: i * 10 } }),
    );
    const docs = {
        d1: { kind: "pdf", unidades: libro("d1"), titulo: "Primer libro" },
        d2: { kind: "pdf", unidades: libro("d2"), titulo: "Segundo libro" },
        a1: { kind: "audio", unidades: audio, titulo: "Grabación" },
    };
    for (const [id, d] of Object.entries(docs)) window.__falso.entradas.push(window.__entradaDe(`/docs/${id}.qorv`, { id, titulo: d.titulo, tipo: d.kind }));
    const fr = (u) => ({ id: `f-${u.id}`, unit: u.id, text: u.text, anchor: u.anchor });
    const r = window.__falso.respuestas;
    r.abrir = (a) => {
        const d = docs[a.id];
        return {
            id: a.id,
            document: { id: a.id, kind: d.kind, title: d.titulo, unit_count: d.unidades.length, language: "es", duration: d.kind === "audio" ? 120 : null },
            folios: d.unidades.map((u) => u.printed),
            fragmentos: d.unidades.length,
            medio: null,
        };
    };
    r.unidades = (a) => docs[a.id].unidades.filter((u) => u.ord >= a.desde && u.ord <= a.hasta);
    r.fragmentos = (a) => docs[a.id].unidades.filter((u) => a.unidad === null || u.id === a.unidad).map(fr);
    r.leer_anotaciones = () => "";
    r.recordar_posicion = () => null;
    r.buscar = (a) => {
        const ids = a.p.ambito === "biblioteca" ? ["d1", "d2"] : [a.p.ambito];
        const aciertos = ids.flatMap((id) =>
            [2, 4].map((ord) => {
                const u = docs[id].unidades[ord - 1];
                return { documento: id, fragment_id: fr(u).id, unidad_ord: ord, anchor: u.anchor, cita: `(${id}, p. ${ord})`, texto: u.text, contexto: null, via: ["fts"] };
            }),
        );
        return {
            aciertos,
            modo: a.p.ambito === "biblioteca" ? a.p.modo : "lexica",
            avisos: a.p.ambito === "biblioteca" ? ids.map((documento) => ({ documento, motivo: "sin-vectores" })) : [],
            ms: 2,
        };
    };
}

async function abrir() {
    const contexto = await e.navegador.newContext({ viewport: { width: 1320, height: 860 }, locale: "es-ES" });
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.base}pruebas/frente.html?pruebas`);
    await pagina.evaluate(preparar);
    return { contexto, pagina };
}
const hash = (pagina) => pagina.evaluate(() => decodeURIComponent(location.hash));
const buscadas = (pagina) => pagina.evaluate(() => window.__falso.llamadas.filter((l) => l[0] === "buscar").map((l) => l[1].p));

test("reader: '/' opens the search, a hit routes to its passage, n and N move through the hits", async () => {
    const { contexto, pagina } = await abrir();
    await pagina.evaluate(() => (location.hash = "#/leer/d1"));
    await pagina.waitForSelector(".capa-texto article, article[data-unidad]");
    await pagina.keyboard.press("n");
    assert.equal(await hash(pagina), "#/leer/d1");
    await pagina.keyboard.press("/");
    await pagina.waitForSelector("#q");
    await pagina.waitForFunction(() => document.activeElement?.id === "q");
    // One change of the field (the wait between keystrokes is checked on the page clock elsewhere).
    await pagina.locator("#q").fill("palabra");
    await pagina.waitForSelector(".resultado");
    assert.deepEqual(await buscadas(pagina), [{ ambito: "d1", consulta: "palabra", modo: "lexica", limite: 60, lengua: "es" }]);
    await pagina.locator(".resultado").first().click();
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/d1/2"));
    assert.equal(await hash(pagina), "#/leer/d1/2?f=f-d1u2");
    await pagina.waitForSelector(".pasaje.destacado");
    assert.equal(await pagina.locator("nav.aciertos .cuenta").textContent(), "1/2");
    assert.ok((await pagina.locator("article[data-unidad] mark").count()) >= 1);
    await captura(pagina, "lector-busqueda");
    await pagina.locator(".capa-texto, .mesa").first().click({ position: { x: 5, y: 5 } }).catch(() => {});
    await pagina.evaluate(() => document.activeElement?.blur());
    await pagina.keyboard.press("n");
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/d1/4"));
    await pagina.keyboard.press("Shift+N");
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/d1/2"));
    await pagina.keyboard.press("Shift+N");
    assert.equal(await pagina.locator("nav.aciertos .cuenta").textContent(), "1/2");
    assert.equal(await hash(pagina), "#/leer/d1/2?f=f-d1u2");
    await contexto.close();
});

test("library scope: the panel opens from the library's field and is kept between library and reader", async () => {
    const { contexto, pagina } = await abrir();
    await pagina.evaluate(() => (location.hash = "#/c/x"));
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.waitForSelector("#q-biblioteca");
    await pagina.locator("#q-biblioteca").fill("palabra");
    await pagina.locator("#q-biblioteca").press("Enter");
    await pagina.waitForSelector(".panel-buscar .resultado");
    assert.equal((await buscadas(pagina)).length, 1);
    assert.equal((await buscadas(pagina))[0].ambito, "biblioteca");
    assert.equal(await pagina.locator(".resultado .doc").nth(2).textContent(), " · Segundo libro");
    await pagina.getByRole("button", { name: "Híbrida", exact: true }).click();
    await pagina.waitForSelector(".aviso-busqueda");
    assert.equal(await pagina.locator(".aviso-busqueda").textContent(), "En 2 documentos la búsqueda ha sido léxica (sin vectores compatibles).");
    await captura(pagina, "biblioteca-busqueda");
    await pagina.locator(".resultado").nth(3).click();
    await pagina.waitForFunction(() => location.hash.startsWith("#/leer/d2/4"));
    await pagina.waitForSelector(".panel-buscar .resultado[aria-current=true]");
    assert.equal(await pagina.locator(".panel-buscar h2").textContent(), "Buscar en toda la biblioteca");
    await pagina.getByRole("button", { name: "Cerrar" }).first().click();
    await pagina.keyboard.press("/");
    await pagina.waitForSelector(".panel-buscar .resultado");
    assert.equal(await pagina.locator(".panel-buscar h2").textContent(), "Buscar en toda la biblioteca");
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.waitForSelector(".panel-buscar .resultado[aria-current=true]");
    assert.equal(await pagina.locator(".panel-buscar .resultado[aria-current=true] .cita").textContent(), "(d2, p. 4)");
    assert.equal((await buscadas(pagina)).length, 2);
    await contexto.close();
});

test("audio in the reader: the media view, one transcript call, no folio field, no view switch, keys inert", async () => {
    const { contexto, pagina } = await abrir();
    await pagina.evaluate(() => (location.hash = "#/leer/a1"));
    await pagina.waitForSelector(".transcripcion .turno");
    assert.deepEqual(
        await pagina.evaluate(() => window.__falso.llamadas.filter((l) => l[0] === "unidades").map((l) => l[1])),
        [{ id: "a1", desde: 1, hasta: 12 }],
    );
    assert.equal(await pagina.locator(".campo-folio").count(), 0);
    assert.equal(await pagina.getByRole("group", { name: "Vista" }).count(), 0);
    for (const tecla of ["ArrowRight", "ArrowLeft", "c"]) await pagina.keyboard.press(tecla);
    assert.equal(await hash(pagina), "#/leer/a1");
    assert.equal(await pagina.locator(".avisos .aviso").count(), 0);
    await contexto.close();
});
