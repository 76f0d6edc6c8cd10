// The reader's keyboard: one listener on the window while the reader is shown, which turns keys into the
// actions the reader hands it. Keys typed into a field or a dialog, or held with Meta, Control or Alt, are left
// alone, but for Escape in a field of a side panel, which closes the panel as it does anywhere else in it.
import { useEffect, useEffectEvent } from "react";
import { enCampo } from "./useFocoLector.js";

// The keys in the order they are tested: [keys, action, whether their default action is prevented].
const TECLAS = [
    [["ArrowRight", "PageDown", "j"], "siguiente", true],
    [["ArrowLeft", "PageUp", "k"], "anterior", true],
    [["g"], "folio", true],
    [["/"], "buscar", true],
    [["c"], "citar", true],
    [["i"], "indice", false],
    [["f"], "ficha", false],
    [["v"], "vista", false],
    [["n"], "aciertoSiguiente", false],
    [["N"], "aciertoAnterior", false],
    [["?"], "ayuda", false],
    [["Escape"], "cerrar", false],
];

// Listens for the reader's keys. `acciones` maps each action name of the table above to a function, or to
// null where the action does not apply now (a page turn in a media document): the key then does nothing and
// its default action goes on.
export function useTeclasLector(acciones) {
    const alTecla = useEffectEvent((e) => {
        if (e.metaKey || e.ctrlKey || e.altKey) return;
        if (enCampo(e.target)) {
            // A field that gives Escape a meaning of its own (the sheet's note editor) has taken it already.
            const enPanel = e.target.closest("aside.panel") && !e.target.closest("dialog");
            if (e.key === "Escape" && enPanel && !e.defaultPrevented) acciones.cerrar?.();
            return;
        }
        const fila = TECLAS.find(([claves]) => claves.includes(e.key));
        const accion = fila ? acciones[fila[1]] : null;
        if (!accion) return;
        if (fila[2]) e.preventDefault();
        accion();
    });
    useEffect(() => {
        const oyente = (e) => alTecla(e);
        window.addEventListener("keydown", oyente);
        return () => window.removeEventListener("keydown", oyente);
    }, []);
}
