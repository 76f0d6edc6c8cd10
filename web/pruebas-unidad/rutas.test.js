// Route parsing and building.
import assert from "node:assert/strict";
import { test } from "node:test";
import { hashDeRuta, leerRuta } from "../src/comun/rutas.js";

test("hashes read as routes", () => {
    const filas = [
        ["", { vista: "biblioteca" }],
        ["#/", { vista: "biblioteca" }],
        ["#/c/ab12", { vista: "biblioteca", coleccion: "ab12" }],
        ["#/c/", { vista: "biblioteca" }],
        ["#/ajustes", { vista: "ajustes" }],
        ["#/leer", { vista: "biblioteca" }],
        ["#/otra/cosa", { vista: "biblioteca" }],
        ["#/leer/abc", { vista: "leer", id: "abc" }],
        ["#/leer/abc/0", { vista: "leer", id: "abc" }],
        ["#/leer/abc/x", { vista: "leer", id: "abc" }],
        ["#/leer/abc/-2", { vista: "leer", id: "abc" }],
        ["#/leer/abc/7?f=frag1&t=12.5", { vista: "leer", id: "abc", u: 7, f: "frag1", t: 12.5 }],
        ["#/leer/abc?t=", { vista: "leer", id: "abc", t: 0 }],
        ["#/leer/abc?t=x", { vista: "leer", id: "abc" }],
        ["#/leer/abc?f=a?f=b", { vista: "leer", id: "abc", f: "a" }],
        ["#//leer//a%2Fb//3", { vista: "leer", id: "a/b", u: 3 }],
        ["#/leer/%E0/2", { vista: "leer", id: "%E0", u: 2 }],
        ["#/c/%C3%B1", { vista: "biblioteca", coleccion: "ñ" }],
    ];
    for (const [hash, esperada] of filas) assert.deepEqual(leerRuta(hash), esperada, hash);
});

test("routes build their hashes and read back", () => {
    const filas = [
        [{ vista: "biblioteca" }, "#/"],
        [{ vista: "biblioteca", coleccion: "a b" }, "#/c/a%20b"],
        [{ vista: "ajustes" }, "#/ajustes"],
        [{ vista: "leer", id: "abc" }, "#/leer/abc"],
        [{ vista: "leer", id: "abc", u: 0 }, "#/leer/abc"],
        [{ vista: "leer", id: "a/b", u: 3 }, "#/leer/a%2Fb/3"],
        [{ vista: "leer", id: "abc", u: 7, t: 12.5, f: "frag 1&x" }, "#/leer/abc/7?f=frag+1%26x&t=12.5"],
        [{ vista: "leer", id: "abc", t: 0 }, "#/leer/abc?t=0"],
    ];
    for (const [ruta, hash] of filas) {
        assert.equal(hashDeRuta(ruta), hash);
        const vuelta = { ...ruta };
        if (vuelta.u === 0) delete vuelta.u;
        assert.deepEqual(leerRuta(hash), vuelta, hash);
    }
});
