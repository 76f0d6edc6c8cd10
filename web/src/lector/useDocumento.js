// The document a reader shows: its summary (or the error that stopped it), the unit asked for, the unit cache
// filled by windows of five units around it, the current unit and its fragments, and the opening measure.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../comun/contexto.jsx";

const comoTexto = (e) => String(e instanceof Error ? e.message : e);

// Whether a summary is of an audio or video document.
export const esMedio = (r) => r?.document?.kind === "audio" || r?.document?.kind === "video";

// The unit count G of a summary: its folios when it lists any, else the document's unit count; 0 without one.
export function cuentaDeUnidades(resumen) {
    if (!resumen) return 0;
    return Array.isArray(resumen.folios) && resumen.folios.length > 0 ? resumen.folios.length : Number(resumen.document?.unit_count) || 0;
}

// The unit to show: the route's `u`, else (once the library is known) the entry's last unit read, else the
// first; within 1..max(1, G). Null while the library is still loading and the route names none.
export function unidadPedida(u, entradas, entrada, G) {
    let q = null;
    if (u) q = u;
    else if (entradas !== null) q = entrada?.ultimaUnidad ? entrada.ultimaUnidad : 1;
    if (q !== null) q = Math.min(Math.max(1, Math.trunc(q)), Math.max(1, G));
    return q;
}

// The reader's document `id` at the unit ordinal `u` of the route (0 or absent: none), for the library entry
// `entrada` of the list `entradas` (null while loading). Answers for a document or unit no longer shown are
// dropped. Returns {resumen, error, unidad, fragmentos, G, medio, q}.
export function useDocumento(id, u, entradas, entrada) {
    const { nucleo } = useApp();
    const [resumen, setResumen] = useState(null);
    const [error, setError] = useState(null);
    // Unit ordinal -> unit record, emptied only when another document is opened.
    const cache = useRef(new Map());
    const [unidad, setUnidad] = useState(null);
    const [fragmentos, setFragmentos] = useState([]);

    const G = cuentaDeUnidades(resumen);
    const medio = esMedio(resumen);
    const q = unidadPedida(u, entradas, entrada, G);

    // Opening.
    useEffect(() => {
        let vivo = true;
        performance.mark("qorv:abrir");
        cache.current = new Map();
        setResumen(null);
        setError(null);
        nucleo.abrir(id).then(
            (r) => vivo && setResumen(r),
            (e) => vivo && setError(comoTexto(e)),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id]);

    // The current unit from the cache, fetching its window when it is missing.
    useEffect(() => {
        if (!resumen || medio || q === null || G === 0) return undefined;
        const guardada = cache.current.get(q);
        if (guardada) {
            setUnidad(guardada);
            return undefined;
        }
        let vivo = true;
        const desde = Math.max(1, q - 2);
        const hasta = Math.min(G, q + 2);
        nucleo.unidades(id, desde, hasta).then(
            (lista) => {
                for (const x of Array.isArray(lista) ? lista : []) cache.current.set(x.ord, x);
                if (vivo) setUnidad(cache.current.get(q) ?? null);
            },
            (e) => vivo && setError(comoTexto(e)),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, resumen, medio, q, G]);

    // After a unit is shown: its fragments (none when they cannot be read).
    useEffect(() => {
        if (!unidad) return undefined;
        let vivo = true;
        setFragmentos([]);
        nucleo.fragmentos(id, unidad.id).then(
            (l) => vivo && setFragmentos(Array.isArray(l) ? l : []),
            () => vivo && setFragmentos([]),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, unidad]);

    // Once per opening, in the frame after the first unit is shown: the measure from opening to text.
    useEffect(() => {
        if (!unidad) return undefined;
        const cuadro = requestAnimationFrame(() => {
            if (performance.getEntriesByName("qorv:abierto", "mark").length >= performance.getEntriesByName("qorv:abrir", "mark").length) return;
            performance.mark("qorv:abierto");
            try {
                performance.measure("qorv:apertura", "qorv:abrir", "qorv:abierto");
            } catch {
                // No opening mark: nothing to measure.
            }
        });
        return () => cancelAnimationFrame(cuadro);
    }, [unidad]);

    return { resumen, error, unidad, fragmentos, G, medio, q };
}
