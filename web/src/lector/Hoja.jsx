// The sheet of one unit of a page-like document, inside the reader's text pane: the margin with the folio, the
// hidden heading, the running head, the text, the notes and the stamps.
import { useTextos } from "../comun/lengua.jsx";

const MATERIAS = ["front", "back", "plate", "cover", "library", "blank"];
const inferido = (u) => u?.anchor?.type === "page" && u?.anchor?.source === "inferred";

// The sheet of one unit: margin, hidden heading, running head, text, notes and stamps.
export default function Hoja({ unidad, total, hijos }) {
    const { t } = useTextos();
    const folio = unidad.printed ? (inferido(unidad) ? `[${unidad.printed}]` : String(unidad.printed)) : t("sinFolio");
    const confianza = typeof unidad.confidence === "number" && unidad.confidence < 0.995 ? Math.round(unidad.confidence * 100) : null;
    const materia = unidad.anchor?.matter;
    const notas = Array.isArray(unidad.notes) ? unidad.notes : [];
    return (
        <div className="hoja" data-unidad={unidad.id}>
            <div className="margen" aria-hidden="true">
                <span className="folio">{folio}</span>
                <span className="fisica">
                    {unidad.ord}/{total}
                </span>
            </div>
            <h2 className="oculto">
                {t("paginaFisica", { n: unidad.ord, total })}
                {unidad.printed ? `, ${unidad.printed}` : ""}
            </h2>
            {unidad.header && <p className="titulillo">{unidad.header}</p>}
            {hijos}
            {notas.length > 0 && (
                <section className="notas-pie">
                    <p className="etiqueta">{t("notas")}</p>
                    <ol>
                        {notas.map((n, i) => (
                            <li key={i}>{String(n)}</li>
                        ))}
                    </ol>
                </section>
            )}
            <p className="sellos">
                <span className="sello">{t("leidoPor", { quien: unidad.reader ?? "" })}</span>
                {confianza !== null && <span className="sello">{t("confianza", { p: confianza })}</span>}
                {inferido(unidad) && <span className="sello oro">{t("inferido")}</span>}
                {MATERIAS.includes(materia) && <span className="sello azul">{t("matter_" + materia)}</span>}
            </p>
        </div>
    );
}
