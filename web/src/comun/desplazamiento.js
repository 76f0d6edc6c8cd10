// Where the page stands when the view changes: each route starts at its top or where its view was left, and
// a focus given by a view never scrolls the page by itself, nor leaves its element under the sticky bar.
import { useEffect, useLayoutEffect, useRef } from "react";

// The bottom of the sticky bar on screen (0 without one): what lies above it is hidden under it.
function bordeDeLaBarra() {
    const barra = document.querySelector(".barra");
    return barra ? Math.max(0, barra.getBoundingClientRect().bottom) : 0;
}

// How long the page stays still before it counts as no longer scrolling. Not `scrollend`: a browser scrolling
// without animation ends a scroll at each notch of the wheel, so the hover would be drawn again between two.
export const QUIETO_MS = 150;

// Marks `el` with the class "desplazandose" while the page scrolls (from its first scroll event until `quieto`
// ms pass without one), so that the page can leave out the hover's effects meanwhile:
// the wheel moves card after card under a still pointer, and each hover drawn then (a card rising, its shadow,
// its actions fading in) costs the frame a style recalc, a layout, a repaint and transitions. Answers the
// function that stops marking and removes the mark.
export function marcarAlDesplazar(el, ventana = window, quieto = QUIETO_MS) {
    let plazo = null;
    const quitar = () => {
        clearTimeout(plazo);
        plazo = null;
        el.classList.remove("desplazandose");
    };
    const alDesplazar = () => {
        if (plazo === null) el.classList.add("desplazandose");
        else clearTimeout(plazo);
        plazo = setTimeout(quitar, quieto);
    };
    ventana.addEventListener("scroll", alDesplazar, { passive: true });
    return () => {
        ventana.removeEventListener("scroll", alDesplazar);
        quitar();
    };
}

// Room left between the bar and an element brought into sight.
const HOLGURA = 12;

// Gives the focus to `el` without the browser's own scroll (which puts a tall element's top at the window's
// top, under the bar). An element out of sight, or under the bar, is then brought into sight with the page at
// its top when that shows it whole (a view's heading), else by the least scroll that clears the bar.
export function enfocarALaVista(el) {
    if (!el) return;
    el.focus({ preventScroll: true });
    const arriba = bordeDeLaBarra();
    const alto = window.innerHeight;
    const r = el.getBoundingClientRect();
    // In sight: its top below the bar, and the element whole or its top well above the window's bottom.
    if (r.top >= arriba - 0.5 && (r.bottom <= alto + 0.5 || r.top < alto - HOLGURA)) return;
    if (r.top + window.scrollY >= arriba - 0.5 && r.bottom + window.scrollY <= alto) {
        window.scrollTo(0, 0);
    } else if (r.top < arriba || r.height > alto - arriba) {
        window.scrollBy(0, r.top - arriba - HOLGURA);
    } else {
        window.scrollBy(0, r.bottom - alto + HOLGURA);
    }
}

// The key of a route's view for its scroll offset: a document's reader, the settings, the library or one of
// its collections.
export function claveDeVista(ruta) {
    if (ruta.vista === "leer") return `leer:${ruta.id}`;
    if (ruta.vista === "ajustes") return "ajustes";
    return `biblioteca:${ruta.coleccion ?? ""}`;
}

// Keeps the page's scroll offset of each view (by `claveDeVista`) and, when the view changes, sets the page
// where the new view was left, or at its top: never at the offset of the view before it. The browser's own
// restoring on back and forward is off, since the views are drawn after it would act.
export function useDesplazamientoPorVista(clave) {
    const lugares = useRef(new Map());
    const actual = useRef(clave);

    useEffect(() => {
        if ("scrollRestoration" in history) history.scrollRestoration = "manual";
        const alDesplazar = () => lugares.current.set(actual.current, window.scrollY);
        window.addEventListener("scroll", alDesplazar, { passive: true });
        return () => window.removeEventListener("scroll", alDesplazar);
    }, []);

    // Before the new view is painted; an offset it has no room for goes as far as the page allows.
    useLayoutEffect(() => {
        if (actual.current === clave) return;
        actual.current = clave;
        window.scrollTo(0, lugares.current.get(clave) ?? 0);
    }, [clave]);
}

// Once a panel has closed: a focus it held has fallen to the page's body, and goes back to `volver` (the control the
// panel was opened from) while that is in the page, else wherever `siNo()` puts it. A focus already elsewhere stays.
export function devolverFoco(volver, siNo) {
    requestAnimationFrame(() => {
        if (document.activeElement && document.activeElement !== document.body) return;
        if (volver?.isConnected) volver.focus({ preventScroll: true });
        else siNo();
    });
}
