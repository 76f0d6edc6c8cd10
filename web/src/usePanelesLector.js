// The reader's open side panel (one at a time) and its open dialogs, with the ways to open, toggle and close
// them; the entries are those of the table in lector-paneles.js.
import { useCallback, useState } from "react";
import { CONSULTA_ESTRECHA, useApp } from "./contexto.jsx";
import { PANELES } from "./lector-paneles.js";

// The side panels the sheet toggle closes: the tabs of the document sheet.
export const PANELES_FICHA = ["indice", "figuras", "anotaciones", "ficha"];

// The panels and dialogs of the reader of document `id`; `enfocarTexto` takes a focus a closed panel left
// on the page's body. Returns {panel, dialogos, abrir, alternar, alternarFicha, cerrarPanel, cerrarDialogo}.
export function usePanelesLector(id, enfocarTexto) {
    const { busqueda } = useApp();
    // A hit chosen elsewhere opens the reader with its search panel, except in the narrow layout, where the
    // panel would cover the passage. Only the library's hits or this document's count: those of another
    // document held from an earlier reading would open an empty panel over this one.
    const [panel, setPanel] = useState(() =>
        busqueda.resultado &&
        busqueda.actual >= 0 &&
        (busqueda.ambito === "biblioteca" || busqueda.ambito === id) &&
        PANELES.buscar &&
        !window.matchMedia(CONSULTA_ESTRECHA).matches
            ? "buscar"
            : null,
    );
    // Dialog name -> whether it is open.
    const [dialogos, setDialogos] = useState({});

    // Opens the entry `nombre`: a dialog beside the side panel, else as the side panel.
    const abrir = useCallback((nombre) => {
        if (!PANELES[nombre]) return;
        if (PANELES[nombre].lugar === "dialogo") setDialogos((d) => ({ ...d, [nombre]: true }));
        else setPanel(nombre);
    }, []);

    // Opens the side panel `nombre`, or closes it when it is the one open.
    const alternar = (nombre) => setPanel((p) => (p === nombre ? null : PANELES[nombre] ? nombre : p));

    // The sheet toggle: closes any tab of the sheet that is open, else opens "ficha".
    const alternarFicha = () => setPanel((p) => (PANELES_FICHA.includes(p) ? null : "ficha"));

    // Closes the side panel; a focus the panel held would fall to the page's body: it goes back to the text.
    const cerrarPanel = () => {
        setPanel(null);
        requestAnimationFrame(() => {
            if (!document.activeElement || document.activeElement === document.body) enfocarTexto();
        });
    };

    const cerrarDialogo = (nombre) => setDialogos((d) => ({ ...d, [nombre]: false }));

    return { panel, dialogos, abrir, alternar, alternarFicha, cerrarPanel, cerrarDialogo };
}
