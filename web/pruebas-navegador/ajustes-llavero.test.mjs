// The key form of the settings against a real Secret Service: the program runs under con_llavero.sh (a private
// session bus with a keyring of its own) and the key commands are the program's own.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { captura, entornoPrograma } from "./comun.mjs";

const guion = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "app", "tests", "con_llavero.sh");
const e = entornoPrograma(before, after, { envoltura: ["sh", guion] });

// How many items of the program's key the keyring holds, asked on the program's own session bus.
function entradasLlavero() {
    const bus = fs
        .readFileSync(`/proc/${e.programa.pid()}/environ`, "utf8")
        .split("\0")
        .find((v) => v.startsWith("DBUS_SESSION_BUS_ADDRESS="));
    const salida = execFileSync(
        "gdbus",
        [
            "call",
            "--session",
            "--dest",
            "org.freedesktop.secrets",
            "--object-path",
            "/org/freedesktop/secrets",
            "--method",
            "org.freedesktop.Secret.Service.SearchItems",
            "{'service': 'com.brannoch.qorv-reader', 'account': 'gemini-api-key'}",
        ],
        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.slice(bus.indexOf("=") + 1) }, encoding: "utf8" },
    );
    return (salida.match(/\/org\/freedesktop\/secrets\/collection\//g) || []).length;
}

test("the key form with a Secret Service: the keyring, memory only, and deletion", async () => {
    const contexto = await e.navegador.newContext({ viewport: { width: 1100, height: 900 }, locale: "es-ES" });
    const pagina = await contexto.newPage();
    await pagina.goto(`${e.programa.base}?pruebas#/ajustes`);
    const casilla = pagina.locator("form label.casilla input[type=checkbox]");
    const estado = pagina.locator("form [role=status]");
    const guardar = async (clave, texto) => {
        await pagina.fill("#clave", clave);
        await pagina.click("form button[type=submit]");
        await pagina.locator("form [role=status]", { hasText: texto }).waitFor();
        assert.equal(await pagina.inputValue("#clave"), "");
    };
    await estado.filter({ hasText: "Sin clave." }).waitFor();
    assert.equal(await casilla.isChecked(), true);
    assert.equal(await pagina.textContent("form label.casilla"), "Guardar en el llavero del sistema");
    assert.equal(entradasLlavero(), 0);

    await guardar("  AIzaUno  ", "Clave guardada en el llavero.");
    assert.equal(entradasLlavero(), 1);
    await captura(pagina, "ajustes-llavero");
    // The status is the program's: read again after a reload.
    await pagina.reload();
    await estado.filter({ hasText: "Clave guardada en el llavero." }).waitFor();

    // With the box cleared the key stays in memory and leaves the keyring.
    await casilla.uncheck();
    await guardar("AIzaDos", "Clave en memoria (se olvida al cerrar).");
    assert.equal(entradasLlavero(), 0);

    await casilla.check();
    await guardar("AIzaTres", "Clave guardada en el llavero.");
    assert.equal(entradasLlavero(), 1);
    await pagina.click("form button.boton:not([type=submit])");
    await estado.filter({ hasText: "Sin clave." }).waitFor();
    assert.equal(entradasLlavero(), 0);
    await pagina.reload();
    await estado.filter({ hasText: "Sin clave." }).waitFor();
    await contexto.close();
});
