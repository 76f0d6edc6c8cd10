// One unit's text in the reader: blocks with their passages and cite buttons (each citing its block's passages
// from the first to the last), found words and underlines, every visible line carrying its offset in the unit
// text.
import { memo, useEffect, useMemo, useRef } from "react";
import { IconoManicula } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { expresionDeResaltado } from "../comun/resaltado.js";
import {
    bloquesDeTexto,
    citaDeBloque,
    marcasDeTerminos,
    pasajesDeBloques,
    pasajesDeUnidad,
    subrayadosDeUnidad,
    trozosDeBloques,
    ultimosPasajesDeBloques,
} from "./texto.js";

// The element of one line of text inside its marks, the first mark innermost.
function lineaConMarcas(clave, texto, desde, marcas, porId, alClicAnotacion) {
    let el = (
        <span key={clave} data-o={desde}>
            {texto}
        </span>
    );
    marcas.forEach((m, i) => {
        if (m.clase === "subrayado") {
            const a = porId.get(m.id);
            el = (
                <mark
                    key={`${clave}-${i}`}
                    className="subrayado"
                    data-anotacion={m.id}
                    data-nota={m.titulo ? "" : undefined}
                    title={m.titulo || undefined}
                    onClick={() => alClicAnotacion?.(a)}
                >
                    {el}
                </mark>
            );
        } else {
            el = <mark key={`${clave}-${i}`}>{el}</mark>;
        }
    });
    return el;
}

// The pieces of one span between its marks, split at line feeds into line elements and line breaks.
function contenidoDeTramo(texto, tramo, trozos, porId, alClicAnotacion) {
    const salida = [];
    for (const trozo of trozos) {
        const lineas = texto.slice(trozo.desde, trozo.hasta).split("\n");
        let o = trozo.desde;
        lineas.forEach((l, i) => {
            if (i > 0) salida.push(<br key={`br${o}`} />);
            if (l !== "") salida.push(lineaConMarcas(`l${o}`, l, o, trozo.marcas, porId, alClicAnotacion));
            o += l.length + 1;
        });
    }
    if (tramo.strong) return <strong key={`s${tramo.desde}`}>{salida}</strong>;
    if (tramo.em) return <em key={`e${tramo.desde}`}>{salida}</em>;
    return salida;
}

// The text of one unit.
function TextoUnidad({ unidad, fragmentos, anotaciones, consulta, destacado, lengua, alCitarPasaje, alClicAnotacion }) {
    const { t } = useTextos();
    const raiz = useRef(null);
    const texto = typeof unidad?.text === "string" ? unidad.text : "";
    const bloques = useMemo(() => bloquesDeTexto(texto), [texto]);
    const pasajes = useMemo(() => pasajesDeUnidad(texto, unidad?.id, fragmentos), [texto, unidad, fragmentos]);
    const marcas = useMemo(
        () => marcasDeTerminos(texto, expresionDeResaltado(consulta || "")).concat(subrayadosDeUnidad(texto, unidad.id, anotaciones)),
        [texto, consulta, anotaciones, unidad],
    );
    const pasajesPorBloque = useMemo(() => pasajesDeBloques(bloques, pasajes), [bloques, pasajes]);
    // What each block's hand cites: its passages from the first to the last.
    const citasPorBloque = useMemo(() => {
        const ultimos = ultimosPasajesDeBloques(bloques, pasajes);
        return bloques.map((b, j) => citaDeBloque(texto, b, pasajesPorBloque[j], ultimos[j]));
    }, [texto, bloques, pasajes, pasajesPorBloque]);
    const trozosPorBloque = useMemo(() => trozosDeBloques(bloques, marcas), [bloques, marcas]);
    const porId = useMemo(() => new Map((anotaciones || []).map((a) => [a.id, a])), [anotaciones]);

    useEffect(() => {
        if (destacado === undefined || destacado === null || !raiz.current) return;
        const el = Array.from(raiz.current.querySelectorAll("[data-fragmento]")).find((e) => e.dataset.fragmento === String(destacado));
        if (!el) return;
        const reducir = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
        el.scrollIntoView({ block: "center", behavior: reducir ? "auto" : "smooth" });
    }, [destacado, unidad?.id]);

    if (texto.trim() === "") {
        return (
            <article ref={raiz} lang={lengua || undefined} data-unidad={unidad?.id}>
                <p className="apagado">
                    <em>{t("sinTexto")}</em>
                </p>
            </article>
        );
    }

    return (
        <article ref={raiz} lang={lengua || undefined} data-unidad={unidad.id}>
            {bloques.map((b, j) => {
                const f = pasajesPorBloque[j]?.fragmento;
                const contenido = b.tramos.map((s, k) => contenidoDeTramo(texto, s, trozosPorBloque[j][k], porId, alClicAnotacion));
                const Etiqueta = b.tipo === "h" ? (b.nivel <= 2 ? "h2" : "h3") : b.tipo === "cita" ? "blockquote" : "p";
                const clase = f && destacado !== undefined && destacado !== null && String(f.id) === String(destacado) ? "pasaje destacado" : "pasaje";
                return (
                    <div key={b.desde} className={clase} data-fragmento={f ? f.id : undefined}>
                        {f && (
                            <button
                                type="button"
                                className="citar-pasaje"
                                aria-label={t("citarPasaje")}
                                title={t("citarPasaje")}
                                onClick={() => alCitarPasaje?.(citasPorBloque[j])}
                            >
                                <IconoManicula size={26} />
                            </button>
                        )}
                        <Etiqueta>{contenido}</Etiqueta>
                    </div>
                );
            })}
        </article>
    );
}

export default memo(TextoUnidad);
