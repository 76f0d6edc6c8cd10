// The reader's bar: the way back, the title, page turning with the folio field, the hit navigator, the view
// switch, the search, cite, ask and sheet toggles, and the export menu given as `children`.
import { useApp } from "../comun/contexto.jsx";
import {
    IconoAmbos,
    IconoAnterior,
    IconoBuscar,
    IconoCita,
    IconoFacsimil,
    IconoFicha,
    IconoPreguntar,
    IconoSiguiente,
    IconoTexto,
    IconoVolver,
} from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { PANELES } from "./lector-paneles.js";
import { PANELES_FICHA } from "./usePanelesLector.js";
import CampoFolio from "./CampoFolio.jsx";

// The bar of the reader of document `id`: `paginas` when the page controls apply (a page-like document whose
// summary is there), the current `unidad` and ordinal `q` of `G`, the hits `aciertos` with the current
// `actual`, the view `vista`, the open side `panel`; the handlers come from the reader.
export default function BarraLector(props) {
    const { id, titulo, paginas, unidad, q, G, irA, enfocarTexto, campoFolio, aciertos, actual, irAcierto } = props;
    const { vista, panel, alternar, alternarFicha, citarPagina, children } = props;
    const { ir, cambiarPrefs } = useApp();
    const { t } = useTextos();
    const n = q ?? 1;

    const botonVista = (v, Icono, clave) => (
        <button type="button" className="icono" aria-pressed={vista === v} aria-label={t(clave)} title={t(clave)} onClick={() => cambiarPrefs({ vista: v })}>
            <Icono />
        </button>
    );

    return (
        <header className="barra">
            <button type="button" className="icono" aria-label={t("volver")} title={t("volver")} onClick={() => ir({ vista: "biblioteca" })}>
                <IconoVolver />
            </button>
            <h1 className="titulo-documento">{titulo}</h1>
            {paginas && (
                <nav className="paginacion">
                    <button type="button" className="icono" aria-label={t("paginaAnterior")} title={t("paginaAnterior")} disabled={n <= 1} onClick={() => irA(n - 1)}>
                        <IconoAnterior />
                    </button>
                    <CampoFolio id={id} unidad={unidad} irA={irA} enfocarTexto={enfocarTexto} campo={campoFolio} />
                    <button type="button" className="icono" aria-label={t("paginaSiguiente")} title={t("paginaSiguiente")} disabled={n >= G} onClick={() => irA(n + 1)}>
                        <IconoSiguiente />
                    </button>
                    <span className="cuenta solo-escritorio">
                        {n}/{G}
                    </span>
                </nav>
            )}
            {aciertos.length > 0 && actual >= 0 && (
                <nav className="aciertos" aria-label={t("aciertosDeBusqueda", { i: actual + 1, n: aciertos.length })}>
                    <button type="button" className="icono" aria-label={t("anterior")} disabled={actual <= 0} onClick={() => irAcierto(actual - 1)}>
                        <IconoAnterior />
                    </button>
                    <span className="cuenta">
                        {actual + 1}/{aciertos.length}
                    </span>
                    <button type="button" className="icono" aria-label={t("siguiente")} disabled={actual >= aciertos.length - 1} onClick={() => irAcierto(actual + 1)}>
                        <IconoSiguiente />
                    </button>
                </nav>
            )}
            <span className="separa" />
            {paginas && (
                <div className="segmentado solo-escritorio" role="group" aria-label={t("vista")}>
                    {botonVista("facsimil", IconoFacsimil, "facsimil")}
                    {botonVista("ambos", IconoAmbos, "ambos")}
                    {botonVista("texto", IconoTexto, "texto")}
                </div>
            )}
            {PANELES.buscar && (
                <button type="button" className="icono" aria-pressed={panel === "buscar"} aria-label={t("buscar")} title={`${t("buscar")} (/)`} onClick={(ev) => alternar("buscar", ev.currentTarget)}>
                    <IconoBuscar />
                </button>
            )}
            <button type="button" className="boton fantasma citar-pagina" title={`${t("copiarCita")} (c)`} onClick={citarPagina}>
                <IconoCita size={18} />
                <span className="ocultable">{t("citar")}</span>
            </button>
            {PANELES.preguntar && (
                <button type="button" className="icono solo-escritorio" aria-pressed={panel === "preguntar"} aria-label={t("preguntar")} title={t("preguntar")} onClick={(ev) => alternar("preguntar", ev.currentTarget)}>
                    <IconoPreguntar />
                </button>
            )}
            {PANELES.ficha && (
                <button type="button" className="icono" aria-pressed={PANELES_FICHA.includes(panel)} aria-label={t("ficha")} title={`${t("ficha")} (f)`} onClick={(ev) => alternarFicha(ev.currentTarget)}>
                    <IconoFicha />
                </button>
            )}
            {children}
        </header>
    );
}
