// The reader's error screen, shown when a document cannot be opened or its units read.
import { useEffect, useRef } from "react";
import { useApp } from "../comun/contexto.jsx";
import { Boceto } from "../comun/componentes.jsx";
import { IconoVolver } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { textoDeError } from "../comun/textos.js";

const cargaBorron = () => import("../comun/dibujos/borron.js").then((m) => m.default);

// The error screen: the bar with the back button, the drawing, the heading, the text and the way back. The
// view it replaces took the focus with it: the way back takes it, so that the keyboard is not left on the
// page's body.
export default function PantallaError({ texto }) {
    const { ir } = useApp();
    const { lengua, t } = useTextos();
    const volver = () => ir({ vista: "biblioteca" });
    const salida = useRef(null);
    useEffect(() => {
        const foco = document.activeElement;
        if (!foco || foco === document.body) salida.current?.focus({ preventScroll: true });
    }, []);
    return (
        <div className="lector">
            <header className="barra">
                <button type="button" className="icono" aria-label={t("volver")} title={t("volver")} onClick={volver}>
                    <IconoVolver />
                </button>
            </header>
            <main id="contenido" tabIndex={-1} className="vacio error-lector">
                <Boceto carga={cargaBorron} nombre="borron" caja={[340, 240]} lengua={lengua} style={{ margin: "0 auto" }} />
                <h1>{t("error")}</h1>
                <p>{textoDeError(texto, t)}</p>
                <button ref={salida} type="button" className="boton" onClick={volver}>
                    {t("volver")}
                </button>
            </main>
        </div>
    );
}
