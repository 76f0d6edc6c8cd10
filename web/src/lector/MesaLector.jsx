// The reader's body for a page-like document: the facsimile pane and the text pane with the sheet of the
// current unit, as the view asks; the text pane measures the selection and turns pages on a swipe.
import { useEffect, useMemo, useRef } from "react";
import { marcarAlDesplazar } from "../comun/desplazamiento.js";
import { posicionEnTexto } from "./texto.js";
import TextoUnidad from "./TextoUnidad.jsx";
import Hoja from "./Hoja.jsx";
import VistaFacsimil from "./VistaFacsimil.jsx";

// The panes of document `id` at unit `unidad` (of `G`) in view `vista`, with the sheet's `region` on the
// facsimile. `panelTexto` is the text pane's ref; `setSeleccion` takes the selection measured over the text;
// `pasar(d)` turns d pages. `texto` holds what the unit's text is drawn with: {fragmentos, anotaciones (the
// list), consulta, destacado, lengua, citarPasaje, alClicAnotacion}. `lado` names the open side panel (or is
// null): the sheet's figures lead to the facsimile, which the body keeps when it has room for one pane only.
export default function MesaLector({ id, unidad, G, vista, region, panelTexto, setSeleccion, pasar, texto, lado = null }) {
    const toque = useRef(null);
    const { fragmentos, anotaciones, consulta, destacado, lengua, citarPasaje, alClicAnotacion } = texto;

    const cuerpoTexto = useMemo(
        () =>
            unidad ? (
                <TextoUnidad
                    unidad={unidad}
                    fragmentos={fragmentos}
                    anotaciones={anotaciones}
                    consulta={consulta}
                    destacado={destacado}
                    lengua={lengua}
                    alCitarPasaje={citarPasaje}
                    alClicAnotacion={alClicAnotacion}
                />
            ) : null,
        [unidad, fragmentos, anotaciones, consulta, destacado, lengua, citarPasaje, alClicAnotacion],
    );

    // The selection bubble after a mouse release or a Shift key release over the text.
    const medirSeleccion = () => {
        const sel = window.getSelection();
        const pane = panelTexto.current;
        if (!sel || sel.rangeCount === 0 || sel.isCollapsed || !unidad || !pane) {
            setSeleccion(null);
            return;
        }
        const rango = sel.getRangeAt(0);
        if (!pane.contains(rango.commonAncestorContainer)) {
            setSeleccion(null);
            return;
        }
        const desde = posicionEnTexto(rango.startContainer, rango.startOffset, false);
        const hasta = posicionEnTexto(rango.endContainer, rango.endOffset, true);
        if (desde === null || hasta === null || hasta <= desde) {
            setSeleccion(null);
            return;
        }
        const caja = rango.getBoundingClientRect();
        setSeleccion({ x: caja.left + caja.width / 2, y: caja.top, desde, hasta, texto: (unidad.text ?? "").slice(desde, hasta) });
    };

    // A swipe: its first touch point and time at the start; at the end, a quick, mostly sideways move of more
    // than 70 pixels without a selection turns the page (leftward: the next).
    const alTocar = (e) => {
        const p = e.touches[0];
        toque.current = p ? { x: p.clientX, y: p.clientY, t: Date.now() } : null;
    };
    const alSoltarToque = (e) => {
        const inicio = toque.current;
        toque.current = null;
        if (!inicio || Date.now() - inicio.t > 600) return;
        const sel = window.getSelection();
        if (sel && !sel.isCollapsed) return;
        const p = e.changedTouches[0];
        if (!p) return;
        const dx = p.clientX - inicio.x;
        const dy = p.clientY - inicio.y;
        if (Math.abs(dx) > 70 && Math.abs(dx) > 2 * Math.abs(dy)) pasar(dx < 0 ? 1 : -1);
    };

    // While the text pane scrolls, its passages show no hover (estilo.css).
    const conTexto = vista !== "facsimil";
    useEffect(() => {
        const pane = panelTexto.current;
        return conTexto && pane ? marcarAlDesplazar(pane, pane) : undefined;
    }, [conTexto, panelTexto]);

    const clases = ["mesa"];
    if (vista === "texto") clases.push("solo-texto");
    if (vista === "facsimil") clases.push("solo-facsimil");
    if (lado === "figuras" && vista !== "texto") clases.push("ver-facsimil");
    return (
        <div className={clases.join(" ")}>
            {vista !== "texto" && <VistaFacsimil id={id} unidad={G === 0 ? null : unidad} region={region} />}
            {vista !== "facsimil" && (
                <section
                    className="capa-texto"
                    ref={panelTexto}
                    tabIndex={-1}
                    onMouseUp={medirSeleccion}
                    onKeyUp={(e) => e.shiftKey && medirSeleccion()}
                    onScroll={() => setSeleccion(null)}
                    onTouchStart={alTocar}
                    onTouchEnd={alSoltarToque}
                >
                    {unidad && G > 0 && <Hoja key={unidad.id} unidad={unidad} total={G} hijos={cuerpoTexto} />}
                </section>
            )}
        </div>
    );
}
