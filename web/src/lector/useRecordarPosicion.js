// The reader's reading position: stored 600 ms after a unit is shown, or on the way out when the reader is
// left before then.
import { useEffect, useRef } from "react";
import { useApp } from "../comun/contexto.jsx";

// Stores unit `unidad` (or nothing while it is null) as the reading position of document `id`.
export function useRecordarPosicion(id, unidad) {
    const { recordarPosicion } = useApp();
    // The position shown and not yet stored: {id, ord}, or null.
    const porGuardar = useRef(null);

    // A reader left before its timer ends stores the position on the way out.
    useEffect(
        () => () => {
            const p = porGuardar.current;
            porGuardar.current = null;
            if (p) recordarPosicion(p.id, p.ord).catch(() => {});
        },
        [recordarPosicion],
    );

    // The timer of the unit shown; cancelled when another unit is shown first.
    useEffect(() => {
        porGuardar.current = unidad ? { id, ord: unidad.ord } : null;
        if (!unidad) return undefined;
        const reloj = setTimeout(() => {
            porGuardar.current = null;
            recordarPosicion(id, unidad.ord).catch(() => {});
        }, 600);
        return () => clearTimeout(reloj);
    }, [id, unidad, recordarPosicion]);
}
