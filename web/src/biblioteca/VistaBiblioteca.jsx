// The library view: cards, filter and sort, collections, removal, the welcome screen, and the import flow.
import { memo, startTransition, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { idNuevo, leerManifiestoContado, listaVisible, manifiestoColeccion, TIPOS_PAGINADOS } from "./biblioteca-datos.js";
import AvisoBiblioteca from "./AvisoBiblioteca.jsx";
import { alQuedarOciosa, cargable } from "../comun/cargable.js";
import { Boceto, Dialogo } from "../comun/componentes.jsx";
import { useApp, useBusqueda } from "../comun/contexto.jsx";
import { devolverFoco, enfocarALaVista, marcarAlDesplazar } from "../comun/desplazamiento.js";
import { fichaDejada } from "../comun/ficha-dejada.js";
import { retenerTeclas } from "../comun/teclas-retenidas.js";
import { IconoAjustes, IconoBorrar, IconoBuscar, IconoCerrar, IconoExportar, IconoImportar, IconoMas } from "../comun/iconos.jsx";
import { importarCon } from "./importar.js";
import { useTextos } from "../comun/lengua.jsx";
import { formatearBytes, textoDeFallo } from "../comun/textos.js";

// The search panel, loaded on first use; its code is loaded ahead once the shelf is shown and the page is idle, so
// that the first submit shows it at once, its slide starting at the next frame.
const PanelBuscar = cargable(() => import("../buscar/PanelBuscar.jsx"));

// How many cards the shelf's first drawing holds: twice what a window of this size can show at once (cards at
// least 300 by 170 pixels, 18 apart). A long library would otherwise build every card before the first one
// is painted; the rest follow at once, built in slices that let that frame be painted, so that they are all in
// the page (for Tab, find in page and screen readers) a moment later.
export function fichasALaVista(ancho = window.innerWidth, alto = window.innerHeight) {
    const columnas = Math.max(1, Math.floor((ancho + 18) / 318));
    const filas = Math.ceil(alto / 188) + 1;
    return 2 * columnas * filas;
}

// How many rows of cards a group of the shelf holds. The shelf is drawn as groups of whole rows, each a grid of
// its own, and those far from sight are neither laid out nor painted: a focus change, a hover or the wheel then
// lays out the cards of the groups near sight, not the whole library as one grid of a thousand cards would.
export const FILAS_POR_GRUPO = 8;

// The shelf's cards cut into groups of `columnas` times `FILAS_POR_GRUPO`, in order: every group but the last
// ends with a full row, so the groups, one under the other, read as one grid.
export function gruposDeFichas(lista, columnas) {
    const tam = Math.max(1, columnas) * FILAS_POR_GRUPO;
    const grupos = [];
    for (let i = 0; i < lista.length; i += tam) grupos.push(lista.slice(i, i + tam));
    return grupos;
}

// The number of columns of the shelf before it is measured: the window less the rail (240) and the shelf's
// side margins (4% of the window, 16 to 56), in columns at least 300 wide, 18 apart; one in the narrow layout.
function columnasEstimadas() {
    if (matchMedia("(max-width: 860px)").matches) return 1;
    const ancho = window.innerWidth - 240 - 2 * Math.min(56, Math.max(16, 0.04 * window.innerWidth));
    return Math.max(1, Math.floor((ancho + 18) / 318));
}

// The import flow of the current context.
export function useImportar() {
    const { nucleo, refrescar, avisar, quitarAviso, ir } = useApp();
    const { t } = useTextos();
    return useCallback(
        (lista, opciones) => importarCon({ nucleo, refrescar, avisar, quitarAviso, ir, t }, lista, opciones),
        [nucleo, refrescar, avisar, quitarAviso, ir, t],
    );
}

const cargaEmblema = () => import("../comun/dibujos/emblema.js").then((m) => m.default);
const cargaBienvenida = () => import("../comun/dibujos/bienvenida.js").then((m) => m.default);

// The product's emblem: the manicule, decorative and drawn at once.
export function Emblema() {
    return (
        <Boceto carga={cargaEmblema} nombre="emblema" caja={[96, 52]} decorativo dibujar="ya" />
    );
}

// The screen of an empty library.
export function PantallaBienvenida({ alImportar }) {
    const { t, lengua } = useTextos();
    const tactil = typeof matchMedia === "function" && matchMedia("(pointer: coarse)").matches;
    return (
        <section className="bienvenida" aria-labelledby="bienvenida-titulo">
            <div className="disco" aria-hidden="true" />
            <div className="letra">
                <h1 id="bienvenida-titulo">{t("app")}</h1>
                <p className="lema">{t("lema")}</p>
                <p className="texto-vacio">{t(tactil ? "bibliotecaVaciaTextoTactil" : "bibliotecaVaciaTexto")}</p>
                <button type="button" className="boton tinta" onClick={alImportar}>
                    <IconoImportar /> {t("importar")}
                </button>
            </div>
            <Boceto
                carga={cargaBienvenida}
                nombre="bienvenida"
                caja={[560, 420]}
                espera={0.3}
                lengua={lengua}
                className="dibujo-mano"
            />
            <p className="susurro">{t("privacidad")}</p>
            <span className="rotulo-borde" aria-hidden="true">
                QORV 5.0 · {new Date().getFullYear()}
            </span>
        </section>
    );
}

// One card of the library. Its collection menu closes when the pointer leaves the card (the card's actions hide
// then, and a menu left open would show again on the next hover), on Escape and on a press elsewhere. It is
// drawn again only when its own properties change, not at every change of the view around it.
export const FichaLibro = memo(function FichaLibro({ entrada: e, indice, colecciones, tam, alAbrir, alQuitar, alColeccion }) {
    const { t } = useTextos();
    const [menu, setMenu] = useState(false);
    const caja = useRef(null);
    const boton = useRef(null);
    const medida = TIPOS_PAGINADOS.includes(e.tipo) ? "paginas" : "unidades";

    useEffect(() => {
        if (!menu) return undefined;
        const alPulsar = (ev) => {
            if (!caja.current?.contains(ev.target)) setMenu(false);
        };
        // Escape is heard before the card's actions stop its way up.
        const alTecla = (ev) => {
            if (ev.key !== "Escape") return;
            const dentro = caja.current?.contains(document.activeElement);
            setMenu(false);
            if (dentro) boton.current?.focus();
        };
        document.addEventListener("pointerdown", alPulsar, true);
        document.addEventListener("keydown", alTecla, true);
        return () => {
            document.removeEventListener("pointerdown", alPulsar, true);
            document.removeEventListener("keydown", alTecla, true);
        };
    }, [menu]);

    return (
        <article
            className={menu ? "ficha-libro con-menu" : "ficha-libro"}
            style={{ "--i": Math.min(indice, 12) }}
            tabIndex={0}
            data-entrada={e.id}
            aria-label={`${e.titulo}. ${e.autores}`}
            onClick={alAbrir}
            onMouseLeave={() => setMenu(false)}
            onKeyDown={(ev) => {
                if (ev.key === "Enter" && ev.target === ev.currentTarget) alAbrir();
            }}
        >
            <h3>{e.titulo}</h3>
            <p className="autor">{e.autores || "\u00a0"}</p>
            {/* Each separator stays with the item before it, and each item with its separator is one unbreakable
                piece: a line breaks only between pieces, so it never starts with a "·". */}
            <p className="datos">
                <span className="junto">
                    <span className="mono">{e.anio ?? "s. f."}</span>
                    {"\u00a0· "}
                </span>
                <span className="junto">
                    <span className="mono">{t(medida, { n: e.unidades })}</span>
                    {"\u00a0· "}
                </span>
                <span className="mono apagado">{tam}</span>
            </p>
            <p className="datos">
                {e.legacy ? (
                    <span className="sello oro">{t("legado", { v: e.version })}</span>
                ) : (
                    <span className="sello">QORV {e.version}</span>
                )}
                {(e.espacios || []).length > 0 ? (
                    e.espacios.slice(0, 2).map((s) => (
                        <span key={s} className="sello azul">
                            {s}
                        </span>
                    ))
                ) : (
                    <span className="sello">{t("sinVectores")}</span>
                )}
            </p>
            {e.miniatura ? (
                <img className="miniatura" src={e.miniatura} alt="" loading="lazy" />
            ) : (
                <div className="miniatura tipo">{String(e.tipo ?? "").replace("_", " ")}</div>
            )}
            <div className="acciones" onClick={(ev) => ev.stopPropagation()} onKeyDown={(ev) => ev.stopPropagation()}>
                {colecciones.length > 0 && (
                    <span ref={caja} style={{ position: "relative" }}>
                        <button
                            ref={boton}
                            type="button"
                            className="icono"
                            aria-label={t("anadirAColeccion")}
                            aria-expanded={menu}
                            onClick={() => setMenu(!menu)}
                        >
                            <IconoMas />
                        </button>
                        {menu && (
                            <div role="menu" className="panel" style={{ position: "absolute", bottom: "100%", right: 0, width: 220 }}>
                                {colecciones.map((c) => (
                                    <label key={c.id} className="casilla" role="menuitemcheckbox" aria-checked={c.items.includes(e.source_sha256)}>
                                        <input
                                            type="checkbox"
                                            checked={c.items.includes(e.source_sha256)}
                                            onChange={() => alColeccion(c)}
                                        />{" "}
                                        {c.nombre}
                                    </label>
                                ))}
                                <button type="button" className="icono" aria-label={t("cerrar")} onClick={() => setMenu(false)}>
                                    <IconoCerrar />
                                </button>
                            </div>
                        )}
                    </span>
                )}
                <button type="button" className="icono" aria-label={t("quitarDocumento")} onClick={alQuitar}>
                    <IconoBorrar />
                </button>
            </div>
        </article>
    );
});

// The library's search form. Its field shows the shared search state's query while its scope is the library;
// it alone (with the search panel) follows that state, so a keystroke in either draws neither the view nor
// its shelf. `alBuscar` opens the panel and asks it to search.
const BuscadorBiblioteca = memo(function BuscadorBiblioteca({ alBuscar }) {
    const { setBusqueda } = useApp();
    const busqueda = useBusqueda();
    const { t } = useTextos();
    const consultaGuardada = busqueda.ambito === "biblioteca" ? busqueda.consulta : "";
    return (
        <form
            className="buscador-biblioteca"
            role="search"
            onSubmit={(ev) => {
                ev.preventDefault();
                setBusqueda({ ambito: "biblioteca" });
                alBuscar();
            }}
        >
            <label htmlFor="q-biblioteca" className="oculto">
                {t("buscarBiblioteca")}
            </label>
            <input
                id="q-biblioteca"
                className="campo grande"
                placeholder={t("buscarBiblioteca")}
                value={consultaGuardada}
                onChange={(ev) => setBusqueda({ consulta: ev.target.value, ambito: "biblioteca" })}
            />
            <button type="submit" className="icono" aria-label={t("buscar")}>
                <IconoBuscar />
            </button>
        </form>
    );
});

// The host of the library's search panel. `panel.current` holds whether it is open (the host is left while the
// shelf is not shown, and comes back as it was) and `abrir`, set here to the function that opens the panel and
// asks it to search.
const PanelDeBiblioteca = memo(function PanelDeBiblioteca({ panel }) {
    const [abierto, setAbierto] = useState(() => panel.current.abierto);
    const [pedido, setPedido] = useState(0);
    // The control the panel was opened from (the library's field or its button).
    const origen = useRef(null);
    panel.current.abierto = abierto;
    useLayoutEffect(() => {
        panel.current.abrir = () => {
            const foco = document.activeElement;
            if (foco && foco !== document.body && !foco.closest?.("aside.panel")) origen.current = foco;
            setAbierto(true);
            setPedido((n) => n + 1);
        };
        return () => {
            panel.current.abrir = null;
        };
    }, [panel]);
    // Closing: a focus the panel held would fall to the page's body; it goes back to the control the panel was
    // opened from, else to the library's field.
    const cerrar = useCallback(() => {
        const volver = origen.current;
        origen.current = null;
        setAbierto(false);
        devolverFoco(volver, () => document.getElementById("q-biblioteca")?.focus({ preventScroll: true }));
    }, []);
    if (!abierto) return null;
    return (
        <Suspense fallback={null}>
            <PanelBuscar ambitoFijo="biblioteca" pedido={pedido} alCerrar={cerrar} />
        </Suspense>
    );
});

// The library view.
export default function VistaBiblioteca() {
    const { nucleo, entradas, colecciones, refrescar, bibliotecaAlDia, avisar, ruta, ir, lengua, leerBusqueda } = useApp();
    const { t } = useTextos();
    const importar = useImportar();
    const [filtro, setFiltro] = useState("");
    const [orden, setOrden] = useState("reciente");
    const [dialogoNueva, setDialogoNueva] = useState(false);
    const [nombre, setNombre] = useState("");
    const [aQuitar, setAQuitar] = useState(null);
    const elegir = useRef(null);
    // The search panel: open on arrival while a library result is held; each submit asks it to search. Its
    // state is the panel's host's alone (`PanelDeBiblioteca`): opening it draws the panel, not the view and its
    // shelf. The view does not follow the search state either: a keystroke there draws the field and the panel.
    const panel = useRef(null);
    if (panel.current === null) {
        const b = leerBusqueda();
        panel.current = { abierto: b.ambito === "biblioteca" && b.resultado !== null, abrir: null };
    }
    const alBuscar = useCallback(() => panel.current.abrir?.(), []);
    const conEstante = Array.isArray(entradas) && entradas.length > 0;
    useEffect(() => {
        if (!conEstante) return undefined;
        return alQuedarOciosa(() => PanelBuscar.precargar().catch(() => {}));
    }, [conEstante]);

    const coleccion = colecciones.find((c) => c.id === ruta.coleccion) ?? null;
    const visibles = useMemo(
        () => listaVisible(entradas, { coleccion, filtro, orden, lengua }),
        [entradas, coleccion, filtro, orden, lengua],
    );
    // Whether every card is drawn: the first cards are painted before the rest are built (`fichasALaVista`).
    const [todas, setTodas] = useState(false);
    const [primeras] = useState(fichasALaVista);
    const enParte = !todas && visibles.length > primeras;
    // The rest is built as a transition, which yields to the browser: the first cards are painted meanwhile.
    useEffect(() => {
        if (enParte) startTransition(() => setTodas(true));
    }, [enParte]);
    const dibujadas = enParte ? visibles.slice(0, primeras) : visibles;
    // The shelf's columns, as its first group lays them out; a change of their number cuts the groups anew.
    const fichas = useRef(null);
    const [columnas, setColumnas] = useState(columnasEstimadas);
    const hayFichas = visibles.length > 0;
    useLayoutEffect(() => {
        const caja = fichas.current;
        if (!caja) return;
        const medir = () => {
            const grupo = caja.firstElementChild;
            if (!grupo) return;
            // The same number sets the same state: React leaves the view as it is.
            setColumnas(Math.max(1, getComputedStyle(grupo).gridTemplateColumns.split(" ").filter(Boolean).length));
        };
        medir();
        const observar = new ResizeObserver(medir);
        observar.observe(caja);
        return () => observar.disconnect();
    }, [hayFichas]);
    // The groups in or near sight, within a window's height of it, are marked `cerca` and drawn plainly; the others
    // are laid out and painted only when needed (estilo.css). The mark is the observer's alone: the groups' class
    // as drawn never changes, so a drawing of the view leaves it as it was.
    const cercania = useRef(null);
    useLayoutEffect(() => {
        const caja = fichas.current;
        if (!caja) return;
        if (cercania.current?.caja !== caja) {
            cercania.current?.observador.disconnect();
            const observador = new IntersectionObserver(
                (cambios) => {
                    for (const c of cambios) c.target.classList.toggle("cerca", c.isIntersecting);
                },
                { rootMargin: "100% 0px" },
            );
            cercania.current = { caja, observador };
        }
        for (const grupo of caja.children) cercania.current.observador.observe(grupo);
    });
    useEffect(() => () => cercania.current?.observador.disconnect(), []);
    // While the page scrolls, the shelf shows no hover (estilo.css).
    useEffect(() => (hayFichas && fichas.current ? marcarAlDesplazar(fichas.current) : undefined), [hayFichas]);
    // A card that changes group (the library reordered, the columns changed) is drawn afresh in its new group:
    // when it held the focus before this drawing, it takes the focus back, as a card moved within one list would
    // have kept it.
    const focoAlDibujar = useRef(null);
    focoAlDibujar.current = document.activeElement?.closest?.(".ficha-libro") ?? null;
    useLayoutEffect(() => {
        const antes = focoAlDibujar.current;
        const foco = document.activeElement;
        if (!antes || antes.isConnected || !fichas.current || (foco && foco !== document.body)) return;
        fichas.current.querySelector(`.ficha-libro[data-entrada="${CSS.escape(antes.dataset.entrada)}"]`)?.focus({ preventScroll: true });
    });

    // Imports the files chosen. The welcome screen, whose button held the focus, gives way to the shelf: a focus
    // left on the page's body goes to the first card imported.
    const alImportar = async () => {
        const rutas = await nucleo.elegirFicheros();
        if (rutas.length === 0) return;
        const filas = await importar(rutas, { abrir: false });
        const primera = filas.find((f) => f.ok && f.entrada);
        if (primera) setEnfocar({ id: primera.entrada.id, siSuelto: true });
    };

    const crear = async (ev) => {
        ev.preventDefault();
        const n = nombre.trim();
        if (n === "") return;
        const c = { id: idNuevo(), nombre: n, items: [] };
        try {
            await nucleo.guardarColeccion(c);
        } catch (fallo) {
            // The dialog stays open with the name typed, so the person can try again once the folder allows.
            avisar(textoDeFallo(t, "noCreadaColeccion", { nombre: n }, fallo), { tipo: "error" });
            await refrescar().catch(() => {});
            return;
        }
        await refrescar();
        setDialogoNueva(false);
        setNombre("");
        ir({ vista: "biblioteca", coleccion: c.id });
    };

    const alternar = async (c, e) => {
        const items = c.items.includes(e.source_sha256)
            ? c.items.filter((s) => s !== e.source_sha256)
            : [...c.items, e.source_sha256];
        try {
            await nucleo.guardarColeccion({ ...c, items });
        } catch (fallo) {
            avisar(textoDeFallo(t, "noCambiadaColeccion", { nombre: c.nombre }, fallo), { tipo: "error" });
        }
        // Read again in both cases: the card shows what the core holds.
        await refrescar();
    };

    // Deletes the collection shown; the focus, on its bin, goes to the shelf's heading.
    const borrar = async () => {
        try {
            await nucleo.borrarColeccion(coleccion.id);
        } catch (fallo) {
            avisar(textoDeFallo(t, "noBorradaColeccion", { nombre: coleccion.nombre }, fallo), { tipo: "error" });
            await refrescar().catch(() => {});
            return;
        }
        await refrescar();
        ir({ vista: "biblioteca" });
        setEnfocar({ id: "" });
    };

    const exportar = () =>
        nucleo
            .guardarComo(`${coleccion.nombre}.qorvl.json`, manifiestoColeccion(coleccion, entradas), "application/json")
            .catch((fallo) => avisar(textoDeFallo(t, "noExportado", {}, fallo), { tipo: "error" }));

    const importarManifiesto = async (ev) => {
        const f = ev.target.files && ev.target.files[0];
        ev.target.value = "";
        if (!f) return;
        let leida;
        try {
            leida = leerManifiestoContado(await f.text());
            await nucleo.guardarColeccion(leida.coleccion);
        } catch (fallo) {
            // A manifest that cannot be read and a collection that cannot be stored alike: nothing is created.
            avisar(textoDeFallo(t, "noImportadaColeccion", {}, fallo), { tipo: "error" });
            await refrescar().catch(() => {});
            return;
        }
        const { coleccion: c, descartados } = leida;
        await refrescar();
        ir({ vista: "biblioteca", coleccion: c.id });
        // Items left out are said, never lost silently.
        if (descartados > 0) avisar(descartados === 1 ? t("descartadoColeccion") : t("descartadosColeccion", { n: descartados }));
    };

    // Removes the entry asked about; the focus, which was on its card, goes to the card that followed it, else
    // to the shelf's heading.
    const [enfocar, setEnfocar] = useState(null);
    const quitar = async () => {
        const i = visibles.findIndex((x) => x.id === aQuitar.id);
        const siguiente = i >= 0 && i + 1 < visibles.length ? visibles[i + 1].id : "";
        try {
            await nucleo.quitar(aQuitar.id);
        } catch (fallo) {
            // The dialog closes; the library read again shows what the core holds after the failed save.
            avisar(textoDeFallo(t, "noQuitado", { titulo: aQuitar.titulo }, fallo), { tipo: "error" });
        }
        await refrescar();
        setAQuitar(null);
        setEnfocar({ id: siguiente });
    };
    // The cards' actions, made once per entry and acting with the view's latest handlers on the entry as it is
    // then: a drawing of the view for anything else (the filter typed, a notice) draws none of its cards.
    const manos = useRef(null);
    const acciones = useRef(new Map());
    const accionesDe = (id) => {
        if (!acciones.current.has(id)) {
            const entrada = () => manos.current.visibles.find((x) => x.id === id);
            acciones.current.set(id, {
                alAbrir: () => manos.current.abrirFicha(entrada()),
                alQuitar: () => manos.current.quitar(entrada()),
                alColeccion: (c) => manos.current.alternar(c, entrada()),
            });
        }
        return acciones.current.get(id);
    };
    const estante = useRef(null);
    // The library as it is on disk whenever the view is shown, and again when the window comes back into sight:
    // another window may have moved a reading position or opened a document meanwhile. `alDia` says the
    // reading made on showing has answered.
    const [alDia, setAlDia] = useState(false);
    useEffect(() => {
        let vivo = true;
        refrescar().catch(() => {});
        bibliotecaAlDia().then(() => vivo && setAlDia(true));
        const alVolver = () => document.visibilityState === "visible" && refrescar().catch(() => {});
        document.addEventListener("visibilitychange", alVolver);
        return () => {
            vivo = false;
            document.removeEventListener("visibilitychange", alVolver);
        };
    }, [refrescar, bibliotecaAlDia]);
    // Opens an entry's card at its reading position on disk: a card chosen while the library is being read
    // waits for that reading, so this window's older position never goes back over a newer one. The keys typed
    // meanwhile are held for the reader, which the card always leads to (it replays them once it shows).
    const abrirFicha = async (e) => {
        retenerTeclas();
        const lista = await bibliotecaAlDia();
        const f = (Array.isArray(lista) && lista.find((x) => x.id === e.id)) || e;
        ir(f.ultimaUnidad != null ? { vista: "leer", id: f.id, u: f.ultimaUnidad } : { vista: "leer", id: f.id });
    };
    // Back from a reader, a focus left on the page's body goes to the card of the document just left, else to
    // the shelf's heading. Once the library is read again that card may have moved (up among the recently
    // opened): still focused, it is brought into sight again.
    const vuelta = useRef(true);
    const dejadaAlVolver = useRef(null);
    useEffect(() => {
        if (!vuelta.current || !entradas || entradas.length === 0) return;
        vuelta.current = false;
        const dejada = fichaDejada.id;
        fichaDejada.id = null;
        dejadaAlVolver.current = dejada;
        const suelto = !document.activeElement || document.activeElement === document.body;
        if (dejada !== null && suelto) setEnfocar({ id: dejada });
    }, [entradas]);
    useEffect(() => {
        const foco = document.activeElement;
        if (alDia && dejadaAlVolver.current !== null && foco?.dataset?.entrada === dejadaAlVolver.current) enfocarALaVista(foco);
    }, [alDia, entradas]);
    useEffect(() => {
        if (!enfocar || !estante.current) return;
        const ficha = enfocar.id ? estante.current.querySelector(`.ficha-libro[data-entrada="${CSS.escape(enfocar.id)}"]`) : null;
        // A card not drawn yet (after the first drawing's) takes the focus once every card is.
        if (enfocar.id && !ficha && enParte) return;
        setEnfocar(null);
        if (enfocar.siSuelto && document.activeElement && document.activeElement !== document.body) return;
        enfocarALaVista(ficha ?? estante.current.querySelector(".estante-cabeza h1"));
    }, [enfocar, enParte]);

    manos.current = { abrirFicha, quitar: setAQuitar, alternar, visibles };

    const cabecera = (
        <header className="barra">
            <a href="#/" className="marca-app" aria-label={t("app")}>
                <span className="emblema">
                    <Emblema />
                </span>
                <b>{t("app")}</b>
            </a>
            <span className="separa" />
            <button type="button" className="boton tinta" aria-label={t("importar")} onClick={alImportar}>
                <IconoImportar /> <span className="solo-escritorio">{t("importar")}</span>
            </button>
            <button type="button" className="icono" aria-label={t("ajustes")} onClick={() => ir({ vista: "ajustes" })}>
                <IconoAjustes />
            </button>
        </header>
    );

    if (entradas === null) {
        return (
            <>
                {cabecera}
                <div className="vacio" role="status">
                    {t("cargando")}
                </div>
            </>
        );
    }
    if (entradas.length === 0) {
        return (
            <>
                {cabecera}
                <main id="contenido" className="estante" tabIndex={-1}>
                    <AvisoBiblioteca />
                    <PantallaBienvenida alImportar={alImportar} />
                </main>
            </>
        );
    }

    return (
        <>
            {cabecera}
            <div className="cuerpo">
                <div className="biblioteca">
                    <nav className="rail" aria-label={t("colecciones")}>
                        <button
                            type="button"
                            aria-current={coleccion === null ? "page" : undefined}
                            onClick={() => ir({ vista: "biblioteca" })}
                        >
                            {t("todaBiblioteca")} <span className="cuenta">{entradas.length}</span>
                        </button>
                        <p className="etiqueta">{t("colecciones")}</p>
                        {colecciones.map((c) => (
                            <button
                                type="button"
                                key={c.id}
                                aria-current={coleccion && coleccion.id === c.id ? "page" : undefined}
                                onClick={() => ir({ vista: "biblioteca", coleccion: c.id })}
                            >
                                {c.nombre} <span className="cuenta">{c.items.length}</span>
                            </button>
                        ))}
                        <button type="button" className="boton fantasma chico" onClick={() => setDialogoNueva(true)}>
                            <IconoMas /> {t("nuevaColeccion")}
                        </button>
                        <button type="button" className="boton fantasma chico" onClick={() => elegir.current?.click()}>
                            <IconoImportar /> {t("importarColeccion")}
                        </button>
                        <input ref={elegir} type="file" accept=".json,.qorvl.json" hidden onChange={importarManifiesto} />
                        <p className="susurro">{t("privacidad")}</p>
                    </nav>
                    <main id="contenido" className="estante" tabIndex={-1} ref={estante}>
                        <AvisoBiblioteca />
                        <div className="estante-cabeza">
                            <h1 tabIndex={-1}>{coleccion ? <em>{coleccion.nombre}</em> : t("biblioteca")}</h1>
                            <div className="herramientas">
                                {coleccion && (
                                    <>
                                        <button type="button" className="boton chico" onClick={exportar}>
                                            <IconoExportar /> {t("exportarColeccion")}
                                        </button>
                                        <button type="button" className="icono" aria-label={t("borrarColeccion")} onClick={borrar}>
                                            <IconoBorrar />
                                        </button>
                                    </>
                                )}
                                <label htmlFor="filtro" className="oculto">
                                    {t("filtrar")}
                                </label>
                                <input
                                    id="filtro"
                                    className="campo"
                                    style={{ width: 200 }}
                                    placeholder={t("filtrar")}
                                    value={filtro}
                                    onChange={(ev) => setFiltro(ev.target.value)}
                                />
                                <label htmlFor="orden" className="oculto">
                                    {t("ordenar")}
                                </label>
                                <select id="orden" className="campo" value={orden} onChange={(ev) => setOrden(ev.target.value)}>
                                    <option value="reciente">{t("ordenReciente")}</option>
                                    <option value="titulo">{t("ordenTitulo")}</option>
                                    <option value="autor">{t("ordenAutor")}</option>
                                    <option value="anio">{t("ordenAnio")}</option>
                                </select>
                            </div>
                        </div>
                        <BuscadorBiblioteca alBuscar={alBuscar} />
                        {visibles.length === 0 ? (
                            <div className="vacio">{coleccion ? t("coleccionVacia") : t("sinResultados", { q: filtro })}</div>
                        ) : (
                            <div className="fichas" ref={fichas}>
                                {gruposDeFichas(dibujadas, columnas).map((grupo, g) => (
                                    <div
                                        key={g}
                                        className="fichas-grupo"
                                        style={{ "--filas": Math.ceil(grupo.length / columnas) }}
                                    >
                                        {grupo.map((e, j) => (
                                            <FichaLibro
                                                key={e.id}
                                                entrada={e}
                                                indice={g * columnas * FILAS_POR_GRUPO + j}
                                                colecciones={colecciones}
                                                tam={formatearBytes(e.bytes, lengua)}
                                                {...accionesDe(e.id)}
                                            />
                                        ))}
                                    </div>
                                ))}
                            </div>
                        )}
                    </main>
                </div>
                <PanelDeBiblioteca panel={panel} />
            </div>
            <Dialogo titulo={t("nuevaColeccion")} abierto={dialogoNueva} alCerrar={() => setDialogoNueva(false)}>
                <form onSubmit={crear}>
                    <label htmlFor="nombre-col">{t("nombreColeccion")}</label>
                    <input
                        id="nombre-col"
                        className="campo grande"
                        data-enfoque
                        value={nombre}
                        onChange={(ev) => setNombre(ev.target.value)}
                    />
                    <div className="dialogo-pie">
                        <button type="button" className="boton" onClick={() => setDialogoNueva(false)}>
                            {t("cancelar")}
                        </button>
                        <button type="submit" className="boton tinta">
                            {t("guardar")}
                        </button>
                    </div>
                </form>
            </Dialogo>
            <Dialogo
                titulo={t("quitarDocumento")}
                abierto={aQuitar !== null}
                alCerrar={() => setAQuitar(null)}
                pie={
                    <>
                        <button type="button" className="boton" onClick={() => setAQuitar(null)}>
                            {t("cancelar")}
                        </button>
                        <button type="button" className="boton minio" onClick={quitar}>
                            {t("quitarDocumento")}
                        </button>
                    </>
                }
            >
                <p>{aQuitar ? t("confirmarQuitar", { titulo: aQuitar.titulo }) : null}</p>
            </Dialogo>
        </>
    );
}
