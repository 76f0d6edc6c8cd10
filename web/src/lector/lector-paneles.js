// The reader's one table of hosted panels and dialogs, each loaded on first use. An entry:
//   lugar: "lado" (the side panel, one open at a time), "dialogo" (open beside any side panel) or
//          "cuerpo" (takes the whole body, for audio and video documents);
//   Componente: the lazily loaded component;
//   enfocarTrasEntrar: a side panel whose field takes the focus once its slide has ended, not as it shows
//          (the keys typed meanwhile are held for it);
//   propiedades(h): its properties, built from the reader's host record `h`:
//     id, resumen, unidad (current unit or null), titulo, ruta, consulta (highlight query),
//     anotaciones (the annotation object), panel (name of the open side panel or null),
//     cerrar() (closes this entry), abrir(nombre) (opens another entry), ir(ord, {fragmento, region}),
//     citarPasaje(fragmento), terminarRevectorizar(entrada, destino).
// The bar's buttons, keys and menu entries of a panel appear only once its entry is here: "buscar" (the
// search toggle and "/"), "preguntar" (the ask toggle), "ficha", "indice", "figuras", "anotaciones" (the
// sheet toggle and "f", "i"), "citar" (the citation dialog), "revectorizar" (its menu entry), "medio" (the
// body of audio and video documents).
import { cargable } from "../comun/cargable.js";

const PanelDocumento = cargable(() => import("../ficha/PanelDocumento.jsx"));

// One entry of the document sheet: the tab is the open panel's name.
const pestanaDeFicha = {
    lugar: "lado",
    Componente: PanelDocumento,
    propiedades: (h) => ({
        id: h.id,
        resumen: h.resumen,
        pestana: h.panel,
        alPestana: (k) => h.abrir(k),
        alCerrar: h.cerrar,
        anotaciones: h.anotaciones,
        alIr: (ord, region) => h.ir(ord, region ? { region } : {}),
        alRevectorizar: PANELES.revectorizar ? () => h.abrir("revectorizar") : null,
    }),
};

export const PANELES = {
    citar: {
        lugar: "dialogo",
        Componente: cargable(() => import("./DialogoCitar.jsx")),
        propiedades: (h) => ({ id: h.id, resumen: h.resumen, unidad: h.unidad, alCerrar: h.cerrar }),
    },
    buscar: {
        lugar: "lado",
        Componente: cargable(() => import("../buscar/PanelBuscar.jsx")),
        propiedades: (h) => ({ documento: h.id, titulo: h.titulo, alCerrar: h.cerrar }),
    },
    preguntar: {
        lugar: "lado",
        Componente: cargable(() => import("../preguntar/PanelPreguntar.jsx")),
        enfocarTrasEntrar: true,
        propiedades: (h) => ({
            id: h.id,
            resumen: h.resumen,
            alCerrar: h.cerrar,
            alIr: (ord, fragmento) => h.ir(ord, { fragmento }),
        }),
    },
    medio: {
        lugar: "cuerpo",
        Componente: cargable(() => import("../medio/Medio.jsx")),
        propiedades: (h) => ({
            id: h.id,
            resumen: h.resumen,
            tInicial: h.ruta.t,
            destacado: h.ruta.f,
            consulta: h.consulta,
            alCitar: h.citarPasaje,
        }),
    },
    revectorizar: {
        lugar: "dialogo",
        Componente: cargable(() => import("./DialogoRevectorizar.jsx")),
        propiedades: (h) => ({ id: h.id, resumen: h.resumen, alCerrar: h.cerrar, alTerminar: h.terminarRevectorizar }),
    },
    ficha: pestanaDeFicha,
    indice: pestanaDeFicha,
    figuras: pestanaDeFicha,
    anotaciones: pestanaDeFicha,
};

// Loads the code of every side panel and dialog of a page-like document's reader ahead of its first use, so that
// each shows at once when first asked for. A failure here leaves the entry to load on first use.
export function precargarPaneles() {
    const componentes = new Set(Object.values(PANELES).filter((p) => p.lugar !== "cuerpo").map((p) => p.Componente));
    for (const c of componentes) c.precargar?.().catch(() => {});
}
