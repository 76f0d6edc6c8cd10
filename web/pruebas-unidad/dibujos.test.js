// The seven drawings of the interface and their parametric parts, against what each must show; and one
// golden text per drawing, compared structurally (set DORADOS_ESCRIBIR=1 to write them again).
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { aSvg } from "../src/comun/boceto.js";
import { balanza } from "../src/comun/dibujos/balanza.js";
import { bienvenida, renglon } from "../src/comun/dibujos/bienvenida.js";
import { borron, mancha } from "../src/comun/dibujos/borron.js";
import { emblema } from "../src/comun/dibujos/emblema.js";
import { lineasLupa, lupa } from "../src/comun/dibujos/lupa.js";
import { manoEn } from "../src/comun/dibujos/mano.js";
import { margen } from "../src/comun/dibujos/margen.js";
import { matrioskas, muneca } from "../src/comun/dibujos/matrioskas.js";
import { mismaEstructura } from "./estructura.js";

const DIBUJOS = { bienvenida, emblema, lupa, balanza, margen, matrioskas, borron };
const cerca = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg}: ${a} against ${b}`);
const puntosCerca = (a, b, msg) => {
    assert.equal(a.length, b.length, msg);
    a.forEach((p, i) => {
        cerca(p[0], b[i][0], `${msg} x${i}`);
        cerca(p[1], b[i][1], `${msg} y${i}`);
    });
};

test("identifiers, grids, boxes, durations and misregistration", () => {
    const filas = [
        ["bienvenida", "qorv-bienvenida", 560, 420, undefined, 3.4, [1.1, -0.8]],
        ["emblema", "qorv-emblema", 250, 130, [-2, 14, 252, 112], 1.2, undefined],
        ["lupa", "qorv-lupa", 340, 240, undefined, 2.4, undefined],
        ["balanza", "qorv-balanza", 300, 240, undefined, 2.6, undefined],
        ["margen", "qorv-margen", 300, 200, undefined, 2, undefined],
        ["matrioskas", "qorv-matrioskas", 300, 220, undefined, 2.6, undefined],
        ["borron", "qorv-borron", 340, 240, undefined, 2.4, undefined],
    ];
    for (const [nombre, id, ancho, alto, caja, duracion, desregistro] of filas) {
        const d = DIBUJOS[nombre];
        assert.deepEqual(
            { id: d.id, ancho: d.ancho, alto: d.alto, caja: d.caja, duracion: d.duracion, desregistro: d.desregistro },
            { id, ancho, alto, caja, duracion, desregistro },
            nombre,
        );
    }
});

test("titles and descriptions in both languages", () => {
    const filas = [
        ["bienvenida", "Un libro abierto con una manícula en el margen", "An open book with a manicule in the margin",
            "Un libro abierto dibujado a pluma sobre un trozo de papel. La página izquierda empieza con una inicial azul; en el margen de la derecha, una mano con el índice extendido señala un renglón subrayado en amarillo. Abajo, el número de página, 145, está rodeado con un círculo rojo, y del lomo cuelga una cinta roja. Una nota a mano dice: «léelo una vez; cítalo siempre».",
            "An open book drawn in pen on a piece of paper. The left page starts with a blue initial; in the margin of the right page, a hand with its index finger stretched out points at a line underlined in yellow. At the bottom, the page number, 145, is circled in red, and a red ribbon hangs from the spine. A handwritten note says: “read it once; cite it forever”."],
        ["emblema", "Vasmir", "Vasmir", "Una manícula que señala a la derecha.", "A manicule pointing right."],
        ["lupa", "Una lupa sobre una página", "A magnifying glass over a page",
            "Una página con la esquina doblada y renglones garabateados; encima, una lupa de mango torneado. Dentro del cristal no hay nada escrito. Una nota a mano dice: «ni rastro».",
            "A page with a folded corner and scribbled lines; on top, a magnifying glass with a turned handle. There is nothing written inside the lens. A handwritten note says: “not a trace”."],
        ["balanza", "Una balanza de dos platos", "A two-pan balance",
            "Una balanza: en el plato izquierdo, un papel enrollado; en el derecho, un libro abierto. En el centro, un triángulo rojo. Una nota a mano dice: «pesa cada afirmación».",
            "A balance: on the left pan, a rolled paper; on the right, an open book. In the middle, a red triangle. A handwritten note says: “weighs every claim”."],
        ["margen", "Un margen en blanco", "An empty margin",
            "El borde de una página con renglones; en el margen, un corchete vacío a lápiz y un lápiz tumbado. Una nota a mano dice: «el margen espera».",
            "The edge of a page with lines of text; in the margin, an empty pencil bracket and a pencil lying down. A handwritten note says: “the margin is waiting”."],
        ["matrioskas", "Tres matrioskas: 768, 256 y 128", "Three matryoshka dolls: 768, 256 and 128",
            "Tres muñecas rusas de tamaño decreciente, una roja, una azul y una amarilla, con las cifras 768, 256 y 128 escritas a mano debajo.",
            "Three Russian dolls of decreasing size, one red, one blue and one yellow, with the numbers 768, 256 and 128 handwritten below."],
        ["borron", "Un borrón de tinta", "An ink blot",
            "Una pluma de ave caída sobre una página con renglones a lápiz; de su punta se ha extendido un borrón de tinta con tres gotas. Una nota a mano dice: «se ha corrido la tinta».",
            "A quill pen lying on a page ruled in pencil; an ink blot with three drops has spread from its nib. A handwritten note says: “the ink ran”."],
    ];
    for (const [nombre, tEs, tEn, dEs, dEn] of filas) {
        for (const [lengua, titulo, descripcion] of [["es", tEs, dEs], ["en", tEn, dEn]]) {
            const svg = aSvg(DIBUJOS[nombre], { lengua });
            const esc = (s) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
            assert.ok(svg.includes(`<title id="t-qorv-${nombre}">${esc(titulo)}</title>`), `${nombre} ${lengua} title`);
            assert.ok(svg.includes(`<desc id="d-qorv-${nombre}">${esc(descripcion)}</desc>`), `${nombre} ${lengua} description`);
        }
    }
});

test("every note: text, position, size, rotation, colour and anchor", () => {
    const filas = [
        ["bienvenida", [
            [{ es: "145", en: "145" }, 394, 346, 15, 0, "tinta", "middle"],
            [{ es: "léelo una vez;\ncítalo siempre", en: "read it once;\ncite it forever" }, 66, 56, 23, -3, "lapiz", "start"],
        ]],
        ["emblema", []],
        ["lupa", [[{ es: "ni rastro", en: "not a trace" }, 258, 92, 21, -6, "lapiz", "start"]]],
        ["balanza", [[{ es: "pesa cada\nafirmación", en: "weighs\nevery claim" }, 168, 168, 18, -4, "lapiz", "start"]]],
        ["margen", [[{ es: "el margen\nespera", en: "the margin\nis waiting" }, 196, 92, 19, -5, "lapiz", "start"]]],
        ["matrioskas", [
            [{ es: "768", en: "768" }, 78, 206, 18, 0, "rojo", "middle"],
            [{ es: "256", en: "256" }, 178, 206, 18, 0, "lapiz", "middle"],
            [{ es: "128", en: "128" }, 250, 206, 18, 0, "lapiz", "middle"],
        ]],
        ["borron", [[{ es: "se ha corrido\nla tinta", en: "the ink\nran" }, 176, 168, 20, -4, "lapiz", "start"]]],
    ];
    const comoPar = (t) => (typeof t === "string" ? { es: t, en: t } : t);
    for (const [nombre, notas] of filas) {
        const reales = DIBUJOS[nombre].elementos
            .filter((e) => e.tipo === "nota")
            .map((e) => [comoPar(e.texto), e.x, e.y, e.tam, e.giro, e.tinta, e.ancla]);
        assert.deepEqual(reales, notas, nombre);
    }
});

test("renglon and the nine lines of each page of the welcome picture", () => {
    const r = renglon(100, 200, 50, 4);
    assert.deepEqual([r.tinta, r.g, r.temblor, r.recto, r.pasadas], ["tinta", 0.85, 0.9, false, 1]);
    puntosCerca(r.p, [[100, 49.5], [133, 50.2], [170, 50], [200, 50.4]], "renglon k 4");
    puntosCerca(renglon(0, 10, 0, 1).p, [[0, 0.5], [3.3, 0.2], [7, -0.8], [10, 0.4]], "renglon k 1");

    const lineas = bienvenida.elementos.filter((e) => e.tipo === "trazo" && e.g === 0.85);
    assert.equal(lineas.length, 18);
    for (let e = 0; e < 9; e++) {
        const y = 140 + 23 * e;
        puntosCerca(lineas[e].p, renglon(e < 2 ? 120 : 90, e === 4 || e === 8 ? 196 : 254, y, e).p, `left ${e}`);
        puntosCerca(lineas[9 + e].p, renglon(306, e === 3 ? 400 : e === 8 ? 372 : 446, y - 2, e + 3).p, `right ${e}`);
    }
    // The yellow wash over the fifth line of the right page comes after the lines, on top.
    const i = bienvenida.elementos.indexOf(lineas[17]);
    const amarilla = bienvenida.elementos[i + 1];
    assert.deepEqual([amarilla.color, amarilla.encima, amarilla.aguada, amarilla.opacidad], ["amarillo", true, true, 0.75]);
    const ys = amarilla.p.map((p) => p[1]);
    assert.ok(Math.min(...ys) < 230 && Math.max(...ys) > 230);
    const circuloRojo = bienvenida.elementos.find((e) => e.tinta === "rojo");
    assert.equal(circuloRojo.g, 1.5);
    assert.equal(circuloRojo.p.length, 15);
    puntosCerca([circuloRojo.p[0]], [[393 + 19 * Math.cos(-Math.PI * 100 / 180), 341 + 15 * Math.sin(-Math.PI * 100 / 180)]], "loop start");
});

test("the six lines of the magnifying glass", () => {
    const esperado = [
        [70, 206], [92, 196 - Math.sqrt(2500 - 36 * 36) - 6], [114, 196 - Math.sqrt(2500 - 14 * 14) - 6],
        [136, 196 - Math.sqrt(2500 - 8 * 8) - 6], [158, 196 - Math.sqrt(2500 - 30 * 30) - 6], [180, 170],
    ];
    const lineas = lineasLupa();
    assert.equal(lineas.length, 6);
    lineas.forEach((l, i) => {
        const [y, x1] = esperado[i];
        assert.deepEqual([l.g, l.temblor], [0.8, 0.9]);
        puntosCerca(l.p, [[48, y], [48 + 0.35 * (x1 - 48), y + (i % 2)], [48 + 0.72 * (x1 - 48), y - 1], [x1, y]], `line ${i}`);
    });
    const enDibujo = lupa.elementos.filter((e) => e.tipo === "trazo" && e.g === 0.8 && e.temblor === 0.9);
    assert.deepEqual(enDibujo.map((e) => e.p), lineas.map((e) => e.p));
    const borde = lupa.elementos.find((e) => e.g === 2.6);
    assert.deepEqual([borde.pasadas, borde.p.length], [2, 17]);
});

test("the manicule with and without shading, mirrored and scaled", () => {
    const llena = manoEn(0, 0);
    assert.deepEqual(llena.map((e) => e.tipo), [...Array(20).fill("trazo"), "sombra", "sombra", "plano"]);
    assert.deepEqual(llena.slice(0, 20).map((e) => e.g), [2.6, 2.6, 1.1, 2, 1.4, 2.8, 2.8, 3, 2.5, 1, 1.2, 1.2, 0.8, 0.9, 2.4, 1, 2.3, 2.3, 2.1, 2.5]);
    assert.equal(llena[4].pasadas, 2);
    assert.equal(llena[9].temblor, 1.1);
    assert.deepEqual([llena[20].angulo, llena[20].paso, llena[20].cobertura, llena[20].g], [58, 6, 0.58, 0.8]);
    assert.deepEqual([llena[21].angulo, llena[21].paso, llena[21].cobertura, llena[21].g], [-28, 5, 0.5, 0.7]);
    const manga = llena[22];
    assert.deepEqual([manga.color, manga.aguada, manga.encima, manga.opacidad], ["rojo", true, true, 0.85]);

    const sin = manoEn(0, 0, 1, false, false);
    assert.deepEqual(sin.map((e) => e.tipo), [...Array(20).fill("trazo"), "plano"]);

    // Mirrored to 240 − x, scaled by 0.5 and moved by (10, 5); thickness times max(0.7, s).
    const chica = manoEn(10, 5, 0.5, true);
    puntosCerca(chica[0].p, [[7, 15], [23, 16], [35, 18], [41, 19]], "cuff edge");
    cerca(chica[0].g, 2.6 * 0.7, "thickness");
    assert.equal(chica[20].paso, 3);
    puntosCerca(chica[22].p, [[44, 16], [37, 15], [36, 57], [43, 57]], "cuff wash");
    const grande = manoEn(0, 0, 2);
    cerca(grande[7].g, 6, "fingertip thickness");
    puntosCerca([grande[7].p[2]], [[10, 92]], "fingertip");

    assert.deepEqual(emblema.elementos, manoEn(0, 0, 1, true, false));
    const enBienvenida = bienvenida.elementos.slice(-25, -2);
    assert.deepEqual(enBienvenida, manoEn(452, 197, 0.66));
});

test("the three dolls, their parts and the blot", () => {
    const m = muneca(100, 200, 60, "azul");
    assert.equal(m.length, 9);
    const [lavado, cuerpo, cabeza, cara, ojo1, ojo2, boca, delantal, flor] = m;
    assert.deepEqual([lavado.color, lavado.aguada, lavado.opacidad], ["azul", true, 0.85]);
    puntosCerca([lavado.p[0]], [[100 - 38 * 0.5, 200 - 2]], "wash");
    cerca(cuerpo.g, 2.2 * 0.75, "body thickness");
    assert.equal(cuerpo.p.length, 10);
    cerca(cabeza.g, 2 * 0.75, "head thickness");
    assert.equal(cabeza.p.length, 13);
    puntosCerca([cabeza.p[0]], [[111, 152]], "head");
    puntosCerca([cara.p[3]], [[100 + 6 * Math.cos(Math.PI * 108 / 180), 153 + 6.5 * Math.sin(Math.PI * 108 / 180)]], "face");
    assert.equal(cara.g, 0.7);
    assert.deepEqual([ojo1.circulo, ojo2.circulo], [{ c: [97.75, 151.5], r: 0.85 }, { c: [102.25, 151.5], r: 0.85 }]);
    puntosCerca(boca.p, [[98.5, 155.5], [101.5, 155.5], [100, 156.5]], "mouth");
    assert.equal(boca.color, "rojo");
    assert.equal(delantal.p.length, 6);
    assert.equal(flor.p.length, 9);
    assert.equal(muneca(0, 0, 150, "rojo")[1].g, 2.2 * 1.25);

    const trio = matrioskas.elementos;
    assert.equal(trio.length, 1 + 27 + 3);
    assert.deepEqual(trio.slice(1, 10), muneca(78, 176, 150, "rojo"));
    assert.deepEqual(trio.slice(10, 19), muneca(178, 176, 100, "azul"));
    assert.deepEqual(trio.slice(19, 28), muneca(250, 176, 66, "amarillo"));

    const b = mancha([0, 0], 10);
    assert.equal(b.length, 36);
    puntosCerca(b.slice(0, 3), [[11.5, 0], [0.92 * 11.5 * Math.cos(Math.PI / 12), 0.92 * 7.8 * Math.sin(Math.PI / 12)],
        [0.98 * 11.2 * Math.cos(1.5 * Math.PI / 12), 0.98 * 7.6 * Math.sin(1.5 * Math.PI / 12)]], "blot");
    const blot = borron.elementos.find((e) => e.tipo === "plano" && e.opacidad === 0.92);
    assert.deepEqual([blot.color, blot.p], ["tinta", mancha([52, 198], 28)]);
    const gotas = borron.elementos.filter((e) => e.circulo).map((e) => [e.circulo.c, e.circulo.r, e.color]);
    assert.deepEqual(gotas, [[[104, 184], 4.5, "tinta"], [[116, 198], 3, "tinta"], [[98, 214], 2.2, "tinta"]]);
});

test("the welcome picture's elements in their order", () => {
    const forma = (e) =>
        e.tipo === "trazo"
            ? [e.tinta, e.g, e.pasadas, e.cerrado]
            : e.tipo === "plano"
              ? ["plano", e.color, e.encima]
              : e.tipo === "sombra"
                ? ["sombra", e.angulo]
                : ["nota", e.texto.es ?? e.texto];
    const hasta16 = bienvenida.elementos.slice(0, 16).map(forma);
    assert.deepEqual(hasta16, [
        ["plano", "papel", false],
        ["lapiz", 0.9, 1, false],
        ["lapiz", 0.9, 1, false],
        ["lapiz", 0.6, 1, true],
        ["lapiz", 0.6, 1, true],
        ["plano", "rojo", false],
        ["tinta", 2.4, 1, false],
        ["tinta", 2.4, 1, false],
        ["tinta", 2.4, 1, false],
        ["tinta", 1.6, 2, false],
        ["tinta", 1, 1, false],
        ["tinta", 1, 1, false],
        ["tinta", 0.7, 1, false],
        ["sombra", 70],
        ["sombra", 112],
        ["plano", "azul", false],
    ]);
    const resto = bienvenida.elementos.slice(34).map(forma);
    assert.deepEqual(resto.slice(0, 3), [["plano", "amarillo", true], ["nota", "145"], ["rojo", 1.5, 1, false]]);
    assert.deepEqual(resto.slice(-2), [["nota", "léelo una vez;\ncítalo siempre"], ["lapiz", 0.8, 1, false]]);
    assert.equal(bienvenida.elementos.length, 34 + 3 + 23 + 2);
    // The right page's outer edge is broken where the hand lies, between y 212 and 254.
    const [, arriba, abajo] = bienvenida.elementos.slice(6, 9);
    assert.deepEqual([arriba.p.at(-1)[1], abajo.p[0][1]], [212, 254]);
    assert.deepEqual(bienvenida.elementos.at(-1).p, [[214, 80], [238, 92], [252, 108]]);
});

test("stated elements, colours and thicknesses of the other drawings", () => {
    const trazos = (d, tinta) => d.elementos.filter((e) => e.tipo === "trazo" && e.tinta === tinta).map((e) => e.g);
    const planos = (d) => d.elementos.filter((e) => e.tipo === "plano").map((e) => [e.color, e.encima, e.aguada, e.opacidad]);
    const sombras = (d) => d.elementos.filter((e) => e.tipo === "sombra").map((e) => [e.angulo, e.paso, e.cobertura, e.g]);
    assert.deepEqual(sombras(bienvenida).slice(0, 2), [[70, 5, 0.55, 0.7], [112, 5, 0.45, 0.6]]);
    assert.deepEqual(planos(bienvenida).slice(0, 3), [["papel", false, false, 1], ["rojo", false, false, 1], ["azul", false, false, 1]]);
    assert.deepEqual(bienvenida.elementos[0].p, [[20, 28], [546, 12], [554, 404], [12, 412]]);
    assert.deepEqual(sombras(lupa), [[45, 3.5, 0.7, 0.6]]);
    assert.deepEqual(planos(lupa), [["azul", false, false, 0.12], ["rojo", true, true, 0.8]]);
    assert.deepEqual(sombras(borron), [[20, 5, 0.5, 0.7]]);
    assert.deepEqual(planos(balanza), [["rojo", false, false, 1], ["tinta", false, false, 1], ["azul", true, true, 0.7], ["amarillo", true, true, 0.8]]);
    assert.deepEqual(trazos(balanza, "lapiz")[0], 0.6);
    assert.deepEqual(balanza.elementos.find((e) => e.g === 2.6 && e.pasadas === 2).tinta, "tinta");
    assert.deepEqual(planos(margen), [["amarillo", true, true, 0.85]]);
    assert.deepEqual(trazos(margen, "lapiz"), [0.6, 1.1]);
    assert.deepEqual(trazos(borron, "lapiz"), [0.6, 0.6, 0.6, 0.5]);
    assert.deepEqual(planos(borron).slice(-1), [["rojo", true, true, 0.8]]);
    assert.deepEqual(borron.elementos.find((e) => e.temblor === 1.2).g, 0.8);
});

test("one golden text per drawing", () => {
    const dir = new URL("./dorados/", import.meta.url);
    for (const [nombre, d] of Object.entries(DIBUJOS)) {
        const svg = aSvg(d, { lengua: "es", espera: 0.3, sufijo: "SFX" });
        const fichero = new URL(`${nombre}.svg`, dir);
        if (process.env.DORADOS_ESCRIBIR) {
            fs.mkdirSync(dir, { recursive: true });
            fs.writeFileSync(fichero, svg);
        }
        mismaEstructura(svg, fs.readFileSync(fichero, "utf8"), nombre);
    }
});
