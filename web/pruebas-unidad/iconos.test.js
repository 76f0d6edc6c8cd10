// The committed page icons against what `iconos.mjs` makes now: the SVG structurally, the PNGs by size and
// colour type (8-bit RGB without alpha).
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { iconoSvg, PALETA } from "../src/comun/dibujos/icono.js";
import { mismaEstructura } from "./estructura.js";

const publico = new URL("../public/", import.meta.url);

test("icono.svg is the engine's drawing with its palette", () => {
    const hecho = iconoSvg();
    const guardado = fs.readFileSync(new URL("icono.svg", publico), "utf8");
    mismaEstructura(guardado, hecho, "icono.svg");
    assert.match(guardado, /^<svg style="[^"]*" xmlns="http:\/\/www\.w3\.org\/2000\/svg" class="dibujo" viewBox="0 0 512 512" width="512" height="512"/);
    const estilo = guardado.match(/^<svg style="([^"]*)"/)[1];
    assert.deepEqual(
        Object.fromEntries(estilo.split(";").map((p) => p.split(":"))),
        {
            "--d-papel": "#F5F0E8",
            "--d-tinta": "#2C1810",
            "--d-lapiz": "#9A8E80",
            "--d-rojo": "#C1453B",
            "--d-azul": "#2B4C7E",
            "--d-amarillo": "#E8A838",
            "--d-oro": "#D6A03A",
            "--d-negro": "#1A120D",
        },
    );
    // Every colour the picture names comes from its palette.
    for (const [, nombre] of guardado.matchAll(/var\((--d-[a-z]+)\)/g)) assert.ok(nombre in PALETA, nombre);
});

test("the PNG icons: size and 8-bit RGB", () => {
    const filas = [
        ["icono-192.png", 192],
        ["icono-512.png", 512],
        ["icono-maskable-512.png", 512],
    ];
    for (const [nombre, lado] of filas) {
        const b = fs.readFileSync(new URL(nombre, publico));
        assert.deepEqual([...b.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], nombre);
        assert.equal(b.toString("latin1", 12, 16), "IHDR", nombre);
        assert.deepEqual([b.readUInt32BE(16), b.readUInt32BE(20), b[24], b[25]], [lado, lado, 8, 2], nombre);
    }
});
