// Unit text: blocks and spans, the highlight expression, fragment location, pieces and offset conversion.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    aUtf16,
    bloquesDeTexto,
    citaDeBloque,
    localizarFragmento,
    marcasDeTerminos,
    partirEnTrozos,
    pasajesDeBloques,
    trozosDeBloques,
    ultimosPasajesDeBloques,
} from "../src/lector/texto.js";
import { aPuntosDeCodigo } from "../src/comun/unidades.js";
import { expresionDeResaltado } from "../src/comun/resaltado.js";

// The blocks of a text as readable rows: type (with level) and the spans' visible texts, "*" for
// emphasis and "**" for strong around them.
function leer(texto) {
    return bloquesDeTexto(texto).map((b) => {
        const tramos = b.tramos.map((s) => {
            const v = texto.slice(s.desde, s.hasta);
            return s.strong ? `**${v}**` : s.em ? `*${v}*` : v;
        });
        return [b.tipo + (b.nivel ?? ""), ...tramos];
    });
}

test("blocks, heading levels, quotations and inline spans", () => {
    const filas = [
        ["# Title\n\nBody", [["h1", "Title"], ["p", "Body"]]],
        ["### Palabra", [["h3", "Palabra"]]],
        ["####### Palabra", [["p", "####### Palabra"]]],
        ["###### Seis", [["h6", "Seis"]]],
        ["#word", [["p", "#word"]]],
        ["#\tTab", [["h1", "Tab"]]],
        ["> una\n> dos", [["cita", "una\n", "dos"]]],
        [">\nsola", [["cita", "sola"]]],
        [">sin blanco", [["p", ">sin blanco"]]],
        ["una *palabra* suelta", [["p", "una ", "*palabra*", " suelta"]]],
        ["2*3*4 y a*b*c", [["p", "2*3*4 y a*b*c"]]],
        ["es **fuerte** y ** con blancos ** sí", [["p", "es ", "**fuerte**", " y ", "** con blancos **", " sí"]]],
        ["*a\nb*", [["p", "*a\nb*"]]],
        ["línea\nsiguiente", [["p", "línea\nsiguiente"]]],
        ["uno\n\ndos\n \t\n\ntres", [["p", "uno"], ["p", "dos"], ["p", "tres"]]],
        ["  \n\n  \n", []],
        ["", []],
        ["> **dicho**\n> y *visto*", [["cita", "**dicho**", "\n", "y ", "*visto*"]]],
    ];
    for (const [texto, esperado] of filas) assert.deepEqual(leer(texto), esperado, JSON.stringify(texto));
});

test("a block's range covers the trimmed piece, markers included", () => {
    const texto = "  ## Dos  \n\n> cita";
    const [h, c] = bloquesDeTexto(texto);
    assert.deepEqual([h.desde, h.hasta, texto.slice(h.desde, h.hasta)], [2, 8, "## Dos"]);
    assert.deepEqual([c.desde, c.hasta, texto.slice(c.desde, c.hasta)], [12, 18, "> cita"]);
});

test("the highlight expression matches at word starts, across accents and case", () => {
    // [query, text, the matched texts]
    const filas = [
        ["acción", "accion ACCIÓN Acción reacción", ["accion", "ACCIÓN", "Acción"]],
        ["cas", "casa tocas", ["cas"]],
        ["«en un lugar» de", "En  un\nlugar de la Mancha, dedo", ["En  un\nlugar", "de", "de"]],
        ["y", "y ya", []],
        ["“a b” x", "a b", ["a b"]],
        ["niño", "NINO niño Niño", ["NINO", "niño", "Niño"]],
        ["«a.b»", "axb a.b", ["a.b"]],
        ["1.5", "1 5 1.5", []],
        ["«(a+b)»", "ab (a+b)", ["(a+b)"]],
        ["\" \" casa", "una casa", ["casa"]],
    ];
    for (const [consulta, texto, esperado] of filas) {
        const re = expresionDeResaltado(consulta);
        const marcas = marcasDeTerminos(texto, re);
        assert.deepEqual(
            marcas.map((m) => texto.slice(m.desde, m.hasta)),
            esperado,
            consulta,
        );
        for (const m of marcas) assert.equal(m.clase, "termino");
    }
    assert.equal(expresionDeResaltado("y , ."), null);
    assert.equal(expresionDeResaltado(""), null);
    assert.deepEqual(marcasDeTerminos("texto", null), []);
    const re = expresionDeResaltado("palabra");
    assert.deepEqual([re.global, re.ignoreCase, re.unicode], [true, true, true]);
});

test("longer terms are tried first", () => {
    const texto = "casamiento";
    const marcas = marcasDeTerminos(texto, expresionDeResaltado("cas casamiento"));
    assert.deepEqual(marcas.map((m) => texto.slice(m.desde, m.hasta)), ["casamiento"]);
});

test("a fragment's text is found by its probe or its first eight words", () => {
    const texto = "Prólogo. En un lugar  de la\nMancha, de cuyo nombre no quiero acordarme.";
    const filas = [
        ["En un lugar  de la\nMancha", [9, 9 + "En un lugar  de la\nMancha".length]],
        ["En un lugar de la Mancha, de cuyo", [9, 9 + "En un lugar de la Mancha, de cuyo".length]],
        ["  quiero   acordarme.  ", [texto.indexOf("quiero"), texto.length]],
        ["en un lugar", null],
        ["   ", null],
        ["", null],
    ];
    for (const [fragmento, esperado] of filas) assert.deepEqual(localizarFragmento(texto, fragmento), esperado, fragmento);
});

test("pieces between the marks' boundaries", () => {
    const a = { desde: 2, hasta: 6, clase: "termino" };
    const b = { desde: 4, hasta: 12, clase: "subrayado" };
    const fuera = { desde: 20, hasta: 30, clase: "termino" };
    const vista = (l) => l.map((p) => [p.desde, p.hasta, p.marcas.map((m) => m.clase).join("+")]);
    assert.deepEqual(vista(partirEnTrozos(0, 10, [a, b, fuera])), [
        [0, 2, ""],
        [2, 4, "termino"],
        [4, 6, "termino+subrayado"],
        [6, 10, "subrayado"],
    ]);
    assert.deepEqual(vista(partirEnTrozos(5, 8, [b, a])), [
        [5, 6, "subrayado+termino"],
        [6, 8, "subrayado"],
    ]);
    assert.deepEqual(vista(partirEnTrozos(3, 3, [a])), []);
    assert.deepEqual(vista(partirEnTrozos(0, 4, [])), [[0, 4, ""]]);
});

test("the reader's pieces of every span at once are those of each span alone", () => {
    // Blocks [0,14] "uno *dos* tres", [16,30] and [32,46], each of spans [d,d+4) [d+5,d+8) [d+9,d+14).
    const bloques = bloquesDeTexto("uno *dos* tres\n\n".repeat(3));
    const marcas = [
        { desde: 2, hasta: 20, clase: "subrayado", id: "largo" },
        { desde: 6, hasta: 7, clase: "termino" },
        { desde: 0, hasta: 3, clase: "termino" },
        { desde: 6, hasta: 40, clase: "subrayado", id: "otro" },
        // Without length: they cut a span that holds both their ends and cover nothing.
        { desde: 11, hasta: 10, clase: "subrayado", id: "vuelto" },
        { desde: 34, hasta: 34, clase: "subrayado", id: "vacio" },
        { desde: 27, hasta: 17, clase: "subrayado", id: "entre-tramos" },
        { desde: 41, hasta: 50, clase: "termino" },
        { desde: 100, hasta: 120, clase: "termino" },
    ];
    assert.deepEqual(
        bloques.map((b) => b.tramos.map((s) => [s.desde, s.hasta])),
        [0, 16, 32].map((d) => [
            [d, d + 4],
            [d + 5, d + 8],
            [d + 9, d + 14],
        ]),
    );
    for (const lista of [marcas, [...marcas].reverse(), [], marcas.slice(4)]) {
        const esperado = bloques.map((b) => b.tramos.map((s) => partirEnTrozos(s.desde, s.hasta, lista)));
        assert.deepEqual(trozosDeBloques(bloques, lista), esperado);
    }
    // The first block's [9,14) is cut at 10 and 11 by the turned mark, and the third's [32,36) at 34 by the empty
    // one; neither covers a piece.
    const vista = (l) => l.map((p) => [p.desde, p.hasta, p.marcas.map((m) => m.id ?? m.clase).join("+")]);
    const [primero, , tercero] = trozosDeBloques(bloques, marcas);
    assert.deepEqual(vista(primero[2]), [
        [9, 10, "largo+otro"],
        [10, 11, "largo+otro"],
        [11, 14, "largo+otro"],
    ]);
    assert.deepEqual(vista(tercero[0]), [
        [32, 34, "otro"],
        [34, 36, "otro"],
    ]);
});

// Five blocks and seven passages over them: holding, meeting, empty ("f") and turned ("g").
const BLOQUES = [
    { desde: 0, hasta: 10 },
    { desde: 12, hasta: 20 },
    { desde: 22, hasta: 30 },
    { desde: 32, hasta: 40 },
    { desde: 42, hasta: 50 },
];
const pasaje = (desde, hasta, id) => ({ desde, hasta, fragmento: { id } });
const PASAJES = [
    pasaje(25, 35, "a"),
    pasaje(5, 14, "b"),
    pasaje(0, 45, "c"),
    pasaje(12, 13, "d"),
    pasaje(33, 34, "e"),
    pasaje(42, 42, "f"),
    pasaje(48, 46, "g"),
];

test("the reader's passage of each block: the first holding its start, else the first meeting it", () => {
    const ids = (l) => pasajesDeBloques(BLOQUES, l).map((x) => x?.fragmento.id);
    assert.deepEqual(ids(PASAJES), ["c", "b", "c", "a", "c"]);
    // Without "c": the second block's start in "b" and "d", the first listed wins; the third and fifth blocks
    // only met, by "a" and by the turned "g"; the empty "f" at the fifth's start neither holds nor meets it.
    assert.deepEqual(ids(PASAJES.filter((x) => x.fragmento.id !== "c")), ["b", "b", "a", "a", "g"]);
    assert.deepEqual(ids([]), [undefined, undefined, undefined, undefined, undefined]);
});

test("the last passage of each block: of those meeting it, the one starting last, then ending last", () => {
    const ids = (l) => ultimosPasajesDeBloques(BLOQUES, l).map((x) => x?.fragmento.id);
    // "c" holds every block but starts first; "b" ends inside the second block, "a" reaches into the fourth;
    // the empty "f" meets nothing and the turned "g" meets the fifth.
    assert.deepEqual(ids(PASAJES), ["b", "d", "a", "e", "g"]);
    assert.deepEqual(ids(PASAJES.filter((x) => !["d", "e", "g"].includes(x.fragmento.id))), ["b", "b", "a", "a", "c"]);
    // Of two starting together the one ending later; of two equal the one listed later.
    assert.deepEqual(ids([pasaje(0, 4, "x"), pasaje(0, 8, "y")]), ["y", undefined, undefined, undefined, undefined]);
    assert.deepEqual(ids([pasaje(0, 8, "x"), pasaje(0, 8, "y")]), ["y", undefined, undefined, undefined, undefined]);
    // One starting exactly at a block's end is the next block's, not that block's last.
    assert.deepEqual(ids([pasaje(0, 4, "x"), pasaje(10, 14, "y")]), ["x", "y", undefined, undefined, undefined]);
    assert.deepEqual(ids([]), [undefined, undefined, undefined, undefined, undefined]);
});

test("what a block's hand cites: one passage as it is; several as the block's text from the first anchor to the last end", () => {
    const texto = "Prólogo. Este **cuaderno** reúne. Quien lo lea.\n\n# Otro\n\nSin pasaje.";
    const bloques = bloquesDeTexto(texto);
    const ancla = (chars) => ({ type: "page", physical: 1, printed: "i", chars });
    const frag = (id, desde, hasta, fin) => ({ id, unit: "p1", text: texto.slice(desde, hasta), anchor: ancla([desde, hasta]), anchor_end: fin });
    const fin3 = { type: "page", physical: 2, printed: "ii" };
    const [f1, f2, f3, f4] = [frag("f1", 0, 8), frag("f2", 9, 33), frag("f3", 34, 47, fin3), frag("f4", 49, 55)];
    const pasajes = [f1, f2, f3, f4].map((f) => ({ desde: f.anchor.chars[0], hasta: f.anchor.chars[1], fragmento: f }));
    const primeros = pasajesDeBloques(bloques, pasajes);
    const citas = (l) => {
        const ultimos = ultimosPasajesDeBloques(bloques, l);
        return bloques.map((b, j) => citaDeBloque(texto, b, primeros[j], ultimos[j]));
    };
    // [case, passages, what each of the three blocks' hands cites]
    const filas = [
        [
            "three passages, the last with an end anchor",
            pasajes,
            [
                { id: "f1", unit: "p1", text: "Prólogo. Este cuaderno reúne. Quien lo lea.", anchor: f1.anchor, anchor_end: fin3 },
                f4,
                null,
            ],
        ],
        [
            "two passages, the last without an end anchor",
            pasajes.slice(0, 2),
            [{ id: "f1", unit: "p1", text: "Prólogo. Este cuaderno reúne. Quien lo lea.", anchor: f1.anchor, anchor_end: f2.anchor }, null, null],
        ],
    ];
    for (const [caso, lista, esperado] of filas) {
        const primerosDe = pasajesDeBloques(bloques, lista);
        const ultimos = ultimosPasajesDeBloques(bloques, lista);
        const dadas = bloques.map((b, j) => citaDeBloque(texto, b, primerosDe[j], ultimos[j]));
        assert.deepEqual(dadas, esperado, caso);
    }
    // A block of one passage gives that very fragment, untouched.
    assert.equal(citas(pasajes)[1], f4);
    assert.equal(citas(pasajes.slice(0, 1))[0], f1);
});

test("offsets in code points and UTF-16 around an emoji", () => {
    const texto = "ab😀cdefghijklmnopqrstuvwxyz";
    // [code points, UTF-16 offset]
    const ida = [
        [0, 0],
        [2, 2],
        [3, 4],
        [10, 11],
        [20, 21],
        [1000, texto.length],
    ];
    for (const [n, u] of ida) assert.equal(aUtf16(texto, n), u, `aUtf16 ${n}`);
    // [UTF-16 offset, code points], a cut pair counting as one
    const vuelta = [
        [0, 0],
        [2, 2],
        [3, 3],
        [4, 3],
        [11, 10],
        [1000, 27],
    ];
    for (const [u, n] of vuelta) assert.equal(aPuntosDeCodigo(texto, u), n, `aPuntosDeCodigo ${u}`);
    assert.equal(texto.slice(aUtf16(texto, 10), aUtf16(texto, 20)), "jklmnopqrs");
    assert.equal(aUtf16("", 5), 0);
});
