// The welcome picture of the empty library: an open book with a manicule in the margin.
import { circulo, lapiz, nota, plano, rojo, sombra, tinta } from "../boceto.js";
import { manoEn } from "./mano.js";

// A scribbled line of text from x0 to x1 near y; k varies its shape.
export function renglon(x0, x1, y, k) {
    const w = x1 - x0;
    return tinta(
        [
            [x0, k % 2 === 1 ? y + 0.5 : y - 0.5],
            [x0 + 0.33 * w, y + (k % 3) * 0.6 - 0.4],
            [x0 + 0.7 * w, y - (k % 2) * 0.8],
            [x1, y + 0.4],
        ],
        { g: 0.85, temblor: 0.9 },
    );
}

// The nine lines of each page: the left page's, then the right page's.
function renglones() {
    const izquierda = [];
    const derecha = [];
    for (let e = 0; e < 9; e++) {
        const y = 140 + 23 * e;
        izquierda.push(renglon(e < 2 ? 120 : 90, e === 4 || e === 8 ? 196 : 254, y, e));
        derecha.push(renglon(306, e === 3 ? 400 : e === 8 ? 372 : 446, y - 2, e + 3));
    }
    return [...izquierda, ...derecha];
}

const borde = (y) => [[58, 350 + y], [170, 343 + y], [280, 356 + y], [395, 343 + y], [506, 346 + y]];

export const bienvenida = {
    id: "qorv-bienvenida",
    ancho: 560,
    alto: 420,
    duracion: 3.4,
    desregistro: [1.1, -0.8],
    titulo: { es: "Un libro abierto con una manícula en el margen", en: "An open book with a manicule in the margin" },
    descripcion: {
        es: "Un libro abierto dibujado a pluma sobre un trozo de papel. La página izquierda empieza con una inicial azul; en el margen de la derecha, una mano con el índice extendido señala un renglón subrayado en amarillo. Abajo, el número de página, 145, está rodeado con un círculo rojo, y del lomo cuelga una cinta roja. Una nota a mano dice: «léelo una vez; cítalo siempre».",
        en: "An open book drawn in pen on a piece of paper. The left page starts with a blue initial; in the margin of the right page, a hand with its index finger stretched out points at a line underlined in yellow. At the bottom, the page number, 145, is circled in red, and a red ribbon hangs from the spine. A handwritten note says: “read it once; cite it forever”.",
    },
    elementos: [
        plano([[20, 28], [546, 12], [554, 404], [12, 412]], "papel"),
        lapiz([[14, 374], [550, 366]]),
        lapiz([[280, 96], [281, 362]]),
        lapiz([[60, 110], [280, 120], [280, 350], [52, 344]], { g: 0.6, cerrado: true }),
        lapiz([[280, 120], [500, 104], [508, 340], [280, 350]], { g: 0.6, cerrado: true }),
        plano([[274, 352], [287, 352], [289, 398], [281, 389], [272, 399]], "rojo"),
        tinta([[280, 120], [170, 104], [60, 110], [52, 344], [170, 336], [280, 350]], { g: 2.4 }),
        tinta([[280, 120], [390, 102], [500, 104], [503, 212]], { g: 2.4 }),
        tinta([[505, 254], [508, 340], [390, 336], [280, 350]], { g: 2.4 }),
        tinta([[280, 120], [281, 236], [280, 350]], { g: 1.6, pasadas: 2 }),
        tinta(borde(4), { g: 1 }),
        tinta(borde(8), { g: 1 }),
        tinta(borde(12), { g: 0.7 }),
        sombra([[262, 124], [280, 120], [280, 350], [262, 346]], 70, 5, { cobertura: 0.55, g: 0.7 }),
        sombra([[280, 120], [298, 119], [298, 348], [280, 350]], 112, 5, { cobertura: 0.45, g: 0.6 }),
        plano([[88, 125], [114, 124], [115, 166], [89, 167]], "azul"),
        ...renglones(),
        plano([[302, 223], [450, 221], [451, 236], [303, 238]], "amarillo", { aguada: true, encima: true, opacidad: 0.75 }),
        nota(394, 346, "145", { tam: 15, tinta: "tinta", ancla: "middle" }),
        rojo(circulo([393, 341], 19, 14, -100, 255, 15), { g: 1.5 }),
        ...manoEn(452, 197, 0.66),
        nota(66, 56, ["léelo una vez;\ncítalo siempre", "read it once;\ncite it forever"], { tam: 23, giro: -3 }),
        lapiz([[214, 80], [238, 92], [252, 108]], { g: 0.8, recto: false }),
    ],
};

export default bienvenida;
