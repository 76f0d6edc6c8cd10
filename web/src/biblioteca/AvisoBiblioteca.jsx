// The messages of library files that start-up could not read whole: the library (its file damaged, or missing
// while the data folder holds what it named), the interim file kept beside a whole library, and the collections
// file. Each says what happened, where the files that stand for it are, and the ways back. A library message
// stays as long as the program runs on what it found; the next start that finds nothing set aside brings none.
// The collections message is short and can be acted on where it is shown, at any width: it goes once the
// collections are started afresh, or once a collection is saved or deleted. Beside them, the notes the page kept
// unsaved for documents that have left the library, until the person forgets them.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../comun/contexto.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { olvidarPendientes, seguirPendientes } from "../comun/notas-pendientes.js";
import { formatearBytes, textoDeFallo } from "../comun/textos.js";
import { coleccionW3C, nombreBase } from "../comun/anotaciones.js";

// The texts of each message: its title and first text, the paragraph before the ways back, the ways back (a
// way with `ruta` names the file's own path between its two texts) and the closing whisper.
const MENSAJES = {
    rota: {
        titulo: "bibliotecaRotaTitulo",
        texto: "bibliotecaRotaTexto",
        mientras: "bibliotecaMientras",
        caminos: [{ antes: "bibliotecaReponer", despues: "bibliotecaReponerFin" }, { antes: "bibliotecaReimportar" }],
        hasta: "bibliotecaHastaEntera",
    },
    falta: {
        titulo: "bibliotecaFaltaTitulo",
        texto: "bibliotecaFaltaTexto",
        mientras: "bibliotecaMientras",
        caminos: [{ antes: "bibliotecaReponer", despues: "bibliotecaReponerFin" }, { antes: "bibliotecaReimportar" }],
        hasta: "bibliotecaHastaEntera",
    },
    // The library itself is whole: nothing is asked of it, only of the interim file set aside.
    interina: {
        titulo: "bibliotecaInterinaTitulo",
        texto: "bibliotecaInterinaTexto",
        mientras: "bibliotecaInterinaMientras",
        caminos: [{ antes: "bibliotecaInterinaReimportar" }],
        hasta: "avisoHastaBorrar",
    },
};

// The message of a collections file set aside (`aviso` as start-up gave it: {motivo, ruta, ficheros}): what
// happened and where the file is kept, a button that starts the collections afresh (the message then goes), and
// folded away, the way back for a person who has a good copy.
function AvisoColecciones({ aviso }) {
    const { nucleo, refrescar, avisar } = useApp();
    const { t } = useTextos();
    const [ocupado, setOcupado] = useState(false);
    const ficheros = Array.isArray(aviso.ficheros) ? aviso.ficheros : [];
    const empezar = async () => {
        setOcupado(true);
        try {
            await nucleo.empezarColecciones();
        } catch (fallo) {
            avisar(textoDeFallo(t, "noEmpezadasColecciones", {}, fallo), { tipo: "error" });
        } finally {
            setOcupado(false);
        }
        await refrescar().catch(() => {});
    };
    return (
        <section className="aviso-biblioteca aviso-colecciones" data-aviso="colecciones" aria-labelledby="aviso-colecciones-titulo">
            <h2 id="aviso-colecciones-titulo">{t("coleccionesRotasTitulo")}</h2>
            <p>{t("coleccionesRotasTexto")}</p>
            <Rutas ficheros={ficheros} />
            <div className="acciones">
                <button type="button" className="boton tinta chico" disabled={ocupado} onClick={empezar}>
                    {t("coleccionesEmpezar")}
                </button>
                <details>
                    <summary>{t("coleccionesCopiaBuena")}</summary>
                    <p>
                        {t("coleccionesReponer")} <code>{aviso.ruta}</code>
                        {t("coleccionesReponerFin")}
                    </p>
                </details>
            </div>
        </section>
    );
}

// The paths of the files a message names, one a line; nothing when it names none.
function Rutas({ ficheros }) {
    if (ficheros.length === 0) return null;
    return (
        <ul className="rutas">
            {ficheros.map((f) => (
                <li key={f}>
                    <code>{f}</code>
                </li>
            ))}
        </ul>
    );
}

// One message: `aviso` as start-up gave it ({motivo, ruta, ficheros}), `clase` its kind in MENSAJES.
function Aviso({ aviso, clase, id }) {
    const { t } = useTextos();
    const m = MENSAJES[clase];
    const ficheros = Array.isArray(aviso.ficheros) ? aviso.ficheros : [];
    const cuales = t(ficheros.length > 1 ? "bibliotecaLosFicheros" : "bibliotecaElFichero");
    return (
        <section className="aviso-biblioteca" data-aviso={clase} aria-labelledby={id}>
            <h2 id={id}>{t(m.titulo)}</h2>
            <p>{t(m.texto)}</p>
            <Rutas ficheros={ficheros} />
            <p>{t(m.mientras)}</p>
            <ol>
                {m.caminos.map((c) => (
                    <li key={c.antes}>
                        {t(c.antes, { cuales })}
                        {c.despues && (
                            <>
                                {" "}
                                <code>{aviso.ruta}</code>
                                {t(c.despues, { cuales })}
                            </>
                        )}
                    </li>
                ))}
            </ol>
            <p className="susurro">{t(m.hasta, { cuales })}</p>
        </section>
    );
}

// The titles of the data folder's message, by what start-up found of it.
const TITULOS_CARPETA = {
    solo_lectura: "carpetaSoloLecturaTitulo",
    sin_permiso: "carpetaSinPermisoTitulo",
    llena: "carpetaLlenaTitulo",
};

// The message of a data folder that cannot take what the person would write there (`aviso` as start-up gave
// it: {motivo, ruta, libres}): what it is, where, and what still works.
function AvisoCarpeta({ aviso }) {
    const { t } = useTextos();
    const llena = aviso.motivo === "llena";
    return (
        <section className="aviso-biblioteca" data-aviso="carpeta" aria-labelledby="aviso-carpeta-titulo">
            <h2 id="aviso-carpeta-titulo">{t(TITULOS_CARPETA[aviso.motivo] ?? "carpetaSoloLecturaTitulo")}</h2>
            <p>{llena ? t("carpetaLlenaTexto", { libres: formatearBytes(Number(aviso.libres ?? 0), t.lengua) }) : t("carpetaTexto")}</p>
            <ul className="rutas">
                <li>
                    <code>{aviso.ruta}</code>
                </li>
            </ul>
            <p>{t(llena ? "carpetaLlenaMientras" : "carpetaMientras")}</p>
            <p className="susurro">{t("carpetaHasta")}</p>
        </section>
    );
}

// The notes the page kept unsaved (their saves failed) whose documents are no longer in the library: each with a
// way to save a copy of them as a collection and, once copied, to forget them. A kept list whose entry id is
// gone but whose document is in the library under another id moves there (`seguirPendientes`) and is not shown.
function AvisoNotasHuerfanas() {
    const { nucleo, entradas, lengua, avisar } = useApp();
    const { t } = useTextos();
    const [huerfanas, setHuerfanas] = useState([]);
    const [copiadas, setCopiadas] = useState([]);
    // Once a row is forgotten: the id of the row whose first button takes the focus, or "" for the shelf's heading.
    const [enfocar, setEnfocar] = useState(null);
    const seccion = useRef(null);
    const carpeta = nucleo?.claveDatos ?? "";
    useEffect(() => {
        if (Array.isArray(entradas)) setHuerfanas(seguirPendientes(carpeta, entradas));
    }, [carpeta, entradas]);
    useEffect(() => {
        if (enfocar === null) return;
        setEnfocar(null);
        const fila = enfocar ? seccion.current?.querySelector(`li[data-documento="${CSS.escape(enfocar)}"] button`) : null;
        (fila ?? document.querySelector("#contenido h1[tabindex]") ?? document.getElementById("contenido"))?.focus();
    }, [enfocar]);
    if (huerfanas.length === 0) return null;

    const copiar = async ({ id, registro: r }) => {
        try {
            const texto = coleccionW3C(r.lista, { titulo: r.titulo, sha: r.sha, lengua });
            if (await nucleo.guardarComo(nombreBase({ nombre: r.nombre }) + ".qorva.json", texto, "application/ld+json")) {
                setCopiadas((l) => (l.includes(id) ? l : [...l, id]));
            }
        } catch (fallo) {
            avisar(textoDeFallo(t, "noExportado", {}, fallo), { tipo: "error" });
        }
    };
    // The row goes with its button: the focus, which was there, goes to the next row, else to the one before,
    // else to the shelf's heading, rather than falling to the page's body.
    const olvidar = (id) => {
        const i = huerfanas.findIndex((h) => h.id === id);
        const vecina = huerfanas[i + 1] ?? huerfanas[i - 1];
        olvidarPendientes(carpeta, id);
        setHuerfanas((l) => l.filter((h) => h.id !== id));
        setEnfocar(vecina?.id ?? "");
    };
    return (
        <section ref={seccion} className="aviso-biblioteca" data-aviso="notas-huerfanas" aria-labelledby="aviso-notas-huerfanas-titulo">
            <h2 id="aviso-notas-huerfanas-titulo">{t("notasHuerfanasTitulo")}</h2>
            <p>{t("notasHuerfanasTexto")}</p>
            <ul className="rutas notas-huerfanas">
                {huerfanas.map((h) => (
                    <li key={h.id} data-documento={h.id}>
                        <span>
                            <strong>{h.registro.titulo || h.registro.nombre || t("notasHuerfanasSinTitulo")}</strong>
                            {" · "}
                            {t("notasHuerfanasCuenta", { n: h.registro.lista.length })}
                        </span>
                        <span className="acciones">
                            <button type="button" className="boton chico" onClick={() => copiar(h)}>
                                {t("notasHuerfanasCopiar")}
                            </button>
                            {copiadas.includes(h.id) && (
                                <button type="button" className="boton chico" onClick={() => olvidar(h.id)}>
                                    {t("notasHuerfanasOlvidar")}
                                </button>
                            )}
                        </span>
                    </li>
                ))}
            </ul>
        </section>
    );
}

// The messages, or nothing when every library file was read whole and the data folder can take what is
// written there (`nucleo.avisoBiblioteca`, `nucleo.avisoColecciones` and `nucleo.avisoCarpeta` null).
export default function AvisoBiblioteca() {
    const { nucleo } = useApp();
    const biblioteca = nucleo?.avisoBiblioteca;
    const colecciones = nucleo?.avisoColecciones;
    const carpeta = nucleo?.avisoCarpeta;
    const clase = biblioteca && (MENSAJES[biblioteca.motivo] ? biblioteca.motivo : "rota");
    return (
        <>
            {carpeta && <AvisoCarpeta aviso={carpeta} />}
            {biblioteca && <Aviso aviso={biblioteca} clase={clase} id="aviso-biblioteca-titulo" />}
            {colecciones && <AvisoColecciones aviso={colecciones} />}
            <AvisoNotasHuerfanas />
        </>
    );
}
