// The reader's annotations of one document: loaded when it opens, saved whole after every change over the
// stored version it was based on (one save in flight at a time, the list kept in the page until it is saved,
// what another view saved meanwhile merged in), imported, and exported as a collection or as a Markdown
// digest; with the notes files set aside that the person has not yet seen.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useApp } from "../comun/contexto.jsx";
import {
    ahora,
    coleccionW3C,
    fusionarNotas,
    importarEn,
    leerColeccionW3C,
    markdownDeAnotaciones,
    mismasAnotaciones,
    nombreBase,
    uuid,
} from "../comun/anotaciones.js";
import {
    apartadasPorVer,
    fusionarPendientes,
    guardarPendiente,
    marcarVistas,
    olvidarGuardadas,
    respuestaDeLectura,
    tomarPendientes,
} from "../comun/notas-pendientes.js";

// An annotation with its members in their stored order.
function ordenada(a) {
    const r = {
        id: a.id,
        tipo: a.tipo,
        unidad: a.unidad,
        ord: a.ord ?? 0,
        desde: a.desde,
        hasta: a.hasta,
        exacto: a.exacto ?? "",
        prefijo: a.prefijo ?? "",
        sufijo: a.sufijo ?? "",
    };
    if (typeof a.nota === "string" && a.nota !== "") r.nota = a.nota;
    r.uri = a.uri ?? "";
    r.cita = a.cita ?? "";
    r.creada = a.creada;
    return r;
}

// The failure the core answers to a save based on another version than the one stored.
export const NOTAS_CAMBIADAS = "Las notas guardadas han cambiado desde que se leyeron.";
// How many times a save refused for that is read again, merged and sent before the failure is shown.
const INTENTOS_FUSION = 5;

// The annotation object of document `id`, whose summary is `resumen` (or null while it loads).
export function useAnotaciones(id, resumen) {
    const { nucleo, entradas, lengua } = useApp();
    const [lista, setLista] = useState([]);
    // The notes files set aside (they could not be taken as this document's notes) that the person has not yet
    // seen, and a foreign file left beside the document (its notes then live in the data folder): named from
    // the opening until they say they have.
    const [apartadas, setApartadas] = useState([]);
    const [ajeno, setAjeno] = useState(null);
    // Why the list on screen is not saved (a failed save or reading), or null when it is.
    const [sinGuardar, setSinGuardar] = useState(null);
    // How many notes another view changed while this one changed them too (both kept), until the person
    // has seen the notice.
    const [choques, setChoques] = useState(0);
    const [lecturas, setLecturas] = useState(0);
    // `lista` this side's list; `base` the stored list it was made on (as last read or saved) and `version`
    // that one's version; `porGuardar` a save waits for the list to be read and the document known; `porFusionar`
    // the lists other page loads kept, merged into this side's once the stored list is read, and `adoptadas`
    // those taken in, forgotten once a save holding them succeeded.
    const estado = useRef({
        id: null,
        lista: [],
        base: [],
        version: null,
        cargada: false,
        porGuardar: false,
        enVuelo: false,
        otra: false,
        porFusionar: [],
        adoptadas: [],
        datos: {},
    });
    const carpeta = nucleo.claveDatos ?? "";
    const entrada = Array.isArray(entradas) ? entradas.find((e) => e.id === id) : undefined;
    const titulo = resumen?.document?.metadata?.title || entrada?.titulo || "";
    const sha = resumen?.document?.source_sha256;
    estado.current.datos = { titulo, sha, lengua, entrada, resumen };

    const nombrarApartadas = useCallback((rutas) => {
        const nuevas = apartadasPorVer(rutas);
        if (nuevas.length > 0) setApartadas((antes) => [...antes, ...nuevas.filter((r) => !antes.includes(r))]);
    }, []);

    // Keeps this side's list in the page, with the stored list and version it was made on, until it is saved.
    const conservar = useCallback(() => {
        const e = estado.current;
        const { sha: s, titulo: t, entrada: en } = e.datos;
        guardarPendiente(carpeta, id, {
            lista: e.lista,
            base: e.base,
            version: e.version,
            sha: s ?? en?.source_sha256 ?? null,
            titulo: t,
            nombre: en?.nombre ?? "",
        });
    }, [carpeta, id]);

    // The newest list is saved: this side's kept list, and those taken in from other page loads, are forgotten.
    const olvidar = useCallback(() => {
        olvidarGuardadas(carpeta, id, estado.current.adoptadas);
        estado.current.adoptadas = [];
    }, [carpeta, id]);

    // Reads the stored notes: {lista, version}, naming the files the answer names.
    const leer = useCallback(async () => {
        const r = respuestaDeLectura(await nucleo.leerAnotaciones(id));
        nombrarApartadas(r.apartadas);
        if (r.ajeno !== null && apartadasPorVer([r.ajeno]).length > 0) setAjeno(r.ajeno);
        let leida = [];
        if (r.texto !== null) {
            try {
                leida = leerColeccionW3C(r.texto);
            } catch {
                // The native side answers only this document's notes; a text the page cannot read gives an
                // empty list, and the file is set aside by the native side before a save.
                leida = [];
            }
        }
        return { lista: leida, version: r.version };
    }, [nucleo, id, nombrarApartadas]);

    // Lays this side's list over the stored one just read (`leida` at `version`): what either side added or
    // changed is kept, a clash keeps both and is told. Returns whether the merged list differs from the stored.
    const fusionar = useCallback((leida, version) => {
        const e = estado.current;
        const f = fusionarNotas(e.base, e.lista, leida);
        // Then each list another page load kept, on the stored list it was made on.
        const g = fusionarPendientes(f.lista, e.porFusionar);
        const l = g.lista;
        const c = f.choques + g.choques;
        e.porFusionar = [];
        const distinta = !mismasAnotaciones(l, leida);
        // The merged list is the stored one when nothing of this side is missing from it.
        e.base = distinta ? leida : l;
        e.version = version;
        e.lista = l;
        setLista(l);
        if (c > 0) setChoques((n) => n + c);
        return distinta;
    }, []);

    // Writes the newest list over the version it is based on; changes made while a save is in flight lead to
    // one more save. A save refused because another view saved meanwhile reads the stored notes again, merges
    // and saves again. Nothing is saved before the list was read and the document is known (its notes name it).
    // The list stays kept in the page until the newest one is saved; a failure is shown, with its reason,
    // until a save works.
    const guardarYa = useCallback(async () => {
        const e = estado.current;
        if (!e.cargada || !e.datos.sha) {
            e.porGuardar = true;
            return;
        }
        if (e.enVuelo) {
            e.otra = true;
            return;
        }
        e.enVuelo = true;
        e.porGuardar = false;
        let fallo = null;
        let fusiones = 0;
        try {
            do {
                e.otra = false;
                const enviada = e.lista;
                const { titulo: t, sha: s, lengua: l } = e.datos;
                try {
                    const r = await nucleo.guardarAnotaciones(id, coleccionW3C(enviada, { titulo: t, sha: s, lengua: l }), e.version);
                    e.base = enviada;
                    e.version = r !== null && typeof r === "object" && typeof r.version === "string" ? r.version : null;
                    if (r && typeof r.apartadas === "string") nombrarApartadas([r.apartadas]);
                    fallo = null;
                    if (e.lista !== enviada) e.otra = true;
                } catch (err) {
                    fallo = err;
                    if (String(err?.message ?? err).startsWith(NOTAS_CAMBIADAS) && fusiones < INTENTOS_FUSION) {
                        fusiones++;
                        try {
                            const { lista: leida, version } = await leer();
                            fallo = null;
                            if (fusionar(leida, version)) e.otra = true;
                            conservar();
                        } catch (otro) {
                            fallo = otro;
                        }
                    }
                }
            } while (e.otra);
        } finally {
            e.enVuelo = false;
        }
        if (fallo === null && e.lista === e.base) olvidar();
        else conservar();
        setSinGuardar(fallo === null ? null : { motivo: String(fallo?.message ?? fallo) });
    }, [nucleo, id, leer, fusionar, conservar, olvidar, nombrarApartadas]);

    // Replaces the list on screen, keeps it in the page and saves it (once the stored list has been read).
    const cambiar = useCallback(
        (nueva) => {
            const e = estado.current;
            e.lista = nueva;
            setLista(nueva);
            conservar();
            guardarYa();
        },
        [guardarYa, conservar],
    );

    useEffect(() => {
        let vivo = true;
        const e = estado.current;
        e.cargada = false;
        // The lists earlier openings kept (their saves failed or were cut short), this page load's and other
        // ones': this page load's own (or else the first) is this side's list from now on, on the stored list
        // it was made on, and the others are laid over it when the stored list is read; all merged with what
        // is stored now like any other save, never taken in its place.
        if (e.id !== id) {
            e.id = id;
            const { previa, porFusionar, adoptadas } = tomarPendientes(carpeta, id);
            e.lista = previa?.lista ?? [];
            e.base = previa?.base ?? [];
            e.version = previa?.version ?? null;
            e.porFusionar = porFusionar;
            e.adoptadas = adoptadas;
            setLista(e.lista);
        }
        leer().then(
            ({ lista: leida, version }) => {
                if (!vivo) return;
                // Changes made before the answer, and the list an earlier opening kept, are laid over the
                // stored list and saved once the document is known.
                const distinta = fusionar(leida, version);
                e.cargada = true;
                setSinGuardar(null);
                if (distinta || e.porGuardar) {
                    conservar();
                    guardarYa();
                } else {
                    olvidar();
                }
            },
            (err) => {
                // The stored notes could not be read: nothing is saved over them; what is written meanwhile
                // stays kept in the page, and the reason is shown until a reading (the retry) works.
                if (!vivo) return;
                setSinGuardar({ motivo: String(err?.message ?? err), lectura: true });
            },
        );
        return () => {
            vivo = false;
        };
    }, [carpeta, id, leer, fusionar, conservar, guardarYa, olvidar, lecturas]);

    // The document's summary arrived: a save that waited for it goes now.
    useEffect(() => {
        if (sha && estado.current.porGuardar) guardarYa();
    }, [sha, guardarYa]);

    // Tries again what failed: the reading of the stored notes, or the save of the list on screen.
    const reintentar = useCallback(() => {
        if (!estado.current.cargada) setLecturas((n) => n + 1);
        else guardarYa();
    }, [guardarYa]);

    // The person has seen the notice of the notes set aside (and of a foreign file left beside the document):
    // they are not named again.
    const olvidarApartadas = useCallback(() => {
        setApartadas((antes) => {
            marcarVistas(antes);
            return [];
        });
        setAjeno((antes) => {
            if (antes !== null) marcarVistas([antes]);
            return null;
        });
    }, []);
    // The person has seen the notice of notes changed in another view meanwhile.
    const olvidarChoques = useCallback(() => setChoques(0), []);

    const anadir = useCallback(
        (campos) => cambiar([...estado.current.lista, ordenada({ ...campos, id: uuid(), creada: ahora() })]),
        [cambiar],
    );
    const borrar = useCallback((aid) => cambiar(estado.current.lista.filter((a) => a.id !== aid)), [cambiar]);
    const editar = useCallback(
        (aid, nota) => {
            const limpia = String(nota ?? "").trim();
            cambiar(
                estado.current.lista.map((a) =>
                    a.id === aid ? ordenada({ ...a, nota: limpia === "" ? undefined : limpia, tipo: limpia === "" ? "subrayado" : "nota" }) : a,
                ),
            );
        },
        [cambiar],
    );
    const importar = useCallback(
        (texto) => {
            const r = importarEn(estado.current.lista, texto);
            if (r.lista !== estado.current.lista) cambiar(r.lista);
            return r.leidas;
        },
        [cambiar],
    );
    const exportarW3C = useCallback(async () => {
        const { titulo: t, sha, lengua: l, entrada: en } = estado.current.datos;
        const texto = coleccionW3C(estado.current.lista, { titulo: t, sha, lengua: l });
        await nucleo.guardarComo(nombreBase(en) + ".qorva.json", texto, "application/ld+json");
    }, [nucleo]);
    const exportarMarkdown = useCallback(async () => {
        const { titulo: t, lengua: l, entrada: en, resumen: r } = estado.current.datos;
        let referencia = "";
        try {
            const { referenciaFormateada } = await import("./referencia.js");
            const doc = r?.document ?? {};
            referencia = (await referenciaFormateada({ ...(doc.metadata ?? {}), id: doc.id }, "apa", l)).texto;
        } catch {
            referencia = "";
        }
        const texto = markdownDeAnotaciones({
            titulo: t,
            autores: en?.autores ?? "",
            anio: en?.anio,
            referencia: referencia || t,
            lista: estado.current.lista,
            lengua: l,
            ids: r?.ids ?? [],
        });
        await nucleo.guardarComo(nombreBase(en) + ".md", texto, "text/markdown");
    }, [nucleo]);

    return useMemo(
        () => ({
            lista,
            anadir,
            borrar,
            editar,
            importar,
            exportarW3C,
            exportarMarkdown,
            apartadas,
            ajeno,
            olvidarApartadas,
            choques,
            olvidarChoques,
            sinGuardar,
            reintentar,
        }),
        [lista, anadir, borrar, editar, importar, exportarW3C, exportarMarkdown, apartadas, ajeno, olvidarApartadas, choques, olvidarChoques, sinGuardar, reintentar],
    );
}
