// Components loaded on first use whose code can also be loaded ahead, while the page is idle.
import { createElement, lazy, useState } from "react";

// A component loaded on first use that can also be loaded ahead (`precargar`). Once its module is here, an entry
// shown renders at once: through React's lazy component it would pass through its Suspense stand-in first, and
// React holds back the content that replaces a stand-in for a while (a panel took twice its slide to show). An
// instance keeps the way it was made for its whole life, so a module arriving while a panel shows never remounts
// it.
export function cargable(cargar) {
    let modulo = null;
    let promesa = null;
    const precargar = () =>
        (promesa ??= cargar().then(
            (m) => (modulo = m),
            (e) => {
                promesa = null;
                throw e;
            },
        ));
    const Perezoso = lazy(precargar);
    function Cargable(propiedades) {
        const [cargado] = useState(() => modulo);
        return createElement(cargado ? cargado.default : Perezoso, propiedades);
    }
    Cargable.precargar = precargar;
    return Cargable;
}

// Runs `hacer` once the page has been idle a moment, half a second from now at the earliest (the first frames of
// a view go first); answers the function that cancels it.
export function alQuedarOciosa(hacer) {
    let idle = null;
    const reloj = setTimeout(() => {
        if (typeof requestIdleCallback === "function") idle = requestIdleCallback(hacer, { timeout: 2000 });
        else hacer();
    }, 500);
    return () => {
        clearTimeout(reloj);
        if (idle !== null) cancelIdleCallback(idle);
    };
}
