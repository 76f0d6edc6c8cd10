// Shared components: the modal dialog and the progress bar.
import { useEffect, useRef } from "react";
import { IconoCerrar } from "./iconos.jsx";
import { useTextos } from "./lengua.jsx";

// A native modal dialog shown while `abierto`; Escape, the close button and a click on the backdrop call
// `alCerrar`.
export function Dialogo({ titulo, abierto, alCerrar, children, pie, ancho }) {
    const ref = useRef(null);
    const { t } = useTextos();
    const alCerrarRef = useRef(alCerrar);
    alCerrarRef.current = alCerrar;

    useEffect(() => {
        const d = ref.current;
        if (!d) return;
        if (abierto && !d.open) d.showModal();
        else if (!abierto && d.open) d.close();
    });

    useEffect(() => {
        const d = ref.current;
        if (!d) return undefined;
        // Escape: the owner decides through `alCerrar`, so the element is not closed behind its back.
        const alCancelar = (e) => {
            e.preventDefault();
            alCerrarRef.current?.();
        };
        // Closed while its owner still keeps it open (Escape the page could not cancel): report the
        // close, and show the element again when the owner keeps `abierto`.
        const alCierre = () => {
            alCerrarRef.current?.();
            setTimeout(() => {
                if (ref.current && ref.current.dataset.abierto === "1" && !ref.current.open) ref.current.showModal();
            }, 0);
        };
        d.addEventListener("cancel", alCancelar);
        d.addEventListener("close", alCierre);
        return () => {
            d.removeEventListener("cancel", alCancelar);
            d.removeEventListener("close", alCierre);
        };
    }, []);

    const estilo = ancho ? { width: `min(${ancho}px, calc(100vw - 32px))` } : undefined;
    return (
        <dialog
            ref={ref}
            className="dialogo"
            aria-labelledby="dialogo-titulo"
            data-abierto={abierto ? "1" : "0"}
            style={estilo}
            onClick={(e) => {
                if (e.target === ref.current) alCerrar?.();
            }}
        >
            {abierto && (
                <>
                    <div className="dialogo-cabeza">
                        <h2 id="dialogo-titulo">{titulo}</h2>
                        <button type="button" className="icono" aria-label={t("cerrar")} onClick={() => alCerrar?.()}>
                            <IconoCerrar />
                        </button>
                    </div>
                    <div className="dialogo-cuerpo">{children}</div>
                    {pie && <div className="dialogo-pie">{pie}</div>}
                </>
            )}
        </dialog>
    );
}

// A progress bar: `hecho` of `total`, capped at 100 %; indeterminate without a total.
export function BarraProgreso({ hecho, total }) {
    const conocido = Boolean(total);
    const pct = conocido ? Math.max(0, Math.min(100, Math.round(((hecho || 0) / total) * 100))) : 0;
    return (
        <div
            className={conocido ? "progreso" : "progreso indeterminado"}
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={conocido ? pct : undefined}
        >
            <div style={{ width: conocido ? `${pct}%` : undefined }} />
        </div>
    );
}
