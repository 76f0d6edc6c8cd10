// The bubble over the text's selection: cite it, underline it, or write a note on it. Its buttons keep the
// selection alive (a press does not move the focus).
import { useTextos } from "../comun/lengua.jsx";

// The bubble of `seleccion` (viewport point x, y above the selection); the handlers come from the reader.
export default function BurbujaSeleccion({ seleccion, alCitar, alSubrayar, alNota }) {
    const { t } = useTextos();
    return (
        <div
            role="toolbar"
            className="burbuja-seleccion"
            style={{ position: "fixed", left: Math.max(8, seleccion.x - 150), top: Math.max(8, seleccion.y - 48) }}
            onMouseDown={(e) => e.preventDefault()}
        >
            <button type="button" className="boton chico" onClick={alCitar}>
                {t("citarSeleccion")}
            </button>
            <button type="button" className="boton chico" onClick={alSubrayar}>
                {t("subrayar")}
            </button>
            <button type="button" className="boton chico" onClick={alNota}>
                {t("nota")}
            </button>
        </div>
    );
}
