// The search panel: one document or the whole library, by words, by meaning or both, with the hits and
// their citations; its query, mode, scope, result, current hit and scroll live in the shared search state.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
    ambitoEfectivo,
    avisoDeBusqueda,
    ESPERA_TECLEO_MS,
    LIMITE_BUSQUEDA,
    resumenDeBusqueda,
    rutaDeAcierto,
    textoDeAcierto,
} from "./buscar-datos.js";
import { BarraProgreso, Boceto } from "../comun/componentes.jsx";
import { CONSULTA_ESTRECHA, useApp, useBusqueda } from "../comun/contexto.jsx";
import { IconoBuscar, IconoCerrar } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { expresionDeResaltado } from "../comun/resaltado.js";
import { enfocarTrasEntrar } from "../comun/teclas-retenidas.js";
import { textoDeError } from "../comun/textos.js";

const cargaLupa = () => import("../comun/dibujos/lupa.js").then((m) => m.default);

const MODOS = ["lexica", "semantica", "hibrida"];

// One search as the typing wait compares it with the last one sent: its query, mode and scope.
const claveDeBusqueda = (consulta, modo, ambito) => JSON.stringify([String(consulta ?? ""), modo, ambito]);

// One hit's text with its marks as elements.
function TextoDeAcierto({ texto, expresion, modo }) {
    return textoDeAcierto(texto, expresion, modo).map((p, i) => (p.marca ? <mark key={i}>{p.texto}</mark> : p.texto));
}

// One hit of the list; it renders again only when its own props change, not on each keystroke or state
// change of the panel.
const FilaAcierto = memo(function FilaAcierto({ a, i, actual, expresion, modo, titulo, alElegir }) {
    const { t } = useTextos();
    return (
        <li>
            <button type="button" className="resultado" data-indice={i} aria-current={actual ? "true" : undefined} onClick={() => alElegir(a, i)}>
                <span className="cita">{a.cita}</span>
                {titulo !== null && <span className="doc"> · {titulo}</span>}{" "}
                <span className="via">
                    {(Array.isArray(a.via) ? a.via : []).map((v, k) => (
                        <span key={k} className={v === "vector" ? "sello azul" : "sello"}>
                            {t(v === "vector" ? "semantica" : "lexica")}
                        </span>
                    ))}
                </span>
                <span className="fragmento">
                    <TextoDeAcierto texto={a.texto} expresion={expresion} modo={modo} />
                </span>
                {a.contexto && <span className="contexto">{a.contexto}</span>}
            </button>
        </li>
    );
});

// The panel. `ambitoFijo` "biblioteca" from the library view; `documento` and `titulo` from the reader;
// `pedido` a number that, when it changes, runs the held query (a submit in the library's field).
export default function PanelBuscar({ ambitoFijo, documento, titulo, alCerrar, pedido }) {
    const { nucleo, setBusqueda, entradas, ir, lengua } = useApp();
    const busqueda = useBusqueda();
    const { t } = useTextos();
    const [ocupado, setOcupado] = useState(false);
    const [error, setError] = useState(null);
    const ambito = ambitoEfectivo(busqueda, ambitoFijo, documento);
    // The search last sent (query, mode and scope), and the typing wait not yet run out.
    const ultima = useRef(busqueda.resultado ? claveDeBusqueda(busqueda.consulta, busqueda.modo, ambito) : null);
    const espera = useRef(null);
    const numero = useRef(0);
    const vivo = useRef(true);
    const lista = useRef(null);
    const panel = useRef(null);
    const desplazado = useRef(busqueda.scroll || 0);
    const actual = useRef(busqueda);
    actual.current = busqueda;
    const ambitoRef = useRef(ambito);
    ambitoRef.current = ambito;

    // Runs a search; several may be in flight, and only the latest one's answer or failure lands.
    const buscar = useCallback(
        async (q = actual.current.consulta, m = actual.current.modo, s = ambitoRef.current) => {
            const n = ++numero.current;
            ultima.current = claveDeBusqueda(q, m, s);
            if (String(q).trim() === "") {
                setOcupado(false);
                setBusqueda({ resultado: null, actual: -1 });
                return;
            }
            setOcupado(true);
            setError(null);
            try {
                const r = await nucleo.buscar({ ambito: s, consulta: q, modo: m, limite: LIMITE_BUSQUEDA, lengua });
                if (n !== numero.current || !vivo.current) return;
                // The field keeps whatever was typed while the search ran.
                setBusqueda({ resultado: r, actual: -1, scroll: 0, modo: m, ambito: s });
                if (lista.current) lista.current.scrollTop = 0;
                desplazado.current = 0;
            } catch (e) {
                if (n !== numero.current || !vivo.current) return;
                setError(textoDeError(e, t));
            } finally {
                if (n === numero.current && vivo.current) setOcupado(false);
            }
        },
        [nucleo, lengua, setBusqueda, t],
    );

    useEffect(() => {
        vivo.current = true;
        return () => {
            vivo.current = false;
            setBusqueda({ scroll: desplazado.current });
        };
    }, [setBusqueda]);

    // A new document in the reader starts its own search, unless a library result or this document's is held.
    useEffect(() => {
        const b = actual.current;
        if (ambitoFijo || !documento) return;
        if ((b.ambito === "biblioteca" && b.resultado) || b.ambito === documento) return;
        setBusqueda({ ambito: documento, resultado: null, actual: -1 });
    }, [documento, ambitoFijo, setBusqueda]);

    // Typing in the lexical mode searches 280 ms after the last change. The search last sent is not sent again
    // by the wait: a submit (here or in the library's field) may have sent it already, and its answer may have
    // landed without being shown yet.
    useEffect(() => {
        if (busqueda.modo !== "lexica") return undefined;
        const reloj = setTimeout(() => {
            espera.current = null;
            const b = actual.current;
            if (claveDeBusqueda(b.consulta, b.modo, ambitoRef.current) === ultima.current) return;
            buscar();
        }, ESPERA_TECLEO_MS);
        espera.current = reloj;
        return () => clearTimeout(reloj);
    }, [busqueda.consulta, busqueda.modo, ambito, buscar]);

    // A submit runs the held query at once; the typing wait still pending is dropped.
    const enviarYa = useCallback(() => {
        clearTimeout(espera.current);
        espera.current = null;
        buscar();
    }, [buscar]);

    // A submit from outside (the library's field, a positive number that grows) runs the held query.
    const atendido = useRef(0);
    useEffect(() => {
        if (!pedido || pedido === atendido.current) return;
        atendido.current = pedido;
        enviarYa();
    }, [pedido, enviarYa]);

    // At the first showing: focus without a result, the stored scroll, the current hit in view. A panel not
    // laid out yet (its view still loading) gets them once it has a height, rather than keeping its own 0.
    useLayoutEffect(() => {
        const b = actual.current;
        // The field heads the panel, in sight: bringing it into view would lay the page out at once, ahead of
        // the frame that starts the panel's slide. From the library (whose field the panel is opened from) it
        // takes the focus once the panel has slid in, the keys typed meanwhile typed into it then.
        const q = document.getElementById("q");
        if (!b.resultado && q) {
            const desde = document.activeElement;
            if (ambitoFijo === "biblioteca" && panel.current) {
                const libre = () => [null, document.body, desde].includes(document.activeElement);
                enfocarTrasEntrar(panel.current, libre, () => q.focus({ preventScroll: true }), desde);
            } else {
                q.focus({ preventScroll: true });
            }
        }
        const l = lista.current;
        if (!l) return undefined;
        desplazado.current = b.scroll || 0;
        // Nothing to place (no stored scroll, no current hit): reading the list's height would lay it out now.
        if (!b.scroll && !(b.actual >= 0)) return undefined;
        const colocar = () => {
            l.scrollTop = b.scroll || 0;
            const el = b.actual >= 0 ? l.querySelector(`[data-indice="${b.actual}"]`) : null;
            if (el) {
                const caja = l.getBoundingClientRect();
                const suya = el.getBoundingClientRect();
                if (suya.top < caja.top || suya.bottom > caja.bottom) el.scrollIntoView({ block: "nearest" });
            }
            desplazado.current = l.scrollTop;
        };
        if (l.clientHeight > 0 || typeof ResizeObserver !== "function") {
            colocar();
            return undefined;
        }
        const observador = new ResizeObserver(() => {
            if (l.clientHeight === 0) return;
            observador.disconnect();
            colocar();
        });
        observador.observe(l);
        return () => observador.disconnect();
    }, []);

    const enviar = (ev) => {
        ev.preventDefault();
        enviarYa();
    };
    const cambiarModo = (m) => {
        setBusqueda({ modo: m });
        if (busqueda.consulta.trim() !== "") buscar(busqueda.consulta, m);
    };
    const cambiarAmbito = (s) => {
        setBusqueda({ ambito: s });
        buscar(busqueda.consulta, busqueda.modo, s);
    };
    // Goes to a hit. In the narrow layout the panel covers the reader, so it closes: the passage is seen at
    // once, and the bar's navigator steps on through the hits. (The closer is read through a ref, so that the
    // hits keep one handler across the host's renders.)
    const cerrar = useRef(alCerrar);
    cerrar.current = alCerrar;
    const elegir = useCallback(
        (a, i) => {
            setBusqueda({ actual: i, scroll: lista.current ? lista.current.scrollTop : desplazado.current });
            ir(rutaDeAcierto(a));
            if (window.matchMedia(CONSULTA_ESTRECHA).matches) cerrar.current?.();
        },
        [setBusqueda, ir],
    );

    const r = busqueda.resultado;
    const biblioteca = ambito === "biblioteca";
    const conMarcas = r && r.modo !== "semantica";
    const expresion = useMemo(() => (conMarcas ? expresionDeResaltado(busqueda.consulta) : null), [conMarcas, busqueda.consulta]);
    const aviso = avisoDeBusqueda(r, busqueda.modo, ambito, t);
    const titulos = useMemo(() => new Map((entradas || []).map((e) => [e.id, e.titulo])), [entradas]);
    const aciertos = r && Array.isArray(r.aciertos) ? r.aciertos : [];
    return (
        <aside ref={panel} className="panel panel-buscar" aria-labelledby="titulo-buscar">
            <div className="panel-cabeza">
                <h2 id="titulo-buscar">{biblioteca ? t("buscarBiblioteca") : t("buscarEn", { titulo: titulo ?? "" })}</h2>
                <button type="button" className="icono" aria-label={t("cerrar")} onClick={alCerrar}>
                    <IconoCerrar />
                </button>
            </div>
            <form role="search" className="buscador" onSubmit={enviar}>
                <label htmlFor="q" className="oculto">
                    {t("consulta")}
                </label>
                <input
                    id="q"
                    data-enfoque
                    className="campo grande"
                    type="search"
                    autoComplete="off"
                    placeholder={t("consulta")}
                    value={busqueda.consulta}
                    onChange={(ev) => setBusqueda({ consulta: ev.target.value })}
                    onKeyDown={(ev) => {
                        // Escape closes the panel, as its close button does (the field is not cleared).
                        if (ev.key !== "Escape") return;
                        ev.preventDefault();
                        alCerrar?.();
                    }}
                />
                <button type="submit" className="boton tinta" aria-label={t("buscar")}>
                    <IconoBuscar /> {t("buscar")}
                </button>
                <div className="segmentado" role="group" aria-label={t("vista")}>
                    {MODOS.map((m) => (
                        <button key={m} type="button" className="boton chico" aria-pressed={busqueda.modo === m} onClick={() => cambiarModo(m)}>
                            {t(m)}
                        </button>
                    ))}
                </div>
                {!ambitoFijo && documento && (
                    <div className="segmentado" role="group">
                        <button type="button" className="boton chico" aria-pressed={!biblioteca} onClick={() => cambiarAmbito(documento)}>
                            {t("esteDocumento")}
                        </button>
                        <button type="button" className="boton chico" aria-pressed={biblioteca} onClick={() => cambiarAmbito("biblioteca")}>
                            {t("todaBiblioteca")}
                        </button>
                    </div>
                )}
            </form>
            {ocupado && <BarraProgreso />}
            <div
                className="panel-cuerpo"
                ref={lista}
                onScroll={(ev) => {
                    desplazado.current = ev.currentTarget.scrollTop;
                }}
            >
                {error && (
                    <p className="aviso-busqueda" role="alert">
                        {error}
                    </p>
                )}
                {aviso && <p className="aviso-busqueda">{aviso}</p>}
                <p className="susurro" aria-live="polite">
                    {r ? resumenDeBusqueda(r, busqueda.modo, t) : ""}
                </p>
                {r && aciertos.length === 0 && (
                    <div className="vacio">
                        <Boceto carga={cargaLupa} nombre="lupa" caja={[340, 240]} lengua={lengua} className="lupa" style={{ width: 240 }} />
                        <p>{t("sinResultados", { q: busqueda.consulta })}</p>
                    </div>
                )}
                {aciertos.length > 0 && (
                    <ol className="resultados">
                        {aciertos.map((a, i) => (
                            <FilaAcierto
                                key={`${a.documento}:${a.fragment_id}`}
                                a={a}
                                i={i}
                                actual={i === busqueda.actual}
                                expresion={expresion}
                                modo={r.modo}
                                titulo={biblioteca ? (titulos.get(a.documento) ?? "") : null}
                                alElegir={elegir}
                            />
                        ))}
                    </ol>
                )}
            </div>
        </aside>
    );
}
