// The picture of the ask panel: a two-pan balance weighing a rolled paper against an open book.
import { circulo, disco, lapiz, nota, plano, tinta } from "../boceto.js";

export const balanza = {
    id: "qorv-balanza",
    ancho: 300,
    alto: 240,
    duracion: 2.6,
    titulo: { es: "Una balanza de dos platos", en: "A two-pan balance" },
    descripcion: {
        es: "Una balanza: en el plato izquierdo, un papel enrollado; en el derecho, un libro abierto. En el centro, un triángulo rojo. Una nota a mano dice: «pesa cada afirmación».",
        en: "A balance: on the left pan, a rolled paper; on the right, an open book. In the middle, a red triangle. A handwritten note says: “weighs every claim”.",
    },
    elementos: [
        lapiz([[150, 20], [150, 222]], { g: 0.6 }),
        lapiz([[20, 222], [282, 220]]),
        tinta([[112, 220], [150, 198], [190, 220]], { g: 2.4, recto: true }),
        tinta([[100, 222], [202, 221]], { g: 2.6, pasadas: 2 }),
        tinta([[148, 206], [148, 60]]),
        tinta([[153, 206], [153, 60]]),
        plano([[140, 64], [161, 64], [150.5, 40]], "rojo"),
        disco([150.5, 58], 3.5, "tinta"),
        tinta([[46, 66], [256, 50]], { g: 2.6 }),
        tinta([[47, 67], [24, 141]], { g: 0.9 }),
        tinta([[47, 67], [74, 141]], { g: 0.9 }),
        tinta([[255, 51], [229, 129]], { g: 0.9 }),
        tinta([[255, 51], [279, 129]], { g: 0.9 }),
        tinta(circulo([49, 142], 26, 10, 0, 180, 8), { g: 2.2 }),
        tinta(circulo([254, 130], 26, 10, 0, 180, 8), { g: 2.2 }),
        tinta([[23, 142], [75, 142]], { g: 1.2 }),
        tinta([[228, 130], [280, 130]], { g: 1.2 }),
        tinta([[36, 128], [64, 121]], { g: 1.4 }),
        tinta([[37, 139], [66, 132]], { g: 1.4 }),
        tinta(circulo([35, 134], 5, 10), { g: 1.4 }),
        tinta([[44, 131], [60, 127]], { g: 0.7 }),
        tinta([[231, 128], [242, 120], [254, 124]], { g: 1.4 }),
        tinta([[254, 124], [266, 118], [278, 126]], { g: 1.4 }),
        tinta([[237, 124], [248, 121]], { g: 0.7 }),
        tinta([[259, 121], [272, 119]], { g: 0.7 }),
        plano([[232, 132], [276, 132], [270, 141], [238, 141]], "azul", { aguada: true, encima: true, opacidad: 0.7 }),
        plano([[27, 144], [71, 144], [65, 153], [33, 153]], "amarillo", { aguada: true, encima: true, opacidad: 0.8 }),
        nota(168, 168, ["pesa cada\nafirmación", "weighs\nevery claim"], { tam: 18, giro: -4 }),
    ],
};

export default balanza;
