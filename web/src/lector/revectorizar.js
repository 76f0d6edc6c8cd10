// The re-vectorisation dialog's rules: the dimension choices of each engine, the dimension kept or chosen
// when the engine changes, readiness, and the progress texts.

// The dimension choices of an engine, in display order.
export function dimensionesDe(motor) {
    return motor === "gemini" ? [3072, 1536, 768] : [768, 512, 256, 128];
}

// The dimensions after switching to `motor`: kept when among its choices, else 1536 for Gemini and 768.
export function dimsTrasMotor(motor, dims) {
    if (dimensionesDe(motor).includes(dims)) return dims;
    return motor === "gemini" ? 1536 : 768;
}

// Whether the engine can run: the test engine always, Gemini with a key, the local one with its model.
export function motorListo(motor, clave, modelo) {
    if (motor === "prueba") return true;
    if (motor === "gemini") return clave !== "ninguna";
    return motor === "local" && Boolean(modelo && modelo.descargado);
}

// The text of a run's progress: the count while vectorising, writing and validating for any other phase.
export function textoDeProgreso(progreso, t) {
    if (progreso.fase === "vectores") return t("progresoVectores", { hecho: progreso.hecho ?? 0, total: progreso.total ?? 0 });
    return t("progresoEscribir");
}

// The percentage of a download, 0 without a total.
export function porcentaje(hecho, total) {
    return total ? Math.round((100 * (hecho || 0)) / total) : 0;
}
