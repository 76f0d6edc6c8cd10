// The picture of the re-vectorisation dialog: three nesting dolls labelled with vector sizes.
import { circulo, disco, lapiz, nota, plano, tinta } from "../boceto.js";

// A doll standing at (x, y), h high, washed in the colour.
export function muneca(x, y, h, color) {
    const k = h / 120;
    const t = (lista) => lista.map(([a, b]) => [x + a * k, y - b * k]);
    const fino = Math.max(0.7, k);
    return [
        plano(t([[-38, 4], [-44, 30], [-36, 62], [-24, 76], [24, 76], [36, 62], [44, 30], [38, 4]]), color, {
            aguada: true,
            opacidad: 0.85,
        }),
        tinta(t([[-24, 78], [-38, 62], [-45, 32], [-40, 6], [-30, 0], [30, 0], [40, 6], [45, 32], [38, 62], [24, 78]]), {
            g: 2.2 * Math.max(0.75, k),
        }),
        tinta(circulo([x, y - 96 * k], 22 * k, 12), { g: 2 * Math.max(0.75, k) }),
        tinta(circulo([x, y - 94 * k], 12 * k, 10, 0, 360, 13 * k), { g: fino }),
        disco([x - 4.5 * k, y - 97 * k], 1.7 * k, "tinta"),
        disco([x + 4.5 * k, y - 97 * k], 1.7 * k, "tinta"),
        plano(t([[-3, 89], [3, 89], [0, 87]]), "rojo"),
        tinta(t([[-20, 66], [-24, 36], [-18, 10], [18, 10], [24, 36], [20, 66]]), { g: fino }),
        tinta(circulo([x, y - 40 * k], 8 * k, 8), { g: fino }),
    ];
}

export const matrioskas = {
    id: "qorv-matrioskas",
    ancho: 300,
    alto: 220,
    duracion: 2.6,
    titulo: { es: "Tres matrioskas: 768, 256 y 128", en: "Three matryoshka dolls: 768, 256 and 128" },
    descripcion: {
        es: "Tres muñecas rusas de tamaño decreciente, una roja, una azul y una amarilla, con las cifras 768, 256 y 128 escritas a mano debajo.",
        en: "Three Russian dolls of decreasing size, one red, one blue and one yellow, with the numbers 768, 256 and 128 handwritten below.",
    },
    elementos: [
        lapiz([[8, 178], [292, 176]]),
        ...muneca(78, 176, 150, "rojo"),
        ...muneca(178, 176, 100, "azul"),
        ...muneca(250, 176, 66, "amarillo"),
        nota(78, 206, "768", { tam: 18, tinta: "rojo", ancla: "middle" }),
        nota(178, 206, "256", { tam: 18, ancla: "middle" }),
        nota(250, 206, "128", { tam: 18, ancla: "middle" }),
    ],
};

export default matrioskas;
