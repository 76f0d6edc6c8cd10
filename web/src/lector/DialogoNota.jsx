// The note dialog of the reader: the selected passage and a field for the note, saved as an annotation.
import { useState } from "react";
import { Dialogo } from "../comun/componentes.jsx";
import { useTextos } from "../comun/lengua.jsx";

// Open while `seleccion` (the selection waiting for a note) is not null; `alGuardar(seleccion, nota)` saves,
// `alCerrar` closes without saving.
export default function DialogoNota({ seleccion, alCerrar, alGuardar }) {
    const { t } = useTextos();
    const [nota, setNota] = useState("");
    // Each selection opens the dialog with an empty note.
    const [de, setDe] = useState(seleccion);
    if (de !== seleccion) {
        setDe(seleccion);
        if (seleccion) setNota("");
    }
    return (
        <Dialogo
            titulo={t("nota")}
            abierto={seleccion !== null}
            alCerrar={alCerrar}
            cierraFuera={nota === ""}
            pie={
                <>
                    <button type="button" className="boton" onClick={alCerrar}>
                        {t("cancelar")}
                    </button>
                    <button type="button" className="boton tinta" onClick={() => alGuardar(seleccion, nota)}>
                        {t("guardar")}
                    </button>
                </>
            }
        >
            {seleccion && (
                <>
                    <blockquote className="cita-nota">
                        <em>{seleccion.texto}</em>
                    </blockquote>
                    <textarea className="campo" rows={4} style={{ width: "100%" }} placeholder={t("escribirNota")} data-enfoque value={nota} onChange={(e) => setNota(e.target.value)} />
                </>
            )}
        </Dialogo>
    );
}
