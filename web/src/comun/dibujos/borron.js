// The picture of the reader's error screen: a quill lying on a ruled page, its ink run into a blot.
import { disco, lapiz, nota, plano, sombra, tinta } from "../boceto.js";

const FACTORES = [1, 0.92, 1.1, 0.86, 0.95, 1.32, 1.05, 0.9, 1, 0.84, 0.98, 1.08, 0.9, 1.25, 1.02, 0.88, 0.96, 1.12, 0.94, 0.9, 1.04, 0.86, 1, 0.95];

// The 36 points of an irregular blot around (cx, cy) of radius r.
export function mancha([cx, cy], r) {
    const fuera = [];
    FACTORES.forEach((f, a) => {
        const th = (a / 24) * 2 * Math.PI;
        fuera.push([cx + Math.cos(th) * r * f * 1.15, cy + Math.sin(th) * r * f * 0.78]);
        if (a % 2 === 1) {
            const t2 = ((a + 0.5) / 24) * 2 * Math.PI;
            fuera.push([cx + Math.cos(t2) * r * (f + 0.06) * 1.12, cy + Math.sin(t2) * r * (f + 0.06) * 0.76]);
        }
    });
    return fuera;
}

export const borron = {
    id: "qorv-borron",
    ancho: 340,
    alto: 240,
    duracion: 2.4,
    titulo: { es: "Un borrón de tinta", en: "An ink blot" },
    descripcion: {
        es: "Una pluma de ave caída sobre una página con renglones a lápiz; de su punta se ha extendido un borrón de tinta con tres gotas. Una nota a mano dice: «se ha corrido la tinta».",
        en: "A quill pen lying on a page ruled in pencil; an ink blot with three drops has spread from its nib. A handwritten note says: “the ink ran”.",
    },
    elementos: [
        lapiz([[18, 148], [322, 147]], { g: 0.6 }),
        lapiz([[18, 176], [322, 175]], { g: 0.6 }),
        lapiz([[18, 205], [322, 204]], { g: 0.6 }),
        lapiz([[41, 16], [42, 232]], { g: 0.5 }),
        plano(mancha([52, 198], 28), "tinta", { opacidad: 0.92 }),
        disco([104, 184], 4.5, "tinta"),
        disco([116, 198], 3, "tinta"),
        disco([98, 214], 2.2, "tinta"),
        tinta([[70, 186], [292, 26]], { g: 2 }),
        tinta([[74, 182], [64, 193], [59, 199]], { g: 2.6 }),
        tinta([[67, 189], [62, 195]], { g: 1 }),
        tinta([[126, 128], [170, 92], [232, 50], [292, 26]], { g: 2.2 }),
        tinta([[142, 150], [196, 114], [250, 72], [292, 26]], { g: 1.6 }),
        tinta([[150, 132], [140, 124]], { g: 0.9 }),
        tinta([[180, 110], [168, 102]], { g: 0.9 }),
        tinta([[210, 89], [198, 80]], { g: 0.9 }),
        tinta([[176, 124], [184, 134]], { g: 0.9 }),
        tinta([[220, 92], [228, 102]], { g: 0.9 }),
        tinta([[292, 26], [301, 18], [297, 11], [290, 15]], { g: 0.8, temblor: 1.2 }),
        sombra([[150, 116], [216, 70], [232, 80], [168, 126]], 20, 5, { cobertura: 0.5, g: 0.7 }),
        plano([[57, 192], [70, 181], [77, 188], [64, 201]], "rojo", { aguada: true, encima: true, opacidad: 0.8 }),
        nota(176, 168, ["se ha corrido\nla tinta", "the ink\nran"], { tam: 20, giro: -4 }),
    ],
};

export default borron;
