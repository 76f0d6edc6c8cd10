// The reader's shortcut help: each key beside what it does.
import { Dialogo } from "../comun/componentes.jsx";
import { useTextos } from "../comun/lengua.jsx";

// The reader's keys and what each does, as [keys, text key] in the order shown, for the help dialog and the
// settings alike.
export const ATAJOS = [
    [["←", "→"], "atajoPaginas"],
    [["g"], "atajoIr"],
    [["/"], "atajoBuscar"],
    [["c"], "atajoCitar"],
    [["f", "i"], "atajoFicha"],
    [["v"], "atajoVista"],
    [["n", "⇧N"], "atajoResultados"],
    [["Esc"], "atajoCerrar"],
    [["?"], "atajoAyuda"],
];

// The help dialog, shown while `abierto`.
export default function AyudaAtajos({ abierto, alCerrar }) {
    const { t } = useTextos();
    return (
        <Dialogo titulo={t("atajos")} abierto={abierto} alCerrar={alCerrar}>
            <dl className="atajos">
                {ATAJOS.map(([claves, clave]) => (
                    <div key={clave}>
                        <dt>
                            {claves.map((k) => (
                                <kbd key={k}>{k}</kbd>
                            ))}
                        </dt>
                        <dd>{t(clave)}</dd>
                    </div>
                ))}
            </dl>
        </Dialogo>
    );
}
