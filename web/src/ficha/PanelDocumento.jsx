// The document sheet: the side panel with the record (metadata and provenance, rights, file facts, spaces,
// validation, extensions, stages, the dump), the contents, the figures and the annotations of a document.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { BarraProgreso, Boceto } from "../comun/componentes.jsx";
import { useApp } from "../comun/contexto.jsx";
import {
    anotacionesOrdenadas,
    cajaDeFigura,
    CAMPOS,
    enlaceDeCampo,
    etiquetaDeCampo,
    filasDeFases,
    folioDeOrden,
    lineaDeExtension,
    procedenciaDeCampo,
    regionValida,
    selloDeInforme,
    textoDeProcedencia,
    textoDeValidacionFallida,
    textoDeVolcado,
    trozosDeTexto,
    valorDeCampo,
} from "./ficha.js";
import { IconoBorrar, IconoCerrar, IconoExportar, IconoImportar, IconoRevectorizar } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { direccionSegura, esRemoto, hostDe } from "../comun/direcciones.js";
import { ordenDeUnidad } from "../comun/unidades.js";
import { formatearBytes, formatearTiempo, textoDeCarpeta, textoDeFallo } from "../comun/textos.js";

const PESTANAS = ["ficha", "indice", "figuras", "anotaciones"];
const cargaMargen = () => import("../comun/dibujos/margen.js").then((m) => m.default);

// The empty state of a tab: the margin sketch and a text.
function Vacio({ texto }) {
    const { lengua } = useApp();
    return (
        <div className="vacio">
            <Boceto carga={cargaMargen} nombre="margen" caja={[300, 200]} lengua={lengua} style={{ width: 240 }} />
            <p>{texto}</p>
        </div>
    );
}

// A row of a two-column table.
function Fila({ etiqueta, children, extra }) {
    return (
        <tr>
            <th scope="row">
                {etiqueta}
                {extra}
            </th>
            <td>{children}</td>
        </tr>
    );
}

// The contents tab: one button per section going to its unit.
function Indice({ resumen, alIr }) {
    const { t } = useTextos();
    const secciones = Array.isArray(resumen?.sections) ? resumen.sections : [];
    if (secciones.length === 0) return <p className="apagado">{t("secciones")}: 0</p>;
    return (
        <ul className="indice">
            {secciones.map((s, i) => {
                const ord = ordenDeUnidad(resumen, s.unit_from);
                const nivel = Number(s.level) || 1;
                return (
                    <li key={s.id ?? i} style={{ paddingLeft: Math.max(0, nivel - 1) * 14 }}>
                        <button type="button" onClick={() => alIr(ord)} style={{ fontStyle: nivel > 1 ? "italic" : "normal" }}>
                            {String(s.title ?? "")} <span className="folio">{folioDeOrden(resumen, ord)}</span>
                        </button>
                        {s.summary && <p className="apagado">{String(s.summary)}</p>}
                    </li>
                );
            })}
        </ul>
    );
}

// A figure's image: a remote one waits for consent; a region clips the image to the region's box.
function ImagenFigura({ id, figura, region, alt }) {
    const { nucleo } = useApp();
    const { t } = useTextos();
    const remota = esRemoto(figura.image);
    const [consentida, setConsentida] = useState(false);
    const [url, setUrl] = useState(null);
    const [natural, setNatural] = useState(null);
    useEffect(() => {
        if (remota && !consentida) return undefined;
        let vivo = true;
        // A remote image is asked for over https: the page's policy allows no cleartext images.
        const pedir = remota ? Promise.resolve(direccionSegura(figura.image)) : nucleo.recurso(id, figura.image);
        pedir.then(
            (u) => vivo && setUrl(u || null),
            () => {},
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, figura.image, remota, consentida]);

    if (remota && !consentida) {
        const host = hostDe(figura.image) || String(figura.image);
        return (
            <div className="imagen-remota">
                <p>{t("imagenRemota", { host })}</p>
                <button type="button" className="boton chico" onClick={() => setConsentida(true)}>
                    {t("cargarRemota", { host })}
                </button>
            </div>
        );
    }
    if (!url) return <div className="figura-espera" style={{ aspectRatio: "4 / 3", background: "var(--papel-2)" }} />;
    if (!region) return <img src={url} alt={alt} style={{ maxWidth: "100%", border: "1px solid var(--filete)" }} />;
    if (!natural) {
        return (
            <img
                src={url}
                alt=""
                style={{ position: "absolute", visibility: "hidden", width: 1, height: 1 }}
                onLoad={(e) => setNatural([e.currentTarget.naturalWidth, e.currentTarget.naturalHeight])}
            />
        );
    }
    const c = cajaDeFigura(region, natural[0], natural[1]);
    return (
        <div className="figura-recorte" role="img" aria-label={alt} style={{ width: "100%", aspectRatio: String(c.proporcion), overflow: "hidden", position: "relative" }}>
            <img src={url} alt="" style={{ position: "absolute", maxWidth: "none", width: `${c.ancho}%`, left: `${c.izquierda}%`, top: `${c.arriba}%` }} />
        </div>
    );
}

// The figures tab: the figure list fetched when the tab opens.
function Figuras({ id, resumen, alIr }) {
    const { nucleo } = useApp();
    const { t } = useTextos();
    const [figuras, setFiguras] = useState(null);
    useEffect(() => {
        let vivo = true;
        nucleo.figuras(id).then(
            (f) => vivo && setFiguras(Array.isArray(f) ? f : []),
            () => {},
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id]);
    if (figuras === null) return <BarraProgreso />;
    if (figuras.length === 0) return <Vacio texto={t("sinFiguras")} />;
    return (
        <ol className="resultados">
            {figuras.map((f, k) => {
                const i = k + 1;
                const ord = ordenDeUnidad(resumen, f.unit);
                const region = regionValida(f.anchor?.region) ? f.anchor.region : null;
                const entera = f.image === `blob:${f.unit}`;
                const alt = f.description || f.caption || `${t("figura")} ${i}`;
                return (
                    <li key={f.id ?? k}>
                        <ImagenFigura id={id} figura={f} region={entera ? null : region} alt={alt} />
                        <p className="etiqueta">
                            {t("figura")} {i} · {folioDeOrden(resumen, ord)}
                        </p>
                        {f.caption && <p><i>{String(f.caption)}</i></p>}
                        {f.description && (
                            <p className="oculto">
                                {t("descripcion")}: {String(f.description)}
                            </p>
                        )}
                        <button type="button" className="boton chico" onClick={() => alIr(ord, region)}>
                            {t("verEnPagina")}
                        </button>
                    </li>
                );
            })}
        </ol>
    );
}

// The annotations tab: exports, import, and the list with its note editor. The control that held the focus goes
// with an edit saved or cancelled and with a deletion: the focus then goes to the annotation's own place (its
// note button), or, for one deleted, to the annotation that followed it, else the one before, else the tab.
function Anotaciones({ resumen, anotaciones, alIr }) {
    const { t } = useTextos();
    const { avisar } = useApp();
    // A failed export is told in a notice.
    const noExportado = (fallo) => avisar(textoDeFallo(t, "noExportado", {}, fallo), { tipo: "error" });
    const fichero = useRef(null);
    const [editando, setEditando] = useState(null);
    const [texto, setTexto] = useState("");
    const lista = anotacionesOrdenadas(anotaciones?.lista, resumen);
    // Where the focus goes once the list is drawn again: {id (null: the tab), que ("nota" or "lugar")}.
    const enfocar = useRef(null);
    useLayoutEffect(() => {
        const destino = enfocar.current;
        const panel = fichero.current?.closest("aside");
        if (!destino || !panel) return;
        enfocar.current = null;
        const item = destino.id === null ? null : panel.querySelector(`li[data-anotacion="${CSS.escape(destino.id)}"]`);
        const control = item
            ? item.querySelector(destino.que === "nota" ? ".boton.fantasma" : ".resultado")
            : panel.querySelector("[role=tab][aria-selected=true]");
        control?.focus({ preventScroll: true });
    });
    const dejarDeEditar = (id) => {
        enfocar.current = { id, que: "nota" };
        setEditando(null);
    };
    const borrar = (id) => {
        const i = lista.findIndex((a) => a.id === id);
        const vecina = lista[i + 1] ?? lista[i - 1] ?? null;
        enfocar.current = { id: vecina ? vecina.id : null, que: "lugar" };
        anotaciones.borrar(id);
    };
    const elegido = async (e) => {
        const f = e.target.files?.[0];
        e.target.value = "";
        if (!f) return;
        try {
            await anotaciones.importar(await f.text());
        } catch {
            // The controller reports its own failures.
        }
    };
    return (
        <>
            <p className="apagado" style={{ fontSize: "small" }}>
                {t("anotacionesFuera")}
            </p>
            <div className="acciones">
                <button type="button" className="boton chico" onClick={() => anotaciones.exportarW3C().catch(noExportado)}>
                    <IconoExportar /> {t("exportarAnotaciones")}
                </button>
                <button type="button" className="boton chico" onClick={() => anotaciones.exportarMarkdown().catch(noExportado)}>
                    <IconoExportar /> {t("exportarMarkdown")}
                </button>
                <button type="button" className="boton chico" onClick={() => fichero.current?.click()}>
                    <IconoImportar /> {t("importarAnotaciones")}
                </button>
                <input ref={fichero} type="file" hidden accept=".json,.qorva.json,application/ld+json" onChange={elegido} />
            </div>
            {lista.length === 0 ? (
                <Vacio texto={t("sinAnotaciones")} />
            ) : (
                <ul className="afirmaciones">
                    {lista.map((a) => {
                        const ord = a.unidad ? ordenDeUnidad(resumen, a.unidad) : Number(a.ord) || 1;
                        return (
                            <li key={a.id} className="afirmacion" data-anotacion={a.id}>
                                <button type="button" className="resultado" onClick={() => alIr(ord)}>
                                    <span className="cita">{String(a.cita ?? "")}</span>{" "}
                                    <i className="fragmento">«{String(a.exacto ?? "")}»</i>
                                </button>
                                {editando === a.id ? (
                                    <form
                                        className="editor-nota"
                                        onSubmit={(e) => {
                                            e.preventDefault();
                                            anotaciones.editar(a.id, texto.trim());
                                            dejarDeEditar(a.id);
                                        }}
                                    >
                                        <textarea
                                            className="campo"
                                            rows={3}
                                            aria-label={t("escribirNota")}
                                            placeholder={t("escribirNota")}
                                            autoFocus
                                            value={texto}
                                            onChange={(e) => setTexto(e.target.value)}
                                            onKeyDown={(e) => {
                                                // Escape leaves the editor, which is what it is in, not the panel.
                                                if (e.key !== "Escape") return;
                                                e.preventDefault();
                                                dejarDeEditar(a.id);
                                            }}
                                        />
                                        <div className="acciones">
                                            <button type="submit" className="boton tinta chico">
                                                {t("guardar")}
                                            </button>
                                            <button type="button" className="boton fantasma chico" onClick={() => dejarDeEditar(a.id)}>
                                                {t("cancelar")}
                                            </button>
                                        </div>
                                    </form>
                                ) : (
                                    <div>
                                        {a.nota && <p>{String(a.nota)}</p>}
                                        <button
                                            type="button"
                                            className="boton fantasma chico"
                                            onClick={() => {
                                                setEditando(a.id);
                                                setTexto(a.nota ?? "");
                                            }}
                                        >
                                            {t("nota")}
                                        </button>
                                        <button type="button" className="icono" aria-label={t("borrarAnotacion")} title={t("borrarAnotacion")} onClick={() => borrar(a.id)}>
                                            <IconoBorrar />
                                        </button>
                                    </div>
                                )}
                            </li>
                        );
                    })}
                </ul>
            )}
        </>
    );
}

// A section of the record tab.
function Bloque({ titulo, extra, children }) {
    return (
        <section className="bloque">
            <h3>
                {titulo}
                {extra}
            </h3>
            {children}
        </section>
    );
}

// The metadata rows with their provenance, the undated range and the original language.
function Metadatos({ metadatos }) {
    const { t, lengua } = useTextos();
    const qorv = metadatos?.qorv ?? {};
    const filas = CAMPOS.map((c) => [c, valorDeCampo(metadatos?.[c[0]])]).filter(([, v]) => v !== "");
    const sinFecha = qorv.undated && typeof qorv.undated === "object" ? qorv.undated : null;
    return (
        <table className="tabla">
            <tbody>
                {filas.map(([c, valor]) => {
                    const enlace = enlaceDeCampo(c[0], valor);
                    const p = procedenciaDeCampo(metadatos, c[0]);
                    return (
                        <Fila key={c[0]} etiqueta={etiquetaDeCampo(c, lengua)}>
                            {enlace ? (
                                <a href={enlace} target="_blank" rel="noopener noreferrer">
                                    {valor}
                                </a>
                            ) : (
                                valor
                            )}
                            {p && <span className="fuente-campo"> {textoDeProcedencia(p)}</span>}
                        </Fila>
                    );
                })}
                {sinFecha && (
                    <Fila etiqueta={t("sinFecha", { de: sinFecha.from ?? "?", a: sinFecha.to ?? "?" })}>{String(sinFecha.basis ?? "")}</Fila>
                )}
                {qorv.original_language !== undefined && (
                    <Fila etiqueta={lengua === "en" ? "Original language" : "Lengua original"}>{String(qorv.original_language)}</Fila>
                )}
            </tbody>
        </table>
    );
}

// The validation block: runs when shown and on the button. The stamp states only what was checked: a report
// with a check that could not run is incomplete, and says why; a validation that failed (the file is not
// there) says so in place of the last report, which no longer holds.
function Validacion({ id }) {
    const { nucleo } = useApp();
    const { t } = useTextos();
    const [informe, setInforme] = useState(null);
    const [fallo, setFallo] = useState(null);
    const [ocupado, setOcupado] = useState(false);
    const vivo = useRef(true);
    const validar = () => {
        setOcupado(true);
        nucleo.validar(id).then(
            (r) => {
                if (!vivo.current) return;
                setInforme(r);
                setFallo(null);
                setOcupado(false);
            },
            (e) => {
                if (!vivo.current) return;
                setInforme(null);
                setFallo(e);
                setOcupado(false);
            },
        );
    };
    useEffect(() => {
        vivo.current = true;
        validar();
        return () => {
            vivo.current = false;
        };
        // Validation runs once each time the tab is shown.
    }, [id]);
    const linea = (x, clase, i) => (
        <li key={i}>
            <span className={`sello ${clase}`}>{String(x.code ?? "")}</span> {String(x.message ?? "")}
            {x.where && <span className="apagado"> · {String(x.where)}</span>}
        </li>
    );
    const sinHacer = (x, i) => (
        <li key={i} className="sin-comprobar">
            <span className="sello oro">{String(x.code ?? "")}</span>{" "}
            {t("sinComprobar", {
                motivo: textoDeCarpeta(x.reason ?? "no_space", { carpeta: x.folder, libres: x.available }, t) ?? String(x.message ?? ""),
            })}
        </li>
    );
    const sello = informe && selloDeInforme(informe);
    return (
        <Bloque titulo={t("validacion")}>
            {ocupado && <BarraProgreso />}
            {fallo !== null && (
                <p className="aviso-busqueda fallo-validacion" role="alert">
                    {textoDeValidacionFallida(fallo, t)}
                </p>
            )}
            {informe && (
                <>
                    <p>
                        <span className={`sello ${sello === "valido" ? "azul" : sello === "incompleto" ? "oro" : "rojo"}`}>{t(sello)}</span>{" "}
                        <span className="apagado">
                            {String(informe.version ?? "")} · {(Array.isArray(informe.profile) ? informe.profile : [informe.profile ?? ""]).join(" ")}
                        </span>
                    </p>
                    <ul className="informe">
                        {(Array.isArray(informe.not_run) ? informe.not_run : []).map((x, i) => sinHacer(x, `n${i}`))}
                        {(informe.errors ?? []).map((x, i) => linea(x, "rojo", `e${i}`))}
                        {(informe.warnings ?? []).map((x, i) => linea(x, "oro", `w${i}`))}
                    </ul>
                </>
            )}
            <button type="button" className="boton chico" disabled={ocupado} onClick={validar}>
                {t("validar")}
            </button>
        </Bloque>
    );
}

// The stages block: fetched when shown, a failure counting as none.
function Fases({ id }) {
    const { nucleo } = useApp();
    const { t, lengua } = useTextos();
    const [fases, setFases] = useState(null);
    useEffect(() => {
        let vivo = true;
        nucleo.procedencia(id).then(
            (f) => vivo && setFases(Array.isArray(f) ? f : []),
            () => vivo && setFases([]),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id]);
    const { filas, resto } = filasDeFases(fases ?? [], lengua);
    return (
        <Bloque titulo={t("fases")}>
            {fases === null ? (
                <BarraProgreso />
            ) : (
                <table className="tabla fases">
                    <tbody>
                        {filas.map((f, i) => (
                            <Fila key={i} etiqueta={f.fase} extra={<span className="fuente-campo"> {f.cuando}</span>}>
                                {f.valor}
                            </Fila>
                        ))}
                    </tbody>
                </table>
            )}
            {resto > 0 && <p className="apagado">… {resto}</p>}
        </Bloque>
    );
}

// The dump block: fetched on request and shown as text only.
function Volcado({ id }) {
    const { nucleo } = useApp();
    const { t } = useTextos();
    const [texto, setTexto] = useState(null);
    const vivo = useRef(true);
    useEffect(
        () => () => {
            vivo.current = false;
        },
        [],
    );
    const ver = () =>
        nucleo.volcado(id).then(
            (v) => vivo.current && setTexto(textoDeVolcado(v)),
            () => {},
        );
    return (
        <Bloque titulo={t("volcado")}>
            {texto === null ? (
                <button type="button" className="boton chico" onClick={ver}>
                    {t("verVolcado")}
                </button>
            ) : (
                <pre className="codigo">
                    {trozosDeTexto(texto).map((trozo, i) => (
                        <span key={i} className="trozo">
                            {trozo}
                        </span>
                    ))}
                </pre>
            )}
        </Bloque>
    );
}

// The record tab.
function Ficha({ id, resumen, alRevectorizar }) {
    const { entradas } = useApp();
    const { t, lengua } = useTextos();
    const d = resumen?.document ?? {};
    const meta = resumen?.meta ?? {};
    const metadatos = d.metadata && typeof d.metadata === "object" ? d.metadata : { type: "document" };
    const derechos = d.rights && typeof d.rights === "object" ? Object.entries(d.rights).filter(([, v]) => v !== null && v !== undefined && v !== "") : [];
    const entrada = (entradas ?? []).find((e) => e.id === id);
    const espacios = Array.isArray(resumen?.spaces) ? resumen.spaces : [];
    const extensiones = Array.isArray(resumen?.extensions) ? resumen.extensions : [];
    const texto = (v) => (typeof v === "string" ? v : JSON.stringify(v));
    return (
        <>
            <Bloque titulo={t("metadatos")} extra={<small className="apagado"> {t("procedenciaCampo")}</small>}>
                <Metadatos metadatos={metadatos} />
            </Bloque>
            {derechos.length > 0 && (
                <Bloque titulo={t("derechos")}>
                    <table className="tabla">
                        <tbody>
                            {derechos.map(([k, v]) => (
                                <Fila key={k} etiqueta={k}>
                                    {texto(v)}
                                </Fila>
                            ))}
                        </tbody>
                    </table>
                </Bloque>
            )}
            <Bloque titulo={t("fichero")}>
                <table className="tabla">
                    <tbody>
                        <Fila etiqueta={t("version")}>
                            QORV {String(resumen?.version ?? "")}
                            {resumen?.legacy && (
                                <>
                                    {" · "}
                                    <span className="sello oro">{t("legado", { v: resumen.version ?? "" })}</span>
                                </>
                            )}
                        </Fila>
                        <Fila etiqueta={t("perfil")}>{String(meta.profile ?? "—")}</Fila>
                        <Fila etiqueta={t("tipo")}>
                            {String(d.kind ?? "")} · {String(d.mime ?? "")}
                        </Fila>
                        <Fila etiqueta={t("unidades", { n: "" }).trim()}>
                            {`${d.unit_count ?? 0} · ${resumen?.fragmentos ?? 0} fragmentos · ${resumen?.figuras ?? 0} ${t("figuras").toLowerCase()}`}
                        </Fila>
                        {d.duration !== undefined && d.duration !== null && <Fila etiqueta={t("duracion")}>{formatearTiempo(d.duration)}</Fila>}
                        <Fila etiqueta={t("generador")}>
                            <code>{String(meta.generator ?? meta.generador ?? "—")}</code>
                        </Fila>
                        <Fila etiqueta={t("creado")}>
                            <code>{String(meta.created ?? d.created ?? "")}</code>
                        </Fila>
                        <Fila etiqueta={t("huella")}>
                            <code style={{ fontSize: 11 }}>{String(d.source_sha256 ?? "")}</code>
                        </Fila>
                        {entrada && (
                            <Fila etiqueta={t("bytes")}>
                                {formatearBytes(entrada.bytes, lengua)} · <code>{String(entrada.nombre ?? "")}</code>
                            </Fila>
                        )}
                        {meta.license_note && <Fila etiqueta={t("derechos")}>{String(meta.license_note)}</Fila>}
                    </tbody>
                </table>
            </Bloque>
            <Bloque titulo={t("espacios")}>
                {espacios.length === 0 ? (
                    <p className="apagado">{t("sinVectores")}</p>
                ) : (
                    <table className="tabla">
                        <tbody>
                            {espacios.map((s) => (
                                <Fila key={s.id} etiqueta={<code className="azul">{String(s.id)}</code>}>
                                    {String(s.provider ?? "")} · {String(s.model ?? "")}
                                    {s.version ? ` ${s.version}` : ""}
                                    <br />
                                    <span className="apagado">
                                        {s.dims} {t("dimensiones")} · {String(s.dtype ?? "")}
                                        {s.truncated_from ? ` · ${t("recortadoDe", { n: s.truncated_from })}` : ""}
                                        {s.normalized ? ` · ${t("normalizado")}` : ""}
                                        {Array.isArray(s.modalities) && s.modalities.length > 0 ? ` · ${s.modalities.join(", ")}` : ""}
                                    </span>
                                </Fila>
                            ))}
                        </tbody>
                    </table>
                )}
                {alRevectorizar && (
                    <button type="button" className="boton chico" onClick={alRevectorizar}>
                        <IconoRevectorizar /> {t("revectorizar")}
                    </button>
                )}
            </Bloque>
            <Validacion id={id} />
            {extensiones.length > 0 && (
                <Bloque titulo={t("extensiones")}>
                    {extensiones.map((x, i) => (
                        <div key={i} className="mono">
                            {lineaDeExtension(x)}
                        </div>
                    ))}
                </Bloque>
            )}
            <Fases id={id} />
            <Volcado id={id} />
        </>
    );
}

// The panel with its four tabs; the tab shown is owned by the reader.
export default function PanelDocumento({ id, resumen, pestana, alPestana, alCerrar, anotaciones, alIr, alRevectorizar }) {
    const { t } = useTextos();
    const actual = PESTANAS.includes(pestana) ? pestana : "ficha";
    const cuentas = { figuras: Number(resumen?.figuras) || 0, anotaciones: anotaciones?.lista?.length ?? 0 };
    let cuerpo;
    if (actual === "indice") cuerpo = <Indice resumen={resumen} alIr={alIr} />;
    else if (actual === "figuras") cuerpo = <Figuras id={id} resumen={resumen} alIr={alIr} />;
    else if (actual === "anotaciones") cuerpo = <Anotaciones resumen={resumen} anotaciones={anotaciones} alIr={alIr} />;
    else cuerpo = <Ficha id={id} resumen={resumen} alRevectorizar={alRevectorizar} />;
    return (
        <aside className="panel panel-documento" aria-labelledby="titulo-doc">
            <div className="panel-cabeza">
                <h2 id="titulo-doc">{t(actual)}</h2>
                <button type="button" className="icono" aria-label={t("cerrar")} onClick={alCerrar}>
                    <IconoCerrar />
                </button>
            </div>
            <div
                role="tablist"
                className="pestanas"
                aria-label={t("contenido")}
                onKeyDown={(ev) => {
                    // The arrows (round at the ends), Home and End move to another tab and show it, as tabs do;
                    // only the tab shown is a stop of the Tab key. The arrows stay here: the reader does not turn
                    // the page with them.
                    const i = PESTANAS.indexOf(actual);
                    const destino = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: PESTANAS.length - 1 }[ev.key];
                    if (destino === undefined || ev.metaKey || ev.ctrlKey || ev.altKey || ev.shiftKey) return;
                    ev.preventDefault();
                    ev.stopPropagation();
                    const k = (destino + PESTANAS.length) % PESTANAS.length;
                    ev.currentTarget.querySelectorAll("[role=tab]")[k]?.focus();
                    alPestana(PESTANAS[k]);
                }}
            >
                {PESTANAS.map((k) => (
                    <button key={k} type="button" role="tab" aria-selected={k === actual} tabIndex={k === actual ? 0 : -1} onClick={() => alPestana(k)}>
                        {t(k)}
                        {cuentas[k] > 0 && (
                            <>
                                {" "}
                                <span className="cuenta">{cuentas[k]}</span>
                            </>
                        )}
                    </button>
                ))}
            </div>
            <div className="panel-cuerpo" role="tabpanel" key={actual}>
                {cuerpo}
            </div>
        </aside>
    );
}
