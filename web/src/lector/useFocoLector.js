// Where the reader puts the focus: on the text once the document shows, back on the text when what held it
// goes, off a sheet about to be replaced, and on the document's card when the reader is left.
import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { fichaDejada } from "../comun/ficha-dejada.js";
import { enCampo } from "../comun/teclas-retenidas.js";

// The focus of the reader of document `id`, whose body shows once `mostrado` (a media document when `medio`).
// Returns {panelTexto (the ref of the text pane), enfocarTexto, volverAlTexto, soltarFocoDeHoja}.
export function useFocoLector(id, mostrado, medio) {
    const panelTexto = useRef(null);

    // The library gives the focus back to this document's card when the reader is left.
    useEffect(
        () => () => {
            fichaDejada.id = id;
        },
        [id],
    );

    // Gives the focus to the text pane, else to the first control of the body (the facsimile's, the media
    // view's) where the reader's keys still work (not a field, such as the seek bar), else to the body itself.
    const enfocarTexto = useCallback(() => {
        const cuerpo = document.getElementById("contenido");
        const controles = cuerpo ? [...cuerpo.querySelectorAll("button:not(:disabled), [tabindex]:not([tabindex='-1'])")] : [];
        const destino = panelTexto.current ?? controles.find((c) => !enCampo(c)) ?? cuerpo;
        destino?.focus({ preventScroll: true });
    }, []);

    // What goes from the reader while it stays (a notice over its body) gives the focus back to the text; what
    // goes with the reader gives none. The reader's own cleanup runs before those of what it holds.
    const dejado = useRef(false);
    useLayoutEffect(() => {
        dejado.current = false;
        return () => {
            dejado.current = true;
        };
    }, []);
    const volverAlTexto = useCallback(() => {
        if (!dejado.current) enfocarTexto();
    }, [enfocarTexto]);

    // Once the document's body is shown, a focus the replaced view left on the page's body (the card opened
    // with Enter is gone) goes to the text. A media view loads on its own: its first control is awaited for a
    // few frames.
    const enfocadoAlAbrir = useRef(false);
    useEffect(() => {
        if (!mostrado || enfocadoAlAbrir.current) return undefined;
        enfocadoAlAbrir.current = true;
        let cuadro = 0;
        let vueltas = 0;
        const intentar = () => {
            const suelto = !document.activeElement || document.activeElement === document.body;
            if (!suelto) return;
            if (medio && !document.querySelector("#contenido .vista-medio") && vueltas++ < 120) {
                cuadro = requestAnimationFrame(intentar);
                return;
            }
            enfocarTexto();
        };
        intentar();
        return () => cancelAnimationFrame(cuadro);
    }, [mostrado, medio, enfocarTexto]);

    // A focus inside the sheet about to be replaced (a passage's cite button) goes to the text pane first, so
    // that it does not fall to the page's body with the old sheet.
    const soltarFocoDeHoja = useCallback(() => {
        const pane = panelTexto.current;
        const foco = document.activeElement;
        if (pane && foco && foco !== pane && pane.contains(foco)) pane.focus({ preventScroll: true });
    }, []);

    return { panelTexto, enfocarTexto, volverAlTexto, soltarFocoDeHoja };
}
