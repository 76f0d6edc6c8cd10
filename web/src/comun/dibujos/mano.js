// The manicule: a hand with its index finger stretched out, drawn on a grid 240 wide pointing left.
import { plano, sombra, tinta } from "../boceto.js";

// The twenty ink strokes of the hand: points, thickness and other overrides.
export const TRAZOS_MANO = [
    [[[246, 20], [214, 22], [190, 26], [178, 28]], 2.6],
    [[[246, 104], [216, 102], [192, 98], [180, 96]], 2.6],
    [[[244, 44], [214, 44], [192, 46]], 1.1],
    [[[181, 18], [171, 26], [180, 35], [170, 44], [179, 53], [169, 62], [178, 71], [168, 80], [177, 89], [168, 97], [178, 106]], 2],
    [[[186, 22], [185, 60], [187, 100]], 1.4, { pasadas: 2 }],
    [[[166, 32], [148, 26], [128, 27], [110, 33]], 2.8],
    [[[110, 33], [80, 33], [44, 34], [20, 35]], 2.8],
    [[[20, 35], [9, 39], [5, 46], [10, 53], [21, 55]], 3],
    [[[21, 55], [52, 55], [84, 55], [104, 56]], 2.5],
    [[[14, 36], [4, 43], [4, 50], [12, 55]], 1, { temblor: 1.1 }],
    [[[30, 37], [18, 38], [13, 43], [17, 47], [29, 47]], 1.2],
    [[[60, 38], [58, 46], [60, 52]], 1.2],
    [[[54, 40], [53, 48]], 0.8],
    [[[88, 38], [87, 49]], 0.9],
    [[[118, 58], [100, 59], [88, 62], [83, 68], [89, 74], [106, 74], [122, 72]], 2.4],
    [[[93, 63], [87, 66], [87, 70]], 1],
    [[[122, 75], [104, 78], [96, 85], [102, 92], [128, 91]], 2.3],
    [[[130, 92], [112, 95], [106, 102], [112, 108], [138, 107]], 2.3],
    [[[140, 108], [126, 110], [124, 116], [132, 120], [152, 117]], 2.1],
    [[[152, 117], [166, 108], [176, 98]], 2.5],
];

const PUNO = [[190, 48], [244, 46], [244, 100], [192, 96]];
const DEDOS = [[106, 96], [140, 100], [150, 116], [124, 118]];
const MANGA = [[172, 22], [186, 20], [188, 104], [174, 104]];

// The hand's elements at (x, y), scaled by s, mirrored to point right, with or without its shading.
export function manoEn(x, y, s = 1, espejo = false, sombreado = true) {
    const punto = ([a, b]) => [(espejo ? 240 - a : a) * s + x, b * s + y];
    const grueso = Math.max(0.7, s);
    const fuera = TRAZOS_MANO.map(([p, g, o]) => tinta(p.map(punto), { g: g * grueso, ...o }));
    if (sombreado) {
        fuera.push(sombra(PUNO.map(punto), 58, 6 * s, { cobertura: 0.58, g: 0.8 * grueso }));
        fuera.push(sombra(DEDOS.map(punto), -28, 5 * s, { cobertura: 0.5, g: 0.7 * grueso }));
    }
    fuera.push(plano(MANGA.map(punto), "rojo", { aguada: true, encima: true, opacidad: 0.85 }));
    return fuera;
}
