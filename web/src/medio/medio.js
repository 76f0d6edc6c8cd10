// The audio and video view's pure rules: timed words of a turn, the active unit, the start position and the
// unit count of the transcript call.

// The words of a unit with their times in seconds (NaN without a complete pair), or null when the unit
// carries no word timings.
export function palabrasConTiempo(unidad) {
    const w = unidad && unidad.words;
    const cs = w && Array.isArray(w.cs) ? w.cs : null;
    if (!cs || cs.length === 0) return null;
    const base = numero(w.t0) ?? numero(unidad.t0) ?? 0;
    const piezas = String(unidad.text ?? "").split(/\s+/u).filter((p) => p !== "");
    return piezas.map((texto, i) => {
        const a = numero(cs[2 * i]);
        const b = numero(cs[2 * i + 1]);
        if (a === null || b === null) return { texto, t0: NaN, t1: NaN };
        return { texto, t0: base + a / 100, t1: base + (a + b) / 100 };
    });
}

// A finite number, or null.
function numero(v) {
    return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// The index of the first unit whose [t0, t1) holds T, or -1.
export function unidadActiva(unidades, T) {
    if (!Array.isArray(unidades)) return -1;
    return unidades.findIndex((u) => numero(u.t0) !== null && numero(u.t1) !== null && u.t0 <= T && T < u.t1);
}

// The start position: the route's second, else the time anchor of the highlighted fragment, else null.
export function inicioDeMedio(tInicial, destacado, fragmentos) {
    if (numero(tInicial) !== null) return tInicial;
    if (destacado === undefined || destacado === null || !Array.isArray(fragmentos)) return null;
    const f = fragmentos.find((x) => x.id === destacado);
    if (f && f.anchor && f.anchor.type === "time" && numero(f.anchor.t0) !== null) return f.anchor.t0;
    return null;
}

// The number of units the transcript asks for in its one call: the folio count, else the unit count.
export function cuentaDeUnidades(resumen) {
    const folios = resumen && Array.isArray(resumen.folios) ? resumen.folios : [];
    if (folios.length > 0) return folios.length;
    return Number(resumen && resumen.document && resumen.document.unit_count) || 0;
}

// The start shown on a turn's time button: the unit's t0, else its time anchor's, else 0.
export function inicioDeTurno(u) {
    if (numero(u.t0) !== null) return u.t0;
    if (u.anchor && u.anchor.type === "time" && numero(u.anchor.t0) !== null) return u.anchor.t0;
    return 0;
}
