// The picture of an empty margin: the edge of a ruled page, an empty pencil bracket and a pencil lying down.
import { lapiz, nota, plano, tinta } from "../boceto.js";

// The seven lines of text of the page.
function lineas() {
    const fuera = [];
    for (let i = 0; i < 7; i++) {
        const y = 30 + 22 * i;
        fuera.push(tinta([[10, y], [60, y + (i % 2)], [110, y - 1], [i === 3 ? 96 : 140, y]], { g: 0.8, temblor: 0.9 }));
    }
    return fuera;
}

export const margen = {
    id: "qorv-margen",
    ancho: 300,
    alto: 200,
    duracion: 2,
    titulo: { es: "Un margen en blanco", en: "An empty margin" },
    descripcion: {
        es: "El borde de una página con renglones; en el margen, un corchete vacío a lápiz y un lápiz tumbado. Una nota a mano dice: «el margen espera».",
        en: "The edge of a page with lines of text; in the margin, an empty pencil bracket and a pencil lying down. A handwritten note says: “the margin is waiting”.",
    },
    elementos: [
        lapiz([[150, 10], [152, 192]], { g: 0.6 }),
        ...lineas(),
        lapiz([[184, 48], [176, 52], [174, 84], [176, 116], [184, 120]], { g: 1.1, recto: false }),
        tinta([[180, 170], [268, 140]], { g: 1.8 }),
        tinta([[184, 180], [274, 150]], { g: 1.8 }),
        tinta([[268, 140], [273, 144], [274, 150]], { g: 1.6 }),
        tinta([[180, 170], [167, 180], [184, 180]], { g: 1.6, recto: true }),
        tinta([[170, 178], [165, 182]], { g: 2.4 }),
        tinta([[258, 143], [263, 153]], { g: 1 }),
        plano([[182, 172], [268, 142], [272, 149], [184, 178]], "amarillo", { aguada: true, encima: true, opacidad: 0.85 }),
        nota(196, 92, ["el margen\nespera", "the margin\nis waiting"], { tam: 19, giro: -5 }),
    ],
};

export default margen;
