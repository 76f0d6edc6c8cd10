// The re-vectorisation dialog: engine, dimensions and destination, the local model's download, and the run
// with its progress; it cannot be closed while busy.
import { useEffect, useRef, useState } from "react";
import { BarraProgreso, Boceto, Dialogo } from "../comun/componentes.jsx";
import { useApp } from "../comun/contexto.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { elegirModelo } from "../comun/modelos.js";
import { dimensionesDe, dimsTrasMotor, motorListo, porcentaje, textoDeProgreso } from "./revectorizar.js";
import { formatearBytes, textoDeError } from "../comun/textos.js";
import { useModelos } from "../comun/useModelos.js";

const cargaMatrioskas = () => import("../comun/dibujos/matrioskas.js").then((m) => m.default);

// The dialog; `alTerminar` receives the library entry the command answers and the destination chosen.
export default function DialogoRevectorizar({ id, resumen, alCerrar, alTerminar }) {
    const { nucleo, lengua, avisar, ir } = useApp();
    const { t } = useTextos();
    const capacidades = nucleo.capacidades || {};
    const [motor, setMotor] = useState("local");
    const [dims, setDims] = useState(768);
    const [destino, setDestino] = useState("copia");
    const { filas, clave, releer: leerModelos } = useModelos(nucleo, null);
    const [progreso, setProgreso] = useState(null);
    const [descarga, setDescarga] = useState(null);
    const [error, setError] = useState(null);
    const vivo = useRef(true);
    useEffect(() => {
        vivo.current = true;
        return () => {
            vivo.current = false;
        };
    }, []);

    const modelo = elegirModelo(filas ?? [], "embed");
    const ocupado = progreso !== null || descarga !== null;
    const listo = motorListo(motor, clave, modelo);
    const cerrar = () => {
        // While busy the dialog stays: the run goes on and its answer must reach the reader.
        if (!ocupado) alCerrar();
    };
    const cambiarMotor = (m) => {
        setMotor(m);
        setDims((d) => dimsTrasMotor(m, d));
    };

    const empezar = async () => {
        setError(null);
        setProgreso({ fase: "vectores", hecho: 0, total: Number(resumen?.fragmentos) || 0 });
        const o = { motor, dims, destino };
        if (motor === "local" && modelo) o.modelo = modelo.id;
        try {
            const entrada = await nucleo.revectorizar(id, o, (p) => vivo.current && p && setProgreso(p));
            if (!vivo.current) return;
            const espacios = Array.isArray(entrada?.espacios) ? entrada.espacios.join(", ") : "";
            avisar(t("revectorizado", { espacio: espacios }));
            setProgreso(null);
            alTerminar(entrada, destino);
        } catch (e) {
            if (!vivo.current) return;
            setError(textoDeError(e, t));
            setProgreso(null);
        }
    };

    const descargar = async () => {
        if (!modelo) return;
        setError(null);
        setDescarga({ hecho: 0, total: Number(modelo.bytes) || 0 });
        try {
            await nucleo.descargarModelo(modelo.id, (p) => vivo.current && p && setDescarga({ hecho: p.hecho, total: p.total }));
            if (vivo.current) await leerModelos();
        } catch (e) {
            if (vivo.current) setError(textoDeError(e, t));
        } finally {
            if (vivo.current) setDescarga(null);
        }
    };

    const radio = (nombre, valor, actual, cambiar, texto, pista) => (
        <label className="casilla">
            <input type="radio" name={nombre} value={valor} checked={actual === valor} onChange={() => cambiar(valor)} /> {texto}
            {pista && <span className="apagado"> · {pista}</span>}
        </label>
    );
    const tam = modelo ? formatearBytes(modelo.bytes, lengua) : "?";
    const pie = (
        <>
            <button type="button" className="boton" disabled={ocupado} onClick={cerrar}>
                {t("cancelar")}
            </button>
            <button type="button" className="boton tinta" disabled={!listo || ocupado} onClick={empezar}>
                {t("empezar")}
            </button>
        </>
    );
    return (
        <Dialogo titulo={t("revectorizarTitulo")} abierto alCerrar={cerrar} pie={pie} ancho={600}>
            <div style={{ display: "grid", gridTemplateColumns: "1fr 150px", gap: 16, alignItems: "center" }}>
                <p>{t("revectorizarTexto")}</p>
                <Boceto carga={cargaMatrioskas} nombre="matrioskas" caja={[300, 220]} lengua={lengua} decorativo />
            </div>
            <fieldset disabled={ocupado}>
                <legend>{t("motor")}</legend>
                {capacidades.iaLocal &&
                    radio("motor", "local", motor, cambiarMotor, t("motorLocal"), filas !== null && modelo ? (modelo.descargado ? t("descargado") : formatearBytes(modelo.bytes, lengua)) : null)}
                {radio("motor", "gemini", motor, cambiarMotor, t("motorGemini"), clave === "ninguna" ? t("sinClave") : null)}
                {capacidades.pruebas && radio("motor", "prueba", motor, cambiarMotor, t("motorPrueba"))}
                {motor === "local" && modelo && !modelo.descargado && (
                    <p>
                        {t("faltaModelo", { tam })}{" "}
                        <button type="button" className="boton chico" disabled={descarga !== null} onClick={descargar}>
                            {t("descargar", { tam })}
                        </button>
                    </p>
                )}
                {motor === "local" && filas !== null && !modelo && <p>{t("faltaModelo", { tam: "?" })}</p>}
                {motor === "gemini" && clave === "ninguna" && (
                    <button
                        type="button"
                        className="boton"
                        onClick={() => {
                            alCerrar();
                            ir({ vista: "ajustes" });
                        }}
                    >
                        {t("faltaClave")}
                    </button>
                )}
            </fieldset>
            {descarga && (
                <div>
                    <BarraProgreso hecho={descarga.hecho} total={descarga.total} />
                    <p role="status">{t("descargando", { p: porcentaje(descarga.hecho, descarga.total) })}</p>
                </div>
            )}
            <fieldset disabled={ocupado}>
                <legend>{t("recorte")}</legend>
                <div role="radiogroup" className="segmentado" aria-label={t("recorte")}>
                    {dimensionesDe(motor).map((n) => (
                        <button key={n} type="button" role="radio" aria-checked={dims === n} aria-pressed={dims === n} onClick={() => setDims(n)}>
                            {n}
                        </button>
                    ))}
                </div>
                <p className="apagado">{t("recorteTexto")}</p>
            </fieldset>
            <fieldset disabled={ocupado}>
                <legend>{t("destino")}</legend>
                {radio("destino", "copia", destino, setDestino, t("destinoCopia"))}
                {radio("destino", "fichero", destino, setDestino, t("destinoFichero"))}
                {destino === "fichero" && <p className="aviso-busqueda">{t("destinoFicheroAviso")}</p>}
            </fieldset>
            {progreso && (
                <div>
                    <BarraProgreso hecho={progreso.hecho} total={progreso.total} />
                    <p role="status" className="mono">
                        {textoDeProgreso(progreso, t)}
                    </p>
                </div>
            )}
            {error && (
                <p role="alert" className="aviso-busqueda">
                    {error}
                </p>
            )}
        </Dialogo>
    );
}
