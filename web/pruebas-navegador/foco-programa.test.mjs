// Focus on opening, against the program in test mode: the note dialog's text area, the new collection's name
// field and the sheet's note editor each hold the focus once open, and what is typed (spaces included) lands in
// them and is saved.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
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
