// The page icon: a pointing hand in ink with a blue cuff, reaching over a red disc towards a small yellow
// square, on paper; an SVG of the sketch engine that carries its own palette.
import { aSvg, disco, plano } from "../boceto.js";
import { manoEn } from "./mano.js";

export const PALETA = {
    "--d-papel": "#F5F0E8",
    "--d-tinta": "#2C1810",
    "--d-lapiz": "#9A8E80",
    "--d-rojo": "#C1453B",
    "--d-azul": "#2B4C7E",
    "--d-amarillo": "#E8A838",
    "--d-oro": "#D6A03A",
    "--d-negro": "#1A120D",
};

// The hand pointing right, its cuff washed blue in place of red.
function mano() {
    const partes = manoEn(30, 176, 1.55, true, false);
    const puno = partes.pop();
    return [...partes, { ...puno, color: "azul", opacidad: 0.9 }];
}

export const icono = {
    id: "qorv-icono",
    ancho: 512,
    alto: 512,
    duracion: 1.6,
    titulo: "Vasmir",
    descripcion: {
        es: "Una mano que señala, sobre un disco rojo, hacia un cuadrado amarillo.",
        en: "A pointing hand reaching over a red disc towards a yellow square.",
    },
    elementos: [
        plano([[0, 0], [512, 0], [512, 512], [0, 512]], "papel"),
        disco([236, 262], 150, "rojo", { opacidad: 0.9 }),
        plano([[416, 224], [456, 222], [458, 262], [418, 264]], "amarillo", { aguada: true, opacidad: 1 }),
        ...mano(),
    ],
};

// The icon's SVG text with the palette as custom properties on its root element.
export function iconoSvg() {
    const estilo = Object.entries(PALETA)
        .map(([k, v]) => `${k}:${v}`)
        .join(";");
    return aSvg(icono, { lengua: "es" }).replace("<svg ", `<svg style="${estilo}" `) + "\n";
}
