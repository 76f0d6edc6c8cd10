// Focus against the program in test mode: the note dialog's text area, the new collection's name field and the
// sheet's note editor each hold the focus once open, and what is typed (spaces included) lands in them and is
// saved; the note dialog keeps typed text through a click outside it; the focus after opening a document with
// Enter, Escape in the export menu, a folio sought and a document removed; a side panel chosen in the export
// menu takes the focus and gives it back to the menu's button; a card's collection menu; the focus never left
// on the page's body when what held it goes away.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, quieta } from "./comun.mjs";
import { abrirLector, entornoLector, hoja, seleccionar } from "./lector-comun.mjs";

const e = entornoLector(before, after);

// Each case: where it starts, how the field is opened, the field, and what shows the typed text was saved.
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
        nombre: "the new collection's name",
        ruta: null,
        abrir: (pagina) => pagina.getByRole("button", { name: "Nueva colección" }).click(),
        campo: "#nombre-col",
        guardar: (pagina) => pagina.keyboard.press("Enter"),
        guardado: (pagina, texto) => pagina.locator(".estante-cabeza h1 em", { hasText: texto }).waitFor(),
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
];

test("an opened field holds the focus and takes what is typed, spaces included", async () => {
    for (const c of casos) {
        const { contexto, pagina, errores } = await abrirLector(e, c.ruta ?? "");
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
        await contexto.close();
    }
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
            await pagina.evaluate(() => new Promise((r) => setTimeout(r, 100)));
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

// Two animation frames and a moment: what the page does with the focus once what held it has gone.
const asentar = (pagina) =>
    pagina.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));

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
    for (const [caso, hacer] of filas) {
        await hacer();
        await asentar(pagina);
        vistos.push([caso, await foco(pagina)]);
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
    let abierta = null;
    for (const [ancho, entrada, como, cierre] of filas) {
        if (abierta?.ancho !== ancho) {
            await abierta?.contexto.close();
            abierta = { ancho, ...(await abrirLector(e, "/5", { ancho })) };
            await hoja(abierta.pagina, 5);
        }
        const { pagina } = abierta;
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
        await asentar(pagina);
        const dentro = await lugarDelFoco(pagina);
        await quieta(pagina);
        await captura(pagina, `foco-menu-${entrada === "Índice" ? "indice" : entrada.toLowerCase()}-${ancho}`);
        let fuera = null;
        if (cierre) {
            if (cierre === "Escape") await pagina.keyboard.press("Escape");
            else await pagina.locator("aside.panel .panel-cabeza").getByRole("button", { name: "Cerrar" }).click();
            await pagina.waitForSelector("#contenido > aside.panel", { state: "detached" });
            await asentar(pagina);
            fuera = await lugarDelFoco(pagina);
        }
        vistos.push([ancho, entrada, como, cierre, dentro, fuera]);
    }
    await abierta.contexto.close();
    assert.deepEqual(
        vistos,
        filas.map(([ancho, entrada, como, cierre, dentro]) => [ancho, entrada, como, cierre, dentro, cierre ? "barra: Exportar" : null]),
    );

    // At 1320 the bar holds the sheet and ask toggles, and the menu no panel: the sheet opened from the bar
    // leaves the focus on its toggle, and closed from inside gives it to the text.
    const { contexto, pagina } = await abrirLector(e, "/5", { ancho: 1320 });
    await hoja(pagina, 5);
    await pagina.getByRole("button", { name: "Exportar" }).click();
    const entradas = (await pagina.getByRole("menuitem").allTextContents()).map((x) => x.trim());
    assert.deepEqual(entradas.filter((x) => ["Ficha", "Índice", "Preguntar", "Texto", "Facsímil"].includes(x)), []);
    await pagina.keyboard.press("Escape");
    await pagina.locator(".barra").getByRole("button", { name: "Ficha" }).click();
    await pagina.waitForSelector("#contenido > aside.panel:not([aria-busy])");
    await asentar(pagina);
    assert.equal(await lugarDelFoco(pagina), "barra: Ficha");
    await pagina.locator("aside.panel .panel-cabeza").getByRole("button", { name: "Cerrar" }).click();
    await pagina.waitForSelector("#contenido > aside.panel", { state: "detached" });
    await asentar(pagina);
    assert.equal(await lugarDelFoco(pagina), "cuerpo: capa-texto");
    await contexto.close();
});
