// The reader of one document: the unit window and its cache, the facsimile and the text of the current
// unit, the bar with the folio field, hits and views, citations, the selection bubble and notes, keys and
// swipe, the export menu, the error screen and the hosted panels and dialogs.
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CONSULTA_ESTRECHA, useApp } from "./contexto.jsx";
import { Boceto, Dialogo } from "./componentes.jsx";
import {
    IconoAmbos,
    IconoAnterior,
    IconoBuscar,
    IconoCita,
    IconoExportar,
    IconoFacsimil,
    IconoFicha,
    IconoMas,
    IconoMenos,
    IconoPreguntar,
    IconoSiguiente,
    IconoTexto,
    IconoVolver,
} from "./iconos.jsx";
import { useTextos } from "./lengua.jsx";
import { textoDeError } from "./textos.js";
import { aPuntosDeCodigo, posicionEnTexto } from "./texto.js";
import TextoUnidad from "./TextoUnidad.jsx";
import { PANELES } from "./lector-paneles.js";
import { fichaDejada } from "./VistaBiblioteca.jsx";

const cargaBorron = () => import("./dibujos/borron.js").then((m) => m.default);
import { camposDeSeleccion, nombreBase } from "./anotaciones.js";
import { useAnotaciones } from "./useAnotaciones.js";
import { copiarAlPortapapeles } from "./portapapeles.js";

export { copiarAlPortapapeles };

const MATERIAS = ["front", "back", "plate", "cover", "library", "blank"];
const PANELES_FICHA = ["indice", "figuras", "anotaciones", "ficha"];
const SIGUIENTE_VISTA = { ambos: "texto", texto: "facsimil", facsimil: "ambos" };

// &, < and > as entities.
export const escaparHtml = (s) => String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const plano = (s) => String(s ?? "").replace(/\s+/g, " ").trim();
const esMedio = (r) => r?.document?.kind === "audio" || r?.document?.kind === "video";
const inferido = (u) => u?.anchor?.type === "page" && u?.anchor?.source === "inferred";

// Whether a key event comes from a place where typing means text (fields, editable elements, dialogs).
function enCampo(objetivo) {
    if (!(objetivo instanceof Element)) return false;
    return Boolean(objetivo.closest("input, textarea, select, [contenteditable=''], [contenteditable='true'], dialog"));
}

// The facsimile pane of the current unit.
function VistaFacsimil({ id, unidad, region }) {
    const { nucleo } = useApp();
    const { t } = useTextos();
    const [estado, setEstado] = useState({ tipo: "sin" });
    const [remotas, setRemotas] = useState(false);
    const [zoom, setZoom] = useState(1);
    // The shown image's width over its height, once it has loaded: the style sheet fits the page to the pane.
    const [proporcion, setProporcion] = useState(null);
    const referencia = unidad ? unidad.image || unidad.thumbnail || null : null;
    const remota = typeof referencia === "string" && /^https?:/i.test(referencia);

    useEffect(() => {
        if (!unidad || !referencia) {
            setEstado({ tipo: "sin" });
            return undefined;
        }
        if (remota && !remotas) {
            setEstado({ tipo: "remota" });
            return undefined;
        }
        let vivo = true;
        setEstado({ tipo: "cargando" });
        (async () => {
            // A remote page is asked for over https: the page's policy allows no cleartext images.
            const pedir = (ref) => (/^http:/i.test(ref) ? "https:" + ref.slice(5) : nucleo.recurso(id, ref));
            let url = await pedir(referencia);
            if (!url && unidad.thumbnail && unidad.thumbnail !== referencia) url = await pedir(unidad.thumbnail);
            return url;
        })().then(
            (url) => vivo && setEstado(url ? { tipo: "listo", url } : { tipo: "sin" }),
            () => vivo && setEstado({ tipo: "sin" }),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, unidad, referencia, remota, remotas]);

    let host = "";
    if (remota) {
        try {
            host = new URL(referencia).host;
        } catch {
            host = referencia;
        }
    }
    const alt = unidad?.printed
        ? `${t("facsimil")}: p. ${unidad.printed}`
        : `${t("facsimil")}: ${t("pagina").toLowerCase()} ${unidad?.ord ?? ""} (${t("sinFolio")})`;
    return (
        <section className="facsimil" aria-label={t("facsimil")}>
            {estado.tipo === "cargando" && (
                <p role="status" className="apagado">
                    {t("cargando")}
                </p>
            )}
            {estado.tipo === "sin" && <p className="apagado sin-imagen">{t("sinImagen")}</p>}
            {estado.tipo === "remota" && (
                <div className="imagen-remota">
                    <p>{t("imagenRemota", { host })}</p>
                    <button type="button" className="boton" onClick={() => setRemotas(true)}>
                        {t("cargarRemota", { host })}
                    </button>
                </div>
            )}
            {estado.tipo === "listo" && (
                <>
                    <div className="zoom">
                        <button type="button" className="icono" aria-label={t("ampliar")} title={t("ampliar")} onClick={() => setZoom((z) => Math.min(3, z + 0.25))}>
                            <IconoMas />
                        </button>
                        <button type="button" className="icono" aria-label={t("reducir")} title={t("reducir")} onClick={() => setZoom((z) => Math.max(0.5, z - 0.25))}>
                            <IconoMenos />
                        </button>
                    </div>
                    <div className="lienzo" style={proporcion ? { "--zoom": zoom, "--proporcion": proporcion } : { "--zoom": zoom }}>
                        <img
                            src={estado.url}
                            alt={alt}
                            decoding="async"
                            onLoad={(ev) => {
                                const { naturalWidth: w, naturalHeight: h } = ev.currentTarget;
                                if (w > 0 && h > 0) setProporcion(w / h);
                            }}
                            onError={() => setEstado({ tipo: "sin" })}
                        />
                        {region && (
                            <div
                                className="region"
                                style={{ left: `${region.x * 100}%`, top: `${region.y * 100}%`, width: `${region.w * 100}%`, height: `${region.h * 100}%` }}
                            />
                        )}
                    </div>
                </>
            )}
        </section>
    );
}

// The sheet of one unit: margin, hidden heading, running head, text, notes and stamps.
function Hoja({ unidad, total, hijos }) {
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

// The error screen: the bar with the back button, the drawing, the heading, the text and the way back.
function PantallaError({ texto }) {
    const { ir } = useApp();
    const { lengua, t } = useTextos();
    const volver = () => ir({ vista: "biblioteca" });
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
                <button type="button" className="boton" onClick={volver}>
                    {t("volver")}
                </button>
            </main>
        </div>
    );
}

export default function Lector() {
    const { ruta, nucleo, ir, prefs, cambiarPrefs, busqueda, setBusqueda, avisar, lengua, entradas, refrescar, recordarPosicion } = useApp();
    const { t } = useTextos();
    const id = ruta.id;
    const [resumen, setResumen] = useState(null);
    const [error, setError] = useState(null);
    const cache = useRef(new Map());
    const [unidad, setUnidad] = useState(null);
    const [fragmentos, setFragmentos] = useState([]);
    // A hit chosen elsewhere opens the reader with its search panel, except in the narrow layout, where the
    // panel would cover the passage. Only the library's hits or this document's count: those of another
    // document held from an earlier reading would open an empty panel over this one.
    const [panel, setPanel] = useState(() =>
        busqueda.resultado &&
        busqueda.actual >= 0 &&
        (busqueda.ambito === "biblioteca" || busqueda.ambito === ruta.id) &&
        PANELES.buscar &&
        !window.matchMedia(CONSULTA_ESTRECHA).matches
            ? "buscar"
            : null,
    );
    const [dialogos, setDialogos] = useState({});
    const [ayuda, setAyuda] = useState(false);
    const [menu, setMenu] = useState(false);
    const [region, setRegion] = useState(null);
    const [folio, setFolio] = useState("");
    const [seleccion, setSeleccion] = useState(null);
    const [paraNota, setParaNota] = useState(null);
    const [nota, setNota] = useState("");
    const [estrecho, setEstrecho] = useState(() => window.matchMedia(CONSULTA_ESTRECHA).matches);
    const campoFolio = useRef(null);
    const panelTexto = useRef(null);
    const botonExportar = useRef(null);
    const listaExportar = useRef(null);
    const toque = useRef(null);
    const anotaciones = useAnotaciones(id, resumen);

    const entrada = Array.isArray(entradas) ? entradas.find((e) => e.id === id) : undefined;
    const G = resumen ? (Array.isArray(resumen.folios) && resumen.folios.length > 0 ? resumen.folios.length : Number(resumen.document?.unit_count) || 0) : 0;
    const medio = esMedio(resumen);
    const vista = ["ambos", "texto", "facsimil"].includes(prefs.vista) ? prefs.vista : "ambos";
    const titulo = resumen?.document?.metadata?.title || resumen?.document?.title || entrada?.titulo || "";

    // The unit to show: the route's, else the last one read, else the first; within 1..max(1, G).
    let q = null;
    if (ruta.u) q = ruta.u;
    else if (entradas !== null) q = entrada?.ultimaUnidad ? entrada.ultimaUnidad : 1;
    if (q !== null) q = Math.min(Math.max(1, Math.trunc(q)), Math.max(1, G));
    const posicion = useRef(q);
    posicion.current = q;

    useEffect(() => {
        const mq = window.matchMedia(CONSULTA_ESTRECHA);
        const alCambiar = () => setEstrecho(mq.matches);
        mq.addEventListener("change", alCambiar);
        return () => mq.removeEventListener("change", alCambiar);
    }, []);

    // Opening.
    useEffect(() => {
        let vivo = true;
        performance.mark("qorv:abrir");
        cache.current = new Map();
        setResumen(null);
        setError(null);
        nucleo.abrir(id).then(
            (r) => vivo && setResumen(r),
            (e) => vivo && setError(String(e instanceof Error ? e.message : e)),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id]);

    // The library gives the focus back to this document's card when the reader is left.
    useEffect(
        () => () => {
            fichaDejada.id = id;
        },
        [id],
    );

    // The current unit from the cache, fetching its window when it is missing.
    useEffect(() => {
        if (!resumen || medio || q === null || G === 0) return undefined;
        const guardada = cache.current.get(q);
        if (guardada) {
            setUnidad(guardada);
            return undefined;
        }
        let vivo = true;
        const desde = Math.max(1, q - 2);
        const hasta = Math.min(G, q + 2);
        nucleo.unidades(id, desde, hasta).then(
            (lista) => {
                for (const u of Array.isArray(lista) ? lista : []) cache.current.set(u.ord, u);
                if (vivo) setUnidad(cache.current.get(q) ?? null);
            },
            (e) => vivo && setError(String(e instanceof Error ? e.message : e)),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, resumen, medio, q, G]);

    // The reading position not yet stored: a reader left before its timer ends stores it on the way out.
    const porGuardar = useRef(null);
    useEffect(
        () => () => {
            const p = porGuardar.current;
            porGuardar.current = null;
            if (p) recordarPosicion(p.id, p.ord).catch(() => {});
        },
        [recordarPosicion],
    );

    // After a unit is shown: its fragments, its folio, the reading position and the opening measure.
    useEffect(() => {
        porGuardar.current = unidad ? { id, ord: unidad.ord } : null;
        if (!unidad) return undefined;
        let vivo = true;
        setFragmentos([]);
        setSeleccion(null);
        nucleo.fragmentos(id, unidad.id).then(
            (l) => vivo && setFragmentos(Array.isArray(l) ? l : []),
            () => vivo && setFragmentos([]),
        );
        setFolio(unidad.printed ? String(unidad.printed) : "");
        const reloj = setTimeout(() => {
            porGuardar.current = null;
            recordarPosicion(id, unidad.ord).catch(() => {});
        }, 600);
        const cuadro = requestAnimationFrame(() => {
            if (performance.getEntriesByName("qorv:abierto", "mark").length >= performance.getEntriesByName("qorv:abrir", "mark").length) return;
            performance.mark("qorv:abierto");
            try {
                performance.measure("qorv:apertura", "qorv:abrir", "qorv:abierto");
            } catch {
                // No opening mark: nothing to measure.
            }
        });
        return () => {
            vivo = false;
            clearTimeout(reloj);
            cancelAnimationFrame(cuadro);
        };
    }, [nucleo, id, unidad, recordarPosicion]);

    // Gives the focus to the text pane, else to the first control of the body (the facsimile's, the media
    // view's) where the reader's keys still work (not a field, such as the seek bar), else to the body itself.
    const enfocarTexto = useCallback(() => {
        const cuerpo = document.getElementById("contenido");
        const controles = cuerpo ? [...cuerpo.querySelectorAll("button:not(:disabled), [tabindex]:not([tabindex='-1'])")] : [];
        const destino = panelTexto.current ?? controles.find((c) => !enCampo(c)) ?? cuerpo;
        destino?.focus({ preventScroll: true });
    }, []);

    // Once the document's body is shown, a focus the replaced view left on the page's body (the card opened
    // with Enter is gone) goes to the text. A media view loads on its own: its first control is awaited for a
    // few frames.
    const enfocadoAlAbrir = useRef(false);
    const mostrado = Boolean(resumen) && (medio || G === 0 || unidad !== null);
    useEffect(() => {
        if (!mostrado || enfocadoAlAbrir.current) return undefined;
        enfocadoAlAbrir.current = true;
        let cuadro = 0;
        let vueltas = 0;
        const intentar = () => {
            const suelto = !document.activeElement || document.activeElement === document.body;
            if (!suelto) return;
            if (medio && !document.querySelector("#contenido .vista-medio") && vueltas++ < 120) {
                cuadro = requestAnimationFrame(intentar);
                return;
            }
            enfocarTexto();
        };
        intentar();
        return () => cancelAnimationFrame(cuadro);
    }, [mostrado, medio, enfocarTexto]);

    // A focus inside the sheet about to be replaced (a passage's cite button) goes to the text pane first, so
    // that it does not fall to the page's body with the old sheet.
    const soltarFocoDeHoja = () => {
        const pane = panelTexto.current;
        const foco = document.activeElement;
        if (pane && foco && foco !== pane && pane.contains(foco)) pane.focus({ preventScroll: true });
    };

    // Goes to unit n (clamped), optionally highlighting a fragment or a region of its page.
    const irA = useCallback(
        (n, { fragmento, region: r } = {}) => {
            const destino = Math.min(Math.max(1, Math.trunc(Number(n) || 1)), Math.max(1, G));
            soltarFocoDeHoja();
            posicion.current = destino;
            setSeleccion(null);
            setRegion(r ?? null);
            const nueva = { vista: "leer", id, u: destino };
            if (fragmento !== undefined && fragmento !== null) nueva.f = fragmento;
            ir(nueva);
        },
        [G, id, ir],
    );

    const aciertos = Array.isArray(busqueda.resultado?.aciertos) ? busqueda.resultado.aciertos : [];
    const irAcierto = useCallback(
        (i) => {
            const a = aciertos[i];
            if (!a) return;
            soltarFocoDeHoja();
            setBusqueda({ actual: i });
            const nueva = { vista: "leer", id: a.documento, u: a.unidad_ord };
            if (a.fragment_id !== undefined && a.fragment_id !== null) nueva.f = a.fragment_id;
            if (a.anchor?.type === "time" && a.anchor.t0 !== undefined) nueva.t = a.anchor.t0;
            ir(nueva);
        },
        [aciertos, setBusqueda, ir],
    );
    const consulta = busqueda.resultado && busqueda.resultado.modo !== "semantica" ? busqueda.consulta || "" : "";

    // Copies a citation text; shows its notice, with the way to the citation dialog when asked.
    const copiarCita = useCallback(
        async (texto, cita, html, conAccion) => {
            if (!(await copiarAlPortapapeles(texto, html))) return;
            const opciones = conAccion ? { accion: { texto: t("referencia"), hacer: () => setDialogos((d) => ({ ...d, citar: true })) } } : {};
            avisar(t("citaCopiada", { cita }), opciones);
        },
        [avisar, t],
    );

    const citarPagina = useCallback(async () => {
        if (!unidad || medio) return;
        try {
            const cita = String(await nucleo.citar(id, unidad.anchor, lengua));
            await copiarCita(cita, cita, undefined, true);
        } catch {
            // Failures of the citation are not reported.
        }
    }, [nucleo, id, unidad, medio, lengua, copiarCita]);

    const [abre, cierra] = lengua === "es" ? ["«", "»"] : ["“", "”"];
    const citarPasaje = useCallback(
        async (f) => {
            try {
                const cita = String(await nucleo.citar(id, f.anchor, lengua, f.anchor_end ?? null));
                const texto = `${abre}${plano(f.text)}${cierra} ${cita}`;
                const html = `<blockquote>${escaparHtml(f.text ?? "")}</blockquote><p>${escaparHtml(cita)}</p>`;
                await copiarCita(texto, cita, html, false);
            } catch {
                // Failures of the citation are not reported.
            }
        },
        [nucleo, id, lengua, abre, cierra, copiarCita],
    );

    const anclaDeSeleccion = (s) => {
        const texto = unidad?.text ?? "";
        return { ...(unidad?.anchor ?? {}), chars: [aPuntosDeCodigo(texto, s.desde), aPuntosDeCodigo(texto, s.hasta)] };
    };

    const citarSeleccion = async () => {
        const s = seleccion;
        if (!s || !unidad) return;
        setSeleccion(null);
        try {
            const cita = String(await nucleo.citar(id, anclaDeSeleccion(s), lengua));
            await copiarCita(`${abre}${plano(s.texto)}${cierra} ${cita}`, cita, undefined, false);
        } catch {
            // Failures of the citation are not reported.
        }
    };

    // Adds an underline (or a note) over a selection; the address and citation are asked for together.
    const anotar = async (s, textoNota) => {
        if (!s || !unidad) return;
        const u = unidad;
        const ancla = anclaDeSeleccion(s);
        window.getSelection()?.removeAllRanges();
        setSeleccion(null);
        const [uri, cita] = await Promise.allSettled([nucleo.uriAncla(id, ancla), nucleo.citar(id, ancla, lengua)]);
        const limpia = String(textoNota ?? "").trim();
        const campos = camposDeSeleccion(u.text ?? "", s.desde, s.hasta);
        anotaciones.anadir({
            tipo: limpia ? "nota" : "subrayado",
            unidad: u.id,
            ord: u.ord,
            ...campos,
            nota: limpia || undefined,
            // A failed lookup still keeps the reader's underline, without its address or citation.
            uri: uri.status === "fulfilled" ? String(uri.value ?? "") : "",
            cita: cita.status === "fulfilled" ? String(cita.value ?? "") : "",
        });
    };

    // The selection bubble after a mouse release or a Shift key release over the text.
    const medirSeleccion = () => {
        const sel = window.getSelection();
        const pane = panelTexto.current;
        if (!sel || sel.rangeCount === 0 || sel.isCollapsed || !unidad || !pane) {
            setSeleccion(null);
            return;
        }
        const rango = sel.getRangeAt(0);
        if (!pane.contains(rango.commonAncestorContainer)) {
            setSeleccion(null);
            return;
        }
        const desde = posicionEnTexto(rango.startContainer, rango.startOffset, false);
        const hasta = posicionEnTexto(rango.endContainer, rango.endOffset, true);
        if (desde === null || hasta === null || hasta <= desde) {
            setSeleccion(null);
            return;
        }
        const caja = rango.getBoundingClientRect();
        setSeleccion({ x: caja.left + caja.width / 2, y: caja.top, desde, hasta, texto: (unidad.text ?? "").slice(desde, hasta) });
    };

    // Goes to the printed folio typed in the field.
    const irAFolio = async (e) => {
        e.preventDefault();
        const texto = folio.trim();
        if (texto === "") return;
        const fisico = /^#(\d+)$/.exec(texto);
        if (fisico) {
            irA(Number(fisico[1]));
            enfocarTexto();
            return;
        }
        let ords = [];
        try {
            ords = await nucleo.unidadesPorFolio(id, texto);
        } catch {
            return;
        }
        if (!Array.isArray(ords) || ords.length === 0) {
            avisar(t("folioNoEncontrado", { f: texto }), { tipo: "error" });
            setFolio(unidad?.printed ? String(unidad.printed) : "");
            return;
        }
        if (ords.length > 1) avisar(t("folioVarias", { f: texto, n: ords.length }));
        irA(ords[0]);
        // The keys work on the text again: a second g would otherwise be typed into the field.
        enfocarTexto();
    };

    const abrirPanel = useCallback((nombre) => {
        if (!PANELES[nombre]) return;
        if (PANELES[nombre].lugar === "dialogo") setDialogos((d) => ({ ...d, [nombre]: true }));
        else setPanel(nombre);
    }, []);
    const alternarPanel = (nombre) => setPanel((p) => (p === nombre ? null : PANELES[nombre] ? nombre : p));

    // The keyboard while the reader is shown.
    const teclas = useRef(null);
    teclas.current = (e) => {
        if (enCampo(e.target) || e.metaKey || e.ctrlKey || e.altKey) return;
        const k = e.key;
        if (k === "ArrowRight" || k === "PageDown" || k === "j") {
            if (medio || !resumen) return;
            e.preventDefault();
            irA((posicion.current ?? 1) + 1);
        } else if (k === "ArrowLeft" || k === "PageUp" || k === "k") {
            if (medio || !resumen) return;
            e.preventDefault();
            irA((posicion.current ?? 1) - 1);
        } else if (k === "g") {
            e.preventDefault();
            campoFolio.current?.focus();
            campoFolio.current?.select();
        } else if (k === "/") {
            e.preventDefault();
            abrirPanel("buscar");
        } else if (k === "c") {
            e.preventDefault();
            citarPagina();
        } else if (k === "i") {
            alternarPanel("indice");
        } else if (k === "f") {
            alternarPanel("ficha");
        } else if (k === "v") {
            cambiarPrefs({ vista: SIGUIENTE_VISTA[vista] });
        } else if (k === "n") {
            if (aciertos.length > 0) irAcierto(Math.min(aciertos.length - 1, busqueda.actual + 1));
        } else if (k === "N") {
            if (aciertos.length > 0) irAcierto(Math.max(0, busqueda.actual - 1));
        } else if (k === "?") {
            setAyuda(true);
        } else if (k === "Escape") {
            if (panel) cerrarPanel();
            setSeleccion(null);
            if (menu) {
                // A focus inside the closing menu goes back to its button rather than to the page's body.
                const foco = document.activeElement;
                setMenu(false);
                if (!foco || foco === document.body || listaExportar.current?.contains(foco)) botonExportar.current?.focus();
            }
        }
    };
    useEffect(() => {
        const alTecla = (e) => teclas.current(e);
        window.addEventListener("keydown", alTecla);
        return () => window.removeEventListener("keydown", alTecla);
    }, []);

    const alTocar = (e) => {
        const p = e.touches[0];
        toque.current = p ? { x: p.clientX, y: p.clientY, t: Date.now() } : null;
    };
    const alSoltarToque = (e) => {
        const inicio = toque.current;
        toque.current = null;
        if (!inicio || Date.now() - inicio.t > 600) return;
        const sel = window.getSelection();
        if (sel && !sel.isCollapsed) return;
        const p = e.changedTouches[0];
        if (!p || medio) return;
        const dx = p.clientX - inicio.x;
        const dy = p.clientY - inicio.y;
        if (Math.abs(dx) > 70 && Math.abs(dx) > 2 * Math.abs(dy)) irA((posicion.current ?? 1) + (dx < 0 ? 1 : -1));
    };

    const base = nombreBase(entrada);
    const exportar = async (formato) => {
        try {
            const texto = String(await nucleo.referencia(id, formato));
            if (formato === "csl") await nucleo.guardarComo(base + ".csl.json", texto, "application/json");
            else await nucleo.guardarComo(base + ".bib", texto, "application/x-bibtex");
        } catch {
            // Failures of exports are not reported.
        }
    };
    const guardarCopia = async () => {
        try {
            const contenido = await nucleo.leerFichero(id);
            if (contenido) await nucleo.guardarComo(entrada?.nombre || "documento.qorv", contenido, "application/vnd.qorv+sqlite3");
        } catch {
            // Failures of saving are not reported.
        }
    };

    // Closes the side panel; a focus the panel held would fall to the page's body: it goes back to the text.
    function cerrarPanel() {
        setPanel(null);
        requestAnimationFrame(() => {
            if (!document.activeElement || document.activeElement === document.body) enfocarTexto();
        });
    }

    const cerrarDialogo = (nombre) => setDialogos((d) => ({ ...d, [nombre]: false }));
    const anfitrion = (nombre) => ({
        id,
        resumen,
        unidad,
        titulo,
        ruta,
        consulta,
        anotaciones,
        panel,
        cerrar: () => {
            if (PANELES[nombre]?.lugar === "dialogo") return cerrarDialogo(nombre);
            cerrarPanel();
        },
        abrir: abrirPanel,
        ir: irA,
        citarPasaje,
        terminarRevectorizar: (e) => {
            cerrarDialogo("revectorizar");
            refrescar().catch(() => {});
            ir({ vista: "leer", id: e?.id ?? id, u: posicion.current ?? 1 });
        },
    });
    const alClicAnotacion = useCallback(() => abrirPanel("anotaciones"), [abrirPanel]);
    const destacado = ruta.f ?? null;
    const listaAnotaciones = anotaciones.lista;

    const texto = useMemo(
        () =>
            unidad ? (
                <TextoUnidad
                    unidad={unidad}
                    fragmentos={fragmentos}
                    anotaciones={listaAnotaciones}
                    consulta={consulta}
                    destacado={destacado}
                    lengua={resumen?.document?.language ?? null}
                    alCitarPasaje={citarPasaje}
                    alClicAnotacion={alClicAnotacion}
                />
            ) : null,
        [unidad, fragmentos, listaAnotaciones, consulta, destacado, resumen, citarPasaje, alClicAnotacion],
    );

    if (error !== null) return <PantallaError texto={error} />;

    const actual = busqueda.actual;
    const Cargando = <p role="status" className="vacio">{t("cargando")}</p>;
    const lado = panel && PANELES[panel]?.lugar === "lado" ? PANELES[panel] : null;
    const Medio = PANELES.medio;

    let cuerpo;
    if (!resumen || (!medio && G > 0 && !unidad)) cuerpo = Cargando;
    else if (medio) {
        cuerpo = Medio ? (
            <Suspense fallback={Cargando}>
                <Medio.Componente {...Medio.propiedades(anfitrion("medio"))} />
            </Suspense>
        ) : (
            Cargando
        );
    } else {
        const clases = ["mesa"];
        if (vista === "texto") clases.push("solo-texto");
        if (vista === "facsimil") clases.push("solo-facsimil");
        cuerpo = (
            <div className={clases.join(" ")}>
                {vista !== "texto" && <VistaFacsimil id={id} unidad={G === 0 ? null : unidad} region={region} />}
                {vista !== "facsimil" && (
                    <section
                        className="capa-texto"
                        ref={panelTexto}
                        tabIndex={-1}
                        onMouseUp={medirSeleccion}
                        onKeyUp={(e) => e.shiftKey && medirSeleccion()}
                        onScroll={() => setSeleccion(null)}
                        onTouchStart={alTocar}
                        onTouchEnd={alSoltarToque}
                    >
                        {unidad && G > 0 && (
                            <Hoja key={unidad.id} unidad={unidad} total={G} hijos={texto} />
                        )}
                    </section>
                )}
            </div>
        );
    }

    const botonVista = (v, Icono, clave) => (
        <button type="button" className="icono" aria-pressed={vista === v} aria-label={t(clave)} title={t(clave)} onClick={() => cambiarPrefs({ vista: v })}>
            <Icono />
        </button>
    );

    return (
        <div className="lector">
            <header className="barra">
                <button type="button" className="icono" aria-label={t("volver")} title={t("volver")} onClick={() => ir({ vista: "biblioteca" })}>
                    <IconoVolver />
                </button>
                <h1 className="titulo-documento">{titulo}</h1>
                {resumen && !medio && (
                    <nav className="paginacion">
                        <button type="button" className="icono" aria-label={t("paginaAnterior")} title={t("paginaAnterior")} disabled={(q ?? 1) <= 1} onClick={() => irA((q ?? 1) - 1)}>
                            <IconoAnterior />
                        </button>
                        <form onSubmit={irAFolio} className="campo-folio">
                            <input
                                ref={campoFolio}
                                className="campo mono"
                                size={6}
                                aria-label={t("irAPagina")}
                                title={t("irAPagina")}
                                placeholder={unidad?.printed ? "" : "—"}
                                value={folio}
                                onChange={(e) => setFolio(e.target.value)}
                            />
                        </form>
                        <button type="button" className="icono" aria-label={t("paginaSiguiente")} title={t("paginaSiguiente")} disabled={(q ?? 1) >= G} onClick={() => irA((q ?? 1) + 1)}>
                            <IconoSiguiente />
                        </button>
                        <span className="cuenta solo-escritorio">
                            {q ?? 1}/{G}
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
                {resumen && !medio && (
                    <div className="segmentado solo-escritorio" role="group" aria-label={t("vista")}>
                        {botonVista("facsimil", IconoFacsimil, "facsimil")}
                        {botonVista("ambos", IconoAmbos, "ambos")}
                        {botonVista("texto", IconoTexto, "texto")}
                    </div>
                )}
                {PANELES.buscar && (
                    <button type="button" className="icono" aria-pressed={panel === "buscar"} aria-label={t("buscar")} title={`${t("buscar")} (/)`} onClick={() => alternarPanel("buscar")}>
                        <IconoBuscar />
                    </button>
                )}
                <button type="button" className="boton fantasma citar-pagina" title={`${t("copiarCita")} (c)`} onClick={citarPagina}>
                    <IconoCita size={18} />
                    <span className="ocultable">{t("citar")}</span>
                </button>
                {PANELES.preguntar && (
                    <button type="button" className="icono solo-escritorio" aria-pressed={panel === "preguntar"} aria-label={t("preguntar")} title={t("preguntar")} onClick={() => alternarPanel("preguntar")}>
                        <IconoPreguntar />
                    </button>
                )}
                {PANELES.ficha && (
                    <button
                        type="button"
                        className="icono"
                        aria-pressed={PANELES_FICHA.includes(panel)}
                        aria-label={t("ficha")}
                        title={`${t("ficha")} (f)`}
                        onClick={() => setPanel((p) => (PANELES_FICHA.includes(p) ? null : "ficha"))}
                    >
                        <IconoFicha />
                    </button>
                )}
                <div className="menu-exportar">
                    <button
                        ref={botonExportar}
                        type="button"
                        className="icono"
                        aria-label={t("exportar")}
                        title={t("exportar")}
                        aria-haspopup="menu"
                        aria-expanded={Boolean(menu)}
                        onClick={() => setMenu((m) => !m)}
                        onKeyDown={(ev) => {
                            // Down arrow on the button opens the menu (or enters the open one) at its first entry.
                            if (ev.key !== "ArrowDown") return;
                            ev.preventDefault();
                            if (menu) listaExportar.current?.querySelector("[role=menuitem]")?.focus();
                            else setMenu("teclado");
                        }}
                    >
                        <IconoExportar />
                    </button>
                    {menu && (
                        <div
                            ref={(nodo) => {
                                listaExportar.current = nodo;
                                if (nodo && menu === "teclado") nodo.querySelector("[role=menuitem]")?.focus();
                            }}
                            className="menu-flotante panel"
                            role="menu"
                            onKeyDown={(ev) => {
                                // The arrows, Home and End move between the entries, as in any menu.
                                const entradas = [...ev.currentTarget.querySelectorAll("[role=menuitem]")];
                                const i = entradas.indexOf(document.activeElement);
                                const destino = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: entradas.length - 1 }[ev.key];
                                if (destino === undefined || entradas.length === 0) return;
                                ev.preventDefault();
                                entradas[(destino + entradas.length) % entradas.length].focus();
                            }}
                            onClick={() => {
                                // The entry pressed goes with the menu: the focus goes back to the menu's button
                                // (a dialog the entry opens takes it from there and gives it back on closing).
                                setMenu(false);
                                botonExportar.current?.focus();
                            }}
                        >
                            {estrecho && !medio && (
                                <button type="button" role="menuitem" onClick={() => cambiarPrefs({ vista: vista === "facsimil" ? "texto" : "facsimil" })}>
                                    {vista === "facsimil" ? t("texto") : t("facsimil")}
                                </button>
                            )}
                            {estrecho && PANELES.ficha && (
                                <button type="button" role="menuitem" onClick={() => setPanel("ficha")}>
                                    {t("ficha")}
                                </button>
                            )}
                            {estrecho && PANELES.indice && (
                                <button type="button" role="menuitem" onClick={() => setPanel("indice")}>
                                    {t("indice")}
                                </button>
                            )}
                            {estrecho && PANELES.preguntar && (
                                <button type="button" role="menuitem" onClick={() => setPanel("preguntar")}>
                                    {t("preguntar")}
                                </button>
                            )}
                            <button type="button" role="menuitem" onClick={() => abrirPanel("citar")}>
                                {t("referencia")}
                            </button>
                            {PANELES.revectorizar && (
                                <button type="button" role="menuitem" onClick={() => abrirPanel("revectorizar")}>
                                    {t("revectorizar")}
                                </button>
                            )}
                            <button type="button" role="menuitem" onClick={() => anotaciones.exportarMarkdown().catch(() => {})}>
                                {t("exportarMarkdown")}
                            </button>
                            <button type="button" role="menuitem" onClick={() => anotaciones.exportarW3C().catch(() => {})}>
                                {t("exportarAnotaciones")}
                            </button>
                            <button type="button" role="menuitem" onClick={() => exportar("csl")}>
                                {t("cslJson")}
                            </button>
                            <button type="button" role="menuitem" onClick={() => exportar("bibtex")}>
                                {t("bibtex")}
                            </button>
                            {typeof nucleo.leerFichero === "function" && (
                                <button type="button" role="menuitem" onClick={guardarCopia}>
                                    {t("guardarCopia")}
                                </button>
                            )}
                        </div>
                    )}
                </div>
            </header>
            <main id="contenido" tabIndex={-1} className="cuerpo-lector">
                {cuerpo}
                {lado && (
                    <Suspense fallback={<aside className="panel">{Cargando}</aside>}>
                        <lado.Componente {...lado.propiedades(anfitrion(panel))} />
                    </Suspense>
                )}
            </main>
            {seleccion && (
                <div
                    role="toolbar"
                    className="burbuja-seleccion"
                    style={{ position: "fixed", left: Math.max(8, seleccion.x - 150), top: Math.max(8, seleccion.y - 48) }}
                    onMouseDown={(e) => e.preventDefault()}
                >
                    <button type="button" className="boton chico" onClick={citarSeleccion}>
                        {t("citarSeleccion")}
                    </button>
                    <button type="button" className="boton chico" onClick={() => anotar(seleccion, "")}>
                        {t("subrayar")}
                    </button>
                    <button
                        type="button"
                        className="boton chico"
                        onClick={() => {
                            setParaNota(seleccion);
                            setNota("");
                            setSeleccion(null);
                        }}
                    >
                        {t("nota")}
                    </button>
                </div>
            )}
            <Dialogo
                titulo={t("nota")}
                abierto={paraNota !== null}
                alCerrar={() => setParaNota(null)}
                cierraFuera={nota === ""}
                pie={
                    <>
                        <button type="button" className="boton" onClick={() => setParaNota(null)}>
                            {t("cancelar")}
                        </button>
                        <button
                            type="button"
                            className="boton tinta"
                            onClick={() => {
                                const s = paraNota;
                                setParaNota(null);
                                anotar(s, nota);
                            }}
                        >
                            {t("guardar")}
                        </button>
                    </>
                }
            >
                {paraNota && (
                    <>
                        <blockquote className="cita-nota">
                            <em>{paraNota.texto}</em>
                        </blockquote>
                        <textarea className="campo" rows={4} style={{ width: "100%" }} placeholder={t("escribirNota")} data-enfoque value={nota} onChange={(e) => setNota(e.target.value)} />
                    </>
                )}
            </Dialogo>
            <Dialogo titulo={t("atajos")} abierto={ayuda} alCerrar={() => setAyuda(false)}>
                <dl className="atajos">
                    {[
                        [["←", "→"], "atajoPaginas"],
                        [["g"], "atajoIr"],
                        [["/"], "atajoBuscar"],
                        [["c"], "atajoCitar"],
                        [["f", "i"], "atajoFicha"],
                        [["v"], "atajoVista"],
                        [["n", "⇧N"], "atajoResultados"],
                        [["Esc"], "atajoCerrar"],
                        [["?"], "atajoAyuda"],
                    ].map(([claves, clave]) => (
                        <div key={clave}>
                            <dt>
                                {claves.map((k) => (
                                    <kbd key={k}>{k}</kbd>
                                ))}
                            </dt>
                            <dd>{t(clave)}</dd>
                        </div>
                    ))}
                </dl>
            </Dialogo>
            {Object.entries(PANELES)
                .filter(([nombre, p]) => p.lugar === "dialogo" && dialogos[nombre])
                .map(([nombre, p]) => (
                    <Suspense key={nombre} fallback={null}>
                        <p.Componente {...p.propiedades(anfitrion(nombre))} />
                    </Suspense>
                ))}
        </div>
    );
}
