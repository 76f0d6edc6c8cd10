// The application context: preferences, theme and language, the library lists, notices, the route and the
// shared search state.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { ProveedorTextos } from "./lengua.jsx";
import { hashDeRuta, leerRuta } from "./rutas.js";
import { CLAVE_PREFS, leerPrefs } from "./prefs.js";
import { lenguaDelSistema } from "./textos.js";

const Contexto = createContext(null);
// The shared search state, apart: a keystroke in a search field changes it, and only what shows it draws again
// (not every view of the application context, such as the library's shelf).
const ContextoBusqueda = createContext(null);

// The media query of the narrow layout, where side panels cover the whole reader (as the style sheet's rule).
export const CONSULTA_ESTRECHA = "(max-width: 860px)";

// The context of the application; fails outside its provider.
export function useApp() {
    const v = useContext(Contexto);
    if (v === null) throw new Error("useApp fuera del proveedor");
    return v;
}

// The shared search state (query, mode, scope, result, current hit, scroll); its setter and a reading that
// does not follow it are in the application context. Fails outside the provider.
export function useBusqueda() {
    const v = useContext(ContextoBusqueda);
    if (v === null) throw new Error("useBusqueda fuera del proveedor");
    return v;
}

// The current route, following the location's hash.
export function useRuta() {
    const [ruta, setRuta] = useState(() => leerRuta(location.hash));
    useEffect(() => {
        const alCambiar = () => setRuta(leerRuta(location.hash));
        window.addEventListener("hashchange", alCambiar);
        return () => window.removeEventListener("hashchange", alCambiar);
    }, []);
    // Navigates; a repeated route sets the state again, `reemplazar` replaces the history entry.
    const ir = useCallback((destino, reemplazar = false) => {
        const hash = hashDeRuta(destino);
        if (reemplazar) {
            history.replaceState(history.state, "", hash);
            setRuta(leerRuta(hash));
        } else if (hash === location.hash) {
            setRuta(leerRuta(hash));
        } else {
            location.hash = hash;
        }
    }, []);
    return [ruta, ir];
}

const oscuroDelSistema = () => window.matchMedia("(prefers-color-scheme: dark)").matches;
let siguienteAviso = 1;

// Provides the context around the interface.
export function ProveedorApp({ nucleo, children }) {
    const [prefs, setPrefs] = useState(() => leerPrefs());
    const [sistemaOscuro, setSistemaOscuro] = useState(oscuroDelSistema);
    const [entradas, setEntradas] = useState(null);
    const [colecciones, setColecciones] = useState([]);
    const [avisos, setAvisos] = useState([]);
    const [ruta, ir] = useRuta();
    const [busqueda, setBusquedaTodo] = useState({
        consulta: "",
        modo: "lexica",
        ambito: "",
        resultado: null,
        actual: -1,
        scroll: 0,
    });
    const pedido = useRef(0);

    useEffect(() => {
        const mq = window.matchMedia("(prefers-color-scheme: dark)");
        const alCambiar = () => setSistemaOscuro(mq.matches);
        mq.addEventListener("change", alCambiar);
        return () => mq.removeEventListener("change", alCambiar);
    }, []);

    const oscuro = prefs.tema === "oscuro" || (prefs.tema === "sistema" && sistemaOscuro);
    // A stored language other than "es" or "en" counts as "sistema".
    const lengua = prefs.idioma === "es" || prefs.idioma === "en" ? prefs.idioma : lenguaDelSistema();

    useEffect(() => {
        const raiz = document.documentElement;
        raiz.classList.toggle("oscuro", oscuro);
        raiz.lang = lengua;
        raiz.style.setProperty("--tam-lectura", `${prefs.tamTexto}px`);
        document.querySelector('meta[name="theme-color"]')?.setAttribute("content", oscuro ? "#1f1712" : "#f5f0e8");
    }, [oscuro, lengua, prefs.tamTexto]);

    // Merges and stores the preferences in the same step.
    const cambiarPrefs = useCallback((parcial) => {
        setPrefs((antes) => {
            const nuevas = { ...antes, ...parcial };
            try {
                localStorage.setItem(CLAVE_PREFS, JSON.stringify(nuevas));
            } catch {
                // Storage full or refused: the preferences still apply for this page.
            }
            return nuevas;
        });
    }, []);

    // The units this page stored, by entry id: {ord, hasta}, where `hasta` is the number of the last library
    // request sent before the store was answered (Infinity while it is on its way). An answer to a request up
    // to that number may have been read before the store and bring the older unit back: this page's unit is
    // laid over it. An answer to a later request was read after the store, so it holds this page's unit or a
    // newer one that another page stored since, and is taken as it is; the record then goes. Laying the record
    // over every answer would put this page's older unit back over the further one another page reached.
    const leidas = useRef(new Map());
    const conPosiciones = useCallback((lista, n) => {
        for (const [id, r] of leidas.current) if (n > r.hasta) leidas.current.delete(id);
        if (!Array.isArray(lista)) return lista;
        return lista.map((e) => (leidas.current.has(e.id) ? { ...e, ultimaUnidad: leidas.current.get(e.id).ord } : e));
    }, []);

    // Fetches the library and the collections together; an answer overtaken by a later call is dropped.
    // Resolves to the entries taken, or undefined when overtaken.
    const lectura = useRef(Promise.resolve(undefined));
    const refrescar = useCallback(() => {
        const n = ++pedido.current;
        const leida = (async () => {
            const [e, c] = await Promise.all([nucleo.biblioteca(), nucleo.colecciones()]);
            if (n !== pedido.current) return undefined;
            const lista = conPosiciones(e, n);
            setEntradas(lista);
            setColecciones(c);
            return lista;
        })();
        lectura.current = leida;
        return leida;
    }, [nucleo, conPosiciones]);

    // Resolves to the entries of the latest library reading, once it (and any that overtook it) has answered;
    // undefined when it failed or none was made.
    const bibliotecaAlDia = useCallback(async () => {
        for (;;) {
            const n = pedido.current;
            const lista = await lectura.current.catch(() => undefined);
            if (n === pedido.current) return lista;
        }
    }, []);

    // Stores the unit last shown of an entry and gives it at once to the library's entries of this page.
    const recordarPosicion = useCallback(
        (id, ord) => {
            const registro = { ord, hasta: Infinity };
            leidas.current.set(id, registro);
            setEntradas((l) => (Array.isArray(l) ? l.map((e) => (e.id === id ? { ...e, ultimaUnidad: ord } : e)) : l));
            // Answered (or failed): library requests sent from now on read what the core holds.
            const respondido = () => {
                registro.hasta = pedido.current;
            };
            const guardado = nucleo.recordarPosicion(id, ord);
            guardado.then(respondido, respondido);
            return guardado;
        },
        [nucleo],
    );

    const quitarAviso = useCallback((id) => setAvisos((l) => l.filter((a) => a.id !== id)), []);

    // Shows a notice: at most four, the newest last, each leaving by its own timer. A notice given a `clave`
    // takes the place of the one shown under the same key (a counter that moves on), which then stays its
    // full time again. Returns the notice's id (for `quitarAviso`).
    const lugares = useRef(new Map());
    const avisar = useCallback(
        (texto, opciones = {}) => {
            const clave = opciones.clave ?? null;
            const previo = clave !== null ? lugares.current.get(clave) : undefined;
            const id = previo ? previo.id : siguienteAviso++;
            const aviso = { id, texto, tipo: opciones.tipo, accion: opciones.accion };
            setAvisos((l) => (l.some((a) => a.id === id) ? l.map((a) => (a.id === id ? aviso : a)) : [...l.slice(-3), aviso]));
            const ms = aviso.tipo === "error" ? 8000 : aviso.accion ? 6000 : 3200;
            if (previo) clearTimeout(previo.reloj);
            const reloj = setTimeout(() => {
                if (clave !== null && lugares.current.get(clave)?.id === id) lugares.current.delete(clave);
                quitarAviso(id);
            }, ms);
            if (clave !== null) lugares.current.set(clave, { id, reloj });
            return id;
        },
        [quitarAviso],
    );

    const setBusqueda = useCallback((parcial) => setBusquedaTodo((b) => ({ ...b, ...parcial })), []);
    // The search state as last drawn, for those that read it once without drawing again at each change.
    const busquedaDibujada = useRef(busqueda);
    busquedaDibujada.current = busqueda;
    const leerBusqueda = useCallback(() => busquedaDibujada.current, []);

    useEffect(() => {
        refrescar().catch((e) => console.error(e));
    }, [refrescar]);

    const valor = useMemo(
        () => ({
            nucleo,
            prefs,
            cambiarPrefs,
            lengua,
            oscuro,
            entradas,
            colecciones,
            refrescar,
            bibliotecaAlDia,
            recordarPosicion,
            avisar,
            avisos,
            quitarAviso,
            ruta,
            ir,
            setBusqueda,
            leerBusqueda,
        }),
        [nucleo, prefs, cambiarPrefs, lengua, oscuro, entradas, colecciones, refrescar, bibliotecaAlDia, recordarPosicion, avisar, avisos, quitarAviso, ruta, ir, setBusqueda, leerBusqueda],
    );
    return (
        <Contexto.Provider value={valor}>
            <ContextoBusqueda.Provider value={busqueda}>
                <ProveedorTextos lengua={lengua}>{children}</ProveedorTextos>
            </ContextoBusqueda.Provider>
        </Contexto.Provider>
    );
}
