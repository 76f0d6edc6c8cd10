// The library's search panel against the program in test mode: its code is loaded ahead once the shelf shows, so
// that the first submit shows it at the next frame, its field taking the focus (and the keys typed meanwhile) once
// it has slid in and giving it back to the library's field on closing; with more than twelve cards, the panel is
// the side panel at the window's right edge and its first hit is in sight after a search, also once the shelf has
// been scrolled to its end; at 400 pixels it covers the window.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { entornoPrograma, quieta } from "./comun.mjs";
import { abrir, importar } from "./paneles-comun.mjs";

const e = entornoPrograma(before, after);

// Where the panel and its first hit lie in the window, once the panel has slid in.
const lugar = async (pagina) => {
    await quieta(pagina);
    return pagina.evaluate(() => {
        const panel = document.querySelector(".panel-buscar").getBoundingClientRect();
        const hit = document.querySelector(".panel-buscar .resultado").getBoundingClientRect();
        return {
            derecha: Math.round(panel.right) === innerWidth,
            ancho: Math.round(panel.width),
            hitVisible: hit.top >= 0 && hit.bottom <= innerHeight && hit.left >= 0 && hit.right <= innerWidth,
        };
    });
};

test("the library search panel sits at the right edge with its first hit in sight", async () => {
    const { contexto, pagina } = await abrir(e);
    const nombres = fs.readdirSync(process.env.VASMIR_FIXTURES).filter((n) => n.startsWith("biblioteca-"));
    await importar(e, pagina, [...nombres, "buscar-libro.qorv", "lector.qorv"]);
    // The shelf fills once the library has answered after the reload.
    await pagina.waitForFunction(() => document.querySelectorAll(".ficha-libro").length >= 12);
    // With the shelf shown, the panel's code loads while the page is idle, ahead of the first submit; the panel
    // then shows at the first frame after the submit, that frame starting its slide.
    const cargado = () =>
        performance.getEntriesByType("resource").some((r) => new URL(r.name).pathname.split("/").pop().startsWith("PanelBuscar-"));
    await pagina
        .waitForFunction(cargado, null, { timeout: 30000 })
        .catch(() => {
            throw new Error("the library never loaded the search panel's code ahead of the first submit");
        });
    await pagina.evaluate(() => {
        window.__panelAlPrimerCuadro = null;
        document.addEventListener(
            "submit",
            () => requestAnimationFrame(() => (window.__panelAlPrimerCuadro = document.querySelector("aside.panel-buscar") !== null)),
            { capture: true, once: true },
        );
        // The panel's slide is held still as it shows, so that the keys typed next surely come during it; whether
        // it had ended is noted when the focus reaches the panel.
        window.__slide = null;
        window.__focoEnSlide = null;
        const mirar = new MutationObserver(() => {
            const aside = document.querySelector("aside.panel-buscar");
            if (!aside) return;
            mirar.disconnect();
            window.__slide = aside.getAnimations();
            for (const a of window.__slide) a.pause();
        });
        mirar.observe(document.body, { childList: true, subtree: true });
        const alFoco = (ev) => {
            const aside = ev.target.closest?.("aside.panel-buscar");
            if (!aside) return;
            document.removeEventListener("focusin", alFoco, true);
            window.__focoEnSlide = aside.getAnimations().some((a) => a.playState !== "finished");
        };
        document.addEventListener("focusin", alFoco, true);
        window.__tecleoFuera = 0;
        document.getElementById("q-biblioteca").addEventListener("input", () => window.__tecleoFuera++);
    });
    // The query's end, and its submit, are typed while the panel slides in: its field takes the focus at the
    // slide's end, the keys typed meanwhile (into the library's field) then typed there in order.
    await pagina.fill("#q-biblioteca", "pala");
    await pagina.press("#q-biblioteca", "Enter");
    await pagina.waitForFunction(() => window.__slide !== null, null, { timeout: 10000 }).catch(() => {
        throw new Error("the library search panel never started its slide");
    });
    assert.ok(await pagina.evaluate(() => window.__slide.length > 0), "the library search panel shows without a slide");
    await pagina.evaluate(() => (window.__tecleoFuera = 0));
    await pagina.keyboard.type("bra");
    await pagina.keyboard.press("Enter");
    await pagina.evaluate(() => window.__slide.forEach((a) => a.play()));
    await pagina.waitForFunction(() => document.activeElement?.id === "q", null, { timeout: 10000 }).catch(() => {
        throw new Error("the focus never reached the panel's field");
    });
    assert.equal(await pagina.evaluate(() => window.__focoEnSlide), false, "the panel's field took the focus while the panel slid in");
    assert.equal(await pagina.inputValue("#q"), "palabra", "the keys typed while the panel slid in, in the panel's field");
    assert.equal(await pagina.evaluate(() => window.__tecleoFuera), 0, "keys typed while the panel slid in went to the library's field");
    await pagina.waitForSelector(".panel-buscar .resultado");
    const alPrimerCuadro = await pagina.evaluate(() => window.__panelAlPrimerCuadro);
    assert.equal(alPrimerCuadro, true, "the panel shows at the first frame after the first submit");
    // [width, panel width]
    for (const [ancho, panel] of [[1320, 440], [400, 400]]) {
        await pagina.setViewportSize({ width: ancho, height: 700 });
        await pagina.evaluate(() => window.scrollTo(0, 0));
        assert.deepEqual(await lugar(pagina), { derecha: true, ancho: panel, hitVisible: true }, `${ancho} at the top`);
        await pagina.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        assert.ok(await pagina.evaluate(() => scrollY > 0), "the shelf scrolls");
        assert.deepEqual(await lugar(pagina), { derecha: true, ancho: panel, hitVisible: true }, `${ancho} scrolled`);
    }
    // Escape in the panel closes it, and the focus goes back to the field the panel was opened from.
    await pagina.press("#q", "Escape");
    await pagina.waitForSelector("aside.panel-buscar", { state: "detached" });
    await pagina
        .waitForFunction(() => document.activeElement?.id === "q-biblioteca", null, { timeout: 10000 })
        .catch(async () => {
            const foco = await pagina.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
            throw new Error(`the focus fell to ${foco}, not to the library's field, when the panel closed`);
        });
    await contexto.close();
});
