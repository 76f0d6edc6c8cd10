// The reader's export menu: its button, and the floating list of the narrow layout's views and panels, the
// citation and re-vectorisation dialogs, the annotation and reference exports and a copy of the file.
import { useEffect, useEffectEvent, useLayoutEffect, useRef, useState } from "react";
import { CONSULTA_ESTRECHA, useApp } from "../comun/contexto.jsx";
import { IconoExportar } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { textoDeFallo } from "../comun/textos.js";
import { PANELES } from "./lector-paneles.js";
import { nombreBase } from "../comun/anotaciones.js";
import { useConsultaMedia } from "./useConsultaMedia.js";
import { enCampo } from "../comun/teclas-retenidas.js";

// The menu of document `id` (library entry `entrada`; a media document when `medio`) in view `vista`;
// `abrirPanel(nombre, desde)` opens a panel or dialog of the reader (a side panel chosen here takes the focus
// and gives it back to the menu's button `desde`), `anotaciones` is its annotation object.
export default function MenuExportar({ id, entrada, medio, vista, abrirPanel, anotaciones }) {
    const { nucleo, cambiarPrefs, avisar } = useApp();
    const { t } = useTextos();
    const estrecho = useConsultaMedia(CONSULTA_ESTRECHA);
    // false when closed; true when opened by the pointer, "teclado" when opened by the keyboard (the focus then
    // goes to its first entry).
    const [menu, setMenu] = useState(false);
    const boton = useRef(null);
    const lista = useRef(null);

    // Escape anywhere in the reader (not in a field or a dialog) closes the open menu; a focus inside it goes
    // back to its button rather than to the page's body.
    const alTecla = useEffectEvent((e) => {
        if (e.key !== "Escape" || enCampo(e.target) || e.metaKey || e.ctrlKey || e.altKey) return;
        const foco = document.activeElement;
        setMenu(false);
        if (!foco || foco === document.body || lista.current?.contains(foco)) boton.current?.focus();
    });
    useEffect(() => {
        if (!menu) return undefined;
        const oyente = (e) => alTecla(e);
        window.addEventListener("keydown", oyente);
        return () => window.removeEventListener("keydown", oyente);
    }, [menu]);
    // Opened by the keyboard, the menu puts the focus on its first entry once: the reader drawn again while it is
    // open (a notice that leaves, an answer that arrives) leaves the focus on the entry reached.
    useLayoutEffect(() => {
        if (menu === "teclado") lista.current?.querySelector("[role=menuitem]")?.focus();
    }, [menu]);

    const base = nombreBase(entrada);
    // A failed export or copy is told in a notice, framed as what failed (`clave`).
    const avisarFallo = (clave) => (fallo) => avisar(textoDeFallo(t, clave, {}, fallo), { tipo: "error" });
    // Saves the document's reference in CSL-JSON or BibTeX. A reference that could not be made (its document's
    // file not found, say) is told as that, not as a file that could not be saved.
    const exportar = async (formato) => {
        let texto;
        try {
            texto = String(await nucleo.referencia(id, formato));
        } catch (fallo) {
            avisarFallo("noReferencia")(fallo);
            return;
        }
        try {
            if (formato === "csl") await nucleo.guardarComo(base + ".csl.json", texto, "application/json");
            else await nucleo.guardarComo(base + ".bib", texto, "application/x-bibtex");
        } catch (fallo) {
            avisarFallo("noExportado")(fallo);
        }
    };
    // Saves a copy of the stored file.
    const guardarCopia = async () => {
        try {
            const contenido = await nucleo.leerFichero(id);
            if (contenido) await nucleo.guardarComo(entrada?.nombre || "documento.qorv", contenido, "application/vnd.qorv+sqlite3");
        } catch (fallo) {
            avisarFallo("noGuardadaCopia")(fallo);
        }
    };

    // One entry of the list.
    const opcion = (texto, hacer) => (
        <button type="button" role="menuitem" onClick={hacer}>
            {texto}
        </button>
    );

    return (
        <div className="menu-exportar">
            <button
                ref={boton}
                type="button"
                className="icono"
                aria-label={t("exportar")}
                title={t("exportar")}
                aria-haspopup="menu"
                aria-expanded={Boolean(menu)}
                // Pressed with Enter or Space (a click with no pointer count), the menu opens as the Down arrow
                // opens it: at its first entry.
                onClick={(ev) => setMenu((m) => (m ? false : ev.detail === 0 ? "teclado" : true))}
                onKeyDown={(ev) => {
                    // Down arrow on the button opens the menu (or enters the open one) at its first entry.
                    if (ev.key !== "ArrowDown") return;
                    ev.preventDefault();
                    if (menu) lista.current?.querySelector("[role=menuitem]")?.focus();
                    else setMenu("teclado");
                }}
            >
                <IconoExportar />
            </button>
            {menu && (
                <div
                    ref={lista}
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
                        boton.current?.focus();
                    }}
                >
                    {estrecho && !medio && opcion(vista === "facsimil" ? t("texto") : t("facsimil"), () => cambiarPrefs({ vista: vista === "facsimil" ? "texto" : "facsimil" }))}
                    {estrecho && PANELES.ficha && opcion(t("ficha"), () => abrirPanel("ficha", boton.current))}
                    {estrecho && PANELES.indice && opcion(t("indice"), () => abrirPanel("indice", boton.current))}
                    {estrecho && PANELES.preguntar && opcion(t("preguntar"), () => abrirPanel("preguntar", boton.current))}
                    {opcion(t("referencia"), () => abrirPanel("citar"))}
                    {PANELES.revectorizar && opcion(t("revectorizar"), () => abrirPanel("revectorizar"))}
                    {opcion(t("exportarMarkdown"), () => anotaciones.exportarMarkdown().catch(avisarFallo("noExportado")))}
                    {opcion(t("exportarAnotaciones"), () => anotaciones.exportarW3C().catch(avisarFallo("noExportado")))}
                    {opcion(t("cslJson"), () => exportar("csl"))}
                    {opcion(t("bibtex"), () => exportar("bibtex"))}
                    {typeof nucleo.leerFichero === "function" && opcion(t("guardarCopia"), guardarCopia)}
                </div>
            )}
        </div>
    );
}
