// The ask panel: a question about the open document answered with claims that each quote one passage and
// survive the judge; discarded claims, the raw answer and the passages consulted are shown beside them.
import { useEffect, useRef, useState } from "react";
import { BarraProgreso, Boceto } from "../comun/componentes.jsx";
import { useApp } from "../comun/contexto.jsx";
import { IconoCerrar } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { elegirModelo, preguntarConVerificacion } from "./preguntar.js";
import { formatearBytes, textoDeError } from "../comun/textos.js";
import { useModelos } from "../comun/useModelos.js";

const cargaBalanza = () => import("../comun/dibujos/balanza.js").then((m) => m.default);

const porCiento = (x) => Math.round((Number(x) || 0) * 100);

// One accepted claim: the claim, its quotation, its citation, the support and the way to the passage.
function Afirmacion({ af, lengua, alIr }) {
    const { t } = useTextos();
    const p = porCiento(af.apoyo);
    return (
        <li className="afirmacion">
            <p>{af.texto}</p>
            <blockquote lang={lengua || undefined}>«{af.cita}»</blockquote>
            <div className="pie-af">
                <span className="mono rojo">{af.pasaje.cita}</span>
                <span className="medidor" title={t("respaldo", { p })}>
                    <span style={{ width: `${p}%` }} />
                </span>
                <span className="mono apagado">{t("respaldo", { p })}</span>
                {!af.literal && (
                    <span className="sello oro" title={t("citaLiteral")}>
                        ≈
                    </span>
                )}
                <button type="button" className="boton chico" onClick={() => alIr(af.pasaje.unidad_ord, af.pasaje.fragment_id)}>
                    {t("irAlPasaje")}
                </button>
            </div>
        </li>
    );
}

// The panel of the reader.
export default function PanelPreguntar({ id, resumen, alCerrar, alIr }) {
    const { nucleo, lengua, ir } = useApp();
    const { t } = useTextos();
    const capacidades = nucleo.capacidades || {};
    const [pregunta, setPregunta] = useState("");
    const [motor, setMotor] = useState(capacidades.iaLocal ? "local" : capacidades.pruebas ? "prueba" : "gemini");
    const { filas, clave, releer: leerModelos } = useModelos(nucleo);
    const [fase, setFase] = useState(null);
    const [piezas, setPiezas] = useState(0);
    const [resultado, setResultado] = useState(null);
    const [error, setError] = useState(null);
    const [progreso, setProgreso] = useState(null);
    const numero = useRef(0);
    const vivo = useRef(true);

    useEffect(() => {
        vivo.current = true;
        return () => {
            vivo.current = false;
        };
    }, []);

    const modelo = elegirModelo(filas, "generate");
    const listo = motor === "prueba" || (motor === "gemini" && clave !== "ninguna") || (motor === "local" && Boolean(modelo && modelo.descargado));

    // Runs the pipeline; the answers of a question overtaken by another, or of a closed panel, are dropped.
    const preguntar = async () => {
        if (pregunta.trim() === "" || !listo || fase) return;
        const n = ++numero.current;
        const sigue = () => vivo.current && n === numero.current;
        setResultado(null);
        setError(null);
        setPiezas(0);
        try {
            const r = await preguntarConVerificacion(
                nucleo,
                { ambito: id, pregunta, motor, lengua, modelo: motor === "local" && modelo ? modelo.id : undefined },
                { fase: (f) => sigue() && setFase(f), token: () => sigue() && setPiezas((k) => k + 1) },
            );
            if (sigue()) setResultado(r);
        } catch (e) {
            if (sigue()) setError(textoDeError(e, t));
        } finally {
            if (sigue()) setFase(null);
        }
    };

    const descargar = async () => {
        const fila = modelo;
        // Until the core's first record the bar sweeps: the download shows it is on from the click.
        setProgreso({ hecho: 0, total: 0 });
        try {
            await nucleo.descargarModelo(fila.id, (p) => vivo.current && p && setProgreso({ hecho: p.hecho, total: p.total }));
            await leerModelos();
        } catch (e) {
            if (vivo.current) setError(textoDeError(e, t));
        } finally {
            if (vivo.current) setProgreso(null);
        }
    };

    const lenguaDoc = resumen && resumen.document ? resumen.document.language : undefined;
    const pct = progreso ? (progreso.total ? Math.round((100 * progreso.hecho) / progreso.total) : 0) : 0;
    const radio = (valor, texto, pista) => (
        <label className="casilla">
            <input type="radio" name="motor" value={valor} checked={motor === valor} onChange={() => setMotor(valor)} /> {texto}
            {pista && <span className="apagado"> · {pista}</span>}
        </label>
    );
    return (
        <aside className="panel panel-preguntar" aria-labelledby="titulo-preguntar">
            <div className="panel-cabeza">
                <h2 id="titulo-preguntar">{t("preguntarTitulo")}</h2>
                <button type="button" className="icono" aria-label={t("cerrar")} onClick={alCerrar}>
                    <IconoCerrar />
                </button>
            </div>
            <div className="panel-cuerpo">
                <div className="preguntar-intro">
                    <p className="susurro">{t("preguntarTexto")}</p>
                    <Boceto carga={cargaBalanza} nombre="balanza" caja={[300, 240]} lengua={lengua} className="balanza" decorativo diferir />
                </div>
                <form
                    onSubmit={(ev) => {
                        ev.preventDefault();
                        preguntar();
                    }}
                >
                    <label htmlFor="pregunta">{t("pregunta")}</label>
                    <textarea
                        id="pregunta"
                        className="campo"
                        rows={3}
                        value={pregunta}
                        onChange={(ev) => setPregunta(ev.target.value)}
                        onKeyDown={(ev) => {
                            if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
                                ev.preventDefault();
                                preguntar();
                            }
                        }}
                    />
                    <fieldset>
                        <legend>{t("motor")}</legend>
                        {capacidades.iaLocal && radio("local", t("motorGenerar"), modelo && !modelo.descargado ? t("sinDescargar") : null)}
                        {radio("gemini", t("motorGemini"), clave === "ninguna" ? t("sinClave") : null)}
                        {capacidades.pruebas && radio("prueba", t("motorPrueba"))}
                    </fieldset>
                    {motor === "gemini" && clave === "ninguna" && (
                        <button type="button" className="boton" onClick={() => ir({ vista: "ajustes" })}>
                            {t("faltaClave")}
                        </button>
                    )}
                    {motor === "local" && modelo && !modelo.descargado && (
                        <button type="button" className="boton" disabled={progreso !== null} aria-busy={progreso !== null} onClick={descargar}>
                            {modelo.nombre} ·{" "}
                            {progreso ? t("descargando", { p: pct }) : t("descargar", { tam: formatearBytes(modelo.bytes, lengua) })}
                        </button>
                    )}
                    {motor === "local" && progreso && <BarraProgreso hecho={progreso.hecho} total={progreso.total} />}
                    <button type="submit" className="boton tinta" disabled={!listo || fase !== null || pregunta.trim() === ""}>
                        {t("enviar")}
                    </button>
                </form>
                {error && (
                    <p className="aviso-busqueda" role="alert">
                        {error}
                    </p>
                )}
                {fase && (
                    <div role="status">
                        <BarraProgreso />
                        <p className="mono">
                            {t(fase === "verificar" ? "verificando" : "pensando")}
                            {piezas > 0 ? ` · ${piezas}` : ""}
                        </p>
                    </div>
                )}
                {resultado && (
                    <div className="respuesta" aria-live="polite">
                        {resultado.aceptadas.length === 0 ? (
                            <p className="sin-respuesta">{t("sinRespuesta")}</p>
                        ) : (
                            <ol className="afirmaciones">
                                {resultado.aceptadas.map((af, i) => (
                                    <Afirmacion key={i} af={af} lengua={lenguaDoc} alIr={alIr} />
                                ))}
                            </ol>
                        )}
                        {resultado.descartadas.length > 0 && (
                            <details className="descartadas">
                                <summary>{t("descartadas", { n: resultado.descartadas.length })}</summary>
                                <ul>
                                    {resultado.descartadas.map((af, i) => (
                                        <li key={i}>
                                            {af.texto}{" "}
                                            <span className="sello">
                                                {af.motivo}
                                                {af.motivo === "sin-respaldo" ? ` ${porCiento(af.apoyo)} %` : ""}
                                            </span>
                                        </li>
                                    ))}
                                </ul>
                            </details>
                        )}
                        {resultado.bruto !== undefined && <div hidden data-bruto={resultado.bruto} />}
                        <details className="pasajes">
                            <summary>
                                {t("pasajes")} ({resultado.pasajes.length})
                            </summary>
                            <ol className="resultados">
                                {resultado.pasajes.map((a) => (
                                    <li key={`${a.documento}:${a.fragment_id}`}>
                                        <button type="button" className="resultado" onClick={() => alIr(a.unidad_ord, a.fragment_id)}>
                                            <span className="cita">{a.cita}</span>
                                            <span className="fragmento">{a.texto}</span>
                                        </button>
                                    </li>
                                ))}
                            </ol>
                        </details>
                    </div>
                )}
            </div>
        </aside>
    );
}
