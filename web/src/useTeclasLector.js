// The reader's keyboard: one listener on the window while the reader is shown, which turns keys into the
// actions the reader hands it. Keys typed into a field or a dialog, or held with Meta, Control or Alt, are left
// alone.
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
        if (enCampo(e.target) || e.metaKey || e.ctrlKey || e.altKey) return;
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
