// The citation dialog: the short citation of the unit, the document's reference in a chosen style and the
// unit's anchor URI, each with a copy button.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../comun/contexto.jsx";
import { Dialogo } from "../comun/componentes.jsx";
import { IconoCopiar, IconoHecho } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { copiarAlPortapapeles } from "./portapapeles.js";
import { CLAVE_FORMATO, limpiarHtml, referenciaFormateada } from "./referencia.js";

const ESTILOS = [
    ["apa", "apa"],
    ["chicago-author-date", "chicago"],
    ["csl", "cslJson"],
    ["bibtex", "bibtex"],
];

// The stored style, "apa" when none or unknown.
function estiloGuardado() {
    try {
        const v = localStorage.getItem(CLAVE_FORMATO);
        return ESTILOS.some(([e]) => e === v) ? v : "apa";
    } catch {
        return "apa";
    }
}

// A copy button named `nombre`; shows "Copiado" for 1600 ms after a successful copy.
function BotonCopiar({ nombre, texto, html }) {
    const { t } = useTextos();
    const [hecho, setHecho] = useState(false);
    const reloj = useRef(null);
    useEffect(() => () => clearTimeout(reloj.current), []);
    return (
        <button
            type="button"
            className="boton chico"
            aria-label={`${t("copiar")}: ${nombre}`}
            onClick={async () => {
                if (!(await copiarAlPortapapeles(texto, html))) return;
                setHecho(true);
                clearTimeout(reloj.current);
                reloj.current = setTimeout(() => setHecho(false), 1600);
            }}
        >
            {hecho ? <IconoHecho size={18} /> : <IconoCopiar size={18} />}
            {hecho ? t("copiado") : t("copiar")}
        </button>
    );
}

export default function DialogoCitar({ id, resumen, unidad, alCerrar }) {
    const { nucleo, lengua } = useApp();
    const { t } = useTextos();
    const [cita, setCita] = useState(null);
    const [uri, setUri] = useState("");
    const [estilo, setEstilo] = useState(estiloGuardado);
    const [salida, setSalida] = useState(null);

    useEffect(() => {
        setCita(null);
        setUri("");
        if (!unidad) return undefined;
        let vivo = true;
        nucleo.citar(id, unidad.anchor, lengua).then(
            (c) => vivo && setCita(String(c)),
            () => {},
        );
        nucleo.uriAncla(id, unidad.anchor).then(
            (u) => vivo && setUri(String(u)),
            () => {},
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, unidad, lengua]);

    useEffect(() => {
        setSalida(null);
        try {
            localStorage.setItem(CLAVE_FORMATO, estilo);
        } catch {
            // Storage refused: the choice holds while the dialog is open.
        }
        let vivo = true;
        const pedir =
            estilo === "csl" || estilo === "bibtex"
                ? nucleo.referencia(id, estilo).then((r) => ({ texto: String(r) }))
                : referenciaFormateada({ ...(resumen?.document?.metadata ?? {}), id: resumen?.document?.id }, estilo, lengua);
        // A failure is shown as what it is, never as the reference: it is not offered for copying.
        pedir.then(
            (s) => vivo && setSalida(s),
            (e) => vivo && setSalida({ fallo: e instanceof Error ? e.message : String(e) }),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, resumen, estilo, lengua]);

    return (
        <Dialogo titulo={t("citar")} abierto alCerrar={alCerrar} ancho={640}>
            <section className="bloque-cita">
                <p className="etiqueta">{t("citaCorta")}</p>
                <p className="cita-grande" aria-live="polite">
                    {cita ?? "…"}
                </p>
                {cita !== null && <BotonCopiar nombre={t("citaCorta")} texto={cita} />}
            </section>
            <section className="bloque-cita">
                <p className="etiqueta">{t("referencia")}</p>
                <div className="segmentado formatos" role="group" aria-label={t("estilo")}>
                    {ESTILOS.map(([e, clave]) => (
                        <button key={e} type="button" className="boton chico" aria-pressed={estilo === e} onClick={() => setEstilo(e)}>
                            {t(clave)}
                        </button>
                    ))}
                </div>
                <div className="salida-cita">
                    {salida && salida.fallo !== undefined ? (
                        <p className="aviso-busqueda" role="alert">
                            {salida.fallo}
                        </p>
                    ) : salida && salida.html ? (
                        <div
                            className="codigo referencia-html"
                            style={{ fontFamily: "var(--serif)", fontSize: 16, padding: 12, background: "var(--papel-2)", border: "1px solid var(--filete)" }}
                            // The processor's own markup, cleaned to a few inline elements without attributes.
                            dangerouslySetInnerHTML={{ __html: limpiarHtml(salida.html) }}
                        />
                    ) : (
                        <pre className="codigo">{salida ? salida.texto : "…"}</pre>
                    )}
                    {salida && salida.fallo === undefined && <BotonCopiar nombre={t("referencia")} texto={salida.texto} html={salida.html || undefined} />}
                </div>
            </section>
            <section className="bloque-cita">
                <p className="etiqueta">{t("uriAncla")}</p>
                <pre className="codigo" style={{ maxHeight: 80 }}>
                    {uri}
                </pre>
                <BotonCopiar nombre="URI" texto={uri} />
            </section>
        </Dialogo>
    );
}
