// The collection manifest, the visible list of the library, and the web manifest file.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { leerManifiesto, leerManifiestoContado, listaVisible, manifiestoColeccion } from "../src/biblioteca/biblioteca-datos.js";

const H = (c) => c.repeat(64);
const entrada = (id, titulo, o = {}) => ({
    id,
    source_sha256: H(id[0]),
    titulo,
    autores: o.autores ?? "",
    anio: o.anio ?? null,
    anadido: o.anadido ?? "2024-01-01T00:00:00Z",
    ...o,
});

test("the manifest of a collection", () => {
    const entradas = [entrada("a1", "Uno", { autores: "Ana; Luis", anio: 2001 })];
    const texto = manifiestoColeccion(
        { id: "c1", nombre: "Mía", items: [H("a"), H("f")] },
        entradas,
        new Date(Date.UTC(2025, 2, 4, 5, 6, 7, 890)),
    );
    assert.equal(
        texto,
        JSON.stringify(
            {
                qorv_library: "1.0",
                name: "Mía",
                created: "2025-03-04T05:06:07Z",
                items: [
                    { sha256: H("a"), title: "Uno", authors: "Ana; Luis", year: 2001, file_sha256: "a1" },
                    { sha256: H("f"), title: "", authors: "", year: null },
                ],
            },
            null,
            2,
        ) + "\n",
    );
    const vuelta = leerManifiesto(texto, () => "nuevo123");
    assert.deepEqual(vuelta, { id: "nuevo123", nombre: "Mía", items: [H("a"), H("f")] });
});

test("reading manifests", () => {
    const id = () => "i";
    const ok = (o) => JSON.stringify({ qorv_library: "1.0", items: [], ...o });
    const filas = [
        [ok({ name: "N", items: [{ sha256: H("A") }, { sha256: H("b").slice(1) }, {}, { sha256: 5 }, null] }), { id: "i", nombre: "N", items: [H("a")] }],
        [ok({}), { id: "i", nombre: "Colección", items: [] }],
        [ok({ name: "" }), { id: "i", nombre: "Colección", items: [] }],
    ];
    for (const [texto, esperado] of filas) assert.deepEqual(leerManifiesto(texto, id), esperado);
    const malos = [
        [JSON.stringify({ items: [] }), "No es un manifiesto .qorvl.json"],
        [JSON.stringify({ qorv_library: "", items: [] }), "No es un manifiesto .qorvl.json"],
        [JSON.stringify({ qorv_library: "1.0", items: {} }), "No es un manifiesto .qorvl.json"],
        ["null", "No es un manifiesto .qorvl.json"],
    ];
    for (const [texto, mensaje] of malos) assert.throws(() => leerManifiesto(texto, id), { message: mensaje });
    assert.throws(() => leerManifiesto("no json", id), SyntaxError);
});

test("a manifest's items left out are counted", () => {
    const id = () => "i";
    const ok = (items) => JSON.stringify({ qorv_library: "1.0", name: "N", items });
    const filas = [
        [[{ sha256: H("a") }, { sha256: H("b") }], [H("a"), H("b")], 0],
        [[{ sha256: "aa55" }, { sha256: H("a") }], [H("a")], 1],
        [[{ sha256: H("b").slice(1) }, {}, { sha256: 5 }, null, { sha256: H("C") }], [H("c")], 4],
        [[{ sha256: "aa55" }], [], 1],
        [[], [], 0],
    ];
    for (const [items, guardados, descartados] of filas) {
        assert.deepEqual(leerManifiestoContado(ok(items), id), { coleccion: { id: "i", nombre: "N", items: guardados }, descartados });
    }
});

test("the visible list: collection, filter, sorts", () => {
    const entradas = [
        entrada("b1", "zeta", { autores: "Bravo", anio: 1990, anadido: "2024-03-01", abierto: "2024-01-05" }),
        entrada("a1", "Árbol", { autores: "alfa", anadido: "2024-02-01" }),
        entrada("c1", "beta", { autores: "Carlos", anio: 2005, anadido: "2024-01-01" }),
        entrada("d1", "Beta", { autores: "Delta", anadido: "2023-01-01" }),
    ];
    const ids = (o) => listaVisible(entradas, { lengua: "es", filtro: "", orden: "reciente", ...o }).map((e) => e.id);
    assert.deepEqual(ids({ filtro: " arbol " }), ["a1"]);
    assert.deepEqual(ids({ filtro: "ÁRBOL" }), ["a1"]);
    assert.deepEqual(ids({ filtro: "1990" }), ["b1"]);
    assert.deepEqual(ids({ filtro: "nada" }), []);
    assert.deepEqual(ids({ orden: "anio" }), ["b1", "c1", "a1", "d1"]);
    assert.deepEqual(ids({ orden: "reciente" }), ["a1", "b1", "c1", "d1"]);
    assert.deepEqual(ids({ orden: "titulo" }), ["a1", "c1", "d1", "b1"]);
    assert.deepEqual(ids({ orden: "autor" }), ["a1", "b1", "c1", "d1"]);
    assert.deepEqual(ids({ coleccion: { items: [H("c"), H("z"), H("a")] } }), ["a1", "c1"]);
    assert.deepEqual(entradas.map((e) => e.id), ["b1", "a1", "c1", "d1"]);
});

test("the web manifest holds exactly its members, in order", () => {
    const m = JSON.parse(readFileSync(new URL("../public/manifest.webmanifest", import.meta.url), "utf8"));
    assert.deepEqual(Object.keys(m), [
        "name", "short_name", "description", "lang", "dir", "start_url", "scope", "display",
        "background_color", "theme_color", "categories", "icons", "file_handlers", "launch_handler",
    ]);
    assert.equal(m.description, "Lee, busca y cita documentos QORV en tu equipo, sin conexión.");
    assert.deepEqual(m.categories, ["books", "education", "productivity"]);
    assert.deepEqual(m.icons[3], { src: "icono-maskable-512.png", sizes: "512x512", type: "image/png", purpose: "maskable" });
    assert.deepEqual(m.file_handlers, [{ action: "./", accept: { "application/vnd.qorv+sqlite3": [".qorv"] } }]);
    assert.deepEqual(m.launch_handler, { client_mode: "focus-existing" });
    assert.equal(m.background_color, "#f5f0e8");
});
