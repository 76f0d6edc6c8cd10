// The layout against the program in test mode, measured from the page: the welcome motto readable on the disc
// and the edge label in sight, the library's field and card data lines (no line starts with a separator) at
// every width, the keyboard help's rows, a notice above a modal dialog, the settings heading clear of its rule,
// the sheet's lists, buttons and note editor, and the clock of a recording at its end.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, lanzar, pararReloj, programa, quieta } from "./comun.mjs";
import { hoja, seleccionar } from "./lector-comun.mjs";

const e = { programa: null, navegador: null };
before(async () => {
    e.programa = await programa();
    e.navegador = await lanzar();
});
after(async () => {
    await e.navegador?.close();
    await e.programa?.cerrar();
});

// A page of the program at `ancho` pixels, dark when asked, at `ruta`.
async function abrir(ruta, { ancho = 1320, oscuro = false } = {}) {
    const contexto = await e.navegador.newContext({
        viewport: { width: ancho, height: 860 },
        locale: "es-ES",
        colorScheme: oscuro ? "dark" : "light",
    });
    await contexto.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(e.programa.base).origin });
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.programa.base}?pruebas${ruta}`);
    return { contexto, pagina };
}

// Imports fixtures by name through the bridge; resolves to their entries.
async function importar(nombres) {
    const { contexto, pagina } = await abrir("");
    await pagina.waitForFunction(() => window.__qorv);
    const filas = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), nombres.map((n) => e.programa.copia(n)));
    await contexto.close();
    for (const f of filas) assert.ok(f.ok, JSON.stringify(f));
    return filas.map((f) => f.entrada);
}

// The lowest contrast ratio of an element's text over what is painted under it, at its corners and centre: the
// backgrounds of the elements stacked at each point (the element's own subtree aside) blended from the bottom up
// with their opacity, over white.
const contrasteMinimo = (pagina, selector) =>
    pagina.$eval(selector, (el) => {
        const rgba = (texto) => {
            const m = texto.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0];
            return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1];
        };
        const luz = ([r, g, b]) => {
            const c = [r, g, b].map((v) => {
                const s = v / 255;
                return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        };
        const fondo = (x, y) => {
            const pila = document.elementsFromPoint(x, y).filter((n) => !el.contains(n));
            let color = [255, 255, 255];
            for (const n of pila.reverse()) {
                const estilo = getComputedStyle(n);
                const [r, g, b, a0] = rgba(estilo.backgroundColor);
                const a = a0 * Number(estilo.opacity);
                color = [r * a + color[0] * (1 - a), g * a + color[1] * (1 - a), b * a + color[2] * (1 - a)];
            }
            return color;
        };
        const texto = luz(rgba(getComputedStyle(el).color));
        const c = el.getBoundingClientRect();
        const puntos = [
            [c.left + 2, c.top + 2],
            [c.right - 2, c.top + 2],
            [c.left + 2, c.bottom - 2],
            [c.right - 2, c.bottom - 2],
            [(c.left + c.right) / 2, (c.top + c.bottom) / 2],
        ];
        return Math.min(
            ...puntos.map(([x, y]) => {
                const f = luz(fondo(x, y));
                return (Math.max(f, texto) + 0.05) / (Math.min(f, texto) + 0.05);
            }),
        );
    });

test("the welcome screen: the motto readable on the disc and the edge label in the first screen", async () => {
    // [width, dark] -> [motto contrast at least 4.5, edge label inside the window and its section]
    const filas = [
        [860, false],
        [860, true],
        [380, false],
    ];
    const vistos = [];
    for (const [ancho, oscuro] of filas) {
        const { contexto, pagina } = await abrir("", { ancho, oscuro });
        await pagina.waitForSelector(".bienvenida .lema");
        await quieta(pagina);
        const contraste = await contrasteMinimo(pagina, ".bienvenida .lema");
        const rotulo = await pagina.evaluate(() => {
            const r = document.querySelector(".rotulo-borde").getBoundingClientRect();
            const s = document.querySelector(".bienvenida").getBoundingClientRect();
            const dentro = (a, b) => a.left >= b.left && a.top >= b.top && a.right <= b.right && a.bottom <= b.bottom;
            return dentro(r, s) && dentro(r, { left: 0, top: 0, right: innerWidth, bottom: innerHeight });
        });
        await captura(pagina, `pulido-bienvenida-${ancho}${oscuro ? "-oscuro" : ""}`);
        vistos.push([ancho, oscuro, contraste >= 4.5 ? "legible" : `contraste ${contraste.toFixed(2)}`, rotulo]);
        await contexto.close();
    }
    assert.deepEqual(vistos, filas.map(([a, o]) => [a, o, "legible", true]));
});

test("the library: the search field's placeholder whole, and no data line of a card starts with its separator", async () => {
    // The recording's card counts units: its data line is the longest, and wraps in a card of three columns.
    const nombres = ["lector.qorv", "sin-unidades.qorv", "biblioteca-sin-fecha-1.qorv", "biblioteca-arbol.qorv", "medio-audio.qorv"];
    await importar(nombres);
    const vistos = [];
    for (const ancho of [380, 860, 1290, 1320]) {
        const { contexto, pagina } = await abrir("#/", { ancho });
        await pagina.waitForSelector(".ficha-libro");
        await quieta(pagina);
        // The placeholder's width in the field's own font (italic, as the style sheet sets it).
        const cabe = await pagina.$eval("#q-biblioteca", (c) => {
            const s = getComputedStyle(c);
            const lienzo = document.createElement("canvas").getContext("2d");
            lienzo.font = `italic ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
            const libre = c.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
            return lienzo.measureText(c.placeholder).width <= libre;
        });
        // Each "·" stands on the line of the item before it: a line never starts with a separator.
        const sueltos = await pagina.$$eval(".ficha-libro .datos", (lineas) => {
            const malos = [];
            for (const p of lineas) {
                const texto = p.textContent;
                const nodos = [];
                const paso = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
                while (paso.nextNode()) nodos.push(paso.currentNode);
                // The box of the character at offset k of the line's text.
                const caja = (k) => {
                    for (const n of nodos) {
                        if (k < n.length) {
                            const r = document.createRange();
                            r.setStart(n, k);
                            r.setEnd(n, k + 1);
                            return r.getBoundingClientRect();
                        }
                        k -= n.length;
                    }
                    return null;
                };
                for (let i = texto.indexOf("·"); i >= 0; i = texto.indexOf("·", i + 1)) {
                    const j = texto.slice(0, i).search(/[^\s\u00a0][\s\u00a0]*$/);
                    if (Math.abs(caja(i).top - caja(j).top) > 2) malos.push(texto);
                }
            }
            return malos;
        });
        if (ancho === 380 || ancho === 1320) await captura(pagina, `pulido-biblioteca-${ancho}`);
        vistos.push([ancho, cabe, sueltos]);
        await contexto.close();
    }
    assert.deepEqual(vistos, [380, 860, 1290, 1320].map((a) => [a, true, []]));
});

test("the reader: the help's rows, a notice above a dialog, the settings heading, the sheet's lists and editor", async () => {
    const [libro, ficha] = await importar(["lector.qorv", "ficha.qorv"]);
    const { contexto, pagina } = await abrir(`#/leer/${libro.id}/5`);
    await hoja(pagina, 5);
    const vistos = {};

    // The keyboard help: each key beside its text, on one row.
    await pagina.locator(".capa-texto").focus();
    await pagina.keyboard.press("?");
    await pagina.waitForSelector("dialog[open] .atajos");
    await quieta(pagina);
    vistos.atajos = await pagina.$$eval(".atajos > div", (filas) =>
        filas.every((f) => {
            const k = f.querySelector("dt").getBoundingClientRect();
            const d = f.querySelector("dd").getBoundingClientRect();
            return Math.abs(k.top - d.top) < 8 && k.right <= d.left;
        }),
    );
    await captura(pagina, "pulido-atajos");
    await pagina.keyboard.press("Escape");
    await pagina.waitForSelector("dialog[open]", { state: "detached" });

    // A citation's notice, then the citation dialog: the notice stays above the dialog's backdrop. The dialog
    // is opened once before, so that its code is loaded and it opens within the notice's life on a slow machine.
    const dialogoCita = async () => {
        await pagina.getByRole("button", { name: "Exportar" }).click();
        await pagina.getByRole("menuitem", { name: "Referencia bibliográfica" }).click();
        await pagina.waitForSelector("dialog[open] .cita-grande");
    };
    await dialogoCita();
    await pagina.keyboard.press("Escape");
    await pagina.waitForSelector("dialog[open]", { state: "detached" });
    // Only what lies inside the top modal dialog is painted above its backdrop (the pointer and the focus still
    // reach a notice under it in Chromium, so they show nothing here). The notices move when the dialog reports
    // itself open, in the same effect that shows it: two frames of the page after the dialog shows, its notice
    // is wherever it will stay. A notice that left by its timer before a loaded machine opened the dialog says
    // nothing either way: the pair is tried again.
    for (let vez = 0; vez < 4; vez++) {
        await pagina.locator(".capa-texto").focus();
        await pagina.keyboard.press("c");
        await pagina.waitForSelector(".aviso");
        await dialogoCita();
        const donde = await pagina.evaluate(
            () =>
                new Promise((r) =>
                    requestAnimationFrame(() =>
                        requestAnimationFrame(() => {
                            const aviso = document.querySelector(".aviso");
                            if (aviso === null) r("ido");
                            else r(document.querySelector("dialog:modal")?.contains(aviso) === true ? "encima" : "debajo");
                        }),
                    ),
                ),
        );
        vistos.aviso = donde === "encima";
        if (donde !== "ido" || vez === 3) break;
        await pagina.keyboard.press("Escape");
        await pagina.waitForSelector("dialog[open]", { state: "detached" });
    }
    await quieta(pagina);
    await captura(pagina, "pulido-aviso-dialogo");
    await pagina.keyboard.press("Escape");
    await pagina.waitForSelector("dialog[open]", { state: "detached" });

    // The sheet's annotation list and note editor, on an underline made here.
    await seleccionar(pagina, 16, 21);
    await pagina.getByRole("button", { name: "Subrayar" }).click();
    await pagina.locator(".subrayado").first().click();
    await pagina.locator(".panel-documento .afirmacion .boton", { hasText: "Nota" }).first().click();
    await pagina.waitForSelector(".panel-documento textarea");
    vistos.anotaciones = await pagina.evaluate(() => {
        const lista = document.querySelector(".panel-documento .afirmacion").parentElement;
        const area = document.querySelector(".panel-documento textarea");
        // Measured at rest (a focused field takes the focus colour).
        area.blur();
        const s = getComputedStyle(area);
        return {
            vinetas: getComputedStyle(lista).listStyleType,
            // The field of the theme: a hairline with an ink rule below, across the item.
            raya: s.borderBottomColor === getComputedStyle(document.body).color && s.borderTopColor !== s.borderBottomColor,
            ancho: area.getBoundingClientRect().width >= 0.9 * area.closest("li").getBoundingClientRect().width,
        };
    });
    await captura(pagina, "pulido-editor-nota");

    // The contents of a document with sections: flat entries, each folio at the right end of its row.
    await pagina.goto(`${e.programa.base}?pruebas#/leer/${ficha.id}`);
    await pagina.waitForSelector(".hoja");
    await pagina.locator(".capa-texto").focus();
    await pagina.keyboard.press("i");
    await pagina.waitForSelector(".indice li > button");
    await quieta(pagina);
    vistos.indice = await pagina.$$eval(".indice li > button", (botones) =>
        botones.map((b) => {
            const s = getComputedStyle(b);
            const folio = b.querySelector(".folio").getBoundingClientRect();
            const derecha = b.getBoundingClientRect().right - parseFloat(s.paddingRight);
            return [s.backgroundColor, Math.abs(folio.right - derecha) <= 1];
        }),
    );
    await captura(pagina, "pulido-indice");

    // The settings heading: its letters, descenders included, above the first section's rule.
    await pagina.goto(`${e.programa.base}?pruebas#/ajustes`);
    await pagina.waitForSelector(".ajustes section");
    vistos.ajustes = await pagina.evaluate(() => {
        const h = document.querySelector(".ajustes h1");
        const r = document.createRange();
        r.selectNodeContents(h);
        return r.getBoundingClientRect().bottom <= document.querySelector(".ajustes section").getBoundingClientRect().top;
    });
    await captura(pagina, "pulido-ajustes");
    await contexto.close();

    const n = vistos.indice.length;
    assert.ok(n > 0);
    assert.deepEqual(vistos, {
        atajos: true,
        aviso: true,
        anotaciones: { vinetas: "none", raya: true, ancho: true },
        indice: Array(n).fill(["rgba(0, 0, 0, 0)", true]),
        ajustes: true,
    });
});

// The page clock stands still, so no animation frame comes (as in a window the system does not draw): the clock
// follows the element's own time updates and its end.
test("a recording played to its end: the clock shows the end, not the last frame's time", async () => {
    const [audio] = await importar(["medio-audio.qorv"]);
    const { contexto, pagina } = await abrir("");
    await pagina.clock.install();
    await pagina.goto(`${e.programa.base}?pruebas#/leer/${audio.id}?t=119.6`);
    await pagina.waitForSelector(".reloj");
    await pararReloj(pagina);
    await pagina.waitForFunction(() => document.querySelector("audio")?.readyState >= 1);
    const fin = pagina.evaluate(() => new Promise((r) => document.querySelector("audio").addEventListener("ended", r, { once: true })));
    await pagina.getByRole("button", { name: "Reproducir" }).click();
    await fin;
    await pagina.getByRole("button", { name: "Reproducir" }).waitFor();
    assert.equal(await pagina.locator(".reloj").textContent(), "2:00 / 2:00");
    await contexto.close();
});
