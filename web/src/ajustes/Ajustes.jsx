// The settings view: language, theme and text size, the local models, the Gemini key, privacy, shortcuts
// and the about line.
import { useEffect, useRef, useState } from "react";
import { ATAJOS } from "../comun/atajos.js";
import { BarraProgreso } from "../comun/componentes.jsx";
import { useApp } from "../comun/contexto.jsx";
import { enfocarALaVista } from "../comun/desplazamiento.js";
import { IconoBorrar, IconoVolver } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { formatearBytes, textoDeFallo } from "../comun/textos.js";
import { fichaDejada } from "../comun/ficha-dejada.js";

const VERSION = "0.1.0";

// A segmented group of buttons that show their state as pressed.
function Segmentado({ etiqueta, valor, opciones, alElegir }) {
    return (
        <div className="segmentado" role="group" aria-label={etiqueta}>
            {opciones.map(([v, texto, lang]) => (
                <button key={v} type="button" lang={lang} aria-pressed={valor === v} onClick={() => alElegir(v)}>
                    {texto}
                </button>
            ))}
        </div>
    );
}

// The whole percentage of a progress record; 0 while the total is unknown.
function porcentaje(p) {
    return p.total > 0 ? Math.min(100, Math.floor((100 * p.hecho) / p.total)) : 0;
}

// One model row: its data, and its download or delete control.
function FilaModelo({ fila, progreso, alDescargar, alBorrar }) {
    const { t, lengua } = useTextos();
    return (
        <div className="modelo" data-id={fila.id}>
            <div style={{ fontWeight: 400, fontSize: 17 }}>{fila.nombre}</div>
            <p className="datos">
                <span className="sello">{fila.tipo}</span>
                <span className="mono tenue">{formatearBytes(fila.bytes, lengua)}</span>
                <span className="mono tenue">{t("licencia", { l: fila.licencia })}</span>
                <span className="mono tenue">{fila.motor}</span>
                {fila.recomendado && <span className="sello azul">{t("recomendado")}</span>}
            </p>
            {fila.descargado ? (
                <p className="linea">
                    <span className="sello azul">{t("descargado")}</span>
                    <button type="button" className="icono" aria-label={`${t("borrar")} ${fila.nombre}`} onClick={alBorrar}>
                        <IconoBorrar />
                    </button>
                </p>
            ) : (
                <button type="button" className="boton chico" disabled={Boolean(progreso)} aria-busy={Boolean(progreso)} onClick={alDescargar}>
                    {progreso ? t("descargando", { p: porcentaje(progreso) }) : t("descargar", { tam: formatearBytes(fila.bytes, lengua) })}
                </button>
            )}
            {progreso && (
                <div className="descarga" style={{ gridColumn: "1 / -1", width: "100%" }}>
                    <BarraProgreso hecho={progreso.hecho} total={progreso.total} />
                </div>
            )}
        </div>
    );
}

export default function Ajustes() {
    const { prefs, cambiarPrefs, nucleo, ir, avisar } = useApp();
    const { t } = useTextos();
    const [filas, setFilas] = useState(null);
    const [descargas, setDescargas] = useState({});
    const [clave, setClave] = useState("");
    const [estadoClave, setEstadoClave] = useState("ninguna");
    const [persistir, setPersistir] = useState(true);
    const [oferta, setOferta] = useState(null);
    // Answers that arrive after the view has gone are dropped.
    const vivo = useRef(true);
    const llavero = Boolean(nucleo.capacidades?.llavero);

    const leerFilas = () =>
        nucleo.modelos().then(
            (r) => vivo.current && setFilas(Array.isArray(r) ? r : []),
            () => vivo.current && setFilas([]),
        );
    const leerClave = () =>
        nucleo.estadoClave().then(
            (e) => vivo.current && setEstadoClave(e),
            () => {},
        );

    useEffect(() => {
        vivo.current = true;
        leerFilas();
        leerClave();
        const alOfrecer = (e) => {
            e.preventDefault();
            setOferta(e);
        };
        window.addEventListener("beforeinstallprompt", alOfrecer);
        return () => {
            vivo.current = false;
            window.removeEventListener("beforeinstallprompt", alOfrecer);
        };
        // Once per visit of the view.
    }, []);

    const ponerProgreso = (id, p) => vivo.current && setDescargas((d) => ({ ...d, [id]: p }));
    const quitarDescarga = (id) =>
        vivo.current &&
        setDescargas((d) => {
            const resto = { ...d };
            delete resto[id];
            return resto;
        });

    // Downloads a model: its button says so and its bar moves at once, and stays until the rows read again after
    // it have answered. Until the core's first record (a connection may take seconds, or fail) the total is
    // not known: the bar sweeps rather than stand at an empty 0 % that looks like nothing happens.
    const descargar = async (fila) => {
        ponerProgreso(fila.id, { fase: "descargar", hecho: 0, total: 0 });
        try {
            await nucleo.descargarModelo(fila.id, (p) => ponerProgreso(fila.id, p));
            if (vivo.current) await leerFilas();
        } catch (e) {
            if (vivo.current) avisar(textoDeFallo(t, "noDescargado", { nombre: fila.nombre }, e), { tipo: "error" });
        }
        quitarDescarga(fila.id);
    };

    const borrar = (fila) =>
        nucleo.borrarModelo(fila.id).then(
            () => leerFilas(),
            (e) =>
                vivo.current && avisar(textoDeFallo(t, "noBorradoModelo", { nombre: fila.nombre }, e), { tipo: "error" }),
        );

    const limpia = clave.trim();
    const guardar = (e) => {
        e.preventDefault();
        if (limpia === "") return;
        setClave("");
        // Without a key store the key stays in memory: the core refuses to persist it.
        nucleo.guardarClave(limpia, llavero && persistir).then(
            () => leerClave(),
            (e) => {
                if (!vivo.current) return;
                // The key typed stays in its field, to be saved again.
                setClave(limpia);
                avisar(textoDeFallo(t, "claveNoGuardada", {}, e), { tipo: "error" });
            },
        );
    };
    const borrarClave = () =>
        nucleo.borrarClave().then(
            () => vivo.current && setEstadoClave("ninguna"),
            (e) => vivo.current && avisar(textoDeFallo(t, "claveNoBorrada", {}, e), { tipo: "error" }),
        );

    // Opened from a control of the view just left, the focus would fall to the page's body: it goes to the
    // settings themselves, so that Tab starts there.
    // Back in the library, the shelf's heading takes it.
    const cuerpo = useRef(null);
    useEffect(() => {
        if (!document.activeElement || document.activeElement === document.body) enfocarALaVista(cuerpo.current);
        return () => {
            fichaDejada.id = "";
        };
    }, []);

    const estadoTexto = { llavero: "claveGuardada", memoria: "claveMemoria" }[estadoClave] ?? "sinClave";
    const webgpu = nucleo.capacidades?.webgpu === true ? " · WebGPU" : "";

    return (
        <>
            <header className="barra">
                <button type="button" className="icono" aria-label={t("volver")} onClick={() => ir({ vista: "biblioteca" })}>
                    <IconoVolver />
                </button>
                <span className="separa" />
            </header>
            <main id="contenido" className="ajustes" tabIndex={-1} ref={cuerpo}>
                <h1>{t("ajustes")}</h1>
                <section>
                    <h2>{t("idioma")}</h2>
                    <Segmentado
                        etiqueta={t("idioma")}
                        valor={prefs.idioma}
                        opciones={[
                            ["sistema", t("idiomaSistema")],
                            ["es", "Español", "es"],
                            ["en", "English", "en"],
                        ]}
                        alElegir={(v) => cambiarPrefs({ idioma: v })}
                    />
                </section>
                <section>
                    <h2>{t("tema")}</h2>
                    <div>
                        <Segmentado
                            etiqueta={t("tema")}
                            valor={prefs.tema}
                            opciones={[
                                ["sistema", t("temaSistema")],
                                ["claro", t("temaClaro")],
                                ["oscuro", t("temaOscuro")],
                            ]}
                            alElegir={(v) => cambiarPrefs({ tema: v })}
                        />
                        <label className="etiqueta" htmlFor="tam" style={{ display: "block", marginTop: 16 }}>
                            {t("tamTexto")}: {prefs.tamTexto} px
                        </label>
                        <input
                            id="tam"
                            type="range"
                            min={15}
                            max={28}
                            step={1}
                            value={prefs.tamTexto}
                            style={{ accentColor: "var(--rojo)", width: "100%", maxWidth: 320 }}
                            onChange={(e) => cambiarPrefs({ tamTexto: Number(e.target.value) })}
                        />
                    </div>
                </section>
                <section>
                    <h2>{t("modelos")}</h2>
                    <div>
                        <p>{t("modelosTexto")}</p>
                        {filas === null ? (
                            <BarraProgreso />
                        ) : (
                            filas.map((f) => (
                                <FilaModelo
                                    key={f.id}
                                    fila={f}
                                    progreso={descargas[f.id]}
                                    alDescargar={() => descargar(f)}
                                    alBorrar={() => borrar(f)}
                                />
                            ))
                        )}
                    </div>
                </section>
                <section>
                    <h2>{t("claveGemini")}</h2>
                    <form onSubmit={guardar}>
                        <p>{t("claveGeminiTexto")}</p>
                        <label className="oculto" htmlFor="clave">
                            {t("claveGemini")}
                        </label>
                        <input
                            id="clave"
                            className="campo"
                            type="password"
                            autoComplete="off"
                            autoCapitalize="off"
                            autoCorrect="off"
                            spellCheck={false}
                            placeholder="AIza…"
                            style={{ maxWidth: 420, width: "100%" }}
                            value={clave}
                            onChange={(e) => setClave(e.target.value)}
                        />
                        {llavero && (
                            <label className="casilla">
                                <input type="checkbox" checked={persistir} onChange={(e) => setPersistir(e.target.checked)} />
                                {t("guardarLlavero")}
                            </label>
                        )}
                        <p className="linea">
                            <button type="submit" className="boton tinta" disabled={limpia === ""}>
                                {t("guardar")}
                            </button>
                            {estadoClave !== "ninguna" && (
                                <button type="button" className="boton" onClick={borrarClave}>
                                    {t("borrar")}
                                </button>
                            )}
                            <span className="mono tenue" role="status">
                                {t(estadoTexto)}
                            </span>
                        </p>
                    </form>
                </section>
                <section>
                    <h2>{t("privacidadTitulo")}</h2>
                    <p>{t("privacidadTexto")}</p>
                </section>
                <section>
                    <h2>{t("atajos")}</h2>
                    <dl className="atajos">
                        {ATAJOS.map(([teclas, texto]) => (
                            <div key={texto} style={{ display: "contents" }}>
                                <dt>
                                    {teclas.map((k, i) => (
                                        <span key={k}>
                                            {i > 0 && " "}
                                            <kbd>{k}</kbd>
                                        </span>
                                    ))}
                                </dt>
                                <dd>{t(texto)}</dd>
                            </div>
                        ))}
                    </dl>
                </section>
                <section>
                    <h2>{t("acerca")}</h2>
                    <div>
                        <p>{t("acercaTexto", { v: VERSION })}</p>
                        <p className="mono tenue" id="plataforma">
                            {nucleo.plataforma} · {t("edicionEscritorio")}
                            {webgpu}
                        </p>
                        {oferta && (
                            <button
                                type="button"
                                className="boton"
                                onClick={() => {
                                    oferta.prompt();
                                    setOferta(null);
                                }}
                            >
                                {t("instalar")}
                            </button>
                        )}
                    </div>
                </section>
            </main>
        </>
    );
}
