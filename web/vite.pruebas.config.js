// Test-only build of the pages under `pruebas/`, written where VASMIR_PRUEBAS_WEB says (in the build tree).
import { copyFileSync, mkdirSync, readdirSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, mergeConfig } from "vite";
import base from "./vite.config.js";

const salida = process.env.VASMIR_PRUEBAS_WEB;
if (!salida) throw new Error("VASMIR_PRUEBAS_WEB sin definir");

// Copies the pages' classic scripts (the stand-in bridge and its preparation) beside the pages.
function clasicos() {
    return {
        name: "vasmir-pruebas-clasicos",
        writeBundle(o) {
            mkdirSync(resolve(o.dir, "pruebas"), { recursive: true });
            for (const n of ["nativo-falso.js", "preparar.js"]) {
                copyFileSync(resolve(import.meta.dirname, "pruebas", n), resolve(o.dir, "pruebas", n));
            }
            // The citation styles beside the pages too, where the pages' relative "csl/" addresses lead.
            mkdirSync(resolve(o.dir, "pruebas", "csl"), { recursive: true });
            for (const n of readdirSync(resolve(import.meta.dirname, "public", "csl"))) {
                copyFileSync(resolve(import.meta.dirname, "public", "csl", n), resolve(o.dir, "pruebas", "csl", n));
            }
        },
    };
}

export default mergeConfig(
    { ...base, plugins: [clasicos()] },
    defineConfig({
        publicDir: "public",
        build: {
            outDir: salida,
            emptyOutDir: true,
            rollupOptions: {
                input: {
                    frente: resolve(import.meta.dirname, "pruebas/frente.html"),
                    componentes: resolve(import.meta.dirname, "pruebas/componentes.html"),
                    bocetos: resolve(import.meta.dirname, "pruebas/bocetos.html"),
                },
            },
        },
    }),
);
