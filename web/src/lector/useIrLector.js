// The reader's moves: to a unit of the document (with a passage or a region of its page to mark) and to a hit
// of the shared search, and the position the keys and swipes move from.
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { useApp, useBusqueda } from "../comun/contexto.jsx";

// The moves of the reader of document `id` at unit `q` of `G`. `soltarFocoDeHoja` takes the focus off the
// sheet about to go; `setSeleccion` is the reader's selection, dropped by every move. Returns {irA, irAcierto,
// aciertos (the shared search's hits), posicion (a ref to the unit moved to last), region (of the page to
// mark, or null)}.
export function useIrLector({ id, q, G, soltarFocoDeHoja, setSeleccion }) {
    const { ir, setBusqueda } = useApp();
    const busqueda = useBusqueda();
    const [region, setRegion] = useState(null);
    // The unit the keys and swipes move from, ahead of the route while a move is on its way.
    const posicion = useRef(q);
    useLayoutEffect(() => {
        posicion.current = q;
    });

    // Goes to unit n (clamped), optionally highlighting a fragment or a region of its page.
    const irA = useCallback(
        (n, { fragmento, region: r } = {}) => {
            const destino = Math.min(Math.max(1, Math.trunc(Number(n) || 1)), Math.max(1, G));
            soltarFocoDeHoja();
            posicion.current = destino;
            setSeleccion(null);
            setRegion(r ?? null);
            const nueva = { vista: "leer", id, u: destino };
            if (fragmento !== undefined && fragmento !== null) nueva.f = fragmento;
            ir(nueva);
        },
        [G, id, ir, soltarFocoDeHoja, setSeleccion],
    );

    // Goes to search hit i, in this document or another.
    const aciertos = Array.isArray(busqueda.resultado?.aciertos) ? busqueda.resultado.aciertos : [];
    const irAcierto = useCallback(
        (i) => {
            const a = aciertos[i];
            if (!a) return;
            soltarFocoDeHoja();
            setBusqueda({ actual: i });
            const nueva = { vista: "leer", id: a.documento, u: a.unidad_ord };
            if (a.fragment_id !== undefined && a.fragment_id !== null) nueva.f = a.fragment_id;
            if (a.anchor?.type === "time" && a.anchor.t0 !== undefined) nueva.t = a.anchor.t0;
            ir(nueva);
        },
        [aciertos, setBusqueda, ir, soltarFocoDeHoja],
    );

    return { irA, irAcierto, aciertos, posicion, region };
}
