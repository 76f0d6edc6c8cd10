// The settings view of the program itself in test mode: preferences, the key form (here without a Secret
// Service; ajustes-llavero.test.mjs has one), the local models and the about line. The model commands are
// answered by the test through routes of the page's calls, so no model is fetched.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { captura, entornoPrograma } from "./comun.mjs";

const e = entornoPrograma(before, after);

const fila = (id, nombre, bytes, extra = {}) => ({
    id,
    nombre,
    tipo: "embed",
    bytes,
    licencia: "Apache-2.0",
    descargado: false,
    recomendado: false,
    motor: "llama",
    ...extra,
});

// The failure answer of a routed command.
const fallo = (texto) => ({ fallo: texto });

// The body of a command's answer on the wire: the channel's messages and its end, then the result.
function cuerpo(valor, canal, mensajes) {
    const lineas = [];
    if (canal !== null) {
        mensajes.forEach((m, i) => lineas.push(JSON.stringify({ canal, indice: i, mensaje: m })));
        lineas.push(JSON.stringify({ canal, fin: mensajes.length }));
    }
    const fin = valor !== null && typeof valor === "object" && "fallo" in valor ? { error: valor.fallo } : { ok: valor };
    lineas.push(JSON.stringify(fin));
    return { status: 200, contentType: "application/json", body: lineas.join("\n") + "\n" };
}

// Answers the page's calls of one command: with `fijo(args)` at once when given, else each call waits until
// the test calls its `contestar(valor, mensajes)`; `llamadas` holds every call with its arguments.
async function enrutar(pagina, orden, fijo) {
    const r = { llamadas: [], esperas: [] };
    await pagina.route(`${e.programa.base}ipc/${orden}`, async (ruta) => {
        const args = JSON.parse(ruta.request().postData() || "{}");
        const canal = typeof args.canal === "string" ? Number(args.canal.split(":")[1]) : null;
        const contestar = (valor, mensajes = []) => ruta.fulfill(cuerpo(valor, canal, mensajes));
        r.llamadas.push({ args, contestar });
        for (const w of r.esperas.splice(0)) w();
        if (fijo) await contestar(await fijo(args));
    });
    // The i-th call (from 0), once it has come.
    r.llamada = async (i) => {
        while (r.llamadas.length <= i) await new Promise((w) => r.esperas.push(w));
        return r.llamadas[i];
    };
    return r;
}

// The program's page at the settings, with the routes `preparar(pagina)` sets before it loads.
async function abrirAjustes(preparar) {
    const contexto = await e.navegador.newContext({ viewport: { width: 1100, height: 900 }, locale: "es-ES" });
    const pagina = await contexto.newPage();
    if (preparar) await preparar(pagina);
    await pagina.goto(`${e.programa.base}?pruebas#/ajustes`);
    await pagina.waitForSelector("main.ajustes h1");
    return { contexto, pagina };
}

test("preferences: language at once and after a reload, theme recolours pictures, text size", async () => {
    const { contexto, pagina } = await abrirAjustes((p) => enrutar(p, "modelos", () => []));
    assert.equal(await pagina.textContent("main h1"), "Ajustes");
    await pagina.click("button[lang=en]");
    assert.equal(await pagina.textContent("main h1"), "Settings");
    assert.equal(await pagina.getAttribute("button[lang=en]", "aria-pressed"), "true");
    await pagina.reload();
    await pagina.waitForSelector("main.ajustes h1");
    assert.equal(await pagina.textContent("main h1"), "Settings");
    await pagina.click("button[lang=es]");
    assert.equal(await pagina.textContent("main h1"), "Ajustes");

    // The theme: the page and a picture recolour.
    await pagina.click('button[aria-label="Volver a la biblioteca"]');
    await pagina.waitForSelector(".barra .emblema svg");
    const colores = () =>
        pagina.evaluate(() => [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.querySelector(".emblema .c-ti path")).fill]);
    const claros = await colores();
    await pagina.click('.barra button[aria-label="Ajustes"]');
    await pagina.waitForSelector("main.ajustes");
    await pagina.locator('.segmentado[aria-label="Aspecto"] button', { hasText: "Papel oscuro" }).click();
    assert.match(await pagina.getAttribute("html", "class"), /oscuro/);
    await captura(pagina, "ajustes-oscuro");
    await pagina.click('button[aria-label="Volver a la biblioteca"]');
    await pagina.waitForSelector(".barra .emblema svg");
    const oscuros = await colores();
    assert.notEqual(oscuros[0], claros[0]);
    assert.notEqual(oscuros[1], claros[1]);
    await pagina.click('.barra button[aria-label="Ajustes"]');
    await pagina.locator('.segmentado[aria-label="Aspecto"] button', { hasText: /^Papel$/ }).click();
    assert.doesNotMatch(await pagina.getAttribute("html", "class"), /oscuro/);

    // The slider stays within 15 and 28; labels and buttons keep their size.
    const tamanos = () => pagina.evaluate(() => [".etiqueta", ".boton", "h2"].map((s) => getComputedStyle(document.querySelector(s)).fontSize));
    const antes = await tamanos();
    const deslizador = pagina.locator("#tam");
    for (const [tecla, valor] of [["End", 28], ["ArrowRight", 28], ["Home", 15], ["ArrowLeft", 15], ["ArrowRight", 16]]) {
        await deslizador.press(tecla);
        assert.equal(await pagina.textContent("label[for=tam]"), `Tamaño del texto: ${valor} px`);
        assert.equal(await pagina.evaluate(() => document.documentElement.style.getPropertyValue("--tam-lectura")), `${valor}px`);
    }
    assert.deepEqual(await tamanos(), antes);
    await pagina.reload();
    await pagina.waitForSelector("#tam");
    assert.equal(await deslizador.inputValue(), "16");
    await captura(pagina, "ajustes");
    await contexto.close();
});

test("the key form without a key store: trimmed, in memory, deleted; a failing command is told", async () => {
    const { contexto, pagina } = await abrirAjustes((p) => enrutar(p, "modelos", () => []));
    const enviadas = [];
    pagina.on("request", (r) => {
        if (r.url().endsWith("/ipc/guardar_clave")) enviadas.push(JSON.parse(r.postData()));
    });
    const campo = pagina.locator("#clave");
    const guardar = pagina.locator("form button[type=submit]");
    const estado = pagina.locator("form [role=status]");
    assert.deepEqual(
        await campo.evaluate((c) => [c.type, c.autocomplete, c.spellcheck, c.placeholder, c.labels[0].textContent]),
        ["password", "off", false, "AIza…", "Clave de Gemini"],
    );
    await estado.filter({ hasText: "Sin clave." }).waitFor();
    assert.equal(await pagina.locator("form input[type=checkbox]").count(), 0);
    await campo.fill("    ");
    assert.equal(await guardar.isDisabled(), true);
    await campo.press("Enter");
    await campo.fill("  AIzaPrueba-123  ");
    // Saved once the status, which the page reads again from the program after the store, says so (the
    // store's answer streams: its headers come before the key is held).
    await guardar.click();
    await estado.filter({ hasText: "Clave en memoria (se olvida al cerrar)." }).waitFor();
    assert.deepEqual(enviadas, [{ clave: "AIzaPrueba-123", persistir: false }]);
    assert.equal(await campo.inputValue(), "");
    assert.equal(await pagina.locator("text=AIzaPrueba").count(), 0);
    // The state is the program's: read again after a reload.
    await pagina.reload();
    await estado.filter({ hasText: "Clave en memoria (se olvida al cerrar)." }).waitFor();

    await pagina.click("form button.boton:not([type=submit])");
    await estado.filter({ hasText: "Sin clave." }).waitFor();
    assert.equal(await pagina.locator("form button.boton:not([type=submit])").count(), 0);
    // A failing key command is told, keeps the status and leaves the key typed in its field.
    await enrutar(pagina, "guardar_clave", () => fallo("llavero: roto"));
    await campo.fill("AIzaTres");
    await guardar.click();
    await pagina.locator(".aviso.error", { hasText: "No se pudo guardar la clave: llavero: roto" }).waitFor();
    assert.equal(await estado.textContent(), "Sin clave.");
    assert.equal(await campo.inputValue(), "AIzaTres");
    await contexto.close();
});

test("models: rows, sizes, held re-reading after downloads, a total of 0, two at once, failure, deletion", async () => {
    const filas = [
        fila("uno-text", "Uno", 1_500_000_000, { recomendado: true }),
        fila("dos", "Dos", 300_000_000, { tipo: "generate" }),
        fila("tres", "Tres", 50_000_000, { tipo: "judge" }),
        fila("cuatro", "Cuatro", 20_000_000, { tipo: "judge", descargado: true }),
    ];
    const tras = filas.map((x) => (x.id === "uno-text" ? { ...x, descargado: true } : x));
    let modelos;
    let descargas;
    let borrados;
    const { contexto, pagina } = await abrirAjustes(async (p) => {
        modelos = await enrutar(p, "modelos");
        descargas = await enrutar(p, "descargar_modelo");
        borrados = await enrutar(p, "borrar_modelo", () => null);
    });
    const fila_ = (id) => pagina.locator(`.modelo[data-id="${id}"]`);
    const [uno, dos, tres] = ["uno-text", "dos", "tres"].map(fila_);
    assert.equal(await pagina.locator("main.ajustes .progreso.indeterminado").count(), 1);
    await (await modelos.llamada(0)).contestar(filas);
    await pagina.waitForSelector(".modelo");
    assert.deepEqual(await pagina.$$eval(".modelo", (l) => l.map((m) => m.dataset.id)), ["uno-text", "dos", "tres", "cuatro"]);
    assert.equal(await uno.locator("button.boton").textContent(), "Descargar (1,5 GB)");
    assert.equal(await uno.locator(".sello.azul").textContent(), "recomendado aquí");
    assert.match(await uno.locator(".datos").textContent(), /licencia Apache-2\.0.*llama/);
    await pagina.click("button[lang=en]");
    assert.equal(await uno.locator("button.boton").textContent(), "Download (1.5 GB)");
    await pagina.click("button[lang=es]");

    // A download answered with a record of 50 % and then its answer, while the rows read again wait. Right
    // after the click, before the core sends anything (a connection may take seconds), the button says the
    // download is on and the bar sweeps; so at every width, in both themes.
    await uno.locator("button.boton").click();
    const enCurso = () =>
        uno.evaluate((m) => {
            const b = m.querySelector("button.boton");
            const barra = m.querySelector(".descarga .progreso");
            const r = barra?.getBoundingClientRect();
            return {
                boton: [b.textContent, b.disabled, b.getAttribute("aria-busy")],
                barra: barra ? [barra.className, r.width > 0 && r.left >= 0 && r.right <= innerWidth] : null,
            };
        });
    const esperado = { boton: ["Descargando… 0 %", true, "true"], barra: ["progreso indeterminado", true] };
    assert.deepEqual(await enCurso(), esperado);
    for (const [ancho, oscuro] of [380, 860, 1320, 1600].flatMap((a) => [[a, false], [a, true]])) {
        await pagina.setViewportSize({ width: ancho, height: 900 });
        await pagina.emulateMedia({ colorScheme: oscuro ? "dark" : "light" });
        assert.deepEqual(await enCurso(), esperado, `${ancho} ${oscuro ? "dark" : "light"}`);
    }
    await pagina.setViewportSize({ width: 1100, height: 900 });
    await pagina.emulateMedia({ colorScheme: "light" });
    const primera = await descargas.llamada(0);
    assert.equal(primera.args.id, "uno-text");
    await primera.contestar(null, [{ fase: "descargar", hecho: 750_000_000, total: 1_500_000_000, detalle: "uno.gguf" }]);
    const releer = await modelos.llamada(1);
    await uno.locator("button.boton", { hasText: "Descargando… 50 %" }).waitFor();
    assert.equal(await uno.locator(".progreso").getAttribute("aria-valuenow"), "50");
    await captura(pagina, "ajustes-descarga");
    await releer.contestar(tras);
    await uno.locator(".sello", { hasText: "Descargado" }).waitFor();
    assert.equal(await uno.locator(".descarga").count(), 0);

    // Two downloads at once, each with its own last record; one of them without a total.
    await dos.locator("button.boton").click();
    await tres.locator("button.boton").click();
    const [b, c] = [await descargas.llamada(1), await descargas.llamada(2)];
    assert.deepEqual([b.args.id, c.args.id], ["dos", "tres"]);
    await b.contestar(null, [{ fase: "descargar", hecho: 5, total: 0 }]);
    await c.contestar(null, [{ fase: "descargar", hecho: 45, total: 50 }]);
    const [rb, rc] = [await modelos.llamada(2), await modelos.llamada(3)];
    await pagina.waitForFunction(() => document.querySelector('.modelo[data-id="dos"] .descarga'));
    assert.equal(await dos.locator("button.boton").textContent(), "Descargando… 0 %");
    assert.match(await dos.locator(".progreso").getAttribute("class"), /indeterminado/);
    assert.equal(await dos.locator(".progreso").getAttribute("aria-valuenow"), null);
    await tres.locator("button.boton", { hasText: "Descargando… 90 %" }).waitFor();
    await captura(pagina, "ajustes-dos-descargas");
    await rb.contestar(tras);
    await rc.contestar(tras);
    await pagina.waitForFunction(() => document.querySelectorAll(".modelo .descarga").length === 0);

    // A failure: its text as an error notice, and the button enabled again.
    await dos.locator("button.boton").click();
    await (await descargas.llamada(3)).contestar(fallo("download failed: <sin red>"));
    await pagina.waitForSelector(".aviso.error >> text=download failed: <sin red>");
    assert.equal(await dos.locator("button.boton").isDisabled(), false);
    assert.equal(await dos.locator(".descarga").count(), 0);

    // The answer of a download whose view has gone is dropped.
    let lecturas = 0;
    await pagina.unroute(`${e.programa.base}ipc/modelos`);
    await enrutar(pagina, "modelos", () => {
        lecturas++;
        return tras;
    });
    await tres.locator("button.boton").click();
    const tarde = await descargas.llamada(4);
    await pagina.click('button[aria-label="Volver a la biblioteca"]');
    await pagina.waitForSelector(".bienvenida");
    await tarde.contestar(fallo("tarde"));
    await pagina.click('.barra button[aria-label="Ajustes"]');
    await pagina.waitForSelector('.modelo[data-id="cuatro"] button.icono');
    assert.equal(await pagina.locator(".aviso", { hasText: "tarde" }).count(), 0);

    // The bin of a downloaded row: no confirmation, then the rows read again.
    const antes = lecturas;
    await pagina.click('button[aria-label="Borrar Cuatro"]');
    assert.deepEqual((await borrados.llamada(0)).args, { id: "cuatro" });
    for (let i = 0; i < 400 && lecturas === antes; i++) await new Promise((r) => setTimeout(r, 25));
    assert.equal(lecturas, antes + 1, "the rows were not read again within 10 s of the bin");
    await contexto.close();
});

test("a failing model list is empty; the about line", async () => {
    const { contexto, pagina } = await abrirAjustes((p) => enrutar(p, "modelos", () => fallo("sin gestor")));
    await pagina.waitForFunction(() => !document.querySelector("main.ajustes .progreso"));
    assert.equal(await pagina.locator(".modelo").count(), 0);
    assert.equal(await pagina.locator(".aviso").count(), 0);
    const acerca = pagina.locator("section", { has: pagina.locator("h2", { hasText: "Acerca de" }) });
    assert.equal(await acerca.locator("p").first().textContent(), "Vasmir 0.1.0. Lee, busca y cita documentos QORV en tu equipo.");
    assert.equal(await pagina.textContent("#plataforma"), "linux · escritorio");
    assert.equal(await pagina.locator("button", { hasText: "Instalar la aplicación" }).count(), 0);
    // The edition's word is in the interface's language too.
    await pagina.getByRole("button", { name: "English", exact: true }).click();
    await pagina.locator("h2", { hasText: "About" }).waitFor();
    assert.equal(await pagina.textContent("#plataforma"), "linux · desktop");
    await contexto.close();
});
