// Focus against the program in test mode: the note dialog's text area, the new collection's name field and the
// sheet's note editor each hold the focus once open, and what is typed (spaces included) lands in them and is
// saved; the note dialog keeps typed text through a click outside it; the focus after opening a document with
// Enter, Escape in the export menu, a folio sought and a document removed; a side panel chosen in the export
// menu takes the focus and gives it back to the menu's button; a card's collection menu; the focus never left
// on the page's body when what held it goes away; at each width and in both themes, the focus after "/" with a
// search held, the ask panel and the sheet opened from the bar, Escape in a panel's field, the sheet's tabs
// moved with the arrows, Enter on the export button, a note saved or deleted, the error screen and an import
// from the welcome screen; and a walk with the keyboard alone that never leaves the focus on the body.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { isDeepStrictEqual } from "node:util";
import { captura, quieta } from "./comun.mjs";
import { abrirLector, entornoLector, hoja, seleccionar } from "./lector-comun.mjs";

const e = entornoLector(before, after);

// Two animation frames and the task after them: the page moves the focus in a frame or two once what held it
// has gone.
const asentar = (pagina) =>
    pagina.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));

// Reads `leer(pagina)` (where the focus is) until it reads `esperado` (or satisfies it, a function), a frame
// apart, for at most 10 s; gives the last reading, so that a table of cases shows what was seen where it fails.
async function llega(pagina, leer, esperado) {
    const limite = Date.now() + 10000;
    for (;;) {
        const visto = await leer(pagina);
        const bien = typeof esperado === "function" ? esperado(visto) : isDeepStrictEqual(visto, esperado);
        if (bien || Date.now() > limite) return visto;
        await pagina.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    }
}

// Each case: whether it is in the reader ("/5") or the library (null), how the field is opened, the field, and what shows the typed text was saved.
const casos = [
    {
        nombre: "the note dialog",
        ruta: "/5",
        abrir: async (pagina) => {
            await hoja(pagina, 5);
            await seleccionar(pagina, 10, 15);
            await pagina.getByRole("button", { name: "Nota", exact: true }).click();
        },
        campo: "dialog[open] textarea",
        guardar: (pagina) => pagina.locator("dialog[open]").getByRole("button", { name: "Guardar" }).click(),
        guardado: (pagina, texto) => pagina.locator(`mark.subrayado[data-nota][title="${texto}"]`).first().waitFor(),
    },
    {
        nombre: "the sheet's note editor",
        ruta: "/5",
        abrir: async (pagina) => {
            await hoja(pagina, 5);
            await seleccionar(pagina, 16, 21);
            await pagina.getByRole("button", { name: "Subrayar" }).click();
            await pagina.locator(".subrayado").first().click();
            // The underline just made: the one without a note yet.
            await pagina.locator(".panel-documento .afirmacion:not(:has(div > p)) .boton", { hasText: "Nota" }).click();
        },
        campo: ".panel-documento textarea",
        guardar: (pagina) => pagina.locator(".panel-documento form").getByRole("button", { name: "Guardar" }).click(),
        guardado: (pagina, texto) => pagina.locator(".panel-documento .afirmacion p", { hasText: texto }).waitFor(),
    },
    {
        nombre: "the new collection's name",
        ruta: null,
        abrir: (pagina) => pagina.getByRole("button", { name: "Nueva colección" }).click(),
        campo: "#nombre-col",
        guardar: (pagina) => pagina.keyboard.press("Enter"),
        guardado: (pagina, texto) => pagina.locator(".estante-cabeza h1 em", { hasText: texto }).waitFor(),
    },
];

test("an opened field holds the focus and takes what is typed, spaces included", async () => {
    // One page for the three: the two fields of the reader first, then the library's.
    const { contexto, pagina, errores } = await abrirLector(e, "/5");
    for (const c of casos) {
        if (c.ruta === null) {
            await pagina.evaluate(() => (location.hash = "#/"));
            await pagina.waitForSelector(".rail");
        }
        await c.abrir(pagina);
        await pagina.waitForSelector(c.campo);
        await pagina.waitForFunction((s) => document.activeElement === document.querySelector(s), c.campo);
        const texto = `Mi ${c.nombre.split(" ").pop()} con espacios`;
        await pagina.keyboard.type(texto);
        assert.equal(await pagina.inputValue(c.campo), texto, c.nombre);
        await c.guardar(pagina);
        await c.guardado(pagina, texto);
        assert.deepEqual(errores, [], c.nombre);
    }
    await contexto.close();
});

// The focused element as a short description: its class, else its tag, and its label or entry when it has one.
const foco = (pagina) =>
    pagina.evaluate(() => {
        const a = document.activeElement;
        if (!a || a === document.body) return "body";
        const nombre = a.dataset.entrada ?? a.getAttribute("aria-label") ?? "";
        return `${a.className || a.tagName.toLowerCase()}${nombre ? ` ${nombre}` : ""}`;
    });

test("the note dialog keeps typed text through a click outside it; Escape and Cancelar still close it", async () => {
    // [typed text, how it is left, still open]
    const filas = [
        ["", "fuera", false],
        ["Mi nota a medias", "fuera", true],
        ["Mi nota a medias", "Escape", false],
        ["Mi nota a medias", "Cancelar", false],
    ];
    const { contexto, pagina } = await abrirLector(e, "/5");
    await hoja(pagina, 5);
    const antes = await pagina.evaluate(() => anotadas());
    for (const [texto, como, abierto] of filas) {
        await seleccionar(pagina, 10, 15);
        await pagina.getByRole("button", { name: "Nota", exact: true }).click();
        await pagina.waitForSelector("dialog[open] textarea");
        if (texto) await pagina.keyboard.type(texto);
        if (como === "fuera") await pagina.mouse.click(4, 4);
        else if (como === "Escape") await pagina.keyboard.press("Escape");
        else await pagina.locator("dialog[open]").getByRole("button", { name: como }).click();
        const fila = JSON.stringify([texto, como]);
        if (abierto) {
            // A dialog closed by the click shows again in the task after it (the page keeps it open).
            await asentar(pagina);
            await pagina.waitForSelector("dialog[open] textarea");
            assert.equal(await pagina.locator("dialog[open] textarea").inputValue(), texto, fila);
            await pagina.locator("dialog[open]").getByRole("button", { name: "Cancelar" }).click();
        }
        await pagina.waitForSelector("dialog[open]", { state: "detached" });
        assert.equal(await pagina.evaluate(() => anotadas()), antes, fila);
    }
    await contexto.close();
});

test("the focus after opening with Enter, Escape in the export menu and a folio sought lands on the text or the button", async () => {
    const { contexto, pagina } = await abrirLector(e, "/5");
    await hoja(pagina, 5);
    // A card opened with Enter: the reader's text.
    await pagina.evaluate(() => (location.hash = "#/"));
    const tarjeta = pagina.locator(`.ficha-libro[data-entrada="${e.docs.libro.id}"]`);
    await tarjeta.focus();
    await pagina.keyboard.press("Enter");
    await pagina.waitForSelector(".hoja");
    await pagina.waitForFunction(() => document.activeElement !== document.body);
    assert.equal(await foco(pagina), "capa-texto");

    // Escape on an entry of the export menu: back to the menu's button.
    await pagina.getByRole("button", { name: "Exportar" }).click();
    await pagina.getByRole("menuitem").first().focus();
    await pagina.keyboard.press("Escape");
    await pagina.waitForSelector("[role=menu]", { state: "detached" });
    assert.equal(await foco(pagina), "icono Exportar");
    // The keyboard alone: Down arrow on the button opens the menu at its first entry; the arrows, Home and End
    // move between the entries, round at the ends.
    const entradas = async () => pagina.getByRole("menuitem").allTextContents();
    const enFoco = () => pagina.evaluate(() => document.activeElement.textContent.trim());
    await pagina.keyboard.press("ArrowDown");
    await pagina.waitForSelector("[role=menu]");
    await pagina.waitForFunction(() => document.activeElement?.getAttribute("role") === "menuitem");
    const todas = (await entradas()).map((x) => x.trim());
    const recorrido = [await enFoco()];
    for (const tecla of ["ArrowDown", "ArrowUp", "ArrowUp", "Home", "End"]) {
        await pagina.keyboard.press(tecla);
        recorrido.push(await enFoco());
    }
    assert.deepEqual(recorrido, [todas[0], todas[1], todas[0], todas.at(-1), todas[0], todas.at(-1)]);
    await pagina.keyboard.press("Escape");
    await pagina.waitForSelector("[role=menu]", { state: "detached" });
    // The reader drawn again while the menu is open (here a notice that leaves) keeps the focus on the entry the
    // arrows reached.
    await pagina.locator(".capa-texto").focus();
    await pagina.keyboard.press("c");
    await pagina.waitForSelector(".aviso");
    await pagina.getByRole("button", { name: "Exportar" }).focus();
    await pagina.keyboard.press("ArrowDown");
    await pagina.waitForFunction(() => document.activeElement?.getAttribute("role") === "menuitem");
    await pagina.keyboard.press("ArrowDown");
    await pagina.waitForSelector(".aviso", { state: "detached" });
    assert.equal(await enFoco(), todas[1]);
    await pagina.keyboard.press("Escape");
    await pagina.waitForSelector("[role=menu]", { state: "detached" });
    assert.equal(await foco(pagina), "icono Exportar");

    // g, a folio and Enter: the text again, so that the next g goes to the field instead of into it.
    await pagina.locator(".capa-texto").focus();
    await pagina.keyboard.press("g");
    assert.equal(await foco(pagina), "campo mono Ir a la página impresa");
    await pagina.keyboard.type("#3");
    await pagina.keyboard.press("Enter");
    await hoja(pagina, 3);
    assert.equal(await foco(pagina), "capa-texto");
    await pagina.keyboard.press("g");
    assert.equal(await foco(pagina), "campo mono Ir a la página impresa");
    const campo = pagina.getByLabel("Ir a la página impresa");
    assert.ok(!(await campo.inputValue()).includes("g"), await campo.inputValue());
    await contexto.close();
});

test("a card's collection menu closes when the pointer leaves, on Escape and on a press elsewhere", async () => {
    const { contexto, pagina } = await abrirLector(e, "");
    await pagina.waitForFunction(() => window.__qorv);
    await pagina.evaluate(() => window.__qorv.guardarColeccion({ id: "c0ffee00", nombre: "Viajes", items: [] }));
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.reload();
    const tarjeta = pagina.locator(`.ficha-libro[data-entrada="${e.docs.libro.id}"]`);
    const mas = tarjeta.getByRole("button", { name: "Añadir a una colección" });
    const menu = tarjeta.getByRole("menu");
    // [how it opens, how it is left, where the focus ends ("" when not asked)]
    const filas = [
        ["puntero", "sale", ""],
        ["teclado", "Escape", "icono Añadir a una colección"],
        ["teclado", "fuera", ""],
    ];
    for (const [abre, deja, donde] of filas) {
        const fila = `${abre} ${deja}`;
        if (abre === "puntero") {
            await tarjeta.hover();
            await mas.click();
        } else {
            await mas.focus();
            await pagina.keyboard.press("Enter");
        }
        await menu.waitFor();
        if (deja === "sale") await pagina.mouse.move(5, 5);
        else if (deja === "Escape") await pagina.keyboard.press("Escape");
        else await pagina.locator(".estante-cabeza h1").click();
        await menu.waitFor({ state: "detached" });
        if (donde) assert.equal(await foco(pagina), donde, fila);
        // The next hover shows the card's buttons without the menu.
        await tarjeta.hover();
        assert.equal(await menu.count(), 0, fila);
        await pagina.mouse.move(5, 5);
        assert.ok(!/^#\/leer/.test(await pagina.evaluate(() => location.hash)), fila);
    }
    await contexto.close();
});

test("after a document is removed the focus goes to the card that followed it, else to the shelf's heading", async () => {
    const { contexto, pagina } = await abrirLector(e, "");
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.waitForSelector(".ficha-libro");
    const orden = () => pagina.locator(".ficha-libro").evaluateAll((l) => l.map((x) => x.dataset.entrada));
    const quitar = async (id) => {
        const tarjeta = pagina.locator(`.ficha-libro[data-entrada="${id}"]`);
        await tarjeta.hover();
        await tarjeta.getByRole("button", { name: "Quitar de la biblioteca" }).click();
        await pagina.locator("dialog[open]").getByRole("button", { name: "Quitar de la biblioteca" }).click();
        await pagina.waitForSelector(`.ficha-libro[data-entrada="${id}"]`, { state: "detached" });
        await pagina.waitForSelector("dialog[open]", { state: "detached" });
    };
    // A card with another after it (the book is kept for the other checks).
    const ids = await orden();
    const i = ids.findIndex((id, k) => id !== e.docs.libro.id && k + 1 < ids.length);
    await quitar(ids[i]);
    await pagina.waitForFunction(() => document.activeElement !== document.body);
    assert.equal(await foco(pagina), `ficha-libro ${ids[i + 1]}`);
    // The last card (the book, opened by the other checks, is among the first): the shelf's heading.
    const ultimo = (await orden()).at(-1);
    assert.notEqual(ultimo, e.docs.libro.id);
    await quitar(ultimo);
    await pagina.waitForFunction(() => document.activeElement !== document.body);
    assert.equal(await foco(pagina), "h1");
    await contexto.close();
});

test("the focus never falls to the page's body when the element holding it goes away", async () => {
    const { contexto, pagina } = await abrirLector(e, "/5");
    await hoja(pagina, 5);
    const exportar = async (entrada) => {
        await pagina.getByRole("button", { name: "Exportar" }).click();
        await pagina.getByRole("menuitem", { name: entrada }).focus();
        await pagina.keyboard.press("Enter");
        await pagina.waitForSelector("[role=menu]", { state: "detached" });
    };
    const abrirFicha = async () => {
        await pagina.locator(".capa-texto").focus();
        await pagina.keyboard.press("f");
        await pagina.waitForSelector(".panel-documento");
    };
    const coleccion = { id: "b1e00000", nombre: "Papelera", items: [] };
    // [case, what is done (with the focus on the element that goes), where the focus ends]
    const filas = [
        [
            "Escape on a tab of the sheet",
            async () => {
                await abrirFicha();
                await pagina.getByRole("tab", { name: "Índice" }).focus();
                await pagina.keyboard.press("Escape");
                await pagina.waitForSelector(".panel-documento", { state: "detached" });
            },
            "capa-texto",
        ],
        [
            "Escape on a button inside the sheet",
            async () => {
                await abrirFicha();
                await pagina.locator(".panel-documento .panel-cuerpo button").first().focus();
                await pagina.keyboard.press("Escape");
                await pagina.waitForSelector(".panel-documento", { state: "detached" });
            },
            "capa-texto",
        ],
        [
            "f on a tab of the sheet",
            async () => {
                await abrirFicha();
                await pagina.getByRole("tab", { name: "Índice" }).focus();
                await pagina.keyboard.press("f");
                await pagina.waitForSelector(".panel-documento", { state: "detached" });
            },
            "capa-texto",
        ],
        [
            "Escape on a hit of the search panel",
            async () => {
                await pagina.locator(".capa-texto").focus();
                await pagina.keyboard.press("/");
                await pagina.locator("#q").fill("cdefghij");
                await pagina.locator(".panel-buscar .resultado").first().focus();
                await pagina.keyboard.press("Escape");
                await pagina.waitForSelector(".panel-buscar", { state: "detached" });
            },
            "capa-texto",
        ],
        ["Enter on an export menu entry", () => exportar("CSL-JSON"), "icono Exportar"],
        [
            "Escape in the citation dialog opened from the export menu",
            async () => {
                await exportar("Referencia bibliográfica");
                await pagina.waitForSelector("dialog[open] .cita-grande");
                await pagina.keyboard.press("Escape");
                await pagina.waitForSelector("dialog[open]", { state: "detached" });
            },
            "icono Exportar",
        ],
        [
            "Shift+Right arrow on a passage hand",
            async () => {
                await pagina.locator(".citar-pasaje").first().focus();
                await pagina.keyboard.press("Shift+ArrowRight");
                await hoja(pagina, 6);
            },
            "capa-texto",
        ],
        // In the narrow layout the panel hides the text: a key over it hands the text's focus to the panel, and
        // Escape gives it back.
        ...["f", "i"].flatMap((tecla) => [
            [
                `${tecla} over the text at 380`,
                async () => {
                    await pagina.setViewportSize({ width: 380, height: 860 });
                    await pagina.locator(".capa-texto").focus();
                    await pagina.keyboard.press(tecla);
                    await pagina.waitForSelector(".panel-documento [role=tab][aria-selected=true]");
                },
                // The panel's selected tab.
                "button",
            ],
            [
                `Escape in the panel ${tecla} opened at 380`,
                async () => {
                    await pagina.keyboard.press("Escape");
                    await pagina.waitForSelector(".panel-documento", { state: "detached" });
                    await pagina.setViewportSize({ width: 1320, height: 860 });
                },
                "capa-texto",
            ],
        ]),
        [
            "Volver a la biblioteca",
            async () => {
                await pagina.getByRole("button", { name: "Volver a la biblioteca" }).focus();
                await pagina.keyboard.press("Enter");
                await pagina.waitForSelector(".ficha-libro");
            },
            `ficha-libro ${e.docs.libro.id}`,
        ],
        [
            "the collection's bin",
            async () => {
                await pagina.evaluate((c) => window.__qorv.guardarColeccion(c), coleccion);
                await pagina.evaluate((c) => (location.hash = `#/c/${c.id}`), coleccion);
                await pagina.reload();
                await pagina.getByRole("button", { name: "Borrar colección" }).focus();
                await pagina.keyboard.press("Enter");
                await pagina.waitForFunction(() => location.hash === "#/");
                await pagina.getByRole("button", { name: "Borrar colección" }).waitFor({ state: "detached" });
            },
            "h1",
        ],
        [
            "Volver a la biblioteca from a document that cannot be opened",
            async () => {
                await pagina.evaluate(() => (location.hash = `#/leer/${"0".repeat(64)}`));
                // The error's own bar, not the one of the reader still loading, which it replaces.
                await pagina.waitForSelector(".error-lector");
                const volver = pagina.locator(".barra").getByRole("button", { name: "Volver a la biblioteca" });
                await volver.focus();
                await pagina.keyboard.press("Enter");
                await pagina.waitForSelector(".ficha-libro");
            },
            "h1",
        ],
        [
            "Ajustes from the library",
            async () => {
                await pagina.getByRole("button", { name: "Ajustes" }).focus();
                await pagina.keyboard.press("Enter");
                await pagina.waitForSelector(".ajustes h1");
            },
            "ajustes",
        ],
        [
            "Volver a la biblioteca from the settings",
            async () => {
                await pagina.getByRole("button", { name: "Volver a la biblioteca" }).focus();
                await pagina.keyboard.press("Enter");
                await pagina.waitForSelector(".ficha-libro");
            },
            "h1",
        ],
    ];
    // Every case runs and the whole table is compared, so that one run shows each case that fails.
    const vistos = [];
    for (const [caso, hacer, donde] of filas) {
        await hacer();
        vistos.push([caso, await llega(pagina, foco, donde)]);
    }
    assert.deepEqual(vistos, filas.map(([caso, , donde]) => [caso, donde]));
    await contexto.close();
});

// Where the focus is: in a side panel, the bar or the body, and the focused control's label, tab text, id or class.
const lugarDelFoco = (pagina) =>
    pagina.evaluate(() => {
        const a = document.activeElement;
        if (!a || a === document.body) return "body";
        const lugar = a.closest("aside.panel") ? "panel" : a.closest(".barra") ? "barra" : "cuerpo";
        const tab = a.getAttribute("role") === "tab" ? a.textContent.trim() : "";
        return `${lugar}: ${a.getAttribute("aria-label") || tab || a.id || a.className.split(" ")[0] || a.tagName.toLowerCase()}`;
    });

test("a side panel chosen in the export menu at 380 and 860 takes the focus and gives it back to the menu's button; at 1320 the menu offers none", async () => {
    // [width, entry, how it is chosen, how the panel is closed, the focus in the panel]; "Índice" over the
    // sheet already open switches its tab.
    const filas = [
        [380, "Ficha", "teclado", "Escape", "panel: Ficha"],
        [380, "Índice", "puntero", "Cerrar", "panel: Índice"],
        [380, "Preguntar", "teclado", "Cerrar", "panel: pregunta"],
        [860, "Índice", "teclado", "Escape", "panel: Índice"],
        [860, "Ficha", "puntero", null, "panel: Ficha"],
        [860, "Índice", "teclado", "Escape", "panel: Índice"],
    ];
    const vistos = [];
    // One page, its width changed in place (no panel is open where it changes).
    const { contexto, pagina } = await abrirLector(e, "/5", { ancho: filas[0][0] });
    await hoja(pagina, 5);
    for (const [ancho, entrada, como, cierre, esperado] of filas) {
        await pagina.setViewportSize({ width: ancho, height: 860 });
        const exportar = pagina.getByRole("button", { name: "Exportar" });
        if (como === "teclado") {
            await exportar.focus();
            await pagina.keyboard.press("ArrowDown");
            // The menu puts the focus on its first entry as it opens; the entry is chosen after that, so that on a
            // loaded machine the opening does not take the focus back from it.
            await pagina.waitForFunction(() => document.activeElement?.getAttribute("role") === "menuitem");
            await pagina.getByRole("menuitem", { name: entrada, exact: true }).focus();
            await pagina.keyboard.press("Enter");
        } else {
            await exportar.click();
            await pagina.getByRole("menuitem", { name: entrada, exact: true }).click();
        }
        await pagina.waitForSelector("#contenido > aside.panel:not([aria-busy])");
        const dentro = await llega(pagina, lugarDelFoco, esperado);
        await quieta(pagina);
        await captura(pagina, `foco-menu-${entrada === "Índice" ? "indice" : entrada.toLowerCase()}-${ancho}`);
        let fuera = null;
        if (cierre) {
            if (cierre === "Escape") await pagina.keyboard.press("Escape");
            else await pagina.locator("aside.panel .panel-cabeza").getByRole("button", { name: "Cerrar" }).click();
            await pagina.waitForSelector("#contenido > aside.panel", { state: "detached" });
            fuera = await llega(pagina, lugarDelFoco, "barra: Exportar");
        }
        vistos.push([ancho, entrada, como, cierre, dentro, fuera]);
    }
    assert.deepEqual(
        vistos,
        filas.map(([ancho, entrada, como, cierre, dentro]) => [ancho, entrada, como, cierre, dentro, cierre ? "barra: Exportar" : null]),
    );

    // At 1320 the bar holds the sheet and ask toggles, and the menu no panel: the sheet opened from the bar takes
    // the focus, as one chosen in the menu does, and closed from inside gives it back to its toggle.
    await pagina.setViewportSize({ width: 1320, height: 860 });
    await pagina.getByRole("button", { name: "Exportar" }).click();
    const entradas = (await pagina.getByRole("menuitem").allTextContents()).map((x) => x.trim());
    assert.deepEqual(entradas.filter((x) => ["Ficha", "Índice", "Preguntar", "Texto", "Facsímil"].includes(x)), []);
    await pagina.keyboard.press("Escape");
    await pagina.locator(".barra").getByRole("button", { name: "Ficha" }).click();
    await pagina.waitForSelector("#contenido > aside.panel:not([aria-busy])");
    assert.equal(await llega(pagina, lugarDelFoco, "panel: Ficha"), "panel: Ficha");
    await pagina.locator("aside.panel .panel-cabeza").getByRole("button", { name: "Cerrar" }).click();
    await pagina.waitForSelector("#contenido > aside.panel", { state: "detached" });
    assert.equal(await llega(pagina, lugarDelFoco, "barra: Ficha"), "barra: Ficha");
    await contexto.close();
});

// Where the focus is, for the checks below: its place (the export menu, a side panel, the bar or the body) and
// the focused control's label, tab or entry text, id or first class, with the place of the annotation whose list
// item holds it.
const donde = (pagina) =>
    pagina.evaluate(() => {
        const a = document.activeElement;
        if (!a || a === document.body) return "body";
        const lugar = a.closest("[role=menu]") ? "menu" : a.closest("aside.panel") ? "panel" : a.closest(".barra") ? "barra" : "cuerpo";
        const texto = a.textContent.replace(/\s*\d+$/, "").trim();
        const boton = a.tagName === "BUTTON" && !a.classList.contains("resultado");
        const nombre = a.dataset.entrada
            ? `ficha-libro ${a.dataset.entrada}`
            : a.getAttribute("aria-label") || (a.getAttribute("role") || boton ? texto : "") || a.id || a.className.split(" ")[0];
        const item = a.closest("li.afirmacion");
        return `${lugar}: ${nombre}${item ? ` ${[...item.parentElement.children].indexOf(item)}` : ""}`;
    });

// Presses `tecla` and waits for what the page does with the focus.
const pulsar = async (pagina, tecla) => {
    await pagina.keyboard.press(tecla);
    await asentar(pagina);
};

// The page's colour scheme for each theme, set before the page loads.
const ESQUEMA = { claro: "light", oscuro: "dark" };
// Each width, each theme at a narrow and a wide one: the two narrow widths (up to 860) and the two wide ones
// (the middle layout and the widest) share the page's code and differ in the layout, and the themes change
// colours only, so each width once and each theme at both layouts keep every path the focus takes.
const ESCENARIOS = [
    [380, "oscuro"],
    [860, "claro"],
    [1320, "oscuro"],
    [1600, "claro"],
];

test("after each action the focus is on the control it leads to, at each width and in both themes", async () => {
    // [width, theme, case, what was seen], against the same with what should be seen; every case runs.
    const vistos = [];
    const esperados = [];
    for (const [ancho, tema] of ESCENARIOS) {
        const { contexto, pagina, errores } = await abrirLector(e, "/5", { ancho, antes: (p) => p.emulateMedia({ colorScheme: ESQUEMA[tema] }) });
        await hoja(pagina, 5);
        await pagina.waitForFunction((o) => document.documentElement.classList.contains("oscuro") === o, tema === "oscuro");
        const fila = (caso, visto, esperado) => {
            vistos.push([ancho, tema, caso, visto]);
            esperados.push([ancho, tema, caso, esperado]);
        };
        // A row read with `leer` (where the focus is) once the page has moved the focus.
        const mira = async (caso, esperado, leer = donde) => fila(caso, await llega(pagina, leer, esperado), esperado);
        // Waits for the note editor's text area to hold the focus.
        const enEditor = () => pagina.waitForFunction(() => document.activeElement?.matches("aside.panel textarea"));
        const panel = pagina.locator("#contenido > aside.panel:not([aria-busy])");
        const barra = (nombre) => pagina.locator(".barra").getByRole("button", { name: nombre, exact: true });
        const ancho1320 = ancho >= 1320;

        // "/" with a search held: the field, and what is typed goes into it; Escape gives the focus back.
        await pagina.locator(".capa-texto").focus();
        await pulsar(pagina, "/");
        await pagina.locator("#q").fill("cdefghij");
        await pagina.locator("#q").press("Enter");
        await pagina.locator(".panel-buscar .resultado").first().waitFor();
        await pulsar(pagina, "Escape");
        await panel.waitFor({ state: "detached" });
        await pulsar(pagina, "/");
        await panel.waitFor();
        await mira("/ with a search held", "panel: q");
        await pagina.keyboard.type("arzas");
        await mira("typed after /", true, async () => (await pagina.locator("#q").inputValue()).includes("arzas"));
        await pulsar(pagina, "Escape");
        await panel.waitFor({ state: "detached" });
        await mira("Escape in the search field", "cuerpo: capa-texto");

        // The ask panel from its bar toggle (from the export menu where the bar has none): its question field,
        // and Escape in it closes the panel and gives the focus back.
        if (ancho1320) {
            await barra("Preguntar").focus();
            await pulsar(pagina, "Enter");
        } else {
            await barra("Exportar").focus();
            await pulsar(pagina, "ArrowDown");
            await pagina.getByRole("menuitem", { name: "Preguntar", exact: true }).focus();
            await pulsar(pagina, "Enter");
        }
        await panel.waitFor();
        await mira("ask panel opened", "panel: pregunta");
        await pagina.locator("#pregunta").focus();
        await pulsar(pagina, "Escape");
        await panel
            .waitFor({ state: "detached" })
            .catch(async () => assert.fail(`${ancho} ${tema}: Escape in the question field left the ask panel open, the focus on ${await donde(pagina)}`));
        await mira("Escape in the question field", ancho1320 ? "barra: Preguntar" : "barra: Exportar");

        // The sheet from its bar toggle: its tab; the arrows, Home and End move between the tabs (the page does
        // not turn); Escape gives the focus back to the toggle.
        await barra("Ficha").focus();
        await pulsar(pagina, "Enter");
        await panel.waitFor();
        await mira("sheet opened", "panel: Ficha");
        await panel.getByRole("tab", { selected: true }).focus();
        // [key, the focused tab / the sheet's heading after it]
        const teclas = [
            ["ArrowRight", "Índice"],
            ["End", "Anotaciones"],
            ["Home", "Ficha"],
            ["ArrowLeft", "Anotaciones"],
            ["ArrowLeft", "Figuras"],
        ];
        const pestana = async () => `${await donde(pagina)} / ${await pagina.locator("#titulo-doc").textContent()}`;
        const pestanas = [];
        for (const [tecla, nombre] of teclas) {
            await pulsar(pagina, tecla);
            pestanas.push(await llega(pagina, pestana, `panel: ${nombre} / ${nombre}`));
        }
        fila("arrows on the tabs", pestanas, teclas.map(([, nombre]) => `panel: ${nombre} / ${nombre}`));
        fila("page after the arrows", await pagina.locator(".hoja").getAttribute("data-unidad"), "u5");
        await pulsar(pagina, "Escape");
        await panel.waitFor({ state: "detached" });
        await mira("Escape on a tab", "barra: Ficha");

        // Enter on the export menu's button: its first entry; Escape: the button again.
        await barra("Exportar").focus();
        await pulsar(pagina, "Enter");
        const primera = (await pagina.getByRole("menuitem").first().textContent()).trim();
        await mira("Enter on Exportar", `menu: ${primera}`);
        await pulsar(pagina, "Escape");
        await mira("Escape in the menu", "barra: Exportar");

        // Two underlines, then in the sheet's annotations: a note saved and one left with Escape keep the focus
        // on the note's place; a deletion gives it to the annotation that followed, else to the one before, the
        // last to the tab.
        for (const [desde, hasta] of [
            [10, 15],
            [16, 21],
        ]) {
            await seleccionar(pagina, desde, hasta);
            await pagina.getByRole("button", { name: "Subrayar" }).click();
        }
        await pagina.waitForFunction(() => anotadas() >= 2);
        await barra("Ficha").click();
        await panel.getByRole("tab", { name: /^Anotaciones/ }).click();
        const items = panel.locator("li.afirmacion");
        await items.first().waitFor();
        await items.first().getByRole("button", { name: "Nota", exact: true }).focus();
        await pulsar(pagina, "Enter");
        await enEditor();
        await pagina.keyboard.type("Mi nota");
        await panel.getByRole("button", { name: "Guardar" }).focus();
        await pulsar(pagina, "Enter");
        await mira("note saved", "panel: Nota 0");
        await items.first().getByRole("button", { name: "Nota", exact: true }).focus();
        await pulsar(pagina, "Enter");
        await enEditor();
        await pulsar(pagina, "Escape");
        await mira("Escape in the note editor", ["panel: Nota 0", 1], async () => [await donde(pagina), await panel.count()]);
        const cancelar = panel.getByRole("button", { name: "Cancelar" });
        if ((await cancelar.count()) > 0) await cancelar.click();
        // The second annotation while there are two, then the last one.
        for (let n = await items.count(); n > 0; n--) {
            const k = Math.min(1, n - 1);
            await items.nth(k).getByRole("button", { name: "Borrar la anotación" }).focus();
            await pulsar(pagina, "Enter");
            await pagina.waitForFunction((m) => document.querySelectorAll("aside.panel li.afirmacion").length === m, n - 1);
            await mira(`annotation ${k} of ${n} deleted`, n === 1 ? "panel: Anotaciones" : `panel: resultado ${n > 2 ? 1 : 0}`);
        }
        await pulsar(pagina, "Escape");

        // A document that cannot be opened: the error's way back.
        await pagina.evaluate(() => (location.hash = `#/leer/${"0".repeat(64)}`));
        await pagina.waitForSelector(".error-lector");
        await mira("error screen", "cuerpo: Volver a la biblioteca");
        assert.deepEqual(errores, [], `${ancho} ${tema}`);
        await contexto.close();
    }
    // Each row that differs, with what was seen and what should be.
    const fallos = vistos.flatMap((v, i) => (isDeepStrictEqual(v, esperados[i]) ? [] : [JSON.stringify(v.slice(0, 3)) + ` ${JSON.stringify(v[3])}, not ${JSON.stringify(esperados[i][3])}`]));
    assert.deepEqual(fallos, []);
});

// Presses Tab (Shift+Tab when `atras`) until `llegado(donde)` holds, checking after every press that the focus
// is not on the page's body; gives the presses made.
async function tabularHasta(pagina, llegado, atras = false) {
    for (let n = 1; n <= 80; n++) {
        await pulsar(pagina, atras ? "Shift+Tab" : "Tab");
        const d = await donde(pagina);
        assert.notEqual(d, "body", `Tab ${n}`);
        if (llegado(d)) return n;
    }
    assert.fail("not reached by Tab");
}

test("a walk with the keyboard alone through the library, the reader, search, ask, the sheet and the settings never leaves the focus on the body", async () => {
    const { contexto, pagina, errores } = await abrirLector(e, "", { ancho: 1320 });
    await pagina.evaluate(() => (location.hash = "#/"));
    await pagina.waitForSelector(".ficha-libro");
    // Each step: the key pressed, then the focus must not be on the body (nor, once moved, left there).
    const pasos = [];
    const paso = async (tecla, espera) => {
        await pagina.keyboard.press(tecla);
        if (espera) await espera();
        await asentar(pagina);
        const d = await donde(pagina);
        pasos.push([tecla, d]);
        assert.notEqual(d, "body", JSON.stringify(pasos));
        return d;
    };
    await tabularHasta(pagina, (d) => d === `cuerpo: ficha-libro ${e.docs.libro.id}`);
    await paso("Enter", () => pagina.waitForSelector(".hoja"));
    await paso("/", () => pagina.waitForSelector("#q"));
    for (const c of "cdefghij") await paso(c);
    await paso("Enter", () => pagina.locator(".panel-buscar .resultado").first().waitFor());
    await tabularHasta(pagina, (d) => d.startsWith("panel: resultado"));
    await paso("Enter");
    await paso("Escape", () => pagina.waitForSelector("aside.panel", { state: "detached" }));
    // Backwards: Tab past the page's last control leaves the page for the browser's own controls.
    await tabularHasta(pagina, (d) => d === "barra: Preguntar", true);
    await paso("Enter", () => pagina.waitForSelector("aside.panel:not([aria-busy])"));
    for (const c of "hola") await paso(c);
    await paso("Escape", () => pagina.waitForSelector("aside.panel", { state: "detached" }));
    await tabularHasta(pagina, (d) => d === "barra: Ficha");
    await paso("Enter", () => pagina.waitForSelector("aside.panel:not([aria-busy])"));
    for (const tecla of ["ArrowRight", "ArrowRight", "ArrowRight", "Tab", "Tab", "Escape"]) await paso(tecla);
    await tabularHasta(pagina, (d) => d === "barra: Exportar");
    await paso("Enter");
    await paso("ArrowDown");
    await paso("Escape");
    await tabularHasta(pagina, (d) => d === "barra: Volver a la biblioteca", true);
    await paso("Enter", () => pagina.waitForSelector(".ficha-libro"));
    await tabularHasta(pagina, (d) => d === "barra: Ajustes", true);
    await paso("Enter", () => pagina.waitForSelector(".ajustes h1"));
    await tabularHasta(pagina, (d) => d === "barra: Volver a la biblioteca", true);
    await paso("Enter", () => pagina.waitForSelector(".ficha-libro"));
    assert.deepEqual(errores, []);
    await contexto.close();
});

test("importing from the welcome screen gives the focus to the first card imported, at each width and in both themes", async () => {
    const vistos = [];
    const esperados = [];
    for (const [ancho, tema] of ESCENARIOS) {
        const { contexto, pagina } = await abrirLector(e, "", { ancho, antes: (p) => p.emulateMedia({ colorScheme: ESQUEMA[tema] }) });
        await pagina.waitForFunction(() => window.__qorv);
        // An empty library: the welcome screen.
        for (const entrada of await pagina.evaluate(() => window.__qorv.biblioteca())) {
            await pagina.evaluate((id) => window.__qorv.quitar(id), entrada.id);
        }
        await pagina.evaluate(() => (location.hash = "#/"));
        await pagina.reload();
        const importar = pagina.locator(".bienvenida").getByRole("button", { name: "Importar QORV" });
        await importar.waitFor();
        await pagina.waitForFunction((o) => document.documentElement.classList.contains("oscuro") === o, tema === "oscuro");
        await e.programa.dialogos({ abrir: [[e.programa.copia("lector.qorv", `b-${ancho}-${tema}.qorv`), e.programa.copia("sonda.qorv", `s-${ancho}-${tema}.qorv`)]] });
        await importar.focus();
        await pagina.keyboard.press("Enter");
        await pagina.waitForSelector(".ficha-libro");
        await pagina.waitForSelector(".aviso");
        const primera = (await pagina.evaluate(() => window.__qorv.biblioteca())).find((x) => x.nombre === `b-${ancho}-${tema}.qorv`);
        const esperado = `cuerpo: ficha-libro ${primera?.id}`;
        vistos.push([ancho, tema, await llega(pagina, donde, esperado)]);
        esperados.push([ancho, tema, esperado]);
        await contexto.close();
    }
    assert.deepEqual(vistos, esperados);
});
