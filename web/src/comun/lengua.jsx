// The language context: {lengua, t} for the views; Spanish outside any provider.
import { createContext, useContext, useMemo } from "react";
import { traductor } from "./textos.js";

const Contexto = createContext({ lengua: "es", t: traductor("es") });

// Provides the language and its translator, rebuilt only when the language changes.
export function ProveedorTextos({ lengua, children }) {
    const valor = useMemo(() => ({ lengua, t: traductor(lengua) }), [lengua]);
    return <Contexto.Provider value={valor}>{children}</Contexto.Provider>;
}

// The current language and translator.
export function useTextos() {
    return useContext(Contexto);
}
