// Writes the person asked for, against the program itself with its data folder on a small tmpfs of its own made
// read-only or full: a document dropped and one picked, creating, ticking and deleting a collection, exporting it,
// saving a copy of a document and removing one are each told in the page, in Spanish and in English, saying what
// failed and naming the folder; a gzip document whose decompressed copy no folder takes is told as that folder's
// fault; and a model download whose proxy refuses it, or whose file is not on the server, says so at once, in
// English.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import zlib from "node:zlib";
import {
    abrirPrograma,
    captura,
    entornoPrograma,
    envolturaCopias,
    esperarSoltar,
    programa,
    quieta,
} from "./comun.mjs";

const e = entornoPrograma(before, after);

// The collection the library holds before its folder goes unfit.
const TESIS = { id: "col00001", nombre: "Tesis", items: [] };

// The bytes of a fixture, as numbers (for files made in the page).
const bytesDe = (nombre) => [...fs.readFileSync(path.join(process.env.VASMIR_FIXTURES, nombre))];

// Waits until `condicion` holds in the page, polling from here.
async function hasta(pagina, condicion, arg, que = String(condicion)) {
    for (let i = 0; i < 800; i++) {
        if (await pagina.evaluate(condicion, arg)) return;
        await new Promise((r) => setTimeout(r, 25));
    }
    assert.fail(`no llegó: ${que}`);
}

// The error notice whose text starts with `inicio`, once it is shown; it is closed and its text returned.
async function avisoDeError(pagina, inicio) {
    const hayAviso = (i) =>
        [...document.querySelectorAll(".aviso.error span")].some((n) => n.textContent.startsWith(i));
    await hasta(pagina, hayAviso, inicio, inicio);
    const aviso = pagina.locator(".aviso.error", { hasText: inicio }).first();
    const texto = await aviso.locator("span").first().textContent();
    await aviso.getByRole("button").last().click();
    return texto;
}

// The data folder on a tmpfs of its own holding what the program left there: the program is stopped, its
// folder moved aside, the tmpfs mounted in its place, the files copied back and the program started again on
// it. Then (the program's start-up writes there) `estado` "soloLectura" remounts it read-only, and "lleno"
// fills it until nothing is free.
async function prepararCarpeta(p, estado) {
    await p.detener();
    const aparte = p.datos + ".antes";
    fs.renameSync(p.datos, aparte);
    fs.mkdirSync(p.datos);
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", p.datos]);
    fs.cpSync(aparte, p.datos, { recursive: true });
    await p.reiniciar();
    if (estado === "soloLectura") {
        execFileSync("mount", ["-o", "remount,ro,size=8m", p.datos]);
    } else {
        const fd = fs.openSync(path.join(p.datos, "relleno"), "wx");
        const trozo = Buffer.alloc(65536, 120);
        try {
            for (;;) fs.writeSync(fd, trozo);
        } catch (error) {
            if (error.code !== "ENOSPC") throw error;
        }
        // Pieces smaller than a page may still fit in the last one.
        try {
            for (;;) fs.writeSync(fd, Buffer.alloc(512, 120));
        } catch (error) {
            if (error.code !== "ENOSPC") throw error;
        }
        fs.closeSync(fd);
    }
}

// Puts the data folder back as it was (the tmpfs unmounted, the folder moved aside put back), the program left
// stopped: the next state starts it on its own folder, and nothing after the last state uses it.
async function restaurarCarpeta(p) {
    await p.detener();
    // Lazily: a page or process still holding it does not keep the next case from its own folder.
    execFileSync("umount", ["-l", p.datos]);
    fs.rmdirSync(p.datos);
    fs.renameSync(p.datos + ".antes", p.datos);
}

// Whether a tmpfs can be mounted here (as root, or with the right to mount): where it cannot, the check of the
// unfit data folder is skipped, as the native tests of full folders are.
function puedeMontar() {
    const prueba = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-montaje-"));
    try {
        execFileSync("mount", ["-t", "tmpfs", "-o", "size=64k", "tmpfs", prueba], { stdio: "ignore" });
        execFileSync("umount", [prueba]);
        return true;
    } catch {
        return false;
    } finally {
        fs.rmdirSync(prueba);
    }
}

// The interface texts of each language that the checks below expect, with the folder's sentence of each state.
const TEXTOS = {
    es: {
        soloLectura: (c) => `La carpeta ${c} es de solo lectura: no se puede escribir en ella.`,
        lleno: (c) => `No hay espacio suficiente en ${c} (quedan 0 B libres). Libera espacio y vuelve a intentarlo.`,
        anadido: (n) => `No se pudo añadir «${n}» a la biblioteca: `,
        creada: "No se pudo crear la colección «Nueva»: ",
        cambiada: "No se pudo cambiar la colección «Tesis»: ",
        borrada: "No se pudo borrar la colección «Tesis»: ",
        exportado: "No se pudo guardar el fichero exportado: ",
        copia: "No se pudo guardar la copia del QORV: ",
        quitado: (titulo) => `No se pudo quitar «${titulo}» de la biblioteca: `,
        guardarCopia: "Guardar una copia del QORV",
        descarga: "No se pudo descargar «",
        carpeta: { soloLectura: "La carpeta de datos es de solo lectura", lleno: "La carpeta de datos está llena" },
    },
    en: {
        soloLectura: (c) => `The folder ${c} is read-only: nothing can be written in it.`,
        lleno: (c) => `There is not enough space in ${c} (0 B free). Free some space and try again.`,
        anadido: (n) => `Could not add “${n}” to the library: `,
        creada: "Could not create the collection “Nueva”: ",
        cambiada: "Could not change the collection “Tesis”: ",
        borrada: "Could not delete the collection “Tesis”: ",
        exportado: "Could not save the exported file: ",
        copia: "Could not save the copy of the QORV: ",
        quitado: (titulo) => `Could not remove “${titulo}” from the library: `,
        guardarCopia: "Save a copy of the QORV",
        descarga: "Could not download “",
        carpeta: { soloLectura: "The data folder is read-only", lleno: "The data folder is full" },
    },
};

// Whether a notice's text is the frame followed by the folder's sentence, the folder being the data folder or
// one inside it.
function esperado(texto, marco, frase, datos) {
    assert.ok(texto.startsWith(marco), texto);
    const resto = texto.slice(marco.length);
    const inicio = "(?:La carpeta |The folder |No hay espacio suficiente en |There is not enough space in )";
    const fin = "(?: es de solo lectura| is read-only| \\(quedan| \\(0 B free)";
    const carpeta = new RegExp(`^${inicio}(.+?)${fin}`).exec(resto);
    assert.ok(carpeta, resto);
    assert.ok(carpeta[1] === datos || carpeta[1].startsWith(datos + "/"), `${carpeta[1]} no está en ${datos}`);
    assert.equal(resto, frase(carpeta[1]));
}

// [folder state, language, screenshot width, colour scheme]: each width and scheme is seen in a screenshot. The
// checks run at the wide layout, whose rail holds the collections.
const CASOS = [
    ["soloLectura", "es", 1320, "light"],
    ["soloLectura", "en", 380, "dark"],
    ["lleno", "es", 380, "light"],
    ["lleno", "en", 1320, "dark"],
];

test("writes into an unfit data folder are told in the page, in its language, naming the folder", async (t) => {
    if (!puedeMontar()) {
        t.skip("mounting a tmpfs is not allowed here");
        return;
    }
    const p = e.programa;
    // The library before: one document (copied into the data folder) and one collection.
    {
        const { contexto, pagina } = await abrirPrograma(e.navegador, p);
        await pagina.waitForFunction(() => window.__qorv);
        const libro = p.copia("libro.qorv");
        const filas = await pagina.evaluate(async ([r, c]) => {
            const filas = await window.__qorv.importar([r]);
            await window.__qorv.guardarColeccion(c);
            // The model manager and its folder, made at their first use, exist before the folder goes unfit.
            await window.__qorv.modelos();
            return filas;
        }, [libro, TESIS]);
        assert.equal(filas[0].ok, true, JSON.stringify(filas));
        await contexto.close();
    }
    // Each state once, for both languages in turn: nothing that failed changed the library in the program's
    // memory, so each language's page finds it as the other did.
    for (const estadoDeCarpeta of ["soloLectura", "lleno"]) {
        await prepararCarpeta(p, estadoDeCarpeta);
        try {
            for (const [estado, lengua, ancho, esquema] of CASOS.filter((c) => c[0] === estadoDeCarpeta)) {
                const x = TEXTOS[lengua];
                const frase = x[estado];
                const locale = lengua === "es" ? "es-ES" : "en-US";
                const { contexto, pagina } = await abrirPrograma(e.navegador, p, {
                    locale,
                    viewport: { width: 1320, height: 860 },
                    colorScheme: esquema,
                });
                const ficha = pagina.locator(".ficha-libro").first();
                await ficha.waitFor();
                // Before anything is asked, the library says what start-up found of its folder, and where it is.
                const avisoCarpeta = pagina.locator('.aviso-biblioteca[data-aviso="carpeta"]');
                assert.equal(await avisoCarpeta.locator("h2").textContent(), x.carpeta[estado]);
                assert.equal(await avisoCarpeta.locator("code").textContent(), p.datos);

                // A document dropped on the window, and one chosen with the picker: not added, and said so.
                await esperarSoltar(pagina);
                await pagina.evaluate((b) => {
                    const dt = new DataTransfer();
                    dt.items.add(new File([new Uint8Array(b)], "biblioteca-arbol.qorv"));
                    window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
                }, bytesDe("biblioteca-arbol.qorv"));
                const soltado = await avisoDeError(pagina, x.anadido("biblioteca-arbol.qorv"));
                esperado(soltado, x.anadido("biblioteca-arbol.qorv"), frase, p.datos);
                await p.dialogos({ abrir: [[p.copia("biblioteca-atlas.qorv")]] });
                await pagina.click(".barra .boton.tinta");
                await pagina.locator(".aviso.error").first().waitFor();
                await pagina.setViewportSize({ width: ancho, height: 860 });
                await quieta(pagina);
                await captura(pagina, `fallos-escritura-${estado}-${lengua}-${ancho}-${esquema}`);
                await pagina.setViewportSize({ width: 1320, height: 860 });
                const elegido = await avisoDeError(pagina, x.anadido("biblioteca-atlas.qorv"));
                esperado(elegido, x.anadido("biblioteca-atlas.qorv"), frase, p.datos);
                assert.equal(await pagina.locator(".ficha-libro").count(), 1, "no card for what was not added");

                // A new collection: not created, and its dialog stays with the name typed.
                await pagina.locator(".rail .boton.fantasma").first().click();
                await pagina.fill("#nombre-col", "Nueva");
                await pagina.locator("dialog .boton.tinta").click();
                esperado(await avisoDeError(pagina, x.creada), x.creada, frase, p.datos);
                assert.equal(await pagina.inputValue("#nombre-col"), "Nueva");
                await pagina.keyboard.press("Escape");

                // The card ticked into the collection: not changed, and the box shows the collection as it is.
                await ficha.hover();
                await ficha.locator(".acciones .icono").first().click();
                await ficha.locator("[role=menuitemcheckbox] input").first().click();
                esperado(await avisoDeError(pagina, x.cambiada), x.cambiada, frase, p.datos);
                const sinMarca = () =>
                    document.querySelector("[role=menuitemcheckbox]")?.getAttribute("aria-checked") !== "true";
                await hasta(pagina, sinMarca, null, "unticked");
                await pagina.keyboard.press("Escape");

                // The collection exported to a folder of the person's that has room, and then deleted.
                await pagina.evaluate((id) => (location.hash = `#/c/${id}`), TESIS.id);
                await pagina.locator(".herramientas .boton.chico").waitFor();
                const manifiesto = path.join(p.tmp, "copias", `tesis-${estado}-${lengua}.qorvl.json`);
                await p.dialogos({ guardar: [manifiesto] });
                await pagina.locator(".herramientas .boton.chico").click();
                esperado(await avisoDeError(pagina, x.exportado), x.exportado, frase, p.datos);
                assert.equal(fs.existsSync(manifiesto), false);
                await pagina.locator(".herramientas .icono").click();
                esperado(await avisoDeError(pagina, x.borrada), x.borrada, frase, p.datos);
                assert.equal(await pagina.evaluate(() => location.hash), `#/c/${TESIS.id}`);

                // A model downloaded into a read-only model folder: said before any connection is tried.
                if (estado === "soloLectura") {
                    await pagina.evaluate(() => (location.hash = "#/ajustes"));
                    const descargar = pagina.locator(".modelo .boton.chico").first();
                    await descargar.waitFor();
                    await descargar.click();
                    const texto = await avisoDeError(pagina, x.descarga);
                    esperado(texto, /^.+?[»”]: /.exec(texto)[0], frase, p.datos);
                }

                // A copy of the document saved from the reader's export menu.
                await pagina.evaluate(() => (location.hash = "#/"));
                await ficha.waitFor();
                await ficha.locator("h3").click();
                await pagina.locator(".hoja").first().waitFor();
                const copia = path.join(p.tmp, "copias", `copia-${estado}-${lengua}.qorv`);
                await p.dialogos({ guardar: [copia] });
                await pagina.locator(".menu-exportar > .icono").click();
                await pagina.getByRole("menuitem", { name: x.guardarCopia }).click();
                esperado(await avisoDeError(pagina, x.copia), x.copia, frase, p.datos);
                assert.equal(fs.existsSync(copia), false);

                // The document removed: the removal could not be saved, and that is said.
                await pagina.evaluate(() => (location.hash = "#/"));
                await ficha.waitFor();
                await ficha.hover();
                await ficha.locator(".acciones .icono").last().click();
                const titulo = await ficha.locator("h3").textContent();
                await pagina.locator("dialog .boton.minio").click();
                esperado(await avisoDeError(pagina, x.quitado(titulo)), x.quitado(titulo), frase, p.datos);
                await contexto.close();
            }
        } finally {
            await restaurarCarpeta(p);
        }
    }
});

// The built-in catalogue, whose files the program downloads.
const CATALOGO = JSON.parse(fs.readFileSync(new URL("../../qorv-infer/catalog/catalog.json", import.meta.url), "utf8"));

// A server on this machine that answers every request with 404; closed by the caller.
async function servidor404() {
    const servidor = http.createServer((_pedido, respuesta) => respuesta.writeHead(404).end());
    await new Promise((r) => servidor.listen(0, "127.0.0.1", r));
    return servidor;
}

test("a model download refused by its proxy, or whose file the server does not have, says so at once, in English", async () => {
    // A refusing proxy: every request goes through a proxy on port 9 of this machine, where nothing listens, so
    // each connection is refused by the proxy, which is named, never taken for the models' server. No file: the models' mirror answers 404, and the
    // checksum of each file is already known (kept beside it, as an interrupted download leaves it), so the file
    // itself is asked for.
    const proxy = "http://127.0.0.1:9";
    const espejo = await servidor404();
    const { port } = espejo.address();
    const casos = [
        [{ https_proxy: proxy, HTTPS_PROXY: proxy, http_proxy: proxy, NO_PROXY: "", no_proxy: "" }, () =>
            "The proxy 127.0.0.1:9 refused the connection. Check the proxy this computer is set to use " +
            "(http_proxy, https_proxy, ALL_PROXY)."],
        [{ QORV_MODELS_MIRROR: `http://127.0.0.1:${port}`, NO_PROXY: "127.0.0.1", no_proxy: "127.0.0.1" }, (fichero) =>
            `The server 127.0.0.1 answered 404: the model's file ${fichero} is not there.`],
    ];
    try {
        for (const [entorno, frase] of casos) {
            const p = await programa({ entorno });
            try {
                for (const modelo of CATALOGO.models) {
                    for (const f of modelo.files) {
                        const junto = path.join(p.datos, "modelos", modelo.id, f.path + ".sha256");
                        fs.mkdirSync(path.dirname(junto), { recursive: true });
                        fs.writeFileSync(junto, "0".repeat(64));
                    }
                }
                const { contexto, pagina } = await abrirPrograma(e.navegador, p, { locale: "en-US" });
                await pagina.evaluate(() => (location.hash = "#/ajustes"));
                const fila = pagina.locator(".modelo", { has: pagina.locator(".boton.chico") }).first();
                await fila.waitFor();
                const id = await fila.getAttribute("data-id");
                await fila.locator(".boton.chico").click();
                const texto = await avisoDeError(pagina, "Could not download “");
                const fichero = CATALOGO.models.find((m) => m.id === id).files[0].path;
                assert.match(texto, /^Could not download “[^”]+”: /);
                assert.ok(texto.endsWith(`”: ${frase(fichero)}`), texto);
                await contexto.close();
            } finally {
                await p.cerrar();
            }
        }
    } finally {
        espejo.close();
    }
});

test("a gzip document whose decompressed copy no folder takes is told as that folder's fault, in English", async (t) => {
    // Every folder for the copy (the cache folder, /var/tmp and the temporary folder) on one read-only tmpfs of
    // a mount namespace of the program's own.
    const solo = fs.mkdtempSync(path.join(os.tmpdir(), "vasmir-solo-lectura-"));
    const envoltura = envolturaCopias(solo, "ro,size=64k");
    let p;
    try {
        p = await programa({ envoltura });
    } catch (error) {
        fs.rmdirSync(solo);
        if (!/ 125 /.test(String(error))) throw error;
        t.skip("a private mount namespace with a tmpfs is not allowed here");
        return;
    }
    try {
        const { contexto, pagina } = await abrirPrograma(e.navegador, p, { locale: "en-US" });
        await esperarSoltar(pagina);
        const gz = [...zlib.gzipSync(fs.readFileSync(path.join(process.env.VASMIR_FIXTURES, "libro.qorv")))];
        await pagina.evaluate((b) => {
            const dt = new DataTransfer();
            dt.items.add(new File([new Uint8Array(b)], "tesis.qorv.gz"));
            window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
        }, gz);
        const marco = "Could not import “tesis.qorv.gz”: ";
        // The cache folder cannot be made on the read-only file system: it is the first folder tried.
        assert.equal(
            await avisoDeError(pagina, marco),
            `${marco}The document is fine, but the temporary copy it is read from could not be written: ` +
                `The folder ${solo}/qorv is read-only: nothing can be written in it.`,
        );
        await contexto.close();
    } finally {
        await p.cerrar();
        fs.rmSync(solo, { recursive: true, force: true });
    }
});
