// Shared components: the modal dialog, the progress bar and the host of hand-drawn sketches.
import { useEffect, useId, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { IconoCerrar } from "./iconos.jsx";
import { useTextos } from "./lengua.jsx";

// Shows a dialog element modally, then hands the focus to the element its content marks with `data-enfoque`,
// else to its first field. Opening a modal dialog moves the focus to its first focusable element (the close
// button), which would take it from a field focused while the content mounted: typed text would go nowhere and
// a space would press "Cerrar".
function mostrarModal(d) {
    d.showModal();
    const campo =
        d.querySelector("[data-enfoque]") ??
        d.querySelector(".dialogo-cuerpo :is(input:not([type=hidden]), textarea, select):not(:disabled)");
    campo?.focus();
}

// The notice places of the modal dialogs open on the page (an empty element inside each), the last opened on
// top, and who listens for changes (the notices, which move into the top dialog so that its backdrop never
// covers them).
const modales = [];
const oyentesModales = new Set();
function cambiarModales(d, abierto) {
    const i = modales.indexOf(d);
    if (i >= 0) modales.splice(i, 1);
    if (abierto) modales.push(d);
    for (const o of oyentesModales) o();
}
const suscribirModales = (o) => {
    oyentesModales.add(o);
    return () => oyentesModales.delete(o);
};
// The notice place of the top modal dialog, or null.
export const useModalArriba = () => useSyncExternalStore(suscribirModales, () => modales.at(-1) ?? null);

// Gives the focus back after a dialog closed, when it would fall to the page's body (the dialog removed while
// open, or the element that opened it gone): to that element while it is on the page, else to the main region.
function devolverFoco(d, previo) {
    const a = document.activeElement;
    if (a && a !== document.body && !d.contains(a)) return;
    const destino = previo?.isConnected ? previo : document.getElementById("contenido");
    destino?.focus({ preventScroll: true });
}

// A native modal dialog shown while `abierto`; Escape, the close button and a click on the backdrop call
// `alCerrar`, the backdrop only while `cierraFuera` (a dialog holding unsaved typing keeps it through a stray
// click). On opening the focus goes to the element the content marks with `data-enfoque`, else to its first
// field.
export function Dialogo({ titulo, abierto, alCerrar, children, pie, ancho, cierraFuera = true }) {
    const ref = useRef(null);
    const { t } = useTextos();
    const alCerrarRef = useRef(alCerrar);
    alCerrarRef.current = alCerrar;
    const previo = useRef(null);
    const lugarAvisos = useRef(null);

    useEffect(() => {
        const d = ref.current;
        if (!d) return;
        if (abierto && !d.open) {
            previo.current = document.activeElement;
            mostrarModal(d);
            cambiarModales(lugarAvisos.current, true);
        } else if (!abierto && (d.open || modales.includes(lugarAvisos.current))) {
            if (d.open) d.close();
            cambiarModales(lugarAvisos.current, false);
            devolverFoco(d, previo.current);
        }
    });

    // Removed while open (its owner dropped it): no longer the top dialog, and the focus goes back.
    useEffect(() => {
        const d = ref.current;
        const lugar = lugarAvisos.current;
        return () => {
            if (!modales.includes(lugar)) return;
            cambiarModales(lugar, false);
            devolverFoco(d, previo.current);
        };
    }, []);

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
                if (ref.current && ref.current.dataset.abierto === "1" && !ref.current.open) mostrarModal(ref.current);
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
                if (e.target === ref.current && cierraFuera) alCerrar?.();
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
            <div ref={lugarAvisos} className="lugar-avisos" />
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

// The page's sketch cache: key -> promise of {svg, ancho, alto}, the text holding "SFX" where identifiers go.
const bocetos = new Map();
const clavesDeCarga = new WeakMap();
let cargasVistas = 0;

// A stable key for a loader function that came without a name.
function claveDeCarga(carga) {
    if (!clavesDeCarga.has(carga)) clavesDeCarga.set(carga, `carga${(cargasVistas += 1)}`);
    return clavesDeCarga.get(carga);
}

// The cached sketch of a drawing for the options; the engine and the description load together.
function pedirBoceto(clave, cargar, opciones) {
    let promesa = bocetos.get(clave);
    if (!promesa) {
        promesa = Promise.all([import("./boceto.js"), cargar()]).then(([motor, d]) => ({
            svg: motor.aSvg(d, { ...opciones, sufijo: "SFX" }),
            ancho: d.caja ? d.caja[2] : d.ancho,
            alto: d.caja ? d.caja[3] : d.alto,
        }));
        bocetos.set(clave, promesa);
        // A failed load is not kept, so a later host may try again.
        promesa.catch(() => bocetos.delete(clave));
    }
    return promesa;
}

// Runs `hacer` two animation frames from now; returns the cancel function.
function dosCuadros(hacer) {
    let id = requestAnimationFrame(() => {
        id = requestAnimationFrame(hacer);
    });
    return () => cancelAnimationFrame(id);
}

// A hand-drawn sketch, drawn in when it comes into view (or at once, or as `dibujar` says). `diferir`: the
// picture goes into the page after the next frame, for a host given its `caja` that enters transparent (a side
// panel sliding in): parsing the picture in the task that mounts the host would hold back the frame that starts
// its entry, and the frames before it show nothing of the host anyway.
export function Boceto({
    dibujo,
    carga,
    caja,
    nombre,
    lengua = "es",
    className,
    style,
    decorativo = false,
    espera = 0,
    dibujar = "vista",
    ritmo = 1,
    diferir = false,
}) {
    const instancia = useId().replace(/[^A-Za-z0-9]/g, "");
    const [anima] = useState(
        () =>
            typeof IntersectionObserver === "function" &&
            !(typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches),
    );
    const host = useRef(null);
    const [hecho, setHecho] = useState(null);
    const [disparado, setDisparado] = useState(false);
    const cargaRef = useRef(dibujo ? () => Promise.resolve(dibujo) : carga);
    cargaRef.current = dibujo ? () => Promise.resolve(dibujo) : carga;
    const base = nombre ?? dibujo?.id ?? (carga ? claveDeCarga(carga) : "");
    const clave = `${base}|${decorativo ? 1 : 0}|${espera}|${lengua}`;

    useEffect(() => {
        let vivo = true;
        let cuadro = 0;
        // Set from a frame's callback, the picture is rendered in a task of its own after that frame.
        const poner = (h) => {
            if (vivo) setHecho(h);
        };
        pedirBoceto(clave, () => cargaRef.current(), { decorativo, espera, lengua }).then(
            (r) => {
                const h = { ...r, svg: r.svg.split("SFX").join(instancia) };
                if (diferir) cuadro = requestAnimationFrame(() => poner(h));
                else poner(h);
            },
            (e) => console.error(e),
        );
        return () => {
            vivo = false;
            cancelAnimationFrame(cuadro);
        };
        // The key holds every option the text depends on; `diferir` only times the first showing.
    }, [clave, instancia]);

    const presente = hecho !== null;
    useEffect(() => {
        if (typeof dibujar === "boolean" || !presente || disparado) return undefined;
        if (dibujar === "ya" || typeof IntersectionObserver !== "function") return dosCuadros(() => setDisparado(true));
        let cancelar = () => {};
        const observador = new IntersectionObserver(
            (entradas) => {
                if (!entradas.some((e) => e.isIntersecting && e.intersectionRatio >= 0.2)) return;
                observador.disconnect();
                cancelar = dosCuadros(() => setDisparado(true));
            },
            { threshold: 0.2, rootMargin: "0px 0px -8% 0px" },
        );
        observador.observe(host.current);
        return () => {
            observador.disconnect();
            cancelar();
        };
    }, [dibujar, presente, disparado]);

    const visto = typeof dibujar === "boolean" ? dibujar : disparado;
    useLayoutEffect(() => {
        host.current?.querySelector("svg.dibujo")?.classList.toggle("visto", visto);
    }, [visto, hecho]);

    const [w, h] = caja ?? (hecho ? [hecho.ancho, hecho.alto] : dibujo ? [dibujo.caja?.[2] ?? dibujo.ancho, dibujo.caja?.[3] ?? dibujo.alto] : [4, 3]);
    const estilo = { aspectRatio: `${w} / ${h}`, ...(ritmo !== 1 ? { "--ritmo": ritmo } : {}), ...style };
    const clases = ["boceto", anima ? "anima" : "", className ?? ""].filter(Boolean).join(" ");
    return (
        <span
            ref={host}
            className={clases}
            style={estilo}
            aria-hidden={decorativo || !presente ? "true" : undefined}
            // The engine's own text: every description and note inside it is escaped by the engine.
            dangerouslySetInnerHTML={presente ? { __html: hecho.svg } : undefined}
        />
    );
}
