// The audio and video view: the player of the document's media, the track with its unit ticks, and the
// whole transcript whose turns and timed words follow the playback.
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useApp } from "../comun/contexto.jsx";
import { IconoManicula, IconoPausar, IconoReproducir } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { cuentaDeUnidades, inicioDeMedio, inicioDeTurno, palabrasConTiempo, unidadActiva } from "./medio.js";
import { direccionSegura, esRemoto, hostDe } from "../comun/direcciones.js";
import { expresionDeResaltado } from "../comun/resaltado.js";
import { formatearTiempo } from "../comun/textos.js";

const finito = (v) => typeof v === "number" && Number.isFinite(v);

// A word, wrapped in a mark when the highlight expression matches it (searched from its start).
function textoMarcado(texto, expresion) {
    if (!expresion) return texto;
    expresion.lastIndex = 0;
    const m = expresion.exec(texto);
    return m && m[0] !== "" ? <mark>{texto}</mark> : texto;
}

// The current time T as a small store outside React's state: while the media plays only the track, the
// clock and the active turn listen to it, so neither the view nor the transcript renders again on each frame.
function crearReloj(inicial) {
    let valor = inicial;
    const oyentes = new Set();
    return {
        leer: () => valor,
        poner(v) {
            if (v === valor) return;
            valor = v;
            for (const f of oyentes) f();
        },
        suscribir(f) {
            oyentes.add(f);
            return () => oyentes.delete(f);
        },
    };
}

// How far T has come through a turn's words: twice the number of timed words begun by T, plus one while T
// is inside the last of them. The turn renders again only when this changes, not on each frame.
function avanceDePalabras(palabras, T) {
    if (palabras === null) return 0;
    let n = 0;
    let dentro = 0;
    for (const p of palabras) {
        if (finito(p.t0) && p.t0 <= T) {
            n++;
            dentro = T < p.t1 ? 1 : 0;
        }
    }
    return 2 * n + dentro;
}

// One turn of the transcript; the active one follows the time of `reloj`.
const Turno = memo(function Turno({ unidad, ord, fragmento, activo, destacado, reloj, expresion, alBuscar, alCitar }) {
    const { t } = useTextos();
    const palabras = useMemo(() => palabrasConTiempo(unidad), [unidad]);
    useSyncExternalStore(reloj.suscribir, () => (activo ? avanceDePalabras(palabras, reloj.leer()) : 0));
    const T = activo ? reloj.leer() : 0;
    const v = inicioDeTurno(unidad);
    const a = unidad.anchor || {};
    const hablante = a.type === "time" && a.speaker ? a.speaker : null;
    let clase = "turno pasaje";
    if (activo) clase += " activo";
    if (destacado) clase += " destacado";
    return (
        <div className={clase} data-ord={ord} data-unidad={unidad.id} data-fragmento={fragmento ? fragmento.id : undefined}>
            {fragmento && (
                <button
                    type="button"
                    className="citar-pasaje"
                    aria-label={t("citarPasaje")}
                    title={t("citarPasaje")}
                    onClick={() => alCitar && alCitar(fragmento)}
                >
                    <IconoManicula />
                </button>
            )}
            <button type="button" className="tiempo" aria-label={t("irAlSegundo", { t: formatearTiempo(v) })} onClick={() => alBuscar(v, true)}>
                {formatearTiempo(v)}
            </button>
            <div className="dicho">
                {hablante && <span className="hablante">{hablante}</span>}
                <p>
                    {palabras === null
                        ? String(unidad.text ?? "")
                        : palabras.map((p, i) => {
                              let c = "palabra";
                              const temporizada = finito(p.t0);
                              if (activo && temporizada && p.t0 <= T) c += T < p.t1 ? " ahora" : " dicha";
                              return (
                                  <span key={i}>
                                      <span className={c} onClick={temporizada ? () => alBuscar(p.t0, true) : undefined}>
                                          {textoMarcado(p.texto, expresion)}
                                      </span>{" "}
                                  </span>
                              );
                          })}
                </p>
            </div>
        </div>
    );
});

// The track and the clock, the only parts of the band that follow T on each frame. The ticks come built and
// sit in a box of their own, so that the moving bar does not lay them out again.
function Pista({ reloj, duracion, marcas, alMover }) {
    const { t } = useTextos();
    const T = useSyncExternalStore(reloj.suscribir, reloj.leer);
    const total = formatearTiempo(duracion);
    return (
        <>
            <div className="pista">
                <div className="hecho" style={{ width: `${duracion > 0 ? (T / duracion) * 100 : 0}%` }} />
                <div className="marcas">{marcas}</div>
                <input
                    type="range"
                    min={0}
                    max={duracion > 0 ? duracion : 1}
                    step={0.1}
                    value={T}
                    aria-label={t("posicion", { t: formatearTiempo(T), total })}
                    aria-valuetext={formatearTiempo(T)}
                    onChange={(ev) => alMover(Number(ev.target.value), false)}
                />
            </div>
            <span className="reloj mono">
                {formatearTiempo(T)} / {total}
            </span>
        </>
    );
}

// The view. `tInicial` is the route's second, `destacado` its fragment id.
export default function Medio({ id, resumen, tInicial, destacado, consulta, alCitar }) {
    const { nucleo } = useApp();
    const { t } = useTextos();
    const doc = (resumen && resumen.document) || {};
    const video = doc.kind === "video";
    const ref = resumen && resumen.medio && resumen.medio.ref ? String(resumen.medio.ref) : null;
    const remoto = ref !== null && esRemoto(ref);
    const [unidades, setUnidades] = useState(null);
    const [fragmentos, setFragmentos] = useState(null);
    const [url, setUrl] = useState(null);
    const [permitido, setPermitido] = useState(false);
    const [sonando, setSonando] = useState(false);
    const [seguir, setSeguir] = useState(true);
    const [duracion, setDuracion] = useState(finito(doc.duration) ? doc.duration : 0);
    const medio = useRef(null);
    const area = useRef(null);
    // T starts at the route's second, else 0 (read once, as a state's first value).
    const [reloj] = useState(() => crearReloj(finito(tInicial) ? tInicial : 0));
    const alCitarRef = useRef(alCitar);
    alCitarRef.current = alCitar;
    const citar = useCallback((f) => alCitarRef.current && alCitarRef.current(f), []);

    // The transcript in one call, and every fragment; a failure leaves them empty.
    useEffect(() => {
        let vigente = true;
        setUnidades(null);
        setFragmentos(null);
        const g = cuentaDeUnidades(resumen);
        (g > 0 ? nucleo.unidades(id, 1, g) : Promise.resolve([])).then(
            (l) => vigente && setUnidades(Array.isArray(l) ? l : []),
            () => vigente && setUnidades([]),
        );
        nucleo.fragmentos(id).then(
            (l) => vigente && setFragmentos(Array.isArray(l) ? l : []),
            () => vigente && setFragmentos([]),
        );
        return () => {
            vigente = false;
        };
    }, [nucleo, id, resumen]);

    // The media address: none without a reference or before remote media is allowed.
    useEffect(() => {
        let vigente = true;
        setUrl(null);
        if (ref === null || (remoto && !permitido)) return undefined;
        // Remote media shares the page's consent gate; cleartext is requested over https.
        const pedida = remoto ? direccionSegura(ref) : ref;
        Promise.resolve(nucleo.recursoMedio(id, pedida)).then(
            (u) => vigente && setUrl(u),
            () => {},
        );
        return () => {
            vigente = false;
        };
    }, [nucleo, id, ref, remoto, permitido]);

    // Moves to s; plays when asked, ignoring a refusal of the web view.
    const irA = useCallback(
        (s, reproducir) => {
            reloj.poner(s);
            const m = medio.current;
            if (!m) return;
            try {
                m.currentTime = s;
            } catch {
                // The element has no media yet: the metadata handler moves it to T.
            }
            if (reproducir) {
                const p = m.play();
                if (p && typeof p.catch === "function") p.catch(() => {});
            }
        },
        [reloj],
    );

    // The start, when the units arrive and again when the fragments arrive.
    const hayUnidades = unidades !== null;
    useEffect(() => {
        if (!hayUnidades) return;
        const s = inicioDeMedio(tInicial, destacado, fragmentos);
        if (s !== null) irA(s, false);
    }, [hayUnidades, fragmentos, tInicial, destacado, irA]);

    // While playing, T follows the element once per animation frame.
    useEffect(() => {
        if (!sonando) return undefined;
        let cuadro = 0;
        const paso = () => {
            const m = medio.current;
            if (m) reloj.poner(m.currentTime);
            cuadro = requestAnimationFrame(paso);
        };
        cuadro = requestAnimationFrame(paso);
        return () => cancelAnimationFrame(cuadro);
    }, [sonando, reloj]);

    // The view renders again when the active unit changes, not when T moves inside it.
    const activa = useSyncExternalStore(reloj.suscribir, () => unidadActiva(unidades, reloj.leer()));
    const fragmentoDe = useMemo(() => {
        const mapa = new Map();
        for (const f of fragmentos || []) if (!mapa.has(f.unit)) mapa.set(f.unit, f);
        return mapa;
    }, [fragmentos]);
    const unidadDestacada = useMemo(() => {
        const f = (fragmentos || []).find((x) => x.id === destacado);
        return f ? f.unit : undefined;
    }, [fragmentos, destacado]);

    // Follow-along: the active turn to the centre when it leaves the area's inner band.
    useEffect(() => {
        if (!seguir || activa < 0 || !area.current) return;
        const el = area.current.querySelector(`[data-ord="${activa}"]`);
        if (!el) return;
        const caja = area.current.getBoundingClientRect();
        const suya = el.getBoundingClientRect();
        if (suya.top < caja.top + 40 || suya.bottom > caja.bottom - 40) el.scrollIntoView({ block: "center", behavior: "smooth" });
    }, [activa, seguir]);

    // The highlighted turn to the centre once the units are loaded.
    useEffect(() => {
        if (!hayUnidades || unidadDestacada === undefined || !area.current) return;
        const el = area.current.querySelector(`[data-unidad="${CSS.escape(String(unidadDestacada))}"]`);
        if (el) el.scrollIntoView({ block: "center" });
    }, [hayUnidades, unidadDestacada]);

    const alternar = () => {
        const m = medio.current;
        if (!m) return;
        if (m.paused) {
            const p = m.play();
            if (p && typeof p.catch === "function") p.catch(() => {});
        } else m.pause();
    };

    const eventos = {
        preload: "metadata",
        src: url,
        onPlay: () => setSonando(true),
        onPause: () => setSonando(false),
        // The frame loop stops with playback, maybe a frame before the end: the clock takes the element's last
        // time from the final time update and from the end itself.
        onEnded: (ev) => {
            reloj.poner(ev.currentTarget.currentTime);
            setSonando(false);
        },
        onTimeUpdate: (ev) => {
            const m = ev.currentTarget;
            if (!m.paused || m.ended) reloj.poner(m.currentTime);
        },
        onLoadedMetadata: (ev) => {
            const m = ev.currentTarget;
            setDuracion(finito(m.duration) && m.duration > 0 ? m.duration : finito(doc.duration) ? doc.duration : 0);
            if (reloj.leer() !== 0) m.currentTime = reloj.leer();
        },
        onSeeked: (ev) => reloj.poner(ev.currentTarget.currentTime),
    };
    const expresion = useMemo(() => expresionDeResaltado(consulta || ""), [consulta]);
    // The turns and the ticks are built again only when what they show changes, not on each frame.
    const turnos = useMemo(
        () =>
            (unidades || []).map((u, i) => (
                <Turno
                    key={u.id ?? i}
                    unidad={u}
                    ord={i}
                    fragmento={fragmentoDe.get(u.id)}
                    activo={i === activa}
                    destacado={unidadDestacada !== undefined && u.id === unidadDestacada}
                    reloj={reloj}
                    expresion={expresion}
                    alBuscar={irA}
                    alCitar={citar}
                />
            )),
        [unidades, fragmentoDe, activa, unidadDestacada, reloj, expresion, irA, citar],
    );
    const marcas = useMemo(
        () =>
            duracion > 0
                ? (unidades || []).map((u, i) =>
                      finito(u.t0) ? <span key={i} className="marca-unidad" style={{ left: `${(u.t0 / duracion) * 100}%` }} /> : null,
                  )
                : null,
        [unidades, duracion],
    );
    const host = remoto ? hostDe(ref) : "";
    return (
        <div className="vista-medio">
            <section className="medio" aria-label={video ? "Vídeo" : "Audio"}>
                {url !== null &&
                    (video ? (
                        <video ref={medio} playsInline onClick={alternar} {...eventos} />
                    ) : (
                        <audio ref={medio} {...eventos} />
                    ))}
                {ref === null && <p className="susurro">{t("medioNoIncluido")}</p>}
                {remoto && !permitido && (
                    <p className="susurro">
                        {t("medioRemoto", { host })}{" "}
                        <button type="button" className="boton chico" onClick={() => setPermitido(true)}>
                            {t("cargarRemota", { host })}
                        </button>
                    </p>
                )}
                <div className="controles">
                    <button type="button" className="icono" disabled={url === null} aria-label={t(sonando ? "pausar" : "reproducir")} onClick={alternar}>
                        {sonando ? <IconoPausar /> : <IconoReproducir />}
                    </button>
                    <Pista reloj={reloj} duracion={duracion} marcas={marcas} alMover={irA} />
                    <label className="casilla">
                        <input type="checkbox" checked={seguir} onChange={(ev) => setSeguir(ev.target.checked)} /> {t("seguirLectura")}
                    </label>
                </div>
            </section>
            <div className="transcripcion" ref={area}>
                <div className="hoja">
                    <h2 className="oculto">{t("transcripcion")}</h2>
                    <article lang={doc.language || undefined}>{turnos}</article>
                </div>
            </div>
        </div>
    );
}
