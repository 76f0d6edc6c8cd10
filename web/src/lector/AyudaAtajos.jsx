// The reader's shortcut help: each key beside what it does.
import { Dialogo } from "../comun/componentes.jsx";
import { useTextos } from "../comun/lengua.jsx";
import { ATAJOS } from "../comun/atajos.js";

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
