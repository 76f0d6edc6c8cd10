// The reader's citations and underlines: the page's citation, a passage's, the selection's (each copied with
// its notice), and an underline or note made over the selection.
import { useCallback } from "react";
import { useApp } from "../comun/contexto.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { aPuntosDeCodigo } from "../comun/unidades.js";
import { camposDeSeleccion } from "../comun/anotaciones.js";
import { copiarAlPortapapeles } from "./portapapeles.js";

// &, < and > as entities.
export const escaparHtml = (s) => String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
// A text with every run of white space made one space, trimmed.
const plano = (s) => String(s ?? "").replace(/\s+/g, " ").trim();

// The citations of document `id` (a media document when `medio`) at unit `unidad`. `seleccion` and
// `setSeleccion` are the reader's selection; `anotaciones` its annotation object; `abrirCitar` opens the
// citation dialog. Returns {citarPagina, citarPasaje, citarSeleccion, anotar}.
export function useCitasLector({ id, unidad, medio, seleccion, setSeleccion, anotaciones, abrirCitar }) {
    const { nucleo, avisar, lengua } = useApp();
    const { t } = useTextos();

    // Copies a citation text; shows its notice, with the way to the citation dialog when asked.
    const copiarCita = useCallback(
        async (texto, cita, html, conAccion) => {
            if (!(await copiarAlPortapapeles(texto, html))) return;
            const opciones = conAccion ? { accion: { texto: t("referencia"), hacer: abrirCitar } } : {};
            avisar(t("citaCopiada", { cita }), opciones);
        },
        [avisar, t, abrirCitar],
    );

    // The citation of the current page.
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
    // A passage between quotation marks with its citation, as plain text and HTML.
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

    // The unit's anchor narrowed to the selection's characters (code points).
    const anclaDeSeleccion = (s) => {
        const texto = unidad?.text ?? "";
        return { ...(unidad?.anchor ?? {}), chars: [aPuntosDeCodigo(texto, s.desde), aPuntosDeCodigo(texto, s.hasta)] };
    };

    // The selected text between quotation marks with its citation; the bubble closes.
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

    return { citarPagina, citarPasaje, citarSeleccion, anotar };
}
