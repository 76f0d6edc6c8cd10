// The reader's annotations of one document: loaded when it opens, saved whole after every change (one save
// in flight at a time), imported, and exported as a collection or as a Markdown digest.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useApp } from "../comun/contexto.jsx";
import { ahora, coleccionW3C, importarEn, leerColeccionW3C, markdownDeAnotaciones, nombreBase, uuid } from "./anotaciones.js";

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
    // Where the program set aside a notes file it could not read (another program's) rather than replace it.
    const [apartadas, setApartadas] = useState(null);
    const estado = useRef({ lista: [], cargada: false, cambiada: false, enVuelo: false, otra: false, datos: {} });
    const entrada = Array.isArray(entradas) ? entradas.find((e) => e.id === id) : undefined;
    const titulo = resumen?.document?.metadata?.title || entrada?.titulo || "";
    estado.current.datos = { titulo, sha: resumen?.document?.source_sha256, lengua, entrada, resumen };

    // Writes the newest list; changes made while a save is in flight lead to one more save.
    const guardarYa = useCallback(async () => {
        const e = estado.current;
        if (e.enVuelo) {
            e.otra = true;
            return;
        }
        e.enVuelo = true;
        try {
            do {
                e.otra = false;
                const { titulo: t, sha, lengua: l } = e.datos;
                try {
                    const r = await nucleo.guardarAnotaciones(id, coleccionW3C(e.lista, { titulo: t, sha, lengua: l }));
                    if (r && typeof r.apartadas === "string") setApartadas(r.apartadas);
                } catch {
                    // A failed save is not reported: the list on screen keeps the change.
                }
            } while (e.otra);
        } finally {
            e.enVuelo = false;
        }
    }, [nucleo, id]);

    // Replaces the list on screen and saves it (once the stored list has been read).
    const cambiar = useCallback(
        (nueva) => {
            const e = estado.current;
            e.lista = nueva;
            setLista(nueva);
            if (!e.cargada) {
                e.cambiada = true;
                return;
            }
            guardarYa();
        },
        [guardarYa],
    );

    useEffect(() => {
        let vivo = true;
        const e = estado.current;
        e.cargada = false;
        // Changes made before the answer are laid over the stored list and saved then.
        const tomar = (leida) => {
            if (!vivo) return;
            const propias = new Set(e.lista.map((a) => a.id));
            const unida = [...leida.filter((a) => !propias.has(a.id)), ...e.lista];
            e.cargada = true;
            e.lista = unida;
            setLista(unida);
            if (e.cambiada) {
                e.cambiada = false;
                guardarYa();
            }
        };
        nucleo.leerAnotaciones(id).then(
            (texto) => {
                let leida = [];
                if (typeof texto === "string") {
                    try {
                        leida = leerColeccionW3C(texto);
                    } catch {
                        // A stored text that is not a collection gives an empty list; the next save replaces it.
                        leida = [];
                    }
                }
                tomar(leida);
            },
            () => tomar([]),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, guardarYa]);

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

    const olvidarApartadas = useCallback(() => setApartadas(null), []);

    return useMemo(
        () => ({ lista, anadir, borrar, editar, importar, exportarW3C, exportarMarkdown, apartadas, olvidarApartadas }),
        [lista, anadir, borrar, editar, importar, exportarW3C, exportarMarkdown, apartadas, olvidarApartadas],
    );
}
