// The audio and video view in Chromium over the stand-in bridge: the transcript in one call, timed words,
// seeking, the start position, remote media behind consent, no duration, and the video band.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entorno } from "./comun.mjs";
import { llamadas, montarMedio } from "./paneles-comun.mjs";

const e = entorno(before, after);

const clase = (l) => l.evaluate((el) => el.className);
const reloj = (pagina) => pagina.locator(".reloj").textContent();

test("media: transcript in one call, timed words, seeking by word and by track, follow-along marks", async () => {
    const { contexto, pagina } = await montarMedio(e, { consulta: "madrid" });
    await pagina.waitForSelector(".transcripcion article .turno");
    assert.deepEqual(await llamadas(pagina, "unidades"), [{ id: "d1", desde: 1, hasta: 12 }]);
    assert.deepEqual(await llamadas(pagina, "fragmentos"), [{ id: "d1", unidad: null }]);
    assert.equal(await pagina.locator(".turno").count(), 12);
    assert.equal(await pagina.locator("section.medio").getAttribute("aria-label"), "Audio");
    assert.deepEqual((await pagina.locator(".hablante").allTextContents()).slice(0, 2), ["Luis", "Ana"]);
    assert.equal(await pagina.locator(".turno").nth(3).locator(".tiempo").getAttribute("aria-label"), "Ir a 0:30");
    assert.deepEqual(await pagina.locator("mark").allTextContents(), ["Madrid,"]);
    assert.equal(await pagina.locator(".marca-unidad").count(), 12);
    assert.equal(await pagina.locator(".citar-pasaje").count(), 12);
    await pagina.locator(".turno").nth(2).locator(".citar-pasaje").click();
    assert.deepEqual((await pagina.evaluate(() => window.__eventos.at(-1))).slice(0, 2), ["citar", { id: "f3", unit: "u3", anchor: { type: "time", t0: 20 } }]);
    // The metadata gives the element's duration.
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    // A word seeks to its start and plays.
    await pagina.locator(".turno").nth(3).locator(".palabra").nth(2).click();
    await pagina.waitForFunction(() => Math.abs(document.querySelector("audio").currentTime - 32) < 0.3);
    assert.ok((await pagina.evaluate(() => window.__reproducir)) >= 1);
    await pagina.evaluate(() => document.querySelector("audio").pause());
    // The track seeks without playing; the active turn's words follow T.
    const antes = await pagina.evaluate(() => window.__reproducir);
    await pagina.locator(".pista input").evaluate((el) => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "51.5");
        el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await pagina.waitForFunction(() => document.querySelector(".turno.activo")?.dataset.ord === "5");
    assert.equal(await pagina.evaluate(() => window.__reproducir), antes);
    const palabras = pagina.locator(".turno.activo .palabra");
    assert.deepEqual(
        await palabras.evaluateAll((l) => l.map((el) => el.className)),
        ["palabra dicha", "palabra ahora", "palabra", "palabra"],
    );
    assert.equal(await pagina.locator(".palabra.ahora").count(), 1);
    assert.equal(await reloj(pagina), "0:51 / 2:00");
    assert.equal(await pagina.locator(".pista input").getAttribute("aria-label"), "Posición 0:51 de 2:00");
    await captura(pagina, "medio-claro");
    await contexto.close();
});

test("media: the start from the route's second or from its fragment", async () => {
    let { contexto, pagina } = await montarMedio(e, { tInicial: 95 });
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    await pagina.waitForFunction(() => Math.abs(document.querySelector("audio").currentTime - 95) < 0.3);
    assert.equal(await pagina.evaluate(() => document.querySelector("audio").paused), true);
    assert.equal(await pagina.evaluate(() => window.__reproducir), 0);
    assert.equal(await reloj(pagina), "1:35 / 2:00");
    assert.equal(await pagina.locator(".turno.activo").getAttribute("data-ord"), "9");
    await contexto.close();

    // A low window, so that the fourth turn can reach the centre of the transcript.
    ({ contexto, pagina } = await montarMedio(e, { destacado: "f4" }, { alto: 420 }));
    await pagina.waitForSelector(".turno.destacado");
    assert.equal(await pagina.locator(".turno.destacado").getAttribute("data-fragmento"), "f4");
    await pagina.waitForFunction(() => document.querySelector(".reloj").textContent.startsWith("0:30"));
    // Centred (the active turn, the same one, may still be scrolling there smoothly).
    await pagina.waitForFunction(() => {
        const a = document.querySelector(".transcripcion").getBoundingClientRect();
        const t = document.querySelector(".turno.destacado").getBoundingClientRect();
        return Math.abs(t.top + t.height / 2 - (a.top + a.height / 2)) < 40;
    });
    await contexto.close();
});

test("media: remote media waits for consent; no duration; the video section; the dark band", async () => {
    let { contexto, pagina, pedidos } = await montarMedio(e, {}, { ref: "https://example.invalid/a.ogg", duracion: null });
    await pagina.waitForSelector(".turno");
    assert.equal(await pagina.locator("audio").count(), 0);
    assert.equal(await pagina.locator(".medio .susurro").first().textContent(), "El medio está en example.invalid. Por privacidad no se carga solo. Cargar desde example.invalid");
    assert.equal(await pagina.locator(".hecho").evaluate((el) => el.style.width), "0%");
    assert.equal(await pagina.locator(".marca-unidad").count(), 0);
    assert.equal(await pagina.locator(".pista input").getAttribute("max"), "1");
    assert.equal(await pagina.locator(".pista input").getAttribute("min"), "0");
    assert.equal(await pagina.getByRole("button", { name: "Reproducir" }).isDisabled(), true);
    // Without media the transcript still moves T.
    await pagina.locator(".turno").nth(2).locator(".tiempo").click();
    assert.equal(await reloj(pagina), "0:20 / 0:00");
    assert.ok(!pedidos.some((u) => u.includes("example.invalid")));
    await pagina.getByRole("button", { name: "Cargar desde example.invalid" }).click();
    await pagina.waitForSelector("audio", { state: "attached" });
    assert.equal(await pagina.locator("audio").getAttribute("src"), "https://example.invalid/a.ogg");
    await contexto.close();

    ({ contexto, pagina } = await montarMedio(e, {}, { ref: "http://example.invalid/a.ogg" }));
    await pagina.getByRole("button", { name: "Cargar desde example.invalid" }).click();
    assert.equal(await pagina.locator("audio").getAttribute("src"), "https://example.invalid/a.ogg");
    await contexto.close();

    ({ contexto, pagina } = await montarMedio(e, {}, { ref: null }));
    await pagina.waitForSelector(".turno");
    assert.equal(await pagina.locator(".medio .susurro").textContent(), "Este QORV no incluye el medio; solo su transcripción.");
    await contexto.close();

    ({ contexto, pagina } = await montarMedio(e, {}, { tipo: "video", oscuro: true }));
    await pagina.waitForSelector("video", { state: "attached" });
    assert.equal(await pagina.locator("section.medio").getAttribute("aria-label"), "Vídeo");
    await captura(pagina, "medio-oscuro");
    await contexto.close();
});
