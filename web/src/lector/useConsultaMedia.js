// Whether a CSS media query holds, followed as the window changes (the narrow layout's, for one).
import { useCallback, useSyncExternalStore } from "react";

// Whether `consulta` matches now; the component renders again when that changes.
export function useConsultaMedia(consulta) {
    const suscribir = useCallback(
        (avisar) => {
            const mq = window.matchMedia(consulta);
            mq.addEventListener("change", avisar);
            return () => mq.removeEventListener("change", avisar);
        },
        [consulta],
    );
    return useSyncExternalStore(suscribir, () => window.matchMedia(consulta).matches);
}
