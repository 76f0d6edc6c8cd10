// The reader's open side panel (one at a time) and its open dialogs, with the ways to open, toggle and close
// them; the entries are those of the table in lector-paneles.js. A side panel chosen from a control (a bar
// toggle, the export menu's button, the text with "/") takes the focus when it shows (an entry marked
// `enfocarTrasEntrar`, once its slide has ended) and gives it back on closing.
import { useCallback, useEffect, useState } from "react";
import { CONSULTA_ESTRECHA, useApp } from "../comun/contexto.jsx";
import { devolverFoco } from "../comun/desplazamiento.js";
import { PANELES } from "./lector-paneles.js";
import { enfocarTrasEntrar } from "../comun/teclas-retenidas.js";

// The side panels the sheet toggle closes: the tabs of the document sheet.
export const PANELES_FICHA = ["indice", "figuras", "anotaciones", "ficha"];

// Gives the focus to the control of a shown side panel that a person chooses it for: the one its content marks
// with `data-enfoque`, else its selected tab, else its first field, else its first button. The panel is in
// sight and its controls at its head: bringing the control into view would only lay the page out at once, in
// the task of the click, ahead of the frame that starts the panel's slide.
function enfocarDentro(aside) {
    const destino =
        aside.querySelector("[data-enfoque]") ??
        aside.querySelector("[role=tab][aria-selected=true]") ??
        aside.querySelector(":is(input:not([type=hidden]), textarea, select):not(:disabled)") ??
        aside.querySelector("button:not(:disabled)");
    destino?.focus({ preventScroll: true });
}

// The side panel shown in the reader's body, once loaded (the stand-in shown while it loads is busy).
const panelMostrado = () => document.querySelector("#contenido > aside.panel:not([aria-busy])");

// The panels and dialogs of the reader of document `id`; `enfocarTexto` takes a focus a closed panel left
// on the page's body. Returns {panel, dialogos, abrir, alternar, alternarFicha, cerrarPanel, cerrarDialogo}.
export function usePanelesLector(id, enfocarTexto) {
    const { leerBusqueda } = useApp();
    // Read when the reader first shows, not followed.
    const busqueda = leerBusqueda();
    // The side panel: `nombre` (null when none is open); `origen`, the control it was chosen from, which takes
    // the focus back when it closes (null: the text takes a focus left on the page's body); `entrar`, a count
    // of the choices from a control, each of which moves the focus into the panel once it shows; `desde`, the
    // control of the last such choice.
    const [lado, setLado] = useState(() => ({
        // A hit chosen elsewhere opens the reader with its search panel, except in the narrow layout, where the
        // panel would cover the passage. Only the library's hits or this document's count: those of another
        // document held from an earlier reading would open an empty panel over this one.
        nombre:
            busqueda.resultado &&
            busqueda.actual >= 0 &&
            (busqueda.ambito === "biblioteca" || busqueda.ambito === id) &&
            PANELES.buscar &&
            !window.matchMedia(CONSULTA_ESTRECHA).matches
                ? "buscar"
                : null,
        origen: null,
        entrar: 0,
        desde: null,
    }));
    // Dialog name -> whether it is open.
    const [dialogos, setDialogos] = useState({});

    // Opens the entry `nombre`: a dialog beside the side panel, else as the side panel. `desde` is the control
    // it was chosen from, when that control stays in sight (a bar toggle, the export menu's button, the text):
    // the panel then takes the focus. Another tab of the panel open, or a choice made from inside the panel,
    // keeps the control the panel came from.
    const abrir = useCallback((nombre, desde = null) => {
        if (!PANELES[nombre]) return;
        if (PANELES[nombre].lugar === "dialogo") {
            setDialogos((d) => ({ ...d, [nombre]: true }));
            return;
        }
        setLado((l) => {
            const mismo = l.nombre && PANELES[l.nombre].Componente === PANELES[nombre].Componente;
            const fuera = desde && desde !== document.body && !desde.closest?.("aside.panel") ? desde : null;
            return {
                nombre,
                origen: fuera ?? (mismo ? l.origen : null),
                entrar: desde ? l.entrar + 1 : l.entrar,
                desde: desde ?? l.desde,
            };
        });
    }, []);

    // A panel chosen from a control takes the focus once it shows: at once when it is already there (another
    // tab), else when its module has loaded, or for an entry marked `enfocarTrasEntrar` when its slide has
    // ended. The focus moved meanwhile (away from the control) stays put.
    const { entrar, origen, desde, nombre } = lado;
    useEffect(() => {
        if (entrar === 0) return undefined;
        const cuerpo = document.getElementById("contenido");
        const libre = () => {
            const foco = document.activeElement;
            return !foco || foco === document.body || foco === origen || foco === desde;
        };
        const entrarSiSeMuestra = () => {
            const aside = panelMostrado();
            if (!aside) return false;
            if (!libre()) return true;
            if (!PANELES[nombre]?.enfocarTrasEntrar) {
                enfocarDentro(aside);
                return true;
            }
            // Its field takes the focus once the panel is in place, the keys typed meanwhile typed into it in
            // order (a focus the person moved meanwhile gets them instead, a panel closed before then the reader).
            enfocarTrasEntrar(aside, libre, () => enfocarDentro(aside));
            return true;
        };
        if (!cuerpo || entrarSiSeMuestra()) return undefined;
        const observador = new MutationObserver(() => {
            if (entrarSiSeMuestra()) observador.disconnect();
        });
        observador.observe(cuerpo, { childList: true });
        return () => observador.disconnect();
        // Only a new choice from a control moves the focus (the control is that choice's), not a later change.
    }, [entrar]);

    // Closes the side panel. A focus it held would fall to the page's body: it goes back to the control the
    // panel was chosen from, else to the text.
    const cerrarPanel = () => {
        const volver = lado.origen;
        setLado((l) => ({ ...l, nombre: null, origen: null }));
        devolverFoco(volver, enfocarTexto);
    };

    // Opens the side panel `nombre`, or closes it when it is the one open; `desde` is the control it is
    // chosen from (a bar toggle), none for a key pressed over the text.
    const alternar = (nombre, desde = null) => {
        if (lado.nombre === nombre) cerrarPanel();
        else abrir(nombre, desde);
    };

    // The sheet toggle `desde`: closes any tab of the sheet that is open, else opens "ficha".
    const alternarFicha = (desde = null) => {
        if (PANELES_FICHA.includes(lado.nombre)) cerrarPanel();
        else abrir("ficha", desde);
    };

    const cerrarDialogo = (nombre) => setDialogos((d) => ({ ...d, [nombre]: false }));

    return { panel: lado.nombre, dialogos, abrir, alternar, alternarFicha, cerrarPanel, cerrarDialogo };
}
