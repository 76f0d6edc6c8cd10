// The reader's keyboard: one listener on the window while the reader is shown, which turns keys into the
// actions the reader hands it. Keys typed into a field or a dialog, or held with Meta, Control or Alt, are left
// alone, but for Escape in a field of a side panel, which closes the panel as it does anywhere else in it. Keys
// held while the document opened, or while a panel chosen with a key loaded, are replayed where they were meant.
import { useEffect, useEffectEvent } from "react";
import { enCampo, escribirTecla, reteniendo, soltarTeclas } from "../comun/teclas-retenidas.js";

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
// its default action goes on. `listo` says the document is shown (or its opening failed): the keys held since
// the route named it (the shell holds them) act then, in order.
export function useTeclasLector(acciones, listo) {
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

    // A held key replayed: typed into the text field that has the focus (the search field "/" led to), else
    // heard as if pressed now where the focus is.
    const reproducir = useEffectEvent((tecla) => {
        const destino = document.activeElement ?? document.body;
        if (enCampo(destino) && escribirTecla(destino, tecla)) return;
        alTecla({ key: tecla.key, target: destino, defaultPrevented: false, preventDefault() {} });
    });
    // Once shown, the keys held while the document opened act. Keys held after a key that opens a panel still
    // loading ("/") wait for the focus to move (into the panel's field, or wherever the person puts it) and go
    // there. They are replayed once the page's current work is done (the focus may move inside a render), so
    // that each typed character is drawn in the field before the next one goes in.
    useEffect(() => {
        if (!listo) return undefined;
        const soltar = () => queueMicrotask(() => soltarTeclas((t) => reproducir(t)));
        soltar();
        const alFoco = () => {
            if (reteniendo()) soltar();
        };
        window.addEventListener("focusin", alFoco);
        return () => window.removeEventListener("focusin", alFoco);
    }, [listo]);
}
