// The catalogue rows and the key state that a view choosing an engine reads when it opens.
import { useCallback, useEffect, useRef, useState } from "react";

// {filas, clave, releer}: the model rows (`inicial` until they arrive, [] when the call fails), the key state
// ("ninguna" until it arrives) and a function that reads the rows again; answers after the view has gone are
// dropped.
export function useModelos(nucleo, inicial = []) {
    const [filas, setFilas] = useState(inicial);
    const [clave, setClave] = useState("ninguna");
    const vivo = useRef(true);
    const releer = useCallback(
        () =>
            nucleo.modelos().then(
                (l) => vivo.current && setFilas(Array.isArray(l) ? l : []),
                () => vivo.current && setFilas([]),
            ),
        [nucleo],
    );
    useEffect(() => {
        vivo.current = true;
        releer();
        nucleo.estadoClave().then(
            (k) => vivo.current && typeof k === "string" && setClave(k),
            () => {},
        );
        return () => {
            vivo.current = false;
        };
    }, [nucleo, releer]);
    return { filas, clave, releer };
}
