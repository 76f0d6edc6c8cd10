// The reader's facsimile pane: the page image of the current unit (asked for through the bridge, a remote one
// only once allowed), its zoom and the region the document sheet marks on it.
import { useEffect, useState } from "react";
import { useApp } from "../comun/contexto.jsx";
import { IconoMas, IconoMenos } from "../comun/iconos.jsx";
import { useTextos } from "../comun/lengua.jsx";

// The facsimile pane of the current unit.
export default function VistaFacsimil({ id, unidad, region }) {
    const { nucleo } = useApp();
    const { t } = useTextos();
    const [estado, setEstado] = useState({ tipo: "sin" });
    const [remotas, setRemotas] = useState(false);
    const [zoom, setZoom] = useState(1);
    // The shown image's width over its height, once it has loaded: the style sheet fits the page to the pane.
    const [proporcion, setProporcion] = useState(null);
    const referencia = unidad ? unidad.image || unidad.thumbnail || null : null;
    const remota = typeof referencia === "string" && /^https?:/i.test(referencia);

    useEffect(() => {
        if (!unidad || !referencia) {
            setEstado({ tipo: "sin" });
            return undefined;
        }
        if (remota && !remotas) {
            setEstado({ tipo: "remota" });
            return undefined;
        }
        let vivo = true;
        setEstado({ tipo: "cargando" });
        (async () => {
            // A remote page is asked for over https: the page's policy allows no cleartext images.
            const pedir = (ref) => (/^http:/i.test(ref) ? "https:" + ref.slice(5) : nucleo.recurso(id, ref));
            let url = await pedir(referencia);
            if (!url && unidad.thumbnail && unidad.thumbnail !== referencia) url = await pedir(unidad.thumbnail);
            return url;
        })().then(
            (url) => vivo && setEstado(url ? { tipo: "listo", url } : { tipo: "sin" }),
            () => vivo && setEstado({ tipo: "sin" }),
        );
        return () => {
            vivo = false;
        };
    }, [nucleo, id, unidad, referencia, remota, remotas]);

    let host = "";
    if (remota) {
        try {
            host = new URL(referencia).host;
        } catch {
            host = referencia;
        }
    }
    const alt = unidad?.printed
        ? `${t("facsimil")}: p. ${unidad.printed}`
        : `${t("facsimil")}: ${t("pagina").toLowerCase()} ${unidad?.ord ?? ""} (${t("sinFolio")})`;
    return (
        <section className="facsimil" aria-label={t("facsimil")}>
            {estado.tipo === "cargando" && (
                <p role="status" className="apagado">
                    {t("cargando")}
                </p>
            )}
            {estado.tipo === "sin" && <p className="apagado sin-imagen">{t("sinImagen")}</p>}
            {estado.tipo === "remota" && (
                <div className="imagen-remota">
                    <p>{t("imagenRemota", { host })}</p>
                    <button type="button" className="boton" onClick={() => setRemotas(true)}>
                        {t("cargarRemota", { host })}
                    </button>
                </div>
            )}
            {estado.tipo === "listo" && (
                <>
                    <div className="zoom">
                        <button type="button" className="icono" aria-label={t("ampliar")} title={t("ampliar")} onClick={() => setZoom((z) => Math.min(3, z + 0.25))}>
                            <IconoMas />
                        </button>
                        <button type="button" className="icono" aria-label={t("reducir")} title={t("reducir")} onClick={() => setZoom((z) => Math.max(0.5, z - 0.25))}>
                            <IconoMenos />
                        </button>
                    </div>
                    <div className="lienzo" style={proporcion ? { "--zoom": zoom, "--proporcion": proporcion } : { "--zoom": zoom }}>
                        <img
                            src={estado.url}
                            alt={alt}
                            decoding="async"
                            onLoad={(ev) => {
                                const { naturalWidth: w, naturalHeight: h } = ev.currentTarget;
                                if (w > 0 && h > 0) setProporcion(w / h);
                            }}
                            onError={() => setEstado({ tipo: "sin" })}
                        />
                        {region && (
                            <div
                                className="region"
                                style={{ left: `${region.x * 100}%`, top: `${region.y * 100}%`, width: `${region.w * 100}%`, height: `${region.h * 100}%` }}
                            />
                        )}
                    </div>
                </>
            )}
        </section>
    );
}
