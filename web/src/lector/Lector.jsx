// The reader of one document: puts together its document and unit (useDocumento), the reading position, the
// focus, the panels and dialogs, the moves, the keys, the citations, the bar with its export menu, the body (the
// panes of a page-like document or the media view), the selection bubble and the note and help dialogs.
import { Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { alQuedarOciosa } from "../comun/cargable.js";
import { CONSULTA_ESTRECHA, useApp, useBusqueda } from "../comun/contexto.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { moverPendiente } from "../comun/notas-pendientes.js";
import { textoDeError } from "../comun/textos.js";
import { PANELES, precargarPaneles } from "./lector-paneles.js";
import { useAnotaciones } from "./useAnotaciones.js";
import { copiarAlPortapapeles } from "./portapapeles.js";
import { useDocumento } from "./useDocumento.js";
import { useRecordarPosicion } from "./useRecordarPosicion.js";
import { useFocoLector } from "./useFocoLector.js";
import { usePanelesLector } from "./usePanelesLector.js";
import { useTeclasLector } from "./useTeclasLector.js";
import { useCitasLector } from "./useCitasLector.js";
import { useIrLector } from "./useIrLector.js";
import AyudaAtajos from "./AyudaAtajos.jsx";
import BarraLector from "./BarraLector.jsx";
import BurbujaSeleccion from "./BurbujaSeleccion.jsx";
import DialogoNota from "./DialogoNota.jsx";
import MenuExportar from "./MenuExportar.jsx";
import MesaLector from "./MesaLector.jsx";
import PantallaError from "./PantallaError.jsx";
import { retenerTeclas } from "../comun/teclas-retenidas.js";

export { copiarAlPortapapeles };
export { escaparHtml } from "./useCitasLector.js";

// The text of the notice of notes not saved: a failed save, a reading that failed, or a foreign notes file
// that could not be set aside (the failure says which file and why).
function claveSinGuardar(s) {
    if (s.motivo.startsWith("No se pudo apartar ")) return "notasNoApartadas";
    return s.lectura ? "notasNoLeidas" : "notasSinGuardar";
}

const SIGUIENTE_VISTA = { ambos: "texto", texto: "facsimil", facsimil: "ambos" };

// The reader view of the route's document (the shell mounts a fresh one for every document).
// A notice about the document's notes above the reader's body, with its one button. When it goes while the
// focus was on it (its button taken, or a retried save that worked) or had already fallen to the page's body,
// the focus goes back to the text rather than staying lost on the page (not when the reader itself goes).
function AvisoNotas({ clase = "", boton, alPulsar, volverAlTexto, children }) {
    const caja = useRef(null);
    // A layout effect's cleanup runs while the notice is still in the document, so where the focus is can be told
    // (`volverAlTexto` stays the same function while the reader shows).
    useLayoutEffect(() => {
        const nodo = caja.current;
        return () => {
            const foco = document.activeElement;
            if (!foco || foco === document.body || nodo?.contains(foco)) volverAlTexto();
        };
    }, [volverAlTexto]);
    return (
        <div ref={caja} className={`aviso-busqueda aviso-apartadas ${clase}`.trim()} role="alert">
            <span>{children}</span>
            <button type="button" className="boton chico" onClick={alPulsar}>
                {boton}
            </button>
        </div>
    );
}

export default function Lector() {
    const { nucleo, ruta, ir, prefs, cambiarPrefs, entradas, refrescar } = useApp();
    const busqueda = useBusqueda();
    const { t } = useTextos();
    const id = ruta.id;
    const entrada = Array.isArray(entradas) ? entradas.find((e) => e.id === id) : undefined;
    const { resumen, error, unidad, fragmentos, G, medio, q } = useDocumento(id, ruta.u, entradas, entrada);
    useRecordarPosicion(id, unidad);
    const anotaciones = useAnotaciones(id, resumen);
    const mostrado = Boolean(resumen) && (medio || G === 0 || unidad !== null);
    const { panelTexto, enfocarTexto, volverAlTexto, soltarFocoDeHoja } = useFocoLector(id, mostrado, medio);
    const paneles = usePanelesLector(id, enfocarTexto);
    // Once the text is shown, the code of the side panels and dialogs is loaded while the page is idle, so that
    // none waits for it when first opened.
    const conPaneles = mostrado && !medio;
    useEffect(() => {
        if (!conPaneles) return undefined;
        return alQuedarOciosa(precargarPaneles);
    }, [conPaneles]);
    const { panel, abrir: abrirPanel } = paneles;
    const [ayuda, setAyuda] = useState(false);
    const [seleccion, setSeleccion] = useState(null);
    const [paraNota, setParaNota] = useState(null);
    const campoFolio = useRef(null);

    // Each unit shown drops the selection's bubble.
    const [unidadVista, setUnidadVista] = useState(unidad);
    if (unidadVista !== unidad) {
        setUnidadVista(unidad);
        setSeleccion(null);
    }

    const vista = ["ambos", "texto", "facsimil"].includes(prefs.vista) ? prefs.vista : "ambos";
    const titulo = resumen?.document?.metadata?.title || resumen?.document?.title || entrada?.titulo || "";
    const { irA, irAcierto, aciertos, posicion, region } = useIrLector({ id, q, G, soltarFocoDeHoja, setSeleccion });
    const consulta = busqueda.resultado && busqueda.resultado.modo !== "semantica" ? busqueda.consulta || "" : "";

    const abrirCitar = useCallback(() => abrirPanel("citar"), [abrirPanel]);
    const { citarPagina, citarPasaje, citarSeleccion, anotar } = useCitasLector({ id, unidad, medio, seleccion, setSeleccion, anotaciones, abrirCitar });
    const alClicAnotacion = useCallback(() => abrirPanel("anotaciones"), [abrirPanel]);

    // The focused control when a side panel opened now would hide it (the narrow layout), else null.
    const focoQueTapa = () => {
        const foco = document.activeElement;
        return foco && foco !== document.body && window.matchMedia(CONSULTA_ESTRECHA).matches ? foco : null;
    };

    const paginas = Boolean(resumen) && !medio;
    const actual = busqueda.actual;
    useTeclasLector({
        siguiente: paginas ? () => irA((posicion.current ?? 1) + 1) : null,
        anterior: paginas ? () => irA((posicion.current ?? 1) - 1) : null,
        folio: () => {
            campoFolio.current?.focus();
            campoFolio.current?.select();
        },
        // "/" puts the focus in the search field, a search held or not, so that what is typed next is the query
        // and not the reader's keys (held for the field while the panel's module loads); closing the panel gives
        // it back to the text.
        buscar: () => {
            const foco = document.activeElement;
            abrirPanel("buscar", foco && foco !== document.body ? foco : (panelTexto.current ?? document.body));
            if (!document.getElementById("q")) retenerTeclas();
        },
        citar: citarPagina,
        // In the narrow layout the panel hides the text, and the focus the text held would fall to the page's
        // body: the panel takes it and gives it back on closing.
        indice: () => paneles.alternar("indice", focoQueTapa()),
        ficha: () => paneles.alternar("ficha", focoQueTapa()),
        vista: () => cambiarPrefs({ vista: SIGUIENTE_VISTA[vista] }),
        aciertoSiguiente: aciertos.length > 0 ? () => irAcierto(Math.min(aciertos.length - 1, actual + 1)) : null,
        aciertoAnterior: aciertos.length > 0 ? () => irAcierto(Math.max(0, actual - 1)) : null,
        ayuda: () => setAyuda(true),
        cerrar: () => {
            if (panel) paneles.cerrarPanel();
            setSeleccion(null);
        },
    }, mostrado || error !== null);

    // What the hosted panels and dialogs are given (the record lector-paneles.js describes), for entry `nombre`.
    const anfitrion = (nombre) => ({
        id,
        resumen,
        unidad,
        titulo,
        ruta,
        consulta,
        anotaciones,
        panel,
        cerrar: () => (PANELES[nombre]?.lugar === "dialogo" ? paneles.cerrarDialogo(nombre) : paneles.cerrarPanel()),
        abrir: abrirPanel,
        // In the narrow layout a side panel covers the whole reader: a move it leads to closes it, so that the
        // unit and passage it leads to are in sight.
        ir: (n, o) => {
            irA(n, o);
            if (PANELES[nombre]?.lugar === "lado" && window.matchMedia(CONSULTA_ESTRECHA).matches) paneles.cerrarPanel();
        },
        citarPasaje,
        terminarRevectorizar: (e, destino) => {
            paneles.cerrarDialogo("revectorizar");
            // Rewritten in its own file, the document has a new id: the notes the page keeps for it follow.
            if (destino === "fichero" && typeof e?.id === "string") moverPendiente(nucleo.claveDatos ?? "", id, e.id);
            refrescar().catch(() => {});
            ir({ vista: "leer", id: e?.id ?? id, u: posicion.current ?? 1 });
        },
    });

    if (error !== null) return <PantallaError texto={error} />;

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
        cuerpo = (
            <MesaLector
                id={id}
                unidad={unidad}
                G={G}
                vista={vista}
                region={region}
                panelTexto={panelTexto}
                setSeleccion={setSeleccion}
                pasar={(d) => irA((posicion.current ?? 1) + d)}
                lado={lado ? panel : null}
                texto={{
                    fragmentos,
                    anotaciones: anotaciones.lista,
                    consulta,
                    destacado: ruta.f ?? null,
                    lengua: resumen?.document?.language ?? null,
                    citarPasaje,
                    alClicAnotacion,
                }}
            />
        );
    }

    return (
        <div className="lector">
            <BarraLector
                id={id}
                titulo={titulo}
                paginas={paginas}
                unidad={unidad}
                q={q}
                G={G}
                irA={irA}
                enfocarTexto={enfocarTexto}
                campoFolio={campoFolio}
                aciertos={aciertos}
                actual={actual}
                irAcierto={irAcierto}
                vista={vista}
                panel={panel}
                alternar={paneles.alternar}
                alternarFicha={paneles.alternarFicha}
                citarPagina={citarPagina}
            >
                <MenuExportar id={id} entrada={entrada} medio={medio} vista={vista} abrirPanel={abrirPanel} anotaciones={anotaciones} />
            </BarraLector>
            {(anotaciones.apartadas.length > 0 || anotaciones.ajeno !== null) && (
                <AvisoNotas boton={t("notasEntendido")} alPulsar={anotaciones.olvidarApartadas} volverAlTexto={volverAlTexto}>
                    {anotaciones.apartadas.length > 0 && t("anotacionesApartadas")}
                    {anotaciones.apartadas.map((r) => (
                        <code key={r} className="ruta-apartada">
                            {r}
                        </code>
                    ))}
                    {anotaciones.ajeno !== null && (
                        <span className="aviso-ajeno">
                            {t("anotacionesAjeno")}
                            <code className="ruta-apartada">{anotaciones.ajeno}</code>
                        </span>
                    )}
                </AvisoNotas>
            )}
            {anotaciones.choques > 0 && (
                <AvisoNotas clase="aviso-choque" boton={t("notasEntendido")} alPulsar={anotaciones.olvidarChoques} volverAlTexto={volverAlTexto}>
                    {t("notasFusionadas", { n: anotaciones.choques })}
                </AvisoNotas>
            )}
            {anotaciones.sinGuardar && (
                <AvisoNotas clase="aviso-sin-guardar" boton={t("notasReintentar")} alPulsar={anotaciones.reintentar} volverAlTexto={volverAlTexto}>
                    {t(claveSinGuardar(anotaciones.sinGuardar), {
                        motivo: textoDeError(anotaciones.sinGuardar.motivo, t).replace(/\.\s*$/, ""),
                    })}
                </AvisoNotas>
            )}
            <main id="contenido" tabIndex={-1} className="cuerpo-lector">
                {cuerpo}
                {lado && (
                    <Suspense fallback={<aside className="panel" aria-busy="true">{Cargando}</aside>}>
                        <lado.Componente {...lado.propiedades(anfitrion(panel))} />
                    </Suspense>
                )}
            </main>
            {seleccion && (
                <BurbujaSeleccion
                    seleccion={seleccion}
                    alCitar={citarSeleccion}
                    alSubrayar={() => anotar(seleccion, "")}
                    alNota={() => {
                        setParaNota(seleccion);
                        setSeleccion(null);
                    }}
                />
            )}
            <DialogoNota
                seleccion={paraNota}
                alCerrar={() => setParaNota(null)}
                alGuardar={(s, nota) => {
                    setParaNota(null);
                    anotar(s, nota);
                }}
            />
            <AyudaAtajos abierto={ayuda} alCerrar={() => setAyuda(false)} />
            {Object.entries(PANELES)
                .filter(([nombre, p]) => p.lugar === "dialogo" && paneles.dialogos[nombre])
                .map(([nombre, p]) => (
                    <Suspense key={nombre} fallback={null}>
                        <p.Componente {...p.propiedades(anfitrion(nombre))} />
                    </Suspense>
                ))}
        </div>
    );
}
