// The stored preferences: their defaults and their reading from local storage.

export const CLAVE_PREFS = "vasmir:prefs";
export const PREFS_INICIALES = { tema: "sistema", idioma: "sistema", tamTexto: 19, vista: "ambos" };

// The stored object laid over the defaults key by key; unreadable stored text counts as absent.
export function leerPrefs(almacen = globalThis.localStorage) {
    try {
        const texto = almacen.getItem(CLAVE_PREFS);
        const leido = texto === null ? {} : JSON.parse(texto);
        const valido = leido !== null && typeof leido === "object" && !Array.isArray(leido);
        return valido ? { ...PREFS_INICIALES, ...leido } : { ...PREFS_INICIALES };
    } catch {
        return { ...PREFS_INICIALES };
    }
}
