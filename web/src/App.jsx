// The root component: the view of the route, the window-wide file drop, the demonstration script, the
// files the core asks to open, and the notice area.
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useModalArriba } from "./comun/componentes.jsx";
import { useApp } from "./comun/contexto.jsx";
import { claveDeVista, enfocarALaVista, useDesplazamientoPorVista } from "./comun/desplazamiento.js";
import { IconoCerrar } from "./comun/iconos.jsx";
import { useTextos } from "./comun/lengua.jsx";
import { reproducirTecla, retenerTeclas, soltarTeclas } from "./comun/teclas-retenidas.js";
import VistaBiblioteca, { useImportar } from "./biblioteca/VistaBiblioteca.jsx";

// Views loaded on first use: route word -> component.
export const VISTAS = {
    ajustes: lazy(() => import("./ajustes/Ajustes.jsx")),
    leer: lazy(() => import("./lector/Lector.jsx")),
};

const conFicheros = (e) => Boolean(e.dataTransfer) && Array.from(e.dataTransfer.types || []).includes("Files");

// The notices on screen. While a modal dialog is open they live inside it, so that they stay above its backdrop
// (sharp, and their buttons still answer) instead of under it.
function Avisos() {
    const { avisos, quitarAviso } = useApp();
    const { t } = useTextos();
    const modal = useModalArriba();
    const lista = (
        <div className="avisos" role="status" aria-live="polite">
            {avisos.map((a) => (
                <div key={a.id} className={a.tipo === "error" ? "aviso error" : "aviso"}>
                    <span>{a.texto}</span>
                    {a.accion && (
                        <button
                            type="button"
                            className="boton chico"
                            onClick={() => {
                                a.accion.hacer();
                                quitarAviso(a.id);
                            }}
                        >
                            {a.accion.texto}
                        </button>
                    )}
                    <button
                        type="button"
                        className="icono"
                        style={{ width: 26, height: 26 }}
                        aria-label={t("cerrar")}
                        onClick={() => quitarAviso(a.id)}
                    >
                        <IconoCerrar size={16} />
                    </button>
                </div>
            ))}
        </div>
    );
    return modal ? createPortal(lista, modal) : lista;
}

export default function App() {
    const { nucleo, ruta } = useApp();
    const { t, lengua } = useTextos();
    const importar = useImportar();
    const [zona, setZona] = useState(false);
    const entradas = useRef(0);
    useDesplazamientoPorVista(claveDeVista(ruta));

    // From the moment the route names a document until its reader shows it (the reader's module loading, the
    // document being read, the focus on the page's body meanwhile), the keys typed are held, and the reader
    // replays them once it shows: a "/" pressed as a card opens still opens the search. Leaving the document
    // drops what is still held.
    const lectorId = ruta.vista === "leer" ? ruta.id : null;
    useLayoutEffect(() => {
        if (lectorId === null) return undefined;
        retenerTeclas();
        return () => soltarTeclas();
    }, [lectorId]);
    // The keys held while the page started (see main.jsx): the reader replays them once it shows; any other
    // view hears them as soon as it is drawn, where the focus is.
    const lectorInicial = useRef(lectorId);
    useEffect(() => {
        if (lectorInicial.current === null) soltarTeclas(reproducirTecla);
    }, []);

    useEffect(() => {
        if (performance.getEntriesByName("qorv:interfaz", "mark").length > 0) return;
        performance.mark("qorv:interfaz");
        try {
            performance.measure("qorv:arranque", "qorv:inicio", "qorv:interfaz");
        } catch {
            // No start mark (a page that did not start through the main module).
        }
    }, []);

    // What the first citation and the first Markdown export need (the CSL processor, its style and locale
    // files), made while the page is idle after its first paint, so neither waits for it when asked.
    useEffect(() => {
        import("./lector/referencia.js")
            .then((m) => m.prepararReferencias(lengua))
            .catch((e) => console.error(e));
    }, [lengua]);

    useEffect(() => {
        const alEntrar = (e) => {
            if (!conFicheros(e)) return;
            e.preventDefault();
            entradas.current += 1;
            setZona(true);
        };
        const alSalir = (e) => {
            if (!conFicheros(e)) return;
            entradas.current = Math.max(0, entradas.current - 1);
            if (entradas.current === 0) setZona(false);
        };
        const alPasar = (e) => {
            if (conFicheros(e)) e.preventDefault();
        };
        const alSoltar = (e) => {
            if (!conFicheros(e)) return;
            e.preventDefault();
            entradas.current = 0;
            setZona(false);
            const ficheros = Array.from(e.dataTransfer.files || []);
            if (ficheros.length > 0) importar(ficheros, { abrir: false }).catch((err) => console.error(err));
        };
        window.addEventListener("dragenter", alEntrar);
        window.addEventListener("dragleave", alSalir);
        window.addEventListener("dragover", alPasar);
        window.addEventListener("drop", alSoltar);
        return () => {
            window.removeEventListener("dragenter", alEntrar);
            window.removeEventListener("dragleave", alSalir);
            window.removeEventListener("dragover", alPasar);
            window.removeEventListener("drop", alSoltar);
        };
    }, [importar]);

    useEffect(() => {
        const guion = nucleo.guion;
        if (!Array.isArray(guion) || guion.length === 0) return undefined;
        nucleo.guion = null;
        const reloj = setTimeout(() => {
            import("./comun/guion.js")
                .then((m) => m.ejecutarGuion(nucleo, guion, (n, ms, d) => nucleo.apuntar(n, ms, d)))
                .catch((e) => console.error(e));
        }, 1500);
        return () => clearTimeout(reloj);
    }, [nucleo]);

    useEffect(
        () => nucleo.alAbrirFicheros((rutas) => importar(rutas, { abrir: true }).catch((e) => console.error(e))),
        [nucleo, importar],
    );

    const saltar = useCallback((e) => {
        e.preventDefault();
        enfocarALaVista(document.getElementById("contenido"));
    }, []);

    const Vista = VISTAS[ruta.vista] ?? VistaBiblioteca;
    return (
        <>
            <a className="saltar" href="#contenido" onClick={saltar}>
                {t("saltar")}
            </a>
            <Suspense fallback={<p role="status" className="vacio">{t("cargando")}</p>}>
                <Vista key={ruta.vista === "leer" ? ruta.id : ruta.vista} />
            </Suspense>
            <div className={zona ? "zona-soltar activa" : "zona-soltar"} aria-hidden="true">
                <p>{t("soltarAqui")}</p>
            </div>
            <Avisos />
        </>
    );
}
