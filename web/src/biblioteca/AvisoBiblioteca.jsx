// The message of a library that start-up could not read whole (its file damaged, or missing while the data
// folder holds what it named): what happened, where the files that stand for it are, and the two ways back.
// It stays as long as the program runs on that library; the next start whose library is whole brings none.
import { useApp } from "../comun/contexto.jsx";
import { useTextos } from "../comun/lengua.jsx";

// The message, or nothing when the library was read whole (`nucleo.avisoBiblioteca` null).
export default function AvisoBiblioteca() {
    const { nucleo } = useApp();
    const { t } = useTextos();
    const aviso = nucleo?.avisoBiblioteca;
    if (!aviso) return null;
    const rota = aviso.motivo === "rota";
    const ficheros = Array.isArray(aviso.ficheros) ? aviso.ficheros : [];
    const cuales = t(ficheros.length > 1 ? "bibliotecaLosFicheros" : "bibliotecaElFichero");
    return (
        <section className="aviso-biblioteca" aria-labelledby="aviso-biblioteca-titulo">
            <h2 id="aviso-biblioteca-titulo">{t(rota ? "bibliotecaRotaTitulo" : "bibliotecaFaltaTitulo")}</h2>
            <p>{t(rota ? "bibliotecaRotaTexto" : "bibliotecaFaltaTexto")}</p>
            {ficheros.length > 0 && (
                <ul className="rutas">
                    {ficheros.map((f) => (
                        <li key={f}>
                            <code>{f}</code>
                        </li>
                    ))}
                </ul>
            )}
            <p>{t("bibliotecaMientras")}</p>
            <ol>
                <li>
                    {t("bibliotecaReponer", { cuales })} <code>{aviso.ruta}</code>
                    {t("bibliotecaReponerFin", { cuales })}
                </li>
                <li>{t("bibliotecaReimportar", { cuales })}</li>
            </ol>
            <p className="susurro">{t("bibliotecaHastaEntera")}</p>
        </section>
    );
}
