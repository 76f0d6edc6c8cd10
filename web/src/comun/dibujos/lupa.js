// The picture of a search without hits: a magnifying glass over a page with nothing inside the lens.
import { circulo, lapiz, nota, plano, sombra, tinta } from "../boceto.js";

// The six scribbled lines of the page, each stopping just short of the lens rim.
export function lineasLupa() {
    const fuera = [];
    for (let i = 0; i < 6; i++) {
        const y = 70 + 22 * i;
        const n = Math.abs(y - 128);
        const x1 = n < 50 ? 196 - Math.sqrt(2500 - n * n) - 6 : i === 5 ? 170 : 206;
        const w = x1 - 48;
        fuera.push(
            tinta([[48, y], [48 + 0.35 * w, y + (i % 2)], [48 + 0.72 * w, y - 1], [x1, y]], { g: 0.8, temblor: 0.9 }),
        );
    }
    return fuera;
}

const MANGO = [[241, 170], [249, 164], [262, 176], [296, 208], [298, 216], [292, 220], [284, 218], [252, 186], [240, 176]];

export const lupa = {
    id: "qorv-lupa",
    ancho: 340,
    alto: 240,
    duracion: 2.4,
    titulo: { es: "Una lupa sobre una página", en: "A magnifying glass over a page" },
    descripcion: {
        es: "Una página con la esquina doblada y renglones garabateados; encima, una lupa de mango torneado. Dentro del cristal no hay nada escrito. Una nota a mano dice: «ni rastro».",
        en: "A page with a folded corner and scribbled lines; on top, a magnifying glass with a turned handle. There is nothing written inside the lens. A handwritten note says: “not a trace”.",
    },
    elementos: [
        lapiz([[36, 30], [262, 26], [268, 218], [32, 222]], { g: 0.6, cerrado: true }),
        tinta([[36, 30], [232, 26]], { g: 2 }),
        tinta([[232, 26], [264, 56]], { g: 1.4 }),
        tinta([[264, 56], [268, 218]], { g: 1.8 }),
        tinta([[268, 218], [32, 222]], { g: 2 }),
        tinta([[32, 222], [36, 30]], { g: 1.6 }),
        tinta([[232, 26], [236, 52], [264, 56]], { g: 1.2 }),
        sombra([[232, 26], [236, 52], [264, 56]], 45, 3.5, { cobertura: 0.7, g: 0.6 }),
        ...lineasLupa(),
        plano(circulo([196, 128], 47, 16), "azul", { opacidad: 0.12 }),
        tinta(circulo([196, 128], 50, 16, -20, 345), { g: 2.6, pasadas: 2 }),
        tinta([[232, 163], [244, 175]], { g: 3 }),
        tinta(MANGO, { g: 2.2, cerrado: true }),
        tinta([[255, 182], [262, 175]], { g: 1 }),
        tinta([[281, 207], [288, 200]], { g: 1 }),
        plano(MANGO, "rojo", { aguada: true, encima: true, opacidad: 0.8 }),
        tinta([[172, 106], [177, 99], [186, 95]], { g: 1.2 }),
        nota(258, 92, ["ni rastro", "not a trace"], { tam: 21, giro: -6 }),
        lapiz([[264, 100], [254, 110], [242, 113]], { g: 0.8, recto: false }),
    ],
};

export default lupa;
