// The reader's folio field: shows the current unit's printed folio and goes to the folio typed ("#" and digits:
// that physical unit).
import { useState } from "react";
import { useApp } from "../comun/contexto.jsx";
import { useTextos } from "../comun/lengua.jsx";

const folioDe = (unidad) => (unidad?.printed ? String(unidad.printed) : "");

// The field of document `id` at unit `unidad`; `irA(n)` goes to a unit, `enfocarTexto` gives the keys back to
// the text; `campo` is the ref the reader's g key focuses.
export default function CampoFolio({ id, unidad, irA, enfocarTexto, campo }) {
    const { nucleo, avisar } = useApp();
    const { t } = useTextos();
    const [folio, setFolio] = useState(() => folioDe(unidad));
    // Each unit shown puts its own folio in the field.
    const [deUnidad, setDeUnidad] = useState(unidad);
    if (deUnidad !== unidad) {
        setDeUnidad(unidad);
        if (unidad) setFolio(folioDe(unidad));
    }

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
            setFolio(folioDe(unidad));
            return;
        }
        if (ords.length > 1) avisar(t("folioVarias", { f: texto, n: ords.length }));
        irA(ords[0]);
        // The keys work on the text again: a second g would otherwise be typed into the field.
        enfocarTexto();
    };

    return (
        <form onSubmit={irAFolio} className="campo-folio">
            <input
                ref={campo}
                className="campo mono"
                size={6}
                aria-label={t("irAPagina")}
                title={t("irAPagina")}
                placeholder={unidad?.printed ? "" : "—"}
                value={folio}
                onChange={(e) => setFolio(e.target.value)}
            />
        </form>
    );
}
