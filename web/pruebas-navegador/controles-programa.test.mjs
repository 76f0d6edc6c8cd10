// Controls a person must be able to see, against the program in test mode: every button of the sheet's
// annotation tab is shown with a box of its own; a library card's actions stay hidden until the card is
// hovered or holds the focus, and are shown then.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { quieta } from "./comun.mjs";
import { abrirLector, entornoLector, hoja } from "./lector-comun.mjs";

const e = entornoLector(before, after);

// The opacity an element is painted with (its own times its ancestors') and its box.
const vista = (locator) =>
    locator.evaluate((n) => {
        let opacidad = 1;
        for (let x = n; x; x = x.parentElement) opacidad *= Number(getComputedStyle(x).opacity);
        const r = n.getBoundingClientRect();
        return { opacidad, ancho: r.width, alto: r.height };
    });

test("the annotation tab's buttons are shown", async () => {
    const { contexto, pagina } = await abrirLector(e, "/5", { ancho: 1320 });
    await hoja(pagina, 5);
    await pagina.keyboard.press("f");
    await pagina.getByRole("tab", { name: /Anotaciones/ }).click();
    // The panel has slid in.
    await quieta(pagina);
    for (const nombre of ["Anotaciones (.qorva.json)", "Markdown con citas", "Importar anotaciones"]) {
        const v = await vista(pagina.locator(".panel-documento").getByRole("button", { name: nombre }));
        assert.ok(v.opacidad > 0 && v.ancho > 0 && v.alto > 0, `${nombre}: ${JSON.stringify(v)}`);
    }
    await contexto.close();
});

test("a card's actions: hidden, then shown on hover and on focus", async () => {
    const { contexto, pagina } = await abrirLector(e, "");
    await pagina.waitForSelector(".hoja article");
    await pagina.evaluate(() => (location.hash = "#/"));
    const ficha = pagina.locator(".ficha-libro").first();
    const quitar = ficha.getByRole("button", { name: "Quitar de la biblioteca" });
    await ficha.waitFor();
    // The card's first remove button is painted at `valor` (after the entry animation and the actions' fade):
    // its opacity and its ancestors' times the alpha of its ink, which its icon is drawn in (the actions fade by
    // their colour; under forced colours by their opacity).
    const llega = (valor, que) =>
        pagina
            .waitForFunction((v) => {
                const boton = document.querySelector(".ficha-libro [aria-label='Quitar de la biblioteca']");
                if (!boton) return false;
                const tinta = getComputedStyle(boton).color.match(/[\d.]+/g).map(Number);
                let o = tinta.length > 3 ? tinta[3] : 1;
                for (let x = boton; x; x = x.parentElement) o *= Number(getComputedStyle(x).opacity);
                return o === v;
            }, valor, { timeout: 5000 })
            .catch(() => assert.fail(`${que}: never painted at ${valor}`));
    // Coming back from the reader puts the focus on the card just left, which shows its actions: at rest is
    // with the focus elsewhere.
    await pagina
        .waitForFunction(() => document.activeElement?.closest(".ficha-libro, .estante-cabeza h1"), null, { timeout: 10000 })
        .catch(() => assert.fail("back from the reader, the focus never reached the card just left"));
    await pagina.evaluate(() => document.activeElement?.blur());
    await pagina.mouse.move(1, 1);
    await llega(0, "at rest");
    await ficha.hover();
    await llega(1, "hovered");
    assert.ok((await vista(quitar)).ancho > 0);
    await pagina.mouse.move(1, 1);
    await llega(0, "left");
    await ficha.focus();
    await llega(1, "focused");
    await contexto.close();
});
