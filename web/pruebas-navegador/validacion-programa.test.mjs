// The sheet's validation states only what was checked, against the program itself: run with no room for the
// validator's working copy in any folder (the cache folder, /var/tmp and the temporary folder on one tiny
// tmpfs of a mount namespace of the program's own), the stamp reads incomplete and says which folder lacks
// room; with the document's file moved away, "Validar" says the file is missing, and no stamp is shown. Both
// languages, wide and narrow, light and dark.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { abrirPrograma, captura, envolturaCopias, programa, lanzar } from "./comun.mjs";

// The folder every working copy would go to: a 16 KiB tmpfs, far smaller than a document's copy.
const lleno = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-sin-sitio-"));
const ENVOLTURA = envolturaCopias(lleno, "size=16k");

const e = { programa: null, navegador: null, sinPermiso: null };
before(async () => {
    try {
        e.programa = await programa({ envoltura: ENVOLTURA });
    } catch (error) {
        // Where a private mount namespace with a tmpfs is not allowed, the wrapper stops before the program
        // with status 125.
        if (!/ 125 /.test(String(error))) throw error;
        e.sinPermiso = String(error);
        return;
    }
    e.navegador = await lanzar();
});
after(async () => {
    await e.navegador?.close();
    await e.programa?.cerrar();
    fs.rmSync(lleno, { recursive: true, force: true });
});

// What each language reads: the stamp of a report with a check not run, its line, and the missing file.
const TEXTOS = {
    es: {
        locale: "es-ES",
        validacion: "Validación",
        validar: "Validar",
        incompleto: "Incompleto",
        sinComprobar: `E070 Sin comprobar: no se pudo hacer la copia de trabajo del validador. No hay espacio suficiente en ${lleno}/qorv (quedan 16 KB libres). Libera espacio y vuelve a intentarlo.`,
        falta: (ruta) => `No encuentro el fichero: ${ruta}. Si lo has movido, vuelve a importarlo desde su nuevo sitio.`,
    },
    en: {
        locale: "en-US",
        validacion: "Validation",
        validar: "Validate",
        incompleto: "Incomplete",
        sinComprobar: `E070 Not checked: the validator's working copy could not be made. There is not enough space in ${lleno}/qorv (16 KB free). Free some space and try again.`,
        falta: (ruta) => `File not found: ${ruta}. If you moved it, import it again from its new place.`,
    },
};

test("with no room for the working copy the sheet reads incomplete; with the file gone, missing", async (t) => {
    if (e.sinPermiso !== null) return t.skip(`a private mount namespace with a tmpfs is not allowed here: ${e.sinPermiso}`);
    // [width, dark, language]: each language wide and narrow, each width light and dark.
    const filas = [
        [1320, false, "es"],
        [1320, true, "en"],
        [380, false, "en"],
        [380, true, "es"],
    ];
    let entrada = null;
    for (const [ancho, oscuro, lengua] of filas) {
        const x = TEXTOS[lengua];
        const nombre = `${ancho}-${oscuro ? "oscuro" : "claro"}-${lengua}`;
        const { contexto, pagina } = await abrirPrograma(e.navegador, e.programa, {
            viewport: { width: ancho, height: 860 },
            colorScheme: oscuro ? "dark" : "light",
            locale: x.locale,
        });
        await pagina.waitForSelector(".bienvenida, .ficha-libro");
        // Imported once, kept in place: the entry's file is the copy.
        if (entrada === null) {
            const [fila] = await pagina.evaluate((r) => window.__qorv.importar(r, () => {}), [e.programa.copia("ficha.qorv")]);
            assert.ok(fila.ok && fila.entrada.ruta, JSON.stringify(fila));
            entrada = fila.entrada;
        }
        const ruta = entrada.ruta;
        await pagina.evaluate((i) => (location.hash = `#/leer/${i}/1`), entrada.id);
        await pagina.waitForSelector(".hoja article");
        await pagina.keyboard.press("f");
        const bloque = pagina.locator(".panel-documento .bloque", { has: pagina.locator("h3", { hasText: x.validacion }) });

        // No room: the stamp reads incomplete (gold), the check not run names the full folder; nothing is
        // stamped valid or invalid, and no finding is listed.
        await bloque.locator(".sello.oro", { hasText: x.incompleto }).waitFor();
        assert.equal(await bloque.locator(".sello.azul, .sello.rojo").count(), 0, nombre);
        assert.deepEqual(await bloque.locator(".informe li").allTextContents(), [x.sinComprobar], nombre);
        await bloque.scrollIntoViewIfNeeded();
        await captura(pagina, `validacion-incompleta-${nombre}`);

        // The file moved away: "Validar" says it is missing, with no stamp and no report left over.
        fs.renameSync(ruta, ruta + ".lejos");
        await bloque.getByRole("button", { name: x.validar }).click();
        const aviso = bloque.locator(".fallo-validacion[role=alert]");
        await aviso.waitFor();
        assert.equal(await aviso.textContent(), x.falta(ruta), nombre);
        await bloque.getByRole("button", { name: x.validar, disabled: false }).waitFor();
        assert.equal(await bloque.locator(".sello, .informe").count(), 0, nombre);
        await captura(pagina, `validacion-sin-fichero-${nombre}`);

        // Back in its place, it is validated again.
        fs.renameSync(ruta + ".lejos", ruta);
        await bloque.getByRole("button", { name: x.validar }).click();
        await bloque.locator(".sello.oro", { hasText: x.incompleto }).waitFor();
        assert.equal(await aviso.count(), 0, nombre);
        await contexto.close();
    }
});
