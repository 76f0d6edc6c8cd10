// The reader's annotations of one document: loaded when it opens, saved whole after every change (one save
// in flight at a time, the list kept in the page until it is saved), imported, and exported as a collection or
// as a Markdown digest; with the notes files set aside that the person has not yet seen.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useApp } from "../comun/contexto.jsx";
import { ahora, coleccionW3C, importarEn, leerColeccionW3C, markdownDeAnotaciones, nombreBase, uuid } from "./anotaciones.js";
import { apartadasPorVer, guardarPendiente, leerPendiente, marcarVistas, olvidarPendiente, respuestaDeLectura } from "./notas-pendientes.js";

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

// The annotation object of document `id`, whose summary is `resumen` (or null while it loads).
export function useAnotaciones(id, resumen) {
    const { nucleo, entradas, lengua } = useApp();
    const [lista, setLista] = useState([]);
    // The notes files set aside (they could not be taken as this document's notes) that the person has not yet
    // seen: named from the opening until they say they have.
    const [apartadas, setApartadas] = useState([]);
    // Why the list on screen is not saved (a failed save or reading), or null when it is.
    const [sinGuardar, setSinGuardar] = useState(null);
    const [lecturas, setLecturas] = useState(0);
    // `guardadaAqui`: the list kept in the page is this opening's own (so not one to take back at a reading).
    const estado = useRef({
        lista: [],
        cargada: false,
        cambiada: false,
        enVuelo: false,
        otra: false,
        guardadaAqui: false,
        datos: {},
    });
    const entrada = Array.isArray(entradas) ? entradas.find((e) => e.id === id) : undefined;
    const titulo = resumen?.document?.metadata?.title || entrada?.titulo || "";
    estado.current.datos = { titulo, sha: resumen?.document?.source_sha256, lengua, entrada, resumen };

    const nombrarApartadas = useCallback((rutas) => {
        const nuevas = apartadasPorVer(rutas);
        if (nuevas.length > 0) setApartadas((antes) => [...antes, ...nuevas.filter((r) => !antes.includes(r))]);
    }, []);

    // Writes the newest list; changes made while a save is in flight lead to one more save. The list stays
    // kept in the page until the newest one is saved; a failure is shown, with its reason, until a save works.
    const guardarYa = useCallback(async () => {
        const e = estado.current;
        if (e.enVuelo) {
            e.otra = true;
            return;
        }
        e.enVuelo = true;
        let fallo = null;
        try {
            do {
                e.otra = false;
                const { titulo: t, sha, lengua: l } = e.datos;
                try {
                    const r = await nucleo.guardarAnotaciones(id, coleccionW3C(e.lista, { titulo: t, sha, lengua: l }));
                    if (r && typeof r.apartadas === "string") nombrarApartadas([r.apartadas]);
                    fallo = null;
                } catch (err) {
                    fallo = err;
                }
            } while (e.otra);
        } finally {
            e.enVuelo = false;
        }
        if (fallo === null) olvidarPendiente(id);
        setSinGuardar(fallo === null ? null : { motivo: String(fallo?.message ?? fallo) });
    }, [nucleo, id, nombrarApartadas]);

    // Replaces the list on screen, keeps it in the page and saves it (once the stored list has been read).
    const cambiar = useCallback(
        (nueva) => {
            const e = estado.current;
            e.lista = nueva;
            setLista(nueva);
            guardarPendiente(id, nueva);
            e.guardadaAqui = true;
            if (!e.cargada) {
                e.cambiada = true;
                return;
            }
            guardarYa();
        },
        [guardarYa, id],
    );

    useEffect(() => {
        let vivo = true;
        const e = estado.current;
        e.cargada = false;
        // Changes made before the answer are laid over the stored list and saved then; so is a list that an
        // earlier opening could not save (taken now, before a change of this opening is kept in its place).
        const pendiente = e.guardadaAqui ? null : leerPendiente(id);
        const tomar = (leida) => {
            if (!vivo) return;
            const base = pendiente ?? leida;
            const propias = new Set(e.lista.map((a) => a.id));
            const unida = [...base.filter((a) => !propias.has(a.id)), ...e.lista];
            e.cargada = true;
            e.lista = unida;
            setLista(unida);
            if (e.cambiada || pendiente !== null) {
                e.cambiada = false;
                guardarYa();
            }
        };
        nucleo.leerAnotaciones(id).then(
            (r) => {
                if (!vivo) return;
                const { texto, apartadas: rutas } = respuestaDeLectura(r);
                nombrarApartadas(rutas);
                let leida = [];
                if (texto !== null) {
                    try {
                        leida = leerColeccionW3C(texto);
                    } catch {
                        // The native side answers only this document's notes; a text the page cannot read
                        // gives an empty list, and the file is set aside by the native side before a save.
                        leida = [];
                    }
                }
                tomar(leida);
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
    }, [nucleo, id, guardarYa, nombrarApartadas, lecturas]);

    // Tries again what failed: the reading of the stored notes, or the save of the list on screen.
    const reintentar = useCallback(() => {
        if (!estado.current.cargada) setLecturas((n) => n + 1);
        else guardarYa();
    }, [guardarYa]);

    // The person has seen the notice of the notes set aside: they are not named again.
    const olvidarApartadas = useCallback(() => {
        setApartadas((antes) => {
            marcarVistas(antes);
            return [];
        });
    }, []);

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
            olvidarApartadas,
            sinGuardar,
            reintentar,
        }),
        [lista, anadir, borrar, editar, importar, exportarW3C, exportarMarkdown, apartadas, olvidarApartadas, sinGuardar, reintentar],
    );
}
