// The document a reader shows: its summary (or the error that stopped it), the unit asked for, the unit cache
// filled by windows of five units around it, the current unit and its fragments, and the opening measure.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../comun/contexto.jsx";

const SIN_FRAGMENTOS = [];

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

    const G = cuentaDeUnidades(resumen);
    const medio = esMedio(resumen);
    const q = unidadPedida(u, entradas, entrada, G);

    // Opening: the summary.
    const ventana = useRef(null);
    useEffect(() => {
        let vivo = true;
        performance.mark("qorv:abrir");
        cache.current = new Map();
        ventana.current = null;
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

    // The unit the route or the library names, known before the summary once the library entry says the document
    // has units (and is no audio or video): its window is asked while the summary is on its way, so the text does
    // not wait for one answer before the next request leaves. It fills this opening's cache only; the unit's own
    // effect waits for that window instead of asking for it again.
    const G0 = Number(entrada?.unidades) > 0 && entrada.tipo !== "audio" && entrada.tipo !== "video" ? Number(entrada.unidades) : 0;
    const q0 = G0 > 0 ? unidadPedida(u, entradas, entrada, G0) : null;
    useEffect(() => {
        if (resumen || error || ventana.current || q0 === null) return;
        const propia = cache.current;
        const desde = Math.max(1, q0 - 2);
        const hasta = Math.min(G0, q0 + 2);
        const promesa = nucleo.unidades(id, desde, hasta).then((lista) => {
            for (const x of Array.isArray(lista) ? lista : []) propia.set(x.ord, x);
        });
        // A failure here is told by the unit's own effect, which asks again.
        promesa.catch(() => {});
        ventana.current = { desde, hasta, promesa };
    }, [nucleo, id, resumen, error, q0, G0]);

    // The current unit from the cache, fetching its window when it is missing (or waiting for the window asked
    // on opening when it holds the unit).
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
        const propia = cache.current;
        const previa = ventana.current;
        const pedir = () =>
            nucleo.unidades(id, desde, hasta).then((lista) => {
                for (const x of Array.isArray(lista) ? lista : []) propia.set(x.ord, x);
            });
        const llegada = previa && previa.desde <= q && q <= previa.hasta ? previa.promesa.catch(pedir) : pedir();
        ventana.current = null;
        llegada.then(
            () => vivo && setUnidad(propia.get(q) ?? null),
            (e) => vivo && setError(comoTexto(e)),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, resumen, medio, q, G]);

    // The fragments of the unit to show, asked as soon as its id is known: from the summary's unit ids, or from
    // the unit itself when that came first (so a page turned asks for them together with the unit's window). Only those of the unit shown are handed out.
    const idUnidad = (!medio && q !== null && Array.isArray(resumen?.ids) ? resumen.ids[q - 1] : null) ?? unidad?.id ?? null;
    const [deUnidad, setDeUnidad] = useState({ unidad: null, lista: [] });
    useEffect(() => {
        if (!idUnidad) return undefined;
        let vivo = true;
        nucleo.fragmentos(id, idUnidad).then(
            (l) => vivo && setDeUnidad({ unidad: idUnidad, lista: Array.isArray(l) ? l : [] }),
            () => vivo && setDeUnidad({ unidad: idUnidad, lista: [] }),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, idUnidad]);
    const fragmentos = unidad && deUnidad.unidad === unidad.id ? deUnidad.lista : SIN_FRAGMENTOS;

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
