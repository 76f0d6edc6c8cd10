// Build of the front end: one page, the classic theme script, one style sheet, a main chunk and one named
// chunk per module loaded on first use; relative addresses so one build serves both transports.
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const aqui = dirname(fileURLToPath(import.meta.url));
const fuente = resolve(aqui, "node_modules/@fontsource/caveat/files/caveat-latin-400-normal.woff2");
const licencia = resolve(aqui, "node_modules/@fontsource/caveat/LICENSE");

// Copies the handwriting font "Mano" and its licence into the build's `fuentes` folder.
function fuentes() {
    return {
        name: "vasmir-fuentes",
        apply: "build",
        writeBundle(opciones) {
            const destino = resolve(opciones.dir, "fuentes");
            mkdirSync(destino, { recursive: true });
            copyFileSync(fuente, resolve(destino, "mano.woff2"));
            copyFileSync(licencia, resolve(destino, "OFL.txt"));
        },
    };
}

export default defineConfig({
    base: "./",
    esbuild: { jsx: "automatic" },
    resolve: { alias: { "fuente-mano": fuente } },
    plugins: [fuentes()],
    // The CSL processor's worker: a module script beside the others, loading the processor as a chunk.
    worker: {
        format: "es",
        rollupOptions: { output: { entryFileNames: "assets/[name]-[hash].js", chunkFileNames: "assets/[name]-[hash].js" } },
    },
    build: {
        outDir: "dist",
        emptyOutDir: true,
        cssCodeSplit: false,
        assetsInlineLimit: 0,
        modulePreload: { polyfill: false },
        rollupOptions: {
            output: {
                entryFileNames: "assets/[name]-[hash].js",
                chunkFileNames: "assets/[name]-[hash].js",
                assetFileNames: (a) =>
                    (a.names || []).some((n) => n.endsWith(".woff2"))
                        ? "assets/mano-[hash][extname]"
                        : "assets/[name]-[hash][extname]",
                // The module-loading helper is a small chunk of its own, preloaded by the page.
                // The pure text functions are a chunk of their own, shared by the reader, the media view and
                // the search panel.
                manualChunks: (id) =>
                    id.includes("vite/preload-helper")
                        ? "modulos-runtime"
                        : /[\\/]src[\\/]lector[\\/]texto\.js$/.test(id)
                          ? "texto"
                          : undefined,
            },
        },
    },
});
