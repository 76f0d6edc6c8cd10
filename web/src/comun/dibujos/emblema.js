// The header emblem: the manicule pointing right with its red cuff.
import { manoEn } from "./mano.js";

export const emblema = {
    id: "qorv-emblema",
    ancho: 250,
    alto: 130,
    caja: [-2, 14, 252, 112],
    duracion: 1.2,
    titulo: "Vasmir",
    descripcion: { es: "Una manícula que señala a la derecha.", en: "A manicule pointing right." },
    elementos: manoEn(0, 0, 1, true, false),
};

export default emblema;
