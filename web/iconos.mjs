// Makes the page icons in `public/`: icono.svg from the sketch engine, and the three PNGs (8-bit RGB
// without alpha) from headless Chromium's screenshots of it; the maskable one drawn smaller, inside the
// safe zone. Run `node iconos.mjs` after changing the icon; the files are committed so a build needs no
// browser.
import fs from "node:fs";
import { createRequire } from "node:module";
import { iconoSvg } from "./src/comun/dibujos/icono.js";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");
const publico = new URL("./public/", import.meta.url);

const svg = iconoSvg();
fs.writeFileSync(new URL("icono.svg", publico), svg);

const navegador = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []), "--disable-background-networking"],
});
try {
    for (const [nombre, lado, escala] of [
        ["icono-192.png", 192, 1],
        ["icono-512.png", 512, 1],
        ["icono-maskable-512.png", 512, 0.72],
    ]) {
        const pagina = await navegador.newPage({ viewport: { width: lado, height: lado }, deviceScaleFactor: 1 });
        const imagen = Math.round(lado * escala);
        const datos = "data:image/svg+xml;base64," + Buffer.from(svg).toString("base64");
        await pagina.setContent(
            `<html><body style="margin:0;background:#F5F0E8;display:grid;place-items:center;width:${lado}px;height:${lado}px">` +
                `<img src="${datos}" width="${imagen}" height="${imagen}"></body></html>`,
        );
        await pagina.waitForFunction(() => document.querySelector("img").complete);
        await pagina.screenshot({ path: new URL(nombre, publico).pathname, type: "png" });
        await pagina.close();
    }
} finally {
    await navegador.close();
}
