// The audio and video view in the reader against the program itself: the transcript in one call with no
// folio field, view switch or unit window, timed words that seek and play, follow-along, the start from the
// route's second or fragment, the media's byte ranges, a search hit that opens at its second, remote media
// behind consent without duration, the video section and the band light and dark.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entornoPrograma } from "./comun.mjs";
import { abrir, enviadas, hash, hasta, importar, ir } from "./paneles-comun.mjs";

const e = entornoPrograma(before, after);
const reloj = (pagina) => pagina.locator(".reloj").textContent();
const enSegundo = (pagina, s) => hasta(pagina, (s) => Math.abs(document.querySelector("audio, video").currentTime - s) < 0.3, s);
// The same while playing: from the second on, with room for the time a slow machine lets it run before the poll.
const desdeSegundo = (pagina, s) =>
    hasta(pagina, (s) => { const t = document.querySelector("audio, video").currentTime; return t > s - 0.3 && t < s + 3; }, s);

// The page with play() counted, every request's address and the media answers' statuses recorded.
async function abrirMedio(opciones) {
    const r = await abrir(e, opciones);
    r.pedidos = [];
    r.medios = [];
    r.pagina.on("request", (p) => r.pedidos.push(p.url()));
    r.pagina.on("response", (a) => {
        if (a.request().headers().range) r.medios.push({ estado: a.status(), rango: a.headers()["content-range"] });
    });
    await r.pagina.addInitScript(() => {
        window.__reproducir = 0;
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function () {
            window.__reproducir++;
            return play.call(this);
        };
    });
    return r;
}

test("audio: one transcript call, no folio or view switch, inert keys, words that seek and play, follow-along, ranges", async () => {
    const { contexto, pagina, ordenes, medios } = await abrirMedio();
    const [audio] = await importar(e, pagina, ["medio-audio.qorv"]);
    ordenes.length = 0;
    await ir(pagina, `#/leer/${audio.id}`);
    await pagina.waitForSelector(".transcripcion article .turno");
    assert.deepEqual(enviadas(ordenes, "unidades"), [{ id: audio.id, desde: 1, hasta: 12 }]);
    assert.equal(await pagina.locator(".campo-folio").count(), 0);
    assert.equal(await pagina.getByRole("group", { name: "Vista" }).count(), 0);
    for (const tecla of ["ArrowRight", "ArrowLeft", "c"]) await pagina.keyboard.press(tecla);
    assert.equal(await hash(pagina), `#/leer/${audio.id}`);
    assert.equal(await pagina.locator(".avisos .aviso").count(), 0);
    // Turns, speakers, timed words and a cite button per passage.
    assert.equal(await pagina.locator(".turno").count(), 12);
    assert.equal(await pagina.locator("section.medio").getAttribute("aria-label"), "Audio");
    assert.deepEqual((await pagina.locator(".hablante").allTextContents()).slice(0, 2), ["Luis", "Ana"]);
    assert.equal(await pagina.locator(".turno").nth(3).locator(".tiempo").getAttribute("aria-label"), "Ir a 0:30");
    assert.deepEqual(await pagina.locator(".turno").nth(3).locator(".palabra").allTextContents(), ["Llegamos", "a", "Madrid,", "por", "fin"]);
    assert.equal(await pagina.locator(".citar-pasaje").count(), 12);
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    assert.equal(await reloj(pagina), "0:00 / 2:00");
    assert.equal(await pagina.locator(".marca-unidad").count(), 12);
    // A word seeks to its start (30 s + 400 cs) and plays.
    await pagina.locator(".turno").nth(3).locator(".palabra").nth(2).click();
    await desdeSegundo(pagina, 34);
    assert.ok((await pagina.evaluate(() => window.__reproducir)) >= 1);
    await pagina.evaluate(() => document.querySelector("audio").pause());
    // The track seeks without playing; the active turn's words follow T.
    const antes = await pagina.evaluate(() => window.__reproducir);
    await pagina.locator(".pista input").evaluate((el) => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "53");
        el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await hasta(pagina, () => document.querySelector(".turno.activo")?.dataset.ord === "5");
    assert.equal(await pagina.evaluate(() => window.__reproducir), antes);
    assert.deepEqual(
        await pagina.locator(".turno.activo .palabra").evaluateAll((l) => l.map((el) => el.className)),
        ["palabra dicha", "palabra ahora", "palabra", "palabra"],
    );
    assert.equal(await reloj(pagina), "0:53 / 2:00");
    assert.equal(await pagina.locator(".pista input").getAttribute("aria-label"), "Posición 0:53 de 2:00");
    // The range input stays invisible; the track shows its keyboard focus, and only while it lasts.
    const anillo = () => pagina.locator(".pista").evaluate((p) => getComputedStyle(p).outlineStyle);
    assert.equal(await anillo(), "none");
    await pagina.locator(".controles button").first().focus();
    await pagina.keyboard.press("Tab");
    assert.equal(await pagina.evaluate(() => document.activeElement.type), "range");
    assert.equal(await pagina.locator(".pista input").evaluate((el) => getComputedStyle(el).opacity), "0");
    assert.equal(await anillo(), "solid");
    await pagina.keyboard.press("Tab");
    assert.equal(await anillo(), "none");
    // The program answered the media's ranges with 206.
    assert.ok(medios.length > 0);
    assert.ok(medios.every((m) => m.estado === 206 && /^bytes \d+-\d+\/\d+$/.test(m.rango)), JSON.stringify(medios));
    await captura(pagina, "medio-claro");
    await contexto.close();
});

test("audio: the start from the route's second or fragment; a search hit opens at its second, 'madrid' marked", async () => {
    let { contexto, pagina } = await abrirMedio();
    const [audio] = await importar(e, pagina, ["medio-audio.qorv"]);
    await ir(pagina, `#/leer/${audio.id}?t=95`);
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    await enSegundo(pagina, 95);
    assert.equal(await pagina.evaluate(() => document.querySelector("audio").paused), true);
    assert.equal(await pagina.evaluate(() => window.__reproducir), 0);
    assert.equal(await reloj(pagina), "1:35 / 2:00");
    assert.equal(await pagina.locator(".turno.activo").getAttribute("data-ord"), "9");
    await contexto.close();

    // A low window, so that the fourth turn can reach the centre of the transcript.
    ({ contexto, pagina } = await abrirMedio({ alto: 520 }));
    await ir(pagina, `#/leer/${audio.id}?f=f4`);
    await pagina.waitForSelector(".turno.destacado");
    assert.equal(await pagina.locator(".turno.destacado").getAttribute("data-fragmento"), "f4");
    await hasta(pagina, () => document.querySelector(".reloj").textContent.startsWith("0:30"));
    // Centred in the part of the transcript on screen (the active turn, the same one, may still be scrolling
    // there smoothly).
    await hasta(pagina, () => {
        const a = document.querySelector(".transcripcion").getBoundingClientRect();
        const t = document.querySelector(".turno.destacado").getBoundingClientRect();
        const arriba = Math.max(a.top, 0);
        const abajo = Math.min(a.bottom, innerHeight);
        return Math.abs(t.top + t.height / 2 - (arriba + abajo) / 2) < 40;
    });

    // A search of the recording: "madrid" marks "Madrid,"; its hit opens the recording at its second.
    await pagina.keyboard.press("/");
    await pagina.locator("#q").fill("madrid");
    await pagina.locator("#q").press("Enter");
    await pagina.waitForSelector(".panel-buscar .resultado");
    await hasta(pagina, () => document.querySelectorAll(".transcripcion mark").length === 1);
    assert.deepEqual(await pagina.locator(".transcripcion mark").allTextContents(), ["Madrid,"]);
    await ir(pagina, `#/leer/${audio.id}?t=100`);
    await enSegundo(pagina, 100);
    await pagina.locator(".panel-buscar .resultado").first().click();
    await hasta(pagina, () => /[?&]t=30(&|$)/.test(location.hash));
    await enSegundo(pagina, 30);
    await contexto.close();
});

test("media: remote media waits for consent and has no duration; the video section; the band dark", async () => {
    let { contexto, pagina, pedidos } = await abrirMedio();
    const [remoto, video] = await importar(e, pagina, ["medio-remoto.qorv", "medio-video.qorv"]);
    await ir(pagina, `#/leer/${remoto.id}`);
    await pagina.waitForSelector(".turno");
    assert.equal(await pagina.locator("audio").count(), 0);
    assert.equal(await pagina.locator(".medio .susurro").first().textContent(), "El medio está en example.invalid. Por privacidad no se carga solo. Cargar desde example.invalid");
    assert.equal(await pagina.locator(".hecho").evaluate((el) => el.style.width), "0%");
    assert.equal(await pagina.locator(".marca-unidad").count(), 0);
    assert.equal(await pagina.locator(".pista input").getAttribute("min"), "0");
    assert.equal(await pagina.locator(".pista input").getAttribute("max"), "1");
    assert.equal(await pagina.getByRole("button", { name: "Reproducir" }).isDisabled(), true);
    // Without media the transcript still moves T.
    await pagina.locator(".turno").nth(2).locator(".tiempo").click();
    assert.equal(await reloj(pagina), "0:20 / 0:00");
    assert.ok(!pedidos.some((u) => u.includes("example.invalid")));
    await pagina.getByRole("button", { name: "Cargar desde example.invalid" }).click();
    await pagina.waitForSelector("audio", { state: "attached" });
    assert.equal(await pagina.locator("audio").getAttribute("src"), "https://example.invalid/a.ogg");
    await contexto.close();

    ({ contexto, pagina } = await abrirMedio({ oscuro: true }));
    await ir(pagina, `#/leer/${video.id}`);
    await pagina.waitForSelector("video", { state: "attached" });
    assert.equal(await pagina.locator("section.medio").getAttribute("aria-label"), "Vídeo");
    await pagina.waitForFunction(() => document.querySelector("video")?.readyState >= 1);
    await captura(pagina, "medio-oscuro");
    await contexto.close();
});
